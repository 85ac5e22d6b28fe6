#include "app/serv/run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <utility>
#include <vector>

#include "app/conf/update_periods.h"
#include "app/serv/migrate.h"
#include "app/serv/service_manifest.h"
#include "app/serv/service_registration.h"
#include "app/serv/sync_db.h"
#include "broker/auth.h"
#include "broker/mqttutil.h"
#include "broker/rpc_token_verifier.h"
#include "broker/server.h"
#include "broker/slog.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/cache/current_tick_with_polling.h"
#include "platform/core/cache/fundamental_client.h"
#include "platform/core/cache/history_client.h"
#include "platform/core/cache/instrument_cache.h"
#include "platform/core/cache/market_data.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/restgw/rest_gateway.h"
#include "platform/core/util/scheduler.h"
#include "platform/data-serv/remote_services.h"
#include "platform/data/tradetime/trade_time.h"
#include "term/group_service.h"
#include "term/tag_service.h"
#include "term/term_rpc.h"
#include "term/term_service.h"
#include "term/term_store.h"

namespace yv::serv {

namespace {

using Clock = std::chrono::system_clock;

// The grace period of the REST gateway and the deadline of the other stops.
constexpr std::chrono::seconds kShutdownGrace{5};
// The instrument refresh that an initialisation event of "SHSE" starts: every 5 minutes for an hour.
constexpr std::chrono::seconds kIodRefreshInterval{300};
constexpr std::chrono::seconds kIodRefreshDuration{3600};

// The write end of the interrupt queue that the signal handlers raise; -1 while none is installed.
std::atomic<int> g_signal_fd{-1};
std::atomic<std::atomic<bool>*> g_signal_raised{nullptr};

void OnSignal(int) {
  const int saved = errno;
  const int fd = g_signal_fd.load();
  std::atomic<bool>* raised = g_signal_raised.load();
  if (fd >= 0 && raised != nullptr && !raised->exchange(true)) {
    const char byte = 1;
    [[maybe_unused]] ssize_t n = write(fd, &byte, 1);
  }
  errno = saved;
}

// A port text of the configuration; empty means any free port, as for a listener on ":".
Result<uint16_t> PortNumber(std::string_view text) {
  if (text.empty()) return uint16_t{0};
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) {
    return Status::InvalidArgument("\"" + std::string(text) + "\" is not a port number");
  }
  return static_cast<uint16_t>(value);
}

dataserv::RemoteServiceSettings RemoteSettingsOf(const conf::Config& config) {
  dataserv::RemoteServiceSettings settings;
  settings.serv_addr = config.Deamon.ServAddr;
  settings.rpc_port = config.Deamon.RpcPort;
  settings.token = config.Deamon.Token;
  discovery::DiscoverySettings& directory = settings.directory;
  directory.host_addr = config.Default.HostAddr.empty() ? "127.0.0.1" : config.Default.HostAddr;
  directory.rpc_port = config.Default.RpcPort;
  directory.rpc_gw_port = config.Default.RpcGwPort;
  directory.sub_port = config.Default.SubPort;
  directory.sub_gw_port = config.Default.SubGwPort;
  for (const conf::ServiceItem& item : config.Discovery.Service) {
    directory.services.push_back({item.Name, item.Id, item.Address, item.Port, item.Intro});
  }
  return settings;
}

Status FromRpc(const rpc::RpcStatus& status) { return marketdata::ToStatus(status); }

}  // namespace

ChannelSource ChooseChannelSource(int64_t channel_src, std::string_view resource_address) {
  ChannelSource chosen;
  chosen.source = channel_src == 0 ? 1 : channel_src;
  chosen.address = chosen.source == 1 ? std::string(resource_address) : std::string("./channels/");
  return chosen;
}

// --- InterruptQueue -------------------------------------------------------------------------------------

