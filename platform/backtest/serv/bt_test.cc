/*
 * Drives the backtest engine through its public calls and compares answers, records and error
 * texts with figures worked out by hand. A test puts daily bars into the fixture's map, builds an
 * engine, opens a backtest with Start, places orders, closes days with EOD and reads the stored
 * orders, logs and daily points from Finish. Bars are asked for when the first order for a symbol
 * arrives and are then kept for that backtest, so they have to be in the map by that moment. The
 * fixture also holds the manual clock, the list of announced results and the counters of provider
 * asks and sleeps that tests share across engines.
 */
#include "platform/backtest/serv/bt.h"

#include "platform/backtest/serv/bt_test_fixture.h"

namespace yv::backtest {
namespace {

using namespace bt_fixture;

// --- Start -------------------------------------------------------------------------------------------------

TEST_F(BTTest, StartRefusesBadRequestsAndRegistersNothing) {
  // A limit of 400 days makes the "too long" case fail: from 2024-01-01 to 2025-06-01 is 517 days.
  // The shorter default request stays below it, so the other cases reach the check they aim at.
  MakeEngine(BTOptions{.max_span_days = 400});
  // Each case spoils one valid request and names the exact text expected. NaN compares false with
  // everything, so it gets the "<= 0" text only while the engine's test is one that NaN fails;
  // infinity passes that test and has to be caught by the separate finite check.
  struct Case {
    const char* label;
    std::function<void(BacktestReq&)> change;
    std::string error;
  } cases[] = {
      {"zero cash", [](BacktestReq& r) { r.set_initial_cash(0); }, "initial cash <= 0"},
      {"negative cash", [](BacktestReq& r) { r.set_initial_cash(-5); }, "initial cash <= 0"},
      {"NaN cash", [](BacktestReq& r) { r.set_initial_cash(std::nan("")); }, "initial cash <= 0"},
      {"infinite cash", [](BacktestReq& r) { r.set_initial_cash(INFINITY); }, "initial cash is not a finite number"},
      {"cash checked first",
       [](BacktestReq& r) {
         // Two fields are wrong at once, and the answer names the cash. This pins the order of the
         // checks, which callers see through the text.
         r.set_initial_cash(0);
         r.clear_strategy_id();
       },
       "initial cash <= 0"},
      {"no strategy", [](BacktestReq& r) { r.clear_strategy_id(); }, "strategy ID is empty"},
      {"no start", [](BacktestReq& r) { r.clear_start_time(); }, "backtest start_time is missing or invalid"},
      {"no end", [](BacktestReq& r) { r.clear_end_time(); }, "backtest end_time is missing or invalid"},
      {"bad nanos", [](BacktestReq& r) { r.mutable_end_time()->set_nanos(1000000000); },
       "backtest end_time is missing or invalid"},
      {"end before start", [](BacktestReq& r) { *r.mutable_end_time() = At("2023-12-29"); },
       "backtest end_time is before its start_time"},
      {"too long", [](BacktestReq& r) { *r.mutable_end_time() = At("2025-06-01"); },
       "backtest period longer than 400 days"},
      {"NaN commission", [](BacktestReq& r) { r.set_commission_ratio(std::nan("")); },
       "commission_ratio is not a finite number"},
      {"infinite slippage", [](BacktestReq& r) { r.set_slippage_ratio(-INFINITY); },
       "slippage_ratio is not a finite number"},
      {"NaN position cost",
       [](BacktestReq& r) { *r.add_initial_positions() = MakePosition(kStock, 1, 100, 0, 10, std::nan("")); },
       "initial position SHSE.600000: cost is not a finite number"},
  };
  for (const Case& c : cases) {
    // A fresh request per case keeps one case's damage out of the next.
    BacktestReq req = Request();
    c.change(req);
    auto started = bt_->Start(req);
    // Has to be an ASSERT: the next line reads the error text, which means nothing if Start
    // succeeded.
    ASSERT_FALSE(started.ok()) << c.label;
    EXPECT_EQ(started.status().message(), c.error) << c.label;
  }
  // Checked after all the cases: a refusal must come before the backtest is registered or
  // announced, otherwise a failed Start would leave an entry that no caller has an ID for.
  EXPECT_EQ(bt_->RunningCount(), 0u);
  EXPECT_TRUE(announced_.empty());
}

// Follows one request from Start to its first fill: the opening cash, the announced copy of the
// request, and the opening positions proved live by closing part of one.
TEST_F(BTTest, StartOpensCashPositionsAndAnnounces) {
  MakeEngine();
  BacktestReq req = Request();
  // Zero is replaced by 1, a full fill, and the replacement shows in the announced request checked
  // below.
  req.set_transaction_ratio(0);
  // Has no effect on Start itself; the value travels to the bar provider and is checked there once
  // the first load has run.
  req.set_adjust(-1);
  // Two entries under one key: the later is live, both costs count.
  *req.add_initial_positions() = MakePosition(kStock, 1, 100, 0, 10, 1000);
  *req.add_initial_positions() = MakePosition(kStock, 1, 200, 0, 10, 2000);
  *req.add_initial_positions() = MakePosition(kFuture, 2, 3, 0, 3000, 9000);
  *req.add_orders() = MakeOrder(kStock, 1, 1, 100, 10, At(kMon));
  auto started = bt_->Start(req);
  ASSERT_TRUE(started.ok()) << started.status().message();
  EXPECT_EQ(started->backtest_id.size(), 36u);
  const Cash& cash = started->cash;
  EXPECT_EQ(cash.account_id(), "s1");
  // The costs of all three entries are added to the initial cash: 1000 + 2000 + 9000 = 12000. The
  // entry replaced under its key still counts here, although it is no longer a live position.
  EXPECT_EQ(cash.cum_inout(), 1000000 + 12000);
  EXPECT_EQ(cash.nav(), 1012000);
  // The opening positions' cost goes into cum_inout and nav but not into available, and frozen
  // starts at 0 even though positions are held.
  EXPECT_EQ(cash.available(), 1000000);
  EXPECT_EQ(cash.frozen(), 0);
  EXPECT_TRUE(MessageDifferencer::Equals(cash.created_at(), req.start_time()));
  EXPECT_EQ(started->indicator.account_id(), "s1");

  ASSERT_EQ(announced_.size(), 1u);
  const BacktestRes& res = announced_[0];
  EXPECT_EQ(res.backtest_id(), started->backtest_id);
  EXPECT_EQ(res.request().transaction_ratio(), 1);  // rewritten in the request
  EXPECT_EQ(res.request().orders_size(), 1);        // carried, not placed
  EXPECT_EQ(res.progress().progress(), 0);
  // Progress is stamped in backtest time, the request's start, while created_at and updated_at of
  // the result come from the engine's clock.
  EXPECT_TRUE(MessageDifferencer::Equals(res.progress().updated_at(), req.start_time()));
  EXPECT_TRUE(res.has_created_at());
  EXPECT_TRUE(MessageDifferencer::Equals(res.created_at(), res.updated_at()));

  // The opening positions are live: a close of the stock moves the later entry.
  Order close = MakeOrder(kStock, 2, 2, 100, 10, At(kMon, "10:00:00"));
  // Added after Start on purpose: the series is loaded by the first order of the symbol, so the
  // bar is still in time.
  AddBar(kStock, kMon, 10, 10);
  PlacedOrder placed = Place(started->backtest_id, close);
  ASSERT_TRUE(placed.accepted) << close.ord_rej_reason_detail();
  // The later entry holds 200, and closing 100 leaves 100. Had the first entry of 100 stayed live,
  // the answer would be 0; had both been merged, 200.
  EXPECT_EQ(placed.position->volume(), 100);
  EXPECT_EQ(asks_[kStock], 1);
  EXPECT_EQ(last_adjust_, -1);

  // Ratios above 0 and up to 1 pass through unchanged; the next loop shows that values on either
  // side of that range become 1 instead of refusing the request.
  for (const double ratio : {0.5, 1.0}) {
    BacktestReq r = Request();
    r.set_transaction_ratio(ratio);
    StartOk(r);
    EXPECT_EQ(announced_.back().request().transaction_ratio(), ratio);
  }
  for (const double ratio : {-0.5, 1.5}) {
    BacktestReq r = Request();
    r.set_transaction_ratio(ratio);
    StartOk(r);
    EXPECT_EQ(announced_.back().request().transaction_ratio(), 1);
  }
}

// --- validation --------------------------------------------------------------------------------------------

TEST_F(BTTest, ValidationStepsAndTexts) {
  // Every symbol used below except the unknown one gets a bar on the order's day, so a refusal
  // comes from the rule under test and not from a missing price.
  AddBar(kStock, kMon, 10, 10);
  AddBar(kFund, kMon, 10, 10);
  AddBar(kFuture, kMon, 3000, 3000);
  AddBar(kOption, kMon, 1, 1);
  // One row per rule. Two rows sit at the margin limit with 1000000 available: 100100 stock at 10
  // needs 1001000 and is refused, while 333 futures at 3000 need 333 x 3000 x 10 x 0.1 = 999000
  // and pass because the margin uses the contract's ratio.
  struct Case {
    const char* label;
    // Not const in effect: placing the order writes status, reason and account into this very
    // object, and the checks read them from here.
    Order order;
    int32_t reason;  // 0: accepted
    std::string detail;
    // Starts with the side and the effect in words around a slash. A value outside the known ones
    // leaves its half empty, so side 3 gives a text that begins with the slash. Volume 0 is the
    // one refusal here that writes no line.
    std::string log;  // the WARN line, empty when none
  } cases[] = {
      {"unknown symbol", MakeOrder("SHSE.999999", 1, 1, 100, 10, At(kMon)), 6, "委托代码不正确",
       "买入/开仓 SHSE.999999 数量=100, 价格=10.000: 委托代码不正确"},
      {"side outside buy and sell", MakeOrder(kStock, 3, 1, 100, 10, At(kMon)), 999, "委托方向不正确: side=3",
       "/开仓 SHSE.600000 数量=100, 价格=10.000: 委托方向不正确: side=3"},
      {"effect outside 1..4", MakeOrder(kStock, 1, 5, 100, 10, At(kMon)), 999, "开平标志不正确: position_effect=5",
       "买入/ SHSE.600000 数量=100, 价格=10.000: 开平标志不正确: position_effect=5"},
      {"volume 0", MakeOrder(kStock, 1, 1, 0, 10, At(kMon)), 7, "委托量不正确", ""},
      {"stock in odd lots", MakeOrder(kStock, 1, 1, 150, 10, At(kMon)), 7, "委托量不正确",
       "买入/开仓 SHSE.600000 数量=150, 价格=10.000: 委托量不正确"},
      {"stock in hundreds", MakeOrder(kStock, 1, 1, 200, 10, At(kMon)), 0, "", ""},
      {"fund keeps odd lots", MakeOrder(kFund, 1, 1, 150, 10, At(kMon)), 0, "", ""},
      {"option above 10", MakeOrder(kOption, 1, 1, 11, 1, At(kMon)), 7, "委托量不正确",
       "买入/开仓 SHSE.10004000 数量=11, 价格=1.000: 委托量不正确"},
      {"option of 10", MakeOrder(kOption, 1, 1, 10, 1, At(kMon)), 0, "", ""},
      {"future of 7", MakeOrder(kFuture, 2, 1, 7, 3000, At(kMon)), 0, "", ""},
      {"negative price", MakeOrder(kStock, 1, 1, 100, -1, At(kMon)), 8, "委托价不正确",
       "买入/开仓 SHSE.600000 数量=100, 价格=-1.000: 委托价不正确"},
      {"close without position", MakeOrder(kStock, 2, 2, 100, 10, At(kMon)), 3, "仓位不足 可用=0",
       "卖出/平仓 SHSE.600000 数量=100, 价格=10.000: 仓位不足 可用=0"},
      {"margin above available", MakeOrder(kStock, 1, 1, 100100, 10, At(kMon)), 2, "资金不足 可用=1000000.000",
       "买入/开仓 SHSE.600000 数量=100100, 价格=10.000: 资金不足 可用=1000000.000"},
      {"margin of a future at its ratio", MakeOrder(kFuture, 1, 1, 333, 3000, At(kMon)), 0, "", ""},
  };
  for (Case& c : cases) {
    // A new engine and backtest for each row, so that cash or positions left by an accepted order
    // cannot change the next row's outcome.
    MakeEngine();
    const std::string id = StartOk(Request());
    PlacedOrder placed = Place(id, c.order);
    // Finish is used here as the way to read what was stored: the kept orders and the log lines.
    auto finished = bt_->Finish(id);
    ASSERT_TRUE(finished.ok()) << c.label;
    const std::vector<core::api::Log> logs = finished->DecodedLogs();
    if (c.reason == 0) {
      EXPECT_TRUE(placed.accepted) << c.label << ": " << c.order.ord_rej_reason_detail();
      EXPECT_EQ(c.order.status(), 3) << c.label;
      EXPECT_EQ(finished->DecodedOrders().size(), 1u) << c.label;
      // Two lines are the frame of every finished backtest, one for the start and one for the end;
      // an accepted order adds none.
      EXPECT_EQ(logs.size(), 2u) << c.label;
      continue;
    }
    EXPECT_FALSE(placed.accepted) << c.label;
    // A refusal must not hand out cash figures, so a caller has to test accepted before reading
    // them.
    EXPECT_FALSE(placed.cash.has_value()) << c.label;
    EXPECT_EQ(c.order.status(), 8) << c.label;
    EXPECT_EQ(c.order.ord_rej_reason(), c.reason) << c.label;
    EXPECT_EQ(c.order.ord_rej_reason_detail(), c.detail) << c.label;
    // A refused order is stamped with its own creation time, not with the clock, which keeps the
    // result in backtest time.
    EXPECT_TRUE(MessageDifferencer::Equals(c.order.updated_at(), c.order.created_at())) << c.label;
    EXPECT_EQ(c.order.account_id(), "s1") << c.label;
    // Refused orders are not among the stored orders; apart from the answer, the WARN line is
    // their trace.
    EXPECT_TRUE(finished->DecodedOrders().empty()) << c.label;
    if (c.log.empty()) {
      EXPECT_EQ(logs.size(), 2u) << c.label;
    } else {
      // The WARN line lands between the start and end lines, hence index 1.
      ASSERT_EQ(logs.size(), 3u) << c.label;
      EXPECT_EQ(logs[1].level(), "WARN") << c.label;
      EXPECT_EQ(logs[1].msg(), c.log) << c.label;
      EXPECT_TRUE(MessageDifferencer::Equals(logs[1].created_at(), c.order.created_at())) << c.label;
    }
  }
}

TEST_F(BTTest, PricingFromBars) {
  // Every open and close has a different value, so the price an order receives tells which bar and
  // which side of it was used.
  AddBar(kUnit, kMon, 10, 11);
  AddBar(kUnit, kTue, 12, 13);
  AddBar(kUnit, kWed, 14, 15);
  MakeEngine();
  const std::string id = StartOk(Request());
  struct Case {
    const char* label;
    Timestamp created;
    double price;
  } cases[] = {
      {"at a bar's begin: that bar's open", At(kTue, "00:00:00"), 12},
      {"within a day: the next bar's open", At(kTue, "10:00:00"), 14},
      {"after every bar: the last close", At(kThu, "10:00:00"), 15},
  };
  for (const Case& c : cases) {
    // Price 0 marks the order as unpriced and makes the engine take one from the bars. For Tuesday
    // 10:00, Tuesday's bar has already begun at 00:00, so Wednesday's open 14 is next.
    Order o = MakeOrder(kUnit, 1, 1, 1, 0, c.created);
    Place(id, o);
    EXPECT_EQ(o.price(), c.price) << c.label;
    EXPECT_EQ(o.status(), 3) << c.label;
  }
  // Without bars the order stays unpriced and the style adjustment refuses it.
  Order o = MakeOrder(kStock, 1, 1, 100, 0, At(kMon));
  Place(id, o);
  EXPECT_EQ(o.ord_rej_reason(), 999);
  // rfind with start position 0 can match at the very beginning only, so this tests the prefix.
  // The rest of the text depends on the order's contents and is left open.
  EXPECT_EQ(o.ord_rej_reason_detail().rfind("failed to adjust order by its style: order=", 0), 0u)
      << o.ord_rej_reason_detail();
}

// The bars' single-precision prices are taken as the decimals they stand for: an order priced from a bar of
// 10.46 fills at 10.46 (not at 10.460000038146973), and its figures follow from that price.
TEST_F(BTTest, PricesFromBarsCarryNoBinaryNoise) {
  struct Case {
    const char* day;
    // Kept in single precision like the bar's own field, so the bar receives the rounded value
    // that the engine has to turn back into the decimal.
    float open;
    double price;
  } cases[] = {{kMon, 10.46f, 10.46}, {kTue, 9.85f, 9.85}, {kWed, 3.52f, 3.52}, {kThu, 0.1f, 0.1}};
  for (const Case& c : cases) AddBar(kUnit, c.day, c.open, c.open);
  MakeEngine();
  const std::string id = StartOk(Request());
  for (const Case& c : cases) {
    // Midnight is the begin of that day's bar, so each order takes the open of its own day.
    Order o = MakeOrder(kUnit, 1, 1, 300, 0, At(c.day, "00:00:00"));
    PlacedOrder placed = Place(id, o);
    ASSERT_TRUE(placed.accepted) << o.ord_rej_reason_detail();
    // Exact equality is intended. A plain widening of the float would be off by about 4e-8 for
    // 10.46, which a tolerance could hide.
    EXPECT_EQ(o.price(), c.price) << c.day;
    EXPECT_EQ(o.filled_vwap(), c.price) << c.day;
    EXPECT_DOUBLE_EQ(o.filled_amount(), 300 * c.price) << c.day;
  }
}

// Unpriced orders dated anywhere around the day the engine stands on (before it, on it, after it, past the
// last bar) take the open of the first bar that begins at or after them, else the last close.
TEST_F(BTTest, PricingFromBarsAroundTheCurrentDay) {
  std::vector<std::pair<Timestamp, float>> bars;  // begin and open of each bar, ascending
  // Eighteen days from Monday 2024-01-01 without weekends give 14 bars, the last on Thursday the
  // 18th. The gaps matter: an order dated on a Saturday has to reach Monday's bar.
  for (int day = 0; day < 18; ++day) {
    const Timestamp bob =
        TimeUtil::SecondsToTimestamp(TimeUtil::TimestampToSeconds(At(kMon, "00:00:00")) + int64_t{86400} * day);
    if (!IsWeekday(FromTimestamp(bob))) continue;
    // The open is 10 plus the day's offset, and the close lies 0.5 above it, so no open equals any
    // close and each price points to one bar.
    const float open = 10.0f + static_cast<float>(day);
    data::api::Bar bar;
    bar.set_open(open);
    bar.set_close(open + 0.5f);
    *bar.mutable_bob() = bob;
    bars_[kUnit].push_back(bar);
    bars.emplace_back(bob, open);
  }
  MakeEngine();
  // The Friday end is replaced on the next line by one hour after the last bar begins, so the
  // loaded range covers the whole series.
  BacktestReq req = Request(kMon, kFri);
  *req.mutable_end_time() = TimeUtil::SecondsToTimestamp(TimeUtil::TimestampToSeconds(bars.back().first) + 3600);
  const std::string id = StartOk(req);
  // This order loads the series, and the EOD after it moves the engine's day forward. The loop
  // then places orders on both sides of that day, which would expose a search that starts at the
  // current day and never looks back.
  Order first = MakeOrder(kUnit, 1, 1, 1, 0, At(kMon, "10:00:00"));
  Place(id, first);
  ASSERT_TRUE(bt_->EOD(id, At("2024-01-10", "15:00:00")).ok());  // stands on the second Wednesday now
  // One day before the first bar, so the first steps lie ahead of the whole series.
  const int64_t from = TimeUtil::TimestampToSeconds(At(kMon, "00:00:00")) - 86400;
  // Steps of six hours hit each bar's begin exactly at midnight and also fall between bars, up to
  // a day after the last one.
  for (int64_t t = from; t <= TimeUtil::TimestampToSeconds(bars.back().first) + 86400; t += 6 * 3600) {
    const Timestamp created = TimeUtil::SecondsToTimestamp(t);
    // The last close, 27.5, stands unless the scan below finds a bar.
    double expected = bars.back().second + 0.5;
    for (const auto& [bob, open] : bars) {
      // The comparison includes equality, so an order dated at a bar's begin takes that bar.
      // Friday 2024-01-05 at 06:00 skips the weekend and expects Monday's open, 10 + 7 = 17.
      if (TimeUtil::TimestampToSeconds(bob) >= t) {
        expected = open;
        break;
      }
    }
    Order o = MakeOrder(kUnit, 1, 1, 1, 0, created);
    Place(id, o);
    EXPECT_EQ(o.price(), expected) << TimeUtil::ToString(created);
  }
}

// --- fills -------------------------------------------------------------------------------------------------

TEST_F(BTTest, FillRules) {
  // The open equals the close, so any difference between the order price and the fill price comes
  // from slippage.
  AddBar(kUnit, kMon, 10, 10);
  // Each row changes one ratio. With ratio 0.5 a volume of 3 gives 1.5 and fills 2, so the half is
  // rounded up. Slippage of 0.01 works against the order: a buy at 10 fills at 10.1, a sell at
  // 9.9.
  struct Case {
    const char* label;
    double transaction_ratio, slippage, commission_ratio;
    int32_t side;
    int64_t volume;
    // A commission already set on the order wins over the ratio: 2.5 is kept although 40 x 0.001
    // would be 0.04. With 0 the ratio applies.
    double order_commission;
    int64_t filled;
    double vwap, amount, commission;
  } cases[] = {
      {"half of 3 fills 2", 0.5, 0, 0, 1, 3, 0, 2, 10, 20, 0},
      {"ratio 0 fills all", 0, 0, 0, 1, 3, 0, 3, 10, 30, 0},
      {"ratio above 1 fills all", 1.5, 0, 0, 1, 3, 0, 3, 10, 30, 0},
      {"buy slips up", 1, 0.01, 0, 1, 1, 0, 1, 10.1, 10.1, 0},
      {"sell slips down", 1, 0.01, 0, 2, 1, 0, 1, 9.9, 9.9, 0},
      {"commission by ratio", 1, 0, 0.001, 1, 4, 0, 4, 10, 40, 0.04},
      {"commission of the order", 1, 0, 0.001, 1, 4, 2.5, 4, 10, 40, 2.5},
  };
  for (const Case& c : cases) {
    MakeEngine();
    BacktestReq req = Request();
    req.set_initial_cash(100);
    req.set_transaction_ratio(c.transaction_ratio);
    req.set_slippage_ratio(c.slippage);
    req.set_commission_ratio(c.commission_ratio);
    const std::string id = StartOk(req);
    Order o = MakeOrder(kUnit, c.side, 1, c.volume, 10, At(kMon));
    o.set_filled_commission(c.order_commission);
    PlacedOrder placed = Place(id, o);
    ASSERT_TRUE(placed.accepted) << c.label << ": " << o.ord_rej_reason_detail();
    // The unfilled remainder does not turn the order down: it is still accepted, and the position
    // below holds the filled volume, not the ordered one.
    EXPECT_EQ(o.filled_volume(), c.filled) << c.label;
    EXPECT_DOUBLE_EQ(o.filled_vwap(), c.vwap) << c.label;
    EXPECT_DOUBLE_EQ(o.filled_amount(), c.amount) << c.label;
    EXPECT_DOUBLE_EQ(o.filled_commission(), c.commission) << c.label;
    EXPECT_DOUBLE_EQ(placed.cash->last_commission(), c.commission) << c.label;
    EXPECT_DOUBLE_EQ(placed.cash->cum_trade(), c.amount) << c.label;
    EXPECT_EQ(placed.position->volume(), c.filled) << c.label;
    EXPECT_DOUBLE_EQ(placed.position->vwap(), c.vwap) << c.label;
  }
  // The margin check prices at the order price, not at the slipped fill price: 10 at 10 fits 100 exactly.
  MakeEngine();
  // The fill costs 10 x 15 = 150, more than the 100 of cash, and is still accepted. Checking the
  // margin at the fill price would refuse this order.
  BacktestReq req = Request();
  req.set_initial_cash(100);
  req.set_slippage_ratio(0.5);
  const std::string id = StartOk(req);
  Order o = MakeOrder(kUnit, 1, 1, 10, 10, At(kMon));
  EXPECT_TRUE(Place(id, o).accepted) << o.ord_rej_reason_detail();
  EXPECT_DOUBLE_EQ(o.filled_vwap(), 15);
}

TEST_F(BTTest, ClosingPerEffect) {
  AddBar(kUnit, kMon, 10, 10);
  // A long position of 300, 100 of them opened today; the orders sell to close.
  struct Case {
    // The plain close uses up today's volume first: selling 150 of 300 takes today's 100 and 50 of
    // yesterday's, leaving 150 with none from today. Effects 3 and 4 are confined to today's and
    // yesterday's share, and the refusal text names what that share holds.
    const char* label;
    int32_t effect;
    int64_t volume;
    int32_t reason;  // 0: filled
    std::string detail;
    // For a refused row the check below covers volume_after alone, because the end of the day has
    // already turned today's share into yesterday's by then.
    int64_t volume_after, today_after;
  } cases[] = {
      {"close: part of yesterday's", 2, 50, 0, "", 250, 50},
      {"close: more than today's", 2, 150, 0, "", 150, 0},
      {"close: all", 2, 300, 0, "", 0, 0},
      {"close: more than held", 2, 301, 3, "仓位不足 可用=300", 300, 100},
      {"close today", 3, 80, 0, "", 220, 20},
      {"close today: more than today's", 3, 101, 3, "仓位不足 可用=100", 300, 100},
      {"close yesterday", 4, 200, 0, "", 100, 100},
      {"close yesterday: more than yesterday's", 4, 201, 3, "仓位不足 可用=200", 300, 100},
  };
  for (const Case& c : cases) {
    MakeEngine();
    BacktestReq req = Request();
    *req.add_initial_positions() = MakePosition(kUnit, 1, 300, 100, 8, 2400);
    const std::string id = StartOk(req);
    // Sold at 10 against a vwap of 8, so each unit closed earns 2.
    Order o = MakeOrder(kUnit, 2, c.effect, c.volume, 10, At(kMon));
    PlacedOrder placed = Place(id, o);
    EXPECT_EQ(o.ord_rej_reason(), c.reason) << c.label;
    EXPECT_EQ(o.ord_rej_reason_detail(), c.detail) << c.label;
    // Runs before the checks so the live positions can be compared with the answer. The answer's
    // volume_today was taken at the fill and is not touched by the day roll.
    auto eod = bt_->EOD(id, At(kMon, "15:00:00"));
    ASSERT_TRUE(eod.ok()) << c.label;
    // A refused close must leave the position whole: the day still ends with one position of 300.
    if (c.reason != 0) {
      ASSERT_EQ(eod->positions_size(), 1) << c.label;
      EXPECT_EQ(eod->positions(0).volume(), c.volume_after) << c.label;
      continue;
    }
    const Position& p = *placed.position;
    EXPECT_EQ(p.volume(), c.volume_after) << c.label;
    EXPECT_EQ(p.volume_today(), c.today_after) << c.label;
    EXPECT_EQ(p.available(), c.volume_after) << c.label;
    EXPECT_EQ(p.available_today(), c.today_after) << c.label;
    // Closing leaves the average price alone, so amount and cost shrink in step with the volume:
    // 250 left at 8 is 2000.
    EXPECT_DOUBLE_EQ(p.amount(), 8.0 * c.volume_after) << c.label;
    EXPECT_DOUBLE_EQ(p.cost(), 8.0 * c.volume_after) << c.label;
    // The profit of the close counts the full filled volume at the fill price against the vwap.
    EXPECT_DOUBLE_EQ(placed.cash->last_pnl(), 2.0 * c.volume) << c.label;
    EXPECT_DOUBLE_EQ(placed.cash->cum_pnl(), 2.0 * c.volume) << c.label;
    EXPECT_EQ(placed.indicator->close_count(), 1) << c.label;
    EXPECT_EQ(placed.indicator->win_count(), 1) << c.label;
    EXPECT_EQ(placed.indicator->win_ratio(), 1) << c.label;
    // An emptied position is answered with volume 0 and leaves the live positions.
    EXPECT_EQ(eod->positions_size(), c.volume_after > 0 ? 1 : 0) << c.label;
  }
}

TEST_F(BTTest, OpeningAndCashFigures) {
  // The closes differ from the order prices, so a new position shows a floating profit at once: an
  // order at 10:00 is already marked to that day's close.
  AddBar(kFuture, kMon, 3000, 3010);
  AddBar(kStock, kMon, 10, 10.5);
  MakeEngine();
  BacktestReq req = Request();
  req.set_initial_cash(100000);
  req.set_commission_ratio(0.001);
  const std::string id = StartOk(req);

  // A future: amount 2 x 3000 x 10, margin 10 %, marked to the day's close 3010.
  Order fut = MakeOrder(kFuture, 1, 1, 2, 3000, At(kMon, "10:00:00"));
  PlacedOrder a = Place(id, fut);
  ASSERT_TRUE(a.accepted) << fut.ord_rej_reason_detail();
  EXPECT_DOUBLE_EQ(fut.filled_amount(), 60000);
  EXPECT_DOUBLE_EQ(a.position->cost(), 6000);
  // Floating profit uses the contract multiplier: 2 x (3010 - 3000) x 10 = 200.
  EXPECT_DOUBLE_EQ(a.position->fpnl(), 200);
  EXPECT_EQ(a.position->account_id(), "s1");
  EXPECT_TRUE(MessageDifferencer::Equals(a.position->created_at(), fut.created_at()));
  EXPECT_DOUBLE_EQ(a.cash->frozen(), 6000);
  EXPECT_DOUBLE_EQ(a.cash->last_commission(), 60);
  EXPECT_DOUBLE_EQ(a.cash->fpnl(), 200);
  // The future's floating profit counts as cash.
  EXPECT_DOUBLE_EQ(a.cash->available(), 200 + 100000 + 0 - 60 - 6000);
  // Net value counts the floating profit but is not reduced by the frozen margin: 100000 + 200 -
  // 60 = 100140. The available cash above comes to 94140.
  EXPECT_DOUBLE_EQ(a.cash->nav(), 0 + 100000 + 200 - 60);
  EXPECT_DOUBLE_EQ(a.cash->pnl(), 140);
  EXPECT_EQ(a.indicator->open_count(), 1);
  EXPECT_DOUBLE_EQ(a.indicator->pnl_ratio(), 140.0 / 100000);
  // The frozen margin divided by the net value, not by the initial cash.
  EXPECT_DOUBLE_EQ(a.indicator->risk_ratio(), 6000 / 100140.0);

  // A second buy of the future adds to the position at the new average.
  Order fut2 = MakeOrder(kFuture, 1, 1, 2, 3020, At(kMon, "11:00:00"));
  PlacedOrder b = Place(id, fut2);
  ASSERT_TRUE(b.accepted);
  EXPECT_EQ(b.position->volume(), 4);
  EXPECT_EQ(b.position->volume_today(), 4);
  // A position's amount is price times volume without the multiplier, 12040, unlike the order's
  // filled_amount, which includes it. The average follows as 12040 / 4 = 3010, and as the day also
  // closes at 3010 the floating profit falls to 0.
  EXPECT_DOUBLE_EQ(b.position->amount(), 2 * 3000 + 2 * 3020);
  EXPECT_DOUBLE_EQ(b.position->vwap(), 3010);
  EXPECT_DOUBLE_EQ(b.position->cost(), 4 * 3010 * 10 * 0.1);
  EXPECT_DOUBLE_EQ(b.position->fpnl(), 0);

  // A stock: its floating profit does not count as cash.
  Order stk = MakeOrder(kStock, 1, 1, 100, 10, At(kMon, "12:00:00"));
  PlacedOrder c = Place(id, stk);
  ASSERT_TRUE(c.accepted);
  EXPECT_DOUBLE_EQ(c.position->fpnl(), 50);
  EXPECT_DOUBLE_EQ(c.cash->fpnl(), 50);
  // The three fills at a ratio of 0.001: 60000, 60400 and 1000.
  const double cum_commission = 60 + 60.4 + 1;
  EXPECT_DOUBLE_EQ(c.cash->cum_commission(), cum_commission);
  // The stock freezes its full amount of 1000, while the futures freeze a tenth of theirs.
  EXPECT_DOUBLE_EQ(c.cash->frozen(), 12040 + 1000);
  // The stock's floating profit of 50 is missing here but present in nav on the next line. The
  // first term is the futures' floating profit, now 0.
  EXPECT_DOUBLE_EQ(c.cash->available(), 0 + 100000 + 0 - cum_commission - 13040);
  EXPECT_DOUBLE_EQ(c.cash->nav(), 100000 + 50 - cum_commission);
  EXPECT_TRUE(MessageDifferencer::Equals(c.cash->updated_at(), stk.created_at()));
}

TEST_F(BTTest, ClosingAWholePositionRemovesItsKey) {
  // Covers the short side, where closing is a buy: the order's side is 1 while the position it
  // acts on has side 2.
  AddBar(kUnit, kMon, 10, 10);
  MakeEngine();
  const std::string id = StartOk(Request());
  Order open = MakeOrder(kUnit, 2, 1, 5, 10, At(kMon, "10:00:00"));  // a short
  Place(id, open);
  Order close = MakeOrder(kUnit, 1, 2, 5, 12, At(kMon, "11:00:00"));
  PlacedOrder placed = Place(id, close);
  ASSERT_TRUE(placed.accepted) << close.ord_rej_reason_detail();
  EXPECT_EQ(placed.position->volume(), 0);
  // The answer shows the side of the position, not that of the closing order.
  EXPECT_EQ(placed.position->side(), 2);
  EXPECT_DOUBLE_EQ(placed.cash->last_pnl(), -10);  // a short closed 2 above its price
  EXPECT_EQ(placed.indicator->lose_count(), 1);
  EXPECT_DOUBLE_EQ(placed.cash->frozen(), 0);
  // A second close finds nothing.
  Order again = MakeOrder(kUnit, 1, 2, 1, 12, At(kMon, "12:00:00"));
  Place(id, again);
  EXPECT_EQ(again.ord_rej_reason_detail(), "仓位不足 可用=0");
  auto eod = bt_->EOD(id, At(kMon, "15:00:00"));
  ASSERT_TRUE(eod.ok());
  EXPECT_EQ(eod->positions_size(), 0);
  // The emptied position must be gone from the daily point too, not just from the live list.
  EXPECT_EQ(eod->indicator_duration().positions_size(), 0);
}

// --- days ----------------------------------------------------------------------------------------------------

TEST_F(BTTest, DailyPointFields) {
  // Follows one position over two days so that the daily figures, the running ones and the day
  // roll can be told apart.
  AddBar(kUnit, kMon, 10, 11);
  AddBar(kUnit, kTue, 11, 12);
  MakeEngine();
  BacktestReq req = Request(kMon, kTue);
  req.set_initial_cash(1000);
  req.set_commission_ratio(0.01);
  const std::string id = StartOk(req);
  Order buy = MakeOrder(kUnit, 1, 1, 10, 10, At(kMon, "10:00:00"));
  Place(id, buy);
  auto mon = bt_->EOD(id, At(kMon, "15:00:00"));
  ASSERT_TRUE(mon.ok());
  const IndicatorDuration& p1 = mon->indicator_duration();
  // Bought 10 at 10 (commission 1); marked at Monday's close 11.
  EXPECT_EQ(p1.account_id(), "");
  EXPECT_DOUBLE_EQ(p1.fpnl(), 10);
  EXPECT_DOUBLE_EQ(p1.frozen(), 100);
  // The point's cash leaves the floating profit out, giving 899, whereas the live available cash
  // checked further down includes it and gives 909.
  EXPECT_DOUBLE_EQ(p1.cash(), 0 + 1000 - 100 - 1);
  EXPECT_DOUBLE_EQ(p1.nav(), 0 + 1000 + 10 - 1);
  EXPECT_DOUBLE_EQ(p1.pnl(), 9);
  EXPECT_DOUBLE_EQ(p1.pnl_ratio(), 9.0 / 1000);
  EXPECT_DOUBLE_EQ(p1.cum_pnl(), 9);  // the first point's change is its pnl
  EXPECT_DOUBLE_EQ(p1.cum_buy(), 100);
  EXPECT_DOUBLE_EQ(p1.cum_sell(), 0);
  EXPECT_DOUBLE_EQ(p1.cum_commission(), 1);
  EXPECT_FALSE(p1.has_duration());
  // The point carries the day's own instant, 09:30 as in the request's start, not the 15:00 passed
  // to EOD; that time goes into the progress.
  EXPECT_TRUE(MessageDifferencer::Equals(p1.created_at(), At(kMon)));
  EXPECT_TRUE(MessageDifferencer::Equals(p1.updated_at(), At(kMon)));
  ASSERT_EQ(p1.positions_size(), 1);
  EXPECT_DOUBLE_EQ(p1.positions(0).price(), 11);
  // In the point a position's amount is its market value, 10 x 11 = 110, not the 100 paid.
  EXPECT_DOUBLE_EQ(p1.positions(0).amount(), 110);
  EXPECT_DOUBLE_EQ(p1.positions(0).fpnl(), 10);
  EXPECT_DOUBLE_EQ(p1.positions(0).vwap(), 10);
  // The day roll; the live cash takes the point's figures.
  ASSERT_EQ(mon->positions_size(), 1);
  // The day roll turns today's volume into yesterday's. Without it the sell below, which closes
  // yesterday's volume, would find nothing to close on Tuesday.
  EXPECT_EQ(mon->positions(0).volume_today(), 0);
  EXPECT_EQ(mon->positions(0).available_today(), 0);
  EXPECT_DOUBLE_EQ(mon->cash().nav(), 1009);
  EXPECT_DOUBLE_EQ(mon->cash().pnl(), 9);
  EXPECT_DOUBLE_EQ(mon->cash().fpnl(), 10);
  // The available cash: the future's floating profit as last marked (at the fill) with the snapshot's figures.
  EXPECT_DOUBLE_EQ(mon->cash().available(), 10 + 1000 + 0 - 1 - 100);
  // Progress against the span from Monday's bar (before the start: it widens the span) to Tuesday 15:00.
  EXPECT_FLOAT_EQ(mon->progress().progress(), static_cast<float>(15.0 / 39.0));
  EXPECT_TRUE(MessageDifferencer::Equals(mon->progress().updated_at(), At(kMon, "15:00:00")));

  Order sell = MakeOrder(kUnit, 2, 4, 4, 12, At(kTue, "10:00:00"));
  Place(id, sell);
  auto tue = bt_->EOD(id, At(kTue, "15:00:00"));
  ASSERT_TRUE(tue.ok());
  const IndicatorDuration& p2 = tue->indicator_duration();
  // Sold 4 at 12 (profit 8, commission 0.48); 6 left, marked at 12.
  EXPECT_DOUBLE_EQ(p2.fpnl(), 12);
  EXPECT_DOUBLE_EQ(p2.frozen(), 60);
  EXPECT_DOUBLE_EQ(p2.nav(), 8 + 1000 + 12 - 1.48);
  // In spite of the field's name this is the change against the previous point: 1018.52 - 1009 =
  // 9.52.
  EXPECT_DOUBLE_EQ(p2.cum_pnl(), p2.nav() - p1.nav());
  // Buys, sells and commission in a point cover that day's orders, so Monday's purchase of 100
  // does not appear again, and the commission is 0.48 although nav has lost 1.48.
  EXPECT_DOUBLE_EQ(p2.cum_buy(), 0);
  EXPECT_DOUBLE_EQ(p2.cum_sell(), 48);
  EXPECT_DOUBLE_EQ(p2.cum_commission(), 0.48);
  EXPECT_FLOAT_EQ(tue->progress().progress(), 1.0f);
  EXPECT_DOUBLE_EQ(tue->cash().available(), 12 + 1000 + 8 - 1.48 - 60);
  // One announcement from Start and one from each EOD that computed a day.
  ASSERT_EQ(announced_.size(), 3u);
}

TEST_F(BTTest, EndOfDayAcrossWeekendsAndDates) {
  for (const char* day : {kMon, kTue, kWed, kThu, kFri, kMon2}) AddBar(kUnit, day, 10, 10);
  MakeEngine();
  const std::string id = StartOk(Request(kMon, kMon2));
  // Before the day's current instant: nothing.
  auto early = bt_->EOD(id, At(kMon, "00:00:00"));
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_indicator_duration());
  EXPECT_FALSE(early->has_cash());
  EXPECT_EQ(announced_.size(), 1u);
  // Several weekdays at once: each computed, the last answered.
  auto wed = bt_->EOD(id, At(kWed, "15:00:00"));
  ASSERT_TRUE(wed.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(wed->indicator_duration().created_at(), At(kWed)));
  // Thursday and Friday, then a weekend alone computes nothing.
  ASSERT_TRUE(bt_->EOD(id, At(kFri, "15:00:00")).ok());
  auto sat = bt_->EOD(id, At(kSat, "15:00:00"));
  auto sun = bt_->EOD(id, At(kSun, "15:00:00"));
  ASSERT_TRUE(sat.ok() && sun.ok());
  // A missing progress is how a caller sees that EOD computed nothing; the status is still ok.
  EXPECT_FALSE(sat->has_progress());
  EXPECT_FALSE(sun->has_progress());
  EXPECT_EQ(announced_.size(), 3u);
  auto mon2 = bt_->EOD(id, At(kMon2, "15:00:00"));
  ASSERT_TRUE(mon2.ok());
  EXPECT_TRUE(MessageDifferencer::Equals(mon2->indicator_duration().created_at(), At(kMon2)));
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  const auto points = finished->DecodedIndicatorDurations();
  // Six weekdays give six points, with no gap from the combined calls and no extra ones from the
  // weekend.
  ASSERT_EQ(points.size(), 6u);
  const char* days[] = {kMon, kTue, kWed, kThu, kFri, kMon2};
  for (size_t i = 0; i < points.size(); ++i) {
    EXPECT_TRUE(MessageDifferencer::Equals(points[i].created_at(), At(days[i]))) << i;
    EXPECT_DOUBLE_EQ(points[i].nav(), 1000000) << i;  // no fills: the opening figures
    EXPECT_DOUBLE_EQ(points[i].pnl(), 0) << i;
  }
  // A flat net value has a deviation of 0, and the ratio is then answered as 0 instead of dividing
  // by it.
  EXPECT_EQ(finished->result.indicator().sharp_ratio(), 0);
  EXPECT_EQ(finished->result.indicator().max_drawdown(), 0);
}

TEST_F(BTTest, DayOrdersCountFromTheDaysInstant) {
  // Started at 09:30: Monday's point counts orders from Monday 09:30 to Tuesday 09:30.
  AddBar(kUnit, kMon, 10, 10);
  AddBar(kUnit, kTue, 10, 10);
  MakeEngine();
  const std::string id = StartOk(Request(kMon, kTue));
  for (const char* clock : {"09:30:00", "23:00:00"}) {
    Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, clock));
    Place(id, o);
  }
  // Placed on Tuesday but before 09:30, so its purchase belongs to Monday's window: 3 x 10 = 30
  // there and 10 for Tuesday.
  Order tue_early = MakeOrder(kUnit, 1, 1, 1, 10, At(kTue, "09:00:00"));
  Place(id, tue_early);
  Order tue_late = MakeOrder(kUnit, 1, 1, 1, 10, At(kTue, "10:00:00"));
  Place(id, tue_late);
  // No EOD was called, so Finish computes both days itself, after all the orders are in.
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  const auto points = finished->DecodedIndicatorDurations();
  ASSERT_EQ(points.size(), 2u);
  EXPECT_DOUBLE_EQ(points[0].cum_buy(), 30);
  EXPECT_DOUBLE_EQ(points[1].cum_buy(), 10);
  // Each day reads the snapshot at its own end: Monday holds 2 lots, Tuesday 4.
  EXPECT_EQ(points[0].positions(0).volume(), 2);
  // Two rules meet here: the early Tuesday order counts among Monday's purchases but not in
  // Monday's holding, so Monday shows purchases of 30 and a volume of 2.
  EXPECT_EQ(points[1].positions(0).volume(), 4);
}

