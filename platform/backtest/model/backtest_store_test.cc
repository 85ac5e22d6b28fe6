/*
 * Checks the backtest result store against a live database, and on their own the encoded list and
 * the chunk allocator. Small and large rows are built by helper functions, handed to the store's
 * writer and read back through its queries, while raw SQL looks at or damages what lies in the
 * tables. The fixture gives each store test a store whose writer is not yet running, so a test
 * decides what is queued before StartWriter. Reads are made after a waiting write, WaitIdle or
 * StopWriter wherever the row must already be there.
 */
#include "platform/backtest/model/backtest_store.h"

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <thread>
#include <vector>

#include "backtest.service.pb.h"
#include "platform/backtest/model/chunks.h"
#include "platform/core/base/gzip.h"
#include "platform/core/testing/database_fixture.h"

namespace yv::backtest {
namespace {

using ::backtest::api::BacktestRes;
using google::protobuf::util::MessageDifferencer;

// Lists large enough for the 2 MiB chunks, built one after another, so that later ones may write into memory
// that earlier ones released: each decodes to exactly its own elements.
TEST(EncodedListTest, LargeListsOneAfterAnother) {
  for (int round = 0; round < 3; ++round) {
    EncodedList list;
    core::api::Orders want;
    for (int i = 0; i < 25000; ++i) {
      core::api::Order* o = want.add_data();
      o->set_symbol("SHSE.6" + std::to_string(100000 + (i + round * 7) % 1000));
      o->set_volume(i + round);
      o->set_price(10.5 + round);
      // The filler letter changes with the round, so bytes left over from an earlier list would
      // show up as a difference. With the 12-character symbol it also supplies the bulk: 25000 x
      // (160 + 12) = 4,300,000 bytes, already past the 4,194,304 asserted below.
      o->set_strategy_id(std::string(160, static_cast<char>('a' + round)));
      list.Append(*o);
    }
    ASSERT_GT(list.size(), size_t{4} << 20) << round;
    EXPECT_EQ(list.count(), 25000u);
    const std::string bytes = want.SerializeAsString();
    // Comparing inside EXPECT_TRUE keeps a mismatch from printing two strings of more than 4 MiB;
    // the other large comparisons here do the same.
    EXPECT_TRUE(list.ToString() == bytes) << round;
    core::api::Orders got;
    ASSERT_TRUE(list.DecodeInto(&got)) << round;
    EXPECT_TRUE(got.SerializeAsString() == bytes) << round;
  }
}

// Chunks of every size the lists use (the small sizes they grow through, one outside those, the large one)
// asked for and given back from several threads at once, twice over: each is writable through its last byte,
// and no two held at once overlap.
TEST(EncodedListTest, ChunksFromManyThreads) {
  const size_t cases[] = {size_t{4} << 10,   size_t{16} << 10,  size_t{64} << 10,
                          size_t{256} << 10, size_t{100} << 10, kLargeChunk};
  for (const size_t capacity : cases) {
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([t, capacity, &bad] {
        // The second round asks again after the first has given its chunks back, so memory that
        // was released, by this thread or another, can be handed out anew.
        for (int round = 0; round < 2; ++round) {
          std::vector<uint8_t*> held;
          for (int i = 0; i < 12; ++i) {
            uint8_t* chunk = AllocateChunk(capacity);
            // The marks name the owner: the thread at the front, the chunk's index in the middle,
            // their sum at the end. The largest sum is 3 + 11 = 14, so no mark is cut by the cast
            // to a byte.
            chunk[0] = static_cast<uint8_t>(t);
            chunk[capacity / 2] = static_cast<uint8_t>(i);
            chunk[capacity - 1] = static_cast<uint8_t>(t + i);
            held.push_back(chunk);
          }
          // Checked only after all twelve are marked. Had two of them shared memory, the later
          // mark would have replaced the earlier one, for example index 5 found where 2 was
          // written.
          for (int i = 0; i < 12; ++i) {
            const uint8_t* chunk = held[static_cast<size_t>(i)];
            if (chunk[0] != t || chunk[capacity / 2] != i || chunk[capacity - 1] != t + i) ++bad;
          }
          // The capacity goes back with the chunk and must be the one it was allocated with.
          for (uint8_t* chunk : held) FreeChunk(chunk, capacity);
        }
      });
    }
    // Joining comes before reading the counter, and before `bad` and `capacity`, which the threads
    // use, go out of scope or change.
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(bad.load(), 0) << capacity;
  }
}

// A clock that moves only when a test advances it, so creation and update times are under the
// test's control. The mutex is needed because the store keeps a reference to the clock and has a
// thread of its own, while the test thread advances it.
class TestClock final : public Clock {
 public:
  TimePoint Now() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += d;
  }

