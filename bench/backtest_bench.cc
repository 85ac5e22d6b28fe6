// The backtest engine in process on a long stream: N symbols over D weekdays with one order per symbol and
// day, each day's orders then its end of day, then the finish. Prints fills per second, computed days per
// second and the peak resident memory, then runs the plain-Python reference engine (bench/backtest_oracle.py)
// on the same input and prints its figures and the ratios; both must end at the same net value.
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

constexpr int64_t kDay = 86400;
constexpr int64_t kFirstMonday = 1389571200;  // 2014-01-13T00:00:00Z

struct Options {
  int symbols = 100;
  int days = 2500;
  bool reference = true;
};

struct SymbolSpec {
  std::string name;
  double multiplier, margin;
  int sec_type;
  int64_t lot;
  double start_price;
};

// The weekdays of the run, as midnights.
std::vector<int64_t> Weekdays(int count) {
  std::vector<int64_t> out;
  for (int64_t day = kFirstMonday; static_cast<int>(out.size()) < count; day += kDay) {
    if (yv::backtest::IsWeekday(Instant{day, 0})) out.push_back(day);
  }
  return out;
}

std::vector<SymbolSpec> Symbols(int count) {
  std::vector<SymbolSpec> out;
  for (int i = 0; i < count; ++i) {
    char name[32];
    if (i % 3 == 2) {
      std::snprintf(name, sizeof(name), "SHFE.f%04d", i);
      out.push_back({name, 10, 0.1, 4, 1, 3000.0 + 10 * i});
    } else {
      std::snprintf(name, sizeof(name), "SHSE.6%05d", i);
      out.push_back({name, 1, 1, 1, 100, 10.0 + 0.1 * i});
    }
  }
  return out;
}

// A deterministic price path: open and close of symbol s on day d.
void Prices(const SymbolSpec& s, int symbol, int day, float* open, float* close) {
  const double wave = std::sin(0.013 * day + symbol) * 0.2 + std::sin(0.11 * day + 2.0 * symbol) * 0.05;
  const double base = s.start_price * (1 + wave);
  *open = static_cast<float>(std::round(base * 100) / 100);
  *close = static_cast<float>(std::round(base * (1 + 0.01 * std::sin(0.7 * day + symbol)) * 100) / 100);
}

// The order of symbol s on day d: two lots bought on even days, one sold (close yesterday) on odd days, every
// other one without price (priced at the next open).
struct OrderSpec {
  int side, effect;
  int64_t volume;
  double price;
  int64_t created;
};
OrderSpec OrderOf(const SymbolSpec& s, int symbol, int day, int64_t midnight) {
  float open = 0, close = 0;
  Prices(s, symbol, day, &open, &close);
  const bool buy = day % 2 == 0;
  const double price = (day + symbol) % 2 == 0 ? 0.0 : static_cast<double>(close);
  return {buy ? 1 : 2, buy ? 1 : 4, s.lot * (buy ? 2 : 1), price, midnight + 10 * 3600 + 60 * symbol};
}

// CPU time of this thread (user and system): on a busy machine a wall clock would count other programs' time.
double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int64_t PeakRssKb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

// Writes the scenario for the reference engine, streamed (the input is large).
void WriteScenario(const std::string& path, const std::vector<SymbolSpec>& symbols, const std::vector<int64_t>& days) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) {
    std::perror(path.c_str());
    std::exit(1);
  }
  std::fprintf(f, "{\"instruments\":{");
  for (size_t i = 0; i < symbols.size(); ++i) {
    const SymbolSpec& s = symbols[i];
    std::fprintf(f, "%s\"%s\":{\"multiplier\":%.17g,\"margin_ratio\":%.17g,\"sec_type\":%d}", i ? "," : "",
                 s.name.c_str(), s.multiplier, s.margin, s.sec_type);
  }
  std::fprintf(f, "},\"bars\":{");
  for (size_t i = 0; i < symbols.size(); ++i) {
    std::fprintf(f, "%s\"%s\":[", i ? "," : "", symbols[i].name.c_str());
    for (size_t d = 0; d < days.size(); ++d) {
      float open = 0, close = 0;
      Prices(symbols[i], static_cast<int>(i), static_cast<int>(d), &open, &close);
      std::fprintf(f, "%s[%" PRId64 ",%.17g,%.17g]", d ? "," : "", days[d], static_cast<double>(open),
                   static_cast<double>(close));
    }
    std::fprintf(f, "]");
  }
  std::fprintf(f,
               "},\"request\":{\"initial_cash\":1e9,\"transaction_ratio\":1,\"commission_ratio\":0.0003,"
               "\"slippage_ratio\":0.0005,\"start\":%" PRId64 ",\"end\":%" PRId64 "},\"steps\":[",
               days.front() + 9 * 3600, days.back() + 15 * 3600);
  for (size_t d = 0; d < days.size(); ++d) {
    std::fprintf(f, "{\"op\":\"orders\",\"orders\":[");
    for (size_t i = 0; i < symbols.size(); ++i) {
      const OrderSpec o = OrderOf(symbols[i], static_cast<int>(i), static_cast<int>(d), days[d]);
      std::fprintf(f,
                   "%s{\"symbol\":\"%s\",\"side\":%d,\"position_effect\":%d,\"volume\":%" PRId64
                   ",\"price\":%.17g,\"created\":%" PRId64 "}",
                   i ? "," : "", symbols[i].name.c_str(), o.side, o.effect, o.volume, o.price, o.created);
    }
    std::fprintf(f, "]},{\"op\":\"eod\",\"date\":%" PRId64 "},", days[d] + 15 * 3600);
  }
  std::fprintf(f, "{\"op\":\"finish\"}]}\n");
  std::fclose(f);
}

