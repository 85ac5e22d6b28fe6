#include "platform/backtest/serv/bt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <limits>
#include <new>
#include <span>
#include <thread>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>

#include "platform/backtest/model/chunks.h"
#include "platform/backtest/model/encoded_list.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/core/algo/statistics.h"
#include "platform/core/api/reject_reason.h"
#include "platform/core/base/order_sizing.h"
#include "platform/core/base/time_uuid.h"
#include "platform/core/base/trade_util.h"
#include "platform/core/cache/symbol_hash.h"

namespace yv::backtest {

using ::backtest::api::BacktestReq;
using ::backtest::api::BacktestRes;
using core::api::Cash;
using core::api::Order;
using core::api::Position;
using ::performance::api::Indicator;
using ::performance::api::IndicatorDuration;

namespace {

constexpr int32_t kSideBuy = 1;
constexpr int32_t kSideSell = 2;
constexpr int32_t kEffectOpen = 1;
constexpr int32_t kEffectClose = 2;
constexpr int32_t kEffectCloseToday = 3;
constexpr int32_t kEffectCloseYesterday = 4;
constexpr int32_t kStatusFilled = core::api::OrderStatus_Filled;
constexpr int32_t kStatusRejected = core::api::OrderStatus_Rejected;
constexpr int32_t kReasonNoCash = core::api::OrderRejectReason_NoEnoughCash;
constexpr int32_t kReasonNoPosition = core::api::OrderRejectReason_NoEnoughPosition;
constexpr int32_t kReasonSymbol = core::api::OrderRejectReason_IllegalSymbol;
constexpr int32_t kReasonVolume = core::api::OrderRejectReason_IllegalVolume;
constexpr int32_t kReasonPrice = core::api::OrderRejectReason_IllegalPrice;
constexpr int32_t kReasonInternal = core::api::OrderRejectReason_Internal;
constexpr int32_t kSecStock = data::api::SecurityType_Stock;
constexpr int32_t kSecOption = data::api::SecurityType_Option;

std::string_view SideName(int32_t side) {
  switch (side) {
    case kSideBuy:
      return "买入";
    case kSideSell:
      return "卖出";
    default:
      return "";
  }
}

std::string_view EffectName(int32_t effect) {
  switch (effect) {
    case kEffectOpen:
      return "开仓";
    case kEffectClose:
      return "平仓";
    case kEffectCloseToday:
      return "平今";
    case kEffectCloseYesterday:
      return "平昨";
    default:
      return "";
  }
}

// The side of the position an order touches: its own side when it opens, the opposite one when it closes.
int32_t KeySide(int32_t side, int32_t effect) {
  if (effect == kEffectOpen) return side == kSideBuy || side == kSideSell ? side : 0;
  if (side == kSideBuy) return kSideSell;
  if (side == kSideSell) return kSideBuy;
  return 0;
}

bool IsFutureExchange(std::string_view symbol) {
  const core::base::SymbolParts parts = core::base::SplitSymbol(symbol);
  if (!parts.ok) return false;
  const std::string_view ex = parts.exchange;
  return ex == "CFFEX" || ex == "SHFE" || ex == "DCE" || ex == "CZCE" || ex == "INE";
}

std::string Printf3(const char* format, std::string_view text, double value) {
  char buf[128];
  const int n = std::snprintf(buf, sizeof(buf), format, static_cast<int>(text.size()), text.data(), value);
  if (n < 0) return std::string(text);
  if (static_cast<size_t>(n) < sizeof(buf)) return std::string(buf, static_cast<size_t>(n));
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, static_cast<int>(text.size()), text.data(), value);
  out.resize(static_cast<size_t>(n));
  return out;
}

std::string TextOf(const google::protobuf::Message& record) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(record, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

bool Finite(double x) { return std::isfinite(x); }

// Drops fields the schema does not know before an order is kept; the check alone is cheap (the reflection
// objects are fetched once: a message's GetReflection passes through its descriptor table's one-time set-up on
// every call), the discard walks the record by reflection.
const google::protobuf::Reflection& OrderReflection() {
  static const google::protobuf::Reflection* const reflection = Order::GetReflection();
  return *reflection;
}

const google::protobuf::Reflection& TimestampReflection() {
  static const google::protobuf::Reflection* const reflection = google::protobuf::Timestamp::GetReflection();
  return *reflection;
}

bool HasUnknownFields(const google::protobuf::Timestamp& t) {
  return !TimestampReflection().GetUnknownFields(t).empty();
}

void DropUnknownFields(Order& order) {
  if (!OrderReflection().GetUnknownFields(order).empty() ||
      (order.has_created_at() && HasUnknownFields(order.created_at())) ||
      (order.has_updated_at() && HasUnknownFields(order.updated_at()))) {
    order.DiscardUnknownFields();
  }
}

// Makes `to` equal to `from`, as CopyFrom would, but into the storage `to` has: its texts and time stamp
// records stay (CopyFrom clears a record first, which drops its time stamps, and then makes them again). Every
// field of a position is written; a record with fields the schema does not know is copied whole.
void AssignPosition(const Position& from, Position* to) {
  static const google::protobuf::Reflection* const reflection = Position::GetReflection();
  if (!reflection->GetUnknownFields(from).empty() || !reflection->GetUnknownFields(*to).empty()) {
    to->CopyFrom(from);
    return;
  }
  to->set_account_id(from.account_id());
  to->set_account_name(from.account_name());
  to->set_symbol(from.symbol());
  to->set_side(from.side());
  to->set_volume(from.volume());
  to->set_volume_today(from.volume_today());
  to->set_vwap(from.vwap());
  to->set_vwap_diluted(from.vwap_diluted());
  to->set_amount(from.amount());
  to->set_price(from.price());
  to->set_fpnl(from.fpnl());
  to->set_cost(from.cost());
  to->set_order_frozen(from.order_frozen());
  to->set_order_frozen_today(from.order_frozen_today());
  to->set_available(from.available());
  to->set_available_today(from.available_today());
  to->set_available_now(from.available_now());
  to->set_market_value(from.market_value());
  to->set_last_price(from.last_price());
  to->set_last_volume(from.last_volume());
  to->set_last_inout(from.last_inout());
  to->set_change_reason(from.change_reason());
  to->set_change_event_id(from.change_event_id());
  to->set_has_dividend(from.has_dividend());
  if (from.has_created_at()) {
    to->mutable_created_at()->CopyFrom(from.created_at());
  } else {
    to->clear_created_at();
  }
  if (from.has_updated_at()) {
    to->mutable_updated_at()->CopyFrom(from.updated_at());
  } else {
    to->clear_updated_at();
  }
}

// The double figures of a position that the engine computes with.
Status CheckPositionFigures(const Position& p) {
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

}  // namespace

// --- state of one backtest ----------------------------------------------------------------------------------

namespace {

// A bar as the engine reads it: 24 bytes, so that the bars of a long backtest take three quarters of the room of
// an Instant and two doubles. The prices stay the providers' floats, widened when read, which is exact.
struct BarPoint {
  int64_t bob_sec = 0;
  int32_t bob_nsec = 0;
  float open_price = 0;
  float close_price = 0;

  Instant bob() const { return Instant{bob_sec, bob_nsec}; }
  double open() const { return static_cast<double>(open_price); }
  double close() const { return static_cast<double>(close_price); }
};
static_assert(sizeof(BarPoint) == 24);

// The bars of every symbol of a backtest, in chunks that grow from 64 KiB fourfold to 256 KiB and then go on in
// large chunks (faulted in whole, see chunks.h); a symbol's bars lie in one piece. Never moved; released with
// the backtest.
class BarStore {
 public:
  BarStore() = default;
  BarStore(const BarStore&) = delete;
  BarStore& operator=(const BarStore&) = delete;
  ~BarStore() {
    for (const Chunk& c : chunks_) FreeChunk(c.data, c.capacity);
  }

  // Room for `n` bars, for the next Commit.
  BarPoint* Reserve(size_t n) {
    if (n == 0) return nullptr;
    const size_t bytes = n * sizeof(BarPoint);
    if (chunks_.empty() || chunks_.back().capacity - chunks_.back().used < bytes) {
      constexpr size_t kFirst = size_t{64} << 10;
      constexpr size_t kLastSmall = size_t{256} << 10;
      size_t capacity = chunks_.empty()                         ? kFirst
                        : chunks_.back().capacity >= kLastSmall ? kLargeChunk
                                                                : chunks_.back().capacity * 4;
      capacity = std::max(capacity, bytes);
      chunks_.push_back(Chunk{AllocateChunk(capacity), capacity, 0});
    }
    return reinterpret_cast<BarPoint*>(chunks_.back().data + chunks_.back().used);
  }
  // Keeps the first `n` bars of the last Reserve, which the caller has constructed there.
  std::span<BarPoint> Commit(size_t n) {
    if (n == 0) return {};
    BarPoint* first = reinterpret_cast<BarPoint*>(chunks_.back().data + chunks_.back().used);
    chunks_.back().used += n * sizeof(BarPoint);
    return {first, n};
  }

 private:
  struct Chunk {
    uint8_t* data = nullptr;
    size_t capacity = 0;
    size_t used = 0;
  };
  std::vector<Chunk> chunks_;
};

struct Slot;

// One symbol of a backtest: its instrument (looked up once) and its daily bars with their cursor.
struct SymbolState {
  std::string symbol;
  std::shared_ptr<const data::api::Instrument> instrument;
  double multiplier = 0;
  double margin_ratio = 0;
  int32_t sec_type = 0;
  bool future = false;
  bool has_series = false;  // a load was made (its bars may be empty)
  std::span<BarPoint> bars;  // in the backtest's BarStore
  int64_t cursor = -1;
  Slot* side_slots[3] = {};  // the live positions of this symbol under sides 0, 1 and 2
  // Where the collection of touched positions with the stamp touched_by[s] keeps its entry for side s.
  uint64_t touched_by[4] = {};
  uint32_t touched_at[4] = {};

  bool known() const { return instrument != nullptr; }
  double Amount(double volume, double price) const { return known() ? volume * price * multiplier : 0; }
  double Cost(double volume, double price) const { return known() ? volume * price * multiplier * margin_ratio : 0; }
  double Pnl(double volume, double price, double vwap, int32_t side) const {
    if (!known()) return 0;
    const double s = side == kSideBuy ? 1 : -1;
    return (price - vwap) * volume * multiplier * s;
  }

  // The first bar that begins at or after `t`, or null: what a binary search over all bars answers, searched
  // outward from the cursor, near which the orders' times mostly lie (a symbol's bars seldom fit in a cache).
  const BarPoint* FirstFrom(Instant t) const {
    const size_t n = bars.size();
    size_t lo = 0;
    size_t hi = n;
    if (cursor >= 0) {
      const size_t c = static_cast<size_t>(cursor);
      if (bars[c].bob() < t) {
        // Every bar up to c begins before t: gallop forward until one does not.
        lo = c + 1;
        size_t probe = lo;
        size_t step = 1;
        while (probe < n && bars[probe].bob() < t) {
          lo = probe + 1;
          probe = lo + step;
          step *= 2;
        }
        hi = std::min(probe, n);
      } else {
        hi = c;  // every bar from c on begins at or after t
      }
    }
    const auto it =
        std::lower_bound(bars.begin() + static_cast<std::ptrdiff_t>(lo), bars.begin() + static_cast<std::ptrdiff_t>(hi),
                         t, [](const BarPoint& b, Instant at) { return b.bob() < at; });
    return it == bars.end() ? nullptr : &*it;
  }

  // The last bar that begins at or before `t`, walking the cursor forward only; null while no bar qualifies.
  const BarPoint* At(Instant t) {
    if (bars.empty()) return nullptr;
    size_t i = cursor < 0 ? 0 : static_cast<size_t>(cursor);
    while (i < bars.size() && !(bars[i].bob() > t)) {
      cursor = static_cast<int64_t>(i);
      ++i;
    }
    return cursor < 0 ? nullptr : &bars[static_cast<size_t>(cursor)];
  }
};

// The fill path's look-up of a symbol's state: open addressing over the symbols' hashes in one dense array,
// which stays in the caches where the map's nodes lie scattered. The states belong to Data::symbols; symbols
// are never dropped from a backtest.
class SymbolIndex {
 public:
  SymbolState* Find(std::string_view symbol, size_t hash) const {
    if (table_.empty()) return nullptr;
    const size_t mask = table_.size() - 1;
    for (size_t i = hash & mask;; i = (i + 1) & mask) {
      const Entry& e = table_[i];
      if (e.state == nullptr) return nullptr;
      if (e.hash == hash && e.state->symbol == symbol) return e.state;
    }
  }
  void Insert(size_t hash, SymbolState* state) {
    if ((count_ + 1) * 2 > table_.size()) {
      std::vector<Entry> old = std::move(table_);
      table_.assign(std::max<size_t>(16, old.size() * 2), Entry{});
      for (const Entry& e : old) {
        if (e.state != nullptr) Place(e.hash, e.state);
      }
    }
    Place(hash, state);
    ++count_;
  }

 private:
  struct Entry {
    size_t hash = 0;
    SymbolState* state = nullptr;
  };
  void Place(size_t hash, SymbolState* state) {
    const size_t mask = table_.size() - 1;
    size_t i = hash & mask;
    while (table_[i].state != nullptr) i = (i + 1) & mask;
    table_[i] = Entry{hash, state};
  }

  std::vector<Entry> table_;  // a power of two long, at most half full
  size_t count_ = 0;
};

struct Slot {
  std::string key;
  int32_t key_side = 0;
  Position pos;
  SymbolState* sym = nullptr;
  uint64_t marked = 0;     // the marking epoch at which fpnl was last computed
  int request_index = -1;  // the opening position of the request that this record is, or -1
  size_t index = 0;        // position in Data::slots
  // What snapshots share: a copy of `pos` made by the first snapshot that needed one. Fills change only the
  // figures a snapshot holds by value (SnapPosition), and updated_at, which is held by value too while
  // `updated_plain` (a fill set it to `updated`); a fill that sets it to a record with unknown fields drops the
  // copy instead, so that the next snapshot copies the record whole again.
  std::shared_ptr<const Position> record;
  bool updated_plain = false;
  Instant updated;
};

// A position as a snapshot holds it: the shared copy of its slot and the figures that fills change.
struct SnapPosition {
  std::shared_ptr<const Position> record;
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
  void WriteTo(Position* out) const {
    *out = *record;
    out->set_volume(volume);
    out->set_volume_today(volume_today);
    out->set_available(available);
    out->set_available_today(available_today);
    out->set_amount(amount);
    out->set_vwap(vwap);
    out->set_cost(cost);
    out->set_fpnl(fpnl);
    if (updated_plain) {
      google::protobuf::Timestamp* t = out->mutable_updated_at();
      t->Clear();
      SetTimestamp(t, updated);
    }
  }
};

struct TransItem {
  Instant utc;
  Cash cash;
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

}  // namespace

// Collects, within one PlaceOrders call, each touched position in its state after its last fill: the live
// record itself (copied once at the end) or, for one that a fill emptied, its last record. A collection has a
// stamp of its own, unique within its backtest; each symbol's state remembers, per side, the stamp that last
// touched it and that collection's entry, so that a look-up costs no hashing and no allocation.
struct BT::Touched {
  struct Entry {
    const Slot* live = nullptr;  // the live record, or
    int removed = -1;            // the index of an emptied one's last record in `removed`
  };
  uint64_t stamp = 0;
  std::vector<Entry> entries;
  std::vector<Position> removed;

  void Start(uint64_t new_stamp) {
    stamp = new_stamp;
    entries.clear();
    removed.clear();
  }
  void Add(SymbolState* sym, int32_t key_side, const Slot* live, std::optional<Position> gone) {
    const size_t k = static_cast<size_t>(key_side & 3);
    if (sym->touched_by[k] != stamp) {
      sym->touched_by[k] = stamp;
      sym->touched_at[k] = static_cast<uint32_t>(entries.size());
      entries.emplace_back();
    }
    Entry& e = entries[sym->touched_at[k]];
    e.live = live;
    e.removed = -1;
    if (gone) {
      e.removed = static_cast<int>(removed.size());
      removed.push_back(std::move(*gone));
    }
  }
  template <typename Fn>
  void ForEach(Fn fn) const {
    for (const Entry& e : entries) fn(e.removed >= 0 ? removed[static_cast<size_t>(e.removed)] : e.live->pos);
  }
};

struct BT::Data {
  std::mutex mu;  // held by every operation on this backtest for its whole run
  std::atomic<bool> gone{false};
  std::atomic<int64_t> last_used{0};  // nanoseconds of the engine's clock
  std::string id;
  std::string owner;

  // The live result: the request, the live cash and indicator records and the progress.
  BacktestRes res;
  Cash& cash() { return *res.mutable_cash(); }
  Indicator& indicator() { return *res.mutable_indicator(); }
  BacktestReq& req() { return *res.mutable_request(); }

  // Live positions in order of creation, their lookup by key, and the figures the cash sums read.
  std::vector<std::unique_ptr<Slot>> slots;
  cache::SymbolMap<Slot*> by_key;
  std::vector<double> costs;
  std::vector<double> fpnls;
  std::vector<double> futures;  // 1 for a future, else 0: the weight of its fpnl in the available cash
  uint64_t all_marked = 0;      // the epoch at which every live position was last marked
  uint64_t epoch = 1;           // advances whenever a marking could give another result (the day moves, bars arrive)

  BarStore bar_store;  // before `symbols`, whose bars it holds
  cache::SymbolMap<std::unique_ptr<SymbolState>> symbols;
  SymbolIndex symbol_index;  // over `symbols`

  // Snapshots: ascending by time, the cursor on the one the last look-up answered.
  std::deque<TransItem> trans;
  int64_t trans_cursor = -1;
  bool pending = false;  // the live cash and positions are the snapshot of the last fill, not yet copied
  Instant pending_utc;

  Instant req_start, req_end, begin, end, current, walk_limit;

  EncodedList orders_pb;
  std::deque<OrderEntry> order_index;  // ascending by created_at, from the current day on
  EncodedList logs_pb;
  EncodedList points_pb;
  std::vector<double> point_steps;  // pnl_ratio changes, the first one the first pnl_ratio
  core::algo::RunningDrawdown drawdown;  // over the points' net values
  Instant first_point_at;
  Instant last_point_at;
  double last_point_nav = 0;
  double last_point_pnl_ratio = 0;
  // The last point, built on an arena that the next point resets: its positions then cost no allocations of
  // their own. The arena keeps its first block across resets.
  std::unique_ptr<char[]> point_block;
  std::unique_ptr<google::protobuf::Arena> point_arena;
  IndicatorDuration* last_point = nullptr;
  bool has_point = false;

  std::optional<Status> fatal;

  Touched touched;          // scratch of PlaceOrders, kept for its capacity
  std::vector<DailyBar> plain_bars;  // scratch of the plain bar provider, kept for its capacity
  uint64_t touch_stamps = 0;  // the last stamp given to a Touched
};

namespace {

using Data = BT::Data;

int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

Instant InstantOf(TimePoint t) {
  const int64_t ns = Nanos(t);
  int64_t sec = ns / 1000000000;
  int64_t rest = ns % 1000000000;
  if (rest < 0) {
    rest += 1000000000;
    --sec;
  }
  return Instant{sec, static_cast<int32_t>(rest)};
}

SymbolState& SymbolOf(Data& d, const std::string& symbol, const core::base::InstrumentLookup& instruments) {
  const size_t hash = cache::SymbolHash{}(symbol);
  if (SymbolState* known = d.symbol_index.Find(symbol, hash)) return *known;
  auto state = std::make_unique<SymbolState>();
  state->symbol = symbol;
  state->instrument = instruments ? instruments(symbol) : nullptr;
  if (state->instrument) {
    state->multiplier = state->instrument->multiplier();
    state->margin_ratio = state->instrument->margin_ratio();
    state->sec_type = state->instrument->info().sec_type();
  }
  state->future = IsFutureExchange(symbol);
  SymbolState& ref = *state;
  d.symbols.emplace(symbol, std::move(state));
  d.symbol_index.Insert(hash, &ref);
  return ref;
}

// The live position of `sym` under `side`, or null.
Slot* FindSlot(Data& d, const SymbolState& sym, int32_t side) {
  if (side >= 0 && side <= 2) return sym.side_slots[side];
  const std::string key = core::base::PositionKey(sym.symbol, side);
  auto it = d.by_key.find(key);
  return it == d.by_key.end() ? nullptr : it->second;
}

Slot& AddSlot(Data& d, int32_t side, Position pos, SymbolState& sym) {
  auto slot = std::make_unique<Slot>();
  slot->key = core::base::PositionKey(sym.symbol, side);
  slot->key_side = side;
  if (side >= 0 && side <= 2) sym.side_slots[side] = slot.get();
  slot->pos = std::move(pos);
  slot->sym = &sym;
  slot->index = d.slots.size();
  Slot& ref = *slot;
  d.costs.push_back(ref.pos.cost());
  d.fpnls.push_back(ref.pos.fpnl());
  d.futures.push_back(sym.future ? 1.0 : 0.0);
  d.by_key[ref.key] = &ref;
  d.slots.push_back(std::move(slot));
  return ref;
}

// Removes a slot, keeping the order of the others; the record is handed back.
Position RemoveSlot(Data& d, Slot& slot) {
  const size_t i = slot.index;
  Position pos = std::move(slot.pos);
  if (slot.request_index >= 0) *d.req().mutable_initial_positions(slot.request_index) = pos;
  d.by_key.erase(slot.key);
  if (slot.key_side >= 0 && slot.key_side <= 2) slot.sym->side_slots[slot.key_side] = nullptr;
  d.slots.erase(d.slots.begin() + static_cast<std::ptrdiff_t>(i));
  d.costs.erase(d.costs.begin() + static_cast<std::ptrdiff_t>(i));
  d.fpnls.erase(d.fpnls.begin() + static_cast<std::ptrdiff_t>(i));
  d.futures.erase(d.futures.begin() + static_cast<std::ptrdiff_t>(i));
  for (size_t k = i; k < d.slots.size(); ++k) d.slots[k]->index = k;
  return pos;
}

void SetCost(Data& d, Slot& s, double cost) {
  s.pos.set_cost(cost);
  d.costs[s.index] = cost;
}

// Marks a position to the bar of the current day: fpnl at the bar's close, for a held volume of a symbol with
// bars; otherwise fpnl keeps its value.
void Mark(Data& d, Slot& s) {
  s.marked = d.epoch;
  if (s.pos.volume() <= 0 || !s.sym->has_series) return;
  const BarPoint* bar = s.sym->At(d.current);
  if (bar == nullptr) return;
  const double fpnl = s.sym->Pnl(static_cast<double>(s.pos.volume()), bar->close(), s.pos.vwap(), s.pos.side());
  s.pos.set_fpnl(fpnl);
  d.fpnls[s.index] = fpnl;
}

// Marks every live position that the last marking did not reach at the current epoch.
void MarkAll(Data& d) {
  if (d.all_marked == d.epoch) return;
  for (auto& slot : d.slots) {
    if (slot->marked != d.epoch) Mark(d, *slot);
  }
  d.all_marked = d.epoch;
}

// The sums over the live positions that the cash record reads, in one pass with four partial sums each (the
// additions of one sum then do not wait on each other): partial sum j adds the positions j, j + 4, j + 8, ...
// in turn, the last n % 4 positions go into partial sum 0, and the four are added as (0 + 1) + (2 + 3). The
// partial sums are held in pairs of two, which stay in registers on every x86-64 (four in one vector would
// be spilled to memory at each step where only 16-byte vectors exist).
struct PositionSums {
  double frozen = 0;        // costs
  double fpnl = 0;          // floating profits
  double futures_fpnl = 0;  // floating profits of futures
};
PositionSums SumPositions(const Data& d) {
  typedef double Pair __attribute__((vector_size(16)));
  Pair c01 = {0, 0}, c23 = {0, 0};
  Pair f01 = {0, 0}, f23 = {0, 0};
  Pair u01 = {0, 0}, u23 = {0, 0};
  const size_t n = d.costs.size();
  const double* costs = d.costs.data();
  const double* fpnls = d.fpnls.data();
  const double* futures = d.futures.data();
  size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    Pair c_lo, c_hi, f_lo, f_hi, m_lo, m_hi;
    std::memcpy(&c_lo, costs + i, sizeof(Pair));
    std::memcpy(&c_hi, costs + i + 2, sizeof(Pair));
    std::memcpy(&f_lo, fpnls + i, sizeof(Pair));
    std::memcpy(&f_hi, fpnls + i + 2, sizeof(Pair));
    std::memcpy(&m_lo, futures + i, sizeof(Pair));
    std::memcpy(&m_hi, futures + i + 2, sizeof(Pair));
    c01 += c_lo;
    c23 += c_hi;
    f01 += f_lo;
    f23 += f_hi;
    u01 += f_lo * m_lo;
    u23 += f_hi * m_hi;
  }
  for (; i < n; ++i) {
    c01[0] += costs[i];
    f01[0] += fpnls[i];
    u01[0] += fpnls[i] * futures[i];
  }
  return PositionSums{(c01[0] + c01[1]) + (c23[0] + c23[1]), (f01[0] + f01[1]) + (f23[0] + f23[1]),
                      (u01[0] + u01[1]) + (u23[0] + u23[1])};
}

// The cash floating profit: every live position marked, their fpnl added up.
double CashFpnl(Data& d) {
  MarkAll(d);
  return SumPositions(d).fpnl;
}

double FuturesFpnl(const Data& d) { return SumPositions(d).futures_fpnl; }

// The available cash with the cumulative figures of `c` and the futures' floating profit as it stands.
double Available(const Data& d, const Cash& c) {
  return FuturesFpnl(d) + c.cum_inout() + c.cum_pnl() - c.cum_commission() - c.frozen();
}

// Copies the records of the request's opening positions back into the request, so that results show them as
// they stand.
void SyncRequestPositions(Data& d) {
  for (auto& slot : d.slots) {
    if (slot->request_index >= 0) *d.req().mutable_initial_positions(slot->request_index) = slot->pos;
  }
}

void AppendLog(Data& d, std::string_view level, std::string msg, Instant at) {
  core::api::Log log;
  log.set_level(std::string(level));
  log.set_msg(std::move(msg));
  SetTimestamp(log.mutable_created_at(), at);
  d.logs_pb.Append(log);
}

// --- snapshots -------------------------------------------------------------------------------------------------

TransItem TakeSnapshot(Data& d, Instant utc) {
  TransItem item;
  item.utc = utc;
  item.cash = d.cash();
  item.positions.reserve(d.slots.size());
  for (const auto& slot : d.slots) {
    if (slot->record == nullptr) slot->record = std::make_shared<const Position>(slot->pos);
    const Position& p = slot->pos;
    item.positions.push_back(SnapPosition{slot->record, slot->sym, p.volume(), p.volume_today(), p.available(),
                                          p.available_today(), p.amount(), p.vwap(), p.cost(), p.fpnl(),
                                          slot->updated, slot->updated_plain});
  }
  return item;
}

// Files the pending snapshot: it replaces the last one when that lies on the same or a later UTC day (no later
// look-up at the end of a day can tell them apart), else it is appended.
void MaterializePending(Data& d) {
  if (!d.pending) return;
  d.pending = false;
  if (!d.trans.empty() && DayNumber(d.pending_utc) <= DayNumber(d.trans.back().utc)) {
    const Instant utc = std::max(d.pending_utc, d.trans.back().utc);
    d.trans.back() = TakeSnapshot(d, utc);
  } else {
    d.trans.push_back(TakeSnapshot(d, d.pending_utc));
  }
}

// Before a fill dated `t`: the pending snapshot of an earlier day must be filed before the fill changes the
// state it describes.
void BeforeFill(Data& d, Instant t, SnapshotMode mode) {
  if (mode == SnapshotMode::kPerDay && d.pending && DayNumber(t) > DayNumber(d.pending_utc)) MaterializePending(d);
}

void AfterFill(Data& d, Instant t, SnapshotMode mode) {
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
}

// The last snapshot not after `t`, walking the cursor forward only; drops, in the per-day mode, the snapshots
// that the cursor has passed.
const TransItem* SnapshotAt(Data& d, Instant t, SnapshotMode mode) {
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

// --- the daily computation ------------------------------------------------------------------------------------

void AdvanceDay(Data& d) {
  d.current = AddDays(d.current, 1);
  ++d.epoch;
  // The day index is read from the current day on, and that day never goes back.
  while (!d.order_index.empty() && d.order_index.front().created() < d.current) d.order_index.pop_front();
}

// The accepted orders dated within [from, to).
std::pair<size_t, size_t> OrdersBetween(const Data& d, Instant from, Instant to) {
  const auto by_time = [](const OrderEntry& e, Instant t) { return e.created() < t; };
  const auto first = std::lower_bound(d.order_index.begin(), d.order_index.end(), from, by_time);
  const auto last = std::lower_bound(first, d.order_index.end(), to, by_time);
  return {static_cast<size_t>(first - d.order_index.begin()), static_cast<size_t>(last - d.order_index.begin())};
}

void MakePoint(Data& d, const TransItem& s) {
  const Cash& c = s.cash;
  if (d.point_arena == nullptr) {
    constexpr size_t kPointBlock = size_t{64} << 10;
    d.point_block = std::make_unique<char[]>(kPointBlock);
    google::protobuf::ArenaOptions options;
    options.initial_block = d.point_block.get();
    options.initial_block_size = kPointBlock;
    options.start_block_size = kPointBlock;
    options.max_block_size = size_t{1} << 20;
    d.point_arena = std::make_unique<google::protobuf::Arena>(options);
  } else {
    d.last_point = nullptr;
    d.point_arena->Reset();
  }
  d.last_point = google::protobuf::Arena::CreateMessage<IndicatorDuration>(d.point_arena.get());
  IndicatorDuration& p = *d.last_point;
  double fpnl = 0;
  for (const SnapPosition& sp : s.positions) {
    Position* pp = p.add_positions();
    sp.WriteTo(pp);
    SymbolState& sym = *sp.sym;
    if (sym.has_series) {
      if (const BarPoint* bar = sym.At(d.current)) {
        const double volume = static_cast<double>(pp->volume());
        pp->set_fpnl(sym.Pnl(volume, bar->close(), pp->vwap(), pp->side()));
        pp->set_price(bar->close());
        pp->set_amount(sym.Cost(volume, bar->close()));
      }
    }
    fpnl += pp->fpnl();
  }
  const double nav = c.cum_pnl() + c.cum_inout() + fpnl - c.cum_commission();
  const double pnl = nav - c.cum_inout();
  p.set_pnl_ratio(pnl / c.cum_inout());
  p.set_pnl(pnl);
  p.set_fpnl(fpnl);
  p.set_frozen(c.frozen());
  p.set_cash(c.cum_pnl() + c.cum_inout() - c.frozen() - c.cum_commission());
  p.set_nav(nav);
  p.set_cum_pnl(d.has_point ? nav - d.last_point_nav : pnl);
  double buy = 0;
  double sell = 0;
  double commission = 0;
  const auto [first, last] = OrdersBetween(d, d.current, AddDays(d.current, 1));
  for (size_t i = first; i < last; ++i) {
    const OrderEntry& e = d.order_index[i];
    if (e.open) {
      buy += e.filled_amount;
    } else {
      sell += e.filled_amount;
    }
    commission += e.filled_commission;
  }
  p.set_cum_buy(buy);
  p.set_cum_sell(sell);
  p.set_cum_commission(commission);
  SetTimestamp(p.mutable_created_at(), d.current);
  SetTimestamp(p.mutable_updated_at(), d.current);
  d.points_pb.Append(p);

  const double ratio = p.pnl_ratio();
  d.point_steps.push_back(d.has_point ? ratio - d.last_point_pnl_ratio : ratio);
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

void Summarise(Data& d) {
  Indicator& ind = d.indicator();
  ind.set_pnl_ratio(d.last_point_pnl_ratio);
  ind.set_pnl_ratio_annual(
      core::algo::AnnualReturn(d.last_point_pnl_ratio, ToTimePoint(d.first_point_at), ToTimePoint(d.last_point_at)));
  ind.set_sharp_ratio(core::algo::SharpRatio(d.point_steps, 0));
  ind.set_max_drawdown(d.drawdown.Result().ratio);
  if (ind.max_drawdown() != 0) ind.set_calmar_ratio(ind.pnl_ratio_annual() / ind.max_drawdown());
}

}  // namespace

// --- FinishedBacktest -----------------------------------------------------------------------------------------

std::vector<Order> FinishedBacktest::DecodedOrders() const {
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

// --- BT ---------------------------------------------------------------------------------------------------------

PlacedOrders::PlacedOrders() {
  constexpr size_t kBlock = size_t{64} << 10;
  block = std::make_unique<char[]>(kBlock);
  google::protobuf::ArenaOptions options;
  options.initial_block = block.get();
  options.initial_block_size = kBlock;
  options.start_block_size = kBlock;
  options.max_block_size = size_t{1} << 20;
  arena = std::make_unique<google::protobuf::Arena>(options);
  positions = google::protobuf::Arena::Create<google::protobuf::RepeatedPtrField<Position>>(arena.get());
}

void PlacedOrders::Clear() {
  accepted = 0;
  cash.reset();
  // The records are taken out of the list as they are (the list is not made with the arena: they live on the
  // heap) and kept for the next answer, which writes into them.
  const int n = positions->size();
  if (n == 0) return;
  std::vector<Position*> taken(static_cast<size_t>(n));
  positions->ExtractSubrange(0, n, taken.data());
  for (Position* p : taken) spare.emplace_back(p);
}

void PlacedOrders::Add(const Position& position) {
  std::unique_ptr<Position> record;
  if (spare.empty()) {
    record = std::make_unique<Position>();
  } else {
    record = std::move(spare.back());
    spare.pop_back();
  }
  AssignPosition(position, record.get());
  positions->AddAllocated(record.release());
}

BT::BT(core::base::InstrumentLookup instruments, DailyBarProvider bars, const Clock& clock, BTOptions options)
    : instruments_(std::move(instruments)), bars_(std::move(bars)), clock_(clock), options_(std::move(options)) {
  if (!options_.sleep) options_.sleep = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  if (options_.bar_attempts < 1) options_.bar_attempts = 1;
}

BT::BT(core::base::InstrumentLookup instruments, PlainDailyBarProvider bars, const Clock& clock, BTOptions options)
    : BT(std::move(instruments), DailyBarProvider{}, clock, std::move(options)) {
  plain_bars_ = std::move(bars);
}

BT::~BT() = default;

void BT::SetResultHook(BacktestResultHook hook) { hook_ = std::move(hook); }

size_t BT::RunningCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return registry_.size();
}

size_t BT::ExpireIdle() {
  const int64_t now = Nanos(clock_.Now());
  const int64_t idle = options_.idle_timeout.count();
  std::lock_guard<std::mutex> lock(mu_);
  size_t dropped = 0;
  for (auto it = registry_.begin(); it != registry_.end();) {
    if (now - it->second->last_used.load() > idle) {
      it->second->gone.store(true);
      it = registry_.erase(it);
      ++dropped;
    } else {
      ++it;
    }
  }
  return dropped;
}

Result<BT::DataPtr> BT::Acquire(std::string_view backtest_id, std::string_view owner,
                                std::unique_lock<std::mutex>& lock) {
  DataPtr data;
  {
    std::lock_guard<std::mutex> registry_lock(mu_);
    auto it = registry_.find(std::string(backtest_id));
    if (it != registry_.end()) data = it->second;
  }
  if (!data || data->owner != owner) return Status::NotFound(std::string(kUnknownBacktestText));
  data->last_used.store(Nanos(clock_.Now()));
  lock = std::unique_lock<std::mutex>(data->mu);
  if (data->gone.load()) {
    lock.unlock();
    return Status::NotFound(std::string(kUnknownBacktestText));
  }
  return data;
}

Status BT::Register(const DataPtr& data) {
  for (int round = 0; round < 2; ++round) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (registry_.size() < options_.max_backtests) {
        registry_.emplace(data->id, data);
        return Status::Ok();
      }
    }
    if (round == 0) ExpireIdle();
  }
  return Status::Unavailable("too many running backtests (at most " + std::to_string(options_.max_backtests) +
                             "): finish some first");
}

void BT::Unregister(Data& data) {
  std::lock_guard<std::mutex> lock(mu_);
  data.gone.store(true);
  auto it = registry_.find(data.id);
  if (it != registry_.end() && it->second.get() == &data) registry_.erase(it);
}

void BT::Announce(Data& d) {
  if (!hook_) return;
  SyncRequestPositions(d);
  hook_(d.res);
}

Result<BT::DataPtr> BT::Create(BacktestReq request, std::string_view owner, std::unique_lock<std::mutex>& lock) {
  const double initial_cash = request.initial_cash();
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
  if (end < start) return Status::InvalidArgument("backtest end_time is before its start_time");
  if (DayNumber(end) - DayNumber(start) > options_.max_span_days) {
    return Status::InvalidArgument("backtest period longer than " + std::to_string(options_.max_span_days) + " days");
  }
  if (!Finite(request.commission_ratio())) return Status::InvalidArgument("commission_ratio is not a finite number");
  if (!Finite(request.slippage_ratio())) return Status::InvalidArgument("slippage_ratio is not a finite number");
  for (const Position& p : request.initial_positions()) {
    if (Status s = CheckPositionFigures(p); !s.ok()) return s;
  }

  auto data = std::make_shared<Data>();
  Data& d = *data;
  d.owner = std::string(owner);
  d.id = core::base::NewTimeUuid();
  const std::string strategy_id = request.strategy_id();

  // The opening positions: a later entry under the same key replaces an earlier one, while the cost of every
  // entry counts into the opening net value.
  double opening_cost = 0;
  for (int i = 0; i < request.initial_positions_size(); ++i) {
    const Position& p = request.initial_positions(i);
    opening_cost += p.cost();
    SymbolState& sym = SymbolOf(d, p.symbol(), instruments_);
    if (Slot* old = FindSlot(d, sym, p.side())) {
      old->request_index = -1;  // the replaced entry keeps its values in the request
      RemoveSlot(d, *old);
    }
    Slot& slot = AddSlot(d, p.side(), p, sym);
    slot.request_index = i;
  }
  if (!(request.transaction_ratio() > 0 && request.transaction_ratio() <= 1)) request.set_transaction_ratio(1);

  d.res.set_backtest_id(d.id);
  *d.res.mutable_request() = std::move(request);
  Cash& cash = d.cash();
  cash.set_account_id(strategy_id);
  cash.set_cum_inout(initial_cash + opening_cost);
  cash.set_nav(opening_cost + initial_cash);
  cash.set_available(initial_cash);
  SetTimestamp(cash.mutable_created_at(), start);
  d.indicator().set_account_id(strategy_id);
  ::backtest::api::Progress* progress = d.res.mutable_progress();
  progress->set_progress(0);
  SetTimestamp(progress->mutable_updated_at(), start);
  const TimePoint now = clock_.Now();
  SetTimestamp(d.res.mutable_created_at(), InstantOf(now));
  SetTimestamp(d.res.mutable_updated_at(), InstantOf(now));
  d.last_used.store(Nanos(now));

  // The opening snapshot: before every real time, with the opening cash and without positions.
  TransItem opening;
  opening.utc = kZeroTime;
  opening.cash = cash;
  d.trans.push_back(std::move(opening));

  d.req_start = d.begin = d.current = start;
  d.req_end = d.end = end;
  d.walk_limit = EndOfDay(AddDays(start, options_.max_span_days));
  AppendLog(d, "INFO", "Start backtest...", start);

  lock = std::unique_lock<std::mutex>(d.mu);
  if (Status s = Register(data); !s.ok()) {
    lock.unlock();
    return s;
  }
  return data;
}

Result<StartedBacktest> BT::Start(BacktestReq request, std::string_view owner) {
  std::unique_lock<std::mutex> lock;
  Result<DataPtr> created = Create(std::move(request), owner, lock);
  if (!created.ok()) return created.status();
  Data& d = **created;
  Announce(d);
  return StartedBacktest{d.id, d.cash(), d.indicator()};
}

// --- one order ----------------------------------------------------------------------------------------------------

namespace {

void Reject(Order& order, int32_t reason, std::string detail) {
  order.set_status(kStatusRejected);
  order.set_ord_rej_reason(reason);
  order.set_ord_rej_reason_detail(std::move(detail));
  *order.mutable_updated_at() = order.created_at();
}

}  // namespace

Status BT::PlaceLocked(Data& d, Order& order, bool& accepted, Touched* touched) {
  accepted = false;
  if (d.fatal) return *d.fatal;
  if (!order.has_created_at() || !IsValidTimestamp(order.created_at())) {
    return Status::InvalidArgument("order created_at is missing or invalid");
  }
  const Instant created = FromTimestamp(order.created_at());
  order.set_account_id(order.strategy_id());

  // The symbol's bars, loaded once per backtest on its first order.
  SymbolState& sym = SymbolOf(d, order.symbol(), instruments_);
  if (!sym.has_series) {
    sym.has_series = true;
    // From one provider or the other: the records of bars_, the plain bars of plain_bars_.
    Status asked = Status::FailedPrecondition(std::string(kNoProviderText));
    std::vector<data::api::Bar> loaded;
    std::vector<DailyBar>& plain = d.plain_bars;
    plain.clear();
    if (bars_ || plain_bars_) {
      const google::protobuf::Timestamp to = ToTimestamp(d.req_end);
      const auto deadline = clock_.Now() + options_.bar_load_budget;
      for (int attempt = 1;; ++attempt) {
        if (plain_bars_) {
          plain.clear();
          asked = plain_bars_(sym.symbol, d.req().adjust(), order.created_at(), to, plain);
        } else {
          Result<std::vector<data::api::Bar>> answer = bars_(sym.symbol, d.req().adjust(), order.created_at(), to);
          asked = answer.status();
          if (answer.ok()) loaded = std::move(answer).value();
        }
        if (asked.ok() || attempt >= options_.bar_attempts || clock_.Now() + options_.bar_retry_pause > deadline) {
          break;
        }
        options_.sleep(options_.bar_retry_pause);
      }
    }
    if (!asked.ok()) {
      options_.logger.Error("daily bars failed", {{"backtest_id", d.id}, {"symbol", sym.symbol}, ErrorField(asked)});
      d.fatal = asked;
    } else {
      BarPoint* at = d.bar_store.Reserve(plain_bars_ ? plain.size() : loaded.size());
      size_t n = 0;
      for (const data::api::Bar& b : loaded) {
        if (!IsValidTimestamp(b.bob())) continue;
        new (at + n++) BarPoint{b.bob().seconds(), b.bob().nanos(), b.open(), b.close()};
      }
      for (const DailyBar& b : plain) {
        if (!IsValid(Instant{b.bob_seconds, b.bob_nanos})) continue;
        new (at + n++) BarPoint{b.bob_seconds, b.bob_nanos, b.open, b.close};
      }
      plain.clear();
      sym.bars = d.bar_store.Commit(n);
      std::span<BarPoint>& bars = sym.bars;
      const auto by_begin = [](const BarPoint& a, const BarPoint& b) { return a.bob() < b.bob(); };
      if (!std::is_sorted(bars.begin(), bars.end(), by_begin)) std::stable_sort(bars.begin(), bars.end(), by_begin);
      if (!bars.empty()) {
        if (d.begin == kZeroTime) {
          d.begin = d.current = bars.front().bob();
        } else if (bars.front().bob() < d.begin) {
          d.begin = bars.front().bob();
        }
        if (bars.back().bob() > d.end) d.end = std::min(bars.back().bob(), d.walk_limit);
        ++d.epoch;
      }
    }
  }

  // An order without price takes the open of the first bar that begins at or after it, else the last close.
  if (order.price() == 0 && !sym.bars.empty()) {
    const BarPoint* from = sym.FirstFrom(created);
    order.set_price(from != nullptr ? from->open() : sym.bars.back().close());
  }

  // Validation: each failing step rejects; the style adjustment's failure lets the later steps run.
  bool rejected = false;
  const auto reject = [&](int32_t reason, std::string detail) {
    Reject(order, reason, std::move(detail));
    rejected = true;
  };
  const auto text = [](int32_t reason) { return std::string(core::api::OrderRejectReasonText(reason)); };
  [&] {
    if (!sym.known()) return reject(kReasonSymbol, text(kReasonSymbol));
    int32_t adjust_side = order.position_side();
    if (adjust_side == 0) adjust_side = KeySide(order.side(), order.position_effect() == kEffectOpen ? kEffectOpen : 0);
    const Slot* held = FindSlot(d, sym, adjust_side);
    if (Status s = core::base::AdjustOrderWithStyle(order, order.price(), &d.cash(), held ? &held->pos : nullptr,
                                                    sym.instrument.get());
        !s.ok()) {
      reject(kReasonInternal, s.message());
    }
    if (order.side() != kSideBuy && order.side() != kSideSell) {
      return reject(kReasonInternal, "委托方向不正确: side=" + std::to_string(order.side()));
    }
    const int32_t effect = order.position_effect();
    if (effect < kEffectOpen || effect > kEffectCloseYesterday) {
      return reject(kReasonInternal, "开平标志不正确: position_effect=" + std::to_string(effect));
    }
    const int64_t volume = order.volume();
    if (volume <= 0) return reject(kReasonVolume, text(kReasonVolume));
    if (effect == kEffectOpen &&
        ((sym.sec_type == kSecStock && volume % 100 != 0) || (sym.sec_type == kSecOption && volume > 10))) {
      return reject(kReasonVolume, text(kReasonVolume));
    }
    if (order.price() < 0) return reject(kReasonPrice, text(kReasonPrice));
    if (effect != kEffectOpen) {
      const Slot* opposite = FindSlot(d, sym, KeySide(order.side(), effect));
      int64_t avail = 0;
      if (opposite != nullptr) {
        const Position& p = opposite->pos;
        avail = effect == kEffectCloseToday       ? p.volume_today()
                : effect == kEffectCloseYesterday ? p.volume() - p.volume_today()
                                                  : p.volume();
      }
      if (opposite == nullptr || avail < volume) {
        return reject(kReasonNoPosition, text(kReasonNoPosition) + " 可用=" + std::to_string(avail));
      }
      return;
    }
    const double margin = sym.Cost(static_cast<double>(volume), order.price());
    if (margin > d.cash().available()) {
      return reject(kReasonNoCash, Printf3("%.*s 可用=%.3f", text(kReasonNoCash), d.cash().available()));
    }
  }();

  if (rejected) {
    if (order.volume() != 0) {
      char head[96];
      std::snprintf(head, sizeof(head), " 数量=%lld, 价格=%.3f: ", static_cast<long long>(order.volume()),
                    order.price());
      std::string msg;
      msg.append(SideName(order.side())).append("/").append(EffectName(order.position_effect()));
      msg.append(" ").append(order.symbol()).append(head).append(order.ord_rej_reason_detail());
      AppendLog(d, "WARN", std::move(msg), created);
    }
    return Status::Ok();
  }

  // Settlement.
  BeforeFill(d, created, options_.snapshots);
  const BacktestReq& r = d.req();
  Cash& cash = d.cash();
  const int32_t side = order.side();
  const int32_t effect = order.position_effect();
  const int32_t key_side = KeySide(side, effect);
  const int64_t filled = static_cast<int64_t>(std::ceil(static_cast<double>(order.volume()) * r.transaction_ratio()));
  const double price = order.price();
  const double fill_price = side == kSideBuy ? (1 + r.slippage_ratio()) * price : (1 - r.slippage_ratio()) * price;
  const double f = static_cast<double>(filled);
  order.set_status(kStatusFilled);
  order.set_filled_vwap(fill_price);
  order.set_filled_volume(filled);
  order.set_filled_amount(sym.Amount(f, fill_price));

  Slot* slot = FindSlot(d, sym, key_side);
  std::optional<Position> removed;
  if (effect == kEffectOpen) {
    if (slot != nullptr) {
      Position& p = slot->pos;
      p.set_volume(p.volume() + filled);
      p.set_volume_today(p.volume_today() + filled);
      p.set_available(p.volume());
      p.set_available_today(p.volume_today());
      p.set_amount(p.amount() + f * fill_price);
      p.set_vwap(p.volume() != 0 ? p.amount() / static_cast<double>(p.volume()) : fill_price);
      SetCost(d, *slot, sym.Cost(static_cast<double>(p.volume()), p.vwap()));
      Mark(d, *slot);
    } else {
      Position p;
      p.set_account_id(order.account_id());
      p.set_symbol(order.symbol());
      p.set_side(side);
      p.set_volume(filled);
      p.set_volume_today(filled);
      p.set_available(filled);
      p.set_available_today(filled);
      p.set_amount(f * fill_price);
      p.set_vwap(fill_price);
      p.set_cost(sym.Cost(f, fill_price));
      *p.mutable_created_at() = order.created_at();
      slot = &AddSlot(d, key_side, std::move(p), sym);
      Mark(d, *slot);  // as the marking of every position below would
    }
    cash.set_last_pnl(0);
  } else {
    Position& p = slot->pos;
    if (effect == kEffectClose) {
      if (filled < p.volume()) {
        p.set_volume(p.volume() - filled);
        p.set_volume_today(filled < p.volume_today() ? p.volume_today() - filled : 0);
      } else {
        p.set_volume(0);
        p.set_volume_today(0);
      }
    } else if (effect == kEffectCloseToday) {
      const int64_t m = std::min(filled, p.volume_today());
      p.set_volume(p.volume() - m);
      p.set_volume_today(p.volume_today() - m);
    } else {
      p.set_volume(p.volume() - std::min(filled, p.volume() - p.volume_today()));
    }
    p.set_available(p.volume());
    p.set_available_today(p.volume_today());
    p.set_amount(static_cast<double>(p.volume()) * p.vwap());
    SetCost(d, *slot, sym.Cost(static_cast<double>(p.volume()), p.vwap()));
    Mark(d, *slot);
    cash.set_last_pnl(sym.Pnl(f, fill_price, p.vwap(), p.side()));
    if (p.volume() < 1) {
      *p.mutable_updated_at() = order.created_at();
      removed = RemoveSlot(d, *slot);
      slot = nullptr;
    }
  }

  // Costs do not depend on the marking, so one pass after it gives the frozen sum of this step as well.
  MarkAll(d);
  const PositionSums sums = SumPositions(d);
  cash.set_frozen(sums.frozen);
  cash.set_last_trade(sym.Amount(f, fill_price));
  if (order.filled_commission() > 0) {
    cash.set_last_commission(order.filled_commission());
  } else {
    cash.set_last_commission(r.commission_ratio() * cash.last_trade());
    order.set_filled_commission(cash.last_commission());
  }
  cash.set_cum_pnl(cash.cum_pnl() + cash.last_pnl());
  cash.set_cum_commission(cash.cum_commission() + cash.last_commission());
  cash.set_cum_trade(cash.cum_trade() + cash.last_trade());
  cash.set_fpnl(sums.fpnl);
  cash.set_available(sums.futures_fpnl + cash.cum_inout() + cash.cum_pnl() - cash.cum_commission() - cash.frozen());
  cash.set_nav(cash.cum_pnl() + cash.cum_inout() + cash.fpnl() - cash.cum_commission());
  cash.set_pnl(cash.nav() - cash.cum_inout());
  *cash.mutable_updated_at() = order.created_at();
  if (slot != nullptr) {
    *slot->pos.mutable_updated_at() = order.created_at();
    slot->updated = created;
    slot->updated_plain = !HasUnknownFields(order.created_at());
    if (!slot->updated_plain) slot->record = nullptr;
  }

  // The order joins the accepted ones; its day index stays ordered by time.
  d.orders_pb.Append(order);
  const OrderEntry entry{created.sec, created.nsec, effect == kEffectOpen, order.filled_amount(),
                         order.filled_commission()};
  if (d.order_index.empty() || !(created < d.order_index.back().created())) {
    d.order_index.push_back(entry);
  } else {
    const auto at = std::upper_bound(d.order_index.begin(), d.order_index.end(), created,
                                     [](Instant t, const OrderEntry& e) { return t < e.created(); });
    d.order_index.insert(at, entry);
  }
  AfterFill(d, created, options_.snapshots);

  Indicator& ind = d.indicator();
  if (effect == kEffectOpen) {
    ind.set_open_count(ind.open_count() + 1);
  } else {
    ind.set_close_count(ind.close_count() + 1);
    if (cash.last_pnl() > 0) {
      ind.set_win_count(ind.win_count() + 1);
    } else {
      ind.set_lose_count(ind.lose_count() + 1);
    }
    ind.set_win_ratio(static_cast<double>(ind.win_count()) / static_cast<double>(ind.close_count()));
  }
  ind.set_pnl_ratio(cash.pnl() / cash.cum_inout());
  ind.set_risk_ratio(cash.frozen() / cash.nav());

  accepted = true;
  if (touched != nullptr) touched->Add(&sym, key_side, slot, std::move(removed));
  return Status::Ok();
}

Result<PlacedOrder> BT::PlaceOrder(std::string_view backtest_id, Order& order, std::string_view owner) {
  std::unique_lock<std::mutex> lock;
  Result<DataPtr> found = Acquire(backtest_id, owner, lock);
  if (!found.ok()) return found.status();
  Data& d = **found;
  Touched touched;
  touched.Start(++d.touch_stamps);
  bool accepted = false;
  if (Status s = PlaceLocked(d, order, accepted, &touched); !s.ok()) return s;
  PlacedOrder out;
  out.accepted = accepted;
  if (accepted) {
    out.cash = d.cash();
    touched.ForEach([&](const Position& p) { out.position = p; });
    out.indicator = d.indicator();
  }
  return out;
}

Status BT::PlaceAll(std::string_view backtest_id, std::span<Order* const> orders, std::string_view owner,
                   size_t& accepted, const std::function<void(Data&, const Touched&)>& answer) {
  accepted = 0;
  std::unique_lock<std::mutex> lock;
  Result<DataPtr> found = Acquire(backtest_id, owner, lock);
  if (!found.ok()) return found.status();
  Data& d = **found;
  Touched& touched = d.touched;
  touched.Start(++d.touch_stamps);
  for (Order* order : orders) {
    DropUnknownFields(*order);
    bool one = false;
    if (Status s = PlaceLocked(d, *order, one, &touched); !s.ok()) return s;
    accepted += one ? 1 : 0;
  }
  answer(d, touched);
  return Status::Ok();
}

Result<PlacedOrders> BT::PlaceOrdersInPlace(std::string_view backtest_id, std::span<Order* const> orders,
                                            std::string_view owner) {
  PlacedOrders out;
  if (Status s = PlaceOrdersInPlace(backtest_id, orders, out, owner); !s.ok()) return s;
  return out;
}

Status BT::PlaceOrdersInPlace(std::string_view backtest_id, std::span<Order* const> orders, PlacedOrders& out,
                              std::string_view owner) {
  out.Clear();
  if (orders.empty()) return Status::Ok();
  Status s = PlaceAll(backtest_id, orders, owner, out.accepted, [&](Data& d, const Touched& touched) {
    if (out.accepted > 0) out.cash = d.cash();
    out.positions->Reserve(static_cast<int>(touched.entries.size()));
    touched.ForEach([&](const Position& p) { out.Add(p); });
  });
  if (!s.ok()) out.Clear();
  return s;
}

Result<::backtest::api::PlaceOrdersRsp> BT::PlaceOrders(std::string_view backtest_id, std::span<const Order> orders,
                                                        std::string_view owner) {
  google::protobuf::RepeatedPtrField<Order> copies;
  copies.Reserve(static_cast<int>(orders.size()));
  for (const Order& o : orders) *copies.Add() = o;
  return PlaceOrders(backtest_id, copies, owner);
}

Result<::backtest::api::PlaceOrdersRsp> BT::PlaceOrders(std::string_view backtest_id,
                                                        const google::protobuf::RepeatedPtrField<Order>& orders,
                                                        std::string_view owner) {
  ::backtest::api::PlaceOrdersRsp rsp;
  if (orders.empty()) return rsp;
  *rsp.mutable_orders() = orders;
  std::vector<Order*> placed(rsp.mutable_orders()->pointer_begin(), rsp.mutable_orders()->pointer_end());
  size_t accepted = 0;
  Status s = PlaceAll(backtest_id, placed, owner, accepted, [&](Data& d, const Touched& touched) {
    if (accepted > 0) *rsp.mutable_cash() = d.cash();
    rsp.mutable_positions()->Reserve(static_cast<int>(touched.entries.size()));
    touched.ForEach([&](const Position& p) { *rsp.add_positions() = p; });
  });
  if (!s.ok()) return s;
  return rsp;
}

// --- days -------------------------------------------------------------------------------------------------------

namespace {

// Computes the daily points of every weekday from `current` up to `until`; true when at least one was made.
bool WalkDays(Data& d, Instant until, SnapshotMode mode, const Logger& logger) {
  MaterializePending(d);
  bool computed = false;
  const Instant limit = std::min(until, d.walk_limit);
  while (!(d.current > limit)) {
    if (IsWeekday(d.current)) {
      const TransItem* snapshot = SnapshotAt(d, EndOfDay(d.current), mode);
      if (snapshot != nullptr) {
        if (logger.Enabled(LogLevel::kDebug)) {
          std::vector<std::string> positions;
          Position p;
          for (const SnapPosition& sp : snapshot->positions) {
            sp.WriteTo(&p);
            positions.push_back(TextOf(p));
          }
          logger.Debug("trans item", {{"trans.utc", TextOf(ToTimestamp(snapshot->utc))},
                                      {"trans.cash", TextOf(snapshot->cash)},
                                      {"position", std::move(positions)}});
        }
        MakePoint(d, *snapshot);
        Cash& cash = d.cash();
        cash.set_available(Available(d, snapshot->cash));
        cash.set_fpnl(CashFpnl(d));
        computed = true;
      }
    }
    AdvanceDay(d);
  }
  if (!computed) return false;
  Summarise(d);
  // The live cash takes the figures of the last point.
  Cash& cash = d.cash();
  const IndicatorDuration& last = *d.last_point;
  cash.set_pnl(last.pnl());
  cash.set_fpnl(last.fpnl());
  cash.set_nav(last.nav());
  return true;
}

float ProgressAt(const Data& d, Instant at) {
  const double span = SecondsBetween(d.begin, d.end);
  if (!(span > 0)) return at < d.end ? 0.0f : 1.0f;
  return static_cast<float>(SecondsBetween(d.begin, at) / span);
}

}  // namespace

Result<::backtest::api::EODRsp> BT::EOD(std::string_view backtest_id, const google::protobuf::Timestamp& date,
                                        std::string_view exchange, std::string_view owner) {
  ::backtest::api::EODRsp rsp;
  if (Status s = EOD(backtest_id, date, rsp, exchange, owner); !s.ok()) return s;
  return rsp;
}

Status BT::EOD(std::string_view backtest_id, const google::protobuf::Timestamp& date, ::backtest::api::EODRsp& rsp,
               std::string_view /*exchange*/, std::string_view owner) {
  rsp.Clear();
  if (!IsValidTimestamp(date)) return Status::InvalidArgument("EOD date is invalid");
  std::unique_lock<std::mutex> lock;
  Result<DataPtr> found = Acquire(backtest_id, owner, lock);
  if (!found.ok()) return found.status();
  Data& d = **found;
  if (d.fatal) return *d.fatal;
  const Instant at = FromTimestamp(date);
  if (!WalkDays(d, at, options_.snapshots, options_.logger)) return Status::Ok();
  ::backtest::api::Progress* progress = d.res.mutable_progress();
  *progress->mutable_updated_at() = date;
  progress->set_progress(ProgressAt(d, at));
  for (auto& slot : d.slots) {
    slot->pos.set_volume_today(0);
    slot->pos.set_available_today(0);
    *rsp.add_positions() = slot->pos;
  }
  *rsp.mutable_progress() = *progress;
  *rsp.mutable_cash() = d.cash();
  *rsp.mutable_indicator() = d.indicator();
  *rsp.mutable_indicator_duration() = *d.last_point;
  Announce(d);
  return Status::Ok();
}

Result<FinishedBacktest> BT::FinishLocked(Data& d) {
  if (d.fatal) return *d.fatal;
  const auto now = clock_.Now();
  // The end day is computed whatever the clock time of the end and of the backtest's days.
  WalkDays(d, EndOfDay(d.end), options_.snapshots, options_.logger);
  ::backtest::api::Progress* progress = d.res.mutable_progress();
  progress->set_progress(1);
  *progress->mutable_updated_at() = d.req().end_time();
  SetTimestamp(d.res.mutable_updated_at(), InstantOf(now));
  AppendLog(d, "INFO", "End of backtest...", FromTimestamp(d.req().end_time()));
  Announce(d);
  Unregister(d);
  SyncRequestPositions(d);
  FinishedBacktest out;
  out.result = std::move(d.res);
  out.orders = std::move(d.orders_pb);
  out.logs = std::move(d.logs_pb);
  out.indicator_durations = std::move(d.points_pb);
  return out;
}

Result<FinishedBacktest> BT::Finish(std::string_view backtest_id, std::string_view owner) {
  std::unique_lock<std::mutex> lock;
  Result<DataPtr> found = Acquire(backtest_id, owner, lock);
  if (!found.ok()) return found.status();
  return FinishLocked(**found);
}

Result<FinishedBacktest> BT::RunBatch(BacktestReq request, std::string_view owner) {
  google::protobuf::RepeatedPtrField<Order>* orders = request.mutable_orders();
  const auto by_time = [](const Order* a, const Order* b) {
    return FromTimestamp(a->created_at()) < FromTimestamp(b->created_at());
  };
  if (!std::is_sorted(orders->pointer_begin(), orders->pointer_end(), by_time)) {
    std::stable_sort(orders->pointer_begin(), orders->pointer_end(), by_time);
  }
  std::unique_lock<std::mutex> lock;
  Result<DataPtr> created = Create(std::move(request), owner, lock);
  if (!created.ok()) return created.status();
  Data& d = **created;
  Announce(d);
  const int n = d.req().orders_size();
  for (int i = 0; i < n; ++i) {
    bool accepted = false;
    Order* order = d.req().mutable_orders(i);
    DropUnknownFields(*order);
    if (Status s = PlaceLocked(d, *order, accepted, nullptr); !s.ok()) {
      Unregister(d);
      return s;
    }
  }
  Result<FinishedBacktest> finished = FinishLocked(d);
  if (!finished.ok()) Unregister(d);
  return finished;
}

std::optional<BacktestMemory> BT::Memory(std::string_view backtest_id) const {
  DataPtr data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = registry_.find(std::string(backtest_id));
    if (it == registry_.end()) return std::nullopt;
    data = it->second;
  }
  std::lock_guard<std::mutex> lock(data->mu);
  BacktestMemory m;
  m.snapshots = data->trans.size();
  for (const TransItem& t : data->trans) m.snapshot_positions += t.positions.size();
  for (const auto& [symbol, state] : data->symbols) m.bars += state->bars.size();
  m.order_bytes = data->orders_pb.size();
  m.point_bytes = data->points_pb.size();
  return m;
}

}  // namespace yv::backtest
