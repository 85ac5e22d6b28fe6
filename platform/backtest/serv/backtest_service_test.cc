// The stream, batch and result services over the real engine and a real SQLite store, with a fake strategy
// owner look-up, a recording event sink and a manual scheduler.
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>

#include "platform/backtest/serv/bt_scenario.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/backtest/serv/engine_serv.h"
#include "platform/backtest/serv/result_service.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/events/recording_event_sink.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/log_capture.h"

namespace yv::backtest {
namespace {

using ::backtest::api::BacktestReq;
using ::backtest::api::BacktestRes;
using events::EventKind;
using google::protobuf::Timestamp;
using google::protobuf::util::TimeUtil;

Timestamp Ts(const std::string& text) {
  Timestamp t;
  EXPECT_TRUE(TimeUtil::FromString(text, &t)) << text;
  return t;
}

class FakeOwners final : public api::OwnerLookup {
 public:
  std::optional<std::string> UserOf(std::string_view id) const override {
    // The search key is built as a std::string because a map with the default comparison cannot be
    // searched with a string_view. An id missing from the map, such as s9 below, has no owner.
    auto it = owners_.find(std::string(id));
    if (it == owners_.end()) return std::nullopt;
    return it->second;
  }
  std::map<std::string, std::string> owners_ = {{"s1", "u1"}, {"s2", "u2"}};
};

core::api::Order Buy(const std::string& strategy, int64_t volume, const std::string& when) {
  core::api::Order o;
  o.set_strategy_id(strategy);
  o.set_symbol("DCE.m2405");
  o.set_side(1);
  o.set_position_effect(1);
  o.set_order_style(1);
  o.set_volume(volume);
  *o.mutable_created_at() = Ts(when);
  return o;
}

// Calls the servers directly, without a door or tokens: the first argument of a call is the user
// id. Time comes from scheduler_ and stands still until a test advances it. The store's writer
// works apart from the calls all the same, so results of finished runs are read through Stored(),
// which waits for it.
class BacktestServiceTest : public yv::testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    ASSERT_TRUE(SyncTables(BacktestTables()).ok());
    store_ = std::make_unique<DBModel>(engine(), scheduler_);
    store_->StartWriter();
    market_.AddInstrument("DCE.m2405", 1, 1, 4);
    for (int day = 0; day < 5; ++day) {
      // 1704067200 is midnight UTC on Monday 2024-01-01 and 86400 is one day in seconds, so the
      // opens run 10, 11, 12, 13, 14 from Monday to Friday. An order of Monday 10:00 fills at the
      // next bar's open, Tuesday's 11.
      market_.AddBar("DCE.m2405", 1704067200 + day * 86400, 10.0f + day, 10.5f + day);  // Mon 2024-01-01 on
    }
    BacktestEngineOptions options;
    // A stream may stay idle for ten minutes, and the expiry check runs once a minute, both in the
    // manual scheduler's time. The zero pause keeps a repeated request for bars from waiting.
    options.engine.idle_timeout = std::chrono::minutes(10);
    options.engine.bar_retry_pause = std::chrono::milliseconds(0);
    options.expiry_period = std::chrono::minutes(1);
    engine_ = std::make_unique<BacktestEngineServer>(market_.Instruments(), market_.Bars(), *store_, owners_,
                                                     scheduler_, events_, std::move(options));
    results_ = std::make_unique<BacktestDataServer>(*store_, owners_);
  }
  void TearDown() override {
    // The engine goes first, so that it hands nothing more to the writer, which is stopped next.
    // The deadline is read from scheduler_, the clock the store was built with.
    engine_.reset();
    if (store_) store_->StopWriter(scheduler_.Now() + std::chrono::seconds(30));
  }

  BacktestReq Request(const std::string& strategy = "s1") {
    BacktestReq req;
    req.set_strategy_id(strategy);
    req.set_initial_cash(1000);
    req.set_commission_ratio(0.001);
    *req.mutable_start_time() = Ts("2024-01-01T09:30:00Z");
    *req.mutable_end_time() = Ts("2024-01-05T15:00:00Z");
    return req;
  }

