/*
 * Runs the simulator as a child process whose standard output is a pipe to the test. Start writes
 * a temporary fixture if needed, spawns the program on free ports and learns the real addresses
 * from the one line it prints when ready. Stop and Kill signal the child, reap it and close the
 * pipe, and pid_ above 0 marks a child that still has to be reaped. A failed Start leaves no child
 * behind, so Start can be called again.
 */
#include "sim/platform/sim_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace yv::platsim {
namespace {

constexpr char kReadyPrefix[] = "yvplat-sim ready ";
constexpr std::chrono::milliseconds kReapPoll{10};

// A TOML basic string.
std::string TomlQuote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The value of `key=` in the ready line's words.
std::string Field(const std::string& line, const std::string& key) {
  const std::string marker = " " + key + "=";
  const size_t at = line.find(marker);
  if (at == std::string::npos) return "";
  const size_t start = at + marker.size();
  const size_t end = line.find(' ', start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::string DescribeWaitStatus(int status) {
  if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended";
}

}  // namespace

std::string DefaultSimBinary() {
  const char* dir = std::getenv("YV_BINARY_DIR");
  // An empty variable counts as unset; otherwise the path would start at the file system root.
  if (dir == nullptr || *dir == '\0') return "";
  return std::string(dir) + "/sim/platform/yvplat-sim";
}

SimProcess::~SimProcess() {
  // The child goes first, so that its fixture is not removed while it runs.
  Kill();
  RemoveTempDir();
}

grpc::Status SimProcess::Start(const SimProcessOptions& options) {
  if (running()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "yvplat-sim is already running");
  const std::string binary = options.binary.empty() ? DefaultSimBinary() : options.binary;
  if (binary.empty()) return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "YV_BINARY_DIR is not set");
  if (access(binary.c_str(), X_OK) != 0) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, binary + " is not an executable file");
  }

  // A failed earlier Start can leave its directory behind, and temp_dir_ may be overwritten below.
  RemoveTempDir();
  std::string fixture = options.fixture;
  if (!options.fixture_overlay.empty() || !options.omit_services.empty()) {
    // mkdtemp replaces the X's in place, so it needs a writable buffer.
    std::string pattern = (std::filesystem::temp_directory_path() / "yvplat-sim-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      return grpc::Status(grpc::StatusCode::INTERNAL, std::string("mkdtemp: ") + std::strerror(errno));
    }
    // Stored before the file is written, so that cleanup finds the directory even if writing
    // fails.
    temp_dir_ = pattern;
    // An absolute path keeps its meaning when it is read from a file in another directory.
    const std::string base = options.fixture.empty() ? "@default" : std::filesystem::absolute(options.fixture).string();
    std::string text = "include = " + TomlQuote(base) + "\n";
    if (!options.omit_services.empty()) {
      // Must come before the overlay: once the overlay opens a table, a later dotted key would
      // belong to that table.
      text += "directory.omit = [";
      for (size_t i = 0; i < options.omit_services.size(); ++i) {
        text += (i == 0 ? "" : ", ") + TomlQuote(options.omit_services[i]);
      }
      text += "]\n";
    }
    text += options.fixture_overlay + "\n";
    fixture = temp_dir_ + "/fixture.toml";
    std::ofstream out(fixture, std::ios::binary);
    out << text;
    out.close();
    // Checked after close, because buffered text may fail to reach the disk only then.
    if (!out) return grpc::Status(grpc::StatusCode::INTERNAL, "cannot write " + fixture);
  }

  // Port 0 lets the system pick a free port, so simulators running side by side do not collide.
  std::vector<std::string> args = {binary, "--listen", options.listen_host + ":0", "--control", "127.0.0.1:0"};
  if (!fixture.empty()) args.insert(args.end(), {"--fixture", fixture});
  if (!options.tls_cert_file.empty() || !options.tls_key_file.empty()) {
    args.insert(args.end(), {"--tls-cert", options.tls_cert_file, "--tls-key", options.tls_key_file});
  }
  if (options.verbose) args.push_back("--verbose");
  if (options.gateway) {
    args.push_back("--gateway");
    if (!options.gateway_mqtt_url.empty()) args.insert(args.end(), {"--gateway-mqtt", options.gateway_mqtt_url});
    if (!options.gateway_mqtt_user.empty()) {
      args.insert(args.end(), {"--gateway-mqtt-user", options.gateway_mqtt_user});
    }
    if (!options.gateway_mqtt_ca_file.empty()) {
      args.insert(args.end(), {"--gateway-mqtt-ca", options.gateway_mqtt_ca_file});
    }
  }
  // Drops an inherited password, so the child sees only the one from the options, or none.
  std::vector<std::string> env_text;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::string_view(*e).rfind("YVPLAT_SIM_MQTT_PASSWORD=", 0) != 0) env_text.emplace_back(*e);
  }
  if (!options.gateway_mqtt_password.empty()) {
    env_text.push_back("YVPLAT_SIM_MQTT_PASSWORD=" + options.gateway_mqtt_password);
  }
  // Points into the strings of env_text, which must not change or go away before the spawn.
  std::vector<char*> envp;
  for (std::string& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copy that dup2 makes on
  // standard output does not inherit the flag and stays open.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return grpc::Status(grpc::StatusCode::INTERNAL, std::string("pipe: ") + std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // With this copy open, the read below would not see end of file when the child dies.
  close(fds[1]);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    close(fds[0]);
    return grpc::Status(grpc::StatusCode::INTERNAL, "spawn " + binary + ": " + std::strerror(rc));
  }
  pid_ = pid;
  stdout_fd_ = fds[0];

  // Read the ready line.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + options.ready_timeout;
  while (line.find('\n') == std::string::npos) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      Kill();
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "yvplat-sim printed no ready line in time");
    }
    pollfd p{stdout_fd_, POLLIN, 0};
    const int ready = poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    // A poll timeout also comes here; the check at the top of the loop then ends the wait.
    if (ready <= 0) continue;
    char buf[512];
    const ssize_t n = read(stdout_fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // End of file normally means that the child ended. Reaping it yields the status for the
    // message and resets the object to not running.
    if (n <= 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
      pid_ = -1;
      close(stdout_fd_);
      stdout_fd_ = -1;
      return grpc::Status(grpc::StatusCode::UNAVAILABLE,
                          "yvplat-sim " + DescribeWaitStatus(status) + " before it was ready (see its standard error)");
    }
    line.append(buf, static_cast<size_t>(n));
  }
  // The read end stays open after this, since closing it would make later writes by the child fail
  // with SIGPIPE.
  line.resize(line.find('\n'));
  address_ = Field(line, "listen");
  control_address_ = Field(line, "control");
  // The last colon, because an IPv6 host has colons of its own: "[::1]:5000" gives host "::1" and
  // port 5000.
  const size_t colon = address_.rfind(':');
  if (line.rfind(kReadyPrefix, 0) != 0 || colon == std::string::npos || control_address_.empty()) {
    Kill();
    return grpc::Status(grpc::StatusCode::INTERNAL, "unexpected ready line \"" + line + "\"");
  }
  host_ = address_.substr(0, colon);
  if (host_.size() >= 2 && host_.front() == '[') host_ = host_.substr(1, host_.size() - 2);
  port_ = std::atoi(address_.c_str() + colon + 1);
  return grpc::Status::OK;
}

int SimProcess::Stop(std::chrono::milliseconds timeout) {
  if (!running()) return -1;
  kill(pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    // WNOHANG makes waitpid return 0 while the child still runs.
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (done < 0 && errno != EINTR) {
      status = 0;
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      // Blocking is fine here, as a process cannot catch or ignore SIGKILL.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(kReapPoll);
  }
  // Once reaped, the number may be given to another process and must not be signalled again.
  pid_ = -1;
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
  RemoveTempDir();
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // The shell's convention: SIGKILL is 9, so a killed simulator gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Does nothing for a child already reaped and a pipe already closed, so error paths and the
// destructor can call it in either state.
void SimProcess::Kill() {
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
  if (stdout_fd_ >= 0) close(stdout_fd_);
  stdout_fd_ = -1;
}

void SimProcess::RemoveTempDir() {
  if (temp_dir_.empty()) return;
  // The destructor comes through here, so errors are swallowed instead of thrown.
  std::error_code ignored;
  std::filesystem::remove_all(temp_dir_, ignored);
  temp_dir_.clear();
}

}  // namespace yv::platsim
