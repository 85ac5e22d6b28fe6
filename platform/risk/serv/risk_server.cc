/*
 * Ties the rule store, the in-memory risk manager and the risk-log writer together behind the RPC
 * methods. Start-up loads stored configuration into the manager; later a change is checked, stored
 * and only then handed over, so a failed write does not alter how orders are judged. Loading,
 * configuration writes and account removal share config_mu_, which keeps store and manager in
 * step. Configuration reads go to the store. Risk logs flow from the manager through an observer
 * to the writer.
 */
#include "platform/risk/serv/risk_server.h"

#include "platform/risk/serv/rule_validation.h"

namespace yv::risk {

namespace {

// A foreign account and one that does not exist get this same answer, so a caller cannot tell them
// apart.
Status Unknown() { return Status::InvalidArgument(kUnknownAccountText); }

// T must be named at the call, since it cannot be deduced from a lambda passed as std::function. A
// failed read applies nothing and returns normally, so the caller goes on with the next kind.
template <typename T>
void LoadAll(const Logger& logger, std::string_view kind, Result<std::vector<T>> rows, Status* first,
             const std::function<void(const T&)>& apply) {
  if (!rows.ok()) {
    logger.Error("failed to load risk configuration", {{"kind", kind}, ErrorField(rows.status())});
    // Only the first failure is kept for the caller; later ones appear in the log alone.
    if (first->ok()) *first = rows.status();
    return;
  }
  for (const T& row : *rows) apply(row);
}

// Logs, once per load, each stored rule that a write would refuse now; the rule is loaded as it is, so a stored
// configuration never stops the server.
template <typename Config, typename Check>
void WarnRefusedRules(const Logger& logger, std::string_view kind, const Config& config, Check check) {
  for (const auto& rule : config.rules()) {
    Status s = check(rule);
    if (s.ok()) continue;
    logger.Warn("stored risk rule would be refused; loaded as stored",
                {{"kind", kind}, {"account_id", config.account_id()}, {"rule", rule.ShortDebugString()},
                 ErrorField(s)});
  }
}

}  // namespace

RiskServer::RiskServer(DBModel& store, api::LiveAccounts& accounts, Scheduler& scheduler, events::EventSink& events,
                       RiskServerSettings settings)
    : store_(store),
      accounts_(accounts),
      scheduler_(scheduler),
      logger_(settings.logger),
      writer_(store,
              [&] {
                // The writer's settings are copied so that the logger in them can be replaced by
                // the server's own.
                RiskLogWriterSettings w = settings.writer;
                w.logger = settings.logger;
                return w;
              }()),
      mgr_(accounts, scheduler, events,
           RiskMgrSettings{.check_period = settings.check_period, .logger = settings.logger}) {
  // The lambda holds a bare this, so the manager must not call it once the server is gone; the
  // destructor stops the manager through Shutdown.
  mgr_.SetRiskLogObserver([this](const ::risk::api::RiskLog& log) { writer_.Add(log); });
}

// After an explicit Shutdown this runs it again, so both Stop calls have to tolerate being
// repeated.
RiskServer::~RiskServer() { Shutdown(); }

void RiskServer::Shutdown() {
  // The manager goes first because it feeds the writer. In the other order, a record raised in
  // between would reach a writer that had already stopped.
  mgr_.Stop();
  writer_.Stop();
}

Status RiskServer::Init() {
  // Held for the whole load. Otherwise a setter could store and apply a newer rule between the
  // read and the apply, and the older row would then replace it in the manager.
  std::lock_guard lock(config_mu_);
  Status first;
  // The kinds load independently: if the throttle read fails, the indicator, instrument and
  // position rules are still applied, and the throttle error is returned at the end.
  LoadAll<::risk::api::EnabledConfig>(logger_, "enabled", store_.GetAllEnabledConfig(), &first,
                                      [&](const auto& c) { mgr_.OnEnableConfigChanged(c); });
  LoadAll<::risk::api::ThrottleRuleConfig>(logger_, "throttle", store_.GetAllThrottleRuleConfig(), &first,
                                           [&](const auto& c) {
                                             // Rules are checked one by one with the single-rule
                                             // validator; the setters use the one for the whole
                                             // configuration.
                                             WarnRefusedRules(logger_, "throttle", c, ValidateThrottleRule);
                                             mgr_.OnThrottleConfigChanged(c);
                                           });
  LoadAll<::risk::api::IndicatorRuleConfig>(logger_, "indicator", store_.GetAllIndicatorRuleConfig(), &first,
                                            [&](const auto& c) {
                                              WarnRefusedRules(logger_, "indicator", c, ValidateIndicatorRule);
                                              mgr_.OnIndicatorConfigChanged(c);
                                            });
  // Instrument lists have no validator, neither here nor in the setter.
  LoadAll<::risk::api::InstrumentRuleConfig>(logger_, "instrument", store_.GetAllInstrumentRuleConfig(), &first,
                                             [&](const auto& c) { mgr_.OnInstrumentConfigChanged(c); });
  LoadAll<::risk::api::PositionRuleConfig>(logger_, "position", store_.GetAllPositionRuleConfig(), &first,
                                           [&](const auto& c) {
                                             WarnRefusedRules(logger_, "position", c, ValidatePositionRule);
                                             mgr_.OnPositionConfigChanged(c);
                                           });
  return first;
}

// Works only on the executor it is given, so the deletion belongs to whatever the caller runs on
// it. The manager's copy of the rules is left alone; Forget clears that.
Status RiskServer::DeleteRows(db::Executor& tx, const std::vector<std::string>& account_ids) {
  return DeleteAccountRows(tx, account_ids);
}

Status RiskServer::Forget(const std::vector<std::string>& account_ids) {
  // The configuration lock keeps a write that passed its owner check before the account left from landing
  // after this.
  std::lock_guard lock(config_mu_);
  // The manager drops the accounts first, so it stops producing records for them. Then the waiting
  // records are discarded, and only then are the rows deleted, so that a queued record is not
  // written back behind the deletion. If the store fails, memory is already clear and the caller
  // gets the error.
  mgr_.Forget(account_ids);
  writer_.Discard(account_ids);
  return store_.DelAccounts(account_ids);
}

bool RiskServer::Owns(std::string_view user_id, std::string_view account_id) const {
  // A request that leaves the field unset arrives with an empty string.
  if (account_id.empty()) return false;
  // Looked up on each call and not cached, so a change of owner counts from the next request. An
  // account without an owner belongs to nobody.
  std::optional<std::string> owner = accounts_.UserOfAccount(account_id);
  return owner && *owner == user_id;
}

Result<::risk::api::EnabledConfigs> RiskServer::GetEnabledConfig(std::string_view user_id,
                                                                 const ::risk::api::GetEnabledConfigReq& req) {
  std::vector<std::string> own;
  for (const std::string& id : req.account_ids()) {
    // Foreign ids are dropped without an error: a request for an own A and a foreign B is answered
    // for A alone.
    if (Owns(user_id, id)) own.push_back(id);
  }
  Result<std::vector<::risk::api::EnabledConfig>> rows = store_.GetEnabledConfig(own);
  if (!rows.ok()) return rows.status();
  ::risk::api::EnabledConfigs answer;
  for (auto& row : *rows) *answer.add_data() = std::move(row);
  return answer;
}

Result<RiskServer::Empty> RiskServer::SetEnabledConfig(std::string_view user_id,
                                                       const ::risk::api::EnabledConfig& req) {
  // Held from the owner check to the manager update. Otherwise two writers could store in one
  // order and reach the manager in the other, and orders would be judged by rules that differ from
  // the stored ones. The other rule setters follow the same pattern.
  std::lock_guard lock(config_mu_);
  if (!Owns(user_id, req.account_id())) return Unknown();
  Status s = store_.SetEnabledConfig(req);
  if (!s.ok()) return s;
  mgr_.OnEnableConfigChanged(req);
  return Empty();
}

Result<::risk::api::NoticeConfig> RiskServer::GetNoticeConfig(std::string_view user_id,
                                                              const ::risk::api::GetNoticeConfigReq& req) {
  // A read for a foreign account gives an empty configuration and no error, whereas the setter
  // refuses it.
  if (!Owns(user_id, req.account_id())) return ::risk::api::NoticeConfig();
  return store_.GetNoticeConfig(req.account_id());
}

Result<RiskServer::Empty> RiskServer::SetNoticeConfig(std::string_view user_id, const ::risk::api::NoticeConfig& req) {
  std::lock_guard lock(config_mu_);
  if (!Owns(user_id, req.account_id())) return Unknown();
  // Notice settings stop at the store; they are not passed to the manager, here or in Init.
  Status s = store_.SetNoticeConfig(req);
  if (!s.ok()) return s;
  return Empty();
}

Result<::risk::api::ThrottleRuleConfig> RiskServer::GetThrottleRuleConfig(
    std::string_view user_id, const ::risk::api::GetThrottleRuleConfigReq& req) {
  if (!Owns(user_id, req.account_id())) return ::risk::api::ThrottleRuleConfig();
  return store_.GetThrottleRuleConfig(req.account_id());
}

Result<RiskServer::Empty> RiskServer::SetThrottleRuleConfig(std::string_view user_id,
                                                            const ::risk::api::ThrottleRuleConfig& req) {
  // Needs only the request, so it runs before the lock and a bad rule set does not hold up other
  // writers. It also means that bad rules are reported ahead of a foreign account.
  Status valid = ValidateThrottleRules(req);
  if (!valid.ok()) return valid;
  std::lock_guard lock(config_mu_);
  if (!Owns(user_id, req.account_id())) return Unknown();
  Status s = store_.SetThrottleRuleConfig(req);
  if (!s.ok()) return s;
  mgr_.OnThrottleConfigChanged(req);
  return Empty();
}

Result<::risk::api::InstrumentRuleConfig> RiskServer::GetInstrumentRuleConfig(
    std::string_view user_id, const ::risk::api::GetInstrumentRuleConfigReq& req) {
  if (!Owns(user_id, req.account_id())) return ::risk::api::InstrumentRuleConfig();
  return store_.GetInstrumentRuleConfig(req.account_id());
}

Result<RiskServer::Empty> RiskServer::SetInstrumentRuleConfig(std::string_view user_id,
                                                              const ::risk::api::InstrumentRuleConfig& req) {
  std::lock_guard lock(config_mu_);
  if (!Owns(user_id, req.account_id())) return Unknown();
  Status s = store_.SetInstrumentRuleConfig(req);
  if (!s.ok()) return s;
  mgr_.OnInstrumentConfigChanged(req);
  return Empty();
}

Result<::risk::api::IndicatorRuleConfig> RiskServer::GetIndicatorRuleConfig(
    std::string_view user_id, const ::risk::api::GetIndicatorRuleConfigReq& req) {
  if (!Owns(user_id, req.account_id())) return ::risk::api::IndicatorRuleConfig();
  return store_.GetIndicatorRuleConfig(req.account_id());
}

Result<RiskServer::Empty> RiskServer::SetIndicatorRuleConfig(std::string_view user_id,
                                                             const ::risk::api::IndicatorRuleConfig& req) {
  Status valid = ValidateIndicatorRules(req);
  if (!valid.ok()) return valid;
  std::lock_guard lock(config_mu_);
  if (!Owns(user_id, req.account_id())) return Unknown();
  Status s = store_.SetIndicatorRuleConfig(req);
  if (!s.ok()) return s;
  // The new rules are not evaluated by this call. They begin to refuse orders after the manager's
  // next periodic pass.
  mgr_.OnIndicatorConfigChanged(req);
  return Empty();
}

Result<::risk::api::PositionRuleConfig> RiskServer::GetPositionRuleConfig(
    std::string_view user_id, const ::risk::api::GetPositionRuleConfigReq& req) {
  if (!Owns(user_id, req.account_id())) return ::risk::api::PositionRuleConfig();
  return store_.GetPositionRuleConfig(req.account_id());
}

Result<RiskServer::Empty> RiskServer::SetPositionRuleConfig(std::string_view user_id,
                                                            const ::risk::api::PositionRuleConfig& req) {
  Status valid = ValidatePositionRules(req);
  if (!valid.ok()) return valid;
  std::lock_guard lock(config_mu_);
  if (!Owns(user_id, req.account_id())) return Unknown();
  Status s = store_.SetPositionRuleConfig(req);
  if (!s.ok()) return s;
  mgr_.OnPositionConfigChanged(req);
  return Empty();
}

Result<core::api::Logs> RiskServer::GetConfigLogs(std::string_view, const ::risk::api::GetConfigLogsReq&) {
  return core::api::Logs();
}

Result<::risk::api::RiskLogs> RiskServer::GetRiskLogs(std::string_view user_id, const ::risk::api::GetRiskLogsReq& req) {
  ::risk::api::RiskLogs answer;
  // The filter is parsed before the owner check, so a bad filter is an error for any account,
  // while a good one on a foreign account gives an empty list.
  Result<RiskLogRange> range = RiskLogRangeOf(req.filter());
  if (!range.ok()) return range.status();
  if (!Owns(user_id, req.account_id())) return answer;
  Result<std::vector<::risk::api::RiskLog>> rows = store_.GetRiskLogs(req.account_id(), *range);
  if (!rows.ok()) return rows.status();
  for (auto& row : *rows) *answer.add_data() = std::move(row);
  return answer;
}

Result<::risk::api::RiskLogs> RiskServer::GetIntradayRiskLogs(std::string_view user_id,
                                                              const ::risk::api::GetIntradayRiskLogsReq& req) {
  ::risk::api::RiskLogs answer;
  Result<RiskLogRange> range = RiskLogRangeOf(req.filter());
  if (!range.ok()) return range.status();
  if (!Owns(user_id, req.account_id())) return answer;
  // The current time comes from the scheduler, the same clock the manager runs on, and not from
  // the system directly.
  Result<std::vector<::risk::api::RiskLog>> rows = store_.GetIntradayRiskLogs(req.account_id(), scheduler_.Now(), *range);
  if (!rows.ok()) return rows.status();
  for (auto& row : *rows) *answer.add_data() = std::move(row);
  return answer;
}

Result<RiskServer::Empty> RiskServer::DelRiskLogs(std::string_view user_id, const ::risk::api::DelRiskLogsReq& req) {
  if (!Owns(user_id, req.account_id())) return Unknown();
  // Touches stored logs only. Rules and the manager's state stay as they are, so config_mu_ is not
  // taken.
  Status s = store_.DelRiskLogs(req.account_id());
  if (!s.ok()) return s;
  return Empty();
}

}  // namespace yv::risk
