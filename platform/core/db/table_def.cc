/*
 * Turns table definitions into the SQL that creates them in SQLite and MySQL, and checks
 * definitions and values against the rules this SQL relies on. The SQL builders quote names but
 * check nothing, and they copy defaults and the collation as given, so a definition has to pass
 * ValidateTable before its SQL is run. Column lookups and duplicate checks ignore case. Validation
 * and index creation take an index's full name from the same function, so the length that is
 * checked is that of the name created.
 */
#include "platform/core/db/table_def.h"

#include <algorithm>
#include <set>

#include "platform/core/db/sql_text.h"
#include "platform/core/util/text.h"

namespace yv::db {

namespace {

// At up to 4 bytes a character, 16383 characters take 65532 bytes; one more would need 65536.
constexpr int kMaxVarcharLength = 16383;  // utf8mb4 rows in MySQL hold at most 65535 bytes

Column Make(std::string name, ColumnType type) {
  Column c;
  c.name = std::move(name);
  c.type = type;
  return c;
}

// A default is written into the column definition unbound, so only three shapes pass: nothing or
// NULL, a simple quoted text, and a plain decimal number. Expressions such as CURRENT_TIMESTAMP
// are refused.
bool IsSafeDefault(std::string_view v) {
  if (v.empty() || EqualsIgnoreCase(v, "NULL")) return true;
  // The size check keeps a lone quote from counting as both the opening and the closing one.
  if (v.size() >= 2 && v.front() == '\'' && v.back() == '\'') {
    const std::string_view inner = v.substr(1, v.size() - 2);
    // A quote could end the text early, a backslash starts an escape in MySQL, and a colon marks a
    // placeholder for the database library. So '12:30' is refused.
    return inner.find_first_of("':\\") == std::string_view::npos;
  }
  size_t i = v[0] == '-' ? 1 : 0;
  bool digits = false, dot = false;
  for (; i < v.size(); ++i) {
    if (v[i] >= '0' && v[i] <= '9') {
      digits = true;
    } else if (v[i] == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  // Requires a digit: "-1.5" and ".5" pass, while "-" and "." reach this point without one.
  // "1.2.3" has already failed at its second dot.
  return digits;
}

size_t CountCharacters(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped, so a two-byte letter such
    // as "é" counts once.
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

// The pointer leads into `columns` and holds only until that vector changes. Null means no such
// column.
const Column* TableDef::FindColumn(std::string_view column) const {
  for (const Column& c : columns) {
    if (EqualsIgnoreCase(c.name, column)) return &c;
  }
  return nullptr;
}

std::vector<std::string> TableDef::ColumnNames() const {
  std::vector<std::string> out;
  out.reserve(columns.size());
  for (const Column& c : columns) {
    // The engine assigns this value itself, so inserts built from the list leave the column out.
    if (!c.auto_increment) out.push_back(c.name);
  }
  return out;
}

Column Varchar(std::string name, int length) {
  Column c = Make(std::move(name), ColumnType::kVarchar);
  c.length = length;
  return c;
}
Column LongText(std::string name) { return Make(std::move(name), ColumnType::kLongText); }
Column LongBlob(std::string name) { return Make(std::move(name), ColumnType::kLongBlob); }
Column IntColumn(std::string name) { return Make(std::move(name), ColumnType::kInt); }
Column BigInt(std::string name) { return Make(std::move(name), ColumnType::kBigInt); }
Column BoolColumn(std::string name) { return Make(std::move(name), ColumnType::kBool); }
Column DoubleColumn(std::string name) { return Make(std::move(name), ColumnType::kDouble); }
Column DateTime(std::string name) { return Make(std::move(name), ColumnType::kDateTime); }
Column AutoIncrement(std::string name) {
  // ValidateTable accepts no other type for an auto-increment column.
  Column c = Make(std::move(name), ColumnType::kBigInt);
  c.auto_increment = true;
  c.not_null = true;
  return c;
}
Column GeneratedKey() { return AutoIncrement(std::string(kGeneratedKeyColumn)); }

// The table name is part of the result because SQLite keeps index names unique across the whole
// database, not per table.
std::string PhysicalIndexName(std::string_view table, const Index& index) {
  std::string out(index.unique ? kUniquePrefix : kIndexPrefix);
  out += table;
  out += '_';
  out += index.name;
  return out;
}

// Stops at the first problem and names the table in the message. Columns are checked before keys
// and indexes, whose checks look their columns up by name.
Status ValidateTable(const TableDef& table) {
  const auto fail = [&](const std::string& what) {
    return Status::InvalidArgument("table " + table.name + ": " + what);
  };
  if (!IsValidIdentifier(table.name)) return fail("invalid table name");
  if (table.columns.empty()) return fail("no columns");
  std::set<std::string> names;
  for (const Column& c : table.columns) {
    if (!IsValidIdentifier(c.name)) return fail("invalid column name \"" + c.name + "\"");
    // Compared in lower case, so "Id" and "id" collide here as they would in both engines.
    if (!names.insert(ToLowerAscii(c.name)).second) return fail("column " + c.name + " declared twice");
    if (c.type == ColumnType::kVarchar && (c.length < 1 || c.length > kMaxVarcharLength)) {
      return fail("column " + c.name + " has length " + std::to_string(c.length));
    }
    if (!IsSafeDefault(c.default_value)) return fail("column " + c.name + " has an unsafe default");
    if (EqualsIgnoreCase(c.name, kGeneratedKeyColumn) && !c.auto_increment) {
      return fail("the column name " + c.name + " is kept for a generated key");
    }
    // The size test guards the access to the first key column. As the key is a single column and
    // names are unique, a table can have at most one auto-increment column.
    if (c.auto_increment && (c.type != ColumnType::kBigInt || table.primary_key.size() != 1 ||
                             !EqualsIgnoreCase(table.primary_key[0], c.name))) {
      return fail("auto-increment column " + c.name + " must be the whole primary key and a 64-bit integer");
    }
  }
  const auto check_columns = [&](const std::vector<std::string>& cols, const std::string& what) -> Status {
    std::set<std::string> seen;
    for (const std::string& col : cols) {
      const Column* c = table.FindColumn(col);
      if (c == nullptr) return fail(what + " names the unknown column \"" + col + "\"");
      // MySQL indexes long texts and blobs only with a prefix length, which the key and index SQL
      // built here does not write.
      if (c->type == ColumnType::kLongText) return fail(what + " contains the long-text column " + col);
      if (c->type == ColumnType::kLongBlob) return fail(what + " contains the blob column " + col);
      if (!seen.insert(ToLowerAscii(col)).second) return fail(what + " names " + col + " twice");
    }
    return Status::Ok();
  };
  if (table.primary_key.empty()) return fail("no primary key");
  Status s = check_columns(table.primary_key, "the primary key");
  if (!s.ok()) return s;
  std::set<std::string> index_names;
  for (const Index& index : table.indexes) {
    if (!IsValidIdentifier(index.name)) return fail("invalid index name \"" + index.name + "\"");
    if (index.columns.empty()) return fail("index " + index.name + " has no columns");
    const std::string physical = PhysicalIndexName(table.name, index);
    // The parts can be valid while the whole is not: a table name of 40 characters and an index
    // name of 30 already give 71 with the underscore.
    if (physical.size() > 64) return fail("index name " + physical + " is longer than 64 characters");
    if (!index_names.insert(ToLowerAscii(physical)).second) return fail("index " + index.name + " declared twice");
    s = check_columns(index.columns, "index " + index.name);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// SQLite does not enforce the length of a VARCHAR, so this check gives both engines the same
// limit. Other column types have no limit here.
Status CheckFits(const Column& column, std::string_view value) {
  if (column.type != ColumnType::kVarchar) return Status::Ok();
  // A text of no more bytes than the limit has no more characters either.
  if (value.size() <= static_cast<size_t>(column.length)) return Status::Ok();
  // Counts only when the bytes exceed the limit: with length 3, "éé" has 4 bytes but 2 characters
  // and fits.
  if (CountCharacters(value) <= static_cast<size_t>(column.length)) return Status::Ok();
  return Status::InvalidArgument(column.name + " longer than " + std::to_string(column.length) + " characters");
}

std::string ColumnTypeSql(Dialect dialect, const Column& column) {
  const bool sqlite = dialect == Dialect::kSqlite;
  switch (column.type) {
    case ColumnType::kVarchar:
      return "VARCHAR(" + std::to_string(column.length) + ")";
    case ColumnType::kLongText:
      return sqlite ? "TEXT" : "LONGTEXT";
    case ColumnType::kLongBlob:
      return sqlite ? "BLOB" : "LONGBLOB";
    case ColumnType::kInt:
      return sqlite ? "INTEGER" : "INT";
    case ColumnType::kBigInt:
      // SQLite allows AUTOINCREMENT only on a column typed exactly INTEGER. Its integers hold 64
      // bits under either name, so no range is lost.
      return sqlite && column.auto_increment ? "INTEGER" : "BIGINT";
    case ColumnType::kBool:
      return sqlite ? "INTEGER" : "TINYINT(1)";
    case ColumnType::kDouble:
      return "DOUBLE";
    case ColumnType::kDateTime:
      return "DATETIME";
  }
  return "TEXT";
}

std::string ColumnDefinitionSql(Dialect dialect, const Column& column, bool in_primary_key) {
  std::string out = QuoteIdent(dialect, column.name) + " " + ColumnTypeSql(dialect, column);
  if (column.auto_increment) {
    // Returns early, so a default on such a column is not written. The SQLite form already
    // declares the primary key, which CreateTableSql must not repeat.
    return out + (dialect == Dialect::kSqlite ? " PRIMARY KEY AUTOINCREMENT NOT NULL" : " NOT NULL AUTO_INCREMENT");
  }
  // SQLite lets most primary key columns hold NULL unless told otherwise, so key columns get NOT
  // NULL even when the definition does not ask for it.
  if (column.not_null || in_primary_key) out += " NOT NULL";
  if (!column.default_value.empty()) out += " DEFAULT " + column.default_value;
  return out;
}

std::string CreateTableSql(Dialect dialect, const TableDef& table, std::string_view mysql_collation) {
  std::string sql = "CREATE TABLE " + QuoteIdent(dialect, table.name) + " (";
  bool inline_key = false;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const Column& c = table.columns[i];
    const bool in_key = std::any_of(table.primary_key.begin(), table.primary_key.end(),
                                    [&](const std::string& k) { return EqualsIgnoreCase(k, c.name); });
    if (i > 0) sql += ", ";
    sql += ColumnDefinitionSql(dialect, c, in_key);
    // Set only for SQLite, where a second PRIMARY KEY clause would be an error. MySQL's
    // auto-increment column still needs the clause below.
    inline_key = inline_key || (c.auto_increment && dialect == Dialect::kSqlite);
  }
  if (!table.primary_key.empty() && !inline_key)
    sql += ", PRIMARY KEY (" + QuotedList(dialect, table.primary_key) + ")";
  sql += ")";
  if (dialect == Dialect::kMysql) {
    sql += " ENGINE=InnoDB DEFAULT CHARSET=utf8mb4";
    // The collation is written unquoted; when it is empty, the default collation of the character
    // set applies.
    if (!mysql_collation.empty()) sql += " COLLATE=" + std::string(mysql_collation);
  }
  return sql;
}

std::string CreateIndexSql(Dialect dialect, std::string_view table, const Index& index) {
  return std::string(index.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ") +
         QuoteIdent(dialect, PhysicalIndexName(table, index)) + " ON " + QuoteIdent(dialect, table) + " (" +
         QuotedList(dialect, index.columns) + ")";
}

// Expects the full name as PhysicalIndexName builds it, not the name from the definition. MySQL
// needs the table because its index names are unique only per table.
std::string DropIndexSql(Dialect dialect, std::string_view table, std::string_view physical_name) {
  if (dialect == Dialect::kSqlite) return "DROP INDEX " + QuoteIdent(dialect, physical_name);
  return "DROP INDEX " + QuoteIdent(dialect, physical_name) + " ON " + QuoteIdent(dialect, table);
}

}  // namespace yv::db
