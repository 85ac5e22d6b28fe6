#include "app/serv/migrate.h"

#include <string>

#include "app/serv/lenient_time.h"

namespace yv::serv {

MigrateOutcome Migrate(db::Engine& engine, std::string_view build_time, const Logger& log,
                       std::span<const StoreSchema> stores) {
  term::DBModel store(engine);
  const std::string key(term::kSchemaVersionKey);
  std::optional<TimePoint> recorded;
  Result<std::map<std::string, std::string>> settings = store.GetSettings(term::kSystemUser, {key}, false);
  if (settings.ok()) {
    if (auto it = settings->find(key); it != settings->end()) recorded = ParseLenientTime(it->second);
  }
  const std::optional<TimePoint> build = ParseLenientTime(build_time);
  if (recorded && build && *build <= *recorded) return MigrateOutcome::kUpToDate;

  log.Info("do migration...");
  (void)SyncStores(engine, stores, log);  // each store's outcome is logged there
  const std::string version = build ? FormatVersionTime(*build) : "0001-01-01 00:00:00";
  if (Status s = store.SetSettings(term::kSystemUser, {{key, version}}); !s.ok()) {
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
