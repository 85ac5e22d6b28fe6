/*
 * Builds a statement's text and its bound values side by side and hands both to an executor. The
 * builder methods add to separate text fragments and to matching argument lists, and sql() and
 * args() join them in the same clause order, so each "?" meets its own value whatever order the
 * builder calls came in. Misuse, such as a method called on the wrong kind of statement, is caught
 * by assertions only, which vanish under NDEBUG. InsertRows stands apart: it cuts one flat list of
 * values into multi-row inserts.
 */
#include "platform/core/db/statement.h"

#include <algorithm>
#include <array>
#include <cassert>

#include "platform/core/db/sql_text.h"

namespace yv::db {

namespace {

// Read only by an assertion: unused where NDEBUG compiles assertions out.
[[maybe_unused]] bool IsComparison(std::string_view op) {
  static constexpr std::array<std::string_view, 7> kOps = {"=", "!=", "<>", "<", "<=", ">", ">="};
  return std::find(kOps.begin(), kOps.end(), op) != kOps.end();
}

// Appends `part` to a list: `first` before the first part, `separator` before each later one.
void Append(std::string& clause, std::string_view first, std::string_view separator, std::string_view part) {
  // An empty clause marks the first part. `first` is "" where sql() adds the keyword later (SET,
  // WHERE) and carries the opening text elsewhere, such as "(" or " ORDER BY ".
  clause += clause.empty() ? first : separator;
  clause += part;
}

}  // namespace

std::string QuoteName(Dialect dialect, std::string_view name) {
  // Only the first dot splits: "t.c" becomes "t"."c" in SQLite, each half quoted as an identifier
  // of its own.
  const size_t dot = name.find('.');
  if (dot == std::string_view::npos) return QuoteIdent(dialect, name);
  std::string out = QuoteIdent(dialect, name.substr(0, dot));
  out += '.';
  out += QuoteIdent(dialect, name.substr(dot + 1));
  return out;
}

Statement::Statement(Dialect dialect, Kind kind, std::string_view table, std::span<const std::string> columns)
    : dialect_(dialect), kind_(kind) {
  switch (kind) {
    case Kind::kSelect:
      assert(!columns.empty());
      head_ = "SELECT ";
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i > 0) head_ += ',';
        head_ += QuoteName(dialect, columns[i]);
      }
      head_ += " FROM ";
      head_ += QuoteIdent(dialect, table);
      break;
    case Kind::kUpdate:
      head_ = "UPDATE ";
      head_ += QuoteIdent(dialect, table);
      break;
    case Kind::kDelete:
      head_ = "DELETE FROM ";
      head_ += QuoteIdent(dialect, table);
      break;
  }
}

Statement& Statement::Join(std::string_view table, std::string_view left, std::string_view right) {
  assert(kind_ == Kind::kSelect && where_.empty());
  // The join lands behind the FROM and the joins before it. It binds no values, so args() has
  // nothing to place ahead of the conditions.
  head_ += " JOIN ";
  head_ += QuoteIdent(dialect_, table);
  head_ += " ON ";
  head_ += QuoteName(dialect_, left);
  head_ += '=';
  head_ += QuoteName(dialect_, right);
  return *this;
}

Statement& Statement::Set(std::string_view column, Param value) {
  assert(kind_ == Kind::kUpdate);
  Append(sets_, "", ",", QuoteName(dialect_, column) + "=?");
  // Kept apart from where_args_ because the SET placeholders come first in the text even when
  // Where was called before Set.
  set_args_.push_back(std::move(value));
  return *this;
}

