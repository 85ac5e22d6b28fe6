/*
 * Answers lookups from an in-memory map while one background thread commits the same pairs to
 * SQLite in batches. Open fills the map from the file and from leftover journals, StartWriter
 * launches the thread, and Stop drains the queue and joins it. A pair goes from Save into the map,
 * then the queue, then through WriteBatch into a transaction; SaveDurably also appends it to a
 * journal. Sequence numbers tie this together: the queue is the consecutive run ending at
 * next_seq_, written_seq_ tells waiters how far the writer got, and a retired journal goes once
 * written_seq_ reaches its last pair.
 */
#include "tradegw-direct/tgw-ctp/src/order_id_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/core/util/text.h"

namespace yv::kestrion {
namespace {

constexpr char kCreateTable[] =
    "CREATE TABLE[orders]([cl_ord_id] VARCHAR2(128),[order_id] VARCHAR2(128),[create_time] DATETIME);"
    "CREATE INDEX[idx_time] ON[orders]([create_time]);";
constexpr char kFindTable[] = "SELECT * FROM sqlite_master WHERE type='table' AND name='orders'";
// The times are compared as text. That matches time order because FormatLocalTime pads its fields
// and puts the year first: "2024-03-09 23:00:00" sorts before "2024-03-10 01:00:00".
constexpr char kPurge[] = "DELETE FROM orders WHERE create_time < ?1";
constexpr char kLoad[] = "SELECT cl_ord_id, order_id FROM orders WHERE create_time > ?1 ORDER BY rowid";
constexpr char kInsert[] = "INSERT INTO orders(cl_ord_id, order_id, create_time) VALUES(?1, ?2, ?3)";
constexpr int64_t kKeepSeconds = 7 * 86400;
// Shorter than kKeepSeconds, so a row six days old stays in the file but does not reach the map.
constexpr int64_t kLoadSeconds = 5 * 86400;
// Failed attempts in a row after which a hard error marks the file failing, and after which a stop gives
// its pairs up.
constexpr int kWriteAttempts = 3;
// This pause comes on top of the 2000 ms SQLite itself waits for a lock (see OpenFile), so a turn
// against a locked file takes roughly 2.2 seconds.
constexpr std::chrono::milliseconds kRetryPause{200};
constexpr std::chrono::milliseconds kFailingRetryPause{1000};
// RecoverJournals finds leftover journals by this same text; after a change, journals written
// under the old suffix would not be picked up.
constexpr char kJournalSuffix[] = "-pairs.";  // after the database file's name, before the journal's number

int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

// Another connection holds the file's lock: the write succeeds once it lets go.
bool IsBusy(int rc) { return (rc & 0xff) == SQLITE_BUSY || (rc & 0xff) == SQLITE_LOCKED; }

// NOMUTEX leaves out SQLite's own locking, so a connection must not be used by two threads at
// once. A failed open usually still yields a handle, which is why callers check sqlite3_errcode as
// well as null.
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
  // SQLITE_TRANSIENT makes SQLite copy the text. The load query in Open needs this: it binds a
  // temporary string that is gone before the first step.
  sqlite3_bind_text(stmt, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
}

std::string Column(sqlite3_stmt* stmt, int index) {
  // The text is fetched before its length because sqlite3_column_text may convert the value, and
  // sqlite3_column_bytes then counts the converted form. SQL NULL becomes an empty string.
  const unsigned char* v = sqlite3_column_text(stmt, index);
  return v == nullptr ? std::string()
                      : std::string(reinterpret_cast<const char*>(v), sqlite3_column_bytes(stmt, index));
}

// One journal record: the two texts in lower-case hex, a blank between them, a line end.
void AppendRecord(const OrderIdStore::Pair& pair, std::string* out) {
  *out += HexOf(pair.first);
  *out += ' ';
  *out += HexOf(pair.second);
  *out += '\n';
}

// The complete records of a journal, in the order written; a last line that a kill cut short is left out.
std::vector<OrderIdStore::Pair> ReadJournal(const std::filesystem::path& file) {
  // A journal that cannot be opened reads as empty and yields no pairs.
  std::ifstream in(file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  const std::string all = text.str();
  std::vector<OrderIdStore::Pair> pairs;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    if (end == std::string::npos) break;
    const std::string_view line(all.data() + at, end - at);
    // Moved on before the line is checked, so that skipping a malformed line cannot loop on it.
    at = end + 1;
    // Hex digits contain neither blank nor line end, so the separators are unambiguous whatever
    // the ids hold: "61 313a313a31" gives "a" and "1:1:1". A record with an empty order id is
    // skipped too.
    const size_t blank = line.find(' ');
    OrderIdStore::Pair pair;
    if (blank == std::string_view::npos || !BytesOfHex(line.substr(0, blank), &pair.first) ||
        !BytesOfHex(line.substr(blank + 1), &pair.second) || pair.second.empty()) {
      continue;
    }
    pairs.push_back(std::move(pair));
  }
  return pairs;
}

// Writes all of `data`; false on a failure or a short write.
bool WriteAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    // write() may take part of the data or be interrupted by a signal; the loop carries on from
    // `done`. Zero bytes taken counts as a failure, so it cannot spin.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

// Uses localtime_r because the writer thread and the thread calling Open both come through here,
// and localtime shares one static result.
std::string FormatLocalTime(int64_t epoch_seconds) {
  const std::time_t t = static_cast<std::time_t>(epoch_seconds);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

OrderIdStore::OrderIdStore(Log& log, size_t journal_rotate_bytes)
    : log_(log), journal_rotate_bytes_(journal_rotate_bytes) {}

// Joins the writer first: destroying a std::thread that is still joinable terminates the process.
OrderIdStore::~OrderIdStore() { Stop(); }

// SQLite's text describes the latest call on the connection, so this must run before any rollback
// or close that would replace it.
void OrderIdStore::LogSqlite(const std::string& what, sqlite3* db) {
  log_.Error(what);
  if (db != nullptr) log_.Error(sqlite3_errmsg(db));
}

// Trimming and loading use separate connections, so a failed trim is logged and the load is still
// tried.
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
      // A row means the table exists, SQLITE_DONE means it does not; any other code is an error,
      // and the table is then neither purged nor created.
      const int rc = sqlite3_step(find);
      exists = rc == SQLITE_ROW;
      ok = rc == SQLITE_ROW || rc == SQLITE_DONE;
    }
    sqlite3_finalize(find);
    if (!ok) {
      LogSqlite("sqlite3_get_table fail!", db);
    } else if (exists) {
      sqlite3_stmt* purge = nullptr;
      // The comma expression binds the cut-off between prepare and step, and && keeps it from
      // running on a statement that was not prepared.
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
  } else {
    sqlite3_stmt* load = nullptr;
    if (sqlite3_prepare_v2(db, kLoad, -1, &load, nullptr) != SQLITE_OK) {
      LogSqlite("sqlite3_get_table fail!", db);
    } else {
      Bind(load, 1, FormatLocalTime(Now() - kLoadSeconds));
      std::lock_guard<std::mutex> lock(map_mu_);
      int rc;
      while ((rc = sqlite3_step(load)) == SQLITE_ROW) cl_ord_ids_[Column(load, 1)] = Column(load, 0);
      // An error part way is logged, and the rows read before it stay in the map.
      if (rc != SQLITE_DONE) LogSqlite("sqlite3_get_table fail!", db);
    }
    sqlite3_finalize(load);
    sqlite3_close(db);
  }
  // Has to come after the load: it tells which journal pairs are missing by comparing them with
  // the map.
  RecoverJournals();
}

std::string OrderIdStore::JournalPath(uint64_t n) const { return path_ + kJournalSuffix + std::to_string(n); }

// Runs before the writer thread exists, so it uses next_journal_ and retired_ without a lock and
// writes through a connection of its own.
void OrderIdStore::RecoverJournals() {
  namespace fs = std::filesystem;
  // Empty for a bare file name; the scan then looks in the current folder. The error_code
  // overloads end the scan on an unreadable folder instead of throwing.
  const fs::path folder = fs::path(path_).parent_path();
  const std::string prefix = fs::path(path_).filename().string() + kJournalSuffix;
  std::vector<std::pair<uint64_t, fs::path>> journals;
  std::error_code ec;
  for (fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec), end; !ec && it != end;
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    const std::string number = name.substr(prefix.size());
    // At most 18 digits always fit in uint64_t, so std::stoull below cannot throw.
    if (number.empty() || number.size() > 18 ||
        !std::all_of(number.begin(), number.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    journals.emplace_back(std::stoull(number), it->path());
  }
  if (journals.empty()) return;
  // Directory order is unspecified. Sorting by number replays the journals oldest first, with 9
  // before 10, so a later pair for the same order id wins.
  std::sort(journals.begin(), journals.end());
  // OpenJournal truncates what it opens, so new numbers start above the leftovers: after journal 7
  // comes 8.
  next_journal_ = journals.back().first + 1;
  // The pairs the file does not hold yet (a pair already loaded from it is not written twice).
  std::deque<Pair> missing;
  {
    std::lock_guard<std::mutex> lock(map_mu_);
    for (const auto& [number, file] : journals) {
      for (Pair& pair : ReadJournal(file)) {
        // Compared with the map as it stands at this point of the replay: for a new order id,
        // journal pairs x then y are both kept for the file in that order, and y stays filed.
        std::string& filed = cl_ord_ids_[pair.second];
        if (filed == pair.first) continue;
        filed = pair.first;
        missing.push_back(std::move(pair));
      }
    }
  }
  // With nothing missing, the journals hold no news and are removed straight away.
  bool stored = missing.empty();
  if (!stored) {
    sqlite3* db = OpenFile(path_);
    sqlite3_stmt* insert = nullptr;
    if (db != nullptr && sqlite3_errcode(db) == SQLITE_OK &&
        sqlite3_prepare_v2(db, kInsert, -1, &insert, nullptr) == SQLITE_OK) {
      sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
      // One transaction: either all missing pairs are in the file or none, so a failure can hand
      // the whole set to the writer.
      stored = WriteBatch(db, insert, missing) == WriteResult::kWritten;
    }
    // The statement goes first because sqlite3_close refuses while one is open. Both calls accept
    // null, which covers the failed paths above.
    sqlite3_finalize(insert);
    sqlite3_close(db);
  }
  if (stored) {
    if (!missing.empty()) {
      log_.Info("order-id store: " + std::to_string(missing.size()) +
                " pairs taken in from the journal of an earlier run");
    }
    std::lock_guard<std::mutex> lock(queue_mu_);
    stats_.recovered += missing.size();
  } else {
    // The writer commits them once the file works; their journals stay until it has.
    log_.Warn("order-id store: " + std::to_string(missing.size()) +
              " pairs of an earlier run's journal wait for the file");
    // Save gives the missing pairs consecutive numbers; on a fresh store, three pairs end with
    // `last` = 3. All leftover journals get that number, so none is removed before the whole set
    // is committed.
    uint64_t last = 0;
    for (const Pair& pair : missing) last = Save(pair.first, pair.second);
    for (const auto& [number, file] : journals) retired_.push_back(Retired{file.string(), last});
    return;
  }
  // Reached only after the commit. A kill before the removal does no harm: the next run finds the
  // journals again and compares them with the file's pairs.
  for (const auto& [number, file] : journals) fs::remove(file, ec);
}

// Truncates an existing file of that number, so callers pass a number not used before. Before Open
// there is no path, hence no journal.
int OrderIdStore::OpenJournal(uint64_t n, bool log_failure) {
  if (path_.empty()) return -1;
  const std::string file = JournalPath(n);
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0 && log_failure) {
    log_.Error("order-id store: the pairs journal " + file + " cannot be opened: " + std::strerror(errno));
  }
  return fd;
}

void OrderIdStore::StartWriter() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    if (writer_running_ || stopping_) return;
    // Set before the thread starts, so a WaitWritten arriving in between waits instead of
    // answering that there is no writer.
    writer_running_ = true;
  }
  const uint64_t number = next_journal_++;
  // A failure here does not stop the writer from starting; pairs are then queued and committed
  // without a journal.
  const int fd = OpenJournal(number, true);
  {
    std::lock_guard<std::mutex> lock(journal_mu_);
    journal_fd_ = fd;
    journal_number_ = number;
    journal_opened_ = fd >= 0;
  }
  writer_ = std::thread([this] { Run(); });
}

