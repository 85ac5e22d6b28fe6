/*
 * Takes placements and cancels from a user's request to the channel of each account, and turns
 * refusals into answers and published reports. Place and CloseAll meet in PlaceIn, which groups
 * orders by account and gives each group to PlaceBatch; Cancel and CancelAll meet in CancelFor.
 * PlaceBatch works under the account's admission mutex, so concurrent placements see each other's
 * admitted orders, and publishes statuses before handing over. Both roads end in HandOver, and
 * failures return through OnCommandOutcome. The checker lists are read without a lock, so checkers
 * belong registered before the first request.
 */
#include "platform/tradegw/serv/order_road.h"

#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include <google/protobuf/message.h>
#include <google/protobuf/unknown_field_set.h>

#include "platform/core/api/exchanges.h"
#include "platform/core/api/reject_reason.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/base/order_sizing.h"
#include "platform/core/base/order_split.h"
#include "platform/core/base/time_uuid.h"
#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/order_intake.h"
#include "platform/tradegw/serv/position_closes.h"

namespace yv::tradegw {

namespace {

// "The trading account does not exist". Also used for an account being deleted, so the client sees
// the same answer in both cases.
constexpr std::string_view kNoAccount = "交易账户不存在";
// "The order queue is full".
constexpr std::string_view kQueueFull = "委托队列已满";

// These two exchanges tell closing today's position from closing an older one, so a plain close
// there needs the position before it can be split.
bool SplitsOnExchange(std::string_view symbol) { return symbol.starts_with("SHFE") || symbol.starts_with("INE"); }

// DiscardUnknownFields without walking the fields, and without giving the order an (empty) unknown-field set
// of its own, which every later copy of the order would allocate again.
void DropUnknownFields(google::protobuf::Message& message) {
  const google::protobuf::Reflection* reflection = message.GetReflection();
  if (!reflection->GetUnknownFields(message).empty()) reflection->MutableUnknownFields(&message)->Clear();
}

// The generic overload clears only a message's own set, so the two timestamps are handled one by
// one. The cast selects that overload; without it this function would call itself.
void DropUnknownFields(core::api::Order& order) {
  DropUnknownFields(static_cast<google::protobuf::Message&>(order));
  if (order.has_created_at()) DropUnknownFields(*order.mutable_created_at());
  if (order.has_updated_at()) DropUnknownFields(*order.mutable_updated_at());
}

std::chrono::nanoseconds Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::steady_clock::now() - start;
}

}  // namespace

// Keeps references into `held`, which must outlive this object, and gives the hand-over a callback
// that uses them.
OrderRoad::OrderRoad(HeldAccounts& held, CommandHandOver::Settings hand_over)
    : held_(held),
      accounts_(held.accounts()),
      reports_(held.reports()),
      logger_(held.logger()),
      hand_over_(hand_over, [this](Command& command, const Status& result) { OnCommandOutcome(command, result); }) {
  // The built-in checks are added first and so run before any registered one; a refusal ends the
  // run.
  place_checkers_.push_back([this](core::api::Order& order) { return ValidateOrder(order); });
  cancel_checkers_.push_back([this](const core::api::Order& order) { return ValidateCancelOrder(order); });
}

// Stops the hand-over while the members its callback uses still exist.
OrderRoad::~OrderRoad() { Stop(); }

void OrderRoad::Stop() { hand_over_.Stop(); }

void OrderRoad::RegisterPlaceOrderChecker(api::PlaceOrderChecker checker) {
  place_checkers_.push_back(std::move(checker));
}

void OrderRoad::RegisterCancelOrderChecker(api::CancelOrderChecker checker) {
  cancel_checkers_.push_back(std::move(checker));
}

// Writes the refusal into the order without the gateway's prefix, which PlaceBatch puts in front
// of any checker's text.
bool OrderRoad::ValidateOrder(core::api::Order& order) const {
  const core::base::SymbolParts parts = core::base::SplitSymbol(order.symbol());
  if (core::api::IsValidExchange(parts.exchange)) return true;
  order.set_ord_rej_reason_detail("委托的exchange字段填写不正确, exchange=" + std::string(parts.exchange));
  order.set_status(core::api::OrderStatus_Rejected);
  order.set_ord_rej_reason(core::api::OrderRejectReason_IllegalSymbol);
  return false;
}

