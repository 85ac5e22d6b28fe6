#include "platform/backtest/serv/bt_test_fixture.h"

namespace yv::backtest {
namespace {

using namespace bt_fixture;

// --- registry --------------------------------------------------------------------------------------------------

TEST_F(BTTest, OwnersCapAndIdleExpiry) {
  MakeEngine(BTOptions{.max_backtests = 2, .idle_timeout = std::chrono::minutes(10)});
  const std::string a = StartOk(Request(), "u1");
  Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon));
  EXPECT_EQ(bt_->PlaceOrder(a, o, "u2").status().message(), "backtest ID not exist");
  EXPECT_EQ(bt_->EOD(a, At(kMon), {}, "u2").status().message(), "backtest ID not exist");
  EXPECT_EQ(bt_->Finish(a, "u2").status().message(), "backtest ID not exist");
  EXPECT_TRUE(bt_->PlaceOrder(a, o, "u1").ok());

  clock_.Advance(std::chrono::minutes(6));
  const std::string b = StartOk(Request(), "u1");
  auto third = bt_->Start(Request(), "u1");
  EXPECT_EQ(third.status().message(), "too many running backtests (at most 2): finish some first");
  clock_.Advance(std::chrono::minutes(6));
  // `a` has been idle for 12 minutes, `b` for 6: Start drops `a` to make room.
  EXPECT_TRUE(bt_->Start(Request(), "u1").ok());
  EXPECT_EQ(bt_->Finish(a, "u1").status().message(), "backtest ID not exist");
  EXPECT_TRUE(bt_->EOD(b, At(kMon), {}, "u1").ok());
  clock_.Advance(std::chrono::minutes(11));
  EXPECT_EQ(bt_->ExpireIdle(), 2u);
  EXPECT_EQ(bt_->RunningCount(), 0u);
}

TEST_F(BTTest, BatchSortsPlacesInPlaceAndForgets) {
  AddBar(kUnit, kMon, 10, 10);
  AddBar(kUnit, kTue, 11, 11);
  MakeEngine();
  BacktestReq req = Request(kMon, kTue);
  *req.add_orders() = MakeOrder(kUnit, 2, 2, 1, 11, At(kTue, "10:00:00"));
  *req.add_orders() = MakeOrder(kUnit, 1, 1, 2, 10, At(kMon, "10:00:00"));
  *req.add_orders() = MakeOrder(kUnit, 1, 1, 0, 10, At(kMon, "10:00:00"));  // rejected, same time: stays second
  *req.add_initial_positions() = MakePosition(kStock, 1, 100, 0, 10, 1000);
  auto finished = bt_->RunBatch(req);
  ASSERT_TRUE(finished.ok()) << finished.status().message();
  const auto& placed = finished->result.request().orders();
  ASSERT_EQ(placed.size(), 3);
  EXPECT_EQ(placed[0].volume(), 2);
  EXPECT_EQ(placed[0].status(), 3);
  EXPECT_EQ(placed[1].status(), 8);
  EXPECT_EQ(placed[2].status(), 3);
  EXPECT_EQ(finished->DecodedOrders().size(), 2u);
  EXPECT_EQ(finished->DecodedIndicatorDurations().size(), 2u);
  EXPECT_EQ(announced_.size(), 2u);
  EXPECT_EQ(announced_[0].request().orders(0).status(), 0);  // Start announces them as sent (sorted)
  EXPECT_EQ(bt_->RunningCount(), 0u);

  // A failing order ends the batch and forgets the backtest.
  BacktestReq bad = Request(kMon, kTue);
  *bad.add_orders() = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon));
  bad.mutable_orders(0)->mutable_created_at()->set_nanos(-1);
  EXPECT_EQ(bt_->RunBatch(bad).status().message(), "order created_at is missing or invalid");
  EXPECT_EQ(bt_->RunningCount(), 0u);
}

TEST_F(BTTest, RequestShowsOpeningPositionsAsTheyStand) {
  AddBar(kStock, kMon, 10, 10);
  MakeEngine();
  BacktestReq req = Request(kMon, kTue);
  *req.add_initial_positions() = MakePosition(kStock, 1, 300, 0, 10, 3000);
  const std::string id = StartOk(req);
  Order close = MakeOrder(kStock, 2, 2, 100, 10, At(kMon, "10:00:00"));
  Place(id, close);
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->result.request().initial_positions(0).volume(), 200);
}

