#include "platform/core/db/db_engine.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <limits>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/sql_text.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/mariadb_server.h"
#include "platform/core/testing/wait_until.h"

namespace yv::db {
namespace {

class EngineTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    if (IsSkipped()) return;
    Engine& e = engine();
    const std::string text_type = e.dialect() == Dialect::kSqlite ? "TEXT" : "LONGTEXT";
    ASSERT_TRUE(e.Exec("CREATE TABLE " + e.Quote("v") + " (" + e.Quote("id") + " BIGINT NOT NULL PRIMARY KEY, " +
                       e.Quote("n") + " BIGINT, " + e.Quote("r") + " DOUBLE, " + e.Quote("s") + " " + text_type + ", " +
                       e.Quote("t") + " DATETIME)")
                    .ok());
  }

  int64_t Count() {
    auto rows = engine().Query("SELECT count(*) FROM " + engine().Quote("v"));
    EXPECT_TRUE(rows.ok()) << rows.status().message();
    return rows.ok() ? rows->front().Int(0) : -1;
  }
};

TEST_P(EngineTest, ValuesRoundTripThroughBinding) {
  const DbTime t1 = DbTime(std::chrono::seconds(1576853062));  // 2019-12-20 14:44:22 UTC
  const DbTime t2 = DbTime(std::chrono::sys_days(std::chrono::year(2999) / 12 / 31)) + std::chrono::hours(23);
  struct Case {
    int64_t id;
    Param n, r, s, t;
  } cases[] = {
      {1, std::numeric_limits<int64_t>::max(), 1.5, "plain", t1},
      {2, std::numeric_limits<int64_t>::min(), -0.1, "quote ' double \" back ` slash \\ colon : ? qmark", t2},
      {3, 0, 1e300, "多字节 ünïcode", t1},
      {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {5, 7, 2.0, "", t1},
  };
  Engine& e = engine();
  for (const Case& c : cases) {
    auto r = e.Exec(InsertSql(e.dialect(), "v", std::vector<std::string>{"id", "n", "r", "s", "t"}, 1),
                    {c.id, c.n, c.r, c.s, c.t});
    ASSERT_TRUE(r.ok()) << c.id << ": " << r.status().message();
    EXPECT_EQ(*r, 1);
  }
  for (const Case& c : cases) {
    auto rows = e.Query("SELECT " + e.Quote("n") + "," + e.Quote("r") + "," + e.Quote("s") + "," + e.Quote("t") +
                            " FROM " + e.Quote("v") + " WHERE " + e.Quote("id") + "=?",
                        {c.id});
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    ASSERT_EQ(rows->size(), 1u) << c.id;
    const Row& row = rows->front();
    const auto expect_same = [&](size_t i, const Param& p) {
      if (std::holds_alternative<std::monostate>(p.value)) {
        EXPECT_TRUE(row.IsNull(i)) << "case " << c.id << " column " << i;
      } else if (const auto* n = std::get_if<int64_t>(&p.value)) {
        EXPECT_EQ(row.Int(i), *n) << "case " << c.id;
      } else if (const auto* d = std::get_if<double>(&p.value)) {
        EXPECT_DOUBLE_EQ(row.Double(i), *d) << "case " << c.id;
      } else if (const auto* s = std::get_if<std::string>(&p.value)) {
        EXPECT_EQ(row.String(i), *s) << "case " << c.id;
      } else {
        ASSERT_TRUE(row.Time(i).has_value()) << "case " << c.id;
        EXPECT_EQ(*row.Time(i), std::get<DbTime>(p.value)) << "case " << c.id;
      }
    };
    expect_same(0, c.n);
    expect_same(1, c.r);
    expect_same(2, c.s);
    expect_same(3, c.t);
  }
}

TEST_P(EngineTest, WritesStoreExactlyTheBoundValues) {
  // Every real reads back bit for bit and every text byte for byte, whether a row is inserted or updated.
  struct Case {
    double r;
    std::string s;
  } cases[] = {
      {0.1, std::string("nul \0 inside", 12)},
      {1.0 / 3.0, "line\nfeed\r return \x1a sub \\n not a newline"},
      {std::numeric_limits<double>::denorm_min(), "'; DROP TABLE v; --"},
      {std::numeric_limits<double>::max(), "\\"},
      {std::numeric_limits<double>::min(), "''"},
      {-123456789.12345679, "%_ like wildcards"},
      {1e21, "\xe2\x82\xac euro"},
      {-2.5e-300, " trailing blank "},
  };
  Engine& e = engine();
  const std::string insert = InsertSql(e.dialect(), "v", std::vector<std::string>{"id", "r", "s"}, 1);
  const std::string update =
      "UPDATE " + e.Quote("v") + " SET " + e.Quote("r") + "=?, " + e.Quote("s") + "=? WHERE " + e.Quote("id") + "=?";
  const std::string select =
      "SELECT " + e.Quote("r") + "," + e.Quote("s") + " FROM " + e.Quote("v") + " WHERE " + e.Quote("id") + "=?";
  int64_t id = 0;
  for (const Case& c : cases) {
    ++id;
    auto inserted = e.Exec(insert, {id, c.r, c.s});
    ASSERT_TRUE(inserted.ok()) << id << ": " << inserted.status().message();
    // The next case's values written over a row holding this one's, then read back.
    const Case& other = cases[static_cast<size_t>(id) % std::size(cases)];
    auto updated = e.Exec(update, {other.r, other.s, id + 100});
    ASSERT_TRUE(updated.ok()) << id << ": " << updated.status().message();
    EXPECT_EQ(*updated, 0);
    ASSERT_TRUE(e.Exec(insert, {id + 100, 0.0, "x"}).ok());
    updated = e.Exec(update, {other.r, other.s, id + 100});
    ASSERT_TRUE(updated.ok()) << id << ": " << updated.status().message();
    EXPECT_EQ(*updated, 1);
    for (const auto& [row_id, want] : {std::pair<int64_t, const Case*>{id, &c}, {id + 100, &other}}) {
      auto rows = e.Query(select, {row_id});
      ASSERT_TRUE(rows.ok()) << rows.status().message();
      ASSERT_EQ(rows->size(), 1u);
      EXPECT_EQ(rows->front().Double(0), want->r) << "row " << row_id;
      EXPECT_EQ(rows->front().String(1), want->s) << "row " << row_id;
    }
  }
}

TEST_P(EngineTest, TimesAreStoredAsUtc) {
  // Whatever the process's time zone, the database holds the UTC wall-clock time of the instant.
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  Engine& e = engine();
  const DbTime t = DbTime(std::chrono::seconds(1700000000));  // 2023-11-14 22:13:20 UTC
  ASSERT_TRUE(
      e.Exec("INSERT INTO " + e.Quote("v") + " (" + e.Quote("id") + "," + e.Quote("t") + ") VALUES (?,?)", {1, t})
          .ok());
  const std::string epoch = e.dialect() == Dialect::kSqlite ? "CAST(strftime('%s', " + e.Quote("t") + ") AS INTEGER)"
                                                            : "UNIX_TIMESTAMP(" + e.Quote("t") + ")";
  auto rows = e.Query("SELECT " + epoch + ", " + e.Quote("t") + " FROM " + e.Quote("v"));
  ::unsetenv("TZ");
  ::tzset();
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(rows->front().Int(0), 1700000000);
  EXPECT_EQ(FormatDbTime(*rows->front().Time(1)), "2023-11-14 22:13:20");
}

TEST_P(EngineTest, StatementErrorsCarryTheDatabaseText) {
  Engine& e = engine();
  ASSERT_TRUE(e.Exec("INSERT INTO " + e.Quote("v") + " (" + e.Quote("id") + ") VALUES (?)", {1}).ok());
  auto dup = e.Exec("INSERT INTO " + e.Quote("v") + " (" + e.Quote("id") + ") VALUES (?)", {1});
  ASSERT_FALSE(dup.ok());
  EXPECT_TRUE(dup.status().message().find(e.dialect() == Dialect::kSqlite ? "UNIQUE constraint failed"
                                                                          : "Duplicate entry") != std::string::npos)
      << dup.status().message();
  EXPECT_EQ(dup.status().message().find("sqlite3_statement_backend"), std::string::npos);
  // A key refusal has a code of its own, on the engine and inside a transaction alike.
  EXPECT_EQ(dup.status().code(), StatusCode::kAlreadyExists);
  Status in_tx = e.InTransaction([&](Executor& tx) -> Status {
    auto r = tx.Exec("INSERT INTO " + tx.Quote("v") + " (" + tx.Quote("id") + ") VALUES (?)", {1});
    return r.ok() ? Status::Ok() : r.status();
  });
  EXPECT_EQ(in_tx.code(), StatusCode::kAlreadyExists) << in_tx.message();

  struct Case {
    std::string sql;
    Params args;
    StatusCode code;
  } cases[] = {
      {"SELECT nothing FROM nowhere", {}, StatusCode::kIoError},
      {"SELECT ?", {}, StatusCode::kInvalidArgument},
      {"SELECT 1", {1}, StatusCode::kInvalidArgument},
      {"SELECT :name", {}, StatusCode::kInvalidArgument},
      {"SELECT 'unterminated", {}, StatusCode::kInvalidArgument},
      {"SELECT ?", {std::numeric_limits<double>::quiet_NaN()}, StatusCode::kInvalidArgument},
      {"SELECT ?", {std::numeric_limits<double>::infinity()}, StatusCode::kInvalidArgument},
  };
  for (const Case& c : cases) {
    auto r = e.Query(c.sql, c.args);
    ASSERT_FALSE(r.ok()) << c.sql;
    EXPECT_EQ(r.status().code(), c.code) << c.sql << ": " << r.status().message();
  }
  // The engine is still usable after every failure.
  EXPECT_EQ(Count(), 1);
}

TEST_P(EngineTest, TransactionsCommitOrRollBackAsAWhole) {
  Engine& e = engine();
  const std::string insert = "INSERT INTO " + e.Quote("v") + " (" + e.Quote("id") + ") VALUES (?)";
  EXPECT_TRUE(e.InTransaction([&](Executor& tx) -> Status {
                 for (int i = 1; i <= 3; ++i) {
                   auto r = tx.Exec(insert, {i});
                   if (!r.ok()) return r.status();
                 }
                 return Status::Ok();
               }).ok());
  EXPECT_EQ(Count(), 3);

  // A failing statement inside rolls back the rows inserted before it.
  Status s = e.InTransaction([&](Executor& tx) -> Status {
    if (auto r = tx.Exec(insert, {10}); !r.ok()) return r.status();
    auto r = tx.Exec(insert, {1});  // duplicate key
    return r.ok() ? Status::Ok() : r.status();
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Count(), 3);

  // An error chosen by the body, and an exception, roll back too.
  s = e.InTransaction([&](Executor& tx) -> Status {
    (void)tx.Exec(insert, {11});
    return Status::InvalidArgument("changed my mind");
  });
  EXPECT_EQ(s, Status::InvalidArgument("changed my mind"));
  s = e.InTransaction([&](Executor& tx) -> Status {
    (void)tx.Exec(insert, {12});
    throw std::runtime_error("boom");
  });
  EXPECT_EQ(s.code(), StatusCode::kInternal);
  EXPECT_NE(s.message().find("boom"), std::string::npos);
  EXPECT_EQ(Count(), 3);
}

// A store's own transaction, run on a transaction's executor, joins the outer transaction: what it wrote
// is rolled back with the outer one, and its error reaches the outer body.
TEST_P(EngineTest, ATransactionOnATransactionsExecutorJoinsIt) {
  Engine& e = engine();
  const std::string insert = "INSERT INTO " + e.Quote("v") + " (" + e.Quote("id") + ") VALUES (?)";
  auto store_write = [&](Executor& db, int id) {
    return db.InTransaction([&](Executor& tx) -> Status {
      auto r = tx.Exec(insert, {id});
      return r.ok() ? Status::Ok() : r.status();
    });
  };
  ASSERT_TRUE(store_write(e, 1).ok());  // on the engine: a transaction of its own, committed
  Status s = e.InTransaction([&](Executor& tx) -> Status {
    if (Status first = store_write(tx, 2); !first.ok()) return first;
    return store_write(tx, 1);  // duplicate key: the whole outer transaction rolls back
  });
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(Count(), 1);
  EXPECT_TRUE(e.InTransaction([&](Executor& tx) -> Status {
                 if (Status first = store_write(tx, 2); !first.ok()) return first;
                 return store_write(tx, 3);
               }).ok());
  EXPECT_EQ(Count(), 3);
}

TEST_P(EngineTest, ManyThreadsShareTheEngine) {
  Engine& e = engine();
  const std::string insert =
      "INSERT INTO " + e.Quote("v") + " (" + e.Quote("id") + "," + e.Quote("s") + ") VALUES (?,?)";
  constexpr int kThreads = 6;
  constexpr int kRows = 40;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRows; ++i) {
        const int id = t * 1000 + i;
        Status s = i % 2 == 0 ? (e.Exec(insert, {id, "x"}).ok() ? Status::Ok() : Status::Internal("exec"))
                              : e.InTransaction([&](Executor& tx) -> Status {
                                  auto r = tx.Exec(insert, {id, "y"});
                                  return r.ok() ? Status::Ok() : r.status();
                                });
        if (!s.ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Count(), kThreads * kRows);
}

// Bytes bound as a blob are stored as bytes: SQLite gives them the storage class BLOB, which other readers of the
// file (its shell, exports) take whole; the same bytes bound as text, as rows written before were, still read.
TEST_P(EngineTest, BlobsAreStoredAsBytes) {
  Engine& e = engine();
  ASSERT_TRUE(e.Exec("CREATE TABLE " + e.Quote("b") + " (" + e.Quote("id") + " BIGINT NOT NULL PRIMARY KEY, " +
                     e.Quote("data") + " " + (e.dialect() == Dialect::kSqlite ? "BLOB" : "LONGBLOB") + ")")
                  .ok());
  std::string gzip = {'\x1f', '\x8b', '\x08', '\0', '\0', '\0', '\0', '\0', '\0', '\xff', '\'', '\\', '\xc3'};
  for (int i = 0; i < 200; ++i) gzip += static_cast<char>(i * 37);
  struct Case {
    int64_t id;
    Param value;
    std::string sqlite_type;  // typeof() of the stored value
  } cases[] = {
      {1, BlobParam(gzip), "blob"},
      {2, BlobParam(""), "blob"},
      {3, Param(gzip), "text"},  // as rows bound before blobs were bound as such
  };
  const std::string insert = InsertSql(e.dialect(), "b", std::vector<std::string>{"id", "data"}, 1);
  for (const Case& c : cases) ASSERT_TRUE(e.Exec(insert, {c.id, c.value}).ok()) << c.id;
  const std::string type = e.dialect() == Dialect::kSqlite ? "typeof(" + e.Quote("data") + ")" : "'-'";
  for (const Case& c : cases) {
    auto rows = e.Query("SELECT " + e.Quote("data") + ", LENGTH(" + e.Quote("data") + "), " + type + " FROM " +
                            e.Quote("b") + " WHERE " + e.Quote("id") + "=?",
                        {c.id});
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    ASSERT_EQ(rows->size(), 1u);
    const std::string& want = std::get<std::string>(c.value.value);
    EXPECT_EQ(rows->front().String(0), want) << c.id;
    if (c.value.blob) {
      EXPECT_EQ(rows->front().Int(1), static_cast<int64_t>(want.size())) << c.id;
    }
    if (e.dialect() == Dialect::kSqlite) {
      EXPECT_EQ(rows->front().String(2), c.sqlite_type) << c.id;
    }
  }
}

TEST_P(EngineTest, UpsertInsertsThenUpdates) {
  Engine& e = engine();
  const std::vector<std::string> cols{"id", "n", "s"};
  const std::vector<std::string> key{"id"};
  ASSERT_TRUE(e.Exec(UpsertSql(e.dialect(), "v", cols, key, 2), {1, 10, "a", 2, 20, "b"}).ok());
  ASSERT_TRUE(e.Exec(UpsertSql(e.dialect(), "v", cols, key, 2), {2, 21, "b2", 3, 30, "c"}).ok());
  auto rows = e.Query("SELECT " + e.Quote("id") + "," + e.Quote("n") + "," + e.Quote("s") + " FROM " + e.Quote("v") +
                      " ORDER BY " + e.Quote("id"));
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[1].Int(1), 21);
  EXPECT_EQ((*rows)[1].String(2), "b2");
  EXPECT_EQ((*rows)[2].Int(1), 30);
}

YV_INSTANTIATE_DATABASE_TEST(EngineTest);

TEST(SqliteEngineTest, NestedUseInsideATransactionFailsInsteadOfHanging) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  Engine& e = (*db)->engine();
  Status inner;
  Status outer = e.InTransaction([&](Executor&) -> Status {
    auto r = e.Query("SELECT 1");
    inner = r.status();
    return Status::Ok();
  });
  EXPECT_TRUE(outer.ok());
  EXPECT_EQ(inner.code(), StatusCode::kFailedPrecondition);
  EXPECT_TRUE(e.Query("SELECT 1").ok());
}

