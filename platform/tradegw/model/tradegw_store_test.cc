/*
 * Checks the trade gateway store in two layers. The RecordTableTest cases need no database: they
 * turn protobuf records into rows of bound arguments and compare the values one by one. The
 * TradeGwStoreTest cases run DBModel against a database whose tables the fixture has synchronised
 * first, with a write-behind cache and a manual clock shared by cache and store. Direct operations
 * can be checked at once, while trading state handed over by a Set call or by adding an account
 * reaches its table only with a flush. A test therefore calls Flush() itself, or moves the clock
 * on and waits for the writer, before it counts rows.
 */
#include "platform/tradegw/model/tradegw_store.h"

#include <algorithm>
#include <memory>
#include <set>

#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include "platform/core/db/schema_sync.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/tradegw/model/tradegw_tables.h"

namespace yv::tradegw {
namespace {

using ::core::api::AccountConnection;
using ::core::api::AlgoOrder;
using ::core::api::Cash;
using ::core::api::ExecRpt;
using ::core::api::Filter;
using ::core::api::Order;
using ::core::api::Position;
using google::protobuf::util::MessageDifferencer;

// 2024-03-15 10:20:30 UTC.
const TimePoint kStart = TimePoint(std::chrono::seconds(1710498030));

// Drops the fraction of a second, since the stored times are whole seconds; an expected record
// built with this can equal one read back.
google::protobuf::Timestamp Ts(TimePoint t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
  return ts;
}

// Fills scalars, lists, maps and nested records, so a round trip shows a loss in each kind of
// column. created_at lies 30 hours before kStart (2024-03-14 04:20:30 UTC), which tells a kept
// creation time from the time of the insert. updated_at stays unset because the store sets it.
AccountConnection Connection(const std::string& id) {
  AccountConnection c;
  auto* a = c.mutable_account();
  a->set_account_id(id);
  a->set_account_name("name-" + id);
  a->set_title("title " + id);
  a->set_intro("intro");
  a->set_comment("comment");
  a->add_exchanges("SHFE");
  a->add_exchanges("DCE");
  a->add_sec_types(1);
  a->add_sec_types(4);
  a->mutable_info()->set_is_active(true);
  a->mutable_info()->set_appid("app");
  (*a->mutable_info()->mutable_properties())["k"] = "v";
  *a->mutable_created_at() = Ts(kStart - std::chrono::hours(30));
  c.set_channel_id("ctp-sim");
  auto* addr = c.add_conn_addr();
  addr->set_title("front");
  (*addr->mutable_address())["tdAddr"] = "tcp://127.0.0.1:1";
  // The map key and the key inside the entry are two separate values; both are set so that the
  // stored form must carry both.
  auto& prop = (*c.mutable_conn_properties())["broker_id"];
  prop.set_key("broker_id");
  prop.set_val("9999");
  prop.set_name("Broker");
  prop.set_index(2);
  prop.set_visible(true);
  c.set_conn_type(2);
  return c;
}

// Builds the synchronised tables, then the cache, then the store that refers to it. A test that
// makes a further DBModel over a transaction passes the same cache_ and clock_, so all handles
// share one queue and one time.
class TradeGwStoreTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a failed ASSERT in the base SetUp returns only from that function, so the skip has
    // to be asked for here; otherwise the code below would use an engine that may not be there.
    if (IsSkipped()) return;
    Status synced = SyncTables(TradeGwTables());
    ASSERT_TRUE(synced.ok()) << synced.message();
    cache_ = std::make_unique<WriteBehindCache>(engine(), clock_, Logger(), WriteBehindOptions{});
    store_ = std::make_unique<DBModel>(engine(), *cache_, clock_, Logger());
  }
  void TearDown() override {
    // The store holds a reference to the cache, so it goes first; the reverse order would leave it
    // referring to a destroyed object.
    store_.reset();
    cache_.reset();
  }

  // An empty account_id counts the whole table. The table name is quoted into the text because an
  // identifier cannot be a bound parameter, while the id is bound. A failed query gives -1, which
  // equals no count a test expects.
  int64_t Count(const std::string& table, const std::string& account_id = "") {
    std::string sql = "SELECT count(*) FROM " + engine().Quote(table);
    db::Params args;
    if (!account_id.empty()) {
      sql += " WHERE " + engine().Quote("account_id") + "=?";
      args.emplace_back(account_id);
    }
    auto r = engine().Query(sql, args);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->front().Int(0) : -1;
  }

