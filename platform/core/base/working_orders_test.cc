/*
 * Runs the ledger through sequences of admissions, order records, trades and position reports, and
 * checks the volumes and entry counts that remain. Builders make orders and trades of one symbol,
 * and the Step helpers wrap each ledger call, so a table row reads as a list of events in order of
 * arrival. Further tests cover the closing legs, the count of working orders, extreme volumes and
 * use from several threads.
 */
#include "platform/core/base/working_orders.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace core::base {
namespace {

// These must equal the keys the ledger builds from symbol, side and effect. An opening buy and a
// closing sell both belong to the first, an opening sell and a closing buy to the second.
constexpr char kLong[] = "SHFE.rb2705.1";
constexpr char kShort[] = "SHFE.rb2705.2";

// The default status is not a final one, so an order made without a status stays working.
core::api::Order MakeOrder(const std::string& id, int32_t side, int32_t effect, int64_t volume, int32_t status = 10,
                           int64_t filled = 0, int64_t created = 1000) {
  core::api::Order order;
  order.set_cl_ord_id(id);
  order.set_symbol("SHFE.rb2705");
  order.set_side(side);
  order.set_position_effect(effect);
  order.set_volume(volume);
  order.set_status(status);
  order.set_filled_volume(filled);
  order.mutable_created_at()->set_seconds(created);
  return order;
}

// An opening buy, which counts on the opening leg of kLong.
core::api::Order Buy(const std::string& id, int64_t volume, int32_t status = 10, int64_t filled = 0) {
  return MakeOrder(id, 1, 1, volume, status, filled);
}

// The ledger finds the order by its id and takes position and leg from its own entry, so the side
// and effect set here do not change the result.
core::api::ExecRpt Trade(const std::string& id, int32_t side, int32_t effect, int64_t volume) {
  core::api::ExecRpt trade;
  trade.set_exec_type(core::api::ExecType_Trade);
  trade.set_cl_ord_id(id);
  trade.set_symbol("SHFE.rb2705");
  trade.set_side(side);
  trade.set_position_effect(effect);
  trade.set_volume(volume);
  return trade;
}

using Step = std::function<void(WorkingOrders&)>;

// The step holds its own copy of the order, because it runs long after the argument is gone.
Step Admit(core::api::Order order) {
  return [order](WorkingOrders& w) { w.Admit(order); };
}
Step Report(core::api::Order order) {
  return [order](WorkingOrders& w) { w.OnOrder(order); };
}
// Captures by value for the same reason; the trade itself is built when the step runs.
Step Traded(const std::string& id, int64_t volume, bool moved, int32_t side = 1, int32_t effect = 1) {
  return [=](WorkingOrders& w) { w.OnTrade(Trade(id, side, effect, volume), moved); };
}
Step PositionReport(const std::string& key) {
  return [key](WorkingOrders& w) { w.OnPositionReport(key); };
}

// Most rows differ only in the order of events or in whether the trade moved the position. In the
// row with a later trade, the order is first seen with 3 of 5 filled, so assumed is 3; the trade
// of 3 brings traded to 3 and changes nothing, and the trade of 1 brings it to 4, leaving 5 - 4 =
// 1.
TEST(WorkingOrdersTest, CountsWhatHasNotReachedThePosition) {
  const struct {
    const char* name;
    std::vector<Step> steps;
    int64_t opening_long;
    int64_t opening_short = 0;
    size_t entries;
  } cases[] = {
      {.name = "admitted", .steps = {Admit(Buy("a", 5))}, .opening_long = 5, .entries = 1},
      {.name = "accepted by the broker",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 1))},
       .opening_long = 5,
       .entries = 1},
      {.name = "partly filled, trade not in yet",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 2, 2))},
       .opening_long = 5,
       .entries = 1},
      {.name = "partly filled, its trade moved the position",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 2, 2)), Traded("a", 2, true)},
       .opening_long = 3,
       .entries = 1},
      {.name = "filled before its trade report: the fill still counts",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 3, 5))},
       .opening_long = 5,
       .entries = 1},
      {.name = "filled, then its trade moved the position",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 3, 5)), Traded("a", 5, true)},
       .opening_long = 0,
       .entries = 0},
      {.name = "trade before the filled status",
       .steps = {Admit(Buy("a", 5)), Traded("a", 5, true), Report(Buy("a", 5, 3, 5))},
       .opening_long = 0,
       .entries = 0},
      {.name = "rejected", .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 8))}, .opening_long = 0, .entries = 0},
      {.name = "canceled after 2 filled and traded",
       .steps = {Admit(Buy("a", 5)), Traded("a", 2, true), Report(Buy("a", 5, 5, 2))},
       .opening_long = 0,
       .entries = 0},
      {.name = "canceled after 2 filled, trade not in yet",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 5, 2))},
       .opening_long = 2,
       .entries = 1},
      {.name = "trade that moves no position waits for the position's report",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 3, 5)), Traded("a", 5, false)},
       .opening_long = 5,
       .entries = 0},
      {.name = "then the position's report holds it",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 3, 5)), Traded("a", 5, false), PositionReport(kLong)},
       .opening_long = 0,
       .entries = 0},
      {.name = "a report of another position holds nothing of it",
       .steps = {Admit(Buy("a", 5)), Traded("a", 5, false), Report(Buy("a", 5, 3, 5)), PositionReport(kShort)},
       .opening_long = 5,
       .entries = 0},
      {.name = "a report after the fill holds it, its trade still to come",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 3, 5)), PositionReport(kLong)},
       .opening_long = 0,
       .entries = 0},
      {.name = "and the trade coming then counts nothing again",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 3, 5)), PositionReport(kLong), Traded("a", 5, false)},
       .opening_long = 0,
       .entries = 0},
      {.name = "a report after a partial fill holds that part",
       .steps = {Admit(Buy("a", 5)), Report(Buy("a", 5, 2, 2)), PositionReport(kLong), Traded("a", 2, false)},
       .opening_long = 3,
       .entries = 1},
      {.name = "a report before the fill holds nothing of it",
       .steps = {Admit(Buy("a", 5)), PositionReport(kLong), Report(Buy("a", 5, 3, 5))},
       .opening_long = 5,
       .entries = 1},
      {.name = "first seen through a report: its earlier fills are held",
       .steps = {Report(Buy("s", 5, 2, 3))},
       .opening_long = 2,
       .entries = 1},
      {.name = "its earlier trades read back again take nothing more",
       .steps = {Report(Buy("s", 5, 2, 3)), Traded("s", 3, false)},
       .opening_long = 2,
       .entries = 1},
      {.name = "a later trade of it does",
       .steps = {Report(Buy("s", 5, 2, 3)), Traded("s", 3, false), Traded("s", 1, true)},
       .opening_long = 1,
       .entries = 1},
      {.name = "a final order first seen is not counted",
       .steps = {Report(Buy("s", 5, 3, 5))},
       .opening_long = 0,
       .entries = 0},
      {.name = "a trade of an order the ledger does not hold counts nothing",
       .steps = {Traded("x", 4, false)},
       .opening_long = 0,
       .entries = 0},
      {.name = "moved at once, it is held", .steps = {Traded("x", 4, true)}, .opening_long = 0, .entries = 0},
      {.name = "a sell that opens counts on the short side",
       .steps = {Admit(MakeOrder("a", 2, 1, 3))},
       .opening_long = 0,
       .opening_short = 3,
       .entries = 1},
      {.name = "closes count on no opening leg",
       .steps = {Admit(MakeOrder("c", 2, 2, 3)), Admit(MakeOrder("d", 1, 3, 2))},
       .opening_long = 0,
       .entries = 2},
      {.name = "two orders of one position",
       .steps = {Admit(Buy("a", 5)), Admit(Buy("b", 4)), Report(Buy("a", 5, 8))},
       .opening_long = 4,
       .entries = 1},
  };
  for (const auto& c : cases) {
    WorkingOrders working;
    for (const Step& step : c.steps) step(working);
    // The row's name is printed on a failure, as the line number is the same for all rows.
    EXPECT_EQ(working.Opening(kLong), c.opening_long) << c.name;
    EXPECT_EQ(working.Opening(kShort), c.opening_short) << c.name;
    // The size tells apart two states with the same opening volume: 5 still counted by an entry,
    // and 5 waiting for a position report after the entry has gone.
    EXPECT_EQ(working.size(), c.entries) << c.name;
  }
}

