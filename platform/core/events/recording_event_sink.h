// RecordingEventSink: an EventSink for tests that keeps a copy of every record it is handed, in call order,
// and lets a test wait until a number of records of a kind have arrived (waits on a condition, never on
// time alone). Thread-safe.
#ifndef YV_PLATFORM_CORE_EVENTS_RECORDING_EVENT_SINK_H_
#define YV_PLATFORM_CORE_EVENTS_RECORDING_EVENT_SINK_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <google/protobuf/message.h>

#include "platform/core/events/event_sink.h"

namespace yv::events {

class RecordingEventSink : public EventSink {
 public:
  struct Event {
    EventKind kind;
    std::shared_ptr<const google::protobuf::Message> record;
  };

  void OnOrderStatusCallback(const ::core::api::Order& record) override;
  void OnAlgoOrderStatusCallback(const ::core::api::AlgoOrder& record) override;
  void OnExecRptCallback(const ::core::api::ExecRpt& record) override;
  void OnAccountStatusCallback(const ::core::api::AccountStatus& record) override;
  void OnCashCallback(const ::core::api::Cash& record) override;
  void OnPositionCallback(const ::core::api::Position& record) override;
  void OnIndicatorCallback(const ::performance::api::Indicator& record) override;
  void OnRiskLogCallback(const ::risk::api::RiskLog& record) override;
  void OnStrategyStatusCallback(const ::strategy::api::StrategyStatus& record) override;
  void OnStrategyLogCallback(const ::core::api::Log& record) override;
  void OnStrategySymbolCallback(const ::rtconf::api::Symbols& record) override;
  void OnStrategyParameterCallback(const ::rtconf::api::Parameters& record) override;
  void OnStrategyAccountCallback(const ::strategy::api::SetAccountsReq& record) override;
  void OnStrategyStopCallback(const ::strategy::api::StopCommand& record) override;
  void OnBacktestUpdateCallback(const ::backtest::api::BacktestRes& record) override;

  // Every event so far, in call order.
  std::vector<Event> Events() const;

  // Copies of the records of one kind so far, in call order: Records<::core::api::Order>(EventKind::kOrderStatus).
  template <typename Record>
  std::vector<Record> Records(EventKind kind) const {
    std::vector<Record> out;
    std::lock_guard<std::mutex> lock(mu_);
    for (const Event& e : events_) {
      if (e.kind == kind) out.push_back(static_cast<const Record&>(*e.record));
    }
    return out;
  }

  size_t Count(EventKind kind) const;

  // Waits until at least `count` records of `kind` have arrived; false when `timeout` passed first.
  bool WaitFor(EventKind kind, size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  void Clear();

 private:
  void Add(EventKind kind, const google::protobuf::Message& record);
  size_t CountLocked(EventKind kind) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;  // guarded by mu_
};

}  // namespace yv::events

#endif  // YV_PLATFORM_CORE_EVENTS_RECORDING_EVENT_SINK_H_
