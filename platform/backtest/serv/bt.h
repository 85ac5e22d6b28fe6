// BT: the backtest engine. It simulates a strategy's trading against daily bars: a backtest starts with opening
// cash and positions, takes orders (priced from the bars when they come without a price, validated, filled with
// slippage, commission and the transaction ratio), turns each weekday into a daily point, keeps the summary
// figures (return, annualised return, Sharpe ratio, maximum drawdown, Calmar ratio) and ends with its result,
// orders, log lines and daily points. The engine stores nothing; its callers do.
//
// Every time is a UTC instant and the calendar is the UTC calendar (bt_time.h).
//
// Memory. The engine keeps what the daily computation reads and no more: one snapshot of cash and positions per
// UTC day that had fills (the last one of that day; later days never read an earlier one), dropped once the
// daily computation has passed it; the accepted orders, log lines and daily points in their protobuf list
// encodings; the bars of each symbol as (begin, open, close). So memory grows with days × positions, not with
// fills × positions. SnapshotMode::kEveryFill keeps a snapshot after every fill instead (tests compare both).
//
// Thread-safety: every method may be called from any thread. The registry of running backtests has its own
// lock, held only for a look-up, an insertion or a removal; each backtest has a mutex that one operation holds
// for its whole run (bar loading and the result hook included), so operations on one backtest never overlap
// and different backtests run in parallel. What an operation answers is a copy taken under that lock.
//
// Ownership: a backtest remembers the owner passed to Start; every later operation that names another owner is
// answered as for an unknown id. The in-process callers that have no users pass "".
#ifndef YV_PLATFORM_BACKTEST_SERV_BT_H_
#define YV_PLATFORM_BACKTEST_SERV_BT_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/repeated_ptr_field.h>
#include <google/protobuf/timestamp.pb.h>

#include "account.pb.h"
#include "backtest.pb.h"
#include "backtest.stream.service.pb.h"
#include "common.pb.h"
#include "data.pb.h"
#include "performance.pb.h"
#include "platform/backtest/model/encoded_list.h"
#include "platform/backtest/serv/backtest_registry.h"
#include "platform/backtest/serv/backtest_state.h"
#include "platform/backtest/serv/bar_store.h"
#include "platform/backtest/serv/fill_engine.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::backtest {

// Called with the live result after Start, after each EOD that computed a day and at Finish, under the
// backtest's lock: it must copy (or encode) what it keeps and must not call back into the engine. It answers
// the record's protobuf encoding when it made one (else null): Finish hands its final one over with the
// result, which is that very record.
using BacktestResultHook = std::function<std::shared_ptr<const std::string>(const ::backtest::api::BacktestRes&)>;

// The engine's error texts (also kUnknownBacktestText, backtest_registry.h, and kNoProviderText, bar_store.h).
inline constexpr std::string_view kInitialCashText = "initial cash <= 0";
inline constexpr std::string_view kEmptyStrategyText = "strategy ID is empty";

struct BTOptions {
  // The "backtest" component logger (rejected-order lines are data, not log records; this gets the debug
  // record "trans item" of each computed day and the provider's failures).
  Logger logger;
  // Running backtests at most; Start refuses a new one beyond it (after dropping idle ones).
  size_t max_backtests = 1024;
  // A backtest that no operation has touched for this long is dropped by ExpireIdle (an abandoned stream, a
  // backtest whose bar provider failed).
  std::chrono::nanoseconds idle_timeout = std::chrono::minutes(30);
  // Bar loading: asks of the provider per symbol, the pause between them, and the time after which no further
  // ask starts.
  int bar_attempts = 5;
  std::chrono::milliseconds bar_retry_pause{100};
  std::chrono::seconds bar_load_budget{120};
  // The symbols whose bars one call loads at the same time: a call whose orders name several symbols not
  // loaded yet asks for them before it places the first order, this many at once (each symbol still once per
  // backtest, and each answer taken at its symbol's first order, as a load on the spot would be). 1: one
  // after another, at each symbol's first order. The provider must then be safe to call from several threads.
  int parallel_bar_loads = 1;
  // The longest backtest period (start to end) that Start accepts, in days; the daily computation never walks
  // further than this from the start either.
  int64_t max_span_days = 36600;
  SnapshotMode snapshots = SnapshotMode::kPerDay;
  // Waits between provider asks; the thread's sleep when empty (tests pass a no-op).
  std::function<void(std::chrono::milliseconds)> sleep;
};

