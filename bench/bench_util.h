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

// "6,7": a list of cores as taskset takes it.
inline std::string CoreListText(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

// Where a bench puts its processes by default, from the cores this process may run on: the code under test
// and its anchor on the last two, the load generator on the two before them, everything else on all but the
// last two (6,7 / 4,5 / 0-5 on an 8-core machine). With fewer than four cores the roles share: the code under
// test on the last core, the load and the rest on the others (all on the one core of a single-core machine).
struct CorePlacement {
  std::vector<int> server;
  std::vector<int> load;
  std::vector<int> clients;
};

inline CorePlacement DefaultCorePlacement() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> allowed;
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &set)) allowed.push_back(c);
    }
  }
  if (allowed.empty()) allowed.push_back(0);
  const size_t n = allowed.size();
  const size_t own = n >= 4 ? 2 : (n >= 2 ? 1 : 0);  // the code under test's cores, at the end
  CorePlacement p;
  p.server.assign(allowed.end() - static_cast<std::ptrdiff_t>(std::max<size_t>(own, 1)), allowed.end());
  p.clients.assign(allowed.begin(), allowed.end() - static_cast<std::ptrdiff_t>(own));
  p.load.assign(p.clients.end() - static_cast<std::ptrdiff_t>(std::min<size_t>(p.clients.size(), 2)), p.clients.end());
  return p;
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