// Gives each leg a different volume, so a mix-up between legs or between the two positions would
// show in the numbers.
TEST(WorkingOrdersTest, CountsClosesByPartOfThePosition) {
  WorkingOrders working;
  // Sells that close a long position, and a buy that closes a short one.
  working.Admit(MakeOrder("c2", 2, 2, 1));
  working.Admit(MakeOrder("c3", 2, 3, 2));
  working.Admit(MakeOrder("c4", 2, 4, 3));
  // A closing buy reduces a short position, so this belongs to kShort and must stay out of the
  // long closes below.
  working.Admit(MakeOrder("s4", 1, 4, 7));
  // A copy taken at this moment; later events do not alter it.
  const WorkingCloses long_closes = working.Closing(kLong);
  EXPECT_EQ(long_closes.close, 1);
  EXPECT_EQ(long_closes.today, 2);
  EXPECT_EQ(long_closes.yesterday, 3);
  EXPECT_EQ(long_closes.all(), 6);
  EXPECT_EQ(working.Closing(kShort).yesterday, 7);
  EXPECT_EQ(working.Opening(kLong), 0);

  // A close filled whose trade moves no position keeps covering its part until the position's report.
  working.OnOrder(MakeOrder("c3", 2, 3, 2, 3, 2));
  // The order is final and fully traded, so its entry goes here, and its 2 move from counted to
  // awaiting on the same leg.
  working.OnTrade(Trade("c3", 2, 3, 2), false);
  EXPECT_EQ(working.Closing(kLong).today, 2);
  working.OnPositionReport(kLong);
  EXPECT_EQ(working.Closing(kLong).today, 0);
  // The report named kLong, so the volume under the other key is untouched.
  EXPECT_EQ(working.Closing(kShort).yesterday, 7);
}

