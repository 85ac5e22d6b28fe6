/*
 * Stores risk settings and risk logs through a db::Executor, with the table layouts defined once
 * at the top. Rows are written and read by column position, so a table definition, the parameter
 * list that fills it and the function that decodes it must keep the same order. The configuration
 * setters end in Replace, which swaps an account's row under one mutex and inside one transaction.
 * The log reads end in ReadLogs, which turns a RiskLogRange, usually made by RiskLogRangeOf from a
 * request filter, into one query.
 */
#include "platform/risk/model/risk_store.h"

#include <algorithm>
#include <ctime>

#include "platform/core/db/delete_rows.h"
#include "platform/core/db/statement.h"
#include "platform/core/util/lenient_time.h"
#include "platform/risk/model/risk_json.h"

namespace yv::risk {

namespace {

using ::risk::api::EnabledConfig;
using ::risk::api::IndicatorRuleConfig;
using ::risk::api::InstrumentRuleConfig;
using ::risk::api::NoticeConfig;
using ::risk::api::PositionRuleConfig;
using ::risk::api::RiskLog;
using ::risk::api::ThrottleRuleConfig;

// The layout shared by the four rule tables. Position 0 is the account id and position 1 the JSON
// text, which RulesFromRow and InstrumentFromRow rely on, and the setters pass their values in
// this order.
db::TableDef RulesTable(std::string name) {
  return db::TableDef{std::move(name),
                      {db::Varchar("account_id"), db::LongText("rules"), db::DateTime("created_at")},
                      {"account_id"},
                      {}};
}

// Built on first use and kept until the program ends, so callers may hold the reference. The
// language makes this initialisation thread-safe. The other table functions work the same way.
const db::TableDef& EnabledTable() {
  static const db::TableDef t{"risk_enabled_config",
                              {db::Varchar("account_id"), db::BoolColumn("enabled"), db::DateTime("created_at")},
                              {"account_id"},
                              {}};
  return t;
}
const db::TableDef& ThrottleTable() {
  static const db::TableDef t = RulesTable("risk_throttle_rule_config");
  return t;
}
const db::TableDef& InstrumentTable() {
  static const db::TableDef t = RulesTable("risk_instrument_rule_config");
  return t;
}
const db::TableDef& IndicatorTable() {
  static const db::TableDef t = RulesTable("risk_indicator_rule_config");
  return t;
}
const db::TableDef& PositionTable() {
  static const db::TableDef t = RulesTable("risk_position_rule_config");
  return t;
}
// The four switches keep the order email, wechat, audio, alert, because GetNoticeConfig reads them
// as positions 1 to 4 and SetNoticeConfig passes them in that order.
const db::TableDef& NoticeTable() {
  static const db::TableDef t{"risk_notice_config",
                              {db::Varchar("account_id"), db::BoolColumn("email"), db::BoolColumn("wechat"),
                               db::BoolColumn("audio"), db::BoolColumn("alert"), db::DateTime("created_at")},
                              {"account_id"},
                              {}};
  return t;
}
// Rule and message texts have no length limit; the account index serves the per-account reads.
const db::TableDef& LogTable() {
  // LogFromRow reads positions 0 to 5, and AddRiskLogs supplies its six values in the same order.
  // The generated key comes after them, so it shifts none of these positions.
  static const db::TableDef t{
      "risk_log",
      {db::IntColumn("state"), db::IntColumn("action"), db::LongText("rule"), db::LongText("msg"),
       db::Varchar("account_id"), db::DateTime("created_at"), db::GeneratedKey()},
      {std::string(db::kGeneratedKeyColumn)},
      {{"account_created", {"account_id", "created_at"}, false}}};
  return t;
}

// Dereferences the column lookup directly, so the table must have an account_id column, as all the
// tables above do.
Status CheckAccountFits(const db::TableDef& table, std::string_view account_id) {
  return db::CheckFits(*table.FindColumn("account_id"), account_id);
}

EnabledConfig EnabledFromRow(const db::Row& row) {
  EnabledConfig c;
  c.set_account_id(row.String(0));
  c.set_enabled(row.Int(1) != 0);
  return c;
}

// A rules row: the account id of the row, the list from its JSON.
template <typename Config>
Result<Config> RulesFromRow(const db::Row& row) {
  Config c;
  c.set_account_id(row.String(0));
  Status s = RulesFromStoredJson(row.String(1), &c);
  if (!s.ok()) return s;
  return c;
}

// Unlike RulesFromRow, this takes nothing from the account_id column. That column only serves the
// lookup, and the id in the result is the one ConfigToStoredJson wrote into the text.
Result<InstrumentRuleConfig> InstrumentFromRow(const db::Row& row) {
  InstrumentRuleConfig c;
  Status s = ConfigFromStoredJson(row.String(1), &c);
  if (!s.ok()) return s;
  return c;
}

RiskLog LogFromRow(const db::Row& row) {
  RiskLog log;
  log.set_state(static_cast<int32_t>(row.Int(0)));
  log.set_action(static_cast<int32_t>(row.Int(1)));
  log.set_rule(row.String(2));
  log.set_msg(row.String(3));
  log.set_account_id(row.String(4));
  // A NULL time leaves created_at unset, so the reader can tell it from a log dated 1970. Only
  // seconds are set, so nanos stay 0.
  if (std::optional<db::DbTime> t = row.Time(5)) log.mutable_created_at()->set_seconds(t->time_since_epoch().count());
  return log;
}

// The first row of the account, or `empty` when it has none.
template <typename T, typename F>
Result<T> QueryFirst(db::Executor& db, const db::TableDef& table, std::string_view account_id, F from_row) {
  // Reads all the account's rows without an ordering and moves the front one out. Replace keeps
  // them to one row, so this is normally a read of a single row.
  Result<std::vector<T>> all = db::Select(db.dialect(), table).Where("account_id", account_id).Read<T>(db, from_row);
  if (!all.ok()) return all.status();
  if (all->empty()) return T();
  return std::move(all->front());
}

}  // namespace

Result<RiskLogRange> RiskLogRangeOf(const ::core::api::Filter& filter) {
  RiskLogRange range;
  // Has three outcomes: no bound for a text that is empty or only spaces, the parsed time, or an
  // error that names the filter field and quotes the text.
  const auto bound = [](std::string_view name, const std::string& text) -> Result<std::optional<LenientTime>> {
    if (text.find_first_not_of(' ') == std::string::npos) return std::optional<LenientTime>();
    std::optional<LenientTime> t = ParseLenientTime(text, ZonelessAs::kUtc);
    if (!t) return Status::InvalidArgument("invalid filter." + std::string(name) + ": \"" + text + "\"");
    return t;
  };
  Result<std::optional<LenientTime>> from = bound("fromdate", filter.fromdate());
  if (!from.ok()) return from.status();
  Result<std::optional<LenientTime>> to = bound("todate", filter.todate());
  if (!to.ok()) return to.status();
  // Stored times are whole seconds, so the bounds are rounded inwards: a start of 05:00:00.5
  // becomes 05:00:01, and an end of 05:00:00.5 becomes 05:00:00.
  if (*from) range.from = std::chrono::ceil<std::chrono::seconds>(**from);
  if (*to) {
    db::DbTime end = std::chrono::floor<std::chrono::seconds>(**to);
    // A bare date parses to its midnight, so 2026-03-02 would end the range at 00:00:00. Adding a
    // day less one second moves the end to 23:59:59 of that date.
    if (IsDateOnly(filter.todate())) end += std::chrono::days(1) - std::chrono::seconds(1);
    range.to = end;
  }
  // Compared after the end of day is applied, so the same bare date in both fields is a valid
  // range of one day. Equal bounds are valid too and cover one second.
  if (range.from && range.to && *range.from > *range.to) {
    return Status::InvalidArgument("invalid filter: fromdate after todate");
  }
  if (filter.pagesize() > 0) {
    // Pages count from 1, and 0 or a negative page is read as the first. The 64-bit type makes the
    // multiplication below 64-bit as well. Page 2 of size 3 skips 3.
    const int64_t page = std::max<int64_t>(filter.page(), 1);
    range.skip = (page - 1) * filter.pagesize();
    range.count = filter.pagesize();
    // With limit 5 and page size 3, page 2 skips 3 and keeps min(3, 5 - 3) = 2 logs. Page 3 skips
    // 6, and the negative remainder is raised to 0.
    if (filter.limit() > 0) {
      // The page within the newest `limit`: what lies beyond it is cut, a page past it is empty.
      range.count = std::min<int64_t>(range.count, std::max<int64_t>(filter.limit() - range.skip, 0));
      // ReadLogs takes a count of 0 as no window at all, so without this flag a page past the
      // limit would answer every log in the range.
      range.none = range.count == 0;
    }
  } else if (filter.limit() > 0) {
    range.count = filter.limit();
  }
  return range;
}

// DeleteAccountRows takes its table names from this list, so a table added here must have an
// account_id column and loses its rows with the account.
std::vector<db::TableDef> RiskTables() {
  return {EnabledTable(), ThrottleTable(), InstrumentTable(), IndicatorTable(), PositionTable(), NoticeTable(),
          LogTable()};
}

Status DBModel::Replace(const db::TableDef& table, std::string_view account_id, db::Params row) {
  // Checked before the lock and the transaction, so an id that is too long touches nothing.
  Status fits = CheckAccountFits(table, account_id);
  if (!fits.ok()) return fits;
  // Without the lock two replaces of one account could both delete before either inserts, leaving
  // two rows. The one mutex serves all tables and accounts, but only within this DBModel object.
  std::lock_guard lock(replace_mu_);
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    // The error leaves the lambda before the insert, so the transaction fails as a whole and the
    // old row stays.
    if (Status s = db::Delete(tx.dialect(), table.name).Where("account_id", account_id).Run(tx); !s.ok()) return s;
    return db::InsertRows(tx, table.name, table.ColumnNames(), row);
  });
}

