// Registration of the terminal server's services by walking the service manifest: the gRPC services on the
// RPC door, each by its registrar or, without one, by the placeholder that answers "... is not available";
// the REST routes on the gateway, in REST order with each service's profile; the gateway's way into the door.
//
// Not thread-safe: start-up calls these once, before the server serves.
#ifndef YV_APP_SERV_SERVICE_REGISTRATION_H_
#define YV_APP_SERV_SERVICE_REGISTRATION_H_

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "platform/core/auth/rpc_door.h"
#include "platform/core/restgw/rest_gateway.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::serv {

// Binds the methods of one service on the door (for example term::RegisterTermService).
using ServiceRegistrar = std::function<rpc::RpcStatus(rpc::RpcDoor&)>;
// Registrars by full service name; a service of the manifest without one gets the placeholder.
using ServiceRegistrars = std::map<std::string, ServiceRegistrar, std::less<>>;

// Registers the manifest's services on `door` in order. A failure is logged on `log` ("grpc: service not
// registered") and ends the walk. A registrar named for a service outside the manifest is an error too.
Status RegisterServices(rpc::RpcDoor& door, const ServiceRegistrars& registrars, const Logger& log);

}  // namespace yv::serv

namespace yv::gateway {

// Registers the services with REST routes in REST order with their profiles; a service that fails is logged
// on `log` and the others go on. Returns the first error.
Status RegisterSystemServices(RestGateway& gateway, const Logger& log);

// The gateway's in-process calls into `door` (RpcDoor::ServesInProcess and CallInProcess), which must outlive
// the gateway.
InProcessCalls InProcessDoorCalls(const rpc::RpcDoor& door);

}  // namespace yv::gateway

#endif  // YV_APP_SERV_SERVICE_REGISTRATION_H_
