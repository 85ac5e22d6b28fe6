// A refusal storm: 10,000 orders a second for 10 s on one account whose throttle admits one order an hour, so
// every order but the first is refused, published (a sink that copies each RiskLog, as the publisher does) and
// queued for the risk store. Measured, on SQLite (a file, WAL) and on MariaDB when YV_MYSQL_SOURCE is set
// (scripts/bench.sh starts one):
//  - the order path: one place-order check through RiskServer (refusal, RiskLog, publish, queue), p50, p99,
//    p99.9 and max;
//  - the writer: the largest backlog seen (sampled every 10 ms), logs dropped, and the process's resident
//    memory above its level before the storm;
//  - the time from the last order until every refusal is a row of risk_log (checked by a count).
// A second run sends the same orders flat out (as fast as one thread can) to show the writer's bound; an anchor
// run paces orders that all pass (a throttle of 100,000 an hour), so the refusals' tail can be told from the
// machine's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/events/recording_event_sink.h"
#include "platform/core/util/scheduler.h"
#include "platform/risk/model/risk_store.h"
#include "platform/risk/serv/fake_live_accounts.h"
#include "platform/risk/serv/risk_server.h"

namespace yv::risk {
namespace {

using Steady = std::chrono::steady_clock;
using google::protobuf::util::TimeUtil;

constexpr int kRate = 10000;
constexpr int kSeconds = 10;
constexpr char kAccount[] = "storm";
constexpr char kUser[] = "u1";

// Publishes as the publisher does on the order path: a copy of each log, kept in a small ring.
class CopyingSink final : public events::RecordingEventSink {
 public:
  void OnRiskLogCallback(const ::risk::api::RiskLog& log) override {
    ring_[next_++ % ring_.size()] = log;
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t count() const { return count_.load(); }

 private:
  std::vector<::risk::api::RiskLog> ring_ = std::vector<::risk::api::RiskLog>(1024);
  size_t next_ = 0;
  std::atomic<uint64_t> count_{0};
};

double Pct(std::vector<double>& v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

int64_t ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0;
  int64_t resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

void Machine() {
  std::ifstream load("/proc/loadavg");
  std::string l1;
  load >> l1;
  std::printf("machine: %u hardware threads, load average %s\n", std::thread::hardware_concurrency(), l1.c_str());
}

int64_t StoredRefusals(db::Engine& engine) {
  auto r = engine.Query("SELECT count(*) FROM " + engine.Quote("risk_log") + " WHERE " + engine.Quote("action") + "=4",
                        {});
  return r.ok() && !r->empty() ? r->front().Int(0) : -1;
}

enum class Mode { kPaced, kFlatOut, kPassingAnchor };

void Storm(db::Backend backend, Mode mode) {
  const bool paced = mode != Mode::kFlatOut;
  auto made = db::TestDatabase::Create(backend);
  const std::string name =
      db::BackendName(backend) + (mode == Mode::kPaced     ? ", 10,000/s for 10 s"
                                  : mode == Mode::kFlatOut ? ", flat out, 100,000 orders"
                                                           : ", anchor: 10,000 passing orders/s for 10 s");
  if (!made.ok()) {
    std::printf("%s: skipped (%s)\n", name.c_str(), made.status().message().c_str());
    return;
  }
  db::TestDatabase& db = **made;
  const auto tables = RiskTables();
  if (auto r = db::SyncTables(db.engine(), tables, Logger()); !r.ok()) {
    std::printf("%s: schema failed: %s\n", name.c_str(), r.status().message().c_str());
    return;
  }
  DBModel store(db.engine());
  FakeLiveAccounts live;
  live.Add(kAccount, kUser);
  ThreadScheduler scheduler(1);
  CopyingSink sink;
  RiskServerSettings settings;
  settings.check_period = std::chrono::seconds(0);
  RiskServer server(store, live, scheduler, sink, settings);

  ::risk::api::EnabledConfig enabled;
  enabled.set_account_id(kAccount);
  enabled.set_enabled(true);
  ::risk::api::ThrottleRuleConfig throttle;
  throttle.set_account_id(kAccount);
  auto* rule = throttle.add_rules();
  rule->set_key("place_order");
  rule->set_count(mode == Mode::kPassingAnchor ? static_cast<int32_t>(kMaxLimiterCapacity) : 1);
  *rule->mutable_duration() = TimeUtil::SecondsToDuration(3600);
  if (!server.SetEnabledConfig(kUser, enabled).ok() || !server.SetThrottleRuleConfig(kUser, throttle).ok()) {
    std::printf("%s: configuration failed\n", name.c_str());
    return;
  }

  core::api::Order order;
  order.set_account_id(kAccount);
  order.set_symbol("SHSE.600000");
  order.set_side(1);
  order.set_position_effect(1);
  order.set_order_type(1);
  order.set_order_style(1);
  order.set_volume(100);
  order.set_price(10);

  const int total = kRate * kSeconds;
  std::vector<double> ns;
  ns.reserve(total);
  std::vector<core::api::Order> orders(total, order);  // made before the clock runs
  const int64_t rss_before = ResidentKiB();
  std::atomic<bool> sampling{true};
  std::atomic<size_t> max_backlog{0};
  std::atomic<int64_t> max_rss{rss_before};
  std::thread sampler([&] {
    while (sampling.load()) {
      max_backlog.store(std::max(max_backlog.load(), server.writer().Backlog()));
      max_rss.store(std::max(max_rss.load(), ResidentKiB()));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });

  int refused = 0;
  const auto start = Steady::now();
  for (int i = 0; i < total; ++i) {
    if (paced) {
      const auto due = start + std::chrono::microseconds(static_cast<int64_t>(i) * 1'000'000 / kRate);
      while (Steady::now() < due) {
      }
    }
    const auto t0 = Steady::now();
    const bool admitted = server.PlaceOrder(orders[i]);
    ns.push_back(std::chrono::duration<double, std::nano>(Steady::now() - t0).count());
    refused += admitted ? 0 : 1;
  }
  const auto storm_end = Steady::now();
  const bool drained = server.writer().WaitWritten(std::chrono::seconds(120));
  const auto written = Steady::now();
  sampling.store(false);
  sampler.join();
  const int64_t stored = StoredRefusals(db.engine());

  const double storm_s = std::chrono::duration<double>(storm_end - start).count();
  std::printf("%s: %d orders, %d refused in %.2f s (%.0f orders/s), published %llu\n", name.c_str(), total, refused, storm_s,
              total / storm_s, static_cast<unsigned long long>(sink.count()));
  std::printf("  order path (RiskServer::PlaceOrder): p50 %.0f ns, p99 %.0f ns, p99.9 %.0f ns, max %.0f us\n",
              Pct(ns, 0.5), Pct(ns, 0.99), Pct(ns, 0.999), Pct(ns, 1.0) / 1000);
  std::printf("  writer: largest backlog %zu logs, dropped %llu, resident memory +%lld KiB at most\n",
              max_backlog.load(), static_cast<unsigned long long>(server.writer().Dropped()),
              static_cast<long long>(max_rss.load() - rss_before));
  std::printf("  every refusal in risk_log %.0f ms after the last order (%s; %lld rows)\n",
              std::chrono::duration<double, std::milli>(written - storm_end).count(),
              drained && stored == refused ? "all stored" : "NOT all stored", static_cast<long long>(stored));
  server.Shutdown();
}

}  // namespace
}  // namespace yv::risk

int main() {
  yv::risk::Machine();
  for (const auto backend : {yv::db::Backend::kSqlite, yv::db::Backend::kMysql}) {
    if (backend == yv::db::Backend::kMysql && !yv::db::TestDatabase::MysqlAvailable()) {
      std::printf("mysql: skipped (YV_MYSQL_SOURCE is not set)\n");
      continue;
    }
    yv::risk::Storm(backend, yv::risk::Mode::kPaced);
    yv::risk::Storm(backend, yv::risk::Mode::kFlatOut);
    if (backend == yv::db::Backend::kSqlite) yv::risk::Storm(backend, yv::risk::Mode::kPassingAnchor);
  }
  return 0;
}
