/*
 * Tests a cache that queues trading records in memory and writes them to the database in batches,
 * on the database backends that the parameterized fixture supplies. A test hands records over with
 * the Set methods, brings on a write with Flush, Stop or the manual clock, and then compares the
 * flush report, the log and the stored rows. Rows are read back through the store built over the
 * same cache or by plain SQL, so what counts is what reached the tables. Records that share a key
 * collapse to the last one within a flush, while execution reports are only inserted and a
 * repeated id is refused. A write has to come before a check of the tables, because handing a
 * record over only queues it.
 */
#include "platform/tradegw/model/write_behind_cache.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/log_capture.h"
#include "platform/tradegw/model/tradegw_store.h"

namespace yv::tradegw {
namespace {

using ::core::api::AlgoOrder;
using ::core::api::Cash;
using ::core::api::ExecRpt;
using ::core::api::Filter;
using ::core::api::Order;
using ::core::api::Position;
using db::Backend;

// 2024-03-15 10:20:30 UTC.
const TimePoint kStart = TimePoint(std::chrono::seconds(1710498030));

// Keeps whole seconds only and leaves the nanoseconds unset. The tests build their times from
// kStart plus or minus whole seconds, so nothing is lost on the way to the database and back.
google::protobuf::Timestamp Ts(TimePoint t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return ts;
}

Cash CashOf(const std::string& account, double nav) {
  Cash c;
  c.set_account_id(account);
  c.set_nav(nav);
  *c.mutable_updated_at() = Ts(kStart);
  return c;
}

Position PositionOf(const std::string& account, const std::string& symbol, int side, int64_t volume) {
  Position p;
  p.set_account_id(account);
  p.set_symbol(symbol);
  p.set_side(side);
  p.set_volume(volume);
  return p;
}

ExecRpt ExecOf(const std::string& id, TimePoint created, const std::string& account = "A1") {
  ExecRpt e;
  e.set_account_id(account);
  e.set_exec_id(id);
  e.set_symbol("SHFE.rb2405");
  e.set_exec_type(core::api::ExecType_Trade);
  // 3500.5 has an exact binary form, so the stored value can be compared for equality later, both
  // by the filter "price >= 3500.5" and by the byte comparison of serialized reports.
  e.set_price(3500.5);
  e.set_volume(2);
  *e.mutable_created_at() = Ts(created);
  return e;
}

// Price and filled volume stay at zero unless the test sets them. The creation time matters to the
// readers, which select and sort by it.
Order OrderOf(const std::string& id, TimePoint created, const std::string& account = "A1") {
  Order o;
  o.set_account_id(account);
  o.set_cl_ord_id(id);
  o.set_symbol("SHFE.rb2405");
  o.set_volume(1);
  *o.mutable_created_at() = Ts(created);
  return o;
}

// Gives each test synchronized tables, a cache with default options and a store on top of it. Time
// comes from a manual scheduler, so the periodic flush runs only when a test advances the clock.
class WriteBehindCacheTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base SetUp may have skipped the test, and a return from it does not end this function,
    // so the tables and the cache are set up only after this check.
    if (IsSkipped()) return;
    Status synced = SyncTables(TradeGwTables());
    ASSERT_TRUE(synced.ok()) << synced.message();
    Make(WriteBehindOptions{});
  }
  void TearDown() override {
    // The store was constructed with a reference to the cache, so it has to go first.
    store_.reset();
    cache_.reset();
  }

  // Replaces the cache and the store, for tests that need other options than the defaults from
  // SetUp. The old pair is destroyed before the new cache is constructed, so two caches are never
  // alive on the same engine and clock. Records still queued in the old cache are not carried
  // over, so call this before handing any over.
  void Make(WriteBehindOptions options) {
    store_.reset();
    cache_.reset();
    cache_ = std::make_unique<WriteBehindCache>(engine(), clock_, log_.logger(), options);
    store_ = std::make_unique<DBModel>(engine(), *cache_, clock_, log_.logger());
  }

