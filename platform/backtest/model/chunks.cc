#include "platform/backtest/model/chunks.h"

#include <sys/mman.h>

#include <cstdlib>
#include <mutex>
#include <new>
#include <vector>

namespace yv::backtest {
namespace {

#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif

// A process runs one large backtest after another: at most kCachedChunks released large chunks are kept.
constexpr size_t kCachedChunks = 32;

struct ChunkCache {
  std::mutex mu;
  std::vector<void*> chunks;
};

ChunkCache& Cache() {
  static ChunkCache* cache = new ChunkCache();  // never destroyed: lists may be released during exit
  return *cache;
}

void* TakeCached() {
  ChunkCache& cache = Cache();
  std::lock_guard<std::mutex> lock(cache.mu);
  if (cache.chunks.empty()) return nullptr;
  void* p = cache.chunks.back();
  cache.chunks.pop_back();
  return p;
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
  }
  std::free(chunk);
}

uint8_t* AllocateChunk(size_t capacity) {
  if (capacity == kLargeChunk) {
    if (void* p = TakeCached()) return static_cast<uint8_t*>(p);
  }
  if (capacity < kLargeChunk) {
    void* p = std::malloc(capacity);
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<uint8_t*>(p);
  }
  const size_t rounded = (capacity + kLargeChunk - 1) / kLargeChunk * kLargeChunk;
  void* p = std::aligned_alloc(kLargeChunk, rounded);
  if (p == nullptr) throw std::bad_alloc();
  // Advice only: without huge pages, or on a kernel without MADV_POPULATE_WRITE, the pages come on first touch.
  // A chunk is written through from its start, so faulting it in at once costs nothing it would not cost anyway.
  (void)madvise(p, rounded, MADV_HUGEPAGE);
  (void)madvise(p, rounded, MADV_POPULATE_WRITE);
  return static_cast<uint8_t*>(p);
}

}  // namespace yv::backtest
