// The end-to-end suites' start of `yvterm-serv serve`: a port that another process took between the fixture's
// draw and the server's start (suites run side by side) costs that start, not the suite. Once the server's log
// says a listener could not bind, the fixture starts it again on fresh ports, whichever listener it was: the
// REST gateway's (the server goes on without it) or the gRPC endpoint's (the server ends).
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "tests/serve_fixture.h"

namespace yv::testing {
namespace {

class ServeFixtureTest : public ServeFixture {};

TEST_F(ServeFixtureTest, APortTakenMeanwhileCostsOneStartOnly) {
  const struct {
    const char* listener;
    int* port;
  } cases[] = {{"the REST gateway's", &rest_port_}, {"the gRPC endpoint's", &rpc_port_}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.listener);
    const int taken = *c.port;
    const HeldPort held(taken);
    ASSERT_TRUE(held.ok()) << "port " << taken;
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
