// The three calls that start-up makes or hands on through the platform's data connections: daily bars for
// the backtest engine (history data service, 3 attempts), all or the changed instruments and the
// trading-time sections (fundamental data service, one attempt).
//
// A null channel stands for a service the directory did not list: the call fails at once with
// Unavailable and sends nothing. Other errors are the call's own, unchanged. Reentrant; the channels are
// shared by any number of callers.
#ifndef YV_PLATFORM_DATA_SERV_REMOTE_DATA_CALLS_H_
#define YV_PLATFORM_DATA_SERV_REMOTE_DATA_CALLS_H_

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data.pb.h"
#include "platform/core/auth/rpc_status.h"
#include "tradetime.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace yv::dataserv {

inline constexpr std::string_view kNoHistoryServiceText = "history data service (ds-history-rpc) is not available";
inline constexpr std::string_view kNoFundamentalServiceText = "fundamental data service (ds-core-rpc) is not available";

// Upper bound of one data call, retries included.
inline constexpr std::chrono::seconds kDataCallTimeout{60};

// Daily bars of one symbol: GetHistoryBars with frequency "1d", start and end as "YYYY-MM-DD" (dates in the
// caller's own zone), adjust_end_time = end, the adjust mode passed through; retried up to 3 attempts on
// Unavailable and ResourceExhausted.
rpc::RpcResult<std::vector<data::api::Bar>> GetDailyBars(const std::shared_ptr<grpc::Channel>& history,
                                                         const std::string& symbol, int32_t adjust,
                                                         std::chrono::year_month_day start,
                                                         std::chrono::year_month_day end,
                                                         std::chrono::milliseconds timeout = kDataCallTimeout);

// Instruments changed since `if_modified_since`, or all of them without it.
rpc::RpcResult<std::vector<data::api::Instrument>> GetInstruments(
    const std::shared_ptr<grpc::Channel>& fundamental,
    std::optional<std::chrono::system_clock::time_point> if_modified_since,
    std::chrono::milliseconds timeout = kDataCallTimeout);

// The trading-time sections of every exchange group, as received.
rpc::RpcResult<std::vector<data::api::ExchangeTradeTimeSection>> GetTradingTimes(
    const std::shared_ptr<grpc::Channel>& fundamental, std::chrono::milliseconds timeout = kDataCallTimeout);

// "YYYY-MM-DD".
std::string DateText(std::chrono::year_month_day date);

}  // namespace yv::dataserv

#endif  // YV_PLATFORM_DATA_SERV_REMOTE_DATA_CALLS_H_
