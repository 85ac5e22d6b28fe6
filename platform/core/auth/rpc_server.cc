#include "platform/core/auth/rpc_server.h"

#include <grpc/grpc.h>
#include <grpcpp/channel.h>
#include <grpcpp/resource_quota.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

#include "platform/core/auth/connection_listener.h"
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
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // No bandwidth-delay probing of the connections: it sends a ping (and arms a timer for the next) after data
  // arrives, which for the many small calls of idle clients (adapters' status reports every second) doubles the
  // server's wake-ups per call; the receive window stays at its fixed size, ample on loopback and a LAN.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  builder.AddChannelArgument(GRPC_ARG_SERVER_HANDSHAKE_TIMEOUT_MS,
                             static_cast<int>(settings.handshake_timeout.count()));
  if (settings.memory_quota_bytes > 0) {
    grpc::ResourceQuota quota("yv-rpc-server");
    quota.Resize(settings.memory_quota_bytes);
    builder.SetResourceQuota(quota);
  }
}

RpcResult<int> RpcServer::Start(const std::string& address) {
  if (server_ || shut_down_) return RpcStatus::Unavailable("listen tcp " + address + ": server already started");
  ConnectionListenerSettings listener_settings;
  listener_settings.max_connections = settings_.max_connections;
  listener_settings.authentication_timeout = settings_.authentication_timeout;
  listener_settings.max_unauthenticated_per_address = settings_.max_unauthenticated_per_address;
  listener_settings.logger = settings_.logger;
  RpcResult<std::unique_ptr<ConnectionListener>> listener = ConnectionListener::Listen(address, listener_settings);
  if (!listener.ok()) return listener.status();
  grpc::ServerBuilder builder;
  ApplySettings(settings_, builder);
  std::shared_ptr<grpc::experimental::ExternalConnectionAcceptor> acceptor =
      builder.experimental().AddExternalConnectionAcceptor(
          grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, grpc::InsecureServerCredentials());
  // The listener outlives the server (it is destroyed after it), so the door may tell it of calls to the end.
  door_->RegisterOn(
      builder, [listener = listener.value().get()](const std::string& peer) { listener->MarkAuthenticated(peer); });
  server_ = builder.BuildAndStart();
  if (!server_) return RpcStatus::Unavailable("listen tcp " + address + ": the gRPC server did not start");
  door_->Serve();
  listener_ = std::move(listener).value();
  port_ = listener_->port();
  // gRPC takes each connection as its own listener would: peer address, hand-shake time-out, transport.
  listener_->Start([acceptor](int fd, int listen_fd) {
    grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters params;
    params.listener_fd = listen_fd;
    params.fd = fd;
    acceptor->HandleNewConnection(&params);
  });
  {
    std::unique_lock<std::shared_mutex> lock(serving_mu_);
    serving_ = true;
  }
  return port_;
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

uint64_t RpcServer::refused_connections() const { return listener_ ? listener_->refused_connections() : 0; }
uint64_t RpcServer::pushed_out_connections() const { return listener_ ? listener_->pushed_out_connections() : 0; }
uint64_t RpcServer::expired_connections() const { return listener_ ? listener_->expired_connections() : 0; }

void RpcServer::Shutdown(std::chrono::system_clock::time_point deadline) {
  if (shut_down_) return;
  shut_down_ = true;
  {
    // No in-process call is being created from here on.
    std::unique_lock<std::shared_mutex> lock(serving_mu_);
    serving_ = false;
  }
  if (listener_) listener_->Stop();
  if (server_) {
    server_->Shutdown(deadline);
    server_->Wait();
  }
  door_->Shutdown();
}

}  // namespace yv::rpc
