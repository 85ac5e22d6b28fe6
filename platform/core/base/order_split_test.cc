/*
 * Checks SplitOrderIfNecessary in two ways: a table of worked closes, and random orders judged
 * against limits that the test computes for itself. MakeClose and MakePosition build the inputs,
 * and PartsOf cuts the returned orders down to volume and effect, so that a whole split compares
 * in one expectation. Two further tests look at what that reduction drops: the bytes of an order
 * that is not split, and the copied fields and new id of an added part.
 */
#include "platform/core/base/order_split.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/core/base/test_support.h"

namespace core::base {
namespace {

using core::api::Order;
using core::api::Position;

constexpr int32_t kClose = core::api::PositionEffect_Close;
constexpr int32_t kToday = core::api::PositionEffect_CloseToday;
constexpr int32_t kYesterday = core::api::PositionEffect_CloseYesterday;

// Fills many fields beyond those the split reads, so that a copy which loses one shows up when
// serialized orders are compared. The fixed id "cl-given" is how the tests tell the given order
// from an added part. Passing another `effect` makes orders that must come back whole, such as an
// open.
Order MakeClose(const std::string& symbol, int64_t volume, int32_t effect = kClose) {
  Order order;
  order.set_account_id("acc-1");
  order.set_strategy_id("st-1");
  order.set_cl_ord_id("cl-given");
  order.set_symbol(symbol);
  order.set_side(core::api::OrderSide_Sell);
  order.set_position_side(core::api::PositionSide_Long);
  order.set_order_type(core::api::OrderType_Limit);
  order.set_price(3500);
  order.set_position_effect(effect);
  order.set_volume(volume);
  order.mutable_created_at()->set_seconds(1700000000);
  return order;
}

// Takes the two volumes as they are, without checking them against each other, because some cases
// need a today volume that is negative or above the held volume.
Position MakePosition(int64_t volume, int64_t today) {
  Position position;
  position.set_volume(volume);
  position.set_volume_today(today);
  return position;
}

// The defaulted equality lets a vector of parts be compared as a whole, so the order of the parts
// is checked along with their values.
struct Part {
  int64_t volume;
  int32_t effect;
  friend bool operator==(const Part&, const Part&) = default;
};

std::vector<Part> PartsOf(const std::vector<Order>& orders) {
  std::vector<Part> parts;
  for (const Order& o : orders) parts.push_back({o.volume(), o.position_effect()});
  return parts;
}

// A worked case: closing 5 against 8 held, 3 of them opened today. As 5 > 3, the given order takes
// min(5 - 3, 8 - 3) = 2 from yesterday's part and the copy closes the 3 of today. Asking for 10
// instead gives min(7, 5) = 5 and 3, which is all 8 held.
TEST(SplitOrderIfNecessaryTest, SplitsClosesOnShfeAndIne) {
  const struct {
    const char* name;
    Order order;
    std::optional<Position> position;
    std::vector<Part> want;
  } cases[] = {
      {"today part first closed by a copy",
       MakeClose("SHFE.rb2410", 5),
       MakePosition(8, 3),
       {{2, kYesterday}, {3, kToday}}},
      {"all within today's part", MakeClose("SHFE.rb2410", 2), MakePosition(8, 3), {{2, kToday}}},
      {"exactly today's part", MakeClose("INE.sc2412", 3), MakePosition(8, 3), {{3, kToday}}},
      {"nothing today", MakeClose("SHFE.rb2410", 5), MakePosition(8, 0), {{5, kYesterday}}},
      {"all held opened today, more asked: closes what is held",
       MakeClose("SHFE.rb2410", 5),
       MakePosition(3, 3),
       {{3, kToday}}},
      {"more than held: yesterday's part capped",
       MakeClose("SHFE.rb2410", 10),
       MakePosition(8, 3),
       {{5, kYesterday}, {3, kToday}}},
      {"more than held, nothing today", MakeClose("INE.sc2412", 10), MakePosition(8, 0), {{8, kYesterday}}},
      {"today beyond the held volume counts as all today",
       MakeClose("SHFE.rb2410", 5),
       MakePosition(3, 9),
       {{3, kToday}}},
      {"negative today counts as none", MakeClose("SHFE.rb2410", 4), MakePosition(6, -2), {{4, kYesterday}}},
      {"close on DCE", MakeClose("DCE.m2409", 5), MakePosition(8, 3), {{5, kClose}}},
      {"open on SHFE",
       MakeClose("SHFE.rb2410", 5, core::api::PositionEffect_Open),
       MakePosition(8, 3),
       {{5, core::api::PositionEffect_Open}}},
      {"close yesterday on INE", MakeClose("INE.sc2412", 5, kYesterday), MakePosition(8, 3), {{5, kYesterday}}},
      {"no position", MakeClose("SHFE.rb2410", 5), std::nullopt, {{5, kClose}}},
      {"empty position", MakeClose("SHFE.rb2410", 5), MakePosition(0, 0), {{5, kClose}}},
      {"volume 0", MakeClose("SHFE.rb2410", 0), MakePosition(8, 3), {{0, kClose}}},
      {"negative volume", MakeClose("SHFE.rb2410", -4), MakePosition(8, 3), {{-4, kClose}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without a position is passed as null. Otherwise the pointer refers into the table,
    // which outlives the call.
    const std::vector<Order> got = SplitOrderIfNecessary(c.order, c.position ? &*c.position : nullptr);
    EXPECT_EQ(PartsOf(got), c.want);
    // This has to be an ASSERT: it leaves the test before got[0] would index an empty vector.
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].cl_ord_id(), "cl-given");
  }
}

TEST(SplitOrderIfNecessaryTest, UnsplitOrdersComeBackUnchanged) {
  const Order order = MakeClose("DCE.m2409", 5);
  const Position position = MakePosition(8, 3);
  const std::vector<Order> got = SplitOrderIfNecessary(order, &position);
  ASSERT_EQ(got.size(), 1u);
  // Comparing the serialized bytes catches a change in any set field, not just in the volume and
  // effect that PartsOf keeps.
  EXPECT_EQ(got[0].SerializeAsString(), order.SerializeAsString());
}

TEST(SplitOrderIfNecessaryTest, ExtraPartCopiesEveryFieldWithANewId) {
  const Order order = MakeClose("SHFE.rb2410", 5);
  const Position position = MakePosition(8, 3);
  const std::vector<Order> got = SplitOrderIfNecessary(order, &position);
  ASSERT_EQ(got.size(), 2u);
  const Order& extra = got[1];
  EXPECT_NE(extra.cl_ord_id(), "cl-given");
  EXPECT_TRUE(testing::IsVersion1UuidText(extra.cl_ord_id())) << extra.cl_ord_id();

  // The expected part is the given order with just the three fields that may differ replaced. The
  // id is taken from the result because it cannot be predicted; the volume 3 is today's share of
  // the 8 held.
  Order want = order;
  want.set_cl_ord_id(extra.cl_ord_id());
  want.set_volume(3);
  want.set_position_effect(kToday);
  EXPECT_EQ(extra.SerializeAsString(), want.SerializeAsString());

  // A second split of the same order gets another id.
  EXPECT_NE(SplitOrderIfNecessary(order, &position)[1].cl_ord_id(), extra.cl_ord_id());
}

// For random positions and orders the parts never close more than is held, each part stays within its own
// share (today's or yesterday's), and together they close what the order asks or what can be closed.
TEST(SplitOrderIfNecessaryTest, PropertyPartsNeverCloseMoreThanHeld) {
  // The fixed seed repeats the same cases on each run of one build, so the case number in a
  // failure's trace can be found again. Another standard library may draw different values from
  // the same seed.
  std::mt19937_64 rng(20240611);
  // "SHFEX" has no dot and is no SHFE contract, yet it splits, since the rule looks only at how
  // the symbol begins. The DCE and CZCE symbols must stay whole.
  const std::string symbols[] = {"SHFE.rb2410", "INE.sc2412", "DCE.m2409", "SHFEX", "CZCE.SR409"};
  std::uniform_int_distribution<int> symbol_pick(0, 4);
  std::uniform_int_distribution<int> effect_pick(0, 4);
  // The ranges reach below 0, and today's goes past the held one, so empty and inconsistent
  // positions turn up among the cases. The asked volume also goes above what can be held.
  std::uniform_int_distribution<int64_t> held_pick(-3, 60);
  std::uniform_int_distribution<int64_t> today_pick(-3, 70);
  std::uniform_int_distribution<int64_t> volume_pick(-3, 90);
  std::bernoulli_distribution has_position(0.9);

  for (int i = 0; i < 50000; ++i) {
    const std::string& symbol = symbols[symbol_pick(rng)];
    const int32_t effect = effect_pick(rng);
    const int64_t asked = volume_pick(rng);
    const Order order = MakeClose(symbol, asked, effect);
    std::optional<Position> position;
    if (has_position(rng)) position = MakePosition(held_pick(rng), today_pick(rng));

    const std::vector<Order> parts = SplitOrderIfNecessary(order, position ? &*position : nullptr);
    const std::string trace =
        "case " + std::to_string(i) + ": " + symbol + " effect " + std::to_string(effect) + " asked " +
        std::to_string(asked) +
        (position ? " held " + std::to_string(position->volume()) + " today " + std::to_string(position->volume_today())
                  : " no position");
    ASSERT_FALSE(parts.empty()) << trace;
    ASSERT_LE(parts.size(), 2u) << trace;
    ASSERT_EQ(parts[0].cl_ord_id(), "cl-given") << trace;

    // States the condition for a split a second time, apart from the implementation. A change to
    // which orders are split has to be made here too.
    const bool splits = effect == kClose && (symbol.starts_with("SHFE") || symbol.starts_with("INE")) && position &&
                        position->volume() > 0 && asked > 0;
    if (!splits) {
      ASSERT_EQ(parts.size(), 1u) << trace;
      ASSERT_EQ(parts[0].SerializeAsString(), order.SerializeAsString()) << trace;
      continue;
    }
    const int64_t held = position->volume();
    // The same limits that the split applies: 9 today of 3 held counts as 3, and -2 counts as 0.
    // The bounds are in order because `held` is above 0 here.
    const int64_t today = std::clamp<int64_t>(position->volume_today(), 0, held);
    int64_t closed = 0;
    int64_t closed_today = 0;
    int64_t closed_yesterday = 0;
    for (const Order& part : parts) {
      // A share with nothing to close must give no part at all, rather than an order with volume
      // 0.
      ASSERT_GE(part.volume(), 1) << trace;
      closed += part.volume();
      if (part.position_effect() == kToday) {
        closed_today += part.volume();
      } else {
        ASSERT_EQ(part.position_effect(), kYesterday) << trace;
        closed_yesterday += part.volume();
      }
    }
    ASSERT_LE(closed, held) << trace;
    // The shares are checked one by one because a total within the held volume can still overdraw
    // one of them: with 3 today and 5 older, closing 4 and 1 adds up to an acceptable 5 but takes
    // one too many from today.
    ASSERT_LE(closed_today, today) << trace;
    ASSERT_LE(closed_yesterday, held - today) << trace;
    // The equality also rules out closing too little: 5 asked of 8 held must close 5, and 10 asked
    // must close 8.
    ASSERT_EQ(closed, std::min(asked, held)) << trace;
  }
}

}  // namespace
}  // namespace core::base
