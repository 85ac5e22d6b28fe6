/*
 * Stores and reads accounts, credentials and trading records through RecordTable bindings. Readers
 * build a select from a list of column indexes and pass the same list to the code that fills the
 * records, so a row's value v belongs to columns[v]. An account row is split over two records, the
 * account and the connection around it, which are bound to one table definition. Order and
 * execution-report readers share ReadRange, which turns a Filter into columns, a created_at range
 * and extra conditions. Adding or deleting an account also updates the write-behind cache, and
 * deletion takes the transaction before the cache's exclusion.
 */
#include "platform/tradegw/model/tradegw_store.h"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "platform/core/db/delete_rows.h"
#include "platform/core/db/sql_text.h"
#include "platform/core/db/statement.h"
#include "platform/core/util/lenient_time.h"
#include "platform/core/util/text.h"

namespace yv::tradegw {

namespace {

using ::core::api::Account;
using ::core::api::AccountConnection;
using ::core::api::AlgoOrder;
using ::core::api::Cash;
using ::core::api::ExecRpt;
using ::core::api::Filter;
using ::core::api::Order;
using ::core::api::Position;

// The account table seen through the connection record: channel_id, conn_addr, conn_properties, conn_type.
const RecordTable& ConnectionView() {
  // Built once, on first use, from the same definition as AccountTable(), so index i names the
  // same column in both. The code below switches between the two tables with one index and depends
  // on that.
  static const RecordTable view(AccountTable().def(), AccountConnection::descriptor());
  return view;
}

// Rounds towards the earlier second, so 10:00:00.9 becomes 10:00:00.
db::DbTime Seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

google::protobuf::Timestamp ToTimestamp(db::DbTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.time_since_epoch().count());
  return ts;
}

// SELECT <columns> FROM <table>.
db::Statement SelectFrom(const db::Executor& db, const RecordTable& table, const std::vector<size_t>& columns) {
  // Names are listed in the order of `columns`, which fixes the position of each value in the rows
  // read back. They come from the table itself, never from a caller's text.
  std::vector<std::string> names;
  names.reserve(columns.size());
  for (size_t i : columns) names.push_back(table.columns()[i]);
  return db::Select(db.dialect(), table.name(), names);
}

// The rows of a two-column read as a map from the first column to the second.
Result<std::map<std::string, std::string>> PairMap(const Result<db::Rows>& rows) {
  if (!rows.ok()) return rows.status();
  std::map<std::string, std::string> out;
  // If the first column repeats, the last row read wins.
  for (const db::Row& row : *rows) out[row.String(0)] = row.String(1);
  return out;
}

std::vector<size_t> AllColumns(const RecordTable& table) {
  std::vector<size_t> out;
  for (size_t i = 0; i < table.columns().size(); ++i) out.push_back(i);
  return out;
}

// Reads rows of `table` (selected `columns`) into records of type T.
template <typename T>
Result<std::vector<T>> ReadRecords(const RecordTable& table, const std::vector<size_t>& columns,
                                   const Result<db::Rows>& rows) {
  if (!rows.ok()) return rows.status();
  std::vector<T> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    T& record = out.emplace_back();
    for (size_t v = 0; v < columns.size(); ++v) {
      Status s = table.ReadValue(row, v, columns[v], &record);
      if (!s.ok()) return s;
    }
  }
  return out;
}

// The columns of the account table without user_id, in order, and the connection read from such a row.
std::vector<size_t> ConnectionColumns() {
  std::vector<size_t> out;
  for (size_t i = 0; i < AccountTable().columns().size(); ++i) {
    if (AccountTable().columns()[i] != "user_id") out.push_back(i);
  }
  return out;
}

// The rows must come from a select over ConnectionColumns(), because values are matched by
// position in that list.
Result<std::vector<AccountConnection>> ReadConnections(const Result<db::Rows>& rows) {
  if (!rows.ok()) return rows.status();
  const std::vector<size_t> columns = ConnectionColumns();
  std::vector<AccountConnection> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    AccountConnection& c = out.emplace_back();
    for (size_t v = 0; v < columns.size(); ++v) {
      const size_t col = columns[v];
      // A column that names a field of the account goes there; the rest are tried on the
      // connection. A name present in both records would go to the account, and a column known to
      // neither is skipped by ReadValue.
      Status s = AccountTable().field(col) != nullptr ? AccountTable().ReadValue(row, v, col, c.mutable_account())
                                                      : ConnectionView().ReadValue(row, v, col, &c);
      if (!s.ok()) return s;
    }
  }
  return out;
}