// The map is filled before the queue, so Find answers before the row is committed. The two mutexes
// are taken one after the other, never together.
uint64_t OrderIdStore::Save(const std::string& cl_ord_id, const std::string& order_id) {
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
  if (was_empty) queue_cv_.notify_one();
  return seq;
}

bool OrderIdStore::SaveDurably(const std::vector<Pair>& pairs, uint64_t* last_seq) {
  std::string records;
  uint64_t seq = 0;
  for (const Pair& pair : pairs) {
    AppendRecord(pair, &records);
    seq = Save(pair.first, pair.second);
  }
  // Set before the journal is tried, so a caller told false can still wait for the commit. With no
  // pairs it is 0, which WaitWritten reports as committed at once.
  if (last_seq != nullptr) *last_seq = seq;
  if (pairs.empty()) return true;
  bool written = false;
  bool first_failure = false;
  int error = 0;
  {
    // Held across the write so that records of two callers do not mix and the writer cannot swap
    // the descriptor meanwhile.
    std::lock_guard<std::mutex> lock(journal_mu_);
    if (journal_fd_ >= 0) {
      written = WriteAll(journal_fd_, records);
      if (written) {
        journal_bytes_ += records.size();
        journal_last_seq_ = std::max(journal_last_seq_, seq);  // another caller may have appended a later one
        journal_failing_ = false;
      } else {
        // A short write may have left a cut record at the end: nothing more goes into this file (the writer
        // starts another one).
        error = errno;
        ::close(journal_fd_);
        // No descriptor together with journal_failing_ is what makes TendJournals open a
        // replacement; until then SaveDurably returns false.
        journal_fd_ = -1;
      }
    }
    if (!written) {
      // Only the first failure in a row is logged; a successful append clears the flag.
      first_failure = !journal_failing_;
      journal_failing_ = true;
    }
  }
  if (written) {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stats_.journaled += pairs.size();
    return true;
  }
  if (first_failure) {
    log_.Error(std::string("order-id store: the pairs journal takes no pairs") +
               (error != 0 ? std::string(" (") + std::strerror(error) + ")" : std::string()) +
               "; orders go out before their cl_ord_id pairs are written");
  }
  return false;
}