// What Start answers.
struct StartedBacktest {
  std::string backtest_id;
  core::api::Cash cash;
  ::performance::api::Indicator indicator;
};

// What PlaceOrder answers besides the order itself (changed in place): for an accepted order the cash record,
// the position that the fill touched (also when the fill emptied it) and the indicator, as they stand after the
// fill; for a rejected order nothing.
struct PlacedOrder {
  bool accepted = false;
  std::optional<core::api::Cash> cash;
  std::optional<core::api::Position> position;
  std::optional<::performance::api::Indicator> indicator;
};

// What PlaceOrdersInPlace answers besides the orders themselves (changed in place).
struct PlacedOrders {
  size_t accepted = 0;
  std::optional<core::api::Cash> cash;  // after the last fill; absent when none filled
  // Each touched position once, after its last fill, in order of first touch.
  google::protobuf::RepeatedPtrField<core::api::Position> positions;
};

// The end of a backtest: the final result and the backtest's accepted orders (in order of arrival), log lines
// and daily points, each list held in its protobuf list encoding (core.api.Orders, core.api.Logs,
// performance.api.IndicatorDurations, field `data` only) so that a large backtest is not held twice.
struct FinishedBacktest {
  ::backtest::api::BacktestRes result;
  // The result's protobuf encoding, when the result hook made one at the final announcement; else null.
  std::shared_ptr<const std::string> encoded_result;
  EncodedList orders;
  EncodedList logs;
  EncodedList indicator_durations;

  // The lists decoded (copies).
  std::vector<core::api::Order> DecodedOrders() const;
  std::vector<core::api::Log> DecodedLogs() const;
  std::vector<::performance::api::IndicatorDuration> DecodedIndicatorDurations() const;
};

// What one backtest holds in memory, for tests and diagnostics.
struct BacktestMemory {
  size_t snapshots = 0;           // snapshots kept
  size_t snapshot_positions = 0;  // position copies inside them
  size_t bars = 0;                // bars of all symbols
  size_t order_bytes = 0;         // encoded accepted orders
  size_t point_bytes = 0;         // encoded daily points
};

class BT {
 public:
  // `instruments` answers the instrument of a symbol (null when unknown); `bars` may be empty (every bar load
  // then fails with kNoProviderText). `clock` stamps results and measures idleness; it must outlive the engine.
  BT(core::base::InstrumentLookup instruments, DailyBarProvider bars, const Clock& clock, BTOptions options = {});
  // The same over a provider of plain bars (`bars` may be empty as well).
  BT(core::base::InstrumentLookup instruments, PlainDailyBarProvider bars, const Clock& clock, BTOptions options = {});
  ~BT();
  BT(const BT&) = delete;
  BT& operator=(const BT&) = delete;

  // Sets the result hook; call before the engine is used.
  void SetResultHook(BacktestResultHook hook);

  // Creates and registers a backtest for `owner`. The request is kept whole in the backtest's result (its
  // `orders` are not placed here). Errors (nothing is registered): kInitialCashText for an initial cash that is
  // not above 0, "initial cash is not a finite number", kEmptyStrategyText, a missing or invalid start or end
  // time, an end before the start, a period longer than max_span_days, a commission, slippage or transaction
  // ratio or an opening-position figure that is not a finite number, or a full registry.
  Result<StartedBacktest> Start(::backtest::api::BacktestReq request, std::string_view owner = {});

  // Places one order: loads the symbol's bars on its first order, prices an order without price, validates it
  // and, when accepted, fills it. `order` is changed in place (filled or rejected). A rejection is data, not an
  // error. Errors: kUnknownBacktestText (also for another owner's backtest), the backtest's remembered provider
  // failure (the order is then untouched), or an order without a valid `created_at` (nothing changes).
  Result<PlacedOrder> PlaceOrder(std::string_view backtest_id, core::api::Order& order, std::string_view owner = {});

