/*
 * Pins the verdicts and the exact user-facing texts of the three rule evaluators, mostly through
 * tables of labelled cases. Small builders make the rules, orders and cash records, and each table
 * row gets a new evaluator so that no text or state carries over from the row before. Two further
 * tests reuse one evaluator on purpose, to show what a pass keeps and what it clears. A change to
 * any wording in the evaluators has to be made in these tables too.
 */
#include "platform/risk/serv/risk_checks.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace yv::risk {
namespace {

// The defaults give an opening buy of one unit, so a test names only the fields its rule looks at.
core::api::Order MakeOrder(std::string symbol, int32_t side = 1, int32_t effect = 1, int64_t volume = 1) {
  core::api::Order o;
  o.set_account_id("A");
  o.set_symbol(std::move(symbol));
  o.set_side(side);
  o.set_position_effect(effect);
  o.set_volume(volume);
  return o;
}

::risk::api::InstrumentRule List(std::vector<std::string> exchanges, std::vector<std::string> symbols, bool black) {
  ::risk::api::InstrumentRule r;
  for (auto& e : exchanges) r.add_exchanges(e);
  for (auto& s : symbols) r.add_symbols(s);
  r.set_is_blacklist(black);
  return r;
}

TEST(InstrumentRiskTest, Texts) {
  struct Case {
    const char* label;
    ::risk::api::InstrumentRule rule;
    std::string symbol;
    bool pass;
    // Left out in passing rows: the empty text then matches an evaluator that has not failed yet.
    std::string expr;
    std::string msg;
  } cases[] = {
      {.label = "white list, listed exchange", .rule = List({"SHSE"}, {}, false), .symbol = "SHSE.600000", .pass = true},
      {.label = "white list, other exchange",
       .rule = List({"SHSE"}, {}, false),
       .symbol = "SZSE.000001",
       .pass = false,
       .expr = "exchange/symbol not in ([SHSE],[])",
       .msg = "风控：(SZSE.000001)代码不允许交易,委托被拒绝"},
      {.label = "white list, no dot",
       .rule = List({"SHSE"}, {}, false),
       .symbol = "600000",
       .pass = false,
       .expr = "exchange/symbol not in ([SHSE],[])",
       .msg = "风控：(600000)代码不允许交易,委托被拒绝"},
      {.label = "white list, listed symbol",
       .rule = List({}, {"SZSE.000001", "SZSE.000002"}, false),
       .symbol = "SZSE.000002",
       .pass = true},
      {.label = "white list, case differs",
       .rule = List({"SHSE"}, {"SZSE.a"}, false),
       .symbol = "shse.600000",
       .pass = false,
       .expr = "exchange/symbol not in ([SHSE],[SZSE.a])",
       .msg = "风控：(shse.600000)代码不允许交易,委托被拒绝"},
      {.label = "black list, exchange first",
       .rule = List({"SHFE"}, {"SHFE.rb2001"}, true),
       .symbol = "SHFE.rb2001",
       .pass = false,
       .expr = "SHFE in ([SHFE])",
       .msg = "风控：(SHFE)市场被限制交易,委托被拒绝"},
      {.label = "black list, symbol",
       .rule = List({}, {"SHSE.600000"}, true),
       .symbol = "SHSE.600000",
       .pass = false,
       .expr = "SHSE.600000 in ([SHSE.600000])",
       .msg = "风控：(SHSE.600000)代码被限制交易,委托被拒绝"},
      {.label = "black list, other symbol", .rule = List({"SHFE"}, {"SHSE.600000"}, true), .symbol = "SHSE.600001", .pass = true},
  };
  // The row listing both SHFE and SHFE.rb2001 shows that the exchange text wins. The row without a
  // dot shows that a bare 600000 does not match a listed exchange, and the one in lower case that
  // matching is exact.
  for (const Case& c : cases) {
    InstrumentRisk risk(c.rule);
    EXPECT_EQ(risk.Check(MakeOrder(c.symbol)), c.pass) << c.label;
    EXPECT_EQ(risk.eval_expr(), c.expr) << c.label;
    EXPECT_EQ(risk.eval_msg(), c.msg) << c.label;
  }
}

TEST(InstrumentRiskTest, PassKeepsTheLastFailure) {
  InstrumentRisk risk(List({"SHSE"}, {}, false));
  ASSERT_FALSE(risk.Check(MakeOrder("SZSE.000001")));
  ASSERT_TRUE(risk.Check(MakeOrder("SHSE.600000")));
  // The text still names the refused SZSE symbol after another order has passed, so a non-empty
  // message does not mean that the latest Check failed; only the return value tells.
  EXPECT_EQ(risk.eval_msg(), "风控：(SZSE.000001)代码不允许交易,委托被拒绝");
}

::risk::api::PositionRule Limit(std::string symbol, int32_t side, int64_t value) {
  ::risk::api::PositionRule r;
  r.set_symbol(std::move(symbol));
  r.set_side(side);
  r.set_value(value);
  return r;
}

TEST(PositionRiskTest, Texts) {
  // Serves both as a limit that no sum can exceed and as the total shown after an overflow. That
  // is why the overflow rows expect a failure whose text has the same number on both sides.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    const char* label;
    ::risk::api::PositionRule rule;
    int64_t held;
    int64_t volume;
    bool pass;
    std::string expr;
    // Declared last and with a default, so rows that are only about held and ordered volume can
    // omit it; designated initializers must follow the order of declaration.
    int64_t working = 0;
  } cases[] = {
      {.label = "at the limit", .rule = Limit("SHFE.rb2001", 1, 10), .held = 6, .volume = 4, .pass = true},
      {.label = "one over",
       .rule = Limit("SHFE.rb2001", 1, 10),
       .held = 6,
       .volume = 5,
       .pass = false,
       .expr = "持仓(SHFE.rb2001.买)=11, 应<=10"},
      {.label = "short side",
       .rule = Limit("SHFE.rb2001", 2, 0),
       .held = 0,
       .volume = 1,
       .pass = false,
       .expr = "持仓(SHFE.rb2001.卖)=1, 应<=0"},
      {.label = "unnamed side",
       .rule = Limit("SHFE.rb2001", 7, 3),
       .held = 0,
       .volume = 4,
       .pass = false,
       .expr = "持仓(SHFE.rb2001.)=4, 应<=3"},
      {.label = "sum overflows",
       .rule = Limit("X.y", 1, kMax),
       .held = kMax,
       .volume = 1,
       .pass = false,
       .expr = "持仓(X.y.买)=9223372036854775807, 应<=9223372036854775807"},
      {.label = "negative volume", .rule = Limit("X.y", 1, 100), .held = 0, .volume = -5, .pass = false,
       .expr = "委托数量=-5, 应>=0"},
      {.label = "working orders fill the limit",
       .rule = Limit("SHFE.rb2001", 1, 10),
       .held = 2,
       .volume = 1,
       .pass = false,
       .expr = "持仓(SHFE.rb2001.买)=11, 应<=10",
       .working = 8},
      {.label = "working orders up to the limit",
       .rule = Limit("SHFE.rb2001", 1, 10),
       .held = 0,
       .volume = 2,
       .pass = true,
       .working = 8},
      {.label = "working sum overflows",
       .rule = Limit("X.y", 1, kMax),
       .held = 1,
       .volume = 0,
       .pass = false,
       .expr = "持仓(X.y.买)=9223372036854775807, 应<=9223372036854775807",
       .working = kMax},
  };
  // Totals are held + working + ordered: 2 + 8 + 1 = 11 fails a limit of 10, and 0 + 8 + 2 = 10
  // passes. The two overflow rows cover both additions: kMax + 0 is still fine and fails on adding
  // the order's 1, while 1 + kMax already fails on the first sum.
  for (const Case& c : cases) {
    PositionRisk risk(c.rule);
    // The order is an opening buy even for the rows with side 2 or 7: Check does not read the
    // order's side, and the side in the text comes from the rule.
    EXPECT_EQ(risk.Check(MakeOrder(c.rule.symbol(), 1, 1, c.volume), c.held, c.working), c.pass) << c.label;
    EXPECT_EQ(risk.eval_expr(), c.expr) << c.label;
    EXPECT_EQ(risk.eval_msg(), c.pass ? "" : "风控；超出持仓限制，委托被拒绝") << c.label;
  }
}

