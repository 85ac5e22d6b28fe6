#include "platform/core/util/diag_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>

namespace yv {
namespace {

// Sends `request` to 127.0.0.1:port and returns everything the server answers before closing.
std::string Exchange(uint16_t port, const std::string& request) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return "connect failed";
  }
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[512];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

DiagnosticsOptions FreePort() {
  DiagnosticsOptions o;
  o.port = 0;
  o.health_text = "yvterm-serv ok\n";
  o.read_timeout = std::chrono::milliseconds(300);
  return o;
}

TEST(DiagListenerTest, AnswersHealthChecksAndRefusesTheRest) {
  auto listener = DiagnosticsListener::Start(FreePort());
  ASSERT_TRUE(listener.ok()) << listener.status().message();
  const uint16_t port = (*listener)->port();
  ASSERT_NE(port, 0);
  const struct {
    std::string request;
    std::string status_line;
    bool body;
  } cases[] = {
      {"GET /debug/health HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"GET /?x=1 HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", true},
      {"HEAD / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", false},
      {"GET /nope HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found", false},
      {"POST / HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed", false},
      {"garbage\r\n\r\n", "HTTP/1.1 400 Bad Request", false},
      {"GET / HTTP/1.1\r\nX: " + std::string(9000, 'a') + "\r\n\r\n", "HTTP/1.1 431", false},
  };
  for (const auto& c : cases) {
    const std::string answer = Exchange(port, c.request);
    EXPECT_EQ(answer.rfind(c.status_line, 0), 0u) << answer;
    EXPECT_EQ(answer.find("yvterm-serv ok\n") != std::string::npos, c.body) << answer;
  }
  // A client that never finishes its request is dropped after the read time-out; others are served after.
  EXPECT_EQ(Exchange(port, "GET / HT"), "");
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n").rfind("HTTP/1.1 200 OK", 0), 0u);
  (*listener)->Stop();
  (*listener)->Stop();  // idempotent
  EXPECT_EQ(Exchange(port, "GET / HTTP/1.1\r\n\r\n"), "connect failed");
}

TEST(DiagListenerTest, TakenPortIsReportedAndTheCallerGoesOn) {
  auto first = DiagnosticsListener::Start(FreePort());
  ASSERT_TRUE(first.ok());
  DiagnosticsOptions same = FreePort();
  same.port = (*first)->port();
  auto second = DiagnosticsListener::Start(same);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(),
            "listen tcp 127.0.0.1:" + std::to_string(same.port) + ": bind: address already in use");
  std::ostringstream err;
  EXPECT_EQ(StartDiagnosticsOrReport(same, err), nullptr);
  // "YYYY/MM/DD HH:MM:SS listen tcp ...\n"
  const std::string line = err.str();
  ASSERT_GE(line.size(), 20u);
  EXPECT_EQ(line[4], '/');
  EXPECT_EQ(line[13], ':');
  EXPECT_EQ(line.substr(20), second.status().message() + "\n");
}

}  // namespace
}  // namespace yv
