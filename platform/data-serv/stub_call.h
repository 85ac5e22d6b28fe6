// StubCall: one unary call through a generated gRPC stub for the platform's data clients, with the answer's
// status mapped onto the RPC door's status and its unknown fields dropped. Thread-safe as the stub is.
#ifndef YV_PLATFORM_DATA_SERV_STUB_CALL_H_
#define YV_PLATFORM_DATA_SERV_STUB_CALL_H_

#include <grpcpp/client_context.h>

#include <string>
#include <string_view>

#include "platform/core/auth/rpc_status.h"

namespace yv::marketdata {

// Calls `method` of `stub` with `request` under `context`. Answers the reply, or the call's status and text;
// without a stub (no channel), Unavailable `not_connected` without sending anything.
template <typename Rsp, typename Req, typename Stub, typename Method>
rpc::RpcResult<Rsp> StubCall(Stub* stub, Method method, grpc::ClientContext& context, const Req& request,
                             std::string_view not_connected) {
  if (stub == nullptr) return rpc::RpcStatus::Unavailable(std::string(not_connected));
  Rsp answer;
  grpc::Status status = (stub->*method)(&context, request, &answer);
  if (!status.ok()) return rpc::RpcStatus(static_cast<rpc::RpcCode>(status.error_code()), status.error_message());
  answer.DiscardUnknownFields();
  return answer;
}

}  // namespace yv::marketdata

#endif  // YV_PLATFORM_DATA_SERV_STUB_CALL_H_
