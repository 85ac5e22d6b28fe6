// Statement: one SELECT, UPDATE or DELETE, built clause by clause for either dialect, so that no store writes
// SQL text by hand. Every identifier is quoted for the dialect (a name the engine does not accept is a
// programmer error) and every value is bound: the text holds "?" placeholders, args() the values in their
// order. The typed read (Read, ReadRows) turns result rows into records; InsertRows writes any number of rows
// in as few statements as the placeholder limits allow.
//
//   db::Select(db.dialect(), LogTable()).Where("account_id", id).Where("created_at", ">=", from)
//       .OrderBy("created_at").Read<RiskLog>(db, LogFromRow);
//   db::Update(db.dialect(), "group").Set("group_name", name).Where("user_id", user).Exec(db);
//   db::Delete(db.dialect(), "tag").Where("user_id", user).WhereIn("tag_name", names).Exec(db);
//
// A value, not thread-safe; build it on one thread, run it on any executor of the same dialect.
#ifndef YV_PLATFORM_CORE_DB_STATEMENT_H_
#define YV_PLATFORM_CORE_DB_STATEMENT_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/db_types.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/status.h"

namespace yv::db {

enum class SortOrder { kAscending, kDescending };

class Statement {
 public:
  enum class Kind { kSelect, kUpdate, kDelete };

  // SELECT <columns> FROM <table>. A column may name its table ("strategy.user_id") where a join needs it.
  Statement(Dialect dialect, Kind kind, std::string_view table, std::span<const std::string> columns = {});

  // SELECT only: JOIN <table> ON <left>=<right>, both sides named with their tables ("t.c").
  Statement& Join(std::string_view table, std::string_view left, std::string_view right);
  // UPDATE only: <column>=? with `value`, in the order of the calls.
  Statement& Set(std::string_view column, Param value);
  // AND <column>=?. Conditions are joined by AND in the order of the calls.
  Statement& Where(std::string_view column, Param value);
  // AND <column> <op> ?, with `op` one of "=", "!=", "<>", "<", "<=", ">", ">=".
  Statement& Where(std::string_view column, std::string_view op, Param value);
  // AND <column> IN (?,...). An empty list matches no row.
  Statement& WhereIn(std::string_view column, std::span<const std::string> values);
  Statement& WhereIn(std::string_view column, Params values);
  // AND <column> IN (<select>), the inner statement's values bound in place.
  Statement& WhereIn(std::string_view column, const Statement& select);
  // AND (<c1>=? AND <c2>=? ...) OR (...) ...: one group of `columns` per row of `values` (row after row).
  // Without a row it matches no row.
  Statement& WhereAnyRow(std::span<const std::string> columns, Params values);
  // SELECT only: adds COUNT(*) to the columns and groups by `column` (one of them).
  Statement& CountBy(std::string_view column);
  // ORDER BY, in the order of the calls.
  Statement& OrderBy(std::string_view column, SortOrder order = SortOrder::kAscending);
  // SELECT only: LIMIT ? and, for a positive `offset`, OFFSET ?.
  Statement& Limit(int64_t count, int64_t offset = 0);

  // The statement's text and its values in placeholder order.
  std::string sql() const;
  Params args() const;

  // Runs the statement on `db`: the rows it changed (Executor::Exec), its rows (Executor::Query), or only
  // whether it ran. Errors are the executor's.
  Result<int64_t> Exec(Executor& db) const;
  Result<Rows> Query(Executor& db) const;
  Status Run(Executor& db) const;

  // Runs the query and reads each row with `from_row`, which returns a T or a Result<T>; the first row that
  // does not read is the error.
  template <typename T, typename F>
  Result<std::vector<T>> Read(Executor& db, F&& from_row) const;

 private:
  void AddCondition(std::string condition, Params values);

  Dialect dialect_;
  [[maybe_unused]] Kind kind_;  // read by assertions only
  std::string head_;  // SELECT ... FROM ... [JOIN ...] / UPDATE <t> / DELETE FROM <t>
  std::string sets_;  // "c1"=?,"c2"=?
  Params set_args_;
  std::string where_;  // conditions joined by AND
  Params where_args_;
  std::string group_;  // GROUP BY ...
  std::string order_;  // ORDER BY ...
  std::string limit_;  // LIMIT ? [OFFSET ?]
  Params limit_args_;
};

// The factories of the three kinds. Select(table) selects the columns a row of `table` is written with
// (TableDef::ColumnNames), in declaration order.
Statement Select(Dialect dialect, std::string_view table, std::span<const std::string> columns);
Statement Select(Dialect dialect, const TableDef& table);
Statement Update(Dialect dialect, std::string_view table);
Statement Delete(Dialect dialect, std::string_view table);

// The identifier quoted for the dialect; a name with its table ("t.c") has both parts quoted.
std::string QuoteName(Dialect dialect, std::string_view name);

// Reads each row with `from_row` (a T or a Result<T>); the query's error, or the first row's that does not read.
template <typename T, typename F>
Result<std::vector<T>> ReadRows(const Result<Rows>& rows, F&& from_row) {
  if (!rows.ok()) return rows.status();
  std::vector<T> out;
  out.reserve(rows->size());
  for (const Row& row : *rows) {
    if constexpr (std::is_convertible_v<decltype(from_row(row)), T>) {
      out.push_back(from_row(row));
    } else {
      auto read = from_row(row);
      if (!read.ok()) return read.status();
      out.push_back(std::move(read).value());
    }
  }
  return out;
}

template <typename T, typename F>
Result<std::vector<T>> Statement::Read(Executor& db, F&& from_row) const {
  return ReadRows<T>(Query(db), std::forward<F>(from_row));
}

// Inserts rows of `columns` into `table`: `values` holds them row after row (a multiple of the column count),
// written in as many multi-row statements as RowsPerStatement asks, in order, on `db` (a transaction's
// executor keeps them together). Nothing to write is no statement. Errors: the first statement's that fails.
Status InsertRows(Executor& db, std::string_view table, std::span<const std::string> columns, const Params& values);

}  // namespace yv::db

#endif  // YV_PLATFORM_CORE_DB_STATEMENT_H_
