// The gRPC wiring of the strategy service: StrategyServer's operations registered on the RPC door as
// "strategy.api.StrategyService", every method per user (a call without a verified caller is answered with
// GetUserProfile's Unauthenticated error and reaches no operation). Store errors go out as plain error
// texts; the door writes each method's debug record ("in", "res", "error") on `logger`.
//
// Registration is not thread-safe (start-up, before the server serves); the server must outlive the door.
#ifndef YV_PLATFORM_STRATEGY_SERV_STRATEGY_RPC_H_
#define YV_PLATFORM_STRATEGY_SERV_STRATEGY_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"
#include "platform/strategy/serv/strategy_server.h"

namespace yv::strategy {

// Binds the 15 methods. Error: the door's first binding error.
rpc::RpcStatus RegisterStrategyService(rpc::RpcDoor& door, StrategyServer& server, const Logger& logger);

}  // namespace yv::strategy

#endif  // YV_PLATFORM_STRATEGY_SERV_STRATEGY_RPC_H_
