// publisher_mqtt_bench: the event publisher end to end, from OnOrderStatusCallback to MQTT subscribers over
// loopback TCP, through the embedded broker exactly as the terminal server wires it (yv3Auth with a test
// token, the own-user topic rule, mqttutil::PublishBatch as the batch publish function).
//
//   publisher_mqtt_bench [--subs 1,10] [--events 200000] [--window 500] [--rate 10000] [--paced-seconds 2]
//                        [--forms both|pb|json] [--readers 4] [--repeat 3] [--threads 0]
//
// Per subscriber count four runs, each with fresh subscribers (and a fresh publisher):
//  - burst: the producer calls the callback as fast as it can, at most --window events ahead of the slowest
//    subscriber (0: no limit, so the broker may drop the oldest queued messages of a slow subscriber);
//    events/s is the measured events over the time from the first callback until the last subscriber has
//    received the last publication, and the latencies are those under that load;
//  - anchor: the same burst without the publisher: the same publications, encoded beforehand, handed to the
//    broker's PublishBatch by one thread in batches of 64 events; what the broker and the subscribers carry;
//  - paced: --rate events per second for --paced-seconds; the latencies are those of a moderate load;
//  - paced anchor: the paced run without the publisher (each event's two publications in one PublishBatch).
// Every event is published twice ("pb" then "json"); each subscriber subscribes to the forms asked for
// ("pb/users/<u>/#", "json/users/<u>/#"). The order id carries the event's sequence number, the producer
// keeps each callback's time, and the latency of a publication is its arrival at a subscriber less the
// time its callback was called (a subscriber's receive time is taken once per read). Percentiles pool all
// subscribers. "lost" counts publications a subscriber never received, "dropped" the broker's own count of
// publications it dropped from full session queues, "q-full" the publisher's full-queue warnings. The last
// columns tell where the publishing threads' time goes: their CPU time per event ("pub us/ev"), the time they
// spend inside the broker's PublishBatch per event, both publications ("brk us/ev"), and their CPU time over
// the run's wall time ("busy"; 100% is one core). After --repeat rounds the summary gives each figure as
// min / median / max, the publisher's rate over the anchor's of the same round, and the targets: at least
// 100,000 events per second to every subscriber count, p99 under 1 ms at the paced rate.
//
// Exit status 0 when every run could be set up, 1 otherwise, 2 for bad arguments.
#include <pthread.h>
#include <unistd.h>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "account.pb.h"
#include "app/serv/publisher.h"
#include "bench/epoll_readers.h"
#include "bench/mqtt_frame_reader.h"
#include "broker/auth.h"
#include "broker/mqttutil.h"
#include "broker/packet.h"
#include "broker/server.h"
#include "broker/slog.h"
#include "broker/test_client.h"
#include "platform/core/json/json_forms.h"
#include "platform/core/util/logger.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace broker = yv::broker;

constexpr char kUser[] = "u1";
constexpr char kAccount[] = "acc1";
constexpr char kToken[] = "publisher-bench-token";
// The order id is kSeqMarker followed by the sequence number in kSeqDigits decimal digits; the marker
// appears in no other field and needs no escaping in JSON.
constexpr std::string_view kSeqMarker = "evt_";
constexpr size_t kSeqDigits = 10;
// Events of a run before the measured ones (connections, queues and allocators warmed up).
constexpr uint64_t kWarmupEvents = 2000;
// What the publisher's full-queue warnings hold ("pub order chan满了, 继续等待").
constexpr std::string_view kFullQueueText = "满了";
// How the producer waits for room in the window.
constexpr int kWaitSpins = 64;
constexpr auto kWaitSleep = std::chrono::microseconds(20);
// Events per PublishBatch of the anchor.
constexpr size_t kAnchorBatch = 64;
// How long the final deliveries may take to arrive once nothing moves any more.
constexpr auto kDrainStall = std::chrono::seconds(5);

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

enum Form : size_t { kPb = 0, kJson = 1 };
constexpr size_t kFormCount = 2;

struct Settings {
  std::vector<int> subs{1, 10};
  uint64_t events = 200000;
  uint64_t window = 500;
  int rate = 10000;
  double paced_seconds = 2;
  std::string forms = "both";
  int readers = 4;
  int repeat = 3;
  size_t threads = 0;