 private:
  mutable std::mutex mu_;
  TimePoint now_ = TimePoint(std::chrono::seconds(1717200000));
};

// Builds a small result without a comment. It serves both as input and as the expected value of a
// read, so a field added here changes both sides.
BacktestRes Result(const std::string& strategy, const std::string& id, double nav = 100) {
  BacktestRes res;
  res.set_backtest_id(id);
  res.mutable_request()->set_strategy_id(strategy);
  res.mutable_request()->set_initial_cash(100);
  res.mutable_cash()->set_nav(nav);
  res.mutable_progress()->set_progress(1);
  return res;
}

StoredBacktest Row(const std::string& strategy, const std::string& id, int orders = 2) {
  StoredBacktest row;
  row.result = Result(strategy, id);
  for (int i = 0; i < orders; ++i) {
    core::api::Order o;
    o.set_symbol("SHSE.600000");
    o.set_volume(100 * (i + 1));
    row.orders.Append(o);
    core::api::Log l;
    l.set_msg("line " + std::to_string(i));
    row.logs.Append(l);
    ::performance::api::IndicatorDuration p;
    p.set_nav(1000 + i);
    p.add_positions()->set_symbol("SHSE.600000");
    row.indicator_durations.Append(p);
  }
  return row;
}

// Holds the clock and the store that the database tests share. The writer is left unstarted on
// purpose of the tests that queue rows first; a test that needs rows written must call StartWriter
// itself, or a waiting write would not return.
class BacktestStoreTest : public yv::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip in the base class ends only the base's SetUp, so this one has to return by itself
    // before it touches the database.
    if (IsSkipped()) return;
    ASSERT_TRUE(SyncTables(BacktestTables()).ok());
    // With room for four rows, a test can fill the queue and make a fifth caller wait.
    store_ = std::make_unique<DBModel>(engine(), clock_, BacktestStoreOptions{.queue_capacity = 4});
  }
  void TearDown() override {
    // TearDown also runs after a skipped SetUp, when there is no store. A test may have stopped
    // the writer already; stopping twice is allowed.
    if (store_) store_->StopWriter(clock_.Now() + std::chrono::seconds(30));
  }

  // Reads a column past the store, exactly as the row holds it. A value kept in pieces therefore
  // comes back as an empty string, which is how the tests tell pieces from a value in the row. A
  // missing row also answers "", but fails the expectation first.
  std::string RawColumn(const std::string& column, const std::string& id) {
    auto rows = engine().Query("SELECT " + engine().Quote(column) + " FROM " + engine().Quote("strategy_backtest") +
                                   " WHERE " + engine().Quote("backtest_id") + " = ?",
                               {db::Param(id)});
    EXPECT_TRUE(rows.ok() && !rows->empty());
    return rows.ok() && !rows->empty() ? rows->front().String(0) : "";
  }

  // Returns once the insert has been answered, so the caller can read the row at once. A failed
  // assertion leaves only this helper; the test that called it goes on.
  void Written(StoredBacktest row) { ASSERT_TRUE(store_->WriteBacktest(std::move(row)).ok()); }

  TestClock clock_;
  // Declared after the clock, so it is destroyed first: the store refers to the clock until its
  // writer is joined.
  std::unique_ptr<DBModel> store_;
};

