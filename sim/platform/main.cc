// yvplat-sim: stand-in for the remote trading platform (service directory, token service,
// fundamental and history data, channel resources), with a control service for tests.
//
//   yvplat-sim --listen HOST:PORT [--fixture FILE] [--control HOST:PORT]
//              [--tls-cert FILE --tls-key FILE] [--verbose]
//              [--gateway [--gateway-mqtt URL --gateway-mqtt-user NAME [--gateway-mqtt-ca FILE]]]
//
// --gateway adds the remote trade gateway mode (trade.api.TradeService and AlgoService on the platform
// listener); its pushes go to the MQTT server at --gateway-mqtt, with the password taken from the
// environment variable YVPLAT_SIM_MQTT_PASSWORD (never from the command line).
//
// Once both listeners are bound it prints one line to standard output,
//   yvplat-sim ready listen=HOST:PORT control=HOST:PORT
// with the ports actually bound, and nothing else; diagnostics go to standard error. SIGTERM or
// SIGINT stops it cleanly with exit status 0; a bad command line exits with 2, a fixture, certificate
// or listen failure with 1.
#include <fmt/chrono.h>
#include <fmt/core.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "sim/platform/fixture.h"
#include "sim/platform/sim_server.h"

namespace {

void Log(const std::string& line) {
  fmt::print(stderr, "{:%Y-%m-%dT%H:%M:%S} yvplat-sim {}\n", fmt::localtime(std::time(nullptr)), line);
  std::fflush(stderr);
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

int Run(int argc, char** argv) {
  CLI::App app{"yvplat-sim: stand-in for the remote trading platform services"};
  std::string listen;
  std::string fixture_path = "@default";
  std::string control = "127.0.0.1:0";
  std::string tls_cert;
  std::string tls_key;
  bool verbose = false;
  app.add_option("--listen", listen, "HOST:PORT of the platform services (port 0: any free port)")->required();
  app.add_option("--fixture", fixture_path, "fixture file (TOML); \"@default\" is the built-in default fixture");
  app.add_option("--control", control, "HOST:PORT of the control service (port 0: any free port)");
  auto* cert_opt = app.add_option("--tls-cert", tls_cert, "PEM server certificate chain: serve the platform over TLS");
  auto* key_opt = app.add_option("--tls-key", tls_key, "PEM private key of --tls-cert");
  cert_opt->needs(key_opt);
  key_opt->needs(cert_opt);
  app.add_flag("--verbose", verbose, "log every platform call to standard error");
  bool gateway = false;
  std::string gateway_mqtt;
  std::string gateway_mqtt_user;
  std::string gateway_mqtt_ca;
  app.add_flag("--gateway", gateway, "also serve a remote trade gateway (trade and algorithmic-order services)");
  app.add_option("--gateway-mqtt", gateway_mqtt, "MQTT server of the gateway's pushes (tcp://H:P or ssl://H:P)");
  app.add_option("--gateway-mqtt-user", gateway_mqtt_user, "MQTT user name of the pushes");
  app.add_option("--gateway-mqtt-ca", gateway_mqtt_ca, "PEM file of the MQTT server's certificate authority");
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int code = app.exit(e);
    return code == 0 ? 0 : 2;
  }

  // Signals are taken by sigwait in this thread; every thread started later inherits the mask. A
  // disposition of "ignore" inherited from the parent would discard them before sigwait sees them.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  yv::platsim::FixtureResult loaded = yv::platsim::LoadFixtureFile(fixture_path, std::chrono::system_clock::now());
  if (!loaded.fixture) {
    Log("fixture error: " + loaded.error);
    return 1;
  }
  yv::platsim::SimServerOptions options;
  options.listen = listen;
  options.control_listen = control;
  if (!tls_cert.empty()) {
    const auto cert = ReadFile(tls_cert);
    const auto key = ReadFile(tls_key);
    if (!cert || !key) {
      Log("cannot read " + (!cert ? tls_cert : tls_key) + ": " + std::strerror(errno));
      return 1;
    }
    options.tls_cert_pem = *cert;
    options.tls_key_pem = *key;
  }
  if (verbose) options.call_log = [](const std::string& line) { Log(line); };
  options.gateway = gateway;
  options.gateway_mqtt_url = gateway_mqtt;
  options.gateway_mqtt_user = gateway_mqtt_user;
  options.gateway_mqtt_ca_file = gateway_mqtt_ca;
  if (const char* password = std::getenv("YVPLAT_SIM_MQTT_PASSWORD")) options.gateway_mqtt_password = password;

  yv::platsim::SimServer server(std::move(*loaded.fixture));
  if (const grpc::Status status = server.Start(options); !status.ok()) {
    Log("start failed: " + status.error_message());
    return 1;
  }
  std::printf("yvplat-sim ready listen=%s control=%s\n", server.listen_address().c_str(),
              server.control_address().c_str());
  std::fflush(stdout);
  Log(fmt::format("serving fixture {} on {} (control {}){}", fixture_path, server.listen_address(),
                  server.control_address(), tls_cert.empty() ? "" : " with TLS"));

  int signal_number = 0;
  while (sigwait(&stop_signals, &signal_number) != 0) {
  }
  Log(fmt::format("signal {}: stopping", signal_number));
  server.Shutdown();
  Log("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) { return Run(argc, argv); }