  bool Wants(Form f) const { return forms == "both" || (f == kPb ? forms == "pb" : forms == "json"); }
  uint64_t FormsWanted() const { return (Wants(kPb) ? 1 : 0) + (Wants(kJson) ? 1 : 0); }
};

// One subscriber: its connection and what arrived on it. The arrival times are written by its reader
// thread only and read after that thread has been joined; `count` is read by the producer while it runs.
struct Subscriber {
  std::unique_ptr<broker::TestClient> client;
  yv::bench::MqttFrameReader frames;
  std::array<std::vector<int64_t>, kFormCount> arrival;  // by form and sequence number; 0: not arrived
  std::atomic<uint64_t> count{0};                        // PUBLISH packets received
  uint64_t duplicates = 0;
  uint64_t unparsed = 0;  // PUBLISH packets without a usable sequence number
};

// The subscribers' sockets, read by a few threads with epoll.
class Readers {
 public:
  Readers(std::vector<std::unique_ptr<Subscriber>>& subs, int threads)
      : readers_(Fds(subs), threads, [all = &subs](size_t i, std::string_view bytes, int64_t now) {
          Subscriber& s = *(*all)[i];
          s.count.fetch_add(s.frames.Feed(bytes, [&s, now](const yv::bench::PublishView& p) { Record(s, p, now); }),
                            std::memory_order_relaxed);
        }) {}
  Readers(const Readers&) = delete;
  Readers& operator=(const Readers&) = delete;
  // Stops and joins the reading threads (the subscribers stay open).
  ~Readers() = default;

 private:
  static std::vector<int> Fds(const std::vector<std::unique_ptr<Subscriber>>& subs) {
    std::vector<int> fds;
    for (const auto& s : subs) fds.push_back(s->client->fd());
    return fds;
  }

  // Notes the arrival of one PUBLISH.
  static void Record(Subscriber& s, const yv::bench::PublishView& p, int64_t now) {
    if (!p.well_formed || p.topic.empty()) {
      ++s.unparsed;
      return;
    }
    const Form form = p.topic[0] == 'p' ? kPb : kJson;
    const std::string_view payload = p.payload;
    const size_t at = payload.find(kSeqMarker);
    if (at == std::string_view::npos || at + kSeqMarker.size() + kSeqDigits > payload.size()) {
      ++s.unparsed;
      return;
    }
    uint64_t seq = 0;
    for (char c : payload.substr(at + kSeqMarker.size(), kSeqDigits)) {
      if (c < '0' || c > '9') {
        ++s.unparsed;
        return;
      }
      seq = seq * 10 + static_cast<uint64_t>(c - '0');
    }
    std::vector<int64_t>& arrival = s.arrival[form];
    if (seq >= arrival.size()) {
      ++s.unparsed;
      return;
    }
    if (arrival[seq] != 0) {
      ++s.duplicates;
    } else {
      arrival[seq] = now;
    }
  }

  yv::bench::EpollReaders readers_;
};

// An order status as the trade gateway reports it, with `seq` in its order id.
core::api::Order MakeOrder(uint64_t seq) {
  core::api::Order order;
  order.set_account_id(kAccount);
  order.set_account_name("bench account");
  order.set_cl_ord_id("c1f9a3e2-5b7d-4c11-9e0a-3d2f6b8c7a10");
  order.set_order_id(fmt::format("{}{:0{}}", kSeqMarker, seq, kSeqDigits));
  order.set_symbol("SHFE.rb2405");
  order.set_side(1);
  order.set_position_effect(1);
  order.set_order_type(1);
  order.set_order_duration(1);
  order.set_status(3);
  order.set_price(3650.5);
  order.set_volume(10);
  order.set_filled_volume(4);
  order.set_filled_vwap(3650.0);
  order.set_filled_amount(146000.0);
  order.mutable_created_at()->set_seconds(1765780000);
  order.mutable_updated_at()->set_seconds(1765780001);
  order.mutable_updated_at()->set_nanos(250000000);
  return order;
}