  // A failed query marks the test as failed and yields no rows, so a caller that takes front()
  // relies on a statement that returns at least one row, as count(*) does.
  db::Rows Select(const std::string& sql) {
    auto r = engine().Query(sql);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : db::Rows{};
  }
  int64_t Count(const std::string& table) {
    return Select("SELECT count(*) FROM " + engine().Quote(table)).front().Int(0);
  }

  // The clock, the log and the cache are declared in this order because members are destroyed in
  // reverse: the clock and the log outlive the cache and the store that use them.
  ManualScheduler clock_{kStart};
  testing::LogCapture log_{"tradegw"};
  std::unique_ptr<WriteBehindCache> cache_;
  std::unique_ptr<DBModel> store_;
};

TEST_P(WriteBehindCacheTest, KeyedRecordsWriteOneRowPerKeyWithTheLastValues) {
  cache_->SetCash(CashOf("A1", 1));
  cache_->SetCash(CashOf("A1", 2));
  cache_->SetCash(CashOf("A1", 3));
  cache_->SetCash(CashOf("A2", 7));
  // The report counts rows written, not records handed over: four records with the keys A1 and A2
  // give 2, with nav 3 for A1 because its last record wins.
  FlushReport r = cache_->Flush();
  EXPECT_EQ(r.written, 2);
  EXPECT_EQ(r.failed, 0);
  auto cashes = store_->GetAllCashes();
  ASSERT_TRUE(cashes.ok());
  ASSERT_EQ(cashes->size(), 2u);
  std::map<std::string, double> nav;
  for (const Cash& c : *cashes) nav[c.account_id()] = c.nav();
  EXPECT_EQ(nav, (std::map<std::string, double>{{"A1", 3}, {"A2", 7}}));

  // The next record of a stored key updates its row, every column included (a zero replaces a value).
  Cash next = CashOf("A1", 0);
  // The stored nav is 3 and the new record carries 0, which is also the field's default in
  // protobuf. An update that skipped default values would leave 3 in the row.
  next.set_available(5);
  cache_->SetCash(next);
  EXPECT_EQ(cache_->Flush().written, 1);
  auto rows = Select("SELECT nav, available FROM account_cash WHERE account_id='A1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Double(0), 0);
  EXPECT_EQ(rows[0].Double(1), 5);
  EXPECT_EQ(Count("account_cash"), 2);
}

// An order's indexed columns (account, filled volume, creation time) take every new value, a return to an
// earlier one included, whichever of them changes from one flush to the next, and the rows found through
// the indexes are the stored ones; a row deleted behind the cache comes back whole.
TEST_P(WriteBehindCacheTest, OrderRowsFollowEveryChangeOfTheirIndexedColumns) {
  const TimePoint t1 = kStart + std::chrono::hours(1);
  // One state of order o1, written by one flush. The steps change the filled volume alone (1), the
  // account alone (2), the creation time with the price (3), the price alone (4) and the three
  // indexed columns together (5, 7 and 9). Steps 6 and 8 delete the rows first, once with the
  // indexed values unchanged from the step before and once again with only the price different.
  struct Step {
    std::string account;
    int64_t filled;
    TimePoint created;
    double price;
    bool delete_before = false;  // the row is deleted behind the cache first
  } steps[] = {
      {"A1", 0, kStart, 10},        {"A1", 1, kStart, 10},       {"A2", 1, kStart, 10}, {"A2", 1, t1, 11},
      {"A2", 1, t1, 12},            {"A1", 0, kStart, 12},       {"A1", 0, kStart, 13, true},
      {"A2", 2, t1, 13},            {"A2", 2, t1, 14, true},     {"A1", 1, kStart, 15},
  };
  for (size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    SCOPED_TRACE("step " + std::to_string(i));
    if (step.delete_before) {
      // There is no WHERE clause, so o2 is deleted as well, and the flush has to bring back both
      // rows although o2 is handed over with the same values as before.
      ASSERT_TRUE(engine().Exec("DELETE FROM " + engine().Quote("account_order")).ok());
    }
    Order o = OrderOf("o1", step.created, step.account);
    o.set_filled_volume(step.filled);
    o.set_price(step.price);
    cache_->SetOrder(o);
    cache_->SetOrder(OrderOf("o2", kStart, "A1"));  // another row in the same indexes, never changed
    // Both orders count as written even when a step leaves o2 exactly as it is stored.
    ASSERT_EQ(cache_->Flush().written, 2);
    auto rows = Select("SELECT account_id, filled_volume, created_at, price FROM account_order WHERE cl_ord_id='o1'");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].String(0), step.account);
    EXPECT_EQ(rows[0].Int(1), step.filled);
    EXPECT_EQ(rows[0].Time(2), std::chrono::time_point_cast<std::chrono::seconds>(step.created));
    EXPECT_EQ(rows[0].Double(3), step.price);
    // Through each index.
    const std::string other = step.account == "A1" ? "A2" : "A1";
    // Returns the order ids that match a condition on an indexed column. The checks look only for
    // o1, because o2 shares account A1, filled volume 0 and kStart with some of the steps.
    const auto ids = [&](const std::string& where) {
      std::set<std::string> got;
      for (const db::Row& r : Select("SELECT cl_ord_id FROM account_order WHERE " + where)) got.insert(r.String(0));
      return got;
    };
    EXPECT_EQ(ids("account_id='" + step.account + "'").count("o1"), 1u);
    EXPECT_EQ(ids("account_id='" + other + "'").count("o1"), 0u);
    EXPECT_EQ(ids("filled_volume=" + std::to_string(step.filled)).count("o1"), 1u);
    // Looks for an entry left over from the previous value. Step 5 goes from a filled volume of 1
    // back to 0, so a stale index entry could still be found under 0 + 1.
    EXPECT_EQ(ids("filled_volume=" + std::to_string(step.filled + 1)).count("o1"), 0u);
    EXPECT_EQ(ids("created_at='" + db::FormatDbTime(std::chrono::time_point_cast<std::chrono::seconds>(step.created)) +
                  "'")
                  .count("o1"),
              1u);
    if (GetParam() == Backend::kSqlite) {
      // SQLite's check also compares index entries with the table rows, so it reports a missing or
      // surplus entry that the queries above might not touch.
      EXPECT_EQ(Select("PRAGMA integrity_check").front().String(0), "ok");
    }
  }
}

