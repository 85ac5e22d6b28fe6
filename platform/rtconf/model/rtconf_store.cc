/*
 * Keeps a parameter list and a symbol list for each pair of user and owner, each list as one JSON
 * text in a table row. Parameter changes read the stored list, alter it in memory and write it
 * back whole, inside a transaction and under a mutex chosen from the two ids; without that mutex
 * two writers could read the same list and one would lose its change. Setting symbols replaces the
 * old row instead of merging. Reads take no mutex, and treat a missing row as an empty list.
 */
#include "platform/rtconf/model/rtconf_store.h"

#include <cmath>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/core/db/json_column.h"
#include "platform/core/db/statement.h"

namespace yv::rtconf {

namespace {

using ::rtconf::api::Parameter;
using ::rtconf::api::Parameters;
using ::rtconf::api::Symbols;

constexpr char kParameterTable[] = "rtconf_parameter";
constexpr char kSymbolTable[] = "rtconf_symbol";

// Built once on first use and shared from then on. The column order matters: WriteParameterRow
// inserts its values by position under ColumnNames(), so a column added or moved here needs the
// same change there.
const db::TableDef& ParameterTable() {
  static const db::TableDef table{
      kParameterTable,
      {db::Varchar("user_id"), db::Varchar("owner_id"), db::LongText("parameters"), db::DateTime("created_at")},
      {"user_id", "owner_id"},
      {}};
  return table;
}

// SetSymbols inserts by position in this column order.
const db::TableDef& SymbolTable() {
  static const db::TableDef table{
      kSymbolTable,
      {db::Varchar("user_id"), db::Varchar("owner_id"), db::LongText("symbols"), db::DateTime("created_at")},
      {"user_id", "owner_id"},
      {}};
  return table;
}

// The column lookups are dereferenced unchecked, so a table passed here must have both `user_id`
// and `owner_id`.
Status CheckIds(const db::TableDef& table, std::string_view user_id, std::string_view owner_id) {
  Status s = db::CheckFits(*table.FindColumn("user_id"), user_id);
  if (!s.ok()) return s;
  return db::CheckFits(*table.FindColumn("owner_id"), owner_id);
}

// JSON has no number for NaN or infinity. One such entry refuses the whole request, and callers
// run this before they lock or write anything.
Status CheckFinite(const Parameters& request) {
  for (const Parameter& p : request.parameters()) {
    if (!std::isfinite(p.value()) || !std::isfinite(p.min()) || !std::isfinite(p.max())) {
      return Status::InvalidArgument("parameter \"" + p.key() + "\": value, min and max must be finite numbers");
    }
  }
  return Status::Ok();
}

// Keeps the order of the list. An empty list becomes "[]", which is still a row's content and
// reads back as an empty list.
Result<std::string> ParametersJson(const std::vector<Parameter>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const Parameter& p : list) {
    Result<nlohmann::ordered_json> value = db::ToColumnValue(p);
    if (!value.ok()) return value.status();
    array.push_back(std::move(*value));
  }
  return array.dump();
}

// Blank text and a JSON null both count as an empty list; any other content that isn't an array is
// an error.
Result<std::vector<Parameter>> ReadParameters(std::string_view text) {
  std::vector<Parameter> out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  // With exceptions turned off, malformed text yields a discarded value. That is neither null nor
  // an array, so it ends in the error below.
  const nlohmann::ordered_json array = nlohmann::ordered_json::parse(text, nullptr, false);
  if (array.is_null()) return out;
  if (!array.is_array()) return Status::InvalidArgument("stored parameters are not a JSON array");
  for (const nlohmann::ordered_json& value : array) {
    // Decodes straight into the new last element; on a failure the whole list is dropped, not just
    // this entry.
    Status s = db::FromColumnValue(value, &out.emplace_back());
    if (!s.ok()) return s;
  }
  return out;
}

// Follows the same rules as ReadParameters for blank, null and malformed text. One element that
// isn't a string fails the whole list: ["a", 1] gives an error, not "a".
Result<std::vector<std::string>> ReadSymbols(std::string_view text) {
  std::vector<std::string> out;
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return out;
  const nlohmann::ordered_json array = nlohmann::ordered_json::parse(text, nullptr, false);
  if (array.is_null()) return out;
  if (!array.is_array()) return Status::InvalidArgument("stored symbols are not a JSON array");
  for (const nlohmann::ordered_json& value : array) {
    if (!value.is_string()) return Status::InvalidArgument("stored symbols are not a list of texts");
    out.push_back(value.get<std::string>());
  }
  return out;
}

// `statement` on the owner's rows only.
db::Statement OwnerRows(db::Statement statement, std::string_view user_id, std::string_view owner_id) {
  statement.Where("user_id", user_id).Where("owner_id", owner_id);
  return statement;
}

// The stored parameter list of the row (the first when there are several), or nullopt without a row.
Result<std::optional<std::vector<Parameter>>> ReadParameterRow(db::Executor& db, std::string_view user_id,
                                                               std::string_view owner_id) {
  Result<db::Rows> rows =
      OwnerRows(db::Select(db.dialect(), kParameterTable, std::vector<std::string>{"parameters"}), user_id, owner_id)
          .Query(db);
  if (!rows.ok()) return rows.status();
  // No row and a row with an empty list are kept apart, because the writers choose between insert
  // and update by it.
  if (rows->empty()) return std::optional<std::vector<Parameter>>();
  Result<std::vector<Parameter>> list = ReadParameters(rows->front().String(0));
  if (!list.ok()) return list.status();
  return std::optional<std::vector<Parameter>>(std::move(*list));
}

// Writes the owner's list back: an update of its rows when it had one, else an insert.
Status WriteParameterRow(db::Executor& db, std::string_view user_id, std::string_view owner_id, bool had_row,
                         const std::vector<Parameter>& list) {
  Result<std::string> json = ParametersJson(list);
  if (!json.ok()) return json.status();
  if (had_row) {
    // Sets only the list, so `created_at` keeps its value. If the owner has several rows, they all
    // receive the same list.
    return OwnerRows(db::Update(db.dialect(), kParameterTable).Set("parameters", *json), user_id, owner_id).Run(db);
  }
  return db::InsertRows(db, kParameterTable, ParameterTable().ColumnNames(), {user_id, owner_id, *json, db::DbNow()});
}

}  // namespace

