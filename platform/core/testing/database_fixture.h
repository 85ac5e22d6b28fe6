// DatabaseTest: the base of a test suite that runs on both engines: a fresh, empty database per test on
// SQLite and on the MariaDB server of scripts/test.sh (YV_MYSQL_SOURCE; the MySQL cases are skipped without
// it), with the tables of the stores under test synchronised.
//
//   class MyStoreTest : public yv::testing::DatabaseTest {
//    protected:
//     void SetUp() override {
//       DatabaseTest::SetUp();
//       if (IsSkipped()) return;
//       ASSERT_TRUE(SyncTables(MyTables()).ok());
//     }
//   };
//   TEST_P(MyStoreTest, ...) { ... engine() ... }
//   YV_INSTANTIATE_DATABASE_TEST(MyStoreTest);
//
// Not thread-safe: one per test.
#ifndef YV_PLATFORM_CORE_TESTING_DATABASE_FIXTURE_H_
#define YV_PLATFORM_CORE_TESTING_DATABASE_FIXTURE_H_

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/status.h"

namespace yv::testing {

class DatabaseTest : public ::testing::TestWithParam<db::Backend> {
 protected:
  // Creates the database (skips a MySQL case without a server; fails the test when it cannot be made).
  void SetUp() override;

  db::Engine& engine() { return db_->engine(); }
  db::TestDatabase& database() { return *db_; }
  db::Backend backend() const { return GetParam(); }

  // Creates or updates the tables.
  Status SyncTables(std::span<const db::TableDef> tables);
  // Drops a table (to make the next statement on it fail).
  Status DropTable(const std::string& table);

  std::unique_ptr<db::TestDatabase> db_;
};

// The parameter's name in test names: "sqlite" or "mysql".
std::string DatabaseParamName(const ::testing::TestParamInfo<db::Backend>& info);

}  // namespace yv::testing

// Runs every TEST_P of `suite` on SQLite and on MySQL/MariaDB.
#define YV_INSTANTIATE_DATABASE_TEST(suite)                                                                          \
  INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::Values(::yv::db::Backend::kSqlite, ::yv::db::Backend::kMysql), \
                           ::yv::testing::DatabaseParamName)

#endif  // YV_PLATFORM_CORE_TESTING_DATABASE_FIXTURE_H_
