// The screening of an algorithmic order before the trade gateway hands it to its account's channel, in this
// order:
//  - the intake checks (order_intake.h), with the instrument's price tick where the order type needs a
//    price (limit, stop): a refused order is answered with its refusal only, neither published nor
//    forwarded;
//  - the style: the channels carry only volume-style algorithmic orders; another style is rejected with
//    reason 17 and "[YVTERM] " + the reason's text, to be published and answered;
//  - a close (of any kind) of an instrument that settles T+1 or later becomes a close of yesterday's
//    positions: no position of such an instrument is today's.
// A pure function over the order and the instrument look-up; no I/O; thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_ALGO_SCREENING_H_
#define YV_PLATFORM_TRADEGW_SERV_ALGO_SCREENING_H_

#include <cstdint>

#include "account.pb.h"
#include "platform/core/base/market_lookup.h"

namespace yv::tradegw {

// What becomes of a screened algorithmic order.
enum class AlgoVerdict {
  kForward,   // to the account's channel
  kRefused,   // refused by the intake checks: answered only
  kRejected,  // of a style the channels do not carry: rejected, published and answered
};

struct ScreenedAlgoOrder {
  core::api::AlgoOrder order;  // as screened: cleaned, refused or rejected, its effect rewritten
  AlgoVerdict verdict = AlgoVerdict::kForward;
};

// Screens `order` for an account whose channel carries volumes up to `max_volume`; `instruments` (may be
// empty: nothing known) gives the price tick and the settlement days.
ScreenedAlgoOrder ScreenAlgoOrder(core::api::AlgoOrder order, int64_t max_volume,
                                  const core::base::InstrumentLookup& instruments);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ALGO_SCREENING_H_
