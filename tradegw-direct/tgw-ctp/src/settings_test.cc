#include "tradegw-direct/tgw-ctp/src/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

namespace yv::kestrion {
namespace {

TEST(SettingsTest, KeysDefaultsAndBadValues) {
  const struct {
    std::string ini;
    long log_level;
    int32_t timeout;
  } cases[] = {
      {"", 2, 10},
      {"[default]\nloglevel = 4\nconnect_time_out = 30\n", 4, 30},
      {"[DEFAULT]\nLogLevel = 0x3\nCONNECT_TIME_OUT = 30s\n", 3, 30},
      {"[default]\nloglevel = 010\n", 8, 10},          // octal, as strtol reads it
      {"[default]\nconnect_time_out = s30\n", 2, 10},  // no leading number
      {"[default]\nconnect_time_out = -5\n", 2, 10},   // no negative wait
      {"[default]\nconnect_time_out = 0\n", 2, 0},
      {"[default]\nconnect_time_out = 99999999999\n", 2, 10},  // out of range
      {"[other]\nloglevel = 4\n", 2, 10},                      // another section
      {"loglevel = 4\n", 2, 10},                               // no section
      {"[default\nloglevel = 4\n", 2, 10},                     // a broken header is skipped: the key lies in no section
  };
  const std::string path = (std::filesystem::temp_directory_path() / "kestrion_settings_test.ini").string();
  for (const auto& c : cases) {
    std::ofstream(path, std::ios::trunc) << c.ini;
    const AdapterSettings s = LoadSettings(path);
    EXPECT_EQ(s.log_level, c.log_level) << c.ini;
    EXPECT_EQ(s.connect_timeout_seconds, c.timeout) << c.ini;
  }
  std::remove(path.c_str());
  const AdapterSettings missing = LoadSettings(path);
  EXPECT_EQ(missing.log_level, 2);
  EXPECT_EQ(missing.connect_timeout_seconds, 10);
}

}  // namespace
}  // namespace yv::kestrion
