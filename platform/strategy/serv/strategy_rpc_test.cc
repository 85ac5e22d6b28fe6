// End to end over gRPC and REST: the strategy service on the RPC door, callers verified by the platform
// stand-in's token service (demo-token-1 is user u1, demo-token-2 user u2), the store on SQLite and MariaDB,
// the events recorded.
#include "platform/strategy/serv/strategy_rpc.h"

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/events/recording_event_sink.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/http_client.h"
#include "platform/core/util/scheduler.h"
#include "sim/platform/serving_harness.h"
#include "strategy.service.grpc.pb.h"

namespace yv::strategy {
namespace {

namespace api = ::strategy::api;
using events::EventKind;
using google::protobuf::Empty;
using nlohmann::json;
using yv::testing::Curl;
using yv::testing::HttpAnswer;
using yv::testing::ServingHarness;

// Two callers let each operation be tried by the strategy's owner and by a stranger. Rest falls
// back to kU1, so a REST call that names no token acts as u1.
constexpr const char* kU1 = ServingHarness::kUser1Token;
constexpr const char* kU2 = ServingHarness::kUser2Token;

// Runs one StrategyServer behind both gRPC and REST. stub_ and Rest reach the same server_, so a
// write made over one protocol can be checked over the other, while sink_ collects what the server
// announces.
class StrategyRpcTest : public yv::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so it has to be
    // tested here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(SyncTables(StrategyTables()).ok());
    StrategyServerOptions options;
    // The same clock_ is handed to Create as well, so the age of a status report and the
    // watchdog's timer advance together when a test calls AdvanceBy.
    options.monotonic = &clock_;
    options.shutdown_pause = std::chrono::milliseconds(0);
    auto server = StrategyServer::Create(DBModel(engine()), sink_, clock_, options);
    ASSERT_TRUE(server.ok()) << server.status().message();
    server_ = std::move(*server);
    yv::testing::ServingOptions serving;
    // This is the same full service name that RegisterStrategyService gives to the binder, so the
    // REST routes lead to the methods that the gRPC stub calls.
    serving.rest.push_back({"strategy.api.StrategyService", gateway::LenientProfile()});
    // The callback dereferences server_, so the server has to be created and moved into the
    // fixture before Start. The status of the registration is returned through the callback and
    // thus takes part in whether the start succeeds.
    Status started = serving_.Start(
        [this](rpc::RpcDoor& door) { return RegisterStrategyService(door, *server_, Logger()); }, std::move(serving));
    ASSERT_TRUE(started.ok()) << started.message();
    stub_ = api::StrategyService::NewStub(serving_.channel());
  }

  // Serving stops first, so the watchdog is stopped once the harness no longer serves calls.
  // GoogleTest runs TearDown even when SetUp ended early, and then server_ is still null, hence
  // the check.
  void TearDown() override {
    serving_.Stop();
    if (server_) server_->StopWatchdog();
  }

  // Returns the id from the server's answer, not the one passed in: with an empty `id` the server
  // picks one. The check is an EXPECT because ASSERT macros cannot be used in a function that
  // returns a value.
  std::string Add(const std::string& token, const std::string& id, const std::string& name) {
    api::Strategy s;
    s.set_strategy_id(id);
    s.set_name(name);
    api::Strategy added;
    const grpc::Status status = stub_->AddStrategy(ServingHarness::As(token).get(), s, &added);
    EXPECT_TRUE(status.ok()) << status.error_message();
    return added.strategy_id();
  }

  // Sends an empty request, which asks for all strategies of the token's user. The names come back
  // in the order of the server's answer.
  std::vector<std::string> Names(const std::string& token) {
    api::Strategies list;
    EXPECT_TRUE(stub_->GetStrategies(ServingHarness::As(token).get(), {}, &list).ok());
    std::vector<std::string> names;
    for (const auto& s : list.data()) names.push_back(s.name());
    return names;
  }

  // No body and an empty body are different inputs here: the default is nullopt, while
  // std::string() passes a body of length zero.
  HttpAnswer Rest(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                  const std::string& token = kU1) {
    return Curl(method, serving_.RestUrl(path), token, body);
  }

  // With the last argument false, text that is not JSON yields a discarded value where the parser
  // would otherwise throw.
  static json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