  // Collects the ids in a set, because the store promises no order of rows. An empty ids list asks
  // for all of the user's connections.
  std::set<std::string> Ids(std::string_view user, std::vector<std::string> ids = {}) {
    auto r = store_->GetAccountConnections(user, ids);
    EXPECT_TRUE(r.ok()) << r.status().message();
    std::set<std::string> out;
    if (r.ok()) {
      for (const auto& c : *r) out.insert(c.account().account_id());
    }
    return out;
  }

  // Expects exactly one row. Otherwise it records a failure and returns an empty connection, so
  // the calling test continues without reading a missing element.
  AccountConnection Stored(std::string_view user, const std::string& id) {
    auto r = store_->GetAccountConnections(user, {id});
    EXPECT_TRUE(r.ok() && r->size() == 1) << (r.ok() ? "rows " + std::to_string(r->size()) : r.status().message());
    return r.ok() && r->size() == 1 ? r->front() : AccountConnection();
  }

  // Declared before cache_ and store_, which refer to it, so it is destroyed after them. Time
  // stands still at kStart until a test calls AdvanceBy, which makes timestamps exact.
  ManualScheduler clock_{kStart};
  std::unique_ptr<WriteBehindCache> cache_;
  std::unique_ptr<DBModel> store_;
};

// Each field of `record` set to a value of its own: texts "v<number>", numbers from the field number,
// times in whole and fractional seconds.
void SetEveryField(google::protobuf::Message& record) {
  const google::protobuf::Descriptor* d = record.GetDescriptor();
  const google::protobuf::Reflection* r = record.GetReflection();
  // Uses the setters for single fields, which are not valid on a repeated field, so it suits only
  // records without lists or maps.
  for (int i = 0; i < d->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* f = d->field(i);
    using FD = google::protobuf::FieldDescriptor;
    switch (f->cpp_type()) {
      case FD::CPPTYPE_STRING:
        r->SetString(&record, f, "v" + std::to_string(f->number()));
        break;
      case FD::CPPTYPE_INT32:
        // Negative on purpose: the value is widened to 64 bits in the row, and a lost sign would
        // turn -3 into a large positive number.
        r->SetInt32(&record, f, -f->number());
        break;
      case FD::CPPTYPE_INT64:
        // Above the 32-bit range, so a value cut to 32 bits on the way would differ: field 5 gets
        // 1099511627781, which would shrink to 5.
        r->SetInt64(&record, f, (int64_t{1} << 40) + f->number());
        break;
      case FD::CPPTYPE_DOUBLE:
        // A quarter is exact in binary, so the values can be compared with == and need no
        // tolerance.
        r->SetDouble(&record, f, f->number() + 0.25);
        break;
      case FD::CPPTYPE_MESSAGE: {
        // The cast is unchecked and takes each message field to be a Timestamp. A record with
        // another kind of message field needs a case of its own before it may be passed here.
        auto* ts = static_cast<google::protobuf::Timestamp*>(r->MutableMessage(&record, f));
        ts->set_seconds(1700000000 + f->number());
        ts->set_nanos(500);
        break;
      }
      default:
        // A field of a type not handled above fails the test instead of quietly staying empty, so
        // a new kind of field must be given a value here.
        ADD_FAILURE() << "no value for " << f->name();
    }
  }
}