TEST_P(WriteBehindCacheTest, PositionsAreKeyedBySideAndAZeroVolumeDeletes) {
  cache_->SetPosition(PositionOf("A1", "SHFE.rb2405", 1, 3));
  cache_->SetPosition(PositionOf("A1", "SHFE.rb2405", 2, 4));
  // Keys that a dotted join would confuse stay apart.
  cache_->SetPosition(PositionOf("A1.SHFE", "rb2405", 1, 5));
  cache_->SetPosition(PositionOf("B9", "DCE.m2409", 1, 0));  // nothing stored: no error
  FlushReport r = cache_->Flush();
  // The zero-volume record for B9 counts as written although it matches no row, so 4 records are
  // reported and 3 rows exist.
  EXPECT_EQ(r.written, 4);
  EXPECT_EQ(r.failed, 0);
  // Joined with dots, account A1 with SHFE.rb2405 and account A1.SHFE with rb2405 both read
  // A1.SHFE.rb2405, and both have side 1. A key built that way would merge them and leave 2 rows.
  EXPECT_EQ(Count("account_position"), 3);

  // Deletes side 1 only; side 2 of the same account and symbol has to keep its volume of 4.
  cache_->SetPosition(PositionOf("A1", "SHFE.rb2405", 1, 0));
  cache_->Flush();
  auto positions = store_->GetAllPositions();
  ASSERT_TRUE(positions.ok());
  std::set<std::tuple<std::string, std::string, int, int64_t>> got;
  for (const Position& p : *positions) got.insert({p.account_id(), p.symbol(), p.side(), p.volume()});
  EXPECT_EQ(got, (std::set<std::tuple<std::string, std::string, int, int64_t>>{{"A1", "SHFE.rb2405", 2, 4},
                                                                               {"A1.SHFE", "rb2405", 1, 5}}));
}

