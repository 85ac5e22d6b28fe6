/*
 * Passes an order through the intake check, the style check and the rewrite of a close, returning
 * at the first check that stops it. The order is taken by value, changed in place and moved into
 * the answer, so the outcome is read from the returned order and its verdict.
 */
#include "platform/tradegw/serv/algo_screening.h"

#include <memory>
#include <string>
#include <utility>

#include "platform/core/api/reject_reason.h"
#include "platform/tradegw/serv/order_intake.h"

namespace yv::tradegw {

ScreenedAlgoOrder ScreenAlgoOrder(core::api::AlgoOrder order, int64_t max_volume,
                                  const core::base::InstrumentLookup& instruments) {
  // One look-up serves the price tick and the settlement days.
  const auto found = instruments ? instruments(order.symbol()) : nullptr;
  const bool priced =
      order.order_type() == core::api::OrderType_Limit || order.order_type() == core::api::OrderType_Stop;
  // Stays 0 for other order types and unknown instruments; a limit price of 0.005 then meets no
  // tick.
  const double tick = priced && found && found->has_info() ? found->info().price_tick() : 0;
  if (auto refused = CheckOrderIntake(order, max_volume, tick)) {
    ApplyRefusal(*refused, order);
    return {std::move(order), AlgoVerdict::kRefused};
  }
  if (order.order_style() != core::api::OrderStyle_Volume) {
    order.set_status(core::api::OrderStatus_Rejected);
    order.set_ord_rej_reason(core::api::OrderRejectReason_OrderStyleNotSupported);
    order.set_ord_rej_reason_detail(
        std::string(kRefusalPrefix) +
        std::string(core::api::OrderRejectReasonText(core::api::OrderRejectReason_OrderStyleNotSupported)));
    return {std::move(order), AlgoVerdict::kRejected};
  }
  const int32_t effect = order.position_effect();
  if (effect == core::api::PositionEffect_Close || effect == core::api::PositionEffect_CloseToday ||
      effect == core::api::PositionEffect_CloseYesterday) {
    // Reached by forwarded orders alone. trade_n 1 turns CloseToday into CloseYesterday; 0 or an
    // unknown instrument leaves the effect as sent.
    if (found && found->has_info() && found->info().trade_n() >= 1) {
      order.set_position_effect(core::api::PositionEffect_CloseYesterday);
    }
  }
  return {std::move(order), AlgoVerdict::kForward};
}

}  // namespace yv::tradegw
