/*
 * Exercises the loader against real files in a temporary folder, with a map standing in for the
 * process environment. Each fixture test starts with fresh home and working folders, writes the
 * files it needs, changes the map if necessary and calls LoadConfig through Options. The tests
 * cover search order, home folder fallbacks, the config flag, error texts, environment overrides
 * and database defaults. Since the parsers and the binder are the real ones, a change to their
 * messages can fail tests here too.
 */
#include "app/conf/config_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace yv::conf {
namespace {

namespace fs = std::filesystem;

// Gives each test its own root folder with a home and a work folder below it. HOME points at the
// first, and Options passes the second as the working folder, so the real home and current folder
// do not take part.
class ConfigLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep test processes running side by side from sharing a folder.
    root_ = fs::temp_directory_path() / ("yv_conf_loader_" + std::to_string(::getpid()) + "_" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an aborted run with the same process id may have left behind.
    fs::remove_all(root_);
    home_ = root_ / "home";
    work_ = root_ / "work";
    fs::create_directories(home_);
    fs::create_directories(work_);
    env_ = {{"HOME", home_.string()}};
  }
  void TearDown() override { fs::remove_all(root_); }

  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

  LoadOptions Options(std::string config_file = "") {
    LoadOptions o;
    o.config_file = std::move(config_file);
    o.working_dir = work_;
    // The lambda captures the fixture and reads the map at call time, so changes made to env_
    // after Options() returns are still seen. The options must not outlive the fixture.
    o.env = [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    return o;
  }

  fs::path root_, home_, work_;
  std::map<std::string, std::string> env_;
};

// The cases show that the folder outranks the extension, that extensions are tried in list order
// within a folder, and that neither another extension nor a name without the leading dot is found.
TEST_F(ConfigLoaderTest, SearchesHomeThenWorkingFolderInExtensionOrder) {
  const struct {
    std::vector<std::string> files;  // relative to root_
    std::string want;                // relative to root_, empty: not found
  } cases[] = {
      {{"work/.yvserv.toml"}, "work/.yvserv.toml"},
      {{"home/.yvserv.hcl", "work/.yvserv.json"}, "home/.yvserv.hcl"},
      {{"home/.yvserv.yaml", "home/.yvserv.toml"}, "home/.yvserv.toml"},
      {{"home/.yvserv.prop", "home/.yvserv.props", "home/.yvserv.properties"}, "home/.yvserv.properties"},
      {{"home/.yvserv.yml", "home/.yvserv.json"}, "home/.yvserv.json"},
      {{"home/.yvserv.ini", "work/yvserv.toml"}, ""},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_);
    fs::remove_all(work_);
    fs::create_directories(home_);
    fs::create_directories(work_);
    // Empty text is not valid JSON, so those files get an empty object; the other formats are
    // expected to accept an empty file.
    for (const std::string& f : c.files) Write(root_ / f, f.ends_with(".json") ? "{}" : "");
    auto got = LoadConfig(Options());
    ASSERT_TRUE(got.ok());
    if (c.want.empty()) {
      EXPECT_EQ(got->path, "");
      EXPECT_EQ(got->error.message(),
                "Config File \".yvserv\" Not Found in \"[" + home_.string() + " " + work_.string() + "]\"");
    } else {
      EXPECT_EQ(got->path, (root_ / c.want).string());
      EXPECT_TRUE(got->error.ok()) << got->error.message();
    }
  }
  // A directory of that name is not a configuration file.
  fs::create_directories(home_ / ".yvserv.json");
  // The directory named .yvserv.json in the home folder must be passed over, leaving the file in
  // the working folder as the match.
  Write(work_ / ".yvserv.toml", "");
  EXPECT_EQ(LoadConfig(Options())->path, (work_ / ".yvserv.toml").string());
}

TEST_F(ConfigLoaderTest, HomeAndWorkingFolderThatAreOneAreSearchedOnce) {
  // The trailing slash makes the two spellings differ, so the test fails unless folders are
  // normalized before they are compared. The message must then list the folder once.
  env_["HOME"] = work_.string() + "/";
  auto got = LoadConfig(Options());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->error.message(), "Config File \".yvserv\" Not Found in \"[" + work_.string() + "]\"");
}

TEST_F(ConfigLoaderTest, HomeFolderFallbacksAndUnknownHome) {
  env_ = {{"USERPROFILE", home_.string()}};
  Write(home_ / ".yvserv.toml", "");
  EXPECT_EQ(LoadConfig(Options())->path, (home_ / ".yvserv.toml").string());
  // The two variables are joined without a separator, so the root folder followed by "/home" is
  // the home folder where the file was written above.
  env_ = {{"HOMEDRIVE", root_.string()}, {"HOMEPATH", "/home"}};
  EXPECT_EQ(LoadConfig(Options())->path, (home_ / ".yvserv.toml").string());

  // A drive without a path does not make a home folder, and no other variable is set, so the
  // search cannot start and LoadConfig itself fails.
  env_ = {{"HOMEDRIVE", "C:"}};
  auto got = LoadConfig(Options());
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "HOMEDRIVE, HOMEPATH, or USERPROFILE are blank");
  // With the flag no home is needed.
  EXPECT_TRUE(LoadConfig(Options((home_ / ".yvserv.toml").string())).ok());
}

