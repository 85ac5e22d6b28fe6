#include "tradegw-direct/tgw-ctp/src/order_id_store.h"

#include <ctime>
#include <vector>

namespace yv::kestrion {
namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE[orders]([cl_ord_id] VARCHAR2(128),[order_id] VARCHAR2(128),[create_time] DATETIME);"
    "CREATE INDEX[idx_time] ON[orders]([create_time]);";
constexpr char kFindTable[] = "SELECT * FROM sqlite_master WHERE type='table' AND name='orders'";
constexpr char kPurge[] = "DELETE FROM orders WHERE create_time < ?1";
constexpr char kLoad[] = "SELECT cl_ord_id, order_id FROM orders WHERE create_time > ?1 ORDER BY rowid";
constexpr char kInsert[] = "INSERT INTO orders(cl_ord_id, order_id, create_time) VALUES(?1, ?2, ?3)";
constexpr int64_t kKeepSeconds = 7 * 86400;
constexpr int64_t kLoadSeconds = 5 * 86400;
// Failed attempts in a row after which a hard error marks the file failing, and after which a stop gives
// its pairs up.
constexpr int kWriteAttempts = 3;
constexpr std::chrono::milliseconds kRetryPause{200};
constexpr std::chrono::milliseconds kFailingRetryPause{1000};

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Another connection holds the file's lock: the write succeeds once it lets go.
bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

sqlite3* OpenFile(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    return db;  // the handle carries the error; the caller closes it
  }
  sqlite3_busy_timeout(db, 2000);
  return db;
}

void Bind(sqlite3_stmt* stmt, int index, const std::string& text) {
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Column(sqlite3_stmt* stmt, int index) {
  const unsigned char* v = sqlite3_column_text(stmt, index);
  return v == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(v), sqlite3_column_bytes(stmt, index));
}

}  // namespace

std::string FormatLocalTime(int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

OrderIdStore::OrderIdStore(Log& log) : log_(log) {}

OrderIdStore::~OrderIdStore() { Stop(); }

void OrderIdStore::LogSqlite(const std::string& what, sqlite3* db) {
  log_.Error(what);
  if (db != nullptr) log_.Error(sqlite3_errmsg(db));
}

void OrderIdStore::Open(const std::string& path) {
  path_ = path;
  // Make or trim the table.
  sqlite3* db = OpenFile(path);
  if (db == nullptr || sqlite3_errcode(db) != SQLITE_OK) {
    LogSqlite("set_dbpath(): sqlite3_open fail!", db);
  } else {
    sqlite3_stmt* find = nullptr;
    bool exists = false;
    bool ok = sqlite3_prepare_v2(db, kFindTable, -1, &find, nullptr) == SQLITE_OK;
    if (ok) {
      const int rc = sqlite3_step(find);
      exists = rc == SQLITE_ROW;
      ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    sqlite3_finalize(find);
    if (!ok) {
      LogSqlite("sqlite3_get_table fail!", db);
    } else if (exists) {
      sqlite3_stmt* purge = nullptr;
      const bool done = sqlite3_prepare_v2(db, kPurge, -1, &purge, nullptr) == SQLITE_OK &&
                        (Bind(purge, 1, FormatLocalTime(Now() - kKeepSeconds)), sqlite3_step(purge) == SQLITE_DONE);
      sqlite3_finalize(purge);
      if (!done) LogSqlite(std::string("sqlite3_exec fail: ") + kPurge, db);
    } else if (sqlite3_exec(db, kCreateTable, nullptr, nullptr, nullptr) != SQLITE_OK) {
      LogSqlite(std::string("sqlite3_exec fail: ") + kCreateTable, db);
    }
  }
  sqlite3_close(db);

  // Load the recent pairs.
  db = OpenFile(path);
  if (db == nullptr || sqlite3_errcode(db) != SQLITE_OK) {
    LogSqlite("load(): sqlite3_open fail!", db);
    sqlite3_close(db);
    return;
  }
  sqlite3_stmt* load = nullptr;
  if (sqlite3_prepare_v2(db, kLoad, -1, &load, nullptr) != SQLITE_OK) {
    LogSqlite("sqlite3_get_table fail!", db);
  } else {
    Bind(load, 1, FormatLocalTime(Now() - kLoadSeconds));
    std::lock_guard<std::mutex> lock(map_mu_);
    int rc;
    while ((rc = sqlite3_step(load)) == SQLITE_ROW) cl_ord_ids_[Column(load, 1)] = Column(load, 0);
    if (rc != SQLITE_DONE) LogSqlite("sqlite3_get_table fail!", db);
  }
  sqlite3_finalize(load);
  sqlite3_close(db);
}

void OrderIdStore::StartWriter() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  if (writer_running_ || stopping_) return;
  writer_running_ = true;
  writer_ = std::thread([this] { Run(); });
}

uint64_t OrderIdStore::Save(const std::string& cl_ord_id, const std::string& order_id, bool wake_writer) {
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    cl_ord_ids_[order_id] = cl_ord_id;
  }
  std::lock_guard<std::mutex> lock(queue_mu_);
  const bool was_empty = queue_.empty();
  queue_.emplace_back(cl_ord_id, order_id);
  ++stats_.saved;
  const uint64_t seq = ++next_seq_;
  // The writer takes the whole queue at each turn: it needs waking only for the first pair of a turn.
  if (was_empty && wake_writer) queue_cv_.notify_one();
  return seq;
}