// An opening position under a side that is neither long nor short is kept under its own key: a later one
// under the same key replaces it (both costs count into the opening cash), in the place of the newest.
TEST_F(BTTest, OpeningPositionsUnderOtherSidesReplaceByKey) {
  AddBar(kUnit, kMon, 10, 10);
  MakeEngine();
  BacktestReq req = Request(kMon, kTue);
  *req.add_initial_positions() = MakePosition(kUnit, 7, 1, 0, 10, 100);
  *req.add_initial_positions() = MakePosition(kUnit, 1, 3, 0, 10, 10);
  *req.add_initial_positions() = MakePosition(kUnit, 7, 2, 0, 10, 50);
  const std::string id = StartOk(req);
  auto eod = bt_->EOD(id, At(kMon, "15:00:00"));
  ASSERT_TRUE(eod.ok());
  ASSERT_EQ(eod->positions_size(), 2);
  EXPECT_EQ(eod->positions(0).side(), 1);
  EXPECT_EQ(eod->positions(0).volume(), 3);
  EXPECT_EQ(eod->positions(1).side(), 7);
  EXPECT_EQ(eod->positions(1).volume(), 2);
  EXPECT_EQ(eod->cash().cum_inout(), 1000000 + 160);
}

TEST_F(BTTest, PlaceOrdersAnswersEachTouchedPositionOnce) {
  AddBar(kUnit, kMon, 10, 10);
  MakeEngine();
  const std::string id = StartOk(Request());
  std::vector<Order> orders = {
      MakeOrder(kUnit, 1, 1, 2, 10, At(kMon, "10:00:00")), MakeOrder(kUnit, 1, 1, 3, 10, At(kMon, "10:01:00")),
      MakeOrder(kUnit, 1, 1, 0, 10, At(kMon, "10:02:00")), MakeOrder(kUnit, 2, 2, 5, 10, At(kMon, "10:03:00"))};
  auto rsp = bt_->PlaceOrders(id, orders);
  ASSERT_TRUE(rsp.ok());
  ASSERT_EQ(rsp->orders_size(), 4);
  EXPECT_EQ(rsp->orders(2).status(), 8);
  ASSERT_EQ(rsp->positions_size(), 1);
  EXPECT_EQ(rsp->positions(0).volume(), 0);  // emptied by the last fill
  EXPECT_TRUE(rsp->has_cash());
  // All rejected: no cash, no positions; no orders: no look-up at all.
  std::vector<Order> rejected = {MakeOrder(kUnit, 1, 1, 0, 10, At(kMon, "11:00:00"))};
  auto none = bt_->PlaceOrders(id, rejected);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_cash());
  EXPECT_EQ(none->positions_size(), 0);
  EXPECT_TRUE(bt_->PlaceOrders("unknown", std::vector<Order>()).ok());
  EXPECT_EQ(bt_->PlaceOrders("unknown", rejected).status().message(), "backtest ID not exist");
}