// A record's row: each column holds its field's value (texts as they are, 32-bit integers widened, times as
// whole seconds) or the field's empty value (empty text, 0, NULL for an unset time), and a text longer than its
// column is refused with the column's name. One record of each trading-state table, a few fields set.
TEST(RecordTableTest, RowsBindTheirRecordsFields) {
  // One expected value. Its type counts as well as its number, hence int64_t{1} for integer
  // columns and 1.5 for doubles.
  struct Want {
    const char* column;
    db::DbValue value;
  };
  struct Case {
    const RecordTable* table;
    std::unique_ptr<google::protobuf::Message> record;
    std::vector<Want> want;  // the columns not listed hold their field's empty value
  };
  // The whole second shared by the records' timestamps below, in the form in which a row holds a
  // time.
  const db::DbValue kCreated = db::DbTime(std::chrono::seconds(1710498030));
  std::vector<Case> cases;
  {
    auto cash = std::make_unique<Cash>();
    cash->set_account_id("a1");
    cash->set_currency(1);
    cash->set_nav(1.5);
    cash->set_change_reason(3);
    cash->mutable_created_at()->set_seconds(1710498030);
    // With .999 of a second added, rounding would give 1710498031; the expected 1710498030 shows
    // that the fraction is cut off.
    cash->mutable_created_at()->set_nanos(999'000'000);
    cases.push_back({.table = &CashTable(),
                     .record = std::move(cash),
                     .want = {{.column = "account_id", .value = std::string("a1")},
                              {.column = "currency", .value = int64_t{1}},
                              {.column = "nav", .value = 1.5},
                              {.column = "change_reason", .value = int64_t{3}},
                              {.column = "created_at", .value = kCreated}}});
  }
  {
    auto position = std::make_unique<Position>();
    position->set_account_id("a1");
    position->set_symbol("SHFE.rb2705");
    position->set_side(2);
    // 1099511627776 does not fit in 32 bits, so a volume narrowed on its way into the row would be
    // noticed.
    position->set_volume(int64_t{1} << 40);
    position->set_vwap(3180.25);
    position->set_has_dividend(1);
    position->mutable_updated_at()->set_seconds(1710498030);
    cases.push_back({.table = &PositionTable(),
                     .record = std::move(position),
                     .want = {{.column = "account_id", .value = std::string("a1")},
                              {.column = "symbol", .value = std::string("SHFE.rb2705")},
                              {.column = "side", .value = int64_t{2}},
                              {.column = "volume", .value = int64_t{1} << 40},
                              {.column = "vwap", .value = 3180.25},
                              {.column = "has_dividend", .value = int64_t{1}},
                              {.column = "updated_at", .value = kCreated}}});
  }
  {
    auto order = std::make_unique<Order>();
    order->set_strategy_id("s1");
    order->set_cl_ord_id("c1");
    order->set_symbol("DCE.m2409");
    // A negative 32-bit value must still be -1 after widening to int64_t.
    order->set_status(-1);
    order->set_ord_rej_reason_detail("refused");
    order->set_price(3000.5);
    order->set_filled_volume(7);
    order->mutable_created_at()->set_seconds(1710498030);
    cases.push_back({.table = &OrderTable(),
                     .record = std::move(order),
                     .want = {{.column = "strategy_id", .value = std::string("s1")},
                              {.column = "cl_ord_id", .value = std::string("c1")},
                              {.column = "symbol", .value = std::string("DCE.m2409")},
                              {.column = "status", .value = int64_t{-1}},
                              {.column = "ord_rej_reason_detail", .value = std::string("refused")},
                              {.column = "price", .value = 3000.5},
                              {.column = "filled_volume", .value = int64_t{7}},
                              {.column = "created_at", .value = kCreated}}});
  }
  {
    // Sets no time at all, so its time columns fall to the empty value, NULL, rather than to the
    // epoch.
    auto trade = std::make_unique<ExecRpt>();
    trade->set_account_id("a1");
    trade->set_exec_id("x1");
    trade->set_exec_type(core::api::ExecType_Trade);
    trade->set_volume(2);
    trade->set_commission(0.75);
    cases.push_back({.table = &ExecRptTable(),
                     .record = std::move(trade),
                     .want = {{.column = "account_id", .value = std::string("a1")},
                              {.column = "exec_id", .value = std::string("x1")},
                              {.column = "exec_type", .value = int64_t{15}},
                              {.column = "volume", .value = int64_t{2}},
                              {.column = "commission", .value = 0.75}}});
  }
  // Gives the value an unset field must bind for each column type. Only times become NULL; texts
  // and numbers bind an empty text or a zero of the column's own type. The return after the switch
  // covers a type value outside the listed ones.
  const auto empty_of = [](const db::Column& column) -> db::DbValue {
    switch (column.type) {
      case db::ColumnType::kVarchar:
      case db::ColumnType::kLongText:
      case db::ColumnType::kLongBlob:
        return std::string();
      case db::ColumnType::kInt:
      case db::ColumnType::kBigInt:
      case db::ColumnType::kBool:
        return int64_t{0};
      case db::ColumnType::kDouble:
        return 0.0;
      case db::ColumnType::kDateTime:
        return std::monostate();
    }
    return std::monostate();
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.table->name());
    db::Params row;
    ASSERT_TRUE(c.table->AppendRow(*c.record, row).ok());
    // Must hold before the loop below, which uses one index for the row, the column names and the
    // column definitions; all three have to be in the same order.
    ASSERT_EQ(row.size(), c.table->columns().size());
    // A misspelt name in the want list would match no column and its value would never be
    // compared, so unknown names stop the test here.
    for (const Want& w : c.want) ASSERT_GE(c.table->ColumnIndex(w.column), 0) << w.column;
    for (size_t i = 0; i < row.size(); ++i) {
      const std::string& column = c.table->columns()[i];
      auto listed = std::find_if(c.want.begin(), c.want.end(), [&](const Want& w) { return column == w.column; });
      const db::DbValue want = listed != c.want.end() ? listed->value : empty_of(c.table->def().columns[i]);
      EXPECT_TRUE(row[i].value == want) << column << ": " << db::DescribeValue(row[i].value) << ", want "
                                        << db::DescribeValue(want);
      EXPECT_FALSE(row[i].secret) << column;
    }
    // A text one character longer than its column, in each text column with a length: refused by name.
    const google::protobuf::Descriptor* d = c.record->GetDescriptor();
    for (const db::Column& column : c.table->def().columns) {
      const google::protobuf::FieldDescriptor* f = d->FindFieldByName(column.name);
      // Skips columns that have no field of the same name and those without a length limit, such
      // as long texts.
      if (f == nullptr || column.type != db::ColumnType::kVarchar) continue;
      // New() makes an empty record of the same concrete type behind the base pointer. Working on
      // a copy keeps each column's check independent: only one text is too long at a time, so the
      // error must name that column.
      std::unique_ptr<google::protobuf::Message> bad(c.record->New());
      bad->CopyFrom(*c.record);
      // One past the limit, the smallest length that must be refused: a column of 255 characters
      // gets 256.
      bad->GetReflection()->SetString(bad.get(), f, std::string(static_cast<size_t>(column.length) + 1, 'x'));
      db::Params out;
      const Status refused = c.table->AppendRow(*bad, out);
      EXPECT_EQ(refused.code(), StatusCode::kInvalidArgument) << column.name;
      EXPECT_EQ(refused.message(), column.name + " longer than " + std::to_string(column.length) + " characters");
    }
  }
}

