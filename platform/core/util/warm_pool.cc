#include "platform/core/util/warm_pool.h"

#include <pthread.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>

namespace yv {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

// A chunk aligned to its size and marked for a huge page, where the system has them: records handed out
// again after a burst of frees lie scattered over the pool, and one huge page per chunk keeps the pool within
// a few address-translation entries. Without huge pages the chunk is plain small pages.
char* MapChunk() {
  constexpr size_t kSpan = 2 * WarmPool::kChunkBytes;
  void* span = ::mmap(nullptr, kSpan, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (span == MAP_FAILED) return nullptr;
  const auto start = reinterpret_cast<uintptr_t>(span);
  const uintptr_t aligned = (start + WarmPool::kChunkBytes - 1) & ~(uintptr_t{WarmPool::kChunkBytes} - 1);
  if (aligned > start) ::munmap(span, aligned - start);
  const uintptr_t end = aligned + WarmPool::kChunkBytes;
  if (start + kSpan > end) ::munmap(reinterpret_cast<void*>(end), start + kSpan - end);
  auto* chunk = reinterpret_cast<char*>(aligned);
  ::madvise(chunk, WarmPool::kChunkBytes, MADV_HUGEPAGE);
  return chunk;
}

// One write per page: the fault is taken here, on the warming thread, and not by the first record.
void Touch(char* chunk) {
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t offset = 0; offset < WarmPool::kChunkBytes; offset += page) {
    *static_cast<volatile char*>(chunk + offset) = 0;
  }
}

void* NewBlock(size_t bytes, size_t align) {
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) return ::operator new(bytes);
  return ::operator new(bytes, std::align_val_t{align});
}

void DeleteBlock(void* block, size_t align) noexcept {
  if (align <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
    ::operator delete(block);
  } else {
    ::operator delete(block, std::align_val_t{align});
  }
}

}  // namespace

WarmPool& WarmPool::Shared() {
  static WarmPool* const pool = [] {
    auto* shared = new WarmPool(!kAddressSanitizer);
    ::pthread_atfork(&BeforeFork, &AfterForkInParent, &AfterForkInChild);
    return shared;
  }();
  return *pool;
}

// The lock is held across a fork, so the child never finds it taken by a thread it does not have.
void WarmPool::BeforeFork() { Shared().mu_.lock(); }

void WarmPool::AfterForkInParent() { Shared().mu_.unlock(); }

void WarmPool::AfterForkInChild() {
  WarmPool& pool = Shared();
  // The condition variable may still count the parent's waiting thread: the child never signals it.
  pool.no_warmer_ = true;
  pool.mu_.unlock();
}

WarmPool::WarmPool(bool pooled) : pooled_(pooled) {
  if (!pooled_) return;
  if (char* first = MapChunk()) {
    Touch(first);
    chunks_.push_back(first);
    ready_.push_back(first);
  }
  warmer_ = std::thread([this] { WarmLoop(); });
}

WarmPool::~WarmPool() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (warmer_.joinable()) warmer_.join();
  for (char* chunk : chunks_) ::munmap(chunk, kChunkBytes);
}

void* WarmPool::Allocate(size_t bytes, size_t align) {
  if (!pooled_ || !Pooled(bytes, align)) return NewBlock(bytes, align);
  const size_t size_class = ClassOf(bytes);
  const size_t block_bytes = (size_class + 1) * kStep;
  std::lock_guard lock(mu_);
  if (Run* run = active_[size_class]) {
    if (void* block = TakeFrom(*run, block_bytes)) return block;
  }
  // The active run is used up: the next run of this size with freed blocks, or a new run.
  while (Run* run = partial_[size_class]) {
    partial_[size_class] = run->next_partial;
    run->listed = false;
    if (void* block = TakeFrom(*run, block_bytes)) {
      active_[size_class] = run;
      return block;
    }
  }
  Run& run = NewRun();
  active_[size_class] = &run;
  return TakeFrom(run, block_bytes);
}

void WarmPool::Deallocate(void* block, size_t bytes, size_t align) noexcept {
  if (block == nullptr) return;
  if (!pooled_ || !Pooled(bytes, align)) {
    DeleteBlock(block, align);
    return;
  }
  const size_t size_class = ClassOf(bytes);
  auto* free_block = static_cast<FreeBlock*>(block);
  std::lock_guard lock(mu_);
  Run& run = RunOf(block);
  free_block->next = run.free;
  run.free = free_block;
  ++figures_.free_blocks;
  if (&run != active_[size_class] && !run.listed) {
    run.listed = true;
    run.next_partial = partial_[size_class];
    partial_[size_class] = &run;
  }
}

WarmPool::Run& WarmPool::RunOf(void* block) {
  const auto address = reinterpret_cast<uintptr_t>(block);
  auto* head = reinterpret_cast<ChunkHead*>(address & ~(uintptr_t{kChunkBytes} - 1));
  return head->runs[(address & (kChunkBytes - 1)) / kRunBytes];
}

void* WarmPool::TakeFrom(Run& run, size_t block_bytes) {
  if (FreeBlock* block = run.free) {
    run.free = block->next;
    --figures_.free_blocks;
    return block;
  }
  if (static_cast<size_t>(run.end - run.cursor) < block_bytes) return nullptr;  // the rest stays unused
  void* block = run.cursor;
  run.cursor += block_bytes;
  return block;
}

WarmPool::Run& WarmPool::NewRun() {
  if (next_run_ == kRunsPerChunk) {
    char* chunk = TakeChunk();
    chunk_ = new (chunk) ChunkHead();
    next_run_ = 1;  // the first run holds the head
  }
  Run& run = chunk_->runs[next_run_];
  run.cursor = reinterpret_cast<char*>(chunk_) + next_run_ * kRunBytes;
  run.end = run.cursor + kRunBytes;
  ++next_run_;
  return run;
}

char* WarmPool::TakeChunk() {
  char* chunk = nullptr;
  if (!ready_.empty()) {
    chunk = ready_.front();
    ready_.pop_front();
    ++figures_.warm_chunks;
  } else {
    chunk = MapChunk();
    if (chunk == nullptr) throw std::bad_alloc();
    chunks_.push_back(chunk);
    ++figures_.cold_chunks;
    ready_target_ = std::min(ready_target_ * 2, kMaxReadyChunks);
  }
  if (!no_warmer_) wake_.notify_one();
  return chunk;
}

void WarmPool::WarmLoop() {
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [this] { return stopping_ || ready_.size() < ready_target_; });
    if (stopping_) return;
    lock.unlock();
    char* chunk = MapChunk();
    if (chunk != nullptr) Touch(chunk);
    lock.lock();
    if (chunk == nullptr) {
      // Out of memory: the pool maps in place meanwhile; try again shortly.
      wake_.wait_for(lock, std::chrono::milliseconds(100), [this] { return stopping_; });
      continue;
    }
    chunks_.push_back(chunk);
    ready_.push_back(chunk);
  }
}

WarmPool::Figures WarmPool::ReadFigures() const {
  std::lock_guard lock(mu_);
  Figures figures = figures_;
  figures.ready_chunks = ready_.size();
  return figures;
}

}  // namespace yv