// The day [start, end] around `now` in UTC, whole seconds.
std::pair<db::DbTime, db::DbTime> UtcDay(TimePoint now) {
  // For 14:30 on a day this gives 00:00:00 to 23:59:59 of that day. Both ends belong to the range,
  // hence the second taken off.
  const db::DbTime start = std::chrono::floor<std::chrono::days>(now);
  return {start, start + std::chrono::days(1) - std::chrono::seconds(1)};
}

// The created_at range of the order and execution-report readers.
std::pair<db::DbTime, db::DbTime> DateRange(const Filter& filter, TimePoint now) {
  // Both dates are needed: if either is missing or unreadable, the other is ignored too and the
  // range is the current UTC day. Times without a zone are read as UTC.
  const auto from = ParseLenientTime(filter.fromdate(), ZonelessAs::kUtc);
  const auto to = ParseLenientTime(filter.todate(), ZonelessAs::kUtc);
  if (!from || !to) return UtcDay(now);
  db::DbTime end = std::chrono::floor<std::chrono::seconds>(*to);
  // An end given as a bare date covers that whole day: 2024-03-05 becomes 2024-03-05 23:59:59.
  if (IsDateOnly(filter.todate())) end += std::chrono::days(1) - std::chrono::seconds(1);
  // The start is rounded up and the end down, so no whole second outside the requested range gets
  // in: 10:00:00.5 to 10:00:05.9 becomes 10:00:01 to 10:00:05.
  return {std::chrono::ceil<std::chrono::seconds>(*from), end};
}

// --- The `filter` text of GetExecRpts: conditions on columns joined by "and", values bound. ---------------

struct Condition {
  // An exact column name of the table, checked by ParseFilterText before it is stored.
  std::string column;
  // One of <=, >=, !=, =, < and >; the parser rewrites <> to !=.
  std::string op;
  db::Param value;
};

Status BadFilter(std::string_view text, std::string_view why) {
  return Status::InvalidArgument("invalid filter: " + std::string(why) + " in \"" + std::string(text) + "\"");
}

// Reads column, operator and value in turn until the text ends after a value. The text `qty >= 100
// and side = 'buy'`, given those columns, yields (qty, >=, 100) and (side, =, buy). Blank text is
// an error here, so ReadRange does not call this for it, and a trailing "and" fails because a
// column name must follow.
Result<std::vector<Condition>> ParseFilterText(const RecordTable& table, std::string_view text) {
  std::vector<Condition> out;
  size_t pos = 0;
  const auto skip_space = [&] {
    while (pos < text.size() && std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
  };
  while (true) {
    skip_space();
    const size_t name_start = pos;
    while (pos < text.size() && (std::isalnum(static_cast<unsigned char>(text[pos])) || text[pos] == '_')) ++pos;
    const std::string column(text.substr(name_start, pos - name_start));
    if (column.empty()) return BadFilter(text, "a column name expected");
    if (table.ColumnIndex(column) < 0) return BadFilter(text, "unknown column " + column);
    skip_space();
    std::string op;
    // The two-character operators come first, as the first match is taken: with "<" ahead, "<=5"
    // would be split into "<" and the value "=5".
    for (const char* candidate : {"<=", ">=", "!=", "<>", "=", "<", ">"}) {
      if (text.substr(pos).starts_with(candidate)) {
        op = candidate;
        pos += op.size();
        break;
      }
    }
    if (op.empty()) return BadFilter(text, "an operator expected after " + column);
    if (op == "<>") op = "!=";
    skip_space();
    if (pos >= text.size()) return BadFilter(text, "a value expected after " + column + " " + op);
    db::Param value;
    if (text[pos] == '\'' || text[pos] == '"') {
      const char quote = text[pos++];
      std::string s;
      while (true) {
        if (pos >= text.size()) return BadFilter(text, "unterminated text");
        if (text[pos] == quote) {
          // A doubled quote stands for one quote inside the text, so 'it''s' reads as it's. The
          // other kind of quote is an ordinary character.
          if (pos + 1 < text.size() && text[pos + 1] == quote) {
            s += quote;
            pos += 2;
            continue;
          }
          ++pos;
          break;
        }
        s += text[pos++];
      }
      value = db::Param(std::move(s));
    } else {
      // An unquoted value runs to the next blank, so "5and" is one token and is refused as a
      // number.
      const size_t start = pos;
      while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      const std::string token(text.substr(start, pos - start));
      size_t used = 0;
      bool is_number = false;
      try {
        // A token with a point or an exponent is read as a double and others as a 64-bit integer:
        // 7 stays an integer, 1e3 becomes 1000.0. `used` must cover the whole token, because stoll
        // reads "12abc" as 12 and stops after 2 characters.
        if (token.find_first_of(".eE") == std::string::npos) {
          const long long v = std::stoll(token, &used);
          is_number = used == token.size();
          if (is_number) value = db::Param(v);
        } else {
          const double v = std::stod(token, &used);
          is_number = used == token.size() && std::isfinite(v);
          if (is_number) value = db::Param(v);
        }
      } catch (const std::exception&) {
        is_number = false;
      }
      if (!is_number) return BadFilter(text, "a number or a quoted text expected, not " + token);
    }
    out.push_back({column, op, std::move(value)});
    skip_space();
    if (pos >= text.size()) return out;
    // "and" counts in either case, but only as a whole word: a blank or the end of the text must
    // follow, so "android" is refused.
    if (text.size() - pos < 3 || !EqualsIgnoreCase(text.substr(pos, 3), "and") ||
        (pos + 3 < text.size() && !std::isspace(static_cast<unsigned char>(text[pos + 3])))) {
      return BadFilter(text, "\"and\" expected");
    }
    pos += 3;
  }
}

}  // namespace

