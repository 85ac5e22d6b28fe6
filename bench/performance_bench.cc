// The performance updater against the real trade gateway, measured:
//  1. a pass over 100 live accounts of 200 positions each: pass time, and how long each hold of an account's
//     lock lasts (p50/p99/max; the target is a p99 under 50 us), with every price moving (every position
//     announced) and with quiet prices (indicators only), the positions refreshed in the cash hold and in
//     groups of 32 after it;
//  2. PlaceOrders (one order on a random account, the gateway's handler on this thread) p50/p99/max while
//     passes run back to back on another thread, against the same without passes.
// A bench program (not ctest); scripts/bench.sh runs it.
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/base/trade_util.h"
#include "platform/core/util/gcc_warnings.h"
#include "platform/performance/serv/updater.h"
#include "platform/tradegw/serv/trade_gw_test_support.h"

namespace yv::performance {
namespace {

using Steady = std::chrono::steady_clock;
using tradegw::testing::GatewayHarness;

// Fills a gateway harness with accounts and positions, then times updater passes over them and
// order calls against them. MovingPrices feeds the updater its ticks, CountingSink counts what is
// announced, and the on_lock_hold callback adds each reported hold to a Stats object that Run
// shares under a mutex. The passes are measured first, on the calling thread; the order calls
// follow on the same harness, the second time with a thread that runs passes until the calls are
// done.
constexpr int kAccounts = 100;
constexpr int kPositions = 200;

// A floating-point duration keeps the fraction: 1,500 ns gives 1.5.
double Micros(std::chrono::nanoseconds d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  // Not synchronised: when several threads use one object, as with the lock holds, the caller must
  // hold a lock.
  std::vector<double> values;
  void Add(double v) { values.push_back(v); }
  // Sorts the stored values in place, then picks by rank: with 30 values, 0.5 reads index 15, and
  // 1.0 would read index 30 but is clamped to 29, the maximum. Without values the result is 0.
  double Pct(double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
  }
};

// Counts the announcements without keeping them.
class CountingSink final : public events::RecordingEventSink {
 public:
  void OnOrderStatusCallback(const core::api::Order&) override { orders_.fetch_add(1, std::memory_order_relaxed); }
  void OnCashCallback(const core::api::Cash&) override { cash_.fetch_add(1, std::memory_order_relaxed); }
  void OnPositionCallback(const core::api::Position&) override { positions_.fetch_add(1, std::memory_order_relaxed); }
  void OnIndicatorCallback(const ::performance::api::Indicator&) override {
    indicators_.fetch_add(1, std::memory_order_relaxed);
  }
  size_t cash() const { return cash_.load(); }
  size_t positions() const { return positions_.load(); }
  size_t indicators() const { return indicators_.load(); }

 private:
  std::atomic<size_t> orders_{0}, cash_{0}, positions_{0}, indicators_{0};
};

// Last prices that move: every symbol at base + step.
class MovingPrices {
 public:
  explicit MovingPrices(std::vector<std::string> symbols) : symbols_(std::move(symbols)) { Step(0); }
  void Step(int step) {
    // The new table is built before the lock is taken, so lookups wait only while it replaces the
    // old one. Ticks already handed out stay valid through their shared pointers.
    std::map<std::string, std::shared_ptr<const data::api::Tick>> ticks;
    for (const std::string& symbol : symbols_) {
      auto tick = std::make_shared<data::api::Tick>();
      tick->set_symbol(symbol);
      // Prices cycle from 3000 to 3049, and step 50 is back at 3000. Consecutive steps differ, so
      // each step changes the price of every symbol.
      tick->set_price(static_cast<float>(3000 + step % 50));
      ticks[symbol] = tick;
    }
    std::lock_guard lock(mu_);
    ticks_ = std::move(ticks);
  }
  core::base::LastTickLookup Lookup() {
    // The returned function captures this object, which must therefore outlive every updater that
    // holds the function. An unknown symbol yields null.
    return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Tick> {
      std::lock_guard lock(mu_);
      auto it = ticks_.find(std::string(symbol));
      return it == ticks_.end() ? nullptr : it->second;
    };
  }

