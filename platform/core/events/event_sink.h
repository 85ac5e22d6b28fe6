// EventSink: the one road by which services raise account, order, risk, strategy and backtest events. The
// server's publisher implements it (each call queues its own copy of the record for the MQTT topics of the
// record's owner); services take an EventSink& and never see the publisher itself. RecordingEventSink
// (recording_event_sink.h) stands in for it in tests.
//
// Contract of every call: the record is copied before the call returns, so the caller may change or reuse
// it at once; the call may wait while the publisher's queue of that kind is full, so never call it while
// holding an account lock or a manager lock. Thread-safe.
#ifndef YV_PLATFORM_CORE_EVENTS_EVENT_SINK_H_
#define YV_PLATFORM_CORE_EVENTS_EVENT_SINK_H_

#include <cstddef>
#include <memory>
#include <string>

#include "account.pb.h"
#include "backtest.pb.h"
#include "common.pb.h"
#include "performance.pb.h"
#include "risk.pb.h"
#include "rtconf.pb.h"
#include "strategy.pb.h"
#include "strategy.service.pb.h"

namespace yv::events {

// The event kinds, in the order of the publisher's queues.
enum class EventKind {
  kOrderStatus = 0,
  kAlgoOrderStatus,
  kExecRpt,
  kAccountStatus,
  kCash,
  kPosition,
  kIndicator,
  kRiskLog,
  kStrategyStatus,
  kStrategyLog,
  kStrategySymbol,
  kStrategyParameter,
  kStrategyAccount,
  kStrategyStop,
  kBacktestUpdate,
};
inline constexpr size_t kEventKindCount = 15;

class EventSink {
 public:
  virtual ~EventSink() = default;

  virtual void OnOrderStatusCallback(const ::core::api::Order& record) = 0;
  virtual void OnAlgoOrderStatusCallback(const ::core::api::AlgoOrder& record) = 0;
  virtual void OnExecRptCallback(const ::core::api::ExecRpt& record) = 0;
  virtual void OnAccountStatusCallback(const ::core::api::AccountStatus& record) = 0;
  virtual void OnCashCallback(const ::core::api::Cash& record) = 0;
  virtual void OnPositionCallback(const ::core::api::Position& record) = 0;
  virtual void OnIndicatorCallback(const ::performance::api::Indicator& record) = 0;
  virtual void OnRiskLogCallback(const ::risk::api::RiskLog& record) = 0;
  virtual void OnStrategyStatusCallback(const ::strategy::api::StrategyStatus& record) = 0;
  virtual void OnStrategyLogCallback(const ::core::api::Log& record) = 0;
  virtual void OnStrategySymbolCallback(const ::rtconf::api::Symbols& record) = 0;
  virtual void OnStrategyParameterCallback(const ::rtconf::api::Parameters& record) = 0;
  virtual void OnStrategyAccountCallback(const ::strategy::api::SetAccountsReq& record) = 0;
  virtual void OnStrategyStopCallback(const ::strategy::api::StopCommand& record) = 0;
  virtual void OnBacktestUpdateCallback(const ::backtest::api::BacktestRes& record) = 0;
  // The same announcement of a result whose protobuf encoding the caller has made (`encoded`, of `record`,
  // shared and never changed): a sink may keep the encoding instead of a copy of the record, which then need
  // not outlive the call. By default the record's own callback.
  virtual void OnBacktestUpdateEncoded(const ::backtest::api::BacktestRes& record,
                                       std::shared_ptr<const std::string> encoded) {
    static_cast<void>(encoded);
    OnBacktestUpdateCallback(record);
  }
};

}  // namespace yv::events

#endif  // YV_PLATFORM_CORE_EVENTS_EVENT_SINK_H_
