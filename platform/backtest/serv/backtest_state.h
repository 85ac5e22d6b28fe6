// The state of one running backtest and the steps of its time axis: the live result (request, cash,
// indicator, progress), the live positions with their sums, each symbol's instrument and bars, the snapshots
// of cash and positions that the daily computation reads, the accepted orders, log lines and daily points in
// their list encodings, and the walk over the days that turns each weekday into a daily point.
//
// Internal to the engine (bt.h): not thread-safe; the backtest's own lock (RegisteredBacktest::mu) guards
// everything here.
#ifndef YV_PLATFORM_BACKTEST_SERV_BACKTEST_STATE_H_
#define YV_PLATFORM_BACKTEST_SERV_BACKTEST_STATE_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account.pb.h"
#include "backtest.pb.h"
#include "common.pb.h"
#include "data.pb.h"
#include "performance.pb.h"
#include "platform/backtest/model/encoded_list.h"
#include "platform/backtest/serv/backtest_registry.h"
#include "platform/backtest/serv/bar_store.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/backtest/serv/fill_engine.h"
#include "platform/backtest/serv/order_encoder.h"
#include "platform/backtest/serv/point_encoder.h"
#include "platform/core/algo/statistics.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/cache/symbol_hash.h"
#include "platform/core/util/logger.h"

namespace yv::backtest {

enum class SnapshotMode {
  kPerDay,     // the last snapshot of each UTC day, dropped once passed (the default)
  kEveryFill,  // one snapshot after every fill, all kept (for comparisons in tests)
};

struct Slot;

// One symbol of a backtest: its instrument (looked up once) and its daily bars.
struct SymbolState {
  std::string symbol;
  std::shared_ptr<const data::api::Instrument> instrument;
  InstrumentTerms terms;
  bool has_series = false;  // a load was made (its bars may be empty)
  SymbolBars bars;
  std::optional<Result<std::vector<BarPoint>>> prefetched;  // asked for ahead of its first order
  Slot* side_slots[3] = {};                                 // the live positions of this symbol under sides 0, 1 and 2
  size_t live_slots = 0;                                    // its live positions under any side
  // Where the collection of touched positions with the stamp touched_by[s] keeps its entry for side s.
  uint64_t touched_by[4] = {};
  uint32_t touched_at[4] = {};
};

// One live position.
struct Slot {
  std::string key;  // "symbol.side", kept only for a side other than 0, 1 and 2 (the look-up of by_key)
  int32_t key_side = 0;
  core::api::Position pos;
  SymbolState* sym = nullptr;
  uint64_t marked = 0;     // the marking epoch at which fpnl was last computed
  int request_index = -1;  // the opening position of the request that this record is, or -1
  size_t index = 0;        // position in BacktestState::slots
  size_t sum_slot = 0;     // its slot in BacktestState::sums
  // What snapshots share: a copy of `pos` made by the first snapshot that needed one. Fills change only the
  // figures a snapshot holds by value (SnapPosition), and updated_at, which is held by value too while
  // `updated_plain` (a fill set it to `updated`); a fill that sets it to a record with unknown fields drops the
  // copy instead, so that the next snapshot copies the record whole again.
  std::shared_ptr<const core::api::Position> record;
  bool updated_plain = false;
  Instant updated;
  // False once `pos` may carry fields the schema does not know (made with some, or a fill's time had some);
  // it never comes back, and `record` is dropped when it goes.
  bool plain = true;
  // Today's volumes as the pending snapshot has them, once a day roll has zeroed them in `pos`.
  int64_t pending_volume_today = 0;
  int64_t pending_available_today = 0;

  Holding holding() const {
    return Holding{pos.side(), pos.volume(), pos.volume_today(), pos.amount(), pos.vwap(), pos.cost()};
  }
};

// A position as a snapshot holds it: the shared copy of its slot and the figures that fills change.
struct SnapPosition {
  std::shared_ptr<const core::api::Position> record;
  bool record_plain = false;  // `record` carries only fields of the schema
  SymbolState* sym = nullptr;
  int64_t volume = 0;
  int64_t volume_today = 0;
  int64_t available = 0;
  int64_t available_today = 0;
  double amount = 0;
  double vwap = 0;
  double cost = 0;
  double fpnl = 0;
  Instant updated;
  bool updated_plain = false;

