/*
 * Checks the daily bar generator and the random-walk price table on one futures symbol with a tick
 * of 1. The bar tests turn a bar's start time back into a local day number and hold it against a
 * calendar with one holiday week, so the day constants, the offset and the holiday set have to
 * agree. The price table tests put the same model into a PriceBook and inspect the ticks that Step
 * returns.
 */
#include "sim/platform/market.h"

#include <gtest/gtest.h>

#include <cmath>

namespace yv::platsim {
namespace {

constexpr int64_t kDay20261215 = 20802;  // a Tuesday
constexpr int64_t kDay20260928 = 20724;  // a Monday, the week before the National Day holidays
constexpr std::chrono::seconds kOffset{8 * 3600};

// The limits lie 222 on either side of pre_close: 3180 - 222 = 2958 and 3180 + 222 = 3402. Tests
// that need a variant change a field of their own copy.
SymbolModel Future() {
  SymbolModel m;
  m.symbol = "SHFE.rb2705";
  m.sec_type = data::api::SecurityType_Future;
  m.price_tick = 1;
  m.multiplier = 10;
  m.pre_close = 3180;
  m.lower_limit = 2958;
  m.upper_limit = 3402;
  m.avg_volume = 1200000;
  return m;
}

HistorySettings History() {
  HistorySettings h;
  h.seed = 42;
  h.volatility = 0.012;
  h.anchor_day = kDay20261215;
  // Both ends are included: day numbers 20727 to 20734.
  for (int64_t d = kDay20260928 + 3; d <= kDay20260928 + 10; ++d) h.holidays.insert(d);  // Oct 1 to 8
  return h;
}

// The tests read prices as float, so the quotient may miss a whole number slightly. With a tick of
// 1, 3180.0004 passes and 3180.4 fails.
bool OnGrid(double price, double tick) {
  const double steps = price / tick;
  return std::abs(steps - std::round(steps)) < 1e-3;
}

TEST(DailyBars, TradingDaysOnlyAndConsistentPrices) {
  const HistorySettings h = History();
  const auto bars = DailyBars(Future(), h, kOffset, kDay20260928, kDay20261215, kDay20261215);
  ASSERT_FALSE(bars.empty());
  int64_t previous_day = 0;
  float previous_close = 0;
  for (const auto& bar : bars) {
    // The offset must be added before dividing, because local midnight falls on the previous UTC
    // day. Day 20802 starts at 1797264000; adding 28800 and dividing by 86400 gives 20802, without
    // the offset it would give 20801.
    const int64_t day = (bar.bob().seconds() + kOffset.count()) / 86400;
    EXPECT_TRUE(IsTradingDay(day, h)) << day;
    EXPECT_EQ(bar.eob().seconds() - bar.bob().seconds(), 15 * 3600);
    EXPECT_EQ(bar.frequency(), "1d");
    EXPECT_GE(bar.high(), std::max(bar.open(), bar.close())) << day;
    EXPECT_LE(bar.low(), std::min(bar.open(), bar.close())) << day;
    for (float p : {bar.open(), bar.high(), bar.low(), bar.close(), bar.pre_close()}) EXPECT_TRUE(OnGrid(p, 1)) << p;
    EXPECT_GT(bar.volume(), 0);
    EXPECT_GT(bar.position(), 0);
    // Day 0 marks that no bar has been seen yet. From the second bar on, the chain of closes must
    // hold across weekends and the holiday week too.
    if (previous_day != 0) {
      EXPECT_GT(day, previous_day);
      EXPECT_EQ(bar.pre_close(), previous_close) << day;
    }
    previous_day = day;
    previous_close = bar.close();
  }
  // The anchor day closes at the instrument's pre_close.
  EXPECT_EQ(bars.back().close(), 3180);
  // Monday to Wednesday before the holidays, then the next bar on Friday 2026-10-09.
  EXPECT_EQ((bars[3].bob().seconds() + kOffset.count()) / 86400, kDay20260928 + 11);
  EXPECT_EQ((bars[2].bob().seconds() + kOffset.count()) / 86400, kDay20260928 + 2);
}

TEST(DailyBars, ADayHasTheSameBarWhateverTheRange) {
  const HistorySettings h = History();
  const auto wide = DailyBars(Future(), h, kOffset, kDay20260928 - 30, kDay20261215, kDay20261215);
  // This range ends before the anchor day, so its closes must be tied to an anchor the request
  // does not cover.
  const auto narrow = DailyBars(Future(), h, kOffset, kDay20260928, kDay20260928 + 20, kDay20261215);
  ASSERT_FALSE(narrow.empty());
  size_t matched = 0;
  for (const auto& n : narrow) {
    for (const auto& w : wide) {
      if (w.bob().seconds() == n.bob().seconds()) {
        EXPECT_EQ(w.SerializeAsString(), n.SerializeAsString());
        ++matched;
      }
    }
  }
  // Without this count, a narrow bar that has no partner in the wide range would pass unnoticed.
  EXPECT_EQ(matched, narrow.size());
  HistorySettings other = h;
  // The compared day must not be the anchor day, whose close is pre_close for any seed.
  other.seed = 43;
  EXPECT_NE(DailyBars(Future(), other, kOffset, kDay20260928, kDay20260928, kDay20261215)[0].close(),
            narrow[0].close());
}

TEST(DailyBars, RangeLimits) {
  const HistorySettings h = History();
  SymbolModel listed = Future();
  // Both boundary days trade and are expected in the result: day 20725 is Tuesday 9-29, day 20738
  // is Monday 10-12.
  listed.listed_day = kDay20260928 + 1;
  listed.delisted_day = kDay20260928 + 14;
  // Each range is inclusive at both ends. The weekend case asks for days 20799 and 20800, a
  // Saturday and a Sunday; the case cut at today asks for 31 days but gets only 20802 and 20803.
  const struct {
    const char* name;
    SymbolModel model;
    int64_t first, last, today;
    size_t bars;
  } cases[] = {
      {"reversed range", Future(), kDay20261215, kDay20261215 - 1, kDay20261215, 0},
      {"weekend only", Future(), kDay20261215 - 3, kDay20261215 - 2, kDay20261215, 0},
      {"future days cut at today", Future(), kDay20261215, kDay20261215 + 30, kDay20261215 + 1, 2},
      {"listing and delisting", listed, kDay20260928 - 5, kDay20260928 + 30, kDay20261215,
       4},  // 9-29, 9-30, 10-09, 10-12
      {"no price",
       [] {
         SymbolModel m = Future();
         // Closes are derived from pre_close, so a model without one yields no bars instead of
         // bars at zero.
         m.pre_close = 0;
         return m;
       }(),
       kDay20260928, kDay20261215, kDay20261215, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DailyBars(c.model, h, kOffset, c.first, c.last, c.today).size(), c.bars) << c.name;
  }
}

TEST(PriceBook, WalksOnTheGridWithinLimitsAndRepeatsForASeed) {
  TickSettings settings;
  settings.seed = 9;
  settings.volatility = 0.05;  // large, so that the limits are reached
  // Two books with equal settings and models must walk the same path; the second one replays the
  // first below.
  PriceBook a(settings), b(settings);
  for (PriceBook* book : {&a, &b}) book->Put(Future(), 3180);
  std::vector<float> path;
  for (int i = 0; i < 300; ++i) {
    const auto ticks = a.Step({"SHFE.rb2705", "SHFE.unknown"}, std::chrono::system_clock::now());
    ASSERT_EQ(ticks.size(), 1u);
    const auto& t = ticks[0];
    EXPECT_TRUE(OnGrid(t.price(), 1)) << t.price();
    EXPECT_GE(t.price(), 2958);
    EXPECT_LE(t.price(), 3402);
    EXPECT_GE(t.high(), t.price());
    EXPECT_LE(t.low(), t.price());
    ASSERT_EQ(t.quotes_size(), 1);
    EXPECT_LT(t.quotes(0).bid_p(), t.quotes(0).ask_p());
    path.push_back(t.price());
  }
  // A price that never moved would meet all the checks above, so the path must hold at least two
  // different values.
  EXPECT_NE(*std::min_element(path.begin(), path.end()), *std::max_element(path.begin(), path.end()));
  // The first book was also asked for an unknown symbol at each step and this one is not. Equal
  // paths therefore show that unknown symbols use up no random numbers, and that the clock does
  // not influence the price.
  for (float expected : path) EXPECT_EQ(b.Step({"SHFE.rb2705"}, std::chrono::system_clock::now())[0].price(), expected);
}

TEST(PriceBook, ZeroPriceStaysZeroAndSetPriceChecksItsInput) {
  PriceBook book(TickSettings{});
  book.Put(Future(), 3180);
  // Zero is accepted as a price; only negative values and NaN are refused below.
  EXPECT_TRUE(book.SetPrice("SHFE.rb2705", 0));
  for (int i = 0; i < 3; ++i) {
    const auto t = book.Step({"SHFE.rb2705"}, std::chrono::system_clock::now());
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].price(), 0);
    // A symbol at zero still gets a tick, but one without a bid and ask.
    EXPECT_EQ(t[0].quotes_size(), 0);
  }
  EXPECT_FALSE(book.SetPrice("SHFE.rb2705", -1));
  EXPECT_FALSE(book.SetPrice("SHFE.rb2705", std::nan("")));
  EXPECT_FALSE(book.SetPrice("SHFE.none", 1));
  // This price lies between two ticks and is still accepted; the next Step has to bring it back
  // onto the grid.
  EXPECT_TRUE(book.SetPrice("SHFE.rb2705", 3200.4));
  EXPECT_TRUE(OnGrid(book.Step({"SHFE.rb2705"}, std::chrono::system_clock::now())[0].price(), 1));
}

}  // namespace
}  // namespace yv::platsim
