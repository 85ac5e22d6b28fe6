/*
 * Checks the rule validators against tables of rules in protobuf text form, comparing the whole
 * error text and not just success or failure. Further tests cover the order in which a list's
 * faults are answered and the cutting of a long key. The last one runs indicators and operators
 * through IndicatorRisk as well, so that what validation accepts and what the risk check acts on
 * can't drift apart unnoticed.
 */
#include "platform/risk/serv/rule_validation.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/text_format.h>
#include <gtest/gtest.h>

#include "platform/risk/serv/risk_checks.h"

namespace yv::risk {
namespace {

// Uses EXPECT_TRUE because gtest's ASSERT macros need a function returning void. A text that
// doesn't parse is therefore reported with its wording, and the test goes on with whatever the
// record holds.
template <typename T>
T ParseRule(const std::string& text) {
  T record;
  EXPECT_TRUE(google::protobuf::TextFormat::ParseFromString(text, &record)) << text;
  return record;
}

// One row of a table test. `error` is compared with the status message as a whole, so a valid rule
// must give a status whose message is empty.
struct RuleCase {
  const char* label;
  std::string rule;   // the rule's text form
  std::string error;  // "" when the rule is valid
};

TEST(RuleValidationTest, ThrottleRules) {
  // A field left out of the text form keeps its default, which is how "a zero count" and "no key"
  // are made. "no duration" and "a zero duration" expect the same text but take different
  // branches: the first has no duration message at all, the second has one holding zeros. The
  // edges are tried from both sides, with counts 100000 and 100001, and ten years with and without
  // one more nanosecond.
  const RuleCase cases[] = {
      {"place", R"(key: "place_order" duration { seconds: 1 } count: 5)", ""},
      {"cancel", R"(key: "cancel_order" duration { nanos: 1 } count: 100000)", ""},
      {"ten years", R"(key: "place_order" duration { seconds: 315360000 } count: 1)", ""},
      {"a plural key", R"(key: "place_orders" duration { seconds: 1 } count: 3)",
       R"(key must be "place_order" or "cancel_order": "place_orders")"},
      {"the key in other case", R"(key: "Place_Order" duration { seconds: 1 } count: 3)",
       R"(key must be "place_order" or "cancel_order": "Place_Order")"},
      {"no key", R"(duration { seconds: 1 } count: 3)", R"(key must be "place_order" or "cancel_order": "")"},
      {"a key with a line end", "key: \"place_order\\n\" duration { seconds: 1 } count: 3",
       R"(key must be "place_order" or "cancel_order": "place_order\n")"},
      {"a zero count", R"(key: "place_order" duration { seconds: 1 })", "count must > 0"},
      {"a negative count before a bad key", R"(key: "x" duration { seconds: 1 } count: -1)", "count must > 0"},
      {"too many", R"(key: "place_order" duration { seconds: 1 } count: 100001)", "count must <= 100000"},
      {"no duration", R"(key: "place_order" count: 1)", "duration must > 0"},
      {"a zero duration", R"(key: "place_order" duration {} count: 1)", "duration must > 0"},
      {"a negative duration", R"(key: "place_order" duration { seconds: -1 nanos: -5 } count: 1)", "duration must > 0"},
      {"longer than ten years", R"(key: "place_order" duration { seconds: 315360000 nanos: 1 } count: 1)",
       "duration must <= 315360000s: 315360000.000000001s"},
      // Wider than the nanosecond count a limiter holds: it would wrap to another window.
      {"a thousand years", R"(key: "place_order" duration { seconds: 31536000000 } count: 1)",
       "duration must <= 315360000s: 31536000000s"},
      {"seconds and nanos of two signs", R"(key: "place_order" duration { seconds: 2 nanos: -5 } count: 1)",
       "duration must be a valid duration: seconds 2, nanos -5"},
      {"nanos of a second or more", R"(key: "place_order" duration { nanos: 1000000000 } count: 1)",
       "duration must be a valid duration: seconds 0, nanos 1000000000"},
  };
  // The label goes into the failure output, since all rows share this one expectation.
  for (const RuleCase& c : cases) {
    EXPECT_EQ(ValidateThrottleRule(ParseRule<::risk::api::ThrottleRule>(c.rule)).message(), c.error) << c.label;
  }
}

TEST(RuleValidationTest, IndicatorRules) {
  // Operators are matched as exact texts, so "==" and a "<" with a blank before it are refused.
  // Among the indicators, 0 and 4 have names yet are refused with the name shown, while 9 and -1
  // have none and show the bare number. NaN and infinity get the same text, which doesn't repeat
  // the value.
  const RuleCase cases[] = {
      {"NAV <", R"(indicator: IndicatorName_NAV operator: "<" value: 1000000 action: 4 state: 3)", ""},
      {"risk ratio >=", R"(indicator: IndicatorName_RiskRatio operator: ">=" value: 0.8)", ""},
      {"not equal", R"(indicator: IndicatorName_NAV operator: "!=" value: 1)",
       R"(operator must be one of "<", "=", ">", "<=", ">=": "!=")"},
      {"double equals", R"(indicator: IndicatorName_PNL operator: "==" value: 1)",
       R"(operator must be one of "<", "=", ">", "<=", ">=": "==")"},
      {"a blank before", R"(indicator: IndicatorName_PNL operator: " <" value: 1)",
       R"(operator must be one of "<", "=", ">", "<=", ">=": " <")"},
      {"no operator", R"(indicator: IndicatorName_PNL value: 1)",
       R"(operator must be one of "<", "=", ">", "<=", ">=": "")"},
      {"no indicator", R"(operator: "<" value: 1)",
       "indicator must be 1, 2, 3, 5, 6, 7 or 8: 0 (IndicatorName_Unknown)"},
      {"the ratio of profit", R"(indicator: IndicatorName_PNLRatio operator: "<" value: 1)",
       "indicator must be 1, 2, 3, 5, 6, 7 or 8: 4 (IndicatorName_PNLRatio)"},
      {"an unnamed indicator", R"(indicator: 9 operator: "<" value: 1)", "indicator must be 1, 2, 3, 5, 6, 7 or 8: 9"},
      {"a negative indicator", R"(indicator: -1 operator: "<" value: 1)",
       "indicator must be 1, 2, 3, 5, 6, 7 or 8: -1"},
      {"not a number", R"(indicator: IndicatorName_NAV operator: "<" value: nan)", "value must be a finite number"},
      {"infinite", R"(indicator: IndicatorName_NAV operator: "<" value: -inf)", "value must be a finite number"},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(ValidateIndicatorRule(ParseRule<::risk::api::IndicatorRule>(c.rule)).message(), c.error) << c.label;
  }
}

TEST(RuleValidationTest, PositionRules) {
  // A missing `value` reads as 0 and is a valid limit, but a missing `side` reads as 0 and is
  // refused. The least 64-bit number checks that the value is printed as sent, without a sign
  // change that would overflow.
  const RuleCase cases[] = {
      {"long", R"(symbol: "SHFE.rb2705" side: 1 value: 10)", ""},
      {"short, nothing may open", R"(symbol: "SHFE.rb2705" side: 2)", ""},
      {"side 9", R"(symbol: "SHFE.rb2705" side: 9 value: 10)", "side must be 1 or 2: 9"},
      {"no side", R"(symbol: "SHFE.rb2705" value: 10)", "side must be 1 or 2: 0"},
      {"a negative limit", R"(symbol: "SHFE.rb2705" side: 1 value: -5)", "value must >= 0: -5"},
      {"the least limit", R"(symbol: "SHFE.rb2705" side: 2 value: -9223372036854775808)",
       "value must >= 0: -9223372036854775808"},
  };
  for (const RuleCase& c : cases) {
    EXPECT_EQ(ValidatePositionRule(ParseRule<::risk::api::PositionRule>(c.rule)).message(), c.error) << c.label;
  }
}

TEST(RuleValidationTest, AListAnswersItsFirstFaultAndACountBelowOneFirstOfAll) {
  const auto throttles = ParseRule<::risk::api::ThrottleRuleConfig>(
      R"(account_id: "A" rules { key: "place_orders" duration { seconds: 1 } count: 3 }
         rules { key: "place_order" duration { seconds: 1 } count: 0 })");
  // The first rule already has a bad key, yet the zero count of the second is the answer.
  EXPECT_EQ(ValidateThrottleRules(throttles).message(), "count must > 0");
  const auto keys = ParseRule<::risk::api::ThrottleRuleConfig>(
      R"(rules { key: "place_order" duration { seconds: 1 } count: 3 }
         rules { key: "cancel_orders" duration { seconds: 1 } count: 200000 }
         rules { key: "x" duration { seconds: 1 } count: 3 })");
  // No count is below 1 here, so the rules are judged in order. The first passes; the second has
  // both a bad key and a count of 200000, and the count is tested before the key. The third is
  // never reached.
  EXPECT_EQ(ValidateThrottleRules(keys).message(), "count must <= 100000");
  EXPECT_TRUE(ValidateThrottleRules({}).ok());
  const auto limits = ParseRule<::risk::api::PositionRuleConfig>(
      R"(rules { symbol: "A.a" side: 1 value: 1 } rules { symbol: "A.b" side: 3 value: -1 }
         rules { symbol: "A.c" side: 1 value: -2 })");
  // The second rule is wrong in side and value, and the side is tested first; the -2 of the third
  // rule plays no part.
  EXPECT_EQ(ValidatePositionRules(limits).message(), "side must be 1 or 2: 3");
  const auto indicators = ParseRule<::risk::api::IndicatorRuleConfig>(
      R"(rules { indicator: IndicatorName_NAV operator: "<" value: 1 }
         rules { indicator: IndicatorName_NAV operator: "!=" value: nan })");
  // The operator is tested before the value, so the NaN in the same rule goes unmentioned.
  EXPECT_EQ(ValidateIndicatorRules(indicators).message(), R"(operator must be one of "<", "=", ">", "<=", ">=": "!=")");
}

TEST(RuleValidationTest, ALongTextIsShownCutOnACharacterBoundary) {
  ::risk::api::ThrottleRule rule = ParseRule<::risk::api::ThrottleRule>(R"(duration { seconds: 1 } count: 1)");
  // The two leading bytes put the limit inside a character: 2 + 20 * 3 = 62 bytes fit, and the
  // next character would take bytes 63 to 65. The cut must fall back to 62 bytes, which leaves 20
  // whole characters.
  std::string key = "pp";
  for (int i = 0; i < 40; ++i) key += "单";  // three bytes each: the 64th byte ends inside the 21st
  rule.set_key(key);
  std::string shown = "\"pp";
  for (int i = 0; i < 20; ++i) shown += "单";
  EXPECT_EQ(ValidateThrottleRule(rule).message(), R"(key must be "place_order" or "cancel_order": )" + shown + "\"...");
}

// What validation takes is what the checks act on: a rule on a known indicator and operator triggers for some
// figure, any other never.
TEST(RuleValidationTest, KnownIndicatorsAndOperatorsAreThoseThatCanTrigger) {
  // The figures are all 1, so the limits 0, 1 and 2 used below lie under, at and over a figure of
  // 1. Each valid operator then holds for at least one of them: ">" at 0, "=" at 1, "<" at 2.
  core::api::Cash cash;
  cash.set_pnl(1);
  cash.set_fpnl(1);
  cash.set_nav(1);
  cash.set_frozen(1);
  cash.set_order_frozen(1);
  cash.set_available(1);
  // The five valid operators, then near misses that must neither trigger nor validate.
  const std::vector<std::string> operators = {"<", "=", ">", "<=", ">=", "!=", "==", "<>", " <", "", "=<", "LT"};
  // The range runs past the valid numbers at both ends and takes in 0 and 4, which lie outside the
  // accepted set.
  for (int32_t indicator = -1; indicator <= 10; ++indicator) {
    for (const std::string& op : operators) {
      bool triggers = false;
      for (double value : {0.0, 1.0, 2.0}) {
        ::risk::api::IndicatorRule rule;
        rule.set_indicator(static_cast<::risk::api::IndicatorName>(indicator));
        rule.set_operator_(op);
        rule.set_value(value);
        IndicatorRisk risk(rule);
        // Check answers false when the rule triggers, hence the negation; one limit that triggers
        // is enough.
        triggers = triggers || !risk.Check(cash);
      }
      ::risk::api::IndicatorRule rule;
      rule.set_indicator(static_cast<::risk::api::IndicatorName>(indicator));
      rule.set_operator_(op);
      // This rule has no value set, so it reads as 0, which is finite. Only the indicator and the
      // operator can make validation fail here.
      EXPECT_EQ(ValidateIndicatorRule(rule).ok(), triggers) << indicator << " " << op;
      EXPECT_EQ(IsKnownIndicator(indicator) && IsKnownOperator(op), triggers) << indicator << " " << op;
    }
  }
}

}  // namespace
}  // namespace yv::risk
