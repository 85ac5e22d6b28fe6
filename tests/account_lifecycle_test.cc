// An account's life never strands an order, as a user meets it: `yvterm-serv serve` with yvplat-sim, ctp-sim-front
// as the broker and kestrion-se-sim as the adapter of mode-1 accounts.
//
//  - a delete while orders rest at the broker is refused (gRPC FAILED_PRECONDITION, REST 400, naming the account
//    and the number of working orders), logged in and logged out, and every order stays listed and cancellable
//    by the id its answer carried; once they are canceled the delete goes through and the id, added again,
//    starts empty;
//  - deletes racing a burst of orders from four clients are refused, and afterwards every acknowledged order is
//    listed and reaches a final status by cancel-all;
//  - three close-alls at once on 6-lot longs, one held from earlier days and one half today's on SHFE, send 6
//    lots of closes in all for each, split by today's and earlier parts.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/testing/wait_until.h"
#include "sim/ctp/fixture_writer.h"
#include "tests/sim_broker_fixture.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "demo-token-1";  // user u1 of the platform's fixture
constexpr char kPassword[] = "pw-life";

// The broker: rb2705 and rb2706 at 3180 (a buy at 3000 rests); b1 holds nothing, b2 a long of 6 on each, on
// rb2706 half of it opened today.
std::string FrontToml() {
  ctp::FrontFixture front = ctp::RoadFront(8);
  ctp::InstrumentSpec second = front.instruments.front();
  second.instrument_id = "rb2706";
  front.instruments.push_back(second);
  front.accounts.push_back({.broker_id = "9999", .user_id = "b1", .password = kPassword, .balance = 1e8});
  front.accounts.push_back(
      {.broker_id = "9999",
       .user_id = "b2",
       .password = kPassword,
       .balance = 1e8,
       .positions = {{.instrument_id = "rb2705", .direction = '2', .yesterday = 6, .price = 3100},
                     {.instrument_id = "rb2706", .direction = '2', .yesterday = 3, .today = 3, .price = 3100}}});
  return ctp::FixtureToml(front);
}

class AccountLifecycleTest : public SimBrokerFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartWithBroker(FrontToml()));
    trade_ = ::trade::api::TradeService::NewStub(Channel());
    gateway_ = ::tradegw::api::TradegwService::NewStub(Channel());
  }

  void Add(const std::string& account, const std::string& broker_user) { AddAccount(kToken, account, broker_user); }
  void Login(const std::string& account) { LoginAccount(kToken, account, kPassword); }

  void Logout(const std::string& account) { LogoutAccount(kToken, account); }

  grpc::Status Delete(const std::string& account) {
    grpc::ClientContext context;
    Authorize(context, kToken);
    ::tradegw::api::DelAccountConnectionsReq req;
    req.add_account_ids(account);
    google::protobuf::Empty empty;
    return gateway_->DelAccountConnections(&context, req, &empty);
  }

  bool Listed(const std::string& account) {
    grpc::ClientContext context;
    Authorize(context, kToken);
    ::tradegw::api::GetAccountConnectionsReq req;
    core::api::AccountConnections rsp;
    EXPECT_TRUE(gateway_->GetAccountConnections(&context, req, &rsp).ok());
    return std::any_of(rsp.data().begin(), rsp.data().end(),
                       [&](const auto& c) { return c.account().account_id() == account; });
  }

  // One resting one-lot buy of rb2705; its id when answered pending-new.
  static std::optional<std::string> PlaceResting(::trade::api::TradeService::Stub& stub, const std::string& account) {
    core::api::Orders req;
    core::api::Order* o = req.add_data();
    o->set_account_id(account);
    o->set_symbol("SHFE.rb2705");
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_order_style(1);
    o->set_order_duration(3);
    o->set_price(3000);
    o->set_volume(1);
    grpc::ClientContext context;
    Authorize(context, kToken);
    core::api::Orders answer;
    if (!stub.PlaceOrders(&context, req, &answer).ok() || answer.data_size() != 1) return std::nullopt;
    if (answer.data(0).status() != core::api::OrderStatus_PendingNew) return std::nullopt;
    return answer.data(0).cl_ord_id();
  }

  // The status of each listed order of the account, by cl_ord_id.
  std::map<std::string, int32_t> Statuses(const std::string& account) {
    std::map<std::string, int32_t> out;
    for (const auto& o : DayOrders(kToken, account)) out[o.cl_ord_id()] = o.status();
    return out;
  }

  // True once every id is listed with `status`.
  bool AllAt(const std::string& account, const std::vector<std::string>& ids, int32_t status) {
    const auto statuses = Statuses(account);
    return std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      auto it = statuses.find(id);
      return it != statuses.end() && it->second == status;
    });
  }

  void CancelByIds(const std::string& account, const std::vector<std::string>& ids) {
    core::api::Orders req;
    for (const std::string& id : ids) {
      core::api::Order* o = req.add_data();
      o->set_account_id(account);
      o->set_cl_ord_id(id);
    }
    grpc::ClientContext context;
    Authorize(context, kToken);
    google::protobuf::Empty empty;
    const grpc::Status s = trade_->CancelOrders(&context, req, &empty);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
  std::unique_ptr<::tradegw::api::TradegwService::Stub> gateway_;
};