  // One status report over gRPC.
  void Report(const std::string& token, const std::string& id, int32_t state, const std::string& info = "") {
    api::StrategyStatuses report;
    auto* st = report.add_data();
    st->set_strategy_id(id);
    st->mutable_status()->set_state(state);
    // mutable_error creates the sub-message as soon as it is called, so it is left alone for an
    // empty `info`; such a report carries no error at all.
    if (!info.empty()) st->mutable_status()->mutable_error()->set_info(info);
    Empty empty;
    const grpc::Status s = stub_->SetStrategyStatuses(ServingHarness::As(token).get(), report, &empty);
    EXPECT_TRUE(s.ok()) << s.error_message();
  }

  // The stored status of one id as `token`'s user reads it over REST.
  json StatusOver(const std::string& token, const std::string& id) {
    const HttpAnswer a = Rest("GET", "/v3/strategy-statuses?strategy_ids=" + id, std::nullopt, token);
    EXPECT_EQ(a.status, 200) << a.body;
    const json got = Body(a);
    // Any answer without exactly one entry becomes a null JSON value, which then fails the
    // caller's comparison. The contains check comes first because indexing a const JSON object
    // with an absent key is not allowed.
    return got.contains("data") && got["data"].size() == 1 ? got["data"][0]["status"] : json();
  }

  // The strategy id of an announced record (a log names it as its owner).
  static std::string StrategyOf(const events::RecordingEventSink::Event& e) {
    // Events carry different message types, so the field is looked up by name at run time. The
    // cast in the fallback is valid only while every record without a `strategy_id` field is a
    // Log; a new event type with neither needs its own branch.
    const auto* field = e.record->GetDescriptor()->FindFieldByName("strategy_id");
    return field != nullptr ? e.record->GetReflection()->GetString(*e.record, field)
                            : static_cast<const core::api::Log&>(*e.record).owner_id();
  }

  // The watchdog's timer and the clock of the status reports: time moves only when a test moves it.
  ManualScheduler clock_{std::chrono::sys_days{std::chrono::year{2026} / 3 / 2} + std::chrono::hours{9}};
  // Members are destroyed in reverse order: stub, harness, server, then sink and clock. The
  // harness with its door therefore goes before the server, and the server before the sink and
  // clock it was created with. Keep this order when adding members.
  events::RecordingEventSink sink_;
  std::unique_ptr<StrategyServer> server_;
  ServingHarness serving_;
  std::unique_ptr<api::StrategyService::Stub> stub_;
};

