#include "platform/core/auth/worker_pool.h"

#include <algorithm>

namespace yv::rpc {

WorkerPool::WorkerPool(WorkerPoolSettings settings) : settings_(settings) {
  size_t n = std::max<size_t>(1, settings_.threads);
  threads_.reserve(n);
  for (size_t i = 0; i < n; ++i) threads_.emplace_back([this] { Run(); });
}

WorkerPool::~WorkerPool() { Stop(); }

bool WorkerPool::Submit(std::function<void()> task) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_ || queue_.size() >= settings_.max_queued) return false;
    queue_.push_back(std::move(task));
    queued_.fetch_add(1, std::memory_order_release);
    // A spinning worker takes the task itself; it checks the queue under the lock before it sleeps.
    wake = sleepers_ > 0 && spinning_.load(std::memory_order_acquire) == 0;
  }
  if (wake) cv_.notify_one();
  return true;
}

bool WorkerPool::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void WorkerPool::Stop() {
  std::call_once(stop_once_, [this] {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stopping_ = true;
    }
    cv_.notify_all();
    for (std::thread& t : threads_) t.join();
  });
}

void WorkerPool::Run() {
  bool spin_next = true;  // a worker woken without work goes back to sleep at once
  for (;;) {
    if (spin_next && settings_.spin.count() > 0 && queued_.load(std::memory_order_acquire) == 0) {
      // At most one worker spins, so idling costs at most one core for `spin`.
      int expected = 0;
      if (spinning_.compare_exchange_strong(expected, 1, std::memory_order_acq_rel)) {
        auto until = std::chrono::steady_clock::now() + settings_.spin;
        while (queued_.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until) {
#if defined(__x86_64__) || defined(__i386__)
          __builtin_ia32_pause();
#endif
        }
        spinning_.store(0, std::memory_order_release);
      }
    }
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> lock(mu_);
      if (queue_.empty() && !stopping_) {
        ++sleepers_;
        cv_.wait(lock, [this] { return !queue_.empty() || stopping_; });
        --sleepers_;
      }
      if (queue_.empty()) {
        if (stopping_) return;  // stopping and drained
        spin_next = false;
        continue;
      }
      task = std::move(queue_.front());
      queue_.pop_front();
      queued_.fetch_sub(1, std::memory_order_release);
    }
    task();
    spin_next = true;
  }
}

}  // namespace yv::rpc