std::string OrderIdStore::Find(const std::string& order_id) const {
  std::lock_guard<std::mutex> lock(map_mu_);
  auto it = cl_ord_ids_.find(order_id);
  return it == cl_ord_ids_.end() ? std::string() : it->second;
}

bool OrderIdStore::CommittedLocked(uint64_t seq) const {
  // Once pairs are given up, everything from the lowest of them on counts as not committed. With 5
  // to 7 lost and written_seq_ at 7, pair 4 answers true and 5 answers false.
  return written_seq_ >= seq && (first_lost_seq_ == 0 || seq < first_lost_seq_);
}

bool OrderIdStore::SettledLocked(uint64_t seq) const {
  // Settled is not the same as committed: the last three conditions release waiters whose pair is
  // still unwritten, so WaitWritten asks CommittedLocked afterwards.
  return written_seq_ >= seq || writer_failed_ || !writer_running_ || file_failing_;
}

bool OrderIdStore::WaitWritten(uint64_t seq) {
  std::unique_lock<std::mutex> lock(queue_mu_);
  written_cv_.wait(lock, [&] { return SettledLocked(seq); });
  return CommittedLocked(seq);
}

bool OrderIdStore::WaitWritten(uint64_t seq, std::chrono::milliseconds timeout) {
  std::unique_lock<std::mutex> lock(queue_mu_);
  // A timeout of zero simply reports the present state.
  written_cv_.wait_for(lock, timeout, [&] { return SettledLocked(seq); });
  return CommittedLocked(seq);
}

