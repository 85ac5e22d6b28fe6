/*
 * Calls the remote data services and turns their answers into module results: a request is built,
 * a deadline put on a fresh client context, the client called, and the payload moved out or the
 * error converted. Instruments, trading times and ticks get a single attempt; daily bars go
 * through a retry loop under one overall deadline. LoadInstruments and LoadTradeTime build on the
 * single fetches, log a failure and pass it on. The cache's refresh callback, the daily-bar
 * function and the tick source keep a reference to the client.
 */
#include "platform/data-serv/market_data.h"

#include <google/protobuf/util/time_util.h>
#include <grpcpp/support/status.h>

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "platform/core/auth/remote_channel.h"
#include "platform/data/tradetime/zoned_time.h"

namespace yv::marketdata {
namespace {

using google::protobuf::util::TimeUtil;

// Counts the first call too, so at most two repeats follow it.
constexpr int kDailyBarAttempts = 3;

// Gives an absolute point that starts to run when this is evaluated, so it belongs right before
// the work it limits.
TimePoint DeadlineIn(std::chrono::milliseconds timeout) { return std::chrono::system_clock::now() + timeout; }

// "YYYY-MM-DD"; none for a date that does not exist or lies outside the years 1 to 9999.
std::optional<std::string> DateText(std::chrono::year_month_day date) {
  const int year = static_cast<int>(date.year());
  // ok() refuses impossible days such as 2026-02-30, but chrono accepts the years 0 and 10000; the
  // range check keeps the year to four digits.
  if (!date.ok() || year < 1 || year > 9999) return std::nullopt;
  return fmt::format("{:04d}-{:02d}-{:02d}", year, static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// The calendar date of `t` in the machine's local zone; year 0 (refused by DateText) outside the years 1
// to 9999.
std::chrono::year_month_day LocalDate(TimePoint t) {
  // Rounding down matters before 1970: half a second before the epoch becomes -1 s, still the
  // earlier day, where truncation would give 0.
  tradetime::CivilTime c = tradetime::TimeZone::Local().ToCivil(std::chrono::floor<std::chrono::seconds>(t));
  // 0001-01-01 would be a legal answer, so the marker is year 0: valid to chrono, but refused by
  // DateText's year check.
  if (c.year < 1 || c.year > 9999) return std::chrono::year(0) / 1 / 1;
  return std::chrono::year(c.year) / c.month / c.day;
}

}  // namespace

Result<std::vector<data::api::Instrument>> GetInstruments(const FundamentalClient& client,
                                                          std::optional<TimePoint> since,
                                                          const MarketDataTimeouts& timeouts) {
  fundamental::api::GetInstrumentsReq request;
  // Without `since` the field stays unset rather than zero, which asks for the whole table.
  if (since) {
    int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since->time_since_epoch()).count();
    google::protobuf::Timestamp ts = TimeUtil::NanosecondsToTimestamp(ns);
    if (ts.seconds() < TimeUtil::kTimestampMinSeconds || ts.seconds() > TimeUtil::kTimestampMaxSeconds) {
      return Status::InvalidArgument("if_modified_since out of range");
    }
    *request.mutable_if_modified_since() = ts;
  }
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(timeouts.instruments));
  rpc::RpcResult<data::api::Instruments> answer = client.GetInstruments(context, request);
  if (!answer.ok()) return ToStatus(answer.status());
  auto* data = answer->mutable_data();
  // The answer is discarded on return, so its messages are moved into the vector; copying the full
  // table would double the work.
  return std::vector<data::api::Instrument>(std::make_move_iterator(data->begin()),
                                            std::make_move_iterator(data->end()));
}

Result<std::vector<data::api::ExchangeTradeTimeSection>> GetTradingTimes(const FundamentalClient& client,
                                                                         const MarketDataTimeouts& timeouts) {
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(timeouts.trading_times));
  rpc::RpcResult<fundamental::api::GetTradingTimesRsp> answer =
      client.GetTradingTimes(context, fundamental::api::GetTradingTimesReq());
  if (!answer.ok()) return ToStatus(answer.status());
  auto* data = answer->mutable_data();
  return std::vector<data::api::ExchangeTradeTimeSection>(std::make_move_iterator(data->begin()),
                                                          std::make_move_iterator(data->end()));
}

std::optional<std::string> LocalDateText(TimePoint t) { return DateText(LocalDate(t)); }