void OrderIdStore::WakeWriterLocked() {
  if ((!queue_.empty() || stopping_) && !writing_) queue_cv_.notify_one();
}

void OrderIdStore::WriteQueued() {
  std::unique_lock<std::mutex> lock(queue_mu_);
  if (queue_.empty()) return;
  if (!db_ready_ || writing_) {
    // The writer's turn (or its start) takes these pairs; a running caller turn wakes it when it ends.
    WakeWriterLocked();
    return;
  }
  std::deque<Pair> batch;
  batch.swap(queue_);
  const uint64_t last_seq = next_seq_;
  writing_ = true;
  lock.unlock();
  const bool ok = WriteBatch(batch) == WriteResult::kWritten;
  lock.lock();
  writing_ = false;
  if (ok) {
    stats_.written += batch.size();
    ++stats_.batches;
    written_seq_ = last_seq;
    file_failing_ = false;
    written_cv_.notify_all();
  } else {
    // Back in front of what came meanwhile: the writer tries again with its own count of attempts.
    queue_.insert(queue_.begin(), batch.begin(), batch.end());
  }
  WakeWriterLocked();
}

std::string OrderIdStore::Find(const std::string& order_id) const {
  std::lock_guard<std::mutex> lock(map_mu_);
  auto it = cl_ord_ids_.find(order_id);
  return it == cl_ord_ids_.end() ? std::string() : it->second;
}

bool OrderIdStore::CommittedLocked(uint64_t seq) const {
  return written_seq_ >= seq && (first_lost_seq_ == 0 || seq < first_lost_seq_);
}

bool OrderIdStore::SettledLocked(uint64_t seq) const {
  return written_seq_ >= seq || writer_failed_ || !writer_running_ || file_failing_ || waiters_released_;
}

bool OrderIdStore::WaitWritten(uint64_t seq) {
  std::unique_lock<std::mutex> lock(queue_mu_);
  written_cv_.wait(lock, [&] { return SettledLocked(seq); });
  return CommittedLocked(seq);
}

bool OrderIdStore::WaitWritten(uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queue_mu_);
  written_cv_.wait_for(lock, timeout, [&] { return SettledLocked(seq); });
  return CommittedLocked(seq);
}

void OrderIdStore::ReleaseWaiters() {
  std::lock_guard<std::mutex> lock(queue_mu_);
  waiters_released_ = true;
  written_cv_.notify_all();
}

void OrderIdStore::Stop() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stopping_ = true;
    queue_cv_.notify_all();
  }
  if (writer_.joinable()) writer_.join();
}

OrderIdStoreStats OrderIdStore::stats() const {
  std::lock_guard<std::mutex> lock(queue_mu_);
  return stats_;
}

size_t OrderIdStore::size() const {
  std::lock_guard<std::mutex> lock(map_mu_);
  return cl_ord_ids_.size();
}

