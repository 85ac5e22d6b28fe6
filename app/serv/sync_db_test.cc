/*
 * Checks schema creation, the migration built on it and the time texts that decide whether a
 * migration runs. The fixture gives each parameterised test a database of the chosen backend and a
 * log capture, and the tests compare the tables found afterwards and the captured messages with
 * what is expected. Tests that need no database stand outside the fixture. The time test changes
 * the process's time zone while it runs.
 */
#include "app/serv/sync_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/serv/lenient_time.h"
#include "app/serv/migrate.h"
#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/testing/log_capture.h"

namespace yv::serv {
namespace {

using db::Backend;
using db::TestDatabase;

class SyncDbTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no body meets an empty db_.
    if (GetParam() == Backend::kMysql && !TestDatabase::MysqlAvailable()) {
      GTEST_SKIP() << "YV_MYSQL_SOURCE is not set (scripts/test.sh starts a MariaDB server)";
    }
    auto db = TestDatabase::Create(GetParam());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    capture_ = std::make_unique<testing::LogCapture>();
  }

  // False also covers a failed inspection, so it does not by itself prove that the table is
  // absent.
  bool TableExists(const std::string& name) {
    auto t = db::InspectTable(db_->engine(), name);
    return t.ok() && t->exists;
  }

  std::unique_ptr<TestDatabase> db_;
  std::unique_ptr<testing::LogCapture> capture_;
};

// Goes through creation in three passes: the tables exist, their primary keys read back as
// defined, and a second synchronisation finds nothing to do.
TEST_P(SyncDbTest, CreatesEveryStoreTableAndLogsEachStore) {
  ASSERT_TRUE(SyncDB(db_->settings(), capture_->logger()).ok());
  for (const std::string t : {"term_setting", "tag", "tag_obj", "group", "group_obj"}) {
    EXPECT_TRUE(TableExists(t)) << t;
  }
  for (const std::string t : {"account", "account_cash", "account_position", "account_order", "account_execrpt",
                              "algo_order", "account_credential", "strategy", "strategy_account", "strategy_command",
                              "strategy_log", "rtconf_parameter", "rtconf_symbol", "strategy_backtest"}) {
    EXPECT_TRUE(TableExists(t)) << t;
  }
  for (const std::string t : {"risk_enabled_config", "risk_throttle_rule_config", "risk_instrument_rule_config",
                              "risk_indicator_rule_config", "risk_position_rule_config", "risk_notice_config",
                              "risk_log", "indicator", "indicator_intraday", "indicator_daily"}) {
    EXPECT_TRUE(TableExists(t)) << t;
  }
  // Comparing the whole vector pins the order as well as the set of messages, so a store added to
  // StoreSchemas() needs its message here, in the same place.
  EXPECT_EQ(capture_->Messages(),
            (std::vector<std::string>{"Sync Strategy.Model", "Sync Backtest.Model", "Sync TradeGw.Model",
                                      "Sync RtConf.Model", "Sync Term.Model", "Sync Risk.Model",
                                      "Sync Performance.Model"}));
  // Every table has a primary key, as managed MySQL services and Galera clusters require.
  const auto stores = StoreSchemas();
  for (const auto& s : stores) {
    for (const db::TableDef& table : s.tables) {
      auto t = db::InspectTable(db_->engine(), table.name);
      ASSERT_TRUE(t.ok());
      EXPECT_EQ(t->primary_key, table.primary_key) << table.name;
    }
  }
  // Again: nothing left to change.
  for (const auto& s : stores) {
    // A statement planned here would mean that the database reads back differently from the
    // definition it was just created from.
    auto r = db::SyncTables(db_->engine(), s.tables, Logger());
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->statements.empty()) << s.message;
  }
}

