/*
 * Drives the updater against fake accounts, a fake market and a recording sink, mostly by calling
 * RunPass directly and once through the manual scheduler. The tests read the written figures back
 * from the accounts and count the announcements in the sink. The fake market notes look-ups made
 * while an account lock is held, and can change the accounts in the middle of a look-up. Most
 * expected figures follow from one small account with a long and a short position in the same
 * symbol.
 */
#include "platform/performance/serv/updater.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/events/recording_event_sink.h"
#include "platform/performance/serv/fake_accounts.h"

namespace yv::performance {
namespace {

using core::api::Cash;
using core::api::Position;
using events::EventKind;
using std::chrono::seconds;

// A fixed start, so that results that depend on time, such as the annual ratio, are exact.
const TimePoint kStart = TimePoint(seconds(1772447400));

// Leaves price, fpnl, cost and market_value at zero, so any other value seen later was written by
// a pass.
Position MakePosition(const std::string& account, const std::string& symbol, int32_t side, int64_t volume,
                      double vwap) {
  Position p;
  p.set_account_id(account);
  p.set_symbol(symbol);
  p.set_side(side);
  p.set_volume(volume);
  p.set_vwap(vwap);
  return p;
}

// Instruments and last prices that the test sets; every look-up checks that no account lock is held.
class FakeMarket {
 public:
  explicit FakeMarket(const FakeAccounts& accounts) : accounts_(accounts) {}

  void SetPrice(const std::string& symbol, float price) {
    std::lock_guard lock(mu_);
    prices_[symbol] = price;
  }
  void AddInstrument(const std::string& symbol, double multiplier, double margin) {
    auto instrument = std::make_shared<data::api::Instrument>();
    instrument->set_multiplier(multiplier);
    instrument->set_margin_ratio(margin);
    std::lock_guard lock(mu_);
    instruments_[symbol] = instrument;
  }
  // Runs once, inside the next price look-up of `symbol` (to change the accounts meanwhile).
  void OnNextLookup(const std::string& symbol, std::function<void()> fn) {
    // A second hook for the same symbol replaces one that has not run yet.
    std::lock_guard lock(mu_);
    hooks_[symbol] = std::move(fn);
  }

  // The returned function captures this, so the market must outlive every updater built on it. In
  // the fixture the updaters are locals of the test body and go first.
  core::base::InstrumentLookup Instruments() {
    return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
      // Only counts, and leaves it to the test to assert zero at the end. The counter is atomic
      // because it is touched outside mu_.
      if (accounts_.AnyLockHeld()) ++lookups_under_lock_;
      std::lock_guard lock(mu_);
      auto it = instruments_.find(std::string(symbol));
      return it == instruments_.end() ? nullptr : it->second;
    };
  }
  core::base::LastTickLookup Ticks() {
    return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Tick> {
      if (accounts_.AnyLockHeld()) ++lookups_under_lock_;
      std::function<void()> hook;
      std::shared_ptr<data::api::Tick> tick;
      {
        std::lock_guard lock(mu_);
        // Counts every request, including those for symbols without a price.
        ++price_lookups_;
        if (auto h = hooks_.find(std::string(symbol)); h != hooks_.end()) {
          // The hook is taken out of the map before it runs, which is what limits it to one
          // look-up.
          hook = std::move(h->second);
          hooks_.erase(h);
        }
        auto it = prices_.find(std::string(symbol));
        if (it != prices_.end()) {
          tick = std::make_shared<data::api::Tick>();
          tick->set_symbol(std::string(symbol));
          tick->set_price(it->second);
        }
      }
      // Runs after mu_ is released, so the hook may call back into the market. The tick was
      // already chosen, so a price set by the hook shows only in later look-ups.
      if (hook) hook();
      return tick;
    };
  }

  int lookups_under_lock() const { return lookups_under_lock_.load(); }
  int price_lookups() {
    std::lock_guard lock(mu_);
    return price_lookups_;
  }

