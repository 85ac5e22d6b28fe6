/*
 * Decides takes against the stamps of earlier ones: free slots admit at once, otherwise one
 * reference stamp must have aged past the duration. A refusal turns the same reference into a
 * wait, with both time sums saturated. The stamps count as oldest first only while callers pass
 * times that do not go backwards.
 */
#include "platform/risk/serv/rate_limiter.h"

#include <limits>

namespace yv::risk {

namespace {

constexpr std::chrono::nanoseconds kMaxWait{std::numeric_limits<int64_t>::max()};

// reference + duration, saturated at the ends of the time line instead of overflowing.
TimePoint SaturatedAdd(TimePoint reference, std::chrono::nanoseconds duration) {
  const int64_t ref = std::chrono::duration_cast<std::chrono::nanoseconds>(reference.time_since_epoch()).count();
  int64_t sum = 0;
  if (__builtin_add_overflow(ref, duration.count(), &sum)) {
    sum = duration.count() > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  }
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(std::chrono::nanoseconds(sum)));
}

std::chrono::nanoseconds SaturatedDiff(TimePoint a, TimePoint b) {
  const int64_t x = std::chrono::duration_cast<std::chrono::nanoseconds>(a.time_since_epoch()).count();
  const int64_t y = std::chrono::duration_cast<std::chrono::nanoseconds>(b.time_since_epoch()).count();
  int64_t d = 0;
  // The one caller passes a at or after b, so an overflow can only be upward.
  if (__builtin_sub_overflow(x, y, &d)) d = std::numeric_limits<int64_t>::max();
  return std::chrono::nanoseconds(d);
}

}  // namespace

TakeResult WindowLimiter::TakeWithTimestamp(int64_t n, TimePoint t) {
  if (n < 1 || n > capacity_) return TakeResult{kMaxWait, false};
  const int64_t held = window_.Len();
  if (capacity_ - held >= n) {
    for (int64_t i = 0; i < n; ++i) window_.PushBack(t);
    return TakeResult{std::chrono::nanoseconds(0), true};
  }
  // Held is at least 1 here, since n fits the capacity but not the free slots; the index cannot go
  // below 0.
  const TimePoint reference = window_.At(static_cast<size_t>(std::min(n, held) - 1));
  const TimePoint until = SaturatedAdd(reference, duration_);
  // Strict: a stamp exactly one duration old still blocks, and such a refusal carries a wait of 0.
  if (until < t) {
    for (int64_t i = 0; i < n; ++i) window_.PushBack(t);
    return TakeResult{std::chrono::nanoseconds(0), true};
  }
  return TakeResult{SaturatedDiff(until, t), false};
}

Result<std::unique_ptr<Limiter>> NewWindowLimiter(int64_t capacity, std::chrono::nanoseconds duration) {
  Result<MovingWindow<TimePoint>> window = MovingWindow<TimePoint>::New(capacity, 10);
  if (!window.ok()) return window.status();
  return std::unique_ptr<Limiter>(new WindowLimiter(std::move(window).value(), capacity, duration));
}

}  // namespace yv::risk