TEST_P(BacktestStoreTest, QueuedRowsAppearOnceWrittenAndReadBack) {
  StoredBacktest row = Row("s1", "b1", 3);
  row.result.set_comment("kept in the record, not answered");
  ASSERT_TRUE(store_->AddBacktest(std::move(row)).ok());
  EXPECT_EQ(store_->Queued(), 1u);
  auto before = store_->GetResults("s1", "");
  ASSERT_TRUE(before.ok());
  EXPECT_TRUE(before->empty());  // not yet written
  store_->StartWriter();
  ASSERT_TRUE(store_->WaitIdle(std::chrono::seconds(30)));

  auto results = store_->GetResults("s1", "");
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  // The expected record has no comment although the stored one was given a text: a read takes the
  // comment from the row's own column, which is empty for a new row.
  BacktestRes expected = Result("s1", "b1");
  EXPECT_TRUE(MessageDifferencer::Equals((*results)[0], expected)) << (*results)[0].ShortDebugString();
  auto orders = store_->GetOrders("b1");
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->size(), 3u);
  EXPECT_EQ((*orders)[2].volume(), 300);
  auto logs = store_->GetLogs("b1");
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->size(), 3u);
  EXPECT_EQ((*logs)[1].msg(), "line 1");
  auto points = store_->GetIndicatorDurations("b1");
  ASSERT_TRUE(points.ok());
  ASSERT_EQ(points->size(), 3u);
  EXPECT_EQ((*points)[2].nav(), 1002);
  EXPECT_EQ((*points)[2].positions(0).symbol(), "SHSE.600000");
  // The blob is one gzip stream of the list encoding.
  const std::string raw = RawColumn("orders", "b1");
  ASSERT_GE(raw.size(), 2u);
  // 0x1f 0x8b are the two bytes that open a gzip stream.
  EXPECT_EQ(static_cast<unsigned char>(raw[0]), 0x1f);
  EXPECT_EQ(static_cast<unsigned char>(raw[1]), 0x8b);
  core::api::Orders decoded;
  auto plain = core::base::UncompressBuf(raw);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(decoded.ParseFromString(*plain));
  EXPECT_EQ(decoded.data_size(), 3);
  // Stored as bytes, whole, for every reader of the database (SQLite's shell and exports among them).
  db::Engine& e = engine();
  // Only SQLite can store text in a column meant for bytes, so only there is the type asked for;
  // elsewhere the constant makes the check below hold trivially. The length matters on SQLite too:
  // for text, LENGTH stops at the first zero byte, so a binary value kept as text could come out
  // short.
  const std::string type = e.dialect() == db::Dialect::kSqlite ? "typeof(" + e.Quote("orders") + ")" : "'blob'";
  auto stored = e.Query("SELECT LENGTH(" + e.Quote("orders") + "), " + type + " FROM " + e.Quote("strategy_backtest") +
                            " WHERE " + e.Quote("backtest_id") + " = ?",
                        {db::Param("b1")});
  ASSERT_TRUE(stored.ok() && !stored->empty());
  EXPECT_EQ(stored->front().Int(0), static_cast<int64_t>(raw.size()));
  EXPECT_EQ(stored->front().String(1), "blob");

  // Empty lists leave empty columns and read back empty.
  Written(Row("s1", "b2", 0));
  EXPECT_EQ(RawColumn("orders", "b2"), "");
  EXPECT_EQ(RawColumn("logs", "b2"), "");
  auto none = store_->GetOrders("b2");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  // Unknown ids: empty lists, no error.
  for (auto r :
       {store_->GetOrders("nope").ok(), store_->GetLogs("nope").ok(), store_->GetIndicatorDurations("nope").ok()}) {
    EXPECT_TRUE(r);
  }
  EXPECT_TRUE(store_->GetOrders("nope")->empty());
  auto owner = store_->StrategyOf("b1");
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(owner->value_or(""), "s1");
  EXPECT_FALSE(store_->StrategyOf("nope")->has_value());
}

