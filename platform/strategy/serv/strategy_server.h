// StrategyServer: the strategy service's operations apart from their gRPC wiring. It keeps the users'
// strategies with their account bindings per stage, start commands and log records in the strategy store,
// tracks in memory the status each running strategy process reports, declares a strategy that falls silent
// disconnected, and raises the status, stop, account and log events through the EventSink. It starts and
// ends no process: a stop is an announcement on the strategy's stop topic followed by the status
// disconnected, and start commands are only stored and served.
//
// Ownership: a strategy belongs to the user who added it; the strategy-to-user map, loaded from the store
// at construction, records the owner and answers the publisher's look-up (UserOf). Every operation takes
// the verified caller's user id and acts only on strategy ids that the map gives to that user: an id of
// another user, or an id without an owner, is answered as one that does not exist (nothing is stored or
// announced, reads add nothing, a status reads as disconnected). That holds for the status operations
// too.
//
// Statuses: state 3 marks a running strategy (stopped at shutdown), state 5 a disconnected one. A report
// that repeats the stored state is a heartbeat (only its time is kept, nothing is announced); any other
// report is stored and announced. The watchdog ticks every second on the shared scheduler and declares
// disconnected (state 5, stored error kept) each strategy whose last report is more than twice
// `status_timeout` old (10 s by default), announcing it once. Elapsed time is measured on a monotonic clock.
//
// Errors: store failures come back with the database's text (plain errors at the door); nothing is
// announced for a change that was not stored.
//
// Thread-safe. Locks: the owner map's reader-writer lock and the status lock, never held together and
// never held while calling the store or the event sink.
#ifndef YV_PLATFORM_STRATEGY_SERV_STRATEGY_SERVER_H_
#define YV_PLATFORM_STRATEGY_SERV_STRATEGY_SERVER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "common.pb.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/strategy/model/strategy_store.h"
#include "strategy.pb.h"
#include "strategy.service.pb.h"

namespace yv::strategy {

// The states the server gives meaning to.
inline constexpr int32_t kStateRunning = 3;       // State_LOGGEDIN
inline constexpr int32_t kStateDisconnected = 5;  // State_DISCONNECTED
// The stop reason of the terminal server's shutdown.
inline constexpr int32_t kStopReasonShutdown = 1;

struct StrategyServerOptions {
  // The subsystem's logger ("Term.strategy" once start-up set its loggers).
  Logger logger;
  // Elapsed time since a status report is measured on this clock; null: the process's monotonic clock.
  // Tests pass their manual scheduler.
  const Clock* monotonic = nullptr;
  // A strategy silent for more than twice this long is declared disconnected.
  std::chrono::seconds status_timeout{5};
  // The watchdog's period.
  std::chrono::milliseconds watchdog_period{1000};
  // How long ShutDown waits after its stops, so the publisher can push them.
  std::chrono::milliseconds shutdown_pause{100};
};

class StrategyServer final : public api::OwnerLookup {
 public:
  // Loads the owner map from the store and starts the watchdog on `scheduler`. Error: the store's read
  // error. `events` (receives every announcement) and `scheduler` must outlive the server.
  static Result<std::unique_ptr<StrategyServer>> Create(DBModel db, events::EventSink& events, Scheduler& scheduler,
                                                        StrategyServerOptions options = {});
  // Stops the watchdog.
  ~StrategyServer() override;
  StrategyServer(const StrategyServer&) = delete;
  StrategyServer& operator=(const StrategyServer&) = delete;

  // The owner of a strategy id; nullopt for an id without one.
  std::optional<std::string> UserOf(std::string_view strategy_id) const override;

