// Account login, logout, automatic login and the post-login synchronisation of TradeGwServer.
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "platform/core/auth/debug_text.h"
#include "platform/core/base/trade_util.h"
#include "platform/core/util/mask.h"
#include "platform/tradegw/serv/trade_gw_server.h"

namespace yv::tradegw {

namespace {

// Logs accounts in and out through their trading channel and brings local state in line with the
// broker after a successful login. Login and AutoLogin both go through LoginAccount, which notes
// pending orders, calls the channel, rejects orders the login left untouched, zeroes positions and
// starts a background sync that feeds the broker's data into reports_. That order matters, as each
// step relies on the state left by the one before. Account tables are read under the account's
// shared lock, which is released before anything is handed to reports_.
constexpr char kNeverReached[] = "[YVTGW] 委托未送达柜台 (never reached the broker)";

// Builds an ordinary answer whose connection state is State_ERROR, so the RPC itself succeeds and
// the client has to look at the state. The account id goes in twice because the answer and its
// nested status each carry one.
template <typename Rsp>
Rsp FailedAnswer(const std::string& account_id, const std::string& info) {
  Rsp rsp;
  rsp.set_account_id(account_id);
  rsp.mutable_status()->set_account_id(account_id);
  rsp.mutable_status()->mutable_status()->set_state(core::api::ConnectionStatus::State_ERROR);
  rsp.mutable_status()->mutable_status()->mutable_error()->set_info(info);
  return rsp;
}

// Takes the answer by value so that only the copy loses its token; the caller still returns the
// real one. An empty token stays empty, which lets the log show that none was issued.
std::string MaskedLoginRsp(trade::api::LoginRsp rsp) {
  if (!rsp.token().empty()) rsp.set_token(std::string(kSecretMask));
  return rpc::MaskedDebugText(rsp);
}

}  // namespace

RpcResult<trade::api::LoginRsp> TradeGwServer::Login(const CallContext& ctx, trade::api::LoginReq req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  // Rendered before LoginAccount runs, because that call may write the decoded password and the
  // stored account name into req.
  const std::string in_text = rpc::MaskedDebugText(req);
  AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id());
  Status error;
  trade::api::LoginRsp rsp = account ? LoginAccount(ChannelContext::From(ctx), account, req, error)
                                     : FailedAnswer<trade::api::LoginRsp>(req.account_id(), "account not exist");
  if (logger_.Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      logger_.Debug("Login", {{"in", in_text}, {"res", MaskedLoginRsp(rsp)}});
    } else {
      logger_.Debug("Login", {{"in", in_text}, {"res", MaskedLoginRsp(rsp)}, ErrorField(error)});
    }
  }
  // Only a channel failure becomes an RPC error; an unknown account or an unusable cached password
  // goes back as a normal answer.
  if (!error.ok()) return rpc::FromStatus(error);
  return rsp;
}