 private:
  const FakeAccounts& accounts_;
  std::mutex mu_;
  std::map<std::string, float> prices_;
  std::map<std::string, std::shared_ptr<data::api::Instrument>> instruments_;
  std::map<std::string, std::function<void()>> hooks_;
  int price_lookups_ = 0;
  std::atomic<int> lookups_under_lock_{0};
};

class UpdaterTest : public ::testing::Test {
 protected:
  // accounts_ is declared before market_, which keeps a reference to it. With a multiplier of 10
  // and a margin of 0.1, one lot at 100 costs 100 * 10 * 0.1 = 100, and each point of price is
  // worth 10 per lot.
  UpdaterTest() : scheduler_(kStart), market_(accounts_) {
    market_.AddInstrument("SHFE.rb", 10, 0.1);
    market_.SetPrice("SHFE.rb", 105);
  }

  std::unique_ptr<PerformanceUpdaterServer> MakeUpdater(UpdaterSettings settings = {}) {
    return std::make_unique<PerformanceUpdaterServer>(accounts_, market_.Instruments(), market_.Ticks(), scheduler_,
                                                      sink_, std::move(settings));
  }

  // Account "A": cum_inout 1000, cum_pnl 50, commission 5; long 3 @ 100, short 2 @ 100, an empty position.
  void AddAccountA(std::optional<int32_t> conn_type = std::nullopt) {
    core::base::AccountBase& a = accounts_.Add("A");
    // Without a conn_type no channel description is set at all, which differs from a channel of
    // another type.
    if (conn_type) {
      core::api::AccountChannel channel;
      channel.set_conn_type(*conn_type);
      a.SetAccountChannel(channel);
    }
    a.GetCash().Update([](Cash& c) {
      c.set_cum_inout(1000);
      c.set_cum_pnl(50);
      c.set_cum_commission(5);
      // Tells the two kinds of account apart: a live account keeps this nav, while any other has
      // it overwritten by the computed one.
      c.set_nav(2000);
    });
    accounts_.SetPosition("A", MakePosition("A", "SHFE.rb", 1, 3, 100));
    accounts_.SetPosition("A", MakePosition("A", "SHFE.rb", 2, 2, 100));
    // With zero volume this position must be neither refreshed nor announced.
    accounts_.SetPosition("A", MakePosition("A", "SHFE.hc", 1, 0, 100));
  }

  Cash CashOf(const std::string& id) { return accounts_.Get(id).GetCash().Get(); }
  Position PositionOf(const std::string& id, const std::string& key) {
    // The key is symbol and side joined by a dot, such as SHFE.rb.1. The position must exist,
    // since the result is dereferenced unchecked.
    return *accounts_.Get(id).GetPositions().Get(key);
  }
  size_t Count(EventKind kind) const { return sink_.Count(kind); }

