/*
 * Runs simulated trading accounts: a request is checked and turned into a registered backtest,
 * orders are filled against its cash and positions, its days are walked, and the finished record
 * is moved out to the caller. Place is the common path for single orders, lists and whole batches:
 * it loads the symbol's bars on first use, prices and validates the order, then rejects or settles
 * it. Calls on an existing backtest work under its lock, so the helpers change its state without
 * locking themselves. A failed bar load is kept in the backtest and answers later orders, day ends
 * and finishing with the same error.
 */
#include "platform/backtest/serv/bt.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/backtest/serv/wire_put.h"
#include "platform/core/api/reject_reason.h"
#include "platform/core/base/order_sizing.h"
#include "platform/core/base/time_uuid.h"

namespace yv::backtest {

using ::backtest::api::BacktestReq;
using ::backtest::api::BacktestRes;
using core::api::Cash;
using core::api::Order;
using core::api::Position;
using ::performance::api::Indicator;
using ::performance::api::IndicatorDuration;

namespace {

constexpr int32_t kStatusFilled = core::api::OrderStatus_Filled;
constexpr int32_t kStatusRejected = core::api::OrderStatus_Rejected;
constexpr int32_t kReasonUnknownSymbol = core::api::OrderRejectReason_IllegalSymbol;
// Given when the style adjustment in Validate fails; the detail then carries that step's own
// message.
constexpr int32_t kReasonStyle = core::api::OrderRejectReason_Internal;

bool Finite(double x) { return std::isfinite(x); }

// Drops fields the schema does not know before an order is kept: the checks are cheap, the discard walks the
// record by reflection.
void DropUnknownFields(Order& order) {
  if (CarriesUnknownFields(order)) order.DiscardUnknownFields();
}

// The same for a request, but for its orders (RunBatch checks each as it places it): a walk over the whole
// record only when one of the others holds such fields.
void DropUnknownFieldsButOrders(BacktestReq& request) {
  // The two nested times are asked separately, and only when present, because the first test looks
  // at the request's own fields.
  bool found = wire::OwnUnknownIn(request) || (request.has_start_time() && wire::OwnUnknownIn(request.start_time())) ||
               (request.has_end_time() && wire::OwnUnknownIn(request.end_time()));
  // Once one record has unknown fields the rest are no longer inspected, as the discard below is
  // recursive and reaches them anyway.
  for (const Position& p : request.initial_positions()) found = found || CarriesUnknownFields(p);
  if (found) request.DiscardUnknownFields();
}

// The double figures of a position that the engine computes with.
Status CheckPositionFigures(const Position& p) {
  // Pairs each figure with its field name so that the error can say which one is bad. A NaN cost,
  // for example, would otherwise flow through Create into the opening net value and every ratio
  // derived from it.
  const std::pair<const char*, double> figures[] = {{"vwap", p.vwap()},
                                                    {"vwap_diluted", p.vwap_diluted()},
                                                    {"amount", p.amount()},
                                                    {"price", p.price()},
                                                    {"fpnl", p.fpnl()},
                                                    {"cost", p.cost()},
                                                    {"market_value", p.market_value()},
                                                    {"last_price", p.last_price()}};
  for (const auto& [name, value] : figures) {
    if (!Finite(value)) {
      return Status::InvalidArgument("initial position " + p.symbol() + ": " + name + " is not a finite number");
    }
  }
  return Status::Ok();
}

// Establishes what Create relies on: positive finite cash, a strategy id, two valid times in order
// and finite figures. The first failing check decides the message. The transaction ratio is not
// tested here because Create replaces unusable values.
Status CheckRequest(const BacktestReq& request, int64_t max_span_days) {
  const double initial_cash = request.initial_cash();
  // Written as a negated comparison so that NaN fails here too; the finite test after it is then
  // left with positive infinity.
  if (!(initial_cash > 0)) return Status::InvalidArgument(std::string(kInitialCashText));
  if (!Finite(initial_cash)) return Status::InvalidArgument("initial cash is not a finite number");
  if (request.strategy_id().empty()) return Status::InvalidArgument(std::string(kEmptyStrategyText));
  if (!request.has_start_time() || !IsValidTimestamp(request.start_time())) {
    return Status::InvalidArgument("backtest start_time is missing or invalid");
  }
  if (!request.has_end_time() || !IsValidTimestamp(request.end_time())) {
    return Status::InvalidArgument("backtest end_time is missing or invalid");
  }
  const Instant start = FromTimestamp(request.start_time());
  const Instant end = FromTimestamp(request.end_time());
  // Equal times pass, so a period of zero length is accepted; ProgressAt has a case for it.
  if (end < start) return Status::InvalidArgument("backtest end_time is before its start_time");
  // Compares day numbers, not elapsed time: with a limit of 10, a start on day 100 allows an end
  // on day 110 at any hour, and day 111 is refused.
  if (DayNumber(end) - DayNumber(start) > max_span_days) {
    return Status::InvalidArgument("backtest period longer than " + std::to_string(max_span_days) + " days");
  }
  if (!Finite(request.commission_ratio())) return Status::InvalidArgument("commission_ratio is not a finite number");
  if (!Finite(request.slippage_ratio())) return Status::InvalidArgument("slippage_ratio is not a finite number");
  for (const Position& p : request.initial_positions()) {
    if (Status s = CheckPositionFigures(p); !s.ok()) return s;
  }
  return Status::Ok();
}

// Splits a clock time into whole seconds and a remainder kept within 0 to 999999999, also for
// times before the epoch.
Instant InstantOf(TimePoint t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t sec = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  // Integer division truncates toward zero, so early times leave a negative remainder. For
  // -1500000000 ns the division gives -1 and -500000000; borrowing a second turns that into -2 and
  // 500000000, the same moment.
  if (rest < 0) {
    rest += 1000000000;
    --sec;
  }
  return Instant{sec, static_cast<int32_t>(rest)};
}

// Sets a record's time to `t`: its two figures, or a copy of the record when it carries fields the schema does
// not know. `to_fields` kKnownOnly: the caller knows that `to` carries none.
void SetTime(google::protobuf::Timestamp* to, const google::protobuf::Timestamp& t, bool plain,
             RecordFields to_fields = RecordFields::kMaybeUnknown) {
  // `plain` false means that `t` carries unknown fields, which only a copy of the whole record
  // preserves.
  if (!plain) {
    *to = t;
    return;
  }
  // Setting the two figures would leave the target's old unknown fields in place, so they are
  // cleared first.
  if (to_fields == RecordFields::kMaybeUnknown && wire::OwnUnknownIn(*to)) to->Clear();
  to->set_seconds(t.seconds());
  to->set_nanos(t.nanos());
}

// Marks the order itself, which is how the caller learns the reason. A price that Place filled in
// before the checks stays on the order.
void Reject(Order& order, Rejection rejection) {
  order.set_status(kStatusRejected);
  order.set_ord_rej_reason(rejection.reason);
  order.set_ord_rej_reason_detail(std::move(rejection.detail));
  *order.mutable_updated_at() = order.created_at();
}

// Builds the log text for a rejected order, so it must run after Reject has stored the detail. The
// result has the form "side/effect symbol 数量=100, 价格=10.500: detail".
std::string RejectionLine(const Order& order) {
  char head[96];
  // The buffer bounds the figures: an extremely large price is cut at 95 characters instead of
  // overrunning it. The cast matches %lld whatever type the platform uses for 64-bit integers.
  std::snprintf(head, sizeof(head), " 数量=%lld, 价格=%.3f: ", static_cast<long long>(order.volume()), order.price());
  std::string msg;
  msg.append(SideName(order.side())).append("/").append(EffectName(order.position_effect()));
  msg.append(" ").append(order.symbol()).append(head).append(order.ord_rej_reason_detail());
  return msg;
}

// Writes a fill's position figures into the live record.
void WriteHolding(const Holding& h, Position& p) {
  p.set_volume(h.volume);
  p.set_volume_today(h.volume_today);
  // An order is filled or rejected within its own call and never rests, so nothing is held back
  // and the whole holding is available after a fill.
  p.set_available(h.volume);
  p.set_available_today(h.volume_today);
  p.set_amount(h.amount);
  p.set_vwap(h.vwap);
}

// Stores the step's results. cum_inout is not among them: it is an input of StepCash and keeps the
// value set by Create. The update time is written separately by Settle.
void WriteCash(const CashStep& c, Cash& cash) {
  cash.set_frozen(c.frozen);
  cash.set_last_trade(c.last_trade);
  cash.set_last_commission(c.last_commission);
  cash.set_last_pnl(c.last_pnl);
  cash.set_cum_pnl(c.cum_pnl);
  cash.set_cum_commission(c.cum_commission);
  cash.set_cum_trade(c.cum_trade);
  cash.set_fpnl(c.fpnl);
  cash.set_available(c.available);
  cash.set_nav(c.nav);
  cash.set_pnl(c.pnl);
}

// Updates the counters after one fill. It reads last_pnl, pnl, frozen and nav, so the cash of this
// fill must already be written. An effect other than open counts as a close.
void CountFill(Indicator& ind, const Cash& cash, int32_t effect) {
  if (effect == kEffectOpen) {
    ind.set_open_count(ind.open_count() + 1);
  } else {
    ind.set_close_count(ind.close_count() + 1);
    // A close that ends at exactly zero profit counts as a loss.
    if (cash.last_pnl() > 0) {
      ind.set_win_count(ind.win_count() + 1);
    } else {
      ind.set_lose_count(ind.lose_count() + 1);
    }
    // The close was counted just above, so the divisor is not zero. Two wins in three closes give
    // 2 / 3, about 0.667.
    ind.set_win_ratio(static_cast<double>(ind.win_count()) / static_cast<double>(ind.close_count()));
  }
  // Profit is measured against the opening capital including the cost of opening positions: a pnl
  // of 500 on a cum_inout of 10000 gives 0.05.
  ind.set_pnl_ratio(cash.pnl() / cash.cum_inout());
  ind.set_risk_ratio(cash.frozen() / cash.nav());
}

// Share of the backtest's period that lies before `at`: four days into a ten-day span gives 0.4.
// LoadBars can move both begin and end, so the same time may yield another share later.
float ProgressAt(const BacktestState& d, Instant at) {
  const double span = SecondsBetween(d.begin, d.end);
  // A period without length has no ratio to form; it counts as untouched before its end and as
  // complete from then on.
  if (!(span > 0)) return at < d.end ? 0.0f : 1.0f;
  return static_cast<float>(SecondsBetween(d.begin, at) / span);
}

}  // namespace

// What one order did: accepted or not and, when accepted, the position it touched (the live one, or the last
// record of one it emptied).
struct BT::Placement {
  bool accepted = false;
  SymbolState* sym = nullptr;
  int32_t key_side = 0;
  // Points into the backtest's own state, so it is usable only under the lock and until a later
  // fill empties that position.
  const Slot* live = nullptr;
  // Held by value because the slot it came from no longer exists.
  std::optional<Position> removed;
  bool removed_plain = false;  // `removed` carries only fields of the schema
};

// Collects, within one PlaceOrders call, each touched position in its state after its last fill: the live
// record itself (copied once at the end) or, for one that a fill emptied, its last record. A collection has a
// stamp of its own, unique within its backtest; each symbol's state remembers, per side, the stamp that last
// touched it and that collection's entry, so that a look-up costs no hashing.
struct BT::Touched {
  struct Entry {
    const Slot* live = nullptr;  // the live record, or
    int removed = -1;            // the index of an emptied one's last record in `removed`
    bool removed_plain = false;
  };
  uint64_t stamp = 0;
  std::vector<Entry> entries;
  std::vector<Position> removed;

