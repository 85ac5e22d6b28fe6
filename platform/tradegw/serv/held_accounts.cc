/*
 * Loads the gateway's accounts at start, logs them in through their channels and brings their
 * in-memory state back in step with the broker. Init fills accounts_ and then replays the day's
 * orders into it, so it has to run before any login. LoginAccount is the centre: it settles orders
 * left unconfirmed, zeroes the positions and queues SyncDataFromRemoteAccount, which fetches cash,
 * positions, orders and execution reports. Those changes go through reports_ instead of straight
 * into the tables. background_mu_ guards the task count, the timer table and the shutdown flag
 * that the background work shares.
 */
#include "platform/tradegw/serv/held_accounts.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

namespace {

constexpr char kNeverReached[] = "[YVTGW] 委托未送达柜台 (never reached the broker)";

}  // namespace

// The initialisers rely on the declaration order in the class: options_ and logger_ exist before
// the lambda that builds the channel settings reads them, and accounts_ and updater_ before
// reports_ takes them. Moving a member in the header can break this. A background_threads setting
// of 0 becomes one thread.
HeldAccounts::HeldAccounts(AccountStore& store, core::base::InstrumentLookup instruments,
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
      background_(rpc::WorkerPoolSettings{.threads = options_.background_threads == 0 ? 1 : options_.background_threads,
                                          .max_queued = 100000}) {
  // Registered in the constructor so that the factory for local channels is in place before Init
  // builds the first channel.
  builder_.SetFactory(kModeLocal, LocalChannelFactory(accounts_, scheduler_, logger_, options_.local_channel));
}

HeldAccounts::~HeldAccounts() { ShutDown(); }

// Works in two steps: under the mutex it raises the flag and takes over the timer ids, then it
// cancels them and stops the pool with the mutex released. Timer callbacks and background tasks
// take background_mu_ themselves, so waiting for one of them while holding it would deadlock.
void HeldAccounts::ShutDown() {
  std::vector<Scheduler::TaskId> timers;
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    if (shut_down_) return;
    // From here on EnablePositionUpdatesLater adds no timer, so the list of ids taken below is
    // complete.
    shut_down_ = true;
    for (const auto& [id, unused] : flag_timers_) timers.push_back(id);
    flag_timers_.clear();
  }
  for (Scheduler::TaskId id : timers) scheduler_.Cancel(id);
  background_.Stop();
}

Status HeldAccounts::Init() {
  (void)builder_.Load();  // logged by the builder; accounts then get channels without broker
  // A failure here does not stop the load: the accounts are still held, but without an owner entry
  // FindOwned answers null for them.
  auto owners = store_.GetAllAccountUserMap();
  if (owners.ok()) {
    for (const auto& [account_id, user_id] : *owners) accounts_.SetOwner(account_id, user_id);
  } else {
    logger_.Error("load account owners failed", {ErrorField(owners.status())});
  }
  auto connections = store_.GetAllAccounts();
  if (!connections.ok()) {
    logger_.Error("load accounts failed", {ErrorField(connections.status())});
    // Without accounts there is nothing to restore orders into, so the journal is not opened
    // either and journal() stays null.
    return Status();
  }
  auto credentials = store_.GetAllAccountCredential();
  if (!credentials.ok()) logger_.Error("load account credentials failed", {ErrorField(credentials.status())});
  for (const core::api::AccountConnection& connection : *connections) {
    AccountPtr account = NewAccount(connection);
    // If the credentials could not be read, the accounts are kept without a cached password and
    // AutoLogin passes over them.
    if (credentials.ok()) {
      auto found = credentials->find(account->id());
      if (found != credentials->end()) account->set_credential(found->second);
    }
    // Put comes last, so an account is complete with its credential before a look-up can find it.
    accounts_.Put(std::move(account));
  }
  logger_.Info("trade gateway accounts loaded", {{"accounts", static_cast<int64_t>(connections->size())}});
  // Must follow the loop above: the journal's filter looks each order's account up in accounts_
  // and drops orders whose account is not there.
  RestoreDayOrders();
  return Status();
}

