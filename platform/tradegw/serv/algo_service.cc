/*
 * Takes batches of algorithmic orders, splits them by account and passes each account's part to
 * its channel. Placing stamps the orders, screens them, sends on those that pass and then puts the
 * answers back into the request's order through a map keyed by client id. Cancelling and pausing
 * share one loop that gathers the failures of separate accounts into a single error text, while a
 * query goes to one account. Each look-up of an account carries the caller's user id, so someone
 * else's account is treated like one that does not exist.
 */
#include "platform/tradegw/serv/algo_service.h"

#include <chrono>

#include "platform/core/api/enum_names.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/base/time_uuid.h"
#include "platform/tradegw/serv/algo_screening.h"
#include "platform/tradegw/serv/order_intake.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

namespace {

// Groups stand in the order their accounts first appear, and orders keep their sequence within a
// group: accounts a, b, a give a with the 1st and 3rd order, then b with the 2nd. Orders are
// copied, since the placing call still needs `req` to rebuild its answer.
std::vector<std::pair<std::string, core::api::AlgoOrders>> GroupAlgo(const core::api::AlgoOrders& req) {
  std::vector<std::pair<std::string, core::api::AlgoOrders>> groups;
  for (const core::api::AlgoOrder& order : req.data()) {
    auto it = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == order.account_id(); });
    if (it == groups.end()) {
      groups.emplace_back(order.account_id(), core::api::AlgoOrders());
      it = groups.end() - 1;
    }
    *it->second.add_data() = order;
  }
  return groups;
}

}  // namespace

Result<core::api::AlgoOrders> AlgoService::PlaceAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                           core::api::AlgoOrders req) {
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  const google::protobuf::Timestamp now = held_.reports().Now();
  for (core::api::AlgoOrder& order : *req.mutable_data()) {
    // Fields this build does not know are dropped here, so they reach neither the channel nor the
    // answer.
    order.DiscardUnknownFields();
    *order.mutable_created_at() = now;
    // Must happen before the grouping: the id is the key by which answers find their place again,
    // and orders without one would all share the empty key.
    if (order.cl_ord_id().empty()) order.set_cl_ord_id(core::base::NewTimeUuid());
    order.set_status(core::api::OrderStatus_PendingNew);
  }
  // Handled per account, answered in the request's order by client id.
  std::map<std::string, core::api::AlgoOrder> handled;
  for (auto& [account_id, batch] : GroupAlgo(req)) {
    AccountPtr account = held_.accounts().FindOwned(account_id, user_id);
    core::api::AlgoOrders answered =
        account ? PlaceBatch(call, account, std::move(batch)) : RefuseUnheld(std::move(batch));
    for (core::api::AlgoOrder& order : *answered.mutable_data()) {
      std::string id = order.cl_ord_id();
      handled[std::move(id)] = std::move(order);
    }
  }
  // PlaceBatch answers screened-out orders ahead of forwarded ones, so positions no longer match
  // the request and the client id has to. The entry is copied, not moved, because orders with the
  // same id read the same entry, the one handled last.
  for (core::api::AlgoOrder& order : *req.mutable_data()) {
    auto it = handled.find(order.cl_ord_id());
    if (it != handled.end()) order = it->second;
  }
  const Logger& logger = held_.logger();
  // Guarded because the masked text of the whole batch would otherwise be built before the logger
  // could drop it.
  if (logger.Enabled(LogLevel::kDebug)) {
    logger.Debug("PlaceAlgoOrders", {{"in", rpc::MaskedDebugText(req)}, {"res", req.data_size()}});
  }
  return req;
}

// Calls no channel and publishes nothing; the refusal travels back inside the orders, so the other
// accounts of the same call still go ahead.
core::api::AlgoOrders AlgoService::RefuseUnheld(core::api::AlgoOrders batch) const {
  for (core::api::AlgoOrder& order : *batch.mutable_data()) {
    order.set_status(core::api::OrderStatus_Rejected);
    order.set_ord_rej_reason(core::api::OrderRejectReason_IllegalAccountId);
    order.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + "交易账户不存在");
    held_.logger().Warn("算法单的accountid不在local accounts里", {{"order", rpc::MaskedDebugText(order)}});
  }
  return batch;
}

