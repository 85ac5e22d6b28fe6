// Writes that meet a key the database holds already, as users meet them in `yvterm-serv serve` on SQLite and on
// MariaDB: each refusal over REST and gRPC says what is wrong in the service's own words, names no table, column
// or key of the store, and the database's own text lands in the server's log.
#include <functional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backtest.service.grpc.pb.h"
#include "group.service.grpc.pb.h"
#include "strategy.service.grpc.pb.h"
#include "tag.service.grpc.pb.h"
#include "tests/backend_serve_fixture.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

using nlohmann::json;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kToken2[] = "demo-token-2";  // user u2

// Adds no members: the name alone gives the suite its own parameterised tests, and GetParam()
// tells each run which database it is on.
class KeyInUseServeTest : public BackendServeFixture {};

// One REST call: method, path, the caller's token, the body.
struct RestCall {
  std::string method;
  std::string path;
  std::string token;
  std::string body;
};

// What the store calls its tables, columns and keys, and the database's own words: none reaches a user.
bool NamesTheStore(const std::string& text) {
  // The search is case-sensitive and by substring, so the entries are chosen to miss the service's
  // own sentences. "account id already in use" passes because it holds neither "account." with its
  // dot nor "account_id" with its underscore, while a database text naming account.account_id is
  // caught by both. A new entry such as plain "tag" would reject "tag already exists".
  for (const char* word : {"UNIQUE", "constraint", "Duplicate", "PRIMARY", "account.", "tag.", "tag_obj", "group_obj",
                           "account_id", "tag_name", "obj_id", "strategy.", "backtest_id", "for key"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

TEST_P(KeyInUseServeTest, EachCollisionIsAnsweredInTheServicesWords) {
  auto tradegw = ::tradegw::api::TradegwService::NewStub(Channel());
  auto tags = ::term::api::TagService::NewStub(Channel());
  auto groups = ::term::api::GroupService::NewStub(Channel());
  auto strategies = ::strategy::api::StrategyService::NewStub(Channel());
  auto backtests = ::backtest::api::BacktestService::NewStub(Channel());

  // u2's group, which the group-link case links an object to twice.
  const json group = json::parse(
      Curl("POST", RestUrl("/v3/term-serv/groups"), kToken2, R"({"group_name":"watch"})").body, nullptr, false);
  // The parse above does not throw on bad JSON but yields a discarded value, which is_object()
  // turns away here. Without this stop the lookup of group_id below would run on something that is
  // not an object.
  ASSERT_TRUE(group.is_object() && group.contains("group_id")) << group.dump();
  // The server picks this id, so it must be read before the table is built: the group-link row
  // splices it into its REST bodies and its lambda captures it by reference.
  const std::string group_id = group["group_id"];

  // The rows share one database and run from top to bottom, and later rows lean on what earlier
  // ones stored. "dup-1" from the first row serves the second, the tag "red" is needed by the
  // tag-link row, and strategy "s-1" by the two rows after it. Reordering or removing a row can
  // break those below it.
  struct Case {
    const char* name;
    // Empty where an earlier row has already stored the key; storing it again here would be
    // refused and stop the test.
    std::vector<RestCall> before;  // calls that succeed and store the key
    RestCall again;                // the same key once more, over REST
    // The same key once more, over gRPC (the context carries the caller's token).
    std::function<grpc::Status(grpc::ClientContext*)> grpc_again;
    const char* token;  // the caller of grpc_again
    // The exact message expected from both protocols, compared whole.
    std::string words;
  } cases[] = {
      {"account id another user holds",
       {{"POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"dup-1"},"channel_id":"none"})"}},
       {"POST", "/v3/account-connections", kToken2, R"({"account":{"account_id":"dup-1"},"channel_id":"none"})"},
       [&](grpc::ClientContext* c) {
         core::api::AccountConnection req;
         req.mutable_account()->set_account_id("dup-1");
         req.set_channel_id("none");
         core::api::AccountConnection rsp;
         return tradegw->AddAccountConnection(c, req, &rsp);
       },
       kToken2,
       "account id already in use"},
      {"account id the same user holds",
       {},
       {"POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"dup-1"},"channel_id":"none"})"},
       [&](grpc::ClientContext* c) {
         // No channel_id is set here, unlike in the REST call of this row; the answer expected is
         // the same.
         core::api::AccountConnection req;
         req.mutable_account()->set_account_id("dup-1");
         core::api::AccountConnection rsp;
         return tradegw->AddAccountConnection(c, req, &rsp);
       },
       kToken1,
       "account id already in use"},
      {"tag the user has",
       {{"POST", "/v3/term-serv/tags", kToken1, R"({"name":"red"})"}},
       {"POST", "/v3/term-serv/tags", kToken1, R"({"name":"red"})"},
       [&](grpc::ClientContext* c) {
         ::term::api::Tag req;
         req.set_name("red");
         google::protobuf::Empty rsp;
         return tags->AddTag(c, req, &rsp);
       },
       kToken1,
       "tag already exists"},
      {"tag link the user has",
       {{"POST", "/v3/term-serv/tag-obj", kToken1, R"({"tag_name":"red","obj_id":"SHSE.600000"})"}},
       {"POST", "/v3/term-serv/tag-obj", kToken1, R"({"tag_name":"red","obj_id":"SHSE.600000"})"},
       [&](grpc::ClientContext* c) {
         ::term::api::AddTagToObjReq req;
         req.set_tag_name("red");
         req.set_obj_id("SHSE.600000");
         google::protobuf::Empty rsp;
         return tags->AddTagToObj(c, req, &rsp);
       },
       kToken1,
       "the object already has this tag"},
      {"group link the user has",
       {{"POST", "/v3/term-serv/group-obj", kToken2, R"({"group_id":")" + group_id + R"(","obj_id":"a1"})"}},
       {"POST", "/v3/term-serv/group-obj", kToken2, R"({"group_id":")" + group_id + R"(","obj_id":"a1"})"},
       [&](grpc::ClientContext* c) {
         ::term::api::AddObjToGroupReq req;
         req.set_group_id(group_id);
         req.set_obj_id("a1");
         google::protobuf::Empty rsp;
         return groups->AddObjToGroup(c, req, &rsp);
       },
       kToken2,
       "the object is already in this group"},
      {"strategy id another user holds",
       {{"POST", "/v3/strategies", kToken1, R"({"strategy_id":"s-1"})"}},
       {"POST", "/v3/strategies", kToken2, R"({"strategy_id":"s-1"})"},
       [&](grpc::ClientContext* c) {
         ::strategy::api::Strategy req;
         req.set_strategy_id("s-1");
         ::strategy::api::Strategy rsp;
         return strategies->AddStrategy(c, req, &rsp);
       },
       kToken2,
       R"(strategy id "s-1" is taken)"},
      {"strategy id the same user holds",
       {},
       {"POST", "/v3/strategies", kToken1, R"({"strategy_id":"s-1"})"},
       [&](grpc::ClientContext* c) {
         ::strategy::api::Strategy req;
         // The id is the one the row above uses, but the caller now owns it, so the text changes
         // from "is taken" to "already exists". Account ids get one text in both situations.
         req.set_strategy_id("s-1");
         ::strategy::api::Strategy rsp;
         return strategies->AddStrategy(c, req, &rsp);
       },
       kToken1,
       R"(strategy id "s-1" already exists)"},
      {"backtest id of another strategy, stored as a replace",
       {{"POST", "/v3/backtests/s-1/data", kToken1, R"({"result":{"backtest_id":"bt-1"}})"},
        {"POST", "/v3/strategies", kToken2, R"({"strategy_id":"s-2"})"}},
       {"PUT", "/v3/backtests/s-2/data", kToken2, R"({"result":{"backtest_id":"bt-1"}})"},
       [&](grpc::ClientContext* c) {
         ::backtest::api::SetBacktestDataReq req;
         req.mutable_result()->set_backtest_id("bt-1");
         // The REST call names the strategy in its path; over gRPC it travels inside the result's
         // request. Backtest "bt-1" was stored under "s-1", so storing it for "s-2" collides even
         // as a replace.
         req.mutable_result()->mutable_request()->set_strategy_id("s-2");
         google::protobuf::Empty rsp;
         return backtests->SetBacktestData(c, req, &rsp);
       },
       kToken2,
       "backtest bt-1 is already stored"},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const RestCall& call : c.before) {
      HttpAnswer done = Curl(call.method, RestUrl(call.path), call.token, call.body);
      // A fatal check, since a key that was not stored would make this row and those relying on it
      // fail for the wrong reason.
      ASSERT_EQ(done.status, 200) << call.path << ": " << done.body;
    }
    // REST goes first and gRPC repeats the same key, so the row also shows that a refused write
    // leaves the stored key in place: were it gone, the second call would succeed.
    HttpAnswer rest = Curl(c.again.method, RestUrl(c.again.path), c.again.token, c.again.body);
    EXPECT_EQ(rest.status, 500) << rest.body;
    const json body = json::parse(rest.body, nullptr, false);
    // value() throws on anything but an object, so another kind of body is read as an empty
    // message and fails the comparison with its text printed.
    EXPECT_EQ(body.is_object() ? body.value("message", "") : "", c.words) << rest.body;
    // Looks through the whole body, so a store name in a field other than message is found too.
    EXPECT_FALSE(NamesTheStore(rest.body)) << rest.body;

    // A ClientContext serves a single call, hence a new one for each row.
    grpc::ClientContext context;
    Authorize(context, c.token);
    const grpc::Status status = c.grpc_again(&context);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(status.error_message(), c.words);
    EXPECT_FALSE(NamesTheStore(status.error_message())) << status.error_message();
  }

  // The database's own text is the server's to read.
  const std::string log = LogText();
  // Read after the loop, so one matching record from any row is enough for these two checks.
  EXPECT_NE(log.find("key in use"), std::string::npos);
  EXPECT_NE(log.find(GetParam() == db::Backend::kSqlite ? "UNIQUE constraint failed" : "Duplicate entry"),
            std::string::npos);
}

// The whole table runs once for each database, and the backend's name becomes the suffix of the
// test's name.
INSTANTIATE_TEST_SUITE_P(Backends, KeyInUseServeTest, ::testing::Values(db::Backend::kSqlite, db::Backend::kMysql),
                         [](const ::testing::TestParamInfo<db::Backend>& info) { return db::BackendName(info.param); });

}  // namespace
}  // namespace yv::testing
