// `yvterm-serv serve` on a MariaDB server of the test's own, one that requires a primary key on every table (as
// managed services and Galera clusters do): the server creates its schema there and serves; while the database
// is stopped every write answers 503 in the server's own words and the status route says the database cannot be
// reached; once it is back the next writes answer 200 and the status is serving again, with nothing restarted.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/db/db_testing.h"
#include "platform/core/testing/mariadb_server.h"
#include "tests/serve_fixture.h"

namespace yv::testing {
namespace {

using nlohmann::json;

constexpr char kToken[] = "demo-token-1";  // user u1 of the default fixture

class DatabaseOutageTest : public ServeFixture {
 protected:
  void SetUp() override {
    if (!db::TestDatabase::MysqlAvailable() || !MariadbServer::Installed()) {
      GTEST_SKIP() << "YV_MYSQL_SOURCE is not set (scripts/test.sh starts a MariaDB server)";
    }
    ServeFixture::SetUp();
    std::string error;
    mariadb_ = MariadbServer::Create({"--innodb-force-primary-key=ON"}, &error);
    ASSERT_NE(mariadb_, nullptr) << error;
    ASSERT_TRUE(mariadb_->Execute("CREATE DATABASE yv CHARACTER SET utf8mb4"));
    db_driver_ = "mysql";
    db_source_ = mariadb_->source() + " db=yv";
    ASSERT_NO_FATAL_FAILURE(StartServing());
  }

  void TearDown() override {
    if (IsSkipped()) return;
    ServeFixture::TearDown();
    mariadb_.reset();
  }

  json Status() {
    HttpAnswer status = Curl("GET", RestUrl("/v3/term-serv/status"), kToken);
    EXPECT_EQ(status.status, 200) << status.body;
    return json::parse(status.body, nullptr, false);
  }

  std::unique_ptr<MariadbServer> mariadb_;
};

TEST_F(DatabaseOutageTest, WritesSayRetryWhileTheDatabaseIsDownAndSucceedOnceItIsBack) {
  // One write of each store a user reaches over REST; `round` makes each write new.
  struct Write {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
  };
  const auto writes = [](int round) {
    const std::string n = std::to_string(round);
    return std::vector<Write>{
        {"strategy", "POST", "/v3/strategies", R"({"strategy_id":"s-)" + n + R"(","name":"alpha"})"},
        {"setting", "PUT", "/v3/term-serv/settings", R"({"data":{"theme":"dark-)" + n + R"("}})"},
        {"tag", "POST", "/v3/term-serv/tags", R"({"name":"tag-)" + n + R"("})"},
        {"parameters", "POST", "/v3/rtconf/owners/s-0/parameters",
         R"({"parameters":[{"key":"k)" + n + R"(","value":1}]})"},
    };
  };
  for (const Write& w : writes(0)) {
    HttpAnswer answer = Curl(w.method, RestUrl(w.path), kToken, w.body);
    EXPECT_EQ(answer.status, 200) << w.name << ": " << answer.body;
  }
  EXPECT_EQ(Status().value("state", 0), 3);

  mariadb_->Stop();
  for (const Write& w : writes(1)) {
    HttpAnswer answer = Curl(w.method, RestUrl(w.path), kToken, w.body);
    EXPECT_EQ(answer.status, 503) << w.name << ": " << answer.body;
    const json body = json::parse(answer.body, nullptr, false);
    EXPECT_EQ(body.value("code", 0), 14) << w.name << ": " << answer.body;
    EXPECT_EQ(body.value("message", ""), "the database cannot be reached; try again later") << w.name;
  }
  const json down = Status();
  EXPECT_EQ(down.value("state", 0), 2) << down.dump();
  EXPECT_EQ(down["error"].value("type", ""), "database") << down.dump();

  ASSERT_TRUE(mariadb_->Start());
  for (const Write& w : writes(2)) {
    HttpAnswer answer = Curl(w.method, RestUrl(w.path), kToken, w.body);
    EXPECT_EQ(answer.status, 200) << w.name << ": " << answer.body;
  }
  const json up = Status();
  EXPECT_EQ(up.value("state", 0), 3) << up.dump();
  EXPECT_FALSE(up.contains("error")) << up.dump();
  // What was written before and after the outage is there, and nothing of the refused writes.
  HttpAnswer listed = Curl("GET", RestUrl("/v3/strategies"), kToken);
  ASSERT_EQ(listed.status, 200) << listed.body;
  EXPECT_NE(listed.body.find("\"s-0\""), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("\"s-1\""), std::string::npos) << listed.body;
  EXPECT_NE(listed.body.find("\"s-2\""), std::string::npos) << listed.body;
}

}  // namespace
}  // namespace yv::testing