TEST_P(WriteBehindCacheTest, ARefusedRecordIsLostAloneAndLogged) {
  // Two reports with one exec_id: the second is refused with a warning, the ones after it still go in.
  cache_->SetExecRpt(ExecOf("e1", kStart));
  cache_->SetExecRpt(ExecOf("e1", kStart));
  cache_->SetExecRpt(ExecOf("e2", kStart));
  // An order whose symbol does not fit its column is refused; the other orders of the flush are written.
  Order bad = OrderOf("o2", kStart);
  bad.set_symbol(std::string(40, 's'));
  cache_->SetOrder(OrderOf("o1", kStart));
  cache_->SetOrder(bad);
  cache_->SetOrder(OrderOf("o3", kStart));
  // An algorithmic order with the id of an order goes into its own table.
  AlgoOrder algo;
  algo.set_account_id("A1");
  algo.set_cl_ord_id("o1");
  algo.set_algo_name("twap");
  cache_->SetAlgoOrder(algo);

  // Written are e1, e2, o1, o3 and the algorithmic order, which makes 5. Failed are the second e1
  // and the order with the 40-character symbol, which makes 2.
  FlushReport r = cache_->Flush();
  EXPECT_EQ(r.written, 5);
  EXPECT_EQ(r.failed, 2);
  EXPECT_EQ(Count("account_execrpt"), 2);
  EXPECT_EQ(Count("account_order"), 2);
  EXPECT_EQ(Count("algo_order"), 1);
  EXPECT_EQ(log_.Count("error", "db error"), 1);  // the order
  int warnings = 0;
  for (const auto& rec : log_.Records()) warnings += rec.value("level", "") == "warn";
  EXPECT_EQ(warnings, 1);  // the duplicate report, its message the database's text
}

// A row refused in the middle of a large multi-row statement undoes that statement alone, however many
// stored pages it had changed, and the rows around it are written.
TEST_P(WriteBehindCacheTest, ALargeStatementWithARefusedRowIsUndoneAlone) {
  // The number is padded with zeros to 20 digits, so the text order of the ids equals their
  // numeric order and a new id sorts right between its stored neighbours. The price tells the two
  // batches apart: 1 for stored reports, 2 for the later ones.
  const auto report = [](int n, double price) {
    char id[32];
    std::snprintf(id, sizeof(id), "e%020d", n);
    ExecRpt e = ExecOf(id, kStart, "A" + std::to_string(n % 50));
    e.set_ord_rej_reason_detail(std::string(200, 'd'));  // wide rows: the statement changes many pages
    e.set_price(price);
    return e;
  };
  constexpr int kStored = 6000;
  // Only even numbers, 0 to 11998, are stored here, which leaves the odd ones free for the second
  // batch.
  for (int n = 0; n < kStored; ++n) cache_->SetExecRpt(report(2 * n, 1));
  ASSERT_EQ(cache_->Flush().written, kStored);
  // 500 new reports spread between the stored ones (so that their index entries land on stored pages), and
  // late in the same statement a report whose id is stored already.
  constexpr int kNew = 500;
  for (int k = 0; k < kNew; ++k) {
    if (k == 400) cache_->SetExecRpt(report(2 * 77, 2));
    // With a stride of 12 the number is 24k + 1, so the ids run 1, 25, 49 and so on up to 11977.
    // They are odd and cannot collide with a stored one; the only duplicate is number 154, handed
    // over when k is 400.
    cache_->SetExecRpt(report(2 * (k * (kStored / kNew)) + 1, 2));
  }
  const FlushReport r = cache_->Flush();
  EXPECT_EQ(r.written, kNew);
  EXPECT_EQ(r.failed, 1);
  EXPECT_EQ(Count("account_execrpt"), kStored + kNew);
  // Exactly the 500 new reports carry price 2. A higher count would mean that the refused report
  // got in or that rows were written twice while the statement was undone and repeated.
  EXPECT_EQ(Select("SELECT count(*) FROM account_execrpt WHERE price=2").front().Int(0), kNew);
  const auto kept = Select("SELECT price FROM account_execrpt WHERE exec_id='" + report(2 * 77, 0).exec_id() + "'");
  ASSERT_EQ(kept.size(), 1u);
  // The stored report keeps price 1: a refused insert must not turn into an update.
  EXPECT_EQ(kept[0].Double(0), 1);
  if (GetParam() == Backend::kSqlite) {
    EXPECT_EQ(Select("PRAGMA integrity_check").front().String(0), "ok");
  }
}

