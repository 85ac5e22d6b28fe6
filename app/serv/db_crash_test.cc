// Crash safety of the SQLite set-up (WAL, synchronous NORMAL): a child process that commits rows in a loop
// is killed with SIGKILL, over and over, at random moments (also while it creates its tables). After every
// kill the database must pass PRAGMA integrity_check and hold every row whose commit the child announced.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/db_testing.h"
#include "term/term_store.h"

namespace yv::db {
namespace {

// The payload the writer stores for row `id` (the same formula as db_crash_writer.cc).
std::string ExpectedPayload(int64_t id) {
  return std::string(static_cast<size_t>((id * 7919) % 2000 + 1), static_cast<char>('a' + id % 26));
}

// A started writer; killed and reaped by its PID when it goes out of scope.
class Writer {
 public:
  Writer(const std::string& binary, const std::string& db, unsigned seed) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(fds[1], STDOUT_FILENO);
      const std::string seed_text = std::to_string(seed);
      ::execl(binary.c_str(), binary.c_str(), db.c_str(), seed_text.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    out_ = fds[0];
  }
  ~Writer() {
    Kill();
    if (out_ >= 0) ::close(out_);
  }

  bool started() const { return pid_ > 0 && out_ >= 0; }

  // Waits up to `timeout` for the first output; false when none came.
  bool WaitForOutput(std::chrono::milliseconds timeout) {
    pollfd p{out_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
  }

  // SIGKILL, then reaps the child; returns its wait status.
  int Kill() {
    if (pid_ <= 0) return status_;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, &status_, 0);
    pid_ = -1;
    return status_;
  }

  // Everything the child wrote (call after Kill).
  std::string Drain() {
    std::string all;
    char buf[4096];
    for (ssize_t n; (n = ::read(out_, buf, sizeof(buf))) > 0;) all.append(buf, static_cast<size_t>(n));
    return all;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int status_ = 0;
};

TEST(DbCrashTest, KilledWritersLoseNoCommittedRowAndNeverCorruptTheDatabase) {
  const char* bin_dir = std::getenv("YV_BINARY_DIR");
  const std::string binary = std::string(bin_dir != nullptr ? bin_dir : YV_BINARY_DIR) + "/app/serv/db_crash_writer";
  ASSERT_EQ(::access(binary.c_str(), X_OK), 0) << binary;
  auto scratch = TestDatabase::Create(Backend::kSqlite);
  ASSERT_TRUE(scratch.ok());
  const std::string folder = (*scratch)->folder();

  constexpr int kRuns = 60;
  constexpr int kDatabases = 6;
  std::mt19937 rng(20191220);
  std::map<int, std::set<int64_t>> committed;  // per database
  std::map<int, int64_t> last_setting;         // per database: the highest announced settings replace
  int killed_mid_write = 0;
  for (int run = 0; run < kRuns; ++run) {
    const int which = run % kDatabases;
    const std::string path = folder + "/crash" + std::to_string(which) + ".db";
    Writer writer(binary, path, rng());
    ASSERT_TRUE(writer.started());
    if (run % 4 == 0) {
      // Early: while the writer opens the database and creates its tables.
      std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 15));
    } else {
      ASSERT_TRUE(writer.WaitForOutput(std::chrono::seconds(20))) << "run " << run;
      std::this_thread::sleep_for(std::chrono::microseconds(500 + rng() % 30000));
      ++killed_mid_write;
    }
    const int status = writer.Kill();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
        << "run " << run << ": the writer ended on its own (status " << status << ")";
    std::istringstream lines(writer.Drain());
    char kind;
    int64_t n;
    while (lines >> kind >> n) {
      if (kind == 'R') committed[which].insert(n);
      if (kind == 'S') last_setting[which] = std::max(last_setting[which], n);
    }

    auto engine = Engine::Open({"sqlite3", path}, Logger());
    ASSERT_TRUE(engine.ok()) << "run " << run << ": " << engine.status().message();
    Engine& e = **engine;
    auto check = e.Query("PRAGMA integrity_check");
    ASSERT_TRUE(check.ok()) << check.status().message();
    ASSERT_EQ(check->front().String(0), "ok") << "run " << run;
    if (committed[which].empty()) continue;
    auto rows = e.Query("SELECT id, payload FROM crash_row");
    ASSERT_TRUE(rows.ok()) << "run " << run << ": " << rows.status().message();
    std::set<int64_t> present;
    for (const Row& r : *rows) {
      present.insert(r.Int(0));
      ASSERT_EQ(r.String(1), ExpectedPayload(r.Int(0))) << "run " << run << " row " << r.Int(0);
    }
    for (int64_t id : committed[which]) ASSERT_TRUE(present.count(id)) << "run " << run << ": lost row " << id;
    if (last_setting.count(which)) {
      auto rows_of_last = e.Query("SELECT val FROM term_setting WHERE user_id=? AND \"key\"=?", {"crash", "last"});
      ASSERT_TRUE(rows_of_last.ok());
      ASSERT_EQ(rows_of_last->size(), 1u) << "run " << run << ": the replace left " << rows_of_last->size() << " rows";
      EXPECT_GE(rows_of_last->front().Int(0), last_setting[which]) << "run " << run;
    }
  }
  EXPECT_GE(killed_mid_write, kRuns / 2);
  size_t total = 0;
  for (const auto& [db, ids] : committed) total += ids.size();
  EXPECT_GT(total, 0u);
  RecordProperty("committed_rows", static_cast<int>(total));
  RecordProperty("kills_mid_write", killed_mid_write);
}

}  // namespace
}  // namespace yv::db
