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
// final net value. Beside them, two floors, each as the ratio that it alone would allow:
//  - the records and answers alone: the batch's last accepted order and daily point (with its positions; the
//    largest of the last ones), each encoded by the engine's own encoders as many times as the batch made such
//    records; for the stream, the same encodings with what its answers hold (the order's position; the point's
//    positions twice, in the point and in the answer, and the cash, indicator and progress), written by the
//    engine's copies over records used again. Measured once the run's memory has been given back.
//  - the memory: the pages that the engine's fills and days touched for the first time (the minor page faults
//    of the process while they ran), at what such a first touch costs on this machine (measured each round on
//    fresh anonymous memory).
// Prints the core and the load average; the peak resident memory of the process at the end.
//
// A shape with a trailing "c" (1000x250c) closes every position on every other day (bt_scenario.h).
//
// --engine-only stream|batch runs only that side of the engine, --rounds times per shape, and prints its
// figures (for a profiler; no loop, no ratios).
//
//   backtest_bench [--shapes 100x2500,1000x250,10x25000] [--rounds 3] [--core 6] [--engine-only stream|batch]
#include <sched.h>
#include <sys/mman.h>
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
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "bench/http_load.h"
#include "platform/backtest/serv/backtest_state.h"
#include "platform/backtest/serv/bt.h"
#include "platform/backtest/serv/bt_scenario.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/backtest/serv/order_encoder.h"
#include "platform/backtest/serv/point_encoder.h"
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

struct Figures {
  int64_t fills = 0;
  double fill_seconds = 0;
  int64_t days = 0;
  double day_seconds = 0;
  double nav = 0;
  // The pages that the fills and the days touched for the first time (the process's minor page faults); for
  // the stream, day_pages counts those of its fills and day ends together.
  int64_t fill_pages = 0;
  int64_t day_pages = 0;
  // The floor that the records and answers set, each made as many times as the run made them, by the engine's
  // own encoders and copies, once the run's memory has been given back: the batch's accepted orders and daily
  // points encoded alone; the stream's orders encoded with each one's position written into an answer, its
  // points encoded with their positions written into the point's record and into the answer, and the answer's
  // cash, indicator and progress.
  double fill_floor_seconds = 0;
  double day_floor_seconds = 0;
  double fills_per_s() const { return static_cast<double>(fills) / fill_seconds; }
  double days_per_s() const { return static_cast<double>(days) / day_seconds; }
};

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "backtest_bench: %s\n", what.c_str());
  std::exit(1);
}

int64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// The seconds that the first touch of a page of fresh anonymous memory takes on this machine.
double FirstTouchSeconds() {
  constexpr size_t kBytes = size_t{64} << 20;
  const long page = sysconf(_SC_PAGESIZE);
  void* map = mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (map == MAP_FAILED) Die("mmap failed");
  volatile char* bytes = static_cast<volatile char*>(map);
  const double t0 = WallSeconds();
  for (size_t i = 0; i < kBytes; i += static_cast<size_t>(page)) bytes[i] = 1;
  const double t = WallSeconds() - t0;
  munmap(map, kBytes);
  return t / static_cast<double>(kBytes / static_cast<size_t>(page));
}

// The figures that a point holds for `p`: its own.
yv::backtest::PointFigures FiguresOf(const core::api::Position& p) {
  return yv::backtest::PointFigures{.volume = p.volume(),
                                    .volume_today = p.volume_today(),
                                    .available = p.available(),
                                    .available_today = p.available_today(),
                                    .vwap = p.vwap(),
                                    .amount = p.amount(),
                                    .price = p.price(),
                                    .fpnl = p.fpnl(),
                                    .cost = p.cost()};
}

// Encodes `order` as the engine does; the encoding's size, checked against the library's.
size_t Encode(yv::backtest::OrderEncoder& encoder, const core::api::Order& order) {
  return encoder.Encode(order, yv::backtest::RecordFields::kKnownOnly).size();
}

size_t Encode(yv::backtest::PointEncoder& encoder, const ::performance::api::IndicatorDuration& point) {
  encoder.Begin();
  for (const core::api::Position& p : point.positions()) {
    encoder.AddPosition(p, yv::backtest::RecordFields::kKnownOnly, FiguresOf(p));
  }
  return encoder.Finish(point).size();
}

void CheckSize(size_t encoded, size_t count, const google::protobuf::MessageLite& record) {
  if (encoded != count * record.ByteSizeLong()) Die("an engine encoder's bytes differ from the library's");
}

// The seconds to encode `record` `count` times with the engine's encoder `E` for it: the encoding alone, of a
// record in the cache as the engine's own just made is.
template <typename E, typename Record>
double EncodeFloorSeconds(const Record& record, size_t count) {
  E encoder;
  size_t bytes = 0;
  const double t0 = WallSeconds();
  for (size_t i = 0; i < count; ++i) bytes += Encode(encoder, record);
  const double t = WallSeconds() - t0;
  CheckSize(bytes, count, record);
  return t;
}

