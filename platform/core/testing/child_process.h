// ChildProcess: a program a test starts (the broker program, mosquitto_sub, mosquitto_pub), with its standard
// output (and, when asked, standard error) read line by line, its standard input writable, and its end
// awaited or forced by its own PID. Started by argument vector, never through a shell.
//
// Not thread-safe: one test thread owns an instance. The destructor kills (SIGKILL) and reaps a child that
// is still running.
#ifndef YV_PLATFORM_CORE_TESTING_CHILD_PROCESS_H_
#define YV_PLATFORM_CORE_TESTING_CHILD_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace yv::testing {

struct ChildOptions {
  // Standard error joins standard output (else it goes to the test's own standard error).
  bool merge_stderr = false;
  // "NAME=value" entries set in the inherited environment (each replaces an inherited value of its name).
  std::vector<std::string> env;
};

class ChildProcess {
 public:
  // Starts argv[0] (a path, or a name looked up in PATH). Null, with the reason in `error`, on failure.
  static std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& argv, const ChildOptions& options = {},
                                             std::string* error = nullptr);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }

  // The next output line (without its line break); nullopt at the end of output or after `timeout`.
  std::optional<std::string> ReadLine(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Every output line until the end of output or `timeout`.
  std::vector<std::string> ReadAllLines(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes one line to the child's standard input.
  bool WriteLine(const std::string& line);
  // Closes the child's standard input.
  void CloseInput();

  // Sends `sig` to the child (by PID).
  void Signal(int sig);
  // Waits for the exit: the exit status, 128 + the signal for a signal, -1 after `timeout`.
  int Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // SIGTERM, then SIGKILL after `timeout`; the exit status as Wait gives it.
  int Stop(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Resident memory of the child in bytes (VmRSS), 0 when unknown.
  size_t ResidentBytes() const;

 private:
  ChildProcess() = default;
  bool Fill(std::chrono::steady_clock::time_point deadline);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int in_fd_ = -1;
  bool eof_ = false;
  int status_ = -1;
  std::string buffer_;
};

// The number of open files this process may have, raised to the hard limit (tests that open many sockets).
void RaiseOpenFileLimit();

// The processes whose parent is `parent`, as /proc shows them now; those that ended and wait to be reaped
// (zombies) only when `with_zombies`.
std::vector<pid_t> ChildrenOf(pid_t parent, bool with_zombies = true);

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_CHILD_PROCESS_H_