// For most operations u1 acts first, then u2 tries the same on u1's strategy. Calls on a foreign
// id are answered OK and change nothing, so the status proves little; the reads that follow are
// what show the separation.
TEST_P(StrategyRpcTest, EveryMethodServesItsOwnerAndNobodyElse) {
  // The empty id makes the server choose one, and s1 carries it through the rest of the test. u2's
  // strategy has a fixed id, as it is only listed and counted.
  const std::string s1 = Add(kU1, "", "u1's strategy");
  ASSERT_FALSE(s1.empty());
  Add(kU2, "s-u2", "u2's strategy");
  EXPECT_EQ(Names(kU1), std::vector<std::string>{"u1's strategy"});
  EXPECT_EQ(Names(kU2), std::vector<std::string>{"u2's strategy"});

  Empty empty;
  api::Strategy change;
  change.set_strategy_id(s1);
  change.set_stage(2);
  change.set_intro("now simulated");
  ASSERT_TRUE(stub_->SetStrategy(ServingHarness::As(kU1).get(), change, &empty).ok());
  // `change` still holds u1's id and stage 2, so only the intro differs from the accepted call. If
  // u2's update were applied, the stage query below would return "u2 was here".
  change.set_intro("u2 was here");
  ASSERT_TRUE(stub_->SetStrategy(ServingHarness::As(kU2).get(), change, &empty).ok());
  api::GetStrategiesOfStageReq of_stage;
  of_stage.add_stages(2);
  api::Strategies staged;
  ASSERT_TRUE(stub_->GetStrategiesOfStage(ServingHarness::As(kU1).get(), of_stage, &staged).ok());
  ASSERT_EQ(staged.data_size(), 1);
  EXPECT_EQ(staged.data(0).intro(), "now simulated");

  api::SetAccountsReq bind;
  bind.set_strategy_id(s1);
  bind.add_account_ids("acc-1");
  ASSERT_TRUE(stub_->SetAccounts(ServingHarness::As(kU1).get(), bind, &empty).ok());
  // Replaces entry 0 of the repeated field, so u2 sends one account and not a list that still
  // contains acc-1.
  bind.set_account_ids(0, "acc-u2");
  ASSERT_TRUE(stub_->SetAccounts(ServingHarness::As(kU2).get(), bind, &empty).ok());
  api::GetAccountsReq get_accounts;
  get_accounts.set_strategy_id(s1);
  api::GetAccountsRsp accounts;
  ASSERT_TRUE(stub_->GetAccounts(ServingHarness::As(kU1).get(), get_accounts, &accounts).ok());
  ASSERT_EQ(accounts.account_ids_size(), 1);
  EXPECT_EQ(accounts.account_ids(0), "acc-1");
  // `accounts` still holds acc-1 from the previous call. Parsing a reply clears the message first,
  // so the size 0 below is u2's own answer.
  ASSERT_TRUE(stub_->GetAccounts(ServingHarness::As(kU2).get(), get_accounts, &accounts).ok());
  EXPECT_EQ(accounts.account_ids_size(), 0);
  api::GetStrategiesToAccountReq to_account;
  to_account.set_account_id("acc-1");
  api::Strategies bound;
  ASSERT_TRUE(stub_->GetStrategiesToAccount(ServingHarness::As(kU1).get(), to_account, &bound).ok());
  EXPECT_EQ(bound.data_size(), 1);
  ASSERT_TRUE(stub_->GetStrategiesToAccount(ServingHarness::As(kU2).get(), to_account, &bound).ok());
  EXPECT_EQ(bound.data_size(), 0);

  api::StrategyStatuses report;
  auto* st = report.add_data();
  st->set_strategy_id(s1);
  st->mutable_status()->set_state(3);
  ASSERT_TRUE(stub_->SetStrategyStatuses(ServingHarness::As(kU1).get(), report, &empty).ok());
  // Reuses the same entry with another state: u1 reported 3 and u2 sends 6, so a stored 6 would
  // show that the foreign report got through.
  st->mutable_status()->set_state(6);  // u2's forged error report
  ASSERT_TRUE(stub_->SetStrategyStatuses(ServingHarness::As(kU2).get(), report, &empty).ok());
  api::GetStrategyStatusesReq get_statuses;
  get_statuses.add_strategy_ids(s1);
  api::StrategyStatuses statuses;
  ASSERT_TRUE(stub_->GetStrategyStatuses(ServingHarness::As(kU1).get(), get_statuses, &statuses).ok());
  EXPECT_EQ(statuses.data(0).status().state(), 3);
  ASSERT_TRUE(stub_->GetStrategyStatuses(ServingHarness::As(kU2).get(), get_statuses, &statuses).ok());
  // Statuses differ from the other reads: an id the caller does not own still gets an entry, with
  // state 5, where accounts and commands come back empty.
  EXPECT_EQ(statuses.data(0).status().state(), 5) << "u2 sees u1's strategy as one it does not know";

  api::StartCommand command;
  command.set_strategy_id(s1);
  command.set_command("python main.py");
  ASSERT_TRUE(stub_->SetStartCommand(ServingHarness::As(kU1).get(), command, &empty).ok());
  command.set_command("evil");
  ASSERT_TRUE(stub_->SetStartCommand(ServingHarness::As(kU2).get(), command, &empty).ok());
  api::GetStartCommandsReq get_commands;
  get_commands.add_strategy_ids(s1);
  api::StartCommands commands;
  ASSERT_TRUE(stub_->GetStartCommands(ServingHarness::As(kU1).get(), get_commands, &commands).ok());
  ASSERT_EQ(commands.data_size(), 1);
  EXPECT_EQ(commands.data(0).command(), "python main.py");
  ASSERT_TRUE(stub_->GetStartCommands(ServingHarness::As(kU2).get(), get_commands, &commands).ok());
  EXPECT_EQ(commands.data_size(), 0);

  core::api::Logs logs;
  // A log line names its strategy in `owner_id`, so this field and not a `strategy_id` decides
  // whose log it belongs to.
  logs.add_data()->set_owner_id(s1);
  logs.mutable_data(0)->set_msg("started");
  ASSERT_TRUE(stub_->AddStrategyLogs(ServingHarness::As(kU1).get(), logs, &empty).ok());
  logs.mutable_data(0)->set_msg("forged");
  ASSERT_TRUE(stub_->AddStrategyLogs(ServingHarness::As(kU2).get(), logs, &empty).ok());
  api::GetStrategyLogsReq get_logs;
  get_logs.set_strategy_id(s1);
  core::api::Logs got_logs;
  ASSERT_TRUE(stub_->GetStrategyLogs(ServingHarness::As(kU1).get(), get_logs, &got_logs).ok());
  ASSERT_EQ(got_logs.data_size(), 1);
  EXPECT_EQ(got_logs.data(0).msg(), "started");

  api::StopCommand stop;
  stop.set_strategy_id(s1);
  // u2 tries before u1, so the stop count must still be 0 afterwards. In the other order the
  // forged stop could not be told from the real one by this check.
  ASSERT_TRUE(stub_->StopStrategy(ServingHarness::As(kU2).get(), stop, &empty).ok());
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStop), 0u) << "u2 cannot stop u1's strategy";
  ASSERT_TRUE(stub_->StopStrategy(ServingHarness::As(kU1).get(), stop, &empty).ok());
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStop), 1u);

  api::DelStrategiesReq del;
  del.add_strategy_ids(s1);
  // The stranger's deletion also comes first, while there is still something to delete; u1's list
  // keeps its one entry until u1 deletes it.
  ASSERT_TRUE(stub_->DelStrategies(ServingHarness::As(kU2).get(), del, &empty).ok());
  EXPECT_EQ(Names(kU1).size(), 1u);
  ASSERT_TRUE(stub_->DelStrategies(ServingHarness::As(kU1).get(), del, &empty).ok());
  EXPECT_TRUE(Names(kU1).empty());
  EXPECT_EQ(Names(kU2).size(), 1u);

  // Every event went to u1's strategy only: one status 3, the stop's status 5, one binding, one log, one stop.
  for (const auto& e : sink_.Events()) {
    const auto* d = e.record->GetDescriptor()->FindFieldByName("strategy_id");
    const std::string id = d ? e.record->GetReflection()->GetString(*e.record, d)
                             : static_cast<const core::api::Log&>(*e.record).owner_id();
    EXPECT_EQ(id, s1);
  }
  // These totals cover both users' calls. An accepted status, binding or log from u2 would push
  // them above 2, 1 and 1.
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStatus), 2u);
  EXPECT_EQ(sink_.Count(EventKind::kStrategyAccount), 1u);
  EXPECT_EQ(sink_.Count(EventKind::kStrategyLog), 1u);

  // A caller without a token reaches no method.
  api::Strategy anon;
  EXPECT_EQ(stub_->AddStrategy(ServingHarness::As("").get(), anon, &anon).error_code(), grpc::UNAUTHENTICATED);
  // u1's list was emptied above, so a strategy stored for u1 by the refused call would show up
  // here.
  EXPECT_EQ(Names(kU1).size(), 0u);
}