// The final order with an outstanding fill stays in the ledger but is not working, which leaves
// "old", "new" and "other" for the first check.
TEST(WorkingOrdersTest, CountsWorkingOrdersOfTheDay) {
  WorkingOrders working;
  working.Admit(MakeOrder("old", 1, 1, 1, 10, 0, 500));
  working.Admit(MakeOrder("new", 1, 1, 1, 10, 0, 1000));
  working.Admit(MakeOrder("filled", 1, 1, 1, 10, 0, 1000));
  working.OnOrder(MakeOrder("filled", 1, 1, 1, 3, 1, 1000));  // final, its trade still to come
  working.OnOrder(MakeOrder("other", 1, 0, 1, 1, 0, 1000));   // an effect of no leg is still an order
  EXPECT_EQ(working.WorkingCount(0), 3u);
  // The limit is inclusive: orders created at 1000 count from 1000 and no longer from 1001, while
  // "old", created at 500, drops out.
  EXPECT_EQ(working.WorkingCount(1000), 2u);
  EXPECT_EQ(working.WorkingCount(1001), 0u);
}

// Two volumes of INT64_MAX would overflow when added; held to 2^40 each, they sum to 2^41. The
// negative volume becomes 0 and takes nothing off that total.
TEST(WorkingOrdersTest, BoundsVolumesFromOutside) {
  WorkingOrders working;
  working.Admit(Buy("a", INT64_MAX));
  working.Admit(Buy("b", INT64_MAX));
  working.Admit(Buy("c", -5));
  EXPECT_GT(working.Opening(kLong), 0);
  // A rejection with no fills takes off exactly the bounded amount that was added, so the total
  // returns to 0 with no remainder.
  working.OnOrder(Buy("a", INT64_MAX, 8));
  working.OnOrder(Buy("b", INT64_MAX, 8));
  EXPECT_EQ(working.Opening(kLong), 0);
}

// Four threads put 500 orders each through admission, fill and trade. The ids are unique per
// thread, so what the threads contend for is the shared maps and the one opening leg they all add
// to and take from.
TEST(WorkingOrdersTest, ConcurrentUseKeepsTheTotals) {
  WorkingOrders working;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&working, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        // The read that follows runs among the writers; its value depends on the interleaving, so
        // it is not checked.
        working.Admit(Buy(id, 2));
        (void)working.Opening(kLong);
        // The fill leaves the count at 2 until the trade below takes it off and removes the entry.
        working.OnOrder(Buy(id, 2, 3, 2));
        working.OnTrade(Trade(id, 1, 1, 2), true);
      }
    });
  }
  // The totals are settled only once all threads have finished.
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(working.Opening(kLong), 0);
  EXPECT_EQ(working.size(), 0u);
}

}  // namespace
}  // namespace core::base