// Lines of `path` that contain `needle` (every line when it is empty).
uint64_t CountLines(const std::string& path, std::string_view needle) {
  std::ifstream in(path);
  std::string line;
  uint64_t n = 0;
  while (std::getline(in, line)) {
    if (line.find(needle) != std::string::npos) ++n;
  }
  return n;
}

struct Percentiles {
  size_t samples = 0;
  double p50 = 0;
  double p99 = 0;
  double max = 0;
};

// Percentiles in microseconds of nanosecond samples (sorted in place).
Percentiles Summarise(std::vector<int64_t>& ns) {
  Percentiles p;
  p.samples = ns.size();
  if (ns.empty()) return p;
  std::sort(ns.begin(), ns.end());
  p.p50 = static_cast<double>(ns[ns.size() / 2]) / 1000.0;
  p.p99 = static_cast<double>(ns[std::min(ns.size() - 1, ns.size() * 99 / 100)]) / 1000.0;
  p.max = static_cast<double>(ns.back()) / 1000.0;
  return p;
}

// What the publishing threads tell of themselves through the publish function: their CPU clocks, the time
// they spend inside the broker's PublishBatch and the publications the broker refused.
struct PublishProbe {
  std::mutex mu;
  std::vector<clockid_t> clocks;  // guarded by mu
  std::atomic<int64_t> in_publish_ns{0};
  std::atomic<uint64_t> errors{0};

  // Called by each publishing thread with every batch; notes the thread's CPU clock once.
  void Register() {
    thread_local const PublishProbe* seen = nullptr;
    if (seen == this) return;
    seen = this;
    clockid_t clock{};
    if (::pthread_getcpuclockid(::pthread_self(), &clock) != 0) return;
    std::lock_guard<std::mutex> lock(mu);
    clocks.push_back(clock);
  }
  // The publishing threads' CPU time so far.
  int64_t CpuNs() {
    std::lock_guard<std::mutex> lock(mu);
    int64_t total = 0;
    for (clockid_t clock : clocks) {
      timespec ts{};
      if (::clock_gettime(clock, &ts) == 0) total += static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }
    return total;
  }
};

struct RunResult {
  std::string mode;
  int subs = 0;
  uint64_t events = 0;
  double events_per_second = 0;
  std::array<Percentiles, kFormCount> latency;
  uint64_t lost = 0;
  uint64_t duplicates = 0;
  uint64_t unparsed = 0;
  int64_t broker_dropped = 0;
  uint64_t queue_full = 0;
  uint64_t other_term_lines = 0;  // anything else the publisher logged (drops after Stop, no user, ...)
  uint64_t publish_errors = 0;
  double drain_seconds = 0;
  // The publishing thread over the measured events: CPU time per event, time inside the broker's Publish
  // per event (both publications), and its CPU time over the measured wall time.
  double publisher_cpu_us = 0;
  double broker_publish_us = 0;
  double publisher_busy = 0;
};

// The broker, started the way the terminal server starts it, on a free loopback port.
class Bench {
 public:
  explicit Bench(Settings settings) : settings_(std::move(settings)) {}
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;
  ~Bench() { Stop(); }

  // Starts the broker; false (with the reason on standard error) when it could not listen.
  bool Start() {
    char path[] = "/tmp/publisher_mqtt_bench.XXXXXX";
    const int fd = ::mkstemp(path);
    if (fd < 0) {
      fmt::print(stderr, "mkstemp: {}\n", std::strerror(errno));
      return false;
    }
    ::close(fd);
    term_path_ = path;
    yv::LoggerOptions term_options;
    term_options.profile = yv::LogProfile::kDevelopment;  // no sampling: every warning is counted
    term_options.destinations = {term_path_};
    term_options.name = "Term";
    yv::Result<yv::Logger> term = yv::BuildLogger(term_options);
    if (!term.ok()) {
      fmt::print(stderr, "Term logger: {}\n", term.status().message());
      return false;
    }
    term_ = *term;

    broker::ServerSettings s;
    s.keep_alive = 300;
    s.connect_timeout = 2;
    s.authenticator = "yv3Auth";
    s.acl_provider = "topicOwnUser";
    // Admits the bench's token as user kUser, the user the publisher's look-up answers.
    s.auth_func = [](std::string token, broker::auth::Done done) {
      broker::auth::Verdict verdict;
      if (token == kToken) {
        verdict.pass = true;
        verdict.info = broker::auth::ClientInfo{std::move(token), "bench", kUser, 0};
      }
      done(std::move(verdict));
    };
    server_ = std::make_unique<broker::Server>(s, broker::NewLoggerV2("broker", broker::ReadLoggerEnvironment()));
    auto ready = std::make_shared<std::promise<uint16_t>>();
    std::future<uint16_t> port = ready->get_future();
    mqtt_ = std::thread([this, ready] {
      broker::mqttutil::StartOptions options;
      options.listen_host = "127.0.0.1";
      auto told = std::make_shared<bool>(false);
      options.on_ready = [ready, told](uint16_t tcp, uint16_t) {
        *told = true;
        ready->set_value(tcp);
      };
      result_ = broker::mqttutil::StartMqttServer(*server_, "0", "", log_, options);
      if (!*told) ready->set_value(0);
    });
    if (port.wait_for(std::chrono::seconds(10)) != std::future_status::ready || (port_ = port.get()) == 0) {
      Stop();
      fmt::print(stderr, "the broker did not start: {}\n", result_.message());
      return false;
    }
    return true;
  }

