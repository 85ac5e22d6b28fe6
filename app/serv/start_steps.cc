// The core start-up steps of the terminal server (see server_parts.h).
#include <sys/resource.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <future>
#include <map>
#include <string_view>
#include <utility>
#include <vector>

#include "app/conf/update_periods.h"
#include "app/serv/migrate.h"
#include "app/serv/server_parts.h"
#include "app/serv/service_manifest.h"
#include "broker/acl.h"
#include "broker/auth.h"
#include "broker/mqttutil.h"
#include "broker/rpc_token_verifier.h"
#include "broker/slog.h"
#include "platform/core/auth/rpc_status.h"
#include "term/term_rpc.h"

namespace yv::serv {
namespace {

// The instrument refresh that an initialisation event of "SHSE" starts: every 5 minutes for an hour.
constexpr std::chrono::seconds kIodRefreshInterval{300};
constexpr std::chrono::seconds kIodRefreshDuration{3600};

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

// The broker's access log: one "acl" record at info level per subscription and unsubscription, with the
// operation as "type", the filter as "topic" and the client's fields (secret ones masked by the logger).
class BrokerAccessLog final : public broker::acl::AccessLog {
 public:
  explicit BrokerAccessLog(Logger log) : log_(std::move(log)) {}
  void Write(std::string_view operation, std::string_view topic,
             const std::map<std::string, std::string>& fields) override {
    std::vector<LogField> record;
    record.reserve(fields.size() + 2);
    record.emplace_back("type", operation);
    record.emplace_back("topic", topic);
    for (const auto& [key, value] : fields) {
      if (key != "type" && key != "topic") record.emplace_back(key, value);
    }
    log_.Log(LogLevel::kInfo, "acl", record);
  }

 private:
  const Logger log_;
};

// A failure to load the market data as the start-up's end reports it: with the cause when the platform's
// directory did not answer (the data services then are not in the directory), else as it stands.
Status WithPlatformCause(const Status& error, const conf::Config& config, const ServerParts& p) {
  if (!p.remote.directory || p.remote.directory->remote_error().empty()) return error;
  return Status(error.code(), error.message() + ": the platform's service directory at " + config.Deamon.ServAddr +
                                  ":" + config.Deamon.RpcPort +
                                  " (Deamon.ServAddr, Deamon.RpcPort) did not answer; is the platform running? (" +
                                  p.remote.directory->remote_error() + ")");
}

}  // namespace

Status RaiseOpenFileLimit(StartContext& context, ServerParts&) {
  const Logger log = context.loggers.Term();
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    log.Warn("open file limit", {{"error", std::string(std::strerror(errno))}});
    return Status();
  }
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      limit = raised;
    } else {
      log.Warn("open file limit not raised", {{"error", std::string(std::strerror(errno))}});
    }
  }
  auto figure = [](rlim_t value) {
    return value == RLIM_INFINITY ? std::string("unlimited") : std::to_string(static_cast<uint64_t>(value));
  };
  log.Info("open file limit", {{"soft", figure(limit.rlim_cur)}, {"hard", figure(limit.rlim_max)}});
  return Status();
}

Status OpenDatabase(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.Term();
  auto engine = db::Engine::Open(DbSettingsOf(context.config.Database), log);
  if (!engine.ok()) {
    log.Error("DB error: ", {ErrorField(engine.status())});
    return engine.status();
  }
  p.engine = std::move(*engine);
  Migrate(*p.engine, context.build_time, log);
  p.scheduler = std::make_unique<ThreadScheduler>(2);
  p.stops.Push("scheduler", [&p](StopStack::Deadline) { p.scheduler->Stop(); });
  return Status();
}

Status StartMemoryPolicy(StartContext& context, ServerParts& p) {
  MemoryPolicySettings settings;
  settings.logger = context.loggers.Term();
  p.memory_policy = std::make_unique<MemoryPolicy>(*p.scheduler, settings);
  p.stops.Push("memory policy", [&p](StopStack::Deadline) { p.memory_policy->Stop(); });
  return Status();
}

Status ConnectPlatform(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.Term();
  auto remote = dataserv::InitApi(RemoteSettingsOf(context.config), log, context.loggers.For(conf::Component::kTerm));
  if (!remote.ok()) {
    const Status error = rpc::ToStatus(remote.status());
    log.Error("API error: ", {ErrorField(error)});
    return error;
  }
  p.remote = std::move(*remote);
  p.verifier = std::make_shared<rpc::TokenVerifier>(p.remote.token_channel);
  p.fundamental = std::make_unique<marketdata::FundamentalClient>(p.remote.fundamental_channel);
  p.history = std::make_unique<marketdata::HistoryClient>(p.remote.history_channel);
  return Status();
}