// A row written over the arguments of other rows (a buffer used for chunk after chunk): every value is the one
// the row alone gives, none is secret, and the arguments before it are left as they were. Each table's record,
// with every field set and with none, over two rows of each other table's record (texts where numbers go and
// the other way round, secret values), at the buffer's start, after the first of those rows, and at its end.
TEST(RecordTableTest, RowsWrittenOverOtherArgumentsBindWhatReflectionBinds) {
  // Each entry serves twice below, once as the rows already in the buffer and once as the row
  // written over them.
  struct Case {
    const RecordTable* table;
    std::unique_ptr<google::protobuf::Message> record;
  };
  std::vector<Case> cases;
  // The first pass adds five records and fills them; the second adds five left empty.
  // SetEveryField runs only in the first pass, when the list holds just those five, so the later
  // ones stay unset. The result is 10 cases, hence 100 pairs and 300 writes.
  for (bool set : {true, false}) {
    cases.push_back({&CashTable(), std::make_unique<Cash>()});
    cases.push_back({&PositionTable(), std::make_unique<Position>()});
    cases.push_back({&OrderTable(), std::make_unique<Order>()});
    cases.push_back({&ExecRptTable(), std::make_unique<ExecRpt>()});
    cases.push_back({&AlgoOrderTable(), std::make_unique<AlgoOrder>()});
    if (set) {
      for (Case& c : cases) SetEveryField(*c.record);
    }
  }
  for (const Case& under : cases) {
    for (const Case& row : cases) {
      SCOPED_TRACE(under.table->name() + " under " + row.table->name());
      db::Params first;
      ASSERT_TRUE(under.table->AppendRow(*under.record, first).ok());
      db::Params want;
      // AppendRow into an empty list gives the reference values, against which WriteRow's result
      // is measured.
      ASSERT_TRUE(row.table->AppendRow(*row.record, want).ok());
      // With a first row of 10 values the buffer holds 20, and the offsets are 0, 10 and 20. The
      // last one is the end of the buffer, so there WriteRow has to add all its arguments rather
      // than replace any.
      for (size_t at : {size_t{0}, first.size(), 2 * first.size()}) {
        db::Params buffer = first;
        ASSERT_TRUE(under.table->AppendRow(*under.record, buffer).ok());
        // Marks every second argument secret, so a flag left over from the earlier row would show
        // in the new one.
        for (size_t i = 0; i < buffer.size(); i += 2) buffer[i].secret = true;
        const db::Params before = buffer;
        ASSERT_TRUE(row.table->WriteRow(*row.record, buffer, at).ok());
        // The buffer may be longer than the row needs: a short row written at 0 leaves old
        // arguments behind it. Those after the row are not compared, only those before it.
        ASSERT_GE(buffer.size(), at + want.size());
        for (size_t i = 0; i < want.size(); ++i) {
          EXPECT_TRUE(buffer[at + i].value == want[i].value) << at << " " << row.table->columns()[i];
          EXPECT_FALSE(buffer[at + i].secret) << at << " " << row.table->columns()[i];
        }
        for (size_t i = 0; i < at; ++i) {
          EXPECT_TRUE(buffer[i].value == before[i].value && buffer[i].secret == before[i].secret) << at << " " << i;
        }
      }
    }
  }
}

