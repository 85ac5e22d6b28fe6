/*
 * Runs ParseFrontAddress over a table of accepted and refused addresses, with the port tried on
 * both sides of its limits: 1 and 65535 pass, 0 and 65536 do not.
 */
#include "sim/ctp/front_address.h"

#include <gtest/gtest.h>

namespace yv::ctp {
namespace {

TEST(FrontAddressTest, Parses) {
  // Rows with ok false carry an empty host and port 0, which are not compared.
  const struct {
    const char* text;
    bool ok;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"tcp://127.0.0.1:41205", true, "127.0.0.1", 41205},
      {"TCP://localhost:1", true, "localhost", 1},
      {"Tcp://broker.example:65535/", true, "broker.example", 65535},
      {"tcp://[::1]:9000", true, "::1", 9000},
      {"udp://127.0.0.1:1", false, "", 0},
      {"127.0.0.1:1", false, "", 0},
      {"tcp://127.0.0.1", false, "", 0},
      {"tcp://:80", false, "", 0},
      {"tcp://h:0", false, "", 0},
      {"tcp://h:65536", false, "", 0},
      {"tcp://h:12a", false, "", 0},
      {"tcp://::1:80", false, "", 0},
  };
  for (const auto& c : cases) {
    std::optional<FrontAddress> a = ParseFrontAddress(c.text);
    // Ends the test on a mismatch, before an empty optional could be dereferenced below.
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(a->host, c.host) << c.text;
    EXPECT_EQ(a->port, c.port) << c.text;
  }
}

}  // namespace
}  // namespace yv::ctp
