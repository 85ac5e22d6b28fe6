#include "platform/core/auth/worker_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <set>
#include <thread>
#include <vector>

namespace yv::rpc {
namespace {

TEST(WorkerPoolTest, RunsEveryTaskOnThePoolsThreads) {
  WorkerPool pool(WorkerPoolSettings{.threads = 4});
  std::atomic<int> done{0};
  std::mutex mu;
  std::set<std::thread::id> ids;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(pool.Submit([&] {
      {
        std::lock_guard<std::mutex> lock(mu);
        ids.insert(std::this_thread::get_id());
      }
      done.fetch_add(1);
    }));
  }
  pool.Stop();
  EXPECT_EQ(done.load(), 1000);
  EXPECT_LE(ids.size(), 4u);
  EXPECT_EQ(ids.count(std::this_thread::get_id()), 0u);
}

TEST(WorkerPoolTest, BlockedTasksDoNotStopOthers) {
  WorkerPool pool(WorkerPoolSettings{.threads = 2, .spin = std::chrono::microseconds(0)});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(pool.Submit([released] { released.wait(); }));
  std::promise<void> ran;
  ASSERT_TRUE(pool.Submit([&ran] { ran.set_value(); }));
  ran.get_future().wait();  // would hang if the blocked task held the only worker
  release.set_value();
}

// Tasks submitted one at a time to an idle pool, from several threads at once: each wakes a parked worker (or
// finds one still running); a wake-up lost between parking and submitting would leave a task waiting forever.
TEST(WorkerPoolTest, TasksSubmittedToParkedWorkersAllRun) {
  for (const auto spin : {std::chrono::microseconds(0), std::chrono::microseconds(20)}) {
    WorkerPool pool(WorkerPoolSettings{.threads = 3, .spin = spin});
    std::atomic<int> done{0};
    std::vector<std::thread> submitters;
    for (int t = 0; t < 4; ++t) {
      submitters.emplace_back([&] {
        for (int i = 0; i < 500; ++i) {
          std::promise<void> ran;
          ASSERT_TRUE(pool.Submit([&] {
            done.fetch_add(1);
            ran.set_value();
          }));
          ASSERT_EQ(ran.get_future().wait_for(std::chrono::seconds(60)), std::future_status::ready);
        }
      });
    }
    for (auto& t : submitters) t.join();
    pool.Stop();
    EXPECT_EQ(done.load(), 2000) << "spin " << spin.count() << " us";
  }
}

TEST(WorkerPoolTest, RefusesBeyondTheQueueLimitAndAfterStop) {
  WorkerPool pool(WorkerPoolSettings{.threads = 1, .max_queued = 2});
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.Submit([&started, released] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  std::atomic<int> ran{0};
  EXPECT_TRUE(pool.Submit([&] { ran++; }));
  EXPECT_TRUE(pool.Submit([&] { ran++; }));
  EXPECT_FALSE(pool.Submit([&] { ran++; }));  // two already wait
  release.set_value();
  pool.Stop();
  EXPECT_EQ(ran.load(), 2);  // the queued ones ran before Stop returned
  EXPECT_TRUE(pool.stopping());
  EXPECT_FALSE(pool.Submit([&] { ran++; }));
}

}  // namespace
}  // namespace yv::rpc