void HeldAccounts::RestoreDayOrders() {
  if (options_.order_journal.empty()) return;
  const int64_t day_start =
      TradingDayStart(std::chrono::duration_cast<std::chrono::seconds>(scheduler_.Now().time_since_epoch()).count(),
                      options_.trading_day_start_hour);
  // The orders of this trading day of accounts the gateway holds, placed since the account was made (an
  // account id given to a new owner starts empty).
  auto keep = [this, day_start](const core::api::Order& order) {
    AccountPtr account = accounts_.Find(order.account_id());
    const int64_t created = order.created_at().seconds();
    // Both limits are inclusive and in whole seconds. With a day start of 1000 and an account
    // created at 1500, an order created at 1200 is dropped although it is of this day, while one
    // created at 1500 is kept.
    return account && created >= day_start && created >= account->created_at_seconds();
  };
  Result<OrderJournal::Opened> opened = OrderJournal::Open(options_.order_journal, keep);
  if (!opened.ok()) {
    logger_.Error("order journal not opened: the day's orders are kept in memory only", {ErrorField(opened.status())});
    return;
  }
  journal_ = std::move(opened->journal);
  std::vector<core::api::Order>& loaded = opened->loaded;
  std::map<std::string, std::vector<core::api::Order>> by_account;
  // Moves the orders out but leaves the vector's length alone, so loaded.size() in the log line
  // below still gives the right count.
  for (core::api::Order& order : loaded) by_account[order.account_id()].push_back(std::move(order));
  for (auto& [account_id, orders] : by_account) {
    if (AccountPtr account = accounts_.Find(account_id)) reports_.RestoreOrders(account, std::move(orders));
  }
  // Attached only after the restore loop, so the report handlers have no journal set while the old
  // orders are put back.
  reports_.SetOrderJournal(journal_.get());
  logger_.Info("the day's orders restored",
               {{"orders", static_cast<int64_t>(loaded.size())}, {"journal", options_.order_journal}});
}

// Only local channels have adapter streams; the cast yields null for other kinds of channel and
// they are passed over.
void HeldAccounts::EndAdapterStreams() {
  for (const AccountPtr& account : accounts_.All()) {
    if (auto local = std::dynamic_pointer_cast<AccountChannelLocalProcess>(account->channel_ptr())) local->EndStreams();
  }
}

void HeldAccounts::RunInBackground(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(background_mu_);
    // Counted when queued, not when started. A task that queues another, as an automatic login
    // does with its synchronisation, raises the count before its own decrement, so the count
    // cannot touch zero between the two.
    ++background_pending_;
  }
  auto run = [this, task = std::move(task)] {
    task();
    std::lock_guard<std::mutex> lock(background_mu_);
    if (--background_pending_ == 0) background_idle_.notify_all();
  };
  // Submit gets a copy, so run is still usable if the pool refuses it. The task then runs on the
  // calling thread, which takes longer but loses no work and keeps the count balanced.
  if (!background_.Submit(run)) run();
}

void HeldAccounts::WaitForBackgroundTasks() {
  std::unique_lock<std::mutex> lock(background_mu_);
  background_idle_.wait(lock, [this] { return background_pending_ == 0; });
}

void HeldAccounts::EnablePositionUpdatesLater(const std::string& account_id) {
  // Held across the scheduling on purpose: the callback needs the same mutex before it reads *id,
  // so even with a very short delay it sees the assigned id and finds its table entry to erase.
  std::lock_guard<std::mutex> lock(background_mu_);
  if (shut_down_) return;
  auto id = std::make_shared<Scheduler::TaskId>(0);
  // The timer removes itself from the table when it runs; the table lets ShutDown cancel it.
  const Scheduler::TaskId task = scheduler_.ScheduleAfter(options_.position_update_delay, [this, account_id, id] {
    updater_.SetEnablePositionUpdateByExecRpt(account_id, true);
    std::lock_guard<std::mutex> inner(background_mu_);
    flag_timers_.erase(*id);
  });
  *id = task;
  flag_timers_[task] = true;
}