TEST(PositionRiskTest, HeldSide) {
  struct Case {
    // Columns are order side, position effect and expected position side. With effect 1 the side
    // is kept; effects 2, 3 and 4 all swap it, so a buy lands on side 2. Sides 3 and 0 give 0
    // whatever the effect.
    int32_t side, effect, held;
  } cases[] = {{1, 1, 1}, {2, 1, 2}, {3, 1, 0}, {1, 2, 2}, {2, 3, 1}, {1, 4, 2}, {0, 2, 0}};
  for (const Case& c : cases) EXPECT_EQ(HeldSide(c.side, c.effect), c.held) << c.side << "/" << c.effect;
}

::risk::api::IndicatorRule Indicator(int32_t ind, std::string op, double value, int32_t action, int32_t state) {
  ::risk::api::IndicatorRule r;
  // The cast lets the tables give the indicator as a plain integer, including 0 and 9, for which
  // no figure exists.
  r.set_indicator(static_cast<::risk::api::IndicatorName>(ind));
  r.set_operator_(std::move(op));
  r.set_value(value);
  r.set_action(action);
  r.set_state(state);
  return r;
}

core::api::Cash MakeCash(double nav, double frozen = 0) {
  core::api::Cash c;
  c.set_account_id("A");
  c.set_nav(nav);
  c.set_frozen(frozen);
  // Each remaining figure gets its own value, so a rule that read the wrong field would show a
  // wrong number in its expression: 1 for pnl, 2 for fpnl, 3 for order_frozen and 4 for available.
  c.set_pnl(1);
  c.set_fpnl(2);
  c.set_order_frozen(3);
  c.set_available(4);
  return c;
}

