/*
 * Checks the stored JSON form of each rule type by comparing exact texts, reading them back and
 * feeding in malformed input. Some tests also run the same messages through the REST converters,
 * to pin down where the two forms differ: durations, enumerations, 64-bit integers and unknown
 * keys. Each test builds its own messages, so they do not depend on each other or on their order.
 */
#include "platform/risk/model/risk_json.h"

#include <cmath>
#include <limits>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "platform/core/json/json_forms.h"

namespace yv::risk {
namespace {

using google::protobuf::util::TimeUtil;

// Covers the three states of a duration: set, present but zero, and absent. The last two must
// differ both in the text and after reading back.
TEST(RiskJsonTest, ThrottleRules) {
  ::risk::api::ThrottleRuleConfig c;
  c.set_account_id("A");
  // The account id is set but does not show up, since only the list is stored; with no rules yet
  // that list is null.
  EXPECT_EQ(RulesToStoredJson(c).value(), "null");
  auto* one_second = c.add_rules();
  one_second->set_key("place_order");
  *one_second->mutable_duration() = TimeUtil::SecondsToDuration(1);
  one_second->set_count(2);
  auto* zero = c.add_rules();
  zero->set_key("cancel_order");
  zero->mutable_duration();  // present, zero
  c.add_rules()->set_key("x");  // no duration
  const std::string text = RulesToStoredJson(c).value();
  EXPECT_EQ(text,
            R"([{"key":"place_order","duration":1000000000,"count":2},{"key":"cancel_order","duration":0},)"
            R"({"key":"x"}])");
  ::risk::api::ThrottleRuleConfig back;
  // Set beforehand to show that reading replaces the rules and leaves the account id alone.
  back.set_account_id("kept");
  ASSERT_TRUE(RulesFromStoredJson(text, &back).ok());
  EXPECT_EQ(back.account_id(), "kept");
  ASSERT_EQ(back.rules_size(), 3);
  EXPECT_EQ(back.rules(0).duration().seconds(), 1);
  EXPECT_TRUE(back.rules(1).has_duration());
  EXPECT_FALSE(back.rules(2).has_duration());
  EXPECT_EQ(back.rules(0).count(), 2);
}

// The REST form writes a duration as text with a unit, where the stored form has a number of
// nanoseconds.
TEST(RiskJsonTest, RestDurationForm) {
  ::risk::api::ThrottleRule r;
  r.set_key("place_order");
  *r.mutable_duration() = TimeUtil::MillisecondsToDuration(1500);
  r.set_count(2);
  EXPECT_EQ(json::ToRestJson(r).value(), R"({"key":"place_order","duration":"1.500s","count":2})");
  // Clears the contents of the duration message, not its presence, so "0s" is still written.
  r.mutable_duration()->Clear();
  EXPECT_EQ(json::ToRestJson(r).value(), R"({"key":"place_order","duration":"0s","count":2})");
  struct Case {
    const char* text;
    int64_t ns;
  } cases[] = {{"1m", 60000000000}, {"1m30s", 90000000000}, {"1s", 1000000000}, {"1.5s", 1500000000},
               {"300ms", 300000000}, {"2h", 7200000000000}, {"-1.5s", -1500000000}};
  for (const Case& c : cases) {
    ::risk::api::ThrottleRuleConfig config;
    const std::string body = std::string(R"({"account_id":"A","rules":[{"key":"k","duration":")") + c.text + R"("}]})";
    ASSERT_TRUE(json::FromRestJson(body, &config).ok()) << c.text;
    ASSERT_EQ(config.rules_size(), 1) << c.text;
    EXPECT_EQ(TimeUtil::DurationToNanoseconds(config.rules(0).duration()), c.ns) << c.text;
  }
  ::risk::api::ThrottleRuleConfig config;
  EXPECT_FALSE(json::FromRestJson(R"({"rules":[{"duration":"soon"}]})", &config).ok());
  // The REST reader refuses a key that names no field, whereas the stored-form reader skips it, as
  // the "extra" key in the PositionRules test shows.
  EXPECT_FALSE(json::FromRestJson(R"({"rules":[{"duration":"1m"}],"bogus":1})", &config).ok());
}

TEST(RiskJsonTest, IndicatorRules) {
  ::risk::api::IndicatorRuleConfig c;
  auto* r = c.add_rules();
  r->set_indicator(::risk::api::IndicatorName_PNLRatio);
  r->set_operator_("<=");
  r->set_value(0.5);
  r->set_action(9);
  r->set_state(5);
  // A number without a name in the enumeration, with the fields value, action and state left at
  // zero so that they are missing from the text.
  auto* unnamed = c.add_rules();
  unnamed->set_indicator(static_cast<::risk::api::IndicatorName>(42));
  unnamed->set_operator_("a&b>");
  const std::string text = RulesToStoredJson(c).value();
  EXPECT_EQ(text, R"([{"indicator":4,"operator":"\u003c=","value":0.5,"action":9,"state":5},)"
                  R"({"indicator":42,"operator":"a\u0026b\u003e"}])");
  ::risk::api::IndicatorRuleConfig back;
  ASSERT_TRUE(RulesFromStoredJson(text, &back).ok());
  EXPECT_EQ(back.rules(0).operator_(), "<=");
  EXPECT_EQ(back.rules(1).operator_(), "a&b>");
  EXPECT_EQ(static_cast<int>(back.rules(1).indicator()), 42);
  // Comparing the serialized bytes covers all fields of the rule at once.
  EXPECT_EQ(back.rules(0).SerializeAsString(), c.rules(0).SerializeAsString());
  // REST form: the name of a named indicator, the number of another.
  EXPECT_EQ(json::ToRestJson(c.rules(0)).value().rfind(R"({"indicator":"IndicatorName_PNLRatio",)", 0), 0u);
  EXPECT_EQ(json::ToRestJson(c.rules(1)).value().rfind(R"({"indicator":42,)", 0), 0u);
}

// Tries NaN and both infinities. Only the start of the message is compared, because its end
// differs for each value.
TEST(RiskJsonTest, NonFiniteValuesCannotBeStored) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()}) {
    ::risk::api::IndicatorRuleConfig c;
    c.add_rules()->set_value(v);
    Result<std::string> text = RulesToStoredJson(c);
    ASSERT_FALSE(text.ok()) << v;
    EXPECT_EQ(text.status().message().rfind("json: unsupported value: ", 0), 0u) << text.status().message();
  }
}

