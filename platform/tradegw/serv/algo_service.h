// AlgoService: the trade gateway's "trade.api.AlgoService": algorithmic orders screened, grouped by account
// and handed to the account's channel (only remote channels carry them); no state is kept here. Every
// operation acts for the caller's own accounts only.
//
// Every handler takes the caller's user id, what a channel must be given of the call, and the request; the
// channel calls wait for the channel (the service runs on the door's worker pool). A call that carries more
// orders than the gateway's setting allows is refused whole (RefusedRequest). Thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_ALGO_SERVICE_H_
#define YV_PLATFORM_TRADEGW_SERV_ALGO_SERVICE_H_

#include <atomic>
#include <cstdint>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "account.pb.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "platform/tradegw/serv/trading_channel.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

class AlgoService {
 public:
  // `held` must outlive the service.
  explicit AlgoService(HeldAccounts& held) : held_(held) {}
  AlgoService(const AlgoService&) = delete;
  AlgoService& operator=(const AlgoService&) = delete;

  // Stamps the orders (creation time, a client id where none was given, pending-new) and forwards those that
  // pass the screening (algo_screening.h); answers every order in the request's order, refused
  // ones with their refusal. A channel's failure rejects the orders it was given (published).
  Result<core::api::AlgoOrders> PlaceAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                core::api::AlgoOrders req);
  // Error: the accounts the user does not hold and the channels that failed, one line each.
  Result<google::protobuf::Empty> CancelAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                   core::api::AlgoOrders req);
  Result<google::protobuf::Empty> PauseAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                  const core::api::AlgoOrders& req);
  // Error: "交易帐号不存在" for an account the user does not hold, else the channel's.
  Result<core::api::AlgoOrders> GetAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                              const trade::api::GetAlgoOrdersReq& req);

 private:
  // Screens one account's orders (algo_screening.h) and hands those that pass to its channel; answers every
  // order of the batch, screened-out ones first. A channel's failure rejects the orders it was given.
  core::api::AlgoOrders PlaceBatch(const ChannelContext& call, const AccountPtr& account, core::api::AlgoOrders batch);
  // The orders of an account the user does not hold, each rejected with reason 4.
  core::api::AlgoOrders RefuseUnheld(core::api::AlgoOrders batch) const;

  // A channel's call that takes a batch of algorithmic orders (cancel or pause).
  using ChannelCommand = Result<google::protobuf::Empty> (TradingChannel::*)(const ChannelContext&,
                                                                             const core::api::AlgoOrders&);

  // Hands each account's part of `req` to its channel by `command` (`name` in the warnings). Error: the
  // accounts the user does not hold and the channels that failed, one line each.
  Result<google::protobuf::Empty> ToChannels(std::string_view user_id, const ChannelContext& call,
                                             const core::api::AlgoOrders& req, ChannelCommand command,
                                             std::string_view name);

  HeldAccounts& held_;
  std::atomic<uint64_t> batch_seq_{0};
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ALGO_SERVICE_H_