TEST(SqliteEngineTest, OpensWalWithOwnerOnlyFolderAndFile) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  const std::string path = (*db)->folder() + "/a b/c/data.db";
  DbSettings settings{"", path};  // an empty driver means sqlite3
  auto engine = Engine::Open(settings, Logger());
  ASSERT_TRUE(engine.ok()) << engine.status().message();
  EXPECT_EQ((*engine)->sqlite_file(), path);
  struct stat st;
  for (const std::string& dir : {(*db)->folder() + "/a b", (*db)->folder() + "/a b/c"}) {
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto mode = (*engine)->Query("PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(mode->front().String(0), "wal");
  auto sync = (*engine)->Query("PRAGMA synchronous");
  ASSERT_TRUE(sync.ok());
  EXPECT_EQ(sync->front().Int(0), 1);  // NORMAL
}

// Nobody calls for a checkpoint: the engine copies a commit of more than a thousand pages into the
// database file by itself, after which the log starts again from its beginning, so one large commit after
// another does not make the log grow.
TEST(SqliteEngineTest, LargeCommitsReachTheFileAndTheLogIsReused) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  Engine& e = (*db)->engine();
  const std::string file = e.sqlite_file();
  const std::string wal = file + "-wal";
  ASSERT_TRUE(e.Exec("CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB)").ok());
  const auto write_pages = [&] {  // 1,500 rows of a page each
    return e.InTransaction([&](Executor& tx) -> Status {
      for (int i = 0; i < 1500; ++i) {
        auto r = tx.Exec("INSERT OR REPLACE INTO big (id, body) VALUES (?, zeroblob(4000))", {i});
        if (!r.ok()) return r.status();
      }
      return Status::Ok();
    });
  };
  const auto size = [](const std::string& path) {
    std::error_code ec;
    const auto n = std::filesystem::file_size(path, ec);
    return ec ? uintmax_t{0} : n;
  };
  // The log's header holds its checkpoint sequence and salt, which change when the log starts again.
  const auto log_generation = [&] {
    std::ifstream in(wal, std::ios::binary);
    char header[24] = {};
    in.read(header, sizeof(header));
    return std::string(header + 12, header + 24);
  };
  ASSERT_TRUE(write_pages().ok());
  const uintmax_t wal_size = size(wal);
  ASSERT_GT(wal_size, uintmax_t{1500} * 4096);
  const std::string first = log_generation();
  // Small commits until one of them starts the log again (only possible once every page is in the file).
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int n = 0;
  while (log_generation() == first && std::chrono::steady_clock::now() < deadline) {
    ASSERT_TRUE(e.Exec("INSERT OR REPLACE INTO big (id, body) VALUES (?, x'00')", {100000 + n++ % 10}).ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(log_generation(), first) << "the log was never copied into the file";
  EXPECT_GE(size(file), uintmax_t{1500} * 4000);
  ASSERT_TRUE(write_pages().ok());
  // Written from the log's beginning again, not after the first commit's pages (that would double it). How
  // many pages a large commit spills more than once depends on what the checkpoint thread does meanwhile, so
  // the second commit can take some pages more than the first.
  EXPECT_LT(size(wal), wal_size * 3 / 2);
  auto rows = e.Query("SELECT COUNT(*), SUM(LENGTH(body)) FROM big WHERE id < 1500");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().Int(0), 1500);
  EXPECT_EQ(rows->front().Int(1), 1500 * 4000);
}

// Once a large commit is all in the file, the checkpoint thread starts the log again itself (so the next
// transaction does not wait for the new header's fsync), changing no stored value.
TEST(SqliteEngineTest, TheLogStartsAgainAfterItsCheckpointWithoutAnotherWrite) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  Engine& e = (*db)->engine();
  const std::string wal = e.sqlite_file() + "-wal";
  ASSERT_TRUE(e.Exec("PRAGMA user_version=7").ok());
  ASSERT_TRUE(e.Exec("CREATE TABLE big (id INTEGER PRIMARY KEY, body BLOB)").ok());
  const auto log_generation = [&] {  // checkpoint sequence and salts of the log's header
    std::ifstream in(wal, std::ios::binary);
    char header[24] = {};
    in.read(header, sizeof(header));
    return std::string(header + 12, header + 24);
  };
  const std::string first = log_generation();
  ASSERT_TRUE(e.InTransaction([&](Executor& tx) -> Status {
                 for (int i = 0; i < 1500; ++i) {
                   auto r = tx.Exec("INSERT INTO big (id, body) VALUES (?, zeroblob(4000))", {i});
                   if (!r.ok()) return r.status();
                 }
                 return Status::Ok();
               }).ok());
  EXPECT_TRUE(testing::WaitUntil([&] { return log_generation() != first; }, std::chrono::seconds(60),
                                 std::chrono::milliseconds(5)))
      << "the log did not start again";
  auto version = e.Query("PRAGMA user_version");
  ASSERT_TRUE(version.ok());
  EXPECT_EQ(version->front().Int(0), 7);
  auto rows = e.Query("SELECT COUNT(*), SUM(LENGTH(body)) FROM big");
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().Int(0), 1500);
  EXPECT_EQ(rows->front().Int(1), 1500 * 4000);
  auto check = e.Query("PRAGMA integrity_check");
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(check->front().String(0), "ok");
}

