// BackendServeFixture: ServeFixture for suites that run on SQLite and on MariaDB (the test parameter): with
// MySQL the server gets a fresh database of its own on the MariaDB that scripts/test.sh starts (skipped when
// there is none); then yvplat-sim and the server start with the default configuration.
#ifndef YV_TESTS_BACKEND_SERVE_FIXTURE_H_
#define YV_TESTS_BACKEND_SERVE_FIXTURE_H_

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "platform/core/db/db_testing.h"
#include "tests/serve_fixture.h"

namespace yv::testing {

class BackendServeFixture : public ServeFixture, public ::testing::WithParamInterface<db::Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == db::Backend::kMysql && !db::TestDatabase::MysqlAvailable()) {
      GTEST_SKIP() << "YV_MYSQL_SOURCE is not set (scripts/test.sh starts a MariaDB server)";
    }
    ServeFixture::SetUp();
    if (GetParam() == db::Backend::kMysql) {
      auto db = db::TestDatabase::Create(db::Backend::kMysql);
      ASSERT_TRUE(db.ok()) << db.status().message();
      mysql_ = std::move(*db);
      mysql_->CloseEngine();
      db_driver_ = mysql_->settings().driver;
      db_source_ = mysql_->settings().source;
    }
    const grpc::Status started = sim_.Start();
    ASSERT_TRUE(started.ok()) << started.error_message();
    WriteConfig(sim_.host(), sim_.port());
    StartServ();
    ASSERT_TRUE(WaitServing());
  }

  void TearDown() override {
    if (IsSkipped()) return;
    ServeFixture::TearDown();
  }

  // The server's log so far.
  std::string LogText() const {
    std::ifstream in(log_file());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::unique_ptr<db::TestDatabase> mysql_;  // MySQL only: the server's database, dropped at the end
};

}  // namespace yv::testing

#endif  // YV_TESTS_BACKEND_SERVE_FIXTURE_H_