// The refusals come from AddBacktest itself, before anything reaches the writer, so each message
// is available at once and none of them counts as a failed write.
TEST_P(BacktestStoreTest, DuplicateIdsAndBadRowsAreRefusedAtOnce) {
  store_->StartWriter();
  Written(Row("s1", "dup"));
  ASSERT_TRUE(store_->AddBacktest(Row("s1", "queued")).ok());
  struct Case {
    const char* label;
    StoredBacktest row;
    std::string error;
  } cases[] = {
      {"stored id", Row("s2", "dup"), "backtest dup is already stored"},
      {"no request",
       [] {
         StoredBacktest r = Row("s1", "x");
         r.result.clear_request();
         return r;
       }(),
       "a backtest result needs its request"},
      {"long id", Row("s1", std::string(256, 'a')), "backtest_id longer than 255 characters"},
      {"long strategy", Row(std::string(256, 's'), "y"), "strategy_id longer than 255 characters"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(store_->AddBacktest(std::move(c.row)).message(), c.error) << c.label;
  }
  ASSERT_TRUE(store_->WaitIdle(std::chrono::seconds(30)));
  // The same id was accepted earlier in this test; now that its row is written, the check finds it
  // in the table.
  EXPECT_EQ(store_->AddBacktest(Row("s1", "queued")).message(), "backtest queued is already stored");
  auto results = store_->GetResults("s2", "");
  ASSERT_TRUE(results.ok());
  EXPECT_TRUE(results->empty());
  EXPECT_EQ(store_->FailedWrites(), 0u);
}

TEST_P(BacktestStoreTest, NonFiniteFiguresAreStoredAsText) {
  store_->StartWriter();
  StoredBacktest row = Row("s1", "nan");
  row.result.mutable_indicator()->set_risk_ratio(std::numeric_limits<double>::quiet_NaN());
  row.result.mutable_indicator()->set_pnl_ratio(std::numeric_limits<double>::infinity());
  row.result.mutable_indicator()->set_sharp_ratio(-std::numeric_limits<double>::infinity());
  Written(std::move(row));
  // A result this small stays in the row as JSON, so its text can be searched directly.
  const std::string json = RawColumn("result", "nan");
  EXPECT_NE(json.find("\"risk_ratio\":\"NaN\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"pnl_ratio\":\"Infinity\""), std::string::npos) << json;
  EXPECT_NE(json.find("\"sharp_ratio\":\"-Infinity\""), std::string::npos) << json;
  auto results = store_->GetResults("s1", "nan");
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  // NaN compares unequal to itself, so it needs isnan where the infinity can be compared.
  EXPECT_TRUE(std::isnan((*results)[0].indicator().risk_ratio()));
  EXPECT_EQ((*results)[0].indicator().pnl_ratio(), std::numeric_limits<double>::infinity());
}

TEST_P(BacktestStoreTest, ResultsNewestFirstCountsDeletesAndComments) {
  store_->StartWriter();
  for (const char* id : {"a", "b", "c"}) {
    Written(Row("s1", id));
    // Different creation times leave one possible order for "newest first": c, b, a.
    clock_.Advance(std::chrono::seconds(2));
  }
  Written(Row("s2", "d"));
  // A row under the empty strategy id, for the count with an empty list below, which stands for
  // that one id and so answers {"": 1}.
  Written(Row("", "e"));
  auto results = store_->GetResults("s1", "");
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 3u);
  EXPECT_EQ((*results)[0].backtest_id(), "c");
  EXPECT_EQ((*results)[2].backtest_id(), "a");
  auto one = store_->GetResults("s1", "b");
  ASSERT_TRUE(one.ok());
  ASSERT_EQ(one->size(), 1u);
  EXPECT_TRUE(store_->GetResults("s9", "")->empty());
  // The id exists but under s1; the strategy and the backtest id must both match.
  EXPECT_TRUE(store_->GetResults("s2", "a")->empty());

  auto counts = store_->GetResultCounts({"s1", "s2", "s9"});
  ASSERT_TRUE(counts.ok());
  // s9 has no rows and is absent from the map, not present with 0.
  EXPECT_EQ(*counts, (std::map<std::string, int32_t>{{"s1", 3}, {"s2", 1}}));
  auto empty_list = store_->GetResultCounts({});
  ASSERT_TRUE(empty_list.ok());
  EXPECT_EQ(*empty_list, (std::map<std::string, int32_t>{{"", 1}}));

  const std::string updated_before = RawColumn("updated_at", "a");
  // Without this step the update time set by SetComment could equal the one read before, and the
  // inequality below would prove nothing.
  clock_.Advance(std::chrono::seconds(5));
  ASSERT_TRUE(store_->SetComment("a", "best so far").ok());
  EXPECT_EQ(store_->GetResults("s1", "a")->front().comment(), "best so far");
  ASSERT_TRUE(store_->SetComment("a", "").ok());
  EXPECT_EQ(store_->GetResults("s1", "a")->front().comment(), "");
  EXPECT_NE(RawColumn("updated_at", "a"), updated_before);
  EXPECT_TRUE(store_->SetComment("nope", "x").ok());
  EXPECT_EQ(store_->SetComment("a", std::string(256, 'c')).message(), "comment longer than 255 characters");

  EXPECT_EQ(*store_->DelBacktests("s1", {}), 0);
  EXPECT_EQ(*store_->DelBacktests("s2", {"a", "b"}), 0);  // not s2's
  // The unknown id zz is passed over without an error, so three ids give a count of 2 and only c
  // is left.
  EXPECT_EQ(*store_->DelBacktests("s1", {"a", "b", "zz"}), 2);
  EXPECT_EQ(store_->GetResults("s1", "")->size(), 1u);
}

