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
// at least once a second). Every commit, every checkpoint of the WAL and every disk sync SQLite makes runs
// on that thread. SaveDurably is for pairs that must survive a kill of the process from the moment it
// returns (an order about to leave for the front): it also appends them, with one write() and no disk sync,
// to the pairs journal beside the file ("datav300.db-pairs.<n>"). Open takes the pairs of the journals that a
// killed process left into the file; the writer starts a fresh journal once the current one has grown past a
// size and removes the old one once its pairs are committed. Stop writes what is still queued before the
// writer ends and removes the journals when everything is committed. Without a usable file the store goes on
// in memory (and the journal, when it opens, still keeps the pairs for the next run); the failures are logged
// at ERROR
// ("set_dbpath(): sqlite3_open fail!", "load(): sqlite3_open fail!", "on_update(): sqlite3_open fail!",
// "sqlite3_exec fail: ...", each followed by SQLite's text; "order-id store: the pairs journal ...").
//
// A write that fails leaves its pairs queued, in front of later ones, and the writer tries again (200 ms
// later; once a second while the file keeps failing); no pair is given up while the process runs. Only at
// Stop are pairs given up, after three failed attempts (ERROR "order-id store: N pairs not written"), and
// those of them in a journal stay there for the next run. WaitWritten answers true only for a pair that is
// committed. A file that is merely slow, or locked by another connection (SQLITE_BUSY), is waited for however
// long it takes; three failed attempts in a row of another kind mark the file failing ("order-id store: the
// file fails; its pairs are kept queued", WARN) and release the waiters until a write succeeds again.
//
// Thread-safe: one mutex over the map, one over the queue, one over the journal; none is held while the
// file is written, and the journal's only while its one write() runs.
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
#include <vector>

#include "tradegw-direct/tgw-ctp/src/adapter_log.h"

namespace yv::kestrion {

inline constexpr char kOrderIdFileName[] = "datav300.db";

struct OrderIdStoreStats {
  uint64_t saved = 0;      // pairs given to Save and SaveDurably
  uint64_t written = 0;    // rows committed
  uint64_t dropped = 0;    // pairs given up at Stop after repeated write failures
  uint64_t batches = 0;    // committed transactions
  uint64_t journaled = 0;  // pairs appended to the journal
  uint64_t recovered = 0;  // pairs Open took from a journal into the file
};

class OrderIdStore {
 public:
  using Pair = std::pair<std::string, std::string>;  // cl_ord_id, order_id

  // `journal_rotate_bytes`: the size past which the writer starts a fresh pairs journal.
  explicit OrderIdStore(Log& log, size_t journal_rotate_bytes = 1 << 20);
  ~OrderIdStore();
  OrderIdStore(const OrderIdStore&) = delete;
  OrderIdStore& operator=(const OrderIdStore&) = delete;

  // Makes or trims the table at `path`, loads the recent pairs and takes in those of a journal left beside
  // it. Failures are logged; the store then works in memory only. Call once, before StartWriter.
  void Open(const std::string& path);
  // Opens a fresh pairs journal and starts the writer thread (once).
  void StartWriter();
  // Files `order_id` -> `cl_ord_id` (replacing an earlier entry) and queues the row. Returns the pair's
  // sequence number (1, 2, ...) for WaitWritten.
  uint64_t Save(const std::string& cl_ord_id, const std::string& order_id);
  // Save for each pair, and the pairs appended to the journal with one write(): they survive a kill of the
  // process once this returns. False (logged) when the journal cannot take them (none open, a failed
  // write): they are then only queued. `*last_seq` gets the sequence of the last pair.
  bool SaveDurably(const std::vector<Pair>& pairs, uint64_t* last_seq = nullptr);
  // The cl_ord_id filed for `order_id`; empty when none.
  std::string Find(const std::string& order_id) const;
  // Waits until the pair `seq` is committed, however long a slow or busy file takes; false (at once) when
  // the store cannot write it now: no writer (not started, its file unusable, stopped) or the file failing.
  bool WaitWritten(uint64_t seq);
  // The same, and false when `timeout` passed first.
  bool WaitWritten(uint64_t seq, std::chrono::milliseconds timeout);
  // Writes every queued pair and ends the writer. Idempotent.
  void Stop();

  OrderIdStoreStats stats() const;
  size_t size() const;

 private:
  void Run();
  // Opens the writer's connection and prepares its statement; false (logged) on failure.
  bool OpenWriter();
  enum class WriteResult { kWritten, kBusy, kFailed };
  // Writes `batch` in one transaction on `db` with `insert`; kBusy (logged) when another connection holds
  // the file's write lock, kFailed (logged) on any other failure.
  WriteResult WriteBatch(sqlite3* db, sqlite3_stmt* insert, const std::deque<Pair>& batch);
  // True when a waiter for `seq` is done waiting. Call with queue_mu_ held.
  bool SettledLocked(uint64_t seq) const;
  // True when the pair `seq` is committed. Call with queue_mu_ held.
  bool CommittedLocked(uint64_t seq) const;
  void LogSqlite(const std::string& what, sqlite3* db);

  // The pairs journal number `n`: the database file's path, "-pairs.", the number.
  std::string JournalPath(uint64_t n) const;
  // Takes the pairs of the journals left beside the file into the file and the map, then removes them; when
  // the file cannot take them they are queued for the writer and their journals kept until it has. Open's
  // last step.
  void RecoverJournals();
  // Opens journal `n` for appending, made afresh; -1 on failure (logged when `log_failure`).
  int OpenJournal(uint64_t n, bool log_failure);
  // Writer thread, after a commit up to `written_seq`: removes the retired journals whose pairs are all
  // committed, and starts a fresh journal when the current one is past its size.
  void TendJournals(uint64_t written_seq);
  // A journal no longer appended to, removed once every pair up to `last_seq` is committed.
  struct Retired {
    std::string path;
    uint64_t last_seq = 0;
  };

  Log& log_;
  const size_t journal_rotate_bytes_;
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
  bool writer_running_ = false;         // guarded by queue_mu_
  OrderIdStoreStats stats_;             // guarded by queue_mu_

  // The journal: SaveDurably appends under journal_mu_; the writer swaps files under it (opening, closing
  // and removing them outside it).
  std::mutex journal_mu_;
  int journal_fd_ = -1;            // guarded by journal_mu_; -1: none
  uint64_t journal_number_ = 0;    // guarded by journal_mu_: of the current file
  size_t journal_bytes_ = 0;       // guarded by journal_mu_
  uint64_t journal_last_seq_ = 0;  // guarded by journal_mu_: the last pair appended to the current file
  bool journal_failing_ = false;   // guarded by journal_mu_: the last write failed (logged once)
  bool journal_opened_ = false;    // guarded by journal_mu_: StartWriter opened one
  bool reopen_failing_ = false;    // writer thread only: the last attempt to replace a failed journal failed
  uint64_t next_journal_ = 0;      // the number of the next journal: Open, then StartWriter and the writer
  std::vector<Retired> retired_;   // Open, then the writer thread only

  std::thread writer_;
  sqlite3* db_ = nullptr;           // the writer's connection
  sqlite3_stmt* insert_ = nullptr;  // likewise
};

// The local time of `epoch_seconds` as "YYYY-MM-DD HH:MM:SS".
std::string FormatLocalTime(int64_t epoch_seconds);

}  // namespace yv::kestrion
