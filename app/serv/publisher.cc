/*
 * Carries account and strategy events from callers to a publish function, as protobuf bytes and as
 * JSON. A callback copies its record, or takes ready-made bytes, and Enqueue files it in the shard
 * chosen by the id's hash, waiting while that kind is full. Publishing threads loop in Run: they
 * take a batch, Handle finds the user and builds topics and payloads, and Commit releases a
 * shard's batches in the order they were taken. mu_ guards the queues, a shard's publish_mu the
 * hand-over. Stop lets the threads drain until a deadline.
 */
#include "app/serv/publisher.h"

#include <pthread.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <exception>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/util/json_util.h>

#include "platform/core/json/json_forms.h"
#include "platform/core/json/number_form.h"

namespace yv::serv {
namespace {

using google::protobuf::Message;

// Selects which of the two look-ups in the options Handle asks for the user: account_to_user or
// strategy_to_user.
enum class LookUp { kAccount, kStrategy };
// How Handle reports a record without a user. kWarnIds reads account_id and order_id by
// reflection, so it fits only messages that have string fields with those names; kInfoRecord logs
// the whole record as text.
enum class NoUserStyle { kWarnIds, kInfoRecord };

// What the shared code needs to know about one kind of event, so that Enqueue and Handle need no
// branch per message type.
struct KindInfo {
  const char* name;
  const char* topic_format;
  // Counted over all shards together, not per account or strategy: when 10,240 strategy logs wait,
  // the next caller waits too, whatever its strategy.
  size_t capacity;
  LookUp look_up;
  // The id that the look-up takes; nullopt when the record carries none.
  std::optional<std::string> (*id)(const Message&);
  NoUserStyle no_user_style;
  // Logged once by a caller that has to wait, before it starts waiting.
  const char* full_text;
  const char* no_user_text;
  // kWarnIds: the text fields ("AccountId", "OrderId"[, "ExecId"]); kInfoRecord: the one record field.
  const char* no_user_field;
  // Logged when the JSON form fails; the protobuf form of the same record may still go out.
  const char* json_failure_text;
};

constexpr size_t kLarge = size_t{1} << 20;  // 1,048,576
constexpr size_t kMedium = 100 * 1024;      // 102,400
constexpr size_t kSmall = 10 * 1024;        // 10,240
// Records a publishing thread takes in one go, and its publishing threads by default.
constexpr size_t kMaxBatch = 256;
constexpr size_t kDefaultThreads = 2;
// Records waiting in one shard behind a busy thread for which an idle thread is woken to encode them.
constexpr size_t kHelpBacklog = 32;

// The cast is unchecked: the row in kKinds must name the message type that the callback of that
// kind enqueues.
template <typename T>
std::optional<std::string> AccountIdOf(const Message& m) {
  return static_cast<const T&>(m).account_id();
}
template <typename T>
std::optional<std::string> StrategyIdOf(const Message& m) {
  return static_cast<const T&>(m).strategy_id();
}
template <typename T>
std::optional<std::string> OwnerIdOf(const Message& m) {
  return static_cast<const T&>(m).owner_id();
}
// Without a request there is no strategy to name. Enqueue then uses shard 0, and Handle ends in
// its branch for records without a user.
std::optional<std::string> BacktestStrategyIdOf(const Message& m) {
  const auto& res = static_cast<const ::backtest::api::BacktestRes&>(m);
  if (!res.has_request()) return std::nullopt;
  return res.request().strategy_id();
}

// Info indexes this table by the enum's value, so the rows must stand in the order of EventKind. A
// missing row would still compile and leave null pointers at the end of the array.
const std::array<KindInfo, kEventKindCount> kKinds = {{
    {"OrderStatus", "%s/users/%s/accounts/%s/order", kLarge, LookUp::kAccount, &AccountIdOf<core::api::Order>,
     NoUserStyle::kWarnIds, "pub order chan满了, 继续等待",
     "order状态变化回推,找不到这个order.AccountId对应的用户. 所以这个order的状态不推送出来", "",
     "core_api.Order 调用protobuf jsonMarshaler 出错"},
    {"AlgoOrderStatus", "%s/users/%s/accounts/%s/algoOrder", kMedium, LookUp::kAccount,
     &AccountIdOf<core::api::AlgoOrder>, NoUserStyle::kWarnIds, "pub algoOrder chan满了, 继续等待",
     "algoOrder状态变化回推,找不到这个algoOrder.AccountId对应的用户. 所以这个algoOrder的状态不推送出来", "",
     "core_api.AlgoOrder 调用protobuf jsonMarshaler 出错"},
    {"ExecRpt", "%s/users/%s/accounts/%s/execrpt", kLarge, LookUp::kAccount, &AccountIdOf<core::api::ExecRpt>,
     NoUserStyle::kWarnIds, "pub ExecRpt chan满了, 继续等待",
     "execRpt回推,找不到这个execRpt.AccountId对应的用户. 所以这个execRpt不推送出来", "",
     "core_api.ExecRpt 调用protobuf jsonMarshaler 出错"},
    {"AccountStatus", "%s/users/%s/accounts/%s/status", kSmall, LookUp::kAccount,
     &AccountIdOf<core::api::AccountStatus>, NoUserStyle::kInfoRecord, "pub AccountStatus chan满了, 继续等待",
     "(onAccountStatusCallback) teminal mqtt pub msg, cannot get user", "accountStatus",
     "core_api.AccountStatus 调用protobuf jsonMarshaler 出错"},
    {"Cash", "%s/users/%s/accounts/%s/cash", kMedium, LookUp::kAccount, &AccountIdOf<core::api::Cash>,
     NoUserStyle::kInfoRecord, "pub cash chan满了, 继续等待", "(onCashCallback) teminal mqtt pub msg, cannot get user",
     "cash", "core_api.Cash 调用protobuf jsonMarshaler 出错"},
    {"Position", "%s/users/%s/accounts/%s/position", kLarge, LookUp::kAccount, &AccountIdOf<core::api::Position>,
     NoUserStyle::kInfoRecord, "pub Position chan满了, 继续等待",
     "(onPositionCallback) teminal mqtt pub msg, cannot get user", "position",
     "core_api.Position 调用protobuf jsonMarshaler 出错"},
    {"Indicator", "%s/users/%s/accounts/%s/indicator", kLarge, LookUp::kAccount,
     &AccountIdOf<::performance::api::Indicator>, NoUserStyle::kInfoRecord, "pub Indicator chan满了, 继续等待",
     "(onIndicatorCallback) teminal mqtt pub msg, cannot get user", "indicator",
     "Indicator 调用protobuf jsonMarshaler 出错"},
    {"RiskLog", "%s/users/%s/accounts/%s/risklog", kSmall, LookUp::kAccount, &AccountIdOf<::risk::api::RiskLog>,
     NoUserStyle::kInfoRecord, "pub RiskLog chan满了, 继续等待",
     "(onRiskLogCallback) teminal mqtt pub msg, cannot get user", "riskLog",
     "risk_api.RiskLog 调用protobuf jsonMarshaler 出错"},
    {"StrategyStatus", "%s/users/%s/strategies/%s/status", kSmall, LookUp::kStrategy,
     &StrategyIdOf<::strategy::api::StrategyStatus>, NoUserStyle::kInfoRecord, "pub StrategyStatus chan满了, 继续等待",
     "(onStrategyStatusCallback) teminal mqtt pub msg, cannot get user", "strategyStatus",
     "strategy_api.StrategyStatus 调用protobuf jsonMarshaler 出错"},
    {"StrategyLog", "%s/users/%s/strategies/%s/log", kSmall, LookUp::kStrategy, &OwnerIdOf<core::api::Log>,
     NoUserStyle::kInfoRecord, "pub StrategyLog chan满了, 继续等待",
     "(onStrategyLogCallback) teminal mqtt pub msg, cannot get user", "logparam",
     "core_api.Log 调用protobuf jsonMarshaler 出错"},
    {"StrategySymbol", "%s/users/%s/strategies/%s/symbol", kSmall, LookUp::kStrategy,
     &OwnerIdOf<::rtconf::api::Symbols>, NoUserStyle::kInfoRecord, "pub StrategySymbol chan满了, 继续等待",
     "(onStrategySymbolCallback) teminal mqtt pub msg, cannot get user", "symbols",
     "rtconf_api.Symbols 调用protobuf jsonMarshaler 出错"},
    {"StrategyParameter", "%s/users/%s/strategies/%s/parameter", kSmall, LookUp::kStrategy,
     &OwnerIdOf<::rtconf::api::Parameters>, NoUserStyle::kInfoRecord, "pub StrategyParameter chan满了, 继续等待",
     "(onStrategyParameterCallback) teminal mqtt pub msg, cannot get user", "parameters",
     "rtconf_api.Parameters 调用protobuf jsonMarshaler 出错"},
    {"StrategyAccount", "%s/users/%s/strategies/%s/account", kSmall, LookUp::kStrategy,
     &StrategyIdOf<::strategy::api::SetAccountsReq>, NoUserStyle::kInfoRecord, "pub StrategyAccount chan满了, 继续等待",
     "(onStrategyAccountCallback) teminal mqtt pub msg, cannot get user", "setAccountsReq",
     "strategy_api.SetAccountsReq 调用protobuf jsonMarshaler 出错"},
    {"StrategyStop", "%s/users/%s/strategies/%s/stop", kSmall, LookUp::kStrategy,
     &StrategyIdOf<::strategy::api::StopCommand>, NoUserStyle::kInfoRecord, "pub StrategyStop chan满了, 继续等待",
     "(onStrategyStopCallback) teminal mqtt pub msg, cannot get user", "stopCommand",
     "strategy_api.StopCommand 调用protobuf jsonMarshaler 出错"},
    {"BacktestUpdate", "%s/users/%s/strategies/%s/backtest", kSmall, LookUp::kStrategy, &BacktestStrategyIdOf,
     NoUserStyle::kInfoRecord, "pub BacktestUpdate chan满了, 继续等待",
     "(onBacktestUpdateCallback) teminal mqtt pub msg, cannot get user", "backtestres",
     "backtest_api.BacktestRes 调用protobuf jsonMarshaler 出错"},
}};

const KindInfo& Info(EventKind kind) { return kKinds[static_cast<size_t>(kind)]; }

// Inserts the format word, the user id and the id into a topic format, in order, as they stand.
std::string FormatTopic(std::string_view format, std::string_view word, std::string_view user, std::string_view id) {
  // With "pb", "u1" and "a9", the format "%s/users/%s/accounts/%s/order" becomes
  // "pb/users/u1/accounts/a9/order". Inserted text is not scanned again, so a "%s" inside an id
  // stays as it is.
  const std::string_view args[] = {word, user, id};
  std::string out;
  out.reserve(format.size() + word.size() + user.size() + id.size());
  size_t next = 0;
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next < 3) {
      out.append(args[next++]);
      ++i;
    } else {
      out.push_back(format[i]);
    }
  }
  return out;
}

