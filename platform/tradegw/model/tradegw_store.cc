#include "platform/tradegw/model/tradegw_store.h"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <utility>

#include "platform/core/db/delete_rows.h"
#include "platform/core/db/sql_text.h"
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
  static const RecordTable view(AccountTable().def(), AccountConnection::descriptor());
  return view;
}

Status Done(const Result<int64_t>& r) { return r.ok() ? Status::Ok() : r.status(); }

db::DbTime Seconds(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

google::protobuf::Timestamp ToTimestamp(db::DbTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.time_since_epoch().count());
  return ts;
}

std::string Q(const db::Executor& db, std::string_view name) { return db.Quote(name); }

// SELECT <columns> FROM <table>.
std::string SelectFrom(const db::Executor& db, const RecordTable& table, const std::vector<size_t>& columns) {
  return "SELECT " + table.ColumnList(db.dialect(), columns) + " FROM " + Q(db, table.name());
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

Result<std::vector<AccountConnection>> ReadConnections(const Result<db::Rows>& rows) {
  if (!rows.ok()) return rows.status();
  const std::vector<size_t> columns = ConnectionColumns();
  std::vector<AccountConnection> out;
  out.reserve(rows->size());
  for (const db::Row& row : *rows) {
    AccountConnection& c = out.emplace_back();
    for (size_t v = 0; v < columns.size(); ++v) {
      const size_t col = columns[v];
      Status s = AccountTable().field(col) != nullptr ? AccountTable().ReadValue(row, v, col, c.mutable_account())
                                                      : ConnectionView().ReadValue(row, v, col, &c);
      if (!s.ok()) return s;
    }
  }
  return out;
}

// The day [start, end] around `now` in UTC, whole seconds.
std::pair<db::DbTime, db::DbTime> UtcDay(TimePoint now) {
  const db::DbTime start = std::chrono::floor<std::chrono::days>(now);
  return {start, start + std::chrono::days(1) - std::chrono::seconds(1)};
}

// The created_at range of the order and execution-report readers.
std::pair<db::DbTime, db::DbTime> DateRange(const Filter& filter, TimePoint now) {
  const auto from = ParseLenientTime(filter.fromdate(), ZonelessAs::kUtc);
  const auto to = ParseLenientTime(filter.todate(), ZonelessAs::kUtc);
  if (!from || !to) return UtcDay(now);
  db::DbTime end = std::chrono::floor<std::chrono::seconds>(*to);
  if (IsDateOnly(filter.todate())) end += std::chrono::days(1) - std::chrono::seconds(1);
  return {std::chrono::ceil<std::chrono::seconds>(*from), end};
}

// --- The `filter` text of GetExecRpts: conditions on columns joined by "and", values bound. ---------------

struct Condition {
  std::string column;
  std::string op;
  db::Param value;
};

Status BadFilter(std::string_view text, std::string_view why) {
  return Status::InvalidArgument("invalid filter: " + std::string(why) + " in \"" + std::string(text) + "\"");
}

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
      const size_t start = pos;
      while (pos < text.size() && !std::isspace(static_cast<unsigned char>(text[pos]))) ++pos;
      const std::string token(text.substr(start, pos - start));
      size_t used = 0;
      bool is_number = false;
      try {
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
    if (!s.ok()) return s;
  }
  Result<int64_t> r = db_.Exec(db::InsertSql(db_.dialect(), table.name(), table.columns(), 1), args);
  if (!r.ok()) return r.status();
  Cash cash;
  cash.set_account_id(account.account_id());
  *cash.mutable_created_at() = ToTimestamp(created);
  cache_.SetCash(std::move(cash));
  return Status::Ok();
}

Result<std::vector<AccountConnection>> DBModel::GetAccountConnections(
    std::string_view user_id, const std::vector<std::string>& account_ids) const {
  std::string sql = SelectFrom(db_, AccountTable(), ConnectionColumns()) + " WHERE " + Q(db_, "user_id") + "=?";
  db::Params args{user_id};
  if (!account_ids.empty()) {
    sql += " AND ";
    db::AppendIn(sql, args, Q(db_, "account_id"), account_ids);
  }
  Result<std::vector<AccountConnection>> out = ReadConnections(db_.Query(sql, args));
  if (!out.ok()) log_.Error("db error", {ErrorField(out.status())});
  return out;
}

