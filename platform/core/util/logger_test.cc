/*
 * Builds loggers with BuildLogger, writes records to a file in a folder of the test's own, and
 * compares the text read back. The fixture pins the two things that would make a record's time
 * vary, the process time zone and the clock, so whole lines can be compared exactly. A test takes
 * its options from the fixture, logs and then reads the file; the sampling test also moves the
 * clock by hand. The zone has to be set before records are written, and is put back afterwards.
 */
#include "platform/core/util/logger.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/core/util/log_json.h"

namespace yv {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// 2019-12-20T06:44:22.610Z, which is 14:44:22.610 at +0800.
constexpr int64_t kFixedMillis = 1576824262610;

class LoggerTest : public ::testing::Test {
 protected:
  // The folder has to exist before a logger opens its file, since BuildLogger does not create
  // folders, and has to be empty, since files are opened for appending and old lines would join
  // the new ones.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The value is copied because the setenv in SetTz may invalidate the pointer from getenv. An
    // unset TZ is kept as nullopt.
    saved_tz_ = tz != nullptr ? std::optional<std::string>(tz) : std::nullopt;
    SetTz("CST-8");  // a fixed +0800 zone that needs no zone database
    dir_ = fs::temp_directory_path() / ("yv_logger_test_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    if (saved_tz_) {
      SetTz(saved_tz_->c_str());
    } else {
      ::unsetenv("TZ");
      ::tzset();
    }
    fs::remove_all(dir_);
  }
  static void SetTz(const char* tz) {
    ::setenv("TZ", tz, 1);
    ::tzset();
  }

  LoggerOptions Options(LogProfile profile, bool internal_debug = false) {
    LoggerOptions o;
    o.profile = profile;
    o.destinations = {(dir_ / "out.log").string()};
    o.internal_debug = internal_debug;
    // Read for record times, so a test can move time after the logger is built. It captures the
    // fixture, so the logger must not log once the fixture is gone.
    o.clock = [this] { return std::chrono::system_clock::time_point(milliseconds(now_millis_.load())); };
    return o;
  }
  // Reads the file while its loggers are still open, and no caller flushes first, so these tests
  // also need a record to be in the file when the logging call returns. A file that cannot be
  // opened gives an empty list.
  std::vector<std::string> Lines() const {
    std::ifstream in(dir_ / "out.log");
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) lines.push_back(line);
    return lines;
  }

  fs::path dir_;
  std::atomic<int64_t> now_millis_{kFixedMillis};
  std::optional<std::string> saved_tz_;
};

// Whole lines are compared, so key order counts as well as content. Six calls give five records,
// because debug is below the production level; the unnamed root has no "logger" key, and three
// seconds appear as the number 3.
TEST_F(LoggerTest, ProductionGolden) {
  auto built = BuildLogger(Options(LogProfile::kProduction));
  ASSERT_TRUE(built.ok()) << built.status().message();
  const Logger root = *built;
  const Logger risk = root.Named("Term").Named("risk");
  root.Info("Version: 3.0.0");
  risk.Info("Use default tick update frequency", {{"frequency", std::chrono::seconds(3)},
                                                  {"error", "time: invalid duration \"\""},
                                                  {"n", 7},
                                                  {"ok", true},
                                                  {"ratio", 0.25},
                                                  {"token", "abc"},
                                                  {"paths", std::vector<std::string>{"stderr", "a"}}});
  risk.Debug("not written in production");
  risk.Warn("w");
  risk.Error("e", {ErrorField(Status::Internal("boom"))});
  // nlohmann::json keeps object keys sorted, so "account_id" comes before "password" in the
  // expected text although it is given second.
  root.Named("TermPub").Info("pub", {JsonLogField("in", nlohmann::json{{"password", "pw"}, {"account_id", "a1"}})});

  const std::vector<std::string> want = {
      R"({"level":"info","ts":"2019-12-20T14:44:22.610+0800","msg":"Version: 3.0.0"})",
      R"({"level":"info","ts":"2019-12-20T14:44:22.610+0800","logger":"Term.risk",)"
      R"("msg":"Use default tick update frequency","frequency":3,"error":"time: invalid duration \"\"","n":7,)"
      R"("ok":true,"ratio":0.25,"token":"******","paths":["stderr","a"]})",
      R"({"level":"warn","ts":"2019-12-20T14:44:22.610+0800","logger":"Term.risk","msg":"w"})",
      R"({"level":"error","ts":"2019-12-20T14:44:22.610+0800","logger":"Term.risk","msg":"e","error":"boom"})",
      R"({"level":"info","ts":"2019-12-20T14:44:22.610+0800","logger":"TermPub","msg":"pub",)"
      R"("in":{"account_id":"a1","password":"******"}})",
  };
  EXPECT_EQ(Lines(), want);
  for (const std::string& line : Lines()) EXPECT_FALSE(nlohmann::json::parse(line, nullptr, false).is_discarded());
}

