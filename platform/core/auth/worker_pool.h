// WorkerPool: a fixed set of threads that run the handlers of unary calls, so handlers may block (logins
// wait, stores write) without holding gRPC's own threads.
//
// Tasks run in submission order, each on one worker. A worker that runs out of work first spins for a
// short while before it sleeps (one worker at a time), which keeps the hand-off fast under a steady stream
// of calls.
// Thread-safe.
#ifndef YV_PLATFORM_CORE_AUTH_WORKER_POOL_H_
#define YV_PLATFORM_CORE_AUTH_WORKER_POOL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace yv::rpc {

struct WorkerPoolSettings {
  // Number of threads; at least 1.
  size_t threads = 16;
  // Tasks waiting beyond this are refused (Submit answers false).
  size_t max_queued = 10000;
  // How long an idle worker polls for new work before it sleeps; zero sleeps at once. Off by default:
  // measured on a loaded machine, spinning cost more than the wake-up it saves.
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

  size_t threads() const { return threads_.size(); }
  // True once Stop has begun.
  bool stopping() const;

 private:
  void Run();

  const WorkerPoolSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;  // guarded by mu_
  size_t sleepers_ = 0;                      // guarded by mu_
  bool stopping_ = false;                    // guarded by mu_
  std::atomic<size_t> queued_{0};            // queue_.size(), readable without the lock for spinning
  std::atomic<int> spinning_{0};             // 1 while a worker spins
  std::vector<std::thread> threads_;
  std::once_flag stop_once_;
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_WORKER_POOL_H_