TEST_F(ConfigLoaderTest, ConfigFlagReplacesTheSearch) {
  // This file would be found by a search and would give port "1"; getting "2" shows that the named
  // file was read instead.
  Write(home_ / ".yvserv.toml", "[Default]\nRpcPort = \"1\"");
  const fs::path named = root_ / "named.yaml";
  Write(named, "Default:\n  RpcPort: 2\n");
  auto got = LoadConfig(Options(named.string()));
  ASSERT_TRUE(got.ok());
  EXPECT_TRUE(got->error.ok()) << got->error.message();
  EXPECT_EQ(got->path, named.string());
  EXPECT_EQ(got->config.Default.RpcPort, "2");
}

TEST_F(ConfigLoaderTest, BadFilesGiveTheirErrorAndAnEmptyRecord) {
  Write(root_ / "a.ini", "[Default]\n");
  Write(root_ / "conf", "");
  Write(root_ / "bad.toml", "[Default\n");
  Write(root_ / "bad.json", "{\"Default\": {\"RpcPort\": }");
  // The valid RpcPort stands beside a bad ChannelSrc to show that a single binding error discards
  // the whole record, good values included.
  Write(root_ / "type.toml", "[Internal]\nChannelSrc = \"two\"\n[Default]\nRpcPort = \"1\"");
  fs::create_directories(root_ / "dir.toml");
  const struct {
    std::string file;
    std::string want;  // exact, or a prefix when it ends in "*"
    bool path_recorded;
  } cases[] = {
      {(root_ / "a.ini").string(), "Unsupported Config Type \"ini\"", false},
      {(root_ / "conf").string(), "Unsupported Config Type \"\"", false},
      {(root_ / "missing.toml").string(), "open " + (root_ / "missing.toml").string() + ": no such file or directory",
       false},
      {(root_ / "dir.toml").string(), "read " + (root_ / "dir.toml").string() + ": is a directory", false},
      {(root_ / "bad.toml").string(), "While parsing config: *", false},
      {(root_ / "bad.json").string(), "While parsing config: [json.exception.parse_error*", false},
      {(root_ / "type.toml").string(), "'Internal.ChannelSrc': cannot parse \"two\" as an integer", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = LoadConfig(Options(c.file));
    ASSERT_TRUE(got.ok());
    ASSERT_FALSE(got->error.ok());
    // A star marks parser messages whose ending depends on the library, so just the start is
    // compared.
    if (c.want.back() == '*') {
      // Calling rfind with position 0 can match at the start alone, which makes it a prefix test.
      EXPECT_EQ(got->error.message().rfind(c.want.substr(0, c.want.size() - 1), 0), 0u) << got->error.message();
    } else {
      EXPECT_EQ(got->error.message(), c.want);
    }
    // The path is recorded once the text has parsed, so the wrongly typed file is the one case
    // that has it.
    EXPECT_EQ(got->path.empty(), !c.path_recorded);
    // The record stays empty but for the database defaults.
    Config want;
    want.Database.DbDriver = "sqlite3";
    want.Database.DbSource = DefaultDbSource(Options().env);
    EXPECT_EQ(got->config, want);
  }
}

TEST_F(ConfigLoaderTest, EnvironmentOverridesApplyThroughTheLoader) {
  Write(work_ / ".yvserv.toml", "[Default]\nRpcPort = \"9000\"\n");
  // The file holds RpcPort but not RpcGwPort, so the first variable replaces "9000" and the second
  // has no effect on the record.
  env_["DEFAULT.RPCPORT"] = "9100";
  env_["DEFAULT.RPCGWPORT"] = "9101";
  auto got = LoadConfig(Options());
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->config.Default.RpcPort, "9100");
  EXPECT_EQ(got->config.Default.RpcGwPort, "");
}

// The first four cases walk through the data folder choices down to a relative path. The last
// three show that a given source is kept, and that a configured driver, even "sqlite3", leaves an
// empty source empty.
TEST_F(ConfigLoaderTest, DatabaseDefaults) {
  const struct {
    std::map<std::string, std::string> env;
    std::string driver, source;
    std::string want_driver, want_source;
  } cases[] = {
      {{{"APPDATA", "/data/roaming"}}, "", "", "sqlite3", "/data/roaming/Brennick3/data/yv3data.lib"},
      {{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"}}, "", "", "sqlite3", "/xdg/Brennick3/data/yv3data.lib"},
      {{{"HOME", "/home/u"}}, "", "", "sqlite3", "/home/u/.local/share/Brennick3/data/yv3data.lib"},
      {{}, "", "", "sqlite3", "Brennick3/data/yv3data.lib"},
      {{{"HOME", "/home/u"}}, "", "/db/x.lib", "sqlite3", "/db/x.lib"},
      {{{"HOME", "/home/u"}}, "sqlite3", "", "sqlite3", ""},
      {{{"HOME", "/home/u"}}, "mysql", "", "mysql", ""},
  };
  for (const auto& c : cases) {
    DatabaseConf db{c.driver, c.source, false};
    ApplyDatabaseDefaults(
        [&](const std::string& name) -> std::optional<std::string> {
          auto it = c.env.find(name);
          if (it == c.env.end()) return std::nullopt;
          return it->second;
        },
        &db);
    EXPECT_EQ(db.DbDriver, c.want_driver);
    EXPECT_EQ(db.DbSource, c.want_source);
  }
}

}  // namespace
}  // namespace yv::conf
