/*
 * Connects the RPC door to StrategyServer by pairing each public method name with a member
 * function, through one binder that holds the service name, the server and the logger.
 */
#include "platform/strategy/serv/strategy_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::strategy {

rpc::RpcStatus RegisterStrategyService(rpc::RpcDoor& door, StrategyServer& server, const Logger& logger) {
  using S = StrategyServer;
  rpc::MethodBinder<S> bind(door, "strategy.api.StrategyService", server, logger);
  bind.Unary("AddStrategy", &S::AddStrategy)
      .Unary("GetStrategies", &S::GetStrategies)
      .Unary("GetStrategiesOfStage", &S::GetStrategiesOfStage)
      .Unary("SetStrategy", &S::SetStrategy)
      .Unary("DelStrategies", &S::DelStrategies)
      .Unary("SetAccounts", &S::SetAccounts)
      .Unary("GetAccounts", &S::GetAccounts)
      .Unary("GetStrategiesToAccount", &S::GetStrategiesToAccount)
      .Unary("GetStrategyStatuses", &S::GetStrategyStatuses)
      .Unary("SetStrategyStatuses", &S::SetStrategyStatuses)
      .Unary("StopStrategy", &S::StopStrategy)
      .Unary("GetStartCommands", &S::GetStartCommands)
      .Unary("SetStartCommand", &S::SetStartCommand)
      .Unary("AddStrategyLogs", &S::AddStrategyLogs)
      .Unary("GetStrategyLogs", &S::GetStrategyLogs);
  // The chained calls hand back the binder and no result of their own, so a failed binding reaches
  // the caller through this status alone; dropping it would hide the failure.
  return bind.status();
}

}  // namespace yv::strategy