// Ids become single topic levels: a level separator, an MQTT wildcard, NUL or ".." would move the
// publication into another user's topics or make it unpublishable.
bool UsableTopicLevel(std::string_view id) {
  // The explicit length 4 keeps the NUL in the set; a view made from the literal alone would end
  // before it. Two dots are refused anywhere, so "a..b" fails while "a.b" passes.
  return id.find_first_of(std::string_view("/+#\0", 4)) == std::string_view::npos &&
         id.find("..") == std::string_view::npos;
}

// Any non-empty value switches the log on, "0" included. The constructor reads it once, so a later
// change of the environment has no effect on an existing publisher.
bool PubLogEnvSet() {
  const char* value = std::getenv(kPubLogEnvVar);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

std::string_view EventKindName(EventKind kind) { return Info(kind).name; }
std::string_view EventTopicFormat(EventKind kind) { return Info(kind).topic_format; }
size_t EventQueueCapacity(EventKind kind) { return Info(kind).capacity; }

// ---- PubLogQueue ----

bool PubLogQueue::TryPush(PubLogItem item) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Does not wait for room: a full log queue costs a log entry but does not hold up the
    // publishing threads.
    if (closed_ || items_.size() >= capacity_) return false;
    items_.push_back(std::move(item));
  }
  not_empty_.notify_one();
  return true;
}

