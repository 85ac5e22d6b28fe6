// The event publisher: the one road by which account, order, risk, strategy and backtest events reach the
// users' MQTT topics. It implements the services' EventSink (platform/core/events/event_sink.h).
//
// Components call the public callbacks (one per event kind); each queues its own copy of the record in the
// kind's bounded queue and returns, so the caller may change or reuse its record at once. When the queue is
// full the callback logs the kind's full-queue warning once and waits for room: no record is dropped. One
// publishing thread takes records from whichever queues hold some (chosen at random, so no kind starves
// another; within one kind the queue order holds), maps the record's account or strategy to its user and
// publishes the record twice: its protobuf bytes under "pb/users/<user>/...", then its proto3 JSON text
// (lowerCamelCase names, zero values left out) under "json/users/<user>/...". A record without a user is
// not published.
//
// With the environment variable "CORVANE_LOGTERMINALPUBMSG" set (not empty) when the publisher is built,
// every "pb" publication is also offered, without waiting, to the publication-log queue (10000 items; full:
// dropped), which the publication-log writer writes to the "TermPub" logger.
//
// Thread-safe: the callbacks may be called from any thread, before or after Start. The look-up and publish
// functions are called only from the publishing thread; a look-up must not wait for anything a caller of a
// callback may hold while it waits for queue room. Stop (also run by the destructor) drains the queues
// within a time limit and joins both threads; callbacks after Stop drop their record with a warning.
#ifndef YV_APP_SERV_PUBLISHER_H_
#define YV_APP_SERV_PUBLISHER_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>

#include <google/protobuf/message.h>

#include "account.pb.h"
#include "backtest.pb.h"
#include "common.pb.h"
#include "performance.pb.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/logger.h"
#include "risk.pb.h"
#include "rtconf.pb.h"
#include "strategy.pb.h"
#include "strategy.service.pb.h"

namespace yv::serv {

using events::EventKind;
using events::kEventKindCount;

// The kind's name ("OrderStatus", ...), its topic format ("%s/users/%s/accounts/%s/order", ...) and the
// capacity of its queue.
std::string_view EventKindName(EventKind kind);
std::string_view EventTopicFormat(EventKind kind);
size_t EventQueueCapacity(EventKind kind);

// Maps an account or strategy id to its user id; nullopt when the id is unknown. An empty user id counts
// as no user.
using GetUserFunc = std::function<std::optional<std::string>(const std::string& id)>;
// Hands one publication to the broker; failures are the broker's to handle (they are not examined).
using PublishFunc = std::function<void(const std::string& topic, const std::string& payload)>;

// The environment variable that turns the publication log on.
inline constexpr char kPubLogEnvVar[] = "CORVANE_LOGTERMINALPUBMSG";
inline constexpr size_t kPubLogCapacity = 10000;

// One entry of the publication log: the kind, the "pb" topic, a copy of the record of its own, the time it
// was made (right after the "pb" publication).
struct PubLogItem {
  std::string stype;
  std::string topic;
  std::unique_ptr<google::protobuf::Message> data;
  std::chrono::system_clock::time_point pub_time;
};

// The bounded publication-log queue: one producer offers without waiting, one consumer takes. Thread-safe.
class PubLogQueue {
 public:
  explicit PubLogQueue(size_t capacity = kPubLogCapacity) : capacity_(capacity) {}
  PubLogQueue(const PubLogQueue&) = delete;
  PubLogQueue& operator=(const PubLogQueue&) = delete;