  // Gives back the new run's id, or an empty string if the start was refused. The failure is
  // recorded but not fatal, since a function with a return value cannot use ASSERT.
  std::string StartOk(const std::string& user = "u1", const std::string& strategy = "s1") {
    auto started = engine_->Start(user, Request(strategy));
    EXPECT_TRUE(started.ok()) << started.status().message();
    return started.ok() ? started->backtest_id() : "";
  }

  std::vector<BacktestRes> Stored(const std::string& strategy, const std::string& user = "u1") {
    // The wait covers runs that have just finished, so callers need none of their own. Reading as
    // a user who does not own the strategy gives an empty list, not a failure.
    EXPECT_TRUE(store_->WaitIdle(std::chrono::seconds(30)));
    ::backtest::api::GetResultsReq req;
    req.set_strategy_id(strategy);
    auto rsp = results_->GetResults(user, req);
    EXPECT_TRUE(rsp.ok());
    // The gRPC method's answer, encoded from the stored bytes, is the same answer byte for byte.
    auto encoded = results_->GetEncodedResults(user, req);
    EXPECT_TRUE(encoded.ok() && rsp.ok() && *encoded->bytes == rsp->SerializeAsString());
    return rsp.ok() ? std::vector<BacktestRes>(rsp->data().begin(), rsp->data().end()) : std::vector<BacktestRes>();
  }

  // Starts at midnight UTC on 1 June 2024, after the days of the runs. It is both the store's
  // clock and the engine's scheduler, so one AdvanceBy moves time for both.
  ManualScheduler scheduler_{TimePoint(std::chrono::seconds(1717200000))};
  std::unique_ptr<DBModel> store_;
  testing::ScenarioMarket market_;
  FakeOwners owners_;
  events::RecordingEventSink events_;
  std::unique_ptr<BacktestEngineServer> engine_;
  std::unique_ptr<BacktestDataServer> results_;
};

