// yvmqtt-load: one MQTT load, run against several brokers in turn, with the ratios of the first broker's
// figures to the others'. scripts/bench.sh broker runs it against yvmqtt-broker and mosquitto.
//
//   yvmqtt-load --target NAME=HOST:PORT:PID[:WSPORT] [--target ...] [--subs 1,10,100,1000] [--sizes 128,1024]
//               [--seconds 3] [--latency-seconds 2] [--idle 1000] [--connects 10000] [--readers 4]
//               [--repeat 3] [--ws-subs 10,100] [--token T] [--topic bench/fan] [--goals peer|standalone]
//
// Per broker and repetition (the brokers take turns, so load from elsewhere on the machine falls on all
// alike): memory per idle connection (resident memory of the broker process before and after opening --idle
// connections that each hold one subscription); the cost of a connection set-up (connect, CONNECT/CONNACK,
// SUBSCRIBE/SUBACK) in blocks of a tenth of --connects while that many connections stay open, first block
// against last; fan-out throughput of QoS 0 messages to 1, 10, 100 and 1,000 subscribers (messages
// delivered per second; the publisher keeps at most a window of messages ahead of the slowest subscriber,
// so no broker has to drop); delivery latency p50 and p99 at a load every broker here carries (1,000
// messages per second, at most 10,000 deliveries per second). A target with a WebSocket port (the fourth
// field) also runs the fan-out and latency over MQTT over WebSocket, against its own TCP figures of the same
// repetition. Each figure prints as min / median / max over the repetitions, each ratio likewise over the
// repetition pairs. Subscribers are read by a few threads with epoll; everything runs on loopback.
// Each fan-out run also takes the broker process's CPU time (user and system, from /proc) over the run: the
// cores it used and its CPU time per delivery, and this program's own cores (a load generator that runs out of
// cores caps every broker alike). The cores each process may use are printed with the load average: the brokers
// and the load generator belong on cores of their own (scripts/bench.sh pins them).
// With --token every client logs in with that password (user name "bench"); --topic names the fan-out topic
// (a broker that admits clients to their own user's topics only needs one inside them). --goals standalone
// judges the first target, the broker inside the terminal server, against the second, the broker alone:
// deliveries per second at least 0.8 of its, CPU per delivery at most 1.3 times its.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/epoll_readers.h"
#include "bench/mqtt_frame_reader.h"
#include "broker/packet.h"

namespace {

using Clock = std::chrono::steady_clock;
using yv::broker::ConnectPacket;
using yv::broker::Encode;
using yv::broker::PublishPacket;
using yv::broker::SubscribePacket;

constexpr int kWindow = 500;  // messages the publisher may be ahead of the slowest subscriber
// The latency loads: at most this many deliveries per second, and at most this many messages.
constexpr int kLatencyDeliveriesPerSecond = 10000;
constexpr int kLatencyMaxRate = 1000;
// The mask of the WebSocket client frames (fixed: the brokers cannot tell, and the clients stay cheap).
constexpr uint8_t kMask[4] = {0x37, 0xfa, 0x21, 0x3d};

struct Target {
  std::string name;
  std::string host;
  uint16_t port = 0;
  pid_t pid = 0;
  uint16_t ws_port = 0;  // 0: no WebSocket endpoint
  // What every client of the load uses: the CONNECT password (empty: none) and the fan-out topic.
  std::string token;
  std::string topic = "bench/fan";
};

// Where a client connects: a target's MQTT port, or its WebSocket port.
struct Endpoint {
  const Target* target;
  bool ws;
};

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

size_t ResidentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (in >> key) {
    if (key == "VmRSS:") {
      size_t kb = 0;
      in >> kb;
      return kb * 1024;
    }
    std::string rest;
    std::getline(in, rest);
  }
  return 0;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// `payload` as one masked binary WebSocket message.
std::string WsFrame(std::string_view payload) {
  std::string frame;
  frame += static_cast<char>(0x82);
  if (payload.size() < 126) {
    frame += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xffff) {
    frame += static_cast<char>(0x80 | 126);
    frame += static_cast<char>(payload.size() >> 8);
    frame += static_cast<char>(payload.size() & 0xff);
  } else {
    frame += static_cast<char>(0x80 | 127);
    for (int i = 7; i >= 0; --i) frame += static_cast<char>((static_cast<uint64_t>(payload.size()) >> (8 * i)) & 0xff);
  }
  frame.append(reinterpret_cast<const char*>(kMask), 4);
  const size_t at = frame.size();
  frame.append(payload);
  for (size_t i = 0; i < payload.size(); ++i) frame[at + i] = static_cast<char>(frame[at + i] ^ kMask[i % 4]);
  return frame;
}

// Takes the payload bytes out of the (unmasked) WebSocket frames a server sends, without copying them.
class WsDeframer {
 public:
  // Calls `on_data(std::string_view)` with each piece of data-frame payload in `in`, in order; control
  // frames are skipped.
  template <typename OnData>
  void Feed(std::string_view in, OnData&& on_data) {
    while (!in.empty()) {
      if (remaining_ == 0) {
        if (header_.empty() && in.size() >= 2) {
          // The usual case: the whole header is in this read.
          const uint8_t len7 = static_cast<uint8_t>(in[1]) & 0x7f;
          const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
          if (in.size() >= need) {
            Begin(in.substr(0, need));
            in.remove_prefix(need);
            continue;
          }
        }
        while (!in.empty()) {
          header_ += in.front();
          in.remove_prefix(1);
          if (header_.size() >= 2) {
            const uint8_t len7 = static_cast<uint8_t>(header_[1]) & 0x7f;
            const size_t need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0);
            if (header_.size() == need) {
              Begin(header_);
              header_.clear();
              break;
            }
          }
        }
        continue;
      }
      const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
      if (data_) on_data(in.substr(0, take));
      in.remove_prefix(take);
      remaining_ -= take;
    }
  }
  // Appends the payload of data frames in `in` to `out`.
  void Feed(std::string_view in, std::string& out) {
    Feed(in, [&out](std::string_view piece) { out.append(piece); });
  }