Status DBModel::SetAccountConnection(std::string_view user_id, const AccountConnection& connection) {
  if (!connection.has_account()) return Status::InvalidArgument("account connection without an account");
  const Account& account = connection.account();
  const RecordTable& table = AccountTable();
  std::string sets;
  db::Params args;
  for (size_t i = 0; i < table.columns().size(); ++i) {
    const std::string& column = table.columns()[i];
    if (column == "account_id" || column == "created_at" || column == "updated_at" || column == "user_id") continue;
    const bool on_account = table.field(i) != nullptr;
    const bool empty = on_account ? table.IsEmpty(account, i) : ConnectionView().IsEmpty(connection, i);
    if (empty) continue;
    Status s = on_account ? table.AppendValue(account, i, args) : ConnectionView().AppendValue(connection, i, args);
    if (!s.ok()) return s;
    sets += Q(db_, column) + "=?,";
  }
  sets += Q(db_, "updated_at") + "=?";
  args.emplace_back(Seconds(clock_.Now()));
  args.emplace_back(user_id);
  args.emplace_back(account.account_id());
  Status s = Done(db_.Exec("UPDATE " + Q(db_, table.name()) + " SET " + sets + " WHERE " + Q(db_, "user_id") +
                               "=? AND " + Q(db_, "account_id") + "=?",
                           args));
  if (!s.ok()) log_.Error("db error", {ErrorField(s)});
  return s;
}

Status DBModel::DelAccountConnections(std::string_view user_id, const std::vector<std::string>& account_ids,
                                      const AlsoDelete& also) {
  if (account_ids.empty()) return Status::Ok();
  // The transaction first, then the cache's exclusion: the order every flush takes them in.
  Status s = db_.InTransaction([&](db::Executor& tx) -> Status {
    return cache_.RunExclusive([&](std::set<std::string>& discard) -> Status {
      std::string select =
          "SELECT " + Q(tx, "account_id") + " FROM " + Q(tx, "account") + " WHERE " + Q(tx, "user_id") + "=? AND ";
      db::Params select_args{user_id};
      db::AppendIn(select, select_args, Q(tx, "account_id"), account_ids);
      Result<db::Rows> rows = tx.Query(select, select_args);
      if (!rows.ok()) return rows.status();
      std::vector<std::string> owned;
      for (const db::Row& row : *rows) owned.push_back(row.String(0));
      if (owned.empty()) return Status::Ok();
      std::string del = "DELETE FROM " + Q(tx, "account") + " WHERE " + Q(tx, "user_id") + "=? AND ";
      db::Params del_args{user_id};
      db::AppendIn(del, del_args, Q(tx, "account_id"), owned);
      if (Result<int64_t> r = tx.Exec(del, del_args); !r.ok()) return r.status();
      const std::vector<std::string> dependent{"account_cash",    "account_position", "account_order",
                                               "account_execrpt", "algo_order",       "account_credential"};
      if (Status s = db::DeleteRowsWhereIn(tx, dependent, "account_id", owned); !s.ok()) return s;
      if (also) {
        if (Status s = also(tx, owned); !s.ok()) return s;
      }
      discard.insert(owned.begin(), owned.end());
      return Status::Ok();
    });
  });
  if (!s.ok()) log_.Error("db error", {ErrorField(s)});
  return s;
}

// --- Credentials -----------------------------------------------------------------------------------------