  // Queues `item` unless the queue is full (or closed); false when it was dropped.
  bool TryPush(PubLogItem item);
  // The oldest item, waiting while the queue is empty; nullopt once the queue is closed and empty, or once
  // `deadline` has passed after Close.
  std::optional<PubLogItem> Pop();
  // Wakes the consumer: Pop then answers what is left until `deadline`, then nullopt.
  void Close(std::chrono::steady_clock::time_point deadline);
  size_t size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable not_empty_;
  std::deque<PubLogItem> items_;                    // guarded by mu_
  bool closed_ = false;                             // guarded by mu_
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
};

struct PublisherOptions {
  // Account id to user (the trade gateway's look-up) and strategy id to user (the strategy server's).
  GetUserFunc account_to_user;
  GetUserFunc strategy_to_user;
  PublishFunc publish;
  // The "Term" logger (warnings and no-user lines) and the "TermPub" logger (publication log). Null:
  // records are discarded.
  std::shared_ptr<LoggerSlot> term;
  std::shared_ptr<LoggerSlot> term_pub;
  // The process's publication-log queue; null: the publisher makes its own.
  std::shared_ptr<PubLogQueue> pub_log;
  // How long Stop keeps publishing what is still queued.
  std::chrono::milliseconds drain_limit{std::chrono::seconds(5)};
};

class Publisher : public events::EventSink {
 public:
  // Makes the 15 queues; reads kPubLogEnvVar once. Starts no thread.
  explicit Publisher(PublisherOptions options);
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;
  // Stops (see Stop).
  ~Publisher() override;

  // Starts the publishing thread; a second call does nothing.
  void Start();
  // Starts the publication-log writer when the environment variable was set (logging "启动 终端mqtt对外
  // publish信息记录..." on Term); false (and nothing logged) when it was not. A second call does nothing.
  bool StartPubLogWriter();
  // Stops accepting records, publishes what is queued until the drain limit passes (what is left then is
  // dropped with one warning), releases callers that still wait for room, writes out the publication log
  // within the same limit and joins both threads. Idempotent.
  void Stop();

  // The public callbacks. Each returns once its own copy of the record is queued (waiting while the
  // kind's queue is full); after Stop the record is dropped with a warning.
  void OnOrderStatusCallback(const core::api::Order& record) override;
  void OnAlgoOrderStatusCallback(const core::api::AlgoOrder& record) override;
  void OnExecRptCallback(const core::api::ExecRpt& record) override;
  void OnAccountStatusCallback(const core::api::AccountStatus& record) override;
  void OnCashCallback(const core::api::Cash& record) override;
  void OnPositionCallback(const core::api::Position& record) override;
  void OnIndicatorCallback(const ::performance::api::Indicator& record) override;
  void OnRiskLogCallback(const ::risk::api::RiskLog& record) override;
  void OnStrategyStatusCallback(const ::strategy::api::StrategyStatus& record) override;
  void OnStrategyLogCallback(const core::api::Log& record) override;
  void OnStrategySymbolCallback(const ::rtconf::api::Symbols& record) override;
  void OnStrategyParameterCallback(const ::rtconf::api::Parameters& record) override;
  void OnStrategyAccountCallback(const ::strategy::api::SetAccountsReq& record) override;
  void OnStrategyStopCallback(const ::strategy::api::StopCommand& record) override;
  void OnBacktestUpdateCallback(const ::backtest::api::BacktestRes& record) override;

  // Records waiting in the kind's queue.
  size_t QueuedCount(EventKind kind) const;
  // Whether the publication log is on (the environment variable was set at construction).
  bool pub_log_enabled() const { return pub_log_enabled_; }

 private:
  struct KindQueue {
    std::deque<std::unique_ptr<google::protobuf::Message>> items;
    std::condition_variable has_room;
    uint64_t next_ticket = 0;     // tickets handed to callers that wait for room
    uint64_t serving_ticket = 0;  // the waiting caller whose turn it is
  };

  void Enqueue(EventKind kind, std::unique_ptr<google::protobuf::Message> record);
  void Run();
  void Handle(EventKind kind, const google::protobuf::Message& record);
  void RunPubLogWriter();
  Logger Term() const;
  Logger TermPub() const;

  PublisherOptions options_;
  std::shared_ptr<PubLogQueue> pub_log_;
  const bool pub_log_enabled_;

  mutable std::mutex mu_;
  std::condition_variable has_records_;
  std::array<KindQueue, kEventKindCount> queues_;   // guarded by mu_
  bool started_ = false;                            // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  bool closed_ = false;                             // guarded by mu_: no more records are taken
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_
  std::minstd_rand rng_;                            // publishing thread only

  std::mutex lifecycle_mu_;  // serialises Start, StartPubLogWriter and Stop
  std::thread worker_;
  std::thread pub_log_writer_;
};

}  // namespace yv::serv

#endif  // YV_APP_SERV_PUBLISHER_H_
