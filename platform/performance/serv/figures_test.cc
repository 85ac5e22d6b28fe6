/*
 * Checks the figure functions against numbers worked out by hand, from a single position up to an
 * account's indicator. Small builders make quotes, positions and a cash record. The cash tests
 * send one shared set of positions through SumPositions into both cash updates, so the same sums
 * stand behind the live and the recomputed figures. NaN, infinite and overflowing inputs are mixed
 * in, where money and ratio figures must still come out finite.
 */
#include "platform/performance/serv/figures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace yv::performance {
namespace {

using core::api::Cash;
using core::api::Position;
using std::chrono::hours;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A futures contract: 10 units a lot, 10 % margin.
SymbolQuote Quote(std::optional<double> last, double multiplier = 10, double margin = 0.1) {
  auto instrument = std::make_shared<data::api::Instrument>();
  instrument->set_multiplier(multiplier);
  instrument->set_margin_ratio(margin);
  return SymbolQuote{instrument, last};
}

Position MakePosition(const std::string& symbol, int32_t side, int64_t volume, double vwap, double price = 0,
                      double fpnl = 0) {
  Position p;
  p.set_account_id("A");
  p.set_symbol(symbol);
  p.set_side(side);
  p.set_volume(volume);
  p.set_vwap(vwap);
  p.set_price(price);
  p.set_fpnl(fpnl);
  return p;
}

// The stored price of 99 in several cases differs from every last price used, so a price that was
// kept shows up as 99 and a replaced one does not.
TEST(PositionFiguresTest, FloatingProfitCostAndMarketValue) {
  struct Case {
    const char* name;
    Position position;
    SymbolQuote quote;
    struct {
      double price, fpnl, cost, market_value;
    } want;
  };
  const Case cases[] = {
      // 3 × (105 − 100) × 10 = 150; 3 × 100 × 10 × 0.1 = 300.
      {"long gains when the price rises",
       MakePosition("SHFE.rb", 1, 3, 100, 99),
       Quote(105),
       {.price = 105, .fpnl = 150, .cost = 300, .market_value = 450}},
      // −(2 × (105 − 100) × 10) = −100; 2 × 100 × 10 × 0.1 = 200.
      {"short loses when the price rises",
       MakePosition("SHFE.rb", 2, 2, 100, 99),
       Quote(105),
       {.price = 105, .fpnl = -100, .cost = 200, .market_value = 100}},
      // −(2 × (95 − 100) × 10) = 100.
      {"short gains when the price falls",
       MakePosition("SHFE.rb", 2, 2, 100),
       Quote(95),
       {.price = 95, .fpnl = 100, .cost = 200, .market_value = 300}},
      {"an unknown side counts as short",
       MakePosition("SHFE.rb", 0, 1, 100),
       Quote(101),
       {.price = 101, .fpnl = -10, .cost = 100, .market_value = 90}},
      {"no last price keeps the price, no profit",
       MakePosition("SHFE.rb", 1, 3, 100, 99),
       Quote(std::nullopt),
       {.price = 99, .fpnl = 0, .cost = 300, .market_value = 300}},
      {"an unknown instrument has neither profit nor cost",
       MakePosition("X.y", 1, 3, 100, 99),
       SymbolQuote{nullptr, 105},
       {.price = 105, .fpnl = 0, .cost = 0, .market_value = 0}},
      {"a stock: multiplier 1, full margin",
       MakePosition("SHSE.600000", 1, 100, 8.5),
       Quote(9, 1, 1),
       {.price = 9, .fpnl = 50, .cost = 850, .market_value = 900}},
      {"a non-finite vwap gives 0, not NaN",
       MakePosition("SHFE.rb", 1, 3, kNaN),
       Quote(105),
       {.price = 105, .fpnl = 0, .cost = 0, .market_value = 0}},
      {"an overflowing cost gives 0",
       MakePosition("SHFE.rb", 1, 3, 1e308),
       Quote(105),
       {.price = 105, .fpnl = 0, .cost = 0, .market_value = 0}},
  };
  for (const Case& c : cases) {
    Position p = c.position;
    ApplyPositionFigures(p, c.quote);
    EXPECT_DOUBLE_EQ(p.price(), c.want.price) << c.name;
    EXPECT_DOUBLE_EQ(p.fpnl(), c.want.fpnl) << c.name;
    EXPECT_DOUBLE_EQ(p.cost(), c.want.cost) << c.name;
    EXPECT_DOUBLE_EQ(p.market_value(), c.want.market_value) << c.name;
    // Exact equality, not the tolerant compare: the stored figures must be the very results of the
    // two functions, computed from the position as it was before its price was overwritten.
    EXPECT_EQ(FloatingProfit(c.position, c.quote), p.fpnl()) << c.name;
    EXPECT_EQ(PositionCost(c.position, c.quote), p.cost()) << c.name;
  }
}

// One long futures position (+150 at 105, stored fpnl −30), one short (−100 at 105) and a stock position with
// a stored loss that does not count against available cash.
std::vector<Position> AccountPositions() {
  // The first position's stored −30 disagrees with its fresh profit of 150, which shows that the
  // futures loss is summed from the stored fpnl. The second has a stored fpnl of 0 and adds no
  // loss.
  return {MakePosition("SHFE.rb", 1, 3, 100, 0, -30), MakePosition("SHFE.rb", 2, 2, 100),
          MakePosition("SZSE.000001", 1, 0, 10, 0, -10)};
}

// The nav of 2000 does not fit the other fields, which give 1095 with these positions, so a test
// can tell a kept nav from a recomputed one.
Cash MakeCash() {
  Cash cash;
  cash.set_account_id("A");
  cash.set_cum_inout(1000);
  cash.set_cum_pnl(50);
  cash.set_cum_commission(5);
  cash.set_order_frozen(20);
  cash.set_nav(2000);
  return cash;
}

// The stock is absent from the map and so counts as unknown: its stored −10 reaches neither the
// profit nor, its exchange not being a futures one, the loss term.
TEST(CashFiguresTest, SumsOverEveryPosition) {
  const Quotes quotes = {{"SHFE.rb", Quote(105)}};
  const PositionSums sums = SumPositions(AccountPositions(), quotes);
  EXPECT_DOUBLE_EQ(sums.fpnl, 50);     // 150 − 100; the stock has no quote
  EXPECT_DOUBLE_EQ(sums.frozen, 500);  // 300 + 200
  EXPECT_DOUBLE_EQ(sums.futures_floating_loss, -30);
}

TEST(CashFiguresTest, NotLiveAccountRecomputesNavAndAvailable) {
  Cash cash = MakeCash();
  ApplyCashFigures(cash, SumPositions(AccountPositions(), {{"SHFE.rb", Quote(105)}}));
  EXPECT_DOUBLE_EQ(cash.fpnl(), 50);
  EXPECT_DOUBLE_EQ(cash.nav(), 1095);  // 1000 + 50 + 50 − 5
  EXPECT_DOUBLE_EQ(cash.pnl(), 95);
  EXPECT_DOUBLE_EQ(cash.frozen(), 500);
  EXPECT_DOUBLE_EQ(cash.available(), 495);  // 1000 + 50 − 500 − 20 − 5 − 30
  EXPECT_DOUBLE_EQ(cash.market_value(), 550);
}

TEST(CashFiguresTest, LiveAccountKeepsTheBrokersNav) {
  Cash cash = MakeCash();
  // A marker value: recomputing would give 495, so 777 surviving proves that the live path leaves
  // available alone.
  cash.set_available(777);
  ApplyLiveCashFigures(cash, SumPositions(AccountPositions(), {{"SHFE.rb", Quote(105)}}));
  EXPECT_DOUBLE_EQ(cash.fpnl(), 50);
  EXPECT_DOUBLE_EQ(cash.frozen(), 500);
  EXPECT_DOUBLE_EQ(cash.market_value(), 550);
  EXPECT_DOUBLE_EQ(cash.nav(), 2000);
  EXPECT_DOUBLE_EQ(cash.pnl(), 1000);
  EXPECT_DOUBLE_EQ(cash.available(), 777);
}

TEST(CashFiguresTest, NonFiniteInputsGiveFiniteFigures) {
  Cash cash = MakeCash();
  cash.set_cum_pnl(kInf);
  ApplyCashFigures(cash, SumPositions(AccountPositions(), {{"SHFE.rb", Quote(105)}}));
  for (double figure : {cash.fpnl(), cash.nav(), cash.pnl(), cash.frozen(), cash.available(), cash.market_value()}) {
    EXPECT_TRUE(std::isfinite(figure));
  }
  EXPECT_EQ(cash.nav(), 0);
  // With empty sums the only bad input is the broker's nav: NaN − 1000 is NaN, so pnl falls back
  // to 0.
  Cash live = MakeCash();
  live.set_nav(kNaN);
  ApplyLiveCashFigures(live, {});
  EXPECT_EQ(live.pnl(), 0);
}

// The two profit ratios part ways on a negative cum_inout: 95 ÷ −100 is −0.95 for one and 0 for
// the other. Dividing 1 by 1e-320 exceeds the largest double, which is why that row expects 0.
TEST(RatioTest, ProfitRiskAndAnnualRatios) {
  struct Case {
    const char* name;
    double got;
    double want;
  };
  // The annual rows divide by whole days plus one: 23 hours give 0.1 ÷ 1 × 365 = 36.5, 25 hours
  // 0.1 ÷ 2 × 365 = 18.25, 49 hours 0.3 ÷ 3 × 365 = 36.5.
  const TimePoint t0 = TimePoint() + hours(24 * 20000);
  const Case cases[] = {
      {"profit ratio", ProfitRatio(95, 1000), 0.095},
      {"profit ratio with cum_inout 0", ProfitRatio(95, 0), 0},
      {"profit ratio with a negative cum_inout still divides", ProfitRatio(95, -100), -0.95},
      {"profit ratio of a NaN pnl", ProfitRatio(kNaN, 1000), 0},
      {"profit ratio overflowing", ProfitRatio(1, 1e-320), 0},
      {"intraday ratio", IntradayProfitRatio(95, 1000), 0.095},
      {"intraday ratio with cum_inout 0", IntradayProfitRatio(95, 0), 0},
      {"intraday ratio with a negative cum_inout", IntradayProfitRatio(95, -100), 0},
      {"risk ratio", RiskRatio(50, 500, 1100), 0.5},
      {"risk ratio with nav 0", RiskRatio(50, 500, 0), 0},
      {"risk ratio with a negative nav", RiskRatio(50, 500, -1100), -0.5},
      {"risk ratio of infinite figures", RiskRatio(kInf, 500, 1100), 0},
      {"annual: less than a day", AnnualProfitRatio(0.1, t0, t0 + hours(23)), 36.5},
      {"annual: one to two days", AnnualProfitRatio(0.1, t0, t0 + hours(25)), 18.25},
      {"annual: two to three days", AnnualProfitRatio(0.3, t0, t0 + hours(49)), 36.5},
      {"annual: now before the creation", AnnualProfitRatio(0.1, t0, t0 - hours(1)), 0},
      {"annual: a NaN ratio", AnnualProfitRatio(kNaN, t0, t0 + hours(1)), 0},
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(c.got, c.want) << c.name;
}

TEST(IndicatorTest, BuiltFromTheCashRecord) {
  const TimePoint now = TimePoint() + hours(24 * 20000);
  Cash cash = MakeCash();
  // Here pnl is 95 although nav − cum_inout would be 100: the ratio of 0.095 shows that the stored
  // pnl is used as it is.
  cash.set_pnl(95);
  cash.set_fpnl(50);
  cash.set_frozen(500);
  cash.set_nav(1100);
  // Thirty hours ago is one whole day, so the annual ratio divides by 2.
  cash.mutable_created_at()->set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>((now - hours(30)).time_since_epoch()).count());
  const ::performance::api::Indicator indicator = BuildIndicator(cash, now);
  EXPECT_EQ(indicator.account_id(), "A");
  EXPECT_DOUBLE_EQ(indicator.pnl_ratio(), 0.095);
  EXPECT_DOUBLE_EQ(indicator.pnl_ratio_annual(), 0.095 / 2 * 365);
  EXPECT_DOUBLE_EQ(indicator.risk_ratio(), 0.5);
  // Only the four fields are filled.
  ::performance::api::Indicator rest = indicator;
  // A protobuf message with no field set serialises to no bytes, so a size of 0 after clearing
  // these four shows that no other was written.
  rest.clear_account_id();
  rest.clear_pnl_ratio();
  rest.clear_pnl_ratio_annual();
  rest.clear_risk_ratio();
  EXPECT_EQ(rest.ByteSizeLong(), 0u);

  // Without a creation time the span counts from `now`: no whole day, so the divisor is 1.
  cash.clear_created_at();
  EXPECT_DOUBLE_EQ(BuildIndicator(cash, now).pnl_ratio_annual(), 0.095 * 365);
  // A creation time beyond what the clock holds does not overflow.
  cash.mutable_created_at()->set_seconds(253402300799);
  EXPECT_EQ(BuildIndicator(cash, now).pnl_ratio_annual(), 0);
  cash.mutable_created_at()->set_seconds(-62135596800);
  EXPECT_TRUE(std::isfinite(BuildIndicator(cash, now).pnl_ratio_annual()));
}

// The comparison has no tolerance, and a first value counts as changed even when it is 0. NaN
// differs from itself under IEEE rules, while 0.0 and −0.0 compare equal.
TEST(FigureChangedTest, ComparesExactly) {
  struct Case {
    const char* name;
    std::optional<double> last;
    double now;
    bool want;
  };
  const Case cases[] = {
      {"never announced", std::nullopt, 0, true},
      {"unchanged", 1.5, 1.5, false},
      {"changed", 1.5, 1.25, true},
      {"negative zero equals zero", 0.0, -0.0, false},
      {"NaN is never unchanged", kNaN, kNaN, true},
  };
  for (const Case& c : cases) EXPECT_EQ(FigureChanged(c.last, c.now), c.want) << c.name;
}

}  // namespace
}  // namespace yv::performance