// Walks through the REST routes as u1, mostly with a second, conflicting id in the body or query,
// to show that the id in the path decides. The strategies added at the start are counted again at
// the end, so adding one in between changes the later numbers.
TEST_P(StrategyRpcTest, RestRoutesBindPathQueryAndBody) {
  // An empty body adds an empty strategy (a new id); a chunked body is read.
  HttpAnswer a = Rest("POST", "/v3/strategies", std::string());
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["strategy_id"].get<std::string>().size(), 36u);
  // Goes to Curl directly because Rest has no parameter for extra headers.
  a = Curl({.method = "POST",
            .url = serving_.RestUrl("/v3/strategies"),
            .token = kU1,
            .body = R"({"strategy_id":"s-3","name":"gamma"})",
            .headers = {"Transfer-Encoding: chunked"}});
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["strategy_id"], "s-3") << "a chunked body is read like any other: " << a.body;
  ASSERT_EQ(Rest("POST", "/v3/strategies", R"({"strategy_id":"s-1","name":"alpha"})").status, 200);
  ASSERT_EQ(Rest("POST", "/v3/strategies", R"({"strategy_id":"s-2","name":"beta"})").status, 200);

  // The path's id over the body's.
  a = Rest("PUT", "/v3/strategies/s-1", R"({"strategy_id":"s-2","name":"renamed","stage":2})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{}");
  // A dot in a query key reaches into a nested message, here the limit of `filter`. The limit 5 is
  // above the two ids asked for, so it cuts nothing off.
  a = Rest("GET", "/v3/strategies?strategy_ids=s-1&strategy_ids=s-2&filter.limit=5");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["data"].size(), 2u) << a.body;
  // The same request with the camel-case key and ";" as separator must select the same two
  // strategies.
  a = Rest("GET", "/v3/strategies?strategyIds=s-1;strategyIds=s-2");
  json got = Body(a);
  ASSERT_EQ(got["data"].size(), 2u) << a.body;
  std::map<std::string, std::string> names;
  // Collected by id, so the test does not depend on the order in which the strategies are
  // returned.
  for (const auto& s : got["data"]) names[s["strategy_id"]] = s["name"];
  EXPECT_EQ(names["s-1"], "renamed");
  EXPECT_EQ(names["s-2"], "beta");
  // Four strategies exist by now, so one result shows that the id filter is applied.
  a = Rest("GET", "/v3/strategies?strategy_ids=s-2");
  EXPECT_EQ(Body(a)["data"].size(), 1u) << a.body;

  // Stages in hexadecimal; a non-numeric stage is refused.
  a = Rest("GET", "/v3/strategies-of-stage?stages=0x2");
  ASSERT_EQ(a.status, 200) << a.body;
  ASSERT_EQ(Body(a)["data"].size(), 1u) << a.body;
  EXPECT_EQ(Body(a)["data"][0]["strategy_id"], "s-1");
  EXPECT_EQ(Rest("GET", "/v3/strategies-of-stage?stages=two").status, 400);

  // Bindings: the path's id stands over a query strategy_id, the query's stage is read.
  ASSERT_EQ(
      Rest("PUT", "/v3/strategies/s-1/accounts", R"({"strategy_id":"s-2","account_ids":["acc-1","acc-2"]})").status,
      200);
  // The PUT's body named s-2 and gave no stage. Had the body's id won, or had the stage stayed 0,
  // this read of s-1 at stage 2 would find no accounts.
  a = Rest("GET", "/v3/strategies/s-1/accounts?strategy_id=s-2&stage=2");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["account_ids"], json({"acc-1", "acc-2"})) << "stage 0 was resolved to the strategy's stage 2";
  a = Rest("GET", "/v3/strategies-to-account/acc-1?account_id=acc-9");
  ASSERT_EQ(a.status, 200) << a.body;
  // acc-1 was bound to s-1 alone, and acc-9 was never bound, so one result means that the path's
  // account was used.
  EXPECT_EQ(Body(a)["data"].size(), 1u);

  // Statuses, stop (path over body), commands and logs.
  ASSERT_EQ(Rest("POST", "/v3/strategy-statuses", R"({"data":[{"strategy_id":"s-2","status":{"state":3}}]})").status,
            200);
  // The id comes from the path (s-2), while `reason` has no place in the path and is taken from
  // the body.
  ASSERT_EQ(Rest("POST", "/v3/strategy-commands/s-2/stop", R"({"strategy_id":"s-1","reason":4})").status, 200);
  a = Rest("GET", "/v3/strategy-statuses?strategy_ids=s-2&strategy_ids=s-1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["data"][0]["status"]["state"], 5) << a.body;
  // The recorded command tells which strategy was stopped. The state alone would not, since s-1
  // has never reported and an id without a status also reads as 5.
  const auto stops = sink_.Records<api::StopCommand>(EventKind::kStrategyStop);
  ASSERT_EQ(stops.size(), 1u);
  EXPECT_EQ(stops[0].strategy_id(), "s-2");
  EXPECT_EQ(stops[0].reason(), 4);
  ASSERT_EQ(Rest("PUT", "/v3/strategy-commands/s-1", R"({"strategy_id":"s-2","command":"run"})").status, 200);
  a = Rest("GET", "/v3/strategy-commands?strategy_ids=s-1&strategy_ids=s-2");
  // Both ids are asked for but only s-1 has a command. Ids without one are left out here, unlike
  // in the status answer.
  ASSERT_EQ(Body(a)["data"].size(), 1u) << a.body;
  EXPECT_EQ(Body(a)["data"][0]["strategy_id"], "s-1");
  ASSERT_EQ(Rest("POST", "/v3/strategy-logs", R"({"data":[{"owner_id":"s-1","msg":"hello"}]})").status, 200);
  // The log was written for s-1, so finding "hello" means that the path's id was used and not the
  // query's s-2.
  a = Rest("GET", "/v3/strategy-logs/s-1?strategy_id=s-2&filter.limit=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a)["data"][0]["msg"], "hello");

  // Routing: another method's shape answers 405, an unknown path 404.
  EXPECT_EQ(Rest("GET", "/v3/strategies/s-1").status, 405);
  EXPECT_EQ(Rest("DELETE", "/v3/strategies/s-1").status, 405);
  EXPECT_EQ(Rest("GET", "/v3/strategy-commands/s-1").status, 405);
  // No strategy has the id "s:1", so the 200 says that the route matched, not that anything was
  // changed.
  EXPECT_EQ(Rest("PUT", "/v3/strategies/s:1", "{}").status, 200) << "a colon is part of the path value";
  EXPECT_EQ(Rest("GET", "/v3/no-such-route").status, 404);
  // Path values come from the decoded path: an encoded "/" splits an id into two segments.
  EXPECT_EQ(Rest("GET", "/v3/strategy-logs/s-1%2Fx").status, 404);
  EXPECT_EQ(Rest("PUT", "/v3/strategies/s-1%2Fx", "{}").status, 404);
  // An unknown body field is refused; an empty last segment is an empty id, which is nobody's.
  EXPECT_EQ(Rest("POST", "/v3/strategies", R"({"nope":1})").status, 400);
  EXPECT_EQ(Rest("PUT", "/v3/strategies/", R"({"name":"x"})").status, 200);

  // u2 sees none of it; a request without a token is refused with 401.
  EXPECT_EQ(Body(Rest("GET", "/v3/strategies", std::nullopt, kU2))["data"].size(), 0u);
  EXPECT_EQ(Rest("GET", "/v3/strategies", std::nullopt, "").status, 401);

  // DELETE without a query deletes nothing; with ids it deletes them.
  ASSERT_EQ(Rest("DELETE", "/v3/strategies").status, 200);
  // The four are the one with the generated id, s-3, s-1 and s-2. The PUTs to "s:1" and to the
  // empty id were answered 200 but added no strategy.
  EXPECT_EQ(Body(Rest("GET", "/v3/strategies"))["data"].size(), 4u);
  ASSERT_EQ(Rest("DELETE", "/v3/strategies?strategy_ids=s-1&strategy_ids=s-2").status, 200);
  EXPECT_EQ(Body(Rest("GET", "/v3/strategies"))["data"].size(), 2u);
}

TEST_P(StrategyRpcTest, StoreFailuresAnswerPlainErrors) {
  Add(kU1, "s-1", "alpha");
  // Only the command table is dropped. The strategy itself is still stored for u1, so the calls
  // below fail on the commands and not on an unknown id.
  ASSERT_TRUE(DropTable("strategy_command").ok());
  api::StartCommand command;
  command.set_strategy_id("s-1");
  Empty empty;
  const grpc::Status s = stub_->SetStartCommand(ServingHarness::As(kU1).get(), command, &empty);
  EXPECT_EQ(s.error_code(), grpc::UNKNOWN);
  EXPECT_FALSE(s.error_message().empty());
  const HttpAnswer a = Rest("GET", "/v3/strategy-commands?strategy_ids=s-1");
  EXPECT_EQ(a.status, 500) << a.body;
  // The REST error body repeats the gRPC code as a number: grpc::UNKNOWN is 2, and it goes out as
  // HTTP status 500.
  EXPECT_EQ(Body(a)["code"], 2) << a.body;
  EXPECT_FALSE(Body(a)["message"].get<std::string>().empty());
}

// The phases build on each other: the states and the event counts left by one are the starting
// point of the next, and counts run on until sink_.Clear(). Steps cannot be reordered or removed
// without recounting.
TEST_P(StrategyRpcTest, HeartbeatsWatchdogStopAndShutDownReachTheOwnerOnly) {
  Add(kU1, "s-1", "reporting");
  Add(kU1, "s-2", "never reporting");
  Add(kU2, "s-9", "u2's");

  // A first report is a change, a repeat of its state a heartbeat (over REST): the first error stands.
  Report(kU1, "s-1", 3, "first");
  ASSERT_EQ(Rest("POST", "/v3/strategy-statuses",
                 R"({"data":[{"strategy_id":"s-1","status":{"state":3,"error":{"info":"second"}}}]})")
                .status,
            200);
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStatus), 1u) << "a heartbeat announces nothing";
  EXPECT_EQ(StatusOver(kU1, "s-1"), json::parse(R"({"state":3,"error":{"info":"first"}})"));
  // u2 cannot spoof a report of u1's strategy, nor read its status, nor stop it.
  Report(kU2, "s-1", 6, "spoofed");
  EXPECT_EQ(StatusOver(kU2, "s-1"), json::parse(R"({"state":5})")) << "answered as an id without a status";
  EXPECT_EQ(Rest("POST", "/v3/strategy-commands/s-1/stop", R"({"reason":9})", kU2).status, 200);
  EXPECT_EQ(StatusOver(kU1, "s-1")["state"], 3);
  // Counts events of every kind, so u2's spoofed report and u2's stop have announced nothing; the
  // one event is s-1's first report.
  EXPECT_EQ(sink_.Events().size(), 1u);

  // The watchdog: s-1 keeps reporting for 10 s and then falls silent; exactly 10 s of silence is not enough.
  for (int i = 0; i < 10; ++i) {
    // The clock moves before each report, so the gap is always 1 s and the last report of s-1
    // falls on second 10. These reports carry no error text, and the stored "first" survives them.
    clock_.AdvanceBy(std::chrono::seconds(1));
    Report(kU1, "s-1", 3);
  }
  // s-9 reports at second 10 as well, so both strategies fall silent at the same moment and share
  // one deadline.
  Report(kU2, "s-9", 3);
  // This reaches second 20, with a silence of exactly 10 s. The count is 2: the first report of
  // s-1 and the first of s-9. One more second makes the silence 11 s, and both are declared
  // disconnected.
  clock_.AdvanceBy(std::chrono::seconds(10));
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStatus), 2u) << "only u2's first report so far";
  clock_.AdvanceBy(std::chrono::seconds(1));
  auto statuses = sink_.Records<api::StrategyStatus>(EventKind::kStrategyStatus);
  ASSERT_EQ(statuses.size(), 4u) << "s-1 and s-9 declared disconnected once each";
  // Entries 0 and 1 are the two first reports; 2 and 3 are the watchdog's. Which strategy comes
  // first among the latter is left open.
  for (size_t i : {2u, 3u}) EXPECT_EQ(statuses[i].status().state(), kStateDisconnected);
  // The watchdog changes the state only; the error text of the last real change stays in the
  // stored status.
  EXPECT_EQ(StatusOver(kU1, "s-1"), json::parse(R"({"state":5,"error":{"info":"first"}})"));
  clock_.AdvanceBy(std::chrono::seconds(30));
  EXPECT_EQ(sink_.Count(EventKind::kStrategyStatus), 4u) << "a disconnected strategy is not announced again";

  // A stop of a strategy that never reported: the command as sent, then the status disconnected.
  sink_.Clear();
  Empty empty;
  api::StopCommand stop;
  stop.set_strategy_id("s-2");
  stop.set_reason(4);
  stop.set_reason_detail("by hand");
  ASSERT_TRUE(stub_->StopStrategy(ServingHarness::As(kU1).get(), stop, &empty).ok());
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].kind, EventKind::kStrategyStop);
  // Comparing the serialized bytes covers the id, the reason and its detail at once, so the
  // command must be announced unaltered.
  EXPECT_EQ(events[0].record->SerializeAsString(), stop.SerializeAsString());
  EXPECT_EQ(events[1].kind, EventKind::kStrategyStatus);
  EXPECT_EQ(StatusOver(kU1, "s-2")["state"], 5);

  // ShutDown stops the running strategies of every user, each announced for its owner.
  Report(kU1, "s-1", 3);
  Report(kU2, "s-9", 3);
  Report(kU1, "s-2", 2);
  sink_.Clear();
  server_->ShutDown();
  events = sink_.Events();
  // Two running strategies with two events each, a stop and a status, give 4.
  ASSERT_EQ(events.size(), 4u);
  std::map<std::string, std::vector<EventKind>> per_strategy;
  // Grouped by strategy because only the order within one strategy is required: its stop before
  // its status. Events of s-1 and s-9 may interleave.
  for (const auto& e : events) per_strategy[StrategyOf(e)].push_back(e.kind);
  const std::vector<EventKind> stop_then_status = {EventKind::kStrategyStop, EventKind::kStrategyStatus};
  EXPECT_EQ(per_strategy["s-1"], stop_then_status);
  EXPECT_EQ(per_strategy["s-9"], stop_then_status);
  EXPECT_EQ(per_strategy.count("s-2"), 0u) << "state 2 is not running";
  // ShutDown issues its own stop commands with reason 1, unlike the 4 that the caller sent above.
  for (const auto& c : sink_.Records<api::StopCommand>(EventKind::kStrategyStop)) EXPECT_EQ(c.reason(), 1);
  EXPECT_EQ(server_->UserOf("s-1"), "u1");
  EXPECT_EQ(server_->UserOf("s-9"), "u2");
  // REST still answers because ShutDown stops the strategies, not the serving; that ends in
  // TearDown.
  EXPECT_EQ(StatusOver(kU2, "s-9")["state"], 5);
}

