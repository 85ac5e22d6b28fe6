/*
 * Runs a table of cases through PositionCloses and checks the closing orders it derives from a
 * held position, the volume that working closes already cover, and the market's trade_n.
 * MakePosition turns a row's short description into a full Position, and the loop reduces the
 * answered orders to pairs of effect and volume. The pairs are compared as a sequence, so the
 * earlier part being closed before today's part is under test as well as the volumes. Account,
 * symbol, side, type and style are checked on the orders themselves.
 */
#include "platform/tradegw/serv/position_closes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace yv::tradegw {
namespace {

// The defaults describe a side 1 position on SHFE, so that a row names just what matters to it.
struct Held {
  std::string symbol = "SHFE.rb2705";
  int32_t side = 1;
  int64_t volume = 0;
  int64_t today = 0;
  int64_t available = -1;        // -1: the volume
  int64_t available_today = -1;  // -1: today's volume
};

core::api::Position MakePosition(const Held& h) {
  core::api::Position position;
  position.set_account_id("a1");
  position.set_account_name("one");
  position.set_symbol(h.symbol);
  position.set_side(h.side);
  position.set_volume(h.volume);
  position.set_volume_today(h.today);
  // A negative value means "not given", which leaves 0 free as a real setting: the row with the
  // broker's frozen volume sets available to 0 and gets 0, not the held volume.
  position.set_available(h.available < 0 ? h.volume : h.available);
  position.set_available_today(h.available_today < 0 ? h.today : h.available_today);
  return position;
}

struct Close {
  int32_t effect;
  int64_t volume;
  friend bool operator==(const Close&, const Close&) = default;
};

// gtest prints a failed comparison through this operator; it must stay in the namespace of Close
// to be found.
std::ostream& operator<<(std::ostream& out, const Close& c) { return out << "{" << c.effect << "," << c.volume << "}"; }

TEST(PositionClosesTest, ClosesWhatNoWorkingCloseCovers) {
  constexpr int32_t kClose = core::api::PositionEffect_Close;
  constexpr int32_t kToday = core::api::PositionEffect_CloseToday;
  constexpr int32_t kYesterday = core::api::PositionEffect_CloseYesterday;
  const struct {
    const char* name;
    Held held;
    // Example for the plain close: of 6 held, 3 are today's, so 3 are earlier. A working close of
    // 4 takes those 3 and then 1 of today's, which leaves one CloseToday of 2.
    core::base::WorkingCloses covered;
    // Designated initialisers must follow the order of declaration, so moving a field here means
    // reordering it in the rows.
    int32_t trade_n = 0;
    std::vector<Close> closes;
  } cases[] = {
      {.name = "SHFE, both parts, nothing working",
       .held = {.volume = 5, .today = 2},
       .closes = {{kYesterday, 3}, {kToday, 2}}},
      {.name = "SHFE, today's part only", .held = {.volume = 5, .today = 0}, .closes = {{kYesterday, 5}}},
      {.name = "SHFE, all covered by an earlier close-all",
       .held = {.volume = 6, .today = 3},
       .covered = {.today = 3, .yesterday = 3},
       .closes = {}},
      {.name = "SHFE, all covered, the broker's frozen volume reported",
       .held = {.volume = 6, .today = 3, .available = 0, .available_today = 0},
       .covered = {.today = 3, .yesterday = 3},
       .closes = {}},
      {.name = "SHFE, today's part covered",
       .held = {.volume = 6, .today = 3},
       .covered = {.today = 3},
       .closes = {{kYesterday, 3}}},
      {.name = "SHFE, part of the earlier part covered",
       .held = {.volume = 6, .today = 3, .available = 5},
       .covered = {.yesterday = 1},
       .closes = {{kYesterday, 2}, {kToday, 3}}},
      {.name = "SHFE, a plain close covers the earlier part first",
       .held = {.volume = 6, .today = 3},
       .covered = {.close = 4},
       .closes = {{kToday, 2}}},
      {.name = "SHFE, less available than held",
       .held = {.volume = 6, .today = 3, .available = 2, .available_today = 1},
       .closes = {{kYesterday, 1}, {kToday, 1}}},
      {.name = "another exchange, nothing working",
       .held = {.symbol = "DCE.m2409", .side = 2, .volume = 6},
       .closes = {{kClose, 6}}},
      {.name = "another exchange, partly covered",
       .held = {.symbol = "DCE.m2409", .volume = 6},
       .covered = {.close = 2, .today = 1},
       .closes = {{kClose, 3}}},
      {.name = "another exchange, all covered",
       .held = {.symbol = "DCE.m2409", .volume = 6},
       .covered = {.close = 6},
       .closes = {}},
      {.name = "more working than held",
       .held = {.symbol = "DCE.m2409", .volume = 6},
       .covered = {.close = 9},
       .closes = {}},
      {.name = "T+N market closes yesterday's",
       .held = {.symbol = "SHSE.600000", .volume = 600, .available = 400},
       .trade_n = 1,
       .closes = {{kYesterday, 400}}},
      {.name = "T+N market, a working sell",
       .held = {.symbol = "SHSE.600000", .volume = 600, .available = 400},
       .covered = {.yesterday = 300},
       .trade_n = 1,
       .closes = {{kYesterday, 300}}},
      {.name = "a symbol without exchange", .held = {.symbol = "rb2705", .volume = 6}, .closes = {}},
  };
  for (const auto& c : cases) {
    const core::api::Position position = MakePosition(c.held);
    std::vector<Close> got;
    for (const core::api::Order& order : PositionCloses(position, c.covered, c.trade_n)) {
      got.push_back({order.position_effect(), order.volume()});
      EXPECT_EQ(order.symbol(), c.held.symbol) << c.name;
      EXPECT_EQ(order.account_id(), "a1") << c.name;
      // A close trades against the position: side 1 is closed with side 2, and side 2 with side 1.
      EXPECT_EQ(order.side(), c.held.side == 1 ? 2 : 1) << c.name;
      EXPECT_EQ(order.order_type(), core::api::OrderType_Market) << c.name;
      EXPECT_EQ(order.order_style(), core::api::OrderStyle_Volume) << c.name;
      EXPECT_FALSE(order.cl_ord_id().empty()) << c.name;
    }
    // In a row with empty closes this is the check that counts, since the loop above has no order
    // to look at.
    EXPECT_EQ(got, c.closes) << c.name;
  }
}

}  // namespace
}  // namespace yv::tradegw