std::vector<db::TableDef> RtConfTables() { return {ParameterTable(), SymbolTable()}; }

DBModel::DBModel(db::Executor& db) : db_(db), locks_(std::make_shared<Locks>()) {}

// The same pair of ids gives the same mutex each time. Different pairs may share one, which costs
// only waiting. The mutex isn't recursive, so code holding it must not call another method that
// locks: even another owner's pair could land on the same stripe.
std::mutex& DBModel::LockOf(std::string_view user_id, std::string_view owner_id) const {
  const size_t h = std::hash<std::string_view>()(user_id) * 31 + std::hash<std::string_view>()(owner_id);
  return locks_->stripes[h % locks_->stripes.size()];
}

// Adds only keys that aren't stored yet and returns just those; existing entries stay untouched.
// With "a" stored, a request of "a", "b", "b" adds and returns the first "b".
Result<std::vector<Parameter>> DBModel::AddParameters(std::string_view user_id, const Parameters& request) {
  const std::string_view owner_id = request.owner_id();
  if (Status s = CheckIds(ParameterTable(), user_id, owner_id); !s.ok()) return s;
  if (Status s = CheckFinite(request); !s.ok()) return s;
  std::vector<Parameter> added;
  // Taken outside the transaction, so it is released only after InTransaction has returned and the
  // next writer reads the finished result.
  std::lock_guard<std::mutex> lock(LockOf(user_id, owner_id));
  Status done = db_.InTransaction([&](db::Executor& tx) -> Status {
    // `added` lives outside the lambda; clearing it keeps the result right even if the body is run
    // more than once.
    added.clear();
    Result<std::optional<std::vector<Parameter>>> stored = ReadParameterRow(tx, user_id, owner_id);
    if (!stored.ok()) return stored.status();
    std::vector<Parameter> list = stored->value_or(std::vector<Parameter>{});
    std::set<std::string> known;
    for (const Parameter& p : list) known.insert(p.key());
    for (const Parameter& p : request.parameters()) {
      // The insert fails for a stored key and also for one seen earlier in this request.
      if (!known.insert(p.key()).second) continue;
      list.push_back(p);
      added.push_back(p);
    }
    // Writes even when nothing was added, so an owner without a row gets one holding "[]".
    return WriteParameterRow(tx, user_id, owner_id, stored->has_value(), list);
  });
  if (!done.ok()) return done;
  return added;
}

Result<Parameters> DBModel::GetParameters(std::string_view user_id, std::string_view owner_id) const {
  Parameters out;
  out.set_owner_id(std::string(owner_id));
  Result<std::optional<std::vector<Parameter>>> stored = ReadParameterRow(db_, user_id, owner_id);
  if (!stored.ok()) return stored.status();
  if (stored->has_value()) {
    for (Parameter& p : **stored) *out.add_parameters() = std::move(p);
  }
  return out;
}

