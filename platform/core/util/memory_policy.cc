/*
 * Watches how much memory glibc's allocator holds free and trims it after a burst. The ticker
 * calls CheckNow, which reads the figures, asks ReleaseDue, trims and stores the figures read
 * afterwards as the mark for the next look. mu_ covers that whole sequence, while a process-wide
 * mutex serialises the trim itself.
 */
#include "platform/core/util/memory_policy.h"

#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <utility>

namespace yv {
namespace {

size_t ResidentBytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  unsigned long long size = 0, resident = 0;
  // The first two fields of statm are the total and the resident size in pages: 25600 resident
  // pages of 4096 bytes are 100 MiB.
  const int read = std::fscanf(statm, "%llu %llu", &size, &resident);
  std::fclose(statm);
  if (read != 2) return 0;
  return static_cast<size_t>(resident) * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

// One release at a time: malloc_trim walks every arena.
std::mutex& ReleaseMutex() {
  static std::mutex mu;
  return mu;
}

}  // namespace

AllocatorFigures ReadAllocatorFigures() {
  const struct mallinfo2 info = ::mallinfo2();
  return AllocatorFigures{info.fordblks + info.fsmblks, ResidentBytes()};
}

bool ReleaseDue(const AllocatorFigures& now, const ReleaseMark& since_last, size_t min_free_bytes) {
  if (now.free_bytes <= min_free_bytes) return false;
  // The min keeps the unsigned subtraction from wrapping when free memory is below the mark. With
  // 300 MiB free, a mark of 100 and a minimum of 32, the rise is 200, so a release is due.
  const bool freed = now.free_bytes - std::min(since_last.lowest_free, now.free_bytes) >= min_free_bytes;
  const bool grown = now.resident_bytes >= since_last.resident_after &&
                     now.resident_bytes - since_last.resident_after >= min_free_bytes;
  return freed || grown;
}

bool FixMmapThreshold(size_t bytes) { return ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(bytes)) == 1; }

bool FixTrimThreshold(size_t bytes) { return ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes)) == 1; }

size_t ReleaseFreeMemory() {
  std::lock_guard lock(ReleaseMutex());
  ::malloc_trim(0);
  return ResidentBytes();
}

MemoryPolicy::MemoryPolicy(Scheduler& scheduler, MemoryPolicySettings settings) : settings_(std::move(settings)) {
  if (settings_.mmap_threshold_bytes > 0) FixMmapThreshold(settings_.mmap_threshold_bytes);
  if (settings_.trim_threshold_bytes > 0) FixTrimThreshold(settings_.trim_threshold_bytes);
  // Created last, because its callback uses the other members.
  ticker_ = std::make_unique<TickerTask>(scheduler, settings_.period, [this](TimePoint) {
    CheckNow();
    return true;
  });
}

MemoryPolicy::~MemoryPolicy() { Stop(); }

void MemoryPolicy::Stop() {
  if (ticker_) ticker_->Stop();
}

bool MemoryPolicy::CheckNow() {
  std::lock_guard lock(mu_);
  const AllocatorFigures before = ReadAllocatorFigures();
  // Until the first release the mark is 0, so all free memory counts as newly freed.
  mark_.lowest_free = std::min(mark_.lowest_free, before.free_bytes);
  if (!ReleaseDue(before, mark_, settings_.min_free_bytes)) return false;
  ReleaseFreeMemory();
  const AllocatorFigures after = ReadAllocatorFigures();
  mark_ = ReleaseMark{after.resident_bytes, after.free_bytes};
  releases_.fetch_add(1);
  settings_.logger.Info("memory released", {{"free", static_cast<uint64_t>(before.free_bytes)},
                                            {"residentBefore", static_cast<uint64_t>(before.resident_bytes)},
                                            {"residentAfter", static_cast<uint64_t>(after.resident_bytes)}});
  return true;
}

}  // namespace yv
