#include "tradegw-direct/tgw-ctp/src/account_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace yv::kestrion {
namespace {

using namespace std::chrono_literals;

class AccountLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/account_lock_XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/acc.lock";
  }
  void TearDown() override {
    for (pid_t pid : children_) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    std::filesystem::remove_all(dir_);
  }

  // A child process that takes the lock (then, when `forged` is not empty, writes it into the lock's record
  // in place of its own) and waits; with `ignore_term` it stays through SIGTERM. Returns once it holds the lock.
  pid_t Holder(bool ignore_term, const std::string& forged = "") {
    int ready[2];
    EXPECT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
      close(ready[0]);
      if (ignore_term) signal(SIGTERM, SIG_IGN);
      MemoryLog log;
      auto lock = AccountLock::Take(path_, log);
      if (!lock.ok()) _exit(3);
      if (!forged.empty()) std::ofstream(path_, std::ios::trunc) << forged << "\n";
      (void)!write(ready[1], "x", 1);
      for (;;) pause();
    }
    close(ready[1]);
    char byte = 0;
    EXPECT_EQ(read(ready[0], &byte, 1), 1);
    close(ready[0]);
    children_.push_back(pid);
    return pid;
  }

  // A plain process that holds no lock.
  pid_t Bystander() {
    const pid_t pid = fork();
    if (pid == 0) {
      for (;;) pause();
    }
    children_.push_back(pid);
    return pid;
  }

  // The signal that ended `pid` (reaped), or 0 when it exited.
  int EndingSignal(pid_t pid) {
    int status = 0;
    EXPECT_EQ(waitpid(pid, &status, 0), pid);
    std::erase(children_, pid);
    return WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  }

  static bool Alive(pid_t pid) {
    int status = 0;
    return waitpid(pid, &status, WNOHANG) == 0;
  }

  std::string dir_;
  std::string path_;
  std::vector<pid_t> children_;
};

TEST_F(AccountLockTest, RecordsItsHolderInAFileOfTheUsersAlone) {
  MemoryLog log;
  {
    auto lock = AccountLock::Take(path_, log);
    ASSERT_TRUE(lock.ok()) << lock.status().message();
    std::ifstream in(path_);
    std::string text;
    std::getline(in, text);
    const std::optional<LockHolder> recorded = ParseLockHolder(text);
    const std::optional<LockHolder> self = DescribeProcess(getpid());
    ASSERT_TRUE(recorded && self) << text;
    EXPECT_EQ(recorded->pid, getpid());
    EXPECT_EQ(recorded->start_ticks, self->start_ticks);
    EXPECT_EQ(recorded->program, self->program);
    struct stat st {};
    ASSERT_EQ(stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // Let go: the next taker finds the lock free at once and signals nobody, whatever the file says.
  EXPECT_TRUE(AccountLock::Take(path_, log).ok());
  EXPECT_FALSE(log.Contains("SIGTERM")) << ::testing::PrintToString(log.Lines());

  const struct {
    const char* text;
    bool parses;
  } cases[] = {
      {"123 456 /opt/bin/kestrion-se", true},
      {"123 456 /opt/my programs/kestrion", true},
      {"123 456", false},
      {"-1 456 /x", false},
      {"abc 456 /x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseLockHolder(c.text).has_value(), c.parses) << c.text;
  EXPECT_EQ(ParseLockHolder("123 456 /opt/my programs/kestrion")->program, "/opt/my programs/kestrion");
}

TEST_F(AccountLockTest, EndsTheHolderWithSigtermThenSigkill) {
  const AccountLockSettings quick{.term_wait = 300ms, .kill_wait = 10s, .poll = 5ms};
  struct Case {
    const char* name;
    bool ignores_term;
    int ended_by;
  };
  for (const Case& c : {Case{"stops as asked", false, SIGTERM}, Case{"stays through SIGTERM", true, SIGKILL}}) {
    SCOPED_TRACE(c.name);
    const pid_t holder = Holder(c.ignores_term);
    MemoryLog log;
    auto lock = AccountLock::Take(path_, log, quick);
    ASSERT_TRUE(lock.ok()) << lock.status().message();
    EXPECT_EQ(EndingSignal(holder), c.ended_by);
    EXPECT_TRUE(log.Contains("pid " + std::to_string(holder))) << ::testing::PrintToString(log.Lines());
  }
}

TEST_F(AccountLockTest, NeverSignalsAProcessTheRecordDoesNotDescribe) {
  const pid_t bystander = Bystander();
  const std::optional<LockHolder> described = DescribeProcess(bystander);
  ASSERT_TRUE(described);
  // The lock's holder stays through SIGTERM; its record names the bystander with another start time, or with
  // another program.
  LockHolder other_start = *described;
  other_start.start_ticks += 1;
  LockHolder other_program = *described;
  other_program.program = "/usr/bin/not-this-one";
  for (const LockHolder& forged : {other_start, other_program}) {
    const pid_t holder = Holder(/*ignore_term=*/true, FormatLockHolder(forged));
    MemoryLog log;
    auto lock = AccountLock::Take(path_, log, AccountLockSettings{.term_wait = 100ms, .kill_wait = 200ms, .poll = 5ms});
    EXPECT_FALSE(lock.ok());
    EXPECT_TRUE(Alive(bystander));
    EXPECT_TRUE(Alive(holder));
    EXPECT_FALSE(log.Contains("SIGTERM sent")) << ::testing::PrintToString(log.Lines());
    kill(holder, SIGKILL);
    EXPECT_EQ(EndingSignal(holder), SIGKILL);
  }
  // A holder that has not written its record yet is waited for, not guessed at: once it goes, the lock is taken.
  const pid_t quiet = Holder(/*ignore_term=*/true, "garbage");
  std::thread ender([quiet] {
    std::this_thread::sleep_for(100ms);
    kill(quiet, SIGKILL);
  });
  MemoryLog log;
  auto lock = AccountLock::Take(path_, log, AccountLockSettings{.term_wait = 100ms, .kill_wait = 30s, .poll = 5ms});
  ender.join();
  EXPECT_TRUE(lock.ok()) << lock.status().message();
  EXPECT_EQ(EndingSignal(quiet), SIGKILL);
  EXPECT_TRUE(Alive(bystander));
}

}  // namespace
}  // namespace yv::kestrion
