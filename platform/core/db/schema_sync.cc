#include "platform/core/db/schema_sync.h"

#include <algorithm>

#include "platform/core/db/sql_text.h"
#include "platform/core/util/text.h"

namespace yv::db {

namespace {

bool SameColumns(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (!EqualsIgnoreCase(a[i], b[i])) return false;
  }
  return true;
}

bool IsOurs(std::string_view index_name) {
  return index_name.substr(0, kIndexPrefix.size()) == kIndexPrefix ||
         index_name.substr(0, kUniquePrefix.size()) == kUniquePrefix;
}

// A type text without the display width of MySQL integer types ("bigint(20)" -> "bigint").
std::string NormalisedType(std::string_view type) {
  std::string t = ToLowerAscii(TrimSpace(type));
  for (std::string_view base : {"bigint", "int", "smallint", "mediumint"}) {
    if (t.rfind(base, 0) == 0 && t.size() > base.size() && t[base.size()] == '(') return std::string(base);
  }
  return t;
}

// The length of "varchar(n)", or -1.
int VarcharLength(std::string_view type) {
  const std::string t = ToLowerAscii(type);
  if (t.rfind("varchar(", 0) != 0 || t.back() != ')') return -1;
  try {
    return std::stoi(t.substr(8, t.size() - 9));
  } catch (...) {
    return -1;
  }
}

bool IsTextType(std::string_view type) {
  const std::string t = ToLowerAscii(type);
  return t == "text" || t == "tinytext" || t == "mediumtext" || VarcharLength(t) >= 0;
}

Result<ExistingTable> InspectSqlite(Executor& db, const std::string& table) {
  ExistingTable out;
  Result<Rows> found = db.Query("SELECT count(*) FROM sqlite_master WHERE type='table' AND name=?", {table});
  if (!found.ok()) return found.status();
  out.exists = !found->empty() && found->front().Int(0) > 0;
  if (!out.exists) return out;
  Result<Rows> cols = db.Query("SELECT name, type, \"notnull\" FROM pragma_table_info(?)", {table});
  if (!cols.ok()) return cols.status();
  for (const Row& r : *cols) out.columns.push_back({r.String(0), ToLowerAscii(r.String(1)), r.Int(2) != 0});
  Result<Rows> indexes = db.Query("SELECT name, \"unique\", origin FROM pragma_index_list(?)", {table});
  if (!indexes.ok()) return indexes.status();
  for (const Row& r : *indexes) {
    if (r.String(2) == "pk") continue;
    ExistingIndex index{r.String(0), {}, r.Int(1) != 0};
    Result<Rows> cols_of = db.Query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {index.name});
    if (!cols_of.ok()) return cols_of.status();
    for (const Row& c : *cols_of) index.columns.push_back(c.String(0));
    out.indexes.push_back(std::move(index));
  }
  return out;
}

Result<ExistingTable> InspectMysql(Executor& db, const std::string& table) {
  ExistingTable out;
  Result<Rows> found = db.Query(
      "SELECT count(*) FROM information_schema.tables WHERE table_schema = DATABASE() AND table_name = ?", {table});
  if (!found.ok()) return found.status();
  out.exists = !found->empty() && found->front().Int(0) > 0;
  if (!out.exists) return out;
  Result<Rows> cols = db.Query(
      "SELECT column_name, column_type, is_nullable FROM information_schema.columns "
      "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY ordinal_position",
      {table});
  if (!cols.ok()) return cols.status();
  for (const Row& r : *cols) out.columns.push_back({r.String(0), ToLowerAscii(r.String(1)), r.String(2) == "NO"});
  Result<Rows> stats = db.Query(
      "SELECT index_name, non_unique, column_name FROM information_schema.statistics "
      "WHERE table_schema = DATABASE() AND table_name = ? ORDER BY index_name, seq_in_index",
      {table});
  if (!stats.ok()) return stats.status();
  for (const Row& r : *stats) {
    const std::string name = r.String(0);
    if (name == "PRIMARY") continue;
    if (out.indexes.empty() || out.indexes.back().name != name) out.indexes.push_back({name, {}, r.Int(1) == 0});
    out.indexes.back().columns.push_back(r.String(2));
  }
  return out;
}

// Runs one change and records it.
Status Apply(Executor& db, SyncReport& report, std::string sql) {
  Result<int64_t> r = db.Exec(sql);
  if (!r.ok()) return r.status();
  report.statements.push_back(std::move(sql));
  return Status::Ok();
}

