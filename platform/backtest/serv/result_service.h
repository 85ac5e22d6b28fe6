// BacktestDataServer: the backtest result service (backtest.api.BacktestService) apart from its gRPC wiring,
// over the result store: results computed elsewhere are stored (added, or replacing a strategy's results),
// stored results are counted, listed and read back with their orders, log lines and daily points, deleted
// and commented.
//
// Ownership: every call acts only for the owner of the strategy it names, through the strategy server's owner
// look-up. Storing under another user's strategy is refused as for an unknown strategy ("strategy ID not
// exist"); reads of another user's strategy or backtest answer nothing, deletes and comments of them change
// nothing (as for ids that do not exist). Where a request names both a strategy and a backtest, the backtest
// must belong to that strategy.
//
// Errors: the store's, as plain texts; AddBacktestData and SetBacktestData answer once the row is written
// and report a failed write. Thread-safe.
#ifndef YV_PLATFORM_BACKTEST_SERV_RESULT_SERVICE_H_
#define YV_PLATFORM_BACKTEST_SERV_RESULT_SERVICE_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "account.pb.h"
#include "backtest.service.pb.h"
#include "common.pb.h"
#include "performance.pb.h"
#include "platform/backtest/model/backtest_store.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/util/encoded_record.h"
#include "platform/core/util/status.h"

namespace yv::backtest {

class BacktestDataServer {
 public:
  // `store` and `strategies` must outlive the server.
  BacktestDataServer(DBModel& store, const api::OwnerLookup& strategies) : store_(store), strategies_(strategies) {}
  BacktestDataServer(const BacktestDataServer&) = delete;
  BacktestDataServer& operator=(const BacktestDataServer&) = delete;

  // Both need `result` and `result.request` (InvalidArgument otherwise; nothing is stored or deleted).
  Result<google::protobuf::Empty> AddBacktestData(std::string_view user_id,
                                                  const ::backtest::api::AddBacktestDataReq& request);
  Result<google::protobuf::Empty> SetBacktestData(std::string_view user_id,
                                                  const ::backtest::api::SetBacktestDataReq& request);
  Result<::backtest::api::GetResultCountsRsp> GetResultCounts(std::string_view user_id,
                                                              const ::backtest::api::GetResultCountsReq& request);
  Result<::backtest::api::GetResultsRsp> GetResults(std::string_view user_id,
                                                    const ::backtest::api::GetResultsReq& request);
  // The same answer already encoded, byte for byte, from the stored encodings of large results without
  // decoding them (the gRPC method's handler).
  Result<EncodedRecord<::backtest::api::GetResultsRsp>> GetEncodedResults(
      std::string_view user_id, const ::backtest::api::GetResultsReq& request);
  Result<core::api::Orders> GetOrders(std::string_view user_id, const ::backtest::api::GetOrdersReq& request);
  Result<core::api::Logs> GetLogs(std::string_view user_id, const ::backtest::api::GetLogsReq& request);
  Result<::performance::api::IndicatorDurations> GetIndicatorDurations(
      std::string_view user_id, const ::backtest::api::GetIndicatorDurationsReq& request);
  Result<google::protobuf::Empty> DelBacktests(std::string_view user_id,
                                               const ::backtest::api::DelBacktestsReq& request);
  Result<google::protobuf::Empty> SetComment(std::string_view user_id, const ::backtest::api::SetCommentReq& request);

 private:
  bool Owns(std::string_view user_id, const std::string& strategy_id) const;
  // The backtest's strategy when the caller owns it (and it is `strategy_id` when that is given); nullopt
  // when the backtest is unknown or not the caller's.
  Result<std::optional<std::string>> OwnBacktest(std::string_view user_id, const std::string& strategy_id,
                                                 const std::string& backtest_id);

  DBModel& store_;
  const api::OwnerLookup& strategies_;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_RESULT_SERVICE_H_
