/*
 * Builds a serving stack in layers for tests: a shared simulator process, a token verifier that
 * dials it, a door holding the test's services, a gRPC server and, on request, a REST gateway that
 * forwards to that server. Each layer is given a pointer to or the port of the one before, so
 * Start creates them in this order and Stop takes them down from the outside in. A Start that
 * fails leaves the finished layers in place for Stop or the destructor.
 */
#include "sim/platform/serving_harness.h"

#include <mutex>
#include <utility>

#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_test_support.h"

namespace yv::testing {

Result<platsim::SimProcess*> ServingHarness::Platform() {
  static std::mutex mu;
  static platsim::SimProcess* sim = nullptr;  // lives to the end of the program; its destructor stops it
  static platsim::SimProcess process;
  std::lock_guard<std::mutex> lock(mu);
  // The pointer is set only after a successful start, so a failed one is tried again on the next
  // call. A simulator that has since ended is started again too.
  if (sim != nullptr && process.running()) return sim;
  const grpc::Status started = process.Start();
  if (!started.ok()) return Status::Unavailable("yvplat-sim: " + started.error_message());
  sim = &process;
  return sim;
}

ServingHarness::~ServingHarness() { Stop(); }

Status ServingHarness::Start(const Registrar& register_services, ServingOptions options) {
  Result<platsim::SimProcess*> sim = Platform();
  if (!sim.ok()) return sim.status();
  rpc::RemoteDialOptions dial;
  dial.token = "server-token";
  auto token_channel = rpc::DialRemote((*sim)->address(), dial);
  if (!token_channel.ok()) return rpc::ToStatus(token_channel.status());
  verifier_ = std::make_unique<rpc::TokenVerifier>(*token_channel);
  door_ = std::make_unique<rpc::RpcDoor>(std::move(options.door), verifier_.get());
  // Services are bound before the server is built and starts listening, so the first call already
  // finds them.
  if (register_services) {
    if (rpc::RpcStatus bound = register_services(*door_); !bound.ok()) return rpc::ToStatus(bound);
  }
  server_ = std::make_unique<rpc::RpcServer>(rpc::RpcServerSettings{}, door_.get());
  // Port 0 lets the system choose; the real port comes back as the result.
  auto port = server_->Start("127.0.0.1:0");
  if (!port.ok()) return rpc::ToStatus(port.status());
  grpc_port_ = *port;
  channel_ = rpc::testing::LoopbackChannel(grpc_port_);
  if (options.rest.empty()) return Status();

  gateway::RestGatewaySettings rest;
  rest.http.host = "127.0.0.1";
  rest.forwarding.target = "127.0.0.1:" + std::to_string(grpc_port_);
  rest.static_root = "/nonexistent-static-files";
  rest.access_log = [](std::string_view) {};
  // The callback holds a plain pointer to the door, so the gateway must be gone before the door is
  // destroyed. `done` moves into the inner callback because the answer may arrive after this
  // function has returned.
  rest.credential_check = [door = door_.get()](const gateway::Metadata& metadata,
                                               std::function<void(int, std::string)> done) {
    door->CheckCredentials(metadata, [done = std::move(done)](const rpc::RpcStatus& status) {
      done(static_cast<int>(status.code()), status.message());
    });
  };
  rest_ = std::make_unique<gateway::RestGateway>(std::move(rest));
  // Routes are registered before the gateway starts to accept requests.
  for (const gateway::RestService& service : options.rest) {
    if (Status registered = rest_->RegisterService(service.name, service.profile); !registered.ok()) {
      return registered;
    }
  }
  auto rest_port = rest_->Start();
  if (!rest_port.ok()) return rest_port.status();
  rest_port_ = *rest_port;
  return Status();
}

// May be called repeatedly or after a partial Start, as each pointer is checked before use. The
// gateway goes first because it forwards to the server and asks the door; calls still running get
// up to 5 seconds.
void ServingHarness::Stop() {
  if (rest_) rest_->Shutdown();
  rest_.reset();
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  if (door_) door_->Shutdown();
  channel_.reset();
  // Server, door and verifier are freed in this order because each was given a pointer to the
  // next.
  server_.reset();
  door_.reset();
  verifier_.reset();
  grpc_port_ = 0;
  rest_port_ = 0;
}

std::string ServingHarness::RestUrl(std::string_view path) const {
  // The path must bring its own leading slash.
  return "http://127.0.0.1:" + std::to_string(rest_port_) + std::string(path);
}

std::unique_ptr<grpc::ClientContext> ServingHarness::As(const std::string& token, std::chrono::seconds deadline) {
  auto context = std::make_unique<grpc::ClientContext>();
  // The deadline is a fixed point in time that starts counting here, not when the call is made.
  // gRPC allows one call per context, so each call needs a new one.
  context->set_deadline(std::chrono::system_clock::now() + deadline);
  if (!token.empty()) context->AddMetadata("authorization", "bearer " + token);
  return context;
}

}  // namespace yv::testing