TEST(SqliteEngineTest, OptionsAfterAQuestionMarkAreNotPartOfTheFileName) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  const std::string plain = (*db)->folder() + "/p.db";
  auto engine = Engine::Open({"sqlite3", plain + "?cache=shared&mode=rwc"}, Logger());
  ASSERT_TRUE(engine.ok()) << engine.status().message();
  EXPECT_TRUE(std::filesystem::exists(plain));
  const std::string uri_file = (*db)->folder() + "/u.db";
  auto uri = Engine::Open({"sqlite3", "file:" + uri_file}, Logger());
  ASSERT_TRUE(uri.ok()) << uri.status().message();
  ASSERT_TRUE((*uri)->Exec("CREATE TABLE x (a INTEGER)").ok());
  EXPECT_TRUE(std::filesystem::exists(uri_file));
}

TEST(SqliteEngineTest, ItsConnectionWaitsForLocksAsLongAsConfigured) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  for (const int seconds : {0, 1, 7}) {
    DbSettings settings{"sqlite3", (*db)->folder() + "/busy" + std::to_string(seconds) + ".db"};
    settings.busy_timeout = std::chrono::seconds(seconds);
    auto engine = Engine::Open(settings, Logger());
    ASSERT_TRUE(engine.ok()) << engine.status().message();
    auto got = (*engine)->Query("PRAGMA busy_timeout");
    ASSERT_TRUE(got.ok()) << got.status().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ(got->front().Int(0), seconds * 1000) << seconds;
  }
}

