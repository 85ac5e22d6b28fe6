// The event publisher: the one road by which account, order, risk, strategy and backtest events reach the
// users' MQTT topics. It implements the services' EventSink (platform/core/events/event_sink.h).
//
// Components call the public callbacks (one per event kind); each queues its own copy of the record in the
// kind's bounded queue and returns, so the caller may change or reuse its record at once. When the queue is
// full the callback logs the kind's full-queue warning once and waits for room: no record is dropped. The
// publishing threads (`threads` of them) take records from whichever queues hold some (chosen at random, so
// no kind starves another; within one kind the queue order holds), map the record's account or strategy to
// its user and publish the record twice: its protobuf bytes under "pb/users/<user>/...", then its proto3
// JSON text (lowerCamelCase names, zero values left out; written from the protobuf bytes, json_forms.h) under
// "json/users/<user>/...". A record without a user is not published. The records of one account or strategy
// always go to the same shard (one per publishing thread). A thread takes the records waiting in its own shard,
// or in any other when its own is empty, in one go (up to 256), encodes them and hands their publications over
// as one batch (with `publish_batch`, one broker wake-up per batch), in which an event's "pb" publication is
// followed by its "json" one. Several threads may encode batches of one shard at once, but a shard's batches
// are handed over one at a time in the order in which they were taken, so the order per topic holds.
//
// With the environment variable "CORVANE_LOGTERMINALPUBMSG" set (not empty) when the publisher is built,
// every "pb" publication is also offered, without waiting, to the publication-log queue (10000 items; full:
// dropped), which the publication-log writer writes to the "TermPub" logger.
//
// Thread-safe: the callbacks may be called from any thread, before or after Start. The look-up functions are
// called from the publishing threads, concurrently (they must be thread-safe), and so is `publish_batch` (with
// batches of different shards); `publish` is called by one publishing thread at a time. A look-up must not
// wait for anything a caller of a callback may hold while it waits for queue room. Stop (also run by the
// destructor) drains the queues within a time limit and joins every thread; callbacks after Stop drop their
// record with a warning.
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
#include <vector>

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
// One publication of a batch.
struct Publication {
  std::string topic;
  std::string payload;
};
// Hands a batch of publications to the broker, in order; the callee may move the texts out.
using PublishBatchFunc = std::function<void(std::vector<Publication>& publications)>;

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
  // When set, used instead of `publish`: each publishing thread's batch in one call (from several threads at
  // once).
  PublishBatchFunc publish_batch;
  // Publishing threads; 0: 2.
  size_t threads = 0;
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

  // Starts the publishing threads; a second call does nothing.
  void Start();
  // Whether Start ran (the records queued before it wait in their queues).
  bool Started() const;
  // Starts the publication-log writer when the environment variable was set (logging "启动 终端mqtt对外
  // publish信息记录..." on Term); false (and nothing logged) when it was not. A second call does nothing.
  bool StartPubLogWriter();
  // Stops accepting records, publishes what is queued until the drain limit passes (what is left then is
  // dropped with one warning), releases callers that still wait for room, writes out the publication log
  // within the same limit and joins every thread. Idempotent.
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
  // Queues the shared encoding instead of a copy of the record; published as the record would be.
  void OnBacktestUpdateEncoded(const ::backtest::api::BacktestRes& record,
                               std::shared_ptr<const std::string> encoded) override;

  // Records waiting in the kind's queue.
  size_t QueuedCount(EventKind kind) const;
  // Whether the publication log is on (the environment variable was set at construction).
  bool pub_log_enabled() const { return pub_log_enabled_; }

 private:
  // Admission per kind: the kind's records waiting in all shards, and the callers waiting for room.
  struct KindQueue {
    size_t count = 0;
    std::condition_variable has_room;
    uint64_t next_ticket = 0;     // tickets handed to callers that wait for room
    uint64_t serving_ticket = 0;  // the waiting caller whose turn it is
  };
  // A record handed over as its shared encoding (decoded only where the record itself is needed), with the
  // account or strategy id that picks its user.
  struct Encoded {
    std::shared_ptr<const std::string> bytes;
    const google::protobuf::Message* prototype = nullptr;  // the encoded record's type
    std::optional<std::string> id;
  };
  // One queued event: its own copy of the record, or an encoded one. Two pointers wide, so that the queues of
  // order and trade events, by far the most, stay as dense as queues of records.
  struct Queued {
    std::unique_ptr<google::protobuf::Message> record;
    std::unique_ptr<Encoded> encoded;
  };
  struct Taken {
    EventKind kind;
    Queued item;
  };
  // Records taken from one shard in one go, and what they became. Reused: a thread that hands its batch
  // over to be published takes a spent one back.
  struct Batch {
    uint64_t seq = 0;  // the shard's take sequence
    std::vector<Taken> taken;
    std::vector<Publication> publications;
    std::vector<PubLogItem> pub_log;
  };
  // The records of some accounts and strategies, by kind. Any publishing thread may take them and encode
  // them, but the shard's batches are published one at a time in the order in which they were taken.
  struct Shard {
    std::array<std::deque<Queued>, kEventKindCount> items;  // guarded by mu_
    size_t count = 0;                                       // guarded by mu_
    uint64_t next_take = 0;                                 // guarded by mu_
    size_t engaged = 0;                                     // threads working on the shard's batches; guarded by mu_
    bool wake_pending = false;  // a thread was woken for it and has not taken yet; guarded by mu_
    std::minstd_rand rng;       // guarded by mu_

    std::mutex publish_mu;
    uint64_t next_publish = 0;                  // guarded by publish_mu
    bool publishing = false;                    // a thread publishes the ready batches; guarded by publish_mu
    std::vector<std::unique_ptr<Batch>> ready;  // encoded, waiting for their turn; guarded by publish_mu
    std::vector<std::unique_ptr<Batch>> spent;  // published, to be reused; guarded by publish_mu
    std::vector<std::unique_ptr<Batch>> turn;   // being published; the publishing thread's only
  };

  void Enqueue(EventKind kind, std::unique_ptr<google::protobuf::Message> record);
  void Enqueue(EventKind kind, Queued item);
  void Run(size_t home);
  // Whether an idle publishing thread is to be notified for `shard` (then counted as woken); mu_ held.
  bool WantHelpLocked(Shard& shard);
  // Hands an encoded batch over for publishing in its shard's order; publishes it, and whatever became ready
  // after it, unless another thread is at it. Returns a spent batch for the caller's next take.
  std::unique_ptr<Batch> Commit(Shard& shard, std::unique_ptr<Batch> batch);
  // Appends the record's publications (none when it has no user or cannot be published).
  void Handle(EventKind kind, const Queued& item, Batch& batch);
  void PublishAll(std::vector<Publication>& publications);
  void RunPubLogWriter();
  Logger Term() const;
  Logger TermPub() const;

  PublisherOptions options_;
  std::shared_ptr<PubLogQueue> pub_log_;
  const bool pub_log_enabled_;

  mutable std::mutex mu_;
  std::array<KindQueue, kEventKindCount> queues_;   // guarded by mu_
  std::vector<std::unique_ptr<Shard>> shards_;      // fixed at construction
  std::condition_variable has_records_;             // idle publishing threads wait here
  size_t idle_threads_ = 0;                         // guarded by mu_
  size_t wakes_pending_ = 0;                        // guarded by mu_: notified, not yet awake
  std::vector<std::thread> threads_;
  bool started_ = false;                            // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  bool closed_ = false;                             // guarded by mu_: no more records are taken
  std::chrono::steady_clock::time_point deadline_;  // guarded by mu_

  std::mutex publish_mu_;    // one thread at a time calls `publish`
  std::mutex lifecycle_mu_;  // serialises Start, StartPubLogWriter and Stop
  std::thread pub_log_writer_;
};

}  // namespace yv::serv

#endif  // YV_APP_SERV_PUBLISHER_H_
