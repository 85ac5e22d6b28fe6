// yvplat-sim: stand-in for the remote trading platform (service directory, token service,
// fundamental and history data, channel resources), with a control service for tests.
//
//   yvplat-sim --listen HOST:PORT [--fixture FILE] [--control HOST:PORT]
//              [--tls-cert FILE --tls-key FILE] [--verbose]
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