  // Closes the broker and joins its thread; idempotent.
  void Stop() {
    if (server_) (void)server_->Close();
    if (mqtt_.joinable()) mqtt_.join();
    if (!term_path_.empty()) {
      ::unlink(term_path_.c_str());
      term_path_.clear();
    }
  }

  bool closed_cleanly() const { return result_.ok(); }

  // One run; nullopt (with the reason on standard error) when its subscribers could not be set up.
  // `anchor`: without the publisher (see the header).
  std::optional<RunResult> Run(int subs, bool paced, bool anchor = false) {
    const uint64_t measured =
        paced ? static_cast<uint64_t>(settings_.rate * settings_.paced_seconds) : settings_.events;
    const uint64_t warmup = kWarmupEvents;
    const uint64_t total = warmup + measured;
    const uint64_t forms = settings_.FormsWanted();

    std::vector<std::unique_ptr<Subscriber>> subscribers;
    for (int i = 0; i < subs; ++i) {
      auto s = Subscribe(fmt::format("bench_{}_{}", run_, i));
      if (s == nullptr) return std::nullopt;
      for (size_t f = 0; f < kFormCount; ++f) s->arrival[f].assign(total, 0);
      subscribers.push_back(std::move(s));
    }
    ++run_;

    PublishProbe probe;
    yv::serv::PublisherOptions options;
    options.threads = settings_.threads;
    options.account_to_user = [](const std::string& id) -> std::optional<std::string> {
      if (id == kAccount) return std::string(kUser);
      return std::nullopt;
    };
    options.strategy_to_user = [](const std::string&) -> std::optional<std::string> { return std::nullopt; };
    broker::Server* server = server_.get();
    // As the terminal server wires it (start_steps.cc).
    options.publish_batch = [server, &probe, this](std::vector<yv::serv::Publication>& publications) {
      probe.Register();
      const int64_t start = NowNs();
      std::vector<broker::mqttutil::Publication> out;
      out.reserve(publications.size());
      for (auto& p : publications) out.push_back({std::move(p.topic), std::move(p.payload)});
      if (!broker::mqttutil::PublishBatch(server, std::move(out), log_).ok()) probe.errors.fetch_add(1);
      probe.in_publish_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
    };
    options.term = std::make_shared<yv::LoggerSlot>(term_);
    const uint64_t full_before = CountLines(term_path_, kFullQueueText);
    const uint64_t lines_before = CountLines(term_path_, "");

    std::vector<int64_t> callback_at(total, 0);
    int64_t cpu_ns = 0;
    int64_t in_publish_ns = 0;
    RunResult r;
    r.mode = fmt::format("{}{}", paced ? fmt::format("paced {}/s", settings_.rate) : "burst", anchor ? " anchor" : "");
    r.subs = subs;
    r.events = measured;
    // The anchor's publications, encoded before the clock runs.
    std::vector<std::string> anchor_pb, anchor_json;
    const std::string pb_topic = fmt::format("pb/users/{}/accounts/{}/order", kUser, kAccount);
    const std::string json_topic = fmt::format("json/users/{}/accounts/{}/order", kUser, kAccount);
    if (anchor) {
      anchor_pb.reserve(total);
      anchor_json.reserve(total);
      for (uint64_t seq = 0; seq < total; ++seq) {
        const core::api::Order order = MakeOrder(seq);
        anchor_pb.push_back(order.SerializeAsString());
        anchor_json.push_back(yv::json::ToEventJson(order).value());
      }
    }
    {
      Readers readers(subscribers, settings_.readers);
      std::optional<yv::serv::Publisher> publisher;
      if (!anchor) {
        publisher.emplace(std::move(options));
        publisher->Start();
      }
      std::vector<broker::mqttutil::Publication> pending;  // the anchor's batch
      auto flush = [&] {
        if (pending.empty()) return;
        probe.Register();
        const int64_t start = NowNs();
        if (!broker::mqttutil::PublishBatch(server, std::move(pending), log_).ok()) probe.errors.fetch_add(1);
        probe.in_publish_ns.fetch_add(NowNs() - start, std::memory_order_relaxed);
        pending.clear();
      };
      auto slowest = [&subscribers] {
        uint64_t m = UINT64_MAX;
        for (const auto& s : subscribers) m = std::min(m, s->count.load(std::memory_order_relaxed));
        return m;
      };
      // Waits until every subscriber has `target` publications or nothing arrived for kDrainStall.
      auto drain = [&](uint64_t target) {
        uint64_t last = slowest();
        auto moved = Clock::now();
        while (last < target) {
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          const uint64_t now = slowest();
          if (now != last) {
            last = now;
            moved = Clock::now();
          } else if (Clock::now() - moved > kDrainStall) {
            break;
          }
        }
      };

      const uint64_t window = settings_.window;
      uint64_t known_slowest = 0;
      auto produce = [&](uint64_t seq) {
        // Waits for room in the window: a few yields, then short sleeps, so that on a small machine the
        // waiting producer does not take a core from the publisher or the broker.
        for (int spins = 0; window != 0 && seq >= known_slowest / forms + window; ++spins) {
          flush();  // what the anchor holds back counts against the window
          known_slowest = slowest();
          if (seq < known_slowest / forms + window) break;
          if (spins < kWaitSpins) {
            std::this_thread::yield();
          } else {
            std::this_thread::sleep_for(kWaitSleep);
          }
        }
        if (anchor) {
          callback_at[seq] = NowNs();
          pending.push_back({pb_topic, std::move(anchor_pb[seq])});
          pending.push_back({json_topic, std::move(anchor_json[seq])});
          if (pending.size() >= 2 * kAnchorBatch || paced) flush();
          return;
        }
        const core::api::Order order = MakeOrder(seq);
        callback_at[seq] = NowNs();
        publisher->OnOrderStatusCallback(order);
      };

      for (uint64_t seq = 0; seq < warmup; ++seq) produce(seq);
      flush();
      drain(warmup * forms);
      cpu_ns = -probe.CpuNs();
      in_publish_ns = -probe.in_publish_ns.load();
      if (paced) {
        const auto period = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / settings_.rate));
        auto next = Clock::now();
        for (uint64_t seq = warmup; seq < total; ++seq) {
          std::this_thread::sleep_until(next);
          produce(seq);
          next += period;
        }
      } else {
        for (uint64_t seq = warmup; seq < total; ++seq) produce(seq);
      }
      flush();
      const auto produced = Clock::now();
      drain(total * forms);
      r.drain_seconds = std::chrono::duration<double>(Clock::now() - produced).count();
      cpu_ns += probe.CpuNs();  // the publishing threads are still alive
      in_publish_ns += probe.in_publish_ns.load();
      for (const broker::ConnInfo& info : server_->GetServiceConnInfo()) r.broker_dropped += info.discard_pub_msg;
      if (publisher) publisher->Stop();
    }  // the readers are joined here

    std::array<std::vector<int64_t>, kFormCount> samples;
    int64_t last_arrival = 0;
    for (auto& s : subscribers) {
      r.duplicates += s->duplicates;
      r.unparsed += s->unparsed;
      for (size_t f = 0; f < kFormCount; ++f) {
        if (!settings_.Wants(static_cast<Form>(f))) continue;
        for (uint64_t seq = warmup; seq < total; ++seq) {
          const int64_t at = s->arrival[f][seq];
          if (at == 0) {
            ++r.lost;
            continue;
          }
          samples[f].push_back(at - callback_at[seq]);
          last_arrival = std::max(last_arrival, at);
        }
      }
      (void)s->client->Send(broker::DisconnectPacket{});
    }
    for (size_t f = 0; f < kFormCount; ++f) r.latency[f] = Summarise(samples[f]);
    if (last_arrival > callback_at[warmup]) {
      const auto wall_ns = static_cast<double>(last_arrival - callback_at[warmup]);
      r.events_per_second = static_cast<double>(measured) / (wall_ns / 1e9);
      r.publisher_busy = static_cast<double>(cpu_ns) / wall_ns;
    }
    r.publisher_cpu_us = static_cast<double>(cpu_ns) / 1000.0 / static_cast<double>(measured);
    r.broker_publish_us = static_cast<double>(in_publish_ns) / 1000.0 / static_cast<double>(measured);
    term_.Flush();
    r.queue_full = CountLines(term_path_, kFullQueueText) - full_before;
    r.other_term_lines = CountLines(term_path_, "") - lines_before - r.queue_full;
    r.publish_errors = probe.errors.load();
    return r;
  }

 private:
  // A subscriber connected with the bench's token and subscribed to the forms asked for.
  std::unique_ptr<Subscriber> Subscribe(const std::string& client_id) {
    auto s = std::make_unique<Subscriber>();
    auto client = broker::TestClient::Dial(port_);
    if (!client.ok()) {
      fmt::print(stderr, "{}: {}\n", client_id, client.status().message());
      return nullptr;
    }
    s->client = std::move(*client);
    broker::ConnectPacket connect = broker::MakeConnect(client_id, true, 0, std::string(kToken));
    connect.username = "bench";
    auto connack = s->client->Connect(connect);
    if (!connack.ok() || connack->return_code != broker::kConnackAccepted) {
      fmt::print(stderr, "{}: CONNECT refused: {}\n", client_id,
                 connack.ok() ? fmt::format("code {}", connack->return_code) : connack.status().message());
      return nullptr;
    }
    broker::SubscribePacket subscribe;
    subscribe.packet_id = 1;
    if (settings_.Wants(kPb)) subscribe.topics.push_back({fmt::format("pb/users/{}/#", kUser), 0});
    if (settings_.Wants(kJson)) subscribe.topics.push_back({fmt::format("json/users/{}/#", kUser), 0});
    if (broker::Status st = s->client->Send(subscribe); !st.ok()) {
      fmt::print(stderr, "{}: SUBSCRIBE: {}\n", client_id, st.message());
      return nullptr;
    }
    auto suback = s->client->Expect<broker::SubackPacket>();
    if (!suback.ok()) {
      fmt::print(stderr, "{}: SUBACK: {}\n", client_id, suback.status().message());
      return nullptr;
    }
    for (uint8_t code : suback->return_codes) {
      if (code == broker::kSubackFailure) {
        fmt::print(stderr, "{}: subscription refused\n", client_id);
        return nullptr;
      }
    }
    return s;
  }

  const Settings settings_;
  yv::Logger log_;  // the process logger of the publish function (records discarded)
  yv::Logger term_;
  std::string term_path_;
  std::unique_ptr<broker::Server> server_;
  std::thread mqtt_;
  broker::Status result_;
  uint16_t port_ = 0;
  int run_ = 0;
};

