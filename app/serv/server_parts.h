// The parts of a running terminal server and the start-up steps that build them. TerminalServer::Start runs
// the steps of kStartSteps (run.cc) in order; each step builds its parts into ServerParts, pushes each part's
// stop on the stop stack right after the part started, adds its services' registrars before the
// registration step walks the manifest, and may add a shutdown hook. A failed step has logged its record;
// start-up ends there and the stop stack stops what did start.
//
// A subsystem joins the server with its members here, one step function (a file of its own in app/serv),
// and one row in kStartSteps.
//
// Only start-up and shutdown touch ServerParts, on one thread; the parts themselves are thread-safe as their
// headers say.
#ifndef YV_APP_SERV_SERVER_PARTS_H_
#define YV_APP_SERV_SERVER_PARTS_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "app/conf/config.h"
#include "app/conf/server_loggers.h"
#include "app/conf/update_periods.h"
#include "app/serv/publisher.h"
#include "app/serv/run.h"
#include "app/serv/service_registration.h"
#include "app/serv/stop_stack.h"
#include "broker/server.h"
#include "platform/backtest/model/backtest_store.h"
#include "platform/backtest/serv/engine_serv.h"
#include "platform/backtest/serv/result_service.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/cache/current_tick_with_polling.h"
#include "platform/core/cache/instrument_cache.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/restgw/rest_gateway.h"
#include "platform/core/util/device_info.h"
#include "platform/core/util/memory_policy.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/data-serv/fundamental_client.h"
#include "platform/data-serv/history_client.h"
#include "platform/data-serv/market_data.h"
#include "platform/data-serv/remote_services.h"
#include "platform/data/tradetime/trade_time.h"
#include "platform/performance/model/performance_store.h"
#include "platform/performance/serv/intraday.h"
#include "platform/performance/serv/updater.h"
#include "platform/risk/model/risk_store.h"
#include "platform/risk/serv/risk_server.h"
#include "platform/rtconf/serv/rtconf_server.h"
#include "platform/strategy/serv/strategy_server.h"
#include "platform/tradegw/model/tradegw_store.h"
#include "platform/tradegw/model/write_behind_cache.h"
#include "platform/tradegw/serv/adapter_service.h"
#include "platform/tradegw/serv/db_account_store.h"
#include "platform/tradegw/serv/trade_gw_server.h"
#include "term/group_service.h"
#include "term/tag_service.h"
#include "term/term_service.h"

namespace yv::serv {

// What the steps read of the server they start: the configuration, the loggers, the device, the build time
// and the server's own callbacks.
struct StartContext {
  const conf::Config& config;
  const std::string& build_time;
  conf::ServerLoggers& loggers;
  const DeviceInfo& device;
  // The terminal service's shutdown request (see TerminalServer::RequestShutdown).
  std::function<void(int32_t reason)> request_shutdown;
  // The broker's bound ports, once it listens.
  std::function<void(uint16_t sub_port, uint16_t sub_gw_port)> on_broker_ready;
  // Routes SIGINT and SIGTERM to the server's orderly shutdown (when the server handles signals).
  std::function<void()> take_over_signals;
  std::chrono::milliseconds publisher_start_pause{100};
};

struct ServerParts {
  std::unique_ptr<db::Engine> engine;
  // The shared timers; declared before every part that schedules on it, so it is destroyed after them.
  std::unique_ptr<ThreadScheduler> scheduler;
  // The allocator's settings, and memory freed after bursts given back to the system.
  std::unique_ptr<MemoryPolicy> memory_policy;
  // The event publisher, made before the services that take it as their event sink (and declared before
  // them, so it is destroyed after them); its threads start after the broker.
  std::unique_ptr<Publisher> publisher;
  dataserv::RemoteServices remote;
  std::shared_ptr<rpc::TokenVerifier> verifier;
  std::unique_ptr<marketdata::FundamentalClient> fundamental;
  std::unique_ptr<marketdata::HistoryClient> history;
  std::unique_ptr<cache::InstrumentCache> instruments;
  std::unique_ptr<tradetime::TradeTime> trade_time;
  ChannelSource channels;
  conf::UpdatePeriods periods;
  std::unique_ptr<marketdata::HistoryTickSource> tick_source;
  std::unique_ptr<cache::CurrentTickWithPolling> last_prices;
  std::unique_ptr<term::TermServer> term;
  std::unique_ptr<term::TagServer> tags;
  std::unique_ptr<term::GroupServer> groups;
  // The trade gateway over its store (tradegw_step.cc).
  std::unique_ptr<tradegw::WriteBehindCache> tradegw_cache;
  std::unique_ptr<tradegw::DBModel> tradegw_store;
  std::unique_ptr<tradegw::DbAccountStore> tradegw_accounts;
  std::unique_ptr<tradegw::TradeGwServer> tradegw;
  std::unique_ptr<tradegw::AccountChannelLocalServer> adapter_service;
  // Risk control over the gateway's accounts (risk_step.cc).
  std::unique_ptr<risk::DBModel> risk_store;
  std::unique_ptr<risk::RiskServer> risk;
  // Strategy management and runtime configuration (strategy_step.cc).
  std::unique_ptr<strategy::StrategyServer> strategy;
  std::unique_ptr<rtconf::RtConfServer> rtconf;
  // Performance statistics over the gateway's accounts (performance_step.cc).
  std::unique_ptr<performance::DBModel> performance_store;
  std::unique_ptr<performance::PerformanceUpdaterServer> performance_updater;
  std::unique_ptr<performance::PerformanceIntradayServer> performance_intraday;
  // Backtests (backtest_step.cc): the result store with its writer, the engine services, the result service,
  // and the strategy owner look-up they act by.
  std::unique_ptr<api::OwnerLookup> backtest_owners;
  std::unique_ptr<backtest::DBModel> backtest_store;
  std::unique_ptr<backtest::BacktestEngineServer> backtest_engine;
  std::unique_ptr<backtest::BacktestDataServer> backtest_results;
  std::unique_ptr<rpc::RpcDoor> door;
  std::unique_ptr<rpc::RpcServer> rpc;
  std::unique_ptr<broker::Server> broker;
  std::thread broker_thread;
  std::unique_ptr<gateway::RestGateway> rest;