Result<std::vector<EnabledConfig>> DBModel::GetEnabledConfig(const std::vector<std::string>& account_ids) {
  // Answers at once, so no IN condition is built from an empty list. Otherwise an account without
  // a row is simply absent from the result, so match results by account id and not by position.
  if (account_ids.empty()) return std::vector<EnabledConfig>();
  return db::Select(db_.dialect(), EnabledTable())
      .WhereIn("account_id", account_ids)
      .Read<EnabledConfig>(db_, EnabledFromRow);
}

Result<std::vector<EnabledConfig>> DBModel::GetAllEnabledConfig() {
  return db::Select(db_.dialect(), EnabledTable()).Read<EnabledConfig>(db_, EnabledFromRow);
}

Status DBModel::SetEnabledConfig(const EnabledConfig& config) {
  return Replace(EnabledTable(), config.account_id(), {config.account_id(), config.enabled(), db::DbNow()});
}

Result<NoticeConfig> DBModel::GetNoticeConfig(std::string_view account_id) {
  return QueryFirst<NoticeConfig>(db_, NoticeTable(), account_id, [](const db::Row& row) {
    NoticeConfig c;
    c.set_account_id(row.String(0));
    c.set_email(row.Int(1) != 0);
    c.set_wechat(row.Int(2) != 0);
    c.set_audio(row.Int(3) != 0);
    c.set_alert(row.Int(4) != 0);
    return c;
  });
}

