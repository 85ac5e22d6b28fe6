#include "platform/core/util/warm_pool.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <utility>
#include <vector>

namespace yv {
namespace {

// Whether the page holding `address` is resident (written before), asked of the kernel without touching it.
bool Resident(const void* address) {
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  void* start = reinterpret_cast<void*>(reinterpret_cast<uintptr_t>(address) & ~(page - 1));
  unsigned char state = 0;
  return ::mincore(start, page, &state) == 0 && (state & 1) != 0;
}

bool WaitForReady(const WarmPool& pool, uint64_t chunks) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pool.ReadFigures().ready_chunks < chunks) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

TEST(WarmPoolTest, BlocksAreDistinctAlignedAndReusedBySize) {
  WarmPool pool;
  struct Case {
    size_t bytes;
    size_t align;
  };
  // Sizes at and around the steps and the largest pooled size; aligned and over-aligned requests.
  const Case cases[] = {{1, 1}, {16, 8}, {17, 16}, {48, 16}, {248, 8}, {4095, 16}, {4096, 16}, {4097, 16}, {64, 64}};
  for (const Case& c : cases) {
    std::vector<char*> blocks;
    for (int i = 0; i < 64; ++i) {
      auto* block = static_cast<char*>(pool.Allocate(c.bytes, c.align));
      ASSERT_EQ(reinterpret_cast<uintptr_t>(block) % c.align, 0u) << c.bytes;
      std::memset(block, i, c.bytes);
      blocks.push_back(block);
    }
    for (size_t i = 0; i < blocks.size(); ++i) {  // no block overlaps another
      for (size_t b = 0; b < c.bytes; ++b) ASSERT_EQ(blocks[i][b], static_cast<char>(i)) << c.bytes << " block " << i;
    }
    pool.Deallocate(blocks.back(), c.bytes, c.align);
    void* again = pool.Allocate(c.bytes, c.align);
    if (c.bytes <= WarmPool::kMaxBlock && c.align <= WarmPool::kStep) {
      EXPECT_EQ(again, blocks.back()) << "a freed block serves the next request of its size: " << c.bytes;
    }
    blocks.back() = static_cast<char*>(again);
    for (char* block : blocks) pool.Deallocate(block, c.bytes, c.align);
  }
  // Pooled blocks wait for reuse, others went back; sizes within one step (1 and 16, 4095 and 4096) took the
  // same blocks: five sizes' worth.
  EXPECT_EQ(pool.ReadFigures().free_blocks, 5u * 64u);
}

// The point of the pool: what it hands out has been written by its own thread, so the first write by the
// caller takes no page fault; the kernel tells which pages are resident.
TEST(WarmPoolTest, BlocksComeFromPagesWrittenAhead) {
  WarmPool pool;
  ASSERT_TRUE(WaitForReady(pool, WarmPool::kReadyChunks));
  std::vector<void*> blocks;
  size_t not_resident = 0;
  // More than the first chunk: the next ones come from the warming thread.
  for (size_t i = 0; i < 3 * WarmPool::kChunkBytes / 4096; ++i) {
    void* block = pool.Allocate(4096);
    if (!Resident(block) || !Resident(static_cast<char*>(block) + 4095)) ++not_resident;
    blocks.push_back(block);
    if (i % 64 == 63) {
      ASSERT_TRUE(WaitForReady(pool, 1));
    }
  }
  EXPECT_EQ(not_resident, 0u);
  const WarmPool::Figures figures = pool.ReadFigures();
  EXPECT_EQ(figures.cold_chunks, 0u);
  EXPECT_GE(figures.warm_chunks, 3u);
  for (void* block : blocks) pool.Deallocate(block, 4096);
}

TEST(WarmPoolTest, ChunksMappedInPlaceWhenNoneIsReadyRaiseTheReserve) {
  WarmPool pool;
  // Take chunks faster than the thread writes them (a huge page takes it a millisecond or more) until one is
  // mapped in place; its blocks work all the same.
  std::vector<void*> blocks;
  for (size_t i = 0; i < 48 * WarmPool::kChunkBytes / 4096 && pool.ReadFigures().cold_chunks == 0; ++i) {
    auto* block = static_cast<char*>(pool.Allocate(4096));
    block[0] = 1;
    block[4095] = 2;
    blocks.push_back(block);
  }
  ASSERT_GT(pool.ReadFigures().cold_chunks, 0u) << "the warming thread kept up with 48 chunks taken at once";
  for (int i = 0; i < 1024; ++i) static_cast<char*>(blocks.emplace_back(pool.Allocate(4096)))[4095] = 3;
  // The reserve doubled with the chunk taken cold: the thread now keeps more than the first two ready.
  EXPECT_TRUE(WaitForReady(pool, WarmPool::kReadyChunks + 1));
  for (void* block : blocks) pool.Deallocate(block, 4096);
}

// After frees in any order, what one size hands out next comes from one run at a time, not from
// everywhere in the pool: the records made after a burst of frees still lie close together.
TEST(WarmPoolTest, BlocksAfterScatteredFreesComeFromFewRuns) {
  WarmPool pool;
  constexpr size_t kBytes = 256;
  constexpr size_t kPerRun = WarmPool::kRunBytes / kBytes;
  std::vector<void*> blocks;
  for (size_t i = 0; i < 40 * kPerRun; ++i) blocks.push_back(pool.Allocate(kBytes));
  std::mt19937 shuffle(7);
  std::shuffle(blocks.begin(), blocks.end(), shuffle);
  for (void* block : blocks) pool.Deallocate(block, kBytes);
  std::set<uintptr_t> runs;
  for (size_t i = 0; i < 2 * kPerRun; ++i) {
    runs.insert(reinterpret_cast<uintptr_t>(pool.Allocate(kBytes)) / WarmPool::kRunBytes);
  }
  EXPECT_LE(runs.size(), 3u) << "blocks handed out after the frees lie in " << runs.size() << " runs";
}

TEST(WarmPoolTest, ThreadsFreeWhatOthersAllocated) {
  WarmPool pool;
  constexpr int kThreads = 8;
  constexpr int kBlocks = 4000;
  std::vector<std::vector<std::pair<char*, size_t>>> made(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &made, t] {
      for (int i = 0; i < kBlocks; ++i) {
        const size_t bytes = 16 + static_cast<size_t>((i * 37 + t) % 600);
        auto* block = static_cast<char*>(pool.Allocate(bytes));
        std::memset(block, t + 1, bytes);
        made[t].emplace_back(block, bytes);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  threads.clear();
  // Every block still holds what its thread wrote (no block was handed out twice); then the next thread frees
  // them while allocating again.
  std::set<char*> seen;
  for (int t = 0; t < kThreads; ++t) {
    for (const auto& [block, bytes] : made[t]) {
      ASSERT_TRUE(seen.insert(block).second);
      ASSERT_EQ(block[0], t + 1);
      ASSERT_EQ(block[bytes - 1], t + 1);
    }
  }
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&pool, &made, t] {
      for (const auto& [block, bytes] : made[(t + 1) % kThreads]) {
        pool.Deallocate(block, bytes);
        void* other = pool.Allocate(bytes);
        pool.Deallocate(other, bytes);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Everything is free again (a size may have cut new blocks from its run instead of taking freed ones);
  // handing as many out once more gives no block twice.
  EXPECT_GE(pool.ReadFigures().free_blocks, static_cast<uint64_t>(kThreads) * kBlocks);
  std::set<char*> again;
  for (const auto& blocks : made) {
    for (const auto& [block, bytes] : blocks) {
      ASSERT_TRUE(again.insert(static_cast<char*>(pool.Allocate(bytes))).second);
    }
  }
}

// A child of fork has the shared pool but not its warming thread: it maps what it needs in place.
TEST(WarmPoolTest, ForkedChildAllocatesWithoutTheWarmingThread) {
  WarmPool& shared = WarmPool::Shared();
  shared.Deallocate(shared.Allocate(64), 64);  // the pool and its thread exist before the fork
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    for (size_t i = 0; i < 3 * WarmPool::kChunkBytes / 2048; ++i) {
      auto* block = static_cast<char*>(shared.Allocate(2048));
      block[2047] = 1;
    }
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(WarmPoolTest, UnpooledPoolPassesEveryRequestOn) {
  WarmPool pool(false);
  void* block = pool.Allocate(64);
  std::memset(block, 1, 64);
  pool.Deallocate(block, 64);
  const WarmPool::Figures figures = pool.ReadFigures();
  EXPECT_EQ(figures.warm_chunks + figures.cold_chunks + figures.free_blocks + figures.ready_chunks, 0u);
}

}  // namespace
}  // namespace yv