std::optional<PubLogItem> PubLogQueue::Pop() {
  std::unique_lock<std::mutex> lock(mu_);
  // After the wait an empty queue can only mean that it was closed. A closed queue still hands out
  // what it holds until the deadline has passed, then the remaining items are left.
  not_empty_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (items_.empty() || (closed_ && std::chrono::steady_clock::now() > deadline_)) return std::nullopt;
  PubLogItem item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void PubLogQueue::Close(std::chrono::steady_clock::time_point deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    // Set under the same lock as closed_, so Pop cannot see the queue closed with an old deadline.
    deadline_ = deadline;
  }
  not_empty_.notify_all();
}

size_t PubLogQueue::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return items_.size();
}

// ---- Publisher ----

Publisher::Publisher(PublisherOptions options)
    : options_(std::move(options)),
      pub_log_(options_.pub_log ? options_.pub_log : std::make_shared<PubLogQueue>()),
      pub_log_enabled_(PubLogEnvSet()) {
  // There are as many shards as publishing threads, and their number stays fixed afterwards.
  // Enqueue relies on that: a changed modulus would send an id's records to another shard and
  // break their order.
  const size_t n = options_.threads == 0 ? kDefaultThreads : options_.threads;
  std::random_device seed;
  for (size_t i = 0; i < n; ++i) {
    auto shard = std::make_unique<Shard>();
    shard->rng.seed(seed());
    shards_.push_back(std::move(shard));
  }
}

