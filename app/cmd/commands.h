// The terminal server's commands without their command-line parsing: the hook that runs before every command
// body (configuration and loggers), and the bodies of `serve`, `syncdb`, `version` and `genconf`.
//
// The server's start-up and the schema creation plug in through ServerHooks, so this library does not depend
// on them. Not thread-safe: the commands run on the main thread before the server starts any other.
#ifndef YV_APP_CMD_COMMANDS_H_
#define YV_APP_CMD_COMMANDS_H_

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "app/conf/config.h"
#include "app/conf/config_loader.h"
#include "app/conf/config_warnings.h"
#include "app/conf/server_loggers.h"
#include "platform/core/util/device_info.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::cmd {

// Exit statuses of the program.
inline constexpr int kExitOk = 0;
inline constexpr int kExitFailure = 1;        // command-line errors, unknown home, failed commands
inline constexpr int kExitLoggerFailure = 2;  // the main logger cannot be built

struct BuildInfo {
  std::string version;
  std::string build_time;
  std::string git_hash;
};

// What `serve` hands to the server once the record is complete, the loggers are installed and a first-run
// database exists. The record may still be changed by the start-up before it starts other threads.
struct ServeContext {
  conf::Config& config;
  const std::string& build_time;
  conf::ServerLoggers& loggers;
  const DeviceInfo& device;
  const Logger& main_logger;
};

struct ServerHooks {
  // The server: runs until it shuts down or its start-up fails (a failure makes the process exit with
  // status 1). Empty: `serve` stops after printing the configuration.
  std::function<Status(ServeContext&)> run;
  // Creates or updates every table. Empty: `syncdb` reports that it cannot, and `serve` does not create a
  // first-run database.
  std::function<Status(const conf::Config&, conf::ServerLoggers&)> sync_db;
  // Starts the diagnostics listener on the record's Default.DiagAddr; called once the hook has read the
  // configuration, before the command body, for every command that reads it. Empty: no listener.
  std::function<void(const conf::Config&)> diagnostics;
};

// The process's surroundings, injected so that tests can run the commands in-process.
struct CommandEnv {
  std::ostream& out;
  std::ostream& err;
  conf::EnvLookup env;
  std::filesystem::path working_dir;  // empty: the current folder
  BuildInfo build;
  const DeviceInfo& device;
  ServerHooks hooks;
};

// What the hook leaves for the command body.
struct CommandState {
  conf::LoadedConfig loaded;
  std::optional<Logger> main_logger;
  std::optional<Logger> dovovi_logger;
  Status logger_error;  // the dovovi logger's build error
  conf::ServerLoggers loggers;
};

// The flags of `serve`, each applied only when not empty.
struct ServeFlags {
  std::string servAddr;
  std::string rpcPort;
  std::string token;
  std::string enableApiToken;  // only the exact text "true" enables the api token
  std::string apiToken;
};

// The hook: reads the configuration (named by `config_flag`, or searched) and builds both loggers.
// Returns an exit status when the process must stop: 1 after printing the unknown-home error on `out`, 2
// after writing "创建日志失败,原因:" and the error on `err`. A configuration error or a dovovi logger error
// is remembered in `state` (the latter also logged at info "创建消息日志失败, 原因:" on the main logger).
std::optional<int> InitConfig(const std::string& config_flag, CommandEnv& env, CommandState& state);

// Applies the flags of `serve` to the record.
void ApplyServeFlags(const ServeFlags& flags, conf::Config& config);

// The first run of an embedded database: when DbDriver is exactly "sqlite3" and the file that DbSource names
// (a path, or the file of a "file:" URI) does not exist, logs "Database not existed, do initializing..." with
// the source, creates its missing folders for the owner only (mode 0700) and calls `sync_db`. An in-memory or
// unreadable source skips the step (the engine reports the latter). Errors: the folder's creation error
// (logged as "Failed to init database: ..."), or the error of `sync_db`. Any other failure to examine the file
// skips the step.
Status PrepareEmbeddedDatabase(const conf::Config& config, const Logger& log, const std::function<Status()>& sync_db);

// The last record of a `serve` whose start-up ended, after the failed step's own record: Error
// "start-up ended, the server stops" {error: why}. Everything the start-up had begun has stopped by then.
inline constexpr std::string_view kStartUpEnded = "start-up ended, the server stops";
void LogStartUpEnded(const Logger& log, const Status& error);

// Command bodies; each returns the exit status.
int Serve(const ServeFlags& flags, CommandEnv& env, CommandState& state);
int SyncDb(CommandEnv& env, CommandState& state);
int Version(CommandEnv& env);
int Genconf(CommandEnv& env);

}  // namespace yv::cmd

#endif  // YV_APP_CMD_COMMANDS_H_