// A flush changes the SQLite connection's page cache and temporary storage for its own transaction only:
// whatever they were, they are the same after it.
TEST_P(WriteBehindCacheTest, AFlushLeavesTheConnectionSettingsAsItFoundThem) {
  if (GetParam() != Backend::kSqlite) GTEST_SKIP() << "SQLite connection settings";
  const struct {
    const char* temp_store;
    const char* cache_size;
  } cases[] = {{"0", "-2000"}, {"1", "-2000"}, {"2", "-2000"}, {"0", "500"}, {"1", "-200000"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("temp_store ") + c.temp_store + ", cache_size " + c.cache_size);
    ASSERT_TRUE(engine().Exec(std::string("PRAGMA temp_store=") + c.temp_store).ok());
    ASSERT_TRUE(engine().Exec(std::string("PRAGMA cache_size=") + c.cache_size).ok());
    // Each round needs a new report id, since a repeated one would be refused and the count below
    // would be 1. The order may keep its id because it just updates its row.
    cache_->SetExecRpt(ExecOf("e" + std::to_string(n++), kStart));
    cache_->SetOrder(OrderOf("o1", kStart));
    ASSERT_EQ(cache_->Flush().written, 2);
    EXPECT_EQ(Select("PRAGMA temp_store").front().String(0), c.temp_store);
    EXPECT_EQ(Select("PRAGMA cache_size").front().String(0), c.cache_size);
  }
}

TEST_P(WriteBehindCacheTest, AFullQueueLogsFlushesAndThenTakesTheRecord) {
  WriteBehindOptions options;
  options.exec_rpt_capacity = 2;
  options.cash_capacity = 2;
  // Options are passed to the cache's constructor, so the small capacities take effect only
  // through a new cache.
  Make(options);
  cache_->SetCash(CashOf("A1", 1));
  cache_->SetCash(CashOf("A2", 1));
  cache_->SetExecRpt(ExecOf("e1", kStart));
  cache_->SetExecRpt(ExecOf("e2", kStart));
  // The third hand-over finds the queue full: it asks the writer for a flush (no tick is due on the manual
  // clock) and returns once the writer has taken the queue.
  cache_->SetExecRpt(ExecOf("e3", kStart));
  cache_->SetCash(CashOf("A3", 1));
  cache_->Flush();
  // All three reports are stored, so the one that met the full queue waited and was not dropped.
  EXPECT_EQ(Count("account_execrpt"), 3);
  EXPECT_EQ(Count("account_cash"), 3);
  EXPECT_EQ(log_.Count("info", "db SetExecRpt chan满, 继续等待"), 1);
}