Publisher::~Publisher() { Stop(); }

// The logger is fetched again at every use, so a logger exchanged behind the option takes effect
// without a restart.
Logger Publisher::Term() const { return options_.term ? options_.term->Get() : Logger(); }
Logger Publisher::TermPub() const { return options_.term_pub ? options_.term_pub->Get() : Logger(); }

void Publisher::Start() {
  // lifecycle_mu_ makes Start, StartPubLogWriter and Stop exclude each other, which protects the
  // thread objects. It is taken before mu_, and that order must be kept.
  std::lock_guard<std::mutex> life(lifecycle_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A publisher starts once: a second Start does nothing, and neither does one after Stop.
    if (started_ || stopping_) return;
    started_ = true;
  }
  for (size_t i = 0; i < shards_.size(); ++i) {
    threads_.emplace_back([this, i] {
      // Linux accepts at most 15 characters for a thread name; "publisher-0" has 11.
      pthread_setname_np(pthread_self(), fmt::format("publisher-{}", i).c_str());
      Run(i);
    });
  }
}

bool Publisher::StartPubLogWriter() {
  std::lock_guard<std::mutex> life(lifecycle_mu_);
  if (!pub_log_enabled_) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
  }
  // The thread stays joinable until Stop joins it, so a repeated call reports success without
  // starting a second writer.
  if (pub_log_writer_.joinable()) return true;
  Term().Info("启动 终端mqtt对外publish信息记录...");
  pub_log_writer_ = std::thread([this] { RunPubLogWriter(); });
  return true;
}

bool Publisher::Started() const {
  std::lock_guard<std::mutex> lock(mu_);
  return started_;
}

void Publisher::Stop() {
  // Held through the joins below, so none of the joined threads may call Start, StartPubLogWriter
  // or Stop, for instance out of a publish function: both sides would wait for ever.
  std::lock_guard<std::mutex> life(lifecycle_mu_);
  std::chrono::steady_clock::time_point deadline;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first Stop sets the deadline; a repeated call, such as the destructor's, does not
    // extend it.
    if (!stopping_) {
      stopping_ = true;
      deadline_ = std::chrono::steady_clock::now() + options_.drain_limit;
    }
    deadline = deadline_;
  }
  // stopping_ wakes the idle threads but does not refuse events yet: Enqueue still accepts them
  // during the drain, until closed_ is set below.
  has_records_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }

  // The publishing threads have ended (or never ran): close, drop what is left, release waiting callers.
  size_t dropped = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    for (auto& shard : shards_) {
      // Counts records left by a passed deadline, queued without a Start, or added after the last
      // thread had looked.
      dropped += shard->count;
      for (auto& items : shard->items) items.clear();
      shard->count = 0;
    }
    for (auto& q : queues_) q.count = 0;
  }
  // Callers still waiting for room wake, see closed_ and return with their event dropped.
  for (auto& q : queues_) q.has_room.notify_all();
  if (dropped > 0) {
    Term().Warn("publisher stopped with events still queued; they are not published",
                {LogField("count", static_cast<uint64_t>(dropped))});
  }

  // Closed only after the publishing threads have ended, since they feed this queue. The writer
  // gets what is left of the same deadline, not a fresh one.
  pub_log_->Close(deadline);
  if (pub_log_writer_.joinable()) pub_log_writer_.join();
}

size_t Publisher::QueuedCount(EventKind kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  return queues_[static_cast<size_t>(kind)].count;
}

void Publisher::Enqueue(EventKind kind, std::unique_ptr<Message> record) {
  Queued item;
  item.record = std::move(record);
  Enqueue(kind, std::move(item));
}

