#include "platform/core/auth/worker_pool.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <climits>

namespace yv::rpc {

WorkerPool::WorkerPool(WorkerPoolSettings settings) : settings_(settings) {
  size_t n = std::max<size_t>(1, settings_.threads);
  workers_.reserve(n);
  idle_.reserve(n);
  for (size_t i = 0; i < n; ++i) workers_.push_back(std::make_unique<Worker>());
  for (auto& w : workers_) w->thread = std::thread([this, &self = *w] { Run(self); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  Worker* wake = nullptr;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= settings_.max_queued) return false;
    queue_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // A spinning worker takes the first waiting task itself; it looks at the queue under the lock before it
    // parks. Further tasks wake parked workers.
    const bool spinner_takes_it = queue_.size() == 1 && spinning_.load(std::memory_order_acquire) != 0;
    if (!idle_.empty() && !spinner_takes_it) {
      wake = idle_.back();
      idle_.pop_back();
    }
  }
  if (wake != nullptr) Unpark(*wake);
  return true;
}

bool WorkerPool::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void WorkerPool::Stop() {
  std::call_once(stop_once_, [this] {
    std::vector<Worker*> parked;
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
      parked.swap(idle_);
    }
    // Workers that are not parked see stopping_ before they would park.
    for (Worker* w : parked) Unpark(*w);
    for (auto& w : workers_) w->thread.join();
  });
}

void WorkerPool::Park(Worker& self) {
  while (self.wake.load(std::memory_order_acquire) == 0) {
    // Returns at once when the word is no longer 0 (the wake came first), or spuriously: the loop rechecks.
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&self.wake), FUTEX_WAIT_PRIVATE, 0u, nullptr, nullptr, 0);
  }
}

void WorkerPool::Unpark(Worker& worker) {
  worker.wake.store(1, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&worker.wake), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

void WorkerPool::SpinForWork() {
  // At most one worker spins, so idling costs at most one core for `spin`.
  int expected = 0;
  if (!spinning_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) return;
  auto until = std::chrono::steady_clock::now() + settings_.spin;
  while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }
  spinning_.store(0, std::memory_order_release);
}

void WorkerPool::Run(Worker& self) {
  bool spin_next = true;  // a worker woken without work parks again at once
  for (;;) {
    if (spin_next && settings_.spin.count() > 0 && queued_.load(std::memory_order_acquire) == 0) SpinForWork();
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (!queue_.empty()) {
        task = std::move(queue_.front());
        queue_.pop_front();
        queued_.fetch_sub(1, std::memory_order_release);
      } else if (stopping_) {
        return;  // stopping and drained
      } else {
        self.wake.store(0, std::memory_order_relaxed);
        idle_.push_back(&self);
      }
    }
    if (!task) {
      Park(self);  // until Submit or Stop takes this worker off the idle list
      spin_next = false;
      continue;
    }
    task();
    spin_next = true;
  }
}

}  // namespace yv::rpc