Status DBModel::SetNoticeConfig(const NoticeConfig& config) {
  return Replace(NoticeTable(), config.account_id(),
                 {config.account_id(), config.email(), config.wechat(), config.audio(), config.alert(), db::DbNow()});
}

Result<ThrottleRuleConfig> DBModel::GetThrottleRuleConfig(std::string_view account_id) {
  return QueryFirst<ThrottleRuleConfig>(db_, ThrottleTable(), account_id, RulesFromRow<ThrottleRuleConfig>);
}
Result<std::vector<ThrottleRuleConfig>> DBModel::GetAllThrottleRuleConfig() {
  return db::Select(db_.dialect(), ThrottleTable()).Read<ThrottleRuleConfig>(db_, RulesFromRow<ThrottleRuleConfig>);
}
Status DBModel::SetThrottleRuleConfig(const ThrottleRuleConfig& config) {
  // The JSON is made before Replace is called, so rules that cannot be written leave the stored
  // row alone. The other rule setters keep this order.
  Result<std::string> json = RulesToStoredJson(config);
  if (!json.ok()) return json.status();
  return Replace(ThrottleTable(), config.account_id(), {config.account_id(), *json, db::DbNow()});
}

Result<InstrumentRuleConfig> DBModel::GetInstrumentRuleConfig(std::string_view account_id) {
  return QueryFirst<InstrumentRuleConfig>(db_, InstrumentTable(), account_id, InstrumentFromRow);
}
Result<std::vector<InstrumentRuleConfig>> DBModel::GetAllInstrumentRuleConfig() {
  return db::Select(db_.dialect(), InstrumentTable()).Read<InstrumentRuleConfig>(db_, InstrumentFromRow);
}
Status DBModel::SetInstrumentRuleConfig(const InstrumentRuleConfig& config) {
  // Writes the whole configuration, account id included, because InstrumentFromRow has no other
  // source for the id.
  Result<std::string> json = ConfigToStoredJson(config);
  if (!json.ok()) return json.status();
  return Replace(InstrumentTable(), config.account_id(), {config.account_id(), *json, db::DbNow()});
}

Result<IndicatorRuleConfig> DBModel::GetIndicatorRuleConfig(std::string_view account_id) {
  return QueryFirst<IndicatorRuleConfig>(db_, IndicatorTable(), account_id, RulesFromRow<IndicatorRuleConfig>);
}
Result<std::vector<IndicatorRuleConfig>> DBModel::GetAllIndicatorRuleConfig() {
  return db::Select(db_.dialect(), IndicatorTable()).Read<IndicatorRuleConfig>(db_, RulesFromRow<IndicatorRuleConfig>);
}
Status DBModel::SetIndicatorRuleConfig(const IndicatorRuleConfig& config) {
  Result<std::string> json = RulesToStoredJson(config);
  if (!json.ok()) return json.status();
  return Replace(IndicatorTable(), config.account_id(), {config.account_id(), *json, db::DbNow()});
}