TEST_F(BTTest, SummaryAgainstHandExamples) {
  // Bought 1 at 10 on Monday; the navs follow the closes: 100 + close - 10.
  const std::pair<const char*, float> closes[] = {{kMon, 10}, {kTue, 30}, {kWed, 0}, {kThu, 40}, {kFri, 10}};
  // The open stays at 10 while the closes vary. Wednesday's close of 0 is taken as a real price:
  // the position loses all its value and nav is 90.
  for (const auto& [day, close] : closes) AddBar(kUnit, day, 10, close);
  MakeEngine();
  BacktestReq req = Request(kMon, kFri);
  req.set_initial_cash(100);
  const std::string id = StartOk(req);
  Order buy = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
  Place(id, buy);
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  const auto points = finished->DecodedIndicatorDurations();
  ASSERT_EQ(points.size(), 5u);
  const double navs[] = {100, 120, 90, 130, 100};
  for (size_t i = 0; i < 5; ++i) EXPECT_DOUBLE_EQ(points[i].nav(), navs[i]) << i;
  const auto& ind = finished->result.indicator();
  // The deepest fall from an earlier peak, 120 to 90, is a quarter. The later one, 130 to 100, is
  // larger in money than in no way that matters here: its share is about 0.23.
  EXPECT_DOUBLE_EQ(ind.max_drawdown(), 0.25);
  EXPECT_DOUBLE_EQ(ind.pnl_ratio(), 0);
  EXPECT_DOUBLE_EQ(ind.pnl_ratio_annual(), 0);
  // Steps of the profit ratio: 0, 0.2, -0.3, 0.4, -0.3 (mean 0).
  EXPECT_NEAR(ind.sharp_ratio(), 0, 1e-12);
  // The annual profit ratio is 0, so the quotient is 0 although there is a drawdown.
  EXPECT_EQ(ind.calmar_ratio(), 0);

  // A profit ratio of 0.1 with the first and last point ten days apart.
  bars_.clear();
  for (const char* day : {kMon, kTue, kWed, kThu, kFri, kMon2}) AddBar(kUnit, day, 10, 10);
  AddBar(kUnit, "2024-01-09", 10, 10);
  AddBar(kUnit, "2024-01-10", 10, 10);
  // The last close of 20 raises nav from 100 to 110, which is the whole profit ratio of 0.1.
  AddBar(kUnit, "2024-01-11", 10, 20);
  MakeEngine();
  BacktestReq req2 = Request(kMon, "2024-01-11");
  req2.set_initial_cash(100);
  const std::string id2 = StartOk(req2);
  Order buy2 = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
  Place(id2, buy2);
  auto finished2 = bt_->Finish(id2);
  ASSERT_TRUE(finished2.ok());
  const auto& ind2 = finished2->result.indicator();
  EXPECT_DOUBLE_EQ(ind2.pnl_ratio(), 0.1);
  // The days are counted with both ends, 1 to 11 January, so the divisor is 11 and not 10.
  EXPECT_DOUBLE_EQ(ind2.pnl_ratio_annual(), 0.1 / 11 * 365);
  // Steps: eight of 0 and one of 0.1: mean 0.1/9, sample deviation sqrt(0.1^2/9).
  const double mean = 0.1 / 9;
  // The sample form divides by one less than the nine steps. Here it gives 0.0333, so mean over
  // deviation is one third. Nine points make nine steps because the first is measured from 0.
  const double sd = std::sqrt((8 * mean * mean + (0.1 - mean) * (0.1 - mean)) / 8);
  EXPECT_NEAR(ind2.sharp_ratio(), mean / sd * 15.811388300841896, 1e-9);
  EXPECT_EQ(ind2.max_drawdown(), 0);
}