DBModel::DBModel(db::Executor& db, WriteBehindCache& cache, Clock& clock, Logger logger)
    : db_(db), cache_(cache), clock_(clock), log_(std::move(logger)) {}

// --- Account connections ---------------------------------------------------------------------------------

Status DBModel::AddAccountConnection(std::string_view user_id, const AccountConnection& connection) {
  if (!connection.has_account()) return Status::InvalidArgument("account connection without an account");
  const Account& account = connection.account();
  if (account.account_id().empty()) return Status::InvalidArgument("account connection without an account id");
  if (!IsSafeIdLevel(account.account_id())) {
    return Status::InvalidArgument("invalid account id: " + Quote(account.account_id()));
  }
  const RecordTable& table = AccountTable();
  const db::DbTime now = Seconds(clock_.Now());
  const db::DbTime created =
      account.has_created_at() ? db::DbTime(std::chrono::seconds(account.created_at().seconds())) : now;
  db::Params args;
  // Builds one argument per column in table order, the order in which InsertSql gets the names.
  // The columns tested by name come before the field lookup, so updated_at and user_id are set
  // from the clock and the caller whatever the account record holds.
  for (size_t i = 0; i < table.columns().size(); ++i) {
    const std::string& column = table.columns()[i];
    Status s;
    if (column == "created_at") {
      args.emplace_back(created);
    } else if (column == "updated_at") {
      args.emplace_back(now);
    } else if (column == "user_id") {
      s = db::CheckFits(table.def().columns[i], user_id);
      args.emplace_back(user_id);
    } else if (table.field(i) != nullptr) {
      s = table.AppendValue(account, i, args);
    } else {
      s = ConnectionView().AppendValue(connection, i, args);
    }
    // Catches the failure of whichever branch ran. The user_id branch appends before this test,
    // which does no harm because `args` is dropped on return.
    if (!s.ok()) return s;
  }
  Result<int64_t> r = db_.Exec(db::InsertSql(db_.dialect(), table.name(), table.columns(), 1), args);
  if (!r.ok()) return r.status();
  // Only after the insert has succeeded does the cache get a cash record for the account, so a
  // refused insert leaves none behind. It carries just the account id and the creation time
  // written to the row.
  Cash cash;
  cash.set_account_id(account.account_id());
  *cash.mutable_created_at() = ToTimestamp(created);
  cache_.SetCash(std::move(cash));
  return Status::Ok();
}

