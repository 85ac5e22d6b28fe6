// The other two builds, kestrion-se-sim and kestrion, in a smoke run against ctp-sim-front: login to state
// 3, an order filled and reported, positions, logout. kestrion never authenticates, even with codes set.
#include <gtest/gtest.h>

#include "tests/kestrion_suite.h"

namespace yv::testing {
namespace {

struct Edition {
  std::string program;
  std::string user;  // u1 needs terminal authentication, u2 does not
  bool authenticates;
};

class KestrionEditionTest : public KestrionSuite, public ::testing::WithParamInterface<Edition> {
 protected:
  void SetUp() override {
    KestrionSuite::SetUp();
    StartFront();
  }
};

TEST_P(KestrionEditionTest, LogsInTradesAndLogsOut) {
  const Edition& e = GetParam();
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("ed", e.user, KestrionProgram(e.program));
  ASSERT_TRUE(p);
  server_->QueuePlace("ed", OrdersOf({LimitOrder("ed-1", "SHFE.rb2410", 1, 1, 3600, 1)}));
  ASSERT_TRUE(
      WaitOrder("ed", [](auto& o) { return o.cl_ord_id() == "ed-1" && o.status() == core::api::OrderStatus_Filled; }));
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->ExecRpts("ed").size() == 1; }, kWait));
  ASSERT_TRUE(server_->WaitUntil([&] { return !server_->Positions("ed").empty(); }, kWait));
  EXPECT_EQ(server_->Positions("ed")[0].symbol(), "SHFE.rb2410");
  // The login answer carried an auth code and an app id in both runs.
  EXPECT_EQ(front_->Journal("ReqAuthenticate").size(), e.authenticates ? 1u : 0u);
  Result<std::string> stats = front_->Control("stats");
  ASSERT_TRUE(stats.ok());
  EXPECT_NE(stats->find(e.authenticates ? "authentications=1" : "authentications=0"), std::string::npos) << *stats;
  server_->QueueLogout("ed");
  EXPECT_EQ(p->Wait(kWait), 0);
  EXPECT_NE(home_->LogLines("ed").back().find("stop ctp ......"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Builds, KestrionEditionTest,
                         ::testing::Values(Edition{"kestrion-se-sim", "u1", true}, Edition{"kestrion", "u2", false}),
                         [](const auto& info) { return info.param.user == "u1" ? "SeSim" : "Legacy"; });

}  // namespace
}  // namespace yv::testing