TEST_P(WriteBehindCacheTest, TheTickerFlushesEveryPeriod) {
  cache_->SetCash(CashOf("A1", 1));
  // One millisecond short of the 1000 ms period nothing may be flushed; the next millisecond
  // completes it.
  clock_.AdvanceBy(std::chrono::milliseconds(999));
  EXPECT_EQ(cache_->flush_count(), 0);
  clock_.AdvanceBy(std::chrono::milliseconds(1));
  // The flush may finish after AdvanceBy has returned, so this polls in real time, for at most
  // about 4000 times 5 ms, or 20 seconds, and stops as soon as the flush is counted.
  for (int i = 0; i < 4000 && cache_->flush_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(cache_->flush_count(), 1);
  EXPECT_EQ(Count("account_cash"), 1);
}

TEST_P(WriteBehindCacheTest, StopWritesWhatIsQueuedAndCountsWhatComesLater) {
  for (int i = 0; i < 1200; ++i) cache_->SetOrder(OrderOf("o" + std::to_string(i), kStart));
  cache_->SetCash(CashOf("A1", 1));
  FlushReport r = cache_->Stop(std::chrono::seconds(30));
  // 1200 orders with distinct ids plus one cash record, written by Stop itself without an earlier
  // Flush.
  EXPECT_EQ(r.written, 1201);
  EXPECT_EQ(r.dropped, 0);
  EXPECT_EQ(Count("account_order"), 1200);
  cache_->SetCash(CashOf("A2", 1));  // after the stop: dropped
  // A second Stop is allowed: it writes nothing, and the log below still holds a single stop
  // message.
  EXPECT_EQ(cache_->Stop(std::chrono::seconds(1)).written, 0);
  EXPECT_EQ(log_.Count("info", "write-behind cache stopped"), 1);
  EXPECT_EQ(Count("account_cash"), 1);
}

TEST_P(WriteBehindCacheTest, StopPastItsLimitDropsAndSaysHowMany) {
  for (int i = 0; i < 10; ++i) cache_->SetOrder(OrderOf("o" + std::to_string(i), kStart));
  // A limit of zero leaves no time for writing, so the ten queued orders are reported as dropped
  // and none as written.
  FlushReport r = cache_->Stop(std::chrono::milliseconds(0));
  EXPECT_EQ(r.written, 0);
  EXPECT_EQ(r.dropped, 10);
  auto records = log_.Records();
  bool found = false;
  for (const auto& rec : records) {
    if (rec.value("msg", "") != "write-behind cache stopped") continue;
    found = true;
    // The fallback of -1 differs from both expected values, so a missing field fails the check and
    // is not mistaken for a written count of 0.
    EXPECT_EQ(rec.value("dropped", -1), 10);
    EXPECT_EQ(rec.value("written", -1), 0);
  }
  EXPECT_TRUE(found);
}

TEST_P(WriteBehindCacheTest, ReadersTakeTheFilterRangeAndFields) {
  const TimePoint today = kStart;
  const TimePoint last_month = kStart - std::chrono::hours(24 * 30);
  cache_->SetOrder(OrderOf("late", today + std::chrono::hours(2)));
  cache_->SetOrder(OrderOf("early", today - std::chrono::hours(10)));  // 00:20:30, still today (UTC)
  cache_->SetOrder(OrderOf("old", last_month));
  cache_->SetOrder(OrderOf("other", today, "A2"));
  cache_->SetExecRpt(ExecOf("e1", today));
  cache_->SetExecRpt(ExecOf("e2", today + std::chrono::minutes(1)));
  ExecRpt cancel = ExecOf("e3", today + std::chrono::minutes(2));
  cancel.set_exec_type(core::api::ExecType_CancelRejected);
  cache_->SetExecRpt(cancel);
  cache_->SetExecRpt(ExecOf("e4", last_month));
  cache_->Flush();

  // Keeps the order in which the store returned the rows, since the checks below cover sorting as
  // well as selection.
  const auto ids = [](const Result<std::vector<Order>>& r) {
    std::vector<std::string> out;
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (r.ok()) {
      for (const auto& o : *r) out.push_back(o.cl_ord_id());
    }
    return out;
  };
  Filter absent;
  // Without dates the range is the current day of the manual clock, 2024-03-15, over both
  // accounts. The result is sorted by creation time (00:20:30, 10:20:30, 12:20:30), not by
  // hand-over; "old", from 2024-02-14, is left out.
  EXPECT_EQ(ids(store_->GetAllOrders(absent)), (std::vector<std::string>{"early", "other", "late"}));
  Filter unreadable_end;
  unreadable_end.set_fromdate("2024-02-01");
  unreadable_end.set_todate("soon");
  // An unreadable end date also cancels the readable start: had 2024-02-01 been kept, "old" would
  // be in the result.
  EXPECT_EQ(ids(store_->GetAllOrders(unreadable_end)), (std::vector<std::string>{"early", "other", "late"}));
  Filter month;
  month.set_fromdate("2024-02-01");
  month.set_todate("2024-03-15");  // a date alone covers its whole day
  EXPECT_EQ(ids(store_->GetOrders("A1", month)), (std::vector<std::string>{"old", "early", "late"}));
  Filter morning;
  morning.set_fromdate("2024-03-15 00:00:00");
  morning.set_todate("2024-03-15T10:20:30Z");
  // The range ends at 10:20:30, so "late" at 12:20:30 falls out. The two bounds are written in
  // different formats, and both have to be understood.
  EXPECT_EQ(ids(store_->GetOrders("A1", morning)), (std::vector<std::string>{"early"}));

  // Each case is a field list and a filter expression for account A1. As the results show, 15
  // selects the trades e1 and e2 and 19 the rejected cancel e3. No dates are set, so e4 from last
  // month is in none of the results.
  struct Case {
    std::string fields;
    std::string filter;
    std::vector<std::string> want_ids;  // exec ids in order; empty with `fails`
    bool fails = false;
  } cases[] = {
      {"exec_id,price", "", {"e1", "e2", "e3"}},
      {"*", "exec_type = 15", {"e1", "e2"}},
      {"", "exec_type=19 and symbol = 'SHFE.rb2405'", {"e3"}},
      {"", "symbol = \"DCE.m\"", {}},
      {"", "price >= 3500.5 AND exec_id != 'e2'", {"e1", "e3"}},
      {"exec_id,nonsense", "", {}, true},
      {"", "exec_type = 15; drop table account", {}, true},
      {"", "nosuch = 1", {}, true},
      {"", "exec_type 15", {}, true},
      {"", "symbol = 'open", {}, true},
  };
  for (const Case& c : cases) {
    Filter f;
    f.set_fields(c.fields);
    f.set_filter(c.filter);
    auto r = store_->GetExecRpts("A1", f);
    ASSERT_EQ(r.ok(), !c.fails) << c.fields << " | " << c.filter << ": " << r.status().message();
    if (!r.ok()) {
      // An unknown column, a second statement, a missing operator and an open quote are each
      // reported as an invalid argument of the caller.
      EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument) << c.filter;
      continue;
    }
    std::vector<std::string> got;
    for (const ExecRpt& e : *r) got.push_back(e.exec_id());
    EXPECT_EQ(got, c.want_ids) << c.fields << " | " << c.filter;
    if (c.fields == "exec_id,price" && !r->empty()) {
      ExecRpt want;
      want.set_exec_id("e1");
      want.set_price(3500.5);
      // Equal bytes show that only the two requested fields are filled in; a symbol or volume that
      // slipped through would make the message longer.
      EXPECT_EQ(r->front().SerializeAsString(), want.SerializeAsString()) << r->front().DebugString();
    }
  }
  EXPECT_EQ(Count("account_execrpt"), 4);  // the refused filter dropped nothing
}