Result<std::vector<AccountConnection>> DBModel::GetAccountConnections(
    std::string_view user_id, const std::vector<std::string>& account_ids) const {
  // The user condition is applied even when ids are given, so an id that belongs to another user
  // yields no row. An empty id list means all of the user's connections.
  db::Statement select = SelectFrom(db_, AccountTable(), ConnectionColumns()).Where("user_id", user_id);
  if (!account_ids.empty()) select.WhereIn("account_id", account_ids);
  Result<std::vector<AccountConnection>> out = ReadConnections(select.Query(db_));
  if (!out.ok()) log_.Error("db error", {ErrorField(out.status())});
  return out;
}

Status DBModel::SetAccountConnection(std::string_view user_id, const AccountConnection& connection) {
  if (!connection.has_account()) return Status::InvalidArgument("account connection without an account");
  const Account& account = connection.account();
  const RecordTable& table = AccountTable();
  db::Statement update = db::Update(db_.dialect(), table.name());
  for (size_t i = 0; i < table.columns().size(); ++i) {
    const std::string& column = table.columns()[i];
    // The keys identify the row and created_at stays as first written; updated_at is set from the
    // clock after the loop.
    if (column == "account_id" || column == "created_at" || column == "updated_at" || column == "user_id") continue;
    const bool on_account = table.field(i) != nullptr;
    const bool empty = on_account ? table.IsEmpty(account, i) : ConnectionView().IsEmpty(connection, i);
    // Empty values are skipped and the stored ones stay, so this is a partial update: a number
    // cannot be set back to 0 or a text to empty through it.
    if (empty) continue;
    db::Params value;
    Status s = on_account ? table.AppendValue(account, i, value) : ConnectionView().AppendValue(connection, i, value);
    if (!s.ok()) return s;
    update.Set(column, std::move(value.front()));
  }
  // Set unconditionally, so the statement has a column to set even if the loop found nothing but
  // empty values.
  Status s = update.Set("updated_at", Seconds(clock_.Now()))
                 .Where("user_id", user_id)
                 .Where("account_id", account.account_id())
                 .Run(db_);
  if (!s.ok()) log_.Error("db error", {ErrorField(s)});
  return s;
}

Status DBModel::DelAccountConnections(std::string_view user_id, const std::vector<std::string>& account_ids,
                                      const AlsoDelete& also) {
  if (account_ids.empty()) return Status::Ok();
  // The transaction first, then the cache's exclusion: the order every flush takes them in.
  Status s = db_.InTransaction([&](db::Executor& tx) -> Status {
    return cache_.RunExclusive([&](std::set<std::string>& discard) -> Status {
      // Narrows the request to accounts this user owns. The dependent tables are cleared by
      // account id alone, so the deletes below must use `owned` and never the ids as passed in.
      Result<std::vector<std::string>> owned =
          db::Select(tx.dialect(), "account", std::vector<std::string>{"account_id"})
              .Where("user_id", user_id)
              .WhereIn("account_id", account_ids)
              .Read<std::string>(tx, [](const db::Row& row) { return row.String(0); });
      if (!owned.ok()) return owned.status();
      // Ids that are unknown or belong to someone else are not an error; if none is left, nothing
      // is deleted and `also` is not called.
      if (owned->empty()) return Status::Ok();
      Status del = db::Delete(tx.dialect(), "account").Where("user_id", user_id).WhereIn("account_id", *owned).Run(tx);
      if (!del.ok()) return del;
      const std::vector<std::string> dependent{"account_cash",    "account_position", "account_order",
                                               "account_execrpt", "algo_order",       "account_credential"};
      if (Status s = db::DeleteRowsWhereIn(tx, dependent, "account_id", *owned); !s.ok()) return s;
      // The optional callback works on the same transaction and gets the owned ids only. Its error
      // ends the work just as a failed delete does.
      if (also) {
        if (Status s = also(tx, *owned); !s.ok()) return s;
      }
      // Filled last, once the deletes and the callback have succeeded, so a failure on the way
      // hands the cache no ids to discard.
      discard.insert(owned->begin(), owned->end());
      return Status::Ok();
    });
  });
  if (!s.ok()) log_.Error("db error", {ErrorField(s)});
  return s;
}

// --- Credentials -----------------------------------------------------------------------------------------

