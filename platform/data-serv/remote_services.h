// InitApi: the start-up step that connects the terminal server to the trading platform. It dials the
// remote service directory, builds the local directory over it, looks up the platform services by name
// and dials the token, history data and fundamental data services.
//
// Runs once on the start-up task; the result is read-only afterwards and its channels are thread-safe.
#ifndef YV_PLATFORM_DATA_SERV_REMOTE_SERVICES_H_
#define YV_PLATFORM_DATA_SERV_REMOTE_SERVICES_H_

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "discovery.service.pb.h"
#include "platform/core/api/discovery/discovery_server.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace yv::dataserv {

// Directory names of the platform services.
inline constexpr std::string_view kAuthServiceName = "auth-token-rpc";
inline constexpr std::string_view kFundamentalServiceName = "ds-core-rpc";
inline constexpr std::string_view kHistoryServiceName = "ds-history-rpc";
inline constexpr std::string_view kLiveDataServiceName = "ds-live-sub";
inline constexpr std::string_view kResourceServiceName = "resource-data-rpc";

// The error of InitApi without a directory address.
inline constexpr std::string_view kNoServiceEntryText = "service entry address not set";

struct RemoteServiceSettings {
  // Host and port of the remote service directory (`Deamon.ServAddr`, `Deamon.RpcPort`).
  std::string serv_addr;
  std::string rpc_port;
  // Bearer token of every outgoing call (`Deamon.Token`).
  std::string token;
  rpc::SdkInfo sdk;
  // The local directory's own and configured entries.
  discovery::DiscoverySettings directory;
};

struct RemoteServices {
  // The local directory, to be registered on the gRPC endpoint (DiscoveryServer::Register).
  std::unique_ptr<discovery::DiscoveryServer> directory;
  // Directory name to entry, as the directory answered at start.
  std::map<std::string, ::discovery::api::Service> services;
  // Connections; the token, history and fundamental ones are null when the directory lacks their name.
  std::shared_ptr<grpc::Channel> directory_channel;
  std::shared_ptr<grpc::Channel> token_channel;
  std::shared_ptr<grpc::Channel> history_channel;
  std::shared_ptr<grpc::Channel> fundamental_channel;
  // "tcp://address:port" of "ds-live-sub", or empty; nothing reads it.
  std::string live_data_address;

  // "address:port" of a directory entry, or empty when the directory has no such name.
  std::string Address(std::string_view name) const;
};

// Connects to the platform. Logs (on `logger`, the main logger "Term"): debug "discovery 地址" {addr};
// per service its debug address record, or the warning with its service-name field when the directory
// lacks it; the dial failures "discovery: ", "aapi: ", "hapi: ", "grpcgw: " {dial to, error}. The local
// directory logs through `directory_logger` ("term"). Errors: kNoServiceEntryText (not logged) when
// serv_addr is empty; a dial failure. An unreachable directory is not an error: the local directory then
// holds its own and configured entries.
rpc::RpcResult<RemoteServices> InitApi(const RemoteServiceSettings& settings, const Logger& logger,
                                       const Logger& directory_logger);

// The dial options of the platform connections: the bearer token, the version metadata, keepalive every
// 30 s (3 s to answer), back-off up to 120 s, answers up to 100 MiB; gzip requests for the data services.
rpc::RemoteDialOptions PlatformDialOptions(const RemoteServiceSettings& settings, bool gzip);

}  // namespace yv::dataserv

#endif  // YV_PLATFORM_DATA_SERV_REMOTE_SERVICES_H_
