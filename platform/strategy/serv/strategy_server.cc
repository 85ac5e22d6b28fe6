/*
 * Serves a user's strategy calls from two sources: the store for strategies, bindings, start
 * commands and logs, and memory for owners and statuses. A call is confined to its user either by
 * checking ids against the owner map or by handing the user id to the query. Store writes come
 * first, with memory and events following on success; only a new id is claimed in the map before
 * its insert and given back if that fails. Status reports, stops and watchdog ticks bypass the
 * store: they change the status map under its lock, collect copies of what changed and announce
 * those after unlocking.
 */
#include "platform/strategy/serv/strategy_server.h"

#include <thread>
#include <utility>

#include "platform/core/api/strategy_ids.h"
#include "platform/core/base/time_uuid.h"
#include "platform/core/util/text.h"

namespace yv::strategy {

namespace {

using google::protobuf::Empty;
using ::strategy::api::GetAccountsReq;
using ::strategy::api::GetAccountsRsp;
using ::strategy::api::StartCommand;
using ::strategy::api::StartCommands;
using ::strategy::api::StopCommand;
using ::strategy::api::Strategies;
using ::strategy::api::Strategy;
using ::strategy::api::StrategyStatus;
using ::strategy::api::StrategyStatuses;

// The process's monotonic clock in the Clock interface (its epoch is arbitrary: only differences count).
class MonotonicClock final : public Clock {
 public:
  // The steady clock's count is converted to TimePoint's own unit, so ages can be subtracted and
  // compared like any other TimePoint.
  TimePoint Now() const override {
    return TimePoint(
        std::chrono::duration_cast<TimePoint::duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
};

// Takes the count as whole seconds and leaves the nanos at 0, so callers floor the time to seconds
// first.
google::protobuf::Timestamp ToTimestamp(db::DbTime t) {
  google::protobuf::Timestamp ts;
  ts.set_seconds(t.time_since_epoch().count());
  return ts;
}

// A missing state record and an explicit state 0 give the same answer, so Report treats a change
// from one to the other as a heartbeat.
int32_t StateOf(const StrategyStatus& status) { return status.has_status() ? status.status().state() : 0; }

// Takes the list by value so that callers can move it in and the records are moved on, not copied,
// into the reply.
Strategies ToStrategies(std::vector<Strategy> list) {
  Strategies out;
  out.mutable_data()->Reserve(static_cast<int>(list.size()));
  for (Strategy& s : list) *out.add_data() = std::move(s);
  return out;
}

}  // namespace

// Reads the owners before any server exists, so a failed read comes back as a status and no
// watchdog is started for it.
Result<std::unique_ptr<StrategyServer>> StrategyServer::Create(DBModel db, events::EventSink& events,
                                                               Scheduler& scheduler, StrategyServerOptions options) {
  Result<std::map<std::string, std::string>> owners = db.GetAllStrategyUserMap();
  if (!owners.ok()) return owners.status();
  std::unordered_map<std::string, std::string> map(owners->begin(), owners->end());
  // The constructor is private, which std::make_unique cannot reach, hence the plain new handed
  // straight to the unique_ptr.
  return std::unique_ptr<StrategyServer>(new StrategyServer(db, events, scheduler, std::move(options), std::move(map)));
}

StrategyServer::StrategyServer(DBModel db, events::EventSink& events, Scheduler& scheduler,
                               StrategyServerOptions options, std::unordered_map<std::string, std::string> owners)
    : db_(db), events_(events), scheduler_(scheduler), options_(std::move(options)), owners_(std::move(owners)) {
  // This must come before the watchdog is set up, because a tick calls MonotonicNow, which
  // dereferences own_monotonic_ when no clock was passed in.
  if (options_.monotonic == nullptr) own_monotonic_ = std::make_unique<MonotonicClock>();
  // The tick captures this, so it must not run once members are being destroyed; the destructor
  // stops it first.
  watchdog_ = std::make_unique<TickerTask>(scheduler_, options_.watchdog_period, [this](TimePoint) {
    CheckStatuses();
    return true;
  });
}

// The destructor's body runs before the members are destroyed, so the watchdog ends while the
// status map and its lock still exist.
StrategyServer::~StrategyServer() { StopWatchdog(); }

void StrategyServer::StopWatchdog() {
  if (watchdog_) watchdog_->Stop();
}

// A clock passed in the options is held by plain pointer and must outlive the server.
TimePoint StrategyServer::MonotonicNow() const {
  return options_.monotonic != nullptr ? options_.monotonic->Now() : own_monotonic_->Now();
}

// Returns a copy made under the lock, as a reference into the map could dangle after a concurrent
// delete. An entry with an empty user counts as having no owner.
std::optional<std::string> StrategyServer::UserOf(std::string_view strategy_id) const {
  std::shared_lock lock(owners_mu_);
  auto it = owners_.find(std::string(strategy_id));
  if (it == owners_.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// An empty user id is refused up front, since it would otherwise match an entry whose stored user
// is empty. The answer holds for the moment of the look-up only: the lock is released on return.
bool StrategyServer::Owns(std::string_view user_id, std::string_view strategy_id) const {
  if (user_id.empty()) return false;
  std::shared_lock lock(owners_mu_);
  auto it = owners_.find(std::string(strategy_id));
  return it != owners_.end() && it->second == user_id;
}

// --- Strategies ------------------------------------------------------------------------------------------

Result<Strategy> StrategyServer::AddStrategy(std::string_view user_id, const Strategy& request) {
  Strategy strategy = request;
  // The id is generated before the check, so a generated id and a given one pass through the same
  // test.
  if (strategy.strategy_id().empty()) strategy.set_strategy_id(core::base::NewTimeUuid());
  if (Status id = api::CheckStrategyId(strategy.strategy_id()); !id.ok()) return id;
  // Overrides whatever stage the request carries: a request with stage 3 is stored and answered
  // with stage 1.
  strategy.set_stage(::strategy::api::Strategy::Stage_Backtest);
  // Cut to whole seconds because ToTimestamp carries nothing finer; the same value goes to the
  // store and into both times of the answer.
  const db::DbTime now = std::chrono::floor<std::chrono::seconds>(scheduler_.Now());
  *strategy.mutable_created_at() = ToTimestamp(now);
  *strategy.mutable_updated_at() = ToTimestamp(now);

  // The id is claimed for the caller before the insert, so two callers cannot both add it; the table's key
  // refuses it as well, also when another server shares the database.
  {
    std::unique_lock lock(owners_mu_);
    // Look-up and claim are one step under the exclusive lock, so of several simultaneous adds of
    // one id exactly one sees inserted as true.
    auto [it, inserted] = owners_.try_emplace(strategy.strategy_id(), user_id);
    if (!inserted && it->second != user_id) {
      return Status::InvalidArgument("strategy id \"" + strategy.strategy_id() + "\" is taken");
    }
    if (!inserted) return Status(StatusCode::kAlreadyExists, StrategyExistsText(strategy.strategy_id()));
  }
  // Runs without the owner lock, so a slow insert does not hold up look-ups. Owns already answers
  // true for the id meanwhile.
  Status stored = db_.AddStrategy(user_id, strategy, now);
  if (!stored.ok()) {
    // A call that found the id taken has returned above, so what is undone here is the claim this
    // call made. Without it, the id would stay refused although no row exists.
    std::unique_lock lock(owners_mu_);
    owners_.erase(strategy.strategy_id());
    return stored;
  }
  return strategy;
}

Result<Strategies> StrategyServer::GetStrategies(std::string_view user_id,
                                                 const ::strategy::api::GetStrategiesReq& request) const {
  const std::vector<std::string> ids(request.strategy_ids().begin(), request.strategy_ids().end());
  // The ids go to the query unfiltered; the user id passed along confines the result to the
  // caller's rows.
  Result<std::vector<Strategy>> list = db_.GetStrategies(user_id, ids);
  if (!list.ok()) return list.status();
  return ToStrategies(std::move(*list));
}

Result<Strategies> StrategyServer::GetStrategiesOfStage(std::string_view user_id,
                                                        const ::strategy::api::GetStrategiesOfStageReq& request) const {
  const std::vector<int32_t> stages(request.stages().begin(), request.stages().end());
  Result<std::vector<Strategy>> list = db_.GetStrategiesOfStage(user_id, stages);
  if (!list.ok()) return list.status();
  return ToStrategies(std::move(*list));
}

Result<Empty> StrategyServer::SetStrategy(std::string_view user_id, const Strategy& request) {
  // An id the caller does not own gets the same success as a real update, so the reply does not
  // tell whether the id exists.
  if (!Owns(user_id, request.strategy_id())) return Empty();
  const db::DbTime now = std::chrono::floor<std::chrono::seconds>(scheduler_.Now());
  Status stored = db_.SetStrategy(user_id, request, now);
  if (!stored.ok()) return stored;
  return Empty();
}

Result<Empty> StrategyServer::DelStrategies(std::string_view user_id,
                                            const ::strategy::api::DelStrategiesReq& request) {
  std::vector<std::string> ids;
  for (const std::string& id : request.strategy_ids()) {
    if (Owns(user_id, id)) ids.push_back(id);
  }
  // A request left with no owned id succeeds without touching the store.
  if (ids.empty()) return Empty();
  // The store goes first: if the delete fails, the owner entries and statuses are still in place
  // and the strategies keep working as before.
  Status deleted = db_.DelStrategies(user_id, ids);
  if (!deleted.ok()) return deleted;
  {
    std::unique_lock lock(owners_mu_);
    for (const std::string& id : ids) {
      auto it = owners_.find(id);
      // Looked up again because the lock was not held during the delete. An id listed twice in the
      // request is simply not found the second time.
      if (it != owners_.end() && it->second == user_id) owners_.erase(it);
    }
  }
  // Taken only after the owner lock's block has closed, so the two are never held together. With
  // its entry gone, an id is passed over by the watchdog and by ShutDown.
  std::lock_guard<std::mutex> lock(status_mu_);
  for (const std::string& id : ids) statuses_.erase(id);
  return Empty();
}

// A stage other than 0 is returned as given, without a look at the store. For 0 the strategy's row
// decides: a strategy in stage 2 gives 2, and no row gives 0.
Result<int32_t> StrategyServer::ResolveStage(std::string_view user_id, std::string_view strategy_id,
                                             int32_t stage) const {
  if (stage != 0) return stage;
  // The list must hold the id: an empty list asks for all the user's strategies, and front() could
  // then be a different one.
  Result<std::vector<Strategy>> rows = db_.GetStrategies(user_id, {std::string(strategy_id)});
  if (!rows.ok()) return rows.status();
  return rows->empty() ? 0 : rows->front().stage();
}

Result<Empty> StrategyServer::SetAccounts(std::string_view user_id, const ::strategy::api::SetAccountsReq& request) {
  if (!Owns(user_id, request.strategy_id())) return Empty();
  Result<int32_t> stage = ResolveStage(user_id, request.strategy_id(), request.stage());
  if (!stage.ok()) return stage.status();
  ::strategy::api::SetAccountsReq resolved = request;
  // The copy carries the resolved stage, so the stored bindings and the announced request name the
  // same stage, even when the caller sent 0.
  resolved.set_stage(*stage);
  const std::vector<std::string> accounts(resolved.account_ids().begin(), resolved.account_ids().end());
  // This store call takes no user id, so the Owns check above is what confines it to the caller.
  // An empty account list is passed on too and removes the stage's bindings.
  Status stored = db_.SetAccounts(resolved.strategy_id(), accounts, resolved.stage());
  if (!stored.ok()) return stored;
  Announce(&events::EventSink::OnStrategyAccountCallback, resolved);
  return Empty();
}

Result<GetAccountsRsp> StrategyServer::GetAccounts(std::string_view user_id, const GetAccountsReq& request) const {
  GetAccountsRsp reply;
  // Someone else's id gives an empty list and no error, just like a strategy without bindings.
  if (!Owns(user_id, request.strategy_id())) return reply;
  Result<int32_t> stage = ResolveStage(user_id, request.strategy_id(), request.stage());
  if (!stage.ok()) return stage.status();
  Result<std::vector<std::string>> accounts = db_.GetAccounts(request.strategy_id(), *stage);
  if (!accounts.ok()) return accounts.status();
  for (std::string& id : *accounts) reply.add_account_ids(std::move(id));
  return reply;
}

Result<Strategies> StrategyServer::GetStrategiesToAccount(
    std::string_view user_id, const ::strategy::api::GetStrategiesToAccountReq& request) const {
  Result<std::vector<Strategy>> list = db_.GetStrategiesToAccount(user_id, request.account_id());
  if (!list.ok()) return list.status();
  return ToStrategies(std::move(*list));
}

// --- Statuses --------------------------------------------------------------------------------------------

Result<StrategyStatuses> StrategyServer::GetStrategyStatuses(
    std::string_view user_id, const ::strategy::api::GetStrategyStatusesReq& request) const {
  std::vector<bool> owned;
  owned.reserve(static_cast<size_t>(request.strategy_ids_size()));
  // Ownership is settled for the whole request before the status lock is taken, because Owns locks
  // the owner map and the two locks must not overlap.
  for (const std::string& id : request.strategy_ids()) owned.push_back(Owns(user_id, id));
  StrategyStatuses reply;
  std::lock_guard<std::mutex> lock(status_mu_);
  for (int i = 0; i < request.strategy_ids_size(); ++i) {
    const std::string& id = request.strategy_ids(i);
    StrategyStatus* out = reply.add_data();
    // An id the caller does not own is sent to end() without a search, so it takes the same branch
    // as an id that never reported.
    auto it = owned[static_cast<size_t>(i)] ? statuses_.find(id) : statuses_.end();
    if (it != statuses_.end()) {
      *out = it->second.status;
    } else {
      // The default is built in the reply only. Putting it in the map would make the id's first
      // real report of state 5 look like a heartbeat.
      out->set_strategy_id(id);
      out->mutable_status()->set_state(kStateDisconnected);
    }
  }
  return reply;
}

Result<Empty> StrategyServer::SetStrategyStatuses(std::string_view user_id, const StrategyStatuses& request) {
  std::vector<StrategyStatus> owned;
  owned.reserve(static_cast<size_t>(request.data_size()));
  for (const StrategyStatus& status : request.data()) {
    // Report checks no owners, so foreign statuses have to be dropped here.
    if (Owns(user_id, status.strategy_id())) owned.push_back(status);
  }
  Report(owned);
  return Empty();
}

// Each status is compared with what the previous one left behind. With state 5 stored, reports of
// 2, 2 and 3 for one id announce 2 and 3; the middle one is a heartbeat.
void StrategyServer::Report(const std::vector<StrategyStatus>& statuses) {
  std::vector<StrategyStatus> changes;
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    const TimePoint now = MonotonicNow();
    for (const StrategyStatus& status : statuses) {
      // The inserted flag is needed because a fresh entry reads as state 0: without it, a first
      // report of state 0 would pass for a heartbeat.
      auto [it, inserted] = statuses_.try_emplace(status.strategy_id());
      Entry& entry = it->second;
      // Set before the heartbeat test, so that a repeated state still keeps the watchdog away.
      entry.updated_at = now;
      if (!inserted && StateOf(entry.status) == StateOf(status)) continue;  // a heartbeat
      entry.status = status;
      // Creates the empty state record, so a report that came without one is stored and announced
      // with an explicit state 0.
      if (!entry.status.has_status()) entry.status.mutable_status();
      changes.push_back(entry.status);
    }
  }
  // The sink is called on copies with the lock released, so a sink that calls back into the server
  // does not block on status_mu_.
  for (const StrategyStatus& change : changes) Announce(&events::EventSink::OnStrategyStatusCallback, change);
}

Result<Empty> StrategyServer::StopStrategy(std::string_view user_id, const StopCommand& request) {
  if (Owns(user_id, request.strategy_id())) Stop(request);
  return Empty();
}

// Shared by StopStrategy, which checks the owner first, and ShutDown, which acts for all users.
// Going through Report means a strategy already stored as disconnected gets the stop event but no
// second status. The new status has no error, so on a change it replaces a stored error.
void StrategyServer::Stop(const StopCommand& command) {
  Announce(&events::EventSink::OnStrategyStopCallback, command);
  StrategyStatus stopped;
  stopped.set_strategy_id(command.strategy_id());
  stopped.mutable_status()->set_state(kStateDisconnected);
  Report({stopped});
}

void StrategyServer::CheckStatuses() {
  std::vector<StrategyStatus> silent;
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    const TimePoint now = MonotonicNow();
    // With the default timeout of 5 s the limit is 10 s. An age of exactly 10 s is still within
    // it; with ticks a second apart, the one at 11 s declares the strategy disconnected.
    const auto limit = 2 * std::chrono::duration_cast<TimePoint::duration>(options_.status_timeout);
    for (auto& [id, entry] : statuses_) {
      // Skipping entries already in state 5 is what keeps a silent strategy from being announced
      // on every tick.
      if (StateOf(entry.status) == kStateDisconnected || now - entry.updated_at <= limit) continue;
      // Only the state is changed in place, so the error from the last stored report goes out with
      // the announcement.
      entry.status.mutable_status()->set_state(kStateDisconnected);
      entry.updated_at = now;
      silent.push_back(entry.status);
    }
  }
  for (const StrategyStatus& status : silent) Announce(&events::EventSink::OnStrategyStatusCallback, status);
}

void StrategyServer::ShutDown() {
  options_.logger.Info("Stop running strategies before shutdown...");
  // Ids are gathered first because Stop ends in Report, which takes status_mu_ itself; calling it
  // inside the loop would lock a non-recursive mutex twice.
  std::vector<std::string> running;
  {
    std::lock_guard<std::mutex> lock(status_mu_);
    for (const auto& [id, entry] : statuses_) {
      if (StateOf(entry.status) == kStateRunning) running.push_back(id);
    }
  }
  for (const std::string& id : running) {
    StopCommand command;
    command.set_strategy_id(id);
    command.set_reason(kStopReasonShutdown);
    Stop(command);
  }
  if (options_.shutdown_pause.count() > 0) std::this_thread::sleep_for(options_.shutdown_pause);
}

// --- Start commands and logs -----------------------------------------------------------------------------

Result<StartCommands> StrategyServer::GetStartCommands(std::string_view user_id,
                                                       const ::strategy::api::GetStartCommandsReq& request) const {
  std::vector<std::string> ids;
  for (const std::string& id : request.strategy_ids()) {
    // The store is asked by id alone, so foreign ids are removed here.
    if (Owns(user_id, id)) ids.push_back(id);
  }
  StartCommands reply;
  if (ids.empty()) return reply;
  Result<std::vector<StartCommand>> commands = db_.GetStartCommands(ids);
  if (!commands.ok()) return commands.status();
  for (StartCommand& c : *commands) *reply.add_data() = std::move(c);
  return reply;
}

Result<Empty> StrategyServer::SetStartCommand(std::string_view user_id, const StartCommand& request) {
  if (!Owns(user_id, request.strategy_id())) return Empty();
  Status stored = db_.SetStartCommands(request);
  if (!stored.ok()) return stored;
  return Empty();
}

Result<Empty> StrategyServer::AddStrategyLogs(std::string_view user_id, const core::api::Logs& request) {
  std::vector<core::api::Log> logs;
  logs.reserve(static_cast<size_t>(request.data_size()));
  for (const core::api::Log& log : request.data()) {
    // Each record is judged by its own owner id, so one request may mix strategies; the kept
    // records stay in request order.
    if (Owns(user_id, log.owner_id())) logs.push_back(log);
  }
  if (logs.empty()) return Empty();
  Status stored = db_.AddStrategyLogs(logs);
  if (!stored.ok()) return stored;
  // Reached only after the whole batch was stored, so a failed write announces none of its
  // records.
  for (const core::api::Log& log : logs) Announce(&events::EventSink::OnStrategyLogCallback, log);
  return Empty();
}

Result<core::api::Logs> StrategyServer::GetStrategyLogs(std::string_view user_id,
                                                        const ::strategy::api::GetStrategyLogsReq& request) const {
  core::api::Logs reply;
  if (!Owns(user_id, request.strategy_id())) return reply;
  Result<std::vector<core::api::Log>> logs = db_.GetStrategyLogs(request.strategy_id());
  if (!logs.ok()) return logs.status();
  for (core::api::Log& log : *logs) *reply.add_data() = std::move(log);
  return reply;
}

}  // namespace yv::strategy