TEST_P(SyncDbTest, AFailingStoreIsLoggedAndTheOthersStillRun) {
  // The broken store, with its zero-length column, comes first on purpose: only then does the
  // existence of "fine" show that the loop went on after an error.
  const std::vector<StoreSchema> stores{
      {"Sync Broken.Model", {db::TableDef{"broken", {db::Varchar("a", 0)}, {}, {}}}},
      {"Sync Fine.Model", {db::TableDef{"fine", {db::Varchar("a", 10)}, {"a"}, {}}}},
  };
  Status s = SyncDB(db_->settings(), capture_->logger(), stores);
  EXPECT_FALSE(s.ok());
  const auto records = capture_->Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["msg"], "Sync Broken.Model");
  EXPECT_EQ(records[0]["level"], "info");
  // A missing field yields the empty string, in which "broken" is not found, so the check fails
  // with the record printed.
  EXPECT_NE(records[0].value("error", "").find("broken"), std::string::npos) << records[0].dump();
  EXPECT_EQ(records[1]["msg"], "Sync Fine.Model");
  EXPECT_FALSE(records[1].contains("error"));
  EXPECT_TRUE(TableExists("fine"));
}

// Each case puts the version record into a known state, runs Migrate, and then checks the outcome,
// the log and the record left behind.
TEST_P(SyncDbTest, MigrationFollowsTheRecordedVersion) {
  ASSERT_TRUE(SyncDB(db_->settings(), Logger()).ok());
  term::DBModel store(db_->engine());
  const std::string key(term::kSchemaVersionKey);
  const std::string build = "2019-12-20T14:44:22.61";
  // A record earlier than the build time migrates and a later one does not: 14:44:23 is past
  // 14:44:22.61, so it stays. A record that cannot be read counts as outdated. A build time that
  // cannot be read migrates even over a later record and leaves the zero time 0001-01-01 00:00:00
  // as the version.
  struct Case {
    std::optional<std::string> recorded;  // nullopt: no record
    std::string build_time;
    bool migrates;
    std::string recorded_after;
  } cases[] = {
      {std::nullopt, build, true, "2019-12-20 14:44:22"},
      // Whole seconds recorded, hundredths in the build time: every start migrates.
      {"2019-12-20 14:44:22", build, true, "2019-12-20 14:44:22"},
      {"2019-12-20 14:44:23", build, false, "2019-12-20 14:44:23"},
      {"2030-01-01 00:00:00", build, false, "2030-01-01 00:00:00"},
      {"not a time", build, true, "2019-12-20 14:44:22"},
      {"2019-12-20 14:44:23", "unreadable", true, "0001-01-01 00:00:00"},
  };
  for (const Case& c : cases) {
    // Removes what the case before recorded, which would otherwise decide this one. The names are
    // quoted by the engine because "key" is a reserved word in MySQL.
    ASSERT_TRUE(
        db_->engine()
            .Exec("DELETE FROM " + db_->engine().Quote("term_setting") + " WHERE " + db_->engine().Quote("key") + "=?",
                  {key})
            .ok());
    if (c.recorded) {
      ASSERT_TRUE(store.SetSchemaVersion(*c.recorded).ok());
    }
    // A capture of its own for each case, so that messages of earlier cases do not count.
    testing::LogCapture capture;
    const MigrateOutcome outcome = Migrate(db_->engine(), c.build_time, capture.logger());
    const std::string what = c.recorded.value_or("(none)") + " / " + c.build_time;
    EXPECT_EQ(outcome == MigrateOutcome::kMigrated, c.migrates) << what;
    if (c.migrates) {
      EXPECT_EQ(capture.Messages(),
                (std::vector<std::string>{"do migration...", "Sync Strategy.Model", "Sync Backtest.Model",
                                          "Sync TradeGw.Model", "Sync RtConf.Model", "Sync Term.Model",
                                          "Sync Risk.Model", "Sync Performance.Model", "done for migration"}))
          << what;
    } else {
      // An up-to-date database is passed over without a single log message.
      EXPECT_TRUE(capture.Messages().empty()) << what;
    }
    auto got = store.GetSchemaVersion();
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->value_or(""), c.recorded_after) << what;
  }
}

