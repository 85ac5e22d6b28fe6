// The three backtest services served: the RPC door with the token check against yvplat-sim (demo-token-1 is
// user u1, demo-token-2 user u2), the gRPC server and the REST gateway on loopback, the daily bars and the
// instruments from yvplat-sim's fixture, and a real SQLite result store. Strategy s1 belongs to u1, s2 to u2.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include <map>
#include <memory>
#include <string>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "backtest.batch.service.grpc.pb.h"
#include "backtest.service.grpc.pb.h"
#include "backtest.stream.service.grpc.pb.h"
#include "history.service.pb.h"
#include "platform/backtest/serv/backtest_rpc.h"
#include "platform/backtest/serv/daily_bars.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/cache/instrument_cache.h"
#include "platform/core/events/recording_event_sink.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/http_client.h"
#include "platform/data-serv/fundamental_client.h"
#include "platform/data-serv/history_client.h"
#include "platform/data-serv/market_data.h"
#include "sim/platform/serving_harness.h"
#include "sim/platform/sim_control_client.h"

namespace yv::backtest {
namespace {

using ::backtest::api::BacktestReq;
using ::backtest::api::BacktestRes;
using google::protobuf::Timestamp;
using google::protobuf::util::TimeUtil;
using nlohmann::json;
using yv::testing::Curl;
using yv::testing::ServingHarness;

constexpr char kU1[] = "demo-token-1";
constexpr char kU2[] = "demo-token-2";

// An unreadable time marks the test as failed but lets it run on: the fatal ASSERT macros need a
// function returning void, and this one has to return a value.
Timestamp Ts(const std::string& text) {
  Timestamp t;
  EXPECT_TRUE(TimeUtil::FromString(text, &t)) << text;
  return t;
}

// Answers from two fixed ids and holds no state, so server threads can ask it at the same time
// without a lock. Other ids have no owner.
class FakeOwners final : public api::OwnerLookup {
 public:
  std::optional<std::string> UserOf(std::string_view id) const override {
    if (id == "s1") return "u1";
    if (id == "s2") return "u2";
    return std::nullopt;
  }
};

// 2025-03-03 is a Monday; the simulator's bars are its trading days, begun at local (UTC+8) midnight.
BacktestReq Request(const std::string& strategy = "s1") {
  // The run spans one working week: 01:30Z on Monday 3 March is 09:30 in Shanghai, and 07:00Z on
  // Friday 7 March is 15:00 there. Start and end have the same dates in both zones, so only an
  // order's time can tell a local day from a UTC one.
  BacktestReq req;
  req.set_strategy_id(strategy);
  req.set_initial_cash(1000000);
  req.set_commission_ratio(0.0003);
  *req.mutable_start_time() = Ts("2025-03-03T01:30:00Z");
  *req.mutable_end_time() = Ts("2025-03-07T07:00:00Z");
  return req;
}

core::api::Order Order(int32_t side, int32_t effect, int64_t volume, const std::string& when) {
  core::api::Order o;
  o.set_strategy_id("s1");
  o.set_symbol("SHSE.600000");
  o.set_side(side);
  o.set_position_effect(effect);
  o.set_order_style(1);
  o.set_volume(volume);
  *o.mutable_created_at() = Ts(when);
  return o;
}

// Puts the three services on a real door for each test. Calls come in through the stubs or Rest()
// and reach engine_ or results_. Both work on the same store_, which is why a run made on the
// stream or batch service can be read back through the result service.
class BacktestRpcTest : public testing::SqliteTest {
 protected:
  static void SetUpTestSuite() {
    // The local zone differs from UTC: the bars must be asked for by UTC day all the same.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  // The order follows the dependencies: simulator, its clients, instruments, database, store,
  // servers, door, stubs. After a failed ASSERT gtest skips the test body but still runs TearDown,
  // which therefore has to cope with members that are still null.
  void SetUp() override {
    auto sim = ServingHarness::Platform();
    ASSERT_TRUE(sim.ok()) << sim.status().message();
    sim_ = *sim;
    control_ = std::make_unique<platsim::SimControlClient>(sim_->control_address());
    // The stream test expects exactly one recorded bar request, so the record has to be empty when
    // a test starts.
    ASSERT_TRUE(control_->ClearCalls().ok());
    rpc::RemoteDialOptions dial;
    dial.token = kU1;
    auto channel = rpc::DialRemote(sim_->address(), dial);
    ASSERT_TRUE(channel.ok());
    history_ = std::make_unique<marketdata::HistoryClient>(*channel);
    fundamental_ = std::make_unique<marketdata::FundamentalClient>(*channel);
    instruments_ = std::make_unique<cache::InstrumentCache>(clock_);
    ASSERT_TRUE(marketdata::LoadInstruments(*instruments_, *fundamental_, clock_, Logger()).ok());

    // The base's set-up comes before the tables and the store, which need its database. Mind the
    // two names: engine() is the database handle of the base, engine_ the backtest server.
    SqliteTest::SetUp();
    ASSERT_TRUE(SyncTables(BacktestTables()).ok());
    store_ = std::make_unique<DBModel>(engine(), clock_);
    // Finished runs are stored by this writer apart from the call that made them, so an answer to
    // Finish or Batch does not mean that the result can be read yet.
    store_->StartWriter();
    engine_ = std::make_unique<BacktestEngineServer>(instruments_->Lookup(), MakeDailyBarProvider(*history_), *store_,
                                                     owners_, scheduler_, events_);
    results_ = std::make_unique<BacktestDataServer>(*store_, owners_);
    const Status started = serving_.Start(
        [this](rpc::RpcDoor& door) {
          rpc::RpcStatus s = RegisterBacktestService(door, *results_, Logger());
          if (s.ok()) s = RegisterBacktestBatchService(door, *engine_, Logger());
          if (s.ok()) s = RegisterBacktestStreamService(door, *engine_, Logger());
          return s;
        },
        {.rest = {{"backtest.api.BacktestService", gateway::LenientProfile()},
                  {"backtest.api.BacktestBatchService", gateway::LenientProfile()},
                  {"backtest.api.BacktestStreamService", gateway::LenientProfile()}}});
    ASSERT_TRUE(started.ok()) << started.message();
    // The stubs share one channel and carry no identity; the token travels in each call's context.
    // One stub can therefore speak as u1, u2 or nobody.
    stream_ = ::backtest::api::BacktestStreamService::NewStub(serving_.channel());
    batch_ = ::backtest::api::BacktestBatchService::NewStub(serving_.channel());
    results_stub_ = ::backtest::api::BacktestService::NewStub(serving_.channel());
  }

  void TearDown() override {
    // Taken down from the outside in: no more requests, then no engine that could hand over
    // results, then the writer with up to 30 seconds to end, and last the scheduler the engine was
    // built on. Stopping the writer earlier could leave a late result with nothing to write it.
    serving_.Stop();
    engine_.reset();
    if (store_) store_->StopWriter(clock_.Now() + std::chrono::seconds(30));
    scheduler_.Stop();
  }

  // Sends one REST call and compares the HTTP status, 200 unless the test names another. A
  // mismatch is reported with the body but does not stop the test, so the caller still gets the
  // answer.
  json Rest(const std::string& method, const std::string& path, const std::string& token,
            std::optional<json> body = std::nullopt, int expect_status = 200) {
    auto answer =
        Curl(method, serving_.RestUrl(path), token, body ? std::optional<std::string>(body->dump()) : std::nullopt);
    EXPECT_EQ(answer.status, expect_status) << method << " " << path << ": " << answer.body;
    // The last argument turns parse exceptions off: text that is not JSON gives a discarded value.
    return json::parse(answer.body, nullptr, false);
  }

  // Waits until the writer has nothing left to store. A timeout ends this helper but not the
  // calling test, as a fatal failure leaves only the function it happens in.
  void Drain() { ASSERT_TRUE(store_->WaitIdle(std::chrono::seconds(30))); }

  // Members are destroyed in reverse order of declaration: the stubs and serving_ go before the
  // servers, and clock_ and scheduler_ outlive what was built with them.
  SystemClock clock_;
  ThreadScheduler scheduler_{1};
  platsim::SimProcess* sim_ = nullptr;
  std::unique_ptr<platsim::SimControlClient> control_;
  std::unique_ptr<marketdata::HistoryClient> history_;
  std::unique_ptr<marketdata::FundamentalClient> fundamental_;
  std::unique_ptr<cache::InstrumentCache> instruments_;
  std::unique_ptr<DBModel> store_;
  FakeOwners owners_;
  events::RecordingEventSink events_;
  std::unique_ptr<BacktestEngineServer> engine_;
  std::unique_ptr<BacktestDataServer> results_;
  ServingHarness serving_;
  std::unique_ptr<::backtest::api::BacktestStreamService::Stub> stream_;
  std::unique_ptr<::backtest::api::BacktestBatchService::Stub> batch_;
  std::unique_ptr<::backtest::api::BacktestService::Stub> results_stub_;
};

TEST_F(BacktestRpcTest, StreamOverGrpcWithTheSimulatorsBars) {
  ::backtest::api::BacktestRsp started;
  // A grpc::ClientContext serves a single call, so each call gets a new one. The temporary lives
  // until the end of the statement, which covers the blocking call.
  grpc::Status s = stream_->Start(ServingHarness::As(kU1).get(), Request(), &started);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ::backtest::api::PlaceOrdersReq place;
  place.set_backtest_id(started.backtest_id());
  // 20:00 UTC on Monday is Tuesday 04:00 in Shanghai: the bars are asked for from Monday (UTC).
  *place.add_orders() = Order(1, 1, 1000, "2025-03-03T20:00:00Z");
  ::backtest::api::PlaceOrdersRsp placed;
  s = stream_->PlaceOrders(ServingHarness::As(kU1).get(), place, &placed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(placed.orders_size(), 1);
  EXPECT_EQ(placed.orders(0).status(), 3) << placed.orders(0).ord_rej_reason_detail();
  EXPECT_GT(placed.orders(0).price(), 0);  // the open of the simulator's next bar
  auto calls = control_->Calls("/history.api.HistoryService/GetHistoryBars");
  ASSERT_TRUE(calls.ok());
  ASSERT_EQ(calls.value.size(), 1u);
  history::api::GetHistoryBarsReq asked;
  ASSERT_TRUE(asked.ParseFromString(calls.value[0].request));
  EXPECT_EQ(asked.symbols(), "SHSE.600000");
  EXPECT_EQ(asked.frequency(), "1d");
  // This line depends on the zone: the order's local day would give 2025-03-04. The end is the
  // run's last day, 7 March in both zones.
  EXPECT_EQ(asked.start_time(), "2025-03-03");
  EXPECT_EQ(asked.end_time(), "2025-03-07");

  ::backtest::api::EODReq eod;
  eod.set_backtest_id(started.backtest_id());
  *eod.mutable_date() = Ts("2025-03-04T07:00:00Z");
  ::backtest::api::EODRsp day;
  s = stream_->EOD(ServingHarness::As(kU1).get(), eod, &day);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_TRUE(day.has_indicator_duration());
  ::backtest::api::EODReq no_date;
  no_date.set_backtest_id(started.backtest_id());
  // A refused end of day does not end the run: Finish below still works. The engine's error comes
  // over gRPC as UNKNOWN with its text unchanged; the REST test sees such errors as status 500.
  s = stream_->EOD(ServingHarness::As(kU1).get(), no_date, &day);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_EQ(s.error_message(), "EOD date is required");

  ::backtest::api::FinishReq finish;
  finish.set_backtest_id(started.backtest_id());
  BacktestRes res;
  s = stream_->Finish(ServingHarness::As(kU1).get(), finish, &res);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(res.progress().progress(), 1);
  s = stream_->Finish(ServingHarness::As(kU1).get(), finish, &res);
  EXPECT_EQ(s.error_message(), "backtest ID not exist");
  // Start, the dated end of day and the first Finish announce. Placing orders, the undated end of
  // day and the second Finish do not.
  EXPECT_EQ(events_.Count(events::EventKind::kBacktestUpdate), 3u);
  Drain();

  ::backtest::api::GetResultsReq get;
  get.set_strategy_id("s1");
  ::backtest::api::GetResultsRsp stored;
  ASSERT_TRUE(results_stub_->GetResults(ServingHarness::As(kU1).get(), get, &stored).ok());
  ASSERT_EQ(stored.data_size(), 1);
  EXPECT_EQ(stored.data(0).backtest_id(), started.backtest_id());
  // Without a token nothing is served.
  s = results_stub_->GetResults(ServingHarness::As("").get(), get, &stored);
  EXPECT_EQ(s.error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(BacktestRpcTest, StreamAndResultRoutesOverRest) {
  const json started = Rest("POST", "/v3/backtest-stream", kU1,
                            json{{"strategy_id", "s1"},
                                 {"initial_cash", 1000000},
                                 {"start_time", "2025-03-03T01:30:00Z"},
                                 {"end_time", "2025-03-07T07:00:00Z"}});
  const std::string id = started.value("backtest_id", "");
  ASSERT_FALSE(id.empty()) << started.dump();
  // The extra braces matter: the inner list of name and value pairs becomes an object, and the
  // list around it an array holding that single order.
  const json placed = Rest("POST", "/v3/backtest-stream/" + id + "/orders", kU1,
                           json{{"orders",
                                 {{{"strategy_id", "s1"},
                                   {"symbol", "SHSE.600000"},
                                   {"side", 1},
                                   {"position_effect", 1},
                                   {"order_style", 1},
                                   {"volume", 500},
                                   {"created_at", "2025-03-03T02:00:00Z"}}}}});
  ASSERT_EQ(placed["orders"].size(), 1u) << placed.dump();
  EXPECT_EQ(placed["orders"][0].value("status", 0), 3) << placed.dump();
  const json eod = Rest("POST", "/v3/backtest-stream/" + id + "/eod", kU1, json{{"date", "2025-03-03T07:00:00Z"}});
  EXPECT_TRUE(eod.contains("indicator_duration")) << eod.dump();
  const json finished = Rest("POST", "/v3/backtest-stream/" + id + "/finish", kU1, json::object());
  EXPECT_EQ(finished.value("backtest_id", ""), id);
  const json unknown = Rest("POST", "/v3/backtest-stream/" + id + "/finish", kU1, json::object(), 500);
  EXPECT_EQ(unknown.value("message", ""), "backtest ID not exist");
  Drain();

  // The result routes, every one.
  EXPECT_EQ(Rest("GET", "/v3/backtest-stat/result-counts?strategy_ids=s1&strategy_ids=s2", kU1),
            (json{{"data", {{"s1", 1}}}}));
  const json all = Rest("GET", "/v3/backtests/s1/results", kU1);
  ASSERT_EQ(all["data"].size(), 1u);
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results?backtest_id=" + id, kU1)["data"].size(), 1u);
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results/" + id, kU1)["data"][0].value("backtest_id", ""), id);
  // No match is not an error: proto JSON leaves an empty list out, so the answer is a bare object.
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results/nope", kU1), json::object());
  const json orders = Rest("GET", "/v3/backtests/s1/orders/" + id, kU1);
  ASSERT_EQ(orders["data"].size(), 1u);
  // Proto JSON writes 64-bit integers as strings, so the 500 sent as a number comes back as text.
  EXPECT_EQ(orders["data"][0].value("volume", ""), "500");
  // With no refused order the log holds two lines. The five durations match the five weekdays of
  // the run, although the test sent a single end of day.
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/logs/" + id, kU1)["data"].size(), 2u);
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/indicator-duration/" + id, kU1)["data"].size(), 5u);
  EXPECT_EQ(Rest("POST", "/v3/backtests/s1/comments/" + id, kU1, json{{"comment", "first try"}}), json::object());
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results/" + id, kU1)["data"][0].value("comment", ""), "first try");

  // Results computed elsewhere: the path's strategy wins over the body's, a replace leaves one.
  const json result = {{"backtest_id", "ext-1"}, {"request", {{"strategy_id", "s2"}, {"initial_cash", 5}}}};
  EXPECT_EQ(Rest("POST", "/v3/backtests/s1/data", kU1,
                 json{{"result", result}, {"orders", {{{"symbol", "SZSE.000001"}, {"volume", "7"}}}}}),
            json::object());
  // There is no Drain() before this read: the added result has to be readable as soon as the call
  // that stored it has answered.
  const json ext = Rest("GET", "/v3/backtests/s1/results/ext-1", kU1);
  EXPECT_EQ(ext["data"][0]["request"].value("strategy_id", ""), "s1") << ext.dump();
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/orders/ext-1", kU1)["data"][0].value("volume", ""), "7");
  // Adding does not replace: a second result under the same id is refused, and the count below is
  // two, the finished stream and ext-1.
  const json again = Rest("POST", "/v3/backtests/s1/data", kU1, json{{"result", result}}, 500);
  EXPECT_EQ(again.value("message", ""), "backtest ext-1 is already stored");
  EXPECT_EQ(Rest("GET", "/v3/backtest-stat/result-counts?strategy_ids=s1", kU1), (json{{"data", {{"s1", 2}}}}));
  json replacing = result;
  replacing["backtest_id"] = "ext-2";
  // PUT replaces the strategy's whole set, not just an entry with the same id: the stream's result
  // and ext-1 both go, and ext-2 is left alone.
  EXPECT_EQ(Rest("PUT", "/v3/backtests/s1/data", kU1, json{{"result", replacing}}), json::object());
  const json left = Rest("GET", "/v3/backtests/s1/results", kU1);
  ASSERT_EQ(left["data"].size(), 1u);
  EXPECT_EQ(left["data"][0].value("backtest_id", ""), "ext-2");
  EXPECT_EQ(Rest("DELETE", "/v3/backtests/s1?backtest_ids=ext-2", kU1), json::object());
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results", kU1), json::object());
}

TEST_F(BacktestRpcTest, BatchOverGrpcAndNotSaveResult) {
  BacktestReq req = Request();
  *req.add_orders() = Order(1, 1, 300, "2025-03-04T02:00:00Z");
  *req.add_orders() = Order(2, 2, 100, "2025-03-05T02:00:00Z");
  *req.add_orders() = Order(2, 3, 100, "2025-03-05T03:00:00Z");  // no roll in a batch: today's volume stays
  BacktestRes res;
  grpc::Status s = batch_->Batch(ServingHarness::As(kU1).get(), req, &res);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(res.request().orders_size(), 3);
  for (const auto& o : res.request().orders()) EXPECT_EQ(o.status(), 3) << o.ord_rej_reason_detail();
  req.set_not_save_result(true);
  ASSERT_TRUE(batch_->Batch(ServingHarness::As(kU1).get(), req, &res).ok());
  Drain();
  ::backtest::api::GetResultCountsReq counts;
  counts.add_strategy_ids("s1");
  ::backtest::api::GetResultCountsRsp n;
  ASSERT_TRUE(results_stub_->GetResultCounts(ServingHarness::As(kU1).get(), counts, &n).ok());
  EXPECT_EQ(n.data().at("s1"), 1);
  // Two batches with two announcements each make four.
  EXPECT_EQ(events_.Count(events::EventKind::kBacktestUpdate), 4u);  // announced whether stored or not
}

// u2 tries all three services against u1's strategy. Running and storing are refused with an
// error, reads come back empty, and deleting or commenting answers as if done, so the test has to
// look again as u1 to see that nothing changed.
TEST_F(BacktestRpcTest, AnotherUserCanNeitherRunNorReadNorDelete) {
  BacktestReq req = Request();
  *req.add_orders() = Order(1, 1, 100, "2025-03-04T02:00:00Z");
  BacktestRes res;
  ASSERT_TRUE(batch_->Batch(ServingHarness::As(kU1).get(), req, &res).ok());
  Drain();
  const std::string id = res.backtest_id();

  grpc::Status s = batch_->Batch(ServingHarness::As(kU2).get(), req, &res);
  // The wording is that of a strategy that does not exist, so the answer does not tell u2 that s1
  // belongs to someone else.
  EXPECT_EQ(s.error_message(), "strategy ID not exist");
  ::backtest::api::BacktestRsp started;
  s = stream_->Start(ServingHarness::As(kU2).get(), Request(), &started);
  EXPECT_EQ(s.error_message(), "strategy ID not exist");
  const json refused = Rest("POST", "/v3/backtest-stream", kU2,
                            json{{"strategy_id", "s1"},
                                 {"initial_cash", 1},
                                 {"start_time", "2025-03-03T01:30:00Z"},
                                 {"end_time", "2025-03-07T07:00:00Z"}},
                            500);
  EXPECT_EQ(refused.value("message", ""), "strategy ID not exist");
  // u1's running stream is unknown to u2 on every stream call, and stays u1's.
  ASSERT_TRUE(stream_->Start(ServingHarness::As(kU1).get(), Request(), &started).ok());
  ::backtest::api::PlaceOrdersReq place;
  place.set_backtest_id(started.backtest_id());
  *place.add_orders() = Order(1, 1, 100, "2025-03-04T02:00:00Z");
  ::backtest::api::PlaceOrdersRsp placed;
  EXPECT_EQ(stream_->PlaceOrders(ServingHarness::As(kU2).get(), place, &placed).error_message(),
            "backtest ID not exist");
  ::backtest::api::EODReq eod;
  eod.set_backtest_id(started.backtest_id());
  *eod.mutable_date() = Ts("2025-03-04T07:00:00Z");
  ::backtest::api::EODRsp day;
  EXPECT_EQ(stream_->EOD(ServingHarness::As(kU2).get(), eod, &day).error_message(), "backtest ID not exist");
  ::backtest::api::FinishReq finish;
  finish.set_backtest_id(started.backtest_id());
  EXPECT_EQ(stream_->Finish(ServingHarness::As(kU2).get(), finish, &res).error_message(), "backtest ID not exist");
  EXPECT_EQ(Rest("POST", "/v3/backtest-stream/" + started.backtest_id() + "/finish", kU2, json::object(), 500)
                .value("message", ""),
            "backtest ID not exist");
  // Comes after u2's attempts to finish the stream: the order can fill only if the run is still
  // there for u1.
  ASSERT_TRUE(stream_->PlaceOrders(ServingHarness::As(kU1).get(), place, &placed).ok());
  EXPECT_EQ(placed.orders(0).status(), 3) << placed.orders(0).ord_rej_reason_detail();

  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results", kU2), json::object());
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/results/" + id, kU2), json::object());
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/logs/" + id, kU2), json::object());
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/indicator-duration/" + id, kU2), json::object());
  // The same id read as u1 shows that the empty answers around it come from the caller and not
  // from a wrong id.
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/logs/" + id, kU1)["data"].size(), 2u);
  EXPECT_EQ(Rest("GET", "/v3/backtests/s1/orders/" + id, kU2), json::object());
  // Here u2 names its own strategy with u1's backtest id: owning the named strategy does not open
  // a run that belongs to another one.
  EXPECT_EQ(Rest("GET", "/v3/backtests/s2/orders/" + id, kU2), json::object());
  EXPECT_EQ(Rest("GET", "/v3/backtest-stat/result-counts?strategy_ids=s1", kU2), json::object());
  EXPECT_EQ(Rest("DELETE", "/v3/backtests/s1?backtest_ids=" + id, kU2), json::object());
  EXPECT_EQ(Rest("POST", "/v3/backtests/s1/comments/" + id, kU2, json{{"comment", "mine now"}}), json::object());
  const json untouched = Rest("GET", "/v3/backtests/s1/results", kU1);
  // One result, from the batch: the stream started above was not finished and so is not stored.
  ASSERT_EQ(untouched["data"].size(), 1u);
  EXPECT_EQ(untouched["data"][0].value("comment", ""), "");
  const json stored_elsewhere =
      Rest("POST", "/v3/backtests/s1/data", kU2, json{{"result", {{"backtest_id", "x"}}}}, 500);
  EXPECT_EQ(stored_elsewhere.value("message", ""), "strategy ID not exist");
  // A replace under u1's strategy would delete u1's results first: refused before anything is deleted.
  const json replaced = Rest("PUT", "/v3/backtests/s1/data", kU2, json{{"result", {{"backtest_id", "y"}}}}, 500);
  EXPECT_EQ(replaced.value("message", ""), "strategy ID not exist");
  Drain();
  const json kept = Rest("GET", "/v3/backtests/s1/results", kU1);
  ASSERT_EQ(kept["data"].size(), 1u);
  EXPECT_EQ(kept["data"][0].value("backtest_id", ""), id);
}

}  // namespace
}  // namespace yv::backtest
