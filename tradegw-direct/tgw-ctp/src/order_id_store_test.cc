#include "tradegw-direct/tgw-ctp/src/order_id_store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/testing/wait_until.h"

namespace yv::kestrion {
namespace {

namespace fs = std::filesystem;

class OrderIdStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "orderid-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/" + kOrderIdFileName;
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Rows as they stand in the file, in the order written.
  std::vector<std::vector<std::string>> Rows(const std::string& sql =
                                                 "SELECT cl_ord_id, order_id, create_time "
                                                 "FROM orders ORDER BY rowid") {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    std::vector<std::vector<std::string>> rows;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) == SQLITE_OK) {
      while (sqlite3_step(stmt) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
          const unsigned char* v = sqlite3_column_text(stmt, i);
          row.emplace_back(v ? reinterpret_cast<const char*>(v) : "");
        }
        rows.push_back(row);
      }
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
  }

  void Insert(const std::string& cl, const std::string& id, int64_t age_seconds) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "INSERT INTO orders VALUES(?1, ?2, ?3)", -1, &stmt, nullptr);
    const std::string t = FormatLocalTime(std::time(nullptr) - age_seconds);
    sqlite3_bind_text(stmt, 1, cl.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 2, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(stmt, 3, t.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(stmt);
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }

  // Opens `store` on the file, starts its writer and commits a first pair (the file is in WAL mode after it).
  void StartWithAFirstPair(OrderIdStore& store) {
    store.Open(path_);
    store.StartWriter();
    ASSERT_TRUE(store.WaitWritten(store.Save("first", "1:1:1")));
  }

  // Another connection that holds the file's write lock until it is rolled back and closed.
  sqlite3* HoldWriteLock() {
    sqlite3* other = nullptr;
    EXPECT_EQ(sqlite3_open(path_.c_str(), &other), SQLITE_OK);
    sqlite3_busy_timeout(other, 30000);
    EXPECT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
    return other;
  }

  // The pairs journals beside the file, by name.
  std::vector<std::string> Journals() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.rfind(std::string(kOrderIdFileName) + "-pairs.", 0) == 0) names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    return names;
  }

  std::string dir_;
  std::string path_;
  MemoryLog log_;
};

TEST_F(OrderIdStoreTest, FirstStartMakesTheTableAndTheIndex) {
  {
    OrderIdStore store(log_);
    store.Open(path_);
    EXPECT_EQ(store.size(), 0u);
  }
  const auto objects = Rows("SELECT type, name, sql FROM sqlite_master ORDER BY name");
  ASSERT_EQ(objects.size(), 2u);
  EXPECT_EQ(objects[0][1], "idx_time");
  // SQLite keeps the statement as given after its own "CREATE TABLE " / "CREATE INDEX " words.
  EXPECT_EQ(objects[0][2], "CREATE INDEX [idx_time] ON[orders]([create_time])");
  EXPECT_EQ(objects[1][1], "orders");
  EXPECT_EQ(objects[1][2],
            "CREATE TABLE [orders]([cl_ord_id] VARCHAR2(128),[order_id] VARCHAR2(128),[create_time] DATETIME)");
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(OrderIdStoreTest, RetentionAndLoadWindows) {
  { OrderIdStore(log_).Open(path_); }
  Insert("old", "1:1:1", 8 * 86400);
  Insert("six", "1:1:2", 6 * 86400);
  Insert("one", "1:1:3", 86400);
  Insert("first", "1:1:4", 3600);
  Insert("second", "1:1:4", 60);  // a later row of the same order id wins
  OrderIdStore store(log_);
  store.Open(path_);
  EXPECT_EQ(store.Find("1:1:1"), "");
  EXPECT_EQ(store.Find("1:1:2"), "") << "kept in the file, not loaded";
  EXPECT_EQ(store.Find("1:1:3"), "one");
  EXPECT_EQ(store.Find("1:1:4"), "second");
  EXPECT_EQ(store.Find("never"), "");
  std::vector<std::string> left;
  for (const auto& r : Rows()) left.push_back(r[0]);
  EXPECT_EQ(left, (std::vector<std::string>{"six", "one", "first", "second"}));
}

TEST_F(OrderIdStoreTest, SavedPairsAreFoundAtOnceAndWrittenInOrder) {
  OrderIdStore store(log_);
  store.Open(path_);
  store.StartWriter();
  const uint64_t a = store.Save("it's", "1:2:3");  // an apostrophe goes in as a bound value
  EXPECT_EQ(store.Find("1:2:3"), "it's") << "before the row is written";
  store.Save("b", "1:2:4");
  const uint64_t c = store.Save("c", "1:2:3");  // the same order id again: map replaced, two rows
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(c, 3u);
  EXPECT_EQ(store.Find("1:2:3"), "c");
  EXPECT_TRUE(store.WaitWritten(c, std::chrono::seconds(30)));
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0][0], "it's");
  EXPECT_EQ(rows[1][0], "b");
  EXPECT_EQ(rows[2][0], "c");
  EXPECT_EQ(rows[0][2].size(), 19u) << rows[0][2];
  store.Stop();
  const OrderIdStoreStats s = store.stats();
  EXPECT_EQ(s.saved, 3u);
  EXPECT_EQ(s.written, 3u);
  EXPECT_EQ(s.dropped, 0u);

  OrderIdStore again(log_);
  again.Open(path_);
  EXPECT_EQ(again.Find("1:2:3"), "c");
  EXPECT_EQ(again.Find("1:2:4"), "b");
}

