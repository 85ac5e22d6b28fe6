#include "platform/backtest/serv/backtest_state.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <google/protobuf/text_format.h>

#include "platform/core/base/trade_util.h"

namespace yv::backtest {

using ::backtest::api::Progress;
using core::api::Cash;
using core::api::Position;
using ::performance::api::Indicator;
using ::performance::api::IndicatorDuration;

std::string TextOf(const google::protobuf::Message& record) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(record, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

Position SnapPosition::Record() const {
  Position out = *record;
  out.set_volume(volume);
  out.set_volume_today(volume_today);
  out.set_available(available);
  out.set_available_today(available_today);
  out.set_amount(amount);
  out.set_vwap(vwap);
  out.set_cost(cost);
  out.set_fpnl(fpnl);
  if (updated_plain) {
    google::protobuf::Timestamp* t = out.mutable_updated_at();
    t->Clear();
    SetTimestamp(t, updated);
  }
  return out;
}

// --- symbols and positions ------------------------------------------------------------------------------------

namespace {

// Sets a time record of `to` to `from` (`has`: whether the source has one), keeping the record `to` holds but
// for fields it carries that the schema does not know (cleared, as the assignment would).
template <typename M>
void CopyTime(const google::protobuf::Timestamp& from, bool has, google::protobuf::Timestamp* (M::*mutable_time)(),
              void (M::*clear_time)(), M& to) {
  if (!has) {
    (to.*clear_time)();
    return;
  }
  google::protobuf::Timestamp* t = (to.*mutable_time)();
  t->Clear();
  t->set_seconds(from.seconds());
  t->set_nanos(from.nanos());
}

}  // namespace

void CopyPosition(const Position& from, Position& to, RecordFields from_fields) {
  // Of `to` only the record itself is looked at: CopyTime clears its times of fields unknown here.
  if ((from_fields == RecordFields::kMaybeUnknown && CarriesUnknownFields(from)) || wire::OwnUnknownIn(to)) {
    to = from;
    return;
  }
  // Texts are written only where they differ: a list written over mostly holds the same positions again.
  if (to.account_id() != from.account_id()) to.set_account_id(from.account_id());
  if (to.account_name() != from.account_name()) to.set_account_name(from.account_name());
  if (to.symbol() != from.symbol()) to.set_symbol(from.symbol());
  to.set_side(from.side());
  to.set_volume(from.volume());
  to.set_volume_today(from.volume_today());
  to.set_vwap(from.vwap());
  to.set_vwap_diluted(from.vwap_diluted());
  to.set_amount(from.amount());
  to.set_price(from.price());
  to.set_fpnl(from.fpnl());
  to.set_cost(from.cost());
  to.set_order_frozen(from.order_frozen());
  to.set_order_frozen_today(from.order_frozen_today());
  to.set_available(from.available());
  to.set_available_today(from.available_today());
  to.set_available_now(from.available_now());
  to.set_market_value(from.market_value());
  to.set_last_price(from.last_price());
  to.set_last_volume(from.last_volume());
  to.set_last_inout(from.last_inout());
  to.set_change_reason(from.change_reason());
  if (to.change_event_id() != from.change_event_id()) to.set_change_event_id(from.change_event_id());
  to.set_has_dividend(from.has_dividend());
  CopyTime(from.created_at(), from.has_created_at(), &Position::mutable_created_at, &Position::clear_created_at, to);
  CopyTime(from.updated_at(), from.has_updated_at(), &Position::mutable_updated_at, &Position::clear_updated_at, to);
}

void CopyCash(const Cash& from, Cash& to) {
  if (CarriesUnknownFields(from) || CarriesUnknownFields(to)) {
    to = from;
    return;
  }
  if (to.account_id() != from.account_id()) to.set_account_id(from.account_id());
  if (to.account_name() != from.account_name()) to.set_account_name(from.account_name());
  to.set_currency(from.currency());
  to.set_nav(from.nav());
  to.set_pnl(from.pnl());
  to.set_fpnl(from.fpnl());
  to.set_frozen(from.frozen());
  to.set_order_frozen(from.order_frozen());
  to.set_available(from.available());
  to.set_balance(from.balance());
  to.set_market_value(from.market_value());
  to.set_cum_inout(from.cum_inout());
  to.set_cum_trade(from.cum_trade());
  to.set_cum_pnl(from.cum_pnl());
  to.set_cum_commission(from.cum_commission());
  to.set_last_trade(from.last_trade());
  to.set_last_pnl(from.last_pnl());
  to.set_last_commission(from.last_commission());
  to.set_last_inout(from.last_inout());
  to.set_change_reason(from.change_reason());
  if (to.change_event_id() != from.change_event_id()) to.set_change_event_id(from.change_event_id());
  CopyTime(from.created_at(), from.has_created_at(), &Cash::mutable_created_at, &Cash::clear_created_at, to);
  CopyTime(from.updated_at(), from.has_updated_at(), &Cash::mutable_updated_at, &Cash::clear_updated_at, to);
}

void CopyIndicator(const Indicator& from, Indicator& to) {
  if (CarriesUnknownFields(from) || CarriesUnknownFields(to)) {
    to = from;
    return;
  }
  if (to.account_id() != from.account_id()) to.set_account_id(from.account_id());
  to.set_pnl_ratio(from.pnl_ratio());
  to.set_pnl_ratio_annual(from.pnl_ratio_annual());
  to.set_sharp_ratio(from.sharp_ratio());
  to.set_max_drawdown(from.max_drawdown());
  to.set_risk_ratio(from.risk_ratio());
  to.set_open_count(from.open_count());
  to.set_close_count(from.close_count());
  to.set_win_count(from.win_count());
  to.set_lose_count(from.lose_count());
  to.set_win_ratio(from.win_ratio());
  to.set_calmar_ratio(from.calmar_ratio());
  CopyTime(from.created_at(), from.has_created_at(), &Indicator::mutable_created_at, &Indicator::clear_created_at, to);
  CopyTime(from.updated_at(), from.has_updated_at(), &Indicator::mutable_updated_at, &Indicator::clear_updated_at, to);
}

void CopyProgress(const Progress& from, Progress& to) {
  const auto carries = [](const Progress& p) {
    return wire::OwnUnknownIn(p) || (p.has_updated_at() && wire::OwnUnknownIn(p.updated_at()));
  };
  if (carries(from) || carries(to)) {
    to = from;
    return;
  }
  to.set_progress(from.progress());
  CopyTime(from.updated_at(), from.has_updated_at(), &Progress::mutable_updated_at, &Progress::clear_updated_at, to);
}

Position& Rewritable(google::protobuf::RepeatedPtrField<Position>& list, int i) {
  return i < list.size() ? *list.Mutable(i) : *list.Add();
}

void KeepFirst(google::protobuf::RepeatedPtrField<Position>& list, int n) {
  while (list.size() > n) list.RemoveLast();
}

SymbolState& SymbolOf(BacktestState& d, const std::string& symbol, const core::base::InstrumentLookup& instruments) {
  auto [it, added] = d.symbols.try_emplace(symbol);
  SymbolState& state = it->second;
  if (!added) return state;
  state.symbol = symbol;
  state.instrument = instruments ? instruments(symbol) : nullptr;
  if (state.instrument) {
    state.terms.known = true;
    state.terms.multiplier = state.instrument->multiplier();
    state.terms.margin_ratio = state.instrument->margin_ratio();
    state.terms.sec_type = state.instrument->info().sec_type();
  }
  state.terms.future = IsFutureSymbol(symbol);
  return state;
}

Slot* FindSlot(BacktestState& d, const SymbolState& sym, int32_t side) {
  if (side >= 0 && side <= 2) return sym.side_slots[side];
  auto it = d.by_key.find(core::base::PositionKey(sym.symbol, side));
  return it == d.by_key.end() ? nullptr : it->second;
}

Slot& AddSlot(BacktestState& d, int32_t side, Position pos, SymbolState& sym) {
  auto slot = std::make_unique<Slot>();
  slot->key_side = side;
  if (side >= 0 && side <= 2) {
    sym.side_slots[side] = slot.get();
  } else {
    slot->key = core::base::PositionKey(sym.symbol, side);
    d.by_key[slot->key] = slot.get();
  }
  slot->pos = std::move(pos);
  slot->plain = !CarriesUnknownFields(slot->pos);
  slot->sym = &sym;
  ++sym.live_slots;
  slot->index = d.slots.size();
  slot->sum_slot = d.sums.Add(slot->pos.cost(), slot->pos.fpnl(), sym.terms.future);
  Slot& ref = *slot;
  d.slots.push_back(std::move(slot));
  return ref;
}

Position RemoveSlot(BacktestState& d, Slot& slot) {
  const size_t i = slot.index;
  Position pos = std::move(slot.pos);
  if (slot.request_index >= 0) *d.req().mutable_initial_positions(slot.request_index) = pos;
  if (slot.key_side >= 0 && slot.key_side <= 2) {
    slot.sym->side_slots[slot.key_side] = nullptr;
  } else {
    d.by_key.erase(slot.key);
  }
  --slot.sym->live_slots;
  d.sums.Remove(slot.sum_slot);
  d.slots[i].reset();
  ++d.holes;
  // Compacting costs O(live positions) once per as many removals: O(1) per removal.
  if (d.holes * 2 > d.slots.size()) {
    std::erase(d.slots, nullptr);
    for (size_t k = 0; k < d.slots.size(); ++k) d.slots[k]->index = k;
    d.holes = 0;
  }
  return pos;
}

void SetFigures(BacktestState& d, Slot& s, double cost, double fpnl) {
  s.pos.set_cost(cost);
  s.pos.set_fpnl(fpnl);
  d.sums.Set(s.sum_slot, cost, fpnl);
}

namespace {

// The fpnl of a live position at the current day's bar; nullopt when it keeps its value.
std::optional<double> MarkedFpnl(BacktestState& d, Slot& s) {
  if (s.pos.volume() <= 0 || !s.sym->has_series) return std::nullopt;
  const std::optional<double> close = s.sym->bars.CloseAt(d.current);
  if (!close) return std::nullopt;
  return s.sym->terms.Pnl(static_cast<double>(s.pos.volume()), *close, s.pos.vwap(), s.pos.side());
}

}  // namespace

void Mark(BacktestState& d, Slot& s) {
  s.marked = d.epoch;
  if (const std::optional<double> fpnl = MarkedFpnl(d, s)) SetFigures(d, s, s.pos.cost(), *fpnl);
}

void MarkWithCost(BacktestState& d, Slot& s, double cost) {
  s.marked = d.epoch;
  const std::optional<double> fpnl = MarkedFpnl(d, s);
  SetFigures(d, s, cost, fpnl ? *fpnl : s.pos.fpnl());
}

void MarkAll(BacktestState& d) {
  if (d.all_marked == d.epoch) return;
  ForEachSlot(d, [&](Slot& slot) {
    if (slot.marked == d.epoch) return;
    slot.marked = d.epoch;
    if (const std::optional<double> fpnl = MarkedFpnl(d, slot)) {
      slot.pos.set_fpnl(*fpnl);
      d.sums.SetFpnlDeferred(slot.sum_slot, *fpnl);
    }
  });
  d.all_marked = d.epoch;
}

void SyncRequestPositions(BacktestState& d) {
  ForEachSlot(d, [&](const Slot& slot) {
    if (slot.request_index >= 0) *d.req().mutable_initial_positions(slot.request_index) = slot.pos;
  });
}

void AppendLog(BacktestState& d, std::string_view level, std::string msg, Instant at) {
  core::api::Log log;
  log.set_level(std::string(level));
  log.set_msg(std::move(msg));
  SetTimestamp(log.mutable_created_at(), at);
  d.logs_pb.Append(log);
}

// --- snapshots -------------------------------------------------------------------------------------------------

namespace {

// The live state as a snapshot; for the pending one, with the cash and today's volumes it had after the last
// fill (a walk and a day roll since have changed the live records).
TransItem TakeSnapshot(BacktestState& d, Instant utc) {
  TransItem item;
  item.utc = utc;
  item.cash = d.pending_cash ? *d.pending_cash : d.cash();
  item.positions.reserve(d.slots.size() - d.holes);
  const bool rolled = d.pending && d.pending_rolled;
  ForEachSlot(d, [&](Slot& slot) {
    if (slot.record == nullptr) slot.record = std::make_shared<const Position>(slot.pos);
    const Position& p = slot.pos;
    item.positions.push_back(SnapPosition{slot.record, slot.plain, slot.sym, p.volume(),
                                          rolled ? slot.pending_volume_today : p.volume_today(), p.available(),
                                          rolled ? slot.pending_available_today : p.available_today(), p.amount(),
                                          p.vwap(), p.cost(), p.fpnl(), slot.updated, slot.updated_plain});
  });
  return item;
}

// Files the pending snapshot: it replaces the last one when that lies on the same or a later UTC day (no later
// look-up at the end of a day can tell them apart), else it is appended.
void MaterializePending(BacktestState& d) {
  if (!d.pending) return;
  if (!d.trans.empty() && DayNumber(d.pending_utc) <= DayNumber(d.trans.back().utc)) {
    const Instant utc = std::max(d.pending_utc, d.trans.back().utc);
    d.trans.back() = TakeSnapshot(d, utc);
  } else {
    d.trans.push_back(TakeSnapshot(d, d.pending_utc));
  }
  d.pending = false;
  d.pending_cash.reset();
  d.pending_rolled = false;
}

// The last snapshot not after `t`, walking the cursor forward only; drops, in the per-day mode, the snapshots
// that the cursor has passed.
const TransItem* SnapshotAt(BacktestState& d, Instant t, SnapshotMode mode) {
  if (d.trans.empty()) return nullptr;
  size_t i = d.trans_cursor < 0 ? 0 : static_cast<size_t>(d.trans_cursor);
  while (i < d.trans.size() && !(d.trans[i].utc > t)) {
    d.trans_cursor = static_cast<int64_t>(i);
    ++i;
  }
  if (d.trans_cursor < 0) return nullptr;
  if (mode == SnapshotMode::kPerDay) {
    while (d.trans_cursor > 0) {
      d.trans.pop_front();
      --d.trans_cursor;
    }
  }
  return &d.trans[static_cast<size_t>(d.trans_cursor)];
}

}  // namespace

void BeforeFill(BacktestState& d, Instant t, SnapshotMode mode) {
  if (mode != SnapshotMode::kPerDay || !d.pending || DayNumber(t) <= DayNumber(d.pending_utc)) return;
  // The days from the pending snapshot's up to the one before t read it, unless the walk has passed them.
  if (DayNumber(d.current) < DayNumber(t)) {
    MaterializePending(d);
    return;
  }
  d.pending = false;
  d.pending_cash.reset();
  d.pending_rolled = false;
  d.trans.clear();
  d.trans_cursor = -1;
}

void AfterFill(BacktestState& d, Instant t, SnapshotMode mode) {
  if (mode == SnapshotMode::kEveryFill) {
    d.trans.push_back(TakeSnapshot(d, t));
    return;
  }
  if (d.pending) {
    if (t > d.pending_utc) d.pending_utc = t;
  } else {
    d.pending = true;
    d.pending_utc = t;
  }
  d.pending_cash.reset();
  d.pending_rolled = false;
}

void RollDay(BacktestState& d) {
  const bool keep = d.pending && !d.pending_rolled;
  ForEachSlot(d, [&](Slot& slot) {
    Position& p = slot.pos;
    if (keep) {
      slot.pending_volume_today = p.volume_today();
      slot.pending_available_today = p.available_today();
    }
    p.set_volume_today(0);
    p.set_available_today(0);
  });
  if (d.pending) d.pending_rolled = true;
}

// --- the daily computation ------------------------------------------------------------------------------------

namespace {

void AdvanceDay(BacktestState& d) {
  d.current = AddDays(d.current, 1);
  ++d.epoch;
  // The day index is read from the current day on, and that day never goes back.
  while (!d.order_index.empty() && d.order_index.front().created() < d.current) d.order_index.pop_front();
}

// What a day's point reads: a filed snapshot, or the live state when the pending snapshot is the day's (its
// cash as it stood after the last fill).
struct DaySnapshot {
  const TransItem* filed = nullptr;
  const Cash* cash = nullptr;
  Instant utc;
};

// Marks a point's position at the day's bar: fpnl, price and amount at the close.
void MarkFigures(BacktestState& d, SymbolState& sym, int32_t side, PointFigures& f) {
  if (!sym.has_series) return;
  if (const std::optional<double> close = sym.bars.CloseAt(d.current)) {
    const double volume = static_cast<double>(f.volume);
    f.fpnl = sym.terms.Pnl(volume, *close, f.vwap, side);
    f.price = *close;
    f.amount = sym.terms.Cost(volume, *close);
  }
}

// Calls fn(record, fields, figures) for each position of the day's snapshot, in its order: the position's
// record, what is known of its fields, and the figures the point holds in place of the record's (the
// snapshot's holding, marked at the day's bar).
template <typename Fn>
void ForEachPointPosition(BacktestState& d, const DaySnapshot& s, Fn fn) {
  if (s.filed == nullptr) {
    ForEachSlot(d, [&](const Slot& slot) {
      const Position& p = slot.pos;
      PointFigures f{.volume = p.volume(),
                     .volume_today = d.pending_rolled ? slot.pending_volume_today : p.volume_today(),
                     .available = p.available(),
                     .available_today = d.pending_rolled ? slot.pending_available_today : p.available_today(),
                     .vwap = p.vwap(),
                     .amount = p.amount(),
                     .price = p.price(),
                     .fpnl = p.fpnl(),
                     .cost = p.cost()};
      MarkFigures(d, *slot.sym, p.side(), f);
      fn(p, slot.plain ? RecordFields::kKnownOnly : RecordFields::kMaybeUnknown, f);
    });
    return;
  }
  for (const SnapPosition& sp : s.filed->positions) {
    const Position& r = *sp.record;
    PointFigures f{.volume = sp.volume,
                   .volume_today = sp.volume_today,
                   .available = sp.available,
                   .available_today = sp.available_today,
                   .vwap = sp.vwap,
                   .amount = sp.amount,
                   .price = r.price(),
                   .fpnl = sp.fpnl,
                   .cost = sp.cost,
                   .has_updated = sp.updated_plain,
                   .updated = sp.updated};
    MarkFigures(d, *sp.sym, r.side(), f);
    fn(r, sp.record_plain ? RecordFields::kKnownOnly : RecordFields::kMaybeUnknown, f);
  }
}

// The point's positions: encoded, and written into the point's record when it is kept whole. Answers their
// fpnl sum.
double AddPointPositions(BacktestState& d, const DaySnapshot& s, PointRecord kept, IndicatorDuration& p) {
  double fpnl = 0;
  google::protobuf::RepeatedPtrField<Position>& out = *p.mutable_positions();
  int n = 0;
  ForEachPointPosition(d, s, [&](const Position& record, RecordFields fields, const PointFigures& f) {
    fpnl += f.fpnl;
    d.point_encoder.AddPosition(record, fields, f);
    if (kept == PointRecord::kWhole) {
      Position& pp = Rewritable(out, n++);
      CopyPosition(record, pp, fields);
      ApplyFigures(f, pp);
    }
  });
  KeepFirst(out, n);
  return fpnl;
}

// The day's trading: the filled amounts of its opening and of its other orders, and their commission.
struct DayTrades {
  double buy = 0;
  double sell = 0;
  double commission = 0;
};

// The sums over the accepted orders dated within the current day: from the front of the day index, which
// AdvanceDay keeps at the current day (a binary search only past orders dated before it: those before the
// first day, or placed after their day had been computed), up to the first order dated after it.
DayTrades TradesOfDay(const BacktestState& d) {
  const Instant to = AddDays(d.current, 1);
  auto it = d.order_index.begin();
  if (it != d.order_index.end() && it->created() < d.current) {
    const auto by_time = [](const OrderEntry& e, Instant t) { return e.created() < t; };
    it = std::lower_bound(it, d.order_index.end(), d.current, by_time);
  }
  DayTrades sums;
  for (; it != d.order_index.end() && it->created() < to; ++it) {
    if (it->open) {
      sums.buy += it->filled_amount;
    } else {
      sums.sell += it->filled_amount;
    }
    sums.commission += it->filled_commission;
  }
  return sums;
}

void MakePoint(BacktestState& d, const DaySnapshot& s, PointRecord kept) {
  const Cash& c = *s.cash;
  IndicatorDuration& p = d.last_point;
  // The last point is written over: every field of its own is set below but these, and its position and time
  // records stay (unless it carries fields the schema does not know, as a lent one may).
  if (CarriesUnknownFields(p)) {
    ClearKeepingPositions(p);
  } else {
    p.clear_account_id();
    p.clear_duration();
  }
  d.point_encoder.Begin();
  const double fpnl = AddPointPositions(d, s, kept, p);
  const double nav = c.cum_pnl() + c.cum_inout() + fpnl - c.cum_commission();
  const double pnl = nav - c.cum_inout();
  p.set_pnl_ratio(pnl / c.cum_inout());
  p.set_pnl(pnl);
  p.set_fpnl(fpnl);
  p.set_frozen(c.frozen());
  p.set_cash(c.cum_pnl() + c.cum_inout() - c.frozen() - c.cum_commission());
  p.set_nav(nav);
  p.set_cum_pnl(d.has_point ? nav - d.last_point_nav : pnl);
  const DayTrades trades = TradesOfDay(d);
  p.set_cum_buy(trades.buy);
  p.set_cum_sell(trades.sell);
  p.set_cum_commission(trades.commission);
  SetTimestamp(p.mutable_created_at(), d.current);
  SetTimestamp(p.mutable_updated_at(), d.current);
  d.points_pb.AppendEncoded(d.point_encoder.Finish(p));

  const double ratio = p.pnl_ratio();
  d.sharpe.Add(d.has_point ? ratio - d.last_point_pnl_ratio : ratio);
  d.drawdown.Add(nav);
  if (!d.has_point) d.first_point_at = d.current;
  d.last_point_at = d.current;
  d.has_point = true;
  d.last_point_nav = nav;
  d.last_point_pnl_ratio = ratio;
}

TimePoint ToTimePoint(Instant t) {
  // Clamped to what a nanosecond time point holds; the walk never spans more than max_span_days anyway.
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
  const int64_t sec = std::clamp<int64_t>(t.sec, -kLimit, kLimit);
  return TimePoint(
      std::chrono::duration_cast<TimePoint::duration>(std::chrono::seconds(sec) + std::chrono::nanoseconds(t.nsec)));
}

void Summarise(BacktestState& d) {
  ::performance::api::Indicator& ind = d.indicator();
  ind.set_pnl_ratio(d.last_point_pnl_ratio);
  ind.set_pnl_ratio_annual(
      core::algo::AnnualReturn(d.last_point_pnl_ratio, ToTimePoint(d.first_point_at), ToTimePoint(d.last_point_at)));
  ind.set_sharp_ratio(d.sharpe.Result());
  ind.set_max_drawdown(d.drawdown.Result().ratio);
  if (ind.max_drawdown() != 0) ind.set_calmar_ratio(ind.pnl_ratio_annual() / ind.max_drawdown());
}

void LogSnapshot(BacktestState& d, const DaySnapshot& s, const Logger& logger) {
  if (!logger.Enabled(LogLevel::kDebug)) return;
  std::vector<std::string> positions;
  if (s.filed != nullptr) {
    for (const SnapPosition& sp : s.filed->positions) positions.push_back(TextOf(sp.Record()));
  } else {
    ForEachSlot(d, [&](const Slot& slot) {
      Position p = slot.pos;
      if (d.pending_rolled) {
        p.set_volume_today(slot.pending_volume_today);
        p.set_available_today(slot.pending_available_today);
      }
      positions.push_back(TextOf(p));
    });
  }
  logger.Debug(
      "trans item",
      {{"trans.utc", TextOf(ToTimestamp(s.utc))}, {"trans.cash", TextOf(*s.cash)}, {"position", std::move(positions)}});
}

// The snapshot of the current day: the pending one when it is not after the day's end, else the last filed
// one not after it.
std::optional<DaySnapshot> SnapshotOfDay(BacktestState& d, const Cash* pending_cash, SnapshotMode mode) {
  const Instant end_of_day = EndOfDay(d.current);
  if (pending_cash != nullptr && !(d.pending_utc > end_of_day))
    return DaySnapshot{nullptr, pending_cash, d.pending_utc};
  if (const TransItem* filed = SnapshotAt(d, end_of_day, mode)) return DaySnapshot{filed, &filed->cash, filed->utc};
  return std::nullopt;
}

}  // namespace

bool WalkDays(BacktestState& d, Instant until, SnapshotMode mode, PointRecord kept, const Logger& logger) {
  // The pending snapshot's cash, before the walk changes the live record.
  if (d.pending && !d.pending_cash) d.pending_cash = d.cash();
  const Cash* pending_cash = d.pending ? &*d.pending_cash : nullptr;
  bool computed = false;
  const Instant limit = std::min(until, d.walk_limit);
  while (!(d.current > limit)) {
    if (IsWeekday(d.current)) {
      if (const std::optional<DaySnapshot> snapshot = SnapshotOfDay(d, pending_cash, mode)) {
        LogSnapshot(d, *snapshot, logger);
        MakePoint(d, *snapshot, kept);
        Cash& cash = d.cash();
        const Cash& c = *snapshot->cash;
        cash.set_available(
            AvailableCash(d.sums.Read().futures_fpnl, c.cum_inout(), c.cum_pnl(), c.cum_commission(), c.frozen()));
        MarkAll(d);
        cash.set_fpnl(d.sums.Read().fpnl);
        computed = true;
      }
    }
    AdvanceDay(d);
  }
  if (!computed) return false;
  Summarise(d);
  // The live cash takes the figures of the last point.
  Cash& cash = d.cash();
  cash.set_pnl(d.last_point.pnl());
  cash.set_fpnl(d.last_point.fpnl());
  cash.set_nav(d.last_point.nav());
  return true;
}

}  // namespace yv::backtest
