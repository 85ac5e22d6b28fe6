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
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "common.pb.h"
#include "risk.pb.h"

namespace yv::risk {

// The seven tables, in the order the schema synchronisation handles them.
std::vector<db::TableDef> RiskTables();

// Which of an account's logs a read answers: those whose created_at lies within [from, to] (an absent bound
// does not restrict), oldest first. With `count` > 0 only a window of them: the newest `count` once the newest
// `skip` are left out (still oldest first). Logs of the same second keep the database's order.
struct RiskLogRange {
  std::optional<db::DbTime> from;
  std::optional<db::DbTime> to;
  int64_t skip = 0;
  int64_t count = 0;
  bool none = false;  // nothing matches (a page past the limit)
};

// A list request's filter as a range: fromdate and todate (read as UTC without a zone; a todate without a time
// of day covers that whole day; empty: no bound); limit > 0 keeps the newest `limit`; pagesize > 0 answers page
// `page` (1 when below 1) of that size counted from the newest, within `limit` when that is set too. fields,
// filter and sort are not used. Error InvalidArgument: a date text that cannot be read, or from after to.
Result<RiskLogRange> RiskLogRangeOf(const ::core::api::Filter& filter);

// Deletes every row of the accounts in the seven tables (configuration and logs), through `db` (the engine, or
// a transaction's executor, so the rows go with another store's). Answers the first error; an empty list
// deletes nothing.
Status DeleteAccountRows(db::Executor& db, const std::vector<std::string>& account_ids);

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
  // The account's logs within `range` (every log by default), oldest first.
  Result<std::vector<::risk::api::RiskLog>> GetRiskLogs(std::string_view account_id, const RiskLogRange& range = {});
  // Deletes every log of the account.
  Status DelRiskLogs(std::string_view account_id);
  // DeleteAccountRows on this store's executor, in one transaction.
  Status DelAccounts(const std::vector<std::string>& account_ids);
  // The account's logs created after the same local clock time on the day before `now`, within `range`.
  Result<std::vector<::risk::api::RiskLog>> GetIntradayRiskLogs(std::string_view account_id, TimePoint now,
                                                                const RiskLogRange& range = {});

 private:
  // Deletes the account's rows of `table` and inserts `row`, in one transaction.
  Status Replace(const db::TableDef& table, std::string_view account_id, db::Params row);
  // The account's logs after `after` (when set) within `range`.
  Result<std::vector<::risk::api::RiskLog>> ReadLogs(std::string_view account_id, std::optional<db::DbTime> after,
                                                     const RiskLogRange& range);

  db::Executor& db_;
  std::mutex replace_mu_;  // held across each replace
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_MODEL_RISK_STORE_H_