// Callers must check two things: error is set only when the channel call itself fails, and the
// answer is then empty; every other refusal leaves error OK and shows in the answer's connection
// state. req is changed when the cached credential is used.
trade::api::LoginRsp TradeGwServer::LoginAccount(const ChannelContext& channel_ctx, const AccountPtr& account,
                                                 trade::api::LoginReq& req, Status& error) {
  if (req.use_cached_credentail()) {
    const std::string credential = account->credential();
    std::string cause;
    if (credential.empty()) {
      cause = "未缓存密码";
    } else if (auto password = account->DecodeCredential(credential); password.ok()) {
      req.set_password(std::move(*password));
    } else {
      cause = password.status().message();
    }
    if (!cause.empty()) return FailedAnswer<trade::api::LoginRsp>(req.account_id(), "自动登录失败: " + cause);
    req.set_account_name(account->base().AccountName());
  }
  // Orders the broker had not confirmed before this login: the login's reports settle them.
  const bool confirms = account->channel().ConfirmsOrdersAtLogin();
  // Taken before the channel login, since SettleUnconfirmed compares these times with those found
  // afterwards. For a channel that does not confirm orders at login the list stays empty and
  // nothing is settled.
  const auto pending =
      confirms ? PendingOrders(account) : std::vector<std::pair<std::string, google::protobuf::Timestamp>>();
  Result<trade::api::LoginRsp> answer = account->channel().Login(channel_ctx, req);
  if (!answer.ok()) {
    error = answer.status();
    return trade::api::LoginRsp();
  }
  // Any other state goes back as it came, before pending orders, positions or the cached
  // credential are touched.
  if (answer->status().status().state() != core::api::ConnectionStatus::State_LOGGEDIN)
    return std::move(answer).value();
  if (!pending.empty()) SettleUnconfirmed(account, pending);

  // Logged in: the live tables are rebuilt from the channel; a failed login leaves them as they were.
  ResetPositions(account);
  google::protobuf::Map<std::string, std::string> properties = req.properties();
  // The background task can outlive this call, and the context may be a local of the caller, as in
  // AutoLogin, so the task gets its own copy.
  auto ctx = std::make_shared<const ChannelContext>(channel_ctx);
  RunInBackground([this, ctx, account, properties = std::move(properties)]() mutable {
    SyncDataFromRemoteAccount(ctx, account, std::move(properties));
  });

  // Cache the password that logged in, replacing one that no longer does.
  const std::string cached = account->credential();
  bool replace = cached.empty();
  if (!replace && !req.password().empty()) {
    auto decoded = account->DecodeCredential(cached);
    // A cached credential that cannot be decoded counts as stale too. After a login from the cache
    // the two passwords match, so nothing is encoded again.
    replace = !decoded.ok() || *decoded != req.password();
  }
  if (replace && !req.password().empty()) {
    auto encoded = account->EncodeCredential(req.password());
    if (encoded.ok()) {
      account->set_credential(std::move(*encoded));
    } else {
      // Failing to cache does not fail the login; the earlier credential, if any, stays in place.
      logger_.Warn("password encode error, failed to cache", {ErrorField(encoded.status())});
    }
  }
  return std::move(answer).value();
}

// Pairs each PendingNew order with its last update time, which later tells whether a report has
// touched it.
std::vector<std::pair<std::string, google::protobuf::Timestamp>> TradeGwServer::PendingOrders(
    const AccountPtr& account) const {
  std::vector<std::pair<std::string, google::protobuf::Timestamp>> pending;
  std::shared_lock lock(account->lock());
  account->GetUnfinishedOrders().ForEach([&pending](const std::string& id, const core::api::Order& order) {
    if (order.status() == core::api::OrderStatus_PendingNew) pending.emplace_back(id, order.updated_at());
  });
  return pending;
}

// Works on copies: the rejections reach the account only through reports_, after the lock scope
// has closed.
void TradeGwServer::SettleUnconfirmed(const AccountPtr& account,
                                      const std::vector<std::pair<std::string, google::protobuf::Timestamp>>& pending) {
  // An order the login reported carries the time of that report (the channel stamps every report), even
  // when the broker still has it pending.
  std::vector<core::api::Order> settled;
  {
    std::shared_lock lock(account->lock());
    for (const auto& [id, updated_at] : pending) {
      std::optional<core::api::Order> order = account->GetUnfinishedOrders().Get(id);
      // Skips orders that are gone, have moved on or were reported again. With a noted time of 100
      // s and 5 ns, an order still at exactly that time is rejected, while one now at 103 s is
      // kept though still PendingNew.
      if (!order || order->status() != core::api::OrderStatus_PendingNew ||
          order->updated_at().seconds() != updated_at.seconds() || order->updated_at().nanos() != updated_at.nanos()) {
        continue;
      }
      order->set_status(core::api::OrderStatus_Rejected);
      order->set_ord_rej_reason(core::api::OrderRejectReason_AccountDisconnected);
      order->set_ord_rej_reason_detail(kNeverReached);
      order->clear_updated_at();
      settled.push_back(std::move(*order));
    }
  }
  if (settled.empty()) return;
  logger_.Warn("orders that never reached the broker are rejected",
               {{"account id", account->id()}, {"orders", static_cast<int64_t>(settled.size())}});
  reports_.OnOrderStatuses(account, std::move(settled));
}

