#include "platform/tradegw/serv/trade_gw_server.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/core/api/exchanges.h"
#include "platform/core/api/reject_reason.h"
#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/local_channel.h"

namespace yv::tradegw {

TradeGwServer::TradeGwServer(AccountStore& store, core::base::InstrumentLookup instruments,
                             core::base::LastTickLookup last_ticks, Scheduler& scheduler, events::EventSink& events,
                             TradeGwServerOptions options)
    : store_(store),
      instruments_(std::move(instruments)),
      last_ticks_(std::move(last_ticks)),
      scheduler_(scheduler),
      options_(std::move(options)),
      logger_(options_.logger),
      builder_([this] {
        ChannelBuilderSettings settings = options_.channels;
        settings.logger = logger_;
        return settings;
      }()),
      reports_(accounts_, updater_, instruments_, scheduler, events, logger_),
      hand_over_(options_.hand_over,
                 [this](Command& command, const Status& result) { OnCommandOutcome(command, result); }),
      background_(rpc::WorkerPoolSettings{.threads = options_.background_threads == 0 ? 1 : options_.background_threads,
                                          .max_queued = 100000}) {
  builder_.SetFactory(kModeLocal, LocalChannelFactory(accounts_, scheduler_, logger_, options_.local_channel));
  place_checkers_.push_back([this](core::api::Order& order) { return ValidateOrder(order); });
  cancel_checkers_.push_back([this](const core::api::Order& order) { return ValidateCancelOrder(order); });
}

TradeGwServer::~TradeGwServer() { ShutDown(); }

void TradeGwServer::RegisterPlaceOrderChecker(api::PlaceOrderChecker checker) {
  place_checkers_.push_back(std::move(checker));
}

void TradeGwServer::RegisterCancelOrderChecker(api::CancelOrderChecker checker) {
  cancel_checkers_.push_back(std::move(checker));
}

Status TradeGwServer::Init() {
  (void)builder_.Load();  // logged by the builder; accounts then get channels without broker
  auto owners = store_.GetAllAccountUserMap();
  if (owners.ok()) {
    for (const auto& [account_id, user_id] : *owners) accounts_.SetOwner(account_id, user_id);
  } else {
    logger_.Error("load account owners failed", {ErrorField(owners.status())});
  }
  auto connections = store_.GetAllAccounts();
  if (!connections.ok()) {
    logger_.Error("load accounts failed", {ErrorField(connections.status())});
    return Status();
  }
  auto credentials = store_.GetAllAccountCredential();
  if (!credentials.ok()) logger_.Error("load account credentials failed", {ErrorField(credentials.status())});
  for (const core::api::AccountConnection& connection : *connections) {
    AccountPtr account = NewAccount(connection);
    if (credentials.ok()) {
      auto found = credentials->find(account->id());
      if (found != credentials->end()) account->set_credential(found->second);
    }
    accounts_.Put(std::move(account));
  }
  logger_.Info("trade gateway accounts loaded", {{"accounts", static_cast<int64_t>(connections->size())}});
  RestoreDayOrders();
  return Status();
}

void TradeGwServer::RestoreDayOrders() {
  if (options_.order_journal.empty()) return;
  const int64_t day_start =
      TradingDayStart(std::chrono::duration_cast<std::chrono::seconds>(scheduler_.Now().time_since_epoch()).count(),
                      options_.trading_day_start_hour);
  // The orders of this trading day of accounts the gateway holds, placed since the account was made (an
  // account id given to a new owner starts empty).
  auto keep = [this, day_start](const core::api::Order& order) {
    AccountPtr account = accounts_.Find(order.account_id());
    const int64_t created = order.created_at().seconds();
    return account && created >= day_start && created >= account->created_at_seconds();
  };
  std::vector<core::api::Order> loaded;
  auto journal = OrderJournal::Open(options_.order_journal, keep, loaded);
  if (!journal.ok()) {
    logger_.Error("order journal not opened: the day's orders are kept in memory only", {ErrorField(journal.status())});
    return;
  }
  journal_ = std::move(*journal);
  std::map<std::string, std::vector<core::api::Order>> by_account;
  for (core::api::Order& order : loaded) by_account[order.account_id()].push_back(std::move(order));
  for (auto& [account_id, orders] : by_account) {
    if (AccountPtr account = accounts_.Find(account_id)) reports_.RestoreOrders(account, std::move(orders));
  }
  reports_.SetOrderJournal(journal_.get());
  logger_.Info("the day's orders restored",
               {{"orders", static_cast<int64_t>(loaded.size())}, {"journal", options_.order_journal}});
}

void TradeGwServer::EndAdapterStreams() {
  for (const AccountPtr& account : accounts_.All()) {
    if (auto local = std::dynamic_pointer_cast<AccountChannelLocalProcess>(account->channel_ptr())) local->EndStreams();
  }
}

void TradeGwServer::ShutDown() {
  std::vector<Scheduler::TaskId> timers;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    if (shut_down_) return;
    shut_down_ = true;
    for (const auto& [id, unused] : flag_timers_) timers.push_back(id);
    flag_timers_.clear();
  }
  logger_.Info("flush data before shutdown...");
  for (Scheduler::TaskId id : timers) scheduler_.Cancel(id);
  hand_over_.Stop();
  background_.Stop();
}

void TradeGwServer::RunInBackground(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    ++background_pending_;
  }
  auto run = [this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lock(background_mu_);
    if (--background_pending_ == 0) background_idle_.notify_all();
  };
  if (!background_.Submit(run)) run();
}

void TradeGwServer::WaitForBackgroundTasks() {
  std::unique_lock<std::mutex> lock(background_mu_);
  background_idle_.wait(lock, [this] { return background_pending_ == 0; });
}

void TradeGwServer::EnablePositionUpdatesLater(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(background_mu_);
  if (shut_down_) return;
  auto id = std::make_shared<Scheduler::TaskId>(0);
  // The timer removes itself from the table when it runs; the table lets ShutDown cancel it.
  const Scheduler::TaskId task =
      scheduler_.ScheduleAfter(options_.position_update_delay, [this, account_id, id] {
        updater_.SetEnablePositionUpdateByExecRpt(account_id, true);
        std::lock_guard<std::mutex> inner(background_mu_);
        flag_timers_.erase(*id);
      });
  *id = task;
  flag_timers_[task] = true;
}

std::shared_ptr<TradingChannel> TradeGwServer::ChannelFromConnection(const core::api::AccountConnection& connection) {
  std::shared_ptr<TradingChannel> channel = builder_.BuildChannel(connection);
  channel->SetCallbacks(reports_.ChannelCallbacksFor());
  return channel;
}

AccountPtr TradeGwServer::NewAccount(const core::api::AccountConnection& connection) {
  return std::make_shared<GatewayAccount>(connection.account(), ChannelFromConnection(connection));
}

bool TradeGwServer::ValidateOrder(core::api::Order& order) const {
  const core::base::SymbolParts parts = core::base::SplitSymbol(order.symbol());
  if (core::api::IsValidExchange(parts.exchange)) return true;
  order.set_ord_rej_reason_detail("委托的exchange字段填写不正确, exchange=" + std::string(parts.exchange));
  order.set_status(core::api::OrderStatus_Rejected);
  order.set_ord_rej_reason(core::api::OrderRejectReason_IllegalSymbol);
  return false;
}

api::CancelCheck TradeGwServer::ValidateCancelOrder(const core::api::Order& order) const {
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

}  // namespace yv::tradegw