  // The position as it stood when the snapshot was taken.
  core::api::Position Record() const;
};

struct TransItem {
  Instant utc;
  core::api::Cash cash;
  std::vector<SnapPosition> positions;
};

// An accepted order as the daily statistics read it.
struct OrderEntry {
  int64_t created_sec = 0;  // the order's created_at, split so that `open` sits in the padding: 32 bytes
  int32_t created_nsec = 0;
  bool open = false;
  double filled_amount = 0;
  double filled_commission = 0;
  Instant created() const { return Instant{created_sec, created_nsec}; }
};

struct BacktestState final : RegisteredBacktest {
  // The live result: the request, the live cash and indicator records and the progress.
  ::backtest::api::BacktestRes res;
  core::api::Cash& cash() { return *res.mutable_cash(); }
  ::performance::api::Indicator& indicator() { return *res.mutable_indicator(); }
  ::backtest::api::BacktestReq& req() { return *res.mutable_request(); }

  // Live positions in order of creation, their look-up by key and the sums over them. A removed position
  // leaves a hole (null) in `slots`, so that removing one costs no shift of the others; the holes go once they
  // are the greater part. Walk the positions with ForEachSlot.
  std::vector<std::unique_ptr<Slot>> slots;
  size_t holes = 0;
  cache::SymbolMap<Slot*> by_key;  // the positions under a side other than 0, 1 and 2 (SymbolState has those)
  PositionSums sums;
  uint64_t all_marked = 0;  // the epoch at which every live position was last marked
  uint64_t epoch = 1;       // advances whenever a marking could give another result (the day moves, bars arrive)

  cache::SymbolMap<SymbolState> symbols;  // in the map's own nodes, which never move

  // Snapshots: ascending by time, the cursor on the one the last look-up answered.
  std::deque<TransItem> trans;
  int64_t trans_cursor = -1;
  bool pending = false;  // the live cash and positions are the snapshot of the last fill, not yet copied
  Instant pending_utc;
  std::optional<core::api::Cash> pending_cash;  // the cash after the last fill, once a walk has changed the live one
  bool pending_rolled = false;                  // a day roll has zeroed today's volumes since (kept in the slots)

  Instant req_start, req_end, begin, end, current, walk_limit;

  EncodedList orders_pb;
  OrderEncoder order_encoder;  // writes each accepted order into orders_pb
  std::deque<OrderEntry> order_index;  // ascending by created_at, from the current day on
  EncodedList logs_pb;
  EncodedList points_pb;
  core::algo::RunningSharpe sharpe;      // over the pnl_ratio changes, the first one the first pnl_ratio
  core::algo::RunningDrawdown drawdown;  // over the points' net values
  Instant first_point_at;
  Instant last_point_at;
  double last_point_nav = 0;
  double last_point_pnl_ratio = 0;
  // The last point; the next one is written over it (its position records reused), or EOD hands it out.
  ::performance::api::IndicatorDuration last_point;
  PointEncoder point_encoder;  // encodes each point from the day's figures
  bool has_point = false;