  ManualScheduler scheduler_;
  FakeAccounts accounts_;
  FakeMarket market_;
  events::RecordingEventSink sink_;
};

// The first pass has nothing to compare with, so all non-empty positions and the cash are
// announced; later passes announce them only when their figures move.
TEST_F(UpdaterTest, FirstPassAnnouncesEverythingThenOnlyChanges) {
  AddAccountA();
  auto updater = MakeUpdater();

  PassStats first = updater->RunPass(kStart);
  EXPECT_EQ(first.accounts, 1u);
  EXPECT_EQ(Count(EventKind::kCash), 1u);
  EXPECT_EQ(Count(EventKind::kPosition), 2u);  // not the empty one
  EXPECT_EQ(Count(EventKind::kIndicator), 1u);
  const Cash cash = CashOf("A");
  EXPECT_DOUBLE_EQ(cash.fpnl(), 50);  // 150 − 100
  // cum_inout 1000 + cum_pnl 50 + fpnl 50 - commission 5 = 1095, and taking off the 1000 paid in
  // leaves a pnl of 95.
  EXPECT_DOUBLE_EQ(cash.nav(), 1095);
  EXPECT_DOUBLE_EQ(cash.pnl(), 95);
  // Five lots at 100 of margin each. The market value adds the fpnl of 50 to this, giving 550.
  EXPECT_DOUBLE_EQ(cash.frozen(), 500);
  EXPECT_DOUBLE_EQ(cash.market_value(), 550);
  const Position long_position = PositionOf("A", "SHFE.rb.1");
  EXPECT_DOUBLE_EQ(long_position.price(), 105);
  // (105 - 100) * 3 lots * 10 = 150 for the long. The short loses 5 * 2 * 10 = 100 on the same
  // move.
  EXPECT_DOUBLE_EQ(long_position.fpnl(), 150);
  EXPECT_DOUBLE_EQ(long_position.cost(), 300);
  EXPECT_DOUBLE_EQ(long_position.market_value(), 450);
  EXPECT_DOUBLE_EQ(PositionOf("A", "SHFE.rb.2").fpnl(), -100);
  EXPECT_EQ(PositionOf("A", "SHFE.hc.1").price(), 0);  // empty positions are left alone

  // Nothing moved: only the indicator.
  updater->RunPass(kStart + seconds(5));
  EXPECT_EQ(Count(EventKind::kCash), 1u);
  EXPECT_EQ(Count(EventKind::kPosition), 2u);
  EXPECT_EQ(Count(EventKind::kIndicator), 2u);

  // The price moves and comes back: both positions and the cash, each time.
  market_.SetPrice("SHFE.rb", 106);
  // The move to 106 and the way back each change both positions and the cash, which takes the
  // counts from 1 to 3 and from 2 to 6.
  updater->RunPass(kStart + seconds(10));
  market_.SetPrice("SHFE.rb", 105);
  updater->RunPass(kStart + seconds(15));
  EXPECT_EQ(Count(EventKind::kCash), 3u);
  EXPECT_EQ(Count(EventKind::kPosition), 6u);
  EXPECT_EQ(Count(EventKind::kIndicator), 4u);
  const auto positions = sink_.Records<Position>(EventKind::kPosition);
  // Records 2 and 3 are those of the pass at 106: the long has 6 * 3 * 10 = 180 and the short
  // -120. Comparing the sum avoids relying on the order of the two.
  EXPECT_DOUBLE_EQ(positions[2].fpnl() + positions[3].fpnl(), 180 - 120);
  EXPECT_EQ(market_.lookups_under_lock(), 0);
}

// For a live account the nav is an input, and the pnl is what remains of it after cum_inout: 2000
// - 1000 = 1000.
TEST_F(UpdaterTest, LiveAccountsAnnounceCashOnFloatingProfitOnly) {
  AddAccountA(/*conn_type=*/2);
  auto updater = MakeUpdater();
  updater->RunPass(kStart);
  Cash cash = CashOf("A");
  EXPECT_DOUBLE_EQ(cash.nav(), 2000);  // the broker's
  EXPECT_DOUBLE_EQ(cash.pnl(), 1000);
  EXPECT_DOUBLE_EQ(cash.market_value(), 550);

  // A new inflow changes pnl, not fpnl: rewritten, not announced.
  accounts_.Get("A").GetCash().Update([](Cash& c) { c.set_cum_inout(1500); });
  updater->RunPass(kStart + seconds(5));
  // 2000 - 1500 = 500 shows that the record was rewritten, while the cash count stays at 1 because
  // fpnl is still 50.
  EXPECT_DOUBLE_EQ(CashOf("A").pnl(), 500);
  EXPECT_EQ(Count(EventKind::kCash), 1u);
  EXPECT_EQ(Count(EventKind::kIndicator), 2u);
}

// A missing channel description and a channel of another type must behave the same: both are
// watched by pnl, not fpnl.
TEST_F(UpdaterTest, OtherAccountsAnnounceCashOnProfit) {
  struct Case {
    const char* name;
    std::optional<int32_t> conn_type;
  };
  for (const Case& c : {Case{"no channel description", std::nullopt}, Case{"simulated channel", 1}}) {
    AddAccountA(c.conn_type);
    auto updater = MakeUpdater();
    updater->RunPass(kStart);
    // The sink keeps the records of the earlier case, so the check is on the increase rather than
    // the total.
    const size_t before = Count(EventKind::kCash);
    // Changes pnl from 95 to 125 while fpnl stays at 50, so only an updater that watches pnl
    // announces it.
    accounts_.Get("A").GetCash().Update([](Cash& cash) { cash.set_cum_pnl(80); });
    updater->RunPass(kStart + seconds(5));
    EXPECT_EQ(Count(EventKind::kCash), before + 1) << c.name;
    EXPECT_DOUBLE_EQ(CashOf("A").pnl(), 125) << c.name;  // 1000 + 80 + 50 − 5 − 1000
  }
}

TEST_F(UpdaterTest, IndicatorRatios) {
  AddAccountA();
  // Dates the account 30 hours back, which counts as two days in the annual ratio: 0.095 / 2 *
  // 365.
  accounts_.Get("A").GetCash().Update([](Cash& c) {
    c.mutable_created_at()->set_seconds(std::chrono::duration_cast<seconds>(kStart.time_since_epoch()).count() -
                                        30 * 3600);
  });
  accounts_.Add("Z");  // cum_inout and nav 0
  auto updater = MakeUpdater();
  updater->RunPass(kStart);
  // Keyed by account, so the test does not depend on the order in which the pass visits them.
  std::map<std::string, ::performance::api::Indicator> by_account;
  for (const auto& i : sink_.Records<::performance::api::Indicator>(EventKind::kIndicator))
    by_account[i.account_id()] = i;
  ASSERT_EQ(by_account.size(), 2u);
  EXPECT_DOUBLE_EQ(by_account["A"].pnl_ratio(), 0.095);
  EXPECT_DOUBLE_EQ(by_account["A"].pnl_ratio_annual(), 0.095 / 2 * 365);
  EXPECT_DOUBLE_EQ(by_account["A"].risk_ratio(), 550.0 / 1095);
  // Both divisors of this account are zero, and the ratios must come out as 0 rather than NaN or
  // infinity.
  EXPECT_EQ(by_account["Z"].pnl_ratio(), 0);
  EXPECT_EQ(by_account["Z"].risk_ratio(), 0);
}

// Covers the two halves of a quote separately: DCE.m has an instrument but no price, X.unknown a
// price but no instrument.
TEST_F(UpdaterTest, MissingPricesAndInstruments) {
  core::base::AccountBase& a = accounts_.Add("A");
  Position no_price = MakePosition("A", "DCE.m", 1, 4, 50);
  // Starting values that show what a pass without a price does: the old price of 49 is kept, while
  // the stale fpnl of 7 is reset to 0.
  no_price.set_price(49);
  no_price.set_fpnl(7);
  accounts_.SetPosition("A", no_price);
  accounts_.SetPosition("A", MakePosition("A", "X.unknown", 1, 4, 50));
  market_.AddInstrument("DCE.m", 10, 0.1);
  market_.SetPrice("X.unknown", 60);
  auto updater = MakeUpdater();
  updater->RunPass(kStart);
  const Position kept = PositionOf("A", "DCE.m.1");
  EXPECT_EQ(kept.price(), 49);
  EXPECT_EQ(kept.fpnl(), 0);
  // Cost needs the instrument but no last price: 4 lots * 50 * 10 * 0.1 = 200.
  EXPECT_DOUBLE_EQ(kept.cost(), 200);
  const Position unknown = PositionOf("A", "X.unknown.1");
  // Without an instrument there is no multiplier or margin, so both figures stay 0 even though a
  // price is known.
  EXPECT_EQ(unknown.fpnl(), 0);
  EXPECT_EQ(unknown.cost(), 0);
  // The sum of the two costs, 200 + 0.
  EXPECT_DOUBLE_EQ(a.GetCash().Get().frozen(), 200);
}

TEST_F(UpdaterTest, PositionArrivingDuringTheLookupGetsItsQuote) {
  AddAccountA();
  market_.AddInstrument("DCE.m", 10, 0.1);
  market_.SetPrice("DCE.m", 60);
  // While the updater looks prices up (no lock held), a fill opens a position in a new symbol.
  market_.OnNextLookup("SHFE.rb", [this] { accounts_.SetPosition("A", MakePosition("A", "DCE.m", 1, 1, 50)); });
  auto updater = MakeUpdater();
  const PassStats stats = updater->RunPass(kStart);
  // The first attempt finds DCE.m without a quote and gives up before writing; the second has the
  // quote and completes.
  EXPECT_EQ(stats.retries, 1u);
  EXPECT_DOUBLE_EQ(PositionOf("A", "DCE.m.1").fpnl(), 100);
  // The usual 50 of account A plus (60 - 50) * 1 * 10 = 100 from the new position, so the cash
  // already includes it in this same pass.
  EXPECT_DOUBLE_EQ(CashOf("A").fpnl(), 150);
  EXPECT_EQ(Count(EventKind::kPosition), 3u);
  EXPECT_EQ(market_.lookups_under_lock(), 0);
}

TEST_F(UpdaterTest, QuotesAreLookedUpOncePerPass) {
  for (const std::string id : {"A", "B", "C"}) {
    accounts_.Add(id);
    accounts_.SetPosition(id, MakePosition(id, "SHFE.rb", 1, 1, 100));
  }
  auto updater = MakeUpdater();
  updater->RunPass(kStart);
  // Three accounts hold the same symbol, and the second and third find its quote in the map shared
  // by the pass.
  EXPECT_EQ(market_.price_lookups(), 1);
}

// A period of 10 ms is raised to one second, so nothing may run at 999 ms and the first pass comes
// at exactly 1000 ms.
TEST_F(UpdaterTest, PassesRunEveryPeriodNeverBelowOneSecond) {
  AddAccountA();
  UpdaterSettings settings;
  settings.period = std::chrono::milliseconds(10);
  auto updater = MakeUpdater(settings);
  EXPECT_EQ(updater->period(), seconds(1));
  updater->Init();
  updater->Init();  // a second start changes nothing
  scheduler_.AdvanceBy(std::chrono::milliseconds(999));
  EXPECT_EQ(Count(EventKind::kIndicator), 0u);
  scheduler_.AdvanceBy(std::chrono::milliseconds(1));
  EXPECT_EQ(Count(EventKind::kIndicator), 1u);
  scheduler_.AdvanceBy(seconds(3));
  // One pass from the first second and three from the next three. A second ticker started by the
  // repeated Init would have given more.
  EXPECT_EQ(Count(EventKind::kIndicator), 4u);
  updater->Stop();
  // Time goes on after Stop, and the unchanged count shows that no tick is left behind.
  scheduler_.AdvanceBy(seconds(3));
  EXPECT_EQ(Count(EventKind::kIndicator), 4u);
}

// The figures are written at every pass; a cash whose figures did not change since its last announcement is
// not announced again, while the indicator is announced at every pass.
TEST_F(UpdaterTest, UnchangedFiguresAreWrittenAndNotAnnouncedAgain) {
  AddAccountA();
  auto updater = MakeUpdater();
  updater->RunPass(kStart);
  EXPECT_DOUBLE_EQ(CashOf("A").fpnl(), 50);
  EXPECT_EQ(Count(EventKind::kCash), 1u);
  sink_.Clear();
  updater->RunPass(kStart + seconds(5));
  EXPECT_DOUBLE_EQ(CashOf("A").fpnl(), 50);
  EXPECT_EQ(Count(EventKind::kIndicator), 1u);
  EXPECT_EQ(Count(EventKind::kCash), 0u);
}

TEST_F(UpdaterTest, PositionsAreRefreshedInGroupsAfterTheCashHold) {
  const std::vector<std::string> symbols = {"SHFE.rb", "SHFE.hc", "SHFE.cu", "SHFE.al", "SHFE.zn"};
  for (const std::string& s : symbols) {
    market_.AddInstrument(s, 10, 0.1);
    market_.SetPrice(s, 105);
  }
  accounts_.Add("A");
  // Only the first four symbols get a position; SHFE.zn is kept for the one that opens during a
  // pass.
  for (size_t i = 0; i < 4; ++i) accounts_.SetPosition("A", MakePosition("A", symbols[i], 1, 1, 100));

  // Runs the same positions in one hold and then in groups. The figures must agree, and only the
  // number of holds may differ.
  for (const size_t per_hold : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(per_hold);
    int holds = 0;
    UpdaterSettings settings;
    settings.positions_per_hold = per_hold;
    settings.on_lock_hold = [&](std::chrono::nanoseconds) { ++holds; };
    auto updater = MakeUpdater(settings);
    updater->RunPass(kStart);
    EXPECT_EQ(holds, per_hold == 0 ? 1 : 3);  // the cash hold, then two groups of two
    // Four positions of one lot, each with (105 - 100) * 10 = 50.
    EXPECT_DOUBLE_EQ(CashOf("A").fpnl(), 200);
    // Each round has a new updater with nothing announced yet, so the second announces all four
    // again on top of the first four in the sink.
    EXPECT_EQ(Count(EventKind::kPosition), per_hold == 0 ? 4u : 8u);
  }

  // Between the cash hold and the groups, a trade closes one position, another grows and a third opens.
  sink_.Clear();
  int holds = 0;
  UpdaterSettings settings;
  settings.positions_per_hold = 2;
  // The callback comes after the lock is released, so it can take the write lock itself. Acting
  // only on the first hold places the trade between the cash hold and the first group.
  settings.on_lock_hold = [&](std::chrono::nanoseconds) {
    if (++holds != 1) return;
    ASSERT_TRUE(accounts_.WriteAccount("A", [&](core::base::AccountHolder& a) {
      a.GetPositions().Erase("SHFE.cu.1");
      a.GetPositions().Update("SHFE.al.1", [](Position& p) { p.set_volume(3); });
      a.GetPositions().Set("SHFE.zn.1", MakePosition("A", "SHFE.zn", 1, 1, 100));
    }));
  };
  auto updater = MakeUpdater(settings);
  updater->RunPass(kStart);
  // The keys were fixed at the cash hold, so the four of them still form two groups although one
  // position is gone by then.
  EXPECT_EQ(holds, 3);
  // The cash has the sums of the cash hold; each position refreshed has the figures of its own record then.
  EXPECT_DOUBLE_EQ(CashOf("A").fpnl(), 200);
  // The cash keeps the view of its own hold: four lots at 100 each, without the trade that came
  // after.
  EXPECT_DOUBLE_EQ(CashOf("A").frozen(), 400);
  // The refreshed position uses its new volume: 5 * 3 * 10 = 150, with a cost of 3 * 100.
  EXPECT_DOUBLE_EQ(PositionOf("A", "SHFE.al.1").fpnl(), 150);
  EXPECT_DOUBLE_EQ(PositionOf("A", "SHFE.al.1").cost(), 300);
  EXPECT_EQ(PositionOf("A", "SHFE.zn.1").cost(), 0);  // opened after the cash hold: the next pass
  std::vector<std::string> announced;
  for (const Position& p : sink_.Records<Position>(EventKind::kPosition)) announced.push_back(p.symbol());
  // Sorted because the order of the position table is not part of what is tested.
  std::sort(announced.begin(), announced.end());
  EXPECT_EQ(announced, (std::vector<std::string>{"SHFE.al", "SHFE.hc", "SHFE.rb"}));
  // The cash first, then the positions, the indicator last.
  const auto events = sink_.Events();
  // One cash, three positions and one indicator; the erased position announces nothing.
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events.front().kind, EventKind::kCash);
  EXPECT_EQ(events.back().kind, EventKind::kIndicator);

  sink_.Clear();
  // Resetting the count makes the callback trade once more in this pass. That leaves the same
  // positions: the erase finds nothing, the volume is already 3, and SHFE.zn is replaced by an
  // equal record before its group is refreshed.
  holds = 0;
  updater->RunPass(kStart + seconds(5));
  EXPECT_EQ(holds, 3);
  // The cash catches up with the trade: 50 + 50 for the two untouched positions, 150 for SHFE.al
  // and 50 for SHFE.zn.
  EXPECT_DOUBLE_EQ(CashOf("A").fpnl(), 300);
  // The other three have the fpnl they were last announced with, so only the newly opened position
  // is sent.
  ASSERT_EQ(Count(EventKind::kPosition), 1u);
  EXPECT_EQ(sink_.Records<Position>(EventKind::kPosition)[0].symbol(), "SHFE.zn");
  EXPECT_DOUBLE_EQ(PositionOf("A", "SHFE.zn.1").fpnl(), 50);
}

}  // namespace
}  // namespace yv::performance
