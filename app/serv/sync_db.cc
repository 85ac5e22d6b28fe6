/*
 * Brings the database schema up to the table definitions that the stores supply. The command turns
 * the configuration into engine settings, one engine is opened for the whole run, and a single
 * loop synchronises store after store on it. An engine that does not open ends the run before any
 * store is tried, whereas a store's error is only remembered while the loop goes on.
 */
#include "app/serv/sync_db.h"

#include "platform/backtest/model/backtest_store.h"
#include "platform/core/db/schema_sync.h"
#include "platform/performance/model/performance_store.h"
#include "platform/risk/model/risk_store.h"
#include "platform/rtconf/model/rtconf_store.h"
#include "platform/strategy/model/strategy_store.h"
#include "platform/tradegw/model/tradegw_tables.h"
#include "term/term_store.h"

namespace yv::serv {

std::vector<StoreSchema> StoreSchemas() {
  std::vector<StoreSchema> stores;
  stores.push_back({"Sync Strategy.Model", strategy::StrategyTables()});
  stores.push_back({"Sync Backtest.Model", backtest::BacktestTables()});
  stores.push_back({"Sync TradeGw.Model", tradegw::TradeGwTables()});
  stores.push_back({"Sync RtConf.Model", rtconf::RtConfTables()});
  stores.push_back({"Sync Term.Model", term::TermTables()});
  stores.push_back({"Sync Risk.Model", risk::RiskTables()});
  stores.push_back({"Sync Performance.Model", performance::PerformanceTables()});
  return stores;
}

db::DbSettings DbSettingsOf(const conf::DatabaseConf& database) {
  db::DbSettings settings;
  settings.driver = database.DbDriver;
  settings.source = database.DbSource;
  settings.show_sql = database.ShowSQL;
  return settings;
}

Status SyncStores(db::Engine& engine, std::span<const StoreSchema> stores, const Logger& log) {
  // Starts out ok, so an empty span of stores returns ok with nothing logged.
  Status first;
  for (const StoreSchema& store : stores) {
    Result<db::SyncReport> r = db::SyncTables(engine, store.tables, log);
    if (r.ok()) {
      log.Info(store.message);
    } else {
      // Logged at info level as a success is; only the error field tells the two apart.
      log.Info(store.message, {ErrorField(r.status())});
      // If the second and the fifth store fail, the second's status is returned and the fifth's is
      // found only in the log.
      if (first.ok()) first = r.status();
    }
  }
  return first;
}

Status SyncDB(const db::DbSettings& settings, const Logger& log, std::span<const StoreSchema> stores) {
  Result<std::unique_ptr<db::Engine>> engine = db::Engine::Open(settings, log);
  if (!engine.ok()) {
    log.Error("DB error: ", {ErrorField(engine.status())});
    return engine.status();
  }
  return SyncStores(**engine, stores, log);
}

Status SyncDB(const db::DbSettings& settings, const Logger& log) {
  // Held in a local because the span passed on only views these elements.
  const std::vector<StoreSchema> stores = StoreSchemas();
  return SyncDB(settings, log, stores);
}

Status SyncDbCommand(const conf::Config& config, conf::ServerLoggers& loggers) {
  return SyncDB(DbSettingsOf(config.Database), loggers.Term());
}

}  // namespace yv::serv