core::api::AlgoOrders AlgoService::PlaceBatch(const ChannelContext& call, const AccountPtr& account,
                                              core::api::AlgoOrders batch) {
  const Logger& logger = held_.logger();
  ReportHandlers& reports = held_.reports();
  // Pairs the two timing lines of one batch in the log, where batches of concurrent calls may
  // interleave.
  const uint64_t seq = ++batch_seq_;
  const auto start = std::chrono::steady_clock::now();
  const std::string account_name = account->base().AccountName();
  // What the channel is given; the orders screened out are answered from `answered`.
  core::api::AlgoOrders forward;
  core::api::AlgoOrders answered;
  // Orders are moved out of `batch` here, so the code after the loop works from `forward` and
  // `answered` alone.
  for (core::api::AlgoOrder& order : *batch.mutable_data()) {
    order.set_account_name(account_name);
    ScreenedAlgoOrder screened =
        ScreenAlgoOrder(std::move(order), account->channel().MaxOrderVolume(), held_.instruments());
    switch (screened.verdict) {
      case AlgoVerdict::kForward:
        *forward.add_data() = std::move(screened.order);
        // Skips the statement after the switch, which would add the moved-out order to `answered`
        // too. Forwarded orders join it after the channel call, when their status is settled.
        continue;
      case AlgoVerdict::kRefused:
        // Neither published nor forwarded: answered only.
        logger.Warn("algorithmic order refused before the order road",
                    {{"order", rpc::MaskedDebugText(screened.order)}});
        break;
      case AlgoVerdict::kRejected:
        logger.Warn("算法单只支持 OrderStyle_Volume 一种类型",
                    {{"OrderStyle", core::api::EnumValueName<core::api::OrderStyle>(screened.order.order_style())}});
        reports.OnAlgoOrderStatus(screened.order);
        break;
    }
    *answered.add_data() = std::move(screened.order);
  }
  logger.Info(
      "placeAlgoOrder准备orders",
      {{"seq", seq}, {"useTime", std::chrono::steady_clock::now() - start}, {"orderLength", forward.data_size()}});
  // No channel call is made when the screening stopped the whole batch.
  if (forward.data_size() > 0) {
    const auto called = std::chrono::steady_clock::now();
    auto result = account->channel().PlaceAlgoOrders(call, forward);
    if (!result.ok()) {
      // A failed call counts against each order it was given: all are rejected with the channel's
      // message behind the prefix, and published. After a success nothing is published here and
      // the orders are answered as forwarded.
      for (core::api::AlgoOrder& order : *forward.mutable_data()) {
        order.set_status(core::api::OrderStatus_Rejected);
        order.set_ord_rej_reason(core::api::OrderRejectReason_Internal);
        order.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + result.status().message());
        reports.OnAlgoOrderStatus(order);
      }
    }
    logger.Info(
        "placeAlgoOrder调用柜台",
        {{"seq", seq}, {"useTime", std::chrono::steady_clock::now() - called}, {"orderLength", forward.data_size()}});
  }
  // Has to follow the rejection above, or the answer would miss a failed call.
  for (core::api::AlgoOrder& order : *forward.mutable_data()) *answered.add_data() = std::move(order);
  return answered;
}

Result<google::protobuf::Empty> AlgoService::CancelAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                              core::api::AlgoOrders req) {
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  const google::protobuf::Timestamp now = held_.reports().Now();
  for (core::api::AlgoOrder& order : *req.mutable_data()) {
    // Fills in a missing time but keeps a given one, unlike placing, which overwrites it.
    if (!order.has_created_at()) *order.mutable_created_at() = now;
  }
  return ToChannels(user_id, call, req, &TradingChannel::CancelAlgoOrders, "CancelAlgoOrders");
}

Result<google::protobuf::Empty> AlgoService::PauseAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                             const core::api::AlgoOrders& req) {
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  return ToChannels(user_id, call, req, &TradingChannel::PauseAlgoOrders, "PauseAlgoOrders");
}

// One failing account does not stop the others, so an error answer may still mean that some
// channels took the command. If a is not held and b's channel fails to pause, the text has the
// line "accountId=a 交易帐号不存在" and then "accountId=b 调用柜台PauseAlgoOrders出错".
Result<google::protobuf::Empty> AlgoService::ToChannels(std::string_view user_id, const ChannelContext& call,
                                                        const core::api::AlgoOrders& req, ChannelCommand command,
                                                        std::string_view name) {
  const Logger& logger = held_.logger();
  const std::string failed = "调用柜台" + std::string(name) + "出错";
  std::string errors;
  for (auto& [account_id, batch] : GroupAlgo(req)) {
    AccountPtr account = held_.accounts().FindOwned(account_id, user_id);
    if (!account) {
      logger.Warn("交易帐号不存在", {{"AccountId", account_id}});
      errors += "accountId=" + account_id + " 交易帐号不存在\n";
      continue;
    }
    if (auto result = (account->channel().*command)(call, batch); !result.ok()) {
      // The channel's own error goes to the log; the caller's line holds just the fixed text.
      logger.Warn(failed, {{"in", rpc::MaskedDebugText(req)}, ErrorField(result.status())});
      errors += "accountId=" + account_id + " " + failed + "\n";
    }
  }
  if (!errors.empty()) return Status::Internal(errors);
  return google::protobuf::Empty();
}

// Needs neither grouping nor a size check, as the request names a single account.
Result<core::api::AlgoOrders> AlgoService::GetAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                         const trade::api::GetAlgoOrdersReq& req) {
  const Logger& logger = held_.logger();
  AccountPtr account = held_.accounts().FindOwned(req.account_id(), user_id);
  if (!account) {
    logger.Warn("交易帐号不存在", {{"AccountId", req.account_id()}});
    return Status::Internal("交易帐号不存在");
  }
  auto result = account->channel().GetAlgoOrders(call, req);
  if (!result.ok()) {
    logger.Warn("调用柜台GetAlgoOrders出错", {ErrorField(result.status())});
    return PlainError(result.status());
  }
  return std::move(result).value();
}

}  // namespace yv::tradegw
