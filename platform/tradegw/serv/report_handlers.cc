/*
 * Applies order, execution, cash and position reports to the state of the account they name and
 * passes the resulting records to an event sink. A handler for these finds the account, takes its
 * report lock, changes the tables under the account lock while collecting records in an Outbox,
 * then drops the account lock and publishes. The report lock is still held at that point, so
 * events leave in the order in which the state changed. Orders in the Outbox go to the journal, if
 * one is set, before the sink sees them. Algorithmic orders and account statuses touch no tables
 * and go directly to the sink.
 */
#include "platform/tradegw/serv/report_handlers.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include <google/protobuf/util/time_util.h>

#include "platform/core/auth/debug_text.h"
#include "platform/core/base/trade_util.h"

namespace yv::tradegw {

namespace {

// Fills in only the times that are absent, so a time already set by the sender or by an earlier
// step survives.
template <typename Record>
void StampCreatedUpdated(Record& record, const google::protobuf::Timestamp& now) {
  if (!record.has_created_at()) *record.mutable_created_at() = now;
  if (!record.has_updated_at()) *record.mutable_updated_at() = now;
}

}  // namespace

// Splits a nanosecond count into seconds and a remainder: 1,500,000,000 ns becomes 1 s and
// 500,000,000 ns. Timestamp counts from the Unix epoch, so the time point has to do the same.
google::protobuf::Timestamp ToTimestamp(TimePoint t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  return google::protobuf::util::TimeUtil::NanosecondsToTimestamp(ns);
}

ReportHandlers::ReportHandlers(GatewayAccounts& accounts, PositionUpdater& updater,
                               core::base::InstrumentLookup instruments, const Clock& clock, events::EventSink& events,
                               Logger logger)
    : accounts_(accounts),
      updater_(updater),
      instruments_(std::move(instruments)),
      clock_(clock),
      events_(events),
      logger_(std::move(logger)) {}

// The lambdas capture this, so the handlers must outlive whoever holds the callbacks. Positions
// and execution reports are routed to the Channel variants, which do more than OnPosition and
// OnExecRpt: they consult the instrument, drop repeated positions and can move a position by a
// trade.
ChannelCallbacks ReportHandlers::ChannelCallbacksFor() {
  ChannelCallbacks callbacks;
  callbacks.cash = [this](core::api::Cash cash) { OnCash(std::move(cash)); };
  callbacks.position = [this](core::api::Position position) { ChannelPosition(std::move(position)); };
  callbacks.exec_rpt = [this](core::api::ExecRpt report) { ChannelExecRpt(std::move(report)); };
  callbacks.order_status = [this](core::api::Order order) { OnOrderStatus(std::move(order)); };
  callbacks.algo_order_status = [this](core::api::AlgoOrder order) { OnAlgoOrderStatus(std::move(order)); };
  callbacks.account_status = [this](core::api::AccountStatus status) { OnAccountStatus(std::move(status)); };
  return callbacks;
}

// The returned pointer is borrowed from holder, so the caller must keep holder alive for as long
// as it uses the pointer. The result is null when no lookup was supplied or the lookup finds
// nothing.
const data::api::Instrument* ReportHandlers::InstrumentOf(std::string_view symbol,
                                                          std::shared_ptr<const data::api::Instrument>& holder) const {
  if (!instruments_) return nullptr;
  holder = instruments_(symbol);
  return holder.get();
}

// Picks the orders out of the Outbox, in either of the two forms they can take there, and hands
// them over in a single Append, so a batch costs one call. Other records are ignored. The pointers
// are borrowed from out, which must stay unchanged until Append returns.
void ReportHandlers::Journal(const Outbox& out) const {
  OrderJournal* journal = journal_.load(std::memory_order_acquire);
  if (journal == nullptr) return;
  // Kept per thread to reuse its capacity. After a call it still holds pointers into an Outbox
  // that is gone, so it has to be cleared before it is filled again.
  thread_local std::vector<const core::api::Order*> records;
  records.clear();
  for (const Event& event : out) {
    if (const auto* shared = std::get_if<std::shared_ptr<const core::api::Order>>(&event)) {
      records.push_back(shared->get());
    } else if (const auto* order = std::get_if<core::api::Order>(&event)) {
      records.push_back(order);
    }
  }
  if (records.empty()) return;
  const Status appended = journal->Append(records);
  if (!appended.ok()) {
    // The exchange lets only the first failure log, even with several threads failing at once,
    // until a success resets the flag. Three failures followed by a success give one error line
    // and one info line. On the success path the plain load comes first, to spare the usual case
    // an atomic write.
    if (!journal_failing_.exchange(true)) {
      logger_.Error("order journal: records not written; a restart may lose orders", {ErrorField(appended)});
    }
  } else if (journal_failing_.load(std::memory_order_relaxed) && journal_failing_.exchange(false)) {
    logger_.Info("order journal: written again", {{"path", journal->path()}});
  }
}

// Call this with the report lock held and the account lock released. A failed journal write is
// logged but does not hold back the events.
void ReportHandlers::Publish(const Outbox& out) const {
  Journal(out);
  events::EventSink* sink = &events_;
  for (const Event& event : out) {
    std::visit(
        [sink](const auto& record) {
          using R = std::decay_t<decltype(record)>;
          if constexpr (std::is_same_v<R, core::api::Order>) {
            sink->OnOrderStatusCallback(record);
          } else if constexpr (std::is_same_v<R, std::shared_ptr<const core::api::Order>>) {
            sink->OnOrderStatusCallback(*record);
          } else if constexpr (std::is_same_v<R, core::api::ExecRpt>) {
            sink->OnExecRptCallback(record);
          } else if constexpr (std::is_same_v<R, core::api::Position>) {
            sink->OnPositionCallback(record);
          } else {
            // Takes whatever type is left over, which is meant to be cash; a new alternative in
            // Event needs its own branch above.
            sink->OnCashCallback(record);
          }
        },
        event);
  }
}

// --- application under the account lock ---------------------------------------------------------------

void ReportHandlers::ApplyOrderLocked(GatewayAccount& account, core::api::Order order,
                                      const google::protobuf::Timestamp& now, Outbox& out) {
  // Times are filled in before the record becomes const, because nothing may change it once the
  // tables and the event share it.
  StampCreatedUpdated(order, now);
  // One shared record that the intraday table, while the order is live the unfinished table, and the event all
  // hold: publishing it copies nothing.
  const bool finished = IsFinalOrderStatus(order.status());
  auto record = std::make_shared<const core::api::Order>(std::move(order));
  account.GetWorkingOrders().OnOrder(*record);
  out.emplace_back(record);
  // A copy of the key is taken because the record is moved away in the last statement. Both key
  // and record are given up there, so that statement must stay last.
  std::string key = record->cl_ord_id();
  if (finished) {
    account.GetUnfinishedOrders().Erase(key);
  } else {
    account.GetUnfinishedOrders().SetShared(key, record);
  }
  account.GetIntradayOrders().SetShared(std::move(key), std::move(record));
}

void ReportHandlers::ApplyPositionLocked(GatewayAccount& account, core::api::Position position,
                                         const google::protobuf::Timestamp& now, Outbox& out) {
  StampCreatedUpdated(position, now);
  // The key joins symbol and side, so the two sides of one symbol are separate entries.
  const std::string key = core::base::PositionKey(position.symbol(), position.side());
  // A volume of zero or less removes the entry, yet the record is still added to out, so listeners
  // learn that the position has closed.
  if (position.volume() > 0) {
    account.GetPositions().Set(key, position);
  } else {
    account.GetPositions().Erase(key);
  }
  out.emplace_back(std::move(position));
}

// Returns false, with nothing added to out, when the exec_id is already stored. The moved flag
// says whether the caller has already moved a position by this trade, and is passed on to the
// working orders.
bool ReportHandlers::ApplyExecRptLocked(GatewayAccount& account, core::api::ExecRpt report, bool moved,
                                        const google::protobuf::Timestamp& now, Outbox& out) {
  if (!report.has_created_at()) *report.mutable_created_at() = now;
  auto& exec_rpts = account.GetIntradayExecRpts();
  if (exec_rpts.Contains(report.exec_id())) return false;
  account.GetWorkingOrders().OnTrade(report, moved);
  // Cancel rejections are not stored, so the check above does not stop a second one with the same
  // exec_id.
  if (report.exec_type() != core::api::ExecType_CancelRejected) exec_rpts.Set(report.exec_id(), report);
  // A cancel refused because the order is unknown means there is nothing left to cancel, so the
  // local order is marked canceled. It goes through ApplyOrderLocked, which updates the tables and
  // places the order event ahead of the report.
  if (report.exec_type() == core::api::ExecType_CancelRejected &&
      report.ord_rej_reason() == core::api::CancelOrderRejectReason_UnknownOrder) {
    if (auto order = account.GetIntradayOrders().Get(report.cl_ord_id())) {
      order->set_status(core::api::OrderStatus_Canceled);
      ApplyOrderLocked(account, std::move(*order), now, out);
    }
  }
  // A report without a strategy takes it from the intraday order with the same cl_ord_id; an id
  // already present is kept.
  if (report.strategy_id().empty()) {
    account.GetIntradayOrders().Read(report.cl_ord_id(), [&report](const core::api::Order& order) {
      report.set_strategy_id(order.strategy_id());
    });
  }
  out.emplace_back(std::move(report));
  return true;
}

// --- handlers ------------------------------------------------------------------------------------------

void ReportHandlers::OnOrderStatus(core::api::Order order) {
  AccountPtr account = accounts_.Find(order.account_id());
  if (!account) {
    logger_.Warn("Got order message not existed in local accounts", {{"order", rpc::MaskedDebugText(order)}});
    return;
  }
  const auto now = Now();
  Outbox out;
  // Held until after Publish, so two threads reporting on one account cannot send their events in
  // the reverse order of their changes. The account lock ends earlier, so the sink and the journal
  // do not run under it. Where both are needed, the report lock is always taken first; reversing
  // that in one place could deadlock.
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    ApplyOrderLocked(*account, std::move(order), now, out);
  }
  Publish(out);
}

