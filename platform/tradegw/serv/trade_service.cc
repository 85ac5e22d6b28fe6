/*
 * Routes the trade calls of a user to the parts that do the work. Login and Logout look the
 * account up by id and user and answer for a missing one themselves, while order calls go to road_
 * and reads to queries_. A missing account is an ok result holding a failed answer, whereas a
 * failed login or logout call becomes an error status passed through PlainError. The intraday and
 * unfinished reads are rewritten as the general request, so they share one query path with
 * GetOrders and GetExecrpts.
 */
#include "platform/tradegw/serv/trade_service.h"

#include <utility>

#include "platform/core/auth/debug_text.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

Result<trade::api::LoginRsp> TradeService::Login(std::string_view user_id, const ChannelContext& call,
                                                 trade::api::LoginReq req) {
  const Logger& logger = held_.logger();
  // Taken before the login because req is moved into LoginAccount and can no longer be relied on
  // when the debug line is written. The text is therefore built even when debug logging is off.
  const std::string in_text = rpc::MaskedDebugText(req);
  AccountPtr account = held_.accounts().FindOwned(req.account_id(), user_id);
  Result<trade::api::LoginRsp> rsp =
      account ? held_.LoginAccount(call, account, std::move(req))
              : Result<trade::api::LoginRsp>(FailedAnswer<trade::api::LoginRsp>(req.account_id(), "account not exist"));
  // Logs the status as it came, before PlainError is applied for the caller. A failed result has
  // no value to read, so an empty LoginRsp stands in for "res".
  if (logger.Enabled(LogLevel::kDebug)) {
    if (rsp.ok()) {
      logger.Debug("Login", {{"in", in_text}, {"res", MaskedLoginRsp(*rsp)}});
    } else {
      logger.Debug("Login",
                   {{"in", in_text}, {"res", MaskedLoginRsp(trade::api::LoginRsp())}, ErrorField(rsp.status())});
    }
  }
  if (!rsp.ok()) return PlainError(rsp.status());
  return rsp;
}

// Goes straight to the account's channel, where Login goes through held_. The request is only
// read, so its log text can wait until debug logging is known to be on.
Result<trade::api::LogoutRsp> TradeService::Logout(std::string_view user_id, const ChannelContext& call,
                                                   const trade::api::LogoutReq& req) {
  const Logger& logger = held_.logger();
  AccountPtr account = held_.accounts().FindOwned(req.account_id(), user_id);
  // Stays ok unless the channel call fails, so it alone decides between answer and error below. A
  // missing account leaves it ok and fills rsp instead; a channel failure leaves rsp empty, and
  // that empty answer is what gets logged.
  Status error;
  trade::api::LogoutRsp rsp;
  if (account) {
    auto answer = account->channel().Logout(call, req);
    if (answer.ok()) {
      rsp = std::move(*answer);
    } else {
      error = answer.status();
    }
  } else {
    rsp = FailedAnswer<trade::api::LogoutRsp>(req.account_id(), "account not exist");
  }
  if (logger.Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      logger.Debug("Logout", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(rsp)}});
    } else {
      logger.Debug("Logout",
                   {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(rsp)}, ErrorField(error)});
    }
  }
  if (!error.ok()) return PlainError(error);
  return rsp;
}

Result<core::api::Orders> TradeService::PlaceOrders(std::string_view user_id, ChannelContext call,
                                                    core::api::Orders req) {
  // Checked before anything is handed over, so a call with too many orders is refused as a whole
  // and none of them reaches the road.
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  // The context and the orders are taken by value and moved on, which leaves the road with its own
  // copies rather than references into the caller's.
  return road_.Place(user_id, std::move(call), std::move(req));
}

// Once the size check passes, the answer is Empty whatever becomes of the individual orders:
// success means that they were handed to the road, not that they were cancelled.
Result<google::protobuf::Empty> TradeService::CancelOrders(std::string_view user_id, ChannelContext call,
                                                           core::api::Orders req) {
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  road_.Cancel(user_id, std::move(call), std::move(req));
  return google::protobuf::Empty();
}