// Microseconds: one decimal below 1,000, none above; "-" without samples.
std::string Micros(const Percentiles& p, double Percentiles::*which) {
  if (p.samples == 0) return "-";
  const double v = p.*which;
  return v < 1000 ? fmt::format("{:.1f}", v) : fmt::format("{:.0f}", v);
}

void PrintHeader(const Settings& s) {
  fmt::print("publisher -> broker -> subscribers (loopback TCP, QoS 0), forms {}, burst window {}, latencies in us\n",
             s.forms, s.window == 0 ? std::string("none") : fmt::format("{} events", s.window));
  // The machine's load, since other work on it moves the figures.
  std::ifstream loadavg("/proc/loadavg");
  std::string one, five;
  if (loadavg >> one >> five)
    fmt::print("load average {} (1 min) {} (5 min), {} hardware threads\n", one, five,
               std::thread::hardware_concurrency());
  fmt::print("{:<13}{:>5}{:>9}{:>10}{:>10}{:>10}{:>10}{:>10}{:>10}{:>9}{:>7}{:>9}{:>7}{:>11}{:>11}{:>7}\n", "run",
             "subs", "events", "events/s", "pb p50", "pb p99", "json p50", "json p99", "max", "drain s", "lost",
             "dropped", "q-full", "pub us/ev", "brk us/ev", "busy");
}