// Applies the whole batch under one pair of locks with one shared time, then publishes it in the
// given order. The account ids inside the orders are not compared with account, so the caller must
// pass matching ones.
void ReportHandlers::OnOrderStatuses(const AccountPtr& account, std::vector<core::api::Order> orders) {
  if (orders.empty()) return;
  const auto now = Now();
  Outbox out;
  out.reserve(orders.size());
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    for (core::api::Order& order : orders) ApplyOrderLocked(*account, std::move(order), now, out);
  }
  Publish(out);
}

// Makes the same table changes as a live report but discards the Outbox, so nothing is journaled
// again or sent to the sink. With nothing to publish, both locks can last to the end.
void ReportHandlers::RestoreOrders(const AccountPtr& account, std::vector<core::api::Order> orders) {
  Outbox unused;
  const auto now = Now();
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  std::unique_lock lock(account->lock());
  for (core::api::Order& order : orders) ApplyOrderLocked(*account, std::move(order), now, unused);
}

// Sends the event alone: no table, journal or lock is involved.
void ReportHandlers::PublishOrder(const core::api::Order& order) { events_.OnOrderStatusCallback(order); }

// The account is looked up only to reject unknown ids. No lock is taken, so concurrent calls have
// no fixed order at the sink.
void ReportHandlers::OnAlgoOrderStatus(core::api::AlgoOrder order) {
  if (!accounts_.Find(order.account_id())) {
    logger_.Warn("算法单的accountid不在local accounts里", {{"order", rpc::MaskedDebugText(order)}});
    return;
  }
  StampCreatedUpdated(order, Now());
  events_.OnAlgoOrderStatusCallback(order);
}

