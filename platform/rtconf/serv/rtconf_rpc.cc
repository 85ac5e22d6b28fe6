/*
 * Maps six RPC names to the server's member functions; the outcome of the whole chain is read
 * once, at its end.
 */
#include "platform/rtconf/serv/rtconf_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::rtconf {

rpc::RpcStatus RegisterRtConfService(rpc::RpcDoor& door, RtConfServer& server, const Logger& logger) {
  using S = RtConfServer;
  rpc::MethodBinder<S> bind(door, "rtconf.api.RuntimeConfigService", server, logger);
  bind.Unary("AddParameters", &S::AddParameters)
      .Unary("SetParameters", &S::SetParameters)
      .Unary("GetParameters", &S::GetParameters)
      .Unary("DelParameters", &S::DelParameters)
      .Unary("SetSymbols", &S::SetSymbols)
      .Unary("GetSymbols", &S::GetSymbols);
  // The chained calls are not checked one by one, so a binding error surfaces here.
  return bind.status();
}

}  // namespace yv::rtconf
