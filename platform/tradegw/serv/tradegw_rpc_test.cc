// The trade gateway's four services on the RPC door over gRPC, callers verified by the platform stand-in's
// token service (demo-token-1 is user u1): the door's refusal of a call without a user, how the services'
// errors become the call's status (a refused request InvalidArgument, every other error the plain Unknown),
// and what a channel is given of the call.
#include "platform/tradegw/serv/tradegw_rpc.h"

#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "algo.service.grpc.pb.h"
#include "platform/tradegw/serv/trade_gw_test_support.h"
#include "sim/platform/serving_harness.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::tradegw {
namespace {

using yv::testing::ServingHarness;

// The token of user u1, who holds a1 but not b1.
constexpr const char* kU1 = ServingHarness::kUser1Token;

// Runs a gateway and an RPC server in one process and calls it through real gRPC stubs, so each
// test sees the status a client would see. Every test gets a fresh fixture, so a channel script or
// recorded call of one test does not carry over to another.
class TradeGwRpcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gw_.Start();
    // One account for each of two users: a1 is used by the calls of u1, b1 stands for an account
    // that exists but belongs to someone else.
    ASSERT_EQ(gw_.AddAccount("u1", "a1"), "a1");
    ASSERT_EQ(gw_.AddAccount("u2", "b1"), "b1");
    yv::testing::ServingOptions options;
    // The services are registered inside the start callback because registration must be finished
    // before the server serves. The chain stops at the first failure, and that error is what the
    // callback returns.
    Status started = serving_.Start(
        [this](rpc::RpcDoor& door) {
          TradeGwServer& server = gw_.server();
          rpc::RpcStatus s = RegisterTradeService(door, server.trade());
          if (s.ok()) s = RegisterAlgoService(door, server.algo());
          if (s.ok()) s = RegisterAccountChannelService(door, server.account_channels());
          if (s.ok()) s = RegisterTradegwService(door, server.connections());
          return s;
        },
        std::move(options));
    ASSERT_TRUE(started.ok()) << started.message();
    trade_ = ::trade::api::TradeService::NewStub(serving_.channel());
    algo_ = ::trade::api::AlgoService::NewStub(serving_.channel());
    gateway_ = ::tradegw::api::TradegwService::NewStub(serving_.channel());
  }

  // Stops the server while the gateway and its services are still alive, since the door holds
  // references to them.
  void TearDown() override { serving_.Stop(); }

  // Builds `count` identical orders for a1. Orders(1) is an ordinary placement, Orders(1001) is
  // one more than a call may carry. The cancel case uses it too, as cancels take the same message
  // type.
  static core::api::Orders Orders(int count) {
    core::api::Orders req;
    for (int i = 0; i < count; ++i) {
      core::api::Order* o = req.add_data();
      o->set_account_id("a1");
      o->set_symbol("DCE.m2409");
      o->set_side(1);
      o->set_position_effect(1);
      o->set_order_type(1);
      o->set_order_style(1);
      o->set_price(100);
      o->set_volume(1);
    }
    return req;
  }

  // The scripted channel behind an account: tests set its answers and read the calls it received.
  std::shared_ptr<testing::ScriptedChannel> Channel(const std::string& id) { return gw_.channels().For(id); }

  testing::GatewayHarness gw_;
  ServingHarness serving_;  // after the gateway: stopped before its services go
  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
  std::unique_ptr<::trade::api::AlgoService::Stub> algo_;
  std::unique_ptr<::tradegw::api::TradegwService::Stub> gateway_;
};

