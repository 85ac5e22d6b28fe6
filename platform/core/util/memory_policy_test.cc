#include "platform/core/util/memory_policy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

namespace yv {
namespace {

constexpr size_t kMiB = 1024 * 1024;

TEST(MemoryPolicyTest, ReleaseIsDueAfterGrowthWithMemoryFree) {
  struct Case {
    const char* name;
    AllocatorFigures now;
    ReleaseMark since_last;
    bool due;
  };
  const Case cases[] = {
      {"little free", {8 * kMiB, 500 * kMiB}, {0, 0}, false},
      {"much free, first look", {300 * kMiB, 400 * kMiB}, {0, 0}, true},
      {"much freed since the last release", {300 * kMiB, 100 * kMiB}, {100 * kMiB, 200 * kMiB}, true},
      {"grown since the last release", {300 * kMiB, 160 * kMiB}, {100 * kMiB, 290 * kMiB}, true},
      // Pages released before stay counted as free: no release again until memory is freed or the process grows.
      {"much free, nothing freed or grown since", {300 * kMiB, 110 * kMiB}, {100 * kMiB, 290 * kMiB}, false},
      {"shrunk below the last figure", {300 * kMiB, 50 * kMiB}, {60 * kMiB, 300 * kMiB}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReleaseDue(c.now, c.since_last, 32 * kMiB), c.due) << c.name;
  }
}

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define YV_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define YV_SANITIZER_ALLOCATOR 1
#endif
#endif

// What a burst of big requests read by many threads leaves: the threads' arenas hold the freed memory
// between small blocks that stay, and the process stays large until the policy gives it back.
TEST(MemoryPolicyTest, MemoryFreedByManyThreadsGoesBackToTheSystem) {
#ifdef YV_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator holds the memory, not glibc's arenas";
#else
  const size_t base = ReadAllocatorFigures().resident_bytes;
  std::vector<std::vector<void*> > kept(8);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kept.size(); ++t) {
    threads.emplace_back([&kept, t] {
      std::vector<void*> big;
      for (int i = 0; i < 256; ++i) {  // 32 MiB per thread in blocks of 128 KiB, each followed by a small one
        void* block = std::malloc(128 * 1024 - 64);
        std::memset(block, 1, 128 * 1024 - 64);
        big.push_back(block);
        kept[t].push_back(std::malloc(64));
      }
      for (void* block : big) std::free(block);
    });
  }
  for (std::thread& th : threads) th.join();
  const AllocatorFigures burst = ReadAllocatorFigures();
  if (burst.resident_bytes < base + 128 * kMiB) {
    GTEST_SKIP() << "the allocator gave the burst back by itself (" << (burst.resident_bytes - base) / kMiB
                 << " MiB held)";
  }

  ManualScheduler scheduler(TimePoint{});
  // The allocator's thresholds left as they are: the test below compares them in child processes.
  MemoryPolicySettings settings;
  settings.mmap_threshold_bytes = 0;
  settings.trim_threshold_bytes = 0;
  settings.period = std::chrono::milliseconds(1000);
  MemoryPolicy policy(scheduler, settings);
  scheduler.AdvanceBy(std::chrono::milliseconds(999));
  EXPECT_EQ(policy.releases(), 0u);
  scheduler.AdvanceBy(std::chrono::milliseconds(1));
  EXPECT_EQ(policy.releases(), 1u);
  const size_t after = ReadAllocatorFigures().resident_bytes;
  EXPECT_LT(after, base + 64 * kMiB) << "held after the release: " << (after - base) / kMiB << " MiB, after the burst "
                                     << (burst.resident_bytes - base) / kMiB << " MiB";
  // Nothing grew since: the next look releases nothing.
  scheduler.AdvanceBy(std::chrono::milliseconds(1000));
  EXPECT_EQ(policy.releases(), 1u);
  policy.Stop();
  for (auto& blocks : kept) {
    for (void* block : blocks) std::free(block);
  }
#endif
}

// One big block freed raises glibc's sliding threshold, and later big blocks are then cut from the arenas:
// freed between blocks that stay, they stay resident. With the threshold fixed each is mapped by itself and
// given back the moment it is freed. Runs in child processes: the setting is process-wide.
TEST(MemoryPolicyTest, FixedMmapThresholdGivesBigBlocksBackWhenFreed) {
#ifdef YV_SANITIZER_ALLOCATOR
  GTEST_SKIP() << "a sanitizer's allocator holds the memory, not glibc's arenas";
#else
  // The resident memory given back when every other of 256 blocks of 200 KiB is freed (25 MiB).
  auto given_back = [](bool fixed) {
    if (fixed && !FixMmapThreshold()) return size_t{0};
    // What raises the sliding threshold (volatile: the compiler may not drop the pair).
    void* volatile raise = std::malloc(4 * kMiB);
    std::memset(raise, 1, 4096);
    std::free(raise);
    std::vector<void*> blocks;
    for (int i = 0; i < 256; ++i) {
      blocks.push_back(std::malloc(200 * 1024));
      std::memset(blocks.back(), 1, 200 * 1024);
    }
    const size_t before = ReadAllocatorFigures().resident_bytes;
    for (size_t i = 1; i < blocks.size(); i += 2) std::free(blocks[i]);
    const size_t after = ReadAllocatorFigures().resident_bytes;
    return before > after ? before - after : 0;
  };
  EXPECT_EXIT(std::exit(given_back(true) >= 20 * kMiB ? 0 : 1), ::testing::ExitedWithCode(0), "");
  // The fault it mends, where this allocator has it: the same blocks without the fixed threshold.
  EXPECT_EXIT(std::exit(given_back(false) < 5 * kMiB ? 0 : 1), ::testing::ExitedWithCode(0), "");
#endif
}
}  // namespace
}  // namespace yv