// Empty parts are left out together with their tab: a record without fields ends at its message,
// and an unnamed logger goes from level straight to message. "ApiToken" checks that a marker
// matches inside a longer key, whatever its case.
TEST_F(LoggerTest, DevelopmentGolden) {
  auto built = BuildLogger(Options(LogProfile::kDevelopment));
  ASSERT_TRUE(built.ok());
  const Logger term = built->Named("Term");
  term.Debug("debug is written", {{"frequency", milliseconds(1500)}, {"ApiToken", "x"}});
  term.Info("no fields");
  built->Warn("unnamed");

  const std::vector<std::string> want = {
      "2019-12-20T14:44:22.610+0800\tDEBUG\tTerm\tdebug is written\t{\"frequency\": \"1.5s\", \"ApiToken\": "
      "\"******\"}",
      "2019-12-20T14:44:22.610+0800\tINFO\tTerm\tno fields",
      "2019-12-20T14:44:22.610+0800\tWARN\tunnamed",
  };
  EXPECT_EQ(Lines(), want);
}

TEST_F(LoggerTest, UtcTimesEndInZ) {
  SetTz("UTC0");
  auto built = BuildLogger(Options(LogProfile::kProduction));
  ASSERT_TRUE(built.ok());
  built->Info("utc");
  ASSERT_EQ(Lines().size(), 1u);
  EXPECT_EQ(Lines()[0], R"({"level":"info","ts":"2019-12-20T06:44:22.610Z","msg":"utc"})");
}

TEST_F(LoggerTest, CallerAndStackTraceOnlyWithInternalDebug) {
  const struct {
    LogProfile profile;
    bool internal_debug;
    bool caller;
    bool stack_at_warn;
    bool stack_at_error;
  } cases[] = {
      {LogProfile::kProduction, false, false, false, false},
      {LogProfile::kProduction, true, true, false, true},
      {LogProfile::kDevelopment, false, false, false, false},
      {LogProfile::kDevelopment, true, true, true, true},
  };
  for (const auto& c : cases) {
    fs::remove(dir_ / "out.log");
    auto built = BuildLogger(Options(c.profile, c.internal_debug));
    ASSERT_TRUE(built.ok());
    // Must stay directly above the Warn call: __LINE__ + 1 is that call's line, and anything put
    // between the two makes the expected caller wrong.
    const int line = __LINE__ + 1;
    built->Named("Term").Warn("w");
    built->Named("Term").Error("e");
    built->Flush();
    std::ifstream in(dir_ / "out.log");
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string caller = "util/logger_test.cc:" + std::to_string(line);
    // The error record's marker splits the text. In development form it follows the time, so
    // warn_part also holds the start of the error line, but no newline from it.
    const size_t error_at = text.find(c.profile == LogProfile::kProduction ? "\"level\":\"error\"" : "\tERROR\t");
    ASSERT_NE(error_at, std::string::npos) << text;
    const std::string warn_part = text.substr(0, error_at);
    const std::string error_part = text.substr(error_at);
    const std::string stack_marker = c.profile == LogProfile::kProduction ? "\"stacktrace\":" : "\n";
    SCOPED_TRACE(text);
    EXPECT_EQ(text.find(caller) != std::string::npos, c.caller);
    if (c.profile == LogProfile::kProduction) {
      EXPECT_EQ(warn_part.find("stacktrace") != std::string::npos, c.stack_at_warn);
      EXPECT_EQ(error_part.find("stacktrace") != std::string::npos, c.stack_at_error);
      if (c.caller) {
        EXPECT_NE(text.find("\"logger\":\"Term\",\"caller\":\"" + caller + "\",\"msg\":\"w\""), std::string::npos);
      }
    } else {
      // A development record with a stack trace spans more than its own line.
      const size_t warn_lines = std::count(warn_part.begin(), warn_part.end(), '\n');
      EXPECT_EQ(warn_lines > 1, c.stack_at_warn);
      if (c.caller) {
        EXPECT_NE(text.find("\tWARN\tTerm\t" + caller + "\tw"), std::string::npos);
      }
    }
  }
}