void PrintRow(const RunResult& r) {
  Percentiles max;
  max.samples = r.latency[kPb].samples + r.latency[kJson].samples;
  max.max = std::max(r.latency[kPb].max, r.latency[kJson].max);
  fmt::print(
      "{:<13}{:>5}{:>9}{:>10.0f}{:>10}{:>10}{:>10}{:>10}{:>10}{:>9.3f}{:>7}{:>9}{:>7}{:>11.2f}{:>11.2f}{:>6.0f}%\n",
      r.mode, r.subs, r.events, r.events_per_second, Micros(r.latency[kPb], &Percentiles::p50),
      Micros(r.latency[kPb], &Percentiles::p99), Micros(r.latency[kJson], &Percentiles::p50),
      Micros(r.latency[kJson], &Percentiles::p99), Micros(max, &Percentiles::max), r.drain_seconds, r.lost,
      r.broker_dropped, r.queue_full, r.publisher_cpu_us, r.broker_publish_us, 100 * r.publisher_busy);
  if (r.duplicates != 0 || r.unparsed != 0 || r.publish_errors != 0 || r.other_term_lines != 0) {
    fmt::print("  note: {} duplicates, {} unparsed publications, {} publish errors, {} other publisher log lines\n",
               r.duplicates, r.unparsed, r.publish_errors, r.other_term_lines);
  }
}

