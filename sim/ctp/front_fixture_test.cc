/*
 * Checks the fixture parser in both directions. Short TOML texts are parsed in memory and the
 * resulting values compared, both for keys that are set and for defaults that are filled in, and a
 * table of faulty texts checks that the error names the offending key. Files come in only through
 * LoadFixture: once with a path that does not exist and once with the demo fixture of the source
 * tree. The tests share no state, so they can run in any order.
 */
#include "sim/ctp/front_fixture.h"

#include <gtest/gtest.h>

#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

TEST(FrontFixtureTest, ReadsEverySectionWithDefaults) {
  Result<FrontFixture> f = ParseFixture(R"(
[front]
front_id = 7
trading_day = "20240105"
first_session_id = 500
heartbeat_ms = 200
settlement_required = false

[limits]
query_rate = 1
order_pending = 4

[[instruments]]
instrument_id = "rb2405"
exchange_id = "SHFE"
price = 3500.0
walk = { interval_ms = 50, seed = 9 }

[[accounts]]
broker_id = "9999"
user_id = "u1"
password = "pw"
auth_code = "0123456789abcdef"
app_id = "yv_app_1.0"
auth_required = true

[[accounts.positions]]
instrument_id = "rb2405"
direction = "short"
hedge = "arbitrage"
yesterday = 2
)");
  // ASSERT rather than EXPECT, because the lines below dereference the result; the parser's
  // message is printed on failure.
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->front.front_id, 7);
  EXPECT_EQ(f->front.trading_day, "20240105");
  // The optional compares equal to 500 only when it holds a value, so this also proves that the
  // key was read.
  EXPECT_EQ(f->front.first_session_id, 500);
  EXPECT_EQ(f->front.heartbeat_ms, 200);
  EXPECT_FALSE(f->front.settlement_required);
  EXPECT_EQ(f->front.limits.query_rate, 1);
  EXPECT_EQ(f->front.limits.order_pending, 4);
  // The text leaves this key out, and 0 means no limit.
  EXPECT_EQ(f->front.limits.query_pending, 0);
  ASSERT_EQ(f->instruments.size(), 1u);
  const InstrumentSpec& i = f->instruments[0];
  EXPECT_EQ(i.price_tick, 1);
  // 10 % of 3500 is 350, which gives 3850 and 3150, both already multiples of the default tick of
  // 1.
  EXPECT_EQ(i.upper_limit, 3850) << "price band defaults to 10 % on the grid";
  EXPECT_EQ(i.lower_limit, 3150);
  ASSERT_TRUE(i.walk.has_value());
  EXPECT_EQ(i.walk->interval_ms, 50);
  EXPECT_EQ(i.walk->seed, 9u);
  // The walk table sets only the interval and the seed, so a partly filled table keeps its other
  // default.
  EXPECT_EQ(i.walk->max_ticks, 1);
  ASSERT_EQ(f->accounts.size(), 1u);
  EXPECT_TRUE(f->accounts[0].auth_required);
  ASSERT_EQ(f->accounts[0].positions.size(), 1u);
  EXPECT_EQ(f->accounts[0].positions[0].direction, THOST_FTDC_PD_Short);
  EXPECT_EQ(f->accounts[0].positions[0].hedge, THOST_FTDC_HF_Arbitrage);
  EXPECT_EQ(f->accounts[0].positions[0].price, 3500) << "cost price defaults to the instrument's price";

  // Keys are required only inside an instrument or account entry, so a text without entries is a
  // valid fixture.
  Result<FrontFixture> empty = ParseFixture("");
  ASSERT_TRUE(empty.ok());
  // An unset id stays an empty optional, which lets the caller tell "choose at random" from a
  // given number.
  EXPECT_FALSE(empty->front.first_session_id.has_value());
  EXPECT_TRUE(empty->front.settlement_required);
}