  explicit Touched(uint64_t new_stamp) : stamp(new_stamp) {}
  // Records the latest state of a touched position. Fills on A, B and again A leave two entries, A
  // first, since an entry keeps the place of its first touch.
  void Add(Placement placement) {
    SymbolState* sym = placement.sym;
    // The mask keeps the index within 0 to 3 for the per-side arrays.
    const size_t k = static_cast<size_t>(placement.key_side & 3);
    // A differing stamp means that this collection has not seen the side yet, so nothing needs
    // resetting between calls.
    if (sym->touched_by[k] != stamp) {
      sym->touched_by[k] = stamp;
      sym->touched_at[k] = static_cast<uint32_t>(entries.size());
      entries.emplace_back();
    }
    Entry& e = entries[sym->touched_at[k]];
    // The last fill wins. When a position is emptied and then opened again, the entry returns to
    // the live record, and the earlier removed record stays in the vector unreferenced.
    e.live = placement.live;
    e.removed = -1;
    if (placement.removed) {
      // An index is kept, not a pointer, because the vector may move its elements when it grows.
      e.removed = static_cast<int>(removed.size());
      e.removed_plain = placement.removed_plain;
      removed.push_back(std::move(*placement.removed));
    }
  }
  // Calls fn(position, fields) for each entry, `fields` what is known of the record's fields.
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Entry& e : entries) {
      if (e.removed >= 0) {
        fn(removed[static_cast<size_t>(e.removed)],
           e.removed_plain ? RecordFields::kKnownOnly : RecordFields::kMaybeUnknown);
      } else {
        // The live record is read now, not when it was added, so this has to run after the last
        // fill and while the backtest is still locked.
        fn(e.live->pos, e.live->plain ? RecordFields::kKnownOnly : RecordFields::kMaybeUnknown);
      }
    }
  }
};

