/*
 * Puts load on an HTTP server and turns the timings into figures. RawHttpClient sends a ready-made
 * request over one loopback connection and finds the end of the answer itself, keeping any bytes
 * beyond it in a buffer for the next call. RunH2load starts the h2load program instead, takes the
 * rate and the errors from its printed summary and the latencies from its log, and passes them to
 * Summarize. The remaining functions pin cores, read a process's CPU time and format the spread of
 * repeated figures.
 */
#include "bench/http_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include "platform/core/testing/child_process.h"

namespace yv::bench {

// Pools the samples of the clients, so a percentile is over calls and not over clients. With no
// samples it returns before indexing the empty vector. Of 200 samples p50 takes index 100 and p99
// index 198.
LoadResult Summarize(std::vector<std::vector<double>>& per_client, double seconds, size_t errors) {
  std::vector<double> all;
  for (auto& v : per_client) all.insert(all.end(), v.begin(), v.end());
  LoadResult r;
  r.calls = all.size();
  r.errors = errors;
  if (all.empty()) return r;
  std::sort(all.begin(), all.end());
  r.p50_us = all[all.size() / 2];
  r.p99_us = all[std::min(all.size() - 1, all.size() * 99 / 100)];
  r.rps = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0;
  return r;
}

// A failed socket or connect is not reported here: fd_ stays -1 and each Get returns false.
RawHttpClient::RawHttpClient(uint16_t port, std::string expect_status) : expect_(std::move(expect_status)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd_ < 0) return;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd_);
    fd_ = -1;
    return;
  }
  // Without this a small request could wait for the acknowledgement of the one before, which would
  // add to the latency.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

// Blocks until the whole answer is in or the connection fails. An answer with another status than
// the expected one is read to its end before the false, so the connection can carry the next
// request; after a false for any other cause it cannot be relied on.
bool RawHttpClient::Get(const std::string& request) {
  if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // The header, then the body by its length or its chunks.
  while (true) {
    const size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      const size_t te = buffer_.find("Transfer-Encoding: chunked\r\n");
      // A match past the end of the header belongs to the body and does not count.
      if (te != std::string::npos && te < end) return ReadChunked(end + 4);
      size_t cl = buffer_.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) cl = buffer_.find("content-length: ");
      if (cl == std::string::npos || cl > end) return false;
      // Both spellings are 16 characters long, so the number starts there.
      const size_t length = std::strtoul(buffer_.c_str() + cl + 16, nullptr, 10);
      const size_t total = end + 4 + length;
      last_body_bytes_ = length;
      while (buffer_.size() < total) {
        if (!ReadMore()) return false;
      }
      const bool ok = buffer_.compare(0, 9, "HTTP/1.1 ") == 0 && buffer_.compare(9, 3, expect_) == 0;
      buffer_.erase(0, total);
      return ok;
    }
    if (!ReadMore()) return false;
  }
}

bool RawHttpClient::ReadChunked(size_t body_start) {
  // Checked first, as the loop drops the status line together with the first chunk.
  const bool ok = buffer_.compare(0, 9, "HTTP/1.1 ") == 0 && buffer_.compare(9, 3, expect_) == 0;
  size_t at = body_start;
  size_t body = 0;
  // Each chunk's size line, its bytes and their line end; the last (size 0) is followed by the trailers.
  for (;;) {
    size_t line_end;
    while ((line_end = buffer_.find("\r\n", at)) == std::string::npos) {
      if (!ReadMore()) return false;
    }
    // The size is hexadecimal and strtoul stops at the first other character: 1a means 26 bytes,
    // so with the line end 28 must be there.
    const size_t size = std::strtoul(buffer_.c_str() + at, nullptr, 16);
    at = line_end + 2;
    if (size == 0) break;
    while (buffer_.size() < at + size + 2) {
      if (!ReadMore()) return false;
    }
    body += size;
    at += size + 2;
    // What was read is dropped as it goes, so that the buffer holds about a chunk.
    buffer_.erase(0, at);
    at = 0;
  }
  size_t trailers_end;
  // Ends when a line end stands right at the read position, which is the empty line after the
  // trailers.
  while ((trailers_end = buffer_.find("\r\n", at)) != at) {
    if (trailers_end != std::string::npos) {
      at = trailers_end + 2;
    } else if (!ReadMore()) {
      return false;
    }
  }
  buffer_.erase(0, at + 2);
  last_body_bytes_ = body;
  return ok;
}

