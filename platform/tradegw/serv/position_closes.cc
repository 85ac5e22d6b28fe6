/*
 * Turns one position and the volumes of its working closes into zero, one or two market orders.
 * PositionCloses splits the symbol to pick the exchange's rule, nets the held volume against the
 * covered volume, caps the result by what is available, and has CloseOrder build an order for each
 * remainder above zero. Nothing is stored or sent here; the caller gets the orders back.
 */
#include "platform/tradegw/serv/position_closes.h"

#include <algorithm>

#include "platform/core/base/time_uuid.h"
#include "platform/core/base/trade_util.h"

namespace yv::tradegw {

namespace {

int64_t AtLeastZero(int64_t v) { return std::max<int64_t>(v, 0); }

core::api::Order CloseOrder(const core::api::Position& position, int32_t effect, int64_t volume) {
  core::api::Order order;
  order.set_cl_ord_id(core::base::NewTimeUuid());
  order.set_symbol(position.symbol());
  order.set_account_id(position.account_id());
  order.set_account_name(position.account_name());
  order.set_order_style(core::api::OrderStyle_Volume);
  order.set_position_effect(effect);
  // Closing trades against the holding: a long is sold, a short bought back. Any other position
  // side still yields an order, with side Unknown.
  order.set_side(position.side() == core::api::PositionSide_Long    ? core::api::OrderSide_Sell
                 : position.side() == core::api::PositionSide_Short ? core::api::OrderSide_Buy
                                                                    : core::api::OrderSide_Unknown);
  order.set_order_type(core::api::OrderType_Market);
  order.set_price(0);
  order.set_volume(volume);
  return order;
}

}  // namespace

std::vector<core::api::Order> PositionCloses(const core::api::Position& position,
                                             const core::base::WorkingCloses& covered, int32_t trade_n) {
  std::vector<core::api::Order> orders;
  const core::base::SymbolParts parts = core::base::SplitSymbol(position.symbol());
  if (!parts.ok) return orders;
  if (parts.exchange != "SHFE") {
    const int64_t volume = std::min(position.available(), position.volume() - covered.all());
    const int32_t effect = trade_n > 0 ? core::api::PositionEffect_CloseYesterday : core::api::PositionEffect_Close;
    if (volume > 0) orders.push_back(CloseOrder(position, effect, volume));
    return orders;
  }
  // What each part holds that no working close of it covers; a plain close takes the earlier part first.
  int64_t earlier = position.volume() - position.volume_today() - covered.yesterday;
  int64_t today = position.volume_today() - covered.today;
  // AtLeastZero keeps the upper bound from falling below the lower one, which std::clamp does not
  // allow; earlier is negative when close-yesterday orders exceed the earlier volume.
  const int64_t plain_on_earlier = std::clamp<int64_t>(covered.close, 0, AtLeastZero(earlier));
  earlier -= plain_on_earlier;
  // Plain closes beyond the earlier part count against today's. With volume 10, 4 of it today, and
  // plain closes of 8, earlier goes from 6 to 0 and today from 4 to 2.
  today -= covered.close - plain_on_earlier;
  const int64_t yesterday_volume = std::min(position.available() - position.available_today(), earlier);
  const int64_t today_volume = std::min(position.available_today(), today);
  // Either remainder may be negative when over-covered, so only positive ones become orders.
  if (yesterday_volume > 0) {
    orders.push_back(CloseOrder(position, core::api::PositionEffect_CloseYesterday, yesterday_volume));
  }
  if (today_volume > 0) orders.push_back(CloseOrder(position, core::api::PositionEffect_CloseToday, today_volume));
  return orders;
}

}  // namespace yv::tradegw
