// The terminal server's spine: `serve` builds one TerminalServer and runs it (Run). Start brings the server
// up in a fixed order: database and migration, the platform connections and the local directory, the
// instruments and trading times, the gRPC endpoint with its token checks and the 16 services in their
// order, the last-price cache, the MQTT broker, the event publisher and the REST gateway. The server then
// serves until SIGINT or SIGTERM, or a shutdown request of the terminal service (ignored by a daemon), and
// shuts down: the REST gateway within its grace period, then the running parts in reverse order of their
// start (the gRPC endpoint, the publisher's queues drained into the broker, the broker, the pollers), and
// the logs are flushed.
//
// The start-up is a list of steps (server_parts.h); each pushes the stop of what it started, and the shutdown
// runs them in reverse. Services of the manifest without a registrar are registered with placeholder
// handlers that answer Unavailable "service not available: <method>" after the token checks, so the method
// list and the REST routes are complete.
//
// Start, WaitForInterrupt and Shutdown are called from one thread (the main task); Interrupt and
// RequestShutdown from any thread, also from a signal's delivery (see InterruptQueue).
#ifndef YV_APP_SERV_RUN_H_
#define YV_APP_SERV_RUN_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "app/conf/config.h"
#include "app/conf/server_loggers.h"
#include "app/serv/publisher.h"
#include "platform/core/util/device_info.h"
#include "platform/core/util/status.h"

namespace yv::serv {

// Where the trade gateway takes its channel descriptions from.
struct ChannelSource {
  // 1: the channel resource service at `address`; any other number: the description files in `address`.
  int64_t source = 1;
  std::string address;
};

// The configured source (Internal.ChannelSrc, 0 read as 1) and its address: for 1 the "address:port" of the
// directory entry "resource-data-rpc" (`resource_address`, empty when the directory has none), for any other
// number the folder "./channels/".
ChannelSource ChooseChannelSource(int64_t channel_src, std::string_view resource_address);

// The interrupt that ends the server's wait: room for one, raised by SIGINT, SIGTERM or a shutdown request.
// Raise is async-signal-safe; Wait blocks until the first Raise (at once when one came before).
class InterruptQueue {
 public:
  InterruptQueue();
  ~InterruptQueue();
  InterruptQueue(const InterruptQueue&) = delete;
  InterruptQueue& operator=(const InterruptQueue&) = delete;

  void Raise();
  void Wait();
  bool raised() const { return raised_.load(); }

  // Routes SIGINT and SIGTERM of the process to this queue (and ignores SIGPIPE) until Uninstall or the
  // queue's end. One queue at a time.
  void InstallSignalHandlers();
  void UninstallSignalHandlers();

 private:
  std::atomic<bool> raised_{false};
  int fds_[2] = {-1, -1};  // a pipe: Raise writes one byte, Wait reads it
  bool installed_ = false;
};

struct TerminalServerOptions {
  // The publisher's user look-ups of accounts and strategies; empty: no account or strategy has a user
  // (their events are not published) until the trade gateway and the strategy server provide them.
  GetUserFunc account_to_user;
  GetUserFunc strategy_to_user;
  // Route SIGINT and SIGTERM to the server (the program does; in-process tests may not).
  bool handle_signals = true;
  // The fixed pause before the publisher starts, so the broker is listening.
  std::chrono::milliseconds publisher_start_pause{100};
};

class TerminalServer {
 public:
  // `config` must be complete and stays read-only from Start on; it, `loggers` and `device` must outlive
  // the server.
  TerminalServer(const conf::Config& config, std::string build_time, conf::ServerLoggers& loggers,
                 const DeviceInfo& device, TerminalServerOptions options = {});
  // Shuts down what is still running.
  ~TerminalServer();
  TerminalServer(const TerminalServer&) = delete;
  TerminalServer& operator=(const TerminalServer&) = delete;

  // Runs the start-up. An error ends it after the step's record was logged ("DB error: ", "API error: ",
  // "get instruments error: ", "get trading times error: ", "init trading times error: ", "grpc: "); what
  // started before stays up until Shutdown or the destructor.
  Status Start();

  // Waits for the interrupt.
  void WaitForInterrupt();

  // The shutdown: Info "Shutting down...", the REST gateway's graceful stop (5 s), then every running part
  // in reverse order of its start, Info "Shuting down...Exited." and the loggers flushed. Idempotent.
  void Shutdown();

  // As SIGINT would.
  void Interrupt() { interrupt_.Raise(); }
  // The terminal service's shutdown callback: stores `reason` (1: restart, leaving strategies running);
  // raises the interrupt unless the server runs as a daemon. Returns at once.
  void RequestShutdown(int32_t reason);
  int32_t shutdown_reason() const { return shutdown_reason_.load(); }

  // Bound ports (0 until their listener is up): gRPC, REST, MQTT over TCP and over WebSocket.
  int rpc_port() const;
  uint16_t rest_port() const;
  uint16_t sub_port() const { return sub_port_.load(); }
  uint16_t sub_gw_port() const { return sub_gw_port_.load(); }
  // Null before Start made it (the start-up makes it before the services and starts it after the broker).
  Publisher* publisher();

  struct Parts;

 private:
  // Stops every part that runs, in reverse order of their start, without the shutdown's records; the gRPC
  // endpoint lets running calls finish until `deadline` (at least 1 s). Idempotent.
  void StopParts(std::optional<std::chrono::system_clock::time_point> deadline = std::nullopt);

  const conf::Config& config_;
  const std::string build_time_;
  conf::ServerLoggers& loggers_;
  [[maybe_unused]] const DeviceInfo& device_;  // for the automatic logins' device metadata
  TerminalServerOptions options_;
  InterruptQueue interrupt_;
  std::atomic<int32_t> shutdown_reason_{0};
  std::atomic<uint16_t> sub_port_{0};
  std::atomic<uint16_t> sub_gw_port_{0};
  std::unique_ptr<Parts> parts_;
  bool shut_down_ = false;
};

// `serve`'s server: Start, then wait for the interrupt and shut down. Error: the start-up's (already
// logged); the parts that started are shut down before it returns.
Status Run(const conf::Config& config, std::string_view build_time, conf::ServerLoggers& loggers,
           const DeviceInfo& device);

}  // namespace yv::serv

#endif  // YV_APP_SERV_RUN_H_