Result<PositionRuleConfig> DBModel::GetPositionRuleConfig(std::string_view account_id) {
  return QueryFirst<PositionRuleConfig>(db_, PositionTable(), account_id, RulesFromRow<PositionRuleConfig>);
}
Result<std::vector<PositionRuleConfig>> DBModel::GetAllPositionRuleConfig() {
  return db::Select(db_.dialect(), PositionTable()).Read<PositionRuleConfig>(db_, RulesFromRow<PositionRuleConfig>);
}
Status DBModel::SetPositionRuleConfig(const PositionRuleConfig& config) {
  Result<std::string> json = RulesToStoredJson(config);
  if (!json.ok()) return json.status();
  return Replace(PositionTable(), config.account_id(), {config.account_id(), *json, db::DbNow()});
}

Status DBModel::AddRiskLogs(std::span<const RiskLog> logs) {
  if (logs.empty()) return Status::Ok();
  const std::vector<std::string> columns = LogTable().ColumnNames();
  db::Params values;
  values.reserve(logs.size() * columns.size());
  for (const RiskLog& log : logs) {
    // A log without a time is stored as NULL. A read with a time bound then leaves it out, since
    // an SQL comparison with NULL is never true.
    std::optional<db::DbTime> created;
    if (log.has_created_at()) created = db::DbTime(std::chrono::seconds(log.created_at().seconds()));
    values.insert(values.end(), {log.state(), log.action(), log.rule(), log.msg(), log.account_id(), created});
  }
  // The values are one flat list, row after row, built before the transaction opens. One failed
  // insert undoes the whole batch.
  return db_.InTransaction([&](db::Executor& tx) { return db::InsertRows(tx, LogTable().name, columns, values); });
}

Result<std::vector<RiskLog>> DBModel::GetRiskLogs(std::string_view account_id, const RiskLogRange& range) {
  return ReadLogs(account_id, std::nullopt, range);
}

Result<std::vector<RiskLog>> DBModel::ReadLogs(std::string_view account_id, std::optional<db::DbTime> after,
                                               const RiskLogRange& range) {
  if (range.none) return std::vector<RiskLog>();
  db::Statement select = db::Select(db_.dialect(), LogTable()).Where("account_id", account_id);
  // Strictly later than `after`, while the range bounds below include their own second. All the
  // conditions given must hold together.
  if (after) select.Where("created_at", ">", *after);
  if (range.from) select.Where("created_at", ">=", *range.from);
  if (range.to) select.Where("created_at", "<=", *range.to);
  if (range.count <= 0) return select.OrderBy("created_at").Read<RiskLog>(db_, LogFromRow);
  // Descending order makes the limit count from the newest, and the reverse below restores oldest
  // first. For hours 0 to 9 with skip 3 and count 3 the query gives 6, 5, 4 and the caller gets 4,
  // 5, 6.
  select.OrderBy("created_at", db::SortOrder::kDescending).Limit(range.count, range.skip);
  Result<std::vector<RiskLog>> newest = select.Read<RiskLog>(db_, LogFromRow);
  if (newest.ok()) std::reverse(newest->begin(), newest->end());
  return newest;
}

Status DBModel::DelRiskLogs(std::string_view account_id) {
  return db::Delete(db_.dialect(), LogTable().name).Where("account_id", account_id).Run(db_);
}

Status DBModel::DelAccounts(const std::vector<std::string>& account_ids) {
  if (account_ids.empty()) return Status::Ok();
  return db_.InTransaction([&](db::Executor& tx) { return DeleteAccountRows(tx, account_ids); });
}

// Opens no transaction itself. DelAccounts wraps it in one, and any other caller that needs all or
// nothing must pass a transaction's executor.
Status DeleteAccountRows(db::Executor& db, const std::vector<std::string>& account_ids) {
  std::vector<std::string> tables;
  for (const db::TableDef& table : RiskTables()) tables.push_back(table.name);
  return db::DeleteRowsWhereIn(db, tables, "account_id", account_ids);
}

Result<std::vector<RiskLog>> DBModel::GetIntradayRiskLogs(std::string_view account_id, TimePoint now,
                                                          const RiskLogRange& range) {
  // The same local clock time one calendar day earlier (24 hours except across a daylight-saving change).
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // On the first of a month this gives day 0, which mktime normalises to the last day of the month
  // before.
  local.tm_mday -= 1;
  // A negative value lets mktime work out whether daylight saving applies on the earlier day,
  // instead of carrying over today's setting.
  local.tm_isdst = -1;
  const std::time_t bound_t = std::mktime(&local);
  const db::DbTime bound{std::chrono::seconds(bound_t)};
  // Passed as the strict bound, so a log in exactly that second is left out. Nothing here cuts off
  // logs later than `now`, only range.to can.
  return ReadLogs(account_id, bound, range);
}

}  // namespace yv::risk
