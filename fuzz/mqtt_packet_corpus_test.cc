// Replays the seed corpus of the MQTT packet fuzz target through the same checks, so that every build
// (and the sanitizer build of CI) runs them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/mqtt_packet_fuzz_target.h"

namespace yv::broker {
namespace {

TEST(MqttPacketCorpusTest, EverySeedPassesTheFuzzChecks) {
  std::filesystem::path dir = YV_MQTT_CORPUS_DIR;
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(FuzzMqttPacket(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "")
        << entry.path().filename();
    ++seeds;
  }
  EXPECT_GE(seeds, 20u);
}

// Every prefix of every seed, as a connection sees a packet arrive byte by byte.
TEST(MqttPacketCorpusTest, EveryPrefixOfEverySeed) {
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(YV_MQTT_CORPUS_DIR))) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    for (size_t n = 0; n < bytes.size(); ++n) {
      EXPECT_EQ(FuzzMqttPacket(reinterpret_cast<const uint8_t*>(bytes.data()), n), "")
          << entry.path().filename() << " prefix " << n;
    }
  }
}

}  // namespace
}  // namespace yv::broker
