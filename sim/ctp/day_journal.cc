/*
 * Keeps one trading day's event lines in a file and reads them back when the same day is opened
 * again. Open reads the whole file, checks its first line and then either hands over the events
 * behind it or empties the file and writes a new first line. The descriptor it opened passes to
 * the DayJournal, whose destructor closes it; Append then writes wherever Open left the file
 * position.
 */
#include "sim/ctp/day_journal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <spdlog/spdlog.h>

namespace yv::ctp {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// write() may take fewer bytes than asked, so the loop goes on with the rest. An interrupted call
// is tried again, and a return of 0 counts as failure so that the loop cannot spin.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// "day <YYYYMMDD> flow <n>": true with the day and the flow id.
bool ParseHeader(std::string_view line, std::string* day, uint32_t* flow_id) {
  std::istringstream in{std::string(line)};
  std::string day_word, flow_word, flow_text, rest;
  // The read into rest has to fail: a fifth word means the line is not a header.
  if (!(in >> day_word >> *day >> flow_word >> flow_text) || (in >> rest) || day_word != "day" || flow_word != "flow") {
    return false;
  }
  // With digits only and at most ten of them, stoull cannot throw: 9999999999 fits 64 bits. A
  // value such as 4294967296 gets through here and is refused by the range check below.
  if (flow_text.empty() || flow_text.size() > 10 || flow_text.find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  const unsigned long long flow = std::stoull(flow_text);
  if (flow > UINT32_MAX) return false;
  *flow_id = static_cast<uint32_t>(flow);
  return true;
}

}  // namespace

Result<std::unique_ptr<DayJournal>> DayJournal::Open(const std::string& path, const std::string& trading_day,
                                                     uint32_t new_flow_id) {
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Status::IoError("open " + path + ": " + Reason(errno));
  // Callers build the Status, errno text included, before this runs, so close() cannot change the
  // reason reported.
  auto fail = [&](Status status) {
    ::close(fd);
    return status;
  };
  std::string text;
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Status::IoError("read " + path + ": " + Reason(errno)));
    if (n == 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  // Only whole lines count: a line the last process was killed in the middle of is dropped.
  const size_t whole = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
  std::vector<std::string> lines;
  // For "a\nb\nc", whole is 4, the lines are "a" and "b", and "c" is left out. A newline is found
  // on each pass because whole ends just after one.
  for (size_t at = 0; at < whole;) {
    const size_t end = text.find('\n', at);
    lines.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  std::string day;
  uint32_t flow_id = 0;
  // A file without a whole line is one whose first line was being written.
  const bool journal =
      lines.empty() ? text.empty() || text.starts_with("day ") : ParseHeader(lines.front(), &day, &flow_id);
  if (!journal) {
    return fail(Status::InvalidArgument(path + " is not a day journal of ctp-sim-front"));
  }
  if (!lines.empty() && day == trading_day) {
    // Without this cut the next Append would continue the unfinished line and the two would be
    // read as one.
    if (whole != text.size() && ::ftruncate(fd, static_cast<off_t>(whole)) != 0) {
      return fail(Status::IoError("truncate " + path + ": " + Reason(errno)));
    }
    if (::lseek(fd, 0, SEEK_END) < 0) return fail(Status::IoError("seek " + path + ": " + Reason(errno)));
    // The header goes, so that events() holds event lines alone.
    lines.erase(lines.begin());
    return std::unique_ptr<DayJournal>(new DayJournal(path, fd, flow_id, std::move(lines), true));
  }
  // A new day: the file starts again with its first line.
  if (::ftruncate(fd, 0) != 0 || ::lseek(fd, 0, SEEK_SET) < 0) {
    return fail(Status::IoError("truncate " + path + ": " + Reason(errno)));
  }
  if (!WriteAll(fd, "day " + trading_day + " flow " + std::to_string(new_flow_id) + "\n")) {
    return fail(Status::IoError("write " + path + ": " + Reason(errno)));
  }
  return std::unique_ptr<DayJournal>(new DayJournal(path, fd, new_flow_id, {}, false));
}

DayJournal::~DayJournal() { ::close(fd_); }

void DayJournal::Append(std::string_view line) {
  std::string text(line);
  text += '\n';
  // Later lines are still tried after a failure; write_failed_ only limits the log to one message.
  if (WriteAll(fd_, text) || write_failed_) return;
  write_failed_ = true;
  spdlog::error("cannot write the day journal {}: {}; a restart will not take back what follows", path_, Reason(errno));
}

}  // namespace yv::ctp