TEST_F(AccountLifecycleTest, ADeleteWaitsUntilEveryOrderIsFinal) {
  ASSERT_NO_FATAL_FAILURE(Add("d1", "b1"));
  ASSERT_NO_FATAL_FAILURE(Login("d1"));
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    std::optional<std::string> id = PlaceResting(*trade_, "d1");
    ASSERT_TRUE(id);
    ids.push_back(*id);
  }
  ASSERT_TRUE(WaitUntil([&] { return AllAt("d1", ids, core::api::OrderStatus_New); }));
  const std::string refusal =
      "账户 d1 有 3 笔未完成的委托，请先撤单再删除账户 (account d1 has 3 working orders: cancel them first)";

  const struct {
    const char* name;
    bool logged_in;
  } cases[] = {{"logged in", true}, {"logged out", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.logged_in) ASSERT_NO_FATAL_FAILURE(Logout("d1"));
    const grpc::Status refused = Delete("d1");
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::FAILED_PRECONDITION);
    EXPECT_EQ(refused.error_message(), refusal);
    const HttpAnswer rest = Curl("DELETE", RestUrl("/v3/account-connections?account_ids=d1"), kToken);
    EXPECT_EQ(rest.status, 400) << rest.body;
    EXPECT_EQ(nlohmann::json::parse(rest.body, nullptr, false).value("message", ""), refusal) << rest.body;
    // Nothing of it went: the account, its orders.
    EXPECT_TRUE(Listed("d1"));
    EXPECT_TRUE(AllAt("d1", ids, core::api::OrderStatus_New));
  }

  // Logged in again, the orders are cancelled by the ids their answers carried; then the delete goes through.
  ASSERT_NO_FATAL_FAILURE(Login("d1"));
  ASSERT_NO_FATAL_FAILURE(CancelByIds("d1", ids));
  ASSERT_TRUE(WaitUntil([&] { return AllAt("d1", ids, core::api::OrderStatus_Canceled); }));
  const grpc::Status deleted = Delete("d1");
  ASSERT_TRUE(deleted.ok()) << deleted.error_message();
  EXPECT_FALSE(Listed("d1"));
  // Added again under the same id: nothing of the old account is there.
  ASSERT_NO_FATAL_FAILURE(Add("d1", "b1"));
  EXPECT_TRUE(DayOrders(kToken, "d1").empty());
  EXPECT_TRUE(DayTrades(kToken, "d1").empty());
}

