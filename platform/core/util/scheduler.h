// Clock and Scheduler: the time source and the one shared timer facility of the server, so that daily
// timers, pollers and periodic refreshes are testable without sleeping.
//
//  - Clock gives the current time (wall clock, system_clock).
//  - Scheduler is a Clock that also runs tasks at given times. ThreadScheduler runs them on a few threads
//    of its own against the system clock; ManualScheduler runs them on the thread that advances its
//    manual time (tests).
//  - RepeatingTask runs one task again and again on a Scheduler, each run naming the time of the next
//    one; TickerTask is the fixed-period form with a ticker's semantics (a run that outlasts the period
//    delays the next one; at most one tick waits, further ones are dropped).
//
// All classes are thread-safe. Tasks must not throw, and must not block for long on a ThreadScheduler
// (every remote call they make carries a deadline): a blocked task holds one of its few threads.
#ifndef YV_PLATFORM_CORE_UTIL_SCHEDULER_H_
#define YV_PLATFORM_CORE_UTIL_SCHEDULER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yv {

using TimePoint = std::chrono::system_clock::time_point;

class Clock {
 public:
  virtual ~Clock() = default;
  // The current wall-clock time.
  virtual TimePoint Now() const = 0;
};

// The system's wall clock.
class SystemClock final : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};

class Scheduler : public Clock {
 public:
  using TaskId = uint64_t;
  using Task = std::function<void()>;

  // Runs `task` once at `when` (as soon as possible when `when` has passed). Ids are never 0 and never
  // reused. After the scheduler has stopped the task is dropped (the id is still unique).
  virtual TaskId ScheduleAt(TimePoint when, Task task) = 0;

  // Removes a pending run; true when it was pending. When the task is running on another thread, waits
  // until it returns (so nothing of it runs after Cancel); on its own thread it returns at once.
  virtual bool Cancel(TaskId id) = 0;

  TaskId ScheduleAfter(std::chrono::nanoseconds delay, Task task) {
    return ScheduleAt(Now() + std::chrono::duration_cast<TimePoint::duration>(delay), std::move(task));
  }
};

// Runs tasks on `threads` threads of its own at their times by the system clock. Stop() (or the
// destructor) drops the pending tasks, waits for the running ones and joins the threads.
class ThreadScheduler final : public Scheduler {
 public:
  explicit ThreadScheduler(int threads = 2);
  ~ThreadScheduler() override;
  ThreadScheduler(const ThreadScheduler&) = delete;
  ThreadScheduler& operator=(const ThreadScheduler&) = delete;

  TimePoint Now() const override { return std::chrono::system_clock::now(); }
  TaskId ScheduleAt(TimePoint when, Task task) override;
  bool Cancel(TaskId id) override;

  // Idempotent (a second call returns at once, also while the first still joins); must not be called
  // from a task of this scheduler.
  void Stop();

 private:
  void Run();

  std::mutex mu_;
  std::condition_variable cv_;                           // queue changed or stopping
  std::condition_variable done_cv_;                      // a task finished
  bool stopping_ = false;                                // guarded by mu_
  TaskId next_id_ = 1;                                   // guarded by mu_
  std::map<std::pair<TimePoint, TaskId>, Task> queue_;   // guarded by mu_
  std::unordered_map<TaskId, TimePoint> pending_;        // guarded by mu_
  std::unordered_map<TaskId, std::thread::id> running_;  // guarded by mu_
  std::vector<std::thread> threads_;                     // set in the constructor, joined by the first Stop
};

// A scheduler on a manual clock, for tests: time moves only through AdvanceTo/AdvanceBy, which run the
// tasks that fall due on the calling thread, in time order (ties in scheduling order). While a task runs,
// Now() is the task's scheduled time.
class ManualScheduler final : public Scheduler {
 public:
  explicit ManualScheduler(TimePoint start);
  ManualScheduler(const ManualScheduler&) = delete;
  ManualScheduler& operator=(const ManualScheduler&) = delete;

  TimePoint Now() const override;
  TaskId ScheduleAt(TimePoint when, Task task) override;
  bool Cancel(TaskId id) override;

  // Runs every task due at or before `t` (also those that the runs schedule), then sets the time to `t`
  // (never backwards). Must not be called from a task.
  void AdvanceTo(TimePoint t);
  void AdvanceBy(std::chrono::nanoseconds d) { AdvanceTo(Now() + std::chrono::duration_cast<TimePoint::duration>(d)); }
  // Runs the tasks due now without moving the time.
  void RunDue() { AdvanceTo(Now()); }
  // From inside a task: the task takes `d` (the time moves on by `d`; tasks that fall due meanwhile
  // run after it, at the moved time).
  void Spend(std::chrono::nanoseconds d);

  size_t PendingCount() const;
  // The time of the earliest pending task.
  std::optional<TimePoint> NextDue() const;

 private:
  mutable std::mutex mu_;
  std::condition_variable done_cv_;
  TimePoint now_;                                              // guarded by mu_
  TaskId next_id_ = 1;                                         // guarded by mu_
  std::map<std::pair<TimePoint, TaskId>, Task> queue_;         // guarded by mu_
  std::unordered_map<TaskId, TimePoint> pending_;              // guarded by mu_
  std::optional<std::pair<TaskId, std::thread::id>> running_;  // guarded by mu_
};

// A task run over and over: each run is given its scheduled time and answers the time of the next run,
// or nothing to end the series. Stop() (or the destructor) ends the series: no run starts afterwards,
// and a run in progress on another thread is waited for. Not copyable, not movable.
class RepeatingTask {
 public:
  using Step = std::function<std::optional<TimePoint>(TimePoint scheduled)>;

  // Starts the series with a first run at `first`. The scheduler must outlive this object.
  RepeatingTask(Scheduler& scheduler, TimePoint first, Step step);
  ~RepeatingTask();
  RepeatingTask(const RepeatingTask&) = delete;
  RepeatingTask& operator=(const RepeatingTask&) = delete;

  // Idempotent. From inside a run it ends the series after that run.
  void Stop();
  // True once the series ended (stopped, or a step answered nothing).
  bool Done() const;

 private:
  struct State;
  static void RunStep(const std::shared_ptr<State>& state, TimePoint scheduled);

  std::shared_ptr<State> state_;
};

// Calls `fn` every `period`, the first time one period after the start, with a ticker's semantics: when a
// run ends after the next tick was due, the next run starts at once and later ticks that fell inside the
// run are dropped. `fn` gets the tick's scheduled time and answers false to end the series.
class TickerTask {
 public:
  using Fn = std::function<bool(TimePoint tick)>;

  // `period` must be positive.
  TickerTask(Scheduler& scheduler, std::chrono::nanoseconds period, Fn fn);
  void Stop() { task_->Stop(); }
  bool Done() const { return task_->Done(); }

 private:
  std::unique_ptr<RepeatingTask> task_;
};

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_SCHEDULER_H_
