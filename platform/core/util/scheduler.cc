/*
 * Runs timed tasks from a map ordered by time and then id, either on worker threads or on the
 * thread that advances a manual clock. A task moves from queue_ and pending_ to running_ under the
 * mutex, runs without it, and then leaves running_, which wakes a Cancel waiting for it.
 * RepeatingTask keeps at most one run scheduled, each run scheduling its successor, and TickerTask
 * lays a fixed grid of ticks over that.
 */
#include "platform/core/util/scheduler.h"

#include <algorithm>
#include <cassert>

namespace yv {

// ThreadScheduler

ThreadScheduler::ThreadScheduler(int threads) {
  threads = std::max(threads, 1);
  threads_.reserve(static_cast<size_t>(threads));
  // threads_ is the last member declared, so the mutex, conditions and maps exist before a thread
  // enters Run.
  for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { Run(); });
}

ThreadScheduler::~ThreadScheduler() { Stop(); }

Scheduler::TaskId ThreadScheduler::ScheduleAt(TimePoint when, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  TaskId id = next_id_++;
  if (stopping_) return id;
  const auto it = queue_.emplace(std::make_pair(when, id), std::move(task)).first;
  pending_.emplace(id, when);
  // Waiting threads sleep until the earliest task (or for good when there is none): only a new earliest task
  // changes what they wait for. A task behind it is picked up when that one is run.
  if (it == queue_.begin()) cv_.notify_all();
  return id;
}

bool ThreadScheduler::Cancel(TaskId id) {
  std::unique_lock<std::mutex> lock(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    // pending_ supplies the time half of the queue key, which avoids a search through the queue by
    // id.
    queue_.erase(std::make_pair(it->second, id));
    pending_.erase(it);
    return true;
  }
  auto me = std::this_thread::get_id();
  // A task that cancels itself would otherwise wait for its own end for ever. An id that is
  // unknown or already finished passes at once.
  done_cv_.wait(lock, [&] {
    auto it = running_.find(id);
    return it == running_.end() || it->second == me;
  });
  return false;
}

void ThreadScheduler::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;  // the first Stop joins
    stopping_ = true;
    queue_.clear();
    pending_.clear();
    cv_.notify_all();
  }
  // Joined without the lock, since the workers need it to leave Run.
  for (auto& t : threads_) t.join();
}

void ThreadScheduler::Run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto it = queue_.begin();
    TimePoint when = it->first.first;
    if (when > Now()) {
      // A new earliest task, a cancelled one or a spurious wake-up can end the wait early, so the
      // loop looks at the front again instead of assuming this task is due.
      cv_.wait_until(lock, when);
      continue;
    }
    TaskId id = it->first.second;
    Task task = std::move(it->second);
    queue_.erase(it);
    pending_.erase(id);
    // Entered in the same locked section that removes the id from pending_, so Cancel cannot miss
    // a task between the two.
    running_.emplace(id, std::this_thread::get_id());
    lock.unlock();
    task();
    task = nullptr;  // drop captured state outside the lock
    lock.lock();
    // Removed only after the captured state is gone, so a Cancel that waited from another thread
    // returns with the captures destroyed too.
    running_.erase(id);
    done_cv_.notify_all();
  }
}

// ManualScheduler

ManualScheduler::ManualScheduler(TimePoint start) : now_(start) {}

TimePoint ManualScheduler::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

Scheduler::TaskId ManualScheduler::ScheduleAt(TimePoint when, Task task) {
  std::lock_guard<std::mutex> lock(mu_);
  TaskId id = next_id_++;
  queue_.emplace(std::make_pair(when, id), std::move(task));
  pending_.emplace(id, when);
  return id;
}

bool ManualScheduler::Cancel(TaskId id) {
  std::unique_lock<std::mutex> lock(mu_);
  if (auto it = pending_.find(id); it != pending_.end()) {
    queue_.erase(std::make_pair(it->second, id));
    pending_.erase(it);
    return true;
  }
  auto me = std::this_thread::get_id();
  done_cv_.wait(lock, [&] { return !running_ || running_->first != id || running_->second == me; });
  return false;
}

