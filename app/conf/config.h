// The terminal server's configuration record `Config`, one per process.
//
// The record is filled once at start (see config_loader.h); the `serve` command then applies its flags and
// the host default, and the database set-up may extend `Database.DbSource`, all before the server starts
// any other thread. From then on it is read-only and shared without a lock. Field names are the keys of the
// configuration file (matched there without regard to case); "Deamon" is spelled so on purpose.
#ifndef YV_APP_CONF_CONFIG_H_
#define YV_APP_CONF_CONFIG_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/util/status.h"

namespace yv::conf {

// The diagnostics listener's address when Default.DiagAddr is empty.
inline constexpr std::string_view kDefaultDiagAddr = "127.0.0.1:6060";

// Section Default: the terminal server's own endpoints. Ports are texts, used as they stand.
struct DefaultConf {
  std::string HostAddr;   // advertised address of the terminal's own directory entries; serve: "127.0.0.1" when empty
  std::string RpcPort;    // local gRPC port (all interfaces); also handed to adapter processes
  std::string RpcGwPort;  // REST/JSON gateway port
  std::string SubPort;    // MQTT over TCP
  std::string SubGwPort;  // MQTT over WebSocket
  // The diagnostics listener's address: an IPv4 literal and a port ("127.0.0.1:6061"; port 0: one the kernel
  // picks). Empty: kDefaultDiagAddr. Every command that reads the configuration starts the listener there.
  std::string DiagAddr;

  friend bool operator==(const DefaultConf&, const DefaultConf&) = default;
};

// Section Deamon: the remote platform.
struct DeamonConf {
  bool IsDeamon = false;               // when true, the terminal service's shutdown call has no effect
  std::string ServAddr;                // host of the remote service directory (required by serve)
  std::vector<std::string> ServAddrs;  // read by nothing
  std::string RpcPort;                 // port of the remote service directory
  std::string RpcGwPort;               // read by nothing
  std::string Token;                   // bearer token of outgoing calls and automatic logins (secret)

  friend bool operator==(const DeamonConf&, const DeamonConf&) = default;
};

// Section Database.
struct DatabaseConf {
  std::string DbDriver;  // "sqlite3" (the default when empty) or "mysql"
  std::string DbSource;  // for "sqlite3" the database file; may hold a password (masked when shown)
  bool ShowSQL = false;  // log every SQL statement with its duration

  friend bool operator==(const DatabaseConf&, const DatabaseConf&) = default;
};

// One entry added to the local service directory under its Name.
struct ServiceItem {
  std::string Name;
  std::string Id;
  std::string Address;
  std::string Port;
  std::string Intro;

  friend bool operator==(const ServiceItem&, const ServiceItem&) = default;
};

// Section Discovery.
struct ServiceConf {
  std::vector<ServiceItem> Service;

  friend bool operator==(const ServiceConf&, const ServiceConf&) = default;
};

// Section Internal.
struct InternalConf {
  bool EnableAccountAutoLogin = false;  // log stored accounts in again after start-up, with Deamon.Token
  std::string TickUpdateFreq;           // duration text; see update_periods.h for its default and floor
  std::string IndicatorUpdateFreq;      // duration text; see update_periods.h
  int64_t ChannelSrc = 0;               // 0, 1: channel resource service; 2: "./channels/*.toml"; other: none
  int64_t MaxOrdersPerCall = 1000;      // orders (cancels, algorithmic orders) one call may carry; 0 or less: 1000
  // Duration text: how long a login of a local (mode-1) account waits for its adapter's next sign of progress;
  // empty or unreadable: 10 s.
  std::string AdapterLoginWait;

  friend bool operator==(const InternalConf&, const InternalConf&) = default;
};

// Section Api.
struct ApiConf {
  bool EnableApiToken = false;  // the api-token check on every incoming call
  std::string ApiToken;         // the token incoming calls must present (secret)

  friend bool operator==(const ApiConf&, const ApiConf&) = default;
};

// Section Logger.
struct LoggerConf {
  std::string Mode;                      // exactly "dev": development profile; anything else: production
  std::vector<std::string> OutputPaths;  // "stderr", "stdout" or file paths; empty: standard error
  bool InternalDebug = false;            // caller and stack-trace fields

  friend bool operator==(const LoggerConf&, const LoggerConf&) = default;
};

struct Config {
  DefaultConf Default;
  DeamonConf Deamon;
  DatabaseConf Database;
  ServiceConf Discovery;
  InternalConf Internal;
  ApiConf Api;
  LoggerConf Logger;

  friend bool operator==(const Config&, const Config&) = default;
};

// The record in its text form for the "Config: " banner: the record and each section in braces, values in
// declaration order separated by one blank, lists in square brackets; Deamon.Token and Api.ApiToken are
// masked, and so is a password inside Database.DbSource. Example:
// {{127.0.0.1 9000 9001 9002 9003 127.0.0.1:6061} {false dir.example.com [] 7000  ******} {sqlite3 /d/yv3.lib ...} ...}
std::string ConfigText(const Config& config);

// Checks that every port that is set (Default.RpcPort, RpcGwPort, SubPort, SubGwPort, Deamon.RpcPort) is a
// decimal number from 1 to 65535. Error (InvalidArgument): `Default.RpcPort: "abc" is not a port number`.
Status ValidatePorts(const Config& config);

}  // namespace yv::conf

#endif  // YV_APP_CONF_CONFIG_H_
