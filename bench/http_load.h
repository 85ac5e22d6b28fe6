// Closed-loop load for the REST benchmarks: N client threads, each calling one function back to back for a
// while, and a blocking HTTP/1.1 client on one kept-alive connection.
#ifndef YV_BENCH_HTTP_LOAD_H_
#define YV_BENCH_HTTP_LOAD_H_

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace yv::bench {

struct LoadResult {
  double p50_us = 0;
  double p99_us = 0;
  double rps = 0;
  size_t calls = 0;
  size_t errors = 0;
};

// Pools the per-client latencies (microseconds) of a run of `seconds`.
LoadResult Summarize(std::vector<std::vector<double>>& per_client, double seconds, size_t errors);

// Runs `clients` threads. Each makes its caller with `make_caller()` (a function answering whether the call
// succeeded), warms it up with 100 calls, then calls it back to back for `seconds`, all threads at once.
template <typename MakeCaller>
LoadResult RunClosedLoop(int clients, double seconds, MakeCaller make_caller) {
  using Clock = std::chrono::steady_clock;
  std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
  std::atomic<size_t> errors{0};
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    threads.emplace_back([&, i] {
      auto call = make_caller();
      for (int w = 0; w < 100; ++w) call();
      ready.fetch_add(1);
      while (!go.load()) std::this_thread::yield();
      std::vector<double>& mine = latencies[static_cast<size_t>(i)];
      while (!stop.load()) {
        const auto start = Clock::now();
        const bool ok = call();
        const auto end = Clock::now();
        if (!ok) {
          errors.fetch_add(1);
          continue;
        }
        mine.push_back(std::chrono::duration<double, std::micro>(end - start).count());
      }
    });
  }
  while (ready.load() < clients) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  go = true;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : threads) t.join();
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return Summarize(latencies, elapsed, errors.load());
}

// A blocking HTTP/1.1 client on one kept-alive loopback connection (no-delay set), reading answers by their
// Content-Length. Not thread-safe.
class RawHttpClient {
 public:
  // `expect_status`: the status code an answer must have to count as a success ("200").
  RawHttpClient(uint16_t port, std::string expect_status);
  ~RawHttpClient();
  RawHttpClient(const RawHttpClient&) = delete;
  RawHttpClient& operator=(const RawHttpClient&) = delete;

  // Sends the whole request text and reads one answer. False: the connection failed or the answer had
  // another status.
  bool Get(const std::string& request);

 private:
  bool ReadMore();

  std::string expect_;
  int fd_ = -1;
  std::string buffer_;
};

// The spread of figures over rounds.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};
Spread SpreadOf(std::vector<double> values);

}  // namespace yv::bench

#endif  // YV_BENCH_HTTP_LOAD_H_