Status SyncColumns(Executor& db, const TableDef& table, const ExistingTable& existing, SyncReport& report,
                   const Logger& log) {
  const Dialect d = db.dialect();
  for (const Column& c : table.columns) {
    const auto it = std::find_if(existing.columns.begin(), existing.columns.end(),
                                 [&](const ExistingColumn& e) { return EqualsIgnoreCase(e.name, c.name); });
    const bool in_key = std::any_of(table.primary_key.begin(), table.primary_key.end(),
                                    [&](const std::string& k) { return EqualsIgnoreCase(k, c.name); });
    if (it == existing.columns.end()) {
      if (c.auto_increment) {
        log.Warn("cannot add an auto-increment key column to an existing table",
                 {{"table", table.name}, {"column", c.name}});
        continue;
      }
      Column added = c;
      if (added.not_null && added.default_value.empty()) {
        // Existing rows have no value for it: added as nullable.
        added.not_null = false;
        log.Warn("column added without NOT NULL: it has no default", {{"table", table.name}, {"column", c.name}});
      }
      if (in_key)
        log.Warn("column of the primary key added as a plain column", {{"table", table.name}, {"column", c.name}});
      Status s = Apply(db, report,
                       "ALTER TABLE " + db.Quote(table.name) + " ADD COLUMN " + ColumnDefinitionSql(d, added, false));
      if (!s.ok()) return s;
      continue;
    }
    const std::string declared = NormalisedType(ColumnTypeSql(d, c));
    const std::string found = NormalisedType(it->type);
    if (declared == found) continue;
    if (d == Dialect::kMysql) {
      const int want = VarcharLength(declared);
      const int have = VarcharLength(found);
      const bool widen =
          (want >= 0 && have >= 0 && have < want) || (c.type == ColumnType::kLongText && IsTextType(found));
      if (widen) {
        Status s = Apply(db, report,
                         "ALTER TABLE " + db.Quote(table.name) + " MODIFY COLUMN " + ColumnDefinitionSql(d, c, in_key));
        if (!s.ok()) return s;
        continue;
      }
    }
    log.Warn("column type differs from its definition; left as it is",
             {{"table", table.name}, {"column", c.name}, {"declared", declared}, {"found", found}});
  }
  return Status::Ok();
}

Status SyncIndexes(Executor& db, const TableDef& table, const ExistingTable& existing, SyncReport& report) {
  const Dialect d = db.dialect();
  std::vector<std::string> declared_names;
  for (const Index& index : table.indexes) declared_names.push_back(PhysicalIndexName(table.name, index));
  // Undeclared indexes of ours first, so that a rebuilt index never meets a stale twin.
  for (const ExistingIndex& e : existing.indexes) {
    if (!IsOurs(e.name)) continue;
    const bool declared = std::any_of(declared_names.begin(), declared_names.end(),
                                      [&](const std::string& n) { return EqualsIgnoreCase(n, e.name); });
    if (!declared) {
      Status s = Apply(db, report, DropIndexSql(d, table.name, e.name));
      if (!s.ok()) return s;
    }
  }
  for (size_t i = 0; i < table.indexes.size(); ++i) {
    const Index& index = table.indexes[i];
    const auto it = std::find_if(existing.indexes.begin(), existing.indexes.end(),
                                 [&](const ExistingIndex& e) { return EqualsIgnoreCase(e.name, declared_names[i]); });
    if (it != existing.indexes.end()) {
      if (it->unique == index.unique && SameColumns(it->columns, index.columns)) continue;
      Status s = Apply(db, report, DropIndexSql(d, table.name, it->name));
      if (!s.ok()) return s;
    }
    Status s = Apply(db, report, CreateIndexSql(d, table.name, index));
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace

Result<ExistingTable> InspectTable(Executor& db, const std::string& table) {
  return db.dialect() == Dialect::kSqlite ? InspectSqlite(db, table) : InspectMysql(db, table);
}

Result<SyncReport> SyncTable(Engine& engine, const TableDef& table, const Logger& log) {
  Status s = ValidateTable(table);
  if (!s.ok()) return s;
  SyncReport report;
  s = engine.InTransaction([&](Executor& db) -> Status {
    report.statements.clear();
    Result<ExistingTable> existing = InspectTable(db, table.name);
    if (!existing.ok()) return existing.status();
    if (!existing->exists) {
      Status c = Apply(db, report, CreateTableSql(db.dialect(), table, engine.mysql_collation()));
      if (!c.ok()) return c;
      for (const Index& index : table.indexes) {
        c = Apply(db, report, CreateIndexSql(db.dialect(), table.name, index));
        if (!c.ok()) return c;
      }
      return Status::Ok();
    }
    Status c = SyncColumns(db, table, *existing, report, log);
    if (!c.ok()) return c;
    return SyncIndexes(db, table, *existing, report);
  });
  if (!s.ok()) return Status(s.code(), "sync table " + table.name + ": " + s.message());
  return report;
}

Result<SyncReport> SyncTables(Engine& engine, std::span<const TableDef> tables, const Logger& log) {
  SyncReport all;
  for (const TableDef& table : tables) {
    Result<SyncReport> one = SyncTable(engine, table, log);
    if (!one.ok()) return one.status();
    for (std::string& s : one->statements) all.statements.push_back(std::move(s));
  }
  return all;
}

}  // namespace yv::db