// --- FinishedBacktest -----------------------------------------------------------------------------------------

std::vector<Order> FinishedBacktest::DecodedOrders() const {
  // Accepted orders are kept as encoded bytes, appended by Place in the order of placing. Each
  // call decodes them again and returns independent copies.
  core::api::Orders list;
  orders.DecodeInto(&list);
  return {list.data().begin(), list.data().end()};
}

std::vector<core::api::Log> FinishedBacktest::DecodedLogs() const {
  core::api::Logs list;
  logs.DecodeInto(&list);
  return {list.data().begin(), list.data().end()};
}

std::vector<IndicatorDuration> FinishedBacktest::DecodedIndicatorDurations() const {
  ::performance::api::IndicatorDurations list;
  indicator_durations.DecodeInto(&list);
  return {list.data().begin(), list.data().end()};
}

// --- BT -------------------------------------------------------------------------------------------------------

namespace {

// Reads the caller's options, not the stored ones, because the constructors build bars_ before
// they move the options into place.
BarFetchOptions FetchOptions(const BTOptions& options) {
  return BarFetchOptions{options.bar_attempts, options.bar_retry_pause, options.bar_load_budget, options.sleep};
}

}  // namespace

// The initialisation order matters: bars_ reads the `options` parameter before options_ moves from
// it, while registry_ needs options_ to be set already. Members are initialised in the order the
// class declares them, so reordering the declarations would break this.
BT::BT(core::base::InstrumentLookup instruments, DailyBarProvider bars, const Clock& clock, BTOptions options)
    : instruments_(std::move(instruments)),
      bars_(std::move(bars), PlainDailyBarProvider{}, clock, FetchOptions(options)),
      clock_(clock),
      options_(std::move(options)),
      registry_(clock, options_.max_backtests, options_.idle_timeout) {}

// The same set-up for the plain kind of provider; the other kind is passed empty.
BT::BT(core::base::InstrumentLookup instruments, PlainDailyBarProvider bars, const Clock& clock, BTOptions options)
    : instruments_(std::move(instruments)),
      bars_(DailyBarProvider{}, std::move(bars), clock, FetchOptions(options)),
      clock_(clock),
      options_(std::move(options)),
      registry_(clock, options_.max_backtests, options_.idle_timeout) {}

BT::~BT() = default;

// The hook is stored and later read without a lock of its own, so set it before backtests are
// started.
void BT::SetResultHook(BacktestResultHook hook) { hook_ = std::move(hook); }

size_t BT::RunningCount() const { return registry_.size(); }

size_t BT::ExpireIdle() { return registry_.ExpireIdle(); }

// Shows the current result to the hook and returns the hook's string, which FinishLocked passes on
// as the encoded result; the other callers ignore it. Without a hook the cost of syncing is saved
// as well.
std::shared_ptr<const std::string> BT::Announce(Data& d) {
  if (!hook_) return nullptr;
  // Fills write to the slots' records, so the request's positions are brought up to date before
  // the hook reads the result.
  SyncRequestPositions(d);
  return hook_(d.res);
}