// The in-place form answers what PlaceOrders answers, call after call (one of them into the records of its
// earlier answer each time): positions touched again in a later call, emptied and reopened ones, a single
// PlaceOrder in between, a call with only rejections; an end of day into an earlier answer's records answers
// what EOD answers.
TEST_F(BTTest, PlaceOrdersInPlaceAnswersAsPlaceOrders) {
  for (const char* day : {kMon, kTue, kWed, kThu}) {
    AddBar(kUnit, day, 10, 11);
    AddBar(kFuture, day, 3000, 3010);
    AddBar(kStock, day, 10, 10.5f);
  }
  MakeEngine();
  const std::string by_copy = StartOk(Request(kMon, kThu));
  const std::string in_place = StartOk(Request(kMon, kThu));
  const std::string reusing = StartOk(Request(kMon, kThu));
  PlacedOrders kept;
  const std::vector<std::vector<Order>> calls = {
      {MakeOrder(kUnit, 1, 1, 2, 10, At(kMon, "10:00:00")), MakeOrder(kFuture, 2, 1, 1, 0, At(kMon, "10:01:00")),
       MakeOrder(kUnit, 1, 1, 3, 10, At(kMon, "10:02:00")), MakeOrder(kStock, 1, 1, 200, 0, At(kMon, "10:03:00"))},
      {MakeOrder(kUnit, 2, 2, 5, 10, At(kMon, "11:00:00")), MakeOrder(kStock, 1, 1, 50, 10, At(kMon, "11:01:00")),
       MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "11:02:00"))},
      {MakeOrder(kUnit, 1, 1, 0, 10, At(kMon, "12:00:00"))},
      {MakeOrder(kFuture, 1, 2, 1, 3005, At(kTue, "10:00:00")), MakeOrder(kStock, 2, 4, 100, 0, At(kTue, "10:01:00")),
       MakeOrder(kFuture, 2, 1, 2, 3005, At(kTue, "10:02:00"))},
  };
  for (size_t c = 0; c < calls.size(); ++c) {
    auto copied = bt_->PlaceOrders(by_copy, calls[c]);
    ASSERT_TRUE(copied.ok()) << c;
    std::vector<Order> orders = calls[c];
    std::vector<Order*> pointers;
    for (Order& o : orders) pointers.push_back(&o);
    auto placed = bt_->PlaceOrdersInPlace(in_place, pointers);
    ASSERT_TRUE(placed.ok()) << c;
    std::vector<Order> again = calls[c];
    std::vector<Order*> again_pointers;
    for (Order& o : again) again_pointers.push_back(&o);
    auto reused = bt_->PlaceOrdersInPlace(reusing, again_pointers, std::move(kept));
    ASSERT_TRUE(reused.ok()) << c;
    EXPECT_EQ(reused->accepted, placed->accepted) << c;
    ASSERT_EQ(reused->cash.has_value(), placed->cash.has_value()) << c;
    if (reused->cash) {
      EXPECT_TRUE(MessageDifferencer::Equals(*reused->cash, *placed->cash)) << c;
    }
    ASSERT_EQ(reused->positions.size(), placed->positions.size()) << c;
    for (int k = 0; k < reused->positions.size(); ++k) {
      EXPECT_TRUE(MessageDifferencer::Equals(reused->positions.Get(k), placed->positions.Get(k))) << c << "/" << k;
    }
    kept = std::move(*reused);
    ASSERT_EQ(static_cast<int>(orders.size()), copied->orders_size()) << c;
    size_t accepted = 0;
    for (size_t k = 0; k < orders.size(); ++k) {
      EXPECT_TRUE(MessageDifferencer::Equals(orders[k], copied->orders(static_cast<int>(k)))) << c << "/" << k;
      accepted += orders[k].status() == 3 ? 1 : 0;
    }
    EXPECT_EQ(placed->accepted, accepted) << c;
    ASSERT_EQ(placed->cash.has_value(), copied->has_cash()) << c;
    if (placed->cash) {
      EXPECT_TRUE(MessageDifferencer::Equals(*placed->cash, copied->cash())) << c;
    }
    ASSERT_EQ(placed->positions.size(), copied->positions_size()) << c;
    for (int k = 0; k < copied->positions_size(); ++k) {
      const Position& p = placed->positions.Get(k);
      EXPECT_TRUE(MessageDifferencer::Equals(p, copied->positions(k)))
          << c << "/" << k << ": " << p.ShortDebugString() << " against " << copied->positions(k).ShortDebugString();
    }
    if (c == 1) {
      // A single order in between, on each.
      for (const std::string& id : {by_copy, in_place, reusing}) {
        Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "11:30:00"));
        auto one = bt_->PlaceOrder(id, o);
        ASSERT_TRUE(one.ok() && one->accepted && one->position.has_value());
        EXPECT_EQ(one->position->volume(), 2);
      }
    }
  }
  // What a lent answer held is not answered: figures of its own, an error, fields the schema does not know
  // (in the answer, its records and their times), a point of its own with more positions.
  const auto add_unknown = [](google::protobuf::Message* m) {
    m->GetReflection()->MutableUnknownFields(m)->AddVarint(990, 1);
  };
  ::backtest::api::EODRsp kept_day;
  kept_day.mutable_cash()->set_nav(-1);
  kept_day.mutable_cash()->set_account_name("held");
  kept_day.mutable_error()->set_code(5);
  add_unknown(&kept_day);
  add_unknown(kept_day.mutable_indicator());
  add_unknown(kept_day.mutable_progress()->mutable_updated_at());
  for (const char* day : {kTue, kWed, kThu}) {
    auto copied = bt_->EOD(by_copy, At(day, "16:00:00"));
    ASSERT_TRUE(copied.ok()) << day;
    EXPECT_TRUE(copied->has_indicator_duration()) << day;
    auto reused = bt_->EODWith(reusing, At(day, "16:00:00"), std::move(kept_day));
    ASSERT_TRUE(reused.ok()) << day;
    EXPECT_TRUE(MessageDifferencer::Equals(*reused, *copied)) << day;
    kept_day = std::move(*reused);
    IndicatorDuration& point = *kept_day.mutable_indicator_duration();
    point.set_account_id("held");
    point.mutable_duration()->set_seconds(5);
    if (day == kWed) add_unknown(point.mutable_created_at());
    add_unknown(point.mutable_positions(0));
    *point.add_positions() = point.positions(0);
    add_unknown(kept_day.mutable_cash()->mutable_updated_at());
    if (kept_day.positions_size() > 0) add_unknown(kept_day.mutable_positions(0));
    kept_day.mutable_error()->set_code(6);
  }
  EXPECT_EQ(bt_->EODWith("unknown", At(kWed), std::move(kept_day)).status().message(), "backtest ID not exist");
  EXPECT_FALSE(bt_->PlaceOrdersInPlace("unknown", std::vector<Order*>{nullptr}).ok());
}