  std::optional<Status> fatal;
  uint64_t touch_stamps = 0;  // the last stamp given to a collection of touched positions
};

// The record's one-line text form, as the debug records show records.
std::string TextOf(const google::protobuf::Message& record);

// Makes `to` equal to `from`, as its copy assignment would, but in the storage `to` has: its texts and time
// stamp records stay (the assignment clears a record first, which frees its time stamps, and then makes them
// again). A record with fields the schema does not know is copied whole.
// `from_fields` kKnownOnly: the caller knows that `from` carries none. The same for the other records that an
// answer holds.
void CopyPosition(const core::api::Position& from, core::api::Position& to,
                  RecordFields from_fields = RecordFields::kMaybeUnknown);
void CopyCash(const core::api::Cash& from, core::api::Cash& to);
void CopyIndicator(const ::performance::api::Indicator& from, ::performance::api::Indicator& to);
void CopyProgress(const ::backtest::api::Progress& from, ::backtest::api::Progress& to);

// Position lists written over from the start, for CopyPosition: a cleared record gives up its time stamp
// records, one written over keeps them. Rewritable(list, i) answers the record at `i` as it stands (i <
// size), or a new one appended (i == size); KeepFirst(list, n) then drops the records from `n` on.
// ClearKeepingPositions clears a record but for its positions, which stay to be written over.
core::api::Position& Rewritable(google::protobuf::RepeatedPtrField<core::api::Position>& list, int i);
void KeepFirst(google::protobuf::RepeatedPtrField<core::api::Position>& list, int n);
template <typename Record>
void ClearKeepingPositions(Record& record) {
  google::protobuf::RepeatedPtrField<core::api::Position> kept;
  kept.Swap(record.mutable_positions());
  record.Clear();
  record.mutable_positions()->Swap(&kept);
}

// Calls fn(Slot&) for every live position, in order of creation.
template <typename Fn>
void ForEachSlot(const BacktestState& d, Fn fn) {
  for (const std::unique_ptr<Slot>& slot : d.slots) {
    if (slot != nullptr) fn(*slot);
  }
}

// The symbol's state, made (its instrument looked up) on first use.
SymbolState& SymbolOf(BacktestState& d, const std::string& symbol, const core::base::InstrumentLookup& instruments);
// The live position of `sym` under `side`, or null.
Slot* FindSlot(BacktestState& d, const SymbolState& sym, int32_t side);
Slot& AddSlot(BacktestState& d, int32_t side, core::api::Position pos, SymbolState& sym);
// Removes a slot, keeping the order of the others (amortised O(1)); the record is handed back.
core::api::Position RemoveSlot(BacktestState& d, Slot& slot);
// Writes the slot's cost and fpnl into its record and the sums.
void SetFigures(BacktestState& d, Slot& s, double cost, double fpnl);
// Marks a position to the bar of the current day (fpnl at the bar's close, for a held volume of a symbol with
// bars; otherwise fpnl keeps its value); MarkAll marks every live position not marked at the current epoch.
void Mark(BacktestState& d, Slot& s);
void MarkAll(BacktestState& d);
// Sets the slot's cost and marks it, in one update of the sums.
void MarkWithCost(BacktestState& d, Slot& s, double cost);
// Copies the records of the request's opening positions back into the request.
void SyncRequestPositions(BacktestState& d);
void AppendLog(BacktestState& d, std::string_view level, std::string msg, Instant at);

// Snapshots around a fill dated `t`: before it, an earlier day's pending snapshot is filed when a day still to
// be computed reads it (else it is dropped with the filed ones, which no such day reads either); after it, the
// fill's state becomes the pending snapshot (or, kEveryFill, a snapshot of its own). A day that reads the
// pending snapshot reads the live positions themselves, which are that snapshot.
void BeforeFill(BacktestState& d, Instant t, SnapshotMode mode);
void AfterFill(BacktestState& d, Instant t, SnapshotMode mode);

// What a walk keeps of each point in `last_point` besides the point's encoding: the record whole, which an end
// of day hands out, or its own figures without its positions, which is all that the end of a backtest reads.
enum class PointRecord { kWhole, kFiguresOnly };

// Computes the daily points of every weekday from `current` up to `until`; true when at least one was made
// (then the summary figures and the live cash follow the last point).
bool WalkDays(BacktestState& d, Instant until, SnapshotMode mode, PointRecord kept, const Logger& logger);
// The day roll after an end of day: today's volumes of every live position to 0.
void RollDay(BacktestState& d);

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_BACKTEST_STATE_H_