TEST(IndicatorRiskTest, Texts) {
  const double nan = std::nan("");
  struct Case {
    const char* label;
    ::risk::api::IndicatorRule rule;
    core::api::Cash cash;
    // Rows that expect a pass omit this; aggregate initialization then makes it false.
    bool triggered;
    // For a trigger this is the state given in the rule, passed through unchanged; for a pass it
    // is 1.
    int32_t state;
    std::string expr;
    std::string msg;
  } cases[] = {
      {.label = "nav below",
       .rule = Indicator(3, "<", 1000000, 4, 3),
       .cash = MakeCash(900000),
       .triggered = true,
       .state = 3,
       .expr = "净值(900000.000000) < 1000000.000000)",
       .msg = "风控: 触发(净值)指标限制，拒绝委托"},
      {.label = "action without a name",
       .rule = Indicator(3, "<", 1000000, 5, 3),
       .cash = MakeCash(900000),
       .triggered = true,
       .state = 3,
       .expr = "净值(900000.000000) < 1000000.000000)",
       .msg = "风控: 触发(净值)指标限制，"},
      {.label = "risk ratio +Inf",
       .rule = Indicator(8, ">", 0.8, 3, 2),
       .cash = MakeCash(0, 10),
       .triggered = true,
       .state = 2,
       .expr = "风险度(+Inf) > 0.800000)",
       .msg = "风控: 触发(风险度)指标限制，告警"},
      {.label = "risk ratio -Inf",
       .rule = Indicator(8, "<", 0, 2, 2),
       .cash = MakeCash(0, -10),
       .triggered = true,
       .state = 2,
       .expr = "风险度(-Inf) < 0.000000)",
       .msg = "风控: 触发(风险度)指标限制，提示"},
      {.label = "risk ratio NaN", .rule = Indicator(8, ">=", 0, 3, 3), .cash = MakeCash(0, 0), .state = 1},
      {.label = "pnl", .rule = Indicator(1, "=", 1, 6, 3), .cash = MakeCash(5), .triggered = true, .state = 3,
       .expr = "收益(1.000000) = 1.000000)", .msg = "风控: 触发(收益)指标限制，强平策略持仓"},
      {.label = "fpnl", .rule = Indicator(2, ">=", 2, 7, 3), .cash = MakeCash(5), .triggered = true, .state = 3,
       .expr = "浮盈(2.000000) >= 2.000000)", .msg = "风控: 触发(浮盈)指标限制，强平策略持仓并停止交易"},
      {.label = "frozen", .rule = Indicator(5, "<=", 9, 1, 2), .cash = MakeCash(5, 9), .triggered = true, .state = 2,
       .expr = "持仓占用资金(9.000000) <= 9.000000)", .msg = "风控: 触发(持仓占用资金)指标限制，忽略"},
      {.label = "order frozen", .rule = Indicator(6, ">", 2.5, 9, 5), .cash = MakeCash(5), .triggered = true,
       .state = 5, .expr = "挂单占用资金(3.000000) > 2.500000)", .msg = "风控: 触发(挂单占用资金)指标限制，"},
      {.label = "available", .rule = Indicator(7, "<", 4.5, 3, 2), .cash = MakeCash(5), .triggered = true, .state = 2,
       .expr = "可用资金(4.000000) < 4.500000)", .msg = "风控: 触发(可用资金)指标限制，告警"},
      {.label = "operator ==", .rule = Indicator(3, "==", 5, 3, 3), .cash = MakeCash(5), .state = 1},
      {.label = "operator with a blank", .rule = Indicator(3, " <", 9, 3, 3), .cash = MakeCash(5), .state = 1},
      {.label = "empty operator", .rule = Indicator(3, "", 9, 3, 3), .cash = MakeCash(5), .state = 1},
      {.label = "PNLRatio", .rule = Indicator(4, ">", -1, 3, 3), .cash = MakeCash(5), .state = 1},
      {.label = "unknown", .rule = Indicator(0, ">", -1, 3, 3), .cash = MakeCash(5), .state = 1},
      {.label = "above 8", .rule = Indicator(9, ">", -1, 3, 3), .cash = MakeCash(5), .state = 1},
      {.label = "= against NaN figure", .rule = Indicator(3, "=", nan, 3, 3), .cash = MakeCash(nan), .state = 1},
      {.label = "= equal", .rule = Indicator(3, "=", 5, 3, 3), .cash = MakeCash(5), .triggered = true, .state = 3,
       .expr = "净值(5.000000) = 5.000000)", .msg = "风控: 触发(净值)指标限制，告警"},
  };
  // The ratio rows divide frozen by nav 0: 10 / 0 is +Inf and exceeds 0.8, -10 / 0 is -Inf and
  // lies below 0, and 0 / 0 is NaN, which fails even >= 0. NaN also does not equal NaN, so that
  // row passes. The operator rows show that the text must match exactly: "==", a leading blank and
  // an empty text all leave the rule untriggered.
  for (const Case& c : cases) {
    IndicatorRisk risk(c.rule);
    // State 0 means that no Check has run yet; it differs from the 1 that a pass sets.
    EXPECT_EQ(risk.eval_state(), 0) << c.label;
    EXPECT_EQ(risk.Check(c.cash), !c.triggered) << c.label;
    EXPECT_EQ(risk.eval_state(), c.state) << c.label;
    EXPECT_EQ(risk.eval_expr(), c.expr) << c.label;
    EXPECT_EQ(risk.eval_msg(), c.msg) << c.label;
    // Check itself does not set the flag even on a trigger; that is left to the caller through
    // set_executed.
    EXPECT_FALSE(risk.executed()) << c.label;
  }
}

