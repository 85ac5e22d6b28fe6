#include "broker/test_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include <fmt/format.h>

namespace yv::broker {

Result<std::unique_ptr<TestClient>> TestClient::Dial(uint16_t port, std::string_view host) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Status(StatusCode::kUnavailable, fmt::format("socket: {}", std::strerror(errno)));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, std::string(host).c_str(), &addr.sin_addr) != 1) {
    ::close(fd);
    return Status(StatusCode::kInvalidArgument, fmt::format("bad address {}", host));
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    int e = errno;
    ::close(fd);
    return Status(StatusCode::kUnavailable, fmt::format("connect {}:{}: {}", host, port, std::strerror(e)));
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return std::unique_ptr<TestClient>(new TestClient(fd));
}

TestClient::~TestClient() {
  if (fd_ >= 0) ::close(fd_);
}

Status TestClient::Send(const Packet& packet) {
  Result<std::string> bytes = Encode(packet);
  if (!bytes.ok()) return bytes.status();
  return SendRaw(*bytes);
}

Status TestClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Status(StatusCode::kUnavailable, fmt::format("send: {}", std::strerror(errno)));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::Ok();
}

bool TestClient::Fill(std::chrono::steady_clock::time_point deadline) {
  if (closed_) return false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char buf[65536];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }
}

Result<Packet> TestClient::Receive(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (!in_.empty()) {
      Result<DecodedPacket> decoded =
          DecodePacket(in_, DecodeOptions{kMaxRemainingLength + 5, FramingContext::kStream});
      if (decoded.ok()) {
        in_.erase(0, decoded->length);
        return std::move(decoded->packet);
      }
      if (decoded.status().code() != StatusCode::kIncomplete) return decoded.status();
    }
    if (!Fill(deadline)) {
      if (closed_) return Status(StatusCode::kUnavailable, "connection closed by the broker");
      return Status(StatusCode::kDeadlineExceeded, "no packet in time");
    }
  }
}

Result<std::string> TestClient::ReceiveRaw(std::chrono::milliseconds timeout) {
  if (in_.empty() && !Fill(std::chrono::steady_clock::now() + timeout)) {
    if (closed_) return Status(StatusCode::kUnavailable, "connection closed by the peer");
    return Status(StatusCode::kDeadlineExceeded, "no bytes in time");
  }
  return std::exchange(in_, std::string());
}

Result<ConnackPacket> TestClient::Connect(const ConnectPacket& connect) {
  if (Status s = Send(connect); !s.ok()) return s;
  return Expect<ConnackPacket>();
}

Result<SubackPacket> TestClient::Subscribe(std::string_view filter, uint8_t qos, uint16_t packet_id) {
  SubscribePacket subscribe{packet_id, {{std::string(filter), qos}}};
  if (Status s = Send(subscribe); !s.ok()) return s;
  return Expect<SubackPacket>();
}

bool TestClient::WaitClosed(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!closed_) {
    in_.clear();
    if (!Fill(deadline) && !closed_) return false;
  }
  return true;
}

void TestClient::Abort() {
  if (fd_ < 0) return;
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(fd_);
  fd_ = -1;
  closed_ = true;
}

ConnectPacket MakeConnect(std::string client_id, bool clean_session, uint16_t keep_alive,
                          std::optional<std::string> password) {
  ConnectPacket connect;
  connect.client_id = std::move(client_id);
  connect.clean_session = clean_session;
  connect.keep_alive = keep_alive;
  connect.password = std::move(password);
  return connect;
}

}  // namespace yv::broker
