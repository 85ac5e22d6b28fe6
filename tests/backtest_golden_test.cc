// The backtest engine against the plain-Python reference engine (bench/backtest_oracle.py): a two-week
// scenario with stocks, a fund, futures and an option, long and short, with commission, slippage and a
// transaction ratio, run as a stream (a day's orders, then its end, a weekend and a skipped day included) and
// as one batch; every answer of every step, every daily point and the summary must agree.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backtest/serv/bt_scenario.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/util/float_decimal.h"

namespace yv::backtest {
namespace {

using nlohmann::json;

constexpr int64_t kDay = 86400;
constexpr int64_t kMonday = 1704067200;  // 2024-01-01T00:00:00Z, a Monday

class Lcg {
 public:
  explicit Lcg(uint32_t seed) : x_(seed) {}
  uint32_t Next() {
    x_ = x_ * 1664525u + 1013904223u;
    return x_ >> 8;
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }

 private:
  uint32_t x_;
};

struct Symbol {
  const char* name;
  double multiplier, margin;
  int sec_type;
  double price;
  int64_t lot;  // a sound opening volume step
};

json Order(const std::string& symbol, int side, int effect, int64_t volume, double price, int64_t created) {
  return {{"symbol", symbol}, {"side", side},   {"position_effect", effect},
          {"volume", volume}, {"price", price}, {"created", created}};
}

// The scenario with its orders by day; `stream` decides the steps.
json Scenario(bool stream) {
  Symbol symbols[] = {{"SHSE.600000", 1, 1, 1, 9.85, 100},
                      {"SHSE.510300", 1, 1, 2, 3.52, 100},
                      {"SHFE.rb2410", 10, 0.12, 4, 3900, 1},
                      {"CFFEX.IF2403", 300, 0.15, 4, 3400, 1},
                      {"SHSE.10006000", 10000, 0.2, 5, 0.12, 1}};
  json scenario;
  Lcg rng(20240101);
  for (Symbol& s : symbols) {
    scenario["instruments"][s.name] = {
        {"multiplier", s.multiplier}, {"margin_ratio", s.margin}, {"sec_type", s.sec_type}};
    json bars = json::array();
    double p = s.price;
    for (int day = 0; day < 15; ++day) {
      if (day % 7 >= 5) continue;  // no bars at weekends
      const double open = std::round(p * (1 + (rng.Below(200) - 100) / 5000.0) * 100) / 100;
      const double close = std::round(open * (1 + (rng.Below(200) - 100) / 4000.0) * 100) / 100;
      // The bars carry single-precision prices, which the engine reads as their decimals.
      bars.push_back(
          {kMonday + day * kDay, DecimalFloat(static_cast<float>(open)), DecimalFloat(static_cast<float>(close))});
      p = close;
    }
    scenario["bars"][s.name] = bars;
  }
  scenario["request"] = {
      {"initial_cash", 2000000.0},
      {"transaction_ratio", 0.8},
      {"commission_ratio", 0.0003},
      {"slippage_ratio", 0.001},
      {"start", kMonday + 9 * 3600 + 1800},
      {"end", kMonday + 11 * kDay + 15 * 3600},
      {"initial_positions",
       json::array({{{"symbol", "SHSE.600000"}, {"side", 1}, {"volume", 500}, {"vwap", 9.8}, {"cost", 4900.0}},
                    {{"symbol", "SHFE.rb2410"}, {"side", 2}, {"volume", 3}, {"vwap", 3900.0}, {"cost", 14040.0}}})}};

  // Orders of each day, Saturday 6 January included (priced from Monday's open when without price).
  std::vector<json> days(12, json::array());
  for (int day = 0; day < 12; ++day) {
    if (day % 7 == 6) continue;
    int minute = 0;
    for (const Symbol& s : symbols) {
      const int n = day % 7 == 5 ? 1 : 2 + rng.Below(3);
      for (int k = 0; k < n; ++k) {
        const int64_t at = kMonday + day * kDay + 10 * 3600 + 60 * minute++;
        const int choice = rng.Below(10);
        const int64_t volume = s.lot * (1 + rng.Below(4));
        const double price =
            rng.Below(3) == 0 ? 0 : std::round(s.price * (1 + (rng.Below(100) - 50) / 2000.0) * 100) / 100;
        json o;
        if (choice < 4) {
          o = Order(s.name, 1, 1, volume, price, at);  // open long
        } else if (choice < 6) {
          o = Order(s.name, 2, 1, volume, price, at);  // open short
        } else if (choice < 8) {
          o = Order(s.name, 2, 2 + rng.Below(3), volume, price, at);  // close long by any effect
        } else {
          o = Order(s.name, 1, 2 + rng.Below(3), volume, price, at);  // close short by any effect
        }
        if (rng.Below(6) == 0) o["filled_commission"] = 5.0;
        days[day].push_back(o);
      }
    }
  }
  // Orders that the checks refuse, and orders by value.
  days[0].push_back(Order("SHSE.600000", 1, 1, 150, 9.9, kMonday + 14 * 3600));                // odd lot
  days[1].push_back(Order("SHSE.10006000", 1, 1, 11, 0.12, kMonday + kDay + 14 * 3600));       // option above 10
  days[2].push_back(Order("CFFEX.IF2403", 1, 1, 5000, 3400, kMonday + 2 * kDay + 14 * 3600));  // no cash
  days[3].push_back(Order("SHSE.999999", 1, 1, 100, 1, kMonday + 3 * kDay + 14 * 3600));       // no symbol
  days[4].push_back(Order("SHFE.rb2410", 3, 1, 1, 3900, kMonday + 4 * kDay + 14 * 3600));      // no side
  json by_value = Order("SHSE.600000", 1, 1, 0, 9.9, kMonday + 7 * kDay + 14 * 3600);
  by_value["order_style"] = 2;
  by_value["value"] = 51234.5;
  days[7].push_back(by_value);
  json close_by_value = Order("SHSE.600000", 2, 2, 0, 9.95, kMonday + 8 * kDay + 14 * 3600);
  close_by_value["order_style"] = 2;
  close_by_value["value"] = 1990.0;
  days[8].push_back(close_by_value);

  json steps = json::array();
  if (stream) {
    for (int day = 0; day < 12; ++day) {
      if (!days[day].empty()) steps.push_back({{"op", "orders"}, {"orders", days[day]}});
      if (day == 2) continue;  // Wednesday's end is announced with Thursday's
      if (day == 7) steps.push_back({{"op", "eod"}, {"date", kMonday + day * kDay}});  // before the day's instant
      steps.push_back({{"op", "eod"}, {"date", kMonday + day * kDay + 15 * 3600}});
    }
  } else {
    json all = json::array();
    for (const json& day : days) {
      for (const json& o : day) all.push_back(o);
    }
    steps.push_back({{"op", "orders"}, {"orders", all}});
  }
  steps.push_back({{"op", "finish"}});
  scenario["steps"] = steps;
  return scenario;
}

json RunOracle(const json& scenario) {
  const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("backtest_golden_" + std::to_string(getpid()) + ".json");
  {
    std::ofstream out(file);
    out << scenario.dump();
  }
  std::string error;
  auto child = yv::testing::ChildProcess::Start({"python3", YV_SOURCE_DIR "/bench/backtest_oracle.py", file.string()},
                                                {}, &error);
  EXPECT_NE(child, nullptr) << error;
  if (child == nullptr) return json();
  std::string text;
  for (const std::string& line : child->ReadAllLines(std::chrono::seconds(120))) text += line;
  EXPECT_EQ(child->Wait(std::chrono::seconds(60)), 0);
  std::filesystem::remove(file);
  return json::parse(text, nullptr, false);
}

TEST(BacktestGoldenTest, StreamAndBatchAgreeWithTheReference) {
  for (const bool stream : {true, false}) {
    const json scenario = Scenario(stream);
    const json reference = RunOracle(scenario);
    ASSERT_FALSE(reference.is_discarded()) << "the reference's output is not JSON";
    const json ours = testing::RunScenario(scenario);
    ASSERT_TRUE(ours.is_array()) << ours.dump();
    EXPECT_EQ(testing::CompareOutcomes(ours, reference), "") << (stream ? "stream" : "batch");

    // The scenario exercises what it means to: fills and rejections of each kind, points on every weekday.
    const json& finish = ours.back();
    EXPECT_EQ(finish.at("points").size(), 10u);
    size_t filled = 0;
    std::set<int> reasons;
    for (const json& step : ours) {
      if (!step.contains("orders") || step.contains("points")) continue;
      for (const json& o : step.at("orders")) {
        if (o.at("status") == 3) ++filled;
        reasons.insert(o.at("ord_rej_reason").get<int>());
      }
    }
    EXPECT_GT(filled, 60u);
    for (int reason : {2, 3, 6, 7, 999}) EXPECT_TRUE(reasons.count(reason)) << "reason " << reason;
    EXPECT_NE(finish.at("indicator").at("sharp_ratio").get<double>(), 0);
    EXPECT_NE(finish.at("indicator").at("max_drawdown").get<double>(), 0);
  }
}

}  // namespace
}  // namespace yv::backtest
