#include "platform/tradegw/serv/algo_service.h"

#include <chrono>

#include "platform/core/api/enum_names.h"
#include "platform/core/api/reject_reason.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/base/time_uuid.h"
#include "platform/tradegw/serv/order_intake.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

namespace {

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
  const Logger& logger = held_.logger();
  ReportHandlers& reports = held_.reports();
  const google::protobuf::Timestamp now = reports.Now();
  for (core::api::AlgoOrder& order : *req.mutable_data()) {
    order.DiscardUnknownFields();
    *order.mutable_created_at() = now;
    if (order.cl_ord_id().empty()) order.set_cl_ord_id(core::base::NewTimeUuid());
    order.set_status(core::api::OrderStatus_PendingNew);
  }
  // Handled per account, answered in the request's order by client id.
  std::map<std::string, core::api::AlgoOrder> handled;
  for (auto& [account_id, batch] : GroupAlgo(req)) {
    AccountPtr account = held_.accounts().FindOwned(account_id, user_id);
    if (!account) {
      for (core::api::AlgoOrder& order : *batch.mutable_data()) {
        order.set_status(core::api::OrderStatus_Rejected);
        order.set_ord_rej_reason(core::api::OrderRejectReason_IllegalAccountId);
        order.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + "交易账户不存在");
        logger.Warn("算法单的accountid不在local accounts里", {{"order", rpc::MaskedDebugText(order)}});
        handled[order.cl_ord_id()] = order;
      }
      continue;
    }
    const uint64_t seq = ++batch_seq_;
    const auto start = std::chrono::steady_clock::now();
    const std::string account_name = account->base().AccountName();
    core::api::AlgoOrders forward;
    for (core::api::AlgoOrder& order : *batch.mutable_data()) {
      order.set_account_name(account_name);
      const bool priced = order.order_type() == 1 || order.order_type() == 3;
      if (auto refused = CheckOrderIntake(order, account->channel().MaxOrderVolume(),
                                          priced ? held_.PriceTick(order.symbol()) : 0)) {
        // Neither published nor forwarded: answered only.
        ApplyRefusal(*refused, order);
        logger.Warn("algorithmic order refused before the order road", {{"order", rpc::MaskedDebugText(order)}});
        handled[order.cl_ord_id()] = order;
        continue;
      }
      if (order.order_style() != 1) {
        logger.Warn("算法单只支持 OrderStyle_Volume 一种类型",
                    {{"OrderStyle", core::api::EnumValueName<core::api::OrderStyle>(order.order_style())}});
        order.set_status(core::api::OrderStatus_Rejected);
        order.set_ord_rej_reason(core::api::OrderRejectReason_OrderStyleNotSupported);
        order.set_ord_rej_reason_detail(
            std::string(kRefusalPrefix) +
            std::string(core::api::OrderRejectReasonText(core::api::OrderRejectReason_OrderStyleNotSupported)));
        reports.OnAlgoOrderStatus(order);
        handled[order.cl_ord_id()] = order;
        continue;
      }
      const int32_t effect = order.position_effect();
      if (effect == 2 || effect == 3 || effect == 4) {
        auto instrument = held_.instruments() ? held_.instruments()(order.symbol()) : nullptr;
        if (instrument && instrument->has_info() && instrument->info().trade_n() >= 1)
          order.set_position_effect(core::api::PositionEffect_CloseYesterday);
      }
      *forward.add_data() = order;
    }
    logger.Info(
        "placeAlgoOrder准备orders",
        {{"seq", seq}, {"useTime", std::chrono::steady_clock::now() - start}, {"orderLength", forward.data_size()}});
    if (forward.data_size() > 0) {
      const auto called = std::chrono::steady_clock::now();
      auto result = account->channel().PlaceAlgoOrders(call, forward);
      if (!result.ok()) {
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
    for (const core::api::AlgoOrder& order : forward.data()) handled[order.cl_ord_id()] = order;
  }
  for (core::api::AlgoOrder& order : *req.mutable_data()) {
    auto it = handled.find(order.cl_ord_id());
    if (it != handled.end()) order = it->second;
  }
  if (logger.Enabled(LogLevel::kDebug)) {
    logger.Debug("PlaceAlgoOrders", {{"in", rpc::MaskedDebugText(req)}, {"res", req.data_size()}});
  }
  return req;
}

Result<google::protobuf::Empty> AlgoService::CancelAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                              core::api::AlgoOrders req) {
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  const google::protobuf::Timestamp now = held_.reports().Now();
  for (core::api::AlgoOrder& order : *req.mutable_data()) {
    if (!order.has_created_at()) *order.mutable_created_at() = now;
  }
  return ToChannels(user_id, call, req, &TradingChannel::CancelAlgoOrders, "CancelAlgoOrders");
}

Result<google::protobuf::Empty> AlgoService::PauseAlgoOrders(std::string_view user_id, const ChannelContext& call,
                                                             const core::api::AlgoOrders& req) {
  if (Status s = held_.CheckCallSize(req.data_size()); !s.ok()) return s;
  return ToChannels(user_id, call, req, &TradingChannel::PauseAlgoOrders, "PauseAlgoOrders");
}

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
      logger.Warn(failed, {{"in", rpc::MaskedDebugText(req)}, ErrorField(result.status())});
      errors += "accountId=" + account_id + " " + failed + "\n";
    }
  }
  if (!errors.empty()) return Status::Internal(errors);
  return google::protobuf::Empty();
}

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
