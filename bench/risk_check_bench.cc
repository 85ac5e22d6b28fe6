// Risk control's order check on its pass path, and one indicator-checker pass.
//
// BM_PlaceOrderPass: one place-order check of an enabled account with 2 order throttles (1,000 per 1 and 2 ns, so they pass once full), a white list of 100
// symbols, 10 position limits (one on the order's own key, read live from the account) and 10 indicator
// rules, on 1, 8 and 64 threads over 1 and 100 accounts. "allocs/check" counts the heap allocations per
// check (the pass path must make none). BM_PlaceOrderLatency samples single checks on one thread for the
// p50 and p99. BM_CheckerPass is one pass of the indicator checker over 1,000 accounts of 10 rules each.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <google/protobuf/util/time_util.h>

#include "platform/core/events/recording_event_sink.h"
#include "platform/risk/serv/fake_live_accounts.h"
#include "platform/risk/serv/risk_mgr.h"

// The replaced global allocation functions count every allocation of the process.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

// Per thread, so a check counts only its own allocations.
thread_local uint64_t g_allocs = 0;

}  // namespace

void* operator new(size_t size) {
  ++g_allocs;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace {

using google::protobuf::util::TimeUtil;
using yv::risk::FakeLiveAccounts;
using yv::risk::RiskMgr;

constexpr const char* kSymbol = "SHFE.rb2410";

std::string AccountId(int i) { return "acc-" + std::to_string(i); }

// A manager over `accounts` accounts, each configured as the header says.
std::vector<core::api::Order> Orders(int accounts);

struct Env {
  explicit Env(int accounts, int indicator_rules = 10)
      : mgr(live, scheduler, sink, yv::risk::RiskMgrSettings{.check_period = std::chrono::seconds(0)}) {
    for (int a = 0; a < accounts; ++a) {
      const std::string id = AccountId(a);
      live.Add(id);
      live.SetNav(id, 2'000'000, 100'000);
      live.SetPosition(id, kSymbol, 1, 10);
      ::risk::api::EnabledConfig enabled;
      enabled.set_account_id(id);
      enabled.set_enabled(true);
      mgr.OnEnableConfigChanged(enabled);

      ::risk::api::ThrottleRuleConfig throttles;
      throttles.set_account_id(id);
      for (int64_t ns : {int64_t{1}, int64_t{2}}) {
        auto* r = throttles.add_rules();
        r->set_key("place_order");
        r->set_count(1000);
        *r->mutable_duration() = TimeUtil::NanosecondsToDuration(ns);
      }
      mgr.OnThrottleConfigChanged(throttles);

      ::risk::api::InstrumentRuleConfig list;
      list.set_account_id(id);
      for (int s = 0; s < 99; ++s) list.mutable_rules()->add_symbols("SHFE.x" + std::to_string(2400 + s));
      list.mutable_rules()->add_symbols(kSymbol);
      mgr.OnInstrumentConfigChanged(list);

      ::risk::api::PositionRuleConfig limits;
      limits.set_account_id(id);
      for (int s = 0; s < 9; ++s) {
        auto* r = limits.add_rules();
        r->set_symbol("SHFE.x" + std::to_string(2400 + s));
        r->set_side(1);
        r->set_value(100);
      }
      auto* own = limits.add_rules();
      own->set_symbol(kSymbol);
      own->set_side(1);
      own->set_value(1'000'000'000);
      mgr.OnPositionConfigChanged(limits);

      ::risk::api::IndicatorRuleConfig indicators;
      indicators.set_account_id(id);
      for (int r = 0; r < indicator_rules; ++r) {
        auto* rule = indicators.add_rules();
        rule->set_indicator(static_cast<::risk::api::IndicatorName>(1 + r % 8));
        rule->set_operator_(r % 2 ? "<" : ">=");
        rule->set_value(r % 2 ? -1e12 : 1e12);
        rule->set_action(3);
        rule->set_state(r % 2 ? 2 : 3);
      }
      mgr.OnIndicatorConfigChanged(indicators);
    }
    mgr.CheckIndicatorRiskRules();  // every rule evaluated: state 1
    // Fill every throttle window, so the measured checks run in the steady state.
    for (core::api::Order& order : Orders(accounts)) {
      for (int i = 0; i < 1000; ++i) mgr.PlaceOrder(order);
    }
  }

  yv::ThreadScheduler scheduler{1};
  FakeLiveAccounts live;
  yv::events::RecordingEventSink sink;
  RiskMgr mgr;
};

Env& SharedEnv(int accounts) {
  static std::mutex mu;
  static std::map<int, std::unique_ptr<Env>> envs;
  std::lock_guard lock(mu);
  auto& env = envs[accounts];
  if (!env) env = std::make_unique<Env>(accounts);
  return *env;
}

std::vector<core::api::Order> Orders(int accounts) {
  std::vector<core::api::Order> orders;
  for (int a = 0; a < accounts; ++a) {
    core::api::Order o;
    o.set_account_id(AccountId(a));
    o.set_cl_ord_id("8a1c2e7e-3b2f-11ef-9a4e-0d3f2b6c7a81");
    o.set_symbol(kSymbol);
    o.set_side(1);
    o.set_position_effect(1);
    o.set_position_side(1);
    o.set_volume(1);
    orders.push_back(o);
  }
  return orders;
}

void BM_PlaceOrderPass(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  Env& env = SharedEnv(accounts);
  std::vector<core::api::Order> orders = Orders(accounts);
  size_t next = static_cast<size_t>(state.thread_index()) % orders.size();
  uint64_t refused = 0;
  const uint64_t allocs_before = g_allocs;
  for (auto _ : state) {
    refused += env.mgr.PlaceOrder(orders[next]) ? 0 : 1;
    if (++next == orders.size()) next = 0;
  }
  const uint64_t allocs = g_allocs - allocs_before;
  state.counters["allocs/check"] =
      benchmark::Counter(static_cast<double>(allocs), benchmark::Counter::kAvgIterations);
  state.counters["refused"] = static_cast<double>(refused);
}
BENCHMARK(BM_PlaceOrderPass)->ArgName("accounts")->Arg(1)->Arg(100)->Threads(1)->Threads(8)->Threads(64)->UseRealTime();

void BM_PlaceOrderLatency(benchmark::State& state) {
  const int accounts = static_cast<int>(state.range(0));
  Env& env = SharedEnv(accounts);
  std::vector<core::api::Order> orders = Orders(accounts);
  constexpr size_t kSamples = 1 << 20;
  std::vector<int64_t> samples;
  samples.reserve(kSamples);
  size_t next = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(env.mgr.PlaceOrder(orders[next]));
    const auto t1 = std::chrono::steady_clock::now();
    if (samples.size() < kSamples) samples.push_back((t1 - t0).count());
    if (++next == orders.size()) next = 0;
  }
  std::sort(samples.begin(), samples.end());
  if (!samples.empty()) {
    state.counters["p50_ns"] = static_cast<double>(samples[samples.size() / 2]);
    state.counters["p99_ns"] = static_cast<double>(samples[samples.size() * 99 / 100]);
  }
}
BENCHMARK(BM_PlaceOrderLatency)->ArgName("accounts")->Arg(1)->Arg(100);

void BM_CheckerPass(benchmark::State& state) {
  static Env env(1000, 10);
  for (auto _ : state) env.mgr.CheckIndicatorRiskRules();
  state.counters["accounts"] = 1000;
}
BENCHMARK(BM_CheckerPass)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
