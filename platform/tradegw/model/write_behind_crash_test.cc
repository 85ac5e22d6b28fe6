// Crash safety of the write-behind cache: a writer process keeps the cache's queues full and is killed with
// SIGKILL at random moments, or stopped with SIGTERM. After a kill the SQLite file passes integrity_check,
// every row of every flush the writer announced is there, and what is there is whole flushes only (orders
// and reports numbered from 0 without a gap). After SIGTERM every record handed over is stored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/db_testing.h"

namespace yv::tradegw {
namespace {

// A started writer, read line by line; killed and reaped by its PID when it goes out of scope.
class Writer {
 public:
  Writer(const std::string& binary, const std::string& db) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      ::execl(binary.c_str(), binary.c_str(), db.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    Signal(SIGKILL);
    if (out_ >= 0) ::close(out_);
  }
  bool started() const { return pid_ > 0 && out_ >= 0; }

  // The next line, waiting up to `timeout`; empty at the end of the output or on time-out.
  std::string NextLine(std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (true) {
      if (const size_t nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "";
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      const ssize_t n = ::read(out_, buf, sizeof(buf));
      if (n <= 0) return "";
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Sends `sig` and reaps the child; returns its wait status.
  int Signal(int sig) {
    Send(sig);
    return Wait();
  }
  void Send(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
  }
  // Reaps the child (it must have ended or be ending); returns its wait status.
  int Wait() {
    if (pid_ <= 0) return status_;
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
  std::string buffer_;
};

std::string WriterBinary() {
  const char* bin_dir = std::getenv("YV_BINARY_DIR");
  return std::string(bin_dir != nullptr ? bin_dir : YV_BINARY_DIR) +
         "/platform/tradegw/model/write_behind_crash_writer";
}

// The stored orders and reports: each must be numbered 0..n-1 with its volume equal to its number.
struct Stored {
  int64_t orders = 0;
  int64_t reports = 0;
};

Stored CheckDatabase(const std::string& path, const std::string& what) {
  auto engine = db::Engine::Open({"sqlite3", path}, Logger());
  EXPECT_TRUE(engine.ok()) << what << ": " << engine.status().message();
  if (!engine.ok()) return {};
  db::Engine& e = **engine;
  auto check = e.Query("PRAGMA integrity_check");
  EXPECT_TRUE(check.ok() && check->front().String(0) == "ok") << what;
  Stored out;
  for (const auto& [table, id, prefix, count] : {std::tuple{"account_order", "cl_ord_id", 'o', &out.orders},
                                                 {"account_execrpt", "exec_id", 'e', &out.reports}}) {
    auto rows = e.Query(std::string("SELECT ") + id + ", volume FROM " + table);
    EXPECT_TRUE(rows.ok()) << what;
    if (!rows.ok()) continue;
    std::vector<bool> seen(rows->size(), false);
    for (const db::Row& r : *rows) {
      const std::string key = r.String(0);
      const int64_t n = std::stoll(key.substr(1));
      EXPECT_EQ(key[0], prefix) << what;
      EXPECT_EQ(r.Int(1), n) << what << " " << key;
      // Numbers 0..size-1, each once: whole flushes, no gap.
      EXPECT_TRUE(n >= 0 && n < static_cast<int64_t>(seen.size()) && !seen[n])
          << what << ": " << key << " of " << seen.size();
      if (n >= 0 && n < static_cast<int64_t>(seen.size())) seen[n] = true;
    }
    *count = static_cast<int64_t>(rows->size());
  }
  return out;
}

TEST(WriteBehindCrashTest, KillsLoseOnlyWhatNoFlushHadWrittenAndSigtermWritesEverything) {
  const std::string binary = WriterBinary();
  ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
  auto scratch = db::TestDatabase::Create(db::Backend::kSqlite);
  ASSERT_TRUE(scratch.ok());
  std::mt19937 rng(20240315);
  constexpr int kRuns = 4;
  for (int run = 0; run < kRuns; ++run) {
    const bool term = run == kRuns - 1;
    const std::string what = "run " + std::to_string(run) + (term ? " (SIGTERM)" : " (SIGKILL)");
    const std::string path = (*scratch)->folder() + "/wb" + std::to_string(run) + ".db";
    Writer writer(binary, path);
    ASSERT_TRUE(writer.started());
    // Let two flushes of full queues pass, then end the writer somewhere inside the third second.
    int64_t announced = 0;
    for (int flushes = 0; flushes < 2;) {
      const std::string line = writer.NextLine(std::chrono::seconds(60));
      ASSERT_FALSE(line.empty()) << what << ": no flush announced";
      if (line[0] == 'F') {
        announced = std::stoll(line.substr(2));
        if (announced > 0) ++flushes;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 1000));
    if (term) {
      writer.Send(SIGTERM);
      std::string last;
      for (std::string line; !(line = writer.NextLine(std::chrono::seconds(120))).empty();) last = line;
      const int status = writer.Wait();
      ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << what << ": status " << status;
      ASSERT_EQ(last.substr(0, 2), "T ") << what << ": " << last;
      std::istringstream in(last.substr(2));
      int64_t handed = -1, written = -1, dropped = -1;
      in >> handed >> written >> dropped;
      EXPECT_EQ(written, handed) << what;
      EXPECT_EQ(dropped, 0) << what;
      const Stored stored = CheckDatabase(path, what);
      EXPECT_EQ(stored.orders + stored.reports, handed) << what;
      continue;
    }
    {
      const int status = writer.Signal(SIGKILL);
      ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << what << " ended by itself: " << status;
      for (std::string line; !(line = writer.NextLine(std::chrono::milliseconds(0))).empty();) {
        if (line[0] == 'F') announced = std::stoll(line.substr(2));
      }
      const Stored stored = CheckDatabase(path, what);
      EXPECT_GE(stored.orders + stored.reports, announced) << what;
      EXPECT_TRUE(stored.orders == stored.reports || stored.orders == stored.reports + 1) << what;
    }
  }
}

}  // namespace
}  // namespace yv::tradegw
