// HeldAccounts: the trading accounts a trade gateway holds, each in memory with its channel and live state,
// and what every service of the gateway shares about them: the store they are loaded from, the channel
// builder, the report handlers that turn the channels' reports into table changes and events, the position
// updater, the day's order journal, the logins (with the post-login synchronisation and the automatic
// logins) and the background threads those run on.
//
// Every operation on an account acts for its owner only: FindOwned and QueriedAccount answer another user's
// account exactly as one that does not exist.
//
// Threads: logins wait for their channel (a local channel up to 10 s); the post-login synchronisation and the
// automatic logins run on the background threads. No account lock is held while a channel or the event sink
// is called. Thread-safe after Init.
//
// No acknowledged order vanishes: with an order journal, Init lists the day's orders again as they were
// last recorded, and a login through a channel that reports every order the broker holds before it reports
// logged in (TradingChannel::ConfirmsOrdersAtLogin: the local adapter) settles the orders it still holds as
// pending-new that the login did not report: they never reached the broker, and become rejected with
// reason 11 and "[YVTGW] 委托未送达柜台 (never reached the broker)". Nothing is sent again.
#ifndef YV_PLATFORM_TRADEGW_SERV_HELD_ACCOUNTS_H_
#define YV_PLATFORM_TRADEGW_SERV_HELD_ACCOUNTS_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.pb.h"
#include "platform/core/api/account_data.h"
#include "platform/core/auth/worker_pool.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/device_info.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/account_store.h"
#include "platform/tradegw/serv/channel_builder.h"
#include "platform/tradegw/serv/command_hand_over.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/local_channel.h"
#include "platform/tradegw/serv/order_journal.h"
#include "platform/tradegw/serv/position_updater.h"
#include "platform/tradegw/serv/report_handlers.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

struct TradeGwServerOptions {
  // Source and address of the channel descriptions, the server's own gRPC port (for local channels).
  ChannelBuilderSettings channels;
  CommandHandOver::Settings hand_over;
  // The local channels' adapter supervision (login wait, watchdog, delayed kill).
  LocalChannelSettings local_channel;
  // Threads of the post-login synchronisations and the automatic logins.
  size_t background_threads = 4;
  // From a login's synchronisation until trades move the account's positions again.
  std::chrono::milliseconds position_update_delay{15000};
  // The most orders (or cancels, or algorithmic orders) one call may carry; a larger call is refused whole
  // (InvalidArgument). 0: the default.
  size_t max_orders_per_call = 1000;
  // Deadline of the calls to the channel resource service (the caller's channel list).
  std::chrono::milliseconds resource_call_deadline{5000};
  // The device information sent with the server's own automatic logins.
  DeviceInfo device;
  // The file of the day's orders (order_journal.h): every order record the gateway applies is written there
  // before it is answered or published, and a start lists the orders of the current trading day again. Empty:
  // no journal (the day's orders then start empty at each start).
  std::string order_journal;
  // The local hour at which a trading day starts (TradingDayStart): a start keeps the journal's orders
  // created since.
  int trading_day_start_hour = 17;
  // The "tradegw" logger of the gateway, its channels and its position updater.
  Logger logger;
};

class HeldAccounts {
 public:
  // `store`, `scheduler`, `events` and the look-ups must outlive the accounts.
  HeldAccounts(AccountStore& store, core::base::InstrumentLookup instruments, core::base::LastTickLookup last_ticks,
               Scheduler& scheduler, events::EventSink& events, TradeGwServerOptions options);
  ~HeldAccounts();
  HeldAccounts(const HeldAccounts&) = delete;
  HeldAccounts& operator=(const HeldAccounts&) = delete;

  // Loads the channel descriptions, the owners, the accounts and their stored credentials, then the day's
  // orders of the journal. Never fails: what cannot be read is logged and left out.
  Status Init();
  // Ends the adapters' command streams and opens no further one (the server's shutdown, before the gRPC
  // endpoint waits for its open calls). The adapters keep running; they end themselves.
  void EndAdapterStreams();
  // Cancels the timers and stops the background threads (running what they hold). Idempotent.
  void ShutDown();