  // The publisher's user look-ups of accounts and strategies (the trade gateway's and the strategy
  // server's once they are built; empty: no user, nothing published). Set before the publisher starts.
  GetUserFunc account_to_user;
  GetUserFunc strategy_to_user;
  // The services' registrars, filled by the steps before the registration step.
  ServiceRegistrars registrars;
  // Run after the gRPC endpoint listens, on a thread of their own (risk configuration, performance start,
  // automatic logins); joined at shutdown.
  std::vector<std::function<void()>> post_start;
  std::thread post_start_thread;

  StopStack stops;
  ShutdownHooks shutdown_hooks;
};

using StartStep = Status (*)(StartContext& context, ServerParts& parts);

// The core steps, in start-up order (start_steps.cc).
// Raises the soft limit of open files to the hard limit (every connection costs one) and logs both figures
// ("open file limit", fields "soft" and "hard"); a failure to raise it is logged and start-up goes on.
Status RaiseOpenFileLimit(StartContext& context, ServerParts& parts);
Status OpenDatabase(StartContext& context, ServerParts& parts);
// Sets the allocator's thresholds, then looks every 5 s at the memory it holds free and gives it back to the
// system after a burst (MemoryPolicy; an info record "memory released" per release).
Status StartMemoryPolicy(StartContext& context, ServerParts& parts);
Status ConnectPlatform(StartContext& context, ServerParts& parts);
Status LoadMarketData(StartContext& context, ServerParts& parts);
Status BuildRpcDoor(StartContext& context, ServerParts& parts);
Status StartLastPrices(StartContext& context, ServerParts& parts);
Status BuildTermServices(StartContext& context, ServerParts& parts);
// The publisher with its queues, before the services that raise events into it; it publishes nothing until
// StartPublisher (after the broker) starts its threads. Events raised meanwhile wait in its queues.
Status MakePublisher(StartContext& context, ServerParts& parts);
Status RegisterAllServices(StartContext& context, ServerParts& parts);
Status StartBroker(StartContext& context, ServerParts& parts);
Status StartPublisher(StartContext& context, ServerParts& parts);
Status StartGrpcEndpoint(StartContext& context, ServerParts& parts);
Status StartPostStartTask(StartContext& context, ServerParts& parts);
Status StartRestGateway(StartContext& context, ServerParts& parts);

// The trade gateway (tradegw_step.cc): built with its accounts and services, raising its events into the
// publisher, before the registration; its stop pushed after the publisher's, so it runs before the publisher
// drains. Remote channels that ask for TLS trust only the certificate
// authority in the PEM file named by kRemoteCaFileEnv, and expect the name in kRemoteServerNameEnv on the
// certificates (when set; else the dialled host).
inline constexpr char kRemoteCaFileEnv[] = "YVTERM_REMOTE_CA_FILE";
inline constexpr char kRemoteServerNameEnv[] = "YVTERM_REMOTE_SERVER_NAME";
Status BuildTradeGateway(StartContext& context, ServerParts& parts);
Status PushTradeGatewayStop(StartContext& context, ServerParts& parts);

// Backtests (backtest_step.cc): the store, the services (announcing into the publisher) and their registrars
// before the registration.
Status BuildBacktest(StartContext& context, ServerParts& parts);

// Risk control (risk_step.cc): built with its rules loaded, its events raised into the publisher and its
// checks on the gateway's chains before the registration; its stop pushed after the publisher's.
Status BuildRiskServer(StartContext& context, ServerParts& parts);
Status PushRiskStop(StartContext& context, ServerParts& parts);

// Strategy management and runtime configuration (strategy_step.cc): both servers (announcing into the
// publisher) with their registrars, the publisher's strategy look-up and the shutdown's stop of the running
// strategies, before the registration.
Status BuildStrategies(StartContext& context, ServerParts& parts);
// Performance statistics (performance_step.cc): the updater (announcing into the publisher) and the intraday
// curve built with the service's registrar before the registration, started by the post-start task; their
// stop pushed after the publisher's.
Status BuildPerformance(StartContext& context, ServerParts& parts);
Status PushPerformanceStop(StartContext& context, ServerParts& parts);

}  // namespace yv::serv

#endif  // YV_APP_SERV_SERVER_PARTS_H_
