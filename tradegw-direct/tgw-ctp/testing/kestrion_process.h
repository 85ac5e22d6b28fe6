// Running an adapter program (kestrion-se, kestrion-se-sim, kestrion) as a separate process in tests and
// benchmarks: a scratch home and working folder, the program started by argument vector with its own
// environment, its log read back in UTF-8, and its end awaited or forced by its own PID.
//
// Not thread-safe: one owner (a test's main thread) uses each object.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/util/status.h"

namespace yv::testing {

// The built program of that name ("kestrion-se", "kestrion-se-sim", "kestrion").
std::string KestrionProgram(const std::string& name);

// A scratch folder for one adapter run: <dir>/home (the user profile) and <dir>/work (the working folder,
// where kestrion.ini is read). Removed with the object.
class AdapterHome {
 public:
  static std::unique_ptr<AdapterHome> Make();
  ~AdapterHome();
  AdapterHome(const AdapterHome&) = delete;
  AdapterHome& operator=(const AdapterHome&) = delete;

  const std::string& dir() const { return dir_; }
  std::string home() const { return dir_ + "/home"; }
  std::string work() const { return dir_ + "/work"; }
  std::string data() const { return home() + "/AppData/Roaming/Brennick3/ctp/"; }
  std::string LogPath(const std::string& account_id) const { return data() + "log/" + account_id + ".log"; }
  std::string FlowDir(const std::string& account_id) const { return data() + "flow/" + account_id + "/"; }
  std::string OutputPath() const { return dir_ + "/stdout.txt"; }

  void WriteSettings(const std::string& ini_text) const;
  // The log file's records converted from GBK, one per line ("" when there is no file).
  std::vector<std::string> LogLines(const std::string& account_id) const;
  // The program's standard output in UTF-8.
  std::string Output() const;

 private:
  AdapterHome() = default;
  std::string dir_;
};

struct AdapterRun {
  std::string program;                     // a path
  std::vector<std::string> args;           // without the program
  std::map<std::string, std::string> env;  // set (replacing inherited values)
  std::vector<std::string> unset_env;      // removed from the inherited environment
  std::string working_dir;
  std::string output_file;  // standard output and error, appended; empty: /dev/null
};

class AdapterProcess {
 public:
  static Result<std::unique_ptr<AdapterProcess>> Start(const AdapterRun& run);
  // SIGKILL and reap when still running.
  ~AdapterProcess();
  AdapterProcess(const AdapterProcess&) = delete;
  AdapterProcess& operator=(const AdapterProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code, 128 + the signal that ended it, or -1 when it still runs after `timeout`.
  int Wait(std::chrono::milliseconds timeout);
  bool Running();
  void Signal(int sig);
  // SIGKILL, then the reaped status.
  int Kill();

 private:
  AdapterProcess() = default;
  pid_t pid_ = -1;
  int status_ = -1;
};

// The standard's runs of a starting adapter: "--rpc PORT --account_id ID --heartbeat 1s" with the token in
// the environment, the home's folders and output.
AdapterRun StandardRun(const std::string& program, const AdapterHome& home, uint16_t rpc_port,
                       const std::string& account_id, const std::string& token);

}  // namespace yv::testing