Result<std::vector<data::api::Bar>> DailyBars(const HistoryClient& client, const std::string& symbol, int32_t adjust,
                                              std::chrono::year_month_day start, std::chrono::year_month_day end,
                                              const MarketDataTimeouts& timeouts) {
  std::optional<std::string> start_date = DateText(start);
  std::optional<std::string> end_date = DateText(end);
  // Checked before the connection, so an impossible date gives InvalidArgument even on a client
  // without a channel.
  if (!start_date || !end_date) return Status::InvalidArgument("daily bars: date out of range");
  // Without a connection every attempt would fail alike: no repeats, no waits.
  if (!client.connected()) return Status::Unavailable(std::string(HistoryClient::kNotConnectedText));
  history::api::GetHistoryBarsReq request;
  request.set_symbols(symbol);
  request.set_frequency("1d");
  request.set_start_time(*start_date);
  request.set_end_time(*end_date);
  request.set_adjust(adjust);
  request.set_adjust_end_time(*end_date);

  // CallWithRetry gives each attempt the overall bound; the attempt narrows it to its own limit.
  const TimePoint bound = DeadlineIn(timeouts.daily_bars);
  // Lives outside the callback because the retry loop passes back only a status. Only a successful
  // attempt fills it, so it has a value whenever the final status is OK.
  std::optional<data::api::Bars> bars;
  grpc::Status status = rpc::CallWithRetry(
      rpc::RetryPolicy{.max_attempts = kDailyBarAttempts}, {},
      [&](grpc::ClientContext& context) {
        // With the default limits, an attempt that starts 45 s into the request gets min(60 s, 75
        // s), so 15 s instead of its full 30 s.
        context.set_deadline(std::min(bound, DeadlineIn(timeouts.daily_bars_attempt)));
        rpc::RpcResult<data::api::Bars> answer = client.GetHistoryBars(context, request);
        if (!answer.ok()) {
          // The retry loop judges gRPC statuses, so the client's error is converted here and back
          // again after the loop. The cast relies on both enumerations using the same numbers.
          return grpc::Status(static_cast<grpc::StatusCode>(answer.status().code()), answer.status().message());
        }
        bars = std::move(answer.value());
        return grpc::Status::OK;
      },
      bound);
  // Has to come before `bars` is dereferenced: after a failure it is still empty.
  if (!status.ok()) return ToStatus(rpc::ToRpcStatus(status));
  auto* data = bars->mutable_data();
  return std::vector<data::api::Bar>(std::make_move_iterator(data->begin()), std::make_move_iterator(data->end()));
}

Result<std::vector<data::api::Bar>> DailyBars(const HistoryClient& client, const std::string& symbol, int32_t adjust,
                                              TimePoint start, TimePoint end, const MarketDataTimeouts& timeouts) {
  // The time of day is dropped, so any two moments of one local day ask for the same date. A time
  // outside the supported years arrives as year 0 and ends as InvalidArgument.
  return DailyBars(client, symbol, adjust, LocalDate(start), LocalDate(end), timeouts);
}

DailyBarFunc MakeDailyBarFunc(const HistoryClient& client, MarketDataTimeouts timeouts) {
  // The timeouts are captured by value, so the caller's struct may go away; the client is captured
  // by reference.
  return [&client, timeouts](const std::string& symbol, int32_t adjust, TimePoint start, TimePoint end) {
    return DailyBars(client, symbol, adjust, start, end, timeouts);
  };
}

Result<data::api::Ticks> HistoryTickSource::GetCurrentTicks(const std::string& symbols, const std::string& fields,
                                                            std::chrono::milliseconds timeout) {
  history::api::GetCurrentTicksReq request;
  request.set_symbols(symbols);
  request.set_fields(fields);
  grpc::ClientContext context;
  context.set_deadline(DeadlineIn(timeout));
  // One attempt only: a failure goes straight back to the caller.
  rpc::RpcResult<data::api::Ticks> answer = client_.GetCurrentTicks(context, request);
  if (!answer.ok()) return ToStatus(answer.status());
  return std::move(answer.value());
}

Status LoadInstruments(cache::InstrumentCache& cache, const FundamentalClient& client, const Clock& clock,
                       const Logger& logger, const MarketDataTimeouts& timeouts) {
  // Taken before the request, so a change made while the answer is under way lies after the stamp
  // and is asked for by the next refresh. A stamp taken afterwards could skip it.
  TimePoint started = clock.Now();
  Result<std::vector<data::api::Instrument>> all = GetInstruments(client, std::nullopt, timeouts);
  if (!all.ok()) {
    logger.Error("get instruments error: ", {ErrorField(all.status())});
    return all.status();
  }
  // Reached only after a successful load: on failure the cache gets neither data nor a refresh
  // callback.
  cache.SetAsOf(std::move(all.value()), started);
  cache.SetUpdateCallback(
      [&client, timeouts](std::optional<TimePoint> since) { return GetInstruments(client, since, timeouts); });
  return Status::Ok();
}

Result<std::unique_ptr<tradetime::TradeTime>> LoadTradeTime(const FundamentalClient& client, const Logger& logger,
                                                            tradetime::TradeTimeOptions options,
                                                            const MarketDataTimeouts& timeouts) {
  Result<std::vector<data::api::ExchangeTradeTimeSection>> sections = GetTradingTimes(client, timeouts);
  if (!sections.ok()) {
    logger.Error("get trading times error: ", {ErrorField(sections.status())});
    return sections.status();
  }
  // The sections are moved into the calendar, and `sections` is not read again. Fetching and
  // building log different texts, which tells a failed call from an answer the calendar refused.
  Result<std::unique_ptr<tradetime::TradeTime>> calendar =
      tradetime::TradeTime::New(std::move(sections.value()), std::move(options));
  if (!calendar.ok()) {
    logger.Error("init trading times error: ", {ErrorField(calendar.status())});
    return calendar.status();
  }
  return calendar;
}

}  // namespace yv::marketdata
