// The split of a close order on the exchanges that tell today's positions from older ones (SHFE, INE) into
// a close-today part and a close-yesterday part.
//
// Stateless and thread-safe; the new parts get their client order ids from the process's time-based UUID
// generator.
#ifndef YV_PLATFORM_CORE_BASE_ORDER_SPLIT_H_
#define YV_PLATFORM_CORE_BASE_ORDER_SPLIT_H_

#include <vector>

#include "account.pb.h"

namespace core::base {

// The orders to place for `order`, the given order (as changed here) always first.
//
// Only a close (position effect 2) of a symbol that begins with "SHFE" or "INE" against a `position` with a
// volume above 0 is split; anything else comes back alone and unchanged, and so does a close of a volume of
// 0 or below. Of the position, T = volume_today (taken within 0..volume) can be closed today and the rest,
// Y, as yesterday's. A close of V:
//   - V <= T: the order becomes a close today (effect 3);
//   - V > T, Y > 0: the order becomes a close yesterday (effect 4) of min(V - T, Y), followed by a copy
//     (every field, a new cl_ord_id) closing T today;
//   - V > T, Y = 0: the order becomes a close today of T;
//   - T = 0: the order becomes a close yesterday of min(V, Y).
// So the parts never close more than is held and together close min(V, held volume).
// `position` may be null.
std::vector<core::api::Order> SplitOrderIfNecessary(core::api::Order order, const core::api::Position* position);

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_ORDER_SPLIT_H_