// The in-place answers carry every field of a position as PlaceOrders' copies have it (a position with every
// field set, one with few, one carrying fields the schema does not know).
TEST_F(BTTest, InPlaceAnswersCarryEveryPositionField) {
  AddBar(kUnit, kMon, 10, 11);
  AddBar(kFuture, kMon, 3000, 3010);
  AddBar(kStock, kMon, 10, 10.5f);
  MakeEngine();
  BacktestReq req = Request(kMon, kWed);
  // Every field set, to a value of its own.
  Position full = EveryFieldSet(0);
  full.set_account_id("s1");
  full.set_symbol(kUnit);
  full.set_side(1);
  full.set_volume(50);
  full.set_volume_today(0);
  *req.add_initial_positions() = full;
  Position few;
  few.set_symbol(kFuture);
  few.set_side(1);
  few.set_volume(3);
  *req.add_initial_positions() = few;
  Position unknown = MakePosition(kStock, 1, 300, 0, 10, 3000);
  Position::GetReflection()->MutableUnknownFields(&unknown)->AddVarint(900, 7);
  *req.add_initial_positions() = unknown;
  const std::string fresh = StartOk(req);
  const std::string in_place = StartOk(req);
  const std::vector<std::vector<Order>> calls = {
      {MakeOrder(kFuture, 2, 2, 1, 0, At(kMon, "10:00:00"))},
      {MakeOrder(kUnit, 2, 2, 1, 0, At(kMon, "10:01:00")), MakeOrder(kStock, 2, 2, 100, 0, At(kMon, "10:02:00"))},
      {MakeOrder(kFuture, 2, 2, 1, 0, At(kMon, "10:03:00")), MakeOrder(kUnit, 2, 2, 1, 0, At(kMon, "10:04:00"))},
      {MakeOrder(kStock, 2, 2, 100, 0, At(kMon, "10:05:00")), MakeOrder(kFuture, 2, 2, 1, 0, At(kMon, "10:06:00"))},
      {MakeOrder(kUnit, 1, 1, 1, 0, At(kMon, "10:07:00"))},
  };
  for (size_t c = 0; c < calls.size(); ++c) {
    auto copied = bt_->PlaceOrders(fresh, calls[c]);
    ASSERT_TRUE(copied.ok()) << c;
    std::vector<Order> orders = calls[c];
    std::vector<Order*> pointers;
    for (Order& o : orders) pointers.push_back(&o);
    auto placed = bt_->PlaceOrdersInPlace(in_place, pointers);
    ASSERT_TRUE(placed.ok()) << c;
    ASSERT_EQ(placed->positions.size(), copied->positions_size()) << c;
    for (int k = 0; k < copied->positions_size(); ++k) {
      const Position& p = placed->positions.Get(k);
      EXPECT_TRUE(MessageDifferencer::Equals(p, copied->positions(k)))
          << c << "/" << k << ": " << p.ShortDebugString() << " against " << copied->positions(k).ShortDebugString();
      EXPECT_EQ(p.SerializeAsString(), copied->positions(k).SerializeAsString()) << c;
    }
  }
}

