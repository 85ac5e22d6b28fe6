// Test support: a fresh, empty database on either engine. SQLite lives in a temporary folder; MySQL gets a
// database of its own on the server named by the environment variable YV_MYSQL_SOURCE (a SOCI key=value
// text without a database, as scripts/mariadb.sh exports it), dropped again when the TestDatabase ends.
// Not thread-safe; one per test.
#ifndef YV_PLATFORM_CORE_DB_DB_TESTING_H_
#define YV_PLATFORM_CORE_DB_DB_TESTING_H_

#include <memory>
#include <string>

#include "platform/core/db/db_engine.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::db {

enum class Backend { kSqlite, kMysql };

// "sqlite" or "mysql", for test names.
std::string BackendName(Backend backend);

class TestDatabase {
 public:
  // True when YV_MYSQL_SOURCE is set.
  static bool MysqlAvailable();

  // A new empty database and an engine over it. Errors: MySQL unavailable or refusing, SQLite folder.
  static Result<std::unique_ptr<TestDatabase>> Create(Backend backend, Logger logger = Logger());

  ~TestDatabase();
  TestDatabase(const TestDatabase&) = delete;
  TestDatabase& operator=(const TestDatabase&) = delete;

  Backend backend() const { return backend_; }
  // Settings that open this database (driver and source).
  const DbSettings& settings() const { return settings_; }
  Engine& engine() { return *engine_; }
  // The temporary folder (SQLite only; "" for MySQL).
  const std::string& folder() const { return folder_; }

  // Closes the engine (for tests that reopen the database).
  void CloseEngine() { engine_.reset(); }
  // Opens a further engine over the same database.
  Result<std::unique_ptr<Engine>> Open(Logger logger = Logger()) const;

 private:
  TestDatabase() = default;

  Backend backend_ = Backend::kSqlite;
  DbSettings settings_;
  std::string folder_;
  std::string mysql_admin_;  // connection text without a database
  std::string mysql_db_;
  std::unique_ptr<Engine> engine_;
};

}  // namespace yv::db

#endif  // YV_PLATFORM_CORE_DB_DB_TESTING_H_
