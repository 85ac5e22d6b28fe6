// End to end over gRPC and REST: the intraday service on the RPC door, callers verified by the platform
// stand-in's token service (demo-token-1 is user u1, demo-token-2 user u2), points from a real sampling pass
// over a fake account table, the store on SQLite.
#include "platform/performance/serv/performance_rpc.h"

#include <grpcpp/grpcpp.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "performance.service.grpc.pb.h"
#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/testing/http_client.h"
#include "platform/performance/serv/fake_accounts.h"
#include "sim/platform/serving_harness.h"

namespace yv::performance {
namespace {

using ::performance::api::GetIntradayIndicatorsReq;
using ::performance::api::IndicatorDurations;
using yv::testing::Curl;
using yv::testing::ServingHarness;

class PerformanceRpcTest : public ::testing::Test {
 protected:
  // Builds one serving stack for the whole suite, from the database up to the RPC door, because
  // both tests only read. A failed ASSERT leaves this function early, and the pointers not yet set
  // stay null.
  static void SetUpTestSuite() {
    auto db = db::TestDatabase::Create(db::Backend::kSqlite);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db).release();
    const auto tables = PerformanceTables();
    ASSERT_TRUE(db::SyncTables(db_->engine(), tables, Logger()).ok());
    store_ = new DBModel(db_->engine());
    accounts_ = new FakeAccounts();
    // User u1 owns A with a pnl of 25 on a cum_inout of 1000, a ratio of 25 / 1000 = 0.025. User
    // u2 owns C, which gives the ownership cases a second caller with data of their own.
    accounts_->Add("A", "u1").GetCash().Update([](core::api::Cash& c) {
      c.set_pnl(25);
      c.set_cum_inout(1000);
    });
    accounts_->Add("C", "u2").GetCash().Update([](core::api::Cash& c) { c.set_pnl(5); });
    scheduler_ = new ManualScheduler(TimePoint(std::chrono::seconds(1772447400)));
    server_ = new PerformanceIntradayServer(*store_, *accounts_, *scheduler_);
    server_->Init();
    // One pass by hand stores the single point per account that the tests expect. The manual
    // scheduler is not advanced afterwards, so its time stays the time of that point.
    server_->RunPass(scheduler_->Now());

    serving_ = new ServingHarness();
    yv::testing::ServingOptions options;
    options.rest.push_back({"performance.api.PerformanceIntradayService", gateway::LenientProfile()});
    Status started =
        serving_->Start([](rpc::RpcDoor& door) { return RegisterPerformanceIntradayService(door, *server_, Logger()); },
                        std::move(options));
    ASSERT_TRUE(started.ok()) << started.message();
  }

  // Deletes in the reverse order of construction: the harness goes first because its door calls
  // into the server, then the server, which was built on the scheduler, accounts and store, and
  // the database last. Deleting a pointer that set-up left null does nothing.
  static void TearDownTestSuite() {
    delete serving_;
    delete server_;
    delete scheduler_;
    delete accounts_;
    delete store_;
    delete db_;
  }

  // Makes one blocking gRPC call as the holder of `token`. The temporary returned by As lives
  // until the end of the full expression, so the pointer taken from it stays valid for the whole
  // call.
  static grpc::Status Call(const std::string& token, const std::string& account, IndicatorDurations* answer) {
    auto stub = ::performance::api::PerformanceIntradayService::NewStub(serving_->channel());
    GetIntradayIndicatorsReq req;
    req.set_account_id(account);
    return stub->GetIntradayIndicators(ServingHarness::As(token).get(), req, answer);
  }

  static inline db::TestDatabase* db_ = nullptr;
  static inline DBModel* store_ = nullptr;
  static inline FakeAccounts* accounts_ = nullptr;
  static inline ManualScheduler* scheduler_ = nullptr;
  static inline PerformanceIntradayServer* server_ = nullptr;
  static inline ServingHarness* serving_ = nullptr;
};

TEST_F(PerformanceRpcTest, GrpcAnswersOnlyTheOwner) {
  struct Case {
    const char* name;
    std::string token, account;
    int points;
  };
  // Asking for someone else's account succeeds with no points, exactly as for an account that does
  // not exist, so the answer does not tell the caller which of the two it was.
  const Case cases[] = {
      {"own account", ServingHarness::kUser1Token, "A", 1},
      {"another user's account", ServingHarness::kUser2Token, "A", 0},
      {"the other user's own", ServingHarness::kUser2Token, "C", 1},
      {"unknown account", ServingHarness::kUser1Token, "nope", 0},
  };
  for (const Case& c : cases) {
    IndicatorDurations answer;
    const grpc::Status status = Call(c.token, c.account, &answer);
    ASSERT_TRUE(status.ok()) << c.name << ": " << status.error_message();
    EXPECT_EQ(answer.data_size(), c.points) << c.name;
  }
  IndicatorDurations answer;
  // An empty token fails the call itself, unlike a valid token on a foreign account, which gets an
  // empty answer.
  EXPECT_EQ(Call("", "A", &answer).error_code(), grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(PerformanceRpcTest, RestRoute) {
  struct Case {
    const char* name;
    std::string query, token;
    int status;
    size_t points;
  };
  // The rows cover both spellings of the account parameter and separate the failures: a malformed
  // limit gives 400, a missing token 401, and another user's account 200 without points.
  const Case cases[] = {
      {"schema name", "account_id=A", ServingHarness::kUser1Token, 200, 1},
      {"lowerCamelCase name and a filter", "accountId=A&filter.limit=5", ServingHarness::kUser1Token, 200, 1},
      {"another user", "accountId=A", ServingHarness::kUser2Token, 200, 0},
      {"a limit that is not a number", "accountId=A&filter.limit=x", ServingHarness::kUser1Token, 400, 0},
      {"no token", "accountId=A", "", 401, 0},
  };
  for (const Case& c : cases) {
    const auto answer = Curl("GET", serving_->RestUrl("/v3/indicator-durations/intraday?" + c.query), c.token);
    EXPECT_EQ(answer.status, c.status) << c.name << ": " << answer.body;
    // Error answers are checked by status alone, so the points column of the 400 and 401 rows is
    // not read.
    if (answer.status != 200) continue;
    // With exceptions turned off, a malformed body parses to a discarded value, which fails the
    // is_object check below and prints the body instead of throwing.
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    ASSERT_TRUE(json.is_object()) << answer.body;
    // An answer without a data key counts as zero points, since an empty list may be left out of
    // the JSON.
    const size_t points = json.contains("data") ? json["data"].size() : 0;
    EXPECT_EQ(points, c.points) << c.name << ": " << answer.body;
    if (points > 0) {
      EXPECT_EQ(json["data"][0]["account_id"], "A");
      EXPECT_EQ(json["data"][0]["pnl"], 25);
      EXPECT_EQ(json["data"][0]["pnl_ratio"], 0.025);
      // The pass time given to the scheduler as epoch seconds comes back as UTC text.
      EXPECT_EQ(json["data"][0]["created_at"], "2026-03-02T10:30:00Z");
    }
  }
}

}  // namespace
}  // namespace yv::performance