void OrderIdStore::Stop() {
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    stopping_ = true;
    queue_cv_.notify_all();
  }
  // After the join no other thread touches retired_, so the rest of Stop uses it without a lock.
  if (writer_.joinable()) writer_.join();
  bool all_written = false;
  {
    std::lock_guard<std::mutex> lock(queue_mu_);
    // If the writer never ran, three saved pairs leave 0 against 3, and the journals stay.
    all_written = written_seq_ == next_seq_ && first_lost_seq_ == 0;
  }
  int fd = -1;
  std::string current;
  {
    std::lock_guard<std::mutex> lock(journal_mu_);
    // Taken out under the lock, so a later SaveDurably finds no journal and returns false rather
    // than writing to a closed descriptor.
    std::swap(fd, journal_fd_);
    if (fd >= 0) current = JournalPath(journal_number_);
  }
  if (fd >= 0) ::close(fd);
  // A journal whose pairs are all in the file is done with; one that holds a pair the file lacks stays for
  // the next run.
  if (!all_written) return;
  std::error_code ec;
  if (!current.empty()) std::filesystem::remove(current, ec);
  for (const Retired& r : retired_) std::filesystem::remove(r.path, ec);
  retired_.clear();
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
  // A setting of the connection, made at each open, whereas WAL mode stays with the file.
  sqlite3_exec(db_, "PRAGMA synchronous=NORMAL", nullptr, nullptr, nullptr);
  if (sqlite3_prepare_v2(db_, kInsert, -1, &insert_, nullptr) != SQLITE_OK) {
    LogSqlite(std::string("sqlite3_exec fail: ") + kInsert, db_);
    sqlite3_close(db_);
    db_ = nullptr;
    return false;
  }
  return true;
}