TEST_F(BTTest, OnePointGivesZeroRatios) {
  // One bought at 10 and marked at 12 brings nav to 102.
  AddBar(kUnit, kMon, 10, 12);
  MakeEngine();
  BacktestReq req = Request(kMon, kMon);
  req.set_initial_cash(100);
  const std::string id = StartOk(req);
  Order buy = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
  Place(id, buy);
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  const auto& ind = finished->result.indicator();
  EXPECT_DOUBLE_EQ(ind.pnl_ratio(), 0.02);
  // A single step has no sample deviation, as the divisor would be 0, so the ratio is answered as
  // 0.
  EXPECT_EQ(ind.sharp_ratio(), 0);
  EXPECT_EQ(ind.max_drawdown(), 0);
  EXPECT_EQ(ind.calmar_ratio(), 0);
  // One day counted with both ends gives a divisor of 1, so the year's figure is finite: 7.3.
  EXPECT_DOUBLE_EQ(ind.pnl_ratio_annual(), 0.02 * 365);
}

// --- Finish ----------------------------------------------------------------------------------------------------

TEST_F(BTTest, FinishComputesTheEndDayAndForgets) {
  AddBar(kUnit, kMon, 10, 10);
  AddBar(kUnit, kTue, 10, 10);
  MakeEngine();
  BacktestReq req = Request(kMon, kTue);
  *req.mutable_end_time() = At(kTue, "00:00:00");  // before Tuesday's 09:30: still computed
  const std::string id = StartOk(req);
  Order good = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
  // Tries to sell 5 while 1 is held. The refusal leaves a WARN line but no stored order, which the
  // counts below rely on.
  Order bad = MakeOrder(kUnit, 2, 2, 5, 10, At(kMon, "11:00:00"));
  Place(id, good);
  Place(id, bad);
  // Moves the engine's clock but not the backtest's time: it shows up as the 30 seconds between
  // created_at and updated_at, while the log lines keep the request's start and end.
  clock_.Advance(std::chrono::seconds(30));
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok()) << finished.status().message();
  EXPECT_EQ(finished->DecodedIndicatorDurations().size(), 2u);
  const auto orders = finished->DecodedOrders();
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(orders[0].status(), 3);
  const auto logs = finished->DecodedLogs();
  ASSERT_EQ(logs.size(), 3u);
  EXPECT_EQ(logs[0].msg(), "Start backtest...");
  EXPECT_EQ(logs[0].level(), "INFO");
  EXPECT_TRUE(MessageDifferencer::Equals(logs[0].created_at(), req.start_time()));
  EXPECT_EQ(logs[1].level(), "WARN");
  EXPECT_EQ(logs[2].msg(), "End of backtest...");
  EXPECT_TRUE(MessageDifferencer::Equals(logs[2].created_at(), req.end_time()));
  const BacktestRes& res = finished->result;
  EXPECT_EQ(res.progress().progress(), 1);
  EXPECT_TRUE(MessageDifferencer::Equals(res.progress().updated_at(), req.end_time()));
  EXPECT_EQ(res.updated_at().seconds() - res.created_at().seconds(), 30);
  EXPECT_TRUE(res.comment().empty());
  EXPECT_FALSE(res.has_error());
  // Finish computed two days but announces once, with progress 1, after the announcement from
  // Start.
  ASSERT_EQ(announced_.size(), 2u);
  EXPECT_EQ(announced_.back().progress().progress(), 1);
  EXPECT_EQ(bt_->RunningCount(), 0u);
  // Once finished, the ID is unknown to every call, so a second Finish fails instead of giving the
  // result again.
  for (auto status : {bt_->Finish(id).status(), bt_->EOD(id, At(kTue)).status(), bt_->PlaceOrder(id, good).status()}) {
    EXPECT_EQ(status.message(), "backtest ID not exist");
  }
}