 private:
  void Begin(std::string_view header) {
    uint64_t length = static_cast<uint8_t>(header[1]) & 0x7f;
    if (header.size() > 2) {
      length = 0;
      for (size_t i = 2; i < header.size(); ++i) length = (length << 8) | static_cast<uint8_t>(header[i]);
    }
    data_ = (static_cast<uint8_t>(header[0]) & 0x08) == 0;
    remaining_ = length;
  }

  std::string header_;
  uint64_t remaining_ = 0;
  bool data_ = true;
};

// Sends MQTT bytes to a client's broker, inside a WebSocket message when it speaks WebSocket.
bool SendMqtt(int fd, bool ws, std::string_view bytes) { return ws ? SendAll(fd, WsFrame(bytes)) : SendAll(fd, bytes); }

// Reads one whole packet (blocking, with a time-out); only for the set-up of connections. Nullopt when the
// connection ended or nothing came in time.
std::optional<std::string> ReadPacket(int fd, bool ws, WsDeframer& deframer, std::string& carry) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (carry.size() >= 2) {
      auto header = yv::broker::ParseFixedHeader(carry, 1 << 28);
      if (header.ok() && carry.size() >= header->total_length()) {
        std::string packet = carry.substr(0, header->total_length());
        carry.erase(0, header->total_length());
        return packet;
      }
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return std::nullopt;
    if (ws) {
      deframer.Feed(std::string_view(buf, static_cast<size_t>(n)), carry);
    } else {
      carry.append(buf, static_cast<size_t>(n));
    }
  }
}

// The HTTP upgrade of a WebSocket client: true once the answer is 101.
bool Upgrade(int fd, const Target& t) {
  const std::string request = fmt::format(
      "GET /mqtt HTTP/1.1\r\nHost: {}:{}\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\nOrigin: http://localhost\r\n"
      "Sec-WebSocket-Protocol: mqtt\r\n\r\n",
      t.host, t.ws_port);
  if (!SendAll(fd, request)) return false;
  std::string head;
  auto deadline = Clock::now() + std::chrono::seconds(10);
  while (head.find("\r\n\r\n") == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || ::poll(&p, 1, left) <= 0) return false;
    // One byte at a time: nothing after the head may be taken from the socket here.
    char c;
    if (::recv(fd, &c, 1, 0) != 1) return false;
    head += c;
  }
  return head.rfind("HTTP/1.1 101", 0) == 0;
}

// The filter of the `i`th connection of the idle and set-up figures: "<kind>/<i>", inside the fan-out topic
// for clients that log in (a broker that checks logins admits them to their own user's topics only).
std::string FilterOf(const Target& t, std::string_view kind, int i) {
  return t.token.empty() ? fmt::format("{}/{}", kind, i) : fmt::format("{}/{}/{}", t.topic, kind, i);
}

