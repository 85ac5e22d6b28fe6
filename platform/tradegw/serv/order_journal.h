// OrderJournal: the day's orders of the trade gateway on disk, so that a restart of the server, however it
// ended, lists every order a PlaceOrders answer carried.
//
// An append-only file of records, each the last known state of one order: [length, 4 bytes LE][CRC-32 of the
// payload, 4 bytes LE][core.api.Order, `length` bytes]. The gateway appends every order record it applies to
// its tables (the placement's statuses before PlaceOrders answers, then every report), one write(2) per batch:
// once Append returns, the records survive a crash of the process (they are in the kernel's page cache; like
// SQLite's WAL with synchronous NORMAL, not a loss of power).
//
// A record without a cl_ord_id is a forget mark (Forget): the account it names was deleted, and no record of
// that account written before it is loaded again.
//
// Open reads the file (a torn or damaged tail, left by a crash inside a write, ends the reading), keeps the
// last record of each cl_ord_id that `keep` accepts, in the order of their last writes, and writes them into
// a fresh file (a temporary one, synced and renamed over the old), which later records are appended to.
// The file is the user's alone (0600).
//
// Thread-safe: each append encodes its records on its own thread; one mutex serialises the writes.
#ifndef YV_PLATFORM_TRADEGW_SERV_ORDER_JOURNAL_H_
#define YV_PLATFORM_TRADEGW_SERV_ORDER_JOURNAL_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "account.pb.h"
#include "platform/core/util/status.h"

namespace yv::tradegw {

class OrderJournal {
 public:
  using Keep = std::function<bool(const core::api::Order&)>;

  // An open journal and the records it kept, in the order of their last writes.
  struct Opened {
    std::unique_ptr<OrderJournal> journal;
    std::vector<core::api::Order> loaded;
  };

  // Opens (or makes) the journal at `path`, keeping the last record of each order that `keep` (if set)
  // accepts. Errors: the file cannot be read, written or replaced (the journal is then not used).
  static Result<Opened> Open(const std::string& path, const Keep& keep);
  ~OrderJournal();
  OrderJournal(const OrderJournal&) = delete;
  OrderJournal& operator=(const OrderJournal&) = delete;

  // Appends the records in one write. Error: the write failed (the file is cut back to where it was, so a
  // later append starts on a record boundary).
  Status Append(std::span<const core::api::Order* const> orders);

  // Appends a forget mark for each account (deleted accounts): a later Open loads none of their records
  // written before. Errors as Append.
  Status Forget(std::span<const std::string> account_ids);

  const std::string& path() const { return path_; }
  // Bytes in the file (for tests and the logs).
  uint64_t size() const;

 private:
  OrderJournal(std::string path, int fd, uint64_t size) : path_(std::move(path)), fd_(fd), size_(size) {}

  const std::string path_;
  const int fd_;
  mutable std::mutex mu_;
  uint64_t size_;  // guarded by mu_
};

// The start of the trading day that `now_seconds` (Unix seconds) falls in: the last `start_hour`:00 local time
// at or before it (17:00: after the day session's close, before a night session).
int64_t TradingDayStart(int64_t now_seconds, int start_hour);

// The records of `orders` as the journal writes them, appended to `out`.
void EncodeJournalRecords(std::span<const core::api::Order* const> orders, std::string& out);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ORDER_JOURNAL_H_
