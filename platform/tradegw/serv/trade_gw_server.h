// TradeGwServer: the terminal server's trade gateway. It keeps every stored trading account in memory with
// its channel and live state (GatewayAccounts), for its owner only: every operation on an account acts for the
// caller's user, and another user's account is answered exactly as one that does not exist. It serves the
// trade, algorithmic-order, account-channel and trade gateway services (tradegw_rpc.h wires them), runs the
// order road (stamping, sizing, the T+N and SHFE/INE rules, the checker chains, the ordered hand-over to
// the account's channel) and turns the channels' reports into table changes and events (ReportHandlers).
//
// Threads: the operations run on the callers' threads. Placement and cancels never wait (their channel
// calls go through the CommandHandOver); logins wait for their channel (a local channel up to 10 s); the
// post-login synchronisation and the automatic logins run on the server's background threads. No account
// lock is held while a channel, a checker or the event sink is called.
//
// Start-up: construct (with the event sink that receives every event the gateway raises), register the
// channel kinds' factories on builder(), Init, append the risk checkers (before the first call is served);
// ShutDown at exit. Thread-safe after start-up.
//
// No acknowledged order vanishes: with an order journal, Init lists the day's orders again as they were
// last recorded, and a login through a channel that reports every order the broker holds before it reports
// logged in (TradingChannel::ConfirmsOrdersAtLogin: the local adapter) settles the orders it still holds as
// pending-new that the login did not report: they never reached the broker, and become rejected with
// reason 11 and "[YVTGW] 委托未送达柜台 (never reached the broker)". Nothing is sent again.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADE_GW_SERVER_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADE_GW_SERVER_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "account.pb.h"
#include "algo.service.pb.h"
#include "channel.service.pb.h"
#include "platform/core/api/account_data.h"
#include "platform/core/api/order_checks.h"
#include "platform/core/auth/call_context.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/auth/worker_pool.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/device_info.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/tradegw/serv/account_store.h"
#include "platform/tradegw/serv/channel_builder.h"
#include "platform/tradegw/serv/command_hand_over.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/local_channel.h"
#include "platform/tradegw/serv/order_journal.h"
#include "platform/tradegw/serv/position_updater.h"
#include "platform/tradegw/serv/report_handlers.h"
#include "trade.service.pb.h"
#include "tradegw.service.pb.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace yv::tradegw {

using rpc::CallContext;
using rpc::RpcResult;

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

class TradeGwServer final : public api::OrderCheckChains {
 public:
  // `store`, `scheduler`, `events` and the look-ups must outlive the server.
  TradeGwServer(AccountStore& store, core::base::InstrumentLookup instruments, core::base::LastTickLookup last_ticks,
                Scheduler& scheduler, events::EventSink& events, TradeGwServerOptions options);
  ~TradeGwServer() override;
  TradeGwServer(const TradeGwServer&) = delete;
  TradeGwServer& operator=(const TradeGwServer&) = delete;

  // Loads the channel descriptions, the owners, the accounts and their stored credentials, then the day's
  // orders of the journal. Never fails: what cannot be read is logged and left out.
  Status Init();
  // Ends the adapters' command streams and opens no further one (the server's shutdown, before the gRPC
  // endpoint waits for its open calls). The adapters keep running; they end themselves.
  void EndAdapterStreams();
  // Logs "flush data before shutdown...", stops the hand-over (running what it holds) and the background
  // threads. Channels keep their adapters (they end themselves).
  void ShutDown();

  void RegisterPlaceOrderChecker(api::PlaceOrderChecker checker) override;
  void RegisterCancelOrderChecker(api::CancelOrderChecker checker) override;
  // Adds a subsystem whose data under an account goes when the account is deleted (account_data.h). Only
  // during start-up; the holder must outlive the server.
  void AddAccountDataHolder(api::AccountDataHolder& holder) { account_data_.push_back(&holder); }

  AccountChannelBuilder& builder() { return builder_; }
  GatewayAccounts& accounts() { return accounts_; }
  const GatewayAccounts& accounts() const { return accounts_; }
  ReportHandlers& reports() { return reports_; }
  PositionUpdater& position_updater() { return updater_; }
  std::optional<std::string> GetUserOfAccount(std::string_view account_id) const {
    return accounts_.UserOfAccount(account_id);
  }

