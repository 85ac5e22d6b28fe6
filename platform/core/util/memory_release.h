// MemoryReleaser: gives the memory that the allocator holds free back to the system after a burst.
//
// glibc's allocator keeps what its per-thread arenas free: a burst of big requests read by many threads (the
// gRPC threads reading 60 MB messages that are then refused, big REST bodies, a broker queue that filled and
// emptied) leaves hundreds of MB resident long after the memory was freed, held in free chunks between live
// ones where the arenas' own trimming (of their top only) cannot reach. malloc_trim releases those pages.
//
// Every period the releaser reads the allocator's free bytes and the resident size. A release is due when more
// than min_free_bytes are free and, since the last release, either the free bytes have risen by min_free_bytes
// above their lowest figure (memory was freed) or the resident size has grown by min_free_bytes (pages released
// before were used and freed again between two looks). Pages released before stay counted as free, so free
// memory alone does not trigger a release again.
// A release holds each arena's lock for the time of one walk over its free chunks (a few ms after a big
// burst); quiet periods cost one look at the figures.
//
// Thread-safe. Under a sanitizer's allocator the figures are glibc's own (unused) arenas: nothing happens.
#ifndef YV_PLATFORM_CORE_UTIL_MEMORY_RELEASE_H_
#define YV_PLATFORM_CORE_UTIL_MEMORY_RELEASE_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"

namespace yv {

struct AllocatorFigures {
  size_t free_bytes = 0;      // held free by the allocator (resident or not)
  size_t resident_bytes = 0;  // the process's resident size
};

// The allocator's free bytes and the process's resident size now.
AllocatorFigures ReadAllocatorFigures();

// What the releaser remembers of the figures since its last release (all 0 before the first).
struct ReleaseMark {
  size_t resident_after = 0;  // the resident size right after the last release
  size_t lowest_free = 0;     // the lowest free figure seen since
};

// Whether a release is due (see the header note); `since_last.lowest_free` already takes `now` into account.
bool ReleaseDue(const AllocatorFigures& now, const ReleaseMark& since_last, size_t min_free_bytes);

// Fixes the size from which the allocator maps each block by itself (and unmaps it when freed) at
// `bytes`, in place of glibc's sliding threshold. glibc raises that threshold to the size of every mapped
// block freed (up to 32 MiB), so after one burst of big messages (200 KiB broker payloads, big request
// bodies) every later big block comes from the arenas, where it stays resident between long-lived small
// blocks after it is freed. A long-running server calls this once at start-up. False when the allocator
// refuses the setting (a sanitizer's allocator: nothing happens).
bool FixMmapThreshold(size_t bytes = 128u * 1024);

// Fixes how much free memory at the top of an arena the allocator keeps before it gives the pages back, at
// `bytes` in place of the 128 KiB that a fixed mmap threshold leaves. A thread that allocates a few hundred
// KiB of short-lived blocks per call (a gzip stream's buffers, a call's buffers on a gRPC thread) otherwise
// gets fresh pages every time (each first touch a page fault) because the arena's top was given back right
// after the previous call. At most `bytes` per arena stay resident beyond what is in use; the releaser's
// malloc_trim still gives back free pages between live blocks. A long-running server calls this once at
// start-up, after FixMmapThreshold. False when the allocator refuses the setting (a sanitizer's allocator).
bool FixTrimThreshold(size_t bytes = 1024u * 1024);

// Gives the allocator's free pages back to the system (malloc_trim); returns the resident size after.
size_t ReleaseFreeMemory();

struct MemoryReleaseSettings {
  std::chrono::milliseconds period{5000};
  size_t min_free_bytes = 32u * 1024 * 1024;
  // One info record per release ("memory released", fields "free", "residentBefore", "residentAfter", in
  // bytes).
  Logger logger;
};

class MemoryReleaser {
 public:
  // Looks every settings.period on `scheduler`, which must outlive the releaser.
  MemoryReleaser(Scheduler& scheduler, MemoryReleaseSettings settings);
  ~MemoryReleaser();
  MemoryReleaser(const MemoryReleaser&) = delete;
  MemoryReleaser& operator=(const MemoryReleaser&) = delete;

  // One look at the figures, releasing when due (the periodic run). True when it released.
  bool CheckNow();
  // Stops the periodic looks; idempotent.
  void Stop();

  uint64_t releases() const { return releases_.load(); }

 private:
  const MemoryReleaseSettings settings_;
  std::mutex mu_;
  ReleaseMark mark_;  // guarded by mu_
  std::atomic<uint64_t> releases_{0};
  std::unique_ptr<TickerTask> ticker_;
};

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_MEMORY_RELEASE_H_
