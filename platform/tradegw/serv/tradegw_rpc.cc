#include "platform/tradegw/serv/tradegw_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::tradegw {

namespace {

constexpr rpc::MethodOptions kInline{.inline_handler = true, .debug_record = false};
constexpr rpc::MethodOptions kPool{.inline_handler = false, .debug_record = false};

}  // namespace

rpc::RpcStatus RegisterTradeService(rpc::RpcDoor& door, TradeGwServer& server) {
  using S = TradeGwServer;
  rpc::MethodBinder<S> bind(door, "trade.api.TradeService", server, std::nullopt, kInline);
  bind.Unary("Login", &S::Login, kPool)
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

rpc::RpcStatus RegisterAlgoService(rpc::RpcDoor& door, TradeGwServer& server) {
  using S = TradeGwServer;
  rpc::MethodBinder<S> bind(door, "trade.api.AlgoService", server, std::nullopt, kPool);
  bind.Unary("PlaceAlgoOrders", &S::PlaceAlgoOrders)
      .Unary("CancelAlgoOrders", &S::CancelAlgoOrders)
      .Unary("PauseAlgoOrders", &S::PauseAlgoOrders)
      .Unary("GetAlgoOrders", &S::GetAlgoOrders);
  return bind.status();
}

rpc::RpcStatus RegisterAccountChannelService(rpc::RpcDoor& door, TradeGwServer& server) {
  using S = TradeGwServer;
  rpc::MethodBinder<S> bind(door, "trade.api.AccountChannelService", server, std::nullopt, kPool);
  bind.Unary("GetAccountChannels", &S::GetAccountChannels)
      .Unary("GetAllAccountChannels", &S::GetAllAccountChannels, kInline);
  return bind.status();
}

rpc::RpcStatus RegisterTradegwService(rpc::RpcDoor& door, TradeGwServer& server) {
  using S = TradeGwServer;
  rpc::MethodBinder<S> bind(door, "tradegw.api.TradegwService", server, std::nullopt, kPool);
  bind.Unary("AddAccountConnection", &S::AddAccountConnection)
      .Unary("GetAccountConnections", &S::GetAccountConnections)
      .Unary("SetAccountConnection", &S::SetAccountConnection)
      .Unary("DelAccountConnections", &S::DelAccountConnections)
      .Unary("GetAccountStatuses", &S::GetAccountStatuses, kInline)
      .Unary("SetAccountCumInout", &S::SetAccountCumInout, kInline)
      .Unary("SetAccountCredential", &S::SetAccountCredential)
      .Unary("DelAccountCredential", &S::DelAccountCredential)
      .Unary("GetAccountCredential", &S::GetAccountCredential);
  return bind.status();
}

}  // namespace yv::tradegw
