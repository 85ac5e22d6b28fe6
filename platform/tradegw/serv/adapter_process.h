// AdapterProcess: one adapter program started by the trade gateway, with the process handling of our own:
// posix_spawn with an argument vector (never a shell), the working folder set, standard input, output and
// error on /dev/null and every other descriptor closed, a session of its own (so a Ctrl-C of the server's
// terminal leaves it alone), and a pidfd through which it is killed and reaped, so a recycled PID is never hit.
//
// Thread-safe. The destructor kills a child that still runs and reaps it.
#ifndef YV_PLATFORM_TRADEGW_SERV_ADAPTER_PROCESS_H_
#define YV_PLATFORM_TRADEGW_SERV_ADAPTER_PROCESS_H_

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/core/util/status.h"

namespace yv::tradegw {

struct SpawnSpec {
  std::string program;                // an absolute path, or one relative to the server's working folder
  std::vector<std::string> args;      // without the program name
  std::string dir;                    // the child's working folder; empty: the server's
  std::vector<std::string> env;       // "NAME=value" entries added to (or replacing in) the server's environment
};

class AdapterProcess {
 public:
  // Starts the program. Errors: the program cannot be started (not found, not executable), no pidfd.
  static Result<std::unique_ptr<AdapterProcess>> Spawn(const SpawnSpec& spec);
  ~AdapterProcess();
  AdapterProcess(const AdapterProcess&) = delete;
  AdapterProcess& operator=(const AdapterProcess&) = delete;

  pid_t pid() const { return pid_; }
  // Sends SIGKILL through the pidfd (no error once it has exited) and reaps it.
  Status Kill();
  // Reaps the child when it has exited; true once it is reaped. Never waits.
  bool TryReap();

 private:
  AdapterProcess(pid_t pid, int pidfd) : pid_(pid), pidfd_(pidfd) {}
  bool ReapLocked(bool wait);

  const pid_t pid_;
  std::mutex mu_;
  int pidfd_;            // guarded by mu_; -1 once closed
  bool reaped_ = false;  // guarded by mu_
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ADAPTER_PROCESS_H_
