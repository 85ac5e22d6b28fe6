// ByteBudget: a number of bytes that several holders draw from, with an upper limit; the broker gives one to
// each user, shared by the session queues of that user. QueueCounters: the broker-wide figures of what its
// session queues hold and what they dropped.
//
// Thread-safe (atomic counters; no lock).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace yv::broker {

class ByteBudget {
 public:
  explicit ByteBudget(size_t limit) : limit_(limit) {}
  ByteBudget(const ByteBudget&) = delete;
  ByteBudget& operator=(const ByteBudget&) = delete;

  // Takes `n` bytes when they fit under the limit (true); otherwise takes nothing (false).
  bool TryTake(size_t n) {
    size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (n > limit_ || used > limit_ - n) return false;
    } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
    return true;
  }
  // Gives back `n` bytes taken before.
  void Give(size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

  size_t used() const { return used_.load(std::memory_order_relaxed); }
  size_t limit() const { return limit_; }

 private:
  const size_t limit_;
  std::atomic<size_t> used_{0};
};

struct QueueCounters {
  std::atomic<size_t> held_bytes{0};          // bytes of the messages that session queues and windows hold
  std::atomic<uint64_t> dropped_messages{0};  // messages dropped by a full queue (count or bytes)
  std::atomic<uint64_t> dropped_bytes{0};     // their bytes
};

}  // namespace yv::broker
