// The backtest engine in process against a plain Python loop doing the same fill and day-end arithmetic with
// running totals (bench/backtest_loop.py), at three shapes of the long run (symbols x weekdays, one order per
// symbol and day): 100 x 2,500, 1,000 x 250 and 10 x 25,000.
//
//  - stream: each day's orders in one PlaceOrders call (the cash and touched positions answered), then its end
//    of day (the day's point, the day roll and the answer), then the finish;
//  - batch:  the same orders in batch form placed in one call after Start, then the finish, which computes
//    every day (what a Batch call runs; it needs only the records).
//
// Both sides run on one core (--core, default 6), alternately, --rounds times; the figures are fills per second
// and computed days per second of elapsed time, and the ratios engine / loop as min / median / max over the
// rounds, beside the goals (stream 8x per fill and 2x per day, batch 15x and 4x). Both must end at the same
// final net value. Beside them, the floor that the records set: the batch's last accepted order and daily point
// (with its positions; the largest of the last ones), each encoded as many times as the batch made such records,
// as ratios to the loop's fill and day time: the most an engine that makes these records could reach. Twice: into
// one buffer used again (the encoding alone), and kept as a run keeps them, appended to a fresh list of its own
// (the encoding and the memory the records fill, each page of it touched for the first time as in a run). Prints
// the core and the load average; the peak resident memory of the process at the end.
//
// A shape with a trailing "c" (1000x250c) closes every position on every other day (bt_scenario.h).
//
// --engine-only stream|batch runs only that side of the engine, --rounds times per shape, and prints its
// figures (for a profiler; no loop, no ratios).
//
//   backtest_bench [--shapes 100x2500,1000x250,10x25000] [--rounds 3] [--core 6] [--engine-only stream|batch]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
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

double WallSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

struct Figures {
  int64_t fills = 0;
  double fill_seconds = 0;
  int64_t days = 0;
  double day_seconds = 0;
  double nav = 0;
  // Batch only: the time to encode the run's records alone (its accepted orders, its daily points with their
  // positions), which every run must make; the engine cannot be faster than that.
  double order_encode_seconds = 0;
  double point_encode_seconds = 0;
  // The same records kept in a fresh list as the run keeps them.
  double order_keep_seconds = 0;
  double point_keep_seconds = 0;
  double fills_per_s() const { return static_cast<double>(fills) / fill_seconds; }
  double days_per_s() const { return static_cast<double>(days) / day_seconds; }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "backtest_bench: %s\n", what.c_str());
  std::exit(1);
}

// The stream: per day one PlaceOrders call with the day's orders, then the day's end.
Figures RunStream(const LongRun& run) {
  yv::backtest::testing::ScenarioMarket market;
  run.AddTo(market);
  yv::SystemClock clock;
  BT bt(market.Instruments(), market.PlainBars(), clock);
  auto started = bt.Start(run.Request("bench"));
  if (!started.ok()) Die("start: " + started.status().message());
  const std::string id = started->backtest_id;
  Figures fig;
  std::vector<core::api::Order> orders(run.symbols().size());
  std::vector<core::api::Order*> pointers;
  for (core::api::Order& o : orders) pointers.push_back(&o);
  // The answers, as an in-process caller keeps them: each call's answer lends its records to the next.
  yv::backtest::PlacedOrders placed;
  ::backtest::api::EODRsp day;
  for (int d = 0; d < static_cast<int>(run.days().size()); ++d) {
    for (size_t i = 0; i < orders.size(); ++i) orders[i] = run.OrderOf(static_cast<int>(i), d, "bench");
    const double t0 = WallSeconds();
    auto answer = bt.PlaceOrdersInPlace(id, pointers, std::move(placed));
    const double t1 = WallSeconds();
    auto eod = bt.EODWith(id, ToTimestamp(Instant{run.EndOfDay(d), 0}), std::move(day));
    const double t2 = WallSeconds();
    if (!answer.ok() || !eod.ok()) Die("stream call failed");
    fig.fills += static_cast<int64_t>(answer->accepted);
    fig.days += eod->has_indicator_duration() ? 1 : 0;
    fig.fill_seconds += t1 - t0;
    fig.day_seconds += t2 - t1;
    placed = std::move(*answer);
    day = std::move(*eod);
  }
  auto finished = bt.Finish(id);
  if (!finished.ok()) Die("finish: " + finished.status().message());
  fig.nav = finished->result.cash().nav();
  return fig;
}