  // Logs `account` in through its channel with `call` forwarded; with use_cached_credentail the cached
  // password is used (its absence or a decoding failure is a failed answer, not an error). A login that
  // succeeds rebuilds the account's positions from the channel in the background and caches the password
  // that logged in. Error: the channel's.
  Result<trade::api::LoginRsp> LoginAccount(const ChannelContext& call, const AccountPtr& account,
                                            trade::api::LoginReq req);
  // Logs every account with a cached password in again, one background task per account, with the
  // server's own bearer token; returns at once.
  void AutoLogin(const std::string& token);
  // Waits until the background tasks queued so far have run (tests).
  void WaitForBackgroundTasks();

  // Adds a subsystem whose data under an account goes when the account is deleted (account_data.h). Only
  // during start-up; the holder must outlive the accounts.
  void AddAccountDataHolder(api::AccountDataHolder& holder) { account_data_.push_back(&holder); }
  const std::vector<api::AccountDataHolder*>& account_data() const { return account_data_; }
  // The day's order journal; null without one (or before Init).
  OrderJournal* journal() { return journal_.get(); }

  // A new account record on a new channel with the report callbacks attached.
  AccountPtr NewAccount(const core::api::AccountConnection& connection);
  // The caller's account of a query: null when unknown, another user's, or named with another account name.
  AccountPtr QueriedAccount(std::string_view user_id, const std::string& account_id,
                            const std::string& account_name) const;
  // RefusedRequest when a call carries more orders than the setting allows.
  Status CheckCallSize(int orders) const;
  // The instrument's price tick; 0 when unknown.
  double PriceTick(const std::string& symbol) const;

  AccountStore& store() { return store_; }
  AccountChannelBuilder& builder() { return builder_; }
  GatewayAccounts& accounts() { return accounts_; }
  const GatewayAccounts& accounts() const { return accounts_; }
  ReportHandlers& reports() { return reports_; }
  PositionUpdater& position_updater() { return updater_; }
  const core::base::InstrumentLookup& instruments() const { return instruments_; }
  const core::base::LastTickLookup& last_ticks() const { return last_ticks_; }
  Scheduler& scheduler() { return scheduler_; }
  const TradeGwServerOptions& options() const { return options_; }
  const Logger& logger() const { return logger_; }

 private:
  void SyncDataFromRemoteAccount(std::shared_ptr<const ChannelContext> ctx, AccountPtr account,
                                 google::protobuf::Map<std::string, std::string> properties);
  void ResetPositions(const AccountPtr& account);
  // Opens the journal and puts its orders of the current trading day back into their accounts.
  void RestoreDayOrders();
  // The account's orders still pending-new, each with the time of its last record.
  std::vector<std::pair<std::string, google::protobuf::Timestamp>> PendingOrders(const AccountPtr& account) const;
  // Rejects those of `pending` that are still as they were: no report came for them.
  void SettleUnconfirmed(const AccountPtr& account,
                         const std::vector<std::pair<std::string, google::protobuf::Timestamp>>& pending);
  // Runs `task` on the background threads (counted for WaitForBackgroundTasks).
  void RunInBackground(std::function<void()> task);
  // Turns the account's position moves by trades on after the delay (a timer kept for ShutDown).
  void EnablePositionUpdatesLater(const std::string& account_id);
  std::shared_ptr<TradingChannel> ChannelFromConnection(const core::api::AccountConnection& connection);

  AccountStore& store_;
  const core::base::InstrumentLookup instruments_;
  const core::base::LastTickLookup last_ticks_;
  Scheduler& scheduler_;
  const TradeGwServerOptions options_;
  const Logger logger_;

  AccountChannelBuilder builder_;
  GatewayAccounts accounts_;
  PositionUpdater updater_;
  ReportHandlers reports_;
  std::vector<api::AccountDataHolder*> account_data_;  // written only at start-up

  std::mutex background_mu_;
  std::condition_variable background_idle_;
  size_t background_pending_ = 0;                  // guarded by background_mu_
  std::map<Scheduler::TaskId, bool> flag_timers_;  // guarded by background_mu_
  bool shut_down_ = false;                         // guarded by background_mu_

  std::unique_ptr<OrderJournal> journal_;  // set by Init; outlives the background threads

  // Declared last: stopped first, while everything its tasks use still exists.
  rpc::WorkerPool background_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_HELD_ACCOUNTS_H_
