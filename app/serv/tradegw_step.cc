// The trade gateway's start-up steps (see server_parts.h).
#include "app/serv/server_parts.h"
#include "platform/tradegw/serv/tradegw_rpc.h"

namespace yv::serv {

Status BuildTradeGateway(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.For(conf::Component::kTradegw);
  p.tradegw_cache = std::make_unique<tradegw::WriteBehindCache>(*p.engine, *p.scheduler, log, tradegw::WriteBehindOptions{});
  p.tradegw_store = std::make_unique<tradegw::DBModel>(*p.engine, *p.tradegw_cache, *p.scheduler, log);
  p.tradegw_accounts = std::make_unique<tradegw::DbAccountStore>(*p.tradegw_store);

  tradegw::TradeGwServerOptions options;
  options.channels.source = static_cast<int>(p.channels.source);
  options.channels.address = p.channels.address;
  options.channels.rpc_port = context.config.Default.RpcPort;
  options.device = context.device;
  options.logger = log;
  p.tradegw = std::make_unique<tradegw::TradeGwServer>(*p.tradegw_accounts, p.instruments->Lookup(),
                                                       p.last_prices->Lookup(), *p.scheduler, options);
  (void)p.tradegw->Init();  // never fails: what cannot be loaded is logged

  tradegw::TradeGwServer* gw = p.tradegw.get();
  p.registrars["tradegw.api.TradegwService"] = [gw](rpc::RpcDoor& door) {
    return tradegw::RegisterTradegwService(door, *gw);
  };
  cache::InstrumentCache* instruments = p.instruments.get();
  p.adapter_service = std::make_unique<tradegw::AccountChannelLocalServer>(
      gw->accounts(),
      [instruments] {
        data::api::Instruments all;
        for (const auto& [symbol, instrument] : *instruments->GetMap()) *all.add_data() = *instrument;
        return all;
      },
      log);
  p.registrars["tradegw.api.AccountChannelLocal"] = [service = p.adapter_service.get()](rpc::RpcDoor& door) {
    return tradegw::RegisterAccountChannelLocal(door, *service);
  };
  p.registrars["trade.api.TradeService"] = [gw](rpc::RpcDoor& door) { return tradegw::RegisterTradeService(door, *gw); };
  p.registrars["trade.api.AccountChannelService"] = [gw](rpc::RpcDoor& door) {
    return tradegw::RegisterAccountChannelService(door, *gw);
  };
  p.registrars["trade.api.AlgoService"] = [gw](rpc::RpcDoor& door) { return tradegw::RegisterAlgoService(door, *gw); };
  if (!p.account_to_user) {
    p.account_to_user = [gw](const std::string& id) { return gw->GetUserOfAccount(id); };
  }
  if (context.config.Internal.EnableAccountAutoLogin) {
    p.post_start.push_back([gw, token = context.config.Deamon.Token] { gw->AutoLogin(token); });
  }
  return Status();
}

Status ConnectTradeGatewayEvents(StartContext&, ServerParts& p) {
  p.tradegw->SetEventSink(p.publisher.get());
  // Stopped after the gRPC endpoint (no call comes any more) and before the publisher drains: the queued
  // commands and background tasks end, then the store writes what its cache still holds.
  p.stops.Push("trade gateway", [&p](StopStack::Deadline deadline) {
    p.tradegw->ShutDown();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::system_clock::now());
    (void)p.tradegw_cache->Stop(std::max(left, std::chrono::milliseconds(1000)));
  });
  return Status();
}

}  // namespace yv::serv