  // --- trade.api.TradeService ---
  RpcResult<trade::api::LoginRsp> Login(const CallContext& ctx, trade::api::LoginReq req);
  RpcResult<trade::api::LogoutRsp> Logout(const CallContext& ctx, const trade::api::LogoutReq& req);
  RpcResult<core::api::Orders> PlaceOrders(const CallContext& ctx, core::api::Orders req);
  RpcResult<google::protobuf::Empty> CancelOrders(const CallContext& ctx, core::api::Orders req);
  RpcResult<google::protobuf::Empty> CancelAllOrders(const CallContext& ctx, const trade::api::CancelAllOrdersReq& req);
  RpcResult<core::api::Orders> CloseAllPositions(const CallContext& ctx, const trade::api::CloseAllPositionsReq& req);
  RpcResult<core::api::Cashes> GetCash(const CallContext& ctx, const trade::api::GetCashReq& req) const;
  RpcResult<core::api::Positions> GetPositions(const CallContext& ctx, const trade::api::GetPositionsReq& req) const;
  RpcResult<core::api::Orders> GetOrders(const CallContext& ctx, const trade::api::GetOrdersReq& req) const;
  RpcResult<core::api::Orders> GetIntradayOrders(const CallContext& ctx,
                                                 const trade::api::GetIntradayOrdersReq& req) const;
  RpcResult<core::api::Orders> GetUnfinishedOrders(const CallContext& ctx,
                                                   const trade::api::GetUnfinishedOrdersReq& req) const;
  RpcResult<core::api::ExecRpts> GetExecrpts(const CallContext& ctx, const trade::api::GetExecrptsReq& req) const;
  RpcResult<core::api::ExecRpts> GetIntradayExecrpts(const CallContext& ctx,
                                                     const trade::api::GetIntradayExecrptsReq& req) const;
  RpcResult<core::api::AccountStatus> GetAccountStatus(const CallContext& ctx,
                                                       const trade::api::GetAccountStatusReq& req) const;

  // --- trade.api.AlgoService ---
  RpcResult<core::api::AlgoOrders> PlaceAlgoOrders(const CallContext& ctx, core::api::AlgoOrders req);
  RpcResult<google::protobuf::Empty> CancelAlgoOrders(const CallContext& ctx, core::api::AlgoOrders req);
  RpcResult<google::protobuf::Empty> PauseAlgoOrders(const CallContext& ctx, const core::api::AlgoOrders& req);
  RpcResult<core::api::AlgoOrders> GetAlgoOrders(const CallContext& ctx, const trade::api::GetAlgoOrdersReq& req);

  // --- trade.api.AccountChannelService ---
  RpcResult<core::api::AccountChannels> GetAccountChannels(const CallContext& ctx,
                                                           const trade::api::GetAccountChannelsReq& req);
  RpcResult<core::api::AccountChannels> GetAllAccountChannels(const CallContext& ctx,
                                                              const trade::api::GetAllAccountChannelsReq& req);

  // --- tradegw.api.TradegwService ---
  RpcResult<core::api::AccountConnection> AddAccountConnection(const CallContext& ctx,
                                                               core::api::AccountConnection req);
  RpcResult<core::api::AccountConnections> GetAccountConnections(const CallContext& ctx,
                                                                 const ::tradegw::api::GetAccountConnectionsReq& req);
  RpcResult<google::protobuf::Empty> SetAccountConnection(const CallContext& ctx,
                                                          const core::api::AccountConnection& req);
  RpcResult<google::protobuf::Empty> DelAccountConnections(const CallContext& ctx,
                                                           const ::tradegw::api::DelAccountConnectionsReq& req);
  RpcResult<core::api::AccountStatuses> GetAccountStatuses(const CallContext& ctx,
                                                           const ::tradegw::api::GetAccountStatusesReq& req) const;
  RpcResult<google::protobuf::Empty> SetAccountCumInout(const CallContext& ctx,
                                                        const ::tradegw::api::SetAccountCumInoutReq& req);
  RpcResult<google::protobuf::Empty> SetAccountCredential(const CallContext& ctx,
                                                          const ::tradegw::api::SetAccountCredentialReq& req);
  RpcResult<google::protobuf::Empty> DelAccountCredential(const CallContext& ctx,
                                                          const ::tradegw::api::DelAccountCredentialReq& req);
  RpcResult<::tradegw::api::GetAccountCredentialRsp> GetAccountCredential(
      const CallContext& ctx, const ::tradegw::api::GetAccountCredentialReq& req);

