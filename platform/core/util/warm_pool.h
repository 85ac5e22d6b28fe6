// WarmPool: storage for the small records that a server keeps for the day (orders, their table nodes),
// taken from pages that a background thread has already written.
//
// The first write to a fresh page costs a page fault, about 10 us on a virtual machine; a page written once
// by any thread costs nothing more. Records that stay for the day take fresh memory with every order (about
// one page per four orders through the allocator), so the order path would pay the faults itself. The pool
// carves its blocks from chunks of 2 MiB that its warming thread maps and writes ahead and hands freed
// blocks out again by size, so the path that allocates touches warm pages only. Each chunk asks for one huge
// page: a 2 MiB page costs milliseconds at its first touch, which the warming thread takes, and blocks reused
// after a burst of frees, scattered over the whole pool, then miss the address translation caches far less.
// The first chunk is written when the pool is made; the thread keeps two more ready, and twice as many each
// time the pool had to map a chunk in place because none was ready (counted in Figures::cold_chunks), up to
// 16 (32 MiB).
//
// Each chunk is cut into runs of 64 KiB, each run holding blocks of one size (the chunk's first run holds
// the runs' records). A size takes its blocks from one run at a time, freed ones first: after a burst of
// frees, consecutive records still lie close together instead of anywhere in the pool.
//
// Blocks of up to 4 KiB with an alignment of at most 16 come from the pool, in steps of 16 bytes; others from
// operator new. The pool never gives its chunks back to the system: freed blocks wait for the next record of
// their size. Thread-safe: any thread may free what another allocated.
//
// A child made by fork keeps the shared pool (its lock is held across the fork) but not the warming thread:
// it maps its chunks in place.
//
// Under AddressSanitizer the shared pool passes every request to operator new, so the sanitizer still sees
// each block; pools made for a test pool regardless.
#ifndef YV_PLATFORM_CORE_UTIL_WARM_POOL_H_
#define YV_PLATFORM_CORE_UTIL_WARM_POOL_H_

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

namespace yv {

class WarmPool {
 public:
  static constexpr size_t kStep = 16;
  static constexpr size_t kMaxBlock = 4096;
  static constexpr size_t kChunkBytes = 2 * 1024 * 1024;  // chunks are aligned to their size
  static constexpr size_t kRunBytes = 64 * 1024;
  static constexpr size_t kReadyChunks = 2;
  static constexpr size_t kMaxReadyChunks = 16;

  struct Figures {
    uint64_t warm_chunks = 0;  // chunks taken from the warming thread
    uint64_t cold_chunks = 0;  // chunks mapped in place because none was ready
    uint64_t free_blocks = 0;  // freed blocks waiting for reuse
    uint64_t ready_chunks = 0; // written and waiting now
  };

  // The process's pool; never destroyed, so records freed during exit still have their pool.
  static WarmPool& Shared();

  // `pooled` false: every request goes to operator new (the shared pool under AddressSanitizer).
  explicit WarmPool(bool pooled = true);
  ~WarmPool();
  WarmPool(const WarmPool&) = delete;
  WarmPool& operator=(const WarmPool&) = delete;

  // Throws std::bad_alloc when no memory is left. Deallocate takes the size and alignment given to Allocate.
  void* Allocate(size_t bytes, size_t align = alignof(std::max_align_t));
  void Deallocate(void* block, size_t bytes, size_t align = alignof(std::max_align_t)) noexcept;

  Figures ReadFigures() const;

 private:
  static constexpr size_t kClasses = kMaxBlock / kStep;
  static constexpr size_t kRunsPerChunk = kChunkBytes / kRunBytes;

  struct FreeBlock {
    FreeBlock* next;
  };
  // One run: its freed blocks, and the part not yet cut into blocks.
  struct Run {
    FreeBlock* free = nullptr;
    char* cursor = nullptr;
    char* end = nullptr;
    Run* next_partial = nullptr;  // in its size's list of runs with freed blocks
    bool listed = false;
  };
  // At the start of every chunk, in its first run.
  struct ChunkHead {
    std::array<Run, kRunsPerChunk> runs;
  };
  static_assert(sizeof(ChunkHead) <= kRunBytes);

  static bool Pooled(size_t bytes, size_t align) { return bytes <= kMaxBlock && align <= kStep; }
  static size_t ClassOf(size_t bytes) { return bytes == 0 ? 0 : (bytes - 1) / kStep; }
  static Run& RunOf(void* block);

  // All hold mu_.
  void* TakeFrom(Run& run, size_t block_bytes);
  Run& NewRun();
  char* TakeChunk();
  void WarmLoop();
  static void BeforeFork();
  static void AfterForkInParent();
  static void AfterForkInChild();

  const bool pooled_;
  mutable std::mutex mu_;
  std::array<Run*, kClasses> active_{};   // guarded by mu_; the run each size takes its blocks from
  std::array<Run*, kClasses> partial_{};  // guarded by mu_; each size's other runs with freed blocks
  ChunkHead* chunk_ = nullptr;            // guarded by mu_; the chunk new runs come from
  size_t next_run_ = kRunsPerChunk;       // guarded by mu_; its next run not handed out yet
  std::deque<char*> ready_;    // guarded by mu_; chunks the warming thread has written
  size_t ready_target_ = kReadyChunks;  // guarded by mu_
  std::vector<char*> chunks_;  // guarded by mu_; every chunk mapped, unmapped by the destructor
  Figures figures_;            // guarded by mu_
  bool stopping_ = false;      // guarded by mu_
  bool no_warmer_ = false;     // guarded by mu_; a forked child, whose warming thread stayed in the parent
  std::condition_variable wake_;
  std::thread warmer_;
};

// A standard allocator over WarmPool::Shared(), for the nodes of long-lived tables and shared records.
template <typename T>
struct WarmAllocator {
  using value_type = T;

  WarmAllocator() noexcept = default;
  template <typename U>
  WarmAllocator(const WarmAllocator<U>&) noexcept {}  // NOLINT(google-explicit-constructor)

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(WarmPool::Shared().Allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* block, size_t n) noexcept { WarmPool::Shared().Deallocate(block, n * sizeof(T), alignof(T)); }

  template <typename U>
  bool operator==(const WarmAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_WARM_POOL_H_
