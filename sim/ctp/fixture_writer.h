// The simulated front's fixture written back as the TOML text that ctp-sim-front reads (front_fixture.h), so
// that tests and benchmarks build their broker as a value instead of repeating its text.
//
// Plain functions of their arguments; thread-safe.
#ifndef YV_SIM_CTP_FIXTURE_WRITER_H_
#define YV_SIM_CTP_FIXTURE_WRITER_H_

#include <optional>
#include <string>

#include "sim/ctp/front_fixture.h"

namespace yv::ctp {

// The TOML text of `fixture`: every setting, instrument, account and position, so that ParseFixture of the
// text gives `fixture` back (a price band of 0 is written as 0, which the front reads as its default band).
std::string FixtureToml(const FrontFixture& fixture);

// The broker of the tests and benchmarks that follow an order from the server to the front and back: front
// `front_id` on trading day 20261215 with heartbeats every 200 ms, one instrument, SHFE rb2705 at 3180 (tick 1,
// multiplier 10, margin 10 %, any volume at every price, so a buy at or above 3180 fills at once and one below
// rests), and no account yet. `first_session_id` empty: the front draws it.
FrontFixture RoadFront(int front_id, std::optional<int> first_session_id = std::nullopt);

// An account of broker "9999" that must pass terminal authentication before its login, with the codes a
// connection's "auth_code" and "app_id" properties give in those tests: "0000000000000000" and "yvterm_1".
AccountSpec AuthenticatingAccount(const std::string& user_id, const std::string& password, double balance);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FIXTURE_WRITER_H_