TEST_F(BTTest, NoFillKeepsTheOpeningFigures) {
  // No bars are added and no order is placed, so the days are walked on the opening figures alone:
  // 1000000 plus the position's cost of 6000.
  MakeEngine();
  BacktestReq req = Request(kMon, kWed);
  *req.add_initial_positions() = MakePosition(kFuture, 1, 2, 0, 3000, 6000);
  const std::string id = StartOk(req);
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  const auto points = finished->DecodedIndicatorDurations();
  ASSERT_EQ(points.size(), 3u);
  for (const auto& p : points) {
    // The opening snapshot holds no positions, so a point has neither fpnl nor frozen.
    EXPECT_EQ(p.positions_size(), 0);
    EXPECT_DOUBLE_EQ(p.nav(), 1006000);
    EXPECT_DOUBLE_EQ(p.pnl(), 0);
  }
  // Without a fill the opening cash has frozen 0, so the walk sets the available cash to cum_inout.
  EXPECT_DOUBLE_EQ(finished->result.cash().available(), 1006000);
}

// --- the bar provider ------------------------------------------------------------------------------------------

TEST_F(BTTest, ProviderFailureIsFatalFromTheNextCall) {
  AddBar(kUnit, kMon, 10, 10);
  // Five attempts against five failures: the load gives up exactly when its attempts run out.
  MakeEngine(BTOptions{.bar_attempts = 5});
  failures_left_ = 5;
  const std::string id = StartOk(Request());
  // The order that started the load goes on against an empty series: priced, it fills.
  Order first = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
  EXPECT_TRUE(Place(id, first).accepted);
  EXPECT_EQ(asks_[kUnit], 5);
  // The engine waits between attempts and not after the last, hence one sleep fewer than asks.
  EXPECT_EQ(sleeps_, 4);
  Order second = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "11:00:00"));
  // The copy proves that a fatal backtest fails the call before anything is written into the
  // order.
  const Order untouched = second;
  auto placed = bt_->PlaceOrder(id, second);
  EXPECT_EQ(placed.status().message(), "history service down");
  EXPECT_TRUE(MessageDifferencer::Equals(second, untouched));
  EXPECT_EQ(bt_->EOD(id, At(kMon, "15:00:00")).status().message(), "history service down");
  EXPECT_EQ(bt_->Finish(id).status().message(), "history service down");
  EXPECT_EQ(bt_->RunningCount(), 1u);  // stays until it expires

  // Four failures and a success: loaded on the fifth ask.
  MakeEngine(BTOptions{.bar_attempts = 5});
  // The counter belongs to the fixture and outlives the engine, so it still holds the five asks
  // from the first part.
  asks_.clear();
  failures_left_ = 4;
  const std::string id2 = StartOk(Request());
  // Unpriced on purpose: getting 10 shows that the bars of the successful fifth ask are in use,
  // which a priced order could not show.
  Order priced = MakeOrder(kUnit, 1, 1, 1, 0, At(kMon, "00:00:00"));
  EXPECT_TRUE(Place(id2, priced).accepted);
  EXPECT_EQ(priced.price(), 10);
  EXPECT_EQ(asks_[kUnit], 5);
  // A symbol is loaded once per backtest, also when it has no bars.
  Order none = MakeOrder(kStock, 1, 1, 100, 0, At(kMon));
  Place(id2, none);
  // The same order again: the empty series is remembered, so the provider is not asked a second
  // time.
  Place(id2, none);
  EXPECT_EQ(asks_[kStock], 1);
  // A symbol without bars is not a failure; the backtest stays usable.
  EXPECT_TRUE(bt_->Finish(id2).ok());
}