TEST_P(WriteBehindCacheTest, AlgoOrdersAreReadNewestFirst) {
  for (int i = 0; i < 3; ++i) {
    AlgoOrder a;
    a.set_account_id("A1");
    a.set_cl_ord_id("a" + std::to_string(i));
    a.set_symbol(i == 1 ? "DCE.m2409" : "SHFE.rb2405");
    *a.mutable_created_at() = Ts(kStart + std::chrono::seconds(i));
    cache_->SetAlgoOrder(a);
  }
  cache_->Flush();
  // An empty list puts no limit on the result, and two lists apply together: the symbol leaves a2
  // and a0, the ids allow a0 and a1, so only a0 remains.
  struct Case {
    std::vector<std::string> symbols, ids, want;
  } cases[] = {
      {{}, {}, {"a2", "a1", "a0"}},
      {{"SHFE.rb2405"}, {}, {"a2", "a0"}},
      {{"SHFE.rb2405"}, {"a0", "a1"}, {"a0"}},
  };
  for (const Case& c : cases) {
    ::trade::api::GetAlgoOrdersReq req;
    req.set_account_id("A1");
    for (const auto& s : c.symbols) req.add_symbols(s);
    for (const auto& s : c.ids) req.add_cl_ord_ids(s);
    auto r = store_->GetAlgoOrder(req);
    ASSERT_TRUE(r.ok()) << r.status().message();
    std::vector<std::string> got;
    for (const auto& a : r->data()) got.push_back(a.cl_ord_id());
    EXPECT_EQ(got, c.want);
  }
  Position p = PositionOf("A1", "SHFE.rb2405", 1, 3);
  cache_->SetPosition(p);
  cache_->Flush();
  ASSERT_TRUE(store_->DelPosition(p).ok());
  // The row is already gone, and deleting it again still succeeds. The caller needs no Flush for
  // the deletion to show in the table.
  ASSERT_TRUE(store_->DelPosition(p).ok());
  EXPECT_EQ(Count("account_position"), 0);
}