// Admits a cancel only for a stored order that is not final. What it returns for forwarding is the
// stored order, not the caller's, so the channel gets the gateway's own data whatever else the
// request held. Ownership is not looked at here; CancelFor does that beforehand.
api::CancelCheck OrderRoad::ValidateCancelOrder(const core::api::Order& order) const {
  api::CancelCheck check;
  AccountPtr account = accounts_.Find(order.account_id());
  if (!account) {
    check.admit = false;
    check.refusal = core::base::NewExecRptFromOrder(order);
    check.refusal.set_exec_type(core::api::ExecType_CancelRejected);
    check.refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_UnknownOrder);
    check.refusal.set_ord_rej_reason_detail("account not existed");
    return check;
  }
  std::optional<core::api::Order> stored;
  {
    std::shared_lock lock(account->lock());
    // Copied under the shared lock and judged after its release, so a report arriving meanwhile
    // can still change the order.
    stored = account->GetIntradayOrders().Get(order.cl_ord_id());
  }
  if (!stored) {
    check.admit = false;
    check.refusal = core::base::NewExecRptFromOrder(order);
    check.refusal.set_exec_type(core::api::ExecType_CancelRejected);
    check.refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_UnknownOrder);
    check.refusal.set_ord_rej_reason_detail(
        std::string(core::api::OrderRejectReasonText(core::api::CancelOrderRejectReason_UnknownOrder)));
    return check;
  }
  if (IsFinalOrderStatus(stored->status())) {
    check.admit = false;
    // Built from the stored order, so the refusal carries its real final state instead of what the
    // caller sent.
    check.refusal = core::base::NewExecRptFromOrder(*stored);
    check.refusal.set_exec_type(core::api::ExecType_CancelRejected);
    check.refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_OrderFinalized);
    check.refusal.set_ord_rej_reason_detail(
        std::string(core::api::OrderRejectReasonText(core::api::CancelOrderRejectReason_OrderFinalized)));
    check.order = std::move(*stored);
    return check;
  }
  check.order = std::move(*stored);
  return check;
}

core::api::Orders OrderRoad::Place(std::string_view user_id, ChannelContext call, core::api::Orders req) {
  // No section is held yet; PlaceBatch locks each account's itself.
  return PlaceIn(user_id, std::move(call), std::move(req), nullptr);
}

