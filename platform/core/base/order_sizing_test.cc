/*
 * Checks order sizing in two layers: the arithmetic that turns an order of each style into a
 * volume order, and the gateway wrapper that first fetches the instrument and the last price and
 * records a rejection on failure. Orders are built from an OrderSpec by MakeOrder, run against
 * small cash, position and instrument records, and read back field by field or as serialized
 * bytes. The larger tests are tables whose rows hold an input and the outcome expected of it. The
 * wrapper gets its market data from FakeMarket, which also counts look-ups, so a test can tell
 * that a plain volume order asks for nothing.
 */
#include "platform/core/base/order_sizing.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>

namespace core::base {
namespace {

using core::api::Cash;
using core::api::Order;
using core::api::Position;
using data::api::Instrument;

// A NaN fails every ordered comparison, so a check written as price <= 0 would let it through. The
// refusal rows feed it in as price, multiplier, net value, value, percent and target value.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Infinity is above 0, so it takes a check for finiteness to refuse it as a price or a value.
constexpr double kInf = std::numeric_limits<double>::infinity();

// sec_type sits in the nested info record, where SizingTerms::Of reads it; it decides whether
// sizes are cut to whole hundreds.
Instrument MakeInstrument(double multiplier, double margin_ratio, int32_t sec_type) {
  Instrument instrument;
  instrument.set_symbol("SHSE.600000");
  instrument.set_multiplier(multiplier);
  instrument.set_margin_ratio(margin_ratio);
  instrument.mutable_info()->set_sec_type(sec_type);
  return instrument;
}

// With multiplier and margin ratio both 1, a value is simply price times volume and the expected
// figures can be worked out by hand. As a stock it is sized in whole hundreds: 10000 at 10.5 gives
// 952.38, which becomes 900.
const Instrument kStock = MakeInstrument(1, 1, data::api::SecurityType_Stock);
// Same figures as kStock but without the hundreds rule, so a value of 1000 at a price of 20 gives
// exactly 50.
const Instrument kFuture = MakeInstrument(1, 1, data::api::SecurityType_Future);

// Sets just the net value, the base of the percent fields: an order worth 10000 against a net
// value of 100000 has a percent of 0.1.
Cash MakeCash(double nav) {
  Cash cash;
  cash.set_nav(nav);
  return cash;
}

// `today` is the part of `volume` that was opened today, not an addition to it. With 1050 held and
// 0 of today, the odd lot that a stock close adds is 50.
Position MakePosition(int64_t volume, int64_t today) {
  Position position;
  position.set_volume(volume);
  position.set_volume_today(today);
  return position;
}

// Lets a case name just the fields it needs through designated initializers, which must follow the
// declaration order here. By default the price is 0, so a case that leaves it out is sized at the
// current price.
struct OrderSpec {
  int32_t style = 1;
  int32_t effect = 1;
  int32_t side = 1;
  int32_t position_side = 0;
  int32_t order_type = 1;
  double price = 0;
  int64_t volume = 0;
  double value = 0;
  double percent = 0;
  int64_t target_volume = 0;
  double target_value = 0;
  double target_percent = 0;
};

// Writes each field, defaults included, so two orders built from equal specs can be compared by
// their serialized bytes.
Order MakeOrder(const OrderSpec& s) {
  Order order;
  order.set_symbol("SHSE.600000");
  order.set_order_style(s.style);
  order.set_position_effect(s.effect);
  order.set_side(s.side);
  order.set_position_side(s.position_side);
  order.set_order_type(s.order_type);
  order.set_price(s.price);
  order.set_volume(s.volume);
  order.set_value(s.value);
  order.set_percent(s.percent);
  order.set_target_volume(s.target_volume);
  order.set_target_value(s.target_value);
  order.set_target_percent(s.target_percent);
  return order;
}

// Sizing that succeeds: the written fields of each case.
TEST(AdjustOrderWithStyleTest, SizesEveryStyle) {
  // Input down to `instrument`, then the fields expected on the order. In the first row 10000 /
  // 10.5 = 952.38 is cut to 900 shares, worth 9450, or 0.0945 of the net value 100000. In the
  // second row 1050 are held, so the close adds the odd 50 and sells 950, which leaves 100.
  const struct {
    const char* name;
    OrderSpec order;
    // Counts when the order is a market order or has a price of 0. A market order of value 1000
    // carrying a price of 20 is still sized at 10 and gives 100; the limit order with the same
    // figures gives 50.
    double current_price;
    double nav;
    // An empty value is handed to the sizing as a null pointer, meaning nothing held.
    std::optional<Position> position;
    const Instrument* instrument;
    // The size of the trade, not of the holding after it. With 500 held, a target of 800 gives
    // 300; a target of 250 leaves a difference of 250, which the hundreds rule cuts to 200.
    int64_t volume;
    // Keeps the worth asked for, not that of the rounded volume: it stays 10000 although 900
    // shares at 10.5 come to 9450.
    double value;
    // The share traded. In the target percent row 1000 shares at 10 are worth 10000 against a net
    // value of 5000, so the held share counts as 1 instead of 2. Going down to 0.5 trades a share
    // of 0.5, worth 2500, and those 250 shares are cut to 200.
    double percent;
    // The holding aimed at. For style 4 it stays as requested even when rounding misses it: the
    // target remains 250 although selling 200 of 500 leaves 300.
    int64_t target_volume;
    double target_value;
    // Style 6 keeps the share it was given: the row that ends at 800 shares worth 8000 against a
    // net value of 5000 still expects 0.5, not 1.6.
    double target_percent;
    // Target styles overwrite the effect and side that came in: the row that goes from 500 to 800
    // passes 2 and 2 and expects 1 and 1. A target equal to the holding comes out as a close of
    // volume 0.
    int32_t effect;
    int32_t side;
    // For styles 1 to 3 this is derived: opening with a buy or closing with a sell gives 1,
    // opening with a sell gives 2. For target styles it is an input that decides the side, so
    // closing a holding of side 2 is a buy.
    int32_t position_side;
  } cases[] = {
      {"value, stock open at own limit price",
       {.style = 2, .effect = 1, .side = 1, .price = 10.5, .value = 10000},
       11,
       100000,
       std::nullopt,
       &kStock,
       900,
       10000,
       0.1,
       900,
       9450,
       0.0945,
       1,
       1,
       1},
      {"value, stock close, odd lot of 50 sellable",
       {.style = 2, .effect = 2, .side = 2, .price = 10.5, .value = 10000},
       11,
       100000,
       MakePosition(1050, 0),
       &kStock,
       950,
       10000,
       0.1,
       100,
       1050,
       0.0105,
       2,
       2,
       1},
      {"value, stock close, nothing odd",
       {.style = 2, .effect = 2, .side = 2, .price = 10.5, .value = 10000},
       11,
       100000,
       MakePosition(1000, 0),
       &kStock,
       900,
       10000,
       0.1,
       100,
       1050,
       0.0105,
       2,
       2,
       1},
      {"volume, priced at the current price for a market order",
       {.style = 1, .effect = 1, .side = 2, .order_type = 2, .price = 20, .volume = 30},
       10,
       1000,
       std::nullopt,
       &kFuture,
       30,
       300,
       0.3,
       30,
       300,
       0.3,
       1,
       2,
       2},
      {"value, market order priced at the current price",
       {.style = 2, .effect = 1, .side = 1, .order_type = 2, .price = 20, .value = 1000},
       10,
       1000,
       std::nullopt,
       &kFuture,
       100,
       1000,
       1,
       100,
       1000,
       1,
       1,
       1,
       1},
      {"value, limit order without a price uses the current price",
       {.style = 2, .effect = 1, .side = 1, .price = 0, .value = 1000},
       10,
       1000,
       std::nullopt,
       &kFuture,
       100,
       1000,
       1,
       100,
       1000,
       1,
       1,
       1,
       1},
      {"value, limit order with its own price",
       {.style = 2, .effect = 1, .side = 1, .price = 20, .value = 1000},
       10,
       1000,
       std::nullopt,
       &kFuture,
       50,
       1000,
       1,
       50,
       1000,
       1,
       1,
       1,
       1},
      {"percent of the net value",
       {.style = 3, .effect = 1, .side = 1, .price = 10, .percent = 0.25},
       10,
       40000,
       std::nullopt,
       &kStock,
       1000,
       10000,
       0.25,
       1000,
       10000,
       0.25,
       1,
       1,
       1},
      {"net value 0 gives shares of 0",
       {.style = 2, .effect = 1, .side = 1, .price = 10, .value = 1000},
       10,
       0,
       std::nullopt,
       &kFuture,
       100,
       1000,
       0,
       100,
       1000,
       0,
       1,
       1,
       1},
      {"target volume below the held volume closes",
       {.style = 4, .effect = 1, .side = 1, .position_side = 1, .price = 10, .target_volume = 250},
       10,
       100000,
       MakePosition(500, 0),
       &kStock,
       200,
       2000,
       0.02,
       250,
       2500,
       0.025,
       2,
       2,
       1},
      {"target volume above the held volume opens",
       {.style = 4, .effect = 2, .side = 2, .position_side = 1, .price = 10, .target_volume = 800},
       10,
       100000,
       MakePosition(500, 0),
       &kStock,
       300,
       3000,
       0.03,
       800,
       8000,
       0.08,
       1,
       1,
       1},
      {"target volume on a short position closes with a buy",
       {.style = 4, .position_side = 2, .price = 10, .target_volume = 0},
       10,
       100000,
       MakePosition(7, 7),
       &kFuture,
       7,
       70,
       0.0007,
       0,
       0,
       0,
       2,
       1,
       2},
      {"target volume equal to the held volume leaves nothing",
       {.style = 4, .position_side = 1, .price = 10, .target_volume = 500},
       10,
       100000,
       MakePosition(500, 0),
       &kStock,
       0,
       0,
       0,
       500,
       5000,
       0.05,
       2,
       2,
       1},
      {"target volume close never closes more than is held",
       {.style = 4, .position_side = 1, .price = 10, .target_volume = 49},
       10,
       100000,
       MakePosition(250, 51),
       &kStock,
       250,
       2500,
       0.025,
       49,
       490,
       0.0049,
       2,
       2,
       1},
      {"target value 0 closes the whole position whatever the hundreds rule gave",
       {.style = 5, .position_side = 1, .price = 10, .target_value = 0},
       10,
       5000,
       MakePosition(700, 0),
       &kStock,
       700,
       5000,
       1,
       0,
       0,
       0,
       2,
       2,
       1},
      {"target value above the held worth opens",
       {.style = 5, .position_side = 1, .price = 10, .target_value = 12000},
       10,
       100000,
       MakePosition(700, 0),
       &kStock,
       500,
       5000,
       0.05,
       1200,
       12000,
       0.12,
       1,
       1,
       1},
      {"target percent while the held worth exceeds the net value counts as 1",
       {.style = 6, .position_side = 1, .price = 10, .target_percent = 0.5},
       10,
       5000,
       MakePosition(1000, 0),
       &kStock,
       200,
       2500,
       0.5,
       800,
       8000,
       0.5,
       2,
       2,
       1},
      {"target percent 0 with a net value of 0 closes all",
       {.style = 6, .position_side = 1, .price = 10, .target_percent = 0},
       10,
       0,
       MakePosition(300, 0),
       &kStock,
       300,
       0,
       1,
       0,
       0,
       0,
       2,
       2,
       1},
      {"target percent above the current share opens",
       {.style = 6, .position_side = 2, .price = 10, .target_percent = 0.5},
       10,
       10000,
       MakePosition(250, 0),
       &kFuture,
       250,
       2500,
       0.25,
       500,
       5000,
       0.5,
       1,
       2,
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each row, because sizing writes into the order it is given.
    Order order = MakeOrder(c.order);
    const Cash cash = MakeCash(c.nav);
    const yv::Status status =
        AdjustOrderWithStyle(order, c.current_price, &cash, c.position ? &*c.position : nullptr, c.instrument);
    // ASSERT leaves the whole test function, so a refused row also stops the rows after it, while
    // a failed EXPECT below lets the loop go on.
    ASSERT_TRUE(status.ok()) << status.message();
    EXPECT_EQ(order.order_style(), 1);
    EXPECT_EQ(order.volume(), c.volume);
    // Shares such as 0.0945 have no exact binary form; this comparison allows a difference of a
    // few units in the last place.
    EXPECT_DOUBLE_EQ(order.value(), c.value);
    EXPECT_DOUBLE_EQ(order.percent(), c.percent);
    EXPECT_EQ(order.target_volume(), c.target_volume);
    EXPECT_DOUBLE_EQ(order.target_value(), c.target_value);
    EXPECT_DOUBLE_EQ(order.target_percent(), c.target_percent);
    EXPECT_EQ(order.position_effect(), c.effect);
    EXPECT_EQ(order.side(), c.side);
    EXPECT_EQ(order.position_side(), c.position_side);
  }
}

// An unknown style is not an error: the call succeeds and order_style alone changes, to 1.
TEST(AdjustOrderWithStyleTest, StylesOutsideOneToSixComputeNothing) {
  for (int32_t style : {0, -1, 7, 100}) {
    // The value 123 disagrees with 5 at a price of 10, which is 50, so a recomputed value would
    // show up in the comparison.
    Order order = MakeOrder({.style = style, .effect = 2, .side = 1, .price = 10, .volume = 5, .value = 123});
    const Cash cash = MakeCash(1000);
    ASSERT_TRUE(AdjustOrderWithStyle(order, 10, &cash, nullptr, &kStock).ok()) << style;
    Order want = MakeOrder({.style = 1, .effect = 2, .side = 1, .price = 10, .volume = 5, .value = 123});
    EXPECT_EQ(order.SerializeAsString(), want.SerializeAsString()) << style;
  }
}

// Every refusal leaves the order as it came and names the records in the error text.
TEST(AdjustOrderWithStyleTest, RefusesUnsoundInputWithoutTouchingTheOrder) {
  const Instrument zero_multiplier = MakeInstrument(0, 1, 1);
  const Instrument zero_margin = MakeInstrument(1, 0, 4);
  // Paired with a volume order, whose size is already given, to show that the multiplier is
  // checked even then.
  const Instrument nan_multiplier = MakeInstrument(kNaN, 1, 4);
  const struct {
    const char* name;
    OrderSpec order;
    // Has to be finite and above 0 even when the order brings its own price, as the first row
    // shows.
    double current_price;
    double nav;
    bool with_cash;
    const Instrument* instrument;
    // Rows that leave this out get an empty value and so a null position. The last row holds the
    // largest int64, far above kMaxSizedVolume, and is refused although its order is an ordinary
    // one.
    std::optional<Position> position;
  } cases[] = {
      {"current price 0 even with an own price", {.style = 2, .price = 10, .value = 100}, 0, 1000, true, &kStock},
      {"negative current price", {.style = 2, .value = 100}, -1, 1000, true, &kStock},
      {"NaN current price", {.style = 2, .value = 100}, kNaN, 1000, true, &kStock},
      {"infinite current price", {.style = 2, .value = 100}, kInf, 1000, true, &kStock},
      {"no cash", {.style = 2, .value = 100}, 10, 1000, false, &kStock},
      {"no instrument", {.style = 2, .value = 100}, 10, 1000, true, nullptr},
      {"negative limit price", {.style = 2, .price = -10, .value = 100}, 10, 1000, true, &kStock},
      {"NaN limit price", {.style = 2, .price = kNaN, .value = 100}, 10, 1000, true, &kStock},
      {"multiplier 0", {.style = 2, .value = 100}, 10, 1000, true, &zero_multiplier},
      {"margin ratio 0", {.style = 2, .value = 100}, 10, 1000, true, &zero_margin},
      {"NaN multiplier", {.style = 1, .volume = 1}, 10, 1000, true, &nan_multiplier},
      {"NaN net value", {.style = 2, .value = 100}, 10, kNaN, true, &kStock},
      {"NaN value", {.style = 2, .value = kNaN}, 10, 1000, true, &kStock},
      {"infinite value", {.style = 2, .value = kInf}, 10, 1000, true, &kStock},
      {"negative value", {.style = 2, .value = -100}, 10, 1000, true, &kStock},
      {"value beyond any volume", {.style = 2, .value = 1e30}, 10, 1000, true, &kStock},
      {"NaN percent", {.style = 3, .percent = kNaN}, 10, 1000, true, &kStock},
      {"negative percent", {.style = 3, .percent = -0.5}, 10, 1000, true, &kStock},
      {"negative volume", {.style = 1, .volume = -5}, 10, 1000, true, &kStock},
      {"negative target volume",
       {.style = 4, .position_side = 1, .target_volume = -100},
       10,
       1000,
       true,
       &kStock,
       MakePosition(100, 0)},
      {"huge target volume",
       {.style = 4, .position_side = 1, .target_volume = std::numeric_limits<int64_t>::max()},
       10,
       1000,
       true,
       &kStock},
      {"negative target value",
       {.style = 5, .position_side = 1, .target_value = -1},
       10,
       1000,
       true,
       &kStock,
       MakePosition(100, 0)},
      {"NaN target value", {.style = 5, .position_side = 1, .target_value = kNaN}, 10, 1000, true, &kStock},
      {"negative target percent", {.style = 6, .position_side = 1, .target_percent = -0.1}, 10, 1000, true, &kStock},
      {"target percent with net value 0 and nothing held",
       {.style = 6, .position_side = 1, .target_percent = 0.5},
       10,
       0,
       true,
       &kStock},
      {"target percent on a negative net value",
       {.style = 6, .position_side = 1, .target_percent = 0.5},
       10,
       -1000,
       true,
       &kFuture},
      {"held volume beyond range",
       {.style = 2, .value = 100},
       10,
       1000,
       true,
       &kStock,
       MakePosition(std::numeric_limits<int64_t>::max(), 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Order order = MakeOrder(c.order);
    // Taken before the call, since the order is sized in place and nothing else remembers how it
    // came in.
    const Order before = order;
    const Cash cash = MakeCash(c.nav);
    const yv::Status status = AdjustOrderWithStyle(order, c.current_price, c.with_cash ? &cash : nullptr,
                                                   c.position ? &*c.position : nullptr, c.instrument);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.message().starts_with("failed to adjust order by its style: order=")) << status.message();
    // Bytes are compared because some rows carry a NaN, which does not equal itself as a number
    // but has the same bytes in both copies.
    EXPECT_EQ(order.SerializeAsString(), before.SerializeAsString());
  }
}

TEST(AdjustOrderWithStyleTest, ErrorTextPrintsEachRecordOnOneLine) {
  Order order;
  order.set_symbol("SHSE.600000");
  // Text outside ASCII has to appear in the message as it is, not as escape sequences.
  order.set_account_name("账户");
  order.set_order_style(2);
  // The negative value is what brings about the refusal whose text is compared.
  order.set_value(-1);
  const Cash cash = MakeCash(1000);
  // Has no symbol, so the message shows just the two figures that are set.
  Instrument instrument;
  instrument.set_multiplier(1);
  instrument.set_margin_ratio(0.5);

  yv::Status status = AdjustOrderWithStyle(order, 10.25, &cash, nullptr, &instrument);
  EXPECT_EQ(status.message(),
            "failed to adjust order by its style: order=account_name: \"账户\" symbol: \"SHSE.600000\" "
            "order_style: 2 value: -1, currentPrice=10.25, cash=nav: 1000, instrument=multiplier: 1 "
            "margin_ratio: 0.5");
  // The order can be used again because the refusal above left it unchanged. The missing records
  // must be printed without being read.
  status = AdjustOrderWithStyle(order, 0, nullptr, nullptr, nullptr);
  EXPECT_TRUE(status.message().ends_with(", currentPrice=0, cash=<nil>, instrument=<nil>")) << status.message();
  // The message spells it NaN, unlike the lower-case nan of C formatting.
  status = AdjustOrderWithStyle(order, kNaN, &cash, nullptr, &instrument);
  EXPECT_NE(status.message().find("currentPrice=NaN,"), std::string::npos) << status.message();
}

// Fakes of the two market look-ups that count their calls.
struct FakeMarket {
  // The transparent comparator std::less<> lets find take the string_view of a look-up without
  // building a std::string.
  std::map<std::string, std::shared_ptr<const Instrument>, std::less<>> instruments;
  std::map<std::string, std::shared_ptr<const data::api::Tick>, std::less<>> ticks;
  int instrument_calls = 0;
  int tick_calls = 0;

  // The returned function points back to this object for its map and counter, so the FakeMarket
  // must outlive it.
  InstrumentLookup Instruments() {
    return [this](std::string_view symbol) -> std::shared_ptr<const Instrument> {
      // Counted before the search, so a look-up that finds nothing counts too.
      ++instrument_calls;
      auto it = instruments.find(symbol);
      return it == instruments.end() ? nullptr : it->second;
    };
  }
  LastTickLookup Ticks() {
    return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Tick> {
      ++tick_calls;
      auto it = ticks.find(symbol);
      return it == ticks.end() ? nullptr : it->second;
    };
  }
  // The test price 10.5 is exact in a float, so it is still 10.5 when sizing calculates in double.
  void AddTick(const std::string& symbol, float price) {
    auto tick = std::make_shared<data::api::Tick>();
    tick->set_symbol(symbol);
    tick->set_price(price);
    ticks[symbol] = tick;
  }
};

// Separates two kinds of rejection: reason 999 when no size could be worked out, reason 7 when the
// size is not above 0. A value of 50 at 10.5 is under 5 shares, cut to 0, and gets 7; a target of
// 500 with 500 held also gives 0 but is accepted with nothing to trade.
TEST(AdjustOrderWithStyleUtilTest, RejectsWithTheReasonOfEachFailure) {
  const std::string kPrefix = "根据OrderStyle计算委托量失败: ";
  const struct {
    const char* name;
    OrderSpec order;
    bool instrument;
    // Empty means no tick at all, which fails at the look-up; 0 means a tick with an unusable
    // price, which fails later in the sizing and brings that error's text.
    std::optional<float> tick;
    SizingOutcome want;
    int32_t reason;            // 0: not rejected
    std::string detail_start;  // of a rejection
    // Style 1 alone expects 0. Style 0 computes nothing, yet it goes through the look-ups and
    // expects 1.
    int instrument_calls;
  } cases[] = {
      {"volume order of 0 is not looked up",
       {.style = 1, .volume = 0},
       true,
       10.5f,
       {false, false},
       7,
       "委托量不正确",
       0},
      {"negative volume", {.style = 1, .volume = -3}, true, 10.5f, {false, false}, 7, "委托量不正确", 0},
      {"volume order passes without look-ups",
       {.style = 1, .volume = 100},
       false,
       std::nullopt,
       {true, false},
       0,
       "",
       0},
      {"unknown instrument",
       {.style = 2, .value = 10000},
       false,
       10.5f,
       {false, false},
       999,
       kPrefix + "查询symbol的Instrument失败",
       1},
      {"no last price",
       {.style = 2, .value = 10000},
       true,
       std::nullopt,
       {false, false},
       999,
       kPrefix + "查询symbol的当前价失败",
       1},
      {"last price 0",
       {.style = 2, .value = 10000},
       true,
       0.0f,
       {false, false},
       999,
       kPrefix + "failed to adjust order by its style: ",
       1},
      {"sized", {.style = 2, .value = 10000}, true, 10.5f, {true, false}, 0, "", 1},
      {"sized to 0", {.style = 2, .value = 50}, true, 10.5f, {false, false}, 7, "委托量不正确", 1},
      {"target already met",
       {.style = 4, .position_side = 1, .target_volume = 500},
       true,
       10.5f,
       {true, true},
       0,
       "",
       1},
      {"style 0 with volume 0 after look-ups",
       {.style = 0, .volume = 0},
       true,
       10.5f,
       {false, false},
       7,
       "委托量不正确",
       1},
      {"style 0 with a volume", {.style = 0, .volume = 300}, true, 10.5f, {true, false}, 0, "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeMarket market;
    if (c.instrument) market.instruments["SHSE.600000"] = std::make_shared<Instrument>(kStock);
    if (c.tick) market.AddTick("SHSE.600000", *c.tick);
    Order order = MakeOrder(c.order);
    const Cash cash = MakeCash(100000);
    // The row whose target is already met depends on exactly 500 being held.
    const Position position = MakePosition(500, 0);
    const SizingOutcome got = AdjustOrderWithStyleUtil(order, &position, &cash, market.Instruments(), market.Ticks());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(market.instrument_calls, c.instrument_calls);
    if (c.reason != 0) {
      EXPECT_EQ(order.status(), core::api::OrderStatus_Rejected);
      EXPECT_EQ(order.ord_rej_reason(), c.reason);
      // Compared by its start, because a sizing error goes on to print the records.
      EXPECT_TRUE(order.ord_rej_reason_detail().starts_with(c.detail_start)) << order.ord_rej_reason_detail();
    } else {
      // An accepted order must carry no trace of a rejection, and that includes the one with
      // nothing to trade.
      EXPECT_EQ(order.status(), 0);
      EXPECT_EQ(order.ord_rej_reason(), 0);
      EXPECT_EQ(order.ord_rej_reason_detail(), "");
    }
  }
}

TEST(AdjustOrderWithStyleUtilTest, SizesAtTheTickPriceAndMakesAVolumeOrder) {
  FakeMarket market;
  market.instruments["SHSE.600000"] = std::make_shared<Instrument>(kStock);
  market.AddTick("SHSE.600000", 10.5f);
  // A market order without a price, so the tick's 10.5 is what sizes it: 10000 / 10.5 = 952.38,
  // cut to 900.
  Order order = MakeOrder({.style = 2, .effect = 1, .side = 1, .order_type = 2, .value = 10000});
  const Cash cash = MakeCash(100000);
  EXPECT_EQ(AdjustOrderWithStyleUtil(order, nullptr, &cash, market.Instruments(), market.Ticks()),
            (SizingOutcome{true, false}));
  EXPECT_EQ(order.volume(), 900);
  EXPECT_EQ(order.order_style(), 1);
  // The order came with position_side 0; the 1 follows from opening with a buy.
  EXPECT_EQ(order.position_side(), 1);

  // No cash record: a sizing failure, not a crash.
  Order no_cash = MakeOrder({.style = 2, .value = 10000});
  // The instrument and the tick are both found here, so the failure comes from the sizing step and
  // carries its text.
  EXPECT_EQ(AdjustOrderWithStyleUtil(no_cash, nullptr, nullptr, market.Instruments(), market.Ticks()),
            (SizingOutcome{false, false}));
  EXPECT_EQ(no_cash.ord_rej_reason(), 999);
  EXPECT_NE(no_cash.ord_rej_reason_detail().find("cash=<nil>"), std::string::npos);

  // Empty look-ups find nothing.
  Order no_lookups = MakeOrder({.style = 3, .percent = 0.1});
  // With both look-ups empty the instrument is the cause reported, as it is needed before the
  // price.
  EXPECT_EQ(AdjustOrderWithStyleUtil(no_lookups, nullptr, &cash, nullptr, nullptr), (SizingOutcome{false, false}));
  EXPECT_EQ(no_lookups.ord_rej_reason_detail(), "根据OrderStyle计算委托量失败: 查询symbol的Instrument失败");
}

}  // namespace
}  // namespace core::base
