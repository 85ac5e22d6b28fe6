/*
 * Binds the gateway's four service classes to the RPC door and decides how a service error reaches
 * the client. Each Register function builds a binder with default options for its service, sets
 * the error mapping, adds the methods by name and returns the binder's status. The two answer
 * functions are those mappings: one for nearly all methods, a second for the delete that may be
 * refused for the accounts' state.
 */
#include "platform/tradegw/serv/tradegw_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::tradegw {

namespace {

// The services write their own debug records, so both option sets turn the door's off. An inline
// handler holds a door thread while it runs, so a method that can wait belongs in kPool.
constexpr rpc::MethodOptions kInline{.inline_handler = true, .debug_record = false};
constexpr rpc::MethodOptions kPool{.inline_handler = false, .debug_record = false};

}  // namespace

rpc::RpcStatus TradegwAnswerOf(const Status& status) {
  if (status.code() == StatusCode::kInvalidArgument) return rpc::RpcStatus::InvalidArgument(status.message());
  return rpc::FromStatus(status);
}

// Only FailedPrecondition is treated here; the rest falls through, so an InvalidArgument from a
// delete still answers InvalidArgument.
rpc::RpcStatus TradegwStateAnswerOf(const Status& status) {
  if (status.code() == StatusCode::kFailedPrecondition) {
    return rpc::RpcStatus(rpc::RpcCode::kFailedPrecondition, status.message());
  }
  return TradegwAnswerOf(status);
}

rpc::RpcStatus RegisterTradeService(rpc::RpcDoor& door, TradeService& service) {
  using S = TradeService;
  // Inline is the default here; Login and Logout override it because they wait for the channel.
  rpc::MethodBinder<S> bind(door, "trade.api.TradeService", service, std::nullopt, kInline);
  bind.MapErrors(&TradegwAnswerOf)
      .Unary("Login", &S::Login, kPool)
      .Unary("Logout", &S::Logout, kPool)
      .Unary("PlaceOrders", &S::PlaceOrders)
      .Unary("CancelOrders", &S::CancelOrders)
      .Unary("CancelAllOrders", &S::CancelAllOrders)
      .Unary("CloseAllPositions", &S::CloseAllPositions)
      .Unary("GetCash", &S::GetCash)
      .Unary("GetPositions", &S::GetPositions)
      .Unary("GetOrders", &S::GetOrders)
      .Unary("GetIntradayOrders", &S::GetIntradayOrders)
      .Unary("GetUnfinishedOrders", &S::GetUnfinishedOrders)
      .Unary("GetExecrpts", &S::GetExecrpts)
      .Unary("GetIntradayExecrpts", &S::GetIntradayExecrpts)
      .Unary("GetAccountStatus", &S::GetAccountStatus);
  return bind.status();
}

rpc::RpcStatus RegisterAlgoService(rpc::RpcDoor& door, AlgoService& service) {
  using S = AlgoService;
  rpc::MethodBinder<S> bind(door, "trade.api.AlgoService", service, std::nullopt, kPool);
  bind.MapErrors(&TradegwAnswerOf)
      .Unary("PlaceAlgoOrders", &S::PlaceAlgoOrders)
      .Unary("CancelAlgoOrders", &S::CancelAlgoOrders)
      .Unary("PauseAlgoOrders", &S::PauseAlgoOrders)
      .Unary("GetAlgoOrders", &S::GetAlgoOrders);
  return bind.status();
}

rpc::RpcStatus RegisterAccountChannelService(rpc::RpcDoor& door, AccountChannelService& service) {
  using S = AccountChannelService;
  rpc::MethodBinder<S> bind(door, "trade.api.AccountChannelService", service, std::nullopt, kPool);
  bind.MapErrors(&TradegwAnswerOf)
      .Unary("GetAccountChannels", &S::GetAccountChannels)
      .Unary("GetAllAccountChannels", &S::GetAllAccountChannels, kInline);
  return bind.status();
}

rpc::RpcStatus RegisterTradegwService(rpc::RpcDoor& door, AccountConnectionService& service) {
  using S = AccountConnectionService;
  // The default is the pool because most of these methods touch the store. MapErrors holds for the
  // methods bound after it, so the order of this chain matters: the state mapping covers
  // DelAccountConnections alone, and the next MapErrors restores the usual one. A method inserted
  // between those two calls would change its answers.
  rpc::MethodBinder<S> bind(door, "tradegw.api.TradegwService", service, std::nullopt, kPool);
  bind.MapErrors(&TradegwAnswerOf)
      .Unary("AddAccountConnection", &S::AddAccountConnection)
      .Unary("GetAccountConnections", &S::GetAccountConnections)
      .Unary("SetAccountConnection", &S::SetAccountConnection)
      .MapErrors(&TradegwStateAnswerOf)
      .Unary("DelAccountConnections", &S::DelAccountConnections)
      .MapErrors(&TradegwAnswerOf)
      .Unary("GetAccountStatuses", &S::GetAccountStatuses, kInline)
      .Unary("SetAccountCumInout", &S::SetAccountCumInout, kInline)
      .Unary("SetAccountCredential", &S::SetAccountCredential)
      .Unary("DelAccountCredential", &S::DelAccountCredential)
      .Unary("GetAccountCredential", &S::GetAccountCredential);
  return bind.status();
}

}  // namespace yv::tradegw
