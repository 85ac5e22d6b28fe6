/*
 * Stores and loads performance figures in three tables: one row of indicators per account, plus
 * intraday and daily points that share one column layout. Writers check and convert the whole
 * batch before they open a transaction, so a bad record stops the call before any statement runs.
 * Readers build a select and turn its rows back into messages with one function per layout. Table
 * definition, parameter list and row reader are tied together by column position alone, so a
 * change to one has to be made in all three.
 */
#include "platform/performance/model/performance_store.h"

#include <algorithm>
#include <cmath>
#include <ctime>
#include <limits>

#include <nlohmann/json.hpp>

#include "platform/core/db/delete_rows.h"
#include "platform/core/db/json_column.h"
#include "platform/core/db/statement.h"

namespace yv::performance {
namespace {

using ::performance::api::Indicator;
using ::performance::api::IndicatorDuration;

// The column order is a contract: IndicatorParams lists its values in this order, and
// IndicatorFromRow reads them by index, from 0 for account_id to 13 for updated_at.
const db::TableDef& IndicatorTable() {
  static const db::TableDef t{
      "indicator",
      {db::Varchar("account_id"), db::DoubleColumn("pnl_ratio"), db::DoubleColumn("pnl_ratio_annual"),
       db::DoubleColumn("sharp_ratio"), db::DoubleColumn("max_drawdown"), db::DoubleColumn("risk_ratio"),
       db::IntColumn("open_count"), db::IntColumn("close_count"), db::IntColumn("win_count"),
       db::IntColumn("lose_count"), db::DoubleColumn("win_ratio"), db::DoubleColumn("calmar_ratio"),
       db::DateTime("created_at"), db::DateTime("updated_at")},
      {"account_id"},
      {}};
  return t;
}

// The generated key stands after the 15 data columns, so the positions 0 to 14 used by PointParams
// and PointFromRow are not shifted by it. Because the key is not the account, an account can have
// many points.
db::TableDef PointTable(std::string name, std::vector<db::Index> indexes) {
  return db::TableDef{
      std::move(name),
      {db::Varchar("account_id"), db::DoubleColumn("pnl_ratio"), db::DoubleColumn("pnl"), db::DoubleColumn("fpnl"),
       db::DoubleColumn("frozen"), db::DoubleColumn("cash"), db::DoubleColumn("nav"), db::LongText("positions"),
       db::DoubleColumn("cum_pnl"), db::DoubleColumn("cum_buy"), db::DoubleColumn("cum_sell"),
       db::DoubleColumn("cum_commission"), db::BigInt("duration"), db::DateTime("created_at"),
       db::DateTime("updated_at"), db::GeneratedKey()},
      {std::string(db::kGeneratedKeyColumn)},
      std::move(indexes)};
}

// The start-up load reads a time window of a table that only grows: an index on the creation time keeps it
// from reading every row ever written.
const db::TableDef& IntradayTable() {
  static const db::TableDef t = PointTable("indicator_intraday", {{"created", {"created_at"}, false}});
  return t;
}
// The index on account and update time serves GetLastDailyIndicators, which filters on the first
// and sorts on the second.
const db::TableDef& DailyTable() {
  static const db::TableDef t =
      PointTable("indicator_daily", {{"account_updated", {"account_id", "updated_at"}, false}});
  return t;
}

// Keeps whole seconds and drops the nanoseconds; the time bounds of the intraday queries rely on
// that.
std::optional<db::DbTime> TimeParam(bool present, const google::protobuf::Timestamp& t) {
  if (!present) return std::nullopt;
  return db::DbTime(std::chrono::seconds(t.seconds()));
}

// Leaves `t` untouched for a NULL column. Callers pass a mutable_ pointer, which already marks the
// field as present, so they have to clear the field afterwards when the column was NULL.
void SetTime(const db::Row& row, size_t i, google::protobuf::Timestamp* t) {
  if (std::optional<db::DbTime> v = row.Time(i)) {
    t->set_seconds(v->time_since_epoch().count());
    t->set_nanos(0);
  }
}

// Refuses NaN and both infinities before they reach the database, and names the account so that
// the bad record of a batch can be found.
Status CheckFinite(std::initializer_list<double> figures, std::string_view what, std::string_view account_id) {
  for (double f : figures) {
    if (!std::isfinite(f)) {
      return Status::InvalidArgument(std::string(what) + " of account " + std::string(account_id) +
                                     " holds a figure that is not a finite number");
    }
  }
  return Status::Ok();
}

// The stored form of one point: its 15 columns.
Result<db::Params> PointParams(const db::TableDef& table, const IndicatorDuration& p) {
  if (Status s = db::CheckFits(*table.FindColumn("account_id"), p.account_id()); !s.ok()) return s;
  if (Status s = CheckFinite({p.pnl_ratio(), p.pnl(), p.fpnl(), p.frozen(), p.cash(), p.nav(), p.cum_pnl(), p.cum_buy(),
                              p.cum_sell(), p.cum_commission()},
                             "a point", p.account_id());
      !s.ok()) {
    return s;
  }
  nlohmann::ordered_json positions = nlohmann::ordered_json::array();
  for (const core::api::Position& position : p.positions()) {
    Result<nlohmann::ordered_json> value = db::ToColumnValue(position);
    if (!value.ok()) return value.status();
    positions.push_back(std::move(*value));
  }
  // Stays unset when the point has no duration; PointFromRow reads a NULL there back as an absent
  // field, which keeps it apart from a duration of zero.
  db::Param duration;
  if (p.has_duration()) {
    int64_t ns = 0;
    // The built-ins report overflow instead of running into undefined signed arithmetic. 1.5 s
    // becomes 1500000000; the limit is about 9.22 billion seconds, some 292 years.
    if (__builtin_mul_overflow(p.duration().seconds(), int64_t{1000000000}, &ns) ||
        __builtin_add_overflow(ns, static_cast<int64_t>(p.duration().nanos()), &ns)) {
      return Status::InvalidArgument("the duration of a point of account " + p.account_id() +
                                     " does not fit 64-bit nanoseconds");
    }
    duration = ns;
  }
  // The order must be that of PointTable. A point without positions is stored as an empty text
  // rather than "[]", and PointFromRow skips parsing for it.
  return db::Params{p.account_id(),
                    p.pnl_ratio(),
                    p.pnl(),
                    p.fpnl(),
                    p.frozen(),
                    p.cash(),
                    p.nav(),
                    p.positions().empty() ? std::string() : positions.dump(),
                    p.cum_pnl(),
                    p.cum_buy(),
                    p.cum_sell(),
                    p.cum_commission(),
                    duration,
                    TimeParam(p.has_created_at(), p.created_at()),
                    TimeParam(p.has_updated_at(), p.updated_at())};
}

Result<IndicatorDuration> PointFromRow(const db::Row& row) {
  IndicatorDuration p;
  p.set_account_id(row.String(0));
  p.set_pnl_ratio(row.Double(1));
  p.set_pnl(row.Double(2));
  p.set_fpnl(row.Double(3));
  p.set_frozen(row.Double(4));
  p.set_cash(row.Double(5));
  p.set_nav(row.Double(6));
  const std::string positions = row.String(7);
  if (!positions.empty()) {
    // With exceptions switched off, malformed text yields a discarded value, which is not an array
    // either, so the check below catches both broken JSON and JSON of another kind.
    const nlohmann::ordered_json list = nlohmann::ordered_json::parse(positions, nullptr, false);
    if (!list.is_array()) return Status::Internal("the positions of a stored point are not a JSON list");
    for (const nlohmann::ordered_json& value : list) {
      if (Status s = db::FromColumnValue(value, p.add_positions()); !s.ok()) return s;
    }
  }
  p.set_cum_pnl(row.Double(8));
  p.set_cum_buy(row.Double(9));
  p.set_cum_sell(row.Double(10));
  p.set_cum_commission(row.Double(11));
  if (!row.IsNull(12)) {
    const int64_t ns = row.Int(12);
    // Division and remainder both truncate towards zero, so seconds and nanos share a sign, as a
    // protobuf Duration requires: -1500000000 becomes -1 s and -500000000 ns.
    p.mutable_duration()->set_seconds(ns / 1000000000);
    p.mutable_duration()->set_nanos(static_cast<int32_t>(ns % 1000000000));
  }
  SetTime(row, 13, p.mutable_created_at());
  SetTime(row, 14, p.mutable_updated_at());
  // Taking the mutable pointers above created both timestamps; without these clears a NULL would
  // come back as 1970-01-01 instead of as absent.
  if (row.IsNull(13)) p.clear_created_at();
  if (row.IsNull(14)) p.clear_updated_at();
  return p;
}

// Only the floating-point figures need the finite check; the four counts are integers.
// SetIndicators pairs the result with the column names index by index.
Result<db::Params> IndicatorParams(const Indicator& i) {
  if (Status s = db::CheckFits(*IndicatorTable().FindColumn("account_id"), i.account_id()); !s.ok()) return s;
  if (Status s = CheckFinite({i.pnl_ratio(), i.pnl_ratio_annual(), i.sharp_ratio(), i.max_drawdown(), i.risk_ratio(),
                              i.win_ratio(), i.calmar_ratio()},
                             "an indicator", i.account_id());
      !s.ok()) {
    return s;
  }
  return db::Params{i.account_id(),
                    i.pnl_ratio(),
                    i.pnl_ratio_annual(),
                    i.sharp_ratio(),
                    i.max_drawdown(),
                    i.risk_ratio(),
                    i.open_count(),
                    i.close_count(),
                    i.win_count(),
                    i.lose_count(),
                    i.win_ratio(),
                    i.calmar_ratio(),
                    TimeParam(i.has_created_at(), i.created_at()),
                    TimeParam(i.has_updated_at(), i.updated_at())};
}

Indicator IndicatorFromRow(const db::Row& row) {
  Indicator i;
  i.set_account_id(row.String(0));
  i.set_pnl_ratio(row.Double(1));
  i.set_pnl_ratio_annual(row.Double(2));
  i.set_sharp_ratio(row.Double(3));
  i.set_max_drawdown(row.Double(4));
  i.set_risk_ratio(row.Double(5));
  i.set_open_count(static_cast<int32_t>(row.Int(6)));
  i.set_close_count(static_cast<int32_t>(row.Int(7)));
  i.set_win_count(static_cast<int32_t>(row.Int(8)));
  i.set_lose_count(static_cast<int32_t>(row.Int(9)));
  i.set_win_ratio(row.Double(10));
  i.set_calmar_ratio(row.Double(11));
  SetTime(row, 12, i.mutable_created_at());
  SetTime(row, 13, i.mutable_updated_at());
  if (row.IsNull(12)) i.clear_created_at();
  if (row.IsNull(13)) i.clear_updated_at();
  return i;
}

}  // namespace

// DeleteAccountRows walks this list too, so a table added here also has its rows removed with an
// account and needs an `account_id` column.
std::vector<db::TableDef> PerformanceTables() { return {IndicatorTable(), IntradayTable(), DailyTable()}; }

// Opens no transaction of its own, so it can be part of a larger one; called with a plain
// connection, it gives no promise that the tables change together.
Status DeleteAccountRows(db::Executor& db, const std::vector<std::string>& account_ids) {
  std::vector<std::string> tables;
  for (const db::TableDef& table : PerformanceTables()) tables.push_back(table.name);
  return db::DeleteRowsWhereIn(db, tables, "account_id", account_ids);
}

Status DBModel::DelAccounts(const std::vector<std::string>& account_ids) {
  if (account_ids.empty()) return Status::Ok();
  // One transaction over the three tables, so a failure cannot leave an account's points behind
  // without its indicators.
  return db_.InTransaction([&](db::Executor& tx) { return DeleteAccountRows(tx, account_ids); });
}

// Goes back one calendar day on the local clock, not 24 hours: across a daylight-saving change the
// distance is 23 or 25 hours. On the 1st the day field becomes 0, which mktime turns into the last
// day of the month before.
TimePoint OneDayBefore(TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  local.tm_mday -= 1;
  // The day before may lie on the other side of a clock change, so mktime must decide about
  // daylight-saving time afresh.
  local.tm_isdst = -1;
  const std::time_t bound = std::mktime(&local);
  // The fraction of the second is kept, so the bound is exactly one calendar day before `now`.
  return std::chrono::system_clock::from_time_t(bound) + (now - std::chrono::system_clock::from_time_t(t));
}

Result<std::vector<IndicatorDuration>> DBModel::GetAllIntradayIndicators(TimePoint now) {
  // Stored times are whole seconds: a second is later than the bound exactly when it is later than the
  // bound's whole second.
  const db::DbTime bound = std::chrono::floor<std::chrono::seconds>(OneDayBefore(now));
  return db::Select(db_.dialect(), IntradayTable())
      .Where("created_at", ">", bound)
      .OrderBy("account_id")
      .OrderBy("created_at")
      .Read<IndicatorDuration>(db_, PointFromRow);
}

// Appends, despite its name: the generated key means that earlier points are never replaced.
Status DBModel::SetIntradayIndicators(std::span<const IndicatorDuration> points) {
  return InsertPoints(IntradayTable(), points);
}

Status DBModel::DelOutdatedIntradayIndicators(TimePoint now) {
  // Rounded up where the load rounds down. With a bound of 10:00:00.4, rows before 10:00:01 are
  // deleted and rows after 10:00:00 are loaded, so no row that the load would take is removed. A
  // row exactly on a whole-second bound is neither loaded nor deleted.
  const db::DbTime bound = std::chrono::ceil<std::chrono::seconds>(OneDayBefore(now));
  return db::Delete(db_.dialect(), IntradayTable().name).Where("created_at", "<", bound).Run(db_);
}

// The result has no fixed order and leaves out accounts without a row, so match it by account_id,
// not by position in `account_ids`.
Result<std::vector<Indicator>> DBModel::GetIndicators(std::span<const std::string> account_ids) {
  if (account_ids.empty()) return std::vector<Indicator>{};
  return db::Select(db_.dialect(), IndicatorTable())
      .WhereIn("account_id", account_ids)
      .Read<Indicator>(db_, IndicatorFromRow);
}

// Updates each account's row and inserts it when there was none. If an account occurs twice in the
// batch, the second entry finds the row written by the first and overwrites it, so the last one
// wins.
Status DBModel::SetIndicators(std::span<const Indicator> indicators) {
  if (indicators.empty()) return Status::Ok();
  std::vector<db::Params> rows;
  rows.reserve(indicators.size());
  for (const Indicator& i : indicators) {
    Result<db::Params> params = IndicatorParams(i);
    if (!params.ok()) return params.status();
    rows.push_back(std::move(*params));
  }
  const std::vector<std::string> columns = IndicatorTable().ColumnNames();
  // Row k belongs to indicator k, since the loop above appended them in order. An error returned
  // from the lambda ends the batch at that account.
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    for (size_t k = 0; k < rows.size(); ++k) {
      db::Statement update = db::Update(tx.dialect(), IndicatorTable().name);
      for (size_t c = 0; c < columns.size(); ++c) update.Set(columns[c], rows[k][c]);
      // The engine answers the rows matched (also on MySQL), so an account whose row already holds these
      // values is not inserted twice.
      Result<int64_t> matched = update.Where("account_id", indicators[k].account_id()).Exec(tx);
      if (!matched.ok()) return matched.status();
      if (*matched > 0) continue;
      if (Status s = db::InsertRows(tx, IndicatorTable().name, columns, rows[k]); !s.ok()) return s;
    }
    return Status::Ok();
  });
}