// Compares names in order as well as in number, since the order of TradeGwTables() is the order of
// synchronisation.
TEST_P(TradeGwStoreTest, SyncCreatesSevenTablesAndASecondSyncChangesNothing) {
  const auto tables = TradeGwTables();
  std::vector<std::string> names;
  for (const auto& t : tables) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{"account", "account_cash", "account_position", "account_order",
                                             "account_execrpt", "algo_order", "account_credential"}));
  for (const auto& t : tables) {
    auto inspected = db::InspectTable(engine(), t.name);
    ASSERT_TRUE(inspected.ok());
    EXPECT_TRUE(inspected->exists) << t.name;
  }
  auto order = db::InspectTable(engine(), "account_order");
  ASSERT_TRUE(order.ok());
  std::set<std::string> indexes;
  for (const auto& i : order->indexes) indexes.insert(i.name);
  EXPECT_EQ(indexes, (std::set<std::string>{"IDX_account_order_account_id", "IDX_account_order_filled_volume",
                                            "IDX_account_order_created_at"}));
  auto again = db::SyncTables(engine(), tables, Logger());
  ASSERT_TRUE(again.ok()) << again.status().message();
  // The message is built only when the expectation fails, that is when there is a first statement,
  // so front() is not called on an empty list.
  EXPECT_TRUE(again->statements.empty()) << again->statements.front();
}

// The differencer compares whole messages, so a field that is lost, altered or wrongly filled in
// fails the test without being named here.
TEST_P(TradeGwStoreTest, ConnectionsRoundTripAndBelongToTheirOwner) {
  const AccountConnection a1 = Connection("A1");
  ASSERT_TRUE(store_->AddAccountConnection("u1", a1).ok());
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A2")).ok());
  ASSERT_TRUE(store_->AddAccountConnection("u2", Connection("B1")).ok());

  // Every field comes back; updated_at is the time of the insert, created_at the record's own.
  AccountConnection want = a1;
  *want.mutable_account()->mutable_updated_at() = Ts(kStart);
  AccountConnection got = Stored("u1", "A1");
  EXPECT_TRUE(MessageDifferencer::Equals(got, want)) << got.DebugString() << "\nwant\n" << want.DebugString();

  // An empty id list means all of the user's accounts, not none. Ids that belong to someone else
  // or to nobody drop out silently, so {A2, B1, none} asked by u1 gives just A2.
  struct Case {
    std::string user;
    std::vector<std::string> ids;
    std::set<std::string> want;
  } cases[] = {
      {"u1", {}, {"A1", "A2"}}, {"u1", {"A2", "B1", "none"}, {"A2"}},
      {"u1", {"B1"}, {}},  // another user's account is not listed
      {"u2", {}, {"B1"}},       {"u3", {}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ids(c.user, c.ids), c.want) << c.user << " " << c.ids.size();

  auto owners = store_->GetAllAccountUserMap();
  ASSERT_TRUE(owners.ok());
  EXPECT_EQ(*owners, (std::map<std::string, std::string>{{"A1", "u1"}, {"A2", "u1"}, {"B1", "u2"}}));
  auto all = store_->GetAllAccounts();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 3u);
}