// Builds a backtest from the request and returns it already locked, so the caller can announce it
// or place orders before another call gets at it. The request is consumed by the move into the
// result; what is needed afterwards is read out first.
Result<BT::Locked> BT::Create(BacktestReq request, std::string_view owner) {
  if (Status s = CheckRequest(request, options_.max_span_days); !s.ok()) return s;
  auto data = std::make_shared<Data>();
  Data& d = *data;
  d.owner = std::string(owner);
  d.id = core::base::NewTimeUuid();
  const std::string strategy_id = request.strategy_id();
  // The opening positions: a later entry under the same key replaces an earlier one, while the cost of every
  // entry counts into the opening net value.
  double opening_cost = 0;
  // Two entries under one key with costs 100 and 300 leave one slot holding the second, while
  // opening_cost becomes 400.
  for (int i = 0; i < request.initial_positions_size(); ++i) {
    const Position& p = request.initial_positions(i);
    opening_cost += p.cost();
    SymbolState& sym = SymbolOf(d, p.symbol(), instruments_);
    if (Slot* old = FindSlot(d, sym, p.side())) {
      // Must happen before the removal, which would otherwise still see the slot tied to its
      // request entry.
      old->request_index = -1;  // the replaced entry keeps its values in the request
      RemoveSlot(d, *old);
    }
    AddSlot(d, p.side(), p, sym).request_index = i;
  }
  // The negated range test also catches NaN: zero, negative values, anything above 1 and NaN all
  // become 1. It has to precede the move of the request.
  if (!(request.transaction_ratio() > 0 && request.transaction_ratio() <= 1)) request.set_transaction_ratio(1);
  const Instant start = FromTimestamp(request.start_time());
  const Instant end = FromTimestamp(request.end_time());
  const double initial_cash = request.initial_cash();
  d.res.set_backtest_id(d.id);
  *d.res.mutable_request() = std::move(request);
  Cash& cash = d.cash();
  cash.set_account_id(strategy_id);
  // With initial cash of 10000 and opening positions that cost 2000, cum_inout and nav start at
  // 12000 and available at 10000.
  cash.set_cum_inout(initial_cash + opening_cost);
  cash.set_nav(opening_cost + initial_cash);
  cash.set_available(initial_cash);
  SetTimestamp(cash.mutable_created_at(), start);
  d.indicator().set_account_id(strategy_id);
  ::backtest::api::Progress* progress = d.res.mutable_progress();
  progress->set_progress(0);
  SetTimestamp(progress->mutable_updated_at(), start);
  // The result's own created and updated times come from the clock, whereas cash, progress and the
  // first log line carry the simulated start.
  const Instant now = InstantOf(clock_.Now());
  SetTimestamp(d.res.mutable_created_at(), now);
  SetTimestamp(d.res.mutable_updated_at(), now);
  // The opening snapshot: before every real time, with the opening cash and without positions.
  d.trans.push_back(TransItem{kZeroTime, cash, {}});
  // req_start and req_end keep the requested period, while begin, current and end may be moved by
  // LoadBars once bars are known.
  d.req_start = d.begin = d.current = start;
  d.req_end = d.end = end;
  // Upper bound for that extension: bars beyond the longest allowed period cannot stretch the walk
  // past this moment.
  d.walk_limit = EndOfDay(AddDays(start, options_.max_span_days));
  AppendLog(d, "INFO", "Start backtest...", start);

  // The lock is taken before the backtest enters the registry, so a call that finds it there waits
  // until the creator is done.
  Locked locked{data, std::unique_lock<std::mutex>(d.mu)};
  if (Status s = registry_.Add(data); !s.ok()) return s;
  return locked;
}

Result<StartedBacktest> BT::Start(BacktestReq request, std::string_view owner) {
  Result<Locked> created = Create(std::move(request), owner);
  if (!created.ok()) return created.status();
  Data& d = **created;
  Announce(d);
  // Cash and indicator are copied while `created` still holds the lock.
  return StartedBacktest{d.id, d.cash(), d.indicator()};
}

// --- one order ------------------------------------------------------------------------------------------------

// The symbol's bars, loaded once per backtest on its first order (a failure is the backtest's fatal error).
void BT::LoadBars(Data& d, SymbolState& sym, const Order& order) {
  // Set before the outcome is known, so a failed or empty load is not attempted again for this
  // symbol.
  sym.has_series = true;
  // Uses the result that Prefetch left, or fetches now. The range runs from this first order's
  // time to the requested end, not to an end extended by other symbols.
  Result<std::vector<BarPoint>> loaded =
      sym.prefetched ? std::move(*sym.prefetched)
                     : bars_.Fetch(sym.symbol, d.req().adjust(), order.created_at(), ToTimestamp(d.req_end));
  sym.prefetched.reset();
  if (!loaded.ok()) {
    options_.logger.Error("daily bars failed",
                          {{"backtest_id", d.id}, {"symbol", sym.symbol}, ErrorField(loaded.status())});
    // Place tests this on entry, so the error answers the calls that follow the one which loaded.
    d.fatal = loaded.status();
    return;
  }
  sym.bars = SymbolBars(std::move(loaded).value());
  // No bars is not an error: the period stays as it is, and an order without a price gets none
  // from here.
  if (sym.bars.empty()) return;
  // Markings change with the bars only for the symbol's own positions (opening ones: a fill loads first), and
  // for every position when the current day moves.
  bool remark = sym.live_slots > 0;
  // A start at the zero time means that the period begins with the first bar loaded; the current
  // day moves with it.
  if (d.begin == kZeroTime) {
    d.begin = d.current = sym.bars.front().bob();
    remark = true;
  } else if (sym.bars.front().bob() < d.begin) {
    // Earlier bars pull the beginning back but leave the current day alone, so this alone needs no
    // new marking.
    d.begin = sym.bars.front().bob();
  }
  // With the end on day 110, a last bar on day 115 and a limit of day 112, the end becomes day
  // 112.
  if (sym.bars.back().bob() > d.end) d.end = std::min(sym.bars.back().bob(), d.walk_limit);
  if (remark) ++d.epoch;
}

