#include "platform/core/base/time_uuid.h"

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "platform/core/base/test_support.h"

namespace core::base {
namespace {

using std::chrono::system_clock;

TEST(TimeUuidTest, LayoutFollowsTheClockAndTheSeed) {
  // At the Unix epoch the timestamp is 0x01B21DD213814000 intervals since 1582-10-15.
  TimeUuidGenerator gen([] { return system_clock::time_point(); }, {.node = 0x1, .clock_seq = 0x1234});
  EXPECT_EQ(gen.Next(), "13814000-1dd2-11b2-9234-010000000001");
  // A clock that stands still still gives a new, later id.
  EXPECT_EQ(gen.Next(), "13814001-1dd2-11b2-9234-010000000001");
}

TEST(TimeUuidTest, ClockSteppingBackNeverRepeatsAnId) {
  system_clock::time_point now = system_clock::time_point(std::chrono::seconds(1700000000));
  TimeUuidGenerator gen([&] { return now; }, {.node = 0xabcdef, .clock_seq = 7});
  const std::string first = gen.Next();
  now -= std::chrono::seconds(5);
  const std::string second = gen.Next();
  EXPECT_NE(first, second);
  // Same node and sequence, so the time fields alone tell the ids apart; the low word went up by one.
  EXPECT_EQ(std::stoul(second.substr(0, 8), nullptr, 16), std::stoul(first.substr(0, 8), nullptr, 16) + 1);
}

TEST(TimeUuidTest, ProcessIdsAreCanonicalAndUniqueAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::mutex mu;
  std::set<std::string> seen;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> ids;
      for (int i = 0; i < kPerThread; ++i) ids.push_back(NewTimeUuid());
      std::lock_guard lock(mu);
      seen.insert(ids.begin(), ids.end());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
  for (const std::string& id : seen) {
    EXPECT_TRUE(testing::IsVersion1UuidText(id)) << id;
  }
}

}  // namespace
}  // namespace core::base