void Publisher::Enqueue(EventKind kind, Queued record) {
  const KindInfo& info = Info(kind);
  KindQueue& q = queues_[static_cast<size_t>(kind)];
  // The records of one account or strategy go to one publishing thread, in order.
  const std::optional<std::string> id = record.encoded ? record.encoded->id : info.id(*record.record);
  // Equal ids give equal indexes: a hash of 7 with 2 shards is shard 1. Records without an id
  // share shard 0.
  const size_t shard_index = id ? std::hash<std::string_view>{}(*id) % shards_.size() : 0;
  Shard& shard = *shards_[shard_index];
  {
    std::unique_lock<std::mutex> lock(mu_);
    // Must run with mu_ held. Moving the record out leaves both of its pointers null, which the
    // check further down takes as the sign that it was queued.
    auto push = [&] {
      shard.items[static_cast<size_t>(kind)].push_back(std::move(record));
      ++shard.count;
      ++q.count;
    };
    // Callers that wait hold tickets; a newcomer may go straight in only when nobody waits, so callers
    // enter in the order in which they began to wait.
    if (!closed_ && q.next_ticket == q.serving_ticket && q.count < info.capacity) {
      push();
    } else if (!closed_) {
      // If both counters stand at 5, nobody waits; this caller takes 5 and next_ticket becomes 6.
      // Until serving_ticket reaches 6 as well, newcomers line up behind it even if room appears.
      const uint64_t ticket = q.next_ticket++;
      // The warning is written without mu_, so that slow logging does not stop the other callers
      // and the publishing threads. The ticket already holds this caller's place.
      lock.unlock();
      Term().Warn(info.full_text);
      lock.lock();
      q.has_room.wait(lock, [&] { return closed_ || (q.serving_ticket == ticket && q.count < info.capacity); });
      // Passes the turn on. Without this step the holder of the next ticket would not be let in,
      // and newcomers would keep queueing.
      ++q.serving_ticket;
      if (!closed_) push();
      // The next waiter may find room too.
      lock.unlock();
      // All waiters of a kind share one condition variable and only the one with the next ticket
      // may enter, so waking a single one could pick the wrong caller.
      q.has_room.notify_all();
      lock.lock();
    }
    // The wake-up is decided under the lock but sent after it, so the woken thread does not run
    // straight into a held mutex.
    if (record.record == nullptr && record.encoded == nullptr) {
      const bool wake = WantHelpLocked(shard);
      lock.unlock();
      if (wake) has_records_.notify_one();
      return;
    }
  }
  // Reached only when the queues were closed before the record could be pushed.
  Term().Warn("publisher stopped; event dropped", {LogField("kind", info.name)});
}

// One publishing thread's loop. Records are taken under mu_, encoded without a lock and then
// handed to Commit, so several threads can encode for the same shard at once.
void Publisher::Run(size_t home) {
  std::vector<size_t> ready;
  ready.reserve(kEventKindCount);
  std::unique_ptr<Batch> batch = std::make_unique<Batch>();
  batch->taken.reserve(kMaxBatch);
  // Marks the kinds that gained room while callers were waiting; they are notified once mu_ is
  // released.
  std::array<bool, kEventKindCount> room{};
  Shard* engaged = nullptr;  // the shard of the batch last taken, until the thread looks again
  for (;;) {
    room.fill(false);
    Shard* from = nullptr;
    {
      std::unique_lock<std::mutex> lock(mu_);
      // Being engaged lasts until this second look at the queues, not just until the batch is
      // committed: WantHelpLocked counts on the thread to find records that arrived meanwhile.
      if (engaged != nullptr) --engaged->engaged;
      engaged = nullptr;
      for (;;) {
        // The thread's own shard first, then any other that holds records.
        for (size_t k = 0; k < shards_.size() && from == nullptr; ++k) {
          // The search wraps around: with 3 shards, thread 1 looks at 1, 2 and then 0. An idle
          // thread can thus help another shard, and Commit restores the order.
          Shard& shard = *shards_[(home + k) % shards_.size()];
          if (shard.count > 0) from = &shard;
        }
        // After Stop the loop goes on until nothing is queued or the deadline has passed; a batch
        // already taken is still finished.
        if (stopping_ && (from == nullptr || std::chrono::steady_clock::now() > deadline_)) return;
        if (from != nullptr) break;
        ++idle_threads_;
        has_records_.wait(lock);
        --idle_threads_;
        // Settles one wake-up booked by WantHelpLocked. The test keeps the counter from going
        // below zero when the thread woke for another reason, such as Stop.
        if (wakes_pending_ > 0) --wakes_pending_;
      }
      Shard& shard = *from;
      // The shard is being served now, so the next backlog may book a wake-up again.
      shard.wake_pending = false;
      ++shard.engaged;
      engaged = &shard;
      ready.clear();
      for (size_t i = 0; i < kEventKindCount; ++i) {
        if (!shard.items[i].empty()) ready.push_back(i);
      }
      // Whatever waits, up to a batch: each record from a kind chosen at random, in each kind's order.
      while (!ready.empty() && batch->taken.size() < kMaxBatch) {
        // Drawing a kind for each record keeps a long queue of one kind from holding back the
        // others. Order therefore holds only within a kind: an order and its execution report may
        // leave either way round.
        const size_t at = ready.size() == 1 ? 0 : std::uniform_int_distribution<size_t>(0, ready.size() - 1)(shard.rng);
        const size_t pick = ready[at];
        auto& items = shard.items[pick];
        batch->taken.push_back({static_cast<EventKind>(pick), std::move(items.front())});
        items.pop_front();
        --shard.count;
        KindQueue& q = queues_[pick];
        --q.count;
        if (q.next_ticket != q.serving_ticket) room[pick] = true;
        if (items.empty()) ready.erase(ready.begin() + static_cast<std::ptrdiff_t>(at));
      }
      // Numbered under mu_, in the same step as the removal, so the numbers follow the queue
      // order. Commit publishes by them.
      batch->seq = shard.next_take++;
      // If records remain after a full batch, an idle thread may start on them while this one
      // encodes.
      if (WantHelpLocked(shard)) has_records_.notify_one();
    }
    for (size_t i = 0; i < kEventKindCount; ++i) {
      if (room[i]) queues_[i].has_room.notify_all();
    }
    // Runs without mu_, so the user look-ups in the options are called from several threads at
    // once and must allow that.
    for (const Taken& t : batch->taken) Handle(t.kind, t.item, *batch);
    batch->taken.clear();  // the records are let go here, outside the shard's turn
    batch = Commit(*from, std::move(batch));
  }
}