Status LoadMarketData(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.Term();
  p.instruments = std::make_unique<cache::InstrumentCache>(*p.scheduler, cache::InstrumentCacheOptions{log});
  p.stops.Push("instrument updates", [&p](StopStack::Deadline) { p.instruments->StopUpdates(); });
  if (Status loaded = marketdata::LoadInstruments(*p.instruments, *p.fundamental, *p.scheduler, log); !loaded.ok()) {
    return WithPlatformCause(loaded, context.config, p);
  }
  // The step's error records go to the shell's logger; the calendar itself logs on its own "tradetime".
  auto calendar =
      marketdata::LoadTradeTime(*p.fundamental, log, tradetime::TradeTimeOptions{conf::NewTradeTimeLogger()});
  if (!calendar.ok()) return WithPlatformCause(calendar.status(), context.config, p);
  p.trade_time = std::move(*calendar);
  p.trade_time->SetIODCallback(
      [&p, log](const std::string& exchange, TimePoint at, const data::api::ExchangeTradeTimeSection&) {
        log.Info("IOD", {{"exchange", exchange}, {"at", FormatLogTime(at)}});
        if (exchange == "SHSE") p.instruments->UpdateUntil(*p.scheduler, kIodRefreshInterval, kIodRefreshDuration);
      });
  return Status();
}

Status BuildRpcDoor(StartContext& context, ServerParts& p) {
  const conf::Config& config = context.config;
  const Logger log = context.loggers.Term();
  rpc::RpcDoorSettings door_settings;
  door_settings.api_token = {config.Api.EnableApiToken, config.Api.ApiToken};
  door_settings.loopback_only_services = LoopbackOnlyServices();
  door_settings.self_checked_services = OwnCredentialServices();
  door_settings.request_limits = LargeRequestMethods();
  door_settings.logger = log;
  p.door = std::make_unique<rpc::RpcDoor>(std::move(door_settings), p.verifier.get());
  p.stops.Push("rpc door", [&p](StopStack::Deadline) { p.door->Shutdown(); });

  p.channels = ChooseChannelSource(config.Internal.ChannelSrc, p.remote.Address(dataserv::kResourceServiceName));
  p.periods = conf::ResolveUpdatePeriods(config.Internal, log);
  return Status();
}

Status StartLastPrices(StartContext& context, ServerParts& p) {
  cache::CurrentTickOptions tick_options;
  tick_options.period = p.periods.tick;
  tick_options.logger = context.loggers.Term();
  p.tick_source = std::make_unique<marketdata::HistoryTickSource>(*p.history);
  p.last_prices = cache::NewCurrentTickWithPolling(*p.tick_source, *p.scheduler, tick_options);
  p.stops.Push("last prices", [&p](StopStack::Deadline) { p.last_prices->Stop(); });
  return Status();
}

Status BuildTermServices(StartContext& context, ServerParts& p) {
  const Logger term_log = context.loggers.For(conf::Component::kTerm);
  term::TermServerOptions term_options;
  term_options.logger = term_log;
  // The server's own user: the user of Deamon.Token, verified (and cached) like any caller's token.
  term_options.server_user = [verifier = p.verifier, token = context.config.Deamon.Token]() -> Result<std::string> {
    if (token.empty()) return Status::Unavailable("Deamon.Token is not set");
    rpc::RpcResult<rpc::ProfilePtr> profile = verifier->VerifyBearerToken(token);
    if (!profile.ok()) return rpc::ToStatus(profile.status());
    return (*profile)->user_id();
  };
  term_options.database_check = [engine = p.engine.get()] { return engine->Ping(); };
  p.term = std::make_unique<term::TermServer>(term::DBModel(*p.engine), p.instruments.get(), context.request_shutdown,
                                              term_options);
  p.tags = std::make_unique<term::TagServer>(term::DBModel(*p.engine), term_log);
  p.groups = std::make_unique<term::GroupServer>(term::DBModel(*p.engine), term_log);
  p.registrars["term.api.TermService"] = [&p](rpc::RpcDoor& door) { return term::RegisterTermService(door, *p.term); };
  p.registrars["term.api.TagService"] = [&p](rpc::RpcDoor& door) { return term::RegisterTagService(door, *p.tags); };
  p.registrars["term.api.GroupService"] = [&p](rpc::RpcDoor& door) {
    return term::RegisterGroupService(door, *p.groups);
  };
  p.registrars["discovery.api.DiscoveryService"] = [&p](rpc::RpcDoor& door) {
    return p.remote.directory->Register(door);
  };
  return Status();
}