TEST_F(LoggerTest, ProductionSamplesPerSecondAndMessage) {
  auto built = BuildLogger(Options(LogProfile::kProduction));
  ASSERT_TRUE(built.ok());
  const Logger log = built->Named("Term");
  // All 250 calls fall in one second of the fixed clock and count together although "i" differs,
  // since fields are not part of the sampling key. Records 1 to 100 pass, then number 200; 201 to
  // 250 are dropped.
  for (int i = 1; i <= 250; ++i) log.Info("same", {{"i", i}});
  for (int i = 1; i <= 3; ++i) log.Info("other", {{"i", i}});
  for (int i = 1; i <= 3; ++i) log.Warn("same", {{"i", i}});  // another level counts apart
  now_millis_ += 1000;                                        // a new second starts a new count
  // In the old second this would be record 251 and be dropped, as the next to pass is 300. In the
  // new one it is the first, so it is written.
  log.Info("same", {{"i", 251}});

  std::vector<int> same_info;
  int other = 0, same_warn = 0;
  for (const std::string& line : Lines()) {
    const auto j = nlohmann::json::parse(line);
    if (j["msg"] == "same" && j["level"] == "info") same_info.push_back(j["i"].get<int>());
    if (j["msg"] == "other") ++other;
    if (j["msg"] == "same" && j["level"] == "warn") ++same_warn;
  }
  std::vector<int> want;
  for (int i = 1; i <= 100; ++i) want.push_back(i);
  want.push_back(200);
  want.push_back(251);
  EXPECT_EQ(same_info, want);
  EXPECT_EQ(other, 3);
  EXPECT_EQ(same_warn, 3);
}

TEST_F(LoggerTest, DevelopmentDoesNotSample) {
  auto built = BuildLogger(Options(LogProfile::kDevelopment));
  ASSERT_TRUE(built.ok());
  // The same burst in production form would leave 101 lines: the first 100 and the 200th.
  for (int i = 0; i < 250; ++i) built->Info("same");
  EXPECT_EQ(Lines().size(), 250u);
}

TEST_F(LoggerTest, DestinationsAreAppendedAndFailTogether) {
  const std::string good = (dir_ / "good.log").string();
  const std::string bad = (dir_ / "missing" / "x.log").string();
  {
    LoggerOptions o = Options(LogProfile::kProduction);
    o.destinations = {good};
    auto first = BuildLogger(o);
    ASSERT_TRUE(first.ok());
    first->Info("first run");
    auto second = BuildLogger(o);  // a restart appends, never truncates
    ASSERT_TRUE(second.ok());
    second->Info("second run");
  }
  std::ifstream in(good);
  std::string a, b;
  std::getline(in, a);
  std::getline(in, b);
  EXPECT_NE(a.find("first run"), std::string::npos);
  EXPECT_NE(b.find("second run"), std::string::npos);

  // The second case puts the bad path after two destinations that open, to show that the error
  // names the one that failed and not the first in the list.
  const struct {
    std::vector<std::string> destinations;
    std::string want;
  } cases[] = {
      {{bad}, "open " + bad + ": no such file or directory"},
      {{good, "stderr", bad}, "open " + bad + ": no such file or directory"},
      {{""}, "open : no such file or directory"},
  };
  for (const auto& c : cases) {
    LoggerOptions o = Options(LogProfile::kProduction);
    o.destinations = c.destinations;
    auto built = BuildLogger(o);
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.status().message(), c.want);
  }
  EXPECT_FALSE(fs::exists(dir_ / "missing"));  // folders are never created
}

TEST_F(LoggerTest, SlotReplacementReachesLaterRecordsAcrossThreads) {
  auto first = BuildLogger(Options(LogProfile::kProduction));
  ASSERT_TRUE(first.ok());
  LoggerSlot slot(first->Named("risk"));
  std::thread writer([&] {
    for (int i = 0; i < 50; ++i) slot.Get().Info("before", {{"i", i}});
  });
  // Joining before Set fixes the order: the 50 "before" records precede "after", so the last line
  // is known. Fifty also stays below the 100 per second after which sampling drops records, which
  // makes the count of 51 exact.
  writer.join();
  slot.Set(first->Named("Term").Named("risk"));
  slot.Get().Info("after");
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 51u);
  EXPECT_NE(lines.back().find("\"logger\":\"Term.risk\""), std::string::npos);
  // A default logger discards.
  Logger().Error("nothing");
  EXPECT_FALSE(Logger().Enabled(LogLevel::kError));
}

}  // namespace
}  // namespace yv
