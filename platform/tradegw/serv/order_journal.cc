/*
 * Frames orders as checksummed records, appends them to a file, and on opening replays that file
 * into the last state of each order. Open comes first: it is the way to obtain a journal, and it
 * rewrites the file so that appends follow directly on the last good record. Append and Forget
 * write through the same encoder, and Append alone touches the descriptor and the tracked size,
 * under one mutex. That size is the end of the last whole record, the point a failed write is cut
 * back to.
 */
#include "platform/tradegw/serv/order_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_map>
#include <utility>
#include <vector>

namespace yv::tradegw {

namespace {

// The length field counts the payload alone: an order of 100 bytes takes 108 in the file.
constexpr size_t kHeaderBytes = 8;
// A record longer than this is damage, not an order.
constexpr uint32_t kMaxRecordBytes = 1u << 20;

// Reads errno, so it must run before close or any other call that may change it.
std::string ErrnoText(const std::string& what, const std::string& path) {
  return what + " " + path + ": " + std::strerror(errno);
}

uint32_t Crc(const char* data, size_t size) {
  return static_cast<uint32_t>(crc32(0L, reinterpret_cast<const Bytef*>(data), static_cast<uInt>(size)));
}

// Byte by byte, so the file format does not depend on the host's byte order: 0x01020304 is stored
// as 04 03 02 01.
void PutU32(char* at, uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

uint32_t GetU32(const char* at) {
  uint32_t v = 0;
  // The inner cast matters where char is signed: a byte 0xff would otherwise widen to 0xffffffff
  // and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(at[i])) << (8 * i);
  return v;
}

// write may take fewer bytes than it was given, hence the loop. After an error part of the bytes
// may be in the file; the callers undo that, Append by truncating and Open by removing the
// temporary file.
Status WriteAll(int fd, const std::string& bytes, const std::string& path) {
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    const ssize_t n = write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status::IoError(ErrnoText("write", path));
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return Status();
}

// The whole file; empty when it does not exist.
Result<std::string> ReadFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Treating a missing file as empty lets a first start go through the same steps as a later
    // one.
    if (errno == ENOENT) return std::string();
    return Status::IoError(ErrnoText("open", path));
  }
  std::string bytes;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const Status error = Status::IoError(ErrnoText("read", path));
      close(fd);
      return error;
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return bytes;
}

}  // namespace

// With a start hour of 17, 10:00 on a Tuesday belongs to the day that began on Monday at 17:00,
// while 17:00 sharp on Tuesday already starts the next one.
int64_t TradingDayStart(int64_t now_seconds, int start_hour) {
  const time_t now = static_cast<time_t>(now_seconds);
  tm local{};
  localtime_r(&now, &local);
  auto at_hour = [start_hour](tm day, int days_back) {
    // May give day 0 on the first of a month; mktime turns that into the last day of the month
    // before.
    day.tm_mday -= days_back;
    day.tm_hour = std::clamp(start_hour, 0, 23);
    day.tm_min = 0;
    day.tm_sec = 0;
    // Lets mktime work out daylight saving for the target time, which may differ from what holds
    // now.
    day.tm_isdst = -1;
    return static_cast<int64_t>(mktime(&day));
  };
  const int64_t today = at_hour(local, 0);
  return today <= now_seconds ? today : at_hour(local, 1);
}

void EncodeJournalRecords(std::span<const core::api::Order* const> orders, std::string& out) {
  for (const core::api::Order* order : orders) {
    // ByteSizeLong also caches the sizes that the serialisation below relies on, so the order must
    // not change between the two calls.
    const size_t length = order->ByteSizeLong();
    const size_t at = out.size();
    out.resize(at + kHeaderBytes + length);
    char* record = out.data() + at;
    order->SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(record + kHeaderBytes));
    PutU32(record, static_cast<uint32_t>(length));
    PutU32(record + 4, Crc(record + kHeaderBytes, length));
  }
}