// The seconds to encode `order` and write `position` over an answer's record, `count` times.
double FillAnswerFloorSeconds(const core::api::Order& order, const core::api::Position& position, size_t count) {
  yv::backtest::OrderEncoder encoder;
  core::api::Position answer;
  size_t bytes = 0;
  const double t0 = WallSeconds();
  for (size_t i = 0; i < count; ++i) {
    bytes += Encode(encoder, order);
    yv::backtest::CopyPosition(position, answer, yv::backtest::RecordFields::kKnownOnly);
  }
  const double t = WallSeconds() - t0;
  CheckSize(bytes, count, order);
  return t;
}

// The seconds to encode the day's point and write its answer over records used again, `count` times.
double DayAnswerFloorSeconds(const ::backtest::api::EODRsp& day, size_t count) {
  yv::backtest::PointEncoder encoder;
  google::protobuf::RepeatedPtrField<core::api::Position> in_point, in_answer;
  core::api::Cash cash;
  ::performance::api::Indicator indicator;
  ::backtest::api::Progress progress;
  const auto write = [](const google::protobuf::RepeatedPtrField<core::api::Position>& from,
                        google::protobuf::RepeatedPtrField<core::api::Position>& to) {
    int n = 0;
    for (const core::api::Position& p : from) {
      yv::backtest::CopyPosition(p, yv::backtest::Rewritable(to, n++), yv::backtest::RecordFields::kKnownOnly);
    }
    yv::backtest::KeepFirst(to, n);
  };
  size_t bytes = 0;
  const double t0 = WallSeconds();
  for (size_t i = 0; i < count; ++i) {
    bytes += Encode(encoder, day.indicator_duration());
    write(day.indicator_duration().positions(), in_point);
    write(day.positions(), in_answer);
    yv::backtest::CopyCash(day.cash(), cash);
    yv::backtest::CopyIndicator(day.indicator(), indicator);
    yv::backtest::CopyProgress(day.progress(), progress);
  }
  const double t = WallSeconds() - t0;
  CheckSize(bytes, count, day.indicator_duration());
  return t;
}

// The stream: per day one PlaceOrders call with the day's orders, then the day's end.
Figures RunStream(const LongRun& run) {
  Figures fig;
  // For the floor: the last accepted order and its position, the day answer with the most positions.
  core::api::Order last_order;
  core::api::Position last_position;
  ::backtest::api::EODRsp largest_day;
  {
    yv::backtest::testing::ScenarioMarket market;
    run.AddTo(market);
    yv::SystemClock clock;
    BT bt(market.Instruments(), market.PlainBars(), clock);
    auto started = bt.Start(run.Request("bench"));
    if (!started.ok()) Die("start: " + started.status().message());
    const std::string id = started->backtest_id;
    std::vector<core::api::Order> orders(run.symbols().size());
    std::vector<core::api::Order*> pointers;
    for (core::api::Order& o : orders) pointers.push_back(&o);
    // The answers, as an in-process caller keeps them: each call's answer lends its records to the next.
    yv::backtest::PlacedOrders placed;
    ::backtest::api::EODRsp day;
    // The pages of the whole walk, fills and day ends together: a system call between the timed calls would
    // slow the next one on a virtual machine whose system calls cost the address space's cached translations.
    const int64_t f0 = MinorFaults();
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
      for (auto o = orders.rbegin(); o != orders.rend(); ++o) {
        if (o->status() != core::api::OrderStatus_Filled) continue;
        last_order = *o;
        break;
      }
      if (!answer->positions.empty()) last_position = answer->positions[answer->positions.size() - 1];
      if (eod->positions_size() > largest_day.positions_size()) largest_day = *eod;
      placed = std::move(*answer);
      day = std::move(*eod);
    }
    fig.day_pages = MinorFaults() - f0;
    auto finished = bt.Finish(id);
    if (!finished.ok()) Die("finish: " + finished.status().message());
    fig.nav = finished->result.cash().nav();
  }
  // With the run's memory given back, as the next run finds it.
  fig.fill_floor_seconds = FillAnswerFloorSeconds(last_order, last_position, static_cast<size_t>(fig.fills));
  fig.day_floor_seconds = DayAnswerFloorSeconds(largest_day, static_cast<size_t>(fig.days));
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
    const int64_t f0 = MinorFaults();
    const double t0 = WallSeconds();
    auto placed = bt.PlaceOrdersInPlace(started->backtest_id, pointers);
    const double t1 = WallSeconds();
    const int64_t f1 = MinorFaults();
    auto finished = bt.Finish(started->backtest_id);
    const double t2 = WallSeconds();
    const int64_t f2 = MinorFaults();
    if (!placed.ok() || !finished.ok()) Die("batch failed");
    fig.fills = static_cast<int64_t>(placed->accepted);
    fig.days = static_cast<int64_t>(finished->indicator_durations.count());
    fig.fill_seconds = t1 - t0;
    fig.day_seconds = t2 - t1;
    fig.fill_pages = f1 - f0;
    fig.day_pages = f2 - f1;
    fig.nav = finished->result.cash().nav();
    last_order = LargestLast<core::api::Orders>(finished->orders);
    last_point = LargestLast<::performance::api::IndicatorDurations>(finished->indicator_durations);
    order_count = finished->orders.count();
    point_count = finished->indicator_durations.count();
  }
  // With the run's memory given back, as the next run finds it.
  fig.fill_floor_seconds = EncodeFloorSeconds<yv::backtest::OrderEncoder>(last_order, order_count);
  fig.day_floor_seconds = EncodeFloorSeconds<yv::backtest::PointEncoder>(last_point, point_count);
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

