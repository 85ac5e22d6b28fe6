// yvmqtt-load: one MQTT load, run against several brokers in turn, with the ratios of the first broker's
// figures to the others'. scripts/bench.sh broker runs it against yvmqtt-broker and mosquitto.
//
//   yvmqtt-load --target NAME=HOST:PORT:PID [--target ...] [--subs 1,10,100,1000] [--sizes 128,1024]
//               [--seconds 3] [--idle 1000] [--readers 4]
//
// Per broker: memory per idle connection (resident memory of the broker process before and after opening
// --idle connections that each hold one subscription), fan-out throughput of QoS 0 messages to 1, 10, 100
// and 1,000 subscribers (messages delivered per second; the publisher keeps at most a window of messages
// ahead of the slowest subscriber, so no broker has to drop), and delivery latency p50 and p99 at a fixed,
// moderate publication rate. Subscribers are read by a few threads with epoll; everything runs on loopback.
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
constexpr int kLatencyDeliveriesPerSecond = 100000;
constexpr int kLatencyMaxRate = 2000;

struct Target {
  std::string name;
  std::string host;
  uint16_t port = 0;
  pid_t pid = 0;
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

// Reads one whole packet (blocking, with a time-out); only for the set-up of connections.
bool ReadPacket(int fd, std::string& carry, uint8_t* type) {
  auto deadline = Clock::now() + std::chrono::seconds(10);
  for (;;) {
    if (carry.size() >= 2) {
      auto header = yv::broker::ParseFixedHeader(carry, 1 << 28);
      if (header.ok() && carry.size() >= header->total_length()) {
        *type = static_cast<uint8_t>(header->type);
        carry.erase(0, header->total_length());
        return true;
      }
    }
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count());
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, left) <= 0) return false;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    carry.append(buf, static_cast<size_t>(n));
  }
}

