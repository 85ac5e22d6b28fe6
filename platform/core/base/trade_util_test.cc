/*
 * Checks the symbol, side and key helpers against fixed values, and the execution report field by
 * field against an order with distinct contents. Values that change from run to run, the report's
 * id and creation time, are checked by form, by difference and by the time span of the call.
 */
#include "platform/core/base/trade_util.h"

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "platform/core/base/test_support.h"

namespace core::base {
namespace {

using google::protobuf::util::TimeUtil;

// Either part may be empty as long as there is exactly one dot. With no dot or several, both views
// must be empty too, so a caller never sees half of a bad symbol.
TEST(SplitSymbolTest, SplitsAtExactlyOnePoint) {
  const struct {
    std::string_view symbol;
    std::string_view exchange;
    std::string_view sec_id;
    bool ok;
  } cases[] = {
      {"SHSE.600000", "SHSE", "600000", true},
      {"SHFE.rb2410", "SHFE", "rb2410", true},
      {"SHFE.", "SHFE", "", true},
      {".600000", "", "600000", true},
      {"SHSE", "", "", false},
      {"", "", "", false},
      {"SHSE.600000.X", "", "", false},
      {"..", "", "", false},
  };
  for (const auto& c : cases) {
    const SymbolParts parts = SplitSymbol(c.symbol);
    EXPECT_EQ(parts.ok, c.ok) << c.symbol;
    EXPECT_EQ(parts.exchange, c.exchange) << c.symbol;
    EXPECT_EQ(parts.sec_id, c.sec_id) << c.symbol;
  }
}

// Only effect 1 keeps the side. Effects 3 and 4 flip it like a plain close, and so does 0, while
// an input other than 1 or 2 gives 0 whatever the effect.
TEST(MapSideTest, OpeningKeepsTheSideAndOtherEffectsFlipIt) {
  const struct {
    int32_t input;
    int32_t effect;
    int32_t want;
  } cases[] = {
      {1, 1, 1}, {2, 1, 2}, {0, 1, 0}, {3, 1, 0}, {1, 2, 2},  {2, 2, 1},
      {1, 3, 2}, {2, 4, 1}, {1, 0, 2}, {0, 2, 0}, {-1, 2, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MapSide(c.input, c.effect), c.want) << "input " << c.input << " effect " << c.effect;
  }
}

TEST(PositionKeyTest, JoinsSymbolAndSide) {
  EXPECT_EQ(PositionKey("SHFE.rb2410", 1), "SHFE.rb2410.1");
  EXPECT_EQ(PositionKey("SZSE.000001", 2), "SZSE.000001.2");
  EXPECT_EQ(PositionKey("X", 0), "X.0");
}

TEST(NewExecRptFromOrderTest, CopiesTheOrderFieldsAndLeavesTheFiguresZero) {
  core::api::Order order;
  order.set_account_id("acc-1");
  order.set_account_name("主账户");
  order.set_strategy_id("st-1");
  order.set_cl_ord_id("cl-1");
  order.set_order_id("o-1");
  order.set_symbol("SHFE.rb2410");
  order.set_position_effect(2);
  order.set_side(2);
  order.set_price(3500.5);
  order.set_volume(7);
  order.set_ord_rej_reason(3);
  order.set_ord_rej_reason_detail("仓位不足");
  // The filled volume 4 differs from the order volume 7, so a report that took the wrong one would
  // fail the volume check below.
  order.set_filled_volume(4);
  order.set_position_side(1);
  const core::api::Order before = order;

  // The two readings enclose the call, so created_at must lie between them, with equality allowed
  // for a clock that has not moved on.
  const auto t0 = TimeUtil::GetCurrentTime();
  const core::api::ExecRpt rpt = NewExecRptFromOrder(order);
  const auto t1 = TimeUtil::GetCurrentTime();

  EXPECT_EQ(order.SerializeAsString(), before.SerializeAsString());
  EXPECT_TRUE(testing::IsVersion1UuidText(rpt.exec_id())) << rpt.exec_id();
  EXPECT_EQ(rpt.account_id(), "acc-1");
  EXPECT_EQ(rpt.account_name(), "主账户");
  EXPECT_EQ(rpt.strategy_id(), "st-1");
  EXPECT_EQ(rpt.cl_ord_id(), "cl-1");
  EXPECT_EQ(rpt.order_id(), "o-1");
  EXPECT_EQ(rpt.symbol(), "SHFE.rb2410");
  EXPECT_EQ(rpt.position_effect(), 2);
  EXPECT_EQ(rpt.side(), 2);
  EXPECT_EQ(rpt.price(), 3500.5);
  EXPECT_EQ(rpt.volume(), 7);
  EXPECT_EQ(rpt.ord_rej_reason(), 3);
  EXPECT_EQ(rpt.ord_rej_reason_detail(), "仓位不足");
  // These figures belong to a fill and have no source in the order, so a new report must leave
  // them at 0 for the caller.
  EXPECT_EQ(rpt.exec_type(), 0);
  EXPECT_EQ(rpt.amount(), 0);
  EXPECT_EQ(rpt.commission(), 0);
  EXPECT_EQ(rpt.cost(), 0);
  EXPECT_LE(t0, rpt.created_at());
  EXPECT_LE(rpt.created_at(), t1);

  // A second report on the same order needs an id of its own; the id belongs to the report, not to
  // the order.
  EXPECT_NE(NewExecRptFromOrder(order).exec_id(), rpt.exec_id());
}

}  // namespace
}  // namespace core::base