std::shared_ptr<TradingChannel> HeldAccounts::ChannelFromConnection(const core::api::AccountConnection& connection) {
  std::shared_ptr<TradingChannel> channel = builder_.BuildChannel(connection);
  // Attached before the channel is handed out, so reports that arrive during its first login
  // already have a receiver.
  channel->SetCallbacks(reports_.ChannelCallbacksFor());
  return channel;
}

AccountPtr HeldAccounts::NewAccount(const core::api::AccountConnection& connection) {
  return std::make_shared<GatewayAccount>(connection.account(), ChannelFromConnection(connection));
}

AccountPtr HeldAccounts::QueriedAccount(std::string_view user_id, const std::string& account_id,
                                        const std::string& account_name) const {
  AccountPtr account = accounts_.FindOwned(account_id, user_id);
  // A name given must be the account's: another name names no account of this id.
  if (account && !account_name.empty() && account->base().AccountName() != account_name) return nullptr;
  return account;
}

// A setting of 0 falls back to the struct's default of 1000: 1000 orders pass and 1001 are
// refused. A negative count turns into a huge unsigned number and is refused too.
Status HeldAccounts::CheckCallSize(int orders) const {
  const size_t most =
      options_.max_orders_per_call == 0 ? TradeGwServerOptions{}.max_orders_per_call : options_.max_orders_per_call;
  if (static_cast<size_t>(orders) <= most) return Status();
  return RefusedRequest("too many orders in one call: " + std::to_string(orders) + " (at most " + std::to_string(most) +
                        ")");
}

// An unset look-up, an unknown symbol and an instrument without info all give 0, so a caller must
// test the result before dividing by it.
double HeldAccounts::PriceTick(const std::string& symbol) const {
  auto instrument = instruments_ ? instruments_(symbol) : nullptr;
  return instrument && instrument->has_info() ? instrument->info().price_tick() : 0;
}

// An error from the channel and an answer in a state other than logged-in both return early,
// before the tables or the cached password are touched. After a success the order matters: settle
// old orders, zero the positions, queue the synchronisation, then update the cache.
Result<trade::api::LoginRsp> HeldAccounts::LoginAccount(const ChannelContext& channel_ctx, const AccountPtr& account,
                                                        trade::api::LoginReq req) {
  if (req.use_cached_credentail()) {
    const std::string credential = account->credential();
    std::string cause;
    if (credential.empty()) {
      cause = "未缓存密码";
    } else if (auto password = account->DecodeCredential(credential); password.ok()) {
      // The decoded password goes into the request, so the comparison at the end finds it equal to
      // the cached one and does not encode it again.
      req.set_password(std::move(*password));
    } else {
      cause = password.status().message();
    }
    if (!cause.empty()) return FailedAnswer<trade::api::LoginRsp>(req.account_id(), "自动登录失败: " + cause);
    req.set_account_name(account->base().AccountName());
  }
  // Orders the broker had not confirmed before this login: the login's reports settle them.
  const bool confirms = account->channel().ConfirmsOrdersAtLogin();
  // Has to be taken before Login: the reports that arrive during the login change these records,
  // and SettleUnconfirmed detects that by comparing with this earlier state.
  const auto pending =
      confirms ? PendingOrders(account) : std::vector<std::pair<std::string, google::protobuf::Timestamp>>();
  Result<trade::api::LoginRsp> answer = account->channel().Login(channel_ctx, req);
  if (!answer.ok()) return answer.status();
  if (answer->status().status().state() != core::api::ConnectionStatus::State_LOGGEDIN)
    return std::move(answer).value();
  if (!pending.empty()) SettleUnconfirmed(account, pending);

  // Logged in: the live tables are rebuilt from the channel; a failed login leaves them as they were.
  ResetPositions(account);
  google::protobuf::Map<std::string, std::string> properties = req.properties();
  // The task can outlive this call, so it gets its own copy of the caller's context, held by
  // shared pointer.
  auto ctx = std::make_shared<const ChannelContext>(channel_ctx);
  // Queued only after ResetPositions has returned; otherwise the zero volumes could overwrite the
  // figures fetched from the channel.
  RunInBackground([this, ctx, account, properties = std::move(properties)]() mutable {
    SyncDataFromRemoteAccount(ctx, account, std::move(properties));
  });

  // Cache the password that logged in, replacing one that no longer does.
  const std::string cached = account->credential();
  bool replace = cached.empty();
  // If the cache holds A and the login succeeded with B, B replaces it. A cached value that no
  // longer decodes is replaced as well, while a login without a password leaves the cache alone.
  if (!replace && !req.password().empty()) {
    auto decoded = account->DecodeCredential(cached);
    replace = !decoded.ok() || *decoded != req.password();
  }
  if (replace && !req.password().empty()) {
    auto encoded = account->EncodeCredential(req.password());
    if (encoded.ok()) {
      account->set_credential(std::move(*encoded));
    } else {
      logger_.Warn("password encode error, failed to cache", {ErrorField(encoded.status())});
    }
  }
  return std::move(answer).value();
}

