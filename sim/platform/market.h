// Simulated market data of yvplat-sim: a table of last prices that moves by a seeded random walk,
// and a generator of daily bars.
//
// PriceBook is thread-safe (one mutex). DailyBars is a pure function of its inputs: the same
// fixture gives the same bars for a day whatever range a request asks for.
#ifndef YV_SIM_PLATFORM_MARKET_H_
#define YV_SIM_PLATFORM_MARKET_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "data.pb.h"
#include "sim/platform/fixture.h"

namespace yv::platsim {

// The static data of one symbol that the market models need.
struct SymbolModel {
  std::string symbol;
  int32_t sec_type = 0;
  double price_tick = 0.01;
  double multiplier = 1;
  // 0: no limit.
  double lower_limit = 0;
  double upper_limit = 0;
  double pre_close = 0;
  int64_t avg_volume = 0;
  // Days since 1970-01-01 (local); 0: unbounded.
  int64_t listed_day = 0;
  int64_t delisted_day = 0;
};

SymbolModel ModelOf(const FixtureInstrument& instrument, std::chrono::seconds utc_offset);

class PriceBook {
 public:
  explicit PriceBook(const TickSettings& settings);
  PriceBook(const PriceBook&) = delete;
  PriceBook& operator=(const PriceBook&) = delete;

  // Adds a symbol or replaces its model; `price` becomes its last price.
  void Put(const SymbolModel& model, double price);
  // Sets the last price of a known symbol; false for an unknown symbol or a negative price.
  bool SetPrice(const std::string& symbol, double price);

  // Moves every known symbol of `symbols` one step (a symbol named twice moves twice) and answers
  // their ticks in request order; unknown symbols are left out. A price of 0 stays 0. Prices stay
  // on the tick grid, at least one tick and within the symbol's limits.
  std::vector<data::api::Tick> Step(const std::vector<std::string>& symbols, std::chrono::system_clock::time_point now);

 private:
  struct Entry {
    SymbolModel model;
    double price = 0;
    double open = 0;
    double high = 0;
    double low = 0;
    int64_t cum_volume = 0;
    double cum_amount = 0;
  };

  const double volatility_;
  std::mutex mu_;
  std::mt19937_64 rng_;                   // guarded by mu_
  std::map<std::string, Entry> entries_;  // guarded by mu_
};

// The trading calendar of the bar generator: weekdays that are not holidays.
bool IsTradingDay(int64_t day, const HistorySettings& settings);

// The "1d" bars of `model` for the trading days in [first_day, last_day] (days since 1970-01-01,
// local), but not before its listing, after its delisting or after `today`. The close of the
// settings' anchor day is the model's pre_close; other closes follow from per-day returns that
// depend only on the seed, the symbol and the day. `bob` is local midnight, `eob` 15:00 local.
std::vector<data::api::Bar> DailyBars(const SymbolModel& model, const HistorySettings& settings,
                                      std::chrono::seconds utc_offset, int64_t first_day, int64_t last_day,
                                      int64_t today);

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_MARKET_H_
