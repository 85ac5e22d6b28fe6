// Replays the seed corpus of the REST request fuzz target through the same checks in every build.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "fuzz/rest_request_fuzz_target.h"

namespace yv::gateway {
namespace {

TEST(RestRequestCorpusTest, EverySeedPassesTheFuzzChecks) {
  size_t seeds = 0;
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(YV_REST_CORPUS_DIR))) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(FuzzRestRequest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "")
        << entry.path().filename();
    // Every method over the same target and body.
    for (uint8_t m = 0; m < 6 && !bytes.empty(); ++m) {
      bytes[0] = static_cast<char>(m);
      EXPECT_EQ(FuzzRestRequest(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()), "")
          << entry.path().filename() << " method " << int(m);
    }
    ++seeds;
  }
  EXPECT_GE(seeds, 20u);
}

}  // namespace
}  // namespace yv::gateway