TEST_F(BacktestServiceTest, StreamRunStoresAndAnnouncesItsResults) {
  const std::string id = StartOk();
  ::backtest::api::PlaceOrdersReq place;
  place.set_backtest_id(id);
  *place.add_orders() = Buy("s1", 10, "2024-01-01T10:00:00Z");
  core::api::Order close = Buy("s1", 50, "2024-01-01T10:01:00Z");  // more than held: refused, data
  close.set_side(2);
  close.set_position_effect(2);
  close.set_price(10);
  *place.add_orders() = close;
  // A refused order is part of the answer, not an error of the call: the call succeeds and returns
  // both orders, 3 being the status of the filled one and 8 that of the refused one.
  auto placed = engine_->PlaceOrders("u1", place);
  ASSERT_TRUE(placed.ok()) << placed.status().message();
  ASSERT_EQ(placed->orders_size(), 2);
  EXPECT_EQ(placed->orders(0).status(), 3);
  EXPECT_EQ(placed->orders(0).price(), 11);  // the next bar's open
  EXPECT_EQ(placed->orders(1).status(), 8);
  ASSERT_EQ(placed->positions_size(), 1);
  EXPECT_TRUE(placed->has_cash());

  ::backtest::api::EODReq eod;
  eod.set_backtest_id(id);
  EXPECT_EQ(engine_->EOD("u1", eod).status().message(), "EOD date is required");
  *eod.mutable_date() = Ts("2024-01-01T15:00:00Z");
  auto day = engine_->EOD("u1", eod);
  ASSERT_TRUE(day.ok()) << day.status().message();
  EXPECT_TRUE(day->has_indicator_duration());

  ::backtest::api::FinishReq finish;
  finish.set_backtest_id(id);
  auto res = engine_->Finish("u1", finish);
  ASSERT_TRUE(res.ok()) << res.status().message();
  EXPECT_EQ(res->progress().progress(), 1);
  EXPECT_EQ(engine_->Finish("u1", finish).status().message(), "backtest ID not exist");

  // Announced at the start, the day's end and the finish, each naming its strategy.
  const auto announced = events_.Records<BacktestRes>(EventKind::kBacktestUpdate);
  ASSERT_EQ(announced.size(), 3u);
  for (const BacktestRes& r : announced) EXPECT_EQ(r.request().strategy_id(), "s1");
  EXPECT_EQ(announced[2].progress().progress(), 1);

  // This also waits for the writer, so the direct reads of orders, logs and points below see the
  // finished run.
  const auto stored = Stored("s1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].backtest_id(), id);
  ::backtest::api::GetOrdersReq orders;
  orders.set_backtest_id(id);
  auto kept = results_->GetOrders("u1", orders);
  ASSERT_TRUE(kept.ok());
  ASSERT_EQ(kept->data_size(), 1);  // only the filled one
  ::backtest::api::GetLogsReq logs;
  logs.set_backtest_id(id);
  EXPECT_EQ(results_->GetLogs("u1", logs)->data_size(), 3);  // start, the refused order's line, end
  ::backtest::api::GetIndicatorDurationsReq points;
  points.set_backtest_id(id);
  EXPECT_EQ(results_->GetIndicatorDurations("u1", points)->data_size(), 5);
}

// A batch has no ends of day, so nothing bought in it ever becomes yesterday's: the long run's close-yesterday
// sells are refused there, and its batch form (plain closes) fills like the stream and ends at the stream's value.
TEST_F(BacktestServiceTest, BatchOfALongRunAgainstTheSameRunAsAStream) {
  // Both ways of running get the same days and bars, with one order for each symbol and day. The
  // run is added to market_ after SetUp built the engine, so the engine has to see instruments and
  // bars that come later.
  const testing::LongRun run(3, 6);  // two stocks and one future
  run.AddTo(market_);
  const int symbols = static_cast<int>(run.symbols().size());
  const int days = static_cast<int>(run.days().size());
  const int orders = symbols * days;

  BacktestReq stream_req = run.Request("s1");
  stream_req.set_not_save_result(true);
  auto started = engine_->Start("u1", stream_req);
  ASSERT_TRUE(started.ok()) << started.status().message();
  int stream_filled = 0;
  // Each day places its orders and is then closed. Closing the day turns what was bought on it
  // into yesterday's volume, which the close-yesterday sells of later days need in order to fill.
  for (int d = 0; d < days; ++d) {
    ::backtest::api::PlaceOrdersReq place;
    place.set_backtest_id(started->backtest_id());
    for (int i = 0; i < symbols; ++i) *place.add_orders() = run.OrderOf(i, d, "s1");
    auto placed = engine_->PlaceOrders("u1", place);
    ASSERT_TRUE(placed.ok()) << placed.status().message();
    for (const auto& o : placed->orders()) stream_filled += o.status() == 3 ? 1 : 0;
    ::backtest::api::EODReq eod;
    eod.set_backtest_id(started->backtest_id());
    eod.mutable_date()->set_seconds(run.EndOfDay(d));
    ASSERT_TRUE(engine_->EOD("u1", eod).ok());
  }
  ::backtest::api::FinishReq finish;
  finish.set_backtest_id(started->backtest_id());
  auto streamed = engine_->Finish("u1", finish);
  ASSERT_TRUE(streamed.ok()) << streamed.status().message();
  ASSERT_EQ(stream_filled, orders);

  struct Case {
    const char* name;
    bool batch_form;
    int filled;
  };
  // Fed with the stream's orders, a batch fills the buys and refuses the sells, which is half: of
  // 18 orders, 9 would fill. In the batch form all 18 would.
  const Case cases[] = {{"the stream's orders", false, orders / 2}, {"the batch form", true, orders}};
  for (const Case& c : cases) {
    BacktestReq req = c.batch_form ? run.BatchRequest("s1") : run.Request("s1");
    // The batch form brings its own orders, so the condition skips the loop for it. The other case
    // gets the very orders the stream placed, day after day.
    for (int d = 0; d < days && !c.batch_form; ++d) {
      for (int i = 0; i < symbols; ++i) *req.add_orders() = run.OrderOf(i, d, "s1");
    }
    req.set_not_save_result(true);
    auto res = engine_->Batch("u1", req);
    ASSERT_TRUE(res.ok()) << c.name << ": " << res.status().message();
    ASSERT_EQ(res->request().orders_size(), orders) << c.name;
    int filled = 0;
    for (const auto& o : res->request().orders()) {
      filled += o.status() == 3 ? 1 : 0;
      // Checking effect and reason ties the refusals to the close-yesterday sells. A batch that
      // refused half its orders for some other cause would pass on the count alone.
      if (o.status() != 3) {
        EXPECT_EQ(o.position_effect(), 4) << c.name;
        EXPECT_EQ(o.ord_rej_reason(), 3) << c.name;
      }
    }
    EXPECT_EQ(filled, c.filled) << c.name;
    if (c.batch_form) {
      // The allowed gap for nav grows with the value: at 1000000 it is 0.001. The limit for
      // cum_pnl is a fixed 1e-6.
      EXPECT_NEAR(res->cash().nav(), streamed->cash().nav(), 1e-9 * std::fabs(streamed->cash().nav())) << c.name;
      EXPECT_NEAR(res->cash().cum_pnl(), streamed->cash().cum_pnl(), 1e-6) << c.name;
      EXPECT_EQ(res->indicator().close_count(), streamed->indicator().close_count()) << c.name;
    } else {
      // The refused sells have to show in the final value; if both runs ended alike, the match
      // required of the batch form would prove little.
      EXPECT_GT(std::fabs(res->cash().nav() - streamed->cash().nav()), 1.0) << c.name;
    }
  }
}

TEST_F(BacktestServiceTest, BatchPlacesTheRequestsOrdersAndStoresUnlessAskedNot) {
  // Tuesday's order of 3 is added before Monday's order of 2, so a volume of 2 in first place
  // shows that the engine sorted them.
  BacktestReq req = Request();
  *req.add_orders() = Buy("s1", 3, "2024-01-02T10:00:00Z");
  *req.add_orders() = Buy("s1", 2, "2024-01-01T10:00:00Z");
  auto res = engine_->Batch("u1", req);
  ASSERT_TRUE(res.ok()) << res.status().message();
  ASSERT_EQ(res->request().orders_size(), 2);
  EXPECT_EQ(res->request().orders(0).volume(), 2);  // sorted by time
  EXPECT_EQ(res->request().orders(0).status(), 3);
  EXPECT_EQ(events_.Count(EventKind::kBacktestUpdate), 2u);
  // The answer, the final announcement and the stored result are one record, encoded once.
  const auto announced = events_.Records<BacktestRes>(EventKind::kBacktestUpdate);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(announced.back(), *res));
  const auto stored = Stored("s1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(stored[0], *res));
  EXPECT_EQ(engine_->engine().RunningCount(), 0u);
  // BatchEncoded takes the request over, so it gets a copy; req is needed again below. Marked as
  // not to be saved, this run leaves the number of stored results at one.
  BacktestReq again = req;
  again.set_not_save_result(true);
  auto encoded = engine_->BatchEncoded("u1", std::move(again));
  ASSERT_TRUE(encoded.ok()) << encoded.status().message();
  EXPECT_EQ(*encoded->bytes, events_.Records<BacktestRes>(EventKind::kBacktestUpdate).back().SerializeAsString());
  // Counting starts again here. The sum checked below is two for the unsaved batch, one for the
  // started stream, and two for the start and finish of the unsaved stream.
  events_.Clear();

  req.set_not_save_result(true);
  ASSERT_TRUE(engine_->Batch("u1", req).ok());
  // This stream stays open: the finish request is given another id before it is sent. The running
  // count at the end of the test relies on that.
  const std::string id = StartOk();
  ::backtest::api::FinishReq finish;
  finish.set_backtest_id(id);
  BacktestReq unsaved = Request();
  unsaved.set_not_save_result(true);
  auto started = engine_->Start("u1", unsaved);
  ASSERT_TRUE(started.ok());
  finish.set_backtest_id(started->backtest_id());
  ASSERT_TRUE(engine_->Finish("u1", finish).ok());
  EXPECT_EQ(Stored("s1").size(), 1u);  // neither the unsaved batch nor the unsaved stream
  EXPECT_EQ(events_.Count(EventKind::kBacktestUpdate), 2u + 1u + 2u);

  // A batch that fails its checks announces and stores nothing; one that fails on an order stores nothing.
  events_.Clear();
  BacktestReq bad = Request();
  bad.set_initial_cash(0);
  EXPECT_EQ(engine_->Batch("u1", bad).status().message(), "initial cash <= 0");
  EXPECT_EQ(events_.Count(EventKind::kBacktestUpdate), 0u);
  BacktestReq broken = Request();
  *broken.add_orders() = Buy("s1", 1, "2024-01-01T10:00:00Z");
  // Without its creation time the order makes the batch fail after the run has begun. The run is
  // then dropped: no result is stored, and the running count below finds just the open stream.
  broken.mutable_orders(0)->clear_created_at();
  EXPECT_FALSE(engine_->Batch("u1", broken).ok());
  EXPECT_EQ(Stored("s1").size(), 1u);
  EXPECT_EQ(engine_->engine().RunningCount(), 1u);  // the stream started above, never finished
}

// With debug records on, a batch writes "DoBatch" and then the call's "Batch", both with the request as it came
// ("in", as the door writes it) and the finished result ("res"); a refused batch writes "Batch" with its error.
TEST_F(BacktestServiceTest, BatchDebugRecordsShowTheRequestAndTheResult) {
  yv::testing::LogCapture capture("Term", LogProfile::kDevelopment);
  BacktestEngineOptions options;
  options.logger = capture.logger().Named("backtest");
  // The logger is handed over at construction, so the test builds an engine of its own on the same
  // store and market. It is declared after the capture and therefore destroyed before it.
  BacktestEngineServer engine(market_.Instruments(), market_.Bars(), *store_, owners_, scheduler_, events_,
                              std::move(options));
  BacktestReq req = Request();
  req.set_not_save_result(true);
  *req.add_orders() = Buy("s1", 3, "2024-01-02T10:00:00Z");
  *req.add_orders() = Buy("s1", 2, "2024-01-01T10:00:00Z");
  auto res = engine.Batch("u1", req);
  ASSERT_TRUE(res.ok()) << res.status().message();
  BacktestReq bad = Request();
  bad.set_initial_cash(0);
  EXPECT_FALSE(engine.Batch("u1", bad).ok());
  // Console lines: time, level, logger, message, then the fields as JSON.
  std::vector<std::pair<std::string, nlohmann::json>> records;
  for (const std::string& line : capture.Lines()) {
    std::vector<std::string> parts;
    // Cuts at the first four tabs. In a line of time, level, logger, DoBatch and fields, the
    // fourth part is DoBatch, and what follows the fourth tab is parsed as JSON. A line with fewer
    // tabs, such as one without fields, gives no record.
    for (size_t from = 0, tab; parts.size() < 4 && (tab = line.find('\t', from)) != std::string::npos; from = tab + 1) {
      parts.push_back(line.substr(from, tab - from));
      if (parts.size() == 4) records.emplace_back(parts[3], nlohmann::json::parse(line.substr(tab + 1)));
    }
  }
  std::vector<std::pair<std::string, nlohmann::json>> batch;
  for (auto& r : records) {
    if (r.first == "DoBatch" || r.first == "Batch") batch.push_back(r);
  }
  // Two records come from the batch that ran and one from the refused batch, which has no
  // "DoBatch".
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].first, "DoBatch");
  EXPECT_EQ(batch[1].first, "Batch");
  EXPECT_EQ(batch[2].first, "Batch");
  for (int i = 0; i < 2; ++i) {
    // The request is logged as it was sent, with Tuesday's order still first, although the engine
    // sorts the orders. The sorted orders with their statuses show in "res".
    EXPECT_EQ(batch[i].second.at("in"), rpc::MaskedDebugText(req)) << i;
    EXPECT_EQ(batch[i].second.at("res"), rpc::MaskedDebugText(*res)) << i;
    EXPECT_FALSE(batch[i].second.contains("error")) << i;
  }
  EXPECT_EQ(batch[2].second.at("in"), rpc::MaskedDebugText(bad));
  EXPECT_EQ(batch[2].second.at("error"), "initial cash <= 0");
  EXPECT_FALSE(batch[2].second.contains("res"));
}