struct Spread {
  double min = 0, median = 0, max = 0;
};
Spread SpreadOf(std::vector<double> v) {
  if (v.empty()) return {};
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}
std::string Text(const Spread& s, int decimals) {
  return fmt::format("{:.{}f} / {:.{}f} / {:.{}f}", s.min, decimals, s.median, decimals, s.max, decimals);
}

// The rounds' figures as min / median / max, the publisher over its anchor per round, and the targets.
void PrintSummary(const Settings& s, const std::map<std::pair<std::string, int>, std::vector<RunResult>>& results) {
  auto runs = [&](const std::string& mode, int subs) -> const std::vector<RunResult>& {
    static const std::vector<RunResult> none;
    auto it = results.find({mode, subs});
    return it == results.end() ? none : it->second;
  };
  auto figure = [](const std::vector<RunResult>& rs, auto get) {
    std::vector<double> v;
    for (const RunResult& r : rs) v.push_back(get(r));
    return SpreadOf(v);
  };
  auto p99 = [](const RunResult& r) { return std::max(r.latency[kPb].p99, r.latency[kJson].p99); };
  fmt::print("\nsummary over {} rounds (min / median / max):\n", s.repeat);
  bool met = true;
  for (int n : s.subs) {
    const auto& burst = runs("burst", n);
    const auto& anchor = runs("anchor", n);
    const auto& paced = runs("paced", n);
    if (burst.empty() || anchor.empty() || paced.empty()) {
      met = false;
      continue;
    }
    const Spread rate = figure(burst, [](const RunResult& r) { return r.events_per_second; });
    std::vector<double> ratios;
    for (size_t i = 0; i < std::min(burst.size(), anchor.size()); ++i) {
      if (anchor[i].events_per_second > 0) ratios.push_back(burst[i].events_per_second / anchor[i].events_per_second);
    }
    const Spread ratio = SpreadOf(ratios);
    const Spread paced_p99 = figure(paced, p99);
    const Spread paced_p50 = figure(paced, [](const RunResult& r) { return r.latency[kJson].p50; });
    const auto& paced_anchor = runs("paced anchor", n);
    const Spread anchor_p99 = figure(paced_anchor, p99);
    const Spread anchor_p50 = figure(paced_anchor, [](const RunResult& r) { return r.latency[kJson].p50; });
    fmt::print("  {:>4} subscribers: publisher {:>28} events/s, anchor {:>28} events/s\n", n, Text(rate, 0),
               Text(figure(anchor, [](const RunResult& r) { return r.events_per_second; }), 0));
    fmt::print("                    publisher / anchor {:>22}\n", Text(ratio, 2));
    fmt::print("                    paced {}/s: p50 {} us, p99 {} us\n", s.rate, Text(paced_p50, 1),
               Text(paced_p99, 1));
    fmt::print("                    paced {}/s anchor: p50 {} us, p99 {} us\n", s.rate, Text(anchor_p50, 1),
               Text(anchor_p99, 1));
    const bool rate_met = rate.median >= 100000;
    const bool p99_met = paced_p99.median < 1000;
    met = met && rate_met && p99_met;
    fmt::print("    target: at least 100,000 events/s to {} subscribers (both forms): {}\n", n,
               rate_met ? "met" : "NOT met");
    fmt::print("    target: p99 under 1 ms at {} events/s: {}\n", s.rate, p99_met ? "met" : "NOT met");
  }
  fmt::print("targets {}\n", met ? "met" : "NOT all met");
}

