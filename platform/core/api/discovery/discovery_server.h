// DiscoveryServer: the terminal server's local service directory, served as discovery.api.DiscoveryService.
//
// Built once at start-up from three sources, later ones replacing earlier ones under the same name:
//   1. the remote service directory (GetServiceNames, then GetServices for those names; each with 3
//      attempts); a failure logs one error record and leaves that map without remote entries;
//   2. the terminal server's own endpoints "term-serv-rpc", "term-serv-rpcgw", "term-serv-sub",
//      "term-serv-subgw" at the configured host and ports;
//   3. the configured items, in list order.
// The two maps (services, service names) are independent and never change after construction, so the
// methods take no lock and are safe from any thread.
#ifndef YV_PLATFORM_CORE_API_DISCOVERY_DISCOVERY_SERVER_H_
#define YV_PLATFORM_CORE_API_DISCOVERY_DISCOVERY_SERVER_H_

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "discovery.service.pb.h"
#include "discovery.wire.pb.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace yv::discovery {

// Directory entry names of the terminal server's own endpoints.
inline constexpr std::string_view kTermServRpc = "term-serv-rpc";
inline constexpr std::string_view kTermServRpcGw = "term-serv-rpcgw";
inline constexpr std::string_view kTermServSub = "term-serv-sub";
inline constexpr std::string_view kTermServSubGw = "term-serv-subgw";

// Error records of the remote look-ups.
inline constexpr std::string_view kNamesFailedText = "查询discovey 获取所有服务名称报错";
inline constexpr std::string_view kServicesFailedText = "查询discovey 根据服务名查询服务地址报错";

// One configured directory item (a `Discovery.Service` entry of the configuration).
struct DiscoveryItem {
  std::string name;
  std::string id;
  std::string address;
  std::string port;
  std::string intro;
};

struct DiscoverySettings {
  // Address advertised for the own endpoints (start-up has already put "127.0.0.1" for an empty setting).
  std::string host_addr;
  // Ports of the own endpoints, as the configuration gives them (empty stays empty).
  std::string rpc_port;
  std::string rpc_gw_port;
  std::string sub_port;
  std::string sub_gw_port;
  // Configured items, in configuration order.
  std::vector<DiscoveryItem> services;
  // Attempts of each remote look-up (repeated on Unavailable and ResourceExhausted).
  int remote_attempts = 3;
  // Upper bound of each remote look-up, retries included, so a hung remote directory cannot stall start-up.
  std::chrono::milliseconds remote_timeout{15000};
};

class DiscoveryServer {
 public:
  // Builds the directory, asking the remote directory on `remote` (see DialRemote; null: no remote
  // directory, which counts as a failed look-up). Never fails. Records go to `logger` ("term").
  static std::unique_ptr<DiscoveryServer> New(const DiscoverySettings& settings, std::shared_ptr<grpc::Channel> remote,
                                              Logger logger);

  DiscoveryServer(const DiscoveryServer&) = delete;
  DiscoveryServer& operator=(const DiscoveryServer&) = delete;

  // Every entry, whatever names the request lists, in key order. An entry that the remote directory sent
  // without a record is kept and answered so (a reader of its fields finds them empty): the generated map
  // class could not hold it, so the answers are in the records of discovery.wire.proto, whose encoding is
  // that of discovery.api.Services and ServiceNames.
  ::discovery::wire::Services GetServices(const ::discovery::api::GetServicesReq& request) const;
  // Every name entry, likewise.
  ::discovery::wire::ServiceNames GetServiceNames(const ::discovery::api::GetServiceNamesReq& request) const;
  // Always empty: the directory keeps no tags.
  ::discovery::api::Services GetServicesByTags(const ::discovery::api::GetServicesByTagsReq& request) const;

  // Binds the three methods of discovery.api.DiscoveryService on the door (they ask for no user, but the
  // door's token checks apply as to every call). The directory must outlive the door.
  rpc::RpcStatus Register(rpc::RpcDoor& door) const;

  // Why the remote directory's entries are missing ("UNAVAILABLE: failed to connect ..."); empty when it
  // answered at start.
  const std::string& remote_error() const { return remote_error_; }

 private:
  explicit DiscoveryServer(Logger logger) : logger_(std::move(logger)) {}

  Logger logger_;
  std::string remote_error_;
  // Each entry's record; none for an entry that came without one.
  std::map<std::string, std::optional<::discovery::api::Service>> services_;
  std::map<std::string, std::optional<::discovery::api::ServiceName>> service_names_;
};

}  // namespace yv::discovery

#endif  // YV_PLATFORM_CORE_API_DISCOVERY_DISCOVERY_SERVER_H_
