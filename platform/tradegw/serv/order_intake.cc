/*
 * Judges a single order and describes what is wrong with it, without shared state. Both
 * CheckOrderIntake overloads run the template Check, which goes from enumerated fields to prices
 * to volume and sizing numbers, and returns at the first failure. It also changes its argument:
 * non-finite numbers the order does not use become 0 on the way. The status is left alone until
 * the caller hands the refusal to ApplyRefusal. CheckSizedVolume applies the same upper limit to
 * volumes that are computed only after these checks.
 */
#include "platform/tradegw/serv/order_intake.h"

#include <charconv>
#include <cmath>

#include "platform/core/api/reject_reason.h"

namespace yv::tradegw {
namespace {

// Beyond this many ticks the doubles next to a price lie farther apart than a tick: no grid holds it.
constexpr double kMaxTicks = 9007199254740992.0;  // 2^53

// The shortest text that reads back as the same double, so 0.2 prints as "0.2". That form fits
// easily in 64 characters, so the conversion cannot run out of room.
std::string Number(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), v);
  return std::string(buf, end);
}

// Builds the whole client-facing detail in one place; `what` carries the field and its value, such
// as "price=NaN".
IntakeRefusal Refuse(int32_t reason, const std::string& what) {
  return IntakeRefusal{
      reason, std::string(kRefusalPrefix) + std::string(core::api::OrderRejectReasonText(reason)) + ": " + what};
}