// Call with mu_ held. A true result has already booked the wake-up, so the caller must follow it
// with notify_one on has_records_. For example, with one idle thread and none pending, a shard
// that a thread works on gets help at 32 records but not at 31.
bool Publisher::WantHelpLocked(Shard& shard) {
  // A thread that works on a shard's records looks at the shard again before it sleeps, so an idle thread
  // is woken for a shard only when no thread works on it, or when its backlog is worth a second encoder
  // (records that wait behind a busy thread go out together, in one larger batch). One wake-up per shard
  // at a time, and none for a thread already woken: each one is a system call.
  if (shard.wake_pending || idle_threads_ <= wakes_pending_) return false;
  if (shard.engaged > 0 && shard.count < kHelpBacklog) return false;
  shard.wake_pending = true;
  ++wakes_pending_;
  return true;
}

// Takes a finished batch and returns an empty one for the next round. If batch 5 is finished
// before batch 4, it waits in ready while its thread moves on; the thread that brings 4 then
// publishes 4 and 5 together.
std::unique_ptr<Publisher::Batch> Publisher::Commit(Shard& shard, std::unique_ptr<Batch> batch) {
  std::unique_lock<std::mutex> lock(shard.publish_mu);
  shard.ready.push_back(std::move(batch));
  std::unique_ptr<Batch> next_take;
  // Published batches are reused, so their vectors keep the memory they have grown to.
  if (!shard.spent.empty()) {
    next_take = std::move(shard.spent.back());
    shard.spent.pop_back();
  } else {
    next_take = std::make_unique<Batch>();
    next_take->taken.reserve(kMaxBatch);
  }
  if (shard.publishing) return next_take;  // the thread at it publishes this batch in its turn
  shard.publishing = true;
  // Used below without publish_mu. That works because only the thread that set publishing touches
  // it until the flag is cleared.
  std::vector<std::unique_ptr<Batch>>& turn = shard.turn;
  for (;;) {
    // Every batch whose turn has come goes out in one hand-over.
    for (bool found = true; found;) {
      // ready is in order of arrival, not of number, so the scan starts again after every hit.
      // With next_publish 4 and ready holding 5, 4, it takes 4 first and finds 5 on the next pass.
      found = false;
      for (auto it = shard.ready.begin(); it != shard.ready.end(); ++it) {
        if ((*it)->seq != shard.next_publish) continue;
        turn.push_back(std::move(*it));
        shard.ready.erase(it);
        ++shard.next_publish;
        found = true;
        break;
      }
    }
    if (turn.empty()) break;  // the next batch's taker is still encoding it, and will publish it
    // Released during the hand-over, so other threads can add their batches; the next round of the
    // loop picks those up.
    lock.unlock();
    // The later batches' publications are appended to the first batch's, so the publish function
    // gets one list in sequence order.
    std::vector<Publication>& publications = turn.front()->publications;
    for (size_t i = 0; i < turn.size(); ++i) {
      // Filled here rather than in Handle, so the log follows the publishing order within a shard.
      // The entry is queued before the hand-over and does not prove delivery.
      for (PubLogItem& item : turn[i]->pub_log) pub_log_->TryPush(std::move(item));
      turn[i]->pub_log.clear();
      if (i == 0) continue;
      for (Publication& p : turn[i]->publications) publications.push_back(std::move(p));
      turn[i]->publications.clear();
    }
    if (!publications.empty()) PublishAll(publications);
    publications.clear();
    lock.lock();
    for (auto& spent : turn) shard.spent.push_back(std::move(spent));
    turn.clear();
  }
  // Cleared under the same lock under which no due batch was found. A thread arriving later sees
  // false and publishes its batch itself, so none is left behind.
  shard.publishing = false;
  return next_take;
}

