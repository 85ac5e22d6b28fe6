// OrderIdStore: the pairs of client order id (the terminal server's cl_ord_id) and CTP order id
// ("front:session:ref") of one account, kept in memory for the running process and in the SQLite file
// "datav300.db" of the account's flow folder, so that a later run gives the broker's reports of older orders
// their client order ids again.
//
// The file holds one table, made by exactly
//   CREATE TABLE[orders]([cl_ord_id] VARCHAR2(128),[order_id] VARCHAR2(128),[create_time] DATETIME);
//   CREATE INDEX[idx_time] ON[orders]([create_time]);
// with create_time the local time "YYYY-MM-DD HH:MM:SS" of the write. Open deletes rows older than seven
// days and loads those of the last five (in the order written, so a later pair of one order id wins).
// Values are always bound to prepared statements. WAL journal, synchronous NORMAL: a killed process loses no
// committed row.
//
// Save never touches the file on the caller's thread: it files the pair in the map and queues it; the
// writer thread writes everything queued in one transaction per turn and wakes at once for new pairs (and
// at least once a second). A caller that has just queued pairs may instead write them itself
// (Save(..., false) then WriteQueued): one turn on its own thread, with the writer's connection, while no
// other turn runs; turns never overlap, and whatever a caller's turn cannot write is left to the writer.
// Stop writes what is still queued before the writer ends. Without a usable file
// the store goes on in memory; the failures are logged at ERROR ("set_dbpath(): sqlite3_open fail!",
// "load(): sqlite3_open fail!", "on_update(): sqlite3_open fail!", "sqlite3_exec fail: ...", each followed
// by SQLite's text).
//
// A write that fails leaves its pairs queued, in front of later ones, and the writer tries again (200 ms
// later; once a second while the file keeps failing); no pair is given up while the process runs. Only at
// Stop are pairs given up, after three failed attempts (ERROR "order-id store: N pairs not written").
// WaitWritten answers true only for a pair that is committed. A file that is merely slow, or locked by
// another connection (SQLITE_BUSY), is waited for however long it takes; three failed attempts in a row of
// another kind mark the file failing ("order-id store: the file fails; reports go out before their
// cl_ord_id pairs are written", WARN) and release the waiters until a write succeeds again.
//
// Thread-safe: one mutex over the map, one over the queue; neither is held while the file is written.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "tradegw-direct/tgw-ctp/src/adapter_log.h"

namespace yv::kestrion {

inline constexpr char kOrderIdFileName[] = "datav300.db";

struct OrderIdStoreStats {
  uint64_t saved = 0;    // pairs given to Save
  uint64_t written = 0;  // rows committed
  uint64_t dropped = 0;  // pairs given up at Stop after repeated write failures
  uint64_t batches = 0;  // committed transactions
};

class OrderIdStore {
 public:
  explicit OrderIdStore(Log& log);
  ~OrderIdStore();
  OrderIdStore(const OrderIdStore&) = delete;
  OrderIdStore& operator=(const OrderIdStore&) = delete;

  // Makes or trims the table at `path` and loads the recent pairs. Failures are logged; the store then
  // works in memory only. Call once, before StartWriter.
  void Open(const std::string& path);
  // Starts the writer thread (once).
  void StartWriter();
  // Files `order_id` -> `cl_ord_id` (replacing an earlier entry) and queues the row. Returns the pair's
  // sequence number (1, 2, ...) for WaitWritten. With `wake_writer` false the writer thread is not woken
  // for it: the caller is to call WriteQueued soon (the writer still takes it at its next turn).
  uint64_t Save(const std::string& cl_ord_id, const std::string& order_id, bool wake_writer = true);
  // Writes the queued pairs in a turn on the calling thread when no turn runs and the writer's connection
  // is open; otherwise, and after a failed write (the pairs go back to the front of the queue), the writer
  // thread is woken to write them. Never waits for a turn.
  void WriteQueued();
  // The cl_ord_id filed for `order_id`; empty when none.
  std::string Find(const std::string& order_id) const;
  // Waits until the pair `seq` is committed, however long a slow or busy file takes; false (at once) when
  // the store cannot write it now: no writer (not started, its file unusable, stopped), the file failing,
  // or ReleaseWaiters called.
  bool WaitWritten(uint64_t seq);
  // The same, and false when `timeout` passed first.
  bool WaitWritten(uint64_t seq, std::chrono::milliseconds timeout);
  // Every wait, now and later, returns without waiting (at a stop: the callers of WaitWritten end their
  // work). The pairs are still written.
  void ReleaseWaiters();
  // Writes every queued pair and ends the writer. Idempotent.
  void Stop();

  OrderIdStoreStats stats() const;
  size_t size() const;

 private:
  using Pair = std::pair<std::string, std::string>;  // cl_ord_id, order_id
  void Run();
  // Opens the writer's connection and prepares its statement; false (logged) on failure.
  bool OpenWriter();
  enum class WriteResult { kWritten, kBusy, kFailed };
  // Writes `batch` in one transaction; kBusy (logged) when another connection holds the file's write lock,
  // kFailed (logged) on any other failure.
  WriteResult WriteBatch(const std::deque<Pair>& batch);
  // True when a waiter for `seq` is done waiting. Call with queue_mu_ held.
  bool SettledLocked(uint64_t seq) const;
  // True when the pair `seq` is committed. Call with queue_mu_ held.
  bool CommittedLocked(uint64_t seq) const;
  // Wakes the writer when it has something to do (queued pairs, or the stop) and no turn runs.
  void WakeWriterLocked();
  void LogSqlite(const std::string& what, sqlite3* db);

  Log& log_;
  std::string path_;

  mutable std::mutex map_mu_;
  std::unordered_map<std::string, std::string> cl_ord_ids_;  // guarded by map_mu_: order id -> cl_ord_id

  mutable std::mutex queue_mu_;
  std::condition_variable queue_cv_;    // pairs queued, or stopping
  std::condition_variable written_cv_;  // rows committed, or the writer gave up
  std::deque<Pair> queue_;              // guarded by queue_mu_
  uint64_t next_seq_ = 0;               // guarded by queue_mu_: sequence of the last pair queued
  uint64_t written_seq_ = 0;            // guarded by queue_mu_: every pair up to it is committed, or given up
  uint64_t first_lost_seq_ = 0;         // guarded by queue_mu_: the lowest pair given up at Stop (0: none)
  bool stopping_ = false;               // guarded by queue_mu_
  bool writer_failed_ = false;          // guarded by queue_mu_
  bool file_failing_ = false;           // guarded by queue_mu_: the last attempts failed with a hard error
  bool waiters_released_ = false;       // guarded by queue_mu_
  bool writer_running_ = false;         // guarded by queue_mu_
  bool db_ready_ = false;               // guarded by queue_mu_: the writer's connection is open for turns
  bool writing_ = false;                // guarded by queue_mu_: a turn runs (it alone uses db_ and insert_)
  OrderIdStoreStats stats_;             // guarded by queue_mu_

  std::thread writer_;
  sqlite3* db_ = nullptr;           // the writer's connection, used by the thread whose turn runs
  sqlite3_stmt* insert_ = nullptr;  // likewise
};

// The local time of `epoch_seconds` as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalTime(int64_t epoch_seconds);

}  // namespace yv::kestrion
