// The checks every order of a placement passes before the trade gateway stores, publishes or forwards
// anything of it. Pure functions over the order and what the caller looked up; thread-safe.
//
// An order is refused (answered with status 8, a reason and "[YVTERM] " + the reason's text + ": " + what
// was wrong) when
//  - an enumerated field (side, position effect, position side, order type, duration, qualifier, style)
//    holds a number its enumeration does not define, or the side is neither buy nor sell (an unknown side
//    would go out as a buy): reason 14 (17 for the style);
//  - the price its type needs (limit: `price`; stop: `stop_price`) is not finite or not above zero, or, when
//    the instrument's price tick is known, lies below one tick or beyond 2^53 ticks (no tick grid holds it):
//    reason 8;
//  - it is a volume-style order whose volume is below 1 or above what the account's channel carries, or a
//    number its style sizes the volume from (value, percent, target value or percent) is not finite:
//    reason 7.
// A number the order does not use and that is not finite is set to 0: nothing non-finite is stored or
// published.
#ifndef YV_PLATFORM_TRADEGW_SERV_ORDER_INTAKE_H_
#define YV_PLATFORM_TRADEGW_SERV_ORDER_INTAKE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "account.pb.h"

namespace yv::tradegw {

// Opens the detail of every refusal the gateway makes itself before an order reaches a channel.
inline constexpr std::string_view kRefusalPrefix = "[YVTERM] ";

struct IntakeRefusal {
  int32_t reason = 0;
  std::string detail;  // with the "[YVTERM] " prefix
};

// Checks (and cleans) `order`. `max_volume` is the largest volume the account's channel carries; `tick` the
// instrument's price tick (0 or less: unknown).
std::optional<IntakeRefusal> CheckOrderIntake(core::api::Order& order, int64_t max_volume, double tick);
std::optional<IntakeRefusal> CheckOrderIntake(core::api::AlgoOrder& order, int64_t max_volume, double tick);

// Writes the refusal into the order: status 8, the reason and the detail.
void ApplyRefusal(const IntakeRefusal& refusal, core::api::Order& order);
void ApplyRefusal(const IntakeRefusal& refusal, core::api::AlgoOrder& order);

// The refusal of a volume that sizing computed beyond what the channel carries (reason 7); nullopt when it
// fits.
std::optional<IntakeRefusal> CheckSizedVolume(int64_t volume, int64_t max_volume);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ORDER_INTAKE_H_
