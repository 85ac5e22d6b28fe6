/*
 * Serves backtests to users over one engine, bt_, and hands finished runs to the store. A stepwise
 * run goes through Start, PlaceOrders, EOD and Finish, while Batch does a whole run in one call;
 * both ways end in Save, which queues the row and yields the answer. The result travels as one
 * shared encoding from the result hook to the event sink, the store and the caller, and is parsed
 * back only for callers that want the message. Start and the batch calls check the strategy's
 * owner first; the later steps pass the user id to the engine with the backtest id.
 */
#include "platform/backtest/serv/engine_serv.h"

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace yv::backtest {
namespace {

using ::backtest::api::BacktestReq;
using ::backtest::api::BacktestRes;

// Moves only the engine part out of `options`; the constructor still reads the logger and expiry
// period afterwards. An engine logger that does not even log errors counts as not set and gets a
// copy of the server's.
BTOptions EngineOptions(BacktestEngineOptions& options) {
  BTOptions engine = std::move(options.engine);
  if (!engine.logger.Enabled(LogLevel::kError)) engine.logger = options.logger;
  return engine;
}

}  // namespace

BacktestEngineServer::BacktestEngineServer(core::base::InstrumentLookup instruments, DailyBarProvider bars,
                                           DBModel& store, const api::OwnerLookup& strategies, Scheduler& scheduler,
                                           events::EventSink& events, BacktestEngineOptions options)
    : store_(store),
      strategies_(strategies),
      logger_(options.logger),
      bt_(std::move(instruments), std::move(bars), scheduler, EngineOptions(options)) {
  // Each announced result is encoded once: the publisher keeps the bytes, and those of the final result are
  // the call's answer and what the store compresses.
  bt_.SetResultHook([&events](const BacktestRes& res) {
    auto encoded = std::make_shared<const std::string>(res.SerializeAsString());
    events.OnBacktestUpdateEncoded(res, encoded);
    return encoded;
  });
  // With a period of zero or less no ticker is made, expiry_ stays null and this server never
  // calls ExpireIdle.
  if (options.expiry_period.count() > 0) {
    expiry_ = std::make_unique<TickerTask>(scheduler, options.expiry_period, [this](TimePoint) {
      const size_t dropped = bt_.ExpireIdle();
      if (dropped > 0) logger_.Info("idle backtests dropped", {{"count", dropped}});
      return true;
    });
  }
}

BacktestEngineServer::~BacktestEngineServer() {
  // The ticker is stopped before any member is destroyed, because its callback uses bt_ and
  // logger_.
  if (expiry_) expiry_->Stop();
}

Status BacktestEngineServer::CheckOwner(std::string_view user_id, const std::string& strategy_id) const {
  if (strategy_id.empty()) return Status::Ok();  // the engine refuses it with its own text
  const std::optional<std::string> owner = strategies_.UserOf(strategy_id);
  // An unknown strategy and one owned by another user get the same answer, so the caller cannot
  // tell that the other user's strategy exists.
  if (!owner || *owner != user_id) return Status::NotFound(std::string(kUnknownStrategyText));
  return Status::Ok();
}

// A failure to queue the row turns a finished backtest into an error with the store's code, and
// the caller does not get the result.
Result<EncodedRecord<BacktestRes>> BacktestEngineServer::Save(FinishedBacktest finished) {
  EncodedRecord<BacktestRes> answer{std::move(finished.encoded_result)};
  // Without bytes from the hook the result is encoded here, which must happen before it is moved
  // into the row below.
  if (answer.bytes == nullptr) answer.bytes = std::make_shared<const std::string>(finished.result.SerializeAsString());
  if (finished.result.request().not_save_result()) return answer;
  StoredBacktest row;
  // Copied before the result is moved away, since the error path still needs the id.
  const std::string id = finished.result.backtest_id();
  row.result = std::move(finished.result);
  // The row and the answer share the same bytes; nothing is copied.
  row.encoded_result = answer.bytes;
  row.orders = std::move(finished.orders);
  row.logs = std::move(finished.logs);
  row.indicator_durations = std::move(finished.indicator_durations);
  Status queued = store_.AddBacktest(std::move(row));
  if (!queued.ok()) {
    logger_.Error("backtest result not stored", {{"backtest_id", id}, ErrorField(queued)});
    return Status(queued.code(), "backtest " + id + " finished but its result was not stored: " + queued.message());
  }
  return answer;
}

namespace {

// An error passes through unchanged. The bytes are dereferenced without a check, which relies on
// Save filling them in on every successful path.
Result<BacktestRes> Decoded(Result<EncodedRecord<BacktestRes>> encoded) {
  if (!encoded.ok()) return encoded.status();
  BacktestRes res;
  if (!res.ParseFromString(*encoded->bytes)) return Status::Internal("the backtest result does not decode");
  return res;
}

}  // namespace

Result<::backtest::api::BacktestRsp> BacktestEngineServer::Start(std::string_view user_id, const BacktestReq& request) {
  if (Status s = CheckOwner(user_id, request.strategy_id()); !s.ok()) return s;
  BacktestReq req = request;
  // Done on the copy, since the caller's request is const; the engine then gets only fields the
  // schema knows.
  req.DiscardUnknownFields();
  Result<StartedBacktest> started = bt_.Start(std::move(req), user_id);
  if (!started.ok()) return started.status();
  ::backtest::api::BacktestRsp rsp;
  rsp.set_backtest_id(started->backtest_id);
  *rsp.mutable_cash() = std::move(started->cash);
  return rsp;
}

Result<::backtest::api::PlaceOrdersRsp> BacktestEngineServer::PlaceOrders(
    std::string_view user_id, const ::backtest::api::PlaceOrdersReq& request) {
  // No CheckOwner here, as the request names a backtest and not a strategy. The engine got the
  // owner in Start and receives the user id again with each step.
  return bt_.PlaceOrders(request.backtest_id(), request.orders(), user_id);
}

Result<::backtest::api::EODRsp> BacktestEngineServer::EOD(std::string_view user_id,
                                                          const ::backtest::api::EODReq& request) {
  // An unset date would read as its default value, so it is refused before it can pass for a real
  // day.
  if (!request.has_date()) return Status::InvalidArgument("EOD date is required");
  return bt_.EOD(request.backtest_id(), request.date(), request.exchange(), user_id);
}

Result<BacktestRes> BacktestEngineServer::Finish(std::string_view user_id, const ::backtest::api::FinishReq& request) {
  return Decoded(FinishEncoded(user_id, request));
}

Result<EncodedRecord<BacktestRes>> BacktestEngineServer::FinishEncoded(std::string_view user_id,
                                                                       const ::backtest::api::FinishReq& request) {
  Result<FinishedBacktest> finished = bt_.Finish(request.backtest_id(), user_id);
  if (!finished.ok()) return finished.status();
  return Save(std::move(finished).value());
}

BacktestEngineServer::BatchRun BacktestEngineServer::RunBatch(std::string_view user_id, BacktestReq request) {
  std::optional<std::string> in;
  // The text is taken before the request is moved into the engine, and only at debug level, as
  // writing out a whole request is costly. Its presence later tells BatchEncoded to log.
  if (logger_.Enabled(LogLevel::kDebug)) in = TextOf(request);
  // The refused run still carries the request's text, so BatchEncoded can log it beside the error.
  if (Status s = CheckOwner(user_id, request.strategy_id()); !s.ok()) return BatchRun{s, std::move(in), {}};
  // Fields the schema does not know are dropped by the engine, record by record.
  Result<FinishedBacktest> finished = bt_.RunBatch(std::move(request), user_id);
  std::optional<std::string> res;
  if (finished.ok() && in) {
    res = TextOf(finished->result);
    logger_.Debug("DoBatch", {{"in", *in}, {"res", *res}});
  }
  return BatchRun{std::move(finished), std::move(in), std::move(res)};
}

// Runs without Save, so this call neither stores the result nor encodes it for an answer.
Result<FinishedBacktest> BacktestEngineServer::DoBatch(std::string_view user_id, const BacktestReq& request) {
  return RunBatch(user_id, request).finished;
}

Result<BacktestRes> BacktestEngineServer::Batch(std::string_view user_id, const BacktestReq& request) {
  // The explicit copy is a temporary and so selects the rvalue overload; passing `request` itself
  // would call this same function without end.
  return Batch(user_id, BacktestReq(request));
}

Result<BacktestRes> BacktestEngineServer::Batch(std::string_view user_id, BacktestReq&& request) {
  return Decoded(BatchEncoded(user_id, std::move(request)));
}

Result<EncodedRecord<BacktestRes>> BacktestEngineServer::BatchEncoded(std::string_view user_id, BacktestReq&& request) {
  BatchRun run = RunBatch(user_id, std::move(request));
  // Save consumes run.finished, but the two texts in `run` are separate strings and stay usable
  // for the log below.
  Result<EncodedRecord<BacktestRes>> answer = run.finished.ok()
                                                  ? Save(std::move(run.finished).value())
                                                  : Result<EncodedRecord<BacktestRes>>(run.finished.status());
  if (run.in) {
    // The call's own debug record, from the texts "DoBatch" has: its answer is the finished result.
    std::vector<LogField> fields;
    fields.emplace_back("in", std::move(*run.in));
    // If the run succeeds but Save fails, run.res is set while the answer is an error; the record
    // then holds "in" and "error" without "res", matching what the caller gets.
    if (answer.ok() && run.res) fields.emplace_back("res", std::move(*run.res));
    if (!answer.ok()) fields.emplace_back("error", answer.status().message());
    logger_.Log(LogLevel::kDebug, "Batch", fields);
  }
  return answer;
}

}  // namespace yv::backtest