bool OrderIdStore::OpenWriter() {
  db_ = OpenFile(path_);
  if (db_ == nullptr || sqlite3_errcode(db_) != SQLITE_OK) {
    LogSqlite("on_update(): sqlite3_open fail!", db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  // Fixed statements, no outside values: WAL keeps committed rows through a crash of the process.
  sqlite3_exec(db_, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    LogSqlite(std::string("sqlite3_exec fail: ") + kInsert, db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

OrderIdStore::WriteResult OrderIdStore::WriteBatch(const std::deque<Pair>& batch) {
  auto failed = [](int rc) { return IsBusy(rc) ? WriteResult::kBusy : WriteResult::kFailed; };
  if (const int rc = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    LogSqlite("sqlite3_exec fail: BEGIN IMMEDIATE", db_);
    return failed(rc);
  }
  const std::string now = FormatLocalTime(Now());
  for (const Pair& p : batch) {
    sqlite3_reset(insert_);
    Bind(insert_, 1, p.first);
    Bind(insert_, 2, p.second);
    Bind(insert_, 3, now);
    if (const int rc = sqlite3_step(insert_); rc != SQLITE_DONE) {
      LogSqlite(std::string("sqlite3_exec fail: ") + kInsert + " (" + p.first + ", " + p.second + ")", db_);
      sqlite3_reset(insert_);
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
      return failed(rc);
    }
  }
  sqlite3_reset(insert_);
  if (const int rc = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    LogSqlite("sqlite3_exec fail: COMMIT", db_);
    sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(rc);
  }
  return WriteResult::kWritten;
}

void OrderIdStore::Run() {
  if (!OpenWriter()) {
    std::lock_guard<std::mutex> lock(queue_mu_);
    writer_failed_ = true;
    writer_running_ = false;
    written_cv_.notify_all();
    return;
  }
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    db_ready_ = true;
  }
  int hard_failures = 0;  // failed turns in a row that were not a busy file
  int stop_failures = 0;  // failed turns since the stop
  for (;;) {
    std::deque<Pair> batch;
    uint64_t last_seq;
    bool stopping;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      // A caller's turn uses the same connection: the writer waits for it to end.
      queue_cv_.wait_for(lock, std::chrono::seconds(1),
                         [this] { return (!queue_.empty() || stopping_) && !writing_; });
      if (writing_) continue;
      if (queue_.empty() && stopping_) {
        db_ready_ = false;  // no caller's turn starts any more: the connection can close
        break;
      }
      if (queue_.empty()) continue;
      batch.swap(queue_);
      last_seq = next_seq_;
      stopping = stopping_;
      writing_ = true;
    }
    const WriteResult result = WriteBatch(batch);
    std::unique_lock<std::mutex> lock(queue_mu_);
    writing_ = false;
    if (result == WriteResult::kWritten) {
      stats_.written += batch.size();
      ++stats_.batches;
      hard_failures = 0;
      stop_failures = 0;
      file_failing_ = false;
      written_seq_ = last_seq;
      written_cv_.notify_all();
      continue;
    }
    hard_failures = result == WriteResult::kFailed ? hard_failures + 1 : 0;
    if (stopping && ++stop_failures >= kWriteAttempts) {
      // The process is ending: these pairs are given up (the map had them for this run).
      log_.Error("order-id store: " + std::to_string(batch.size()) + " pairs not written");
      stats_.dropped += batch.size();
      const uint64_t first = last_seq - batch.size() + 1;  // the queue holds consecutive sequences
      if (first_lost_seq_ == 0 || first < first_lost_seq_) first_lost_seq_ = first;
      stop_failures = 0;
      written_seq_ = last_seq;
      written_cv_.notify_all();
      continue;
    }
    if (hard_failures >= kWriteAttempts && !file_failing_) {
      // Reports stop waiting for a file that fails; its pairs stay queued and are tried again.
      log_.Warn("order-id store: the file fails; reports go out before their cl_ord_id pairs are written");
      file_failing_ = true;
      written_cv_.notify_all();
    }
    // Put the batch back in front of what came meanwhile and try again shortly (at once when stopping).
    queue_.insert(queue_.begin(), batch.begin(), batch.end());
    if (!stopping) {
      queue_cv_.wait_for(lock, file_failing_ ? kFailingRetryPause : kRetryPause, [this] { return stopping_; });
    }
  }
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  std::lock_guard<std::mutex> lock(queue_mu_);
  writer_running_ = false;
  written_cv_.notify_all();
}

}  // namespace yv::kestrion