// Loads the bars of several new symbols in parallel and leaves the results for LoadBars to pick
// up. `meanwhile`, when given, runs exactly once on the calling thread, whether or not anything is
// loaded here.
void BT::Prefetch(Data& d, std::span<Order* const> orders, const std::function<void()>& meanwhile) {
  // Each new symbol with the time of its first order, up to an order that will fail before any load.
  struct Wanted {
    // The pointer is kept while further symbols are looked up, so SymbolOf must not move states
    // that already exist.
    SymbolState* sym;
    google::protobuf::Timestamp from;
  };
  std::vector<Wanted> wanted;
  if (options_.parallel_bar_loads > 1 && !d.fatal && bars_.has_provider()) {
    for (const Order* order : orders) {
      // Place returns an error at this order and the caller stops there, so loads for later orders
      // would be wasted.
      if (!order->has_created_at() || !IsValidTimestamp(order->created_at())) break;
      SymbolState& sym = SymbolOf(d, order->symbol(), instruments_);
      if (sym.has_series || sym.prefetched) continue;
      // The placeholder marks the symbol as listed, so a second order for it is skipped, and gives
      // the worker a result to overwrite.
      sym.prefetched = Status::Unavailable("not loaded yet");
      wanted.push_back({&sym, order->created_at()});
    }
  }
  // A single load gains nothing from threads and is left to LoadBars. The placeholder must be
  // withdrawn, or LoadBars would take it for a failed load and make it the backtest's fatal error.
  if (wanted.size() < 2) {
    for (const Wanted& w : wanted) w.sym->prefetched.reset();
    if (meanwhile) meanwhile();
    return;
  }
  // Shared arguments are read before the threads start, so that the workers need nothing from the
  // backtest but their own symbol's state while `meanwhile` uses the rest.
  const int32_t adjust = d.req().adjust();
  const google::protobuf::Timestamp to = ToTimestamp(d.req_end);
  std::atomic<size_t> next{0};
  const auto work = [&] {
    // The atomic counter gives each index to exactly one thread, so no two write the same symbol;
    // a thread ends when the indices run out.
    for (size_t i; (i = next.fetch_add(1)) < wanted.size();) {
      *wanted[i].sym->prefetched = bars_.Fetch(wanted[i].sym->symbol, adjust, wanted[i].from, to);
    }
  };
  std::vector<std::thread> helpers;
  // The calling thread works too, hence the minus one: five symbols with a limit of four start
  // three helpers, two symbols with a limit of eight start one.
  const size_t extra = std::min(wanted.size(), static_cast<size_t>(options_.parallel_bar_loads)) - 1;
  for (size_t i = 0; i < extra; ++i) helpers.emplace_back(work);
  // Runs after the helpers have started, so its time overlaps with the loads; this thread then
  // takes its share of what is left.
  if (meanwhile) meanwhile();
  work();
  // The workers refer to locals of this function and LoadBars reads their results, so they must
  // all end before the return.
  for (std::thread& t : helpers) t.join();
}

// The checks of one order, the style adjustment first: its failure rejects, and the later checks still run
// (a later failing check replaces reason and detail).
std::optional<Rejection> BT::Validate(Data& d, SymbolState& sym, Order& order) {
  // Without known terms the later checks have no figures to work with, so this rejection is final.
  if (!sym.terms.known) {
    return Rejection{kReasonUnknownSymbol, std::string(core::api::OrderRejectReasonText(kReasonUnknownSymbol))};
  }
  // The order's own position side picks the holding for the adjustment; at zero it is derived from
  // side and effect, with effects other than open passed as 0.
  int32_t adjust_side = order.position_side();
  if (adjust_side == 0) adjust_side = KeySide(order.side(), order.position_effect() == kEffectOpen ? kEffectOpen : 0);
  const Slot* held = FindSlot(d, sym, adjust_side);
  std::optional<Rejection> rejection;
  // The instrument's figures come from the symbol's state: the record itself is read only for an error's text.
  const core::base::SizingTerms terms{sym.terms.multiplier, sym.terms.margin_ratio, sym.terms.sec_type};
  if (Status s = core::base::AdjustOrderWithStyle(order, order.price(), &d.cash(), held ? &held->pos : nullptr,
                                                  sym.instrument.get(), terms);
      !s.ok()) {
    rejection = Rejection{kReasonStyle, s.message()};
  }
  // Read after the style adjustment, which receives the order itself, so the checks see the
  // adjusted figures.
  const OrderFigures figures{order.side(), order.position_effect(), order.volume(), order.price(), 0};
  // Orders that do not open are checked against the holding they reduce, which need not be the one
  // used for the adjustment above.
  const Slot* opposite =
      figures.effect != kEffectOpen ? FindSlot(d, sym, KeySide(figures.side, figures.effect)) : nullptr;
  const Holding opposite_holding = opposite != nullptr ? opposite->holding() : Holding{};
  std::optional<Rejection> checked =
      CheckOrder(figures, sym.terms, opposite != nullptr ? &opposite_holding : nullptr, d.cash().available());
  return checked ? std::move(checked) : std::move(rejection);
}