// As in CancelOrders, the empty answer carries no outcome for the single orders. There is no size
// check here.
Result<google::protobuf::Empty> TradeService::CancelAllOrders(std::string_view user_id, ChannelContext call,
                                                              const trade::api::CancelAllOrdersReq& req) {
  road_.CancelAll(user_id, std::move(call), req);
  return google::protobuf::Empty();
}

Result<core::api::Orders> TradeService::CloseAllPositions(std::string_view user_id, ChannelContext call,
                                                          const trade::api::CloseAllPositionsReq& req) {
  // Built by the road, not carried by the call: no cap on their number.
  return road_.CloseAll(user_id, std::move(call), req);
}

// The reads take no ChannelContext, unlike the order calls, so queries_ works from the user id and
// the request alone.
Result<core::api::Cashes> TradeService::GetCash(std::string_view user_id, const trade::api::GetCashReq& req) const {
  return queries_.GetCash(user_id, req);
}

Result<core::api::Positions> TradeService::GetPositions(std::string_view user_id,
                                                        const trade::api::GetPositionsReq& req) const {
  return queries_.GetPositions(user_id, req);
}

// Uses the same flag and label as GetIntradayOrders, so equal filter, account, order id and
// property fields lead to the same query.
Result<core::api::Orders> TradeService::GetOrders(std::string_view user_id, const trade::api::GetOrdersReq& req) const {
  return queries_.GetOrders(user_id, req, /*unfinished=*/false, "GetIntradayOrders");
}

// The two request types are distinct messages, so the fields are copied one by one; a field added
// to the intraday request has no effect until it is copied here too. Nothing is added to narrow
// the query to the day.
Result<core::api::Orders> TradeService::GetIntradayOrders(std::string_view user_id,
                                                          const trade::api::GetIntradayOrdersReq& req) const {
  trade::api::GetOrdersReq orders;
  *orders.mutable_filter() = req.filter();
  orders.set_account_id(req.account_id());
  orders.set_account_name(req.account_name());
  *orders.mutable_cl_ord_ids() = req.cl_ord_ids();
  *orders.mutable_properties() = req.properties();
  return queries_.GetOrders(user_id, orders, /*unfinished=*/false, "GetIntradayOrders");
}

// The unfinished flag is what sets this query apart from the other order reads. The list of client
// order ids is left empty in the request built here.
Result<core::api::Orders> TradeService::GetUnfinishedOrders(std::string_view user_id,
                                                            const trade::api::GetUnfinishedOrdersReq& req) const {
  trade::api::GetOrdersReq orders;
  *orders.mutable_filter() = req.filter();
  orders.set_account_id(req.account_id());
  orders.set_account_name(req.account_name());
  *orders.mutable_properties() = req.properties();
  return queries_.GetOrders(user_id, orders, /*unfinished=*/true, "GetUnfinishedOrders");
}

Result<core::api::ExecRpts> TradeService::GetExecrpts(std::string_view user_id,
                                                      const trade::api::GetExecrptsReq& req) const {
  return queries_.GetExecrpts(user_id, req);
}

// Carries the execution type across along with the filter, account fields and properties.
// GetExecrpts receives no flag or label, so it cannot tell this call from a general one with the
// same fields.
Result<core::api::ExecRpts> TradeService::GetIntradayExecrpts(std::string_view user_id,
                                                              const trade::api::GetIntradayExecrptsReq& req) const {
  trade::api::GetExecrptsReq reports;
  *reports.mutable_filter() = req.filter();
  reports.set_account_id(req.account_id());
  reports.set_account_name(req.account_name());
  reports.set_exec_type(req.exec_type());
  *reports.mutable_properties() = req.properties();
  return queries_.GetExecrpts(user_id, reports);
}

Result<core::api::AccountStatus> TradeService::GetAccountStatus(std::string_view user_id,
                                                                const trade::api::GetAccountStatusReq& req) const {
  return queries_.GetAccountStatus(user_id, req);
}

}  // namespace yv::tradegw
