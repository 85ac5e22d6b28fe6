// TradingChannel: the trading channel of one account, through which the trade gateway logs the account in
// and out, hands it orders, cancels and algorithmic orders and asks it for the account's state; and
// BaseChannel, the channel of an account without a broker and the common part of the other kinds (the
// local adapter process, the remote trade gateway).
//
// A channel reports back through seven callbacks, set once by the gateway right after the channel is
// built and before any other operation runs; a channel calls a callback only when it is set. Channels are
// called from many threads at once (request handlers, the per-account command hand-over, the adapter
// service, watchdogs): every kind guards its own state; BaseChannel guards its status with one mutex that
// is never held while a callback runs.
//
// ChannelContext is what a channel knows of the gateway's incoming call: its metadata (the bearer token,
// device information), the caller's profile and peer. It is a copy, so work queued for later does not
// depend on the call still being open.
#ifndef YV_PLATFORM_TRADEGW_SERV_TRADING_CHANNEL_H_
#define YV_PLATFORM_TRADEGW_SERV_TRADING_CHANNEL_H_

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "account.pb.h"
#include "algo.service.pb.h"
#include "platform/core/auth/call_context.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

using google::protobuf::Empty;

// A copy of what a channel needs of the gateway's incoming call.
struct ChannelContext {
  rpc::CallContext::Metadata metadata;  // keys in lower case, in arrival order
  rpc::ProfilePtr profile;              // the verified caller; null for the gateway's own calls
  std::string peer;                     // "ipv4:127.0.0.1:5555"; empty for local calls

  static ChannelContext From(const rpc::CallContext& call);
  // The first value of a metadata key (lower case).
  std::optional<std::string_view> Value(std::string_view key) const;
  // The bearer token of the "authorization" entry: the text after the first space when the part before it
  // is "bearer" in any letter case; empty otherwise.
  std::string BearerToken() const;
};

// The bearer token of an "authorization" value (see ChannelContext::BearerToken).
std::string BearerTokenOf(std::string_view authorization);

// The seven report callbacks of a channel.
struct ChannelCallbacks {
  std::function<void(core::api::Cash)> cash;
  std::function<void(core::api::Position)> position;
  std::function<void(core::api::ExecRpt)> exec_rpt;
  std::function<void(core::api::Order)> order_status;
  std::function<void(core::api::AlgoOrder)> algo_order_status;
  std::function<void(core::api::ConnectionStatus)> channel_status;
  std::function<void(core::api::AccountStatus)> account_status;
};

class TradingChannel {
 public:
  virtual ~TradingChannel() = default;

  // Algorithmic orders.
  virtual Result<Empty> CancelAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) = 0;
  virtual Result<core::api::AlgoOrders> GetAlgoOrders(const ChannelContext& ctx,
                                                       const trade::api::GetAlgoOrdersReq& req) = 0;
  virtual Result<Empty> PauseAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) = 0;
  virtual Result<core::api::AlgoOrders> PlaceAlgoOrders(const ChannelContext& ctx,
                                                         const core::api::AlgoOrders& req) = 0;

  // Orders. PlaceOrders and CancelOrders are called by the gateway's per-account hand-over, in the order the
  // commands were given; an error rejects the whole batch (place) or refuses every cancel of it.
  virtual Result<Empty> CancelAllOrders(const ChannelContext& ctx, const trade::api::CancelAllOrdersReq& req) = 0;
  virtual Result<Empty> CancelOrders(const ChannelContext& ctx, const core::api::Orders& req) = 0;
  virtual Result<core::api::Orders> CloseAllPositions(const ChannelContext& ctx,
                                                      const trade::api::CloseAllPositionsReq& req) = 0;
  virtual Result<core::api::Orders> PlaceOrders(const ChannelContext& ctx, const core::api::Orders& req) = 0;

  // Queries.
  virtual Result<core::api::AccountStatus> GetAccountStatus(const ChannelContext& ctx,
                                                            const trade::api::GetAccountStatusReq& req) = 0;
  virtual Result<core::api::Cashes> GetCash(const ChannelContext& ctx, const trade::api::GetCashReq& req) = 0;
  virtual Result<core::api::ExecRpts> GetExecrpts(const ChannelContext& ctx, const trade::api::GetExecrptsReq& req) = 0;
  virtual Result<core::api::ExecRpts> GetIntradayExecrpts(const ChannelContext& ctx,
                                                          const trade::api::GetIntradayExecrptsReq& req) = 0;
  virtual Result<core::api::Orders> GetIntradayOrders(const ChannelContext& ctx,
                                                      const trade::api::GetIntradayOrdersReq& req) = 0;
  virtual Result<core::api::Orders> GetOrders(const ChannelContext& ctx, const trade::api::GetOrdersReq& req) = 0;
  virtual Result<core::api::Positions> GetPositions(const ChannelContext& ctx,
                                                    const trade::api::GetPositionsReq& req) = 0;
  virtual Result<core::api::Orders> GetUnfinishedOrders(const ChannelContext& ctx,
                                                        const trade::api::GetUnfinishedOrdersReq& req) = 0;

  // Connection. A channel answers a LoginRsp / LogoutRsp with a status in every case; the outcome is the
  // state in it.
  virtual Result<trade::api::LoginRsp> Login(const ChannelContext& ctx, const trade::api::LoginReq& req) = 0;
  virtual Result<trade::api::LogoutRsp> Logout(const ChannelContext& ctx, const trade::api::LogoutReq& req) = 0;

  // The channel description (never changes) and the current connection status (state and error as one
  // consistent pair).
  virtual const core::api::AccountChannel& GetChannel() const = 0;
  virtual core::api::ConnectionStatus GetChannelStatus() const = 0;

  // The callbacks; set once, before any other operation.
  virtual void SetCallbacks(ChannelCallbacks callbacks) = 0;

  // The largest volume one order may carry through this channel; the gateway refuses larger ones.
  virtual int64_t MaxOrderVolume() const { return std::numeric_limits<int64_t>::max(); }

  // True when a login that ends logged in (3) has first reported every order the broker holds for the
  // account, each once more: an order the gateway still holds as pending-new that the login did not report
  // never reached the broker.
  virtual bool ConfirmsOrdersAtLogin() const { return false; }

  // True when PlaceOrders and CancelOrders never wait (they queue or refuse at once), so the gateway may
  // call them on the thread of the client's call; false sends them through the gateway's hand-over threads.
  virtual bool SubmitsWithoutWaiting() const { return false; }

  // Ends the channel's background work (processes, watchdogs, connections) before the gateway drops it
  // (an account deleted or replaced, the server shutting down). Idempotent.
  virtual void Stop() {}

  // Removes what the channel keeps of its account outside the server's database (a local adapter's data of
  // the account), when the account is deleted and logged out: a later account of the same id starts without
  // it. The channel stays usable (a later login starts afresh). Errors: what could not be removed. The base
  // channel keeps nothing.
  virtual Status RemoveAccountData() { return Status(); }
};

