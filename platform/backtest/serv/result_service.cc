/*
 * Answers the backtest result calls by checking ownership and then handing the work to the store.
 * Calls keyed by a strategy id test it with Owns; those keyed by a backtest id go through
 * OwnBacktest, which first asks the store which strategy the backtest belongs to. The two storing
 * calls first turn the request into a row with RowOf, and answer NotFound when the caller does not
 * own the strategy. The other calls then give an empty answer, while a failure in the store is
 * passed on as its status.
 */
#include "platform/backtest/serv/result_service.h"

#include <utility>
#include <vector>

#include "platform/backtest/serv/engine_serv.h"

namespace yv::backtest {
namespace {

using google::protobuf::Empty;

// A template because the add and set requests are separate types that share the accessors used
// here.
template <typename Req>
Result<StoredBacktest> RowOf(const Req& request) {
  // The callers read the strategy id from result().request(). An absent sub-message would read as
  // a default one with an empty id, so it is refused here as a bad argument before the ownership
  // check.
  if (!request.has_result() || !request.result().has_request()) {
    return Status::InvalidArgument("a backtest result with its request is required");
  }
  StoredBacktest row =
      StoredBacktest::FromLists(request.result(), request.orders(), request.logs(), request.indicator_durations());
  // Works down through the sub-messages of `result` too; the row's orders, logs and daily points
  // are not touched by this call.
  row.result.DiscardUnknownFields();
  return row;
}

}  // namespace

// An unknown strategy and one of another user both give false, so callers cannot tell the two
// apart, nor can their answers.
bool BacktestDataServer::Owns(std::string_view user_id, const std::string& strategy_id) const {
  const std::optional<std::string> owner = strategies_.UserOf(strategy_id);
  return owner && *owner == user_id;
}

// Has three outcomes that callers must test in order: an error status when the look-up failed,
// nullopt when the backtest is not the caller's to use, and otherwise the strategy id.
Result<std::optional<std::string>> BacktestDataServer::OwnBacktest(std::string_view user_id,
                                                                   const std::string& strategy_id,
                                                                   const std::string& backtest_id) {
  Result<std::optional<std::string>> strategy = store_.StrategyOf(backtest_id);
  if (!strategy.ok()) return strategy.status();
  // The value test must come first, as `**strategy` goes through the Result and then the optional,
  // which is empty for an unknown backtest.
  if (!strategy->has_value() || !Owns(user_id, **strategy)) return std::optional<std::string>();
  // An empty strategy_id sets no condition. If the backtest belongs to "A" and the request names
  // "B", the answer is nullopt even when the caller owns both.
  if (!strategy_id.empty() && strategy_id != **strategy) return std::optional<std::string>();
  return strategy;
}

Result<Empty> BacktestDataServer::AddBacktestData(std::string_view user_id,
                                                  const ::backtest::api::AddBacktestDataReq& request) {
  // Comes before the ownership check, so a request without its result gets InvalidArgument, not
  // NotFound.
  Result<StoredBacktest> row = RowOf(request);
  if (!row.ok()) return row.status();
  if (!Owns(user_id, request.result().request().strategy_id())) {
    return Status::NotFound(std::string(kUnknownStrategyText));
  }
  // The row is moved into the store and must not be used after this line.
  if (Status s = store_.WriteBacktest(std::move(row).value()); !s.ok()) return s;
  return Empty();
}

Result<Empty> BacktestDataServer::SetBacktestData(std::string_view user_id,
                                                  const ::backtest::api::SetBacktestDataReq& request) {
  Result<StoredBacktest> row = RowOf(request);
  if (!row.ok()) return row.status();
  if (!Owns(user_id, request.result().request().strategy_id())) {
    return Status::NotFound(std::string(kUnknownStrategyText));
  }
  // The same checks as in AddBacktestData lead here to a replacement; nothing reaches the store
  // until both have passed.
  if (Status s = store_.ReplaceBacktest(std::move(row).value()); !s.ok()) return s;
  return Empty();
}

Result<::backtest::api::GetResultCountsRsp> BacktestDataServer::GetResultCounts(
    std::string_view user_id, const ::backtest::api::GetResultCountsReq& request) {
  ::backtest::api::GetResultCountsRsp rsp;
  std::vector<std::string> own;
  for (const std::string& id : request.strategy_ids()) {
    // Ids of other users are dropped without an error: for "A" (own) and "B" (another's) the store
    // is asked about "A" alone.
    if (Owns(user_id, id)) own.push_back(id);
  }
  if (own.empty()) return rsp;  // also an empty list: the empty id belongs to nobody
  Result<std::map<std::string, int32_t>> counts = store_.GetResultCounts(own);
  if (!counts.ok()) return counts.status();
  // An id for which the store returns no count gets no entry here, not a 0.
  for (const auto& [id, n] : *counts) (*rsp.mutable_data())[id] = n;
  return rsp;
}

Result<::backtest::api::GetResultsRsp> BacktestDataServer::GetResults(std::string_view user_id,
                                                                      const ::backtest::api::GetResultsReq& request) {
  ::backtest::api::GetResultsRsp rsp;
  if (!Owns(user_id, request.strategy_id())) return rsp;
  Result<std::vector<::backtest::api::BacktestRes>> results =
      store_.GetResults(request.strategy_id(), request.backtest_id());
  if (!results.ok()) return results.status();
  // `auto&` is not const, so the records are moved into the response, not copied.
  for (auto& r : *results) *rsp.add_data() = std::move(r);
  return rsp;
}

Result<EncodedRecord<::backtest::api::GetResultsRsp>> BacktestDataServer::GetEncodedResults(
    std::string_view user_id, const ::backtest::api::GetResultsReq& request) {
  if (!Owns(user_id, request.strategy_id())) {
    // A protobuf message with no fields set encodes to no bytes, so the empty string is the same
    // answer as the empty response of GetResults.
    return EncodedRecord<::backtest::api::GetResultsRsp>{std::make_shared<const std::string>()};
  }
  Result<std::string> results = store_.GetEncodedResults(request.strategy_id(), request.backtest_id());
  if (!results.ok()) return results.status();
  // The encoded text is moved into the shared string, which spares a copy of what may be a large
  // answer.
  return EncodedRecord<::backtest::api::GetResultsRsp>{std::make_shared<const std::string>(std::move(results).value())};
}

Result<core::api::Orders> BacktestDataServer::GetOrders(std::string_view user_id,
                                                        const ::backtest::api::GetOrdersReq& request) {
  core::api::Orders rsp;
  Result<std::optional<std::string>> own = OwnBacktest(user_id, request.strategy_id(), request.backtest_id());
  if (!own.ok()) return own.status();
  if (!own->has_value()) return rsp;
  // The store is asked by backtest id alone, so the OwnBacktest check above is what ties these
  // orders to the caller and to the strategy named.
  Result<std::vector<core::api::Order>> orders = store_.GetOrders(request.backtest_id());
  if (!orders.ok()) return orders.status();
  for (auto& o : *orders) *rsp.add_data() = std::move(o);
  return rsp;
}

Result<core::api::Logs> BacktestDataServer::GetLogs(std::string_view user_id,
                                                    const ::backtest::api::GetLogsReq& request) {
  core::api::Logs rsp;
  // As in GetOrders, this must come before the read, since GetLogs on the store gets no user or
  // strategy.
  Result<std::optional<std::string>> own = OwnBacktest(user_id, request.strategy_id(), request.backtest_id());
  if (!own.ok()) return own.status();
  if (!own->has_value()) return rsp;
  Result<std::vector<core::api::Log>> logs = store_.GetLogs(request.backtest_id());
  if (!logs.ok()) return logs.status();
  for (auto& l : *logs) *rsp.add_data() = std::move(l);
  return rsp;
}

Result<::performance::api::IndicatorDurations> BacktestDataServer::GetIndicatorDurations(
    std::string_view user_id, const ::backtest::api::GetIndicatorDurationsReq& request) {
  ::performance::api::IndicatorDurations rsp;
  Result<std::optional<std::string>> own = OwnBacktest(user_id, request.strategy_id(), request.backtest_id());
  if (!own.ok()) return own.status();
  // A backtest that is not the caller's gives the same empty list as one that has no points.
  if (!own->has_value()) return rsp;
  Result<std::vector<::performance::api::IndicatorDuration>> points =
      store_.GetIndicatorDurations(request.backtest_id());
  if (!points.ok()) return points.status();
  for (auto& p : *points) *rsp.add_data() = std::move(p);
  return rsp;
}

Result<Empty> BacktestDataServer::DelBacktests(std::string_view user_id,
                                               const ::backtest::api::DelBacktestsReq& request) {
  // Ownership is tested for the strategy, not for each backtest id; the strategy id goes to the
  // store along with the ids.
  if (!Owns(user_id, request.strategy_id())) return Empty();
  const std::vector<std::string> ids(request.backtest_ids().begin(), request.backtest_ids().end());
  Result<int64_t> deleted = store_.DelBacktests(request.strategy_id(), ids);
  // The number deleted is not reported, so the caller gets the same answer whether or not the ids
  // matched anything.
  if (!deleted.ok()) return deleted.status();
  return Empty();
}

Result<Empty> BacktestDataServer::SetComment(std::string_view user_id, const ::backtest::api::SetCommentReq& request) {
  Result<std::optional<std::string>> own = OwnBacktest(user_id, request.strategy_id(), request.backtest_id());
  if (!own.ok()) return own.status();
  // Answers success although nothing was written, so the caller cannot learn from it whether the
  // backtest exists.
  if (!own->has_value()) return Empty();
  if (Status s = store_.SetComment(request.backtest_id(), request.comment()); !s.ok()) return s;
  return Empty();
}

}  // namespace yv::backtest
