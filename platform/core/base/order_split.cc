/*
 * Turns a close order for an SHFE or INE symbol into one or two orders that say whether they close
 * today's or yesterday's holding. The position's volume and volume_today give the two parts, and
 * today's is used up first. Other orders pass through as they came.
 */
#include "platform/core/base/order_split.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/core/base/time_uuid.h"

namespace core::base {
namespace {

bool SplitsCloses(std::string_view symbol) { return symbol.starts_with("SHFE") || symbol.starts_with("INE"); }

}  // namespace

std::vector<core::api::Order> SplitOrderIfNecessary(core::api::Order order, const core::api::Position* position) {
  std::vector<core::api::Order> parts;
  parts.reserve(2);
  if (order.position_effect() != core::api::PositionEffect_Close || !SplitsCloses(order.symbol()) ||
      position == nullptr || position->volume() <= 0 || order.volume() <= 0) {
    parts.push_back(std::move(order));
    return parts;
  }
  const int64_t held = position->volume();
  // Kept within 0 and held, so that yesterday's part cannot come out negative or larger than the
  // holding.
  const int64_t today = std::clamp<int64_t>(position->volume_today(), 0, held);
  const int64_t yesterday = held - today;
  const int64_t wanted = order.volume();

  if (today >= 1 && wanted <= today) {
    order.set_position_effect(core::api::PositionEffect_CloseToday);
    parts.push_back(std::move(order));
    return parts;
  }
  if (today >= 1 && yesterday == 0) {
    // Everything held was opened today: close all of it today, nothing more.
    order.set_volume(today);
    order.set_position_effect(core::api::PositionEffect_CloseToday);
    parts.push_back(std::move(order));
    return parts;
  }
  // yesterday > 0 here: the given order closes yesterday's part, a copy of it closes today's part.
  const int64_t rest = std::min(wanted - today, yesterday);
  // With 10 held, 4 of them today's, an order for 8 becomes 4 and 4; an order for 15 becomes 6 and
  // 4, and the excess 5 is dropped.
  if (today >= 1) {
    core::api::Order extra = order;
    // The parts are separate orders, so the copy needs its own id.
    extra.set_cl_ord_id(NewTimeUuid());
    extra.set_volume(today);
    extra.set_position_effect(core::api::PositionEffect_CloseToday);
    order.set_volume(rest);
    order.set_position_effect(core::api::PositionEffect_CloseYesterday);
    parts.push_back(std::move(order));
    parts.push_back(std::move(extra));
  } else {
    order.set_volume(rest);
    order.set_position_effect(core::api::PositionEffect_CloseYesterday);
    parts.push_back(std::move(order));
  }
  return parts;
}

}  // namespace core::base
