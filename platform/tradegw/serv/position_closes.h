// The close orders of close-all for one position: market orders (volume style, price 0) that close what the
// position holds less what the account's working closes of it already cover, so that close-all calls made
// one after another or at once never close more than is held.
//
// Where the exchange keeps today's and earlier positions apart (SHFE) the earlier part is closed by a
// close-yesterday order and today's by a close-today order, each netted against the working closes of its own
// part; a plain close there closes the earlier part first. Elsewhere one close order covers the whole
// position (close-yesterday where the market settles T+N). Each part is also bounded by what the position
// reports available.
//
// A pure function of its arguments; thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_POSITION_CLOSES_H_
#define YV_PLATFORM_TRADEGW_SERV_POSITION_CLOSES_H_

#include <cstdint>
#include <vector>

#include "account.pb.h"
#include "platform/core/base/working_orders.h"

namespace yv::tradegw {

// The orders, each with a new cl_ord_id and a volume above 0 (none when working closes cover the position, or
// its symbol does not split into exchange and code). `trade_n`: the instrument's settlement lag (0 when
// unknown).
std::vector<core::api::Order> PositionCloses(const core::api::Position& position,
                                             const core::base::WorkingCloses& covered, int32_t trade_n);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_POSITION_CLOSES_H_