// All or nothing. The statement and connection come as parameters because RecoverJournals uses its
// own pair, not the writer's.
OrderIdStore::WriteResult OrderIdStore::WriteBatch(sqlite3* db, sqlite3_stmt* insert, const std::deque<Pair>& batch) {
  auto failed = [](int rc) { return IsBusy(rc) ? WriteResult::kBusy : WriteResult::kFailed; };
  // IMMEDIATE takes the write lock up front, so the wait for another connection happens here and
  // not in the middle of the batch.
  if (const int rc = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    LogSqlite("sqlite3_exec fail: BEGIN IMMEDIATE", db);
    return failed(rc);
  }
  const std::string now = FormatLocalTime(Now());
  for (const Pair& p : batch) {
    // A statement that has been stepped must be reset before it takes new values.
    sqlite3_reset(insert);
    Bind(insert, 1, p.first);
    Bind(insert, 2, p.second);
    Bind(insert, 3, now);
    if (const int rc = sqlite3_step(insert); rc != SQLITE_DONE) {
      LogSqlite(std::string("sqlite3_exec fail: ") + kInsert + " (" + p.first + ", " + p.second + ")", db);
      sqlite3_reset(insert);
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      return failed(rc);
    }
  }
  sqlite3_reset(insert);
  if (const int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr); rc != SQLITE_OK) {
    LogSqlite("sqlite3_exec fail: COMMIT", db);
    // A failed COMMIT can leave the transaction open, and the next BEGIN on this connection would
    // then fail.
    sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
    return failed(rc);
  }
  return WriteResult::kWritten;
}

void OrderIdStore::TendJournals(uint64_t written_seq) {
  std::error_code ec;
  for (auto it = retired_.begin(); it != retired_.end();) {
    // With 40 written, a journal whose last pair is 42 stays and one ending at 40 goes.
    if (written_seq < it->last_seq) {
      ++it;
      continue;
    }
    std::filesystem::remove(it->path, ec);
    it = retired_.erase(it);
  }
  bool fresh = false;
  {
    std::lock_guard<std::mutex> lock(journal_mu_);
    // A journal that failed a write is replaced; one that never opened is not tried again.
    fresh = journal_fd_ >= 0 ? journal_bytes_ >= journal_rotate_bytes_ : journal_failing_ && journal_opened_;
  }
  if (!fresh) return;
  // The number is used up even if the open fails, so the next attempt tries another path.
  const uint64_t number = next_journal_++;
  const int fd = OpenJournal(number, !reopen_failing_);
  reopen_failing_ = fd < 0;
  // A journal that was merely full stays in use, and a later turn tries again.
  if (fd < 0) return;
  int old = -1;
  Retired done;
  {
    std::lock_guard<std::mutex> lock(journal_mu_);
    old = journal_fd_;
    done = Retired{JournalPath(journal_number_), journal_last_seq_};
    journal_fd_ = fd;
    journal_number_ = number;
    journal_bytes_ = 0;
  }
  if (old >= 0) ::close(old);
  // Removed by a later call, even if its pairs are committed already; an idle writer gets there
  // within about a second.
  retired_.push_back(std::move(done));
}

