// Small helpers of the bench programs that run the server's processes: percentiles, waiting on a condition
// (free ports come from the test scaffolding's FreePort).
#ifndef YV_BENCH_BENCH_UTIL_H_
#define YV_BENCH_BENCH_UTIL_H_

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

namespace yv::bench {

inline double Micros(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double, std::micro>(d).count();
}

// The `p` quantile (0..1) of `v`; 0 for none.
inline double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Polls `condition` every `step` until it holds or `limit` has passed; its last value.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds limit, std::chrono::milliseconds step = std::chrono::milliseconds(1)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace yv::bench

#endif  // YV_BENCH_BENCH_UTIL_H_