// The single flush at the end is the proof for all refusals at once: had any refused add queued a
// cash row, more than one row would be written.
TEST_P(TradeGwStoreTest, AddRefusesDuplicatesAndUnsafeIdsWithoutQueueingCash) {
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A1")).ok());
  // The same id for another user fails on the key; no second cash row is queued.
  Status dup = store_->AddAccountConnection("u2", Connection("A1"));
  EXPECT_FALSE(dup.ok());
  EXPECT_EQ(Ids("u2"), std::set<std::string>{});

  // The NUL case passes its length of 3, because a plain literal would end at the NUL and become
  // the valid id "a". The last id has no forbidden character and is refused for its 256 characters
  // alone.
  for (const std::string& id :
       std::vector<std::string>{"a/b", "a+b", "a#b", "a..b", std::string("a\0b", 3), std::string(256, 'x')}) {
    Status s = store_->AddAccountConnection("u1", Connection(id));
    EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << id << ": " << s.message();
  }
  AccountConnection no_account;
  EXPECT_EQ(store_->AddAccountConnection("u1", no_account).code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(store_->SetAccountConnection("u1", no_account).code(), StatusCode::kInvalidArgument);

  // Flush() is called directly, so the count does not depend on when the writer thread runs.
  const FlushReport flushed = cache_->Flush();
  EXPECT_EQ(flushed.written, 1);
  EXPECT_EQ(Count("account_cash"), 1);
  EXPECT_EQ(Count("account"), 1);
}

TEST_P(TradeGwStoreTest, CashRowAppearsWithTheFlushAfterAnAdd) {
  AccountConnection c = Connection("A1");
  // Without a creation time of its own the record takes the time of the insert, which the cash row
  // must then carry too.
  c.mutable_account()->clear_created_at();
  ASSERT_TRUE(store_->AddAccountConnection("u1", c).ok());
  EXPECT_EQ(Count("account_cash"), 0);
  clock_.AdvanceBy(std::chrono::seconds(1));
  // Advancing the clock makes the flush due, but it runs on the writer's own thread in real time.
  // The loop polls every 5 ms for at most 2000 rounds, about 10 seconds, and the assertion after
  // it reports a flush that never came.
  for (int i = 0; i < 2000 && cache_->flush_count() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_GE(cache_->flush_count(), 1);
  auto cashes = store_->GetAllCashes();
  ASSERT_TRUE(cashes.ok()) << cashes.status().message();
  ASSERT_EQ(cashes->size(), 1u);
  Cash want;
  want.set_account_id("A1");
  *want.mutable_created_at() = Ts(kStart);  // the insert's time, as the account row holds it
  EXPECT_TRUE(MessageDifferencer::Equals(cashes->front(), want)) << cashes->front().DebugString();
}

TEST_P(TradeGwStoreTest, SetKeepsEveryValueItLeavesEmpty) {
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A1")).ok());
  const AccountConnection before = Stored("u1", "A1");
  // Moves the time on so that updated_at after the change differs from the value written by the
  // insert.
  clock_.AdvanceBy(std::chrono::seconds(90));

  AccountConnection change;
  change.mutable_account()->set_account_id("A1");
  change.mutable_account()->set_title("new title");
  *change.mutable_account()->mutable_created_at() = Ts(kStart + std::chrono::hours(5));  // never stored
  // The change holds only an id, a title and a created_at. The expected record is therefore the
  // stored one with the new title and updated_at 90 seconds on; anything else that moved is an
  // error.
  ASSERT_TRUE(store_->SetAccountConnection("u1", change).ok());
  AccountConnection want = before;
  want.mutable_account()->set_title("new title");
  *want.mutable_account()->mutable_updated_at() = Ts(kStart + std::chrono::seconds(90));
  EXPECT_TRUE(MessageDifferencer::Equals(Stored("u1", "A1"), want)) << Stored("u1", "A1").DebugString();

  // Lists, maps and numbers replace when given.
  AccountConnection lists;
  lists.mutable_account()->set_account_id("A1");
  lists.mutable_account()->add_exchanges("CZCE");
  lists.set_conn_type(1);
  (*lists.mutable_conn_properties())["x"].set_key("x");
  ASSERT_TRUE(store_->SetAccountConnection("u1", lists).ok());
  const AccountConnection after = Stored("u1", "A1");
  // Lists and maps are replaced whole, not merged: SHFE and DCE give way to CZCE, and the
  // broker_id property is gone once "x" is stored.
  EXPECT_EQ(after.account().exchanges_size(), 1);
  EXPECT_EQ(after.conn_type(), 1);
  EXPECT_EQ(after.conn_properties().size(), 1u);
  EXPECT_EQ(after.account().title(), "new title");
  EXPECT_EQ(after.channel_id(), "ctp-sim");

  // Another user's change of this account, or a change of an id without a row, changes nothing.
  AccountConnection foreign = change;
  foreign.mutable_account()->set_title("hijack");
  // An update that matches no row is a success, so the result does not tell the caller that
  // nothing changed; the stored title has to be read to know.
  EXPECT_TRUE(store_->SetAccountConnection("u2", foreign).ok());
  foreign.mutable_account()->set_account_id("nobody");
  EXPECT_TRUE(store_->SetAccountConnection("u1", foreign).ok());
  EXPECT_EQ(Stored("u1", "A1").account().title(), "new title");
  EXPECT_EQ(Count("account"), 1);
}

TEST_P(TradeGwStoreTest, DeleteRemovesOnlyTheOwnersAccountsWithTheirRows) {
  // The first element spells out std::pair because the type of the list is deduced from it; the
  // bare braces after it then convert to the same type.
  for (const auto& [user, id] : {std::pair{"u1", "A1"}, {"u1", "A2"}, {"u2", "B1"}}) {
    ASSERT_TRUE(store_->AddAccountConnection(user, Connection(id)).ok());
    ASSERT_TRUE(store_->SetAccountCredentail(id, std::string("secret-") + id).ok());
    Position p;
    p.set_account_id(id);
    p.set_symbol("SHFE.rb2405");
    p.set_side(1);
    p.set_volume(3);
    store_->SetPosition(p);
    Order o;
    o.set_account_id(id);
    o.set_cl_ord_id(std::string("o-") + id);
    store_->SetOrder(o);
    ExecRpt e;
    e.set_account_id(id);
    e.set_exec_id(std::string("e-") + id);
    store_->SetExecRpt(e);
    ::core::api::AlgoOrder a;
    a.set_account_id(id);
    a.set_cl_ord_id(std::string("a-") + id);
    store_->SetAlgoOrder(a);
  }
  cache_->Flush();
  const std::vector<std::string> tables{"account",         "account_cash", "account_position",  "account_order",
                                        "account_execrpt", "algo_order",   "account_credential"};
  // Each table must hold a row for A1 before the delete, or a count of 0 afterwards would prove
  // nothing. The cash row comes from adding the account, the rest from the calls in the loop.
  for (const auto& t : tables) ASSERT_EQ(Count(t, "A1"), 1) << t;

  // A1 is u1's, B1 is u2's: only A1 goes, with all its rows.
  ASSERT_TRUE(store_->DelAccountConnections("u1", {"A1", "B1", "none"}).ok());
  for (const auto& t : tables) {
    EXPECT_EQ(Count(t, "A1"), 0) << t;
    EXPECT_EQ(Count(t, "A2"), 1) << t;
    EXPECT_EQ(Count(t, "B1"), 1) << t;
  }
  // Nothing owned, or no ids: nothing happens.
  EXPECT_TRUE(store_->DelAccountConnections("u1", {"B1"}).ok());
  EXPECT_TRUE(store_->DelAccountConnections("u1", {}).ok());
  // A2 and B1 remain, so neither a foreign id nor an empty list removed anything. In particular,
  // an empty list does not mean all accounts here, as it does when reading.
  EXPECT_EQ(Count("account"), 2);
}

// The clock is not moved before the delete, so no timed flush falls due and both records are still
// queued when the account goes.
TEST_P(TradeGwStoreTest, DeleteQueuedStateIsNotWrittenBack) {
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A1")).ok());  // its cash row is queued
  Order o;
  o.set_account_id("A1");
  o.set_cl_ord_id("o1");
  store_->SetOrder(o);
  ASSERT_TRUE(store_->DelAccountConnections("u1", {"A1"}).ok());
  cache_->Flush();
  EXPECT_EQ(Count("account_cash"), 0);
  EXPECT_EQ(Count("account_order"), 0);
}

TEST_P(TradeGwStoreTest, DeleteThatFailsHalfWayLeavesEveryRowAndAnswersTheError) {
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A1")).ok());
  ASSERT_TRUE(store_->SetAccountCredentail("A1", "secret").ok());
  cache_->Flush();
  // The execution-report table goes missing: the fourth delete fails after three have run.
  ASSERT_TRUE(engine().Exec("DROP TABLE " + engine().Quote("account_execrpt")).ok());
  Status s = store_->DelAccountConnections("u1", {"A1"});
  EXPECT_FALSE(s.ok());
  // The database's own error comes back with the name of the missing table, which shows that it
  // was this delete that failed and not an earlier step.
  EXPECT_NE(s.message().find("account_execrpt"), std::string::npos) << s.message();
  EXPECT_EQ(Count("account", "A1"), 1);
  EXPECT_EQ(Count("account_cash", "A1"), 1);
  EXPECT_EQ(Count("account_credential", "A1"), 1);
}

TEST_P(TradeGwStoreTest, DeleteTakesOtherStoresRowsInItsTransaction) {
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A1")).ok());
  ASSERT_TRUE(store_->AddAccountConnection("u2", Connection("B1")).ok());
  cache_->Flush();
  // Another store's rows: given the deleted ids only, on the delete's own transaction; its error undoes it all.
  std::vector<std::string> seen;
  // Records the ids it was given before failing, so one call shows both what the callback receives
  // and that its error undoes the delete.
  const auto failing = [&seen](db::Executor&, const std::vector<std::string>& deleted) {
    seen = deleted;
    return Status::IoError("the other store failed");
  };
  EXPECT_EQ(store_->DelAccountConnections("u1", {"A1", "B1"}, failing).message(), "the other store failed");
  EXPECT_EQ(seen, std::vector<std::string>{"A1"});
  EXPECT_EQ(Count("account", "A1"), 1);
  EXPECT_EQ(Count("account_cash", "A1"), 1);
  // Must query through tx: the delete is not committed yet, so only the transaction itself is sure
  // to see the row gone.
  const auto passing = [](db::Executor& tx, const std::vector<std::string>&) -> Status {
    // Inside the transaction the account's row is gone already.
    auto rows = tx.Query("SELECT 1 FROM " + tx.Quote("account") + " WHERE " + tx.Quote("account_id") + "=?", {"A1"});
    if (!rows.ok()) return rows.status();
    return rows->empty() ? Status() : Status::Internal("account row still there");
  };
  EXPECT_TRUE(store_->DelAccountConnections("u1", {"A1"}, passing).ok());
  EXPECT_EQ(Count("account", "A1"), 0);
  // No owned id: the other store is not asked.
  seen.clear();
  // Passes the failing callback again: an OK answer together with an empty seen means that it did
  // not run.
  EXPECT_TRUE(store_->DelAccountConnections("u1", {"B1"}, failing).ok());
  EXPECT_TRUE(seen.empty());
}

TEST_P(TradeGwStoreTest, DeleteJoinsTheCallersTransaction) {
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A1")).ok());
  ASSERT_TRUE(store_->AddAccountConnection("u1", Connection("A2")).ok());
  // A flush pending on the writer meanwhile must neither block the transaction nor be blocked for good.
  clock_.AdvanceBy(std::chrono::seconds(1));
  // The caller's transaction fails after the delete: the delete is undone with it.
  Status s = engine().InTransaction([&](db::Executor& tx) -> Status {
    // A store over the transaction's executor runs its delete inside the caller's transaction, so
    // the caller's later error undoes it. It still uses the shared cache, which no rollback
    // restores.
    DBModel in_tx(tx, *cache_, clock_, Logger());
    Status d = in_tx.DelAccountConnections("u1", {"A1"});
    if (!d.ok()) return d;
    return Status::Internal("a later step of the caller failed");
  });
  EXPECT_EQ(s.message(), "a later step of the caller failed");
  EXPECT_EQ(Count("account", "A1"), 1);
  ASSERT_TRUE(engine()
                  .InTransaction([&](db::Executor& tx) -> Status {
                    return DBModel(tx, *cache_, clock_, Logger()).DelAccountConnections("u1", {"A2"});
                  })
                  .ok());
  EXPECT_EQ(Count("account", "A2"), 0);
  cache_->Flush();
  // A2's cash row was either flushed before the delete and removed with it, or discarded from the
  // queue; both end at 0. A1's cash is not counted, since the rolled-back delete may have dropped
  // it from the queue.
  EXPECT_EQ(Count("account_cash", "A2"), 0);
}

// A missing credential reads as empty text with an OK status, both before the first set and after
// the delete, so callers must test for the empty text rather than for an error.
TEST_P(TradeGwStoreTest, CredentialsAreOneRowPerAccount) {
  auto none = store_->GetAccountCredential("A1");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, "");
  ASSERT_TRUE(store_->SetAccountCredentail("A1", "first").ok());
  ASSERT_TRUE(store_->SetAccountCredentail("A1", "second").ok());
  ASSERT_TRUE(store_->SetAccountCredentail("A2", "other").ok());
  EXPECT_EQ(Count("account_credential", "A1"), 1);
  EXPECT_EQ(*store_->GetAccountCredential("A1"), "second");
  EXPECT_EQ(*store_->GetAllAccountCredential(),
            (std::map<std::string, std::string>{{"A1", "second"}, {"A2", "other"}}));
  ASSERT_TRUE(store_->DelAccountCredentail("A1").ok());
  ASSERT_TRUE(store_->DelAccountCredentail("A1").ok());  // nothing left: still fine
  EXPECT_EQ(*store_->GetAccountCredential("A1"), "");
  EXPECT_EQ(store_->SetAccountCredentail("A1", std::string(256, 'c')).code(), StatusCode::kInvalidArgument);
}

// The TEST_P cases above run only through this instantiation. The RecordTableTest cases are plain
// tests and do not depend on it.
YV_INSTANTIATE_DATABASE_TEST(TradeGwStoreTest);

}  // namespace
}  // namespace yv::tradegw
