#include "platform/backtest/serv/backtest_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::backtest {

rpc::RpcStatus RegisterBacktestService(rpc::RpcDoor& door, BacktestDataServer& server, const Logger& logger) {
  rpc::MethodBinder<BacktestDataServer> bind(door, "backtest.api.BacktestService", server, logger);
  bind.Unary("AddBacktestData", &BacktestDataServer::AddBacktestData)
      .Unary("SetBacktestData", &BacktestDataServer::SetBacktestData)
      .Unary("GetResultCounts", &BacktestDataServer::GetResultCounts)
      .Unary("GetResults", &BacktestDataServer::GetEncodedResults)
      .Unary("GetOrders", &BacktestDataServer::GetOrders)
      .Unary("GetLogs", &BacktestDataServer::GetLogs)
      .Unary("GetIndicatorDurations", &BacktestDataServer::GetIndicatorDurations)
      .Unary("DelBacktests", &BacktestDataServer::DelBacktests)
      .Unary("SetComment", &BacktestDataServer::SetComment);
  return bind.status();
}

rpc::RpcStatus RegisterBacktestBatchService(rpc::RpcDoor& door, BacktestEngineServer& server, const Logger& logger) {
  rpc::MethodBinder<BacktestEngineServer> bind(door, "backtest.api.BacktestBatchService", server, logger);
  // The handler takes the request over (its orders are checked for unknown fields one by one by the engine),
  // answers the result as it encoded it once for the announcement and the store, and writes the call's debug
  // record with the texts of its "DoBatch" record.
  bind.Unary("Batch", &BacktestEngineServer::BatchEncoded,
             rpc::MethodOptions{.debug_record = false, .keep_unknown_fields = true});
  return bind.status();
}

rpc::RpcStatus RegisterBacktestStreamService(rpc::RpcDoor& door, BacktestEngineServer& server, const Logger& logger) {
  rpc::MethodBinder<BacktestEngineServer> bind(door, "backtest.api.BacktestStreamService", server, logger);
  bind.Unary("Start", &BacktestEngineServer::Start)
      .Unary("PlaceOrders", &BacktestEngineServer::PlaceOrders)
      .Unary("EOD", &BacktestEngineServer::EOD)
      .Unary("Finish", &BacktestEngineServer::FinishEncoded);
  return bind.status();
}

}  // namespace yv::backtest