Status RegisterAllServices(StartContext& context, ServerParts& p) {
  return RegisterServices(*p.door, p.registrars, context.loggers.Term());
}

Status StartBroker(StartContext& context, ServerParts& p) {
  const conf::Config& config = context.config;
  const Logger log = context.loggers.Term();
  // Admits a CONNECT whose password passes the calls' token verification.
  broker::ServerSettings broker_settings;
  broker_settings.keep_alive = 300;
  broker_settings.connect_timeout = 2;
  broker_settings.authenticator = "yv3Auth";
  broker_settings.sessions_provider = "mem";
  broker_settings.topics_provider = "mem";
  broker_settings.acl_provider = "topicOwnUser";
  // The broker's own structured logger for the access records: the development profile, unnamed.
  broker_settings.access_log = std::make_shared<BrokerAccessLog>(NewDevelopmentLogger(""));
  const broker::Logger broker_log = broker::NewLoggerV2("broker", broker::ReadLoggerEnvironment());
  p.broker = std::make_unique<broker::Server>(std::move(broker_settings), broker_log);
  p.broker->SetAuthFunc(broker::auth::NewProfileAuthFunc(std::make_shared<broker::RpcTokenVerifier>(p.verifier),
                                                         p.broker->timers(), {}, broker_log));

  // The broker runs in a thread of its own; start-up goes on once it listens, or ends with its error.
  auto ready = std::make_shared<std::promise<Status>>();
  std::future<Status> listening = ready->get_future();
  auto answered = std::make_shared<std::atomic<bool>>(false);
  broker::mqttutil::StartOptions mqtt_options;
  mqtt_options.on_ready = [ready, answered, on_ready = context.on_broker_ready](uint16_t sub, uint16_t sub_gw) {
    if (on_ready) on_ready(sub, sub_gw);
    if (!answered->exchange(true)) ready->set_value(Status());
  };
  p.broker_thread = std::thread([&config, server = p.broker.get(), log, mqtt_options, ready, answered] {
    const broker::Status served =
        broker::mqttutil::StartMqttServer(*server, config.Default.SubPort, config.Default.SubGwPort, log, mqtt_options);
    if (!answered->exchange(true)) {
      ready->set_value(Status::Unavailable(served.ok() ? "the MQTT broker stopped before it listened"
                                                       : "mqtt error: " + served.message()));
    }
  });
  p.stops.Push("mqtt broker", [&p](StopStack::Deadline) {
    (void)p.broker->Close();
    if (p.broker_thread.joinable()) p.broker_thread.join();
  });
  // A failure has been logged as "mqtt error" by the broker's start.
  return listening.get();
}

Status MakePublisher(StartContext& context, ServerParts& p) {
  PublisherOptions publisher_options;
  // The look-ups and the broker are read by the publishing threads only, which start after the steps that
  // set them.
  publisher_options.account_to_user = [&p](const std::string& id) -> std::optional<std::string> {
    return p.account_to_user ? p.account_to_user(id) : std::nullopt;
  };
  publisher_options.strategy_to_user = [&p](const std::string& id) -> std::optional<std::string> {
    return p.strategy_to_user ? p.strategy_to_user(id) : std::nullopt;
  };
  publisher_options.publish = [&p, log = context.loggers.Term()](const std::string& topic, const std::string& payload) {
    (void)broker::mqttutil::Publish(p.broker.get(), topic, payload, log);
  };
  // Each publishing thread's batch wakes every broker I/O thread that serves a subscriber once.
  publisher_options.publish_batch = [&p, log = context.loggers.Term()](std::vector<Publication>& publications) {
    std::vector<broker::mqttutil::Publication> out;
    out.reserve(publications.size());
    for (Publication& publication : publications) {
      out.push_back({std::move(publication.topic), std::move(publication.payload)});
    }
    (void)broker::mqttutil::PublishBatch(p.broker.get(), std::move(out), log);
  };
  publisher_options.term = context.loggers.TermSlot();
  publisher_options.term_pub = context.loggers.TermPubSlot();
  p.publisher = std::make_unique<Publisher>(std::move(publisher_options));
  return Status();
}