// Merges and doesn't replace: stored keys that the request leaves out remain. With "a", "b" stored
// and "b", "c" sent, the result is "a", the new "b", "c".
Status DBModel::SetParameters(std::string_view user_id, const Parameters& request) {
  const std::string_view owner_id = request.owner_id();
  if (Status s = CheckIds(ParameterTable(), user_id, owner_id); !s.ok()) return s;
  if (Status s = CheckFinite(request); !s.ok()) return s;
  std::lock_guard<std::mutex> lock(LockOf(user_id, owner_id));
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    Result<std::optional<std::vector<Parameter>>> stored = ReadParameterRow(tx, user_id, owner_id);
    if (!stored.ok()) return stored.status();
    // Stored keys keep their places (a key stored twice once), new keys follow in request order; the
    // request's last entry of a key wins.
    std::vector<Parameter> list;
    std::map<std::string, size_t> index;
    auto put = [&](const Parameter& p) {
      // The current size is the place the entry will take if it is new, so it must be read before
      // the push_back.
      auto [it, inserted] = index.try_emplace(p.key(), list.size());
      if (inserted) {
        list.push_back(p);
      } else {
        list[it->second] = p;
      }
    };
    if (stored->has_value()) {
      for (const Parameter& p : **stored) put(p);
    }
    for (const Parameter& p : request.parameters()) put(p);
    return WriteParameterRow(tx, user_id, owner_id, stored->has_value(), list);
  });
}

// An empty `keys` means everything and removes the row itself. Naming every stored key instead
// leaves a row with "[]". Keys that aren't stored are ignored.
Status DBModel::DelParameters(std::string_view user_id, std::string_view owner_id,
                              const std::vector<std::string>& keys) {
  std::lock_guard<std::mutex> lock(LockOf(user_id, owner_id));
  if (keys.empty()) {
    return OwnerRows(db::Delete(db_.dialect(), kParameterTable), user_id, owner_id).Run(db_);
  }
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    Result<std::optional<std::vector<Parameter>>> stored = ReadParameterRow(tx, user_id, owner_id);
    if (!stored.ok()) return stored.status();
    // Without a row there is nothing to remove, and writing back would run an update that matches
    // nothing.
    if (!stored->has_value()) return Status::Ok();
    const std::set<std::string> gone(keys.begin(), keys.end());
    std::vector<Parameter> list;
    for (const Parameter& p : **stored) {
      if (gone.count(p.key()) == 0) list.push_back(p);
    }
    return WriteParameterRow(tx, user_id, owner_id, true, list);
  });
}

// The owner id is set in the answer even when no row exists.
Result<Symbols> DBModel::GetSymbols(std::string_view user_id, std::string_view owner_id) const {
  Symbols out;
  out.set_owner_id(std::string(owner_id));
  Result<db::Rows> rows =
      OwnerRows(db::Select(db_.dialect(), kSymbolTable, std::vector<std::string>{"symbols"}), user_id, owner_id)
          .Query(db_);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return out;
  Result<std::vector<std::string>> list = ReadSymbols(rows->front().String(0));
  if (!list.ok()) return list.status();
  for (std::string& s : *list) out.add_symbols(std::move(s));
  return out;
}

Status DBModel::SetSymbols(std::string_view user_id, const Symbols& request) {
  const std::string_view owner_id = request.owner_id();
  if (Status s = CheckIds(SymbolTable(), user_id, owner_id); !s.ok()) return s;
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const std::string& s : request.symbols()) array.push_back(s);
  std::string json;
  // dump throws on a string that isn't valid UTF-8. The exception is turned into a status here,
  // before the mutex is taken and the old row deleted.
  try {
    json = array.dump();
  } catch (const nlohmann::json::exception& e) {
    return Status::InvalidArgument(std::string("symbols: ") + e.what());
  }
  std::lock_guard<std::mutex> lock(LockOf(user_id, owner_id));
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    // The delete clears every row of the owner, so one remains after the insert. Both run in one
    // transaction, and unlike a parameter update this gives `created_at` a new time on each call.
    if (Status d = OwnerRows(db::Delete(tx.dialect(), kSymbolTable), user_id, owner_id).Run(tx); !d.ok()) return d;
    return db::InsertRows(tx, kSymbolTable, SymbolTable().ColumnNames(), {user_id, owner_id, json, db::DbNow()});
  });
}

}  // namespace yv::rtconf