void Publisher::PublishAll(std::vector<Publication>& publications) {
  // The batch function is called by every publishing thread at once (the threads' topics never overlap, so
  // the order per topic holds); the single publish function by one thread at a time.
  if (options_.publish_batch) {
    options_.publish_batch(publications);
    return;
  }
  // With neither function set, the publications are discarded by the caller's clear.
  if (!options_.publish) return;
  std::lock_guard<std::mutex> lock(publish_mu_);
  for (const Publication& p : publications) options_.publish(p.topic, p.payload);
}

// Turns one record into up to two publications in the batch, a "pb" topic with the bytes and a
// "json" topic. It sends nothing itself; that is left to Commit, which knows the order.
void Publisher::Handle(EventKind kind, const Queued& item, Batch& batch) {
  const KindInfo& info = Info(kind);
  const std::optional<std::string> id = item.encoded ? item.encoded->id : info.id(*item.record);
  // An encoded event's record is decoded only for the texts that need the record itself.
  std::unique_ptr<Message> decoded;
  // Decodes at the first call and keeps the result, so an event that arrived as bytes is parsed at
  // most once, and not at all when neither the log nor a report needs it.
  const auto record_of = [&]() -> const Message& {
    if (item.record != nullptr) return *item.record;
    if (decoded == nullptr) {
      decoded.reset(item.encoded->prototype->New());
      decoded->ParseFromString(*item.encoded->bytes);
    }
    return *decoded;
  };
  std::optional<std::string> user;
  if (id.has_value()) {
    const GetUserFunc& look_up =
        info.look_up == LookUp::kAccount ? options_.account_to_user : options_.strategy_to_user;
    // A look-up that is not set counts as an unknown user, so the record is reported and not
    // published.
    if (look_up) user = look_up(*id);
  }
  if (!user.has_value() || user->empty()) {
    const Message& record = record_of();
    if (info.no_user_style == NoUserStyle::kWarnIds) {
      const auto* d = record.GetDescriptor();
      const auto* r = record.GetReflection();
      const std::string account_id = r->GetString(record, d->FindFieldByName("account_id"));
      const std::string order_id = r->GetString(record, d->FindFieldByName("order_id"));
      // Only execution reports are asked for exec_id; the other kinds with this style are logged
      // with two ids.
      if (kind == EventKind::kExecRpt) {
        const std::string exec_id = r->GetString(record, d->FindFieldByName("exec_id"));
        Term().Warn(info.no_user_text,
                    {LogField("AccountId", account_id), LogField("OrderId", order_id), LogField("ExecId", exec_id)});
      } else {
        Term().Warn(info.no_user_text, {LogField("AccountId", account_id), LogField("OrderId", order_id)});
      }
    } else {
      Term().Info(info.no_user_text, {LogField(info.no_user_field, record.ShortDebugString())});
    }
    return;
  }
  // The id can be dereferenced here: a user was found, and that happens only when there is an id.
  if (!UsableTopicLevel(*user) || !UsableTopicLevel(*id)) {
    Term().Warn("event not published: its user or id is not a single topic level",
                {LogField("kind", info.name), LogField("userId", *user), LogField("id", *id)});
    return;
  }

  std::string bytes;
  bool encoded = true;
  // A placeholder that both branches below replace.
  Result<std::string> json = Status::Internal("not written");
  // lowerCamelCase names, zero values left out; from the bytes (made here, or the caller's) when there are some.
  if (item.encoded != nullptr) {
    bytes = *item.encoded->bytes;
    json = json::EncodedToEventJson(*item.encoded->prototype, bytes);
  } else {
    // If this fails, the "pb" publication and the log entry are left out, but the JSON form is
    // still tried from the record itself.
    encoded = item.record->SerializeToString(&bytes);
    json = encoded ? json::ToEventJson(*item.record, bytes) : json::ToEventJson(*item.record);
  }
  if (encoded) {
    std::string topic = FormatTopic(info.topic_format, "pb", *user, *id);
    if (pub_log_enabled_) {
      // The log gets its own copy, because the record is released after the batch is encoded while
      // the entry may still wait for the writer.
      std::unique_ptr<Message> copy(record_of().New());
      copy->CopyFrom(record_of());
      batch.pub_log.push_back(PubLogItem{info.name, topic, std::move(copy), std::chrono::system_clock::now()});
    }
    batch.publications.push_back({std::move(topic), std::move(bytes)});
  }
  if (!json.ok()) {
    Term().Warn(info.json_failure_text, {LogField("error", json.status().message())});
    // Ends only the JSON part; the protobuf publication added above stays in the batch.
    return;
  }
  batch.publications.push_back({FormatTopic(info.topic_format, "json", *user, *id), std::move(json).value()});
}

