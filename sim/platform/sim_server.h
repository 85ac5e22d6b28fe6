// SimServer: the gRPC side of yvplat-sim. It serves the simulated platform on one listener
// (service directory, token service, fundamental data, history data, channel resources; in the remote
// trade gateway mode also the trade and algorithmic-order services of a remote gateway) and the control
// service (sim/platform/simctl.proto) on another.
//
// Start() once, then Shutdown() once from any thread; both listeners stop together. Calls run on
// gRPC's threads; all shared state is guarded inside.
#ifndef YV_SIM_PLATFORM_SIM_SERVER_H_
#define YV_SIM_PLATFORM_SIM_SERVER_H_

#include <grpcpp/support/status.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "sim/platform/fixture.h"

namespace yv::platsim {

struct SimServerOptions {
  // HOST:PORT of the platform listener; port 0 picks a free port.
  std::string listen;
  // HOST:PORT of the control listener; port 0 picks a free port.
  std::string control_listen = "127.0.0.1:0";
  // PEM server certificate chain and key; both empty: plain text. The control listener is
  // always plain.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Remote trade gateway mode: also serve trade.api.TradeService and trade.api.AlgoService, and publish
  // pushes (control Publish) on the MQTT server at `gateway_mqtt_url` ("tcp://host:port" or
  // "ssl://host:port", verified against `gateway_mqtt_ca_file`) as `gateway_mqtt_user`.
  bool gateway = false;
  std::string gateway_mqtt_url;
  std::string gateway_mqtt_user;
  std::string gateway_mqtt_password;
  std::string gateway_mqtt_ca_file;
  // Receives one line per answered platform call when set (method, code, peer).
  std::function<void(const std::string&)> call_log;
};

struct HostPort {
  std::string host;
  int port = 0;
};

// HOST and PORT of "HOST:PORT" ("[::1]:80" gives "::1"); none when the text is not of that form
// or the port is not a number in [0, 65535].
std::optional<HostPort> SplitHostPort(const std::string& text);

class SimServer {
 public:
  explicit SimServer(Fixture fixture);
  ~SimServer();
  SimServer(const SimServer&) = delete;
  SimServer& operator=(const SimServer&) = delete;

  // Binds both listeners and starts serving. Errors: a bad address, a port that cannot be bound,
  // an unusable certificate.
  grpc::Status Start(const SimServerOptions& options);

  // "HOST:PORT" with the port actually bound; the platform address is what the directory
  // advertises (a wildcard host is advertised as 127.0.0.1).
  std::string listen_address() const;
  std::string control_address() const;

  // Releases held calls, stops both listeners (calls still running after a short grace are
  // cancelled) and waits for them. Idempotent.
  void Shutdown();

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_SIM_SERVER_H_