// Fills an accepted order: the position, the sums, the cash.
BT::Placement BT::Settle(Data& d, SymbolState& sym, Order& order, RecordFields fields) {
  const Instant created = FromTimestamp(order.created_at());
  // Runs before this order changes a position or the cash, and before the slot is looked up.
  BeforeFill(d, created, options_.snapshots);
  const BacktestReq& r = d.req();
  const OrderFigures figures{order.side(), order.position_effect(), order.volume(), order.price(),
                             order.filled_commission()};
  const int32_t key_side = KeySide(figures.side, figures.effect);
  // Null means that this fill starts a new position; FillOrder is told so by a null holding.
  Slot* slot = FindSlot(d, sym, key_side);
  const Holding held = slot != nullptr ? slot->holding() : Holding{};
  const Fill fill = FillOrder(figures, TradeTerms{r.transaction_ratio(), r.slippage_ratio(), r.commission_ratio()},
                              sym.terms, slot != nullptr ? &held : nullptr);
  order.set_status(kStatusFilled);
  order.set_filled_vwap(fill.price);
  order.set_filled_volume(fill.volume);
  order.set_filled_amount(fill.amount);
  // A commission derived from the ratio replaces the order's figure; otherwise the one that came
  // with the order stands.
  if (fill.ratio_commission) order.set_filled_commission(fill.commission);

  // Starts with neither a live nor a removed position; exactly one of the two is set by the end.
  Placement out{true, &sym, key_side, nullptr, std::nullopt};
  if (slot == nullptr) {
    Position p;
    p.set_account_id(order.account_id());
    p.set_symbol(order.symbol());
    p.set_side(fill.position.side);
    *p.mutable_created_at() = order.created_at();
    slot = &AddSlot(d, key_side, std::move(p), sym);
  }
  WriteHolding(fill.position, slot->pos);
  MarkWithCost(d, *slot, fill.position.cost);
  const bool plain_time = fields == RecordFields::kKnownOnly || !wire::OwnUnknownIn(order.created_at());
  // An emptied position gets its time and plain flag read and written before RemoveSlot takes the
  // record out. The removal precedes the marking and the reading of the sums, so the closed
  // position no longer counts in them.
  if (fill.emptied) {
    *slot->pos.mutable_updated_at() = order.created_at();
    out.removed_plain = slot->plain && plain_time;
    out.removed = RemoveSlot(d, *slot);
    slot = nullptr;
  }
  // Costs do not depend on the marking, so one read after it gives the frozen sum of this step as well.
  MarkAll(d);
  Cash& cash = d.cash();
  // The running totals are read into a temporary before WriteCash overwrites them, so the step
  // starts from the values before this fill.
  WriteCash(StepCash(CashTotals{cash.cum_inout(), cash.cum_pnl(), cash.cum_commission(), cash.cum_trade()}, fill,
                     d.sums.Read()),
            cash);
  SetTime(cash.mutable_updated_at(), order.created_at(), plain_time);
  if (slot != nullptr) {
    SetTime(slot->pos.mutable_updated_at(), order.created_at(), plain_time,
            slot->plain ? RecordFields::kKnownOnly : RecordFields::kMaybeUnknown);
    slot->updated = created;
    slot->updated_plain = plain_time;
    // The time was copied with its unknown fields, so the record is no longer plain and later
    // copies must treat it as possibly carrying them.
    if (!plain_time) {
      slot->record = nullptr;
      slot->plain = false;
    }
  }
  out.live = slot;
  return out;
}

// Takes one order through loading, pricing, checks and settlement; the caller holds the lock. An
// error status means that the order could not be processed, whereas a rejection is a normal result
// with `accepted` false and the reason on the order. `fields` tells whether the caller has already
// dropped unknown fields.
Result<BT::Placement> BT::Place(Data& d, Order& order, RecordFields fields) {
  if (d.fatal) return *d.fatal;
  if (!order.has_created_at() || !IsValidTimestamp(order.created_at())) {
    return Status::InvalidArgument("order created_at is missing or invalid");
  }
  const Instant created = FromTimestamp(order.created_at());
  if (order.account_id() != order.strategy_id()) order.set_account_id(order.strategy_id());
  SymbolState& sym = SymbolOf(d, order.symbol(), instruments_);
  // Loading comes before pricing and checking, since it supplies the bars and can change the
  // markings.
  if (!sym.has_series) LoadBars(d, sym, order);
  // An order without price takes the open of the first bar that begins at or after it, else the last close.
  if (order.price() == 0 && !sym.bars.empty()) {
    const BarPoint* from = sym.bars.FirstFrom(created);
    order.set_price(from != nullptr ? from->open() : sym.bars.back().close());
  }
  if (std::optional<Rejection> rejection = Validate(d, sym, order)) {
    Reject(order, std::move(*rejection));
    // The volume is read after the style adjustment; a rejected order whose volume is zero leaves
    // no log line.
    if (order.volume() != 0) AppendLog(d, "WARN", RejectionLine(order), created);
    return Placement{};
  }
  Placement placed = Settle(d, sym, order, fields);
  // The order joins the accepted ones; its day index stays ordered by time.
  d.orders_pb.AppendEncoded(d.order_encoder.Encode(order, fields));
  // Built after Settle because it takes the filled amount and commission from the order.
  const OrderEntry entry{created.sec, created.nsec, order.position_effect() == kEffectOpen, order.filled_amount(),
                         order.filled_commission()};
  // Orders usually arrive in time order and are appended, equal times included. Only an earlier
  // one needs the search.
  if (d.order_index.empty() || !(created < d.order_index.back().created())) {
    d.order_index.push_back(entry);
  } else {
    // Inserts behind entries of the same time: with times 1, 3, 3, 5 a new 3 goes just before the
    // 5, so equal times keep their order of placing.
    const auto at = std::upper_bound(d.order_index.begin(), d.order_index.end(), created,
                                     [](Instant t, const OrderEntry& e) { return t < e.created(); });
    d.order_index.insert(at, entry);
  }
  AfterFill(d, created, options_.snapshots);
  // Has to follow Settle, whose cash figures decide between win and loss.
  CountFill(d.indicator(), d.cash(), order.position_effect());
  return placed;
}