TEST_P(BacktestStoreTest, ReplaceLeavesOneRowAfterThoseQueuedBefore) {
  ASSERT_TRUE(store_->AddBacktest(Row("s1", "old1")).ok());  // queued before the writer starts
  store_->StartWriter();
  Written(Row("s1", "old2"));
  ASSERT_TRUE(store_->AddBacktest(Row("s1", "queued")).ok());
  // Because the writer works in queue order, waiting for this row also means that "queued" has
  // been handled. The replace then has old1, old2 and queued to remove, and must leave this other
  // strategy's row alone.
  Written(Row("s2", "other"));
  ASSERT_TRUE(store_->ReplaceBacktest(Row("s1", "new")).ok());
  auto results = store_->GetResults("s1", "");
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_EQ((*results)[0].backtest_id(), "new");
  EXPECT_EQ(store_->GetResults("s2", "")->size(), 1u);
}

// The duplicate check runs when a row is queued, the insert only when the writer gets to it. With
// the writer not yet started, the test takes both ids in between by direct inserts, so the check
// passes and the inserts fail.
TEST_P(BacktestStoreTest, WriteFailuresAreReportedAndCounted) {
  // Rows queued past the duplicate check whose ids are then taken by someone else: the inserts fail.
  ASSERT_TRUE(store_->AddBacktest(Row("s1", "x")).ok());
  Status waited;
  // WriteBacktest blocks until the writer answers, and no writer runs yet, so it needs a thread of
  // its own. Its status may be read only after the join.
  std::thread writer_client([&] { waited = store_->WriteBacktest(Row("s1", "y")); });
  // Waits up to 3000 x 10 ms = 30 s for the second row. The ids must not be taken before it is
  // queued, or the duplicate check would refuse it and just one write would fail.
  for (int i = 0; i < 3000 && store_->Queued() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(store_->Queued(), 2u);
  db::Engine& e = engine();
  for (const char* id : {"x", "y"}) {
    ASSERT_TRUE(e.Exec("INSERT INTO " + e.Quote("strategy_backtest") + " (" + e.Quote("strategy_id") + ", " +
                           e.Quote("backtest_id") + ") VALUES (?, ?)",
                       {"elsewhere", id})
                    .ok());
  }
  store_->StartWriter();
  writer_client.join();
  EXPECT_FALSE(waited.ok());  // the waiting caller is told
  ASSERT_TRUE(store_->WaitIdle(std::chrono::seconds(30)));
  EXPECT_EQ(store_->FailedWrites(), 2u);  // the queued one is logged and counted
  // The rows that took the ids belong to the strategy "elsewhere", so s1 has none.
  EXPECT_TRUE(store_->GetResults("s1", "")->empty());
  // A missing table fails the duplicate check at once.
  ASSERT_TRUE(DropTable("strategy_backtest").ok());
  EXPECT_FALSE(store_->WriteBacktest(Row("s1", "z")).ok());
}

TEST_P(BacktestStoreTest, StopWritesWhatIsQueuedAndRefusesMore) {
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(store_->AddBacktest(Row("s1", "q" + std::to_string(i))).ok());
  // A fifth waits for room until the writer starts.
  std::thread waiting([&] { EXPECT_TRUE(store_->AddBacktest(Row("s1", "q4")).ok()); });
  store_->StartWriter();
  // The fifth row must be queued before the stop, which refuses rows that come later; joining
  // ensures that and makes the count of 5 below certain.
  waiting.join();
  EXPECT_EQ(store_->StopWriter(clock_.Now() + std::chrono::seconds(30)), 0u);
  EXPECT_EQ(store_->GetResults("s1", "")->size(), 5u);
  EXPECT_EQ(store_->AddBacktest(Row("s1", "late")).message(), "the backtest result store is shutting down");

  // Without a writer the queued rows are lost, and counted.
  DBModel idle(engine(), clock_);
  ASSERT_TRUE(idle.AddBacktest(Row("s1", "lost")).ok());
  EXPECT_EQ(idle.StopWriter(clock_.Now()), 1u);
  EXPECT_EQ(idle.LostRows(), 1u);
}

TEST_P(BacktestStoreTest, BrokenBlobsGiveEmptyOrPartialLists) {
  store_->StartWriter();
  Written(Row("s1", "b", 3));
  db::Engine& e = engine();
  // The update has no WHERE and changes the whole table, which is fine only while the test keeps a
  // single row.
  const auto set = [&](const std::string& column, const std::string& value) {
    ASSERT_TRUE(e.Exec("UPDATE " + e.Quote("strategy_backtest") + " SET " + e.Quote(column) + " = ?", {value}).ok());
  };
  set("orders", "not gzip");
  EXPECT_TRUE(store_->GetOrders("b")->empty());
  // Two whole elements and a cut third.
  std::string encoded;
  core::api::Logs logs;
  for (int i = 0; i < 3; ++i) logs.add_data()->set_msg("m" + std::to_string(i));
  logs.SerializeToString(&encoded);
  // Cuts off the two bytes of the last text, "m2", so the third element's length promises more
  // than follows. The cut is made before compressing: the gzip stream is whole, and the break
  // shows only when the list is decoded.
  encoded.resize(encoded.size() - 2);
  set("logs", *core::base::CompressBuf(encoded));
  auto partial = store_->GetLogs("b");
  ASSERT_TRUE(partial.ok());
  EXPECT_EQ(partial->size(), 2u);
}

// A batch of `orders` orders in the request of its result (as a batch run answers it), each with ids of its own
// that compress poorly, the accepted ones in the orders list and a daily point per 100 orders.
StoredBacktest LargeRow(const std::string& strategy, const std::string& id, int orders) {
  StoredBacktest row;
  row.result = Result(strategy, id);
  // The seed is fixed, so calls with the same arguments build the same row, and rows that differ
  // only in their ids are nearly equal in size.
  uint64_t state = 0x9e3779b97f4a7c15ULL;
  const auto word = [&state] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    char text[17];
    // Zero padding makes each word exactly 16 hex digits, and the array has one more place for the
    // terminator. Two words give an order id of 32 characters.
    std::snprintf(text, sizeof(text), "%016llx", static_cast<unsigned long long>(state));
    return std::string(text);
  };
  for (int i = 0; i < orders; ++i) {
    // The order is built inside the request and then appended to the orders list, so both hold the
    // same ids in the same sequence; a test compares the last one of each.
    core::api::Order* o = row.result.mutable_request()->add_orders();
    o->set_strategy_id(strategy);
    o->set_cl_ord_id(word() + word());
    o->set_symbol("SHSE.6" + std::to_string(10000 + i % 50));
    o->set_side(1 + i % 2);
    o->set_position_effect(1 + i % 2);
    o->set_volume(100 * (1 + i % 7));
    o->set_price(10 + (i % 1000) * 0.01);
    o->set_status(core::api::OrderStatus_Filled);
    o->mutable_created_at()->set_seconds(1389600000 + 60 * i);
    row.orders.Append(*o);
    // Taken at i = 0, 100, 200 and so on: 3000 orders give 30 points, 210000 give 2100.
    if (i % 100 == 0) {
      ::performance::api::IndicatorDuration p;
      p.set_nav(1e9 + i);
      p.add_positions()->set_symbol(o->symbol());
      row.indicator_durations.Append(p);
    }
  }
  core::api::Log l;
  l.set_msg("Start backtest...");
  row.logs.Append(l);
  return row;
}

