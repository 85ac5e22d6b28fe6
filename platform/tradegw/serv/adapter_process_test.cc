#include "platform/tradegw/serv/adapter_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

namespace yv::tradegw {
namespace {

// The process state letter from /proc/PID/stat ('Z' for a zombie); 0 once the PID is gone (reaped). A
// process reaped between the open and the read fails the read (ESRCH), which counts as gone too.
char ProcState(pid_t pid) {
  std::string text;
  const int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[512];
    ssize_t n = 0;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    if (n < 0) text.clear();
    ::close(fd);
  }
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

bool WaitFor(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

std::shared_ptr<AdapterProcess> Start(const std::string& script) {
  auto process = AdapterProcess::Spawn({.program = "/bin/sh", .args = {"-c", script}, .dir = "", .env = {}});
  EXPECT_TRUE(process.ok()) << process.status().message();
  return process.ok() ? std::shared_ptr<AdapterProcess>(std::move(*process)) : nullptr;
}

TEST(ChildReaperTest, ReapsWatchedProcessesAsTheyExitWithoutTheirOwners) {
  ChildReaper reaper;
  ASSERT_TRUE(reaper.ok());
  // One that ends by itself, one that is killed from outside (by PID, as an operator would), one still running.
  auto exits = Start("exit 3");
  auto killed = Start("exec sleep 600");
  auto runs = Start("exec sleep 600");
  ASSERT_TRUE(exits && killed && runs);
  reaper.Watch(exits);
  reaper.Watch(killed);
  reaper.Watch(runs);
  ASSERT_EQ(::kill(killed->pid(), SIGKILL), 0);
  // Nobody calls TryReap or Kill: the reaper alone leaves no zombie behind.
  EXPECT_TRUE(WaitFor([&] { return ProcState(exits->pid()) == 0; })) << "state " << ProcState(exits->pid());
  EXPECT_TRUE(WaitFor([&] { return ProcState(killed->pid()) == 0; })) << "state " << ProcState(killed->pid());
  EXPECT_TRUE(exits->TryReap());
  EXPECT_TRUE(killed->TryReap());
  EXPECT_NE(ProcState(runs->pid()), 0);
  EXPECT_NE(ProcState(runs->pid()), 'Z');
  EXPECT_FALSE(runs->TryReap());
  EXPECT_EQ(reaper.watched(), 1u);
  // The owner ends the running one itself: its kill reaps it, and a later watch forgets the entry.
  const pid_t pid = runs->pid();
  EXPECT_TRUE(runs->Kill().ok());
  runs.reset();
  EXPECT_EQ(ProcState(pid), 0);
  auto next = Start("exec sleep 600");
  ASSERT_TRUE(next);
  reaper.Watch(next);
  EXPECT_EQ(reaper.watched(), 1u);
  EXPECT_NE(ProcState(next->pid()), 0);
}

TEST(ChildReaperTest, StopsWithProcessesStillRunningAndLeavesThemToTheirOwners) {
  std::shared_ptr<AdapterProcess> process = Start("exec sleep 600");
  ASSERT_TRUE(process);
  {
    ChildReaper reaper;
    reaper.Watch(process);
  }
  EXPECT_NE(ProcState(process->pid()), 0);
  const pid_t pid = process->pid();
  process.reset();  // the owner's destructor kills and reaps
  EXPECT_EQ(ProcState(pid), 0);
}

}  // namespace
}  // namespace yv::tradegw
