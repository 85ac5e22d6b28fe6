// The server's uses of the remote data services, over FundamentalClient and HistoryClient:
//  - the instrument load at start and the instrument cache's refresh (GetInstruments, `if_modified_since`),
//  - the trading-time sections for the trading calendar (GetTradingTimes),
//  - the current ticks of the last-price cache (HistoryTickSource, GetCurrentTicks),
//  - the daily bars of the backtest engine (DailyBars / MakeDailyBarFunc, GetHistoryBars with 3 attempts).
// A client made without a channel (a service the directory does not list) fails each call at once with
// Unavailable and the client's kNotConnectedText.
// Every call carries a deadline, so a hung service fails the call instead of holding its caller.
//
// The functions are reentrant; the clients must outlive what is built over them.
#ifndef YV_PLATFORM_DATA_SERV_MARKET_DATA_H_
#define YV_PLATFORM_DATA_SERV_MARKET_DATA_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data.pb.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/cache/current_tick_with_polling.h"
#include "platform/core/cache/instrument_cache.h"
#include "platform/core/cache/tick_source.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "platform/data-serv/fundamental_client.h"
#include "platform/data-serv/history_client.h"
#include "platform/data/tradetime/trade_time.h"
#include "tradetime.pb.h"

namespace yv::marketdata {

struct MarketDataTimeouts {
  // One GetInstruments call (the whole table at start can be large).
  std::chrono::milliseconds instruments{60000};
  // One GetTradingTimes call.
  std::chrono::milliseconds trading_times{30000};
  // One GetHistoryBars attempt (a daily-bar request makes at most 3).
  std::chrono::milliseconds daily_bars_attempt{30000};
  // All attempts of one daily-bar request together, waits between them included: no attempt runs past
  // it and none starts after it, so a service that keeps failing slowly cannot hold the caller for
  // three whole attempts.
  std::chrono::milliseconds daily_bars{60000};
};

// A remote error as a module status (rpc::ToStatus): the text unchanged; Unavailable, InvalidArgument, NotFound,
// PermissionDenied, Unauthenticated, FailedPrecondition, Unimplemented and Internal keep their kind,
// every other code becomes Unavailable (the service could not give an answer).
using rpc::ToStatus;

// The instruments modified since `since` (none: every instrument), in the order received. Only
// `if_modified_since` is set in the request. Errors: the call's, or InvalidArgument for a time outside
// the years 1 to 9999.
Result<std::vector<data::api::Instrument>> GetInstruments(const FundamentalClient& client,
                                                          std::optional<TimePoint> since,
                                                          const MarketDataTimeouts& timeouts = {});

// The trading-time sections of every exchange group, as received.
Result<std::vector<data::api::ExchangeTradeTimeSection>> GetTradingTimes(const FundamentalClient& client,
                                                                         const MarketDataTimeouts& timeouts = {});

// "YYYY-MM-DD" of `t` in the machine's local zone; none outside the years 1 to 9999.
std::optional<std::string> LocalDateText(TimePoint t);

// The daily bars of one symbol from `start` to `end`, calendar dates as the caller counts them:
// GetHistoryBars with `symbols` the symbol, `frequency` "1d", `start_time` and `end_time` the dates
// ("YYYY-MM-DD"), `adjust` the mode and `adjust_end_time` the end date; up to 3 attempts, repeated on
// Unavailable and ResourceExhausted, each after 50 ms (10 % jitter), the second and third with
// "x-retry-attempty" 1 and 2, each within `daily_bars_attempt` and all within `daily_bars`. Gives the
// answer's bars unchanged, or the last attempt's error; InvalidArgument, with nothing sent, for a date
// that does not exist or lies outside the years 1 to 9999.
Result<std::vector<data::api::Bar>> DailyBars(const HistoryClient& client, const std::string& symbol, int32_t adjust,
                                              std::chrono::year_month_day start, std::chrono::year_month_day end,
                                              const MarketDataTimeouts& timeouts = {});

// As above, with the dates of `start` and `end` in the machine's local zone.
Result<std::vector<data::api::Bar>> DailyBars(const HistoryClient& client, const std::string& symbol, int32_t adjust,
                                              TimePoint start, TimePoint end, const MarketDataTimeouts& timeouts = {});

// The daily-bar provider of the backtest engine: (symbol, adjust mode, start, end) -> bars or error.
using DailyBarFunc = std::function<Result<std::vector<data::api::Bar>>(const std::string& symbol, int32_t adjust,
                                                                       TimePoint start, TimePoint end)>;
// DailyBars over `client`, which must outlive the function.
DailyBarFunc MakeDailyBarFunc(const HistoryClient& client, MarketDataTimeouts timeouts = {});

// The last-price cache's source: GetCurrentTicks on `client` with the request's own deadline.
class HistoryTickSource final : public cache::TickSource {
 public:
  explicit HistoryTickSource(const HistoryClient& client) : client_(client) {}
  Result<data::api::Ticks> GetCurrentTicks(const std::string& symbols, const std::string& fields,
                                           std::chrono::milliseconds timeout) override;

 private:
  const HistoryClient& client_;
};

// Start-up's instrument step: loads every instrument into `cache` (stamped with the time the request
// started) and sets the cache's refresh callback, which asks for the instruments modified since the last
// update. A failure logs the error record "get instruments error: " {error} and gives the error (start-up
// then ends); a client without a connection fails this way at once.
Status LoadInstruments(cache::InstrumentCache& cache, const FundamentalClient& client, const Clock& clock,
                       const Logger& logger, const MarketDataTimeouts& timeouts = {});

// Start-up's trading-times step: fetches the sections and builds the calendar. Failures log the error
// record "get trading times error: " or "init trading times error: " {error} and give the error.
Result<std::unique_ptr<tradetime::TradeTime>> LoadTradeTime(const FundamentalClient& client, const Logger& logger,
                                                            tradetime::TradeTimeOptions options = {},
                                                            const MarketDataTimeouts& timeouts = {});

}  // namespace yv::marketdata

#endif  // YV_PLATFORM_DATA_SERV_MARKET_DATA_H_