// A batch's result far larger than one statement may be (MariaDB's default max_allowed_packet of 16 MiB, and
// the same on SQLite): stored in pieces, read back whole by every read; a small one keeps its JSON column.
TEST_P(BacktestStoreTest, ResultsLargerThanAStatementReadBackWhole) {
  store_->StartWriter();
  // Passing 16 MiB takes about 80 encoded bytes an order (16,777,216 / 210,000); the assertion
  // below confirms that the orders are that large.
  constexpr int kOrders = 210000;
  StoredBacktest large = LargeRow("s1", "big", kOrders);
  // Encoded before the row is moved into the store, which leaves nothing to compare with
  // afterwards.
  const std::string want = large.result.SerializeAsString();
  ASSERT_GT(want.size(), size_t{16} << 20);
  const std::string want_orders = large.orders.ToString();
  ASSERT_TRUE(store_->WriteBacktest(std::move(large)).ok());
  Written(Row("s1", "small"));
  EXPECT_EQ(RawColumn("result", "big"), "");  // in pieces
  EXPECT_EQ(RawColumn("result", "small").substr(0, 1), "{");
  auto results = store_->GetResults("s1", "big");
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].SerializeAsString() == want);
  auto all = store_->GetResults("s1", "");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  auto orders = store_->GetOrders("big");
  ASSERT_TRUE(orders.ok());
  ASSERT_EQ(orders->size(), static_cast<size_t>(kOrders));
  EXPECT_EQ((*orders)[kOrders - 1].cl_ord_id(), (*results)[0].request().orders(kOrders - 1).cl_ord_id());
  EXPECT_EQ(store_->GetIndicatorDurations("big")->size(), static_cast<size_t>(kOrders / 100));
}