struct Figures {
  int64_t fills = 0;
  double fill_seconds = 0;
  int64_t eod_days = 0;
  double eod_seconds = 0;
  int64_t peak_rss_kb = 0;
  double nav = 0;
};

Figures RunEngine(const std::vector<SymbolSpec>& symbols, const std::vector<int64_t>& days) {
  yv::backtest::testing::ScenarioMarket market;
  for (size_t i = 0; i < symbols.size(); ++i) {
    market.AddInstrument(symbols[i].name, symbols[i].multiplier, symbols[i].margin, symbols[i].sec_type);
    for (size_t d = 0; d < days.size(); ++d) {
      float open = 0, close = 0;
      Prices(symbols[i], static_cast<int>(i), static_cast<int>(d), &open, &close);
      market.AddBar(symbols[i].name, days[d], open, close);
    }
  }
  yv::SystemClock clock;
  BT bt(market.Instruments(), market.Bars(), clock);
  backtest::api::BacktestReq req;
  req.set_strategy_id("bench");
  req.set_initial_cash(1e9);
  req.set_transaction_ratio(1);
  req.set_commission_ratio(0.0003);
  req.set_slippage_ratio(0.0005);
  *req.mutable_start_time() = ToTimestamp(Instant{days.front() + 9 * 3600, 0});
  *req.mutable_end_time() = ToTimestamp(Instant{days.back() + 15 * 3600, 0});
  auto started = bt.Start(req);
  if (!started.ok()) {
    std::fprintf(stderr, "start: %s\n", started.status().message().c_str());
    std::exit(1);
  }
  const std::string id = started->backtest_id;
  Figures fig;
  double fill_time = 0;
  double eod_time = 0;
  std::vector<core::api::Order> orders(symbols.size());
  std::vector<core::api::Order*> pointers;
  for (core::api::Order& o : orders) pointers.push_back(&o);
  for (size_t d = 0; d < days.size(); ++d) {
    for (size_t i = 0; i < symbols.size(); ++i) {
      const OrderSpec o = OrderOf(symbols[i], static_cast<int>(i), static_cast<int>(d), days[d]);
      core::api::Order& order = orders[i];
      order.Clear();
      order.set_strategy_id("bench");
      order.set_order_style(1);
      order.set_symbol(symbols[i].name);
      order.set_side(o.side);
      order.set_position_effect(o.effect);
      order.set_volume(o.volume);
      order.set_price(o.price);
      *order.mutable_created_at() = ToTimestamp(Instant{o.created, 0});
    }
    // The day's orders in one call, placed in place (the cash and touched positions answered).
    const double t0 = ThreadSeconds();
    auto placed = bt.PlaceOrdersInPlace(id, pointers);
    if (placed.ok()) fig.fills += static_cast<int64_t>(placed->accepted);
    const double t1 = ThreadSeconds();
    auto eod = bt.EOD(id, ToTimestamp(Instant{days[d] + 15 * 3600, 0}));
    if (eod.ok() && eod->has_indicator_duration()) ++fig.eod_days;
    eod_time += ThreadSeconds() - t1;
    fill_time += t1 - t0;
  }
  auto finished = bt.Finish(id);
  if (!finished.ok()) {
    std::fprintf(stderr, "finish: %s\n", finished.status().message().c_str());
    std::exit(1);
  }
  fig.nav = finished->result.cash().nav();
  fig.fill_seconds = fill_time;
  fig.eod_seconds = eod_time;
  fig.peak_rss_kb = PeakRssKb();
  std::fprintf(stderr, "encoded: orders %zu bytes, daily points %zu bytes\n", finished->orders.size(),
               finished->indicator_durations.size());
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
  const std::vector<SymbolSpec> symbols = Symbols(opt.symbols);
  const std::vector<int64_t> days = Weekdays(opt.days);
  std::printf("backtest: %d symbols x %d weekdays, one order per symbol and day, an end of day after each day\n",
              opt.symbols, opt.days);
  const Figures cold = RunEngine(symbols, days);
  Print("C++ cold", cold);
  const Figures ours = RunEngine(symbols, days);
  Print("C++ warm", ours);
  if (!opt.reference) return 0;

  const std::string path =
      (std::filesystem::temp_directory_path() / ("backtest_bench_" + std::to_string(getpid()) + ".json")).string();
  WriteScenario(path, symbols, days);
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