// No SyncDB runs first, so the table that holds the version does not exist yet when Migrate
// starts. The build time 05:06:07.89 is recorded as 05:06:07; a second run with exactly 05:06:07
// is then equal to the record, and equal means up to date.
TEST_P(SyncDbTest, MigrationOverAnEmptyDatabaseCreatesTheTablesAndRecordsTheVersion) {
  term::DBModel store(db_->engine());
  EXPECT_EQ(Migrate(db_->engine(), "2021-03-04T05:06:07.89", Logger()), MigrateOutcome::kMigrated);
  EXPECT_TRUE(TableExists("group_obj"));
  auto got = store.GetSchemaVersion();
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->value_or(""), "2021-03-04 05:06:07");
  EXPECT_EQ(Migrate(db_->engine(), "2021-03-04T05:06:07", Logger()), MigrateOutcome::kUpToDate);
}

// Runs every TEST_P above once per backend and names the instances after the backend instead of by
// index.
INSTANTIATE_TEST_SUITE_P(Backends, SyncDbTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         [](const auto& info) { return db::BackendName(info.param); });

// The single record shows that no store was tried once the engine had failed to open.
TEST(SyncDbOpenTest, AnEngineThatCannotOpenIsLoggedAsDbError) {
  testing::LogCapture capture;
  Status s = SyncDB(db::DbSettings{"oracle", "x"}, capture.logger());
  EXPECT_FALSE(s.ok());
  const auto records = capture.Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["msg"], "DB error: ");
  EXPECT_EQ(records[0]["level"], "error");
  EXPECT_NE(records[0].value("error", "").find("unknown database driver"), std::string::npos);
}

// Texts without a zone are read in the process's zone, so TZ is fixed to UTC first to give them
// one known value.
TEST(LenientTimeTest, ReadsTheVersionAndBuildTimeForms) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using std::chrono::seconds;
  // Builds the expected instant from Unix seconds and microseconds: 1576800000 is midnight UTC of
  // 2019-12-20, and 53062 seconds more make 14:44:22. Digits finer than a microsecond are cut, so
  // .123456789 is expected as 123456.
  const auto at = [](int64_t s, int64_t us = 0) { return TimePoint(seconds(s)) + std::chrono::microseconds(us); };
  struct Case {
    std::string text;
    std::optional<TimePoint> want;
  } cases[] = {
      {"2019-12-20 14:44:22", at(1576853062)},
      {"2019-12-20T14:44:22.61", at(1576853062, 610000)},
      {" 2019-12-20T14:44:22.123456789 ", at(1576853062, 123456)},
      {"2019/12/20 14:44", at(1576853040)},
      {"2019-12-20", at(1576800000)},
      {"2019-12-20T14:44:22Z", at(1576853062)},
      {"2019-12-20T22:44:22+08:00", at(1576853062)},
      {"2019-12-20T22:44:22+0800", at(1576853062)},
      {"0001-01-01 00:00:00", kZeroTime},
      {"", std::nullopt},
      {"not a time", std::nullopt},
      {"2019-02-30 00:00:00", std::nullopt},
      {"2019-12-20 25:00:00", std::nullopt},
      {"2019-12-20 14:44:22 junk", std::nullopt},
      {"2019-12/20", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseLenientTime(c.text), c.want) << c.text;
  // The fraction is dropped, not rounded: 22.999999 seconds still print as 22.
  EXPECT_EQ(FormatVersionTime(at(1576853062, 999999)), "2019-12-20 14:44:22");
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  // Texts without a zone are local time.
  EXPECT_EQ(ParseLenientTime("2019-12-20 22:44:22"), at(1576853062));
  // The same instant prints eight hours later than under UTC, because formatting uses local time
  // too.
  EXPECT_EQ(FormatVersionTime(at(1576853062)), "2019-12-20 22:44:22");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace yv::serv
