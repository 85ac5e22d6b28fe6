// The risk store: every account's risk configuration (enabled flag, notice switches, throttle, instrument,
// indicator and position rules) and every RiskLog, in seven tables of the server's database:
// risk_enabled_config, risk_throttle_rule_config, risk_instrument_rule_config, risk_indicator_rule_config,
// risk_position_rule_config, risk_notice_config and risk_log. Rule lists are kept as the stored JSON form
// (risk_json.h); the instrument table keeps the whole configuration.
//
// A configuration is replaced, never updated in place: the account's rows of that kind are deleted and one
// new row is inserted, in one transaction, so a failed write leaves the old row as it was. Risk logs are
// only added, in chunks inside one transaction. Every read and write answers the database's error.
//
// Thread-safe: the store serialises its replaces (so concurrent replaces of one account leave exactly one
// row, that of the last) and otherwise relies on the engine.
#ifndef YV_PLATFORM_RISK_MODEL_RISK_STORE_H_
#define YV_PLATFORM_RISK_MODEL_RISK_STORE_H_

#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "risk.pb.h"

namespace yv::risk {

// The seven tables, in the order the schema synchronisation handles them.
std::vector<db::TableDef> RiskTables();

class DBModel {
 public:
  // The executor is the server's engine (or a transaction's executor); it must outlive the store.
  explicit DBModel(db::Executor& db) : db_(db) {}
  DBModel(const DBModel&) = delete;
  DBModel& operator=(const DBModel&) = delete;

  // The rows of the listed accounts (an empty list gives none), in the database's order; an account with
  // several rows is listed several times.
  Result<std::vector<::risk::api::EnabledConfig>> GetEnabledConfig(const std::vector<std::string>& account_ids);
  Result<std::vector<::risk::api::EnabledConfig>> GetAllEnabledConfig();
  Status SetEnabledConfig(const ::risk::api::EnabledConfig& config);

  // Single reads: the account's first row, or an empty record (account id empty too) when it has none.
  Result<::risk::api::NoticeConfig> GetNoticeConfig(std::string_view account_id);
  Status SetNoticeConfig(const ::risk::api::NoticeConfig& config);

  Result<::risk::api::ThrottleRuleConfig> GetThrottleRuleConfig(std::string_view account_id);
  Result<std::vector<::risk::api::ThrottleRuleConfig>> GetAllThrottleRuleConfig();
  // Errors also: rules that cannot be written as JSON. Then nothing changes.
  Status SetThrottleRuleConfig(const ::risk::api::ThrottleRuleConfig& config);

  // The configuration held in the row's JSON (with the account id stored there).
  Result<::risk::api::InstrumentRuleConfig> GetInstrumentRuleConfig(std::string_view account_id);
  Result<std::vector<::risk::api::InstrumentRuleConfig>> GetAllInstrumentRuleConfig();
  Status SetInstrumentRuleConfig(const ::risk::api::InstrumentRuleConfig& config);

  Result<::risk::api::IndicatorRuleConfig> GetIndicatorRuleConfig(std::string_view account_id);
  Result<std::vector<::risk::api::IndicatorRuleConfig>> GetAllIndicatorRuleConfig();
  // Errors also: a threshold that is not a finite number.
  Status SetIndicatorRuleConfig(const ::risk::api::IndicatorRuleConfig& config);

  Result<::risk::api::PositionRuleConfig> GetPositionRuleConfig(std::string_view account_id);
  Result<std::vector<::risk::api::PositionRuleConfig>> GetAllPositionRuleConfig();
  Status SetPositionRuleConfig(const ::risk::api::PositionRuleConfig& config);

  // Adds the logs (time to the whole second; NULL without one), all or none.
  Status AddRiskLogs(std::span<const ::risk::api::RiskLog> logs);
  // Every log of the account, in the database's order.
  Result<std::vector<::risk::api::RiskLog>> GetRiskLogs(std::string_view account_id);
  // Deletes every log of the account.
  Status DelRiskLogs(std::string_view account_id);
  // The account's logs created after the same local clock time on the day before `now`.
  Result<std::vector<::risk::api::RiskLog>> GetIntradayRiskLogs(std::string_view account_id, TimePoint now);

 private:
  // Deletes the account's rows of `table` and inserts `row`, in one transaction.
  Status Replace(const db::TableDef& table, std::string_view account_id, db::Params row);

  db::Executor& db_;
  std::mutex replace_mu_;  // held across each replace
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_MODEL_RISK_STORE_H_