// A connected, subscribed (when `filter` is not empty) client socket; -1 (with the failed step on standard
// error) when the set-up failed.
int Connect(const Endpoint& e, const std::string& client_id, const std::string& filter) {
  const Target& t = *e.target;
  auto fail = [&](int fd, std::string_view step) {
    fmt::print(stderr, "{} client {}: {}\n", t.name, client_id, step);
    if (fd >= 0) ::close(fd);
    return -1;
  };
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return fail(fd, "no socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(e.ws ? t.ws_port : t.port);
  ::inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return fail(fd, fmt::format("connect: {}", std::strerror(errno)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (e.ws && !Upgrade(fd, t)) return fail(fd, "WebSocket upgrade refused or not answered");
  ConnectPacket connect;
  connect.client_id = client_id;
  connect.keep_alive = 0;
  if (!t.token.empty()) {
    connect.username = "bench";
    connect.password = t.token;
  }
  std::string carry;
  WsDeframer deframer;
  if (!SendMqtt(fd, e.ws, *Encode(connect))) return fail(fd, "CONNECT not sent");
  // CONNACK: type 2, remaining length 2, flags, return code (0: accepted).
  std::optional<std::string> connack = ReadPacket(fd, e.ws, deframer, carry);
  if (!connack) return fail(fd, "no CONNACK");
  if (connack->size() != 4 || (static_cast<uint8_t>((*connack)[0]) >> 4) != 2 || (*connack)[3] != 0) {
    return fail(fd, fmt::format("CONNACK refused (code {})",
                                connack->size() == 4 ? static_cast<int>(static_cast<uint8_t>((*connack)[3])) : -1));
  }
  if (!filter.empty()) {
    if (!SendMqtt(fd, e.ws, *Encode(SubscribePacket{1, {{filter, 0}}}))) return fail(fd, "SUBSCRIBE not sent");
    // SUBACK: type 9, packet id, one return code (0x80: refused).
    std::optional<std::string> suback = ReadPacket(fd, e.ws, deframer, carry);
    if (!suback) return fail(fd, "no SUBACK");
    if ((static_cast<uint8_t>((*suback)[0]) >> 4) != 9 || static_cast<uint8_t>(suback->back()) == 0x80) {
      return fail(fd, "subscription refused");
    }
  }
  return fd;
}

// Subscriber sockets read by a few threads; counts PUBLISH packets per socket and, when asked, the delay
// between the time stamp in each payload and its arrival.
class Readers {
 public:
  Readers(const std::vector<int>& fds, bool ws, int threads)
      : ws_(ws), conns_(fds.size()), readers_(fds, threads, [this](size_t i, std::string_view bytes, int64_t now) {
          OnData(conns_[i], bytes, now);
        }) {}

  void set_latency(bool on) { latency_.store(on); }
  uint64_t Min() const {
    uint64_t m = UINT64_MAX;
    for (const Conn& c : conns_) m = std::min(m, c.count.load(std::memory_order_relaxed));
    return m;
  }
  uint64_t Sum() const {
    uint64_t s = 0;
    for (const Conn& c : conns_) s += c.count.load(std::memory_order_relaxed);
    return s;
  }
  // Every latency sample so far, in microseconds (call while the publisher is idle and all has arrived).
  std::vector<uint32_t> TakeSamples() {
    std::vector<uint32_t> all;
    for (Conn& c : conns_) {
      std::lock_guard lock(c.mu);
      all.insert(all.end(), c.samples.begin(), c.samples.end());
      c.samples.clear();
    }
    return all;
  }

 private:
  // One socket's state, written by its reading thread.
  struct Conn {
    WsDeframer deframer;
    yv::bench::MqttFrameReader frames;
    std::atomic<uint64_t> count{0};
    std::mutex mu;
    std::vector<uint32_t> samples;  // guarded by mu
  };

  void OnData(Conn& c, std::string_view bytes, int64_t now) {
    const bool latency = latency_.load(std::memory_order_relaxed);
    std::unique_lock lock(c.mu, std::defer_lock);  // held over the read only while sampling
    if (latency) lock.lock();
    auto visit = [&](const yv::bench::PublishView& p) {
      if (!latency || !p.well_formed || p.payload.size() < 8) return;
      int64_t sent = 0;
      std::memcpy(&sent, p.payload.data(), 8);
      c.samples.push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - sent) / 1000));
    };
    uint64_t publishes = 0;
    if (ws_) {
      c.deframer.Feed(bytes, [&](std::string_view piece) { publishes += c.frames.Feed(piece, visit); });
    } else {
      publishes = c.frames.Feed(bytes, visit);
    }
    c.count.fetch_add(publishes, std::memory_order_relaxed);
  }

  const bool ws_;
  std::vector<Conn> conns_;
  std::atomic<bool> latency_{false};
  yv::bench::EpollReaders readers_;  // last: its threads stop before the state they write goes
};