// A call whose orders name several symbols not loaded yet asks for their bars at once, at most
// parallel_bar_loads at a time and each symbol once, and answers, announces and finishes as loading them one by
// one at each symbol's first order does; a symbol whose load fails is the backtest's error from the next call on.
TEST_F(BTTest, NewSymbolsOfACallLoadTogether) {
  std::vector<std::string> symbols;
  for (int i = 0; i < 9; ++i) {
    const std::string symbol = (i % 3 == 0 ? "SHFE.p" : "SHSE.q") + std::to_string(i);
    AddInstrument(symbol, i % 3 == 0 ? 4 : 2, i % 3 == 0 ? 10 : 1, i % 3 == 0 ? 0.1 : 1);
    for (const char* day : {kMon, kTue, kWed, kThu, kFri}) AddBar(symbol, day, 10.0f + i, 10.5f + i);
    symbols.push_back(symbol);
  }
  std::mutex mu;
  int running = 0;
  int most = 0;
  std::map<std::string, int> asks;
  std::string failing;
  const auto provider = [&](const std::string& symbol, int32_t, const Timestamp&,
                            const Timestamp&) -> Result<std::vector<data::api::Bar>> {
    {
      std::lock_guard<std::mutex> lock(mu);
      most = std::max(most, ++running);
      ++asks[symbol];
    }
    std::this_thread::yield();
    std::lock_guard<std::mutex> lock(mu);
    --running;
    if (symbol == failing) return Status::Unavailable("history service down");
    return bars_[symbol];
  };
  const auto lookup = [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
    auto it = instruments_.find(std::string(symbol));
    return it == instruments_.end() ? nullptr : it->second;
  };
  const auto calls = [&] {
    std::vector<std::vector<Order>> out(2);
    for (size_t i = 0; i < symbols.size(); ++i) {
      out[0].push_back(MakeOrder(symbols[i], 1, 1, 100, i % 2 ? 0 : 11, At(kMon, "10:00:00")));
      out[1].push_back(MakeOrder(symbols[i], 2, 2, 100, 0, At(kTue, "10:00:00")));
    }
    return out;
  }();
  std::vector<std::string> finished;
  for (const int parallel : {1, 4}) {
    BT bt(lookup, provider, clock_, BTOptions{.parallel_bar_loads = parallel});
    asks.clear();
    auto started = bt.Start(Request(kMon, kFri));
    ASSERT_TRUE(started.ok());
    std::string answers;
    for (const auto& call : calls) {
      auto placed = bt.PlaceOrders(started->backtest_id, call);
      ASSERT_TRUE(placed.ok()) << parallel;
      answers += placed->SerializeAsString();
    }
    auto done = bt.Finish(started->backtest_id);
    ASSERT_TRUE(done.ok()) << parallel;
    finished.push_back(answers + done->orders.ToString() + done->logs.ToString() +
                       done->indicator_durations.ToString() + done->result.cash().SerializeAsString());
    EXPECT_EQ(asks.size(), symbols.size()) << parallel;
    for (const auto& [symbol, n] : asks) EXPECT_EQ(n, 1) << symbol;
  }
  EXPECT_EQ(finished[0], finished[1]);
  EXPECT_LE(most, 4);
  // A failed load (of the call's last symbol): the order that loaded it goes on, the next call answers the error.
  failing = symbols.back();
  BT bt(lookup, provider, clock_, BTOptions{.parallel_bar_loads = 4, .sleep = [](std::chrono::milliseconds) {}});
  auto started = bt.Start(Request(kMon, kFri));
  ASSERT_TRUE(started.ok());
  auto first = bt.PlaceOrders(started->backtest_id, calls[0]);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->orders(8).status(), 3);  // priced by its own price, filled without bars
  EXPECT_EQ(bt.PlaceOrders(started->backtest_id, calls[1]).status().message(), "history service down");
}

// Each copy in place writes every field into the record it is given, whatever that held (every field set to
// other values, none set, fields the schema does not know), as a copy assignment would.
template <typename M>
void ExpectCopiesEqual(void (*copy)(const M&, M&)) {
  M unknown = EveryFieldSet<M>(7);
  M::GetReflection()->MutableUnknownFields(&unknown)->AddVarint(900, 7);
  M unknown_time = EveryFieldSet<M>(9);
  Timestamp* time = unknown_time.mutable_updated_at();
  time->GetReflection()->MutableUnknownFields(time)->AddVarint(901, 1);
  const M froms[] = {EveryFieldSet<M>(0), M(), unknown, unknown_time};
  const M tos[] = {EveryFieldSet<M>(100), M(), unknown, unknown_time};
  for (const M& from : froms) {
    for (const M& start : tos) {
      M to = start;
      copy(from, to);
      EXPECT_TRUE(MessageDifferencer::Equals(to, from)) << to.ShortDebugString();
      EXPECT_EQ(to.SerializeAsString(), from.SerializeAsString()) << M::descriptor()->name();
    }
  }
}

