// Risk control's part of the start-up: its store and server over the trade gateway's accounts, the stored
// rules loaded before the gRPC endpoint takes orders, its checks behind the gateway's validator, its
// service's registrar; its events raised into the publisher.
#include "app/serv/server_parts.h"
#include "platform/risk/serv/risk_rpc.h"

namespace yv::serv {

Status BuildRiskServer(StartContext& context, ServerParts& p) {
  const Logger log = context.loggers.For(conf::Component::kRisk);
  p.risk_store = std::make_unique<risk::DBModel>(*p.engine);
  risk::RiskServerSettings settings;
  settings.logger = log;
  p.risk =
      std::make_unique<risk::RiskServer>(*p.risk_store, p.tradegw->accounts(), *p.scheduler, *p.publisher, settings);
  // A kind that cannot be read is logged by Init; the others are in force.
  (void)p.risk->Init();
  p.risk->RegisterCheckers(*p.tradegw);
  // A deleted account's rules, flags and logs go with it.
  p.tradegw->AddAccountDataHolder(*p.risk);
  risk::RiskServer* server = p.risk.get();
  p.registrars["risk.api.RiskService"] = [server, log](rpc::RpcDoor& door) {
    return risk::RegisterRiskService(door, *server, log);
  };
  return Status();
}

Status PushRiskStop(StartContext&, ServerParts& p) {
  // Stopped after the gRPC endpoint and before the trade gateway and the publisher: the checker ends and
  // the queued risk logs are stored.
  p.stops.Push("risk control", [&p](StopStack::Deadline) { p.risk->Shutdown(); });
  return Status();
}

}  // namespace yv::serv