Status DBModel::SetAccountCredentail(std::string_view account_id, std::string_view credential) {
  const db::TableDef& table = CredentialTable();
  // Columns are addressed by position: the account id must be column 0 and the credential column 1
  // of the table. The insert below lists its values in that same order.
  Status s = db::CheckFits(table.columns[0], account_id);
  if (s.ok()) s = db::CheckFits(table.columns[1], credential);
  if (!s.ok()) return s;
  // Replaces the credential by deleting the old row and inserting a new one. The two run in one
  // transaction, so that a failed insert does not go with a completed delete.
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    if (Status d = db::Delete(tx.dialect(), table.name).Where("account_id", account_id).Run(tx); !d.ok()) return d;
    return db::InsertRows(tx, table.name, table.ColumnNames(), {account_id, db::SecretParam(credential)});
  });
}

Result<std::string> DBModel::GetAccountCredential(std::string_view account_id) const {
  Result<db::Rows> rows = db::Select(db_.dialect(), CredentialTable().name, std::vector<std::string>{"credential"})
                              .Where("account_id", account_id)
                              .Query(db_);
  if (!rows.ok()) {
    log_.Error("db error", {ErrorField(rows.status())});
    return rows.status();
  }
  // An account without a stored credential gives an empty text and not an error, so callers have
  // to test for empty.
  if (rows->empty()) return std::string();
  return rows->front().String(0);
}

Status DBModel::DelAccountCredentail(std::string_view account_id) {
  return db::Delete(db_.dialect(), CredentialTable().name).Where("account_id", account_id).Run(db_);
}

Result<std::map<std::string, std::string>> DBModel::GetAllAccountCredential() const {
  // The account id is selected first because PairMap takes the first column as the key.
  Result<std::map<std::string, std::string>> out =
      PairMap(db::Select(db_.dialect(), CredentialTable().name, std::vector<std::string>{"account_id", "credential"})
                  .Query(db_));
  if (!out.ok()) log_.Error("db error", {ErrorField(out.status())});
  return out;
}

// --- Start-up readers ------------------------------------------------------------------------------------

Result<std::map<std::string, std::string>> DBModel::GetAllAccountUserMap() const {
  Result<std::map<std::string, std::string>> out = PairMap(
      db::Select(db_.dialect(), AccountTable().name(), std::vector<std::string>{"account_id", "user_id"}).Query(db_));
  if (!out.ok()) log_.Error("db error", {ErrorField(out.status())});
  return out;
}

// Reads the connections of all users; the records do not tell whose they are, as user_id is not
// selected. GetAllAccountUserMap supplies that link.
Result<std::vector<AccountConnection>> DBModel::GetAllAccounts() const {
  Result<std::vector<AccountConnection>> out =
      ReadConnections(SelectFrom(db_, AccountTable(), ConnectionColumns()).Query(db_));
  if (!out.ok()) log_.Error("db error", {ErrorField(out.status())});
  return out;
}

// --- Readers of trading state ----------------------------------------------------------------------------

namespace {

// Reads the whole table without a condition or a set order. One column list serves both the select
// and the record reader.
template <typename T>
Result<std::vector<T>> ReadAll(db::Executor& db, const RecordTable& table, const Logger& log) {
  const std::vector<size_t> columns = AllColumns(table);
  Result<std::vector<T>> out = ReadRecords<T>(table, columns, SelectFrom(db, table, columns).Query(db));
  if (!out.ok()) log.Error("db error", {ErrorField(out.status())});
  return out;
}

// Rows of `table` created within the filter's range, optionally of one account and with extra conditions.
template <typename T>
Result<std::vector<T>> ReadRange(db::Executor& db, const RecordTable& table, const Filter& filter, TimePoint now,
                                 const std::string* account_id, bool use_filter_text, const Logger& log) {
  // The column list and the filter text are checked before the query is sent, so a bad name comes
  // back as an error without touching the database.
  Result<std::vector<size_t>> columns = table.SelectColumns(filter.fields());
  if (!columns.ok()) {
    log.Error("db error", {ErrorField(columns.status())});
    return columns.status();
  }
  std::vector<Condition> conditions;
  // Only GetExecRpts asks for the filter text to be used; for the other callers it is ignored
  // without an error.
  if (use_filter_text && !TrimSpace(filter.filter()).empty()) {
    Result<std::vector<Condition>> parsed = ParseFilterText(table, filter.filter());
    if (!parsed.ok()) {
      log.Error("db error", {ErrorField(parsed.status())});
      return parsed.status();
    }
    conditions = std::move(*parsed);
  }
  const auto [from, to] = DateRange(filter, now);
  db::Statement select = SelectFrom(db, table, *columns);
  // A null id means the rows of all accounts.
  if (account_id != nullptr) select.Where("account_id", *account_id);
  // Both ends are included, which fits the whole-second bounds from DateRange. The range applies
  // even when created_at is not among the selected fields.
  select.Where("created_at", ">=", from).Where("created_at", "<=", to);
  for (Condition& c : conditions) select.Where(c.column, c.op, std::move(c.value));
  Result<std::vector<T>> out = ReadRecords<T>(table, *columns, select.OrderBy("created_at").Query(db));
  if (!out.ok()) log.Error("db error", {ErrorField(out.status())});
  return out;
}

}  // namespace