InterruptQueue::InterruptQueue() {
  if (pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fds_[0] = fds_[1] = -1;
}

InterruptQueue::~InterruptQueue() {
  UninstallSignalHandlers();
  for (int fd : fds_) {
    if (fd >= 0) close(fd);
  }
}

void InterruptQueue::Raise() {
  if (raised_.exchange(true)) return;
  const char byte = 1;
  if (fds_[1] >= 0) [[maybe_unused]]
    ssize_t n = write(fds_[1], &byte, 1);
}

void InterruptQueue::Wait() {
  while (!raised_.load()) {
    if (fds_[0] < 0) {  // no pipe: poll the flag
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      continue;
    }
    pollfd pfd{fds_[0], POLLIN, 0};
    const int n = poll(&pfd, 1, 1000);
    if (n < 0 && errno != EINTR) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

void InterruptQueue::InstallSignalHandlers() {
  if (installed_) return;
  g_signal_raised.store(&raised_);
  g_signal_fd.store(fds_[1]);
  struct sigaction action {};
  action.sa_handler = OnSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  signal(SIGPIPE, SIG_IGN);
  installed_ = true;
}

void InterruptQueue::UninstallSignalHandlers() {
  if (!installed_) return;
  // Further signals are ignored rather than killing a process that is shutting down in order.
  signal(SIGINT, SIG_IGN);
  signal(SIGTERM, SIG_IGN);
  g_signal_fd.store(-1);
  g_signal_raised.store(nullptr);
  installed_ = false;
}

// --- TerminalServer ------------------------------------------------------------------------------------

struct TerminalServer::Parts {
  std::unique_ptr<db::Engine> engine;
  // The shared timers; declared before every part that schedules on it, so it is destroyed after them.
  std::unique_ptr<ThreadScheduler> scheduler;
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
  std::unique_ptr<rpc::RpcDoor> door;
  std::unique_ptr<rpc::RpcServer> rpc;
  std::unique_ptr<broker::Server> broker;
  std::thread broker_thread;
  std::unique_ptr<Publisher> publisher;
  std::unique_ptr<gateway::RestGateway> rest;
};

TerminalServer::TerminalServer(const conf::Config& config, std::string build_time, conf::ServerLoggers& loggers,
                               const DeviceInfo& device, TerminalServerOptions options)
    : config_(config),
      build_time_(std::move(build_time)),
      loggers_(loggers),
      device_(device),
      options_(std::move(options)) {}

TerminalServer::~TerminalServer() { StopParts(); }

int TerminalServer::rpc_port() const { return parts_ && parts_->rpc ? parts_->rpc->port() : 0; }

uint16_t TerminalServer::rest_port() const { return parts_ && parts_->rest ? parts_->rest->port() : 0; }

Publisher* TerminalServer::publisher() { return parts_ ? parts_->publisher.get() : nullptr; }

void TerminalServer::RequestShutdown(int32_t reason) {
  shutdown_reason_.store(reason);
  if (!config_.Deamon.IsDeamon) interrupt_.Raise();
}

void TerminalServer::WaitForInterrupt() { interrupt_.Wait(); }

Status TerminalServer::Start() {
  if (parts_) return Status::FailedPrecondition("the server has started already");
  parts_ = std::make_unique<Parts>();
  Parts& p = *parts_;
  const Logger log = loggers_.Term();

  // The database and its schema.
  auto engine = db::Engine::Open(DbSettingsOf(config_.Database), log);
  if (!engine.ok()) {
    log.Error("DB error: ", {ErrorField(engine.status())});
    return engine.status();
  }
  p.engine = std::move(*engine);
  Migrate(*p.engine, build_time_, log);
  p.scheduler = std::make_unique<ThreadScheduler>(2);

  // The platform: directory, token service, data services.
  auto remote = dataserv::InitApi(RemoteSettingsOf(config_), log, loggers_.For(conf::Component::kTerm));
  if (!remote.ok()) {
    const Status error = FromRpc(remote.status());
    log.Error("API error: ", {ErrorField(error)});
    return error;
  }
  p.remote = std::move(*remote);
  p.verifier = std::make_shared<rpc::TokenVerifier>(p.remote.token_channel);
  p.fundamental = std::make_unique<marketdata::FundamentalClient>(p.remote.fundamental_channel);
  p.history = std::make_unique<marketdata::HistoryClient>(p.remote.history_channel);

  // Instruments and trading times.
  p.instruments = std::make_unique<cache::InstrumentCache>(*p.scheduler, cache::InstrumentCacheOptions{log});
  if (Status loaded = marketdata::LoadInstruments(*p.instruments, *p.fundamental, *p.scheduler, log); !loaded.ok()) {
    return loaded;
  }
  // The step's error records go to the shell's logger; the calendar itself logs on its own "tradetime".
  auto calendar =
      marketdata::LoadTradeTime(*p.fundamental, log, tradetime::TradeTimeOptions{conf::NewTradeTimeLogger()});
  if (!calendar.ok()) return calendar.status();
  p.trade_time = std::move(*calendar);
  p.trade_time->SetIODCallback(
      [this, log](const std::string& exchange, TimePoint at, const data::api::ExchangeTradeTimeSection&) {
        log.Info("IOD", {{"exchange", exchange}, {"at", FormatLogTime(at)}});
        if (exchange == "SHSE" && parts_) {
          parts_->instruments->UpdateUntil(*parts_->scheduler, kIodRefreshInterval, kIodRefreshDuration);
        }
      });

  // The gRPC endpoint's dispatch with both token checks.
  rpc::RpcDoorSettings door_settings;
  door_settings.api_token = {config_.Api.EnableApiToken, config_.Api.ApiToken};
  door_settings.loopback_only_services = LoopbackOnlyServices();
  door_settings.logger = log;
  p.door = std::make_unique<rpc::RpcDoor>(std::move(door_settings), p.verifier.get());

  p.channels = ChooseChannelSource(config_.Internal.ChannelSrc, p.remote.Address(dataserv::kResourceServiceName));
  p.periods = conf::ResolveUpdatePeriods(config_.Internal, log);

  cache::CurrentTickOptions tick_options;
  tick_options.period = p.periods.tick;
  tick_options.logger = log;
  p.tick_source = std::make_unique<marketdata::HistoryTickSource>(*p.history);
  p.last_prices = cache::NewCurrentTickWithPolling(*p.tick_source, *p.scheduler, tick_options);

  // The terminal's own services.
  term::TermServerOptions term_options;
  term_options.logger = loggers_.For(conf::Component::kTerm);
  p.term = std::make_unique<term::TermServer>(
      term::DBModel(*p.engine), p.instruments.get(), [this](int32_t reason) { RequestShutdown(reason); }, term_options);
  p.tags = std::make_unique<term::TagServer>(term::DBModel(*p.engine), loggers_.For(conf::Component::kTerm));
  p.groups = std::make_unique<term::GroupServer>(term::DBModel(*p.engine), loggers_.For(conf::Component::kTerm));

  // The 16 services, in their order: each part's registrar, the placeholder for the others.
  ServiceRegistrars registrars;
  registrars["term.api.TermService"] = [&p](rpc::RpcDoor& door) { return term::RegisterTermService(door, *p.term); };
  registrars["term.api.TagService"] = [&p](rpc::RpcDoor& door) { return term::RegisterTagService(door, *p.tags); };
  registrars["term.api.GroupService"] = [&p](rpc::RpcDoor& door) {
    return term::RegisterGroupService(door, *p.groups);
  };
  registrars["discovery.api.DiscoveryService"] = [&p](rpc::RpcDoor& door) {
    return p.remote.directory->Register(door);
  };
  if (Status registered = RegisterServices(*p.door, registrars, log); !registered.ok()) return registered;

  // The MQTT broker, admitting a CONNECT whose password passes the calls' token verification.
  broker::ServerSettings broker_settings;
  broker_settings.keep_alive = 300;
  broker_settings.connect_timeout = 2;
  broker_settings.authenticator = "yv3Auth";
  broker_settings.sessions_provider = "mem";
  broker_settings.topics_provider = "mem";
  broker_settings.acl_provider = "topicOwnUser";
  const broker::Logger broker_log = broker::NewLoggerV2("broker", broker::ReadLoggerEnvironment());
  p.broker = std::make_unique<broker::Server>(std::move(broker_settings), broker_log);
  p.broker->SetAuthFunc(broker::auth::NewProfileAuthFunc(std::make_shared<broker::RpcTokenVerifier>(p.verifier),
                                                         p.broker->timers(), {}, broker_log));
  broker::mqttutil::StartOptions mqtt_options;
  mqtt_options.on_ready = [this](uint16_t sub, uint16_t sub_gw) {
    sub_port_.store(sub);
    sub_gw_port_.store(sub_gw);
  };
  p.broker_thread = std::thread([this, server = p.broker.get(), log, mqtt_options] {
    (void)broker::mqttutil::StartMqttServer(*server, config_.Default.SubPort, config_.Default.SubGwPort, log,
                                            mqtt_options);
  });

  // The publisher over the broker's in-process publish.
  PublisherOptions publisher_options;
  publisher_options.account_to_user = options_.account_to_user
                                          ? options_.account_to_user
                                          : [](const std::string&) -> std::optional<std::string> { return {}; };
  publisher_options.strategy_to_user = options_.strategy_to_user
                                           ? options_.strategy_to_user
                                           : [](const std::string&) -> std::optional<std::string> { return {}; };
  publisher_options.publish = [server = p.broker.get(), log](const std::string& topic, const std::string& payload) {
    (void)broker::mqttutil::Publish(server, topic, payload, log);
  };
  publisher_options.term = loggers_.TermSlot();
  publisher_options.term_pub = loggers_.TermPubSlot();
  p.publisher = std::make_unique<Publisher>(std::move(publisher_options));

  // From here on SIGINT and SIGTERM shut the server down in order; before, they end the process at once, so a
  // start-up that hangs on an unreachable service can still be interrupted.
  if (options_.handle_signals) interrupt_.InstallSignalHandlers();

  std::this_thread::sleep_for(options_.publisher_start_pause);
  p.publisher->Start();
  p.publisher->StartPubLogWriter();

  // The gRPC endpoint on every interface.
  p.rpc = std::make_unique<rpc::RpcServer>(rpc::RpcServerSettings{}, p.door.get());
  const std::string& rpc_port_text = config_.Default.RpcPort;
  auto rpc_port = p.rpc->Start("0.0.0.0:" + (rpc_port_text.empty() ? std::string("0") : rpc_port_text));
  if (!rpc_port.ok()) {
    const Status error = FromRpc(rpc_port.status());
    log.Error("grpc: ", {{"listen", config_.Default.RpcPort}, ErrorField(error)});
    return error;
  }

  // The REST gateway over the gRPC endpoint. A failure leaves the gRPC endpoint serving.
  gateway::RestGatewaySettings rest_settings;
  auto rest_port = PortNumber(config_.Default.RpcGwPort);
  if (!rest_port.ok()) {
    log.Error("grpcgw: ", {{"listen", config_.Default.RpcGwPort}, ErrorField(rest_port.status())});
    return Status();
  }
  rest_settings.http.port = *rest_port;
  // Calls go to the gRPC server through its in-process channel: the same door, token checks and handlers
  // as a call over the network, without a loopback connection. The gate refuses calls once the server
  // shuts down.
  rest_settings.forwarding.target = "127.0.0.1:" + std::to_string(*rpc_port);
  rest_settings.forwarding.channel_factory = [rpc = p.rpc.get()](const grpc::ChannelArguments& args) {
    return rpc->InProcessChannel(args);
  };
  rest_settings.forwarding.call_gate = [rpc = p.rpc.get()](const std::function<void()>& start) {
    return rpc->RunWhileServing(start);
  };
  rest_settings.logger = log;
  p.rest = std::make_unique<gateway::RestGateway>(std::move(rest_settings));
  (void)gateway::RegisterSystemServices(*p.rest, log);
  (void)p.rest->Start();  // a failure is logged as "grpcgw: "
  return Status();
}

void TerminalServer::Shutdown() {
  if (shut_down_ || !parts_) return;
  const Logger log = loggers_.Term();
  log.Info("Shutting down...");
  const auto deadline = Clock::now() + kShutdownGrace;
  if (parts_->rest) parts_->rest->Shutdown();
  // Here the strategy server stops the running strategies unless the reason is 1 (restart), and the trade
  // gateway flushes its data, once both are part of the server.
  StopParts(deadline);
  log.Info("Shuting down...Exited.");
  loggers_.Flush();
}

void TerminalServer::StopParts(std::optional<Clock::time_point> deadline) {
  if (shut_down_ || !parts_) return;
  shut_down_ = true;
  Parts& p = *parts_;
  if (p.rest) p.rest->Shutdown();
  // No call reaches a handler any more, then the publisher writes its queues out into the broker, the broker
  // closes its connections and the pollers stop.
  const auto rpc_deadline = std::max(deadline.value_or(Clock::now()), Clock::now() + std::chrono::seconds(1));
  if (p.rpc) p.rpc->Shutdown(rpc_deadline);
  if (p.door) p.door->Shutdown();
  if (p.publisher) p.publisher->Stop();
  if (p.broker) (void)p.broker->Close();
  if (p.broker_thread.joinable()) p.broker_thread.join();
  if (p.last_prices) p.last_prices->Stop();
  if (p.instruments) p.instruments->StopUpdates();
  if (p.scheduler) p.scheduler->Stop();
  interrupt_.UninstallSignalHandlers();
}

Status Run(const conf::Config& config, std::string_view build_time, conf::ServerLoggers& loggers,
           const DeviceInfo& device) {
  TerminalServer server(config, std::string(build_time), loggers, device);
  if (Status started = server.Start(); !started.ok()) return started;  // the parts stop with `server`
  server.WaitForInterrupt();
  server.Shutdown();
  return Status();
}

}  // namespace yv::serv
