// The performance store: three tables of the server's database, `indicator` (performance indicators of an
// account), `indicator_intraday` (points of the intraday profit curves) and `indicator_daily` (one point per
// account and day). The server writes and reads only the intraday points; the other operations are the
// store's own and have no caller in the server yet.
//
// A point's `positions` is one text column holding the JSON list of its positions in the stored JSON form;
// its `duration` a 64-bit count of nanoseconds; times are whole seconds in UTC. Batch inserts are chunked
// within the engine's placeholder limits inside one transaction, so a list is stored whole or not at all.
// Records that cannot be stored faithfully are refused before anything is written: a figure that is not a
// finite number, a duration beyond what 64-bit nanoseconds hold, an account id longer than its column.
//
// Thread-safe as far as the engine is; the store keeps no state of its own.
#ifndef YV_PLATFORM_PERFORMANCE_MODEL_PERFORMANCE_STORE_H_
#define YV_PLATFORM_PERFORMANCE_MODEL_PERFORMANCE_STORE_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "performance.pb.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::performance {

// The three tables: indicator, indicator_intraday, indicator_daily.
std::vector<db::TableDef> PerformanceTables();

// Deletes every row of the accounts in the three tables, through `db` (the engine, or a transaction's
// executor, so the rows go with another store's). Answers the first error; an empty list deletes nothing.
Status DeleteAccountRows(db::Executor& db, const std::vector<std::string>& account_ids);

// The same local clock time one calendar day before `now` (24 hours except across a daylight-saving change):
// the bound of the intraday window.
TimePoint OneDayBefore(TimePoint now);

class DBModel {
 public:
  // The executor is the server's engine (or a transaction's executor); it must outlive the store.
  explicit DBModel(db::Executor& db) : db_(db) {}
  DBModel(const DBModel&) = delete;
  DBModel& operator=(const DBModel&) = delete;

  // The intraday points created strictly after OneDayBefore(now), ordered by account id, then creation time.
  Result<std::vector<::performance::api::IndicatorDuration>> GetAllIntradayIndicators(TimePoint now);
  // Inserts every point, all or none; an empty list writes nothing and succeeds.
  Status SetIntradayIndicators(std::span<const ::performance::api::IndicatorDuration> points);
  // Deletes the intraday points created strictly before OneDayBefore(now).
  Status DelOutdatedIntradayIndicators(TimePoint now);

  // The indicator rows of the listed accounts (an empty list gives none), in the database's order.
  Result<std::vector<::performance::api::Indicator>> GetIndicators(std::span<const std::string> account_ids);
  // Per indicator, in one transaction: every row of its account takes all its columns; an account without a
  // row gets one. The first error is answered and nothing is stored.
  Status SetIndicators(std::span<const ::performance::api::Indicator> indicators);

  // The account's daily points, in the database's order.
  Result<std::vector<::performance::api::IndicatorDuration>> GetDailyIndicators(std::string_view account_id);
  // The account's daily point with the latest updated_at; nullopt when it has none.
  Result<std::optional<::performance::api::IndicatorDuration>> GetLastDailyIndicators(std::string_view account_id);
  // Inserts every point, all or none.
  Status SetDailyIndicators(std::span<const ::performance::api::IndicatorDuration> points);
  // Deletes every daily point of the account.
  Status DelDailyIndicators(std::string_view account_id);
  // DeleteAccountRows on this store's executor, in one transaction.
  Status DelAccounts(const std::vector<std::string>& account_ids);

 private:
  Status InsertPoints(const db::TableDef& table, std::span<const ::performance::api::IndicatorDuration> points);

  db::Executor& db_;
};

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_MODEL_PERFORMANCE_STORE_H_
