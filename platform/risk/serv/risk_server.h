// RiskServer: risk control's face to the rest of the server. It owns the rule manager (RiskMgr) and the
// batched RiskLog writer, holds the risk store, and serves the sixteen methods of risk.api.RiskService.
//
//  - Init loads every stored configuration into the manager; start-up runs it before the gRPC endpoint
//    takes orders.
//  - RegisterCheckers appends the manager's place-order and cancel checks to the gateway's chains.
//  - Every RiskLog the manager raises is published through the EventSink and queued for the store.
//  - Each method acts only on the caller's own accounts (the gateway's owner of the account): another
//    user's account is answered as an unknown one (reads: an empty answer; writes: "账户ID不正确").
//  - When an account is deleted its rows go in the gateway's transaction (DeleteRows) and its rules, queued
//    logs and anything stored of it meanwhile go after (Forget): a later owner of the id starts empty.
//  - A configuration is put in force only when the store took it; a failed write leaves the old rules
//    both stored and in force. A rule that could never act, or would act otherwise than it reads, is refused
//    before anything is stored (rule_validation.h); Init loads such a rule from the store as it is and logs a
//    warning naming the account and the rule.
//
// Thread-safe. One configuration lock orders Init, every write (owner check, store write, then the manager)
// and Forget, so the rules in force follow the order in which writes reached the store and no write for an
// account lands after its Forget; the order path never takes it.
#ifndef YV_PLATFORM_RISK_SERV_RISK_SERVER_H_
#define YV_PLATFORM_RISK_SERV_RISK_SERVER_H_

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "common.pb.h"
#include "platform/core/api/account_data.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/api/order_checks.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/risk/model/risk_store.h"
#include "platform/risk/serv/risk_log_writer.h"
#include "platform/risk/serv/risk_mgr.h"
#include "risk.pb.h"
#include "risk.service.pb.h"

namespace yv::risk {

// The error of a write for an account that is not the caller's (or not known).
inline constexpr const char* kUnknownAccountText = "账户ID不正确";

struct RiskServerSettings {
  std::chrono::nanoseconds check_period = std::chrono::seconds(3);
  RiskLogWriterSettings writer;
  Logger logger;  // the "risk" logger
};

class RiskServer final : public api::AccountDataHolder {
 public:
  using Empty = google::protobuf::Empty;

  // All references (`events` receives every RiskLog) must outlive the server. Starts the indicator checker
  // and the log writer.
  RiskServer(DBModel& store, api::LiveAccounts& accounts, Scheduler& scheduler, events::EventSink& events,
             RiskServerSettings settings = {});
  ~RiskServer() override;
  RiskServer(const RiskServer&) = delete;
  RiskServer& operator=(const RiskServer&) = delete;

  // Loads every stored configuration (enabled flags, throttles, indicators, instrument lists, position
  // limits, in that order; of several rows of one kind the last read stays). A failed read is logged and
  // the load goes on; the first error is returned. A stored rule that a write would refuse is loaded as it is,
  // with one warning "stored risk rule would be refused; loaded as stored" (fields kind, account_id, rule,
  // error).
  Status Init();

  void RegisterCheckers(api::OrderCheckChains& chains) { mgr_.RegisterCheckers(chains); }
  bool PlaceOrder(core::api::Order& order) { return mgr_.PlaceOrder(order); }
  api::CancelCheck CancelOrder(const core::api::Order& order) { return mgr_.CancelOrder(order); }

  // Stops the checker, then writes the queued logs (within the writer's limit). Idempotent.
  void Shutdown();

  Result<::risk::api::EnabledConfigs> GetEnabledConfig(std::string_view user_id,
                                                       const ::risk::api::GetEnabledConfigReq& req);
  Result<Empty> SetEnabledConfig(std::string_view user_id, const ::risk::api::EnabledConfig& req);
  Result<::risk::api::NoticeConfig> GetNoticeConfig(std::string_view user_id, const ::risk::api::GetNoticeConfigReq& req);
  Result<Empty> SetNoticeConfig(std::string_view user_id, const ::risk::api::NoticeConfig& req);
  Result<::risk::api::ThrottleRuleConfig> GetThrottleRuleConfig(std::string_view user_id,
                                                                const ::risk::api::GetThrottleRuleConfigReq& req);
  Result<Empty> SetThrottleRuleConfig(std::string_view user_id, const ::risk::api::ThrottleRuleConfig& req);
  Result<::risk::api::InstrumentRuleConfig> GetInstrumentRuleConfig(
      std::string_view user_id, const ::risk::api::GetInstrumentRuleConfigReq& req);
  Result<Empty> SetInstrumentRuleConfig(std::string_view user_id, const ::risk::api::InstrumentRuleConfig& req);
  Result<::risk::api::IndicatorRuleConfig> GetIndicatorRuleConfig(std::string_view user_id,
                                                                  const ::risk::api::GetIndicatorRuleConfigReq& req);
  Result<Empty> SetIndicatorRuleConfig(std::string_view user_id, const ::risk::api::IndicatorRuleConfig& req);
  Result<::risk::api::PositionRuleConfig> GetPositionRuleConfig(std::string_view user_id,
                                                                const ::risk::api::GetPositionRuleConfigReq& req);
  Result<Empty> SetPositionRuleConfig(std::string_view user_id, const ::risk::api::PositionRuleConfig& req);
  // Always an empty list: configuration changes are not logged.
  Result<core::api::Logs> GetConfigLogs(std::string_view user_id, const ::risk::api::GetConfigLogsReq& req);
  // The account's logs within the request's filter (RiskLogRangeOf), oldest first; a filter that cannot be
  // read answers its error.
  Result<::risk::api::RiskLogs> GetRiskLogs(std::string_view user_id, const ::risk::api::GetRiskLogsReq& req);
  Result<::risk::api::RiskLogs> GetIntradayRiskLogs(std::string_view user_id,
                                                    const ::risk::api::GetIntradayRiskLogsReq& req);
  // Deletes the account's stored logs.
  Result<Empty> DelRiskLogs(std::string_view user_id, const ::risk::api::DelRiskLogsReq& req);

  // The accounts' configuration and log rows, through the gateway's transaction.
  Status DeleteRows(db::Executor& tx, const std::vector<std::string>& account_ids) override;
  // Once the accounts left the gateway: their rules out of force, their queued logs dropped, and whatever of
  // theirs was stored since the transaction (a log written meanwhile) deleted.
  Status Forget(const std::vector<std::string>& account_ids) override;

  RiskMgr& manager() { return mgr_; }
  RiskLogWriter& writer() { return writer_; }

 private:
  bool Owns(std::string_view user_id, std::string_view account_id) const;

  DBModel& store_;
  api::LiveAccounts& accounts_;
  Scheduler& scheduler_;
  const Logger logger_;
  RiskLogWriter writer_;
  RiskMgr mgr_;  // after the writer: its logs go there until it stops
  std::mutex config_mu_;  // orders Init and the configuration writes
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RISK_SERVER_H_