// `values` must hold one value per "?" in `condition`, in the same order. The condition is joined
// by AND as it stands, so one that contains OR must bring its own parentheses.
void Statement::AddCondition(std::string condition, Params values) {
  Append(where_, "", " AND ", condition);
  where_args_.insert(where_args_.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

Statement& Statement::Where(std::string_view column, Param value) { return Where(column, "=", std::move(value)); }

Statement& Statement::Where(std::string_view column, std::string_view op, Param value) {
  // The operator goes into the text as it stands, since it can be neither bound nor quoted.
  assert(IsComparison(op));
  Params values;
  values.push_back(std::move(value));
  AddCondition(QuoteName(dialect_, column) + std::string(op) + "?", std::move(values));
  return *this;
}

Statement& Statement::WhereIn(std::string_view column, std::span<const std::string> values) {
  return WhereIn(column, Params(values.begin(), values.end()));
}

Statement& Statement::WhereIn(std::string_view column, Params values) {
  if (values.empty()) {
    // The condition must stay, as a false one: leaving it out would let a DELETE with an empty
    // list reach every row that its other conditions allow.
    AddCondition("1=0", {});
    return *this;
  }
  // Read before the call below, because the order in which arguments are evaluated is unspecified
  // and `values` may already be moved from when the text is built.
  const size_t n = values.size();
  AddCondition(QuoteName(dialect_, column) + " IN (" + Placeholders(n) + ")", std::move(values));
  return *this;
}

Statement& Statement::WhereIn(std::string_view column, const Statement& select) {
  // The inner text is already quoted for its own dialect, so both statements must share one.
  assert(select.kind_ == Kind::kSelect && select.dialect_ == dialect_);
  // Text and values enter at the same position, so the inner values sit between those of the outer
  // conditions before and after.
  AddCondition(QuoteName(dialect_, column) + " IN (" + select.sql() + ")", select.args());
  return *this;
}

Statement& Statement::WhereAnyRow(std::span<const std::string> columns, Params values) {
  assert(!columns.empty() && values.size() % columns.size() == 0);
  if (values.empty()) {
    AddCondition("1=0", {});
    return *this;
  }
  std::string group;
  // One group serves every row: for columns a and b it is ("a"=? AND "b"=?), and the values
  // 1,2,3,4 repeat it 4/2 = 2 times.
  for (const std::string& c : columns) Append(group, "(", " AND ", QuoteName(dialect_, c) + "=?");
  group += ')';
  std::string any;
  for (size_t row = 0; row < values.size() / columns.size(); ++row) Append(any, "(", " OR ", group);
  // The outer parentheses are needed because AND binds tighter than OR; without them a row
  // matching the last group would pass whatever the other conditions say.
  any += ')';
  AddCondition(std::move(any), std::move(values));
  return *this;
}

Statement& Statement::CountBy(std::string_view column) {
  assert(kind_ == Kind::kSelect && group_.empty());
  // A valid identifier holds no space, so the first match is the constructor's own FROM. The count
  // therefore becomes the last column of each result row.
  const size_t from = head_.find(" FROM ");
  head_.insert(from, ",COUNT(*)");
  group_ = " GROUP BY ";
  group_ += QuoteName(dialect_, column);
  return *this;
}

Statement& Statement::OrderBy(std::string_view column, SortOrder order) {
  Append(order_, " ORDER BY ", ",", QuoteName(dialect_, column) + (order == SortOrder::kDescending ? " DESC" : ""));
  return *this;
}

Statement& Statement::Limit(int64_t count, int64_t offset) {
  assert(kind_ == Kind::kSelect && limit_.empty());
  limit_ = " LIMIT ?";
  // The count is bound before the offset, as LIMIT ? stands before OFFSET ? in the text.
  limit_args_.emplace_back(count);
  if (offset > 0) {
    limit_ += " OFFSET ?";
    limit_args_.emplace_back(offset);
  }
  return *this;
}

std::string Statement::sql() const {
  // The fragments follow SQL's clause order. Moving one that holds placeholders means moving its
  // list in args() too.
  std::string out = head_;
  if (!sets_.empty()) {
    out += " SET ";
    out += sets_;
  }
  if (!where_.empty()) {
    out += " WHERE ";
    out += where_;
  }
  out += group_;
  out += order_;
  out += limit_;
  return out;
}

Params Statement::args() const {
  Params out;
  out.reserve(set_args_.size() + where_args_.size() + limit_args_.size());
  // Update(...).Where("a", 3).Set("b", 2) yields 2, 3 here. Grouping and ordering hold no
  // placeholders and so have no list.
  out.insert(out.end(), set_args_.begin(), set_args_.end());
  out.insert(out.end(), where_args_.begin(), where_args_.end());
  out.insert(out.end(), limit_args_.begin(), limit_args_.end());
  return out;
}

Result<int64_t> Statement::Exec(Executor& db) const { return db.Exec(sql(), args()); }

Result<Rows> Statement::Query(Executor& db) const { return db.Query(sql(), args()); }

Status Statement::Run(Executor& db) const {
  Result<int64_t> done = Exec(db);
  return done.ok() ? Status::Ok() : done.status();
}

Statement Select(Dialect dialect, std::string_view table, std::span<const std::string> columns) {
  return Statement(dialect, Statement::Kind::kSelect, table, columns);
}

Statement Select(Dialect dialect, const TableDef& table) {
  // The temporary list of names lives until the constructor returns, which is enough because the
  // names are copied into the text.
  return Statement(dialect, Statement::Kind::kSelect, table.name, table.ColumnNames());
}

Statement Update(Dialect dialect, std::string_view table) {
  return Statement(dialect, Statement::Kind::kUpdate, table);
}

Statement Delete(Dialect dialect, std::string_view table) {
  return Statement(dialect, Statement::Kind::kDelete, table);
}

Status InsertRows(Executor& db, std::string_view table, std::span<const std::string> columns, const Params& values) {
  const size_t width = columns.size();
  assert(width > 0 && values.size() % width == 0);
  const size_t rows = values.size() / width;
  const size_t per = RowsPerStatement(width);
  if (rows == 0) return Status::Ok();
  // The common case passes `values` on without copying a slice of it.
  if (rows <= per) {
    Result<int64_t> r = db.Exec(InsertSql(db.dialect(), table, columns, rows), values);
    return r.ok() ? Status::Ok() : r.status();
  }
  for (size_t first = 0; first < rows; first += per) {
    // The last statement may be shorter: 2 * per + 7 rows go out as per, per and 7.
    const size_t n = std::min(per, rows - first);
    const Params args(values.begin() + static_cast<std::ptrdiff_t>(first * width),
                      values.begin() + static_cast<std::ptrdiff_t>((first + n) * width));
    Result<int64_t> r = db.Exec(InsertSql(db.dialect(), table, columns, n), args);
    if (!r.ok()) return r.status();
  }
  return Status::Ok();
}

}  // namespace yv::db
