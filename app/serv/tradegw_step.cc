// The trade gateway's start-up steps (see server_parts.h).
#include <cstdlib>
#include <filesystem>

#include "app/conf/config_loader.h"
#include "app/conf/update_periods.h"
#include "app/serv/server_parts.h"
#include "platform/core/db/db_source.h"
#include "platform/tradegw/serv/remote_channel.h"
#include "platform/tradegw/serv/tradegw_rpc.h"

namespace yv::serv {

namespace {

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The certificate authority that remote trade gateways and their MQTT servers must be signed by (the only
// trusted root) and the name their certificates must carry, from the environment. Without a readable
// authority, channels that ask for TLS fail their logins; nothing falls back to an unverified connection.
std::shared_ptr<const rpc::ClientTls> RemoteTrust(const Logger& log) {
  rpc::ClientTlsSettings settings;
  settings.ca_file = Env(kRemoteCaFileEnv);
  settings.server_name = Env(kRemoteServerNameEnv);
  if (settings.ca_file.empty()) return nullptr;
  auto loaded = rpc::ClientTls::Load(settings);
  if (!loaded.ok()) {
    log.Error("remote trade gateways: certificate authority not loaded",
              {{"file", settings.ca_file}, {"error", loaded.status().message()}});
    return nullptr;
  }
  return *loaded;
}

// The file of the day's orders: beside the SQLite database file, else (another engine) in the default data
// folder under the database's name; none for a database in memory.
std::string OrderJournalPath(const conf::DatabaseConf& database) {
  if (database.DbDriver == "sqlite3") {
    Result<db::SqliteTarget> target = db::ResolveSqliteSource(database.DbSource);
    return target.ok() && !target->file_path.empty() ? target->file_path + ".orders" : std::string();
  }
  const std::filesystem::path folder =
      std::filesystem::path(conf::DefaultDbSource([](const std::string& name) -> std::optional<std::string> {
        const char* value = std::getenv(name.c_str());
        return value == nullptr ? std::nullopt : std::optional<std::string>(value);
      })).parent_path();
  return (folder / ("tradegw-" + db::MysqlDatabaseName(database.DbSource) + ".orders")).string();
}

}  // namespace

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
  options.max_orders_per_call =
      context.config.Internal.MaxOrdersPerCall > 0 ? static_cast<size_t>(context.config.Internal.MaxOrdersPerCall) : 0;
  options.order_journal = OrderJournalPath(context.config.Database);
  options.local_channel.login_wait =
      std::chrono::duration_cast<std::chrono::milliseconds>(conf::ResolveAdapterLoginWait(context.config.Internal));
  options.logger = log;
  p.tradegw = std::make_unique<tradegw::TradeGwServer>(*p.tradegw_accounts, p.instruments->Lookup(),
                                                       p.last_prices->Lookup(), *p.scheduler, *p.publisher, options);
  tradegw::RemoteChannelSettings remote;
  remote.scheduler = p.scheduler.get();
  remote.tls = RemoteTrust(log);
  remote.host_name = context.device.PCN;
  remote.message_logger = context.loggers.DoVoviLogger();
  p.tradegw->builder().SetFactory(tradegw::kModeRemote, tradegw::RemoteChannelFactory(remote, log));
  p.tradegw->builder().SetFactory(tradegw::kModeRemoteShared, tradegw::RemoteChannelFactory(remote, log));
  (void)p.tradegw->Init();  // never fails: what cannot be loaded is logged

  tradegw::TradeGwServer* gw = p.tradegw.get();
  p.registrars["tradegw.api.TradegwService"] = [gw](rpc::RpcDoor& door) {
    return tradegw::RegisterTradegwService(door, gw->connections());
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
  p.registrars["trade.api.TradeService"] = [gw](rpc::RpcDoor& door) {
    return tradegw::RegisterTradeService(door, gw->trade());
  };
  p.registrars["trade.api.AccountChannelService"] = [gw](rpc::RpcDoor& door) {
    return tradegw::RegisterAccountChannelService(door, gw->account_channels());
  };
  p.registrars["trade.api.AlgoService"] = [gw](rpc::RpcDoor& door) {
    return tradegw::RegisterAlgoService(door, gw->algo());
  };
  if (!p.account_to_user) {
    p.account_to_user = [gw](const std::string& id) { return gw->GetUserOfAccount(id); };
  }
  if (context.config.Internal.EnableAccountAutoLogin) {
    p.post_start.push_back([gw, token = context.config.Deamon.Token] { gw->AutoLogin(token); });
  }
  return Status();
}

Status PushTradeGatewayStop(StartContext&, ServerParts& p) {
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