TEST(SqliteEngineTest, RefusesWhatIsNotADatabase) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  const std::string junk = (*db)->folder() + "/junk.db";
  std::ofstream(junk) << std::string(8192, 'x');
  struct Case {
    DbSettings settings;
    std::string contains;
  } cases[] = {
      {{"sqlite3", junk}, "not a database"},
      {{"sqlite3", ""}, "no database file"},
      {{"postgres", "x"}, "unknown database driver"},
      {{"sqlite3", (*db)->folder() + "/junk.db/below/x.db"}, "not a folder"},
  };
  for (const Case& c : cases) {
    auto e = Engine::Open(c.settings, Logger());
    ASSERT_FALSE(e.ok()) << c.settings.source;
    EXPECT_NE(e.status().message().find(c.contains), std::string::npos) << e.status().message();
  }
}

TEST(MysqlEngineTest, UnreachableServerIsAClearErrorWithoutThePassword) {
  // A loopback port that nothing listens on.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  for (const std::string& source : {"root:s3cretpw@tcp(127.0.0.1:" + std::to_string(port) + ")/yv",
                                    "db=yv user=root password=s3cretpw host=127.0.0.1 port=" + std::to_string(port)}) {
    auto e = Engine::Open({"mysql", source}, Logger());
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.status().code(), StatusCode::kDatabaseUnavailable);
    EXPECT_NE(e.status().message().find("open database: "), std::string::npos) << e.status().message();
    EXPECT_EQ(e.status().message().find("s3cretpw"), std::string::npos) << e.status().message();
  }
}

