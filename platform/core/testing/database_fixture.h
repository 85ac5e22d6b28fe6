// The bases of test suites that need a database: a fresh, empty database per test, with the tables of the
// stores under test synchronised by the suite's SetUp.
//  - DatabaseTest runs each TEST_P on SQLite and on the MariaDB server of scripts/test.sh (YV_MYSQL_SOURCE;
//    the MySQL cases are skipped without it);
//  - SqliteTest runs each TEST_F on SQLite only (suites above the store, whose store runs on both engines).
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
#include "platform/core/testing/mariadb_server.h"
#include "platform/core/util/status.h"

namespace yv::testing {

// What both bases hold: the test's database and the calls on it.
class TestDatabaseHolder {
 protected:
  // Creates the database (skips a MySQL case without a server; fails the test when it cannot be made).
  void CreateDatabase(db::Backend backend);

  db::Engine& engine() { return db_->engine(); }
  db::TestDatabase& database() { return *db_; }

  // Creates or updates the tables.
  Status SyncTables(std::span<const db::TableDef> tables);
  // Drops a table (to make the next statement on it fail).
  Status DropTable(const std::string& table);

  std::unique_ptr<db::TestDatabase> db_;
};

class DatabaseTest : public ::testing::TestWithParam<db::Backend>, protected TestDatabaseHolder {
 protected:
  void SetUp() override { CreateDatabase(GetParam()); }
  db::Backend backend() const { return GetParam(); }
};

class SqliteTest : public ::testing::Test, protected TestDatabaseHolder {
 protected:
  void SetUp() override { CreateDatabase(db::Backend::kSqlite); }
};

// The MariaDB server of the test program's own (MariadbServer::ForProgram), for suites that stop and start a
// server under a running engine or need settings the shared server lacks: null when the MySQL cases do not run
// (YV_MYSQL_SOURCE unset, or no server programs), and null with a failure of the calling test when the server
// cannot be made.
MariadbServer* OwnMariadbServer();

// The parameter's name in test names: "sqlite" or "mysql".
std::string DatabaseParamName(const ::testing::TestParamInfo<db::Backend>& info);

}  // namespace yv::testing

// Runs every TEST_P of `suite` on SQLite and on MySQL/MariaDB.
#define YV_INSTANTIATE_DATABASE_TEST(suite)                                                                          \
  INSTANTIATE_TEST_SUITE_P(Engines, suite, ::testing::Values(::yv::db::Backend::kSqlite, ::yv::db::Backend::kMysql), \
                           ::yv::testing::DatabaseParamName)

#endif  // YV_PLATFORM_CORE_TESTING_DATABASE_FIXTURE_H_
