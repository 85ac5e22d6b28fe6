/*
 * Collects a throughput rate for each successful benchmark repetition and, once all have run,
 * prints how pairs of benchmarks compare. ReportRuns files rates under a simplified name, and
 * Finalize looks up both names of each registered ratio. Ratios therefore have to be added before
 * RunWithRatios starts the run.
 */
#include "bench/ratio_reporter.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace yv::bench {

void RatioReporter::AddRatio(std::string label, std::string numerator, std::string denominator) {
  ratios_.push_back({std::move(label), std::move(numerator), std::move(denominator)});
}

void RatioReporter::ReportRuns(const std::vector<Run>& runs) {
  for (const Run& run : runs) {
    // Aggregate rows such as mean or stddev would otherwise count as extra samples.
    if (run.run_type != Run::RT_Iteration || run.error_occurred) continue;
    double rate = 0;
    if (auto it = run.counters.find("items_per_second"); it != run.counters.end()) {
      rate = it->second.value;
    } else if (run.real_accumulated_time > 0) {
      // Without an item counter the rate is iterations per second: 1000 iterations in 0.5 s give
      // 2000.
      rate = static_cast<double>(run.iterations) / run.real_accumulated_time;
    }
    std::string name = run.run_name.str();
    // Names are matched without the marks Google Benchmark adds for the run's mode.
    for (const char* mark : {"/real_time", "/process_time", "/manual_time"}) {
      if (size_t at = name.find(mark); at != std::string::npos) name.erase(at, std::strlen(mark));
    }
    // Only this segment goes, so "BM_X/min_time:2.000/threads:4" becomes "BM_X/threads:4".
    if (size_t at = name.find("/min_time:"); at != std::string::npos) {
      const size_t end = name.find('/', at + 1);
      name.erase(at, end == std::string::npos ? std::string::npos : end - at);
    }
    rates_[name].push_back(rate);
  }
  ConsoleReporter::ReportRuns(runs);
}

const std::vector<double>& RatioReporter::Rates(const std::string& name) const {
  // Static, so the returned reference stays valid for unknown names.
  static const std::vector<double> kNone;
  auto it = rates_.find(name);
  return it == rates_.end() ? kNone : it->second;
}

void RatioReporter::Finalize() {
  ConsoleReporter::Finalize();
  for (const Ratio& r : ratios_) {
    const std::vector<double>& top = Rates(r.numerator);
    const std::vector<double>& bottom = Rates(r.denominator);
    std::vector<double> samples;
    // Repetitions pair by index, and surplus ones on the longer side are ignored.
    for (size_t i = 0; i < std::min(top.size(), bottom.size()); ++i) {
      if (bottom[i] > 0) samples.push_back(top[i] / bottom[i]);
    }
    if (samples.empty()) {
      std::printf("ratio %s: no samples\n", r.label.c_str());
      continue;
    }
    std::sort(samples.begin(), samples.end());
    // With an even count the median is the upper middle value: of four samples, the third
    // smallest.
    std::printf("ratio %s: min %.3f median %.3f max %.3f (%zu runs)\n", r.label.c_str(), samples.front(),
                samples[samples.size() / 2], samples.back(), samples.size());
  }
  std::fflush(stdout);
}

int RunWithRatios(int argc, char** argv, RatioReporter& reporter) {
  std::vector<char*> args(argv, argv + argc);
  bool has_repetitions = false;
  for (int i = 1; i < argc; ++i) has_repetitions |= std::strncmp(argv[i], "--benchmark_repetitions", 23) == 0;
  static char repetitions[] = "--benchmark_repetitions=3";
  if (!has_repetitions) args.push_back(repetitions);
  int count = static_cast<int>(args.size());
  // Added after count is taken, so the terminating null is not counted as an argument.
  args.push_back(nullptr);
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}

}  // namespace yv::bench