// A template because the two record types offer the same accessors. The style is validated before
// the volume section, which branches on it.
template <typename Record>
std::optional<IntakeRefusal> Check(Record& o, int64_t max_volume, double tick) {
  using core::api::OrderDuration_IsValid;
  using core::api::OrderQualifier_IsValid;
  using core::api::OrderSide_Buy;
  using core::api::OrderSide_Sell;
  using core::api::OrderStyle_IsValid;
  using core::api::OrderType_IsValid;
  using core::api::PositionEffect_IsValid;
  using core::api::PositionSide_IsValid;
  const auto enumerated = [](const char* name, int32_t value) { return std::string(name) + "=" + std::to_string(value); };
  if (o.side() != OrderSide_Buy && o.side() != OrderSide_Sell) {
    return Refuse(core::api::OrderRejectReason_OrderTypeNotSupported, enumerated("side", o.side()));
  }
  if (!PositionEffect_IsValid(o.position_effect())) {
    return Refuse(core::api::OrderRejectReason_OrderTypeNotSupported,
                  enumerated("position_effect", o.position_effect()));
  }
  if (!PositionSide_IsValid(o.position_side())) {
    return Refuse(core::api::OrderRejectReason_OrderTypeNotSupported, enumerated("position_side", o.position_side()));
  }
  if (!OrderType_IsValid(o.order_type())) {
    return Refuse(core::api::OrderRejectReason_OrderTypeNotSupported, enumerated("order_type", o.order_type()));
  }
  if (!OrderDuration_IsValid(o.order_duration())) {
    return Refuse(core::api::OrderRejectReason_OrderTypeNotSupported, enumerated("order_duration", o.order_duration()));
  }
  if (!OrderQualifier_IsValid(o.order_qualifier())) {
    return Refuse(core::api::OrderRejectReason_OrderTypeNotSupported,
                  enumerated("order_qualifier", o.order_qualifier()));
  }
  if (!OrderStyle_IsValid(o.order_style())) {
    return Refuse(core::api::OrderRejectReason_OrderStyleNotSupported, enumerated("order_style", o.order_style()));
  }

  // The price the type needs; the other one is ignored (and never kept when it is not a number).
  const auto needed_price = [tick](const char* name, double price) -> std::optional<IntakeRefusal> {
    // The finiteness test has to be there: NaN <= 0 is false, so a NaN price would otherwise pass.
    if (!std::isfinite(price) || price <= 0)
      return Refuse(core::api::OrderRejectReason_IllegalPrice, std::string(name) + "=" + Number(price));
    // A tick of 0 or less skips this test. With a tick of 0.2 a price of 0.1 is refused, while 0.3
    // passes: being a multiple of the tick is not required here.
    if (tick > 0 && (price < tick || price / tick > kMaxTicks)) {
      return Refuse(core::api::OrderRejectReason_IllegalPrice,
                    std::string(name) + "=" + Number(price) + " (price tick " + Number(tick) + ")");
    }
    return std::nullopt;
  };
  if (o.order_type() == core::api::OrderType_Limit) {
    if (auto refused = needed_price("price", o.price())) return refused;
  } else if (!std::isfinite(o.price())) {
    // This branch takes stop orders too, so their non-finite limit price is already 0 when the
    // stop checks run.
    o.set_price(0);
  }
  if (o.order_type() == core::api::OrderType_Stop) {
    if (auto refused = needed_price("stop_price", o.stop_price())) return refused;
    // A price of 0 is accepted on a stop order; a negative one is not.
    if (!std::isfinite(o.price()) || o.price() < 0)
      return Refuse(core::api::OrderRejectReason_IllegalPrice, "price=" + Number(o.price()));
  } else if (!std::isfinite(o.stop_price())) {
    o.set_stop_price(0);
  }

  // Other styles get their volume from sizing later, so whatever volume they carry now is not
  // judged.
  if (o.order_style() == core::api::OrderStyle_Volume && (o.volume() < 1 || o.volume() > max_volume)) {
    std::string what = "volume=" + std::to_string(o.volume());
    // The limit is named only when it was exceeded: with a maximum of 500, 600 gives "volume=600
    // (at most 500)" and 0 gives just "volume=0".
    if (o.volume() > max_volume) what += " (at most " + std::to_string(max_volume) + ")";
    return Refuse(core::api::OrderRejectReason_IllegalVolume, what);
  }
  // The numbers a style sizes the volume from must be numbers; the others are ignored.
  struct Sized {
    const char* name;
    double value;
    // True when the order's style sizes from this number; a non-finite value then refuses the
    // order instead of being zeroed.
    bool used;
    void (Record::*set)(double);
  };
  const int32_t style = o.order_style();
  // One row at most is used, and none for the volume style. The filled_ rows are never used, so
  // they can only be zeroed.
  const Sized sized[] = {
      {"value", o.value(), style == core::api::OrderStyle_Value, &Record::set_value},
      {"percent", o.percent(), style == core::api::OrderStyle_Percent, &Record::set_percent},
      {"target_value", o.target_value(), style == core::api::OrderStyle_TargetValue, &Record::set_target_value},
      {"target_percent", o.target_percent(), style == core::api::OrderStyle_TargetPercent, &Record::set_target_percent},
      {"filled_vwap", o.filled_vwap(), false, &Record::set_filled_vwap},
      {"filled_amount", o.filled_amount(), false, &Record::set_filled_amount},
      {"filled_commission", o.filled_commission(), false, &Record::set_filled_commission},
  };
  for (const Sized& s : sized) {
    // Example: with the percent style, a NaN `value` is set to 0 and the loop goes on, while a NaN
    // `percent` refuses the order. Rows before the refused one have been cleaned by then.
    if (std::isfinite(s.value)) continue;
    if (s.used) return Refuse(core::api::OrderRejectReason_IllegalVolume, std::string(s.name) + "=" + Number(s.value));
    (o.*s.set)(0);
  }
  return std::nullopt;
}

template <typename Record>
void Apply(const IntakeRefusal& refusal, Record& order) {
  order.set_status(core::api::OrderStatus_Rejected);
  order.set_ord_rej_reason(refusal.reason);
  order.set_ord_rej_reason_detail(refusal.detail);
}

}  // namespace

std::optional<IntakeRefusal> CheckOrderIntake(core::api::Order& order, int64_t max_volume, double tick) {
  return Check(order, max_volume, tick);
}

std::optional<IntakeRefusal> CheckOrderIntake(core::api::AlgoOrder& order, int64_t max_volume, double tick) {
  return Check(order, max_volume, tick);
}

void ApplyRefusal(const IntakeRefusal& refusal, core::api::Order& order) { Apply(refusal, order); }
void ApplyRefusal(const IntakeRefusal& refusal, core::api::AlgoOrder& order) { Apply(refusal, order); }

// Tests the upper end only; a volume of 0 or less passes and has to be dealt with by the caller.
std::optional<IntakeRefusal> CheckSizedVolume(int64_t volume, int64_t max_volume) {
  if (volume <= max_volume) return std::nullopt;
  return Refuse(core::api::OrderRejectReason_IllegalVolume,
                "volume=" + std::to_string(volume) + " (at most " + std::to_string(max_volume) + ")");
}

}  // namespace yv::tradegw
