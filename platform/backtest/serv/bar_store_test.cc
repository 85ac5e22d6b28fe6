/*
 * Holds the short ways of the bar store to the plain answers they stand for. Widened prices are
 * compared bit for bit with DecimalFloat, on picked edge values and then over wide sweeps.
 * SymbolBars is asked for closes through its forward cursor and for first bars by galloping, the
 * latter checked against std::lower_bound over the same points. Look-ups leave state that later
 * ones start from, so the order of the asks is part of each test.
 */
#include "platform/backtest/serv/bar_store.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "platform/core/util/float_decimal.h"

namespace yv::backtest {
namespace {

// WidenPrice takes a shorter road than DecimalFloat for most prices; it must land on the same double everywhere.
void ExpectSameAsDecimal(float v, const char* label, int64_t n = 0) {
  const double fast = WidenPrice(v);
  const double slow = DecimalFloat(v);
  // A NaN is matched by kind only, since its bits need not agree.
  if (std::isnan(slow)) {
    EXPECT_TRUE(std::isnan(fast)) << label << " " << n;
    return;
  }
  // Comparing bits tells -0.0 from 0.0, which == would not. A failed ASSERT leaves only this
  // helper, so the caller's loop goes on to its next value.
  ASSERT_EQ(std::bit_cast<uint64_t>(fast), std::bit_cast<uint64_t>(slow))
      << label << " " << n << ": " << v << " widened to " << fast << ", its decimal is " << slow;
}

// The values fall on both sides of the fast path's conditions: 10.46f is found at scale 100 and
// 3138 at scale 1, while 8388607.5f lies exactly 0.5 from an integer and so goes through the
// decimal text.
TEST(WidenPriceTest, SameDoubleAsTheShortestDecimal) {
  const struct {
    const char* label;
    float value;
  } cases[] = {
      {"cents", 10.46f},
      {"whole", 3138.0f},
      {"power of two", 0.5f},
      {"power of two above one", 1024.0f},
      {"one", 1.0f},
      {"tiny", 1e-7f},
      {"smallest normal", std::numeric_limits<float>::min()},
      {"subnormal", std::numeric_limits<float>::denorm_min()},
      {"largest below 2^23", 8388607.5f},
      {"2^23", 8388608.0f},
      {"large", 123456792.0f},
      {"largest", std::numeric_limits<float>::max()},
      {"zero", 0.0f},
      {"negative zero", -0.0f},
      {"negative", -10.46f},
      {"infinity", std::numeric_limits<float>::infinity()},
      {"negative infinity", -std::numeric_limits<float>::infinity()},
      {"nan", std::numeric_limits<float>::quiet_NaN()},
  };
  for (const auto& c : cases) ExpectSameAsDecimal(c.value, c.label);
}

TEST(WidenPriceTest, SameDoubleOverPriceGridsAndSpreadBitPatterns) {
  // Every cent up to 10,000, every thousandth up to 100, every tick of 0.2 up to 100,000.
  for (int64_t c = 1; c <= 1000000; ++c) ExpectSameAsDecimal(static_cast<float>(c) / 100.0f, "cent", c);
  for (int64_t m = 1; m <= 100000; ++m) ExpectSameAsDecimal(static_cast<float>(m) / 1000.0f, "mill", m);
  for (int64_t t = 1; t <= 500000; ++t) ExpectSameAsDecimal(static_cast<float>(t) * 0.2f, "tick", t);
  // Bit patterns spread over every positive float, at a stride that visits each exponent many times.
  for (uint32_t bits = 1; bits < 0x7f800000u; bits += 2053) {
    // The odd stride varies the low fraction bits too, and gives about 4,086 samples per exponent.
    // The bound is the pattern of infinity, so only finite values come here.
    ExpectSameAsDecimal(std::bit_cast<float>(bits), "bits", bits);
  }
}

TEST(SymbolBarsTest, CloseAtFollowsTheForwardCursor) {
  SymbolBars bars({{100, 0, 10.0f, 10.46f}, {200, 0, 11.0f, 11.5f}, {300, 0, 12.0f, 12.25f}});
  EXPECT_EQ(bars.CloseAt(Instant{50, 0}), std::nullopt);
  EXPECT_EQ(bars.CloseAt(Instant{150, 0}), 10.46);
  // The same time again is answered without a walk, from the close already widened.
  EXPECT_EQ(bars.CloseAt(Instant{150, 0}), 10.46);
  EXPECT_EQ(bars.CloseAt(Instant{250, 0}), 11.5);
  // The cursor stands on the bar at 200, which begins after 100, so the walk stops at once and
  // that bar's close is given.
  EXPECT_EQ(bars.CloseAt(Instant{100, 0}), 11.5);  // the cursor never moves back
  EXPECT_EQ(bars.CloseAt(Instant{900, 0}), 12.25);
}

TEST(SymbolBarsTest, FirstFromAnswersTheBinarySearchInAnyOrderOfAsks) {
  // Bars at 100, 200, 200 (two beginning alike), 300, ..., 1000; asks that move forward, back, far and near.
  std::vector<BarPoint> points;
  for (int64_t t = 100; t <= 1000; t += 100) {
    points.push_back({t, 0, 1.0f, 2.0f});
    // The twin differs in its open price, which is how the check below tells the two apart.
    if (t == 200) points.push_back({t, 0, 3.0f, 4.0f});
  }
  const struct {
    const char* label;
    std::vector<int64_t> asks;
    int64_t cursor_at = -1;  // At(cursor_at) first, when not -1
  } cases[] = {
      {"forward, day by day", {50, 150, 250, 350, 450, 950, 1000, 1001}},
      {"backward", {1001, 999, 700, 301, 200, 199, 100, 99, 0}},
      {"alternating", {500, 100, 900, 150, 850, 200, 1050, 200, 50}},
      {"the same instant again", {200, 200, 201, 201, 200}},
      {"after the cursor moved", {150, 950, 120}, 650},
      {"before the cursor", {50, 260}, 1000},
  };
  for (const auto& c : cases) {
    SymbolBars bars(points);
    // The cursor serves as the starting point of the first ask only: At(650) puts it on the bar at
    // 600, and asking for 150 then searches backward. Without it the search starts at index 11 / 2
    // = 5, the bar at 500.
    if (c.cursor_at != -1) bars.At(Instant{c.cursor_at, 0});
    for (const int64_t ask : c.asks) {
      const Instant t{ask, 0};
      const auto want =
          std::lower_bound(points.begin(), points.end(), t, [](const BarPoint& b, Instant at) { return b.bob() < at; });
      const BarPoint* got = bars.FirstFrom(t);
      // After such a miss the remembered index is one past the last bar, and the next ask, as 999
      // after 1001, must search back from there.
      if (want == points.end()) {
        EXPECT_EQ(got, nullptr) << c.label << " at " << ask;
        continue;
      }
      ASSERT_NE(got, nullptr) << c.label << " at " << ask;
      EXPECT_EQ(got->bob_sec, want->bob_sec) << c.label << " at " << ask;
      EXPECT_EQ(got->open_price, want->open_price) << c.label << " at " << ask;  // the first of equal begins
    }
  }
}

}  // namespace
}  // namespace yv::backtest