// Gives u1's strategy accounts, a command, a log and a status, lets u2 try each REST route on it,
// and compares what u1 reads before and after.
TEST_P(StrategyRpcTest, AnotherUsersStrategyIsUnknownOnEveryRestRoute) {
  Add(kU1, "s-1", "alpha");
  ASSERT_EQ(Rest("PUT", "/v3/strategies/s-1/accounts", R"({"account_ids":["acc-1"]})").status, 200);
  ASSERT_EQ(Rest("PUT", "/v3/strategy-commands/s-1", R"({"command":"python main.py"})").status, 200);
  ASSERT_EQ(Rest("POST", "/v3/strategy-logs", R"({"data":[{"owner_id":"s-1","msg":"started"}]})").status, 200);
  Report(kU1, "s-1", 3, "up");
  // Drops the events of the preparation, so that an empty sink at the end speaks for u2's calls
  // alone.
  sink_.Clear();
  // Reads as u1, the default token of Rest, and keeps the raw bodies, so a change in content or
  // order shows up. A new kind of stored data needs its read route added here to be covered.
  const auto snapshot = [this] {
    std::vector<std::string> bodies;
    for (const char* path : {"/v3/strategies", "/v3/strategies-of-stage?stages=1", "/v3/strategies/s-1/accounts",
                             "/v3/strategies-to-account/acc-1", "/v3/strategy-statuses?strategy_ids=s-1",
                             "/v3/strategy-commands?strategy_ids=s-1", "/v3/strategy-logs/s-1"}) {
      bodies.push_back(Rest("GET", path).body);
    }
    return bodies;
  };
  // The clock stands still in this test, so the watchdog cannot alter the status of s-1 between
  // the two snapshots.
  const std::vector<std::string> before = snapshot();

  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    int status;
    const char* u2_answer;  // the body u2 gets; null: not compared
  };
  // Three outcomes are possible. Adding a strategy under an id already taken fails with 500; reads
  // and writes on the foreign id answer 200 with an empty object; the status read answers 200 with
  // state 5, as for an unknown id.
  const Case cases[] = {
      {"POST", "/v3/strategies", R"({"strategy_id":"s-1","name":"taken"})", 500, nullptr},
      {"GET", "/v3/strategies?strategy_ids=s-1", {}, 200, "{}"},
      {"GET", "/v3/strategies-of-stage?stages=1", {}, 200, "{}"},
      {"PUT", "/v3/strategies/s-1", R"({"name":"renamed","stage":3})", 200, "{}"},
      {"DELETE", "/v3/strategies?strategy_ids=s-1", {}, 200, "{}"},
      {"PUT", "/v3/strategies/s-1/accounts", R"({"account_ids":["acc-u2"]})", 200, "{}"},
      {"GET", "/v3/strategies/s-1/accounts", {}, 200, "{}"},
      {"GET", "/v3/strategies-to-account/acc-1", {}, 200, "{}"},
      {"GET",
       "/v3/strategy-statuses?strategy_ids=s-1",
       {},
       200,
       R"({"data":[{"strategy_id":"s-1","status":{"state":5}}]})"},
      {"POST", "/v3/strategy-statuses", R"({"data":[{"strategy_id":"s-1","status":{"state":6}}]})", 200, "{}"},
      {"POST", "/v3/strategy-commands/s-1/stop", R"({"reason":9})", 200, "{}"},
      {"GET", "/v3/strategy-commands?strategy_ids=s-1", {}, 200, "{}"},
      {"PUT", "/v3/strategy-commands/s-1", R"({"command":"rm -rf /"})", 200, "{}"},
      {"POST", "/v3/strategy-logs", R"({"data":[{"owner_id":"s-1","msg":"forged"}]})", 200, "{}"},
      {"GET", "/v3/strategy-logs/s-1", {}, 200, "{}"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = Rest(c.method, c.path, c.body, kU2);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << ": " << a.body;
    if (c.u2_answer != nullptr) {
      // Compares parsed values, so spacing and key order in the answer do not matter.
      EXPECT_EQ(Body(a), json::parse(c.u2_answer)) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(snapshot(), before) << "u1's strategy, bindings, status, command and logs are as they were";
  EXPECT_TRUE(sink_.Events().empty()) << "nothing announced for u2's attempts";
  // The refused POST with the id s-1 must not have moved the strategy to u2.
  EXPECT_EQ(server_->UserOf("s-1"), "u1");
}

// TEST_P bodies run only through an instantiation. This one repeats every test above for each
// database of the fixture, with a fresh SetUp each time.
YV_INSTANTIATE_DATABASE_TEST(StrategyRpcTest);

}  // namespace
}  // namespace yv::strategy