 private:
  const std::vector<std::string> symbols_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<const data::api::Tick>> ticks_;  // guarded by mu_
};

core::api::Orders OneOrder(const std::string& account, const std::string& symbol) {
  core::api::Orders req;
  core::api::Order* o = req.add_data();
  o->set_account_id(account);
  o->set_symbol(symbol);
  o->set_side(1);
  o->set_position_effect(1);
  o->set_order_type(1);
  o->set_order_style(1);
  o->set_price(3000);
  o->set_volume(1);
  return req;
}

void Run() {
  // Declared before the harness, which is given its address, so that it is destroyed after it. The
  // updaters below announce to the same sink.
  CountingSink sink;
  GatewayHarness h(nullptr, {}, &sink);
  std::vector<std::string> symbols;
  for (int s = 0; s < kPositions; ++s) {
    symbols.push_back("SHFE.s" + std::to_string(1000 + s));
    h.market().Add(symbols.back(), 4, 0, 10, 3000);
  }
  h.Start();
  std::vector<std::string> accounts;
  for (int a = 0; a < kAccounts; ++a) {
    YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
    accounts.push_back("a" + std::to_string(a));
    YV_GCC_FALSE_RESTRICT_END
    h.AddAccount("u1", accounts.back());
    h.LoginAccount("u1", accounts.back());
    (void)h.server().accounts().WriteAccount(accounts.back(), [&](core::base::AccountHolder& account) {
      account.GetCash().Update([](core::api::Cash& c) {
        c.set_cum_inout(1e7);
        c.set_nav(1e7);
      });
      for (int s = 0; s < kPositions; ++s) {
        core::api::Position p;
        p.set_account_id(accounts.back());
        p.set_symbol(symbols[s]);
        p.set_side(1 + s % 2);
        p.set_volume(5);
        p.set_vwap(3000);
        account.GetPositions().Set(core::base::PositionKey(p.symbol(), p.side()), p);
      }
    });
  }
  h.scheduler().AdvanceBy(std::chrono::seconds(15));

  MovingPrices prices(symbols);
  // Nothing here advances this scheduler; it supplies the time for the RunPass calls, which drive
  // the measured passes directly.
  ManualScheduler unused(TimePoint{});
  // Guards holds and record_holds, because the hold callback runs on whichever thread makes the
  // pass.
  std::mutex holds_mu;
  Stats holds;
  bool record_holds = true;
  int step = 0;
  // The passes measured with the positions refreshed in the cash hold (0) and in groups of 32 after it.
  auto make_updater = [&](size_t positions_per_hold) {
    UpdaterSettings settings;
    settings.positions_per_hold = positions_per_hold;
    settings.on_lock_hold = [&](std::chrono::nanoseconds held) {
      std::lock_guard lock(holds_mu);
      if (record_holds) holds.Add(Micros(held));
    };
    return std::make_unique<PerformanceUpdaterServer>(h.server().accounts(), h.market().InstrumentLookup(),
                                                      prices.Lookup(), unused, sink, settings);
  };
  for (const size_t per_hold : {size_t{0}, size_t{32}}) {
    auto measured = make_updater(per_hold);
    // Three passes warm up the new updater; their holds are cleared afterwards so that they do not
    // count in the percentiles.
    for (int i = 0; i < 3; ++i) {
      prices.Step(++step);
      measured->RunPass(unused.Now());
    }
    {
      std::lock_guard lock(holds_mu);
      holds.values.clear();
    }
    for (bool moving : {true, false}) {
      Stats passes;
      // The sink's counters run on through the whole program, so each figure is the difference
      // from these starting values. Dividing by kPasses drops any fraction.
      const size_t positions_before = sink.positions();
      const size_t cash_before = sink.cash();
      const size_t indicators_before = sink.indicators();
      constexpr int kPasses = 30;
      for (int i = 0; i < kPasses; ++i) {
        // Stepping before the clock starts keeps the building of 200 ticks out of the pass time.
        // In the quiet round the prices stay where the last moving pass left them.
        if (moving) prices.Step(++step);
        const auto t0 = Steady::now();
        measured->RunPass(unused.Now());
        passes.Add(Micros(Steady::now() - t0) / 1000);
      }
      std::lock_guard lock(holds_mu);
      std::printf(
          "updater pass, %d accounts x %d positions, %s prices, %s: pass p50 %.2f ms  max %.2f ms; per pass %zu "
          "cash, %zu positions, %zu indicators\n",
          kAccounts, kPositions, moving ? "moving" : "quiet",
          per_hold == 0 ? "positions in the cash hold" : "positions in groups of 32", passes.Pct(0.5),
          passes.Pct(1.0), (sink.cash() - cash_before) / kPasses, (sink.positions() - positions_before) / kPasses,
          (sink.indicators() - indicators_before) / kPasses);
      std::printf(
          "  account lock held per hold: p50 %.1f us  p99 %.1f us  max %.1f us (n=%zu holds; target p99 < 50 us)\n",
          holds.Pct(0.5), holds.Pct(0.99), holds.Pct(1.0), holds.values.size());
      // Cleared under the same lock as the printing, so the quiet round does not inherit the holds
      // of the moving one.
      holds.values.clear();
    }
  }
  {
    std::lock_guard lock(holds_mu);
    // The order measurements need no hold times; without this the vector would grow with every
    // background pass.
    record_holds = false;
  }
  // Reads the group size from default settings, so the order calls are measured with the updater's
  // own default.
  auto updater_owner = make_updater(UpdaterSettings{}.positions_per_hold);
  PerformanceUpdaterServer& updater = *updater_owner;

  // PlaceOrders alone, then with passes running back to back.
  const auto ctx = GatewayHarness::Call("u1");
  // The fixed seed repeats the same picks on every run of the program. The generator is not reset
  // between the two rounds, so they draw different orders.
  std::mt19937 rng(7);
  constexpr int kCalls = 20000;
  for (bool with_passes : {false, true}) {
    std::atomic<bool> done{false};
    std::atomic<int> passes_run{0};
    std::thread passer;
    if (with_passes) {
      passer = std::thread([&] {
        // The thread counts on from a copy, leaving the shared step untouched: it is 66 after the
        // passes above, so the first price here is 3017.
        int local_step = step;
        while (!done.load()) {
          prices.Step(++local_step);
          updater.RunPass(unused.Now());
          passes_run.fetch_add(1);
        }
      });
    }
    Stats calls;
    for (int i = 0; i < kCalls; ++i) {
      // Built before the clock starts, and anew for each call because the request is moved into
      // PlaceOrders.
      core::api::Orders req = OneOrder(accounts[rng() % kAccounts], symbols[rng() % kPositions]);
      const auto t0 = Steady::now();
      (void)h.server().trade().PlaceOrders("u1", tradegw::ChannelContext::From(ctx), std::move(req));
      calls.Add(Micros(Steady::now() - t0));
    }
    // The thread checks the flag only between passes, so the join may wait for one more to end. It
    // must come before done and passes_run go out of scope.
    done.store(true);
    if (passer.joinable()) passer.join();
    std::printf("PlaceOrders (1 order, random account), %s: p50 %.1f us  p99 %.1f us  max %.1f us (n=%d",
                with_passes ? "passes running back to back" : "without passes", calls.Pct(0.5), calls.Pct(0.99),
                calls.Pct(1.0), kCalls);
    if (with_passes) std::printf(", %d passes meanwhile", passes_run.load());
    std::printf(")\n");
  }
}

}  // namespace
}  // namespace yv::performance

int main() {
  // Starts at zero, so averages that getloadavg does not fill in print as 0.00.
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("machine: %u cores, load average %.2f %.2f %.2f\n", std::thread::hardware_concurrency(), load[0], load[1],
              load[2]);
  yv::performance::Run();
  return 0;
}