// Has to finish before the sync starts, or it would wipe freshly fetched volumes. A position the
// broker no longer reports thus stays at 0 instead of keeping its old volume.
void TradeGwServer::ResetPositions(const AccountPtr& account) {
  std::vector<core::api::Position> positions;
  {
    // The lock covers only the copying; table writers take it exclusively, so it must not be held
    // while reports are sent.
    std::shared_lock lock(account->lock());
    positions = account->GetPositions().Values();
  }
  for (core::api::Position& position : positions) {
    position.set_volume(0);
    reports_.OnPosition(std::move(position));
  }
}

// Runs in the background with its own hold on context and account. The four fetches are
// independent: one that fails is skipped and the next still runs.
void TradeGwServer::SyncDataFromRemoteAccount(std::shared_ptr<const ChannelContext> ctx, AccountPtr account,
                                              google::protobuf::Map<std::string, std::string> properties) {
  const std::string& id = account->id();
  updater_.SetEnablePositionUpdateByExecRpt(id, false);
  // Arranged before the first fetch, so turning the updates back on does not depend on any fetch
  // succeeding.
  EnablePositionUpdatesLater(id);
  TradingChannel& channel = account->channel();

  trade::api::GetCashReq cash_req;
  cash_req.set_account_id(id);
  *cash_req.mutable_properties() = properties;
  // Only the first cash record is used; an empty answer reports nothing.
  if (auto cash = channel.GetCash(*ctx, cash_req); cash.ok() && cash->data_size() > 0) {
    reports_.OnCash(cash->data(0));
  }

  trade::api::GetPositionsReq positions_req;
  positions_req.set_account_id(id);
  *positions_req.mutable_properties() = properties;
  if (auto positions = channel.GetPositions(*ctx, positions_req); positions.ok()) {
    for (core::api::Position& position : *positions->mutable_data()) {
      // A nonzero figure from the channel is kept; zero is treated as not supplied and worked out
      // here. Without an instrument lookup a null pointer is passed on, so ApplyAvailableNow has
      // to accept null.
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

// Passes the request to the channel and itself leaves the tables and the cached credential alone,
// so a later AutoLogin still finds a credential to use.
RpcResult<trade::api::LogoutRsp> TradeGwServer::Logout(const CallContext& ctx, const trade::api::LogoutReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id());
  Status error;
  trade::api::LogoutRsp rsp;
  if (account) {
    auto answer = account->channel().Logout(ChannelContext::From(ctx), req);
    if (answer.ok()) {
      rsp = std::move(*answer);
    } else {
      error = answer.status();
    }
  } else {
    rsp = FailedAnswer<trade::api::LogoutRsp>(req.account_id(), "account not exist");
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      logger_.Debug("Logout", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(rsp)}});
    } else {
      logger_.Debug("Logout", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(rsp)}, ErrorField(error)});
    }
  }
  if (!error.ok()) return rpc::FromStatus(error);
  return rsp;
}

// Starts one background task per account and does not wait for the results, which appear only in
// the log. The token is captured by value because the tasks can outlive the call.
void TradeGwServer::AutoLogin(const std::string& token) {
  for (const AccountPtr& account : accounts_.All()) {
    RunInBackground([this, account, token] {
      // Accounts without a cached credential are passed over silently; LoginAccount would
      // otherwise answer each with an error state.
      if (account->credential().empty()) return;
      ChannelContext ctx;
      // No client call stands behind this login, so the metadata a request would bring is put
      // together by hand.
      ctx.metadata.emplace_back("authorization", "bearer " + token);
      for (auto& entry : DeviceMetadata(options_.device)) ctx.metadata.push_back(std::move(entry));
      trade::api::LoginReq req;
      req.set_account_id(account->id());
      req.set_use_cached_credentail(true);
      Status error;
      trade::api::LoginRsp rsp = LoginAccount(ctx, account, req, error);
      if (!error.ok()) {
        logger_.Error("自动登录失败", {{"account_id", account->id()}, ErrorField(error)});
      } else {
        // Also reached when the login was refused or the credential could not be decoded: the
        // state inside the logged result tells them apart from success.
        logger_.Info("自动登录结果", {{"result", MaskedLoginRsp(rsp)}});
      }
    });
  }
}

}  // namespace yv::tradegw
