/*
 * Gives a test a scratch folder tree and a child process to run in it. AdapterHome creates the
 * folders and AdapterRun describes the launch. AdapterProcess::Start spawns the program with
 * output appended to a file, which AdapterHome reads back after or during the run. Wait is the one
 * place that reaps the child, and Running, Kill and the destructor all go through it, sharing the
 * cached status. The home should outlive the process, because destroying it deletes the folders
 * the child works in.
 */
#include "tradegw-direct/tgw-ctp/testing/kestrion_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tradegw-direct/tgw-ctp/src/command_line.h"
#include "tradegw-direct/tgw-ctp/src/conversions.h"
#include "tradegw-direct/tgw-ctp/src/settings.h"

extern char** environ;

namespace yv::testing {
namespace {

// A file that can't be opened yields an empty string, the same as an empty file.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::string KestrionProgram(const std::string& name) {
#ifdef YV_BINARY_DIR
  // A directory compiled in wins; the environment variable is consulted only in builds without the
  // macro.
  const std::string dir = YV_BINARY_DIR;
#else
  const char* d = std::getenv("YV_BINARY_DIR");
  const std::string dir = d ? d : ".";
#endif
  return dir + "/tradegw-direct/tgw-ctp/src/" + name;
}

std::unique_ptr<AdapterHome> AdapterHome::Make() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "kestrion-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so tmpl holds the real folder name afterwards.
  if (mkdtemp(tmpl.data()) == nullptr) return nullptr;
  std::unique_ptr<AdapterHome> home(new AdapterHome());
  home->dir_ = tmpl;
  std::filesystem::create_directories(home->home());
  std::filesystem::create_directories(home->work());
  return home;
}

AdapterHome::~AdapterHome() {
  std::error_code ec;
  // A test may have made folders read-only; give them back first.
  for (auto it = std::filesystem::recursive_directory_iterator(dir_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Each folder gets its permissions back before the iterator advances into it.
    std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(dir_, ec);
}

void AdapterHome::WriteSettings(const std::string& ini_text) const {
  std::ofstream(work() + "/" + kestrion::kSettingsFileName, std::ios::trunc) << ini_text;
}

std::vector<std::string> AdapterHome::LogLines(const std::string& account_id) const {
  std::vector<std::string> lines;
  // Splitting before conversion is sound because a GBK trail byte is never a newline.
  std::istringstream in(ReadFile(LogPath(account_id)));
  std::string line;
  while (std::getline(in, line)) lines.push_back(kestrion::GbkToUtf8OrSame(line));
  return lines;
}

std::string AdapterHome::Output() const { return ReadFile(OutputPath()); }

Result<std::unique_ptr<AdapterProcess>> AdapterProcess::Start(const AdapterRun& run) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const std::string out = run.output_file.empty() ? "/dev/null" : run.output_file;
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Both streams share one open file description, so their output lands in the order written.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  // File actions run in the order added, so a relative output_file is resolved against the
  // parent's folder, not working_dir.
  if (!run.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, run.working_dir.c_str());

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries that run.env overrides are dropped, so each such name appears once. A name
    // in both env and unset_env still ends up set.
    bool keep = run.env.count(name) == 0;
    for (const std::string& u : run.unset_env) keep = keep && u != name;
    if (keep) env.push_back(entry);
  }
  for (const auto& [k, v] : run.env) env.push_back(k + "=" + v);
  // These pointers refer into env's strings, so env must not change from here until the spawn.
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> args{run.program};
  args.insert(args.end(), run.args.begin(), run.args.end());
  std::vector<char*> argp;
  for (std::string& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Blocked and ignored signals survive exec; without this reset, the child could ignore a signal
  // sent by Signal because the test runner did.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, argp[0], &actions, &attr, argp.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns the error number instead of setting errno.
  if (rc != 0) return Status::Internal("spawn " + run.program + ": " + std::strerror(rc));
  std::unique_ptr<AdapterProcess> p(new AdapterProcess());
  p->pid_ = pid;
  return p;
}

AdapterProcess::~AdapterProcess() {
  // The pid_ check matters because kill with -1 would signal every process the user may signal.
  if (pid_ > 0 && status_ < 0) Kill();
}

int AdapterProcess::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls answer from the cached status.
  if (status_ >= 0) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Exit code 3 gives 3; death by SIGKILL (9) gives 137. Both are non-negative, which keeps -1
      // free to mean not yet reaped.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return status_;
    }
    // Checked after waitpid, so a zero timeout still polls once, as Running needs.
    if (std::chrono::steady_clock::now() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool AdapterProcess::Running() { return Wait(std::chrono::milliseconds(0)) < 0; }

void AdapterProcess::Signal(int sig) {
  // Once reaped, the PID may belong to another process, so nothing is sent.
  if (status_ < 0) kill(pid_, sig);
}

int AdapterProcess::Kill() {
  if (status_ >= 0) return status_;
  kill(pid_, SIGKILL);
  // Returns -1 if the child is still not reaped after 30 seconds.
  return Wait(std::chrono::seconds(30));
}

AdapterRun StandardRun(const std::string& program, const AdapterHome& home, uint16_t rpc_port,
                       const std::string& account_id, const std::string& token) {
  AdapterRun run;
  run.program = program;
  run.args = {"--rpc", std::to_string(rpc_port), "--account_id", account_id, "--heartbeat", "1s"};
  // The token travels in the environment, not in the argument list.
  run.env = {{"HOME", home.home()}, {kestrion::kTokenEnvironment, token}};
  run.unset_env = {"USERPROFILE"};
  run.working_dir = home.work();
  run.output_file = home.OutputPath();
  return run;
}

}  // namespace yv::testing
