/*
 * Writes fixtures with FixtureToml, reads them back with ParseFixture and checks that nothing
 * changed on the way. One test uses a densely filled fixture and compares a second writing with
 * the first, then looks at single values. The other pins down the values of RoadFront and
 * AuthenticatingAccount, including what the reader fills in for a price band left at its default.
 */
#include "sim/ctp/fixture_writer.h"

#include <gtest/gtest.h>

#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

// A fixture that sets every key to a value other than its default, texts that need escaping included.
FrontFixture EveryKeySet() {
  FrontFixture f;
  // The limits differ from one another so that a mix-up shows: if the writer swapped two of them,
  // the second writing would swap them back and no longer match the first text.
  f.front = {.front_id = 9,
             .trading_day = "20240105",
             .first_session_id = 4000,
             .heartbeat_ms = 250,
             .settlement_required = false,
             .system_name = "sim \"two\"",
             .limits = {.query_pending = 1, .query_rate = 2, .order_pending = 3, .order_rate = 4}};
  // The price band is nonzero because the front replaces a 0 by its default band, and the second
  // text would then differ from the first.
  f.instruments.push_back({.instrument_id = "m2405",
                           .exchange_id = "DCE",
                           .price = 3000.5,
                           .price_tick = 0.5,
                           .multiplier = 10,
                           .margin_ratio = 0.12,
                           .commission_per_lot = 1.5,
                           .commission_rate = 0.0001,
                           .upper_limit = 3300,
                           .lower_limit = 2700,
                           .depth = 7,
                           .max_order_volume = 50,
                           .walk = WalkSpec{.interval_ms = 30, .seed = 11, .max_ticks = 2}});
  // Short and hedge are flags the writer has to recognise; long and speculation are its fallbacks
  // and would come out right even if the flag were ignored.
  f.accounts.push_back({.broker_id = "9999",
                        .user_id = "u\\1",
                        .password = "p w",
                        .auth_code = "0000000000000000",
                        .app_id = "app_1",
                        .auth_required = true,
                        .balance = 12345.25,
                        .max_order_ref = 77,
                        .positions = {{.instrument_id = "m2405",
                                       .direction = THOST_FTDC_PD_Short,
                                       .hedge = THOST_FTDC_HF_Hedge,
                                       .yesterday = 2,
                                       .today = 1,
                                       .price = 2999}}});
  return f;
}

TEST(FixtureWriterTest, TheFrontReadsBackWhatWasWritten) {
  const FrontFixture want = EveryKeySet();
  const std::string text = FixtureToml(want);
  Result<FrontFixture> got = ParseFixture(text);
  // Must stop the test on failure, since *got is read from here on.
  ASSERT_TRUE(got.ok()) << got.status().message() << "\n" << text;
  // Comparing texts covers every written key at once. A key absent from both texts would go
  // unnoticed here, which the value checks below make up for in part.
  EXPECT_EQ(FixtureToml(*got), text);
  // An empty optional is unequal to 4000, so this checks presence as well.
  EXPECT_EQ(got->front.first_session_id, 4000);
  EXPECT_EQ(got->front.system_name, "sim \"two\"");
  EXPECT_EQ(got->front.limits.order_rate, 4);
  ASSERT_EQ(got->instruments.size(), 1u);
  // Exact equality holds because Number picks digits that read back as the same double.
  EXPECT_EQ(got->instruments[0].commission_rate, 0.0001);
  ASSERT_TRUE(got->instruments[0].walk.has_value());
  EXPECT_EQ(got->instruments[0].walk->seed, 11u);
  ASSERT_EQ(got->accounts.size(), 1u);
  // Three characters in memory, u\1, which the TOML text carries as u\\1.
  EXPECT_EQ(got->accounts[0].user_id, "u\\1");
  EXPECT_EQ(got->accounts[0].balance, 12345.25);
  ASSERT_EQ(got->accounts[0].positions.size(), 1u);
  EXPECT_EQ(got->accounts[0].positions[0].direction, THOST_FTDC_PD_Short);
  EXPECT_EQ(got->accounts[0].positions[0].hedge, THOST_FTDC_HF_Hedge);
  EXPECT_EQ(got->accounts[0].positions[0].today, 1);
}

TEST(FixtureWriterTest, TheRoadFrontTradesRebarWithAnyVolume) {
  FrontFixture road = RoadFront(4, 9000);
  // RoadFront comes without accounts, so this one is accounts[0] below.
  road.accounts.push_back(AuthenticatingAccount("b1", "pw", 5000));
  Result<FrontFixture> got = ParseFixture(FixtureToml(road));
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->accounts.size(), 1u);
  EXPECT_TRUE(got->accounts[0].auth_required);
  EXPECT_EQ(got->accounts[0].auth_code, "0000000000000000");
  EXPECT_EQ(got->accounts[0].app_id, "yvterm_1");
  EXPECT_EQ(got->front.front_id, 4);
  EXPECT_EQ(got->front.first_session_id, 9000);
  EXPECT_EQ(got->front.trading_day, "20261215");
  EXPECT_EQ(got->front.heartbeat_ms, 200);
  ASSERT_EQ(got->instruments.size(), 1u);
  EXPECT_EQ(got->instruments[0].instrument_id, "rb2705");
  EXPECT_EQ(got->instruments[0].price, 3180);
  EXPECT_EQ(got->instruments[0].depth, 0);
  // The default band, price +/- 10 % on the tick grid.
  EXPECT_EQ(got->instruments[0].upper_limit, 3498);
  // 10 % of 3180 is 318, so the band runs from 2862 to 3498; both lie on the grid of tick 1 and
  // need no rounding.
  EXPECT_EQ(got->instruments[0].lower_limit, 2862);
  // FixtureToml writes no first_session_id key for such a fixture.
  EXPECT_FALSE(RoadFront(1).front.first_session_id.has_value());
}

}  // namespace
}  // namespace yv::ctp