std::vector<std::pair<std::string, google::protobuf::Timestamp>> HeldAccounts::PendingOrders(
    const AccountPtr& account) const {
  std::vector<std::pair<std::string, google::protobuf::Timestamp>> pending;
  std::shared_lock lock(account->lock());
  account->GetUnfinishedOrders().ForEach([&pending](const std::string& id, const core::api::Order& order) {
    if (order.status() == core::api::OrderStatus_PendingNew) pending.emplace_back(id, order.updated_at());
  });
  return pending;
}

// Status and time together show whether a report came. An order pending since 09:30:00 with the
// same stamp after the login is rejected; one still pending but stamped 09:31:10 was reported and
// is left alone, as is one no longer among the unfinished orders.
void HeldAccounts::SettleUnconfirmed(const AccountPtr& account,
                                     const std::vector<std::pair<std::string, google::protobuf::Timestamp>>& pending) {
  // An order the login reported carries the time of that report (the channel stamps every report), even
  // when the broker still has it pending.
  std::vector<core::api::Order> settled;
  {
    std::shared_lock lock(account->lock());
    for (const auto& [id, updated_at] : pending) {
      std::optional<core::api::Order> order = account->GetUnfinishedOrders().Get(id);
      if (!order || order->status() != core::api::OrderStatus_PendingNew ||
          order->updated_at().seconds() != updated_at.seconds() || order->updated_at().nanos() != updated_at.nanos()) {
        continue;
      }
      // Edits a copy; the table itself changes only through OnOrderStatuses below.
      order->set_status(core::api::OrderStatus_Rejected);
      order->set_ord_rej_reason(core::api::OrderRejectReason_AccountDisconnected);
      order->set_ord_rej_reason_detail(kNeverReached);
      // The copy still carries the time of the pending record, which is not the time of the
      // rejection.
      order->clear_updated_at();
      settled.push_back(std::move(*order));
    }
  }
  if (settled.empty()) return;
  logger_.Warn("orders that never reached the broker are rejected",
               {{"account id", account->id()}, {"orders", static_cast<int64_t>(settled.size())}});
  // Called after the shared lock is released, because writers take the account lock exclusively
  // and would wait forever for a shared hold of their own thread.
  reports_.OnOrderStatuses(account, std::move(settled));
}

// Copies the positions under the shared lock and reports them after releasing it, since OnPosition
// changes the same table. Only the volume is set to 0; a position the channel no longer lists
// therefore stays at 0 after the synchronisation.
void HeldAccounts::ResetPositions(const AccountPtr& account) {
  std::vector<core::api::Position> positions;
  {
    std::shared_lock lock(account->lock());
    positions = account->GetPositions().Values();
  }
  for (core::api::Position& position : positions) {
    position.set_volume(0);
    reports_.OnPosition(std::move(position));
  }
}

