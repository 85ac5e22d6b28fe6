/*
 * Checks the loggers end to end by writing real files in a temporary folder and comparing whole
 * lines. A fixed clock and a fixed time zone make the timestamps predictable. Each test gets its
 * own folder, removed before and after it runs. The last test covers the update periods, whose
 * fallback records go through the same loggers.
 */
#include "app/conf/server_loggers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "app/conf/update_periods.h"

namespace yv::conf {
namespace {

namespace fs = std::filesystem;

// 2019-12-20T14:44:22.610+0800.
LogClock FixedClock() {
  // 1576824262610 ms is 06:44:22.610 UTC, which is 14:44:22.610 in the zone that SetUp chooses.
  return [] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(1576824262610)); };
}

class ServerLoggersTest : public ::testing::Test {
 protected:
  // POSIX zone texts count westward, so "CST-8" is eight hours ahead of UTC and prints as +0800.
  void SetUp() override {
    ::setenv("TZ", "CST-8", 1);
    ::tzset();
    // The process id and test name keep tests that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() / ("yv_server_loggers_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    // The loggers create files but no folders, so "logs" has to exist beforehand.
    fs::create_directories(dir_ / "logs");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A file that is absent gives no lines, just like an empty one.
  static std::vector<std::string> Lines(const fs::path& p) {
    std::ifstream in(p);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
};

TEST_F(ServerLoggersTest, DoVoviPathRule) {
  // The first entry with a "/" wins even when others follow, so "a/b/c.log" beats "x/y.log".
  // "logs/" shows that the part after the last "/" may be empty.
  const struct {
    std::vector<std::string> paths;
    std::string want;
  } cases[] = {
      {{"./logs/term.log", "stderr"}, "./logs/dovovi.log"},
      {{"stderr", "C:/yv/logs/a.log"}, "C:/yv/logs/dovovi.log"},
      {{"C:\\yv\\logs\\a.log"}, ""},
      {{"stderr"}, ""},
      {{}, ""},
      {{"/a.log"}, "/dovovi.log"},
      {{"logs/"}, "logs/dovovi.log"},
      {{"stdout", "a/b/c.log", "x/y.log"}, "a/b/dovovi.log"},
  };
  for (const auto& c : cases) EXPECT_EQ(DoVoviLogPath(c.paths), c.want);
}

// The main logger writes without a "logger" field, while the loggers in the set add their names.
// TermPub and dovoviLogger records must land in dovovi.log alone.
TEST_F(ServerLoggersTest, ProductionNamesAndDoVoviFileBesideTheMainLog) {
  LoggerConf conf;
  conf.OutputPaths = {(dir_ / "logs" / "term.log").string(), "stderr"};
  auto main = NewLogger(conf, FixedClock());
  ASSERT_TRUE(main.ok()) << main.status().message();
  auto dovovi = NewDoVoviLogger(conf, FixedClock());
  ASSERT_TRUE(dovovi.ok()) << dovovi.status().message();
  EXPECT_TRUE(fs::exists(dir_ / "logs" / "dovovi.log"));

  ServerLoggers loggers;
  loggers.SetLogger(*main);
  loggers.SetDoVoviLogger(*dovovi);
  main->Info("Version: 3.0.0");
  loggers.Term().Info("Shutting down...");
  // These must leave no trace in `want`, since an empty Mode is the production profile.
  for (Component c : kComponents) loggers.For(c).Debug("debug is below production's level");
  // The "password" field is expected masked as "******", not as "pw".
  for (Component c : kComponents) loggers.For(c).Info("hello", {{"password", "pw"}});
  loggers.TermPub().Info("pub");
  loggers.DoVoviLogger().Warn("remote message");

  const std::string ts = "2019-12-20T14:44:22.610+0800";
  std::vector<std::string> want = {
      R"({"level":"info","ts":")" + ts + R"(","msg":"Version: 3.0.0"})",
      R"({"level":"info","ts":")" + ts + R"(","logger":"Term","msg":"Shutting down..."})",
  };
  // Same order as kComponents, because the lines are compared in the order written.
  for (const char* name : {"term", "strategy", "tradegw", "backtest", "risk", "rtconf", "performance"}) {
    want.push_back(R"({"level":"info","ts":")" + ts + R"(","logger":"Term.)" + name +
                   R"(","msg":"hello","password":"******"})");
  }
  // The files are read without a Flush, so records have to reach them as they are logged.
  EXPECT_EQ(Lines(dir_ / "logs" / "term.log"), want);
  EXPECT_EQ(Lines(dir_ / "logs" / "dovovi.log"),
            (std::vector<std::string>{
                R"({"level":"info","ts":")" + ts + R"(","logger":"TermPub","msg":"pub"})",
                R"({"level":"warn","ts":")" + ts + R"(","logger":"dovoviLogger","msg":"remote message"})",
            }));
}

TEST_F(ServerLoggersTest, DevelopmentProfileOnlyForExactlyDev) {
  const struct {
    const char* mode;
    bool dev;
  } cases[] = {{"dev", true}, {"Dev", false}, {"DEV", false}, {"", false}, {"production", false}};
  for (const auto& c : cases) {
    // Removed for each case so that lines of an earlier one cannot be counted.
    fs::remove(dir_ / "logs" / "m.log");
    LoggerConf conf;
    conf.Mode = c.mode;
    conf.OutputPaths = {(dir_ / "logs" / "m.log").string()};
    auto main = NewLogger(conf, FixedClock());
    ASSERT_TRUE(main.ok());
    ServerLoggers loggers;
    loggers.SetLogger(*main);
    // A debug record tells the profiles apart: development writes it, production drops it.
    loggers.For(Component::kRisk).Debug("d", {{"n", 1}});
    const auto lines = Lines(dir_ / "logs" / "m.log");
    if (c.dev) {
      EXPECT_EQ(lines, std::vector<std::string>{"2019-12-20T14:44:22.610+0800\tDEBUG\tTerm.risk\td\t{\"n\": 1}"});
    } else {
      EXPECT_TRUE(lines.empty()) << c.mode;
    }
  }
}

