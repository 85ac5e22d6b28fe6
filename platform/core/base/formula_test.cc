/*
 * Checks the money arithmetic of Formula against figures worked out by hand. The fixture builds a
 * Formula on two in-memory look-ups that read live maps, so a test can change a price and see it
 * in the next call. Each fixture test starts with a fresh market: one futures contract with a tick
 * and one stock without. The tests go from single-symbol arithmetic to positions, orders and whole
 * accounts, where stored cash and positions are also read back after an update. The statistics
 * tests need no market and call static functions on plain arrays.
 */
#include "platform/core/base/formula.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

#include "platform/core/base/trade_util.h"

namespace core::base {
namespace {

using core::api::Cash;
using core::api::ExecRpt;
using core::api::Position;

// In-memory stand-ins of the instrument and last-price caches.
class FakeMarket {
 public:
  void AddInstrument(const std::string& symbol, double multiplier, double margin_ratio) {
    auto instrument = std::make_shared<data::api::Instrument>();
    instrument->set_symbol(symbol);
    instrument->set_multiplier(multiplier);
    instrument->set_margin_ratio(margin_ratio);
    instruments_[symbol] = instrument;
  }
  // A new tick replaces the old one instead of changing it, so a snapshot already handed out keeps
  // its price, as the look-up contract demands.
  void SetPrice(const std::string& symbol, float price) {
    auto tick = std::make_shared<data::api::Tick>();
    tick->set_symbol(symbol);
    tick->set_price(price);
    ticks_[symbol] = tick;
  }
  // The look-ups capture `this` and read the maps when called. Prices set after this call are
  // therefore seen, but the market must outlive the Formula and must not move.
  Formula MakeFormula() {
    return Formula(
        [this](std::string_view s) -> std::shared_ptr<const data::api::Instrument> {
          auto it = instruments_.find(s);
          return it == instruments_.end() ? nullptr : it->second;
        },
        [this](std::string_view s) -> std::shared_ptr<const data::api::Tick> {
          auto it = ticks_.find(s);
          return it == ticks_.end() ? nullptr : it->second;
        });
  }

