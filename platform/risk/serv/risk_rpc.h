// Registration of risk.api.RiskService on the RPC door: each method of RiskServer bound per user (the
// verified caller's user id), with the door writing each method's debug record on the risk logger.
#ifndef YV_PLATFORM_RISK_SERV_RISK_RPC_H_
#define YV_PLATFORM_RISK_SERV_RISK_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"
#include "platform/risk/serv/risk_server.h"

namespace yv::risk {

// `server` must outlive the door. Registration only during start-up.
rpc::RpcStatus RegisterRiskService(rpc::RpcDoor& door, RiskServer& server, const Logger& logger);

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RISK_RPC_H_
