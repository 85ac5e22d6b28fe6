/*
 * Adapts the history client to the engine's bar callback: each call reduces its start and end
 * instants to UTC calendar dates and passes on what marketdata::DailyBars returns, errors
 * included.
 */
#include "platform/backtest/serv/daily_bars.h"

#include <chrono>

#include "platform/backtest/serv/bt_time.h"

namespace yv::backtest {

DailyBarProvider MakeDailyBarProvider(const marketdata::HistoryClient& client,
                                      marketdata::MarketDataTimeouts timeouts) {
  return [&client, timeouts](const std::string& symbol, int32_t adjust, const google::protobuf::Timestamp& start,
                             const google::protobuf::Timestamp& end) {
    // The clock time is dropped: 2024-01-01T15:00:00Z is day 19723, which becomes the date
    // 2024-01-01.
    const auto day = [](const google::protobuf::Timestamp& t) {
      return std::chrono::year_month_day(std::chrono::sys_days(std::chrono::days(DayNumber(FromTimestamp(t)))));
    };
    return marketdata::DailyBars(client, symbol, adjust, day(start), day(end), timeouts);
  };
}

}  // namespace yv::backtest
