/*
 * Turns the store's operations into SQL statements against five tables whose definitions are built
 * here and shared by schema creation, length checks and inserts. A write first runs the values it
 * will store through Fits, then inserts by position, so the value lists must follow the column
 * order of the definitions. Settings pass through two layers: ReadSettings and WriteSettings work
 * on raw rows, while the per-user operations add the guard that hides the schema-version record,
 * which the version accessors reach by calling the raw layer directly. Replacing settings is the
 * one write that needs a transaction of its own, since it deletes and then inserts.
 */
#include "term/term_store.h"

#include <initializer_list>
#include <utility>

#include "platform/core/db/statement.h"

namespace yv::term {

namespace {

// Length limit of the id columns of the tag and group tables, and of tag names. Changing it alters
// both the column definitions and what Fits accepts, since both read the same TableDef.
constexpr int kIdLength = 36;

// Built on the first call and kept for the life of the process, so the returned reference stays
// valid; C++ makes the initialisation of a local static thread-safe. WriteSettings lists its
// values in this column order. The user id may have 255 characters here, against 36 in the tag and
// group tables.
const db::TableDef& SettingTable() {
  static const db::TableDef table{"term_setting",
                                  {db::Varchar("user_id", 255), db::Varchar("key", 255), db::LongText("val"),
                                   db::DateTime("created_at"), db::DateTime("updated_at")},
                                  {"user_id", "key"},
                                  {}};
  return table;
}

// AddTag passes its values in this column order: user, name, creation time. The name is part of
// the key, so one user cannot have the same tag twice while two users can share a name.
const db::TableDef& TagTable() {
  static const db::TableDef table{
      "tag",
      {db::Varchar("user_id", kIdLength), db::Varchar("tag_name", kIdLength), db::DateTime("created_at")},
      {"user_id", "tag_name"},
      {}};
  return table;
}

// A link holds the tag's name rather than a separate tag id, and all three columns form its key.
// One object can therefore carry several tags, but each of them once.
const db::TableDef& TagObjTable() {
  static const db::TableDef table{
      "tag_obj",
      {db::Varchar("user_id", kIdLength), db::Varchar("tag_name", kIdLength), db::Varchar("obj_id", kIdLength)},
      {"user_id", "tag_name", "obj_id"},
      {}};
  return table;
}

// The key is the user and the group id; the name stands outside it, so two groups of one user may
// have the same name and a rename leaves the key alone.
const db::TableDef& GroupTable() {
  static const db::TableDef table{"group",
                                  {db::Varchar("user_id", kIdLength), db::Varchar("group_id", kIdLength),
                                   db::Varchar("group_name", 255), db::DateTime("created_at")},
                                  {"user_id", "group_id"},
                                  {}};
  return table;
}

// Shaped like tag_obj with group_id in place of tag_name, which lets Objects read either table.
const db::TableDef& GroupObjTable() {
  static const db::TableDef table{
      "group_obj",
      {db::Varchar("user_id", kIdLength), db::Varchar("group_id", kIdLength), db::Varchar("obj_id", kIdLength)},
      {"user_id", "group_id", "obj_id"},
      {}};
  return table;
}

// Checks that each value fits its column of `table`.
Status Fits(const db::TableDef& table, std::initializer_list<std::pair<std::string_view, std::string_view>> values) {
  // Stops at the first value that does not fit and returns that error. A column name the table
  // does not define is passed over without a check, so callers must spell names as in the
  // definition.
  for (const auto& [column, value] : values) {
    const db::Column* c = table.FindColumn(column);
    if (c == nullptr) continue;
    Status s = db::CheckFits(*c, value);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

// Takes the tick count as whole seconds and sets nothing else, so nanos stays 0.
google::protobuf::Timestamp ToTimestamp(db::DbTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.time_since_epoch().count());
  return ts;
}

// Shared by GetObjByTag and GetObjByGroup, which differ in the table and in the column that id is
// compared with. It reads the link table alone, so an id without a tag or group row still yields
// its links, and one without links yields an empty list.
Result<std::vector<std::string>> Objects(db::Executor& db, const db::TableDef& table, std::string_view id_column,
                                         std::string_view user_id, std::string_view id) {
  return db::Select(db.dialect(), table.name, std::vector<std::string>{"obj_id"})
      .Where("user_id", user_id)
      .Where(id_column, id)
      .Read<std::string>(db, [](const db::Row& r) { return r.String(0); });
}

// The schema-version record's row: out of reach of the per-user operations.
bool IsReservedSetting(std::string_view user_id, std::string_view key) {
  // Both parts must match: another user may own a setting with this key, and the system user may
  // own settings with other keys.
  return user_id == kSystemUser && key == kSchemaVersionKey;
}

}  // namespace

// The vector holds copies, so a caller that changes them does not affect the definitions the store
// works with.
std::vector<db::TableDef> TermTables() {
  return {SettingTable(), TagTable(), TagObjTable(), GroupTable(), GroupObjTable()};
}

Result<std::map<std::string, std::string>> DBModel::GetSettings(std::string_view user_id,
                                                                const std::vector<std::string>& keys, bool all) const {
  Result<std::map<std::string, std::string>> read = ReadSettings(user_id, keys, all);
  // The record is read like any other row and dropped from the result afterwards, whether it was
  // named in keys or came with all. The key is turned into a std::string because a map with the
  // default comparator cannot be searched by string_view.
  if (read.ok() && user_id == kSystemUser) read->erase(std::string(kSchemaVersionKey));
  return read;
}

Status DBModel::SetSettings(std::string_view user_id, const std::map<std::string, std::string>& settings) {
  // The whole map is checked before anything is written, so one reserved key refuses the other
  // entries too. DelSettings differs: it skips the reserved key and carries on.
  for (const auto& [key, value] : settings) {
    if (IsReservedSetting(user_id, key)) {
      return Status::InvalidArgument("the setting " + key + " is reserved for the server");
    }
  }
  return WriteSettings(user_id, settings);
}

Result<std::optional<std::string>> DBModel::GetSchemaVersion() const {
  // Goes to ReadSettings because GetSettings would strip this very row.
  Result<std::map<std::string, std::string>> read = ReadSettings(kSystemUser, {std::string(kSchemaVersionKey)}, false);
  if (!read.ok()) return read.status();
  auto it = read->find(std::string(kSchemaVersionKey));
  // A missing record is a successful answer without a value, distinct from a failed read, which
  // returned its status above.
  if (it == read->end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status DBModel::SetSchemaVersion(std::string_view version) {
  // Calls WriteSettings directly, since SetSettings refuses this key; the old record is replaced
  // in the same transactional way as any setting.
  return WriteSettings(kSystemUser, {{std::string(kSchemaVersionKey), std::string(version)}});
}

Result<std::map<std::string, std::string>> DBModel::ReadSettings(std::string_view user_id,
                                                                 const std::vector<std::string>& keys, bool all) const {
  std::map<std::string, std::string> out;
  // Answers without a query, so no IN condition is built over an empty list.
  if (!all && keys.empty()) return out;
  db::Statement select =
      db::Select(db_.dialect(), SettingTable().name, std::vector<std::string>{"key", "val"}).Where("user_id", user_id);
  // With all set, keys is ignored and the user id is the sole condition.
  if (!all) select.WhereIn("key", keys);
  Result<db::Rows> rows = select.Query(db_);
  if (!rows.ok()) return rows.status();
  for (const db::Row& r : *rows) out[r.String(0)] = r.String(1);
  return out;
}

Status DBModel::WriteSettings(std::string_view user_id, const std::map<std::string, std::string>& settings) {
  // With nothing to store there are no keys to delete by and no rows to insert, so no transaction
  // is opened.
  if (settings.empty()) return Status::Ok();
  // Lengths are checked before the transaction starts, so a refused user id or key leaves the old
  // rows untouched. The setting's value itself is not checked.
  Status s = Fits(SettingTable(), {{"user_id", user_id}});
  if (!s.ok()) return s;
  std::vector<std::string> keys;
  keys.reserve(settings.size());
  for (const auto& [key, value] : settings) {
    s = Fits(SettingTable(), {{"key", key}});
    if (!s.ok()) return s;
    keys.push_back(key);
  }
  // Both statements must run on tx, not db_, to belong to the transaction. An error status
  // returned from the lambda undoes the delete, so the old values survive a failed insert.
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    // The old rows must go first, or the insert would meet rows with the same user and key.
    Status d = db::Delete(tx.dialect(), SettingTable().name).Where("user_id", user_id).WhereIn("key", keys).Run(tx);
    if (!d.ok()) return d;
    db::Params values;
    // Five values per setting, one for each column: two settings make 10 values, which InsertRows
    // receives as a flat list.
    values.reserve(settings.size() * 5);
    for (const auto& [key, value] : settings) {
      // The two nullopt entries stand for created_at and updated_at, which get no value here; they
      // must stay in the list to keep each row at five.
      values.insert(values.end(), {user_id, key, value, std::nullopt, std::nullopt});
    }
    return db::InsertRows(tx, SettingTable().name, SettingTable().ColumnNames(), values);
  });
}

Status DBModel::DelSettings(std::string_view user_id, const std::vector<std::string>& keys, bool all) {
  std::vector<std::string> named;
  for (const std::string& key : keys) {
    // A reserved key is dropped silently, so asking the system user to delete it succeeds without
    // effect.
    if (!IsReservedSetting(user_id, key)) named.push_back(key);
  }
  // Tests the filtered list: if the reserved key was the sole one named, nothing is left to delete
  // and no statement is sent.
  if (!all && named.empty()) return Status::Ok();
  db::Statement del = db::Delete(db_.dialect(), SettingTable().name).Where("user_id", user_id);
  if (!all) {
    del.WhereIn("key", named);
  } else if (user_id == kSystemUser) {
    // Deleting everything names no keys to filter, so the record is kept out by a condition in the
    // statement instead.
    del.Where("key", "<>", kSchemaVersionKey);
  }
  return del.Run(db_);
}

Status DBModel::AddTag(std::string_view user_id, std::string_view tag_name) {
  Status s = Fits(TagTable(), {{"user_id", user_id}, {"tag_name", tag_name}});
  if (!s.ok()) return s;
  // The creation time is taken here, when the row is added, and no other method changes it.
  return db::InsertRows(db_, TagTable().name, TagTable().ColumnNames(), {user_id, tag_name, db::DbNow()});
}

Status DBModel::AddTagToObj(std::string_view user_id, std::string_view tag_name, std::string_view obj_id) {
  Status s = Fits(TagObjTable(), {{"user_id", user_id}, {"tag_name", tag_name}, {"obj_id", obj_id}});
  if (!s.ok()) return s;
  return db::InsertRows(db_, TagObjTable().name, TagObjTable().ColumnNames(), {user_id, tag_name, obj_id});
}

Result<std::vector<::term::api::Tag>> DBModel::GetTags(std::string_view user_id) const {
  return db::Select(db_.dialect(), TagTable().name, std::vector<std::string>{"tag_name", "created_at"})
      .Where("user_id", user_id)
      .Read<::term::api::Tag>(db_, [](const db::Row& r) {
        ::term::api::Tag tag;
        tag.set_name(r.String(0));
        // A row without a creation time leaves the field unset, so readers can tell it from a time
        // of 0. The index follows the select list above, not the table's columns.
        if (const auto t = r.Time(1)) *tag.mutable_created_at() = ToTimestamp(*t);
        return tag;
      });
}

Result<std::vector<std::string>> DBModel::GetObjByTag(std::string_view user_id, std::string_view tag_name) const {
  return Objects(db_, TagObjTable(), "tag_name", user_id, tag_name);
}

Status DBModel::DelTag(std::string_view user_id, std::string_view tag_name) {
  // Touches the tag table alone. Links are found by name, so a tag added later under the same name
  // has the old links again.
  return db::Delete(db_.dialect(), TagTable().name).Where("user_id", user_id).Where("tag_name", tag_name).Run(db_);
}

Status DBModel::DelTagFromObj(std::string_view user_id, std::string_view tag_name, std::string_view obj_id) {
  // All three key columns are compared, so the object's links to other tags stay.
  return db::Delete(db_.dialect(), TagObjTable().name)
      .Where("user_id", user_id)
      .Where("tag_name", tag_name)
      .Where("obj_id", obj_id)
      .Run(db_);
}

Status DBModel::AddGroup(std::string_view user_id, std::string_view group_id, std::string_view group_name) {
  Status s = Fits(GroupTable(), {{"user_id", user_id}, {"group_id", group_id}, {"group_name", group_name}});
  if (!s.ok()) return s;
  // The caller supplies the group id; the value order must match GroupTable.
  return db::InsertRows(db_, GroupTable().name, GroupTable().ColumnNames(),
                        {user_id, group_id, group_name, db::DbNow()});
}

Status DBModel::AddObjToGroup(std::string_view user_id, std::string_view group_id, std::string_view obj_id) {
  Status s = Fits(GroupObjTable(), {{"user_id", user_id}, {"group_id", group_id}, {"obj_id", obj_id}});
  if (!s.ok()) return s;
  return db::InsertRows(db_, GroupObjTable().name, GroupObjTable().ColumnNames(), {user_id, group_id, obj_id});
}

Result<std::vector<::term::api::Group>> DBModel::GetGroups(std::string_view user_id) const {
  return db::Select(db_.dialect(), GroupTable().name, std::vector<std::string>{"group_id", "group_name", "created_at"})
      .Where("user_id", user_id)
      .Read<::term::api::Group>(db_, [](const db::Row& r) {
        ::term::api::Group group;
        // Indexes 0 to 2 follow the select list: id, name, creation time. Changing that list means
        // changing these too.
        group.set_group_id(r.String(0));
        group.set_group_name(r.String(1));
        if (const auto t = r.Time(2)) *group.mutable_created_at() = ToTimestamp(*t);
        return group;
      });
}

Status DBModel::SetGroup(std::string_view user_id, std::string_view group_id, std::string_view group_name) {
  // Only the new name is stored, so only it is checked; an overlong user or group id is merely
  // compared.
  Status s = Fits(GroupTable(), {{"group_name", group_name}});
  if (!s.ok()) return s;
  return db::Update(db_.dialect(), GroupTable().name)
      .Set("group_name", group_name)
      .Where("user_id", user_id)
      .Where("group_id", group_id)
      .Run(db_);
}

Result<std::vector<std::string>> DBModel::GetObjByGroup(std::string_view user_id, std::string_view group_id) const {
  return Objects(db_, GroupObjTable(), "group_id", user_id, group_id);
}

Status DBModel::DelGroup(std::string_view user_id, std::string_view group_id) {
  // Removes the group's own row; its links remain readable through GetObjByGroup.
  return db::Delete(db_.dialect(), GroupTable().name).Where("user_id", user_id).Where("group_id", group_id).Run(db_);
}

Status DBModel::DelObjFromGroup(std::string_view user_id, std::string_view group_id, std::string_view obj_id) {
  return db::Delete(db_.dialect(), GroupObjTable().name)
      .Where("user_id", user_id)
      .Where("group_id", group_id)
      .Where("obj_id", obj_id)
      .Run(db_);
}

}  // namespace yv::term
