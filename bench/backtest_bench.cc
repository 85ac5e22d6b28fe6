// The backtest engine in process on a long stream: N symbols over D weekdays with one order per symbol and
// day, each day's orders then its end of day, then the finish. Prints fills per second and computed days per
// second (of elapsed time: give it cores of its own) and the peak resident memory, then runs the plain-Python
// reference engine (bench/backtest_oracle.py) on the same input and prints its figures and the ratios; both must
// end at the same net value.
//
//   backtest_bench [--symbols N] [--days D] [--no-reference]
#include <sys/resource.h>
#include <unistd.h>

#include <ctime>

#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backtest/serv/bt.h"
#include "platform/backtest/serv/bt_scenario.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/core/testing/child_process.h"

namespace {

using yv::backtest::BT;
using yv::backtest::Instant;
using yv::backtest::ToTimestamp;

using yv::backtest::testing::LongRun;

struct Options {
  int symbols = 100;
  int days = 2500;
  bool reference = true;
};

// CPU time of this thread (user and system).
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// CPU time of the whole process: with the fills' thread, what helper threads do meanwhile (the encoded lists'
// chunks are faulted in ahead of need by one).
double ProcessSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Elapsed time, the figure the rates are made of: what the caller waits for (run the bench on cores of its own).
// The thread's CPU time leaves out the time the thread is off its core for reasons the engine causes (a helper
// thread of its own run in its place, its heap growth waiting behind the helper's hold of the memory map); the
// process CPU time adds the helper's work, which overlaps the fills. Both are printed beside.
double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

struct Figures {
  int64_t fills = 0;
  double fill_seconds = 0;
  int64_t eod_days = 0;
  double eod_seconds = 0;
  int64_t peak_rss_kb = 0;
  double nav = 0;
};

Figures RunEngine(const LongRun& run) {
  yv::backtest::testing::ScenarioMarket market;
  run.AddTo(market);
  yv::SystemClock clock;
  BT bt(market.Instruments(), market.PlainBars(), clock);
  auto started = bt.Start(run.Request("bench"));
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.status().message().c_str());
    std::exit(1);
  }
  const std::string id = started->backtest_id;
  Figures fig;
  double fill_time = 0;
  double eod_time = 0;
  double fill_process = 0;
  double eod_process = 0;
  double fill_wall = 0;
  double eod_wall = 0;
  double first_day = 0;  // the first day's fills, which load the bars of every symbol
  double first_day_wall = 0;
  const int symbols = static_cast<int>(run.symbols().size());
  std::vector<core::api::Order> orders(run.symbols().size());
  std::vector<core::api::Order*> pointers;
  for (core::api::Order& o : orders) pointers.push_back(&o);
  // The answers, as an in-process caller keeps them: one PlacedOrders for every call, and the end of day's
  // answer on an arena that each day resets.
  yv::backtest::PlacedOrders placed;
  std::vector<char> block(size_t{1} << 20);
  google::protobuf::ArenaOptions arena_options;
  arena_options.initial_block = block.data();
  arena_options.initial_block_size = block.size();
  google::protobuf::Arena answers(arena_options);
  for (int d = 0; d < static_cast<int>(run.days().size()); ++d) {
    for (int i = 0; i < symbols; ++i) orders[static_cast<size_t>(i)] = run.OrderOf(i, d, "bench");
    answers.Reset();
    auto* eod = google::protobuf::Arena::CreateMessage<::backtest::api::EODRsp>(&answers);
    // The day's orders in one call, placed in place (the cash and touched positions answered).
    // The elapsed time innermost: the CPU clocks are system calls of microseconds each on a virtual machine.
    const double p0 = ProcessSeconds();
    const double t0 = ThreadSeconds();
    const double w0 = WallSeconds();
    if (bt.PlaceOrdersInPlace(id, pointers, placed).ok()) fig.fills += static_cast<int64_t>(placed.accepted);
    const double w1 = WallSeconds();
    const double t1 = ThreadSeconds();
    const double p1 = ProcessSeconds();
    const double e0 = WallSeconds();
    if (bt.EOD(id, ToTimestamp(Instant{run.EndOfDay(d), 0}), *eod).ok() && eod->has_indicator_duration()) {
      ++fig.eod_days;
    }
    eod_wall += WallSeconds() - e0;
    eod_time += ThreadSeconds() - t1;
    eod_process += ProcessSeconds() - p1;
    fill_time += t1 - t0;
    fill_process += p1 - p0;
    fill_wall += w1 - w0;
    if (d == 0) {
      first_day = t1 - t0;
      first_day_wall = w1 - w0;
    }
  }
  auto finished = bt.Finish(id);
  if (!finished.ok()) {
    std::fprintf(stderr, "finish: %s\n", finished.status().message().c_str());
    std::exit(1);
  }
  fig.nav = finished->result.cash().nav();
  fig.fill_seconds = fill_wall;
  fig.eod_seconds = eod_wall;
  fig.peak_rss_kb = PeakRssKb();
  std::fprintf(stderr,
               "encoded: orders %zu bytes, daily points %zu bytes; fills: this thread %.3f s, process CPU %.3f s,"
               " elapsed %.3f s (the first day, which loads the bars: this thread %.2f ms, elapsed %.2f ms);"
               " ends of day: this thread %.3f s, process CPU %.3f s, elapsed %.3f s\n",
               finished->orders.size(), finished->indicator_durations.size(), fill_time, fill_process, fill_wall,
               first_day * 1e3, first_day_wall * 1e3, eod_time, eod_process, eod_wall);
  return fig;
}