  // Logs every account with a cached password in again, one background task per account, with the
  // server's own bearer token; returns at once.
  void AutoLogin(const std::string& token);
  // Waits until the background tasks queued so far have run (tests).
  void WaitForBackgroundTasks();

  // The validator's checks, first in their chains.
  bool ValidateOrder(core::api::Order& order) const;
  api::CancelCheck ValidateCancelOrder(const core::api::Order& order) const;

 private:
  // Login from the account step on (the automatic login enters here without the ownership rule).
  trade::api::LoginRsp LoginAccount(const ChannelContext& channel_ctx, const AccountPtr& account,
                                    trade::api::LoginReq& req, Status& error);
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

  // A new account record on a new channel with the report callbacks attached.
  AccountPtr NewAccount(const core::api::AccountConnection& connection);
  std::shared_ptr<TradingChannel> ChannelFromConnection(const core::api::AccountConnection& connection);

  // The caller's account of a query: null when unknown, another user's, or named with another account name.
  AccountPtr QueriedAccount(const std::string& user_id, const std::string& account_id,
                            const std::string& account_name) const;
  // The account's intraday (or unfinished) orders that the request's keys select, newest first.
  RpcResult<core::api::Orders> QueryOrders(const CallContext& ctx, const trade::api::GetOrdersReq& req,
                                           bool unfinished, std::string_view name) const;
  // InvalidArgument when a call carries more orders than the setting allows.
  rpc::RpcStatus CheckCallSize(int orders) const;
  size_t MaxOrdersPerCall() const;
  // The instrument's price tick; 0 when unknown.
  double PriceTick(const std::string& symbol) const;
  // Placement for `user_id` without the cap on the number of orders (close-all builds its own).
  RpcResult<core::api::Orders> PlaceOrdersFor(const CallContext& ctx, const std::string& user_id,
                                              core::api::Orders req);
  // Cancels for `user_id` without the cap (cancel-all collects its own).
  void CancelOrdersFor(const CallContext& ctx, const std::string& user_id, core::api::Orders req);
  // The order road of one account's batch; `index` gives each order's place in `answer`, where refusals
  // made at once are written.
  void PlaceBatch(const AccountPtr& account, std::vector<core::api::Order>& batch, const std::vector<int>& index,
                  core::api::Orders& answer, const std::shared_ptr<const ChannelContext>& ctx);
  // Hands the batch to the account's lane. The refusal's text when the channel refused it on this thread
  // or the lane is full (the batch is then rejected or refused through the report handlers).
  std::optional<std::string> HandOver(const AccountPtr& account, Command::Kind kind, CommandBatch batch,
                                      std::shared_ptr<const ChannelContext> ctx);
  void OnCommandOutcome(Command& command, const Status& result);
  void RejectBatch(core::api::Orders& batch, const std::string& detail);
  void RefuseCancels(const core::api::Orders& batch, const std::string& detail);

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
  std::vector<api::PlaceOrderChecker> place_checkers_;    // written only at start-up
  std::vector<api::CancelOrderChecker> cancel_checkers_;  // written only at start-up
  std::vector<api::AccountDataHolder*> account_data_;     // written only at start-up
  std::atomic<uint64_t> batch_seq_{0};
  std::atomic<uint64_t> algo_batch_seq_{0};

  std::mutex background_mu_;
  std::condition_variable background_idle_;
  size_t background_pending_ = 0;                       // guarded by background_mu_
  std::map<Scheduler::TaskId, bool> flag_timers_;         // guarded by background_mu_
  bool shut_down_ = false;                              // guarded by background_mu_

  std::unique_ptr<OrderJournal> journal_;  // set by Init; outlives the hand-over and background threads

  std::mutex resource_mu_;
  std::shared_ptr<grpc::Channel> resource_channel_;  // guarded by resource_mu_; made on first use

  // Declared last: stopped first, while everything they use still exists.
  CommandHandOver hand_over_;
  rpc::WorkerPool background_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADE_GW_SERVER_H_
