// MosquittoProcess: a mosquitto broker that a test starts on loopback ports, with a password file, an ACL
// file (or the dynamic security plugin, see MosquittoOptions::subscribe_denied) and, when given a certificate, a TLS listener; stopped by its PID. Stands for the MQTT server of a
// remote trade gateway. Part of the test library yv_platsim_testing.
//
// Not thread-safe: one test thread owns an instance. The destructor stops a broker that still runs.
#ifndef YV_SIM_PLATFORM_MOSQUITTO_PROCESS_H_
#define YV_SIM_PLATFORM_MOSQUITTO_PROCESS_H_

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace yv::testing {
class ChildProcess;
}  // namespace yv::testing

namespace yv::platsim {

struct MosquittoOptions {
  // An existing folder for the configuration, password, ACL and log files.
  std::string dir;
  // User names and passwords of the password file (anonymous clients are refused).
  std::vector<std::pair<std::string, std::string>> users;
  // The ACL file's text; empty: every user may read and write every topic.
  std::string acl;
  // Users whose every subscription the broker refuses (SUBACK return code 0x80). mosquitto's ACL file only
  // filters deliveries, so with such users the broker uses its dynamic security plugin instead of the
  // password and ACL files: every user may then read and write every topic, and these may subscribe to none.
  std::vector<std::string> subscribe_denied;
  // PEM files of a TLS listener (all three, or none).
  std::string cert_file;
  std::string key_file;
  std::string ca_file;
  // Ports; 0 picks a free one (kept across restarts).
  int port = 0;
  int tls_port = 0;
};

class MosquittoProcess {
 public:
  MosquittoProcess();
  ~MosquittoProcess();
  MosquittoProcess(const MosquittoProcess&) = delete;
  MosquittoProcess& operator=(const MosquittoProcess&) = delete;

  // Writes the files and starts mosquitto, waiting until its listeners accept connections. False, with the
  // reason in `error`, on failure.
  bool Start(const MosquittoOptions& options, std::string* error);
  // SIGTERM and the exit status.
  int Stop();
  // SIGKILL (a broker that vanishes).
  void Kill();
  // Starts again on the same ports with the same files.
  bool Restart(std::string* error);

  int port() const { return options_.port; }
  int tls_port() const { return options_.tls_port; }
  std::string url() const { return "tcp://127.0.0.1:" + std::to_string(options_.port); }
  std::string tls_url() const { return "ssl://127.0.0.1:" + std::to_string(options_.tls_port); }
  std::string log_file() const { return options_.dir + "/mosquitto.log"; }

 private:
  bool Launch(std::string* error);

  MosquittoOptions options_;
  std::unique_ptr<testing::ChildProcess> child_;
};

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_MOSQUITTO_PROCESS_H_