// Starting, batching, stream calls and storing answer another user with an error, while reads give
// empty lists. SetComment and DelBacktests report success without doing anything, so their effect
// is checked by reading again as u1.
TEST_F(BacktestServiceTest, EveryCallActsOnlyForTheStrategysOwner) {
  EXPECT_EQ(engine_->Start("u2", Request("s1")).status().message(), "strategy ID not exist");
  EXPECT_EQ(engine_->Start("u1", Request("s9")).status().message(), "strategy ID not exist");
  EXPECT_EQ(engine_->Batch("u2", Request("s1")).status().message(), "strategy ID not exist");
  const std::string id = StartOk();
  ::backtest::api::PlaceOrdersReq place;
  place.set_backtest_id(id);
  *place.add_orders() = Buy("s1", 1, "2024-01-01T10:00:00Z");
  EXPECT_EQ(engine_->PlaceOrders("u2", place).status().message(), "backtest ID not exist");
  ::backtest::api::EODReq eod;
  eod.set_backtest_id(id);
  *eod.mutable_date() = Ts("2024-01-01T15:00:00Z");
  EXPECT_EQ(engine_->EOD("u2", eod).status().message(), "backtest ID not exist");
  ::backtest::api::FinishReq finish;
  finish.set_backtest_id(id);
  EXPECT_EQ(engine_->Finish("u2", finish).status().message(), "backtest ID not exist");
  ASSERT_TRUE(engine_->Finish("u1", finish).ok());  // still there for its owner
  ASSERT_EQ(Stored("s1").size(), 1u);

  // The result service: u2 neither stores under s1 nor reads, counts, comments or deletes s1's results.
  ::backtest::api::AddBacktestDataReq add;
  *add.mutable_result() = Stored("s1")[0];
  // Under its own id the copy could also be refused as already stored; a new id leaves ownership
  // as the only reason.
  add.mutable_result()->set_backtest_id("copy");
  EXPECT_EQ(results_->AddBacktestData("u2", add).status().message(), "strategy ID not exist");
  EXPECT_TRUE(Stored("s1", "u2").empty());
  ::backtest::api::GetResultCountsReq counts;
  counts.add_strategy_ids("s1");
  counts.add_strategy_ids("s2");
  // Both users ask for both strategies and get counts for their own: u2 owns s2, which has no
  // results, so its answer is empty.
  EXPECT_TRUE(results_->GetResultCounts("u2", counts)->data().empty());
  EXPECT_EQ(results_->GetResultCounts("u1", counts)->data().at("s1"), 1);
  ::backtest::api::GetOrdersReq orders;
  orders.set_backtest_id(id);
  EXPECT_EQ(results_->GetOrders("u2", orders)->data_size(), 0);
  EXPECT_EQ(results_->GetOrders("u1", orders)->data_size(), 0);  // no fill, so no order: still not an error
  ::backtest::api::GetLogsReq logs;
  logs.set_backtest_id(id);
  EXPECT_EQ(results_->GetLogs("u2", logs)->data_size(), 0);
  EXPECT_EQ(results_->GetLogs("u1", logs)->data_size(), 2);
  logs.set_strategy_id("s2");  // a backtest of another strategy than the one named: nothing
  EXPECT_EQ(results_->GetLogs("u1", logs)->data_size(), 0);
  ::backtest::api::SetCommentReq comment;
  comment.set_backtest_id(id);
  comment.set_comment("mine");
  ASSERT_TRUE(results_->SetComment("u2", comment).ok());
  EXPECT_EQ(Stored("s1")[0].comment(), "");
  ASSERT_TRUE(results_->SetComment("u1", comment).ok());
  EXPECT_EQ(Stored("s1")[0].comment(), "mine");
  ::backtest::api::DelBacktestsReq del;
  del.set_strategy_id("s1");
  del.add_backtest_ids(id);
  ASSERT_TRUE(results_->DelBacktests("u2", del).ok());
  EXPECT_EQ(Stored("s1").size(), 1u);
  ASSERT_TRUE(results_->DelBacktests("u1", del).ok());
  EXPECT_TRUE(Stored("s1").empty());
}

