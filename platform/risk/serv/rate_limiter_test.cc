/*
 * Pins the moving window's eviction order and the limiter's admissions and waits, using hand-made
 * time points instead of a clock so that each expected wait is exact. The limiter tests read the
 * window back through WindowLimiter to show which stamps a take recorded or dropped.
 */
#include "platform/risk/serv/rate_limiter.h"

#include <limits>

#include <gtest/gtest.h>

namespace yv::risk {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TimePoint At(nanoseconds since) { return TimePoint(std::chrono::duration_cast<TimePoint::duration>(since)); }

// The wait expected for a count that can never pass, however long the caller waits.
constexpr nanoseconds kMaxWait{std::numeric_limits<int64_t>::max()};

TEST(MovingWindowTest, RefusesNonPositiveSizes) {
  // The first and third pairs fail on the size, the other two on the multiple.
  for (auto [size, multiple] : {std::pair{0, 1}, {1, 0}, {-1, 10}, {3, -2}}) {
    Result<MovingWindow<int>> w = MovingWindow<int>::New(size, multiple);
    ASSERT_FALSE(w.ok()) << size << "x" << multiple;
    EXPECT_EQ(w.status().message(), "Must have positive size and multiple");
  }
}

TEST(MovingWindowTest, KeepsTheNewestEntries) {
  MovingWindow<int> w = MovingWindow<int>::New(3, 10).value();
  // Three pushes fill the ring and 28 overwrite it, leaving it as 31, 29, 30 with the head at 28 %
  // 3 = 1; Slice has to start at the head to give age order.
  for (int i = 1; i <= 31; ++i) w.PushBack(i);
  EXPECT_EQ(w.Len(), 3);
  EXPECT_EQ(w.Size(), 3);
  EXPECT_EQ(w.Capacity(), 30);
  EXPECT_EQ(w.Slice(), (std::vector<int>{29, 30, 31}));

  MovingWindow<int> one = MovingWindow<int>::New(1, 10).value();
  for (int i = 1; i <= 25; ++i) {
    one.PushBack(i);
    ASSERT_EQ(one.Slice(), std::vector<int>{i});
  }
}

TEST(MovingWindowTest, LargeSizeAllocatesOnlyWhatIsHeld) {
  // A window for the largest throttle count holds only what was pushed: a new one is small.
  MovingWindow<TimePoint> w = MovingWindow<TimePoint>::New(kMaxLimiterCapacity, 10).value();
  EXPECT_EQ(w.Len(), 0);
  EXPECT_EQ(w.Capacity(), kMaxLimiterCapacity * 10);
  w.PushBack(At(seconds(1)));
  EXPECT_EQ(w.Slice(), std::vector<TimePoint>{At(seconds(1))});
  // A limiter of 2^31-1 slots can be made without reserving them (the manager refuses it earlier anyway).
  Result<std::unique_ptr<Limiter>> huge = NewWindowLimiter(std::numeric_limits<int32_t>::max(), seconds(1));
  ASSERT_TRUE(huge.ok());
  // The first push succeeds because only a small initial reserve was made, not one slot for each
  // of the allowed takes.
  EXPECT_TRUE((*huge)->TakeWithTimestamp(1, At(seconds(0))).admitted);
}

TEST(WindowLimiterTest, SingleTakes) {
  std::unique_ptr<Limiter> l = NewWindowLimiter(2, seconds(1)).value();
  EXPECT_EQ(l->Capacity(), 2);
  EXPECT_EQ(l->Duration(), seconds(1));
  struct Case {
    nanoseconds at;
    bool admitted;
    nanoseconds wait;
  } cases[] = {
      {.at = milliseconds(0), .admitted = true, .wait = nanoseconds(0)},
      {.at = milliseconds(500), .admitted = true, .wait = nanoseconds(0)},
      {.at = milliseconds(900), .admitted = false, .wait = milliseconds(100)},
      {.at = milliseconds(1000), .admitted = false, .wait = nanoseconds(0)},  // exactly one window old: counts
      {.at = microseconds(1000100), .admitted = true, .wait = nanoseconds(0)},
      {.at = milliseconds(1200), .admitted = false, .wait = milliseconds(300)},  // against the 0.5 s stamp
      {.at = milliseconds(1200), .admitted = false, .wait = milliseconds(300)},  // a refusal changed nothing
  };
  // The cases share one limiter, so their order matters. At 900 ms the oldest stamp, 0, frees up
  // at 1000 ms: wait 100 ms. At 1000.1 ms it has expired and is overwritten, which makes 500 ms
  // the oldest; at 1200 ms the wait is therefore 1500 - 1200 = 300 ms.
  for (const Case& c : cases) {
    TakeResult r = l->TakeWithTimestamp(1, At(c.at));
    EXPECT_EQ(r.admitted, c.admitted) << c.at.count();
    EXPECT_EQ(r.wait, c.wait) << c.at.count();
  }
  // The window is not part of the Limiter interface; the cast holds because NewWindowLimiter
  // builds a WindowLimiter.
  auto* w = static_cast<WindowLimiter*>(l.get());
  EXPECT_EQ(w->window().Slice(), (std::vector<TimePoint>{At(milliseconds(500)), At(microseconds(1000100))}));
}

TEST(WindowLimiterTest, OutOfRangeCounts) {
  std::unique_ptr<Limiter> l = NewWindowLimiter(3, seconds(1)).value();
  // Zero, a negative count and one above the capacity of 3: all are refused before the window is
  // looked at.
  for (int64_t n : {int64_t{0}, int64_t{-1}, int64_t{4}}) {
    TakeResult r = l->TakeWithTimestamp(n, At(seconds(0)));
    EXPECT_FALSE(r.admitted) << n;
    EXPECT_EQ(r.wait, kMaxWait) << n;
  }
  EXPECT_EQ(static_cast<WindowLimiter*>(l.get())->window().Len(), 0);
  EXPECT_FALSE(NewWindowLimiter(0, seconds(1)).ok());
}

TEST(WindowLimiterTest, MultiSlotTakes) {
  // n = capacity on an empty limiter fills it with copies of t.
  std::unique_ptr<Limiter> full = NewWindowLimiter(4, seconds(1)).value();
  EXPECT_TRUE(full->TakeWithTimestamp(4, At(seconds(7))).admitted);
  EXPECT_EQ(static_cast<WindowLimiter*>(full.get())->window().Slice(), std::vector<TimePoint>(4, At(seconds(7))));

  // Capacity 5, stamps a < b < c, n = 3: the reference is c.
  std::unique_ptr<Limiter> l = NewWindowLimiter(5, seconds(1)).value();
  const TimePoint a = At(milliseconds(0)), b = At(milliseconds(100)), c = At(milliseconds(200));
  for (TimePoint t : {a, b, c}) ASSERT_TRUE(l->TakeWithTimestamp(1, t).admitted);
  // Only two of five slots are free, so three do not fit. The third oldest stamp, 200 ms, decides:
  // 200 + 1000 - 1100 = 100 ms to wait.
  TakeResult early = l->TakeWithTimestamp(3, At(milliseconds(1100)));
  EXPECT_FALSE(early.admitted);
  EXPECT_EQ(early.wait, milliseconds(100));
  // One millisecond past the moment c stops counting. Two of the three pushes fill the free slots
  // and the third drops a, so b and c stay although they have expired.
  const TimePoint t = At(milliseconds(1201));
  EXPECT_TRUE(l->TakeWithTimestamp(3, t).admitted);
  EXPECT_EQ(static_cast<WindowLimiter*>(l.get())->window().Slice(), (std::vector<TimePoint>{b, c, t, t, t}));
}

TEST(WindowLimiterTest, HugeDurationDoesNotOverflow) {
  std::unique_ptr<Limiter> l = NewWindowLimiter(1, nanoseconds(std::numeric_limits<int64_t>::max())).value();
  EXPECT_TRUE(l->TakeWithTimestamp(1, At(seconds(1))).admitted);
  // 1 s plus the largest duration would wrap to a time in the past and admit the take; clamped to
  // the largest count, it leaves a positive wait.
  TakeResult r = l->TakeWithTimestamp(1, At(seconds(2)));
  EXPECT_FALSE(r.admitted);
  EXPECT_GT(r.wait, nanoseconds(0));
}

}  // namespace
}  // namespace yv::risk