// Places one order in the caller's record, which receives the fill or the rejection reason. Cash,
// position and indicator are filled in for an accepted order only, and copied before the lock is
// released.
Result<PlacedOrder> BT::PlaceOrder(std::string_view backtest_id, Order& order, std::string_view owner) {
  Result<Locked> found = AcquireAs<Data>(registry_, backtest_id, owner);
  if (!found.ok()) return found.status();
  Data& d = **found;
  Result<Placement> placed = Place(d, order, RecordFields::kMaybeUnknown);
  if (!placed.ok()) return placed.status();
  PlacedOrder out;
  out.accepted = placed->accepted;
  if (out.accepted) {
    out.cash = d.cash();
    out.position = placed->removed ? *placed->removed : placed->live->pos;
    out.indicator = d.indicator();
  }
  return out;
}

// Places a list under one lock and answers with the final cash and each touched position once. An
// error ends the list and returns only the status; orders filled before it stay in the backtest.
Result<PlacedOrders> BT::PlaceAll(std::string_view backtest_id, std::span<Order* const> orders, std::string_view owner,
                                  PlacedOrders reuse) {
  Result<Locked> found = AcquireAs<Data>(registry_, backtest_id, owner);
  if (!found.ok()) return found.status();
  Data& d = **found;
  // A fresh stamp for each call keeps marks left on the symbols by earlier calls from being taken
  // for this one's.
  Touched touched(++d.touch_stamps);
  PlacedOrders out = std::move(reuse);
  out.accepted = 0;
  out.cash.reset();
  Prefetch(d, orders);
  for (Order* order : orders) {
    DropUnknownFields(*order);
    Result<Placement> placed = Place(d, *order, RecordFields::kKnownOnly);
    if (!placed.ok()) return placed.status();
    if (!placed->accepted) continue;
    ++out.accepted;
    touched.Add(std::move(placed).value());
  }
  if (out.accepted > 0) out.cash = d.cash();
  // The earlier answer's position records are written over.
  int n = 0;
  touched.ForEach(
      [&](const Position& p, RecordFields fields) { CopyPosition(p, Rewritable(out.positions, n++), fields); });
  // Cuts records left over from a longer earlier answer: with five reused and two touched, three
  // go.
  KeepFirst(out.positions, n);
  return out;
}

Result<PlacedOrders> BT::PlaceOrdersInPlace(std::string_view backtest_id, std::span<Order* const> orders,
                                            PlacedOrders reuse, std::string_view owner) {
  // An empty list is answered before the backtest is looked up, so an unknown id gives no error
  // here.
  if (orders.empty()) return PlacedOrders{};
  return PlaceAll(backtest_id, orders, owner, std::move(reuse));
}

Result<::backtest::api::PlaceOrdersRsp> BT::PlaceOrders(std::string_view backtest_id, std::span<const Order> orders,
                                                        std::string_view owner) {
  google::protobuf::RepeatedPtrField<Order> copies;
  copies.Reserve(static_cast<int>(orders.size()));
  // Copies the orders so that the caller's stay untouched; fills and rejections appear in the
  // response.
  for (const Order& o : orders) *copies.Add() = o;
  return PlaceOrders(backtest_id, copies, owner);
}

Result<::backtest::api::PlaceOrdersRsp> BT::PlaceOrders(std::string_view backtest_id,
                                                        const google::protobuf::RepeatedPtrField<Order>& orders,
                                                        std::string_view owner) {
  ::backtest::api::PlaceOrdersRsp rsp;
  if (orders.empty()) return rsp;
  *rsp.mutable_orders() = orders;
  // Points at the response's own orders, so statuses and fills are written straight into the
  // answer.
  std::vector<Order*> placed(rsp.mutable_orders()->pointer_begin(), rsp.mutable_orders()->pointer_end());
  Result<PlacedOrders> answer = PlaceAll(backtest_id, placed, owner, PlacedOrders{});
  if (!answer.ok()) return answer.status();
  if (answer->cash) *rsp.mutable_cash() = std::move(*answer->cash);
  rsp.mutable_positions()->Swap(&answer->positions);
  return rsp;
}

// --- days -----------------------------------------------------------------------------------------------------

Result<::backtest::api::EODRsp> BT::EOD(std::string_view backtest_id, const google::protobuf::Timestamp& date,
                                        std::string_view /*exchange*/, std::string_view owner) {
  return EODWith(backtest_id, date, ::backtest::api::EODRsp(), owner);
}

// Walks the backtest up to `date`, rolls the day over and reports positions, cash, progress and
// indicator. `reuse` may be an earlier answer whose records are written over to spare allocations.
Result<::backtest::api::EODRsp> BT::EODWith(std::string_view backtest_id, const google::protobuf::Timestamp& date,
                                            ::backtest::api::EODRsp reuse, std::string_view owner) {
  if (!IsValidTimestamp(date)) return Status::InvalidArgument("EOD date is invalid");
  Result<Locked> found = AcquireAs<Data>(registry_, backtest_id, owner);
  if (!found.ok()) return found.status();
  Data& d = **found;
  if (d.fatal) return *d.fatal;
  // The earlier answer lends its point's position records to the next point, and its other records to this
  // answer, which writes over them.
  ::backtest::api::EODRsp rsp = std::move(reuse);
  std::unique_ptr<IndicatorDuration> point;
  if (rsp.has_indicator_duration()) {
    // Ownership passes to `point`; the swap puts the old records into last_point, where the walk
    // can write the next point over them.
    point.reset(rsp.release_indicator_duration());
    point->Swap(&d.last_point);
  }
  const Instant at = FromTimestamp(date);
  // When the walk returns false the answer is an empty response, with progress unchanged and
  // nothing announced.
  if (!WalkDays(d, at, options_.snapshots, PointRecord::kWhole, options_.logger)) return ::backtest::api::EODRsp();
  ::backtest::api::Progress* progress = d.res.mutable_progress();
  *progress->mutable_updated_at() = date;
  progress->set_progress(ProgressAt(d, at));
  // Comes after the walk and before positions and cash are copied, so the answer shows the state
  // after the roll.
  RollDay(d);
  if (wire::OwnUnknownIn(rsp)) ClearKeepingPositions(rsp);
  rsp.clear_error();
  int n = 0;
  ForEachSlot(d, [&](const Slot& slot) {
    CopyPosition(slot.pos, Rewritable(*rsp.mutable_positions(), n++),
                 slot.plain ? RecordFields::kKnownOnly : RecordFields::kMaybeUnknown);
  });
  KeepFirst(*rsp.mutable_positions(), n);
  CopyProgress(*progress, *rsp.mutable_progress());
  CopyCash(d.cash(), *rsp.mutable_cash());
  CopyIndicator(d.indicator(), *rsp.mutable_indicator());
  // Without a reused record an empty one is made, so that the swap can hand the new point to the
  // answer; the response then takes ownership.
  if (point == nullptr) point = std::make_unique<IndicatorDuration>();
  point->Swap(&d.last_point);
  rsp.set_allocated_indicator_duration(point.release());
  Announce(d);
  return rsp;
}

