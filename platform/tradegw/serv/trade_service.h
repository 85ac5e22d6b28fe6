// TradeService: the trade gateway's "trade.api.TradeService": logins and logouts through the accounts'
// channels, placement and cancels on the order road, and the account queries, each for the caller's own
// accounts only (another user's account is answered as one that does not exist).
//
// Every handler takes the caller's user id, what a channel must be given of the call (its metadata, the
// caller's profile and peer) where it reaches a channel, and the request. A call that carries more orders
// than the gateway's setting allows is refused whole (RefusedRequest). Placement, cancels and queries never
// wait; logins and logouts wait for the channel. Thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADE_SERVICE_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADE_SERVICE_H_

#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "account.pb.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/account_queries.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "platform/tradegw/serv/order_road.h"
#include "platform/tradegw/serv/trading_channel.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

class TradeService {
 public:
  // `held` and `road` must outlive the service.
  TradeService(HeldAccounts& held, OrderRoad& road) : held_(held), road_(road), queries_(held) {}
  TradeService(const TradeService&) = delete;
  TradeService& operator=(const TradeService&) = delete;

  // A login of an account the user does not hold is answered state 6 with "account not exist"; error: the
  // channel's (HeldAccounts::LoginAccount).
  Result<trade::api::LoginRsp> Login(std::string_view user_id, const ChannelContext& call, trade::api::LoginReq req);
  Result<trade::api::LogoutRsp> Logout(std::string_view user_id, const ChannelContext& call,
                                       const trade::api::LogoutReq& req);
  Result<core::api::Orders> PlaceOrders(std::string_view user_id, ChannelContext call, core::api::Orders req);
  Result<google::protobuf::Empty> CancelOrders(std::string_view user_id, ChannelContext call, core::api::Orders req);
  Result<google::protobuf::Empty> CancelAllOrders(std::string_view user_id, ChannelContext call,
                                                  const trade::api::CancelAllOrdersReq& req);
  Result<core::api::Orders> CloseAllPositions(std::string_view user_id, ChannelContext call,
                                              const trade::api::CloseAllPositionsReq& req);

  Result<core::api::Cashes> GetCash(std::string_view user_id, const trade::api::GetCashReq& req) const;
  Result<core::api::Positions> GetPositions(std::string_view user_id, const trade::api::GetPositionsReq& req) const;
  Result<core::api::Orders> GetOrders(std::string_view user_id, const trade::api::GetOrdersReq& req) const;
  Result<core::api::Orders> GetIntradayOrders(std::string_view user_id,
                                              const trade::api::GetIntradayOrdersReq& req) const;
  Result<core::api::Orders> GetUnfinishedOrders(std::string_view user_id,
                                                const trade::api::GetUnfinishedOrdersReq& req) const;
  Result<core::api::ExecRpts> GetExecrpts(std::string_view user_id, const trade::api::GetExecrptsReq& req) const;
  Result<core::api::ExecRpts> GetIntradayExecrpts(std::string_view user_id,
                                                  const trade::api::GetIntradayExecrptsReq& req) const;
  Result<core::api::AccountStatus> GetAccountStatus(std::string_view user_id,
                                                    const trade::api::GetAccountStatusReq& req) const;

 private:
  HeldAccounts& held_;
  OrderRoad& road_;
  const AccountQueries queries_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADE_SERVICE_H_
