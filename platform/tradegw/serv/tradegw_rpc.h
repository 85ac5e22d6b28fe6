// The gRPC wiring of the trade gateway: TradeGwServer's operations registered on the RPC door as
// "trade.api.TradeService", "trade.api.AlgoService", "trade.api.AccountChannelService" and
// "tradegw.api.TradegwService". The server writes its own debug records.
//
// Placement, cancels, queries and statuses never wait and run inline on the door's threads (no thread
// hop); logins, logouts, account connections (store writes) and algorithmic orders (remote calls) run on
// the door's worker pool.
//
// Registration is not thread-safe (start-up, before the server serves); the server must outlive the door.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADEGW_RPC_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADEGW_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/tradegw/serv/trade_gw_server.h"

namespace yv::tradegw {

// Each binds every method of its service. Error: the door's first binding error.
rpc::RpcStatus RegisterTradeService(rpc::RpcDoor& door, TradeGwServer& server);
rpc::RpcStatus RegisterAlgoService(rpc::RpcDoor& door, TradeGwServer& server);
rpc::RpcStatus RegisterAccountChannelService(rpc::RpcDoor& door, TradeGwServer& server);
rpc::RpcStatus RegisterTradegwService(rpc::RpcDoor& door, TradeGwServer& server);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADEGW_RPC_H_