// The loop's time per unit over the engine's (or a floor's): infinite where the latter took none.
double PerUnitRatio(double loop_seconds, int64_t loop_units, double seconds, int64_t units) {
  if (!(seconds > 0)) return std::numeric_limits<double>::infinity();
  return (loop_seconds / static_cast<double>(loop_units)) / (seconds / static_cast<double>(units));
}

// "min / median / max" of `v` ("-" for an infinite figure: nothing to limit).
std::string Text(const std::vector<double>& v, const char* format = "%.2f") {
  return yv::bench::SpreadText(yv::bench::SpreadOf(v), format);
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
      core, rounds, yv::bench::LoadAverage().c_str());
  if (!engine_only.empty()) return EngineOnly(shapes, rounds, engine_only == "batch");
  bool all_agree = true;
  std::vector<std::string> summary;
  for (const Shape& shape : shapes) {
    const LongRun run(shape.symbols, shape.days, shape.closing);
    const std::filesystem::path dir = std::filesystem::temp_directory_path();
    const std::string stream_path = (dir / ("backtest_bench_" + std::to_string(getpid()) + "_s.json")).string();
    const std::string batch_path = (dir / ("backtest_bench_" + std::to_string(getpid()) + "_b.json")).string();
    if (!run.WriteScenario(stream_path) || !run.WriteScenario(batch_path, true)) Die("cannot write the scenario");
    // Per round: the ratios engine / loop; the floors' ratios (the loop's time over the floor's); the pages
    // first touched per fill and per day, and the ratio that their first touch alone would allow.
    std::vector<double> sf, sd, bf, bd, sff, sfd, bff, bfd, spd, bpf, bpd, btf, btd, touch_us;
    for (int r = 0; r < rounds; ++r) {
      const Figures es = RunStream(run);
      const Figures ls = RunLoop(stream_path, false);
      const Figures eb = RunBatch(run);
      const Figures lb = RunLoop(batch_path, true);
      const double touch = FirstTouchSeconds();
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
      sff.push_back(PerUnitRatio(ls.fill_seconds, ls.fills, es.fill_floor_seconds, es.fills));
      sfd.push_back(PerUnitRatio(ls.day_seconds, ls.days, es.day_floor_seconds, es.days));
      bff.push_back(PerUnitRatio(lb.fill_seconds, lb.fills, eb.fill_floor_seconds, eb.fills));
      bfd.push_back(PerUnitRatio(lb.day_seconds, lb.days, eb.day_floor_seconds, eb.days));
      spd.push_back(static_cast<double>(es.day_pages) / static_cast<double>(es.days));
      bpf.push_back(static_cast<double>(eb.fill_pages) / static_cast<double>(eb.fills));
      bpd.push_back(static_cast<double>(eb.day_pages) / static_cast<double>(eb.days));
      btf.push_back(PerUnitRatio(lb.fill_seconds, lb.fills, touch * static_cast<double>(eb.fill_pages), eb.fills));
      btd.push_back(PerUnitRatio(lb.day_seconds, lb.days, touch * static_cast<double>(eb.day_pages), eb.days));
      touch_us.push_back(touch * 1e6);
    }
    std::filesystem::remove(stream_path);
    std::filesystem::remove(batch_path);
    const std::string indent(15, ' ');
    std::string line = shape.Label() + "  stream per fill " + Text(sf) + " (goal 8), per day " + Text(sd) +
                       " (goal 2);  batch per fill " + Text(bf) + " (goal 15), per day " + Text(bd) + " (goal 4)\n";
    line += indent + "the records and answers alone (the engine's encoders and copies): stream per fill " + Text(sff) +
            ", per day " + Text(sfd) + "; batch (records only) per fill " + Text(bff) + ", per day " + Text(bfd) + "\n";
    line += indent + "pages first touched: batch per fill " + Text(bpf, "%.3f") + ", per day " + Text(bpd, "%.3f") +
            " (stream per day, its fills and day ends together, " + Text(spd, "%.3f") + ")\n";
    line += indent + "at " + Text(touch_us) + " us per first touch, the most they allow the batch: per fill " +
            Text(btf) + ", per day " + Text(btd);
    summary.push_back(line);
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  std::printf("\nengine / loop, min / median / max over %d rounds, core %d, load average %s:\n", rounds, core,
              yv::bench::LoadAverage().c_str());
  for (const std::string& line : summary) std::printf("  %s\n", line.c_str());
  std::printf("peak RSS of this process %.1f MB\nagreement  %s\n", usage.ru_maxrss / 1024.0,
              all_agree ? "same fills, days and final net value everywhere" : "DIFFERENT RESULTS");
  return all_agree ? 0 : 1;
}
