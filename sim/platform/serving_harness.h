// ServingHarness: the terminal server's serving stack for a subsystem's end-to-end tests, without the rest of
// the server: yvplat-sim as the token service (started once per test program and shared by its tests), the
// token verifier against it, the RPC door with the services the test registers, the gRPC server on a free
// loopback port, and the REST gateway in front of it with the services' profiles.
//
//   ServingHarness serving;
//   ASSERT_TRUE(serving.Start([&](rpc::RpcDoor& door) { return RegisterMyService(door, my_server); },
//                             {.rest = {{"my.api.MyService", gateway::LenientProfile()}}}).ok());
//   auto stub = my::api::MyService::NewStub(serving.channel());
//   auto context = ServingHarness::As(ServingHarness::kUser1Token);
//   yv::testing::Curl("GET", serving.RestUrl("/v3/..."), ServingHarness::kUser2Token);
//
// The default fixture's users: kUser1Token is user "u1", kUser2Token user "u2", kUser3Token user "u3".
//
// Not thread-safe: one test thread owns an instance; calls through it may come from any thread. Stop (also
// the destructor) shuts the REST gateway, the gRPC server and the door down.
#ifndef YV_SIM_PLATFORM_SERVING_HARNESS_H_
#define YV_SIM_PLATFORM_SERVING_HARNESS_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/restgw/rest_gateway.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/util/status.h"
#include "sim/platform/sim_process.h"

namespace yv::testing {

struct ServingOptions {
  rpc::RpcDoorSettings door;
  // The services with REST routes, in REST order with their profiles; empty: no REST gateway.
  std::vector<gateway::RestService> rest;
};

class ServingHarness {
 public:
  using Registrar = std::function<rpc::RpcStatus(rpc::RpcDoor&)>;

  static constexpr char kUser1Token[] = "demo-token-1";
  static constexpr char kUser2Token[] = "demo-token-2";
  static constexpr char kUser3Token[] = "demo-token-3";

  ServingHarness() = default;
  ~ServingHarness();
  ServingHarness(const ServingHarness&) = delete;
  ServingHarness& operator=(const ServingHarness&) = delete;

  // Brings the stack up with the services `register_services` binds on the door. Errors: yvplat-sim, a
  // binding or a listener failed.
  Status Start(const Registrar& register_services, ServingOptions options = {});
  void Stop();

  rpc::RpcDoor& door() { return *door_; }
  rpc::TokenVerifier& verifier() { return *verifier_; }
  int grpc_port() const { return grpc_port_; }
  uint16_t rest_port() const { return rest_port_; }
  // A channel to the gRPC server over loopback.
  std::shared_ptr<grpc::Channel> channel() const { return channel_; }
  // "http://127.0.0.1:<rest port>" followed by `path`.
  std::string RestUrl(std::string_view path) const;

  // A client context carrying "authorization: bearer <token>" ("" sends none) and a deadline.
  static std::unique_ptr<grpc::ClientContext> As(const std::string& token,
                                                 std::chrono::seconds deadline = std::chrono::seconds(20));

  // The yvplat-sim of this test program (default fixture), started on first use. Error: it did not start.
  static Result<platsim::SimProcess*> Platform();

 private:
  std::unique_ptr<rpc::TokenVerifier> verifier_;
  std::unique_ptr<rpc::RpcDoor> door_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::unique_ptr<gateway::RestGateway> rest_;
  std::shared_ptr<grpc::Channel> channel_;
  int grpc_port_ = 0;
  uint16_t rest_port_ = 0;
};

}  // namespace yv::testing

#endif  // YV_SIM_PLATFORM_SERVING_HARNESS_H_
