// The order road of TradeGwServer: placement, cancels, cancel-all and close-all.
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "platform/core/api/reject_reason.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/base/order_sizing.h"
#include "platform/core/base/order_split.h"
#include "platform/core/base/time_uuid.h"
#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/trade_gw_server.h"

namespace yv::tradegw {

namespace {

constexpr int32_t kStatusPendingNew = 10;
constexpr int32_t kStatusRejected = 8;
constexpr int32_t kStatusCanceled = 5;
constexpr int32_t kReasonIllegalAccount = 4;
constexpr int32_t kReasonInternal = 999;
constexpr int32_t kReasonOrderFinal = 101;
constexpr int32_t kReasonUnknownOrder = 102;
constexpr int32_t kReasonBroker = 103;
constexpr int32_t kExecTypeCancelRejected = 19;
constexpr int32_t kStyleVolume = 1;
constexpr int32_t kEffectOpen = 1;
constexpr int32_t kEffectClose = 2;
constexpr int32_t kEffectCloseToday = 3;
constexpr int32_t kEffectCloseYesterday = 4;

constexpr std::string_view kPrefix = "[YVTERM] ";
constexpr std::string_view kNoAccount = "交易账户不存在";
constexpr std::string_view kQueueFull = "委托队列已满";

bool SplitsOnExchange(std::string_view symbol) { return symbol.starts_with("SHFE") || symbol.starts_with("INE"); }

// Groups by account id, keeping the request's order within each group and the groups in order of first
// appearance.
template <typename Record>
std::vector<std::pair<std::string, std::vector<Record>>> GroupByAccount(google::protobuf::RepeatedPtrField<Record>& records) {
  std::vector<std::pair<std::string, std::vector<Record>>> groups;
  for (Record& record : records) {
    auto it = std::find_if(groups.begin(), groups.end(),
                           [&](const auto& g) { return g.first == record.account_id(); });
    if (it == groups.end()) {
      groups.emplace_back(record.account_id(), std::vector<Record>());
      it = groups.end() - 1;
    }
    it->second.push_back(std::move(record));
  }
  return groups;
}

// DiscardUnknownFields without walking the fields, and without giving the order an (empty) unknown-field set
// of its own, which every later copy of the order would allocate again.
void DropUnknownFields(google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) reflection->MutableUnknownFields(&message)->Clear();
}

void DropUnknownFields(core::api::Order& order) {
  DropUnknownFields(static_cast<google::protobuf::Message&>(order));
  if (order.has_created_at()) DropUnknownFields(*order.mutable_created_at());
  if (order.has_updated_at()) DropUnknownFields(*order.mutable_updated_at());
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

}  // namespace

RpcResult<core::api::Orders> TradeGwServer::PlaceOrders(const CallContext& ctx, core::api::Orders req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  const std::string& user_id = (*profile)->user_id();

  const google::protobuf::Timestamp now = reports_.Now();
  for (core::api::Order& order : *req.mutable_data()) {
    DropUnknownFields(order);
    *order.mutable_created_at() = now;
    order.set_cl_ord_id(core::base::NewTimeUuid());
    order.set_status(kStatusPendingNew);
  }
  core::api::Orders answer;
  *answer.mutable_data() = req.data();
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  const std::string in_text = debug ? rpc::MaskedDebugText(req) : std::string();

  std::shared_ptr<const ChannelContext> channel_ctx;
  for (auto& [account_id, batch] : GroupByAccount(*req.mutable_data())) {
    AccountPtr account = accounts_.FindOwned(account_id, user_id);
    if (!account) {
      for (core::api::Order& order : batch) {
        order.set_status(kStatusRejected);
        order.set_ord_rej_reason(kReasonIllegalAccount);
        order.set_ord_rej_reason_detail(std::string(kPrefix) + std::string(kNoAccount));
        logger_.Warn("Got order message not existed in local accounts", {{"order", rpc::MaskedDebugText(order)}});
      }
      continue;
    }
    if (!channel_ctx) channel_ctx = std::make_shared<const ChannelContext>(ChannelContext::From(ctx));
    PlaceBatch(account, batch, channel_ctx);
  }
  if (debug) logger_.Debug("PlaceOrder", {{"in", in_text}, {"res", answer.data_size()}});
  return answer;
}

void TradeGwServer::PlaceBatch(const AccountPtr& account, std::vector<core::api::Order>& batch,
                               const std::shared_ptr<const ChannelContext>& ctx) {
  const uint64_t seq = ++batch_seq_;
  const auto start = std::chrono::steady_clock::now();
  const std::string account_name = account->base().AccountName();

  // What sizing and the split read of the account, copied under its lock in one hold.
  struct Held {
    std::optional<core::api::Position> position;
  };
  std::vector<Held> held(batch.size());
  std::optional<core::api::Cash> cash;
  {
    bool need_cash = false;
    for (const core::api::Order& order : batch) need_cash = need_cash || order.order_style() != kStyleVolume;
    std::shared_lock lock(account->lock());
    for (size_t i = 0; i < batch.size(); ++i) {
      core::api::Order& order = batch[i];
      order.set_account_name(account_name);
      if (order.position_side() == 0) {
        order.set_position_side(core::base::MapSide(order.side(), order.position_effect()));
      }
      const bool needs_position = order.order_style() != kStyleVolume ||
                                  (order.position_effect() == kEffectClose && SplitsOnExchange(order.symbol()));
      if (needs_position) {
        held[i].position = account->GetPositions().Get(core::base::PositionKey(order.symbol(), order.position_side()));
      }
    }
    if (need_cash) cash = account->GetCash().Get();
  }

  std::vector<core::api::Order> statuses;
  statuses.reserve(batch.size());
  CommandBatch forward;
  for (size_t i = 0; i < batch.size(); ++i) {
    core::api::Order& order = batch[i];
    const core::api::Position* position = held[i].position ? &*held[i].position : nullptr;
    if (order.order_style() != kStyleVolume || order.volume() <= 0) {
      const core::base::SizingOutcome sized = core::base::AdjustOrderWithStyleUtil(
          order, position, cash ? &*cash : nullptr, instruments_, last_ticks_);
      if (!sized.ok) {
        statuses.push_back(std::move(order));
        continue;
      }
      if (sized.nothing_to_trade) continue;
    }
    if (order.position_effect() == kEffectClose || order.position_effect() == kEffectCloseToday ||
        order.position_effect() == kEffectCloseYesterday) {
      auto instrument = instruments_ ? instruments_(order.symbol()) : nullptr;
      if (instrument && instrument->has_info() && instrument->info().trade_n() >= 1) {
        order.set_position_effect(kEffectCloseYesterday);
      }
    }
    std::vector<core::api::Order> parts = core::base::SplitOrderIfNecessary(std::move(order), position);
    for (core::api::Order& part : parts) {
      bool admitted = true;
      for (const api::PlaceOrderChecker& checker : place_checkers_) {
        if (!checker(part)) {
          part.set_ord_rej_reason_detail(std::string(kPrefix) + part.ord_rej_reason_detail());
          admitted = false;
          break;
        }
      }
      if (admitted) *forward->add_data() = part;
      statuses.push_back(std::move(part));
    }
  }
  reports_.OnOrderStatuses(account, std::move(statuses));
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  if (debug) {
    logger_.Debug("placeOrder准备orders",
                  {{"seq", seq}, {"useTime", Since(start)}, {"orderLength", forward->data_size()}});
  }
  if (forward->data_size() == 0) return;
  const auto handed = std::chrono::steady_clock::now();
  const int length = forward->data_size();
  HandOver(account, Command::Kind::kPlace, std::move(forward), ctx);
  if (debug) logger_.Debug("placeOrder调用柜台", {{"seq", seq}, {"useTime", Since(handed)}, {"orderLength", length}});
}

void TradeGwServer::HandOver(const AccountPtr& account, Command::Kind kind, CommandBatch batch,
                             std::shared_ptr<const ChannelContext> ctx) {
  Command command{.kind = kind, .channel = account->channel_ptr(), .batch = std::move(batch), .context = std::move(ctx)};
  if (hand_over_.Submit(account->lane(), account, command)) return;
  logger_.Warn("command queue of the account is full", {{"account id", account->id()}});
  if (kind == Command::Kind::kPlace) {
    RejectBatch(*command.batch, std::string(kQueueFull));
  } else {
    RefuseCancels(*command.batch, std::string(kQueueFull));
  }
}

void TradeGwServer::OnCommandOutcome(Command& command, const Status& result) {
  if (result.ok()) return;
  if (command.kind == Command::Kind::kPlace) {
    RejectBatch(*command.batch, result.message());
  } else {
    RefuseCancels(*command.batch, result.message());
  }
}

void TradeGwServer::RejectBatch(core::api::Orders& batch, const std::string& detail) {
  if (batch.data_size() == 0) return;
  std::vector<core::api::Order> rejected;
  rejected.reserve(batch.data_size());
  for (core::api::Order& order : *batch.mutable_data()) {
    order.set_status(kStatusRejected);
    order.set_ord_rej_reason(kReasonInternal);
    order.set_ord_rej_reason_detail(std::string(kPrefix) + detail);
    rejected.push_back(std::move(order));
  }
  AccountPtr account = accounts_.Find(rejected.front().account_id());
  if (!account) {
    for (core::api::Order& order : rejected) reports_.OnOrderStatus(std::move(order));
    return;
  }
  reports_.OnOrderStatuses(account, std::move(rejected));
}

void TradeGwServer::RefuseCancels(const core::api::Orders& batch, const std::string& detail) {
  for (const core::api::Order& order : batch.data()) {
    core::api::ExecRpt refusal = core::base::NewExecRptFromOrder(order);
    refusal.set_exec_type(kExecTypeCancelRejected);
    refusal.set_ord_rej_reason(kReasonBroker);
    refusal.set_ord_rej_reason_detail(detail);
    reports_.OnExecRpt(std::move(refusal));
  }
}

RpcResult<google::protobuf::Empty> TradeGwServer::CancelOrders(const CallContext& ctx, core::api::Orders req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  const std::string& user_id = (*profile)->user_id();
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  const std::string in_text = debug ? rpc::MaskedDebugText(req) : std::string();

  std::vector<std::pair<std::string, CommandBatch>> batches;
  for (core::api::Order& order : *req.mutable_data()) {
    order.DiscardUnknownFields();
    // Another user's account is left out as if it did not exist: nothing is changed or published.
    if (accounts_.Find(order.account_id()) && !accounts_.IsOwner(order.account_id(), user_id)) continue;
    bool admitted = true;
    core::api::Order to_forward;
    for (const api::CancelOrderChecker& checker : cancel_checkers_) {
      api::CancelCheck check = checker(order);
      if (!check.admit) {
        const int32_t reason = check.refusal.ord_rej_reason();
        reports_.OnExecRpt(std::move(check.refusal));
        if (reason == kReasonOrderFinal) {
          if (AccountPtr account = accounts_.Find(order.account_id())) {
            std::optional<core::api::Order> stored;
            {
              std::shared_lock lock(account->lock());
              stored = account->GetIntradayOrders().Get(order.cl_ord_id());
            }
            if (stored) reports_.PublishOrder(*stored);
          }
        } else if (reason == kReasonUnknownOrder) {
          order.set_status(kStatusCanceled);
          reports_.PublishOrder(order);
        }
        admitted = false;
        break;
      }
      to_forward = std::move(check.order);
    }
    if (!admitted) continue;
    auto it = std::find_if(batches.begin(), batches.end(),
                           [&](const auto& b) { return b.first == to_forward.account_id(); });
    if (it == batches.end()) {
      batches.emplace_back(to_forward.account_id(), CommandBatch());
      it = batches.end() - 1;
    }
    *it->second->add_data() = std::move(to_forward);
  }
  std::shared_ptr<const ChannelContext> channel_ctx;
  for (auto& [account_id, batch] : batches) {
    AccountPtr account = accounts_.Find(account_id);
    if (!account) continue;
    if (!channel_ctx) channel_ctx = std::make_shared<const ChannelContext>(ChannelContext::From(ctx));
    HandOver(account, Command::Kind::kCancel, std::move(batch), channel_ctx);
  }
  if (debug) logger_.Debug("CancelOrder", {{"in", in_text}});
  return google::protobuf::Empty();
}

RpcResult<google::protobuf::Empty> TradeGwServer::CancelAllOrders(const CallContext& ctx,
                                                                 const trade::api::CancelAllOrdersReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  for (const std::string& account_id : req.account_ids()) {
    AccountPtr account = accounts_.FindOwned(account_id, (*profile)->user_id());
    if (!account) continue;
    core::api::Orders orders;
    {
      std::shared_lock lock(account->lock());
      account->GetUnfinishedOrders().ForEach(
          [&orders](const std::string&, const core::api::Order& order) { *orders.add_data() = order; });
    }
    if (orders.data_size() > 0) (void)CancelOrders(ctx, std::move(orders));
  }
  if (logger_.Enabled(LogLevel::kDebug)) logger_.Debug("CancelAllOrders", {{"in", rpc::MaskedDebugText(req)}});
  return google::protobuf::Empty();
}

RpcResult<core::api::Orders> TradeGwServer::CloseAllPositions(const CallContext& ctx,
                                                              const trade::api::CloseAllPositionsReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::Orders orders;
  for (const std::string& account_id : req.account_ids()) {
    AccountPtr account = accounts_.FindOwned(account_id, (*profile)->user_id());
    if (!account) continue;
    std::vector<core::api::Position> positions;
    {
      std::shared_lock lock(account->lock());
      positions = account->GetPositions().Values();
    }
    for (const core::api::Position& position : positions) {
      const core::base::SymbolParts parts = core::base::SplitSymbol(position.symbol());
      if (!parts.ok) continue;
      core::api::Order base;
      base.set_cl_ord_id(core::base::NewTimeUuid());
      base.set_symbol(position.symbol());
      base.set_account_id(position.account_id());
      base.set_account_name(position.account_name());
      base.set_order_style(kStyleVolume);
      base.set_position_effect(kEffectClose);
      base.set_side(position.side() == 1 ? 2 : position.side() == 2 ? 1 : 0);
      base.set_order_type(2);
      base.set_price(0);
      base.set_volume(position.available());
      auto instrument = instruments_ ? instruments_(position.symbol()) : nullptr;
      if (instrument && instrument->has_info() && instrument->info().trade_n() > 0) {
        base.set_position_effect(kEffectCloseYesterday);
      }
      if (parts.exchange == "SHFE") {
        base.set_position_effect(kEffectCloseYesterday);
        base.set_volume(position.available() - position.available_today());
        core::api::Order today = base;
        today.set_cl_ord_id(core::base::NewTimeUuid());
        today.set_position_effect(kEffectCloseToday);
        today.set_volume(position.available_today());
        if (base.volume() > 0) *orders.add_data() = std::move(base);
        if (today.volume() > 0) *orders.add_data() = std::move(today);
        continue;
      }
      if (base.volume() > 0) *orders.add_data() = std::move(base);
    }
  }
  RpcResult<core::api::Orders> placed = orders.data_size() > 0 ? PlaceOrders(ctx, std::move(orders))
                                                                : RpcResult<core::api::Orders>(core::api::Orders());
  if (logger_.Enabled(LogLevel::kDebug)) {
    if (placed.ok()) {
      logger_.Debug("CloseAllPositions", {{"in", rpc::MaskedDebugText(req)}, {"res", placed->data_size()}});
    } else {
      logger_.Debug("CloseAllPositions", {{"in", rpc::MaskedDebugText(req)}, {"res", 0}, {"error", placed.status().message()}});
    }
  }
  return placed;
}

}  // namespace yv::tradegw
