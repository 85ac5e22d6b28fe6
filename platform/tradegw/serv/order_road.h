// OrderRoad: the trade gateway's road of orders and cancels from a caller to an account's channel: stamping,
// the intake checks, sizing, the T+N and SHFE/INE rules, the checker chains (the gateway's validator first,
// then risk control's), and the ordered hand-over to the account's channel. What it refuses or rejects goes
// out through the report handlers as the channels' reports do.
//
// Admission is atomic per account: a batch is checked, part by part, and each admitted part recorded in the
// account's ledger of working orders (working_orders.h) before the next part is checked, all within the
// account's admission section (gateway_account.h); so the checks of a part see every order admitted before
// it, of the same call or of another, and a delete that has begun admits nothing more.
//
// Threads: every operation runs on its caller's thread and never waits: the channel calls go through the
// CommandHandOver. No account lock is held while a channel or a checker is called; the checkers run within
// the admission section, which is released before anything is published or handed over. Register the
// checkers during start-up, before the first order; thread-safe after that.
#ifndef YV_PLATFORM_TRADEGW_SERV_ORDER_ROAD_H_
#define YV_PLATFORM_TRADEGW_SERV_ORDER_ROAD_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "account.pb.h"
#include "platform/core/api/order_checks.h"
#include "platform/tradegw/serv/command_hand_over.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "platform/tradegw/serv/trading_channel.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

class OrderRoad final : public api::OrderCheckChains {
 public:
  // `held` must outlive the road.
  OrderRoad(HeldAccounts& held, CommandHandOver::Settings hand_over);
  ~OrderRoad() override;
  OrderRoad(const OrderRoad&) = delete;
  OrderRoad& operator=(const OrderRoad&) = delete;

  void RegisterPlaceOrderChecker(api::PlaceOrderChecker checker) override;
  void RegisterCancelOrderChecker(api::CancelOrderChecker checker) override;

  // Places `req` for `user_id`, with `call` forwarded to the channels: every order is stamped (a new client
  // id, its creation time, pending-new) and answered in the request's order; an order of an account the user
  // does not hold, or one the checks refuse at once, is answered with its refusal. No cap on the number of
  // orders (the services check it).
  core::api::Orders Place(std::string_view user_id, ChannelContext call, core::api::Orders req);
  // Cancels the orders of `req` for `user_id`: another user's account is left out as if it did not exist;
  // refusals are published as cancel refusals (exec type 19). No cap on the number.
  void Cancel(std::string_view user_id, ChannelContext call, core::api::Orders req);
  // Cancels every unfinished order of the user's accounts named in `req`.
  void CancelAll(std::string_view user_id, ChannelContext call, const trade::api::CancelAllOrdersReq& req);
  // Places the market orders that close every position of the user's accounts named in `req` (on SHFE
  // today's and earlier volumes apart), each less what the working closes of the position already cover
  // (position_closes.h), built and admitted within the account's admission section: calls at once together
  // never close more than is held. Answers the orders it placed as Place does.
  core::api::Orders CloseAll(std::string_view user_id, ChannelContext call,
                             const trade::api::CloseAllPositionsReq& req);

  // The validator's checks, first in their chains.
  bool ValidateOrder(core::api::Order& order) const;
  api::CancelCheck ValidateCancelOrder(const core::api::Order& order) const;

  // Stops the hand-over, running what it holds. Idempotent.
  void Stop();

 private:
  // Cancels for `user_id`, each account's batch handed over with `call`.
  void CancelFor(std::string_view user_id, const std::shared_ptr<const ChannelContext>& call, core::api::Orders req);
  // What the answer of one order of a batch says when the road refused or rejected it at once.
  struct BatchRefusal {
    size_t order = 0;  // the order's place in the batch
    int32_t status = 0;
    int32_t reason = 0;
    std::string detail;
  };
  // An account whose admission section the caller holds already, with the lock that holds it.
  struct Admitting {
    AccountPtr account;
    std::unique_lock<std::mutex> section;
  };
  // Place, where the orders of `held`'s account (when given) are checked within the section it holds.
  core::api::Orders PlaceIn(std::string_view user_id, ChannelContext call, core::api::Orders req, Admitting* held);
  // The order road of one account's batch, its checks within the account's admission section (`section`:
  // held already, or taken here), released before the statuses are published; answers the refusals made at
  // once (none for a batch that went to the channel whole).
  std::vector<BatchRefusal> PlaceBatch(const AccountPtr& account, std::unique_lock<std::mutex> section,
                                       std::vector<core::api::Order> batch,
                                       const std::shared_ptr<const ChannelContext>& ctx);
  // Hands the batch to the account's lane. The refusal's text when the channel refused it on this thread
  // or the lane is full (the batch is then rejected or refused through the report handlers).
  std::optional<std::string> HandOver(const AccountPtr& account, Command::Kind kind, CommandBatch batch,
                                      std::shared_ptr<const ChannelContext> ctx);
  void OnCommandOutcome(Command& command, const Status& result);
  void RejectBatch(core::api::Orders& batch, const std::string& detail);
  void RefuseCancels(const core::api::Orders& batch, const std::string& detail);

  HeldAccounts& held_;
  GatewayAccounts& accounts_;
  ReportHandlers& reports_;
  const Logger logger_;
  std::vector<api::PlaceOrderChecker> place_checkers_;    // written only at start-up
  std::vector<api::CancelOrderChecker> cancel_checkers_;  // written only at start-up
  std::atomic<uint64_t> batch_seq_{0};

  // Declared last: stopped first, while everything it uses still exists.
  CommandHandOver hand_over_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ORDER_ROAD_H_