  // Adds a strategy of the caller: an empty id becomes a new time-based UUID, the stage becomes 1
  // (backtest) and both times the current time (whole seconds). Answers the completed record. Errors: an
  // id that is not a single topic level ("/", "+", "#", NUL, ".."), an id owned by another user, AlreadyExists
  // for an id the caller has already (one strategy id is one strategy), the store's.
  Result<::strategy::api::Strategy> AddStrategy(std::string_view user_id, const ::strategy::api::Strategy& request);
  // The caller's strategies with the requested ids, all of them for no ids.
  Result<::strategy::api::Strategies> GetStrategies(std::string_view user_id,
                                                    const ::strategy::api::GetStrategiesReq& request) const;
  // The caller's strategies in one of the requested stages (none for no stages).
  Result<::strategy::api::Strategies> GetStrategiesOfStage(
      std::string_view user_id, const ::strategy::api::GetStrategiesOfStageReq& request) const;
  // Updates the non-empty fields of the caller's strategy of that id; another id changes nothing.
  Result<google::protobuf::Empty> SetStrategy(std::string_view user_id, const ::strategy::api::Strategy& request);
  // Deletes the caller's strategies among the ids with their bindings, start commands, logs and statuses,
  // in one transaction; they then have no owner. Other ids are passed over.
  Result<google::protobuf::Empty> DelStrategies(std::string_view user_id,
                                                const ::strategy::api::DelStrategiesReq& request);
  // The bindings of the caller's strategy for the stage become the request's accounts; stage 0 means the
  // strategy's current stage (0 when the strategy has no row). Announces the request, resolved stage
  // included, once stored.
  Result<google::protobuf::Empty> SetAccounts(std::string_view user_id, const ::strategy::api::SetAccountsReq& request);
  // The accounts bound to the caller's strategy for the stage (resolved as SetAccounts does).
  Result<::strategy::api::GetAccountsRsp> GetAccounts(std::string_view user_id,
                                                      const ::strategy::api::GetAccountsReq& request) const;
  // The caller's strategies bound to the account, one per binding.
  Result<::strategy::api::Strategies> GetStrategiesToAccount(
      std::string_view user_id, const ::strategy::api::GetStrategiesToAccountReq& request) const;
  // The stored status of each requested id in order; state 5 for an id without one (not stored).
  Result<::strategy::api::StrategyStatuses> GetStrategyStatuses(
      std::string_view user_id, const ::strategy::api::GetStrategyStatusesReq& request) const;
  // Stores and announces each new or changed status, in request order; repeats of the stored state are
  // heartbeats. A status without its state record counts as state 0.
  Result<google::protobuf::Empty> SetStrategyStatuses(std::string_view user_id,
                                                      const ::strategy::api::StrategyStatuses& request);
  // Announces the stop command, then the status disconnected unless the strategy already was.
  Result<google::protobuf::Empty> StopStrategy(std::string_view user_id, const ::strategy::api::StopCommand& request);
  // The start commands of the caller's strategies among the ids.
  Result<::strategy::api::StartCommands> GetStartCommands(std::string_view user_id,
                                                          const ::strategy::api::GetStartCommandsReq& request) const;
  // The caller's strategy's start command becomes this one.
  Result<google::protobuf::Empty> SetStartCommand(std::string_view user_id,
                                                  const ::strategy::api::StartCommand& request);
  // Stores the log records of the caller's strategies (owner id) in one transaction, then announces each,
  // in order; the other records are dropped.
  Result<google::protobuf::Empty> AddStrategyLogs(std::string_view user_id, const core::api::Logs& request);
  // The log records of the caller's strategy.
  Result<core::api::Logs> GetStrategyLogs(std::string_view user_id,
                                          const ::strategy::api::GetStrategyLogsReq& request) const;

  // The terminal server's shutdown: logs "Stop running strategies before shutdown...", stops every
  // strategy in state 3 with reason 1 (stop, then status 5 announced), then waits `shutdown_pause`.
  // The watchdog keeps running.
  void ShutDown();

  // Ends the watchdog (no tick runs after it returns). Idempotent; the destructor calls it.
  void StopWatchdog();

 private:
  struct Entry {
    ::strategy::api::StrategyStatus status;
    TimePoint updated_at;  // on the monotonic clock
  };

  StrategyServer(DBModel db, events::EventSink& events, Scheduler& scheduler, StrategyServerOptions options,
                 std::unordered_map<std::string, std::string> owners);

  bool Owns(std::string_view user_id, std::string_view strategy_id) const;
  // Stage resolution of SetAccounts and GetAccounts.
  Result<int32_t> ResolveStage(std::string_view user_id, std::string_view strategy_id, int32_t stage) const;
  // The status reports of owned ids: store, and announce the changes after the lock.
  void Report(const std::vector<::strategy::api::StrategyStatus>& statuses);
  void Stop(const ::strategy::api::StopCommand& command);
  void CheckStatuses();
  TimePoint MonotonicNow() const;

  mutable DBModel db_;  // thread-safe; its writes do not change this object
  template <typename Record>
  void Announce(void (events::EventSink::*raise)(const Record&), const Record& record) const {
    (events_.*raise)(record);
  }

  events::EventSink& events_;
  Scheduler& scheduler_;
  const StrategyServerOptions options_;
  std::unique_ptr<Clock> own_monotonic_;

  mutable std::shared_mutex owners_mu_;
  std::unordered_map<std::string, std::string> owners_;  // guarded by owners_mu_: strategy id to user id

  mutable std::mutex status_mu_;
  std::unordered_map<std::string, Entry> statuses_;  // guarded by status_mu_

  std::unique_ptr<TickerTask> watchdog_;
};

}  // namespace yv::strategy

#endif  // YV_PLATFORM_STRATEGY_SERV_STRATEGY_SERVER_H_