TEST_F(ServerLoggersTest, BuildFailures) {
  LoggerConf conf;
  // "stderr" contains no "/", so there is no folder to put dovovi.log in.
  conf.OutputPaths = {"stderr"};
  auto dovovi = NewDoVoviLogger(conf);
  ASSERT_FALSE(dovovi.ok());
  EXPECT_EQ(dovovi.status().message(),
            "open : no such file or directory (Logger.OutputPaths names no file path with a \"/\", such as "
            "\"./yvserv.log\": dovovi.log is written in its folder)")
      << "the error names the setting that is missing";
  conf.OutputPaths = {};  // no Logger section at all
  EXPECT_EQ(NewDoVoviLogger(conf).status().message(), dovovi.status().message());

  const std::string nope = (dir_ / "nope").string();
  // "stderr" opens, so the error must name the second destination. Both loggers fail on the same
  // folder and differ only in the file name.
  conf.OutputPaths = {"stderr", nope + "/term.log"};
  const std::string want = "open " + nope + "/term.log: no such file or directory (the folder " + nope +
                           " does not exist: create it, or name another file in Logger.OutputPaths)";
  auto main = NewLogger(conf);
  ASSERT_FALSE(main.ok());
  EXPECT_EQ(main.status().message(), want);
  EXPECT_EQ(NewDoVoviLogger(conf).status().message(),
            "open " + nope + "/dovovi.log: no such file or directory (the folder " + nope +
                " does not exist: create it, or name another file in Logger.OutputPaths)");
  // A failed build must not have created the folder.
  EXPECT_FALSE(fs::exists(dir_ / "nope"));
}

TEST_F(ServerLoggersTest, StartingSetAndSlotsSeeReplacements) {
  ServerLoggers loggers;
  EXPECT_EQ(loggers.Term().name(), "Term");
  EXPECT_EQ(loggers.TermPub().name(), "Term.TermPub");
  EXPECT_EQ(loggers.DoVoviLogger().name(), "tradegw.dovoviLogger");
  EXPECT_EQ(loggers.For(Component::kPerformance).name(), "performance");
  EXPECT_EQ(NewTradeTimeLogger().name(), "tradetime");

  // Taken before SetLogger, to show that the replacement reaches a slot already handed out.
  const std::shared_ptr<LoggerSlot> risk = loggers.Slot(Component::kRisk);  // kept by a component
  LoggerConf conf;
  conf.OutputPaths = {(dir_ / "logs" / "x.log").string()};
  auto main = NewLogger(conf);
  ASSERT_TRUE(main.ok());
  loggers.SetLogger(*main);
  EXPECT_EQ(risk->Get().name(), "Term.risk");
  // TermPub still has its starting name here, because SetLogger does not touch it and an empty
  // optional changes nothing.
  loggers.SetDoVoviLogger(std::nullopt);  // nothing given: nothing changes
  EXPECT_EQ(loggers.TermPub().name(), "Term.TermPub");
}

TEST_F(ServerLoggersTest, UpdatePeriodsWithTheirInfoRecords) {
  // Unreadable texts give the defaults and one record each, indicator first. "500ms", "0" and
  // "-5s" can be read, so they rise to 1 s silently. "1m30s" is 90 s and "1.5s" is 1500 ms, both
  // kept.
  const struct {
    std::string indicator, tick;
    Duration want_indicator, want_tick;
    std::vector<std::string> want_lines;
  } cases[] = {
      {"",
       "abc",
       std::chrono::seconds(5),
       std::chrono::seconds(3),
       {R"({"level":"info","ts":"2019-12-20T14:44:22.610+0800","logger":"Term",)"
        R"("msg":"Use default indicator update frequency","frequency":5,"error":"time: invalid duration \"\""})",
        R"({"level":"info","ts":"2019-12-20T14:44:22.610+0800","logger":"Term",)"
        R"("msg":"Use default tick update frequency","frequency":3,"error":"time: invalid duration \"abc\""})"}},
      {"500ms", "0", std::chrono::seconds(1), std::chrono::seconds(1), {}},
      {"-5s", "2s", std::chrono::seconds(1), std::chrono::seconds(2), {}},
      {"1m30s", "1.5s", std::chrono::seconds(90), std::chrono::milliseconds(1500), {}},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "logs" / "p.log");
    LoggerConf conf;
    conf.OutputPaths = {(dir_ / "logs" / "p.log").string()};
    auto main = NewLogger(conf, FixedClock());
    ASSERT_TRUE(main.ok());
    InternalConf internal;
    internal.IndicatorUpdateFreq = c.indicator;
    internal.TickUpdateFreq = c.tick;
    // Named "Term" here to match the "logger" field in the expected lines.
    const UpdatePeriods got = ResolveUpdatePeriods(internal, main->Named("Term"));
    EXPECT_EQ(got.indicator, c.want_indicator) << c.indicator;
    EXPECT_EQ(got.tick, c.want_tick) << c.tick;
    EXPECT_EQ(Lines(dir_ / "logs" / "p.log"), c.want_lines);
  }
}

}  // namespace
}  // namespace yv::conf
