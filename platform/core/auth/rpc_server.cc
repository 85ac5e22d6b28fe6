#include "platform/core/auth/rpc_server.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/core/auth/rpc_door.h"

namespace yv::rpc {

RpcServer::RpcServer(RpcServerSettings settings, RpcDoor* door) : settings_(settings), door_(door) {}

RpcServer::~RpcServer() {
  if (server_ && !shut_down_) Shutdown(std::chrono::system_clock::now());
}

void RpcServer::ApplySettings(const RpcServerSettings& settings, grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings.keepalive_time.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(settings.keepalive_timeout.count()));
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS,
                             static_cast<int>(settings.min_client_ping_interval.count()));
  // Pings of the server's own keepalive are not limited by the count of data frames in between.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  builder.SetMaxReceiveMessageSize(settings.max_receive_message_bytes);
  builder.SetMaxSendMessageSize(settings.max_send_message_bytes);
}

RpcResult<int> RpcServer::Start(const std::string& address) {
  if (server_ || shut_down_) return RpcStatus::Unavailable("listen tcp " + address + ": server already started");
  grpc::ServerBuilder builder;
  ApplySettings(settings_, builder);
  int port = 0;
  builder.AddListeningPort(address, grpc::InsecureServerCredentials(), &port);
  door_->RegisterOn(builder);
  server_ = builder.BuildAndStart();
  if (!server_ || port == 0) {
    server_.reset();
    return RpcStatus::Unavailable("listen tcp " + address + ": cannot bind");
  }
  port_ = port;
  {
    std::unique_lock<std::shared_mutex> lock(serving_mu_);
    serving_ = true;
  }
  return port;
}

std::shared_ptr<grpc::Channel> RpcServer::InProcessChannel(const grpc::ChannelArguments& args) {
  if (!server_ || shut_down_) return nullptr;
  return server_->InProcessChannel(args);
}

bool RpcServer::RunWhileServing(const std::function<void()>& start) {
  std::shared_lock<std::shared_mutex> lock(serving_mu_);
  if (!serving_) return false;
  start();
  return true;
}

void RpcServer::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (shut_down_) return;
  shut_down_ = true;
  {
    // No in-process call is being created from here on.
    std::unique_lock<std::shared_mutex> lock(serving_mu_);
    serving_ = false;
  }
  if (server_) {
    server_->Shutdown(deadline);
    server_->Wait();
  }
  door_->Shutdown();
}

}  // namespace yv::rpc