  // The stream service's call: places `orders` one by one under one hold of the backtest's lock and answers the
  // orders as placed, the cash after the last fill (absent when none filled) and each touched position once, in
  // its state after its last fill (an emptied one with volume 0), in order of first touch. No orders: an empty
  // answer without looking the backtest up. The first failing order ends the call with its error; the orders
  // before it stay placed.
  Result<::backtest::api::PlaceOrdersRsp> PlaceOrders(
      std::string_view backtest_id, const google::protobuf::RepeatedPtrField<core::api::Order>& orders,
      std::string_view owner = {});
  Result<::backtest::api::PlaceOrdersRsp> PlaceOrders(std::string_view backtest_id,
                                                      std::span<const core::api::Order> orders,
                                                      std::string_view owner = {});
  // The same on the caller's own records, placed in place: what PlaceOrders answers besides the orders. An
  // earlier answer handed in as `reuse` lends its position records to this one (an in-process caller that
  // keeps its answers then pays no allocation per position).
  Result<PlacedOrders> PlaceOrdersInPlace(std::string_view backtest_id, std::span<core::api::Order* const> orders,
                                          PlacedOrders reuse = {}, std::string_view owner = {});

  // Computes the daily points of every weekday from the backtest's current day up to `date`, then rolls the
  // positions over (today's volumes to 0) and announces the result. Computing no day (a date before the current
  // day, a weekend) answers an empty record and announces nothing. Errors: kUnknownBacktestText, the remembered
  // provider failure, an invalid `date`.
  Result<::backtest::api::EODRsp> EOD(std::string_view backtest_id, const google::protobuf::Timestamp& date,
                                      std::string_view exchange = {}, std::string_view owner = {});
  // The same, the records of an earlier answer `reuse` lent to this one (as for PlaceOrdersInPlace).
  Result<::backtest::api::EODRsp> EODWith(std::string_view backtest_id, const google::protobuf::Timestamp& date,
                                          ::backtest::api::EODRsp reuse, std::string_view owner = {});

  // Computes the remaining days up to the end day (always included), sets the progress to 1, logs "End of
  // backtest...", announces the final result, forgets the backtest and hands everything over. Errors:
  // kUnknownBacktestText, the remembered provider failure (the backtest then stays registered).
  Result<FinishedBacktest> Finish(std::string_view backtest_id, std::string_view owner = {});

  // The batch run: Start, then the request's orders (stable-sorted by `created_at`) placed in place, then
  // Finish, all under one hold of the backtest's lock; the result's request carries the orders as placed.
  // Fields the schema does not know are dropped from the request. A failure ends the run with its error and
  // forgets the backtest.
  Result<FinishedBacktest> RunBatch(::backtest::api::BacktestReq request, std::string_view owner = {});

  // Drops every backtest untouched for longer than idle_timeout; answers how many.
  size_t ExpireIdle();
  // Backtests registered now.
  size_t RunningCount() const;
  // What the backtest holds; nullopt for an unknown id.
  std::optional<BacktestMemory> Memory(std::string_view backtest_id) const;

  struct Touched;

 private:
  using Data = BacktestState;
  using Locked = Held<Data>;
  struct Placement;

  Result<Locked> Create(::backtest::api::BacktestReq request, std::string_view owner);
  // One order on a locked backtest: what it did, or the backtest's error. `fields` kKnownOnly: the caller has
  // dropped the order's unknown fields.
  Result<Placement> Place(Data& d, core::api::Order& order, RecordFields fields);
  void LoadBars(Data& d, SymbolState& sym, const core::api::Order& order);
  // Asks for the bars of the symbols that `orders` name first, several at once (parallel_bar_loads), and runs
  // `meanwhile` (when set) on this thread while they are asked for.
  void Prefetch(Data& d, std::span<core::api::Order* const> orders, const std::function<void()>& meanwhile = {});
  std::optional<Rejection> Validate(Data& d, SymbolState& sym, core::api::Order& order);
  Placement Settle(Data& d, SymbolState& sym, core::api::Order& order, RecordFields fields);
  // Places `orders` one by one under one hold of the backtest's lock and answers what PlaceOrdersInPlace
  // answers besides the orders.
  Result<PlacedOrders> PlaceAll(std::string_view backtest_id, std::span<core::api::Order* const> orders,
                                std::string_view owner, PlacedOrders reuse);
  Result<FinishedBacktest> FinishLocked(Data& d);
  // Calls the result hook; answers the encoding it made.
  std::shared_ptr<const std::string> Announce(Data& d);

  core::base::InstrumentLookup instruments_;
  BarFetcher bars_;
  const Clock& clock_;
  BTOptions options_;
  BacktestResultHook hook_;
  BacktestRegistry registry_;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_BT_H_
