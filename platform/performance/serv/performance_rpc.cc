/*
 * Binds the intraday query of the given server to its RPC method name and returns the binder's
 * status, so that start-up code sees a failed registration.
 */
#include "platform/performance/serv/performance_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::performance {

rpc::RpcStatus RegisterPerformanceIntradayService(rpc::RpcDoor& door, PerformanceIntradayServer& server,
                                                  const Logger& logger) {
  rpc::MethodBinder<PerformanceIntradayServer> bind(door, "performance.api.PerformanceIntradayService", server, logger);
  bind.Unary("GetIntradayIndicators", &PerformanceIntradayServer::GetIntradayIndicators);
  return bind.status();
}

}  // namespace yv::performance