Status DBModel::SetAccountCredentail(std::string_view account_id, std::string_view credential) {
  const db::TableDef& table = CredentialTable();
  Status s = db::CheckFits(table.columns[0], account_id);
  if (s.ok()) s = db::CheckFits(table.columns[1], credential);
  if (!s.ok()) return s;
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    Result<int64_t> d =
        tx.Exec("DELETE FROM " + Q(tx, table.name) + " WHERE " + Q(tx, "account_id") + "=?", {account_id});
    if (!d.ok()) return d.status();
    const std::vector<std::string> columns{"account_id", "credential"};
    return Done(
        tx.Exec(db::InsertSql(tx.dialect(), table.name, columns, 1), {account_id, db::SecretParam(credential)}));
  });
}

Result<std::string> DBModel::GetAccountCredential(std::string_view account_id) const {
  Result<db::Rows> rows = db_.Query("SELECT " + Q(db_, "credential") + " FROM " + Q(db_, "account_credential") +
                                        " WHERE " + Q(db_, "account_id") + "=?",
                                    {account_id});
  if (!rows.ok()) {
    log_.Error("db error", {ErrorField(rows.status())});
    return rows.status();
  }
  if (rows->empty()) return std::string();
  return rows->front().String(0);
}

Status DBModel::DelAccountCredentail(std::string_view account_id) {
  return Done(
      db_.Exec("DELETE FROM " + Q(db_, "account_credential") + " WHERE " + Q(db_, "account_id") + "=?", {account_id}));
}

Result<std::map<std::string, std::string>> DBModel::GetAllAccountCredential() const {
  Result<db::Rows> rows = db_.Query("SELECT " + Q(db_, "account_id") + "," + Q(db_, "credential") + " FROM " +
                                    Q(db_, "account_credential"));
  if (!rows.ok()) {
    log_.Error("db error", {ErrorField(rows.status())});
    return rows.status();
  }
  std::map<std::string, std::string> out;
  for (const db::Row& row : *rows) out[row.String(0)] = row.String(1);
  return out;
}

// --- Start-up readers ------------------------------------------------------------------------------------

Result<std::map<std::string, std::string>> DBModel::GetAllAccountUserMap() const {
  Result<db::Rows> rows =
      db_.Query("SELECT " + Q(db_, "account_id") + "," + Q(db_, "user_id") + " FROM " + Q(db_, "account"));
  if (!rows.ok()) {
    log_.Error("db error", {ErrorField(rows.status())});
    return rows.status();
  }
  std::map<std::string, std::string> out;
  for (const db::Row& row : *rows) out[row.String(0)] = row.String(1);
  return out;
}

Result<std::vector<AccountConnection>> DBModel::GetAllAccounts() const {
  Result<std::vector<AccountConnection>> out =
      ReadConnections(db_.Query(SelectFrom(db_, AccountTable(), ConnectionColumns())));
  if (!out.ok()) log_.Error("db error", {ErrorField(out.status())});
  return out;
}

// --- Readers of trading state ----------------------------------------------------------------------------

namespace {

template <typename T>
Result<std::vector<T>> ReadAll(db::Executor& db, const RecordTable& table, const Logger& log) {
  const std::vector<size_t> columns = AllColumns(table);
  Result<std::vector<T>> out = ReadRecords<T>(table, columns, db.Query(SelectFrom(db, table, columns)));
  if (!out.ok()) log.Error("db error", {ErrorField(out.status())});
  return out;
}

// Rows of `table` created within the filter's range, optionally of one account and with extra conditions.
template <typename T>
Result<std::vector<T>> ReadRange(db::Executor& db, const RecordTable& table, const Filter& filter, TimePoint now,
                                 const std::string* account_id, bool use_filter_text, const Logger& log) {
  Result<std::vector<size_t>> columns = table.SelectColumns(filter.fields());
  if (!columns.ok()) {
    log.Error("db error", {ErrorField(columns.status())});
    return columns.status();
  }
  std::vector<Condition> conditions;
  if (use_filter_text && !TrimSpace(filter.filter()).empty()) {
    Result<std::vector<Condition>> parsed = ParseFilterText(table, filter.filter());
    if (!parsed.ok()) {
      log.Error("db error", {ErrorField(parsed.status())});
      return parsed.status();
    }
    conditions = std::move(*parsed);
  }
  const auto [from, to] = DateRange(filter, now);
  std::string sql = SelectFrom(db, table, *columns) + " WHERE ";
  db::Params args;
  if (account_id != nullptr) {
    sql += Q(db, "account_id") + "=? AND ";
    args.emplace_back(*account_id);
  }
  sql += Q(db, "created_at") + " BETWEEN ? AND ?";
  args.emplace_back(from);
  args.emplace_back(to);
  for (Condition& c : conditions) {
    sql += " AND " + Q(db, c.column) + c.op + "?";
    args.push_back(std::move(c.value));
  }
  sql += " ORDER BY " + Q(db, "created_at") + " ASC";
  Result<std::vector<T>> out = ReadRecords<T>(table, *columns, db.Query(sql, args));
  if (!out.ok()) log.Error("db error", {ErrorField(out.status())});
  return out;
}

}  // namespace