TEST(RiskJsonTest, PositionRules) {
  ::risk::api::PositionRuleConfig c;
  auto* r = c.add_rules();
  r->set_symbol("SHFE.rb2001");
  r->set_side(1);
  r->set_value(100);
  EXPECT_EQ(RulesToStoredJson(c).value(), R"([{"symbol":"SHFE.rb2001","side":1,"value":100}])");
  // The same 64-bit value is a quoted text in the REST form and a bare number in the stored form.
  EXPECT_EQ(json::ToRestJson(*r).value(), R"({"symbol":"SHFE.rb2001","side":1,"value":"100"})");
  ::risk::api::PositionRuleConfig back;
  for (const char* empty : {"null", "[]"}) {
    ASSERT_TRUE(RulesFromStoredJson(empty, &back).ok()) << empty;
    EXPECT_EQ(back.rules_size(), 0) << empty;
  }
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; it would come back as
  // 9007199254740992 if the reader went through floating point.
  ASSERT_TRUE(RulesFromStoredJson(R"([{"symbol":"X.y","value":9007199254740993,"extra":[1]}])", &back).ok());
  EXPECT_EQ(back.rules(0).value(), 9007199254740993);
}

TEST(RiskJsonTest, InstrumentConfig) {
  ::risk::api::InstrumentRuleConfig c;
  c.set_account_id("A");
  EXPECT_EQ(ConfigToStoredJson(c).value(), R"({"account_id":"A"})");
  // Merely calling mutable_rules() makes the empty rules present, and the text gains "rules":{}.
  c.mutable_rules();
  EXPECT_EQ(ConfigToStoredJson(c).value(), R"({"account_id":"A","rules":{}})");
  c.mutable_rules()->add_exchanges("SHSE");
  c.mutable_rules()->add_symbols("SZSE.000001");
  c.mutable_rules()->set_is_blacklist(true);
  const std::string text = ConfigToStoredJson(c).value();
  EXPECT_EQ(text, R"({"account_id":"A","rules":{"exchanges":["SHSE"],"symbols":["SZSE.000001"],"is_blacklist":true}})");
  ::risk::api::InstrumentRuleConfig back;
  ASSERT_TRUE(ConfigFromStoredJson(text, &back).ok());
  EXPECT_EQ(back.SerializeAsString(), c.SerializeAsString());
  // back still holds the rules of the previous read, so their absence afterwards shows that the
  // configuration is cleared first.
  ASSERT_TRUE(ConfigFromStoredJson(R"({"account_id":"B"})", &back).ok());
  EXPECT_FALSE(back.has_rules());
  ASSERT_TRUE(ConfigFromStoredJson(R"({"account_id":"B","rules":{}})", &back).ok());
  EXPECT_TRUE(back.has_rules());
}

// Each text breaks a different check: unfinished JSON, an object in place of the list, an element
// that is no object, a quoted number, a count above the 32-bit maximum of 2147483647, a fraction,
// an unreadable duration and a number as key.
TEST(RiskJsonTest, BadTextsAreErrors) {
  ::risk::api::ThrottleRuleConfig t;
  ::risk::api::PositionRuleConfig p;
  ::risk::api::InstrumentRuleConfig i;
  struct Case {
    const char* text;
  } throttle_cases[] = {{"{"}, {R"({"key":"x"})"}, {R"([1])"}, {R"([{"count":"2"}])"}, {R"([{"count":3000000000}])"},
                        {R"([{"count":1.5}])"}, {R"([{"duration":"soon"}])"}, {R"([{"key":5}])"}};
  for (const Case& c : throttle_cases) {
    EXPECT_FALSE(RulesFromStoredJson(c.text, &t).ok()) << c.text;
    // The later cases fail after a rule has already been added, so this also checks that the
    // partly read rule is removed.
    EXPECT_EQ(t.rules_size(), 0) << c.text;
  }
  EXPECT_FALSE(RulesFromStoredJson(R"([{"value":"x"}])", &p).ok());
  // An empty list is no substitute for the rules object, although null would be accepted there.
  EXPECT_FALSE(ConfigFromStoredJson(R"({"rules":[]})", &i).ok());
  EXPECT_FALSE(ConfigFromStoredJson(R"({"rules":{"exchanges":[1]}})", &i).ok());
  // A duration text is also taken.
  ASSERT_TRUE(RulesFromStoredJson(R"([{"duration":"1m30s"}])", &t).ok());
  EXPECT_EQ(t.rules(0).duration().seconds(), 90);
}

}  // namespace
}  // namespace yv::risk