// Stamps and checks every order, then places the accepted ones account by account. The answer has
// one entry per order in request order, whatever the grouping. `held` is set when the caller
// already owns the admission section of one account.
core::api::Orders OrderRoad::PlaceIn(std::string_view user_id, ChannelContext call, core::api::Orders req,
                                     Admitting* held) {
  // The request's orders by account, in order of first appearance; each group lists the indexes of its
  // orders that passed the intake checks.
  struct Group {
    std::string account_id;
    AccountPtr account;
    std::vector<int> index;
  };
  std::vector<Group> groups;
  // Taken once, so all orders of a request carry the same creation time.
  const google::protobuf::Timestamp now = reports_.Now();
  for (int i = 0; i < req.data_size(); ++i) {
    core::api::Order& order = *req.mutable_data(i);
    DropUnknownFields(order);
    *order.mutable_created_at() = now;
    // Replaces whatever id the client sent: ids are given out here.
    order.set_cl_ord_id(core::base::NewTimeUuid());
    order.set_status(core::api::OrderStatus_PendingNew);
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Group& g) { return g.account_id == order.account_id(); });
    if (group == groups.end()) {
      // The account is looked up once per group. The held one is used as it is, since CloseAll has
      // already resolved it for this user.
      AccountPtr account = held != nullptr && held->account->id() == order.account_id()
                               ? held->account
                               : accounts_.FindOwned(order.account_id(), user_id);
      groups.push_back(Group{order.account_id(), std::move(account), {}});
      group = groups.end() - 1;
    }
    // A refused order keeps its refusal in `req` and is left out of the group's index, so it shows
    // in the answer but goes no further.
    if (!group->account) {
      order.set_status(core::api::OrderStatus_Rejected);
      order.set_ord_rej_reason(core::api::OrderRejectReason_IllegalAccountId);
      order.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + std::string(kNoAccount));
      logger_.Warn("Got order message not existed in local accounts", {{"order", rpc::MaskedDebugText(order)}});
      continue;
    }
    // Only these types have a price that must fit the tick; for others 0 stands for an unknown
    // tick and skips that check.
    const bool priced =
        order.order_type() == core::api::OrderType_Limit || order.order_type() == core::api::OrderType_Stop;
    if (auto refused = CheckOrderIntake(order, group->account->channel().MaxOrderVolume(),
                                        priced ? held_.PriceTick(order.symbol()) : 0)) {
      ApplyRefusal(*refused, order);
      logger_.Warn("order refused before the order road", {{"order", rpc::MaskedDebugText(order)}});
      continue;
    }
    group->index.push_back(i);
  }
  // The answer: every order as stamped, refused ones with their refusal; the road writes later refusals in.
  core::api::Orders answer;
  *answer.mutable_data() = req.data();
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  const std::string in_text = debug ? rpc::MaskedDebugText(req) : std::string();

  std::shared_ptr<const ChannelContext> channel_ctx;
  for (Group& group : groups) {
    if (group.index.empty()) continue;
    std::vector<core::api::Order> batch;
    batch.reserve(group.index.size());
    // The orders can be moved out because the answer was copied from `req` before this loop.
    for (int i : group.index) batch.push_back(std::move(*req.mutable_data(i)));
    // `call` is moved at the first group that needs it; later groups share the same context.
    if (!channel_ctx) channel_ctx = std::make_shared<const ChannelContext>(std::move(call));
    // The held section is passed on, because locking the same std::mutex again on this thread
    // would deadlock. Otherwise the lock is only prepared here and taken in PlaceBatch.
    std::unique_lock<std::mutex> section =
        held != nullptr && group.account == held->account
            ? std::move(held->section)
            : std::unique_lock<std::mutex>(group.account->admission(), std::defer_lock);
    // Refusals name positions within the batch, and the group's index maps them back: with index
    // {0, 3}, a refusal of order 1 goes to entry 3 of the answer.
    for (BatchRefusal& refusal : PlaceBatch(group.account, std::move(section), std::move(batch), channel_ctx)) {
      core::api::Order& answered = *answer.mutable_data(group.index[refusal.order]);
      answered.set_status(refusal.status);
      answered.set_ord_rej_reason(refusal.reason);
      answered.set_ord_rej_reason_detail(std::move(refusal.detail));
    }
  }
  if (debug) logger_.Debug("PlaceOrder", {{"in", in_text}, {"res", answer.data_size()}});
  return answer;
}