Result<std::vector<Cash>> DBModel::GetAllCashes() const { return ReadAll<Cash>(db_, CashTable(), log_); }

Result<std::vector<Position>> DBModel::GetAllPositions() const { return ReadAll<Position>(db_, PositionTable(), log_); }

// Covers all accounts. With no usable dates in the filter this means the orders created during the
// current UTC day, since DateRange falls back to it.
Result<std::vector<Order>> DBModel::GetAllOrders(const Filter& filter) const {
  return ReadRange<Order>(db_, OrderTable(), filter, clock_.Now(), nullptr, false, log_);
}

Result<std::vector<ExecRpt>> DBModel::GetAllExecRpts(const Filter& filter) const {
  return ReadRange<ExecRpt>(db_, ExecRptTable(), filter, clock_.Now(), nullptr, false, log_);
}

Result<std::vector<Order>> DBModel::GetOrders(std::string_view account_id, const Filter& filter) const {
  // ReadRange takes a pointer to a std::string, so the view is copied into a local that lives
  // through the call.
  const std::string id(account_id);
  return ReadRange<Order>(db_, OrderTable(), filter, clock_.Now(), &id, false, log_);
}

Result<std::vector<ExecRpt>> DBModel::GetExecRpts(std::string_view account_id, const Filter& filter) const {
  const std::string id(account_id);
  return ReadRange<ExecRpt>(db_, ExecRptTable(), filter, clock_.Now(), &id, true, log_);
}

// Returns the account's algo orders, newest first. Symbols and client order ids narrow the result
// only when given; an empty list sets no condition, and no date range applies here.
Result<::core::api::AlgoOrders> DBModel::GetAlgoOrder(const ::trade::api::GetAlgoOrdersReq& request) const {
  const RecordTable& table = AlgoOrderTable();
  const std::vector<size_t> columns = AllColumns(table);
  db::Statement select = SelectFrom(db_, table, columns).Where("account_id", request.account_id());
  const std::vector<std::string> symbols(request.symbols().begin(), request.symbols().end());
  const std::vector<std::string> ids(request.cl_ord_ids().begin(), request.cl_ord_ids().end());
  if (!symbols.empty()) select.WhereIn("symbol", symbols);
  if (!ids.empty()) select.WhereIn("cl_ord_id", ids);
  Result<std::vector<AlgoOrder>> rows =
      ReadRecords<AlgoOrder>(table, columns, select.OrderBy("created_at", db::SortOrder::kDescending).Query(db_));
  if (!rows.ok()) {
    log_.Error("数据库错误", {{"dberror", rows.status().message()}});
    return rows.status();
  }
  ::core::api::AlgoOrders out;
  // Moves the records out of `rows`, which is not used afterwards.
  for (AlgoOrder& o : *rows) *out.add_data() = std::move(o);
  return out;
}

// Account, symbol and side together pick the position to delete; the other fields of `position`
// are ignored. Only the table is changed here, without a call to the cache.
Status DBModel::DelPosition(const Position& position) {
  Status s = db::Delete(db_.dialect(), PositionTable().name())
                 .Where("account_id", position.account_id())
                 .Where("symbol", position.symbol())
                 .Where("side", position.side())
                 .Run(db_);
  if (!s.ok()) log_.Error("db error", {ErrorField(s)});
  return s;
}

}  // namespace yv::tradegw