// A connected, subscribed (when `filter` is not empty) client socket.
int Connect(const Target& t, const std::string& client_id, const std::string& filter) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(t.port);
  ::inet_pton(AF_INET, t.host.c_str(), &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  ConnectPacket connect;
  connect.client_id = client_id;
  connect.keep_alive = 0;
  std::string carry;
  uint8_t type = 0;
  if (!SendAll(fd, *Encode(connect)) || !ReadPacket(fd, carry, &type) || type != 2) {
    ::close(fd);
    return -1;
  }
  if (!filter.empty()) {
    if (!SendAll(fd, *Encode(SubscribePacket{1, {{filter, 0}}})) || !ReadPacket(fd, carry, &type) || type != 9) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

// Subscriber sockets read by a few threads; counts PUBLISH packets per socket and, when asked, the delay
// between the time stamp in each payload and its arrival.
class Readers {
 public:
  Readers(const std::vector<int>& fds, int threads)
      : conns_(fds.size()), readers_(fds, threads, [this](size_t i, std::string_view bytes, int64_t now) {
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
  void Reset() {
    for (Conn& c : conns_) c.count.store(0);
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
    yv::bench::MqttFrameReader frames;
    std::atomic<uint64_t> count{0};
    std::mutex mu;
    std::vector<uint32_t> samples;  // guarded by mu
  };

  void OnData(Conn& c, std::string_view bytes, int64_t now) {
    const bool latency = latency_.load(std::memory_order_relaxed);
    std::unique_lock lock(c.mu, std::defer_lock);  // held over the read only while sampling
    if (latency) lock.lock();
    const uint64_t publishes = c.frames.Feed(bytes, [&](const yv::bench::PublishView& p) {
      if (!latency || !p.well_formed || p.payload.size() < 8) return;
      int64_t sent = 0;
      std::memcpy(&sent, p.payload.data(), 8);
      c.samples.push_back(static_cast<uint32_t>(std::max<int64_t>(0, now - sent) / 1000));
    });
    c.count.fetch_add(publishes, std::memory_order_relaxed);
  }

  std::vector<Conn> conns_;
  std::atomic<bool> latency_{false};
  yv::bench::EpollReaders readers_;  // last: its threads stop before the state they write goes
};

struct Figures {
  std::map<std::string, double> values;  // by scenario key
};

std::string PublishBytes(size_t size) {
  return *Encode(PublishPacket{false, 0, false, "bench/fan", 0, std::string(size, 'x')});
}

// Deliveries per second of `size`-byte messages to `subs` subscribers; nullopt when the set-up failed.
std::optional<double> Throughput(const Target& t, int subs, size_t size, double seconds, int readers, uint64_t* lost) {
  std::vector<int> fds;
  for (int i = 0; i < subs; ++i) {
    int fd = Connect(t, fmt::format("sub{}", i), "bench/fan");
    if (fd < 0) {
      for (int f : fds) ::close(f);
      return std::nullopt;
    }
    fds.push_back(fd);
  }
  int pub = Connect(t, "publisher", "");
  if (pub < 0) return std::nullopt;
  double rate = 0;
  {
    Readers r(fds, readers);
    const std::string one = PublishBytes(size);
    constexpr int kBatch = 32;
    std::string batch;
    for (int i = 0; i < kBatch; ++i) batch += one;
    uint64_t sent = 0;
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
    const uint64_t delivered = r.Sum();
    *lost = sent * static_cast<uint64_t>(subs) - delivered;
    rate = static_cast<double>(delivered) / elapsed;
  }
  ::close(pub);
  for (int f : fds) ::close(f);
  return rate;
}

struct Latency {
  double p50 = 0;
  double p99 = 0;
};

std::optional<Latency> MeasureLatency(const Target& t, int subs, double seconds, int readers) {
  std::vector<int> fds;
  for (int i = 0; i < subs; ++i) {
    int fd = Connect(t, fmt::format("lat{}", i), "bench/fan");
    if (fd < 0) {
      for (int f : fds) ::close(f);
      return std::nullopt;
    }
    fds.push_back(fd);
  }
  int pub = Connect(t, "latpublisher", "");
  if (pub < 0) return std::nullopt;
  Latency result;
  {
    Readers r(fds, readers);
    r.set_latency(true);
    const int rate = std::max(1, std::min(kLatencyMaxRate, kLatencyDeliveriesPerSecond / subs));
    const auto period = std::chrono::nanoseconds(1000000000LL / rate);
    PublishPacket publish{false, 0, false, "bench/fan", 0, std::string(128, 'x')};
    std::string bytes = *Encode(publish);
    const size_t payload_at = bytes.size() - publish.payload.size();
    auto next = Clock::now();
    const auto end = next + std::chrono::duration<double>(seconds);
    uint64_t sent = 0;
    while (next < end) {
      std::this_thread::sleep_until(next);
      int64_t now = NowNs();
      std::memcpy(bytes.data() + payload_at, &now, 8);
      if (!SendAll(pub, bytes)) break;
      ++sent;
      next += period;
    }
    const auto drain_deadline = Clock::now() + std::chrono::seconds(10);
    while (r.Min() < sent && Clock::now() < drain_deadline) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<uint32_t> samples = r.TakeSamples();
    if (samples.empty()) return std::nullopt;
    std::sort(samples.begin(), samples.end());
    result.p50 = samples[samples.size() / 2];
    result.p99 = samples[std::min(samples.size() - 1, samples.size() * 99 / 100)];
  }
  ::close(pub);
  for (int f : fds) ::close(f);
  return result;
}

// The resident memory a broker adds per idle connection (each holding one subscription). A warm-up round of
// connections first takes the one-time costs (allocator arenas of the broker's threads, first tables) out of
// the figure, the same for every broker.
std::optional<double> IdleBytesPerConnection(const Target& t, int count) {
  {
    std::vector<int> warm;
    for (int i = 0; i < 100; ++i) {
      int fd = Connect(t, fmt::format("warm{}", i), fmt::format("warm/{}", i));
      if (fd >= 0) warm.push_back(fd);
    }
    for (int f : warm) ::close(f);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const size_t before = ResidentBytes(t.pid);
  std::vector<int> fds;
  for (int i = 0; i < count; ++i) {
    int fd = Connect(t, fmt::format("idle{}", i), fmt::format("idle/{}", i));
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> target_texts;
  std::string subs_text = "1,10,100,1000";
  std::string sizes_text = "128,1024";
  double seconds = 3;
  double latency_seconds = 2;
  int idle = 1000;
  int readers = 4;
  CLI::App app("MQTT fan-out, latency and idle-memory load against several brokers");
  app.add_option("--target", target_texts, "NAME=HOST:PORT:PID (the first is compared with the others)");
  app.add_option("--subs", subs_text, "subscriber counts");
  app.add_option("--sizes", sizes_text, "payload sizes in bytes");
  app.add_option("--seconds", seconds, "publishing time per throughput run");
  app.add_option("--latency-seconds", latency_seconds, "publishing time per latency run");
  app.add_option("--idle", idle, "idle connections for the memory figure");
  app.add_option("--readers", readers, "subscriber reading threads");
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
    t.name = text.substr(0, eq);
    t.host = text.substr(eq + 1, c1 - eq - 1);
    t.port = static_cast<uint16_t>(std::stoi(text.substr(c1 + 1, c2 - c1 - 1)));
    t.pid = static_cast<pid_t>(std::stoi(text.substr(c2 + 1)));
    targets.push_back(t);
  }
  const std::vector<int> subs = ParseList(subs_text);
  const std::vector<int> sizes = ParseList(sizes_text);

  // Key -> figure per target, in the order the rows are printed.
  std::vector<std::string> rows;
  std::map<std::string, std::map<std::string, double>> figures;
  std::map<std::string, bool> higher_is_better;
  auto record = [&](const std::string& key, const std::string& target, double value, bool higher) {
    if (std::find(rows.begin(), rows.end(), key) == rows.end()) rows.push_back(key);
    figures[key][target] = value;
    higher_is_better[key] = higher;
  };

  for (const Target& t : targets) {
    fmt::print("== {} ({}:{}, pid {})\n", t.name, t.host, t.port, t.pid);
    if (auto bytes = IdleBytesPerConnection(t, idle)) {
      fmt::print("   idle memory: {:.0f} bytes per connection ({} connections)\n", *bytes, idle);
      record(fmt::format("idle memory per connection (bytes, {} conns)", idle), t.name, *bytes, false);
    } else {
      fmt::print("   idle memory: could not open {} connections\n", idle);
    }
    for (int size : sizes) {
      for (int n : subs) {
        uint64_t lost = 0;
        auto rate = Throughput(t, n, static_cast<size_t>(size), seconds, readers, &lost);
        if (!rate) {
          fmt::print("   fan-out {} B to {}: set-up failed\n", size, n);
          continue;
        }
        fmt::print("   fan-out {:>4} B to {:>4} subscribers: {:>12.0f} msg/s delivered{}\n", size, n, *rate,
                   lost ? fmt::format(" ({} lost)", lost) : "");
        record(fmt::format("fan-out {} B x {} subs (msg/s)", size, n), t.name, *rate, true);
      }
    }
    for (int n : subs) {
      auto latency = MeasureLatency(t, n, latency_seconds, readers);
      if (!latency) continue;
      fmt::print("   latency to {:>4} subscribers: p50 {:.0f} us, p99 {:.0f} us\n", n, latency->p50, latency->p99);
      record(fmt::format("latency p50 x {} subs (us)", n), t.name, latency->p50, false);
      record(fmt::format("latency p99 x {} subs (us)", n), t.name, latency->p99, false);
    }
  }

  if (targets.size() < 2) return 0;
  const std::string& ours = targets[0].name;
  fmt::print("\n{:<46}", "figure");
  for (const Target& t : targets) fmt::print("{:>14}", t.name);
  for (size_t i = 1; i < targets.size(); ++i) fmt::print("{:>14}", ours + "/" + targets[i].name);
  fmt::print("\n");
  for (const std::string& key : rows) {
    fmt::print("{:<46}", key);
    for (const Target& t : targets) {
      auto it = figures[key].find(t.name);
      fmt::print("{:>14}", it == figures[key].end() ? std::string("-") : fmt::format("{:.0f}", it->second));
    }
    for (size_t i = 1; i < targets.size(); ++i) {
      auto a = figures[key].find(ours);
      auto b = figures[key].find(targets[i].name);
      if (a == figures[key].end() || b == figures[key].end() || b->second == 0) {
        fmt::print("{:>14}", "-");
      } else {
        fmt::print("{:>14.2f}", a->second / b->second);
      }
    }
    fmt::print("\n");
  }

  // The targets, against the second broker.
  const std::string& peer = targets[1].name;
  auto ratio = [&](const std::string& key) -> std::optional<double> {
    auto a = figures[key].find(ours);
    auto b = figures[key].find(peer);
    if (a == figures[key].end() || b == figures[key].end() || b->second == 0) return std::nullopt;
    return a->second / b->second;
  };
  fmt::print("\ntargets ({} against {}):\n", ours, peer);
  bool all = true;
  auto check = [&](const std::string& what, std::optional<double> r, bool ok) {
    all = all && ok;
    fmt::print("  {:<60} {:>8} {}\n", what, r ? fmt::format("{:.2f}", *r) : "-", ok ? "met" : "NOT met");
  };
  for (int size : sizes) {
    auto r = ratio(fmt::format("fan-out {} B x 100 subs (msg/s)", size));
    check(fmt::format("throughput at 100 subscribers, {} B, at least 1.5x", size), r, r && *r >= 1.5);
  }
  for (int n : subs) {
    auto r = ratio(fmt::format("latency p99 x {} subs (us)", n));
    check(fmt::format("latency p99 at {} subscribers no worse (ratio <= 1)", n), r, r && *r <= 1.0);
  }
  auto m = ratio(fmt::format("idle memory per connection (bytes, {} conns)", idle));
  check("idle memory per connection under 2x", m, m && *m < 2.0);
  return all ? 0 : 1;
}
