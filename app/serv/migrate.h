// Migration of the schema across program versions: the schema version recorded in the terminal settings
// (user "system", key "db_schema_version") is compared with the program's build time, and when it is
// missing, unreadable or older, every store's tables are synchronised and the build time is recorded.
#ifndef YV_APP_SERV_MIGRATE_H_
#define YV_APP_SERV_MIGRATE_H_

#include <span>
#include <string_view>

#include "app/serv/sync_db.h"
#include "platform/core/util/logger.h"
#include "term/term_store.h"

namespace yv::serv {

// What a migration did.
enum class MigrateOutcome { kUpToDate, kMigrated };

// Reads the recorded version from the terminal store on `engine`; migrates (Info "do migration...", the
// stores' synchronisation on `engine`, the version record replaced by the build time in local whole seconds, Info "done
// for migration") when no version is recorded or it cannot be read, when `build_time` cannot be read, or when the build
// time is later than the version. A failed read counts as no version; failures of the synchronisation and of the write
// are logged and do not stop it (the next start then migrates again).
MigrateOutcome Migrate(db::Engine& engine, std::string_view build_time, const Logger& log,
                       std::span<const StoreSchema> stores);
MigrateOutcome Migrate(db::Engine& engine, std::string_view build_time, const Logger& log);

}  // namespace yv::serv

#endif  // YV_APP_SERV_MIGRATE_H_