std::string PublishBytes(const std::string& topic, size_t size) {
  return *Encode(PublishPacket{false, 0, false, topic, 0, std::string(size, 'x')});
}

std::vector<int> OpenSubscribers(const Endpoint& e, int subs, const std::string& prefix) {
  std::vector<int> fds;
  for (int i = 0; i < subs; ++i) {
    int fd = Connect(e, fmt::format("{}{}", prefix, i), e.target->topic);
    if (fd < 0) {
      for (int f : fds) ::close(f);
      return {};
    }
    fds.push_back(fd);
  }
  return fds;
}

// CPU time (user and system) of process `pid` so far, in nanoseconds; 0 when it cannot be read.
int64_t ProcessCpuNs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name (which may hold spaces) start after its closing parenthesis; utime and
  // stime are the 14th and 15th fields of the line, the 12th and 13th after the state.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  int64_t utime = 0, stime = 0;
  for (int i = 1; i <= 13 && fields >> field; ++i) {
    if (i == 12) utime = std::stoll(field);
    if (i == 13) stime = std::stoll(field);
  }
  return (utime + stime) * (1000000000LL / ::sysconf(_SC_CLK_TCK));
}

// The cores process `pid` may run on ("6-7"), as the kernel lists them; "?" when unknown.
std::string AllowedCores(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Cpus_allowed_list:", 0) == 0) {
      const size_t at = line.find_first_not_of(" \t", sizeof "Cpus_allowed_list:" - 1);
      return at == std::string::npos ? "?" : line.substr(at);
    }
  }
  return "?";
}

// What a fan-out run measured.
struct FanOut {
  double rate = 0;          // deliveries per second
  double broker_cores = 0;  // the broker's CPU time over the run's wall time
  double broker_us = 0;     // the broker's CPU time per delivery, microseconds
  double load_cores = 0;    // this program's CPU time over the wall time
  uint64_t lost = 0;
};