// Completes the walk, announces the final result and moves the records out; the caller must hold
// the lock. After a fatal load it returns before removing the backtest from the registry.
Result<FinishedBacktest> BT::FinishLocked(Data& d) {
  if (d.fatal) return *d.fatal;
  const TimePoint now = clock_.Now();
  // The end day is computed whatever the clock time of the end and of the backtest's days.
  WalkDays(d, EndOfDay(d.end), options_.snapshots, PointRecord::kFiguresOnly, options_.logger);
  ::backtest::api::Progress* progress = d.res.mutable_progress();
  progress->set_progress(1);
  *progress->mutable_updated_at() = d.req().end_time();
  SetTimestamp(d.res.mutable_updated_at(), InstantOf(now));
  AppendLog(d, "INFO", "End of backtest...", FromTimestamp(d.req().end_time()));
  // Must precede the moves below, as the hook reads the result that they empty.
  std::shared_ptr<const std::string> announced = Announce(d);
  registry_.Remove(d);
  // Needed again because Announce skips the sync when there is no hook.
  SyncRequestPositions(d);
  FinishedBacktest out;
  // From here on the backtest's data is moved from and must not be used again.
  out.result = std::move(d.res);
  out.encoded_result = std::move(announced);
  out.orders = std::move(d.orders_pb);
  out.logs = std::move(d.logs_pb);
  out.indicator_durations = std::move(d.points_pb);
  return out;
}

Result<FinishedBacktest> BT::Finish(std::string_view backtest_id, std::string_view owner) {
  Result<Locked> found = AcquireAs<Data>(registry_, backtest_id, owner);
  if (!found.ok()) return found.status();
  return FinishLocked(**found);
}

// Runs a whole backtest in one call: create, place the request's orders by time, finish. Any order
// error ends the run.
Result<FinishedBacktest> BT::RunBatch(BacktestReq request, std::string_view owner) {
  DropUnknownFieldsButOrders(request);
  google::protobuf::RepeatedPtrField<Order>* orders = request.mutable_orders();
  const auto by_time = [](const Order* a, const Order* b) {
    return FromTimestamp(a->created_at()) < FromTimestamp(b->created_at());
  };
  // Sorting swaps pointers, not records, and is skipped when the order is already right. The
  // stable sort keeps orders of equal time as requested; one without a time reads as the epoch.
  if (!std::is_sorted(orders->pointer_begin(), orders->pointer_end(), by_time)) {
    std::stable_sort(orders->pointer_begin(), orders->pointer_end(), by_time);
  }
  Result<Locked> created = Create(std::move(request), owner);
  if (!created.ok()) return created.status();
  Data& d = **created;
  // Taken from the request now stored in the result, so fills and rejections show up in the
  // result's own orders.
  std::vector<Order*> placed(d.req().mutable_orders()->pointer_begin(), d.req().mutable_orders()->pointer_end());
  // The first announcement goes out while the bars are asked for.
  Prefetch(d, placed, [&] { Announce(d); });
  for (Order* order : placed) {
    DropUnknownFields(*order);
    if (Result<Placement> one = Place(d, *order, RecordFields::kKnownOnly); !one.ok()) {
      // The caller gets no id for a failed run, so the backtest is removed here instead of staying
      // until it expires.
      registry_.Remove(d);
      return one.status();
    }
  }
  Result<FinishedBacktest> finished = FinishLocked(d);
  // On success FinishLocked has already removed it.
  if (!finished.ok()) registry_.Remove(d);
  return finished;
}

// Counts what one backtest holds; an unknown id gives no value.
std::optional<BacktestMemory> BT::Memory(std::string_view backtest_id) const {
  std::shared_ptr<RegisteredBacktest> found = registry_.Find(backtest_id);
  if (found == nullptr) return std::nullopt;
  const auto& data = static_cast<const Data&>(*found);
  // Find returns the backtest unlocked, so its lock is taken here. `found` is declared earlier and
  // thus outlives the lock, so the mutex is released before the backtest can be freed.
  std::lock_guard<std::mutex> lock(found->mu);
  BacktestMemory m;
  m.snapshots = data.trans.size();
  for (const TransItem& t : data.trans) m.snapshot_positions += t.positions.size();
  for (const auto& [symbol, state] : data.symbols) m.bars += state.bars.size();
  m.order_bytes = data.orders_pb.size();
  m.point_bytes = data.points_pb.size();
  return m;
}

}  // namespace yv::backtest
