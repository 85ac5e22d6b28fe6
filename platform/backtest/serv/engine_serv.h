// BacktestEngineServer: the stream and batch backtest services apart from their gRPC wiring. It owns the
// engine (bt.h), hands finished results to the result store unless the request sets `not_save_result`, and
// announces every running result through the EventSink (OnBacktestUpdateCallback) on the strategy's
// backtest topic.
//
// Ownership: every call acts only for the owner of the strategy it names. Start and Batch need the caller to
// own the request's strategy (the strategy server's owner look-up); PlaceOrders, EOD and Finish find only the
// caller's own backtests. Another user's strategy reads as one that does not exist ("strategy ID not exist"),
// another user's backtest as an unknown id ("backtest ID not exist").
//
// Abandoned stream backtests are dropped once idle for the engine's idle time-out (checked on the shared
// scheduler every `expiry_period`), and the engine caps how many run at once.
//
// Failures are Status errors with the engine's or the store's text (plain errors at the door); refused orders
// are data. Thread-safe: calls run in parallel, also on one backtest (the engine serialises them).
#ifndef YV_PLATFORM_BACKTEST_SERV_ENGINE_SERV_H_
#define YV_PLATFORM_BACKTEST_SERV_ENGINE_SERV_H_

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "backtest.pb.h"
#include "backtest.stream.service.pb.h"
#include "platform/backtest/model/backtest_store.h"
#include "platform/backtest/serv/bt.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/encoded_record.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::backtest {

inline constexpr std::string_view kUnknownStrategyText = "strategy ID not exist";

struct BacktestEngineOptions {
  // The engine's settings: the cap on running backtests, the idle time-out, bar loading (the bars of up to four
  // symbols asked for at once: a batch names all its symbols at the start).
  BTOptions engine = {.parallel_bar_loads = 4};
  // How often abandoned backtests are looked for.
  std::chrono::nanoseconds expiry_period = std::chrono::minutes(1);
  // The "backtest" logger (the engine's too when it has none of its own).
  Logger logger;
};

class BacktestEngineServer {
 public:
  // `store`, `strategies`, `scheduler` and `events` (where running results are announced) must outlive the
  // server. Starts the expiry check.
  BacktestEngineServer(core::base::InstrumentLookup instruments, DailyBarProvider bars, DBModel& store,
                       const api::OwnerLookup& strategies, Scheduler& scheduler, events::EventSink& events,
                       BacktestEngineOptions options = {});
  // Stops the expiry check.
  ~BacktestEngineServer();
  BacktestEngineServer(const BacktestEngineServer&) = delete;
  BacktestEngineServer& operator=(const BacktestEngineServer&) = delete;

  // backtest.api.BacktestStreamService.
  Result<::backtest::api::BacktestRsp> Start(std::string_view user_id, const ::backtest::api::BacktestReq& request);
  Result<::backtest::api::PlaceOrdersRsp> PlaceOrders(std::string_view user_id,
                                                      const ::backtest::api::PlaceOrdersReq& request);
  // Errors also: a request without `date` (InvalidArgument "EOD date is required"; the backtest unchanged).
  Result<::backtest::api::EODRsp> EOD(std::string_view user_id, const ::backtest::api::EODReq& request);
  // Errors also: the store refused the finished result (the backtest is finished all the same).
  Result<::backtest::api::BacktestRes> Finish(std::string_view user_id, const ::backtest::api::FinishReq& request);
  // The same answer in its protobuf encoding, as it was announced (the RPC's form: the result is encoded once
  // for the announcement, the answer and the store).
  Result<EncodedRecord<::backtest::api::BacktestRes>> FinishEncoded(std::string_view user_id,
                                                                    const ::backtest::api::FinishReq& request);

  // backtest.api.BacktestBatchService: the whole backtest of the request's orders in one call. The second form
  // takes the request over (its orders become the result's), so that a large batch is not copied; the third
  // answers as FinishEncoded does.
  Result<::backtest::api::BacktestRes> Batch(std::string_view user_id, const ::backtest::api::BacktestReq& request);
  Result<::backtest::api::BacktestRes> Batch(std::string_view user_id, ::backtest::api::BacktestReq&& request);
  Result<EncodedRecord<::backtest::api::BacktestRes>> BatchEncoded(std::string_view user_id,
                                                                   ::backtest::api::BacktestReq&& request);
  // The batch run without storing anything.
  Result<FinishedBacktest> DoBatch(std::string_view user_id, const ::backtest::api::BacktestReq& request);

  BT& engine() { return bt_; }

 private:
  Status CheckOwner(std::string_view user_id, const std::string& strategy_id) const;
  // A batch run with the texts of its debug records, made once for "DoBatch" and "Batch" (only while the
  // logger writes debug records): the request as it came, and the finished result.
  struct BatchRun {
    Result<FinishedBacktest> finished;
    std::optional<std::string> in;
    std::optional<std::string> res;
  };
  BatchRun RunBatch(std::string_view user_id, ::backtest::api::BacktestReq request);
  // Hands the finished result over to the store (unless the request says not to) and answers its encoding.
  Result<EncodedRecord<::backtest::api::BacktestRes>> Save(FinishedBacktest finished);

  DBModel& store_;
  const api::OwnerLookup& strategies_;
  Logger logger_;
  BT bt_;
  std::unique_ptr<TickerTask> expiry_;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_ENGINE_SERV_H_