// The largest of the list's last records (those of its last piece; a day that closed every position leaves a
// point without positions), as its own copy.
template <typename List>
auto LargestLast(const yv::backtest::EncodedList& list) {
  std::string_view last_piece;
  list.ForEachPiece([&](std::string_view piece) { last_piece = piece; });
  List records;
  if (!records.ParseFromArray(last_piece.data(), static_cast<int>(last_piece.size())) || records.data().empty()) {
    Die("the records do not decode");
  }
  int largest = records.data_size() - 1;
  for (int i = 0; i < records.data_size(); ++i) {
    if (records.data(i).ByteSizeLong() > records.data(largest).ByteSizeLong()) largest = i;
  }
  return std::decay_t<decltype(records.data(0))>(records.data(largest));
}

// The seconds to encode `record` `count` times into one buffer used again: the encoding alone, of a record in
// the cache as the engine's own just made is.
double EncodeSeconds(const google::protobuf::MessageLite& record, size_t count) {
  std::string buffer;
  const double t0 = WallSeconds();
  for (size_t i = 0; i < count; ++i) {
    buffer.clear();
    record.AppendToString(&buffer);
  }
  return WallSeconds() - t0;
}

// The seconds to append `record` `count` times to `kept` (fresh), as a run keeps its records: the encoding and
// the memory it fills.
double KeepSeconds(const google::protobuf::MessageLite& record, size_t count, yv::backtest::EncodedList& kept) {
  const double t0 = WallSeconds();
  for (size_t i = 0; i < count; ++i) kept.Append(record);
  return WallSeconds() - t0;
}

// The batch form: every order in one call after Start, then the finish that computes every day.
Figures RunBatch(const LongRun& run) {
  Figures fig;
  core::api::Order last_order;
  ::performance::api::IndicatorDuration last_point;
  size_t order_count = 0, point_count = 0;
  {
    yv::backtest::testing::ScenarioMarket market;
    run.AddTo(market);
    yv::SystemClock clock;
    BT bt(market.Instruments(), market.PlainBars(), clock);
    ::backtest::api::BacktestReq req = run.BatchRequest("bench");
    google::protobuf::RepeatedPtrField<core::api::Order> orders = std::move(*req.mutable_orders());
    req.clear_orders();
    auto started = bt.Start(req);
    if (!started.ok()) Die("start: " + started.status().message());
    std::vector<core::api::Order*> pointers(orders.pointer_begin(), orders.pointer_end());
    const double t0 = WallSeconds();
    auto placed = bt.PlaceOrdersInPlace(started->backtest_id, pointers);
    const double t1 = WallSeconds();
    auto finished = bt.Finish(started->backtest_id);
    const double t2 = WallSeconds();
    if (!placed.ok() || !finished.ok()) Die("batch failed");
    fig.fills = static_cast<int64_t>(placed->accepted);
    fig.days = static_cast<int64_t>(finished->indicator_durations.count());
    fig.fill_seconds = t1 - t0;
    fig.day_seconds = t2 - t1;
    fig.nav = finished->result.cash().nav();
    last_order = LargestLast<core::api::Orders>(finished->orders);
    last_point = LargestLast<::performance::api::IndicatorDurations>(finished->indicator_durations);
    order_count = finished->orders.count();
    point_count = finished->indicator_durations.count();
  }
  // With the run's memory given back, as the next run finds it.
  fig.order_encode_seconds = EncodeSeconds(last_order, order_count);
  fig.point_encode_seconds = EncodeSeconds(last_point, point_count);
  yv::backtest::EncodedList kept_orders, kept_points;
  fig.order_keep_seconds = KeepSeconds(last_order, order_count, kept_orders);
  fig.point_keep_seconds = KeepSeconds(last_point, point_count, kept_points);
  return fig;
}

