// ReportHandlers: the road of every report about an account (orders, algorithmic orders, execution
// reports, cash, positions, account statuses), whether a channel sends it or the gateway makes it. Each
// handler applies the report to the account's live tables under the account lock held exclusively and then,
// with the lock released, hands copies to the EventSink, which publishes them to the owner's topics.
//
// Per account the report lock (gateway_account.h) is held from the change to the last publication, so the
// publications of one account leave in the order the changes were made; reports of different accounts never
// wait for each other. A full publisher queue therefore slows only the account whose reports wait for it;
// queries of that account are not held.
//
// Every order record applied to the tables is appended to the order journal (when one is set) within the same
// hold, before its publication: the placement's statuses are on disk before PlaceOrders answers.
//
// Channel reports of positions and execution reports first pass the position updater's rules
// (position_updater.h) within the same hold. A repeated execution report (an exec_id the account holds) is
// dropped before anything moves; refused cancels (exec type 19) are never stored.
//
// Thread-safe. A report for an account the table does not hold is logged with its warning and dropped.
#ifndef YV_PLATFORM_TRADEGW_SERV_REPORT_HANDLERS_H_
#define YV_PLATFORM_TRADEGW_SERV_REPORT_HANDLERS_H_

#include <atomic>
#include <memory>
#include <string_view>
#include <variant>
#include <vector>

#include <google/protobuf/timestamp.pb.h>

#include "account.pb.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/base/working_orders.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/order_journal.h"
#include "platform/tradegw/serv/position_updater.h"
#include "platform/tradegw/serv/trading_channel.h"

namespace yv::tradegw {

// Order statuses after which an order is no longer unfinished: filled, canceled, rejected, expired.
using core::base::IsFinalOrderStatus;

google::protobuf::Timestamp ToTimestamp(TimePoint t);

class ReportHandlers {
 public:
  // Every reference (`events` receives every event the handlers raise) must outlive the handlers.
  ReportHandlers(GatewayAccounts& accounts, PositionUpdater& updater, core::base::InstrumentLookup instruments,
                 const Clock& clock, events::EventSink& events, Logger logger);
  ReportHandlers(const ReportHandlers&) = delete;
  ReportHandlers& operator=(const ReportHandlers&) = delete;

  // Where order records are journalled; null (the default): nowhere. Set during start-up, before reports flow;
  // the journal must outlive the handlers' use of it.
  void SetOrderJournal(OrderJournal* journal) { journal_.store(journal, std::memory_order_release); }

  // The callbacks of a channel: cash, order, algorithmic-order and account-status reports straight to the
  // handlers, positions and execution reports through the position updater's rules.
  ChannelCallbacks ChannelCallbacksFor();

  // Channel reports through the position updater.
  void ChannelPosition(core::api::Position position);
  void ChannelExecRpt(core::api::ExecRpt report);

  // The six handlers.
  void OnOrderStatus(core::api::Order order);
  void OnAlgoOrderStatus(core::api::AlgoOrder order);
  void OnExecRpt(core::api::ExecRpt report);
  // Merges the report into the account's Cash record and publishes the account's record.
  void OnCash(core::api::Cash cash);
  void OnPosition(core::api::Position position);
  void OnAccountStatus(core::api::AccountStatus status);

  // The statuses of several orders of one held account in one hold (order placement); the orders' account
  // must be `account`.
  void OnOrderStatuses(const AccountPtr& account, std::vector<core::api::Order> orders);
  // Puts orders read back from the journal into the account's tables, as they were last recorded, without
  // publishing or journalling them again.
  void RestoreOrders(const AccountPtr& account, std::vector<core::api::Order> orders);
  // Sets the account's cumulative cash in/out and publishes its cash record.
  void SetCumInout(const AccountPtr& account, double cum_inout);

  // Publishes order statuses and execution reports without touching any table (refusal reports of accounts
  // the gateway does not change, request orders announced as canceled).
  void PublishOrder(const core::api::Order& order);

  const Clock& clock() const { return clock_; }
  google::protobuf::Timestamp Now() const { return ToTimestamp(clock_.Now()); }

 private:
  // An order status applied to the tables is published from the stored record itself (it is immutable).
  using Event = std::variant<core::api::Order, std::shared_ptr<const core::api::Order>, core::api::ExecRpt,
                             core::api::Position, core::api::Cash>;
  using Outbox = std::vector<Event>;

  void ApplyOrderLocked(GatewayAccount& account, core::api::Order order, const google::protobuf::Timestamp& now,
                        Outbox& out);
  void ApplyPositionLocked(GatewayAccount& account, core::api::Position position,
                           const google::protobuf::Timestamp& now, Outbox& out);
  // Answers false for a repeated report (nothing applied). `moved`: a trade that moved the held position.
  bool ApplyExecRptLocked(GatewayAccount& account, core::api::ExecRpt report, bool moved,
                          const google::protobuf::Timestamp& now, Outbox& out);
  // Journals the order records of `out`, then hands every record to the event sink. Called with the account's
  // report lock held and its account lock released.
  void Publish(const Outbox& out) const;
  void Journal(const Outbox& out) const;
  const data::api::Instrument* InstrumentOf(std::string_view symbol,
                                            std::shared_ptr<const data::api::Instrument>& holder) const;

  GatewayAccounts& accounts_;
  PositionUpdater& updater_;
  const core::base::InstrumentLookup instruments_;
  const Clock& clock_;
  events::EventSink& events_;
  const Logger logger_;
  std::atomic<OrderJournal*> journal_{nullptr};
  mutable std::atomic<bool> journal_failing_{false};  // within an episode of failed appends (logged once)
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_REPORT_HANDLERS_H_