// Sizes, splits and checks one account's orders and forwards what is admitted. The section is held
// from the first look at the account until the last part is admitted, so two placements cannot
// both count on the same position or cash. Returned are only the refusals the answer must show;
// everything else is published.
std::vector<OrderRoad::BatchRefusal> OrderRoad::PlaceBatch(const AccountPtr& account,
                                                           std::unique_lock<std::mutex> section,
                                                           std::vector<core::api::Order> batch,
                                                           const std::shared_ptr<const ChannelContext>& ctx) {
  if (!section.owns_lock()) section.lock();
  // Read under the section.
  if (account->closed_locked()) {
    // Its delete has begun: the account takes no order any more, as one that does not exist.
    std::vector<BatchRefusal> refusals;
    for (size_t i = 0; i < batch.size(); ++i) {
      refusals.push_back(BatchRefusal{.order = i,
                                      .status = core::api::OrderStatus_Rejected,
                                      .reason = core::api::OrderRejectReason_IllegalAccountId,
                                      .detail = std::string(kRefusalPrefix) + std::string(kNoAccount)});
    }
    logger_.Warn("orders of an account being deleted are refused",
                 {{"account id", account->id()}, {"orders", static_cast<int64_t>(batch.size())}});
    return refusals;
  }
  // Ties the debug lines of one batch together.
  const uint64_t seq = ++batch_seq_;
  const auto start = std::chrono::steady_clock::now();
  const std::string account_name = account->base().AccountName();
  const int64_t max_volume = account->channel().MaxOrderVolume();
  // A refusal of the order at `i` (its first part) answered as it is published.
  std::vector<BatchRefusal> refusals;
  // Copies the refusal, so it must run before the order or part is moved into the statuses.
  const auto answer_refusal = [&refusals](size_t i, const core::api::Order& refused) {
    refusals.push_back(BatchRefusal{.order = i,
                                    .status = refused.status(),
                                    .reason = refused.ord_rej_reason(),
                                    .detail = refused.ord_rej_reason_detail()});
  };

  // What sizing and the split read of the account, copied under its lock in one hold.
  struct Held {
    std::optional<core::api::Position> position;
  };
  // One slot per order, at the same index; it stays empty when no position is needed or none is
  // found.
  std::vector<Held> held(batch.size());
  std::optional<core::api::Cash> cash;
  {
    bool need_cash = false;
    // Cash matters only to orders that are sized, so it is copied only if the batch has one.
    for (const core::api::Order& order : batch)
      need_cash = need_cash || order.order_style() != core::api::OrderStyle_Volume;
    std::shared_lock lock(account->lock());
    for (size_t i = 0; i < batch.size(); ++i) {
      core::api::Order& order = batch[i];
      order.set_account_name(account_name);
      // Filled in before the lookup below, because the side is part of the position's key.
      if (order.position_side() == 0) {
        order.set_position_side(core::base::MapSide(order.side(), order.position_effect()));
      }
      // Two uses need the position: sizing, and splitting a plain close on the exchanges that
      // separate today's position from older ones.
      const bool needs_position =
          order.order_style() != core::api::OrderStyle_Volume ||
          (order.position_effect() == core::api::PositionEffect_Close && SplitsOnExchange(order.symbol()));
      if (needs_position) {
        held[i].position = account->GetPositions().Get(core::base::PositionKey(order.symbol(), order.position_side()));
      }
    }
    if (need_cash) cash = account->GetCash().Get();
  }

  std::vector<core::api::Order> statuses;
  statuses.reserve(batch.size());
  CommandBatch forward;
  // Example: order 0 split into two parts and order 1 left whole give {0, -1, 1}.
  std::vector<int> forward_from;  // per forwarded part: the batch index of its order, -1 for a later part
  for (size_t i = 0; i < batch.size(); ++i) {
    core::api::Order& order = batch[i];
    const core::api::Position* position = held[i].position ? &*held[i].position : nullptr;
    if (order.order_style() != core::api::OrderStyle_Volume) {
      const core::base::SizingOutcome sized = core::base::AdjustOrderWithStyleUtil(
          order, position, cash ? &*cash : nullptr, held_.instruments(), held_.last_ticks());
      // A volume beyond the channel's limit is marked rejected on the order itself, so the test
      // below treats it like a failed sizing.
      if (sized.ok && !sized.nothing_to_trade) {
        if (auto refused = CheckSizedVolume(order.volume(), max_volume)) ApplyRefusal(*refused, order);
      }
      if (!sized.ok || order.status() == core::api::OrderStatus_Rejected) {
        answer_refusal(i, order);
        statuses.push_back(std::move(order));
        continue;
      }
      // Sized to nothing: no status is published and nothing is forwarded, and the answer keeps
      // the order as it was stamped.
      if (sized.nothing_to_trade) continue;
    }
    if (order.position_effect() == core::api::PositionEffect_Close ||
        order.position_effect() == core::api::PositionEffect_CloseToday ||
        order.position_effect() == core::api::PositionEffect_CloseYesterday) {
      // Both the lookup function and its result may be empty; the effect is then left as it came.
      auto instrument = held_.instruments() ? held_.instruments()(order.symbol()) : nullptr;
      if (instrument && instrument->has_info() && instrument->info().trade_n() >= 1) {
        // Applies to any kind of close, and before the split, which therefore sees the changed
        // effect.
        order.set_position_effect(core::api::PositionEffect_CloseYesterday);
      }
    }
    // The order is moved away here; only its parts are used afterwards.
    std::vector<core::api::Order> parts = core::base::SplitOrderIfNecessary(std::move(order), position);
    for (size_t p = 0; p < parts.size(); ++p) {
      core::api::Order& part = parts[p];
      bool admitted = true;
      // A checker gets the part itself and may change it. The first refusal stops the run, so
      // later checkers do not see a refused part.
      for (const api::PlaceOrderChecker& checker : place_checkers_) {
        if (!checker(part)) {
          part.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + part.ord_rej_reason_detail());
          admitted = false;
          break;
        }
      }
      if (admitted) {
        // On its way from now on: the next part's checks count it.
        account->GetWorkingOrders().Admit(part);
        *forward.add_data() = part;
        // Grows in step with `forward`, one entry per admitted part.
        forward_from.push_back(p == 0 ? static_cast<int>(i) : -1);
      } else if (p == 0) {
        // The answer has one entry per order and the first part speaks for it; a later part's
        // refusal is only published.
        answer_refusal(i, part);
      }
      // Admitted and refused parts alike are published. The forwarded copy was made above, so the
      // part can be moved.
      statuses.push_back(std::move(part));
    }
  }
  // Released before publishing and the hand-over, so neither holds up the account's next
  // placement.
  section.unlock();
  // Comes before the hand-over, so the orders are known before the channel can report on them.
  reports_.OnOrderStatuses(account, std::move(statuses));
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  if (debug) {
    logger_.Debug("placeOrder准备orders",
                  {{"seq", seq}, {"useTime", Since(start)}, {"orderLength", forward.data_size()}});
  }
  // Everything was refused or sized to nothing, so there is no command to send.
  if (forward.data_size() == 0) return refusals;
  const auto handed = std::chrono::steady_clock::now();
  // Read now because the batch is moved into HandOver.
  const int length = forward.data_size();
  // A channel that refused the batch on this thread (or a full queue): the orders are answered rejected
  // as they are published.
  if (std::optional<std::string> refused = HandOver(account, Command::Kind::kPlace, std::move(forward), ctx)) {
    // Carries the same status, reason and detail as RejectBatch publishes; the two must stay in
    // step or the answer and the reports would disagree.
    core::api::Order rejected;
    rejected.set_status(core::api::OrderStatus_Rejected);
    rejected.set_ord_rej_reason(core::api::OrderRejectReason_Internal);
    rejected.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + *refused);
    for (int from : forward_from) {
      if (from >= 0) answer_refusal(static_cast<size_t>(from), rejected);
    }
  }
  if (debug) logger_.Debug("placeOrder调用柜台", {{"seq", seq}, {"useTime", Since(handed)}, {"orderLength", length}});
  return refusals;
}

