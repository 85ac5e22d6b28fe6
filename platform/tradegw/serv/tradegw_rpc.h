// The gRPC wiring of the trade gateway: its four service classes registered on the RPC door as
// "trade.api.TradeService" (TradeService), "trade.api.AlgoService" (AlgoService),
// "trade.api.AccountChannelService" (AccountChannelService) and "tradegw.api.TradegwService"
// (AccountConnectionService). The services write their own debug records. A refusal of the request itself
// (RefusedRequest) is answered InvalidArgument; a delete refused for the accounts' state (RefusedForState)
// FailedPrecondition; every other error as FromStatus maps it.
//
// Placement, cancels, queries and statuses never wait and run inline on the door's threads (no thread
// hop); logins, logouts, account connections (store writes) and algorithmic orders (remote calls) run on
// the door's worker pool.
//
// Registration is not thread-safe (start-up, before the server serves); the services must outlive the door.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADEGW_RPC_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADEGW_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/account_channel_service.h"
#include "platform/tradegw/serv/account_connection_service.h"
#include "platform/tradegw/serv/algo_service.h"
#include "platform/tradegw/serv/trade_service.h"

namespace yv::tradegw {

// Each binds every method of its service. Error: the door's first binding error.
rpc::RpcStatus RegisterTradeService(rpc::RpcDoor& door, TradeService& service);
rpc::RpcStatus RegisterAlgoService(rpc::RpcDoor& door, AlgoService& service);
rpc::RpcStatus RegisterAccountChannelService(rpc::RpcDoor& door, AccountChannelService& service);
rpc::RpcStatus RegisterTradegwService(rpc::RpcDoor& door, AccountConnectionService& service);

// A service error as the call's status: InvalidArgument stays InvalidArgument (HTTP 400), every other
// error as FromStatus maps it.
rpc::RpcStatus TradegwAnswerOf(const Status& status);
// As TradegwAnswerOf, and FailedPrecondition stays FailedPrecondition (HTTP 400): the answer of the calls
// that refuse for the state of what they would change (DelAccountConnections).
rpc::RpcStatus TradegwStateAnswerOf(const Status& status);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADEGW_RPC_H_
