// MemoryPolicy: how the server holds its memory, the whole policy in one place.
//
//  1. Every record, queued batch, shared record and table node comes from the C library's allocator through the
//     standard allocators (operator new, std::make_shared, the containers' default allocators). The server keeps
//     no pool of its own: a pool that never gives its memory back held twice the resident memory after a day's
//     orders and made no call faster.
//  2. glibc's allocator is set once, when the policy starts:
//     - blocks from 128 KiB up are mapped by themselves (and unmapped when freed), in place of glibc's sliding
//       threshold. glibc raises that threshold to the size of every mapped block freed (up to 32 MiB), so after
//       one burst of big messages (200 KiB broker payloads, big request bodies) every later big block would come
//       from the arenas, where it stays resident between long-lived small blocks after it is freed;
//     - an arena keeps up to 1 MiB free at its top before it gives the pages back, in place of the 128 KiB that a
//       fixed mapping threshold leaves: a thread that allocates a few hundred KiB of short-lived blocks per call
//       (a gzip stream's buffers, a call's buffers on a gRPC thread) would otherwise take fresh pages every time.
//  3. Every period the policy reads the allocator's free bytes and the resident size, and gives the free pages
//     back (malloc_trim) after a burst: glibc keeps what its per-thread arenas free, and a burst of big requests
//     read by many threads (gRPC threads reading 60 MB messages, big REST bodies, a broker queue that filled and
//     emptied) leaves hundreds of MB resident in free chunks between live ones, where the arenas' own trimming
//     (of their top only) cannot reach. A release is due when more than min_free_bytes are free and, since the
//     last release, either the free bytes have risen by min_free_bytes above their lowest figure (memory was
//     freed) or the resident size has grown by min_free_bytes (pages released before were used and freed again
//     between two looks). Pages released before stay counted as free, so free memory alone does not trigger a
//     release again. A release holds each arena's lock for one walk over its free chunks (a few ms after a big
//     burst); quiet periods cost one look at the figures.
//
// The server's start-up starts the policy on the shared scheduler (it has no thread of its own) and its shutdown
// stops it. Thread-safe. Under a sanitizer's allocator the settings are refused and the figures are glibc's own
// (unused) arenas: nothing happens.
#ifndef YV_PLATFORM_CORE_UTIL_MEMORY_POLICY_H_
#define YV_PLATFORM_CORE_UTIL_MEMORY_POLICY_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"

namespace yv {

inline constexpr size_t kMmapThresholdBytes = 128u * 1024;
inline constexpr size_t kTrimThresholdBytes = 1024u * 1024;

struct AllocatorFigures {
  size_t free_bytes = 0;      // held free by the allocator (resident or not)
  size_t resident_bytes = 0;  // the process's resident size
};

// The allocator's free bytes and the process's resident size now.
AllocatorFigures ReadAllocatorFigures();

// What the policy remembers of the figures since its last release (all 0 before the first).
struct ReleaseMark {
  size_t resident_after = 0;  // the resident size right after the last release
  size_t lowest_free = 0;     // the lowest free figure seen since
};

// Whether a release is due (point 3 above); `since_last.lowest_free` already takes `now` into account.
bool ReleaseDue(const AllocatorFigures& now, const ReleaseMark& since_last, size_t min_free_bytes);

// Fixes the size from which the allocator maps each block by itself at `bytes` (point 2). Process-wide; false
// when the allocator refuses the setting (a sanitizer's allocator: nothing happens).
bool FixMmapThreshold(size_t bytes = kMmapThresholdBytes);

// Fixes how much free memory at the top of an arena the allocator keeps at `bytes` (point 2); call after
// FixMmapThreshold. Process-wide; false when the allocator refuses the setting.
bool FixTrimThreshold(size_t bytes = kTrimThresholdBytes);

// Gives the allocator's free pages back to the system (malloc_trim); returns the resident size after.
size_t ReleaseFreeMemory();

struct MemoryPolicySettings {
  // The allocator's thresholds (point 2); 0 leaves the allocator's own.
  size_t mmap_threshold_bytes = kMmapThresholdBytes;
  size_t trim_threshold_bytes = kTrimThresholdBytes;
  // The looks at the figures and the release threshold (point 3).
  std::chrono::milliseconds period{5000};
  size_t min_free_bytes = 32u * 1024 * 1024;
  // One info record per release ("memory released", fields "free", "residentBefore", "residentAfter", in
  // bytes).
  Logger logger;
};

class MemoryPolicy {
 public:
  // Sets the allocator's thresholds and then looks every settings.period on `scheduler`, which must outlive the
  // policy.
  MemoryPolicy(Scheduler& scheduler, MemoryPolicySettings settings);
  ~MemoryPolicy();
  MemoryPolicy(const MemoryPolicy&) = delete;
  MemoryPolicy& operator=(const MemoryPolicy&) = delete;

  // One look at the figures, releasing when due (the periodic run). True when it released.
  bool CheckNow();
  // Stops the periodic looks (the thresholds stay); idempotent.
  void Stop();

  uint64_t releases() const { return releases_.load(); }

 private:
  const MemoryPolicySettings settings_;
  std::mutex mu_;
  ReleaseMark mark_;  // guarded by mu_
  std::atomic<uint64_t> releases_{0};
  std::unique_ptr<TickerTask> ticker_;
};

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_MEMORY_POLICY_H_
