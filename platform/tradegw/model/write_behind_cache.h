// The write-behind cache of trading state: callers hand cash, position, order, algorithmic-order and
// execution-report records over and return at once; one writer thread writes what has collected, once a
// period (one second by default), in one transaction of chunked statements.
//
// Within one flush the last record of a key wins (cash by account_id; positions by account_id, symbol and
// side; orders and algorithmic orders by cl_ord_id) and one row per key is written: updated when it
// exists, else inserted (a position whose volume is below 1 deletes its row instead). Execution reports are
// inserted one row each in the order received. A record the database refuses is logged and lost alone; the
// other rows of its flush are written.
//
// Hand-overs take one short lock and never wait for the database: the writer takes the queues at once (an
// exchange under the lock) and writes without holding it. A kind whose queue holds its capacity makes the
// next hand-over log its warning, ask for a flush at once and wait until the writer has taken the queue.
//
// Thread-safe. The flush ticker runs on the given scheduler but never blocks it: the tick only wakes the
// writer thread.
#ifndef YV_PLATFORM_TRADEGW_MODEL_WRITE_BEHIND_CACHE_H_
#define YV_PLATFORM_TRADEGW_MODEL_WRITE_BEHIND_CACHE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "account.pb.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"

namespace yv::tradegw {

// What one flush (or the shutdown flush) did, in rows.
struct FlushReport {
  // Rows written (inserted, updated or, for positions of volume 0, deleted).
  int64_t written = 0;
  // Rows the database refused (each logged); they are not retried.
  int64_t failed = 0;
  // Rows not attempted: the shutdown limit passed first, or they arrived after the stop.
  int64_t dropped = 0;
};

// Settings of the write-behind cache.
struct WriteBehindOptions {
  // Most records of one kind that may wait for the writer.
  size_t cash_capacity = 1'048'576;
  size_t position_capacity = 1'048'576;
  size_t order_capacity = 1'048'576;
  size_t algo_order_capacity = 102'400;
  size_t exec_rpt_capacity = 1'048'576;
  // The flush period; the first flush runs one period after the start. A flush that outlasts the period
  // is followed by the next one at once; further ticks that fell inside it are dropped.
  std::chrono::milliseconds flush_period{1000};
  // Called on the flushing thread after each flush that wrote or tried to write rows, with its report, once
  // its transaction has ended (for observers: tests, the crash test's writer). Must not block or call back.
  std::function<void(const FlushReport&)> on_flush;
};

class WriteBehindCache {
 public:
  // Starts the writer thread and the ticker. Engine and scheduler must outlive the cache; records go to
  // `log`. Cannot fail.
  WriteBehindCache(db::Engine& engine, Scheduler& scheduler, Logger log, WriteBehindOptions options);
  // Stops with the default limit when Stop was not called.
  ~WriteBehindCache();
  WriteBehindCache(const WriteBehindCache&) = delete;
  WriteBehindCache& operator=(const WriteBehindCache&) = delete;

  void SetCash(::core::api::Cash cash);
  void SetPosition(::core::api::Position position);
  void SetOrder(::core::api::Order order);
  void SetAlgoOrder(::core::api::AlgoOrder algo_order);
  void SetExecRpt(::core::api::ExecRpt exec_rpt);

  // Writes everything queued now, on the calling thread, one flush at a time with the writer thread.
  FlushReport Flush();

  // Ends the ticker and the writer thread, then writes what is still queued, stopping when `limit` has
  // passed (by the scheduler's clock; checked between statements): what is not written by then is dropped
  // and counted. Logs "write-behind cache stopped" with "written", "failed" and "dropped" (records handed
  // over after the stop are counted as dropped by later reports). Later calls return an empty report.
  FlushReport Stop(std::chrono::milliseconds limit);

  // Runs `body` while no flush writes and none can take the queues. When it succeeds, every queued record of
  // the accounts it put into `discard` is dropped, so no later flush writes it back (for deletes). Call it
  // inside the transaction whose statements it guards (a flush, too, holds its transaction before it takes
  // the flush lock), never around one.
  Status RunExclusive(const std::function<Status(std::set<std::string>& discard)>& body);

  // Flushes completed so far (by the ticker, a full queue, Flush or Stop).
  int64_t flush_count() const;
  // Records waiting for the writer now (all kinds).
  size_t queued() const;

 private:
  struct Queues;
  struct Batch;

 public:
  class IndexedValues;  // what the order tables' indexed columns hold, per key (write_behind_cache.cc)

 private:

  template <typename T>
  void HandOver(T record);
  void WriterLoop();
  // Hands the queues to a flush, putting the spare ones (or new ones) in their place.
  std::unique_ptr<Queues> TakeQueues();
  // Empties queues a flush has written and keeps them as the spare ones.
  void Recycle(std::unique_ptr<Queues> taken);
  FlushReport WriteQueues(std::optional<TimePoint> deadline);

  db::Engine& db_;
  Scheduler& scheduler_;
  const Logger log_;
  const WriteBehindOptions options_;

  mutable std::mutex mu_;
  std::condition_variable taken_cv_;   // the writer took the queues, or stopping
  std::condition_variable writer_cv_;  // a flush is due, or stopping
  std::unique_ptr<Queues> queues_;     // guarded by mu_
  // Guarded by mu_: empty queues holding the storage of queues written before (none while a flush holds it).
  std::unique_ptr<Queues> spare_queues_;
  uint64_t taken_ = 0;                 // guarded by mu_: how often the queues were taken
  bool flush_due_ = false;             // guarded by mu_
  bool stopping_ = false;              // guarded by mu_
  bool stopped_ = false;               // guarded by mu_: Stop has returned or is writing the rest
  bool warned_after_stop_ = false;     // guarded by mu_
  int64_t dropped_after_stop_ = 0;     // guarded by mu_
  int64_t flushes_ = 0;                // guarded by mu_

  // Held by every flush while it takes and writes the queues, inside its transaction, and by RunExclusive.
  std::mutex flush_mu_;
  // Held by a flush from before its transaction until it has learnt what it committed.
  std::mutex write_mu_;
  // The committed values of the indexed columns of order and algo order rows (guarded by write_mu_).
  std::unique_ptr<IndexedValues> known_orders_;
  std::unique_ptr<IndexedValues> known_algo_orders_;
  // Guarded by write_mu_: the buffer of the arguments of a flush's statements, kept from one flush to the
  // next (its values are cleared after each flush).
  db::Params flush_args_;

  std::unique_ptr<TickerTask> ticker_;
  std::thread writer_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_MODEL_WRITE_BEHIND_CACHE_H_