TEST(CopyPositionTest, EqualsACopyWhateverTheRecordHeld) {
  ExpectCopiesEqual<Position>([](const Position& from, Position& to) { CopyPosition(from, to); });
  ExpectCopiesEqual<core::api::Cash>(CopyCash);
  ExpectCopiesEqual<::performance::api::Indicator>(CopyIndicator);
  ExpectCopiesEqual<::backtest::api::Progress>(CopyProgress);
  // A source known to carry only fields of the schema.
  const Position plain = EveryFieldSet(3);
  for (const Position& start : {EveryFieldSet(100), Position()}) {
    Position to = start;
    CopyPosition(plain, to, RecordFields::kKnownOnly);
    EXPECT_EQ(to.SerializeAsString(), plain.SerializeAsString());
  }
}

// --- memory ----------------------------------------------------------------------------------------------------

// Many fills a day over many positions: snapshots per day give the same results as a snapshot per fill.
TEST_F(BTTest, PerDaySnapshotsMatchEverySnapshot) {
  const int kSymbols = 12;
  const int kDays = 15;
  std::vector<std::string> symbols;
  for (int s = 0; s < kSymbols; ++s) {
    const std::string symbol = (s % 2 ? "SHFE.x" : "SHSE.y") + std::to_string(s);
    AddInstrument(symbol, s % 2 ? 4 : 2, s % 2 ? 5 : 1, s % 2 ? 0.2 : 1);
    symbols.push_back(symbol);
  }
  const Instant first = FromTimestamp(At(kMon, "00:00:00"));
  for (const std::string& symbol : symbols) {
    for (int day = 0; day < kDays + 3; ++day) {
      data::api::Bar bar;
      bar.set_open(static_cast<float>(100 + (day * 7 + symbol.size()) % 13));
      bar.set_close(static_cast<float>(100 + (day * 5 + symbol.size() * 3) % 11));
      *bar.mutable_bob() = ToTimestamp(AddDays(first, day));
      bars_[symbol].push_back(bar);
    }
  }
  for (const bool stream : {true, false}) {
    std::vector<FinishedBacktest> results;
    std::vector<BacktestMemory> memory;
    for (const SnapshotMode mode : {SnapshotMode::kEveryFill, SnapshotMode::kPerDay}) {
      MakeEngine(BTOptions{.snapshots = mode});
      BacktestReq req = Request(kMon, "2024-01-19");
      req.set_commission_ratio(0.0003);
      req.set_slippage_ratio(0.001);
      *req.add_initial_positions() = MakePosition(symbols[1], 2, 4, 0, 100, 400);
      const std::string id = StartOk(req);
      BacktestMemory peak;
      for (int day = 0; day < kDays; ++day) {
        const Instant midnight = AddDays(first, day);
        for (int k = 0; k < 40; ++k) {
          const std::string& symbol = symbols[(k * 5 + day) % kSymbols];
          const int32_t side = (k + day) % 3 == 0 ? 2 : 1;
          const int32_t effect = k % 4 == 3 ? 2 : (k % 7 == 5 ? 4 : 1);
          Order o = MakeOrder(symbol, side, effect, 1 + (k % 3), k % 2 ? 0 : 101,
                              ToTimestamp(Instant{midnight.sec + 10 * 3600 + k * 60, 0}));
          ASSERT_TRUE(bt_->PlaceOrder(id, o).ok());
        }
        if (stream) {
          ASSERT_TRUE(bt_->EOD(id, ToTimestamp(Instant{midnight.sec + 16 * 3600, 0})).ok());
        }
        auto m = bt_->Memory(id);
        ASSERT_TRUE(m.has_value());
        peak.snapshots = std::max(peak.snapshots, m->snapshots);
        peak.snapshot_positions = std::max(peak.snapshot_positions, m->snapshot_positions);
      }
      auto finished = bt_->Finish(id);
      ASSERT_TRUE(finished.ok());
      results.push_back(std::move(*finished));
      memory.push_back(peak);
    }
    const std::string label = stream ? "stream" : "batch";
    EXPECT_EQ(results[0].orders.ToString(), results[1].orders.ToString()) << label;
    EXPECT_EQ(results[0].logs.ToString(), results[1].logs.ToString()) << label;
    EXPECT_EQ(results[0].indicator_durations.ToString(), results[1].indicator_durations.ToString()) << label;
    BacktestRes a = results[0].result;
    BacktestRes b = results[1].result;
    b.set_backtest_id(a.backtest_id());
    *b.mutable_created_at() = a.created_at();
    *b.mutable_updated_at() = a.updated_at();
    EXPECT_TRUE(MessageDifferencer::Equals(a, b)) << label;
    EXPECT_GT(results[1].DecodedIndicatorDurations().size(), 10u);
    // Every fill's snapshot against one a day; streamed, only the days since the last computed one (a weekend's
    // fills are kept until Monday is computed).
    EXPECT_GT(memory[0].snapshots, static_cast<size_t>(kDays * 20)) << label;
    const size_t days_kept = stream ? 3 : kDays + 1;
    EXPECT_LE(memory[1].snapshots, days_kept) << label;
    EXPECT_LE(memory[1].snapshot_positions, days_kept * (kSymbols * 2 + 1)) << label;
  }
}

