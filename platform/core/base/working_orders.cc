/*
 * Tracks, per position key and leg, the order volume that has not reached the held position.
 * Orders are entries under their client order id; each change to an entry's volumes goes through
 * Update, which adds the difference in its count to the leg totals, so Opening and Closing sum two
 * numbers instead of walking the orders. Volume from trades that did not move the position sits
 * apart in awaiting until OnPositionReport clears it. One mutex covers both maps: the public
 * methods take it, and Add and Update rely on it being held.
 */
#include "platform/core/base/working_orders.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "platform/core/base/trade_util.h"

namespace core::base {

namespace {

// Volumes come from outside (channel reports): each is held within this bound, so no sum of them overflows.
constexpr int64_t kMaxVolume = int64_t{1} << 40;

int64_t Bounded(int64_t volume) { return std::clamp<int64_t>(volume, 0, kMaxVolume); }

}  // namespace

bool IsFinalOrderStatus(int32_t status) {
  return status == core::api::OrderStatus_Filled || status == core::api::OrderStatus_Canceled ||
         status == core::api::OrderStatus_Rejected || status == core::api::OrderStatus_Expired;
}

// A live order counts the larger of its volume and its fills, a final one its fills alone, each
// less what is held. With volume 5, filled 3 and traded 2, that is 3 while live and 1 once
// canceled. The floor at zero covers trades that add up to more than the order.
int64_t WorkingOrders::Entry::Counted() const {
  const int64_t base = final ? filled : std::max(volume, filled);
  return std::max<int64_t>(0, base - Held());
}

bool WorkingOrders::Legs::Empty() const {
  return std::all_of(counted.begin(), counted.end(), [](int64_t v) { return v == 0; }) &&
         std::all_of(awaiting.begin(), awaiting.end(), [](int64_t v) { return v == 0; }) && unheld.empty();
}

WorkingOrders::Leg WorkingOrders::LegOf(int32_t position_effect) {
  switch (position_effect) {
    case core::api::PositionEffect_Open:
      return kOpen;
    case core::api::PositionEffect_Close:
      return kClose;
    case core::api::PositionEffect_CloseToday:
      return kCloseToday;
    case core::api::PositionEffect_CloseYesterday:
      return kCloseYesterday;
    // kNoLeg equals kLegs, one past the end of the leg arrays, so it must be tested for before
    // indexing.
    default:
      return kNoLeg;
  }
}

// Overwriting an entry here does not correct the leg totals, so an existing one must have been
// brought to a count of zero first.
WorkingOrders::Entries::iterator WorkingOrders::Add(const std::string& id, const core::api::Order& order) {
  Entry entry;
  entry.key = PositionKey(order.symbol(), MapSide(order.side(), order.position_effect()));
  entry.leg = LegOf(order.position_effect());
  entry.created = order.created_at().seconds();
  return entries_.insert_or_assign(id, std::move(entry)).first;
}

// The change must leave key and leg alone, since the difference is booked on one leg. The iterator
// may be invalid afterwards.
template <typename ChangeFn>
int64_t WorkingOrders::Update(Entries::iterator it, ChangeFn&& change) {
  Entry& entry = it->second;
  const int64_t before = entry.Counted();
  change(entry);
  const int64_t after = entry.Counted();
  const bool done = entry.Done();
  if (entry.leg != kNoLeg) {
    auto legs = legs_.find(std::string_view(entry.key));
    if (legs == legs_.end()) legs = legs_.emplace(entry.key, Legs()).first;
    legs->second.counted[entry.leg] += after - before;
    if (!done && entry.filled > entry.Held()) {
      legs->second.unheld.insert(it->first);
    } else {
      legs->second.unheld.erase(it->first);
    }
    if (legs->second.Empty()) legs_.erase(legs);
  }
  // Erased last, because the code above still reads the entry's key and id.
  if (done) entries_.erase(it);
  return before - after;
}

void WorkingOrders::Admit(const core::api::Order& order) {
  if (order.cl_ord_id().empty()) return;
  std::lock_guard lock(mu_);
  auto it = entries_.find(order.cl_ord_id());
  // Admitted again under the same id: what it counted before goes first.
  if (it != entries_.end()) Update(it, [](Entry& entry) { entry = Entry{.key = entry.key, .leg = entry.leg}; });
  // The reset entry is not final, so Update kept it; Add now replaces it with the new order's key
  // and leg, which may differ.
  it = Add(order.cl_ord_id(), order);
  Update(it, [&order](Entry& entry) { entry.volume = Bounded(order.volume()); });
}

void WorkingOrders::OnOrder(const core::api::Order& order) {
  if (order.cl_ord_id().empty()) return;
  const bool final = IsFinalOrderStatus(order.status());
  std::lock_guard lock(mu_);
  auto it = entries_.find(order.cl_ord_id());
  if (it == entries_.end()) {
    if (final) return;
    // First seen through a report (an order of the day read back, or placed elsewhere): what it filled before
    // is in the position the channel reports.
    Update(Add(order.cl_ord_id(), order), [&order](Entry& entry) {
      entry.volume = Bounded(order.volume());
      entry.filled = Bounded(order.filled_volume());
      entry.assumed = entry.filled;
    });
    return;
  }
  Update(it, [&order, final](Entry& entry) {
    // A record without a volume keeps the one already known.
    if (order.volume() > 0) entry.volume = Bounded(order.volume());
    // Fills only grow, so a late record with a smaller filled volume takes nothing back.
    entry.filled = std::max(entry.filled, Bounded(order.filled_volume()));
    entry.final = final;
  });
}

void WorkingOrders::OnTrade(const core::api::ExecRpt& trade, bool moved) {
  if (trade.exec_type() != core::api::ExecType_Trade) return;
  const int64_t volume = Bounded(trade.volume());
  if (volume == 0) return;
  std::lock_guard lock(mu_);
  // An order the ledger does not hold is one whose fills are held already (or one it never knew of).
  auto it = entries_.find(trade.cl_ord_id());
  if (it == entries_.end()) return;
  // Copied because Update may erase the entry.
  std::string key = it->second.key;
  const Leg leg = it->second.leg;
  // Can be less than the trade's volume: for an order first seen with 3 filled, a trade of 3
  // leaves Held at 3 and takes nothing off.
  const int64_t off = Update(it, [volume](Entry& entry) { entry.traded = Bounded(entry.traded + volume); });
  // Not in the position yet: counted on its leg until the position's next report.
  if (moved || leg == kNoLeg || off == 0) return;
  // Looked up after Update, which may have erased the record when this order was the last thing in
  // it.
  auto legs = legs_.find(std::string_view(key));
  if (legs == legs_.end()) legs = legs_.emplace(std::move(key), Legs()).first;
  legs->second.awaiting[leg] = Bounded(legs->second.awaiting[leg] + off);
}

void WorkingOrders::OnPositionReport(std::string_view key) {
  std::lock_guard lock(mu_);
  auto legs = legs_.find(key);
  if (legs == legs_.end()) return;
  legs->second.awaiting.fill(0);
  // A copy, since each Update below removes its id from the set and may erase the whole record.
  const std::vector<std::string> unheld(legs->second.unheld.begin(), legs->second.unheld.end());
  if (legs->second.Empty()) legs_.erase(legs);
  for (const std::string& id : unheld) {
    if (auto it = entries_.find(id); it != entries_.end()) {
      // With volume 5 and 2 filled, the count falls from 5 to 3, and the trade of 2 arriving later
      // leaves Held at 2.
      Update(it, [](Entry& entry) { entry.assumed = std::max(entry.assumed, entry.filled); });
    }
  }
}

int64_t WorkingOrders::Opening(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = legs_.find(key);
  if (it == legs_.end()) return 0;
  return it->second.counted[kOpen] + it->second.awaiting[kOpen];
}

WorkingCloses WorkingOrders::Closing(std::string_view key) const {
  std::lock_guard lock(mu_);
  auto it = legs_.find(key);
  if (it == legs_.end()) return {};
  const Legs& legs = it->second;
  return {.close = legs.counted[kClose] + legs.awaiting[kClose],
          .today = legs.counted[kCloseToday] + legs.awaiting[kCloseToday],
          .yesterday = legs.counted[kCloseYesterday] + legs.awaiting[kCloseYesterday]};
}

size_t WorkingOrders::WorkingCount(int64_t created_since) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [created_since](const auto& entry) {
    return !entry.second.final && entry.second.created >= created_since;
  }));
}

size_t WorkingOrders::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace core::base
