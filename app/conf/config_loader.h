// Finding and reading the configuration file into `Config`, with environment overrides and the database
// defaults: the configuration half of the command hook that runs before every command body.
#ifndef YV_APP_CONF_CONFIG_LOADER_H_
#define YV_APP_CONF_CONFIG_LOADER_H_

#include <filesystem>
#include <string>
#include <vector>

#include "app/conf/config.h"
#include "app/conf/config_reader.h"
#include "platform/core/util/status.h"

namespace yv::conf {

// The file name searched for, without extension, and the extensions tried, in order.
inline constexpr std::string_view kConfigName = ".yvserv";
const std::vector<std::string>& ConfigExtensions();

struct LoadOptions {
  // The file named by the `config` flag; empty: search the home folder, then the working folder.
  std::string config_file;
  // Environment lookup (HOME, USERPROFILE, HOMEDRIVE, HOMEPATH, APPDATA, XDG_DATA_HOME and the overrides).
  EnvLookup env;
  // The working folder; empty: the process's current folder.
  std::filesystem::path working_dir;
};

struct LoadedConfig {
  Config config;     // filled from the file (empty when it could not be read), database defaults applied
  std::string path;  // the file that was read; empty when none
  Status error;      // the configuration error, ok when the file was read and decoded
  // The mistakes of a file that was read (see config_warnings.h): its names section by section, then its values.
  std::vector<ConfigWarning> warnings;
};

// Reads the configuration. The only error returned is an unknown home folder ("HOMEDRIVE, HOMEPATH, or
// USERPROFILE are blank"), possible only without `config_file`; every problem with the file itself is
// reported in LoadedConfig::error:
//  - not found: `Config File ".yvserv" Not Found in "[/home/u /work]"` (the folders searched);
//  - an extension that is none of ConfigExtensions(): `Unsupported Config Type "ini"`;
//  - unreadable: "open <path>: permission denied" and the like;
//  - malformed: "While parsing config: <parser's text>";
//  - a value of the wrong type: the binder's text (see BindConfig).
Result<LoadedConfig> LoadConfig(const LoadOptions& options);

// The home folder: HOME, else USERPROFILE, else HOMEDRIVE followed by HOMEPATH when both are set.
Result<std::string> HomeFolder(const EnvLookup& env);

// Database defaults: an empty DbDriver becomes "sqlite3", and then, only if DbSource is empty too, DbSource
// becomes DefaultDbSource(env). A configured "sqlite3" with an empty source keeps the empty source.
void ApplyDatabaseDefaults(const EnvLookup& env, DatabaseConf* database);

// The default database file: "<data folder>/Brennick3/data/yv3data.lib", where the data folder is APPDATA
// when set, else XDG_DATA_HOME when set, else HOME followed by "/.local/share"; with none of them the path
// is relative to the working folder.
std::string DefaultDbSource(const EnvLookup& env);

}  // namespace yv::conf

#endif  // YV_APP_CONF_CONFIG_LOADER_H_