// Each daily point holds its positions as they stood after the day's last fill, every field included: fields
// that fills never touch (an opening position's own ones), a time stamp carrying fields this build does not
// know, a day without fills (it shows the day before, as that day's last fill left it), the roll-over of an
// untouched position and a position that a later fill empties.
TEST_F(BTTest, DailyPointsKeepEveryPositionField) {
  for (const char* day : {kMon, kTue, kWed, kThu}) {
    AddBar(kStock, day, 10, 11);
    AddBar(kFuture, day, 3000, 3010);
  }
  MakeEngine();
  BacktestReq req = Request(kMon, kThu);
  Position opening = MakePosition(kStock, 1, 300, 0, 10, 3000);
  opening.set_account_name("main account");
  opening.set_available(300);
  opening.set_amount(3000);
  opening.set_vwap_diluted(9.9);
  opening.set_market_value(3100);
  opening.set_last_price(10.3);
  opening.set_order_frozen(5);
  opening.set_change_reason(2);
  opening.set_change_event_id("ev-1");
  opening.set_has_dividend(1);
  *opening.mutable_created_at() = Ts("2023-12-20T01:02:03.456Z");
  *opening.mutable_updated_at() = Ts("2023-12-29T07:00:00.5Z");
  *req.add_initial_positions() = opening;
  const std::string id = StartOk(req);

  const auto place = [&](Order o) {
    auto placed = bt_->PlaceOrder(id, o);
    EXPECT_TRUE(placed.ok() && placed->accepted && placed->position.has_value()) << o.ShortDebugString();
    return placed.ok() && placed->position ? *placed->position : Position();
  };
  const auto eod = [&](const char* day) {
    auto rsp = bt_->EOD(id, At(day, "16:00:00"));
    EXPECT_TRUE(rsp.ok() && rsp->has_indicator_duration()) << day;
    return rsp.ok() ? std::vector<Position>(rsp->positions().begin(), rsp->positions().end()) : std::vector<Position>();
  };
  // Monday: a fill stamped with a field unknown here opens the future.
  Order unknown = MakeOrder(kFuture, 1, 1, 2, 3000, At(kMon, "10:00:00"));
  unknown.mutable_created_at()->GetReflection()->MutableUnknownFields(unknown.mutable_created_at())->AddVarint(99, 7);
  const Position future_mon = place(unknown);
  ASSERT_FALSE(future_mon.updated_at().GetReflection()->GetUnknownFields(future_mon.updated_at()).empty());
  eod(kMon);
  // Tuesday: a plain fill on the future, one stamped with a field unknown here on the opening position, which
  // had none till then; Wednesday none; Thursday the future is closed out.
  const Position future_tue = place(MakeOrder(kFuture, 1, 1, 1, 3005, At(kTue, "10:00:00")));
  Order stamped = MakeOrder(kStock, 2, 4, 100, 11, At(kTue, "11:00:00"));
  stamped.mutable_created_at()->GetReflection()->MutableUnknownFields(stamped.mutable_created_at())->AddVarint(98, 1);
  const Position stock_tue = place(stamped);
  ASSERT_FALSE(stock_tue.updated_at().GetReflection()->GetUnknownFields(stock_tue.updated_at()).empty());
  eod(kTue);
  const std::vector<Position> after_wed = eod(kWed);
  place(MakeOrder(kFuture, 2, 2, 3, 3010, At(kThu, "10:00:00")));
  eod(kThu);
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());

  const std::vector<std::vector<Position>> want = {
      {opening, future_mon}, {stock_tue, future_tue}, {stock_tue, future_tue}, {after_wed[0]}};
  const std::vector<IndicatorDuration> points = finished->DecodedIndicatorDurations();
  ASSERT_EQ(points.size(), want.size());
  // The point marks each position to its day's close: fpnl, price and amount are the point's own.
  MessageDifferencer diff;
  for (const char* field : {"fpnl", "price", "amount"})
    diff.IgnoreField(Position::descriptor()->FindFieldByName(field));
  for (size_t day = 0; day < want.size(); ++day) {
    ASSERT_EQ(points[day].positions_size(), static_cast<int>(want[day].size())) << "day " << day;
    for (size_t k = 0; k < want[day].size(); ++k) {
      EXPECT_TRUE(diff.Compare(points[day].positions(static_cast<int>(k)), want[day][k]))
          << "day " << day << " position " << k << ":\n"
          << points[day].positions(static_cast<int>(k)).DebugString() << "against\n"
          << want[day][k].DebugString();
    }
  }
}

