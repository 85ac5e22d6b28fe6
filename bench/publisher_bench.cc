// Events per second through the publisher: from the public callback to the publish function (copy, queue,
// user look-up, protobuf and JSON encoding, both publications), with one or several producer threads.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include <benchmark/benchmark.h>

#include "app/serv/publisher.h"

namespace {

using yv::serv::Publisher;
using yv::serv::PublisherOptions;

// Counts "json" publications (one per event) and lets the measuring thread wait for a target.
struct Counter {
  std::mutex mu;
  std::condition_variable cv;
  uint64_t events = 0;
  void Add() {
    std::lock_guard<std::mutex> lock(mu);
    ++events;
    cv.notify_all();
  }
  void WaitFor(uint64_t n) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return events >= n; });
  }
};

std::unique_ptr<Publisher> MakePublisher(Counter& counter) {
  PublisherOptions options;
  options.account_to_user = [](const std::string&) -> std::optional<std::string> { return std::string("u1"); };
  options.strategy_to_user = options.account_to_user;
  options.publish = [&counter](const std::string& topic, const std::string&) {
    if (topic[0] == 'j') counter.Add();
  };
  return std::make_unique<Publisher>(std::move(options));
}

core::api::Order SampleOrder() {
  core::api::Order order;
  order.set_account_id("a0f1c2d3-acc");
  order.set_order_id("9b1e8f5c-0d8a-11ee-be56-0242ac120002");
  order.set_symbol("SHFE.rb2405");
  order.set_volume(10);
  order.set_price(3650.5);
  order.set_side(1);
  order.set_status(3);
  return order;
}

// Order statuses from state.threads() producers, in batches: each iteration queues kBatch events and then
// waits until everything any producer queued so far is published, so the clock covers the publishing
// thread's work and not only the queueing.
constexpr int kBatch = 256;

void BM_OrderStatusCallbackToPublish(benchmark::State& state) {
  static Counter* counter = nullptr;
  static Publisher* publisher = nullptr;
  static std::unique_ptr<Publisher> owned;
  static Counter owned_counter;
  static std::atomic<uint64_t> queued{0};
  if (state.thread_index() == 0) {
    owned_counter.events = 0;
    queued = 0;
    owned = MakePublisher(owned_counter);
    owned->Start();
    counter = &owned_counter;
    publisher = owned.get();
  }
  const core::api::Order order = SampleOrder();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) publisher->OnOrderStatusCallback(order);
    counter->WaitFor(queued.fetch_add(kBatch) + kBatch);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  if (state.thread_index() == 0) {
    counter->WaitFor(queued.load());
    owned->Stop();
    owned.reset();
  }
}
BENCHMARK(BM_OrderStatusCallbackToPublish)->Threads(1)->Threads(4)->UseRealTime();

// The caller's cost alone: copy and queue insertion, with the publishing thread running.
void BM_CallbackOnly(benchmark::State& state) {
  Counter counter;
  auto publisher = MakePublisher(counter);
  publisher->Start();
  const core::api::Order order = SampleOrder();
  for (auto _ : state) publisher->OnOrderStatusCallback(order);
  state.SetItemsProcessed(state.iterations());
  publisher->Stop();
}
BENCHMARK(BM_CallbackOnly);

}  // namespace

BENCHMARK_MAIN();
