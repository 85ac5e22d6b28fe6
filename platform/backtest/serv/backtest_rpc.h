// The gRPC wiring of the three backtest services on the RPC door: "backtest.api.BacktestService" (the result
// service), "backtest.api.BacktestBatchService" and "backtest.api.BacktestStreamService" (the engine
// services), one line per method. Every method is per user: a call without a verified profile is answered
// Unauthenticated and reaches no service. The door writes the debug records on `logger` ("backtest").
//
// Registration is not thread-safe (start-up); the servers must outlive the door.
#ifndef YV_PLATFORM_BACKTEST_SERV_BACKTEST_RPC_H_
#define YV_PLATFORM_BACKTEST_SERV_BACKTEST_RPC_H_

#include "platform/backtest/serv/engine_serv.h"
#include "platform/backtest/serv/result_service.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"

namespace yv::backtest {

// Each binds every method of its service. Error: the door's first binding error.
rpc::RpcStatus RegisterBacktestService(rpc::RpcDoor& door, BacktestDataServer& server, const Logger& logger);
rpc::RpcStatus RegisterBacktestBatchService(rpc::RpcDoor& door, BacktestEngineServer& server, const Logger& logger);
rpc::RpcStatus RegisterBacktestStreamService(rpc::RpcDoor& door, BacktestEngineServer& server, const Logger& logger);

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_BACKTEST_RPC_H_