Result<std::vector<Cash>> DBModel::GetAllCashes() const { return ReadAll<Cash>(db_, CashTable(), log_); }

Result<std::vector<Position>> DBModel::GetAllPositions() const { return ReadAll<Position>(db_, PositionTable(), log_); }

Result<std::vector<Order>> DBModel::GetAllOrders(const Filter& filter) const {
  return ReadRange<Order>(db_, OrderTable(), filter, clock_.Now(), nullptr, false, log_);
}

Result<std::vector<ExecRpt>> DBModel::GetAllExecRpts(const Filter& filter) const {
  return ReadRange<ExecRpt>(db_, ExecRptTable(), filter, clock_.Now(), nullptr, false, log_);
}

Result<std::vector<Order>> DBModel::GetOrders(std::string_view account_id, const Filter& filter) const {
  const std::string id(account_id);
  return ReadRange<Order>(db_, OrderTable(), filter, clock_.Now(), &id, false, log_);
}

Result<std::vector<ExecRpt>> DBModel::GetExecRpts(std::string_view account_id, const Filter& filter) const {
  const std::string id(account_id);
  return ReadRange<ExecRpt>(db_, ExecRptTable(), filter, clock_.Now(), &id, true, log_);
}

Result<::core::api::AlgoOrders> DBModel::GetAlgoOrder(const ::trade::api::GetAlgoOrdersReq& request) const {
  const RecordTable& table = AlgoOrderTable();
  const std::vector<size_t> columns = AllColumns(table);
  std::string sql = SelectFrom(db_, table, columns) + " WHERE " + Q(db_, "account_id") + "=?";
  db::Params args{request.account_id()};
  const std::vector<std::string> symbols(request.symbols().begin(), request.symbols().end());
  const std::vector<std::string> ids(request.cl_ord_ids().begin(), request.cl_ord_ids().end());
  if (!symbols.empty()) {
    sql += " AND ";
    db::AppendIn(sql, args, Q(db_, "symbol"), symbols);
  }
  if (!ids.empty()) {
    sql += " AND ";
    db::AppendIn(sql, args, Q(db_, "cl_ord_id"), ids);
  }
  sql += " ORDER BY " + Q(db_, "created_at") + " DESC";
  Result<std::vector<AlgoOrder>> rows = ReadRecords<AlgoOrder>(table, columns, db_.Query(sql, args));
  if (!rows.ok()) {
    log_.Error("数据库错误", {{"dberror", rows.status().message()}});
    return rows.status();
  }
  ::core::api::AlgoOrders out;
  for (AlgoOrder& o : *rows) *out.add_data() = std::move(o);
  return out;
}

Status DBModel::DelPosition(const Position& position) {
  Status s = Done(db_.Exec("DELETE FROM " + Q(db_, "account_position") + " WHERE " + Q(db_, "account_id") + "=? AND " +
                               Q(db_, "symbol") + "=? AND " + Q(db_, "side") + "=?",
                           {position.account_id(), position.symbol(), position.side()}));
  if (!s.ok()) log_.Error("db error", {ErrorField(s)});
  return s;
}

}  // namespace yv::tradegw