Result<OrderJournal::Opened> OrderJournal::Open(const std::string& path, const Keep& keep) {
  std::error_code ec;
  const std::filesystem::path folder = std::filesystem::path(path).parent_path();
  // A failure here is not reported at once; it shows up when the temporary file cannot be opened.
  if (!folder.empty()) std::filesystem::create_directories(folder, ec);
  Result<std::string> bytes = ReadFile(path);
  if (!bytes.ok()) return bytes.status();

  // The last record of each order, in the order of the last writes.
  std::unordered_map<std::string, std::pair<uint64_t, core::api::Order>> last;
  uint64_t seq = 0;
  for (size_t at = 0; at + kHeaderBytes <= bytes->size();) {
    const uint32_t length = GetU32(bytes->data() + at);
    const uint32_t crc = GetU32(bytes->data() + at + 4);
    // Tested before the checksum, which would otherwise read past the buffer. Reading stops rather
    // than skips, since a wrong length leaves the start of the next record unknown.
    if (length > kMaxRecordBytes || at + kHeaderBytes + length > bytes->size()) break;  // a torn tail
    const char* payload = bytes->data() + at + kHeaderBytes;
    core::api::Order order;
    if (Crc(payload, length) != crc || !order.ParseFromArray(payload, static_cast<int>(length))) break;
    at += kHeaderBytes + length;
    if (order.cl_ord_id().empty()) {
      // A forget mark: the account's earlier records go.
      std::erase_if(last,
                    [&order](const auto& entry) { return entry.second.second.account_id() == order.account_id(); });
      continue;
    }
    std::string key = order.cl_ord_id();
    // Replaces the earlier state and its sequence number, so an order moves to the end when it is
    // written again: c1, c2, c1 loads as c2, c1.
    last[std::move(key)] = {++seq, std::move(order)};
  }
  std::vector<std::pair<uint64_t, core::api::Order>> kept;
  kept.reserve(last.size());
  for (auto& [key, entry] : last) {
    // Judges only the final state of each order; earlier records have already been replaced.
    if (keep && !keep(entry.second)) continue;
    kept.push_back(std::move(entry));
  }
  // The map has no order of its own; the sequence numbers are unique and restore that of the last
  // writes.
  std::sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<core::api::Order> loaded;
  loaded.reserve(kept.size());
  std::vector<const core::api::Order*> records;
  records.reserve(kept.size());
  for (auto& entry : kept) loaded.push_back(std::move(entry.second));
  // Pointers are taken in a second loop, once `loaded` has stopped growing.
  for (const core::api::Order& order : loaded) records.push_back(&order);
  std::string fresh;
  EncodeJournalRecords(records, fresh);

  // The kept records replace the file in one step: a crash leaves the old file or the new one.
  const std::string temporary = path + ".tmp";
  const int out = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (out < 0) return Status::IoError(ErrnoText("open", temporary));
  Status written = WriteAll(out, fresh, temporary);
  // Synced before the rename, so that the journal's name never points at content that had not
  // reached the disk.
  if (written.ok() && fsync(out) != 0) written = Status::IoError(ErrnoText("fsync", temporary));
  close(out);
  if (written.ok() && rename(temporary.c_str(), path.c_str()) != 0) {
    written = Status::IoError(ErrnoText("rename", temporary));
  }
  if (!written.ok()) {
    unlink(temporary.c_str());
    return written;
  }
  // Syncing the folder makes the rename itself durable; a failure here is tolerated.
  if (const int dir = open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)fsync(dir);
    close(dir);
  }
  const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Status::IoError(ErrnoText("open", path));
  return Opened{.journal = std::unique_ptr<OrderJournal>(new OrderJournal(path, fd, fresh.size())),
                .loaded = std::move(loaded)};
}

OrderJournal::~OrderJournal() { close(fd_); }

Status OrderJournal::Forget(std::span<const std::string> account_ids) {
  std::vector<core::api::Order> marks(account_ids.size());
  std::vector<const core::api::Order*> records;
  for (size_t i = 0; i < account_ids.size(); ++i) {
    // Only the account is set. The empty cl_ord_id is what Open recognises a mark by.
    marks[i].set_account_id(account_ids[i]);
    records.push_back(&marks[i]);
  }
  return Append(records);
}

Status OrderJournal::Append(std::span<const core::api::Order* const> orders) {
  if (orders.empty()) return Status();
  // Kept per thread so its capacity is reused, and filled before the mutex is taken to keep the
  // hold short.
  thread_local std::string encoded;
  encoded.clear();
  EncodeJournalRecords(orders, encoded);
  std::lock_guard<std::mutex> lock(mu_);
  Status written = WriteAll(fd_, encoded, path_);
  if (!written.ok()) {
    // Nothing of a record that did not reach the file whole stays in it.
    if (ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      written = Status::IoError(written.message() + "; not cut back: " + std::strerror(errno));
    }
    return written;
  }
  // Moves only after a complete write, so on failure it still names the last record boundary.
  size_ += encoded.size();
  return Status();
}

uint64_t OrderJournal::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return size_;
}

}  // namespace yv::tradegw