TEST_P(WriteBehindCacheTest, HandOversFromManyThreadsWhileFlushing) {
  constexpr int kThreads = 4;
  constexpr int kEach = 1000;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop goes on changing it; the rest is
    // shared by reference and outlives the threads, which are joined before the test ends.
    threads.emplace_back([&, t] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < kEach; ++i) {
        cache_->SetExecRpt(ExecOf("t" + std::to_string(t) + "-" + std::to_string(i), kStart));
        if (i % 500 == 0) cache_->SetCash(CashOf("A" + std::to_string(t), i));
      }
    });
  }
  go = true;
  std::thread flusher([&] {
    for (int i = 0; i < 5; ++i) cache_->Flush();
  });
  for (auto& th : threads) th.join();
  flusher.join();
  // Picks up what was handed over after the last of the five concurrent flushes had taken the
  // queues.
  cache_->Flush();
  // The 4000 ids are distinct, so a lower count means a record was lost between a hand-over and a
  // flush.
  EXPECT_EQ(Count("account_execrpt"), kThreads * kEach);
  EXPECT_EQ(Count("account_cash"), kThreads);
}

// Queues of many records, flush after flush on the storage of the queues written before: dropping a deleted
// account's records keeps the others in order (the last record per key wins), and nothing of an earlier flush
// comes back in a later one.
TEST_P(WriteBehindCacheTest, LongQueuesDropAnAccountAndReuseTheirStorage) {
  // Maps "account/order id" to the stored volume. The account is part of the key so that a row of
  // the discarded account A1 shows up as an extra entry.
  const auto volumes = [&]() {
    std::map<std::string, int64_t> got;
    for (const auto& row : Select("SELECT cl_ord_id, volume, account_id FROM account_order")) {
      got[row.String(2) + "/" + row.String(0)] = row.Int(1);
    }
    return got;
  };
  std::map<std::string, int64_t> expected;
  for (int round = 0; round < 4; ++round) {
    const int n = round == 1 ? 1500 : 700;  // a burst, then less again
    for (int i = 0; i < n; ++i) {
      const std::string account = i % 3 == 0 ? "A1" : "A2";
      // Ids repeat after 400 records, and the repeat can belong to the other account: i = 5 is A2
      // and i = 405 is A1, both with id r0-5. Dropping A1 has to leave the A2 record with volume
      // 5, so records must be discarded before they are collapsed by id. For r0-1 both records (1
      // and 401) are A2, and 401 wins.
      const std::string id = "r" + std::to_string(round) + "-" + std::to_string(i % 400);
      Order o = OrderOf(id, kStart + std::chrono::seconds(i), account);
      o.set_volume(i);
      cache_->SetOrder(std::move(o));
      if (account == "A2") expected[account + "/" + id] = i;
    }
    // The callback names the accounts to discard; their queued records are gone when RunExclusive
    // returns, before any flush.
    ASSERT_TRUE(cache_->RunExclusive([](std::set<std::string>& discard) {
                        discard.insert("A1");
                        return Status::Ok();
                      }).ok());
    // A1 owns each i divisible by 3, which is (n + 2) / 3 records: 234 of 700, leaving 466, and
    // 500 of 1500, leaving 1000. Records sharing an id are still counted separately here.
    EXPECT_EQ(cache_->queued(), static_cast<size_t>(n - (n + 2) / 3)) << "round " << round;
    cache_->Flush();
    EXPECT_EQ(cache_->queued(), 0u);
    // The expected map grows over the rounds, whose ids differ by prefix, so rows from earlier
    // rounds must also stay as they were.
    EXPECT_EQ(volumes(), expected) << "round " << round;
  }
}

// The TEST_P bodies run only through an instantiation, which supplies the backend that GetParam()
// returns in the SQLite-only checks.
YV_INSTANTIATE_DATABASE_TEST(WriteBehindCacheTest);

}  // namespace
}  // namespace yv::tradegw
