// Registration of performance.api.PerformanceIntradayService on the RPC door: GetIntradayIndicators bound per
// user (the verified caller's user id), the door writing its debug record on the performance logger.
#ifndef YV_PLATFORM_PERFORMANCE_SERV_PERFORMANCE_RPC_H_
#define YV_PLATFORM_PERFORMANCE_SERV_PERFORMANCE_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"
#include "platform/performance/serv/intraday.h"

namespace yv::performance {

// `server` must outlive the door. Registration only during start-up.
rpc::RpcStatus RegisterPerformanceIntradayService(rpc::RpcDoor& door, PerformanceIntradayServer& server,
                                                  const Logger& logger);

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_SERV_PERFORMANCE_RPC_H_