void HeldAccounts::SyncDataFromRemoteAccount(std::shared_ptr<const ChannelContext> ctx, AccountPtr account,
                                             google::protobuf::Map<std::string, std::string> properties) {
  const std::string& id = account->id();
  // Switched off before anything is fetched. The positions read below already include the day's
  // trades, so applying the execution reports to them again would count twice: 300 held, including
  // a trade of 100, would become 400.
  updater_.SetEnablePositionUpdateByExecRpt(id, false);
  // The delay runs from here, not from the end of the queries: with 15 s set and 4 s spent
  // fetching, 11 s remain.
  EnablePositionUpdatesLater(id);
  TradingChannel& channel = account->channel();

  trade::api::GetCashReq cash_req;
  cash_req.set_account_id(id);
  *cash_req.mutable_properties() = properties;
  // The four queries are independent: one that fails is skipped and the others still run. Of the
  // cash answer only the first entry is used.
  if (auto cash = channel.GetCash(*ctx, cash_req); cash.ok() && cash->data_size() > 0) {
    reports_.OnCash(cash->data(0));
  }

  trade::api::GetPositionsReq positions_req;
  positions_req.set_account_id(id);
  *positions_req.mutable_properties() = properties;
  if (auto positions = channel.GetPositions(*ctx, positions_req); positions.ok()) {
    for (core::api::Position& position : *positions->mutable_data()) {
      // A zero is worked out here from the position and its instrument; a non-zero value from the
      // channel is kept. The instrument pointer is null when the look-up is unset or does not know
      // the symbol.
      if (position.available_now() == 0) {
        auto instrument = instruments_ ? instruments_(position.symbol()) : nullptr;
        PositionUpdater::ApplyAvailableNow(position, instrument.get());
      }
      reports_.OnPosition(std::move(position));
    }
  }

  trade::api::GetIntradayOrdersReq orders_req;
  orders_req.set_account_id(id);
  *orders_req.mutable_properties() = properties;
  if (auto orders = channel.GetIntradayOrders(*ctx, orders_req); orders.ok()) {
    for (core::api::Order& order : *orders->mutable_data()) reports_.OnOrderStatus(std::move(order));
  }

  trade::api::GetIntradayExecrptsReq rpts_req;
  rpts_req.set_account_id(id);
  *rpts_req.mutable_properties() = properties;
  if (auto rpts = channel.GetIntradayExecrpts(*ctx, rpts_req); rpts.ok()) {
    for (core::api::ExecRpt& rpt : *rpts->mutable_data()) reports_.OnExecRpt(std::move(rpt));
  }
}

void HeldAccounts::AutoLogin(const std::string& token) {
  for (const AccountPtr& account : accounts_.All()) {
    RunInBackground([this, account, token] {
      // Checked when the task runs, not when it is queued, so a password cached or cleared in the
      // meantime counts.
      if (account->credential().empty()) return;
      ChannelContext ctx;
      ctx.metadata.emplace_back("authorization", "bearer " + token);
      for (auto& entry : DeviceMetadata(options_.device)) ctx.metadata.push_back(std::move(entry));
      trade::api::LoginReq req;
      req.set_account_id(account->id());
      req.set_use_cached_credentail(true);
      // Takes the same path as a user's login, including settling unconfirmed orders and queueing
      // the synchronisation. The task does not wait for that synchronisation, so even a single
      // background thread cannot block itself.
      Result<trade::api::LoginRsp> rsp = LoginAccount(ctx, account, std::move(req));
      if (!rsp.ok()) {
        logger_.Error("自动登录失败", {{"account_id", account->id()}, ErrorField(rsp.status())});
      } else {
        logger_.Info("自动登录结果", {{"result", MaskedLoginRsp(*rsp)}});
      }
    });
  }
}

}  // namespace yv::tradegw
