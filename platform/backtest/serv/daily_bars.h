// The engine's daily-bar provider over the history data service: GetHistoryBars of frequency "1d" from the
// UTC calendar day of the start to that of the end (the engine's times stand in UTC), with the request's
// adjust mode and the end day as adjust_end_time, and the deadlines and repeats of marketdata::DailyBars.
//
// Reentrant; the client must outlive the provider.
#ifndef YV_PLATFORM_BACKTEST_SERV_DAILY_BARS_H_
#define YV_PLATFORM_BACKTEST_SERV_DAILY_BARS_H_

#include "platform/backtest/serv/bt.h"
#include "platform/data-serv/history_client.h"
#include "platform/data-serv/market_data.h"

namespace yv::backtest {

DailyBarProvider MakeDailyBarProvider(const marketdata::HistoryClient& client,
                                      marketdata::MarketDataTimeouts timeouts = {});

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_DAILY_BARS_H_