void Publisher::RunPubLogWriter() {
  google::protobuf::util::JsonPrintOptions all_fields;
  all_fields.always_print_primitive_fields = true;
  // An exception that left the thread function would end the whole process. Caught here, it ends
  // only this writer; publishing goes on, and the log queue drops entries once it is full.
  try {
    while (std::optional<PubLogItem> item = pub_log_->Pop()) {
      std::string json;
      const auto status = google::protobuf::util::MessageToJsonString(*item->data, &json, all_fields);
      // A record that cannot be written is logged as "null", so the raw JSON put together below
      // stays well formed.
      json = status.ok() ? json::ShortestFloats(item->data->GetDescriptor(), json) : "null";
      TermPub().Info("终端mqtt发布 " + item->stype,
                     {LogField("topic", item->topic), LogField("data", RawJson{"{\"data\":" + json + "}"}),
                      LogField("pubTime", FormatLogTime(item->pub_time))});
    }
  } catch (const std::exception& e) {
    Term().Warn("LogTerminalPubMsg 发生panic", {LogField("error", e.what())});
  } catch (...) {
    Term().Warn("LogTerminalPubMsg 发生panic", {LogField("error", "unknown failure")});
  }
}

// Each callback copies the record, so the caller may change or free its own at once. It can block
// while its kind is full, until room appears or Stop closes the queues.
#define YV_PUBLISHER_CALLBACK(Method, Kind, Type) \
  void Publisher::Method(const Type& record) { Enqueue(EventKind::Kind, std::make_unique<Type>(record)); }

YV_PUBLISHER_CALLBACK(OnOrderStatusCallback, kOrderStatus, core::api::Order)
YV_PUBLISHER_CALLBACK(OnAlgoOrderStatusCallback, kAlgoOrderStatus, core::api::AlgoOrder)
YV_PUBLISHER_CALLBACK(OnExecRptCallback, kExecRpt, core::api::ExecRpt)
YV_PUBLISHER_CALLBACK(OnAccountStatusCallback, kAccountStatus, core::api::AccountStatus)
YV_PUBLISHER_CALLBACK(OnCashCallback, kCash, core::api::Cash)
YV_PUBLISHER_CALLBACK(OnPositionCallback, kPosition, core::api::Position)
YV_PUBLISHER_CALLBACK(OnIndicatorCallback, kIndicator, ::performance::api::Indicator)
YV_PUBLISHER_CALLBACK(OnRiskLogCallback, kRiskLog, ::risk::api::RiskLog)
YV_PUBLISHER_CALLBACK(OnStrategyStatusCallback, kStrategyStatus, ::strategy::api::StrategyStatus)
YV_PUBLISHER_CALLBACK(OnStrategyLogCallback, kStrategyLog, core::api::Log)
YV_PUBLISHER_CALLBACK(OnStrategySymbolCallback, kStrategySymbol, ::rtconf::api::Symbols)
YV_PUBLISHER_CALLBACK(OnStrategyParameterCallback, kStrategyParameter, ::rtconf::api::Parameters)
YV_PUBLISHER_CALLBACK(OnStrategyAccountCallback, kStrategyAccount, ::strategy::api::SetAccountsReq)
YV_PUBLISHER_CALLBACK(OnStrategyStopCallback, kStrategyStop, ::strategy::api::StopCommand)
YV_PUBLISHER_CALLBACK(OnBacktestUpdateCallback, kBacktestUpdate, ::backtest::api::BacktestRes)

#undef YV_PUBLISHER_CALLBACK

void Publisher::OnBacktestUpdateEncoded(const ::backtest::api::BacktestRes& record,
                                        std::shared_ptr<const std::string> encoded) {
  Queued item;
  // The id is read now, so choosing the shard needs no decoding. The bytes are shared, not copied,
  // and must be the encoding of this same record, since topic and payload would otherwise
  // disagree. The default instance lives as long as the process, so a plain pointer is enough.
  item.encoded =
      std::make_unique<Encoded>(Encoded{std::move(encoded), &::backtest::api::BacktestRes::default_instance(),
                                        Info(EventKind::kBacktestUpdate).id(record)});
  Enqueue(EventKind::kBacktestUpdate, std::move(item));
}

}  // namespace yv::serv