std::vector<int> ParseList(const std::string& text) {
  std::vector<int> out;
  size_t start = 0;
  while (start < text.size()) {
    const size_t comma = text.find(',', start);
    out.push_back(std::stoi(text.substr(start, comma - start)));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  std::string subs_text = "1,10";
  CLI::App app("The event publisher end to end: callback to MQTT subscribers through the embedded broker");
  app.add_option("--subs", subs_text, "subscriber counts");
  app.add_option("--events", s.events, "measured events of a burst run")->check(CLI::Range(1, 100000000));
  app.add_option("--window", s.window, "events a burst may be ahead of the slowest subscriber (0: no limit)");
  app.add_option("--rate", s.rate, "events per second of a paced run")->check(CLI::Range(1, 1000000));
  app.add_option("--paced-seconds", s.paced_seconds, "length of a paced run")->check(CLI::Range(0.1, 600.0));
  app.add_option("--forms", s.forms, "publications the subscribers take")->check(CLI::IsMember({"both", "pb", "json"}));
  app.add_option("--readers", s.readers, "subscriber reading threads")->check(CLI::Range(1, 64));
  app.add_option("--repeat", s.repeat, "rounds of every run")->check(CLI::Range(1, 100));
  app.add_option("--threads", s.threads, "publishing threads (0: the publisher's default)");
  CLI11_PARSE(app, argc, argv);
  try {
    s.subs = ParseList(subs_text);
  } catch (const std::exception&) {
    fmt::print(stderr, "bad --subs {}\n", subs_text);
    return 2;
  }
  for (int n : s.subs) {
    if (n < 1 || n > 1000) {
      fmt::print(stderr, "subscriber counts lie in 1..1000\n");
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);

  bool all = true;
  {
    Bench bench(s);
    if (!bench.Start()) return 1;
    PrintHeader(s);
    // Per round, per subscriber count: the burst, its anchor and the paced run, one after the other, so load
    // from elsewhere on the machine falls on the publisher and its anchor alike.
    std::map<std::pair<std::string, int>, std::vector<RunResult>> results;
    static constexpr const char* kKinds[] = {"burst", "anchor", "paced", "paced anchor"};
    for (int round = 0; round < s.repeat; ++round) {
      for (int n : s.subs) {
        for (int kind = 0; kind < 4; ++kind) {
          std::optional<RunResult> r = bench.Run(n, /*paced=*/kind >= 2, /*anchor=*/kind % 2 == 1);
          if (!r) {
            all = false;
            continue;
          }
          PrintRow(*r);
          std::fflush(stdout);
          results[{kKinds[kind], n}].push_back(*r);
        }
      }
    }
    PrintSummary(s, results);
    bench.Stop();
    if (!bench.closed_cleanly()) {
      fmt::print(stderr, "the broker did not close cleanly\n");
      all = false;
    }
  }
  return all ? 0 : 1;
}