Status StartPublisher(StartContext& context, ServerParts& p) {
  // Pushed after the broker's stop, so the queues drain into the broker before it closes.
  p.stops.Push("publisher", [&p](StopStack::Deadline) { p.publisher->Stop(); });

  // From here on SIGINT and SIGTERM shut the server down in order; before, they end the process at once, so a
  // start-up that hangs on an unreachable service can still be interrupted.
  if (context.take_over_signals) context.take_over_signals();

  std::this_thread::sleep_for(context.publisher_start_pause);
  p.publisher->Start();
  p.publisher->StartPubLogWriter();
  return Status();
}

Status StartGrpcEndpoint(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.Term();
  rpc::RpcServerSettings rpc_settings;
  rpc_settings.logger = log;
  p.rpc = std::make_unique<rpc::RpcServer>(rpc_settings, p.door.get());
  const std::string& rpc_port_text = context.config.Default.RpcPort;
  auto rpc_port = p.rpc->Start("0.0.0.0:" + (rpc_port_text.empty() ? std::string("0") : rpc_port_text));
  if (!rpc_port.ok()) {
    const Status error = rpc::ToStatus(rpc_port.status());
    log.Error("grpc: ", {{"listen", context.config.Default.RpcPort}, ErrorField(error)});
    return error;
  }
  // No call reaches a handler any more once the endpoint and the door have stopped; the calls running then
  // finish until the deadline (at least a second). The adapters' command streams, which would hold the stop
  // until its deadline, are ended first (the adapters end themselves once the server is gone).
  p.stops.Push("grpc endpoint", [&p](StopStack::Deadline deadline) {
    if (p.tradegw) p.tradegw->EndAdapterStreams();
    p.rpc->Shutdown(std::max(deadline, std::chrono::system_clock::now() + std::chrono::seconds(1)));
    p.door->Shutdown();
  });
  return Status();
}

Status StartPostStartTask(StartContext&, ServerParts& p) {
  if (p.post_start.empty()) return Status();
  p.post_start_thread = std::thread([tasks = p.post_start] {
    for (const auto& task : tasks) task();
  });
  p.stops.Push("post-start task", [&p](StopStack::Deadline) {
    if (p.post_start_thread.joinable()) p.post_start_thread.join();
  });
  return Status();
}

Status StartRestGateway(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.Term();
  // A failure leaves the gRPC endpoint serving.
  gateway::RestGatewaySettings rest_settings;
  auto rest_port = PortNumber(context.config.Default.RpcGwPort);
  if (!rest_port.ok()) {
    log.Error("grpcgw: ", {{"listen", context.config.Default.RpcGwPort}, ErrorField(rest_port.status())});
    return Status();
  }
  rest_settings.http.port = *rest_port;
  // Calls go to the gRPC server through its in-process channel: the same door, token checks and handlers
  // as a call over the network, without a loopback connection. The gate refuses calls once the server
  // shuts down.
  rest_settings.forwarding.target = "127.0.0.1:" + std::to_string(p.rpc->port());
  rest_settings.forwarding.channel_factory = [rpc = p.rpc.get()](const grpc::ChannelArguments& args) {
    return rpc->InProcessChannel(args);
  };
  rest_settings.forwarding.call_gate = [rpc = p.rpc.get()](const std::function<void()>& start) {
    return rpc->RunWhileServing(start);
  };
  // Unary calls without a time-out reach the door without the channel: the same checks, handlers and answers,
  // with an inline handler run on the gateway's own thread.
  rest_settings.forwarding.in_process = gateway::InProcessDoorCalls(*p.door);
  // The door's token checks run before a request is read, so a caller without a valid token meets them first.
  rest_settings.credential_check = [door = p.door.get()](const gateway::Metadata& metadata,
                                                         std::function<void(int, std::string)> done) {
    door->CheckCredentials(metadata, [done = std::move(done)](const rpc::RpcStatus& status) {
      done(static_cast<int>(status.code()), status.message());
    });
  };
  rest_settings.logger = log;
  p.rest = std::make_unique<gateway::RestGateway>(std::move(rest_settings));
  p.stops.Push("rest gateway", [&p](StopStack::Deadline) { p.rest->Shutdown(); });
  (void)gateway::RegisterSystemServices(*p.rest, log);
  (void)p.rest->Start();  // a failure is logged as "grpcgw: "
  return Status();
}

}  // namespace yv::serv
