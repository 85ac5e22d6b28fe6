// The account queries of TradeGwServer: answered from the gateway's own live tables, as copies made under
// the account lock held shared; an unknown or foreign account gets an empty list.
#include <algorithm>
#include <mutex>
#include <shared_mutex>

#include "platform/core/auth/debug_text.h"
#include "platform/tradegw/serv/trade_gw_server.h"

namespace yv::tradegw {

namespace {

// The records of `map`, newest created_at first (equal times by key), at most `limit` of them when
// limit > 0. Call with the account lock held shared: every writer of the map holds it exclusively. Only the
// chosen records are visited and copied.
template <typename Map, typename Record>
void NewestFirst(const Map& map, int32_t limit, google::protobuf::RepeatedPtrField<Record>& out) {
  size_t most = limit > 0 ? static_cast<size_t>(limit) : 0;  // 0: all
  out.Reserve(static_cast<int>(most == 0 ? map.Size() : std::min(most, map.Size())));
  map.NewestFirst(most, [&out](const std::string&, const Record& record) { *out.Add() = record; });
}

template <typename Req>
void DebugCount(const Logger& log, std::string_view name, const Req& req, int count) {
  if (log.Enabled(LogLevel::kDebug)) log.Debug(name, {{"in", rpc::MaskedDebugText(req)}, {"res", count}});
}

}  // namespace

RpcResult<core::api::Cashes> TradeGwServer::GetCash(const CallContext& ctx, const trade::api::GetCashReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::Cashes answer;
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    std::shared_lock lock(account->lock());
    *answer.add_data() = account->GetCash().Get();
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("GetCash", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
  }
  return answer;
}

RpcResult<core::api::Positions> TradeGwServer::GetPositions(const CallContext& ctx,
                                                            const trade::api::GetPositionsReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::Positions answer;
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    std::shared_lock lock(account->lock());
    account->GetPositions().ForEach(
        [&answer](const std::string&, const core::api::Position& position) { *answer.add_data() = position; });
  }
  DebugCount(logger_, "GetPositions", req, answer.data_size());
  return answer;
}

RpcResult<core::api::Orders> TradeGwServer::GetIntradayOrders(const CallContext& ctx,
                                                              const trade::api::GetIntradayOrdersReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::Orders answer;
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    std::shared_lock lock(account->lock());
    NewestFirst(account->GetIntradayOrders(), req.filter().limit(), *answer.mutable_data());
  }
  DebugCount(logger_, "GetIntradayOrders", req, answer.data_size());
  return answer;
}

RpcResult<core::api::Orders> TradeGwServer::GetOrders(const CallContext& ctx, const trade::api::GetOrdersReq& req) const {
  trade::api::GetIntradayOrdersReq intraday;
  *intraday.mutable_filter() = req.filter();
  intraday.set_account_id(req.account_id());
  *intraday.mutable_cl_ord_ids() = req.cl_ord_ids();
  *intraday.mutable_properties() = req.properties();
  return GetIntradayOrders(ctx, intraday);
}

RpcResult<core::api::Orders> TradeGwServer::GetUnfinishedOrders(const CallContext& ctx,
                                                                const trade::api::GetUnfinishedOrdersReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::Orders answer;
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    std::shared_lock lock(account->lock());
    NewestFirst(account->GetUnfinishedOrders(), req.filter().limit(), *answer.mutable_data());
  }
  DebugCount(logger_, "GetUnfinishedOrders", req, answer.data_size());
  return answer;
}

RpcResult<core::api::ExecRpts> TradeGwServer::GetIntradayExecrpts(const CallContext& ctx,
                                                                  const trade::api::GetIntradayExecrptsReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::ExecRpts answer;
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    std::shared_lock lock(account->lock());
    NewestFirst(account->GetIntradayExecRpts(), req.filter().limit(), *answer.mutable_data());
  }
  DebugCount(logger_, "GetIntradayExecrpts", req, answer.data_size());
  return answer;
}

RpcResult<core::api::ExecRpts> TradeGwServer::GetExecrpts(const CallContext& ctx,
                                                          const trade::api::GetExecrptsReq& req) const {
  trade::api::GetIntradayExecrptsReq intraday;
  *intraday.mutable_filter() = req.filter();
  intraday.set_account_id(req.account_id());
  intraday.set_exec_type(req.exec_type());
  *intraday.mutable_properties() = req.properties();
  return GetIntradayExecrpts(ctx, intraday);
}

RpcResult<core::api::AccountStatus> TradeGwServer::GetAccountStatus(const CallContext& ctx,
                                                                    const trade::api::GetAccountStatusReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::AccountStatus answer;
  answer.set_account_id(req.account_id());
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    *answer.mutable_status() = account->channel().GetChannelStatus();
  } else {
    answer.mutable_status()->set_state(5);
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("GetAccountStatus", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
  }
  return answer;
}

}  // namespace yv::tradegw
