#include "bench/http_load.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <utility>

namespace yv::bench {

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
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

RawHttpClient::~RawHttpClient() {
  if (fd_ >= 0) ::close(fd_);
}

bool RawHttpClient::Get(const std::string& request) {
  if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    return false;
  }
  // The header, then the body by its length.
  while (true) {
    const size_t end = buffer_.find("\r\n\r\n");
    if (end != std::string::npos) {
      size_t cl = buffer_.find("Content-Length: ");
      if (cl == std::string::npos || cl > end) cl = buffer_.find("content-length: ");
      if (cl == std::string::npos || cl > end) return false;
      const size_t length = std::strtoul(buffer_.c_str() + cl + 16, nullptr, 10);
      const size_t total = end + 4 + length;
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

bool RawHttpClient::ReadMore() {
  char chunk[16384];
  const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
  if (n <= 0) return false;
  buffer_.append(chunk, static_cast<size_t>(n));
  return true;
}

Spread SpreadOf(std::vector<double> values) {
  if (values.empty()) return {};
  std::sort(values.begin(), values.end());
  return Spread{values.front(), values[values.size() / 2], values.back()};
}

}  // namespace yv::bench
