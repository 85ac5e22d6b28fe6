// Closed-loop load for the REST and RPC benchmarks: N client threads, each calling one function back to back
// for a while; a blocking HTTP/1.1 client on one kept-alive connection; h2load runs on cores of their own;
// pinning to cores and the machine's load average.
#ifndef YV_BENCH_HTTP_LOAD_H_
#define YV_BENCH_HTTP_LOAD_H_

#include <sys/types.h>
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
  double server_cpu_s = 0;  // the server's CPU seconds over the run, where measured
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

  // Sends the whole request text and reads one answer (with Content-Length or chunked). False: the connection
  // failed or the answer had another status.
  bool Get(const std::string& request);
  // The body size of the last answer read.
  size_t last_body_bytes() const { return last_body_bytes_; }

 private:
  bool ReadMore();
  // The rest of a chunked answer whose body starts at `body_start` of the buffer.
  bool ReadChunked(size_t body_start);

  std::string expect_;
  int fd_ = -1;
  std::string buffer_;
  size_t last_body_bytes_ = 0;
};

// One h2load run (HTTP/2, or HTTP/1.1 with `h1`): `connections` connections, one request at a time on each,
// for `seconds` after `warm_up_seconds`, h2load itself pinned to `cores`.
struct H2loadRun {
  std::string url;                   // "http://127.0.0.1:PORT/path"
  std::vector<std::string> headers;  // "name: value"
  std::string data_file;             // the request body (a POST); empty: GET
  int connections = 1;
  int threads = 1;
  double seconds = 2;
  double warm_up_seconds = 0.5;
  bool h1 = false;
  std::vector<int> cores;
  std::string log_file;  // h2load's per-request log, read for the percentiles
};

// Runs h2load and reads its per-request log; errors counts requests that failed or answered another status
// than 200. `error` (when not null) gets the reason of a run that could not be made (calls == 0).
LoadResult RunH2load(const H2loadRun& run, std::string* error = nullptr);

// Whether the h2load program is on the PATH.
bool HaveH2load();

// Pins the calling thread (and the threads and processes it starts afterwards) to `cores`; false on failure.
bool PinToCores(const std::vector<int>& cores);
// "6,7"
std::string CoreList(const std::vector<int>& cores);
// User and system CPU seconds of a process (all its threads); 0 when it cannot be read.
double CpuSeconds(pid_t pid);

// The spread of figures over rounds.
struct Spread {
  double min = 0;
  double median = 0;
  double max = 0;
};
Spread SpreadOf(std::vector<double> values);
// "min / median / max", each figure as `format` writes it ("-" for an infinite one: nothing to bound).
std::string SpreadText(const Spread& s, const char* format);

}  // namespace yv::bench

#endif  // YV_BENCH_HTTP_LOAD_H_
