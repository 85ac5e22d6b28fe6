// `yvterm-serv syncdb` as a user runs it: the built program, a configuration file, a fresh or an existing
// database, and a MySQL server that cannot be reached.
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "term/term_store.h"

namespace yv::serv {
namespace {

struct RunResult {
  // Stays -1 for a program ended by a signal, which includes the kill at the deadline.
  int exit_code = -1;
  std::string output;  // standard output and standard error
};

// Runs the program with `args` in `dir` (also its HOME), waits up to 60 s, then kills it by its PID.
RunResult RunServ(const std::string& dir, const std::vector<std::string>& args) {
  const std::string out_path = dir + "/run.out";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Truncating the file gives each run its own output, so a second run in the same folder does
    // not show the first one's messages.
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    // Leaves with _exit so that the forked copy of the test program runs no exit handlers and
    // flushes no inherited buffers. Code 126 means that the folder could not be entered, 127 that
    // the program could not be started.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    ::setenv("HOME", dir.c_str(), 1);
    // The pointers borrow the strings of `args`, which live until execv replaces the process;
    // execv needs the closing null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(YV_SERV_BINARY));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(YV_SERV_BINARY, argv.data());
    ::_exit(127);
  }
  RunResult result;
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 10 ms and
  // ends as soon as the child is reaped.
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      // The blocking waitpid has already reaped the killed child, and `status` now holds the
      // signal.
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  std::stringstream text;
  text << std::ifstream(out_path).rdbuf();
  result.output = text.str();
  return result;
}

class SyncDbCommandTest : public ::testing::Test {
 protected:
  // The scratch database serves only for its folder, which holds the configuration, the output and
  // the SQLite file of the run.
  void SetUp() override {
    auto scratch = db::TestDatabase::Create(db::Backend::kSqlite);
    ASSERT_TRUE(scratch.ok());
    scratch_ = std::move(*scratch);
    dir_ = scratch_->folder();
  }

  // The values go into the JSON as they are, so they must not contain quotes or backslashes.
  void WriteConfig(const std::string& driver, const std::string& source) {
    std::ofstream(dir_ + "/cfg.json") << "{\"Database\": {\"DbDriver\": \"" << driver << "\", \"DbSource\": \""
                                      << source << "\"}, \"Logger\": {\"Mode\": \"dev\"}}";
  }

  std::unique_ptr<db::TestDatabase> scratch_;
  std::string dir_;
};

TEST_F(SyncDbCommandTest, CreatesAFreshSqliteDatabaseAndKeepsAnExistingOne) {
  // Neither "data" nor "nested" exists yet; the program has to create both folders.
  const std::string path = dir_ + "/data/nested/yv3data.lib";
  WriteConfig("sqlite3", path);
  RunResult first = RunServ(dir_, {"syncdb", "--config", "cfg.json"});
  ASSERT_EQ(first.exit_code, 0) << first.output;
  EXPECT_NE(first.output.find("Start SyncDB..."), std::string::npos) << first.output;
  EXPECT_NE(first.output.find("Sync Term.Model"), std::string::npos) << first.output;
  EXPECT_EQ(first.output.find("\"error\""), std::string::npos) << first.output;
  struct stat st;
  ASSERT_EQ(::stat((dir_ + "/data").c_str(), &st), 0);
  // Only the permission bits are compared: the owner has full access, group and others none.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  {
    // The block ends this engine's life before the second run, so the test holds no connection
    // while the program works on the file.
    auto engine = db::Engine::Open({"sqlite3", path}, Logger());
    ASSERT_TRUE(engine.ok()) << engine.status().message();
    for (const std::string t : {"term_setting", "tag", "tag_obj", "group", "group_obj"}) {
      auto e = db::InspectTable(**engine, t);
      ASSERT_TRUE(e.ok());
      EXPECT_TRUE(e->exists) << t;
    }
    term::DBModel store(**engine);
    // This row is the marker: it must still be there, and just once, after the second
    // synchronisation.
    ASSERT_TRUE(store.AddTag("u1", "kept").ok());
  }

  RunResult second = RunServ(dir_, {"syncdb", "--config", "cfg.json"});
  ASSERT_EQ(second.exit_code, 0) << second.output;
  EXPECT_NE(second.output.find("Sync Term.Model"), std::string::npos) << second.output;
  auto engine = db::Engine::Open({"sqlite3", path}, Logger());
  ASSERT_TRUE(engine.ok());
  term::DBModel store(**engine);
  auto tags = store.GetTags("u1");
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->front().name(), "kept");
}

TEST_F(SyncDbCommandTest, AnUnreachableMysqlServerIsAClearErrorAndAFailure) {
  // Finds a port where nobody listens: binding with port 0 lets the system pick a free one,
  // getsockname reads it, and closing the socket leaves connections to it refused.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  WriteConfig("mysql", "root:topsecret@tcp(127.0.0.1:" + std::to_string(port) + ")/yv");
  RunResult r = RunServ(dir_, {"syncdb", "--config", "cfg.json"});
  EXPECT_NE(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("DB error: "), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("Can't connect"), std::string::npos) << r.output;
  // The source carries a password, and the connection error must not print it.
  EXPECT_EQ(r.output.find("topsecret"), std::string::npos) << r.output;
  // The run ends at the engine that did not open, before the first store's message.
  EXPECT_EQ(r.output.find("Sync Term.Model"), std::string::npos) << r.output;
}

TEST_F(SyncDbCommandTest, CreatesTheTablesOnAMysqlServer) {
  if (!db::TestDatabase::MysqlAvailable()) GTEST_SKIP() << "YV_MYSQL_SOURCE is not set";
  auto mysql = db::TestDatabase::Create(db::Backend::kMysql);
  ASSERT_TRUE(mysql.ok()) << mysql.status().message();
  // The program gets the same source as the test database, so its tables can be inspected through
  // the test's own engine.
  WriteConfig("mysql", (*mysql)->settings().source);
  RunResult r = RunServ(dir_, {"syncdb", "--config", "cfg.json"});
  ASSERT_EQ(r.exit_code, 0) << r.output;
  EXPECT_NE(r.output.find("Sync Term.Model"), std::string::npos) << r.output;
  // "group" is a reserved word in MySQL, so its existence also shows that table names are quoted
  // on creation.
  auto group = db::InspectTable((*mysql)->engine(), "group");
  ASSERT_TRUE(group.ok());
  EXPECT_TRUE(group->exists);
}

}  // namespace
}  // namespace yv::serv