// Queues a command on the account's lane. The result is empty when the command was taken and did
// not fail on this thread; a failure that comes later arrives through OnCommandOutcome. Otherwise
// it is the refusal's text, which placements put into the answer and cancels ignore.
std::optional<std::string> OrderRoad::HandOver(const AccountPtr& account, Command::Kind kind, CommandBatch batch,
                                               std::shared_ptr<const ChannelContext> ctx) {
  Command command{.kind = kind, .channel = account->channel_ptr(), .batch = std::move(batch), .context = std::move(ctx)};
  if (CommandHandOver::Handed handed = hand_over_.Submit(account->lane(), account, command); handed.accepted) {
    if (handed.inline_result.ok()) return std::nullopt;
    // Nothing is published on this path, unlike the full-queue one below.
    return handed.inline_result.message();
  }
  logger_.Warn("command queue of the account is full", {{"account id", account->id()}});
  // The command was not taken, so its batch is still here and can be refused.
  if (kind == Command::Kind::kPlace) {
    RejectBatch(command.batch, std::string(kQueueFull));
  } else {
    RefuseCancels(command.batch, std::string(kQueueFull));
  }
  return std::string(kQueueFull);
}

// The callback given to hand_over_: a failed placement becomes rejected orders, a failed cancel
// becomes refusals that leave the orders' status alone.
void OrderRoad::OnCommandOutcome(Command& command, const Status& result) {
  if (result.ok()) return;
  if (command.kind == Command::Kind::kPlace) {
    RejectBatch(command.batch, result.message());
  } else {
    RefuseCancels(command.batch, result.message());
  }
}

