// SimProcess: starts the built yvplat-sim as a child process for a test, reads its ready line and
// stops it by its PID. Part of the test library yv_platsim_testing.
//
//   yv::platsim::SimProcess sim;
//   ASSERT_TRUE(sim.Start().ok());                 // default fixture, free ports
//   ... dial sim.address(), control it through SimControlClient(sim.control_address()) ...
//   EXPECT_EQ(sim.Stop(), 0);                      // SIGTERM, clean exit status
//
// Not thread-safe: one test thread owns an instance. The destructor kills (SIGKILL) and reaps a
// simulator that is still running and removes the temporary fixture it wrote.
#ifndef YV_SIM_PLATFORM_SIM_PROCESS_H_
#define YV_SIM_PLATFORM_SIM_PROCESS_H_

#include <grpcpp/support/status.h>
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace yv::platsim {

struct SimProcessOptions {
  // The program; empty: $YV_BINARY_DIR/sim/platform/yvplat-sim (YV_BINARY_DIR is set by yv_test).
  std::string binary;
  // Fixture file; empty: the built-in default fixture.
  std::string fixture;
  // TOML text laid over the fixture (tables merge key by key, other values replace), for
  // example "[server]\nrequire_auth = true\n".
  std::string fixture_overlay;
  // Directory names to leave out (written as `directory.omit`; an overlay that also opens a
  // [directory] table must set `omit` itself instead).
  std::vector<std::string> omit_services;
  // Host of the platform listener; its port is always picked free.
  std::string listen_host = "127.0.0.1";
  // PEM files: serve the platform over TLS when both are set.
  std::string tls_cert_file;
  std::string tls_key_file;
  // Log every platform call to standard error (the test's output).
  bool verbose = false;
  // Remote trade gateway mode (--gateway) and the MQTT server of its pushes; the password travels in the
  // simulator's environment.
  bool gateway = false;
  std::string gateway_mqtt_url;
  std::string gateway_mqtt_user;
  std::string gateway_mqtt_password;
  std::string gateway_mqtt_ca_file;
  std::chrono::milliseconds ready_timeout{30000};
};

// $YV_BINARY_DIR/sim/platform/yvplat-sim, or empty when YV_BINARY_DIR is not set.
std::string DefaultSimBinary();

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess();
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Starts the simulator and waits for its ready line. Errors: already running, no binary, a
  // fixture that cannot be written, a simulator that exits or stays silent (its standard error
  // goes to the test's, so its reason is in the test log).
  grpc::Status Start(const SimProcessOptions& options = {});

  // Sends SIGTERM and waits up to `timeout` for the exit, then kills with SIGKILL. Answers the
  // exit status, 128 + the signal number when a signal ended it, or -1 when nothing was running.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }
  // "HOST:PORT" of the platform listener as advertised in its directory.
  const std::string& address() const { return address_; }
  const std::string& host() const { return host_; }
  int port() const { return port_; }
  // "HOST:PORT" of the control service.
  const std::string& control_address() const { return control_address_; }

 private:
  void Kill();
  void RemoveTempDir();

  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  std::string temp_dir_;
  std::string address_;
  std::string host_;
  int port_ = 0;
  std::string control_address_;
};

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_SIM_PROCESS_H_