// Runs a table of failing calls and compares code and text of each status. The cases show three
// outcomes: no user gives Unauthenticated, a refused request gives InvalidArgument, and other
// service errors give Unknown with the service's text kept.
TEST_F(TradeGwRpcTest, ErrorsBecomeTheCallsStatus) {
  struct Case {
    std::string label;
    // Deferred, so that a case's preparation, such as the login script of the last one, happens
    // only when the loop reaches it.
    std::function<grpc::Status()> call;
    grpc::StatusCode code;
    std::string message;  // empty: not compared
  };
  const Case cases[] = {
      {.label = "placement without a user",
       .call =
           [&] {
             // The temporary returned by As lives until the end of the full expression, so the
             // context outlasts the blocking call. Each call makes a new one, because a gRPC
             // client context must not be reused.
             core::api::Orders answer;
             return trade_->PlaceOrders(ServingHarness::As("").get(), Orders(1), &answer);
           },
       .code = grpc::StatusCode::UNAUTHENTICATED},
      {.label = "the account list without a user",
       .call =
           [&] {
             core::api::AccountConnections answer;
             return gateway_->GetAccountConnections(ServingHarness::As("").get(), {}, &answer);
           },
       .code = grpc::StatusCode::UNAUTHENTICATED},
      {.label = "too many orders",
       .call =
           [&] {
             core::api::Orders answer;
             return trade_->PlaceOrders(ServingHarness::As(kU1).get(), Orders(1001), &answer);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "too many orders in one call: 1001 (at most 1000)"},
      {.label = "too many cancels",
       .call =
           [&] {
             google::protobuf::Empty answer;
             return trade_->CancelOrders(ServingHarness::As(kU1).get(), Orders(1001), &answer);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "too many orders in one call: 1001 (at most 1000)"},
      {.label = "too many algorithmic orders",
       .call =
           [&] {
             core::api::AlgoOrders req;
             // Only the account id is filled in: the count alone has to bring the refusal, with
             // the same text as for plain orders.
             for (int i = 0; i < 1001; ++i) req.add_data()->set_account_id("a1");
             core::api::AlgoOrders answer;
             return algo_->PlaceAlgoOrders(ServingHarness::As(kU1).get(), req, &answer);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "too many orders in one call: 1001 (at most 1000)"},
      {.label = "a query key that cannot be honoured",
       .call =
           [&] {
             trade::api::GetOrdersReq req;
             req.set_account_id("a1");
             req.mutable_filter()->set_sort("created_at");
             core::api::Orders answer;
             return trade_->GetOrders(ServingHarness::As(kU1).get(), req, &answer);
           },
       .code = grpc::StatusCode::INVALID_ARGUMENT,
       .message = "filter.sort is not supported by this query"},
      // An invalid argument of a store or an id check is not a refusal of the request's shape.
      {.label = "an account id that could break out of a topic level",
       .call =
           [&] {
             core::api::AccountConnection req;
             req.mutable_account()->set_account_id("a/b");
             core::api::AccountConnection answer;
             return gateway_->AddAccountConnection(ServingHarness::As(kU1).get(), req, &answer);
           },
       .code = grpc::StatusCode::UNKNOWN,
       .message = "account_id must not contain \"/\", \"+\", \"#\", NUL or \"..\""},
      {.label = "another user's account",
       .call =
           [&] {
             ::tradegw::api::SetAccountCredentialReq req;
             // b1 exists but belongs to u2. The answer speaks of an account that does not exist,
             // so u1 cannot tell the two situations apart.
             req.set_account_id("b1");
             req.set_password("x");
             google::protobuf::Empty answer;
             return gateway_->SetAccountCredential(ServingHarness::As(kU1).get(), req, &answer);
           },
       .code = grpc::StatusCode::UNKNOWN,
       .message = "Account not exist."},
      {.label = "a channel that fails the login",
       .call =
           [&] {
             testing::ChannelScript script;
             // Makes the login call itself fail, unlike a login that is answered with a status.
             // The channel's text must reach the client unchanged.
             script.login_call_error = "front unreachable";
             Channel("a1")->SetScript(script);
             trade::api::LoginReq req;
             req.set_account_id("a1");
             req.set_password("pw");
             trade::api::LoginRsp answer;
             return trade_->Login(ServingHarness::As(kU1).get(), req, &answer);
           },
       .code = grpc::StatusCode::UNKNOWN,
       .message = "front unreachable"},
  };
  for (const Case& c : cases) {
    // The label is printed with each mismatch, as every case fails at the same place in the code.
    // EXPECT lets the remaining cases run after one has failed.
    const grpc::Status status = c.call();
    EXPECT_EQ(status.error_code(), c.code) << c.label << ": " << status.error_message();
    if (!c.message.empty()) EXPECT_EQ(status.error_message(), c.message) << c.label;
  }
  // Nothing of the refused calls reached the channel.
  EXPECT_EQ(Channel("a1")->CallCount("PlaceOrders"), 0u);
  EXPECT_EQ(Channel("a1")->CallCount("CancelOrders"), 0u);
}

// The channel is given the caller's token with each call it is reached by; a query reaches no channel.
TEST_F(TradeGwRpcTest, ChannelsAreGivenTheCallersToken) {
  // The login comes first, and state 3 (logged in) confirms it before orders are sent.
  trade::api::LoginReq login;
  login.set_account_id("a1");
  login.set_password("pw");
  trade::api::LoginRsp logged_in;
  grpc::Status s = trade_->Login(ServingHarness::As(kU1).get(), login, &logged_in);
  ASSERT_TRUE(s.ok()) << s.error_message();
  EXPECT_EQ(logged_in.status().status().state(), 3);
  // Lets the work started by the login finish before the record is cleared. Otherwise a late call
  // could land after ClearCalls and spoil the exact list compared at the end; the login itself is
  // dropped from the record here too.
  gw_.server().WaitForBackgroundTasks();
  Channel("a1")->ClearCalls();

  core::api::Orders placed;
  s = trade_->PlaceOrders(ServingHarness::As(kU1).get(), Orders(1), &placed);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(placed.data_size(), 1);
  core::api::Orders cancel;
  cancel.add_data()->set_account_id("a1");
  // The cancel names the order by the id the gateway gave in its answer to the placement, which is
  // why the answer's size is asserted first.
  cancel.mutable_data(0)->set_cl_ord_id(placed.data(0).cl_ord_id());
  google::protobuf::Empty none;
  s = trade_->CancelOrders(ServingHarness::As(kU1).get(), cancel, &none);
  ASSERT_TRUE(s.ok()) << s.error_message();
  trade::api::GetCashReq cash;
  cash.set_account_id("a1");
  core::api::Cashes cashes;
  ASSERT_TRUE(trade_->GetCash(ServingHarness::As(kU1).get(), cash, &cashes).ok());
  trade::api::LogoutReq logout;
  logout.set_account_id("a1");
  trade::api::LogoutRsp logged_out;
  ASSERT_TRUE(trade_->Logout(ServingHarness::As(kU1).get(), logout, &logged_out).ok());

  // The cancel may still be on its way to the channel when CancelOrders has answered. Commands of
  // an account are handed over in the order given, so once the cancel is recorded the placement is
  // as well.
  ASSERT_TRUE(Channel("a1")->WaitForCalls("CancelOrders", 1));
  std::vector<std::string> kinds;
  for (const testing::ChannelCall& call : Channel("a1")->Calls()) {
    kinds.push_back(call.kind);
    EXPECT_EQ(call.token, kU1) << call.kind;
  }
  // Sorted because the logout and the handed-over commands may be recorded in differing order. The
  // comparison is exact, so a GetCash entry or a repeated call would fail it.
  std::sort(kinds.begin(), kinds.end());
  EXPECT_EQ(kinds, (std::vector<std::string>{"CancelOrders", "Logout", "PlaceOrders"}));
}

}  // namespace
}  // namespace yv::tradegw
