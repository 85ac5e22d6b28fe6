/*
 * Answers which kinds of trading channel accounts can be opened on, from the source the channel
 * builder is set to. The folder source is answered straight from the builder; with any other, the
 * question goes over gRPC to the builder's address. That gRPC channel is made by the first such
 * call and shared by later ones, and the mutex guards only its pointer, so remote calls can run
 * side by side.
 */
#include "platform/tradegw/serv/account_channel_service.h"

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <chrono>

#include "channel.service.grpc.pb.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

Result<core::api::AccountChannels> AccountChannelService::GetAccountChannels(
    std::string_view /*user_id*/, const ChannelContext& call, const trade::api::GetAccountChannelsReq& req) {
  AccountChannelBuilder& builder = held_.builder();
  const Logger& logger = held_.logger();
  core::api::AccountChannels answer;
  if (builder.source() == kChannelSourceFolder) {
    for (core::api::AccountChannel& channel : builder.SupportedChannels()) *answer.add_data() = std::move(channel);
    DebugRecord(logger, "GetAccountChannels", {{"in", rpc::MaskedDebugText(req)}, {"res", answer.data_size()}});
    return answer;
  }
  std::shared_ptr<grpc::Channel> channel;
  {
    std::lock_guard<std::mutex> lock(resource_mu_);
    if (!resource_channel_) {
      grpc::ChannelArguments args;
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
      resource_channel_ = grpc::CreateCustomChannel(builder.address(), grpc::InsecureChannelCredentials(), args);
    }
    channel = resource_channel_;
  }
  auto stub = trade::api::AccountChannelService::NewStub(channel);
  // Read out here because the lambdas below name their gRPC context `call` too, which hides the
  // caller's.
  const std::string token = call.BearerToken();
  // One absolute deadline for the attempts together: with 10 s allowed, a first attempt that fails
  // after 4 s leaves 6 s for the rest.
  const auto deadline = std::chrono::system_clock::now() + held_.options().resource_call_deadline;
  const grpc::Status status = rpc::CallWithRetry(
      rpc::RetryPolicy{.max_attempts = 3},
      [&](grpc::ClientContext& call) {
        call.set_deadline(deadline);
        call.AddMetadata("authorization", "bearer " + token);
      },
      [&](grpc::ClientContext& call) {
        // A failed attempt may leave part of an answer behind, so each one starts from an empty
        // message.
        answer.Clear();
        return stub->GetAccountChannels(&call, req, &answer);
      },
      deadline);
  if (!status.ok()) {
    DebugRecord(logger, "GetAccountChannels", {{"in", rpc::MaskedDebugText(req)}, {"error", status.error_message()}});
    return Status::Internal(status.error_message());
  }
  answer.DiscardUnknownFields();
  DebugRecord(logger, "GetAccountChannels", {{"in", rpc::MaskedDebugText(req)}, {"res", answer.data_size()}});
  return answer;
}

Result<core::api::AccountChannels> AccountChannelService::GetAllAccountChannels(
    const trade::api::GetAllAccountChannelsReq&) const {
  return core::api::AccountChannels();
}

}  // namespace yv::tradegw
