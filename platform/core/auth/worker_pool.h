// WorkerPool: a fixed set of threads that run the handlers of unary calls, so handlers may block (logins
// wait, stores write) without holding gRPC's own threads.
//
// Tasks run in submission order, each on one worker. An idle worker parks on a word of its own; a new task
// wakes the worker that went idle last (its stack and caches are the warmest), with one futex wake and no
// lock for the woken thread to take back. A worker that runs out of work may first spin for a short while
// before it parks (one worker at a time; off by default).
// Thread-safe.
#ifndef YV_PLATFORM_CORE_AUTH_WORKER_POOL_H_
#define YV_PLATFORM_CORE_AUTH_WORKER_POOL_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace yv::rpc {

struct WorkerPoolSettings {
  // Number of threads; at least 1.
  size_t threads = 16;
  // Tasks waiting beyond this are refused (Submit answers false).
  size_t max_queued = 10000;
  // How long an idle worker polls for new work before it parks; zero parks at once. Off by default: on a
  // machine with few cores the spinner takes a core from the threads that would make its work.
  std::chrono::microseconds spin{0};
};

class WorkerPool {
 public:
  explicit WorkerPool(WorkerPoolSettings settings);
  // Stops the pool (see Stop).
  ~WorkerPool();

  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Queues a task. False, and the task is dropped, when the pool is stopping or max_queued tasks wait.
  bool Submit(std::function<void()> task);

  // Refuses new tasks, runs the tasks already queued and joins the threads. Idempotent; must not be called
  // from a task.
  void Stop();

  size_t threads() const { return workers_.size(); }
  // True once Stop has begun.
  bool stopping() const;

 private:
  struct Worker {
    std::atomic<uint32_t> wake{0};  // set to 1 (then futex-woken) to end the worker's park
    std::thread thread;
  };

  void Run(Worker& self);
  void SpinForWork();
  static void Park(Worker& self);
  static void Unpark(Worker& worker);

  const WorkerPoolSettings settings_;
  mutable std::mutex mu_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  std::vector<Worker*> idle_;                // parked workers, the last parked at the back; guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::atomic<size_t> queued_{0};            // queue_.size(), readable without the lock for spinning
  std::atomic<int> spinning_{0};             // 1 while a worker spins
  std::vector<std::unique_ptr<Worker>> workers_;
  std::once_flag stop_once_;
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_WORKER_POOL_H_
