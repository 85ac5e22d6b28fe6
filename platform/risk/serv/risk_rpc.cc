/*
 * Connects the names that callers use on the RPC door to the member functions of one RiskServer,
 * so a request for a name runs the matching method. No risk logic lives here.
 */
#include "platform/risk/serv/risk_rpc.h"

#include "platform/core/auth/rpc_methods.h"

namespace yv::risk {

rpc::RpcStatus RegisterRiskService(rpc::RpcDoor& door, RiskServer& server, const Logger& logger) {
  rpc::MethodBinder<RiskServer> bind(door, "risk.api.RiskService", server, logger);
  // A RiskServer method that is not listed in this chain cannot be called through this service, so
  // a new one must be added here too.
  bind.Unary("GetEnabledConfig", &RiskServer::GetEnabledConfig)
      .Unary("SetEnabledConfig", &RiskServer::SetEnabledConfig)
      .Unary("GetNoticeConfig", &RiskServer::GetNoticeConfig)
      .Unary("SetNoticeConfig", &RiskServer::SetNoticeConfig)
      .Unary("GetThrottleRuleConfig", &RiskServer::GetThrottleRuleConfig)
      .Unary("SetThrottleRuleConfig", &RiskServer::SetThrottleRuleConfig)
      .Unary("GetInstrumentRuleConfig", &RiskServer::GetInstrumentRuleConfig)
      .Unary("SetInstrumentRuleConfig", &RiskServer::SetInstrumentRuleConfig)
      .Unary("GetIndicatorRuleConfig", &RiskServer::GetIndicatorRuleConfig)
      .Unary("SetIndicatorRuleConfig", &RiskServer::SetIndicatorRuleConfig)
      .Unary("GetPositionRuleConfig", &RiskServer::GetPositionRuleConfig)
      .Unary("SetPositionRuleConfig", &RiskServer::SetPositionRuleConfig)
      .Unary("GetConfigLogs", &RiskServer::GetConfigLogs)
      .Unary("GetRiskLogs", &RiskServer::GetRiskLogs)
      .Unary("GetIntradayRiskLogs", &RiskServer::GetIntradayRiskLogs)
      .Unary("DelRiskLogs", &RiskServer::DelRiskLogs);
  // No link of the chain is checked on its own; the caller learns the outcome from this one
  // status.
  return bind.status();
}

}  // namespace yv::risk
