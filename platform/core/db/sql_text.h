// Building SQL text for both dialects: quoted identifiers, placeholder lists, IN conditions that never
// become "IN ()", multi-row inserts and upserts. Values never enter the text: every builder emits "?"
// placeholders and the caller binds the values. Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_DB_SQL_TEXT_H_
#define YV_PLATFORM_CORE_DB_SQL_TEXT_H_

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/db/db_types.h"
#include "platform/core/util/status.h"

namespace yv::db {

// True for names the engine accepts as table, column or index names: a letter or "_" followed by letters,
// digits or "_", at most 64 characters. Every identifier of a table definition must pass.
bool IsValidIdentifier(std::string_view name);

// The identifier quoted for the dialect: "name" for SQLite, `name` for MySQL. The name must be valid.
std::string QuoteIdent(Dialect dialect, std::string_view name);

// The names quoted for the dialect and joined by ",": "a","b" for SQLite, `a`,`b` for MySQL.
std::string QuotedList(Dialect dialect, std::span<const std::string> names);

// "?,?,?" with n placeholders ("" for 0).
std::string Placeholders(size_t n);

// Appends "<quoted column> IN (?,...)" and binds `values` to `args`. An empty list appends "1=0", which
// matches no row.
void AppendIn(std::string& sql, Params& args, std::string_view quoted_column, std::span<const std::string> values);

// INSERT INTO t (c1,...) VALUES (?,...),(?,...) for `rows` rows.
std::string InsertSql(Dialect dialect, std::string_view table, std::span<const std::string> columns, size_t rows);

// An insert of `rows` rows that updates the non-key columns of a row whose key (`key_columns`, a primary
// key or unique index of the table) already exists. `key_columns` must be among `columns`.
std::string UpsertSql(Dialect dialect, std::string_view table, std::span<const std::string> columns,
                      std::span<const std::string> key_columns, size_t rows);
// The same, except that the columns in `kept` (non-key columns among `columns`) keep their values in a row
// that exists; a new row gets every column.
std::string UpsertSql(Dialect dialect, std::string_view table, std::span<const std::string> columns,
                      std::span<const std::string> key_columns, size_t rows, std::span<const std::string> kept);

// The most rows one multi-row statement carries for `columns` columns (bounded by the placeholder limits
// of both engines and by statement size).
size_t RowsPerStatement(size_t columns);

// Prepares a statement text for the database library, which binds every argument by position: for MySQL
// the "?" placeholders (outside quotes) become ":p1", ":p2", ...; SQLite keeps its anonymous "?" (named
// parameters would make long multi-row statements slow to prepare). Errors: a ":" outside quotes (it would be
// read as a placeholder), an unterminated quote, or a placeholder count other than `args`.
Result<std::string> RewritePlaceholders(Dialect dialect, std::string_view sql, size_t args);

// Copies `sql` to `out`, quoted texts ('...', "...", `...`, with doubled quotes and backslash escapes)
// as they stand; every character outside quotes goes to `outside(c)`, which appends what it stands for
// and returns false to stop the copy. False when stopped or a quote is left open.
template <typename Outside>
bool CopyOutsideQuotes(std::string_view sql, std::string& out, Outside&& outside) {
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    const char c = sql[i];
    if (quote != 0) {
      out += c;
      if (c == quote) {
        // A doubled quote character stays inside the quoted text.
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          out += sql[++i];
        } else {
          quote = 0;
        }
      } else if (c == '\\' && quote == '\'' && i + 1 < sql.size()) {
        out += sql[++i];
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      out += c;
    } else if (!outside(c)) {
      return false;
    }
  }
  return quote == 0;
}

}  // namespace yv::db

#endif  // YV_PLATFORM_CORE_DB_SQL_TEXT_H_