// Positions that close leave the others in their order of creation, in the answers and the points alike, also
// once so many have closed that the engine makes room again.
TEST_F(BTTest, ClosedPositionsLeaveTheOthersInOrder) {
  const std::vector<std::string> names = {"DCE.a1", "DCE.b1", "DCE.c1", "DCE.d1", "DCE.e1", "DCE.f1"};
  for (const std::string& name : names) {
    AddInstrument(name, 4, 1, 1);
    for (const char* day : {kMon, kTue, kWed, kThu, kFri}) AddBar(name, day, 10, 10);
  }
  MakeEngine();
  const std::string id = StartOk(Request());
  const auto trade = [&](const std::string& symbol, int32_t side, int32_t effect, const char* day) {
    Order o = MakeOrder(symbol, side, effect, 1, 10, At(day, "10:00:00"));
    EXPECT_TRUE(Place(id, o).accepted) << symbol << " " << day;
  };
  const auto symbols_of = [](const auto& positions) {
    std::vector<std::string> out;
    for (const Position& p : positions) out.push_back(p.symbol());
    return out;
  };
  const auto end_of_day = [&](const char* day) {
    auto eod = bt_->EOD(id, At(day, "15:00:00"));
    EXPECT_TRUE(eod.ok());
    return eod.ok() ? symbols_of(eod->positions()) : std::vector<std::string>{};
  };
  for (size_t i = 0; i < 5; ++i) trade(names[i], 1, 1, kMon);
  const std::vector<std::string> monday = {"DCE.a1", "DCE.b1", "DCE.c1", "DCE.d1", "DCE.e1"};
  EXPECT_EQ(end_of_day(kMon), monday);
  trade("DCE.b1", 2, 2, kTue);
  trade("DCE.d1", 2, 2, kTue);
  const std::vector<std::string> tuesday = {"DCE.a1", "DCE.c1", "DCE.e1"};
  EXPECT_EQ(end_of_day(kTue), tuesday);
  trade("DCE.a1", 2, 2, kWed);  // the third of five closed
  trade("DCE.f1", 1, 1, kWed);
  trade("DCE.b1", 1, 1, kWed);  // opened again: the newest
  const std::vector<std::string> wednesday = {"DCE.c1", "DCE.e1", "DCE.f1", "DCE.b1"};
  EXPECT_EQ(end_of_day(kWed), wednesday);
  auto finished = bt_->Finish(id);
  ASSERT_TRUE(finished.ok());
  const std::vector<IndicatorDuration> points = finished->DecodedIndicatorDurations();
  const std::vector<std::vector<std::string>> expected = {monday, tuesday, wednesday, wednesday, wednesday};
  ASSERT_EQ(points.size(), expected.size());
  for (size_t i = 0; i < points.size(); ++i) EXPECT_EQ(symbols_of(points[i].positions()), expected[i]) << "day " << i;
}

TEST_F(BTTest, ParallelBacktestsAndCallsOnOne) {
  for (const char* day : {kMon, kTue, kWed}) AddBar(kUnit, day, 10, 10);
  MakeEngine();
  const std::string shared = StartOk(Request(kMon, kWed));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      const std::string own = StartOk(Request(kMon, kWed));
      for (int i = 0; i < 50; ++i) {
        Order o = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
        EXPECT_TRUE(bt_->PlaceOrder(own, o).ok());
        Order p = MakeOrder(kUnit, 1, 1, 1, 10, At(kMon, "10:00:00"));
        EXPECT_TRUE(bt_->PlaceOrder(shared, p).ok());
      }
      EXPECT_TRUE(bt_->Finish(own).ok()) << t;
    });
  }
  for (auto& th : threads) th.join();
  auto finished = bt_->Finish(shared);
  ASSERT_TRUE(finished.ok());
  EXPECT_EQ(finished->DecodedOrders().size(), 200u);
}

}  // namespace
}  // namespace yv::backtest
