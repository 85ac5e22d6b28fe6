// HistoryClient: the client of history.api.HistoryService, the remote history data service (current ticks, history
// ticks and bars, benchmark returns).
//
// One operation per method of the service, in the schema's order. Each makes one unary call with the
// caller's context (deadline, metadata and compression are set there) and gives the answer, which then
// belongs to the caller, with its unknown fields discarded; or the call's error unchanged (code and text
// as the framework or the service gave them). The client neither checks requests, retries nor logs.
//
// A client made without a channel stands for a service that the directory does not list: each
// operation fails at once with Unavailable kNotConnectedText and sends nothing.
//
// Thread-safe: one client serves any number of concurrent callers; the channel is shared, never closed.
#ifndef YV_PLATFORM_DATA_SERV_HISTORY_CLIENT_H_
#define YV_PLATFORM_DATA_SERV_HISTORY_CLIENT_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <memory>
#include <string_view>

#include "history.service.grpc.pb.h"
#include "platform/core/auth/rpc_status.h"

namespace yv::marketdata {

class HistoryClient {
 public:
  // The directory name of the service.
  static constexpr std::string_view kServiceName = "ds-history-rpc";
  // The error text of every operation of a client without a channel.
  static constexpr std::string_view kNotConnectedText =
      "history data service \"ds-history-rpc\" is not in the service directory";

  // Over `channel` (no I/O); null makes a client without a connection.
  explicit HistoryClient(std::shared_ptr<grpc::Channel> channel);
  HistoryClient(const HistoryClient&) = delete;
  HistoryClient& operator=(const HistoryClient&) = delete;

  bool connected() const { return stub_ != nullptr; }

  rpc::RpcResult<data::api::Ticks> GetCurrentTicks(grpc::ClientContext& context,
                                                   const history::api::GetCurrentTicksReq& request) const;
  rpc::RpcResult<data::api::Ticks> GetHistoryTicks(grpc::ClientContext& context,
                                                   const history::api::GetHistoryTicksReq& request) const;
  rpc::RpcResult<data::api::Bars> GetHistoryBars(grpc::ClientContext& context,
                                                 const history::api::GetHistoryBarsReq& request) const;
  rpc::RpcResult<data::api::Ticks> GetHistoryTicksN(grpc::ClientContext& context,
                                                    const history::api::GetHistoryTicksNReq& request) const;
  rpc::RpcResult<data::api::Bars> GetHistoryBarsN(grpc::ClientContext& context,
                                                  const history::api::GetHistoryBarsNReq& request) const;
  rpc::RpcResult<history::api::GetBenchmarkReturnRsp> GetBenchmarkReturn(
      grpc::ClientContext& context, const history::api::GetBenchmarkReturnReq& request) const;

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<history::api::HistoryService::Stub> stub_;
};

}  // namespace yv::marketdata

#endif  // YV_PLATFORM_DATA_SERV_HISTORY_CLIENT_H_
