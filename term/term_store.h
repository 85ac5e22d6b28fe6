// The terminal store: per-user settings, tags, groups and their links to objects, in five tables of the
// server's database (term_setting, tag, tag_obj, group, group_obj). The settings table also holds the
// schema-version record (user "system", key "db_schema_version"), which only GetSchemaVersion and
// SetSchemaVersion reach: to the per-user operations it does not exist, also for a user whose id is "system".
//
// Every operation is confined to the rows of the user id its caller passes. Object ids are any text the
// client chooses; no link checks that its tag or group exists, and deleting a tag or group leaves its links.
// Ids, names and keys longer than their columns are refused with InvalidArgument on both engines. Database
// errors come back with the database's own text (reads and deletes included).
//
// Thread-safe: the store holds no state of its own beyond the engine, which serialises as it must.
#ifndef YV_TERM_TERM_STORE_H_
#define YV_TERM_TERM_STORE_H_

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "group.service.pb.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/status.h"
#include "tag.service.pb.h"

namespace yv::term {

// The five tables, in the order the schema synchronisation handles them.
std::vector<db::TableDef> TermTables();

// The user id and key of the schema-version record.
inline constexpr std::string_view kSystemUser = "system";
inline constexpr std::string_view kSchemaVersionKey = "db_schema_version";

class DBModel {
 public:
  // `db` is the server's shared engine, or a transaction's executor to join a transaction that spans
  // stores; it must outlive the store.
  explicit DBModel(db::Executor& db) : db_(db) {}

  db::Executor& executor() const { return db_; }

  // The user's settings: all of them when `all` is set, else those among `keys` (an empty list gives an
  // empty map without a query). A key stored twice maps to the value read last.
  Result<std::map<std::string, std::string>> GetSettings(std::string_view user_id, const std::vector<std::string>& keys,
                                                         bool all) const;

  // Replaces the user's rows of the given keys with the given values, in one transaction: either every
  // entry is stored or nothing changes. Keys the map does not name keep their rows; an empty map does nothing.
  // Error: InvalidArgument for the schema-version record's key under its user.
  Status SetSettings(std::string_view user_id, const std::map<std::string, std::string>& settings);

  // Deletes the user's settings: all when `all` is set, else those among `keys` (an empty list deletes
  // nothing). Deleting what does not exist succeeds.
  Status DelSettings(std::string_view user_id, const std::vector<std::string>& keys, bool all);

  // The schema-version record's text; nullopt when there is none.
  Result<std::optional<std::string>> GetSchemaVersion() const;
  // Replaces the schema-version record.
  Status SetSchemaVersion(std::string_view version);

  // Adds a tag; a name the user already has fails with the database's duplicate-key error.
  Status AddTag(std::string_view user_id, std::string_view tag_name);
  // Links an object to a tag; the same link twice fails with the duplicate-key error.
  Status AddTagToObj(std::string_view user_id, std::string_view tag_name, std::string_view obj_id);
  // The user's tags, each with its name and creation time.
  Result<std::vector<::term::api::Tag>> GetTags(std::string_view user_id) const;
  // The objects linked to a tag.
  Result<std::vector<std::string>> GetObjByTag(std::string_view user_id, std::string_view tag_name) const;
  // Deletes a tag (its links stay).
  Status DelTag(std::string_view user_id, std::string_view tag_name);
  // Deletes one link of a tag.
  Status DelTagFromObj(std::string_view user_id, std::string_view tag_name, std::string_view obj_id);

  // Adds a group; an id the user already has fails with the duplicate-key error.
  Status AddGroup(std::string_view user_id, std::string_view group_id, std::string_view group_name);
  // Links an object to a group.
  Status AddObjToGroup(std::string_view user_id, std::string_view group_id, std::string_view obj_id);
  // The user's groups with id, name and creation time.
  Result<std::vector<::term::api::Group>> GetGroups(std::string_view user_id) const;
  // Renames a group (an empty name included); a group the user does not have is left alone, with success.
  Status SetGroup(std::string_view user_id, std::string_view group_id, std::string_view group_name);
  // The objects linked to a group.
  Result<std::vector<std::string>> GetObjByGroup(std::string_view user_id, std::string_view group_id) const;
  // Deletes a group (its links stay).
  Status DelGroup(std::string_view user_id, std::string_view group_id);
  // Deletes one link of a group.
  Status DelObjFromGroup(std::string_view user_id, std::string_view group_id, std::string_view obj_id);

 private:
  Result<std::map<std::string, std::string>> ReadSettings(std::string_view user_id,
                                                          const std::vector<std::string>& keys, bool all) const;
  Status WriteSettings(std::string_view user_id, const std::map<std::string, std::string>& settings);

  db::Executor& db_;
};

}  // namespace yv::term

#endif  // YV_TERM_TERM_STORE_H_
