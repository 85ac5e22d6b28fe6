// Test and benchmark support: backtest scenarios in the JSON form that the plain-Python reference engine
// (bench/backtest_oracle.py) reads, run on the C++ engine, with the outcome in the same JSON form, so that the
// two can be compared figure by figure.
//
// Scenario: "instruments": {symbol: {"multiplier", "margin_ratio", "sec_type"}}, "bars": {symbol: [[bob, open,
// close], ...]}, "request": {"initial_cash", "transaction_ratio", "commission_ratio", "slippage_ratio", "start",
// "end", "initial_positions": [...]}, "steps": [{"op": "orders", "orders": [...]}, {"op": "eod", "date"},
// {"op": "finish"}]; times are UTC seconds. Not thread-safe; one per test.
#ifndef YV_PLATFORM_BACKTEST_SERV_BT_SCENARIO_H_
#define YV_PLATFORM_BACKTEST_SERV_BT_SCENARIO_H_

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/backtest/serv/bt.h"

namespace yv::backtest::testing {

// The instruments and bars of a scenario, as the engine's look-up and bar provider. The provider answers the
// bars whose UTC day lies within the asked days. Must outlive the engines built over it.
class ScenarioMarket {
 public:
  ScenarioMarket() = default;
  explicit ScenarioMarket(const nlohmann::json& scenario);

  void AddInstrument(const std::string& symbol, double multiplier, double margin_ratio, int32_t sec_type);
  void AddBar(const std::string& symbol, int64_t bob_seconds, float open, float close);

  core::base::InstrumentLookup Instruments() const;
  DailyBarProvider Bars() const;
  // The same bars in plain form.
  PlainDailyBarProvider PlainBars() const;

 private:
  std::map<std::string, std::shared_ptr<data::api::Instrument>, std::less<>> instruments_;
  struct PlainBar {
    int64_t bob_seconds;
    float open, close;
  };
  std::map<std::string, std::vector<PlainBar>, std::less<>> bars_;
};

// The request of a scenario.
::backtest::api::BacktestReq RequestFromJson(const nlohmann::json& request);
// One order of a scenario (strategy "s1").
core::api::Order OrderFromJson(const nlohmann::json& order);

// Runs every step of `scenario` on a new engine and answers one outcome per step, in the reference's form.
nlohmann::json RunScenario(const nlohmann::json& scenario, BTOptions options = {});

// A long deterministic run for benchmarks: `symbols` symbols (two stocks traded in hundreds for each future),
// the first `days` weekdays from Monday 2014-01-13, one order per symbol and day from 10:00 on (two lots bought
// on even days, one sold to close yesterday on odd ones, every other one without price), an end of day at 15:00.
class LongRun {
 public:
  struct Symbol {
    std::string name;
    double multiplier, margin;
    int32_t sec_type;
    int64_t lot;
    double start_price;
  };

  // `closing`: the sells close the whole position (two lots, as bought), so that every other day each
  // position leaves the backtest and the next day's buy opens it again.
  LongRun(int symbols, int days, bool closing = false);

  const std::vector<Symbol>& symbols() const { return symbols_; }
  // The weekdays' midnights (UTC seconds).
  const std::vector<int64_t>& days() const { return days_; }

  void Prices(int symbol, int day, float* open, float* close) const;
  core::api::Order OrderOf(int symbol, int day, const std::string& strategy) const;
  // The same order for a batch: a batch has no ends of day, so positions never roll over and nothing bought in
  // it ever counts as yesterday's; the sells close with a plain close instead, which gives the stream's fills.
  core::api::Order BatchOrderOf(int symbol, int day, const std::string& strategy) const;
  // Every order of the run in batch form, day by day, in the request of `strategy`.
  ::backtest::api::BacktestReq BatchRequest(const std::string& strategy) const;
  ::backtest::api::BacktestReq Request(const std::string& strategy) const;
  // 15:00 of the day.
  int64_t EndOfDay(int day) const { return days_[static_cast<size_t>(day)] + 15 * 3600; }

  // The instruments and every bar.
  void AddTo(ScenarioMarket& market) const;
  // The whole run in the scenario form of the reference engine, written to `path` as it is generated (with
  // `batch`, its orders in batch form).
  bool WriteScenario(const std::string& path, bool batch = false) const;

 private:
  std::vector<Symbol> symbols_;
  bool closing_ = false;
  std::vector<int64_t> days_;
};

// Compares two outcomes: the same structure, the same texts and whole numbers, real numbers within
// `tolerance` (relative to the larger magnitude, or absolute below 1). Empty when they agree, else the path and
// both values of the first difference.
std::string CompareOutcomes(const nlohmann::json& ours, const nlohmann::json& reference, double tolerance = 1e-9);

}  // namespace yv::backtest::testing

#endif  // YV_PLATFORM_BACKTEST_SERV_BT_SCENARIO_H_
