// Strategy management's part of the start-up: the strategy server over its store (the owner map loaded, the
// status watchdog on the shared timers) and the runtime-configuration server over its store with the
// strategy server as its owner look-up, their registrars, the strategy server as the publisher's strategy
// look-up; their events raised into the publisher, and the shutdown's stop of the running strategies.
#include "app/serv/server_parts.h"
#include "platform/rtconf/serv/rtconf_rpc.h"
#include "platform/strategy/serv/strategy_rpc.h"

namespace yv::serv {

Status BuildStrategies(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.For(conf::Component::kStrategy);
  strategy::StrategyServerOptions options;
  options.logger = log;
  auto server = strategy::StrategyServer::Create(strategy::DBModel(*p.engine), *p.publisher, *p.scheduler, options);
  if (!server.ok()) {
    log.Error("strategy server not started", {ErrorField(server.status())});
    return server.status();
  }
  p.strategy = std::move(*server);
  p.stops.Push("strategy watchdog", [&p](StopStack::Deadline) { p.strategy->StopWatchdog(); });
  p.rtconf = std::make_unique<rtconf::RtConfServer>(rtconf::DBModel(*p.engine), *p.publisher, *p.strategy);

  strategy::StrategyServer* strategies = p.strategy.get();
  rtconf::RtConfServer* rtconf = p.rtconf.get();
  p.registrars["strategy.api.StrategyService"] = [strategies, log](rpc::RpcDoor& door) {
    return strategy::RegisterStrategyService(door, *strategies, log);
  };
  p.registrars["rtconf.api.RuntimeConfigService"] =
      [rtconf, log = context.loggers.For(conf::Component::kRtconf)](rpc::RpcDoor& door) {
        return rtconf::RegisterRtConfService(door, *rtconf, log);
      };
  if (!p.strategy_to_user) {
    p.strategy_to_user = [strategies](const std::string& id) { return strategies->UserOf(id); };
  }
  // At shutdown, unless restarting (reason 1), the running strategies are stopped while the publisher still
  // pushes their stop and status events.
  p.shutdown_hooks.Add([&p](int32_t reason) {
    if (reason != 1) p.strategy->ShutDown();
  });
  return Status();
}

}  // namespace yv::serv
