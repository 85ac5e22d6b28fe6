// A sliding-window rate limiter: at most `capacity` takes within any span of `duration`, and for a refused
// take the time the caller would have to wait.
//
//  - MovingWindow keeps the last `size` entries pushed into it, oldest first. Its storage grows with the
//    entries actually held, up to `size`, and never beyond: a window is never allocated for size x multiple
//    slots up front, so a large size costs memory only when that many entries arrive. Once full, pushing
//    never allocates.
//  - Limiter is the interface the risk manager holds its throttles through; WindowLimiter, made by
//    NewWindowLimiter, keeps the time stamps of its admitted takes in a MovingWindow.
//
// Neither type locks anything: one caller at a time (the risk manager serialises each account's limiters
// under the account's group lock).
#ifndef YV_PLATFORM_RISK_SERV_RATE_LIMITER_H_
#define YV_PLATFORM_RISK_SERV_RATE_LIMITER_H_

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::risk {

// The text of a construction with a size, multiple or capacity below 1.
inline constexpr const char* kPositiveSizeText = "Must have positive size and multiple";

// The largest window a limiter is made for; larger throttle counts are refused before they get here.
inline constexpr int64_t kMaxLimiterCapacity = 100000;

template <typename T>
class MovingWindow {
 public:
  // A window of the `size` newest entries; `multiple` is the logical number of windows its array spans
  // (reported by Capacity, kept for callers that size other buffers by it). Error: size or multiple below 1.
  static Result<MovingWindow> New(int64_t size, int64_t multiple) {
    if (size < 1 || multiple < 1) return Status::InvalidArgument(kPositiveSizeText);
    return MovingWindow(size, multiple);
  }

  // Appends an entry, dropping the oldest when `size` are held. Allocates only while fewer than `size`
  // entries have ever been held.
  void PushBack(const T& entry) {
    if (static_cast<int64_t>(ring_.size()) < size_) {
      ring_.push_back(entry);
      return;
    }
    ring_[head_] = entry;
    head_ = (head_ + 1) % ring_.size();
  }

  // The held entries, oldest first (a copy).
  std::vector<T> Slice() const {
    std::vector<T> out;
    out.reserve(ring_.size());
    for (size_t i = 0; i < ring_.size(); ++i) out.push_back(At(i));
    return out;
  }

  // The entry at position i of Slice (0 is the oldest); i must be below Len.
  const T& At(size_t i) const { return ring_[(head_ + i) % ring_.size()]; }

  int64_t Size() const { return size_; }
  int64_t Len() const { return static_cast<int64_t>(ring_.size()); }
  // size x multiple: the logical slot count of the window's array.
  int64_t Capacity() const { return size_ * multiple_; }

 private:
  static constexpr int64_t kInitialSlots = 64;

  MovingWindow(int64_t size, int64_t multiple) : size_(size), multiple_(multiple) {
    ring_.reserve(static_cast<size_t>(std::min(size, kInitialSlots)));
  }

  int64_t size_;
  int64_t multiple_;
  std::vector<T> ring_;  // at most size_ entries; once full, ring_[head_] is the oldest
  size_t head_ = 0;
};

// The answer of a take: admitted, or refused with the time to wait.
struct TakeResult {
  std::chrono::nanoseconds wait{0};
  bool admitted = false;
};

class Limiter {
 public:
  virtual ~Limiter() = default;
  virtual int64_t Capacity() const = 0;
  virtual std::chrono::nanoseconds Duration() const = 0;
  // Takes n slots now (by the given clock).
  virtual TakeResult Take(int64_t n, const Clock& clock) = 0;
  // Takes n slots at time t. Admitted: the wait is 0 and t is recorded n times. Refused: the window is
  // unchanged and the wait says how long until the take would pass (the largest count for an n outside
  // 1..capacity).
  virtual TakeResult TakeWithTimestamp(int64_t n, TimePoint t) = 0;
};

class WindowLimiter final : public Limiter {
 public:
  WindowLimiter(MovingWindow<TimePoint> window, int64_t capacity, std::chrono::nanoseconds duration)
      : window_(std::move(window)), duration_(duration), capacity_(capacity) {}

  int64_t Capacity() const override { return capacity_; }
  std::chrono::nanoseconds Duration() const override { return duration_; }
  TakeResult Take(int64_t n, const Clock& clock) override { return TakeWithTimestamp(n, clock.Now()); }
  TakeResult TakeWithTimestamp(int64_t n, TimePoint t) override;

  const MovingWindow<TimePoint>& window() const { return window_; }

 private:
  MovingWindow<TimePoint> window_;
  std::chrono::nanoseconds duration_;
  int64_t capacity_;
};

// A limiter of `capacity` takes per `duration`, empty. Error: a capacity below 1 (kPositiveSizeText).
Result<std::unique_ptr<Limiter>> NewWindowLimiter(int64_t capacity, std::chrono::nanoseconds duration);

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RATE_LIMITER_H_