// A result handed over with its encoding (the engine services' final results) is stored and read back as
// the record itself would be, in its JSON column while small, compressed beyond max_json_result_bytes.
TEST_P(BacktestStoreTest, ResultsGivenWithTheirEncodingReadBackTheSame) {
  // The options are fixed at construction, so the fixture's store is stopped and replaced by one
  // with a lower JSON limit. Nothing is queued, so an immediate deadline loses no row.
  store_->StopWriter(clock_.Now());
  store_ = std::make_unique<DBModel>(engine(), clock_, BacktestStoreOptions{.max_json_result_bytes = 64 << 10});
  store_->StartWriter();
  const struct {
    const char* id;
    int orders;
    bool json;
  } cases[] = {{"small", 2, true}, {"large", 3000, false}};
  for (const auto& c : cases) {
    StoredBacktest row = LargeRow("s1", c.id, c.orders);
    const std::string want = row.result.SerializeAsString();
    // The store takes this encoding as given instead of making it again, so it must be that of
    // `row.result` as it stands here.
    row.encoded_result = std::make_shared<const std::string>(want);
    ASSERT_TRUE(store_->WriteBacktest(std::move(row)).ok()) << c.id;
    EXPECT_EQ(RawColumn("result", c.id).substr(0, 1) == "{", c.json) << c.id;
    auto results = store_->GetResults("s1", c.id);
    ASSERT_TRUE(results.ok()) << c.id;
    ASSERT_EQ(results->size(), 1u) << c.id;
    EXPECT_TRUE((*results)[0].SerializeAsString() == want) << c.id;
  }
}

// The results' list encoding is what the decoded records in a GetResultsRsp encode to, byte for byte, for
// every way a result is kept: as JSON, compressed (its own comment and the row's, set, changed and cleared),
// compressed with its top level not as this store lays it out (decoded instead), and in a stream that does not
// decompress or decode (left out by both reads).
TEST_P(BacktestStoreTest, EncodedResultsAreTheDecodedRecordsEncoding) {
  store_->StopWriter(clock_.Now());
  store_ = std::make_unique<DBModel>(engine(), clock_, BacktestStoreOptions{.max_json_result_bytes = 64 << 10});
  store_->StartWriter();
  db::Engine& e = engine();
  // A compressed result is kept in pieces: its pieces become the one piece `stream`.
  const auto set_stream = [&](const std::string& id, const std::string& stream) {
    const std::string parts = e.Quote("strategy_backtest_part");
    ASSERT_TRUE(e.Exec("DELETE FROM " + parts + " WHERE " + e.Quote("backtest_id") + " = ? AND " +
                           e.Quote("column_name") + " = ?",
                       {db::Param(id), db::Param(std::string("result"))})
                    .ok());
    ASSERT_TRUE(e.Exec("INSERT INTO " + parts + " (" + e.Quote("backtest_id") + ", " + e.Quote("column_name") + ", " +
                           e.Quote("seq") + ", " + e.Quote("data") + ") VALUES (?, ?, ?, ?)",
                       {db::Param(id), db::Param(std::string("result")), db::Param(int64_t{0}), db::BlobParam(stream)})
                    .ok());
  };
  // Compares the two reads with each other and also checks the number of records: without `count`,
  // two reads that both wrongly left a row out would still agree.
  const auto expect_same = [&](const std::string& strategy, const std::string& id, size_t count,
                               const std::string& label) {
    auto records = store_->GetResults(strategy, id);
    auto encoded = store_->GetEncodedResults(strategy, id);
    ASSERT_TRUE(records.ok() && encoded.ok()) << label;
    ::backtest::api::GetResultsRsp want;
    for (const BacktestRes& r : *records) *want.add_data() = r;
    EXPECT_EQ(want.data_size(), static_cast<int>(count)) << label;
    EXPECT_TRUE(*encoded == want.SerializeAsString()) << label;
  };
  StoredBacktest large = LargeRow("s1", "large", 3000);
  // The record brings a comment of its own, which the answer must replace by the row's, and an
  // error that must come through that change intact.
  large.result.set_comment("kept in the record, not answered");
  large.result.mutable_error()->set_info("after the comment");
  ASSERT_TRUE(store_->WriteBacktest(std::move(large)).ok());
  clock_.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(store_->WriteBacktest(LargeRow("s1", "plain", 3000)).ok());
  clock_.Advance(std::chrono::seconds(2));
  Written(Row("s1", "small"));
  ASSERT_EQ(RawColumn("result", "large"), "");  // compressed, in pieces
  ASSERT_EQ(RawColumn("result", "small").substr(0, 1), "{");
  expect_same("s1", "", 3, "as written");
  expect_same("s9", "", 0, "another strategy");
  ASSERT_TRUE(store_->SetComment("large", "best so far").ok());
  ASSERT_TRUE(store_->SetComment("plain", "second").ok());
  expect_same("s1", "", 3, "commented");
  expect_same("s1", "large", 1, "one, commented");
  ASSERT_TRUE(store_->SetComment("large", "").ok());
  expect_same("s1", "large", 1, "comment cleared");

  // The top level out of order (the cash before the backtest id): decoded and encoded again.
  BacktestRes shuffled = Result("s1", "plain");
  BacktestRes cash_only;
  *cash_only.mutable_cash() = shuffled.cash();
  shuffled.clear_cash();
  // Protobuf parses two encodings set one after the other as one merged message, so the record is
  // still valid though its fields are out of order. The answer must equal the normally ordered
  // encoding, not these bytes.
  set_stream("plain", *core::base::CompressBuf(cash_only.SerializeAsString() + shuffled.SerializeAsString()));
  expect_same("s1", "plain", 1, "out of order");
  // A stream that does not decompress, and one whose bytes do not decode: left out.
  set_stream("plain", "\x1f\x8b not a stream");
  expect_same("s1", "", 2, "broken stream");
  // The stream itself is sound here. What it holds is the tag of a length-delimited field followed
  // by a length that breaks off, so only decoding can reject it.
  set_stream("plain", *core::base::CompressBuf("\x0a\xff"));
  expect_same("s1", "", 2, "undecodable bytes");
}