TEST_F(BTTest, ProviderFailureRejectsAnUnpricedOrder) {
  // With a single attempt the load fails at once. Unlike a priced order, which fills against the
  // empty series, this one has nothing to take a price from and ends as it would for a symbol
  // without bars.
  MakeEngine(BTOptions{.bar_attempts = 1});
  failures_left_ = 1;
  const std::string id = StartOk(Request());
  Order o = MakeOrder(kUnit, 1, 1, 1, 0, At(kMon));
  Place(id, o);
  EXPECT_EQ(o.ord_rej_reason(), 999);
  EXPECT_EQ(asks_[kUnit], 1);
}

TEST_F(BTTest, WithoutProviderTheFirstLoadFails) {
  // Built directly instead of through the fixture's helper, so that the bar provider can be left
  // empty.
  bt_ = std::make_unique<BT>(
      [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
        return instruments_[std::string(symbol)];
      },
      DailyBarProvider{}, clock_);
  const std::string id = StartOk(Request());
  Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon));
  // Accepted for the same reason as with a failing provider: the order brings its own price, and
  // the error appears at the next call.
  EXPECT_TRUE(Place(id, o).accepted);
  EXPECT_EQ(bt_->EOD(id, At(kMon, "15:00:00")).status().message(), "GetDailyBarHandler not set, backtest failed.");
}