// Uses up the batch, as its orders are moved out. All of them must belong to one account, since
// the first one decides where the whole list is published; PlaceBatch builds its batches that way.
void OrderRoad::RejectBatch(core::api::Orders& batch, const std::string& detail) {
  // An empty batch would leave front() below without an element.
  if (batch.data_size() == 0) return;
  std::vector<core::api::Order> rejected;
  rejected.reserve(batch.data_size());
  for (core::api::Order& order : *batch.mutable_data()) {
    order.set_status(core::api::OrderStatus_Rejected);
    order.set_ord_rej_reason(core::api::OrderRejectReason_Internal);
    order.set_ord_rej_reason_detail(std::string(kRefusalPrefix) + detail);
    rejected.push_back(std::move(order));
  }
  AccountPtr account = accounts_.Find(rejected.front().account_id());
  // The account may have gone since the batch was queued; the orders are then reported one by one,
  // without it.
  if (!account) {
    for (core::api::Order& order : rejected) reports_.OnOrderStatus(std::move(order));
    return;
  }
  reports_.OnOrderStatuses(account, std::move(rejected));
}

// Reports a refused cancel per order and does not touch the orders, which may still be working at
// the channel.
void OrderRoad::RefuseCancels(const core::api::Orders& batch, const std::string& detail) {
  for (const core::api::Order& order : batch.data()) {
    core::api::ExecRpt refusal = core::base::NewExecRptFromOrder(order);
    refusal.set_exec_type(core::api::ExecType_CancelRejected);
    refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_BrokerOption);
    refusal.set_ord_rej_reason_detail(detail);
    reports_.OnExecRpt(std::move(refusal));
  }
}

void OrderRoad::Cancel(std::string_view user_id, ChannelContext call, core::api::Orders req) {
  CancelFor(user_id, std::make_shared<const ChannelContext>(std::move(call)), std::move(req));
}

// Runs the checkers on each order, collects the admitted ones per account and hands over one batch
// for each. The context comes as a shared pointer, so all batches, and all accounts of CancelAll,
// use the same one.
void OrderRoad::CancelFor(std::string_view user_id, const std::shared_ptr<const ChannelContext>& call,
                          core::api::Orders req) {
  const bool debug = logger_.Enabled(LogLevel::kDebug);
  const std::string in_text = debug ? rpc::MaskedDebugText(req) : std::string();

  std::vector<std::pair<std::string, CommandBatch>> batches;
  for (core::api::Order& order : *req.mutable_data()) {
    order.DiscardUnknownFields();
    // Another user's account is left out as if it did not exist: nothing is changed or published.
    if (accounts_.Find(order.account_id()) && !accounts_.IsOwner(order.account_id(), user_id)) continue;
    // An order whose account is not found at all does get this far; ValidateCancelOrder refuses it
    // with a report.
    bool admitted = true;
    core::api::Order to_forward;
    for (const api::CancelOrderChecker& checker : cancel_checkers_) {
      api::CancelCheck check = checker(order);
      if (!check.admit) {
        // Read before the refusal is moved away.
        const int32_t reason = check.refusal.ord_rej_reason();
        reports_.OnExecRpt(std::move(check.refusal));
        // For a finished order the current record is published too, read again because it may have
        // changed since the check.
        if (reason == core::api::CancelOrderRejectReason_OrderFinalized) {
          if (AccountPtr account = accounts_.Find(order.account_id())) {
            std::optional<core::api::Order> stored;
            {
              std::shared_lock lock(account->lock());
              stored = account->GetIntradayOrders().Get(order.cl_ord_id());
            }
            if (stored) reports_.PublishOrder(*stored);
          }
        }
        // An unknown order is published only as the refusal: no order that never existed is announced.
        admitted = false;
        break;
      }
      // The order from the last checker is the one forwarded, so a registered checker that admits
      // must fill in check.order as the built-in one does.
      to_forward = std::move(check.order);
    }
    if (!admitted) continue;
    // A linear search keeps the batches in the order in which their accounts first appear.
    auto it = std::find_if(batches.begin(), batches.end(),
                           [&](const auto& b) { return b.first == to_forward.account_id(); });
    if (it == batches.end()) {
      batches.emplace_back(to_forward.account_id(), CommandBatch());
      it = batches.end() - 1;
    }
    *it->second.add_data() = std::move(to_forward);
  }
  for (auto& [account_id, batch] : batches) {
    // Looked up again, since the account may have been removed after the checks; its cancels are
    // then dropped.
    AccountPtr account = accounts_.Find(account_id);
    if (!account) continue;
    (void)HandOver(account, Command::Kind::kCancel, std::move(batch), call);
  }
  if (debug) logger_.Debug("CancelOrder", {{"in", in_text}});
}