TEST_F(BacktestServiceTest, ResultServiceStoresReplacesAndRefusesIncompleteRequests) {
  ::backtest::api::AddBacktestDataReq add;
  // The request is completed step by step: with no result, and then with an id but no request
  // inside the result, it is refused. Naming the strategy makes it acceptable.
  EXPECT_EQ(results_->AddBacktestData("u1", add).status().message(), "a backtest result with its request is required");
  add.mutable_result()->set_backtest_id("r1");
  EXPECT_FALSE(results_->AddBacktestData("u1", add).ok());
  add.mutable_result()->mutable_request()->set_strategy_id("s1");
  add.add_orders()->set_symbol("SHSE.600000");
  add.add_logs()->set_msg("elsewhere");
  add.add_indicator_durations()->set_nav(5);
  ASSERT_TRUE(results_->AddBacktestData("u1", add).ok());
  EXPECT_EQ(results_->AddBacktestData("u1", add).status().message(), "backtest r1 is already stored");
  add.mutable_result()->set_backtest_id("r2");
  ASSERT_TRUE(results_->AddBacktestData("u1", add).ok());
  ASSERT_EQ(Stored("s1").size(), 2u);

  ::backtest::api::SetBacktestDataReq set;
  *set.mutable_result() = add.result();
  // Storing r3 this way removes r1 and r2, because the strategy's results are replaced as a whole.
  // The orders stored with r2 go too.
  set.mutable_result()->set_backtest_id("r3");
  ASSERT_TRUE(results_->SetBacktestData("u1", set).ok());
  const auto stored = Stored("s1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].backtest_id(), "r3");
  ::backtest::api::GetOrdersReq orders;
  orders.set_backtest_id("r2");
  EXPECT_EQ(results_->GetOrders("u1", orders)->data_size(), 0);  // replaced
  ::backtest::api::DelBacktestsReq del;
  // An empty id list stands for no backtest, not for all of the strategy's.
  del.set_strategy_id("s1");
  ASSERT_TRUE(results_->DelBacktests("u1", del).ok());  // no ids: nothing
  EXPECT_EQ(Stored("s1").size(), 1u);
}

TEST_F(BacktestServiceTest, AnAbandonedStreamExpires) {
  // In minutes: the start is at 0 and the end of day at 5, which moves the expiry from 10 to 15.
  // At 14 the run is still there; at 16 the check has removed it, and its id is answered like an
  // unknown one.
  const std::string id = StartOk();
  scheduler_.AdvanceBy(std::chrono::minutes(5));
  ::backtest::api::EODReq eod;
  eod.set_backtest_id(id);
  *eod.mutable_date() = Ts("2024-01-01T15:00:00Z");
  ASSERT_TRUE(engine_->EOD("u1", eod).ok());  // touched: ten more minutes
  scheduler_.AdvanceBy(std::chrono::minutes(9));
  EXPECT_EQ(engine_->engine().RunningCount(), 1u);
  scheduler_.AdvanceBy(std::chrono::minutes(2));
  EXPECT_EQ(engine_->engine().RunningCount(), 0u);
  EXPECT_EQ(engine_->EOD("u1", eod).status().message(), "backtest ID not exist");
}

}  // namespace
}  // namespace yv::backtest