void ReportHandlers::OnExecRpt(core::api::ExecRpt report) {
  AccountPtr account = accounts_.Find(report.account_id());
  if (!account) {
    logger_.Warn("Got execution report message not existed in local accounts",
                 {{"execrpt", rpc::MaskedDebugText(report)}});
    return;
  }
  const auto now = Now();
  Outbox out;
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    // Passes false because this path moves no position. The result can be ignored: a repeated
    // report leaves out empty, and Publish then does nothing.
    ApplyExecRptLocked(*account, std::move(report), false, now, out);
  }
  Publish(out);
}

void ReportHandlers::ChannelExecRpt(core::api::ExecRpt report) {
  AccountPtr account = accounts_.Find(report.account_id());
  if (!account) {
    // An unknown account gets this extra error line when the updater is enabled for it; the
    // warning below is written either way.
    if (updater_.EnabledFor(report.account_id())) {
      logger_.Error("execrpt.account_id not exist", {{"execrpt", rpc::MaskedDebugText(report)}});
    }
    logger_.Warn("Got execution report message not existed in local accounts",
                 {{"execrpt", rpc::MaskedDebugText(report)}});
    return;
  }
  std::shared_ptr<const data::api::Instrument> holder;
  // Only trades need the instrument. It is fetched before the locks are taken, so the lookup does
  // not lengthen the time they are held.
  const data::api::Instrument* instrument =
      report.exec_type() == core::api::ExecType_Trade ? InstrumentOf(report.symbol(), holder) : nullptr;
  const auto now = Now();
  Outbox out;
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    // Set before MoveByTrade reads the report; ApplyExecRptLocked then finds the time present and
    // leaves it alone.
    if (!report.has_created_at()) *report.mutable_created_at() = now;
    // A repeated report is dropped before it can move a position.
    if (account->GetIntradayExecRpts().Contains(report.exec_id())) return;
    std::optional<core::api::Position> moved = updater_.MoveByTrade(account->base(), report, instrument, now);
    const bool did_move = moved.has_value();
    // The moved position enters out before the report, so the sink sees the new position first and
    // then the trade that caused it.
    if (did_move) ApplyPositionLocked(*account, std::move(*moved), now, out);
    ApplyExecRptLocked(*account, std::move(report), did_move, now, out);
  }
  Publish(out);
}