void Print(const char* who, const Figures& f) {
  std::printf("%-10s fills %8" PRId64 " in %8.3f s = %12.0f fills/s | days %5" PRId64
              " in %8.3f s = %10.0f days/s"
              " | peak RSS %7.1f MB | nav %.6f\n",
              who, f.fills, f.fill_seconds, f.fills / f.fill_seconds, f.eod_days, f.eod_seconds,
              f.eod_days / f.eod_seconds, f.peak_rss_kb / 1024.0, f.nav);
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--symbols") == 0 && i + 1 < argc) {
      opt.symbols = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--days") == 0 && i + 1 < argc) {
      opt.days = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--no-reference") == 0) {
      opt.reference = false;
    } else {
      std::fprintf(stderr, "usage: %s [--symbols N] [--days D] [--no-reference]\n", argv[0]);
      return 2;
    }
  }
  const LongRun run(opt.symbols, opt.days);
  std::printf("backtest: %d symbols x %d weekdays, one order per symbol and day, an end of day after each day\n",
              opt.symbols, opt.days);
  const Figures cold = RunEngine(run);
  Print("C++ cold", cold);
  const Figures ours = RunEngine(run);
  Print("C++ warm", ours);
  if (!opt.reference) return 0;

  const std::string path =
      (std::filesystem::temp_directory_path() / ("backtest_bench_" + std::to_string(getpid()) + ".json")).string();
  if (!run.WriteScenario(path)) {
    std::perror(path.c_str());
    return 1;
  }
  const std::string oracle = std::string(YV_SOURCE_DIR) + "/bench/backtest_oracle.py";
  std::fflush(stdout);
  std::string text;
  std::string error;
  auto child = yv::testing::ChildProcess::Start({"python3", oracle, "--bench", path}, {}, &error);
  if (child == nullptr) {
    std::fprintf(stderr, "python3: %s\n", error.c_str());
    return 1;
  }
  for (const std::string& line : child->ReadAllLines(std::chrono::hours(2))) text += line;
  child->Wait(std::chrono::minutes(1));
  std::filesystem::remove(path);
  const nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
  if (out.is_discarded()) {
    std::fprintf(stderr, "the reference engine gave no result: %s\n", text.c_str());
    return 1;
  }
  Figures ref;
  ref.fills = out.at("fills").get<int64_t>();
  ref.fill_seconds = out.at("fill_seconds").get<double>();
  ref.eod_days = out.at("eod_days").get<int64_t>();
  ref.eod_seconds = out.at("eod_seconds").get<double>();
  ref.peak_rss_kb = out.at("peak_rss_kb").get<int64_t>();
  ref.nav = out.at("nav").get<double>();
  Print("Python", ref);
  std::printf("ratio      fills/s %.0fx, days/s %.0fx, memory %.2fx\n",
              (ours.fills / ours.fill_seconds) / (ref.fills / ref.fill_seconds),
              (ours.eod_days / ours.eod_seconds) / (ref.eod_days / ref.eod_seconds),
              static_cast<double>(ours.peak_rss_kb) / static_cast<double>(ref.peak_rss_kb));
  const bool agree = ours.fills == ref.fills && ours.eod_days == ref.eod_days &&
                     std::fabs(ours.nav - ref.nav) <= 1e-9 * std::fabs(ref.nav);
  std::printf("agreement  %s\n", agree ? "same fills, days and final net value" : "DIFFERENT RESULTS");
  return agree ? 0 : 1;
}