TEST(IndicatorRiskTest, TriggerPassTrigger) {
  // One evaluator goes through nav 50, 60, 200 and 70 against a limit of 100: two triggers in a
  // row, a recovery and a new trigger.
  IndicatorRisk risk(Indicator(3, "<", 100, 3, 3));
  ASSERT_FALSE(risk.Check(MakeCash(50)));
  // Set by hand in the place of a caller that has acted on the first trigger.
  risk.set_executed(true);
  ASSERT_FALSE(risk.Check(MakeCash(60)));
  EXPECT_TRUE(risk.executed());  // a trigger leaves the flag alone
  EXPECT_EQ(risk.eval_expr(), "净值(60.000000) < 100.000000)");
  ASSERT_TRUE(risk.Check(MakeCash(200)));
  // The pass at nav 200 cleared it, so a caller going by the flag would treat the trigger at 70 as
  // a new one.
  EXPECT_FALSE(risk.executed());
  EXPECT_EQ(risk.eval_expr(), "");
  EXPECT_EQ(risk.eval_state(), 1);
  EXPECT_EQ(risk.eval_msg(), "风控: 触发(净值)指标限制，告警");  // kept until the next trigger
  ASSERT_FALSE(risk.Check(MakeCash(70)));
  EXPECT_EQ(risk.eval_expr(), "净值(70.000000) < 100.000000)");
}

TEST(DisplayNamesTest, Tables) {
  // These are the gaps in the name tables: 5 for actions and 4 for indicators lie between named
  // numbers, while 0 and 8 lie outside the named range.
  EXPECT_EQ(ActionName(0), "");
  EXPECT_EQ(ActionName(5), "");
  EXPECT_EQ(ActionName(8), "");
  EXPECT_EQ(IndicatorDisplayName(4), "");
  EXPECT_EQ(IndicatorDisplayName(0), "");
  EXPECT_EQ(SideName(0), "");
  EXPECT_EQ(FormatFixed6(-1.5), "-1.500000");
}

}  // namespace
}  // namespace yv::risk
