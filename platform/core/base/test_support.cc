/*
 * Runs a program for a test and collects its output, and checks for programs in PATH and for the
 * text form of ids. RunProgram hands the input over in a temporary file and reads the output from
 * a pipe, so it never has to feed the child while draining it, which could block both sides.
 */
#include "platform/core/base/test_support.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <sstream>

extern char** environ;

namespace core::base::testing {

// `argv` must hold at least the program name. When the file, the pipe or the start fails, the
// result keeps its defaults: exit code -1 and no output.
ProgramRun RunProgram(const std::vector<std::string>& argv, std::string_view input) {
  ProgramRun run;
  char in_path[] = "/tmp/yv_test_stdin_XXXXXX";
  const int in_fd = mkstemp(in_path);
  if (in_fd < 0) return run;
  size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = write(in_fd, input.data() + written, input.size() - written);
    if (n <= 0) break;
    written += static_cast<size_t>(n);
  }
  close(in_fd);
  int out_pipe[2];
  if (pipe(out_pipe) != 0) {
    unlink(in_path);
    return run;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in_path, O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addclose(&actions, out_pipe[0]);
  posix_spawn_file_actions_addclose(&actions, out_pipe[1]);
  std::vector<char*> args;
  // The pointers refer to the strings in `argv`, which must stay alive until the spawn call
  // returns. The list has to end with a null pointer.
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before the read loop: read reports the end of the output
  // only once no write end is open, so the loop would otherwise wait forever.
  close(out_pipe[1]);
  if (rc == 0) {
    char buf[65536];
    for (;;) {
      const ssize_t n = read(out_pipe[0], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      run.out.append(buf, static_cast<size_t>(n));
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A child ended by a signal has no exit status, so the code stays -1.
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  close(out_pipe[0]);
  unlink(in_path);
  return run;
}

bool HaveProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::stringstream dirs(path);
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool IsVersion1UuidText(std::string_view text) {
  if (text.size() != 36) return false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  // Index 14 is the version digit. Index 19 carries the variant in its top two bits, binary 10,
  // which leaves 8, 9, a and b.
  return text[14] == '1' && (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace core::base::testing
