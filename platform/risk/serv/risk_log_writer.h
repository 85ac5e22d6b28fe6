// RiskLogWriter: stores the RiskLogs that risk control raises, in batches, on a thread of its own, so the
// order path never waits for the database. Add queues a copy and returns at once; as soon as `batch` logs are
// queued (else every `interval`) the writer takes the whole queue in one swap, so Add never waits behind a copy,
// and adds it in chunks of `batch`, one transaction each. A failed chunk and the rest stay queued for the next
// round. The queue is bounded: beyond
// `max_queued` logs queued or being written, a log is dropped and counted (one warning per episode). Stop stops accepting, writes what is
// queued within `drain_limit`, and joins the thread.
//
// Thread-safe.
#ifndef YV_PLATFORM_RISK_SERV_RISK_LOG_WRITER_H_
#define YV_PLATFORM_RISK_SERV_RISK_LOG_WRITER_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/util/logger.h"
#include "platform/risk/model/risk_store.h"
#include "risk.pb.h"

namespace yv::risk {

struct RiskLogWriterSettings {
  size_t batch = 1000;                             // most logs per write
  std::chrono::milliseconds interval{100};         // longest wait before a partial batch is written
  size_t max_queued = 200000;                      // queued logs beyond this are dropped
  std::chrono::milliseconds drain_limit{5000};     // how long Stop writes what is left
  Logger logger;
};

class RiskLogWriter {
 public:
  // `store` must outlive the writer. Starts the writing thread.
  RiskLogWriter(DBModel& store, RiskLogWriterSettings settings = {});
  ~RiskLogWriter();
  RiskLogWriter(const RiskLogWriter&) = delete;
  RiskLogWriter& operator=(const RiskLogWriter&) = delete;

  // Queues a copy; never waits for the database. After Stop the log is dropped.
  void Add(const ::risk::api::RiskLog& log);

  // Idempotent; see above.
  void Stop();

  size_t Backlog() const;
  uint64_t Written() const;
  uint64_t Dropped() const;
  // Drops the queued logs of the accounts, after waiting (at most the drain limit) for a write under way, so
  // that once it returns no log of theirs queued before is stored later (deleted accounts).
  void Discard(const std::vector<std::string>& account_ids);

  // Waits until every log added so far is written (or dropped); false when `timeout` passed first.
  bool WaitWritten(std::chrono::milliseconds timeout) const;

 private:
  void Run();

  DBModel& store_;
  const RiskLogWriterSettings settings_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;       // work queued, or stopping
  mutable std::condition_variable done_cv_;  // a batch was written
  std::deque<::risk::api::RiskLog> queue_;   // guarded by mu_
  size_t in_flight_ = 0;                     // guarded by mu_: logs being written now
  bool stopping_ = false;                    // guarded by mu_
  bool warned_full_ = false;                 // guarded by mu_
  uint64_t written_ = 0;                     // guarded by mu_
  uint64_t dropped_ = 0;                     // guarded by mu_
  std::mutex join_mu_;  // one Stop joins at a time
  std::thread thread_;
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RISK_LOG_WRITER_H_
