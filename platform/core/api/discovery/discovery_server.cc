#include "platform/core/api/discovery/discovery_server.h"

#include "discovery.service.grpc.pb.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/auth/remote_channel.h"

namespace yv::discovery {
namespace {

using ::discovery::api::GetServiceNamesReq;
using ::discovery::api::GetServicesByTagsReq;
using ::discovery::api::GetServicesReq;
using ::discovery::api::Service;
using ::discovery::api::ServiceName;
using ::discovery::api::ServiceNames;
using ::discovery::api::Services;

Service MakeService(const std::string& name, const std::string& id, const std::string& address, const std::string& port,
                    const std::string& intro) {
  Service s;
  s.set_name(name);
  s.set_id(id);
  s.set_address(address);
  s.set_port(port);
  s.set_intro(intro);
  return s;
}

ServiceName MakeName(const std::string& name, const std::string& id, const std::string& intro) {
  ServiceName n;
  n.set_name(name);
  n.set_id(id);
  n.set_intro(intro);
  return n;
}

}  // namespace

std::unique_ptr<DiscoveryServer> DiscoveryServer::New(const DiscoverySettings& settings,
                                                      std::shared_ptr<grpc::Channel> remote, Logger logger) {
  std::unique_ptr<DiscoveryServer> dir(new DiscoveryServer(std::move(logger)));
  rpc::RetryPolicy retry{.max_attempts = settings.remote_attempts};

  // 1. Remote entries: names first, then the services of those names.
  std::unique_ptr<::discovery::api::DiscoveryService::Stub> stub;
  if (remote) stub = ::discovery::api::DiscoveryService::NewStub(remote);
  ServiceNames names;
  grpc::Status names_status = grpc::Status(grpc::StatusCode::UNAVAILABLE, "no remote service directory");
  if (stub) {
    names_status = rpc::CallWithRetry(
        retry, {},
        [&](grpc::ClientContext& ctx) {
          names.Clear();
          return stub->GetServiceNames(&ctx, GetServiceNamesReq(), &names);
        },
        std::chrono::system_clock::now() + settings.remote_timeout);
  }
  if (!names_status.ok()) {
    dir->logger_.Error(kNamesFailedText, {{"error", rpc::ToRpcStatus(names_status).ToString()}});
  } else {
    GetServicesReq request;
    for (const auto& [key, value] : names.data()) {
      dir->service_names_[key] = value;
      request.add_names(key);
    }
    Services services;
    grpc::Status services_status = rpc::CallWithRetry(
        retry, {},
        [&](grpc::ClientContext& ctx) {
          services.Clear();
          return stub->GetServices(&ctx, request, &services);
        },
        std::chrono::system_clock::now() + settings.remote_timeout);
    if (!services_status.ok()) {
      dir->logger_.Error(kServicesFailedText, {{"error", rpc::ToRpcStatus(services_status).ToString()}});
    } else {
      for (const auto& [key, value] : services.data()) dir->services_[key] = value;
    }
  }

  // 2. The terminal server's own endpoints replace remote entries of the same names.
  const std::pair<std::string_view, const std::string*> own[] = {
      {kTermServRpc, &settings.rpc_port},
      {kTermServRpcGw, &settings.rpc_gw_port},
      {kTermServSub, &settings.sub_port},
      {kTermServSubGw, &settings.sub_gw_port},
  };
  for (const auto& [name_view, port] : own) {
    std::string name(name_view);
    dir->services_[name] = MakeService(name, name, settings.host_addr, *port, "");
    dir->service_names_[name] = MakeName(name, name, "");
  }

  // 3. Configured items replace both; a later item replaces an earlier one.
  for (const DiscoveryItem& item : settings.services) {
    dir->services_[item.name] = MakeService(item.name, item.id, item.address, item.port, item.intro);
    dir->service_names_[item.name] = MakeName(item.name, item.id, item.intro);
  }
  return dir;
}

Services DiscoveryServer::GetServices(const GetServicesReq& request) const {
  Services out;
  out.mutable_data()->insert(services_.begin(), services_.end());
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("GetServices",
                  {{"in", rpc::MaskedDebugText(request)}, {"res", static_cast<int64_t>(out.data().size())}});
  }
  return out;
}

ServiceNames DiscoveryServer::GetServiceNames(const GetServiceNamesReq& request) const {
  ServiceNames out;
  out.mutable_data()->insert(service_names_.begin(), service_names_.end());
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("GetServiceNames", {{"in", rpc::MaskedDebugText(request)}, {"res", rpc::MaskedDebugText(out)}});
  }
  return out;
}

Services DiscoveryServer::GetServicesByTags(const GetServicesByTagsReq&) const { return Services(); }

rpc::RpcStatus DiscoveryServer::Register(rpc::RpcDoor& door) const {
  // The methods copy immutable maps: quick enough to run on gRPC's threads. They write their own records.
  const rpc::MethodOptions options{.inline_handler = true, .debug_record = false};
  return door.Service("discovery.api.DiscoveryService", logger_)
      .Unary<GetServicesReq, Services>(
          "GetServices",
          [this](rpc::CallContext&, const GetServicesReq& req) -> rpc::RpcResult<Services> { return GetServices(req); },
          options)
      .Unary<GetServiceNamesReq, ServiceNames>(
          "GetServiceNames",
          [this](rpc::CallContext&, const GetServiceNamesReq& req) -> rpc::RpcResult<ServiceNames> {
            return GetServiceNames(req);
          },
          options)
      .Unary<GetServicesByTagsReq, Services>(
          "GetServicesByTags",
          [this](rpc::CallContext&, const GetServicesByTagsReq& req) -> rpc::RpcResult<Services> {
            return GetServicesByTags(req);
          },
          options)
      .status();
}

}  // namespace yv::discovery