// Deliveries per second of `size`-byte messages to `subs` subscribers, with the broker's CPU time; nullopt
// when the set-up failed.
std::optional<FanOut> Throughput(const Endpoint& e, int subs, size_t size, double seconds, int readers) {
  std::vector<int> fds = OpenSubscribers(e, subs, "sub");
  if (fds.empty()) return std::nullopt;
  int pub = Connect(e, "publisher", "");
  if (pub < 0) {
    for (int f : fds) ::close(f);
    return std::nullopt;
  }
  FanOut result;
  {
    Readers r(fds, e.ws, readers);
    const std::string one = PublishBytes(e.target->topic, size);
    constexpr int kBatch = 32;
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += one;
    if (e.ws) batch = WsFrame(batch);
    uint64_t sent = 0;
    const int64_t broker_cpu_start = ProcessCpuNs(e.target->pid);
    const int64_t load_cpu_start = ProcessCpuNs(::getpid());
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration<double>(seconds);
    while (Clock::now() < end) {
      uint64_t slowest = r.Min();
      if (sent - slowest + kBatch > static_cast<uint64_t>(kWindow)) {
        std::this_thread::yield();
        continue;
      }
      if (!SendAll(pub, batch)) break;
      sent += kBatch;
    }
    const auto drain_deadline = Clock::now() + std::chrono::seconds(10);
    while (r.Min() < sent && Clock::now() < drain_deadline) std::this_thread::sleep_for(std::chrono::microseconds(200));
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    const double broker_cpu = static_cast<double>(ProcessCpuNs(e.target->pid) - broker_cpu_start) / 1e9;
    const double load_cpu = static_cast<double>(ProcessCpuNs(::getpid()) - load_cpu_start) / 1e9;
    const uint64_t delivered = r.Sum();
    // A broker may still deliver a few messages of the run before (sent before these subscribers came):
    // those count as delivered, never as a negative loss.
    const uint64_t expected = sent * static_cast<uint64_t>(subs);
    result.lost = delivered < expected ? expected - delivered : 0;
    result.rate = static_cast<double>(delivered) / elapsed;
    result.broker_cores = broker_cpu / elapsed;
    result.broker_us = delivered > 0 ? broker_cpu * 1e6 / static_cast<double>(delivered) : 0;
    result.load_cores = load_cpu / elapsed;
  }
  ::close(pub);
  for (int f : fds) ::close(f);
  return result;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

// The publication rate of the latency run at `subs` subscribers.
int LatencyRate(int subs) { return std::max(1, std::min(kLatencyMaxRate, kLatencyDeliveriesPerSecond / subs)); }

std::optional<Latency> MeasureLatency(const Endpoint& e, int subs, double seconds, int readers) {
  std::vector<int> fds = OpenSubscribers(e, subs, "lat");
  if (fds.empty()) return std::nullopt;
  int pub = Connect(e, "latpublisher", "");
  if (pub < 0) {
    for (int f : fds) ::close(f);
    return std::nullopt;
  }
  Latency result;
  bool ok = true;
  {
    Readers r(fds, e.ws, readers);
    r.set_latency(true);
    const auto period = std::chrono::nanoseconds(1000000000LL / LatencyRate(subs));
    PublishPacket publish{false, 0, false, e.target->topic, 0, std::string(128, 'x')};
    std::string bytes = *Encode(publish);
    const size_t payload_at = bytes.size() - publish.payload.size();
    auto next = Clock::now();
    const auto end = next + std::chrono::duration<double>(seconds);
    uint64_t sent = 0;
    while (next < end) {
      std::this_thread::sleep_until(next);
      int64_t now = NowNs();
      std::memcpy(bytes.data() + payload_at, &now, 8);
      if (!SendMqtt(pub, e.ws, bytes)) break;
      ++sent;
      next += period;
    }
    const auto drain_deadline = Clock::now() + std::chrono::seconds(10);
    while (r.Min() < sent && Clock::now() < drain_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint32_t> samples = r.TakeSamples();
    if (samples.empty()) {
      ok = false;
    } else {
      std::sort(samples.begin(), samples.end());
      result.p50 = samples[samples.size() / 2];
      result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
    }
  }
  ::close(pub);
  for (int f : fds) ::close(f);
  if (!ok) return std::nullopt;
  return result;
}

// The resident memory a broker adds per idle connection (each holding one subscription). A warm-up round of
// connections first takes the one-time costs (allocator arenas of the broker's threads, first tables) out of
// the figure, the same for every broker.
std::optional<double> IdleBytesPerConnection(const Target& t, int count) {
  const Endpoint e{&t, false};
  {
    std::vector<int> warm;
    for (int i = 0; i < 100; ++i) {
      int fd = Connect(e, fmt::format("warm{}", i), FilterOf(t, "warm", i));
      if (fd >= 0) warm.push_back(fd);
    }
    for (int f : warm) ::close(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t before = ResidentBytes(t.pid);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(e, fmt::format("idle{}", i), FilterOf(t, "idle", i));
    if (fd < 0) break;
    fds.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const size_t after = ResidentBytes(t.pid);
  for (int f : fds) ::close(f);
  if (static_cast<int>(fds.size()) != count || before == 0 || after == 0) return std::nullopt;
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  return (static_cast<double>(after) - static_cast<double>(before)) / count;
}

struct ConnectCost {
  double first_us = 0;  // mean set-up time of the first block
  double last_us = 0;   // of the last block, with all the others still open
};

// Opens `total` connections one after the other (each with a subscription of its own) and keeps them open
// until all are made; nullopt when one failed.
std::optional<ConnectCost> MeasureConnects(const Target& t, int total) {
  const Endpoint e{&t, false};
  const int block = std::max(1, total / 10);
  std::vector<int> fds;
  fds.reserve(static_cast<size_t>(total));
  std::vector<double> block_us;
  bool ok = true;
  for (int i = 0; i < total && ok;) {
    const auto start = Clock::now();
    int n = 0;
    for (; n < block && i < total; ++n, ++i) {
      int fd = Connect(e, fmt::format("conn{}", i), FilterOf(t, "conn", i));
      if (fd < 0) {
        ok = false;
        break;
      }
      fds.push_back(fd);
    }
    if (ok) block_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count() / n);
  }
  for (int f : fds) ::close(f);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  if (!ok || block_us.empty()) return std::nullopt;
  return ConnectCost{block_us.front(), block_us.back()};
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t comma = text.find(',', start);
    out.push_back(std::stoi(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// min / median / max of `v` (not empty).
struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
std::string Text(const Spread& s, const char* format) {
  return fmt::format("{} / {} / {}", fmt::format(fmt::runtime(format), s.min),
                     fmt::format(fmt::runtime(format), s.median), fmt::format(fmt::runtime(format), s.max));
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> target_texts;
  std::string subs_text = "1,10,100,1000";
  std::string sizes_text = "128,1024";
  std::string ws_subs_text = "10,100";
  double seconds = 3;
  double latency_seconds = 2;
  int idle = 1000;
  int connects = 10000;
  int readers = 4;
  int repeat = 3;
  std::string token;
  std::string topic = "bench/fan";
  std::string goals = "peer";
  CLI::App app("MQTT fan-out, latency, connection set-up and idle-memory load against several brokers");
  app.add_option("--target", target_texts, "NAME=HOST:PORT:PID[:WSPORT] (the first is compared with the others)");
  // An option given twice takes its last value, so a script's defaults can be overridden by arguments after them.
  app.option_defaults()->multi_option_policy(CLI::MultiOptionPolicy::TakeLast);
  app.add_option("--subs", subs_text, "subscriber counts");
  app.add_option("--sizes", sizes_text, "payload sizes in bytes");
  app.add_option("--ws-subs", ws_subs_text, "subscriber counts of the WebSocket runs");
  app.add_option("--seconds", seconds, "publishing time per throughput run");
  app.add_option("--latency-seconds", latency_seconds, "publishing time per latency run (0: no latency runs)");
  app.add_option("--idle", idle, "idle connections for the memory figure (0: none)");
  app.add_option("--connects", connects, "connections of the set-up figure (0: none)");
  app.add_option("--readers", readers, "subscriber reading threads");
  app.add_option("--repeat", repeat, "repetitions of every figure")->check(CLI::Range(1, 20));
  app.add_option("--token", token, "CONNECT password of every client (user name \"bench\"; empty: none)");
  app.add_option("--topic", topic, "the fan-out topic, also the subscribers' filter");
  app.add_option("--goals", goals,
                 "peer: the first target against another broker (mosquitto); standalone: the broker inside the "
                 "terminal server (first) against the standalone broker")
      ->check(CLI::IsMember({"peer", "standalone"}));
  bool free_port = false;
  app.add_flag("--free-port", free_port, "print a free loopback port and exit");
  CLI11_PARSE(app, argc, argv);
  std::signal(SIGPIPE, SIG_IGN);
  if (free_port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return 1;
    }
    fmt::print("{}\n", ntohs(addr.sin_port));
    ::close(fd);
    return 0;
  }
  if (target_texts.empty()) {
    fmt::print(stderr, "at least one --target is needed\n");
    return 2;
  }

  std::vector<Target> targets;
  for (const std::string& text : target_texts) {
    Target t;
    size_t eq = text.find('=');
    size_t c1 = text.find(':', eq);
    size_t c2 = text.find(':', c1 + 1);
    if (eq == std::string::npos || c1 == std::string::npos || c2 == std::string::npos) {
      fmt::print(stderr, "bad --target {}\n", text);
      return 2;
    }
    size_t c3 = text.find(':', c2 + 1);
    t.name = text.substr(0, eq);
    t.host = text.substr(eq + 1, c1 - eq - 1);
    t.port = static_cast<uint16_t>(std::stoi(text.substr(c1 + 1, c2 - c1 - 1)));
    t.pid =
        static_cast<pid_t>(std::stoi(text.substr(c2 + 1, c3 == std::string::npos ? std::string::npos : c3 - c2 - 1)));
    if (c3 != std::string::npos) t.ws_port = static_cast<uint16_t>(std::stoi(text.substr(c3 + 1)));
    t.token = token;
    t.topic = topic;
    targets.push_back(t);
  }
  const std::vector<int> subs = ParseList(subs_text);
  const std::vector<int> sizes = ParseList(sizes_text);
  const std::vector<int> ws_subs = ParseList(ws_subs_text);

  {
    std::ifstream loadavg("/proc/loadavg");
    std::string one, five;
    if (loadavg >> one >> five) {
      fmt::print("load average {} (1 min) {} (5 min), {} hardware threads, {} repetitions\n", one, five,
                 std::thread::hardware_concurrency(), repeat);
    }
    // Each side's cores: a broker left free to use every core measures the spare cores, not the code.
    fmt::print("cores: load generator {}", AllowedCores(::getpid()));
    for (const Target& t : targets) fmt::print(", {} {}", t.name, AllowedCores(t.pid));
    fmt::print("\n");
  }

  // Key -> target -> one figure per repetition, in the order the rows are printed.
  std::vector<std::string> rows;
  std::map<std::string, std::map<std::string, std::vector<double>>> figures;
  auto record = [&](const std::string& key, const std::string& target, double value) {
    if (std::find(rows.begin(), rows.end(), key) == rows.end()) rows.push_back(key);
    figures[key][target].push_back(value);
  };

  for (int rep = 0; rep < repeat; ++rep) {
    for (const Target& t : targets) {
      fmt::print("== {} ({}:{}, pid {}{}), repetition {}\n", t.name, t.host, t.port, t.pid,
                 t.ws_port ? fmt::format(", ws {}", t.ws_port) : "", rep + 1);
      std::fflush(stdout);
      if (idle > 0) {
        if (auto bytes = IdleBytesPerConnection(t, idle)) {
          fmt::print("   idle memory: {:.0f} bytes per connection ({} connections)\n", *bytes, idle);
          record(fmt::format("idle memory per connection (bytes, {} conns)", idle), t.name, *bytes);
        } else {
          fmt::print("   idle memory: could not open {} connections\n", idle);
        }
      }
      if (connects > 0) {
        if (auto cost = MeasureConnects(t, connects)) {
          fmt::print("   connection set-up: {:.0f} us in the first tenth of {}, {:.0f} us in the last\n",
                     cost->first_us, connects, cost->last_us);
          record("connect: first tenth (us)", t.name, cost->first_us);
          record("connect: last tenth (us)", t.name, cost->last_us);
          record("connect: last / first tenth", t.name, cost->last_us / cost->first_us);
        } else {
          fmt::print("   connection set-up: could not open {} connections\n", connects);
        }
      }
      std::vector<Endpoint> endpoints = {{&t, false}};
      if (t.ws_port != 0) endpoints.push_back({&t, true});
      for (const Endpoint& e : endpoints) {
        const std::string via = e.ws ? "ws " : "";
        for (int size : sizes) {
          for (int n : e.ws ? ws_subs : subs) {
            if (e.ws && size != sizes.front()) continue;
            auto run = Throughput(e, n, static_cast<size_t>(size), seconds, readers);
            if (!run) {
              fmt::print("   {}fan-out {} B to {}: set-up failed\n", via, size, n);
              continue;
            }
            fmt::print(
                "   {}fan-out {:>4} B to {:>4} subscribers: {:>12.0f} msg/s delivered{}, broker {:.2f} cores "
                "({:.2f} us per delivery), load {:.2f} cores\n",
                via, size, n, run->rate, run->lost ? fmt::format(" ({} lost)", run->lost) : "", run->broker_cores,
                run->broker_us, run->load_cores);
            record(fmt::format("{}fan-out {} B x {} subs (msg/s)", via, size, n), t.name, run->rate);
            record(fmt::format("{}fan-out {} B x {} subs: broker cores", via, size, n), t.name, run->broker_cores);
            record(fmt::format("{}fan-out {} B x {} subs: broker us/delivery", via, size, n), t.name, run->broker_us);
          }
        }
        for (int n : latency_seconds > 0 ? (e.ws ? ws_subs : subs) : std::vector<int>{}) {
          auto latency = MeasureLatency(e, n, latency_seconds, readers);
          if (!latency) continue;
          fmt::print("   {}latency to {:>4} subscribers at {} msg/s: p50 {:.0f} us, p99 {:.0f} us\n", via, n,
                     LatencyRate(n), latency->p50, latency->p99);
          record(fmt::format("{}latency p50 x {} subs (us)", via, n), t.name, latency->p50);
          record(fmt::format("{}latency p99 x {} subs (us)", via, n), t.name, latency->p99);
        }
        std::fflush(stdout);
      }
    }
  }

  // Figures: min / median / max per target.
  fmt::print("\n{:<46}", "figure (min / median / max)");
  for (const Target& t : targets) fmt::print("{:>30}", t.name);
  fmt::print("\n");
  for (const std::string& key : rows) {
    fmt::print("{:<46}", key);
    for (const Target& t : targets) {
      auto it = figures[key].find(t.name);
      // Figures with a unit in parentheses are large numbers; the others (ratios, cores, CPU per delivery) small.
      const char* format = key.find("(") == std::string::npos ? "{:.2f}" : "{:.0f}";
      fmt::print("{:>30}", it == figures[key].end() ? std::string("-") : Text(SpreadOf(it->second), format));
    }
    fmt::print("\n");
  }

  // Ratios per repetition pair: a / b of one row for two targets, or of two rows for one target.
  auto ratio = [&](const std::string& key_a, const std::string& target_a, const std::string& key_b,
                   const std::string& target_b) -> std::optional<Spread> {
    auto a = figures[key_a].find(target_a);
    auto b = figures[key_b].find(target_b);
    if (a == figures[key_a].end() || b == figures[key_b].end()) return std::nullopt;
    std::vector<double> r;
    for (size_t i = 0; i < std::min(a->second.size(), b->second.size()); ++i) {
      if (b->second[i] > 0) r.push_back(a->second[i] / b->second[i]);
    }
    if (r.empty()) return std::nullopt;
    return SpreadOf(r);
  };

  bool all = true;
  auto check = [&](const std::string& what, std::optional<Spread> r, bool ok) {
    all = all && ok;
    fmt::print("  {:<72} {:>22} {}\n", what, r ? Text(*r, "{:.2f}") : "-", ok ? "met" : "NOT met");
  };
  const Target& ours = targets[0];
  if (targets.size() >= 2) {
    const std::string& peer = targets[1].name;
    fmt::print("\nratios {} / {} (min / median / max over the repetitions):\n", ours.name, peer);
    for (const std::string& key : rows) {
      if (auto r = ratio(key, ours.name, key, peer)) fmt::print("  {:<72} {:>22}\n", key, Text(*r, "{:.2f}"));
    }
    fmt::print("\ntargets ({} against {}, judged on the median):\n", ours.name, peer);
    if (goals == "standalone") {
      // The broker inside the terminal server against the same broker alone: deliveries per second at least
      // 0.8 of the standalone's, CPU per delivery at most 1.3 times its.
      for (int size : sizes) {
        for (int n : subs) {
          const std::string key = fmt::format("fan-out {} B x {} subs (msg/s)", size, n);
          auto r = ratio(key, ours.name, key, peer);
          check(fmt::format("throughput at {} subscribers, {} B, at least 0.8x", n, size), r, r && r->median >= 0.8);
          const std::string cpu = fmt::format("fan-out {} B x {} subs: broker us/delivery", size, n);
          auto c = ratio(cpu, ours.name, cpu, peer);
          check(fmt::format("CPU per delivery at {} subscribers, {} B, at most 1.3x", n, size), c,
                c && c->median <= 1.3);
        }
      }
    }
    for (int size : goals == "peer" ? sizes : std::vector<int>{}) {
      const std::string key = fmt::format("fan-out {} B x 100 subs (msg/s)", size);
      auto r = ratio(key, ours.name, key, peer);
      check(fmt::format("throughput at 100 subscribers, {} B, at least 1.5x", size), r, r && r->median >= 1.5);
    }
    if (goals == "peer" && latency_seconds > 0) {
      const std::string key = "latency p50 x 1 subs (us)";
      auto r = ratio(key, ours.name, key, peer);
      check(fmt::format("latency p50 at 1 subscriber, {} msg/s, no worse (ratio <= 1)", LatencyRate(1)), r,
            r && r->median <= 1.0);
    }
    for (int n : goals == "peer" && latency_seconds > 0 ? subs : std::vector<int>{}) {
      const std::string key = fmt::format("latency p99 x {} subs (us)", n);
      auto r = ratio(key, ours.name, key, peer);
      check(fmt::format("latency p99 at {} subscribers, {} msg/s, no worse (ratio <= 1)", n, LatencyRate(n)), r,
            r && r->median <= 1.0);
    }
    if (idle > 0 && goals == "peer") {
      const std::string key = fmt::format("idle memory per connection (bytes, {} conns)", idle);
      auto m = ratio(key, ours.name, key, peer);
      check("idle memory per connection under 2x", m, m && m->median < 2.0);
    }
  }
  if (connects > 0) {
    fmt::print("\nconnection set-up, last tenth of {} against the first (flat: at most 1.3):\n", connects);
    for (const Target& t : targets) {
      auto r = ratio("connect: last tenth (us)", t.name, "connect: first tenth (us)", t.name);
      check(fmt::format("{}: set-up cost flat in the number of connections", t.name), r, r && r->median <= 1.3);
    }
  }
  if (ours.ws_port != 0) {
    fmt::print("\n{}: MQTT over WebSocket against MQTT over TCP, same repetition:\n", ours.name);
    for (int n : ws_subs) {
      const std::string tcp = fmt::format("fan-out {} B x {} subs (msg/s)", sizes.front(), n);
      auto r = ratio("ws " + tcp, ours.name, tcp, ours.name);
      check(fmt::format("WebSocket throughput at {} subscribers at least 0.8x TCP", n), r, r && r->median >= 0.8);
      // Not a target: what the WebSocket framing adds to the broker's work per delivery.
      const std::string cpu = fmt::format("fan-out {} B x {} subs: broker us/delivery", sizes.front(), n);
      if (auto c = ratio("ws " + cpu, ours.name, cpu, ours.name)) {
        fmt::print("  {:<72} {:>22}\n", fmt::format("(WebSocket CPU per delivery at {} subscribers over TCP's)", n),
                   Text(*c, "{:.2f}"));
      }
    }
    for (int n : latency_seconds > 0 ? ws_subs : std::vector<int>{}) {
      const std::string tcp = fmt::format("latency p50 x {} subs (us)", n);
      auto r = ratio("ws " + tcp, ours.name, tcp, ours.name);
      check(fmt::format("WebSocket latency p50 at {} subscribers within 1.5x TCP", n), r, r && r->median <= 1.5);
    }
  }
  return all ? 0 : 1;
}
