// Performance statistics' part of the start-up: the store, the updater over the trade gateway's accounts
// and the caches (announcing into the publisher), the intraday profit curve and its service's registrar;
// both started by the post-start task, before the automatic logins.
#include "app/serv/server_parts.h"
#include "platform/performance/serv/performance_rpc.h"

namespace yv::serv {

Status BuildPerformance(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.For(conf::Component::kPerformance);
  p.performance_store = std::make_unique<performance::DBModel>(*p.engine);
  performance::UpdaterSettings updater_settings;
  updater_settings.period = p.periods.indicator;
  p.performance_updater = std::make_unique<performance::PerformanceUpdaterServer>(
      p.tradegw->accounts(), p.instruments->Lookup(), p.last_prices->Lookup(), *p.scheduler, *p.publisher,
      updater_settings);
  performance::IntradaySettings intraday_settings;
  intraday_settings.logger = log;
  p.performance_intraday = std::make_unique<performance::PerformanceIntradayServer>(
      *p.performance_store, p.tradegw->accounts(), *p.scheduler, intraday_settings);
  // A deleted account's figures go with it.
  p.tradegw->AddAccountDataHolder(*p.performance_intraday);

  performance::PerformanceIntradayServer* intraday = p.performance_intraday.get();
  p.registrars["performance.api.PerformanceIntradayService"] = [intraday, log](rpc::RpcDoor& door) {
    return performance::RegisterPerformanceIntradayService(door, *intraday, log);
  };
  // The updater first, then the curve (which samples what the updater writes); both before the automatic
  // logins that earlier steps queued.
  performance::PerformanceUpdaterServer* updater = p.performance_updater.get();
  p.post_start.insert(p.post_start.begin(), {[updater] { updater->Init(); }, [intraday] { intraday->Init(); }});
  return Status();
}

Status PushPerformanceStop(StartContext&, ServerParts& p) {
  // Stopped after the gRPC endpoint and the post-start task, before the trade gateway and the publisher: no
  // pass runs any more, and the curve's queued points are stored.
  p.stops.Push("performance", [&p](StopStack::Deadline) {
    p.performance_updater->Stop();
    p.performance_intraday->Shutdown();
  });
  return Status();
}

}  // namespace yv::serv