void ReportHandlers::OnCash(core::api::Cash cash) {
  AccountPtr account = accounts_.Find(cash.account_id());
  if (!account) {
    logger_.Warn("Got cash message not existed in local accounts", {{"cash", rpc::MaskedDebugText(cash)}});
    return;
  }
  // Must come before the merge, which copies both times without checking whether they are present.
  StampCreatedUpdated(cash, Now());
  Outbox out;
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    core::api::Cash merged = account->GetCash().Update([&cash](core::api::Cash& own) {
      // A reported nonzero total wins, and otherwise an existing nonzero total stays. Only when
      // both are zero is a starting value derived: with nav 0, frozen 100, fpnl -20 and balance
      // 900 it becomes 980, and the next report without a total leaves that 980 in place.
      if (cash.cum_inout() != 0) {
        own.set_cum_inout(cash.cum_inout());
      } else if (own.cum_inout() == 0) {
        own.set_cum_inout(cash.nav() != 0 ? cash.nav() : cash.frozen() + cash.fpnl() + cash.balance());
      }
      // Zero counts as not reported here, so the last known movement is kept. The fields below are
      // copied even when zero.
      if (cash.last_inout() != 0) own.set_last_inout(cash.last_inout());
      own.set_nav(cash.nav());
      own.set_available(cash.available());
      own.set_frozen(cash.frozen());
      own.set_order_frozen(cash.order_frozen());
      own.set_cum_trade(cash.cum_trade());
      own.set_cum_pnl(cash.cum_pnl());
      own.set_cum_commission(cash.cum_commission());
      own.set_last_trade(cash.last_trade());
      own.set_last_pnl(cash.last_pnl());
      own.set_last_commission(cash.last_commission());
      own.set_change_reason(cash.change_reason());
      own.set_change_event_id(cash.change_event_id());
      *own.mutable_created_at() = cash.created_at();
      *own.mutable_updated_at() = cash.updated_at();
      own.set_balance(cash.balance());
    });
    // The merged record is published, not the incoming one, so listeners see the totals that were
    // kept.
    out.emplace_back(std::move(merged));
  }
  Publish(out);
}

// A nonzero value set here outlasts later cash reports that carry no total; setting zero lets the
// next such report derive a new one, as described in OnCash.
void ReportHandlers::SetCumInout(const AccountPtr& account, double cum_inout) {
  Outbox out;
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    out.emplace_back(account->GetCash().Update([cum_inout](core::api::Cash& cash) { cash.set_cum_inout(cum_inout); }));
  }
  Publish(out);
}

// Stores the position as given, without the instrument lookup, the repeat check or the notice to
// the working orders that ChannelPosition adds.
void ReportHandlers::OnPosition(core::api::Position position) {
  AccountPtr account = accounts_.Find(position.account_id());
  if (!account) {
    logger_.Warn("Got position message not existed in local accounts", {{"position", rpc::MaskedDebugText(position)}});
    return;
  }
  const auto now = Now();
  Outbox out;
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    ApplyPositionLocked(*account, std::move(position), now, out);
  }
  Publish(out);
}

void ReportHandlers::ChannelPosition(core::api::Position position) {
  // The level is tested first so that the masked text is not built when debug output is off.
  if (logger_.Enabled(LogLevel::kDebug)) logger_.Debug("onPositionCallback", {{"posi", rpc::MaskedDebugText(position)}});
  AccountPtr account = accounts_.Find(position.account_id());
  if (!account) {
    logger_.Warn("Got position message not existed in local accounts", {{"position", rpc::MaskedDebugText(position)}});
    return;
  }
  std::shared_ptr<const data::api::Instrument> holder;
  const data::api::Instrument* instrument = InstrumentOf(position.symbol(), holder);
  const auto now = Now();
  Outbox out;
  // Carries the outcome out of the inner block, so the message is logged after the account lock is
  // released.
  bool repeated = false;
  std::lock_guard<std::mutex> order_lock(account->report_lock());
  {
    std::unique_lock lock(account->lock());
    // Also a repeated report: it holds what the channel reported before it.
    account->GetWorkingOrders().OnPositionReport(core::base::PositionKey(position.symbol(), position.side()));
    // An empty result marks a repeated push. The position is moved into the call, so its key has
    // to be computed before this line.
    auto checked = PositionUpdater::CheckPositionReport(account->base(), std::move(position), instrument);
    if (checked) {
      ApplyPositionLocked(*account, std::move(*checked), now, out);
    } else {
      repeated = true;
    }
  }
  if (repeated) {
    logger_.Debug("onPositionCallback", {{"ignore", "duplicated push"}});
    return;
  }
  Publish(out);
}

// Forwards the status unchanged: no account lookup, no time filled in and no lock.
void ReportHandlers::OnAccountStatus(core::api::AccountStatus status) { events_.OnAccountStatusCallback(status); }

}  // namespace yv::tradegw