// Cancels each listed account's unfinished orders through CancelFor, so the same checks apply.
// Accounts not found for this user are passed over.
void OrderRoad::CancelAll(std::string_view user_id, ChannelContext call, const trade::api::CancelAllOrdersReq& req) {
  const auto shared = std::make_shared<const ChannelContext>(std::move(call));
  for (const std::string& account_id : req.account_ids()) {
    AccountPtr account = accounts_.FindOwned(account_id, user_id);
    if (!account) continue;
    core::api::Orders orders;
    {
      // The orders are copied and the lock is released before CancelFor, which locks the account
      // itself.
      std::shared_lock lock(account->lock());
      account->GetUnfinishedOrders().ForEach(
          [&orders](const std::string&, const core::api::Order& order) { *orders.add_data() = order; });
    }
    if (orders.data_size() > 0) CancelFor(user_id, shared, std::move(orders));
  }
  if (logger_.Enabled(LogLevel::kDebug)) logger_.Debug("CancelAllOrders", {{"in", rpc::MaskedDebugText(req)}});
}

// Closes the positions of each listed account, one placement per account, and joins the answers.
// Accounts not found for this user add nothing. PlaceIn consumes the context it is given, so each
// account gets a copy. Locks are taken in the same order as in PlaceBatch: the admission section
// first, then the account's lock.
core::api::Orders OrderRoad::CloseAll(std::string_view user_id, ChannelContext call,
                                      const trade::api::CloseAllPositionsReq& req) {
  core::api::Orders answer;
  for (const std::string& account_id : req.account_ids()) {
    AccountPtr account = accounts_.FindOwned(account_id, user_id);
    if (!account) continue;
    // Built and admitted in one hold of the section: what another close-all admitted meanwhile is covered.
    Admitting held{.account = account, .section = std::unique_lock<std::mutex>(account->admission())};
    // Leaving the iteration releases the section, here and where there is nothing to close.
    if (account->closed_locked()) continue;
    // Each position with the working closes of it, read in one hold of the account.
    std::vector<std::pair<core::api::Position, core::base::WorkingCloses>> positions;
    {
      std::shared_lock lock(account->lock());
      for (core::api::Position& position : account->GetPositions().Values()) {
        // Built before the position is moved into the list on the next line.
        const std::string key = core::base::PositionKey(position.symbol(), position.side());
        positions.emplace_back(std::move(position), account->GetWorkingOrders().Closing(key));
      }
    }
    core::api::Orders orders;
    for (const auto& [position, covered] : positions) {
      auto instrument = held_.instruments() ? held_.instruments()(position.symbol()) : nullptr;
      // 0 when the instrument is unknown or has no info.
      const int32_t trade_n = instrument && instrument->has_info() ? instrument->info().trade_n() : 0;
      for (core::api::Order& order : PositionCloses(position, covered, trade_n)) *orders.add_data() = std::move(order);
    }
    if (orders.data_size() == 0) continue;
    // Built here, not carried by the call: no cap on their number.
    core::api::Orders placed = PlaceIn(user_id, call, std::move(orders), &held);
    // Refused orders are included, so the caller sees each close that was attempted.
    for (core::api::Order& order : *placed.mutable_data()) *answer.add_data() = std::move(order);
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    logger_.Debug("CloseAllPositions", {{"in", rpc::MaskedDebugText(req)}, {"res", answer.data_size()}});
  }
  return answer;
}

}  // namespace yv::tradegw