void OrderIdStore::Run() {
  // Without a connection the thread ends here and waiters are released; saved pairs remain in the
  // map.
  if (!OpenWriter()) {
    std::lock_guard<std::mutex> lock(queue_mu_);
    writer_failed_ = true;
    writer_running_ = false;
    written_cv_.notify_all();
    return;
  }
  int hard_failures = 0;  // failed turns in a row that were not a busy file
  int stop_failures = 0;  // failed turns since the stop
  for (;;) {
    std::deque<Pair> batch;
    uint64_t last_seq;
    bool stopping;
    uint64_t written;
    {
      std::unique_lock<std::mutex> lock(queue_mu_);
      queue_cv_.wait_for(lock, std::chrono::seconds(1), [this] { return !queue_.empty() || stopping_; });
      written = written_seq_;
      // Ends only on an empty queue, so pairs queued before the stop get their attempts first.
      if (queue_.empty() && stopping_) break;
      if (queue_.empty()) {
        lock.unlock();
        TendJournals(written);  // a journal that failed is opened afresh
        continue;
      }
      // The swap empties the queue in one step, and Save can go on while the batch is written
      // without the lock.
      batch.swap(queue_);
      last_seq = next_seq_;
      // Read before the attempt: a stop that arrives during the write does not count that attempt
      // against the batch.
      stopping = stopping_;
    }
    const WriteResult result = WriteBatch(db_, insert_, batch);
    std::unique_lock<std::mutex> lock(queue_mu_);
    if (result == WriteResult::kWritten) {
      stats_.written += batch.size();
      ++stats_.batches;
      hard_failures = 0;
      stop_failures = 0;
      file_failing_ = false;
      written_seq_ = last_seq;
      written_cv_.notify_all();
      lock.unlock();
      TendJournals(last_seq);
      continue;
    }
    // A busy turn resets the count, so two hard failures, a busy turn and another hard failure
    // make one, not three.
    hard_failures = result == WriteResult::kFailed ? hard_failures + 1 : 0;
    if (stopping && ++stop_failures >= kWriteAttempts) {
      // The process is ending: these pairs are given up (the map had them for this run; a journal keeps
      // those of them it holds for the next).
      log_.Error("order-id store: " + std::to_string(batch.size()) + " pairs not written");
      stats_.dropped += batch.size();
      // Three pairs ending at 43 start at 41.
      const uint64_t first = last_seq - batch.size() + 1;  // the queue holds consecutive sequences
      if (first_lost_seq_ == 0 || first < first_lost_seq_) first_lost_seq_ = first;
      stop_failures = 0;
      // Moving past the lost pairs settles their waiters, while first_lost_seq_ makes the answer
      // false.
      written_seq_ = last_seq;
      written_cv_.notify_all();
      continue;
    }
    if (hard_failures >= kWriteAttempts && !file_failing_) {
      // Waiters stop waiting for a file that fails; its pairs stay queued and are tried again.
      log_.Warn("order-id store: the file fails; its pairs are kept queued");
      file_failing_ = true;
      written_cv_.notify_all();
    }
    // Put the batch back in front of what came meanwhile and try again shortly (at once when stopping).
    queue_.insert(queue_.begin(), batch.begin(), batch.end());
    // New pairs do not cut this pause short, only a stop does. The wait releases queue_mu_, so
    // Save is not held up.
    if (!stopping) {
      queue_cv_.wait_for(lock, file_failing_ ? kFailingRetryPause : kRetryPause, [this] { return stopping_; });
    }
  }
  sqlite3_finalize(insert_);
  insert_ = nullptr;
  sqlite3_close(db_);
  db_ = nullptr;
  std::lock_guard<std::mutex> lock(queue_mu_);
  // Releases waiters for pairs that were saved after the last turn.
  writer_running_ = false;
  written_cv_.notify_all();
}

}  // namespace yv::kestrion