TEST_F(BTTest, OrderWithoutTimeFailsAndChangesNothing) {
  MakeEngine();
  const std::string id = StartOk(Request());
  Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon));
  // The time is checked before anything else happens to the order; the checks below show it
  // unchanged and the bar provider not asked.
  o.clear_created_at();
  const Order before = o;
  EXPECT_EQ(bt_->PlaceOrder(id, o).status().message(), "order created_at is missing or invalid");
  EXPECT_TRUE(MessageDifferencer::Equals(o, before));
  EXPECT_TRUE(asks_.empty());
  auto early = bt_->EOD(id, Timestamp());  // 1970: a valid date, before the backtest
  ASSERT_TRUE(early.ok());
  EXPECT_FALSE(early->has_progress());
}

// A provider of plain bars gives what a provider of bar records gives: every answer, daily point, log line and
// result alike, over bars out of order and one whose begin is not a valid time (dropped); its failures are the
// records' failures (asked again, then fatal with its text).
TEST_F(BTTest, PlainBarsAnswerAsBarRecords) {
  // Tuesday comes before Monday, so both kinds of provider have to have their bars sorted by the
  // engine.
  for (const char* day : {kTue, kMon, kWed, kThu, kFri}) {
    AddBar(kUnit, day, 10, 11);
    AddBar(kFuture, day, 3000, 3010);
    AddBar(kStock, day, 10, 10.5f);
  }
  AddBar(kStock, kThu, 12, 12);
  // A negative nanos value makes the begin invalid. If this extra Thursday bar at 12 were kept, it
  // would stand beside the proper one at 10.
  bars_[kStock].back().mutable_bob()->set_nanos(-1);
  MakeEngine(BTOptions{.bar_attempts = 3});
  // Separate from the fixture's own counters, so the record engine loads at its first ask while
  // the plain one has to retry. The counters are declared before the engine whose provider refers
  // to them and therefore outlive it.
  int plain_failures = 0;
  int plain_asks = 0;
  BT plain(
      [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
        auto it = instruments_.find(std::string(symbol));
        return it == instruments_.end() ? nullptr : it->second;
      },
      [&](const std::string& symbol, int32_t, const Timestamp& start,
          const Timestamp& end) -> Result<std::vector<DailyBar>> {
        ++plain_asks;
        if (plain_failures > 0) {
          --plain_failures;
          return Status::Unavailable("history service down");
        }
        std::vector<DailyBar> out;
        // Bars are chosen by whole days with both ends included, so a bar that begins at midnight
        // is kept for a start at 09:30 on the same day.
        const int64_t from = DayNumber(FromTimestamp(start));
        const int64_t to = DayNumber(FromTimestamp(end));
        for (const auto& b : bars_[symbol]) {
          const int64_t day = DayNumber(FromTimestamp(b.bob()));
          if (day >= from && day <= to) {
            // Copies seconds and nanos as they are, the invalid bar included, so that dropping it
            // is left to the engine.
            out.push_back(DailyBar{b.bob().seconds(), b.bob().nanos(), b.open(), b.close()});
          }
        }
        return out;
      },
      clock_, BTOptions{.bar_attempts = 3, .sleep = [](std::chrono::milliseconds) {}});

  plain_failures = 2;  // loaded on the third ask
  const std::string by_record = StartOk(Request(kMon, kFri));
  auto started = plain.Start(Request(kMon, kFri));
  ASSERT_TRUE(started.ok());
  const std::string by_plain = started->backtest_id;
  // The batches reach several paths: prices from bars, a short future closed the next day, a close
  // of yesterday's volume, and a stock order of 50 that is refused as an odd lot. The vector is
  // const, so both engines receive the same orders.
  const std::vector<std::vector<Order>> days = {
      {MakeOrder(kUnit, 1, 1, 2, 0, At(kMon, "10:00:00")), MakeOrder(kFuture, 2, 1, 1, 0, At(kMon, "10:01:00")),
       MakeOrder(kStock, 1, 1, 200, 0, At(kMon, "10:02:00")), MakeOrder(kStock, 1, 1, 50, 10, At(kMon, "10:03:00"))},
      {MakeOrder(kUnit, 2, 4, 1, 0, At(kTue, "10:00:00")), MakeOrder(kFuture, 1, 2, 1, 0, At(kTue, "10:01:00"))},
      {MakeOrder(kStock, 2, 2, 200, 0, At(kThu, "10:00:00")), MakeOrder(kUnit, 1, 1, 1, 0, At(kThu, "23:00:00"))},
  };
  // Wednesday has no batch and is computed together with Thursday; Friday is left to Finish. That
  // accounts for the five points at the end.
  const char* ends[] = {kMon, kTue, kThu};
  for (size_t d = 0; d < days.size(); ++d) {
    auto a = bt_->PlaceOrders(by_record, days[d]);
    auto b = plain.PlaceOrders(by_plain, days[d]);
    ASSERT_TRUE(a.ok() && b.ok()) << d;
    EXPECT_TRUE(MessageDifferencer::Equals(*a, *b))
        << d << ": " << a->ShortDebugString() << " against " << b->ShortDebugString();
    auto ea = bt_->EOD(by_record, At(ends[d], "15:00:00"));
    auto eb = plain.EOD(by_plain, At(ends[d], "15:00:00"));
    ASSERT_TRUE(ea.ok() && eb.ok()) << d;
    EXPECT_TRUE(MessageDifferencer::Equals(*ea, *eb)) << d;
  }
  EXPECT_EQ(plain_asks, 5);  // three for the first symbol, one for each other
  auto fa = bt_->Finish(by_record);
  auto fb = plain.Finish(by_plain);
  ASSERT_TRUE(fa.ok() && fb.ok());
  // The two backtests have different IDs by nature, so the ID is cleared before the results are
  // compared.
  fb->result.clear_backtest_id();
  fa->result.clear_backtest_id();
  EXPECT_TRUE(MessageDifferencer::Equals(fa->result, fb->result));
  EXPECT_EQ(fa->orders.ToString(), fb->orders.ToString());
  EXPECT_EQ(fa->logs.ToString(), fb->logs.ToString());
  EXPECT_EQ(fa->indicator_durations.ToString(), fb->indicator_durations.ToString());
  EXPECT_EQ(fa->indicator_durations.count(), 5u);

  // Every ask failing: fatal with the provider's text.
  plain_failures = 3;
  plain_asks = 0;
  auto failing = plain.Start(Request(kMon, kFri));
  ASSERT_TRUE(failing.ok());
  Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon));
  ASSERT_TRUE(plain.PlaceOrder(failing->backtest_id, o).ok());
  EXPECT_EQ(plain_asks, 3);
  EXPECT_EQ(plain.EOD(failing->backtest_id, At(kMon, "15:00:00")).status().message(), "history service down");
}

}  // namespace
}  // namespace yv::backtest