void ManualScheduler::AdvanceTo(TimePoint t) {
  std::unique_lock<std::mutex> lock(mu_);
  assert(!running_);
  while (!queue_.empty() && queue_.begin()->first.first <= t) {
    auto it = queue_.begin();
    TaskId id = it->first.second;
    // The max matters after Spend: if a task at 3 spends 4, the task due at 5 runs at 7 and time
    // does not go back.
    now_ = std::max(now_, it->first.first);
    Task task = std::move(it->second);
    queue_.erase(it);
    pending_.erase(id);
    running_.emplace(id, std::this_thread::get_id());
    lock.unlock();
    task();
    task = nullptr;
    lock.lock();
    running_.reset();
    done_cv_.notify_all();
  }
  now_ = std::max(now_, t);
}

void ManualScheduler::Spend(std::chrono::nanoseconds d) {
  std::lock_guard<std::mutex> lock(mu_);
  now_ += std::chrono::duration_cast<TimePoint::duration>(d);
}

size_t ManualScheduler::PendingCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

std::optional<TimePoint> ManualScheduler::NextDue() const {
  std::lock_guard<std::mutex> lock(mu_);
  if (queue_.empty()) return std::nullopt;
  return queue_.begin()->first.first;
}

// RepeatingTask

struct RepeatingTask::State {
  // The object and its scheduled runs share this state, so it lives as long as a run still refers
  // to it.
  Scheduler* scheduler = nullptr;
  Step step;
  mutable std::mutex mu;
  bool stopped = false;           // guarded by mu
  bool done = false;              // guarded by mu
  Scheduler::TaskId current = 0;  // guarded by mu
};

RepeatingTask::RepeatingTask(Scheduler& scheduler, TimePoint first, Step step) : state_(std::make_shared<State>()) {
  state_->scheduler = &scheduler;
  state_->step = std::move(step);
  // Held across ScheduleAt so that a first run starting at once cannot store its successor's id
  // before this line's result is stored. Otherwise the older id would overwrite it and Stop would
  // cancel the wrong run.
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->current = scheduler.ScheduleAt(first, [s = state_, first] { RunStep(s, first); });
}

RepeatingTask::~RepeatingTask() { Stop(); }

void RepeatingTask::RunStep(const std::shared_ptr<State>& state, TimePoint scheduled) {
  {
    std::lock_guard<std::mutex> lock(state->mu);
    if (state->stopped) return;
  }
  // Called without the lock, so the step may itself call Stop or Done.
  std::optional<TimePoint> next = state->step(scheduled);
  std::lock_guard<std::mutex> lock(state->mu);
  // Checked again because Stop may have come during the step. The lock is kept through ScheduleAt,
  // so Stop either prevents the next run or finds its id.
  if (state->stopped || !next) {
    state->done = true;
    return;
  }
  TimePoint at = *next;
  state->current = state->scheduler->ScheduleAt(at, [s = state, at] { RunStep(s, at); });
}

void RepeatingTask::Stop() {
  Scheduler::TaskId id = 0;
  {
    std::lock_guard<std::mutex> lock(state_->mu);
    state_->stopped = true;
    state_->done = true;
    id = state_->current;
  }
  // Without the lock: a run in progress needs it to finish, and Cancel waits for that run.
  if (id != 0) state_->scheduler->Cancel(id);
}

bool RepeatingTask::Done() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

// TickerTask

TickerTask::TickerTask(Scheduler& scheduler, std::chrono::nanoseconds period, Fn fn) {
  assert(period.count() > 0);
  auto step_period = std::chrono::duration_cast<TimePoint::duration>(period);
  // A period finer than the clock's resolution rounds to 0, which would make the division below
  // fail.
  if (step_period.count() <= 0) step_period = TimePoint::duration(1);
  Scheduler* sched = &scheduler;
  // `grid` is the tick being served; the next tick is grid + period unless that has passed already, in
  // which case the one waiting tick runs at once and the ticks up to now are dropped.
  auto grid = std::make_shared<TimePoint>(scheduler.Now() + step_period);
  task_ = std::make_unique<RepeatingTask>(
      scheduler, *grid, [sched, step_period, grid, fn = std::move(fn)](TimePoint) -> std::optional<TimePoint> {
        // The function is given the grid tick, not the run's scheduled time, because the two
        // differ after a late run.
        if (!fn(*grid)) return std::nullopt;
        TimePoint next = *grid + step_period;
        TimePoint now = sched->Now();
        if (next > now) {
          *grid = next;
          return next;
        }
        // With period 10 and served tick 10, a run ending at 37 gives 27 / 10 = 2, so the grid
        // moves to 30. That tick runs at once, tick 20 is dropped, and the next falls on 40 again.
        auto behind = (now - *grid) / step_period;  // whole periods since the served tick
        *grid += behind * step_period;
        return now;
      });
}

}  // namespace yv
