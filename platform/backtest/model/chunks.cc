#include "platform/backtest/model/chunks.h"

#include <sys/mman.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

namespace yv::backtest {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A process runs one large backtest after another: at most kCachedChunks large chunks are kept, released ones
// and prepared ones alike.
constexpr size_t kCachedChunks = 32;
// Large chunks that the preparer keeps ready once large chunks are asked for.
constexpr size_t kReadyChunks = 4;
// The small sizes that the lists grow through (4 KiB fourfold up to 256 KiB): released chunks of these sizes are
// kept too, up to kCachedSmall of each (2.7 MiB in all), so that the next backtest's lists start in pages that
// are already there instead of faulting in a fresh page every 4 KiB.
constexpr size_t kSmallClasses = 4;
constexpr size_t kCachedSmall = 8;

// The class of a small chunk size, or -1 for a size that is not one.
int SmallClass(size_t capacity) {
  size_t size = size_t{4} << 10;
  for (size_t c = 0; c < kSmallClasses; ++c, size *= 4) {
    if (capacity == size) return static_cast<int>(c);
  }
  return -1;
}

struct ChunkCache {
  std::mutex mu;
  std::condition_variable wanted;  // the preparer waits on it
  std::vector<void*> chunks;
  std::vector<void*> small[kSmallClasses];
  bool preparing = false;  // the preparer runs
};

ChunkCache& Cache() {
  static ChunkCache* cache = new ChunkCache();  // never destroyed: lists may be released during exit
  return *cache;
}

// How a new chunk's pages are faulted in.
enum class Fault {
  // In one request (MADV_POPULATE_WRITE): the cheapest for the thread that waits for the chunk anyway.
  kAtOnce,
  // By a write to each page: each fault holds only the chunk's own mapping, where the one request holds the
  // process's memory map for its whole run (milliseconds when the host supplies the memory lazily), and every
  // other thread's heap growth or mapping (malloc's brk and mmap) waits behind it.
  kByTouch,
};

uint8_t* NewChunk(size_t capacity, Fault fault) {
  const size_t rounded = (capacity + kLargeChunk - 1) / kLargeChunk * kLargeChunk;
  void* p = std::aligned_alloc(kLargeChunk, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without huge pages, or on a kernel without MADV_POPULATE_WRITE, the pages come on first touch.
  // A chunk is written through from its start, so faulting it in at once costs nothing it would not cost anyway.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  if (fault == Fault::kAtOnce) {
    (void)madvise(p, rounded, MADV_POPULATE_WRITE);
  } else {
    // One write per 4 KiB; with a huge page the first one brings all of it and the rest find it there.
    volatile uint8_t* bytes = static_cast<uint8_t*>(p);
    for (size_t i = 0; i < rounded; i += size_t{4} << 10) bytes[i] = 0;
  }
  return static_cast<uint8_t*>(p);
}

// The preparer: keeps kReadyChunks large chunks in the cache, faulted in, so that a list that grows into a new
// chunk takes one that is ready instead of waiting for the kernel to supply 2 MiB of fresh pages (milliseconds
// on a virtual machine whose host hands out memory lazily). Runs for the rest of the process.
void Prepare(ChunkCache& cache) {
  std::unique_lock<std::mutex> lock(cache.mu);
  for (;;) {
    cache.wanted.wait(lock, [&] { return cache.chunks.size() < kReadyChunks; });
    lock.unlock();
    void* chunk = nullptr;
    try {
      chunk = NewChunk(kLargeChunk, Fault::kByTouch);
    } catch (const std::bad_alloc&) {
      chunk = nullptr;
    }
    lock.lock();
    if (chunk == nullptr) {
      cache.preparing = false;  // out of memory: the lists allocate for themselves
      return;
    }
    if (cache.chunks.size() < kCachedChunks) {
      cache.chunks.push_back(chunk);
    } else {
      std::free(chunk);
    }
  }
}

// Starts the preparer once; the caller holds cache.mu.
void StartPreparing(ChunkCache& cache) {
  if (cache.preparing) return;
  try {
    std::thread(Prepare, std::ref(cache)).detach();
    cache.preparing = true;
  } catch (const std::system_error&) {
    // No thread: the lists allocate for themselves.
  }
}

}  // namespace

void FreeChunk(void* chunk, size_t capacity) {
  if (capacity == kLargeChunk) {
    ChunkCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    if (cache.chunks.size() < kCachedChunks) {
      cache.chunks.push_back(chunk);
      return;
    }
  } else if (const int c = SmallClass(capacity); c >= 0) {
    ChunkCache& cache = Cache();
    std::lock_guard<std::mutex> lock(cache.mu);
    std::vector<void*>& kept = cache.small[c];
    if (kept.size() < kCachedSmall) {
      kept.push_back(chunk);
      return;
    }
  }
  std::free(chunk);
}

uint8_t* AllocateChunk(size_t capacity) {
  if (capacity < kLargeChunk) {
    if (const int c = SmallClass(capacity); c >= 0) {
      ChunkCache& cache = Cache();
      std::lock_guard<std::mutex> lock(cache.mu);
      std::vector<void*>& kept = cache.small[c];
      if (!kept.empty()) {
        void* p = kept.back();
        kept.pop_back();
        return static_cast<uint8_t*>(p);
      }
    }
    void* p = std::malloc(capacity);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  if (capacity == kLargeChunk) {
    ChunkCache& cache = Cache();
    std::unique_lock<std::mutex> lock(cache.mu);
    StartPreparing(cache);
    void* p = nullptr;
    if (!cache.chunks.empty()) {
      p = cache.chunks.back();
      cache.chunks.pop_back();
    }
    if (cache.chunks.size() < kReadyChunks) cache.wanted.notify_one();
    lock.unlock();
    if (p != nullptr) return static_cast<uint8_t*>(p);
  }
  // None ready (or an outsized chunk): this thread faults it in.
  return NewChunk(capacity, Fault::kAtOnce);
}

}  // namespace yv::backtest