bool RawHttpClient::ReadMore() {
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

namespace {

// The number just before `unit` in `line` ("12.5 req/s" -> 12.5); -1 when absent.
double NumberBefore(const std::string& line, const std::string& unit) {
  const size_t at = line.find(unit);
  if (at == std::string::npos || at == 0) return -1;
  // Searching from at - 2 skips the space between number and unit and finds the one before the
  // number.
  size_t start = line.rfind(' ', at - 2);
  start = start == std::string::npos ? 0 : start + 1;
  return std::strtod(line.c_str() + start, nullptr);
}

}  // namespace

bool HaveH2load() {
  std::string error;
  auto probe = yv::testing::ChildProcess::Start({"h2load", "--version"}, {}, &error);
  return probe && probe->Wait() == 0;
}

LoadResult RunH2load(const H2loadRun& run, std::string* error) {
  std::vector<std::string> argv;
  if (!run.cores.empty()) argv.insert(argv.end(), {"taskset", "-c", CoreList(run.cores)});
  char seconds[32], warm_up[32];
  std::snprintf(seconds, sizeof seconds, "%dms", static_cast<int>(run.seconds * 1000));
  std::snprintf(warm_up, sizeof warm_up, "%dms", static_cast<int>(run.warm_up_seconds * 1000));
  argv.insert(argv.end(), {"h2load", "-c", std::to_string(run.connections), "-t",
                           std::to_string(std::min(run.threads, run.connections)), "-m", "1", "-D", seconds,
                           "--warm-up-time", warm_up, "--log-file", run.log_file});
  if (run.h1) argv.push_back("--h1");
  if (!run.data_file.empty()) argv.insert(argv.end(), {"-d", run.data_file});
  for (const std::string& h : run.headers) argv.insert(argv.end(), {"-H", h});
  argv.push_back(run.url);
  std::remove(run.log_file.c_str());  // h2load appends to the log
  yv::testing::ChildOptions options;
  options.merge_stderr = true;
  std::string why;
  auto child = yv::testing::ChildProcess::Start(argv, options, &why);
  LoadResult r;
  if (!child) {
    if (error) *error = "h2load: " + why;
    return r;
  }
  const std::vector<std::string> lines =
      child->ReadAllLines(std::chrono::milliseconds(static_cast<int64_t>((run.seconds + run.warm_up_seconds) * 1000)) +
                          std::chrono::seconds(60));
  const int status = child->Wait(std::chrono::seconds(10));
  std::string output;
  double done = 0, succeeded = 0, ok_status = 0;
  for (const std::string& line : lines) {
    output += line + "\n";
    if (line.rfind("finished in", 0) == 0) r.rps = NumberBefore(line, "req/s");
    if (line.rfind("requests:", 0) == 0) {
      done = NumberBefore(line, "done,");
      succeeded = NumberBefore(line, "succeeded,");
    }
    if (line.rfind("status codes:", 0) == 0) ok_status = NumberBefore(line, "2xx,");
  }
  // The log's lines: start (microseconds since the epoch), status, microseconds until the answer ended. The
  // warm-up's requests are left out by their start.
  std::ifstream log(run.log_file);
  std::vector<std::vector<double>> latencies(1);
  std::vector<std::pair<double, double>> rows;
  double first = 0;
  for (std::string line; std::getline(log, line);) {
    std::istringstream in(line);
    double start = 0, took = 0;
    int code = 0;
    if (!(in >> start >> code >> took)) continue;
    if (code != 200) continue;
    // The earliest start can stand on any line, so the warm-up can be cut off only after the whole
    // log is read.
    if (first == 0 || start < first) first = start;
    rows.emplace_back(start, took);
  }
  for (const auto& [start, took] : rows) {
    if (start >= first + run.warm_up_seconds * 1e6) latencies[0].push_back(took);
  }
  const double rps = r.rps;
  // The smaller of the two counts is taken as good: with 1000 done, 1000 succeeded and 990 of them
  // 2xx there are 10 errors.
  const size_t errors = static_cast<size_t>(std::max(0.0, done - std::min(succeeded, ok_status)));
  r = Summarize(latencies, run.seconds, errors);
  // The rate h2load printed replaces the one worked out from the log's samples.
  if (rps > 0) r.rps = rps;
  if (r.calls == 0 && error) *error = "h2load exited with " + std::to_string(status) + ":\n" + output;
  return r;
}

bool PinToCores(const std::vector<int>& cores) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cores) CPU_SET(c, &set);
  return sched_setaffinity(0, sizeof(set), &set) == 0;
}

std::string CoreList(const std::vector<int>& cores) {
  std::string out;
  for (int c : cores) {
    if (!out.empty()) out += ',';
    out += std::to_string(c);
  }
  return out;
}

double CpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The program's name stands in parentheses and may itself hold spaces or parentheses, so the
  // fields are counted from the last closing one.
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // The text after the parenthesis starts with field 3; 14 and 15 are user and system time in
  // clock ticks. At 100 ticks a second, 250 and 50 make 3 seconds.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// For an even count the median is the upper of the two middle values.
Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return Spread{values.front(), values[values.size() / 2], values.back()};
}

// The format must take one double. An infinite value is printed as a dash, as in 1.5 / 2.0 / -.
std::string SpreadText(const Spread& s, const char* format) {
  std::string out;
  for (const double x : {s.min, s.median, s.max}) {
    char figure[64];
    if (std::isinf(x)) {
      std::snprintf(figure, sizeof figure, "-");
    } else {
      std::snprintf(figure, sizeof figure, format, x);
    }
    if (!out.empty()) out += " / ";
    out += figure;
  }
  return out;
}

}  // namespace yv::bench