// The channel of an account without a broker, and the common part of the other kinds. Its status starts at
// state 5 (disconnected) with no error; only the kinds built on it change it.
class BaseChannel : public TradingChannel {
 public:
  // `description` is shared with the builder's table and never changed. `logger` is the gateway's.
  BaseChannel(std::shared_ptr<const core::api::AccountChannel> description, Logger logger);

  Result<Empty> CancelAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) override;
  Result<core::api::AlgoOrders> GetAlgoOrders(const ChannelContext& ctx,
                                               const trade::api::GetAlgoOrdersReq& req) override;
  Result<Empty> PauseAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) override;
  Result<core::api::AlgoOrders> PlaceAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) override;

  Result<Empty> CancelAllOrders(const ChannelContext& ctx, const trade::api::CancelAllOrdersReq& req) override;
  Result<Empty> CancelOrders(const ChannelContext& ctx, const core::api::Orders& req) override;
  Result<core::api::Orders> CloseAllPositions(const ChannelContext& ctx,
                                              const trade::api::CloseAllPositionsReq& req) override;
  Result<core::api::Orders> PlaceOrders(const ChannelContext& ctx, const core::api::Orders& req) override;

  // Answers state 3 (logged in), whatever the channel's own status.
  Result<core::api::AccountStatus> GetAccountStatus(const ChannelContext& ctx,
                                                    const trade::api::GetAccountStatusReq& req) override;
  Result<core::api::Cashes> GetCash(const ChannelContext& ctx, const trade::api::GetCashReq& req) override;
  Result<core::api::ExecRpts> GetExecrpts(const ChannelContext& ctx, const trade::api::GetExecrptsReq& req) override;
  Result<core::api::ExecRpts> GetIntradayExecrpts(const ChannelContext& ctx,
                                                  const trade::api::GetIntradayExecrptsReq& req) override;
  Result<core::api::Orders> GetIntradayOrders(const ChannelContext& ctx,
                                              const trade::api::GetIntradayOrdersReq& req) override;
  Result<core::api::Orders> GetOrders(const ChannelContext& ctx, const trade::api::GetOrdersReq& req) override;
  Result<core::api::Positions> GetPositions(const ChannelContext& ctx,
                                            const trade::api::GetPositionsReq& req) override;
  Result<core::api::Orders> GetUnfinishedOrders(const ChannelContext& ctx,
                                                const trade::api::GetUnfinishedOrdersReq& req) override;

  Result<trade::api::LoginRsp> Login(const ChannelContext& ctx, const trade::api::LoginReq& req) override;
  Result<trade::api::LogoutRsp> Logout(const ChannelContext& ctx, const trade::api::LogoutReq& req) override;

  const core::api::AccountChannel& GetChannel() const override { return *description_; }
  core::api::ConnectionStatus GetChannelStatus() const override;
  void SetCallbacks(ChannelCallbacks callbacks) override { callbacks_ = std::move(callbacks); }
  // The base channel drops orders at once.
  bool SubmitsWithoutWaiting() const override { return true; }

  // The error text of the algorithmic-order operations of channels without algorithmic orders.
  static constexpr std::string_view kNoAlgoOrders = "channel_local 不支持算法单";

 protected:
  // Replaces the status; answers the one it replaced.
  core::api::ConnectionStatus SetChannelStatus(core::api::ConnectionStatus status);
  // Runs fn(ConnectionStatus&) under the status lock; answers a copy of the status as fn left it. fn must
  // not call out.
  template <typename F>
  core::api::ConnectionStatus UpdateChannelStatus(F&& fn) {
    std::lock_guard<std::mutex> lock(status_mu_);
    fn(status_);
    return status_;
  }
  const ChannelCallbacks& callbacks() const { return callbacks_; }
  const Logger& logger() const { return logger_; }
  std::shared_ptr<const core::api::AccountChannel> description() const { return description_; }
  // The debug record `name` with "in" and "res" (secrets masked), written only at debug level.
  void DebugRecord(std::string_view name, const google::protobuf::Message& in, const google::protobuf::Message& res,
                   const Status& error = Status()) const;

 private:
  const std::shared_ptr<const core::api::AccountChannel> description_;
  const Logger logger_;
  ChannelCallbacks callbacks_;  // set once before use, then only read

  mutable std::mutex status_mu_;
  core::api::ConnectionStatus status_;  // guarded by status_mu_
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_TRADING_CHANNEL_H_