// A loopback TCP relay to the MariaDB server that can stop passing bytes, as a stalled server would.
class StallingRelay {
 public:
  StallingRelay(std::string host, int port) : host_(std::move(host)), target_port_(port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
    ::listen(listener_, 16);
    socklen_t len = sizeof(addr);
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  ~StallingRelay() { Cut(); }
  // Stops relaying and closes every connection (once).
  void Cut() {
    if (stop_.exchange(true)) return;
    thread_.join();
    ::close(listener_);
    for (int fd : fds_) ::close(fd);
  }
  int port() const { return port_; }
  void Stall() { stalled_ = true; }

 private:
  void Run() {
    std::vector<std::pair<int, int>> pairs;  // client, server
    while (!stop_) {
      std::vector<pollfd> polls{{listener_, POLLIN, 0}};
      if (!stalled_) {
        for (auto [c, s] : pairs) {
          polls.push_back({c, POLLIN, 0});
          polls.push_back({s, POLLIN, 0});
        }
      }
      if (::poll(polls.data(), polls.size(), 50) <= 0) continue;
      if (polls[0].revents & POLLIN) {
        const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(static_cast<uint16_t>(target_port_));
        ::inet_pton(AF_INET, host_.c_str(), &addr.sin_addr);
        if (client >= 0 && ::connect(server, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0) {
          pairs.emplace_back(client, server);
        }
        fds_.push_back(client);
        fds_.push_back(server);
      }
      for (size_t i = 1; i < polls.size(); ++i) {
        if ((polls[i].revents & (POLLIN | POLLHUP)) == 0) continue;
        const auto& pair = pairs[(i - 1) / 2];
        const int from = polls[i].fd;
        const int to = from == pair.first ? pair.second : pair.first;
        char buf[16384];
        const ssize_t n = ::read(from, buf, sizeof(buf));
        if (n > 0) (void)!::write(to, buf, static_cast<size_t>(n));
      }
    }
  }

  std::string host_;
  int target_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stalled_{false};
  std::vector<int> fds_;  // owned by the relay thread until it ends
  std::thread thread_;
};

// With the server stalled, a statement fails with the database's error once the connection's read time-out
// passes, instead of holding its caller (and the connection) indefinitely.
TEST(MysqlEngineTest, AStalledServerFailsTheCallAfterTheReadTimeOut) {
  if (!TestDatabase::MysqlAvailable()) GTEST_SKIP() << "YV_MYSQL_SOURCE is not set";
  auto db = TestDatabase::Create(Backend::kMysql);
  ASSERT_TRUE(db.ok()) << db.status().message();
  DbSettings settings = (*db)->settings();
  std::smatch host, port;
  if (!std::regex_search(settings.source, host, std::regex("host=([0-9.]+)")) ||
      !std::regex_search(settings.source, port, std::regex("port=([0-9]+)"))) {
    GTEST_SKIP() << "the test server is not reached over TCP";
  }
  StallingRelay relay(host[1].str(), std::stoi(port[1].str()));
  settings.source =
      std::regex_replace(settings.source, std::regex("port=[0-9]+"), "port=" + std::to_string(relay.port()));
  settings.mysql_io_timeout = std::chrono::seconds(1);
  auto engine = Engine::Open(settings, Logger());
  ASSERT_TRUE(engine.ok()) << engine.status().message();
  ASSERT_TRUE((*engine)->Query("SELECT 1").ok());
  relay.Stall();
  auto call = std::async(std::launch::async, [&] { return (*engine)->Query("SELECT 2"); });
  // Generous: the time-out is 1 s; without one the call would never return.
  const bool returned = call.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  if (!returned) relay.Cut();  // lets the call end, so that the test can
  ASSERT_TRUE(returned);
  Result<Rows> rows = call.get();
  EXPECT_FALSE(rows.ok());
  EXPECT_FALSE(rows.status().message().empty());
}

// A logger writing to a file of the test's folder, and what it wrote.
class LogFile {
 public:
  explicit LogFile(const std::string& path) : path_(path) {
    LoggerOptions options;
    options.destinations = {path};
    auto logger = BuildLogger(options);
    EXPECT_TRUE(logger.ok());
    if (logger.ok()) logger_ = *logger;
  }
  const Logger& logger() const { return logger_; }
  std::string Text() {
    logger_.Flush();
    std::stringstream text;
    text << std::ifstream(path_).rdbuf();
    return text.str();
  }
  size_t Count(std::string_view what) {
    const std::string text = Text();
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
  }

 private:
  std::string path_;
  Logger logger_;
};

// The MySQL cases of the engine over a pool: a table `w` with a generated key.
class MysqlPoolTest : public ::testing::Test {
 protected:
  static constexpr int kPool = 4;

  void SetUp() override {
    if (!TestDatabase::MysqlAvailable()) GTEST_SKIP() << "YV_MYSQL_SOURCE is not set";
    auto db = TestDatabase::Create(Backend::kMysql);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    ASSERT_TRUE(db_->engine().Exec("CREATE TABLE w (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, n BIGINT)").ok());
  }

  std::unique_ptr<TestDatabase> db_;
};

// Opens `n` connections of `e` at once (each inside a transaction, all held together, so they are distinct
// and stay in the pool), runs `setup` on each, and answers their connection ids. The setup runs last, once all
// `n` are held: a short idle time-out that it sets must not end a connection while the others are still
// being opened.
std::vector<int64_t> OpenConnections(Engine& e, int n, const std::string& setup = "") {
  std::vector<int64_t> ids(static_cast<size_t>(n), 0);
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      Status s = e.InTransaction([&](Executor& tx) -> Status {
        auto r = tx.Query("SELECT CONNECTION_ID()");
        if (!r.ok()) return r.status();
        ids[static_cast<size_t>(i)] = r->front().Int(0);
        {
          std::unique_lock<std::mutex> lock(mu);
          ++inside;
          cv.notify_all();
          cv.wait(lock, [&] { return inside == n; });
        }
        if (!setup.empty()) {
          if (auto set = tx.Exec(setup); !set.ok()) return set.status();
        }
        return Status::Ok();
      });
      EXPECT_TRUE(s.ok()) << s.message();
    });
  }
  for (auto& t : threads) t.join();
  return ids;
}