 private:
  // std::less<> lets find() take the look-up's string_view directly; with the default comparator
  // the find() calls above would not compile.
  std::map<std::string, std::shared_ptr<const data::api::Instrument>, std::less<>> instruments_;
  std::map<std::string, std::shared_ptr<const data::api::Tick>, std::less<>> ticks_;
};

Position MakePosition(const std::string& symbol, int32_t side, int64_t volume, double vwap, double fpnl = 0) {
  Position p;
  p.set_symbol(symbol);
  p.set_side(side);
  p.set_volume(volume);
  p.set_vwap(vwap);
  p.set_fpnl(fpnl);
  return p;
}

class FormulaTest : public ::testing::Test {
 protected:
  // With multiplier 10 and margin ratio 0.1, ten lots at 100 cost 10 * 100 * 10 * 0.1 = 1000. The
  // stock gets no tick here, and the tests of a missing price rely on that.
  FormulaTest() {
    market_.AddInstrument("SHFE.rb2410", 10, 0.1);
    market_.AddInstrument("SHSE.600000", 1, 1);
    market_.SetPrice("SHFE.rb2410", 105);
  }
  // Must be declared before formula_, whose initialiser calls it. The constructor body fills the
  // market only afterwards, which works because the look-ups read the maps late.
  FakeMarket market_;
  Formula formula_ = market_.MakeFormula();
};

TEST_F(FormulaTest, InstrumentArithmetic) {
  EXPECT_DOUBLE_EQ(formula_.CalcCost("SHFE.rb2410", 10, 100), 1000);
  // The amount leaves the margin ratio out: 10 * 100 * 10 = 10000, ten times the cost above.
  EXPECT_DOUBLE_EQ(formula_.CalcAmount("SHFE.rb2410", 10, 100), 10000);
  EXPECT_DOUBLE_EQ(formula_.CalcPnl("SHFE.rb2410", 10, 105, 100, 1), 500);
  EXPECT_DOUBLE_EQ(formula_.CalcPnl("SHFE.rb2410", 10, 105, 100, 2), -500);
  // Side 0 is neither long (1) nor short (2) and takes the sign of a short: -(105 - 100) * 10 * 10
  // = -500.
  EXPECT_DOUBLE_EQ(formula_.CalcPnl("SHFE.rb2410", 10, 105, 100, 0), -500);
  // Unknown symbols count nothing; neither do non-finite inputs.
  EXPECT_EQ(formula_.CalcCost("SHFE.xx", 10, 100), 0);
  EXPECT_EQ(formula_.CalcAmount("SHFE.xx", 10, 100), 0);
  EXPECT_EQ(formula_.CalcPnl("SHFE.xx", 10, 105, 100, 1), 0);
  // NaN compares unequal to everything, so a NaN that leaked through would fail this check too.
  EXPECT_EQ(formula_.CalcCost("SHFE.rb2410", 10, std::numeric_limits<double>::quiet_NaN()), 0);
  EXPECT_EQ(formula_.CalcPnl("SHFE.rb2410", 10, std::numeric_limits<double>::infinity(), 100, 1), 0);
}

TEST_F(FormulaTest, LastPriceNeedsAFinitePositiveTick) {
  const struct {
    float price;
    bool found;
  } cases[] = {{105.5f, true},
               {0, false},
               {-1, false},
               {std::numeric_limits<float>::quiet_NaN(), false},
               {std::numeric_limits<float>::infinity(), false}};
  for (const auto& c : cases) {
    market_.SetPrice("SHSE.600000", c.price);
    EXPECT_EQ(formula_.LastPrice("SHSE.600000").has_value(), c.found) << c.price;
  }
  EXPECT_FALSE(formula_.LastPrice("SZSE.000001").has_value());
  // The single-precision tick price is taken as the decimal it stands for, without the float's binary noise
  // (10.100000381469727).
  market_.SetPrice("SHSE.600000", 10.1f);
  // Compared exactly on purpose of the rule above: the widened float is off by about 4e-7, the
  // decimal reading by nothing.
  EXPECT_EQ(*formula_.LastPrice("SHSE.600000"), 10.1);
}

TEST_F(FormulaTest, PositionFiguresAtTheLastPrice) {
  Position long_pos = MakePosition("SHFE.rb2410", 1, 10, 100);
  EXPECT_DOUBLE_EQ(formula_.PositionPnl(long_pos), 500);
  EXPECT_DOUBLE_EQ(formula_.PositionPnl(MakePosition("SHFE.rb2410", 2, 10, 100)), -500);

  formula_.UpdatePositionTmpIndicators(long_pos);
  EXPECT_DOUBLE_EQ(long_pos.price(), 105);
  EXPECT_DOUBLE_EQ(long_pos.fpnl(), 500);
  EXPECT_DOUBLE_EQ(long_pos.cost(), 1000);
  // Market value is cost plus floating profit: 1000 + 500.
  EXPECT_DOUBLE_EQ(long_pos.market_value(), 1500);

  // Without a tick the price stays and the floating profit is 0.
  Position no_tick = MakePosition("SHSE.600000", 1, 100, 10, 77);
  no_tick.set_price(9.5);
  formula_.UpdatePositionTmpIndicators(no_tick);
  EXPECT_DOUBLE_EQ(no_tick.price(), 9.5);
  // The stored 77 must be wiped; left in place, it would also raise the market value below from
  // 1000 to 1077.
  EXPECT_EQ(no_tick.fpnl(), 0);
  EXPECT_DOUBLE_EQ(no_tick.cost(), 1000);
  EXPECT_DOUBLE_EQ(no_tick.market_value(), 1000);

  core::api::Order order;
  order.set_symbol("SHFE.rb2410");
  order.set_volume(2);
  // The order carries no price, so the last price 105 is used: a margin of 2 * 105 * 10 * 0.1 =
  // 210, times 1.05, gives 220.5.
  EXPECT_DOUBLE_EQ(formula_.OrderFrozen(order), 2 * 105 * 10 * 0.1 * 1.05);
  order.set_symbol("SHSE.600000");
  // This symbol has neither a tick nor an order price, so nothing can be frozen for it.
  EXPECT_EQ(formula_.OrderFrozen(order), 0);
}

TEST_F(FormulaTest, TradePnlTakesTheSideFromTheFill) {
  const Position position = MakePosition("SHFE.rb2410", 1, 10, 100);
  ExecRpt rpt;
  rpt.set_symbol("SHFE.rb2410");
  rpt.set_price(110);
  rpt.set_volume(2);
  const struct {
    int32_t side;
    int32_t effect;
    double want;
  } cases[] = {{2, 2, 200}, {1, 1, 200}, {1, 2, -200}, {2, 1, -200}};
  for (const auto& c : cases) {
    rpt.set_side(c.side);
    rpt.set_position_effect(c.effect);
    EXPECT_DOUBLE_EQ(formula_.TradePnl(position, rpt), c.want) << "side " << c.side << " effect " << c.effect;
  }
}

TEST_F(FormulaTest, CashWithoutPositions) {
  AccountBase account(core::api::Account{});
  account.GetCash().Update([](Cash& c) {
    c.set_cum_inout(1'000'000);
    c.set_cum_pnl(5000);
    c.set_cum_commission(100);
    c.set_order_frozen(2000);
    c.set_frozen(999);  // recomputed
    c.set_fpnl(888);    // recomputed
  });
  const Cash cash = formula_.UpdateCashTmpIndicators(account);
  EXPECT_EQ(cash.fpnl(), 0);
  EXPECT_EQ(cash.frozen(), 0);
  // Net value is money paid in plus realised profit less commission: 1,000,000 + 5000 - 100. The
  // available cash below also gives up the 2000 frozen by orders.
  EXPECT_DOUBLE_EQ(cash.nav(), 1'004'900);
  EXPECT_DOUBLE_EQ(cash.pnl(), 4900);
  EXPECT_DOUBLE_EQ(cash.available(), 1'002'900);
  EXPECT_EQ(cash.market_value(), 0);
  // The result must be stored in the account as well as returned; comparing the serialized bytes
  // covers the fields not checked above.
  EXPECT_EQ(account.GetCash().Get().SerializeAsString(), cash.SerializeAsString());
}

TEST_F(FormulaTest, CashWithPositionsCountsOnlyFuturesLosses) {
  // The fixture leaves the stock without a tick, so its loss of (8 - 10) * 100 = -200 needs this
  // price.
  market_.SetPrice("SHSE.600000", 8);
  AccountBase account(core::api::Account{});
  // Stored fpnl values are what the available cash reads; the recomputed ones go into cash.fpnl.
  const Position positions[] = {
      MakePosition("SHFE.rb2410", 1, 10, 100, -300),  // pnl at 105: +500, cost 1000
      MakePosition("SHSE.600000", 1, 100, 10, -200),  // pnl at 8: -200, cost 1000
      MakePosition("SHFE.ag2412", 2, 1, 10, -50),     // no instrument: nothing but its stored loss
      MakePosition("SHFE", 1, 1, 10, -1000),          // not a symbol: left out
  };
  for (const Position& p : positions) account.GetPositions().Set(PositionKey(p.symbol(), p.side()), p);
  account.GetCash().Update([](Cash& c) {
    c.set_cum_inout(100000);
    c.set_cum_commission(10);
  });

  // 500 from the futures and -200 from the stock; the position without an instrument adds 0.
  EXPECT_DOUBLE_EQ(formula_.AccountFpnl(account), 300);
  EXPECT_DOUBLE_EQ(formula_.AccountFrozen(account), 2000);
  const Cash cash = formula_.UpdateCashTmpIndicators(account);
  EXPECT_DOUBLE_EQ(cash.fpnl(), 300);
  EXPECT_DOUBLE_EQ(cash.nav(), 100290);
  EXPECT_DOUBLE_EQ(cash.pnl(), 290);
  EXPECT_DOUBLE_EQ(cash.frozen(), 2000);
  // Gives 97640. Only the stored futures losses, 300 and 50, are taken off; the stock's stored
  // -200 is not, and neither is the -1000 of the malformed symbol.
  EXPECT_DOUBLE_EQ(cash.available(), 100000 - 2000 - 10 - 300 - 50);
  // Costs of 2000 plus the recomputed floating profit of 300.
  EXPECT_DOUBLE_EQ(cash.market_value(), 2300);
  EXPECT_DOUBLE_EQ(formula_.CalcCashAvailable(account), cash.available());

  // A futures gain does not add to the available cash.
  std::vector<Position> gain = {MakePosition("SHFE.rb2410", 1, 10, 100, 300)};
  EXPECT_EQ(Formula::FuturesFloatingLoss(gain), 0);
}

TEST_F(FormulaTest, PositionsAreUpdatedInPlace) {
  AccountBase account(core::api::Account{});
  account.GetPositions().Set("SHFE.rb2410.1", MakePosition("SHFE.rb2410", 1, 10, 100));
  account.GetPositions().Set("SHFE.rb2410.2", MakePosition("SHFE.rb2410", 2, 4, 100));
  // Both results are returned and written back under their keys, so the checks below read the
  // account rather than this vector. The short makes -(105 - 100) * 4 * 10 = -200.
  const std::vector<Position> updated = formula_.UpdatePositionsTmpIndicators(account);
  EXPECT_EQ(updated.size(), 2u);
  const Position long_pos = *account.GetPositions().Get("SHFE.rb2410.1");
  EXPECT_DOUBLE_EQ(long_pos.fpnl(), 500);
  EXPECT_DOUBLE_EQ(long_pos.price(), 105);
  EXPECT_DOUBLE_EQ(account.GetPositions().Get("SHFE.rb2410.2")->fpnl(), -200);
}

TEST(FormulaStatisticsTest, MaxMinProfitAndRatio) {
  const double values[] = {10, 30, 5, 20};
  // The base is subtracted from the largest and smallest value, 30 - 10 = 20 and 5 - 10 = -5, and
  // the ratios divide these by the base. With a base of 0 the ratios are 0.
  EXPECT_EQ(Formula::MaxMinProfitAndRatio(values, 10), (ProfitExtremes{20, -5, 2, -0.5}));
  EXPECT_EQ(Formula::MaxMinProfitAndRatio(values, 0), (ProfitExtremes{30, 5, 0, 0}));
  EXPECT_EQ(Formula::MaxMinProfitAndRatio({}, 10), ProfitExtremes{});
  const double one[] = {7};
  EXPECT_EQ(Formula::MaxMinProfitAndRatio(one, 5), (ProfitExtremes{2, 2, 0.4, 0.4}));
}

ExecRpt Fill(const std::string& symbol, int32_t side, double price, int64_t volume) {
  ExecRpt rpt;
  rpt.set_symbol(symbol);
  rpt.set_side(side);
  rpt.set_price(price);
  rpt.set_volume(volume);
  return rpt;
}

TEST(FormulaStatisticsTest, SingleTradeExtremesAndCounts) {
  const RefPrices refs = {{TradeRefKey("A", 1), 10}, {TradeRefKey("B", 2), 20}};
  EXPECT_EQ(TradeRefKey("A", 1), "A:1");
  // Against the reference 10 the first two fills make (11 - 10) * 10 = 10 and (9 - 10) * 10 = -10,
  // a ratio of 0.1 either way.
  const ExecRpt fills[] = {Fill("A", 1, 11, 10), Fill("A", 1, 9, 10), Fill("B", 2, 21, 1)};
  const ProfitExtremes extremes = Formula::MaxMinSingleTradeProfitRatio(fills, refs);
  EXPECT_DOUBLE_EQ(extremes.max_profit, 10);
  EXPECT_DOUBLE_EQ(extremes.min_profit, -10);
  EXPECT_DOUBLE_EQ(extremes.max_ratio, 0.1);
  EXPECT_DOUBLE_EQ(extremes.min_ratio, -0.1);
  EXPECT_EQ(Formula::MaxMinSingleTradeProfitRatio({}, refs), ProfitExtremes{});

  // Without a reference the price itself is the profit per unit, and the ratio is 0 rather than infinite.
  const ExecRpt unknown[] = {Fill("C", 1, 5, 2)};
  EXPECT_EQ(Formula::MaxMinSingleTradeProfitRatio(unknown, refs), (ProfitExtremes{10, 10, 0, 0}));

  const TradeCounts counts = Formula::TradeCountStat(fills, refs);
  EXPECT_EQ(counts.trades, 3);
  // The fill of B at 21 against 20 counts as a win although its side is 2: the side picks the
  // reference but does not turn the sign.
  EXPECT_EQ(counts.wins, 2);
  EXPECT_EQ(counts.losses, 1);
  EXPECT_DOUBLE_EQ(counts.win_ratio, 2.0 / 3.0);
  EXPECT_EQ(Formula::TradeCountStat({}, refs), TradeCounts{});
}

TEST(FormulaStatisticsTest, RatiosNeverDivideByZero) {
  EXPECT_EQ(Formula::ProfitRatio(5, 0), 0);
  EXPECT_EQ(Formula::RiskRatio(5, 0), 0);
  EXPECT_DOUBLE_EQ(Formula::ProfitRatio(5, 2), 2.5);
  EXPECT_DOUBLE_EQ(Formula::RiskRatio(1, 4), 0.25);
  // A non-finite input gives 0 as well, not just a zero divisor.
  EXPECT_EQ(Formula::RiskRatio(std::numeric_limits<double>::infinity(), 1), 0);
}

}  // namespace
}  // namespace core::base
