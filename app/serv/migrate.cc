/*
 * Decides from two times, the recorded schema version and the program's build time, whether the
 * stores' tables must be synchronised, and then records the build time.
 */
#include "app/serv/migrate.h"

#include <string>

#include "app/serv/lenient_time.h"

namespace yv::serv {

MigrateOutcome Migrate(db::Engine& engine, std::string_view build_time, const Logger& log,
                       std::span<const StoreSchema> stores) {
  term::DBModel store(engine);
  std::optional<TimePoint> recorded;
  Result<std::optional<std::string>> stored = store.GetSchemaVersion();
  // A failed read and an absent record both leave this empty, which leads to a migration.
  if (stored.ok() && stored->has_value()) recorded = ParseLenientTime(**stored);
  const std::optional<TimePoint> build = ParseLenientTime(build_time);
  if (recorded && build && *build <= *recorded) return MigrateOutcome::kUpToDate;

  log.Info("do migration...");
  (void)SyncStores(engine, stores, log);  // each store's outcome is logged there
  // The placeholder lies before any real build, so a later start with a readable build time
  // migrates again.
  const std::string version = build ? FormatVersionTime(*build) : "0001-01-01 00:00:00";
  if (Status s = store.SetSchemaVersion(version); !s.ok()) {
    log.Warn("failed to record the schema version", {ErrorField(s)});
  }
  log.Info("done for migration");
  return MigrateOutcome::kMigrated;
}

MigrateOutcome Migrate(db::Engine& engine, std::string_view build_time, const Logger& log) {
  const std::vector<StoreSchema> stores = StoreSchemas();
  return Migrate(engine, build_time, log, stores);
}

}  // namespace yv::serv