TEST(FrontFixtureTest, RefusesBadFixturesNamingTheKey) {
  // The price is missing on purpose: used alone, this text gives the "is required" case, and other
  // cases append their own price line. The account text below is complete and valid by itself.
  const std::string instrument = "[[instruments]]\ninstrument_id = \"rb2405\"\nexchange_id = \"SHFE\"\n";
  const std::string account = "[[accounts]]\nbroker_id = \"9999\"\nuser_id = \"u1\"\npassword = \"p\"\n";
  // Each text carries one fault, and the error is the part of the message that must appear.
  // Indexes count from 0, so a repeated entry is reported as [1], the second one. Some faults
  // depend on defaults: 3500.5 is refused because the tick defaults to 1. A syntax error has no
  // key to name and is reported under "fixture: ".
  const struct {
    std::string text;
    std::string error;
  } cases[] = {
      {"[front\n", "fixture: "},
      {"[front]\nfront_idd = 1\n", "front.front_idd: is not a known key"},
      {"[front]\nheartbeat_ms = 10\n", "front.heartbeat_ms: must lie from 50 to 60000"},
      {"[front]\ntrading_day = \"2024-01-05\"\n", "front.trading_day: must be a date YYYYMMDD"},
      {"[limits]\norder_rate = -1\n", "limits.order_rate: must lie from 0"},
      {instrument, "instruments[0].price: is required"},
      {instrument + "price = 3500.5\n", "instruments[0].price: must be above 0 and a multiple of price_tick"},
      {instrument + "price = 3500\nprice_tick = 0\n", "instruments[0].price_tick: must be above 0"},
      {instrument + "price = 3500\nupper_limit = 3400\n", "instruments[0].price: must lie within"},
      {instrument + "price = 3500\n" + instrument + "price = 3500\n", "instruments[1]: repeats instrument rb2405"},
      {"[[instruments]]\ninstrument_id = \"" + std::string(31, 'x') + "\"\n",
       "instruments[0].instrument_id: is longer than 30 bytes"},
      {account + account, "accounts[1]: repeats user u1 of broker 9999"},
      {"[[accounts]]\nbroker_id = \"9999\"\nuser_id = \"u1\"\n", "accounts[0].password: is required"},
      {"[[accounts]]\nbroker_id = \"9999\"\nuser_id = \"\"\npassword = \"p\"\n",
       "accounts[0].user_id: must not be empty"},
      {account + "[[accounts.positions]]\ninstrument_id = \"zz\"\n",
       "accounts[0].positions[0].instrument_id: names no instrument"},
      {instrument + "price = 3500\n" + account +
           "[[accounts.positions]]\ninstrument_id = \"rb2405\"\ndirection = \"up\"\n",
       "accounts[0].positions[0].direction: must be long or short"},
      {account + "auth_required = \"yes\"\n", "accounts[0].auth_required: must be true or false"},
  };
  for (const auto& c : cases) {
    Result<FrontFixture> f = ParseFixture(c.text);
    ASSERT_FALSE(f.ok()) << c.text;
    EXPECT_EQ(f.status().code(), StatusCode::kInvalidArgument) << c.text;
    // A substring match leaves the rest of the message, such as the upper end of a range, free to
    // change.
    EXPECT_NE(f.status().message().find(c.error), std::string::npos) << c.text << " -> " << f.status().message();
  }
  // A missing file has its own code, so callers can tell it from a file with bad content.
  EXPECT_EQ(LoadFixture("/nonexistent/fixture.toml").status().code(), StatusCode::kNotFound);
}

}  // namespace
}  // namespace yv::ctp

namespace yv::ctp {
namespace {

// The counts are tied to the demo file: adding or removing an instrument or account there means
// changing them here.
TEST(FrontFixtureTest, DemoFixtureLoads) {
  Result<FrontFixture> f = LoadFixture(std::string(YV_SOURCE_DIR) + "/sim/ctp/demo_fixture.toml");
  ASSERT_TRUE(f.ok()) << f.status().message();
  EXPECT_EQ(f->instruments.size(), 5u);
  EXPECT_EQ(f->accounts.size(), 2u);
}

}  // namespace
}  // namespace yv::ctp
