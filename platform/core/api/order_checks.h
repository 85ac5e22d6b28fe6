// The trade gateway's two checker chains, as other subsystems see them: risk control appends its checks
// behind the gateway's own validator (start-up wires it), and every order part about to be routed and every
// cancel request passes them in registration order.
//
// A place-order checker takes the order (sized, split and with its position side set) and answers true to
// let it pass; a refusal writes status, reason and detail into the order it was given (the gateway then
// prefixes the detail with "[YVTERM] " and publishes the order). A cancel checker takes the order of the
// cancel request and answers whether the cancel may pass, the refusal report (an execution report of type
// cancel-rejected, only on refusal) and the order to route.
//
// Checkers are called without the gateway's account locks held, possibly from several threads at once (one
// call per order or cancel, inline on the caller's thread): they must be thread-safe and must not block. The
// place-order checkers of one account run one batch at a time, within the account's admission section, and
// see every order admitted before (the account's WorkingOrders): they must not place orders themselves.
#ifndef YV_PLATFORM_CORE_API_ORDER_CHECKS_H_
#define YV_PLATFORM_CORE_API_ORDER_CHECKS_H_

#include <functional>

#include "account.pb.h"

namespace yv::api {

using PlaceOrderChecker = std::function<bool(core::api::Order& order)>;

struct CancelCheck {
  bool admit = true;
  core::api::ExecRpt refusal;  // set only when !admit
  core::api::Order order;      // the order whose account the cancel is routed by
};
using CancelOrderChecker = std::function<CancelCheck(const core::api::Order& order)>;

class OrderCheckChains {
 public:
  virtual ~OrderCheckChains() = default;
  // Appends a checker behind those registered before. Only during start-up, before orders flow.
  virtual void RegisterPlaceOrderChecker(PlaceOrderChecker checker) = 0;
  virtual void RegisterCancelOrderChecker(CancelOrderChecker checker) = 0;
};

}  // namespace yv::api

#endif  // YV_PLATFORM_CORE_API_ORDER_CHECKS_H_
