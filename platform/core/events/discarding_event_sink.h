// DiscardingEventSink: an EventSink that drops every record it is handed, for a service whose events nobody
// receives (benchmarks that measure the service alone). Thread-safe (it holds no state).
#ifndef YV_PLATFORM_CORE_EVENTS_DISCARDING_EVENT_SINK_H_
#define YV_PLATFORM_CORE_EVENTS_DISCARDING_EVENT_SINK_H_

#include "platform/core/events/event_sink.h"

namespace yv::events {

class DiscardingEventSink final : public EventSink {
 public:
  void OnOrderStatusCallback(const ::core::api::Order&) override {}
  void OnAlgoOrderStatusCallback(const ::core::api::AlgoOrder&) override {}
  void OnExecRptCallback(const ::core::api::ExecRpt&) override {}
  void OnAccountStatusCallback(const ::core::api::AccountStatus&) override {}
  void OnCashCallback(const ::core::api::Cash&) override {}
  void OnPositionCallback(const ::core::api::Position&) override {}
  void OnIndicatorCallback(const ::performance::api::Indicator&) override {}
  void OnRiskLogCallback(const ::risk::api::RiskLog&) override {}
  void OnStrategyStatusCallback(const ::strategy::api::StrategyStatus&) override {}
  void OnStrategyLogCallback(const ::core::api::Log&) override {}
  void OnStrategySymbolCallback(const ::rtconf::api::Symbols&) override {}
  void OnStrategyParameterCallback(const ::rtconf::api::Parameters&) override {}
  void OnStrategyAccountCallback(const ::strategy::api::SetAccountsReq&) override {}
  void OnStrategyStopCallback(const ::strategy::api::StopCommand&) override {}
  void OnBacktestUpdateCallback(const ::backtest::api::BacktestRes&) override {}
};

}  // namespace yv::events

#endif  // YV_PLATFORM_CORE_EVENTS_DISCARDING_EVENT_SINK_H_
