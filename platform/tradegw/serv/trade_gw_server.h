// TradeGwServer: the terminal server's trade gateway, assembled from its parts: the accounts it holds
// (HeldAccounts: every stored trading account in memory with its channel and live state, for its owner
// only), the order road (OrderRoad), and the classes that serve its four services: TradeService (orders,
// logins and queries), AlgoService (algorithmic orders), AccountChannelService (the channel kinds) and
// AccountConnectionService (account connections, credentials and statuses); tradegw_rpc.h wires them.
//
// Start-up: construct (with the event sink that receives every event the gateway raises), register the
// channel kinds' factories on builder(), Init, append the risk checkers (before the first call is served);
// ShutDown at exit. Thread-safe after start-up.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADE_GW_SERVER_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADE_GW_SERVER_H_

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/api/order_checks.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/account_channel_service.h"
#include "platform/tradegw/serv/account_connection_service.h"
#include "platform/tradegw/serv/account_store.h"
#include "platform/tradegw/serv/algo_service.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "platform/tradegw/serv/order_road.h"
#include "platform/tradegw/serv/trade_service.h"

namespace yv::tradegw {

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
  Status Init() { return held_.Init(); }
  // Ends the adapters' command streams and opens no further one (the server's shutdown, before the gRPC
  // endpoint waits for its open calls). The adapters keep running; they end themselves.
  void EndAdapterStreams() { held_.EndAdapterStreams(); }
  // Logs "flush data before shutdown...", stops the hand-over (running what it holds), the timers and the
  // background threads. Channels keep their adapters (they end themselves). Idempotent.
  void ShutDown();

  void RegisterPlaceOrderChecker(api::PlaceOrderChecker checker) override;
  void RegisterCancelOrderChecker(api::CancelOrderChecker checker) override;
  // Adds a subsystem whose data under an account goes when the account is deleted (account_data.h). Only
  // during start-up; the holder must outlive the server.
  void AddAccountDataHolder(api::AccountDataHolder& holder) { held_.AddAccountDataHolder(holder); }

  // Logs every account with a cached password in again (HeldAccounts::AutoLogin); returns at once.
  void AutoLogin(const std::string& token) { held_.AutoLogin(token); }
  // Waits until the background tasks queued so far have run (tests).
  void WaitForBackgroundTasks() { held_.WaitForBackgroundTasks(); }

  AccountChannelBuilder& builder() { return held_.builder(); }
  GatewayAccounts& accounts() { return held_.accounts(); }
  const GatewayAccounts& accounts() const { return held_.accounts(); }
  ReportHandlers& reports() { return held_.reports(); }
  PositionUpdater& position_updater() { return held_.position_updater(); }
  std::optional<std::string> GetUserOfAccount(std::string_view account_id) const {
    return held_.accounts().UserOfAccount(account_id);
  }
  OrderRoad& road() { return road_; }

  // The services.
  TradeService& trade() { return trade_; }
  AlgoService& algo() { return algo_; }
  AccountChannelService& account_channels() { return account_channels_; }
  AccountConnectionService& connections() { return connections_; }

 private:
  HeldAccounts held_;
  OrderRoad road_;
  TradeService trade_;
  AlgoService algo_;
  AccountChannelService account_channels_;
  AccountConnectionService connections_;
  std::atomic<bool> shut_down_{false};
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADE_GW_SERVER_H_