Figures RunLoop(const std::string& scenario, bool batch) {
  const std::string loop = std::string(YV_SOURCE_DIR) + "/bench/backtest_loop.py";
  std::vector<std::string> argv = {"python3", loop, scenario};
  if (batch) argv.push_back("--batch");
  std::string error;
  auto child = yv::testing::ChildProcess::Start(argv, {}, &error);
  if (child == nullptr) Die("python3: " + error);
  std::string text;
  for (const std::string& line : child->ReadAllLines(std::chrono::hours(1))) text += line;
  child->Wait(std::chrono::minutes(1));
  const nlohmann::json out = nlohmann::json::parse(text, nullptr, false);
  if (out.is_discarded()) Die("the loop gave no result: " + text);
  Figures f;
  f.fills = out.at("fills").get<int64_t>();
  f.fill_seconds = out.at("fill_seconds").get<double>();
  f.days = out.at("eod_days").get<int64_t>();
  f.day_seconds = out.at("eod_seconds").get<double>();
  f.nav = out.at("nav").get<double>();
  return f;
}

struct Spread {
  double min, median, max;
};
Spread SpreadOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v.front(), v[v.size() / 2], v.back()};
}

bool Agree(const Figures& a, const Figures& b) {
  return a.fills == b.fills && a.days == b.days && std::fabs(a.nav - b.nav) <= 1e-9 * std::fabs(b.nav);
}

struct Shape {
  int symbols = 0;
  int days = 0;
  bool closing = false;
  std::string Label() const {
    char text[48];
    std::snprintf(text, sizeof text, "%4d x %5d%s", symbols, days, closing ? "c" : " ");
    return text;
  }
};