// Waits until the server lists none of the connections `ids` (through `admin`, another engine).
bool WaitUntilClosed(Engine& admin, const std::vector<int64_t>& ids) {
  std::string sql = "SELECT COUNT(*) FROM information_schema.processlist WHERE id IN (";
  for (size_t i = 0; i < ids.size(); ++i) sql += (i > 0 ? "," : "") + std::to_string(ids[i]);
  sql += ")";
  return testing::WaitUntil(
      [&] {
        auto rows = admin.Query(sql);
        return rows.ok() && rows->front().Int(0) == 0;
      },
      std::chrono::minutes(2));
}

// Every kind of call succeeds: `n` writes at once (one per pooled connection), then a read, a write and a
// transaction one after the other. Answers the rows the table holds.
int64_t EveryCallSucceeds(Engine& e, int n) {
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&] {
      auto r = e.Exec("INSERT INTO w (n) VALUES (?)", {1});
      if (!r.ok()) {
        ++failed;
        ADD_FAILURE() << r.status().message();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  auto read = e.Query("SELECT COUNT(*) FROM w");
  EXPECT_TRUE(read.ok()) << read.status().message();
  auto write = e.Exec("INSERT INTO w (n) VALUES (?)", {2});
  EXPECT_TRUE(write.ok()) << write.status().message();
  Status tx = e.InTransaction([](Executor& t) -> Status {
    auto r = t.Exec("INSERT INTO w (n) VALUES (?)", {3});
    return r.ok() ? Status::Ok() : r.status();
  });
  EXPECT_TRUE(tx.ok()) << tx.message();
  auto count = e.Query("SELECT COUNT(*) FROM w");
  return count.ok() ? count->front().Int(0) : -1;
}

// Pooled connections that the server closed while they idled (its wait_timeout, a kill as a proxy's idle cut
// does it) are replaced before a call uses them: no call fails, and each cycle of idling and writing (a write
// after every idle gap) stores every row once.
TEST_F(MysqlPoolTest, ConnectionsTheServerClosedWhileIdleCostNoCall) {
  struct Case {
    std::string name;
    std::string setup;  // on each pooled connection
    bool kill;          // closed by the server at once rather than by its idle time-out
  } cases[] = {
      {"wait_timeout", "SET SESSION wait_timeout=1", false},
      {"killed", "", true},
  };
  DbSettings settings = db_->settings();
  settings.max_connections = kPool;
  auto engine = Engine::Open(settings, Logger());
  ASSERT_TRUE(engine.ok()) << engine.status().message();
  int64_t rows = 0;
  for (const Case& c : cases) {
    for (int cycle = 0; cycle < 2; ++cycle) {
      const std::vector<int64_t> ids = OpenConnections(**engine, kPool, c.setup);
      if (c.kill) {
        for (int64_t id : ids) ASSERT_TRUE(db_->engine().Exec("KILL " + std::to_string(id)).ok()) << c.name;
      }
      ASSERT_TRUE(WaitUntilClosed(db_->engine(), ids)) << c.name;
      rows += kPool + 2;
      EXPECT_EQ(EveryCallSucceeds(**engine, kPool), rows) << c.name << " cycle " << cycle;
    }
  }
}

// The connections speak utf8mb4 whatever charset the source names: the 3-byte utf8 would refuse emoji, and
// latin1 would store double-encoded text (garbled for every other reader, and too long for a name near the
// column's length). The ignored name is logged when the engine opens.
TEST_F(MysqlPoolTest, ConnectionsSpeakUtf8mb4WhateverTheSourceSays) {
  ASSERT_TRUE(db_->engine()
                  .Exec("CREATE TABLE names (id BIGINT NOT NULL PRIMARY KEY, name VARCHAR(255)) "
                        "DEFAULT CHARSET=utf8mb4")
                  .ok());
  std::string long_chinese;
  for (int i = 0; i < 200; ++i) long_chinese += "策";
  const std::string names[] = {"策略🚀 rocket", long_chinese, "plain"};
  const std::string dir =
      (std::filesystem::temp_directory_path() / ("yv-charset-" + std::to_string(::getpid()))).string();
  std::filesystem::create_directories(dir);
  int64_t id = 0;
  for (const std::string charset : {"utf8", "latin1", "utf8mb4"}) {
    LogFile log(dir + "/" + charset + ".log");
    DbSettings settings = db_->settings();
    settings.source += " charset=" + charset;
    auto engine = Engine::Open(settings, log.logger());
    ASSERT_TRUE(engine.ok()) << engine.status().message();
    for (const std::string& name : names) {
      ++id;
      auto r = (*engine)->Exec("INSERT INTO names (id, name) VALUES (?, ?)", {id, name});
      ASSERT_TRUE(r.ok()) << charset << ": " << r.status().message();
      // The bytes stored are the UTF-8 bytes of the name, as any other reader of the table sees them.
      auto rows = db_->engine().Query("SELECT HEX(name), name FROM names WHERE id=?", {id});
      ASSERT_TRUE(rows.ok());
      std::string hex;
      for (unsigned char c : name) hex += fmt::format("{:02X}", c);
      EXPECT_EQ(rows->front().String(0), hex) << charset;
      auto back = (*engine)->Query("SELECT name FROM names WHERE id=?", {id});
      ASSERT_TRUE(back.ok());
      EXPECT_EQ(back->front().String(0), name) << charset;
    }
    const std::string text = log.Text();
    if (charset == "utf8mb4") {
      EXPECT_EQ(text.find("option ignored"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find("database source option ignored"), std::string::npos) << text;
      EXPECT_NE(text.find("\"value\":\"" + charset + "\""), std::string::npos) << text;
    }
  }
  std::filesystem::remove_all(dir);
}

// A MariaDB server of the suite's own, which its cases stop and start under a running engine.
class MysqlServerOutageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = testing::OwnMariadbServer();
    if (server_ == nullptr) return;
    ASSERT_TRUE(server_->Start());
    ASSERT_TRUE(server_->Execute("CREATE DATABASE IF NOT EXISTS yv CHARACTER SET utf8mb4"));
  }

  void SetUp() override {
    if (server_ == nullptr) GTEST_SKIP() << "no MariaDB server of the test's own (YV_MYSQL_SOURCE not set)";
    ASSERT_TRUE(server_->Start());
    dir_ = (std::filesystem::temp_directory_path() / ("yv-outage-" + std::to_string(::getpid()))).string();
    std::filesystem::create_directories(dir_);
    log_ = std::make_unique<LogFile>(dir_ + "/engine.log");
    DbSettings settings{"mysql", server_->source() + " db=yv"};
    settings.max_connections = kPool;
    auto engine = Engine::Open(settings, log_->logger());
    ASSERT_TRUE(engine.ok()) << engine.status().message();
    engine_ = std::move(*engine);
    ASSERT_TRUE(engine_->Exec("DROP TABLE IF EXISTS w").ok());
    ASSERT_TRUE(engine_->Exec("CREATE TABLE w (id BIGINT NOT NULL AUTO_INCREMENT PRIMARY KEY, n BIGINT)").ok());
  }
  void TearDown() override {
    engine_.reset();
    log_.reset();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  static constexpr int kPool = 4;
  static testing::MariadbServer* server_;
  std::string dir_;
  std::unique_ptr<LogFile> log_;
  std::unique_ptr<Engine> engine_;
};
testing::MariadbServer* MysqlServerOutageTest::server_ = nullptr;

// A restart of the server while the engine idles with a full pool, cleanly or after a crash, costs no call once
// the server is back: every pooled connection is found closed and replaced.
TEST_F(MysqlServerOutageTest, ARestartWhileIdleCostsNoCall) {
  int64_t rows = 0;
  for (const bool crash : {false, true}) {
    OpenConnections(*engine_, kPool);
    server_->Stop(crash);
    ASSERT_TRUE(server_->Start()) << (crash ? "crash" : "clean");
    rows += kPool + 2;
    EXPECT_EQ(EveryCallSucceeds(*engine_, kPool), rows) << (crash ? "crash" : "clean");
  }
  EXPECT_EQ(log_->Count("database unreachable"), 0u) << log_->Text();
}

// While the server is down every call answers kDatabaseUnavailable in the engine's own words, and the outage is
// logged once with the database's text; once the server is back the next calls succeed and the end of the
// outage is logged once.
TEST_F(MysqlServerOutageTest, CallsWhileTheServerIsDownAnswerUnavailableUntilItIsBack) {
  OpenConnections(*engine_, kPool);
  server_->Stop();
  struct Call {
    std::string name;
    std::function<Status()> run;
  } calls[] = {
      {"write", [&] { return engine_->Exec("INSERT INTO w (n) VALUES (?)", {1}).status(); }},
      {"read", [&] { return engine_->Query("SELECT COUNT(*) FROM w").status(); }},
      {"transaction",
       [&] {
         return engine_->InTransaction([](Executor& tx) -> Status {
           auto r = tx.Exec("INSERT INTO w (n) VALUES (?)", {2});
           return r.ok() ? Status::Ok() : r.status();
         });
       }},
      {"ping", [&] { return engine_->Ping(); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (const Call& c : calls) {
      const Status s = c.run();
      EXPECT_EQ(s.code(), StatusCode::kDatabaseUnavailable) << c.name << ": " << s.message();
      EXPECT_EQ(s.message(), kDatabaseUnavailableText) << c.name;
    }
  }
  EXPECT_EQ(log_->Count("database unreachable"), 1u) << log_->Text();
  ASSERT_TRUE(server_->Start());
  for (const Call& c : calls) EXPECT_TRUE(c.run().ok()) << c.name;
  EXPECT_EQ(log_->Count("database reachable again"), 1u) << log_->Text();
  auto count = engine_->Query("SELECT COUNT(*) FROM w");
  ASSERT_TRUE(count.ok());
  EXPECT_EQ(count->front().Int(0), 2) << "only the calls made while the server was up stored rows";
}

TEST(EngineLogTest, ShowSqlLogsStatementsWithSecretsMasked) {
  auto db = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(db.ok());
  const std::string log_path = (*db)->folder() + "/sql.log";
  LoggerOptions options;
  options.destinations = {log_path};
  auto logger = BuildLogger(options);
  ASSERT_TRUE(logger.ok());
  DbSettings settings = (*db)->settings();
  settings.show_sql = true;
  auto engine = Engine::Open(settings, *logger);
  ASSERT_TRUE(engine.ok());
  ASSERT_TRUE((*engine)->Exec("CREATE TABLE c (u TEXT, p TEXT)").ok());
  ASSERT_TRUE((*engine)->Exec("INSERT INTO c (u, p) VALUES (?, ?)", {"alice", SecretParam("hunter2")}).ok());
  logger->Flush();
  std::stringstream text;
  text << std::ifstream(log_path).rdbuf();
  EXPECT_NE(text.str().find("INSERT INTO c"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("'alice'"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("hunter2"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("database opened"), std::string::npos) << text.str();
}

}  // namespace
}  // namespace yv::db
