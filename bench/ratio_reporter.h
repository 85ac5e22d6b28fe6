// RatioReporter: a Google Benchmark console reporter that also prints, after the run, the ratio of one
// benchmark's rate to its anchor's (a benchmark of the peer the same program ran on the same input), for
// each repetition pair, as min / median / max. Run the benchmarks with repetitions (3 by default in
// RunWithRatios) so each ratio has three samples.
//
//   RatioReporter reporter;
//   reporter.AddRatio("SQLite batch insert (engine / raw libsqlite3)", "InsertBatch/sqlite/1000",
//                     "RawSqliteInsertBatch/1000");
//   RunWithRatios(argc, argv, reporter);
//
// The rate is items per second when the benchmark sets it, else iterations per second of real time.
#ifndef YV_BENCH_RATIO_REPORTER_H_
#define YV_BENCH_RATIO_REPORTER_H_

#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

namespace yv::bench {

class RatioReporter : public benchmark::ConsoleReporter {
 public:
  // `numerator` and `denominator` are run names ("InsertBatch/sqlite/1000"), without repetition suffixes.
  void AddRatio(std::string label, std::string numerator, std::string denominator);

  void ReportRuns(const std::vector<Run>& runs) override;
  void Finalize() override;

  // The rates recorded for a run name, in run order.
  const std::vector<double>& Rates(const std::string& name) const;

 private:
  struct Ratio {
    std::string label, numerator, denominator;
  };
  std::vector<Ratio> ratios_;
  std::map<std::string, std::vector<double>> rates_;
};

// Initialises Google Benchmark from the command line (adding --benchmark_repetitions=3 unless given), runs
// the registered benchmarks with `reporter` and prints its ratios.
int RunWithRatios(int argc, char** argv, RatioReporter& reporter);

}  // namespace yv::bench

#endif  // YV_BENCH_RATIO_REPORTER_H_
