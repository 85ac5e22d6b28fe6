// The end-to-end suites' start of `yvterm-serv serve`: a port that another process took between the fixture's
// draw and the server's start (suites run side by side) costs that start, not the suite. Once the server's log
// says a listener could not bind, the fixture starts it again on fresh ports, whichever listener it was: the
// REST gateway's (the server goes on without it) or the gRPC endpoint's (the server ends).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/serve_fixture.h"

namespace yv::testing {
namespace {

// A socket listening on every address at `port` that never answers; closed at the end.
class PortTaker {
 public:
  explicit PortTaker(int port) : fd_(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ok_ = fd_ >= 0 && bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 16) == 0;
  }
  ~PortTaker() {
    if (fd_ >= 0) close(fd_);
  }
  PortTaker(const PortTaker&) = delete;
  PortTaker& operator=(const PortTaker&) = delete;
  bool ok() const { return ok_; }

 private:
  int fd_;
  bool ok_ = false;
};

class ServeFixtureTest : public ServeFixture {};

TEST_F(ServeFixtureTest, APortTakenMeanwhileCostsOneStartOnly) {
  const struct {
    const char* listener;
    int* port;
  } cases[] = {{"the REST gateway's", &rest_port_}, {"the gRPC endpoint's", &rpc_port_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    const int taken = *c.port;
    const PortTaker taker(taken);
    ASSERT_TRUE(taker.ok()) << "port " << taken;
    ASSERT_NO_FATAL_FAILURE(StartServing());
    EXPECT_NE(*c.port, taken);
    EXPECT_EQ(Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-1").status, 200);
    serv_->Stop(std::chrono::seconds(15));
    serv_.reset();
    sim_.Stop();
    std::filesystem::remove(log_file());
  }
}

}  // namespace
}  // namespace yv::testing
