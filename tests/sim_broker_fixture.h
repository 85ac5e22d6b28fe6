// SimBrokerFixture: ServeFixture with ctp-sim-front as the broker and kestrion-se-sim as the adapter of the
// mode-1 channel "kes", which the server starts for each login with its data under the server's HOME; and the
// steps of a user of it: add an account on a broker user, log it in, a trade service client of its own.
#ifndef YV_TESTS_SIM_BROKER_FIXTURE_H_
#define YV_TESTS_SIM_BROKER_FIXTURE_H_

#include <memory>
#include <string>

#include "sim/ctp/front_process.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"

namespace yv::testing {

class SimBrokerFixture : public ServeFixture {
 protected:
  void TearDown() override;

  // ctp-sim-front on `front_toml`, the channel, then the server (its performance pass at an hour it never
  // runs, so every event comes from the step that raised it). A step that fails fails the test.
  void StartWithBroker(const std::string& front_toml);
  // Adds `account` on the broker's user `broker_user` (broker 9999) for the token's user.
  void AddAccount(const std::string& token, const std::string& account, const std::string& broker_user);
  // Logs `account` in with `password` until its channel is connected (state 3).
  void LoginAccount(const std::string& token, const std::string& account, const std::string& password);
  // A trade service client on a connection of its own, as a separate program has.
  std::unique_ptr<::trade::api::TradeService::Stub> OwnTradeClient() const;

  std::unique_ptr<ctp::FrontProcess> front_;
};

}  // namespace yv::testing

#endif  // YV_TESTS_SIM_BROKER_FIXTURE_H_
