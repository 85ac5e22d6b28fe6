/*
 * Forwards tick, bar and benchmark requests to the history service's stub. Operations go through
 * Invoke to StubCall with the stub the constructor made, or with null when there was no channel,
 * and return its result as it is. They share only that stub and leave it unchanged, so they can be
 * called in any order, each with a fresh ClientContext.
 */
#include "platform/data-serv/history_client.h"

#include <utility>

#include "platform/data-serv/stub_call.h"

namespace yv::marketdata {
namespace {

// One call through a stub method (stub_call.h).
template <typename Rsp, typename Req, typename Stub, typename Method>
rpc::RpcResult<Rsp> Invoke(Stub* stub, Method method, grpc::ClientContext& context, const Req& request) {
  // The unnamed namespace keeps this helper apart from the one of the same name in the fundamental
  // client, which passes a different not-connected text.
  return StubCall<Rsp>(stub, method, context, request, HistoryClient::kNotConnectedText);
}

}  // namespace

// channel_ is declared before stub_ and so is set first; the test and NewStub read the member
// because the parameter has been moved from.
HistoryClient::HistoryClient(std::shared_ptr<grpc::Channel> channel)
    : channel_(std::move(channel)), stub_(channel_ ? history::api::HistoryService::NewStub(channel_) : nullptr) {}

rpc::RpcResult<data::api::Ticks> HistoryClient::GetCurrentTicks(grpc::ClientContext& context,
                                                                const history::api::GetCurrentTicksReq& request) const {
  return Invoke<data::api::Ticks>(stub_.get(), &history::api::HistoryService::Stub::GetCurrentTicks, context, request);
}

rpc::RpcResult<data::api::Ticks> HistoryClient::GetHistoryTicks(grpc::ClientContext& context,
                                                                const history::api::GetHistoryTicksReq& request) const {
  return Invoke<data::api::Ticks>(stub_.get(), &history::api::HistoryService::Stub::GetHistoryTicks, context, request);
}

rpc::RpcResult<data::api::Bars> HistoryClient::GetHistoryBars(grpc::ClientContext& context,
                                                              const history::api::GetHistoryBarsReq& request) const {
  return Invoke<data::api::Bars>(stub_.get(), &history::api::HistoryService::Stub::GetHistoryBars, context, request);
}

// Gives the same Ticks type as GetHistoryTicks, but its request type belongs to this stub method
// alone.
rpc::RpcResult<data::api::Ticks> HistoryClient::GetHistoryTicksN(
    grpc::ClientContext& context, const history::api::GetHistoryTicksNReq& request) const {
  return Invoke<data::api::Ticks>(stub_.get(), &history::api::HistoryService::Stub::GetHistoryTicksN, context, request);
}

rpc::RpcResult<data::api::Bars> HistoryClient::GetHistoryBarsN(grpc::ClientContext& context,
                                                               const history::api::GetHistoryBarsNReq& request) const {
  return Invoke<data::api::Bars>(stub_.get(), &history::api::HistoryService::Stub::GetHistoryBarsN, context, request);
}

// The only operation here whose response is a history::api message; the others return the
// data::api types Ticks or Bars.
rpc::RpcResult<history::api::GetBenchmarkReturnRsp> HistoryClient::GetBenchmarkReturn(
    grpc::ClientContext& context, const history::api::GetBenchmarkReturnReq& request) const {
  return Invoke<history::api::GetBenchmarkReturnRsp>(
      stub_.get(), &history::api::HistoryService::Stub::GetBenchmarkReturn, context, request);
}

}  // namespace yv::marketdata
