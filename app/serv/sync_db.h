// Creation and update of every store's tables (SyncDB), store by store in a fixed order, each group logged
// on the shell's logger "Term" with its message ("Sync Term.Model", ...) and, when it failed, the field
// "error". A failing group never stops the later ones.
//
// A store joins by adding its StoreSchema to StoreSchemas() in its place of the order: "Sync Strategy.Model",
// "Sync Backtest.Model", "Sync TradeGw.Model", "Sync RtConf.Model", "Sync Term.Model", "Sync Risk.Model",
// "Sync Performance.Model". Thread-safe as far as the engine is; meant for start-up and the syncdb command.
#ifndef YV_APP_SERV_SYNC_DB_H_
#define YV_APP_SERV_SYNC_DB_H_

#include <span>
#include <string>
#include <vector>

#include "app/conf/config.h"
#include "app/conf/server_loggers.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::serv {

// One store's tables, synchronised in the listed order under one log message.
struct StoreSchema {
  std::string message;
  std::vector<db::TableDef> tables;
};

// Every store of the server, in synchronisation order.
std::vector<StoreSchema> StoreSchemas();

// The engine settings of the configuration's Database section.
db::DbSettings DbSettingsOf(const conf::DatabaseConf& database);

// Synchronises each store's tables on `engine` and logs one Info record per store on `log`. Returns ok when
// every store synchronised, else the first store's error (after all stores have run).
Status SyncStores(db::Engine& engine, std::span<const StoreSchema> stores, const Logger& log);

// Opens an engine of its own (logging Error "DB error: " {error} and returning the error when it cannot),
// synchronises every store and closes the engine again.
Status SyncDB(const db::DbSettings& settings, const Logger& log, std::span<const StoreSchema> stores);
Status SyncDB(const db::DbSettings& settings, const Logger& log);

// The schema creation of the `syncdb` and `serve` commands: SyncDB over the configuration's Database section,
// logging on the shell's logger "Term".
Status SyncDbCommand(const conf::Config& config, conf::ServerLoggers& loggers);

}  // namespace yv::serv

#endif  // YV_APP_SERV_SYNC_DB_H_
