// The gRPC wiring of the runtime-configuration service: RtConfServer's operations registered on the RPC
// door as "rtconf.api.RuntimeConfigService", every method per user (a call without a verified caller is
// answered with GetUserProfile's Unauthenticated error and reaches no operation). Store errors go out as
// plain error texts; the door writes each method's debug record ("in", "res", "error") on `logger`.
//
// Registration is not thread-safe (start-up, before the server serves); the server must outlive the door.
#ifndef YV_PLATFORM_RTCONF_SERV_RTCONF_RPC_H_
#define YV_PLATFORM_RTCONF_SERV_RTCONF_RPC_H_

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"
#include "platform/rtconf/serv/rtconf_server.h"

namespace yv::rtconf {

// Binds the 6 methods. Error: the door's first binding error.
rpc::RpcStatus RegisterRtConfService(rpc::RpcDoor& door, RtConfServer& server, const Logger& logger);

}  // namespace yv::rtconf

#endif  // YV_PLATFORM_RTCONF_SERV_RTCONF_RPC_H_