// Asks for no sort order; a caller that needs the points in time order has to sort them.
Result<std::vector<IndicatorDuration>> DBModel::GetDailyIndicators(std::string_view account_id) {
  return db::Select(db_.dialect(), DailyTable())
      .Where("account_id", account_id)
      .Read<IndicatorDuration>(db_, PointFromRow);
}

Result<std::optional<IndicatorDuration>> DBModel::GetLastDailyIndicators(std::string_view account_id) {
  Result<std::vector<IndicatorDuration>> points = db::Select(db_.dialect(), DailyTable())
                                                      .Where("account_id", account_id)
                                                      .OrderBy("updated_at", db::SortOrder::kDescending)
                                                      .Limit(1)
                                                      .Read<IndicatorDuration>(db_, PointFromRow);
  if (!points.ok()) return points.status();
  // An account without daily points is a normal answer, an empty optional, and not an error.
  if (points->empty()) return std::optional<IndicatorDuration>();
  return std::optional<IndicatorDuration>(std::move(points->front()));
}

Status DBModel::SetDailyIndicators(std::span<const IndicatorDuration> points) {
  return InsertPoints(DailyTable(), points);
}

Status DBModel::DelDailyIndicators(std::string_view account_id) {
  return db::Delete(db_.dialect(), DailyTable().name).Where("account_id", account_id).Run(db_);
}

// Shared by the intraday and daily writers, whose tables have the same columns. An empty batch
// returns before a transaction is opened.
Status DBModel::InsertPoints(const db::TableDef& table, std::span<const IndicatorDuration> points) {
  if (points.empty()) return Status::Ok();
  // Every record is checked before the first statement runs.
  std::vector<db::Params> rows;
  rows.reserve(points.size());
  for (const IndicatorDuration& p : points) {
    Result<db::Params> params = PointParams(table, p);
    if (!params.ok()) return params.status();
    rows.push_back(std::move(*params));
  }
  // InsertRows takes the values as one flat list, row after row: two points make 30 values, the
  // second point starting at index 15. The columns passed with it must therefore be in
  // PointParams' order.
  db::Params values;
  values.reserve(rows.size() * table.columns.size());
  // The reference must be non-const for the move iterators to really move the strings, among them
  // the positions text, which can be long.
  for (db::Params& row : rows) {
    values.insert(values.end(), std::make_move_iterator(row.begin()), std::make_move_iterator(row.end()));
  }
  return db_.InTransaction(
      [&](db::Executor& tx) { return db::InsertRows(tx, table.name, table.ColumnNames(), values); });
}

}  // namespace yv::performance
