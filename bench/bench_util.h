// Small helpers of the bench programs that run the server's processes: percentiles, core lists, the load average
// (free ports and waiting on a condition come from the test scaffolding: FreePort, WaitUntil).
#ifndef YV_BENCH_BENCH_UTIL_H_
#define YV_BENCH_BENCH_UTIL_H_

#include <sched.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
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

// The cores of a list as taskset takes it ("6,7", "0-5", "0-3,6").
inline cpu_set_t CoreSet(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  for (std::string part; std::getline(in, part, ',');) {
    const size_t dash = part.find('-');
    const int first = std::atoi(part.c_str());
    const int last = dash == std::string::npos ? first : std::atoi(part.c_str() + dash + 1);
    for (int c = first; c <= last; ++c) CPU_SET(c, &set);
  }
  return set;
}

// Moves the calling thread (before it starts others: the whole program) onto the cores of `list`.
inline bool PinToCores(const std::string& list) {
  const cpu_set_t set = CoreSet(list);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// "1.23 1.10 0.98": the machine's load average over 1, 5 and 15 minutes.
inline std::string LoadAverage() {
  double load[3] = {0, 0, 0};
  if (getloadavg(load, 3) != 3) return "?";
  char text[64];
  std::snprintf(text, sizeof text, "%.2f %.2f %.2f", load[0], load[1], load[2]);
  return text;
}

}  // namespace yv::bench

#endif  // YV_BENCH_BENCH_UTIL_H_