// Every value in pieces (a statement of 64 KiB): written, read, replaced and deleted with its pieces.
TEST_P(BacktestStoreTest, PiecesFollowTheirRow) {
  store_->StopWriter(clock_.Now());
  store_ = std::make_unique<DBModel>(engine(), clock_, BacktestStoreOptions{.max_statement_bytes = size_t{64} << 10});
  store_->StartWriter();
  const auto parts = [&] {
    auto rows = engine().Query("SELECT COUNT(*) FROM " + engine().Quote("strategy_backtest_part"));
    // A failed query answers -1, which cannot pass for a table without pieces.
    return rows.ok() && !rows->empty() ? rows->front().Int(0) : -1;
  };
  StoredBacktest a = LargeRow("s1", "a", 3000);
  const std::string want = a.result.SerializeAsString();
  ASSERT_TRUE(store_->WriteBacktest(std::move(a)).ok());
  ASSERT_TRUE(store_->WriteBacktest(LargeRow("s1", "b", 3000)).ok());
  ASSERT_TRUE(store_->WriteBacktest(LargeRow("s2", "c", 3000)).ok());
  EXPECT_EQ(RawColumn("orders", "a"), "");
  // The three rows are built alike, with ids of equal length, so a third of the pieces is taken as
  // one row's share.
  const int64_t per_row = parts() / 3;
  EXPECT_GT(per_row, 3);
  auto results = store_->GetResults("s1", "a");
  ASSERT_TRUE(results.ok());
  ASSERT_EQ(results->size(), 1u);
  EXPECT_TRUE((*results)[0].SerializeAsString() == want);
  EXPECT_EQ(store_->GetOrders("a")->size(), 3000u);
  EXPECT_EQ(store_->GetLogs("a")->size(), 1u);
  EXPECT_EQ(store_->GetIndicatorDurations("a")->size(), 30u);
  ASSERT_TRUE(store_->DelBacktests("s1", {"a"}).ok());
  EXPECT_EQ(parts(), 2 * per_row);
  // b belongs to s1, so neither its row nor its pieces may go.
  EXPECT_TRUE(store_->DelBacktests("s2", {"b"}).ok());  // another strategy's: nothing goes
  EXPECT_EQ(parts(), 2 * per_row);
  ASSERT_TRUE(store_->ReplaceBacktest(Row("s1", "d")).ok());
  // The new row d is small enough to need no pieces, so what is left is c's share alone.
  EXPECT_EQ(parts(), per_row);  // b's went with it, c's stay
  EXPECT_EQ(store_->GetOrders("c")->size(), 3000u);
}

// The TEST_P bodies above are only patterns; without an instantiation GoogleTest would run none of
// them.
YV_INSTANTIATE_DATABASE_TEST(BacktestStoreTest);

}  // namespace
}  // namespace yv::backtest