TEST_F(OrderIdStoreTest, PairsFromManyThreadsAreWrittenOnceEachInTheirOrder) {
  // Four threads file pairs: two durably in commands of five (journal, then the writer), two one by one.
  OrderIdStore store(log_);
  store.Open(path_);
  store.StartWriter();
  constexpr int kThreads = 4, kPairs = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<OrderIdStore::Pair> command;
      for (int i = 0; i < kPairs; ++i) {
        const std::string id = std::to_string(t) + ":1:" + std::to_string(i);
        if (t % 2 == 1) {
          store.Save("cl" + id, id);
          continue;
        }
        command.emplace_back("cl" + id, id);
        if (command.size() == 5) {
          EXPECT_TRUE(store.SaveDurably(command)) << id;
          command.clear();
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  store.Stop();
  const OrderIdStoreStats s = store.stats();
  EXPECT_EQ(s.saved, static_cast<uint64_t>(kThreads * kPairs));
  EXPECT_EQ(s.journaled, static_cast<uint64_t>(kThreads / 2 * kPairs));
  EXPECT_EQ(s.written, s.saved);
  EXPECT_EQ(s.dropped, 0u);
  // Every pair once, and each thread's pairs in the order it filed them.
  const auto rows = Rows();
  ASSERT_EQ(rows.size(), static_cast<size_t>(kThreads * kPairs));
  std::vector<int> next(kThreads, 0);
  for (const auto& row : rows) {
    const std::string& id = row[1];
    const int t = id[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << id;
    EXPECT_EQ(id, std::to_string(t) + ":1:" + std::to_string(next[t]));
    EXPECT_EQ(row[0], "cl" + id);
    ++next[t];
  }
  EXPECT_EQ(Journals(), std::vector<std::string>()) << "a stop that wrote everything leaves no journal";
}

// A process killed after its pairs reached the journal, before its writer committed them: the next run takes
// them into the file. What such a process leaves is made here without a kill: the journal as a store wrote it
// while another connection held the file, and the file without those pairs.
TEST_F(OrderIdStoreTest, PairsInTheJournalOfAKilledProcessReachTheFile) {
  { OrderIdStore(log_).Open(path_); }
  Insert("already", "1:1:1", 60);
  const std::string kept = dir_ + "/kept-journal";
  {
    OrderIdStore store(log_);
    store.Open(path_);
    sqlite3* other = HoldWriteLock();  // the writer commits nothing meanwhile
    store.StartWriter();
    ASSERT_TRUE(store.SaveDurably({{"already", "1:1:1"}, {"it's", "1:1:2"}, {"two", "1:1:3"}}));
    ASSERT_EQ(Journals().size(), 1u);
    fs::copy_file(dir_ + "/" + Journals()[0], kept);
    sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    store.Stop();
  }
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path_.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "DELETE FROM orders WHERE rowid > 1", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  fs::rename(kept, path_ + "-pairs.3");
  ASSERT_EQ(Rows().size(), 1u) << "nothing committed";

  OrderIdStore store(log_);
  store.Open(path_);
  EXPECT_EQ(store.Find("1:1:2"), "it's");
  EXPECT_EQ(store.Find("1:1:3"), "two");
  EXPECT_EQ(store.stats().recovered, 2u) << "the pair the file held already is not written again";
  std::vector<std::string> ids;
  for (const auto& r : Rows()) ids.push_back(r[0]);
  EXPECT_EQ(ids, (std::vector<std::string>{"already", "it's", "two"}));
  EXPECT_EQ(Journals(), std::vector<std::string>()) << "taken in, then removed";
  EXPECT_TRUE(log_.Contains("2 pairs taken in from the journal of an earlier run"));
}

// The journal is read up to its last complete record; a torn one (a kill within its write) is left out.
TEST_F(OrderIdStoreTest, ATornLastRecordIsLeftOut) {
  { OrderIdStore(log_).Open(path_); }
  std::ofstream(path_ + "-pairs.7") << "61 313a313a31\n"  // "a" -> "1:1:1"
                                   << "zz 31\n"           // not hex: skipped
                                   << "62 313a3";          // cut short
  OrderIdStore store(log_);
  store.Open(path_);
  EXPECT_EQ(store.Find("1:1:1"), "a");
  EXPECT_EQ(store.size(), 1u);
  EXPECT_EQ(Rows().size(), 1u);
  store.StartWriter();
  EXPECT_TRUE(store.SaveDurably({{"c", "1:1:9"}}));
  EXPECT_EQ(Journals(), std::vector<std::string>{"datav300.db-pairs.8"}) << "numbered after the one taken in";
}

// The writer starts a fresh journal once the current one passes its size, and removes the old one once its
// pairs are committed: the journals stay small however long the day.
TEST_F(OrderIdStoreTest, JournalsAreReplacedAndRemovedAsTheirPairsAreCommitted) {
  OrderIdStore store(log_, /*journal_rotate_bytes=*/64);
  store.Open(path_);
  store.StartWriter();
  uint64_t last = 0;
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(store.SaveDurably({{"cl-" + std::to_string(i), "1:2:" + std::to_string(i)}}, &last));
    ASSERT_TRUE(store.WaitWritten(last, std::chrono::seconds(30)));
  }
  EXPECT_TRUE(testing::WaitUntil([&] { return Journals().size() <= 2; }, std::chrono::seconds(30),
                                 std::chrono::milliseconds(10)))
      << Journals().size();
  EXPECT_EQ(store.stats().journaled, 50u);
  store.Stop();
  EXPECT_EQ(Rows().size(), 50u);
  EXPECT_EQ(Journals(), std::vector<std::string>());
}

// A journal that cannot be opened: the pairs are still filed and written, SaveDurably says they are not
// durable, and the failure is logged once.
TEST_F(OrderIdStoreTest, AJournalThatCannotBeOpenedIsReported) {
  OrderIdStore store(log_);
  store.Open(path_);
  fs::create_directories(path_ + "-pairs.0");  // a folder where the journal should be
  store.StartWriter();
  uint64_t last = 0;
  EXPECT_FALSE(store.SaveDurably({{"a", "1:3:1"}}, &last));
  EXPECT_FALSE(store.SaveDurably({{"b", "1:3:2"}}, &last));
  EXPECT_EQ(store.Find("1:3:2"), "b");
  EXPECT_TRUE(store.WaitWritten(last, std::chrono::seconds(30)));
  EXPECT_TRUE(log_.Contains("the pairs journal " + path_ + "-pairs.0 cannot be opened"));
  int failures = 0;
  for (const std::string& l : log_.Lines()) failures += l.find("the pairs journal takes no pairs") != std::string::npos;
  EXPECT_EQ(failures, 1);
}

TEST_F(OrderIdStoreTest, StopWritesWhatIsStillQueued) {
  OrderIdStore store(log_);
  store.Open(path_);
  store.StartWriter();
  for (int i = 0; i < 1000; ++i) store.Save("cl" + std::to_string(i), "1:1:" + std::to_string(i));
  store.Stop();
  EXPECT_EQ(Rows().size(), 1000u);
  EXPECT_EQ(store.stats().written, 1000u);
}

// Waits (a minute at most) until the log holds `n` lines containing `part`.
bool WaitLines(const MemoryLog& log, const std::string& part, size_t n) {
  return testing::WaitUntil(
      [&] {
        size_t count = 0;
        for (const std::string& l : log.Lines()) count += l.find(part) != std::string::npos;
        return count >= n;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
}

TEST_F(OrderIdStoreTest, AFileLockedByAnotherConnectionIsWaitedForAndNothingIsGivenUp) {
  OrderIdStore store(log_);
  ASSERT_NO_FATAL_FAILURE(StartWithAFirstPair(store));
  sqlite3* other = HoldWriteLock();
  const uint64_t seq = store.Save("held", "1:1:2");
  // Four refused attempts (each after SQLite's busy wait): the pair is neither counted written nor given up.
  ASSERT_TRUE(WaitLines(log_, "sqlite3_exec fail: BEGIN IMMEDIATE", 4)) << log_.Lines().size();
  EXPECT_FALSE(store.WaitWritten(seq, std::chrono::milliseconds(0)));
  EXPECT_EQ(store.stats().dropped, 0u);
  EXPECT_EQ(Rows().size(), 1u);
  EXPECT_FALSE(log_.Contains("the file fails")) << "a busy file is not a failing one";
  // A waiter stays until the lock goes, then sees the pair committed.
  bool written = false;
  std::thread waiter([&] { written = store.WaitWritten(seq); });
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);
  waiter.join();
  EXPECT_TRUE(written);
  ASSERT_EQ(Rows().size(), 2u);
  EXPECT_EQ(Rows()[1][0], "held");
  store.Stop();
  EXPECT_EQ(store.stats().dropped, 0u);
}

TEST_F(OrderIdStoreTest, AFailingFileReleasesTheWaitersAndKeepsThePairsUntilItWorksAgain) {
  OrderIdStore store(log_);
  ASSERT_NO_FATAL_FAILURE(StartWithAFirstPair(store));
  auto exec = [this](const char* sql) {
    sqlite3* db = nullptr;
    sqlite3_open(path_.c_str(), &db);
    sqlite3_busy_timeout(db, 30000);  // the writer's attempts hold the lock for a moment
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, nullptr);
    sqlite3_close(db);
    return rc;
  };
  ASSERT_EQ(exec("DROP TABLE orders"), SQLITE_OK);  // every insert fails now, and not for a lock
  const uint64_t seq = store.Save("kept", "1:1:2");
  // After three failed attempts the waiters go (a report is not held back by a broken file) ...
  EXPECT_FALSE(store.WaitWritten(seq));
  EXPECT_TRUE(log_.Contains("order-id store: the file fails")) << log_.Lines().size();
  EXPECT_EQ(store.stats().dropped, 0u);
  // ... and the pair is written once the file works again.
  ASSERT_EQ(exec("CREATE TABLE[orders]([cl_ord_id] VARCHAR2(128),[order_id] VARCHAR2(128),[create_time] DATETIME)"),
            SQLITE_OK);
  testing::WaitUntil([&] { return !Rows().empty(); }, std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_EQ(Rows().size(), 1u);
  EXPECT_EQ(Rows()[0][0], "kept");
  EXPECT_TRUE(store.WaitWritten(seq));
  store.Stop();
  EXPECT_EQ(store.stats().dropped, 0u);
}

TEST_F(OrderIdStoreTest, AStopGivesUpWhatItCannotWriteAndWaitsNoLonger) {
  OrderIdStore store(log_);
  ASSERT_NO_FATAL_FAILURE(StartWithAFirstPair(store));
  sqlite3* other = HoldWriteLock();
  const uint64_t seq = store.Save("lost", "1:1:2");
  bool written = true;
  std::thread waiter([&] { written = store.WaitWritten(seq); });
  store.Stop();  // three attempts against the lock, then the pair is given up and the waiter let go
  waiter.join();
  EXPECT_FALSE(written);
  EXPECT_EQ(store.stats().dropped, 1u);
  EXPECT_TRUE(log_.Contains("order-id store: 1 pairs not written"));
  EXPECT_FALSE(store.WaitWritten(seq)) << "a pair given up is not written";
  EXPECT_TRUE(store.WaitWritten(1));
  sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr);
  sqlite3_close(other);
}

TEST_F(OrderIdStoreTest, AnUnusableFileLeavesTheMapWorking) {
  fs::create_directories(path_);  // a folder where the file should be: no connection opens
  OrderIdStore store(log_);
  store.Open(path_);
  store.StartWriter();
  const uint64_t seq = store.Save("x", "1:1:1");
  EXPECT_EQ(store.Find("1:1:1"), "x");
  EXPECT_FALSE(store.WaitWritten(seq, std::chrono::seconds(30))) << "returns at once, nothing to wait for";
  store.Stop();
  const std::vector<std::string> lines = log_.Lines();
  std::vector<std::string> opens;
  for (const std::string& l : lines) {
    if (l.find("sqlite3_open fail!") != std::string::npos) opens.push_back(l);
  }
  ASSERT_EQ(opens.size(), 3u) << lines.size();
  EXPECT_EQ(opens[0], "ERROR set_dbpath(): sqlite3_open fail!");
  EXPECT_EQ(opens[1], "ERROR load(): sqlite3_open fail!");
  EXPECT_EQ(opens[2], "ERROR on_update(): sqlite3_open fail!");
  // Each is followed by SQLite's own text.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (lines[i].find("sqlite3_open fail!") != std::string::npos) {
      EXPECT_EQ(lines[i + 1].rfind("ERROR ", 0), 0u);
      EXPECT_EQ(lines[i + 1].find("sqlite3_open"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace yv::kestrion