int EngineOnly(const std::vector<Shape>& shapes, int rounds, bool batch) {
  for (const Shape& shape : shapes) {
    const LongRun run(shape.symbols, shape.days, shape.closing);
    for (int r = 0; r < rounds; ++r) {
      const Figures f = batch ? RunBatch(run) : RunStream(run);
      std::printf("%s round %d  %s: engine %9.0f fills/s %8.0f days/s | nav %.6f\n", shape.Label().c_str(), r + 1,
                  batch ? "batch" : "stream", f.fills_per_s(), f.days_per_s(), f.nav);
      std::fflush(stdout);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<Shape> shapes = {{100, 2500}, {1000, 250}, {10, 25000}};
  int rounds = 3;
  int core = 6;
  std::string engine_only;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--shapes") == 0 && i + 1 < argc) {
      shapes.clear();
      for (char* item = std::strtok(argv[++i], ","); item != nullptr; item = std::strtok(nullptr, ",")) {
        int s = 0, d = 0;
        char c = 0;
        const int read = std::sscanf(item, "%dx%d%c", &s, &d, &c);
        if (read >= 2) shapes.push_back({s, d, read == 3 && c == 'c'});
      }
    } else if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc) {
      rounds = std::max(1, std::atoi(argv[++i]));
    } else if (std::strcmp(argv[i], "--core") == 0 && i + 1 < argc) {
      core = std::atoi(argv[++i]);
    } else if (std::strcmp(argv[i], "--engine-only") == 0 && i + 1 < argc) {
      engine_only = argv[++i];
    } else {
      std::fprintf(stderr, "usage: %s [--shapes 100x2500,...] [--rounds N] [--core C] [--engine-only stream|batch]\n",
                   argv[0]);
      return 2;
    }
  }
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  if (sched_setaffinity(0, sizeof(set), &set) != 0) std::perror("sched_setaffinity");
  std::printf(
      "backtest engine against the plain Python loop, both on core %d, alternately, %d rounds; load average "
      "%s\n",
      core, rounds, LoadAverage().c_str());
  if (!engine_only.empty()) return EngineOnly(shapes, rounds, engine_only == "batch");
  bool all_agree = true;
  std::vector<std::string> summary;
  for (const Shape& shape : shapes) {
    const LongRun run(shape.symbols, shape.days, shape.closing);
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stream_path = (dir / ("backtest_bench_" + std::to_string(getpid()) + "_s.json")).string();
    const std::string batch_path = (dir / ("backtest_bench_" + std::to_string(getpid()) + "_b.json")).string();
    if (!run.WriteScenario(stream_path) || !run.WriteScenario(batch_path, true)) Die("cannot write the scenario");
    std::vector<double> sf, sd, bf, bd, ef, ed, kf, kd;
    for (int r = 0; r < rounds; ++r) {
      const Figures es = RunStream(run);
      const Figures ls = RunLoop(stream_path, false);
      const Figures eb = RunBatch(run);
      const Figures lb = RunLoop(batch_path, true);
      all_agree = all_agree && Agree(es, ls) && Agree(eb, lb);
      std::printf(
          "%s round %d  stream: engine %9.0f fills/s %8.0f days/s, loop %8.0f fills/s %7.0f days/s"
          " | batch: engine %9.0f fills/s %8.0f days/s, loop %8.0f fills/s %7.0f days/s | nav %.6f %s\n",
          shape.Label().c_str(), r + 1, es.fills_per_s(), es.days_per_s(), ls.fills_per_s(), ls.days_per_s(),
          eb.fills_per_s(), eb.days_per_s(), lb.fills_per_s(), lb.days_per_s(), es.nav,
          Agree(es, ls) && Agree(eb, lb) ? "(same fills, days and net value)" : "DIFFERENT RESULTS");
      for (const auto& [who, engine, loop] : {std::tuple{"stream", &es, &ls}, std::tuple{"batch", &eb, &lb}}) {
        if (Agree(*engine, *loop)) continue;
        std::printf("  %s differs: engine %" PRId64 " fills, %" PRId64 " days, nav %.6f; loop %" PRId64
                    " fills, %" PRId64 " days, nav %.6f\n",
                    who, engine->fills, engine->days, engine->nav, loop->fills, loop->days, loop->nav);
      }
      std::fflush(stdout);
      sf.push_back(es.fills_per_s() / ls.fills_per_s());
      sd.push_back(es.days_per_s() / ls.days_per_s());
      bf.push_back(eb.fills_per_s() / lb.fills_per_s());
      bd.push_back(eb.days_per_s() / lb.days_per_s());
      // The most any engine could reach that encodes these records: the loop's time over the encoding's.
      ef.push_back(lb.fill_seconds / eb.order_encode_seconds * static_cast<double>(eb.fills) /
                   static_cast<double>(lb.fills));
      ed.push_back(lb.day_seconds / eb.point_encode_seconds * static_cast<double>(eb.days) /
                   static_cast<double>(lb.days));
      kf.push_back(lb.fill_seconds / eb.order_keep_seconds * static_cast<double>(eb.fills) /
                   static_cast<double>(lb.fills));
      kd.push_back(lb.day_seconds / eb.point_keep_seconds * static_cast<double>(eb.days) /
                   static_cast<double>(lb.days));
    }
    std::filesystem::remove(stream_path);
    std::filesystem::remove(batch_path);
    const Spread a = SpreadOf(sf), b = SpreadOf(sd), c = SpreadOf(bf), e = SpreadOf(bd);
    const Spread g = SpreadOf(ef), h = SpreadOf(ed), kg = SpreadOf(kf), kh = SpreadOf(kd);
    char line[1024];
    std::snprintf(line, sizeof line,
                  "%s  stream per fill %.2f / %.2f / %.2f (goal 8), per day %.2f / %.2f / %.2f (goal 2);"
                  "  batch per fill %.2f / %.2f / %.2f (goal 15), per day %.2f / %.2f / %.2f (goal 4)\n"
                  "               the records' encoding alone against the loop: per fill (orders) %.2f / %.2f / %.2f,"
                  " per day (points) %.2f / %.2f / %.2f\n"
                  "               the records encoded and kept in a fresh list: per fill %.2f / %.2f / %.2f,"
                  " per day %.2f / %.2f / %.2f",
                  shape.Label().c_str(), a.min, a.median, a.max, b.min, b.median, b.max, c.min, c.median, c.max, e.min,
                  e.median, e.max, g.min, g.median, g.max, h.min, h.median, h.max, kg.min, kg.median, kg.max, kh.min,
                  kh.median, kh.max);
    summary.push_back(line);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\nengine / loop, min / median / max over %d rounds, core %d, load average %s:\n", rounds, core,
              LoadAverage().c_str());
  for (const std::string& line : summary) std::printf("  %s\n", line.c_str());
  std::printf("peak RSS of this process %.1f MB\nagreement  %s\n", usage.ru_maxrss / 1024.0,
              all_agree ? "same fills, days and final net value everywhere" : "DIFFERENT RESULTS");
  return all_agree ? 0 : 1;
}