TEST_F(AccountLifecycleTest, DeletesRacingABurstStrandNoOrder) {
  ASSERT_NO_FATAL_FAILURE(Add("d1", "b1"));
  ASSERT_NO_FATAL_FAILURE(Login("d1"));
  std::mutex mu;
  std::vector<std::string> acknowledged;  // guarded by mu
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int c = 0; c < 4; ++c) {
    clients.emplace_back([&] {
      auto stub = OwnTradeClient();
      for (int i = 0; i < 25 && !stop; ++i) {
        if (std::optional<std::string> id = PlaceResting(*stub, "d1")) {
          std::lock_guard<std::mutex> lock(mu);
          acknowledged.push_back(*id);
        }
      }
    });
  }
  ASSERT_TRUE(WaitUntil([&] {
    std::lock_guard<std::mutex> lock(mu);
    return acknowledged.size() >= 4;
  }));
  int refused = 0;
  for (int i = 0; i < 10; ++i) {
    const grpc::Status s = Delete("d1");
    EXPECT_EQ(s.error_code(), grpc::StatusCode::FAILED_PRECONDITION) << s.error_message();
    refused += s.error_code() == grpc::StatusCode::FAILED_PRECONDITION;
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& c : clients) c.join();
  EXPECT_EQ(refused, 10);

  // Every acknowledged order is listed, and cancel-all brings each to a final status.
  ASSERT_TRUE(WaitUntil([&] { return AllAt("d1", acknowledged, core::api::OrderStatus_New); }))
      << acknowledged.size() << " acknowledged";
  grpc::ClientContext context;
  Authorize(context, kToken);
  trade::api::CancelAllOrdersReq all;
  all.add_account_ids("d1");
  google::protobuf::Empty empty;
  ASSERT_TRUE(trade_->CancelAllOrders(&context, all, &empty).ok());
  EXPECT_TRUE(WaitUntil([&] { return AllAt("d1", acknowledged, core::api::OrderStatus_Canceled); }));
  const grpc::Status deleted = Delete("d1");
  EXPECT_TRUE(deleted.ok()) << deleted.error_message();
}

TEST_F(AccountLifecycleTest, CloseAllsAtOnceSendAtMostTheHeldVolume) {
  ASSERT_NO_FATAL_FAILURE(Add("c1", "b2"));
  ASSERT_NO_FATAL_FAILURE(Login("c1"));
  ASSERT_TRUE(WaitUntil([&] {
    return HeldVolume(kToken, "c1", "SHFE.rb2705", 1) == 6 && HeldVolume(kToken, "c1", "SHFE.rb2706", 1) == 6;
  }));

  std::mutex mu;
  std::vector<core::api::Order> placed;  // guarded by mu
  std::atomic<int> ready{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < 3; ++c) {
    callers.emplace_back([&] {
      auto stub = OwnTradeClient();
      trade::api::CloseAllPositionsReq req;
      req.add_account_ids("c1");
      ++ready;
      while (ready < 3) std::this_thread::yield();
      grpc::ClientContext context;
      Authorize(context, kToken);
      core::api::Orders answer;
      const grpc::Status s = stub->CloseAllPositions(&context, req, &answer);
      EXPECT_TRUE(s.ok()) << s.error_message();
      std::lock_guard<std::mutex> lock(mu);
      placed.insert(placed.end(), answer.data().begin(), answer.data().end());
    });
  }
  for (auto& c : callers) c.join();

  // By symbol and position effect: what the three calls placed together.
  std::map<std::string, int64_t> volume;
  for (const auto& o : placed) volume[o.symbol() + "/" + std::to_string(o.position_effect())] += o.volume();
  const std::map<std::string, int64_t> expected = {{"SHFE.rb2705/4", 6}, {"SHFE.rb2706/4", 3}, {"SHFE.rb2706/3", 3}};
  EXPECT_EQ(volume, expected);
  // The broker took them all, the positions are flat, and no close was refused.
  EXPECT_TRUE(WaitUntil([&] {
    return HeldVolume(kToken, "c1", "SHFE.rb2705", 1) <= 0 && HeldVolume(kToken, "c1", "SHFE.rb2706", 1) <= 0;
  }));
  std::map<std::string, int64_t> filled;
  for (const auto& o : DayOrders(kToken, "c1")) {
    EXPECT_NE(o.status(), core::api::OrderStatus_Rejected) << o.ord_rej_reason_detail();
    filled[o.symbol() + "/" + std::to_string(o.position_effect())] += o.filled_volume();
  }
  EXPECT_EQ(filled, expected);
  EXPECT_LE(HeldVolume(kToken, "c1", "SHFE.rb2705", 2), 0);
  EXPECT_LE(HeldVolume(kToken, "c1", "SHFE.rb2706", 2), 0);
}

}  // namespace
}  // namespace yv::testing
