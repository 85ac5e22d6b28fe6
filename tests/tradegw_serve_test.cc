// The trade gateway in `yvterm-serv serve` as users meet it: the program and yvplat-sim as separate
// processes, channel descriptions from a "./channels" folder, two users managing their account connections
// over gRPC and REST, events to an MQTT subscriber of the owner, and a restart that reloads the accounts with
// their owners.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "sim/platform/sim_process.h"
#include "tests/serve_fixture.h"
#include "channel.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kToken2[] = "demo-token-2";  // user u2

class TradeGwServeTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    fs::create_directories(dir_ / "channels");
    std::ofstream(dir_ / "channels" / "sim.toml") << "ChannelId = \"ctp-sim\"\nTitle = \"CTP\"\nMode = 1\nConnType = 2\n";
    std::ofstream(dir_ / "channels" / "broken.toml") << "ChannelId = 5\n";
    ASSERT_TRUE(sim_.Start().ok());
    WriteConfig(sim_.host(), sim_.port(), "[Internal]\nChannelSrc = 2\n");
  }

  std::unique_ptr<::tradegw::api::TradegwService::Stub> Gateway() {
    return ::tradegw::api::TradegwService::NewStub(Channel());
  }

  core::api::AccountConnections List(const std::string& token) {
    grpc::ClientContext context;
    Authorize(context, token);
    core::api::AccountConnections answer;
    EXPECT_TRUE(Gateway()->GetAccountConnections(&context, {}, &answer).ok());
    return answer;
  }

  int32_t StatusOf(const std::string& token, const std::string& account_id) {
    grpc::ClientContext context;
    Authorize(context, token);
    ::tradegw::api::GetAccountStatusesReq req;
    req.add_account_ids(account_id);
    core::api::AccountStatuses answer;
    EXPECT_TRUE(Gateway()->GetAccountStatuses(&context, req, &answer).ok());
    return answer.data_size() == 1 ? answer.data(0).status().state() : -1;
  }

  // mosquitto_sub of u1 with `args`, its debug lines on (line-buffered, so each arrives as it is written),
  // returned once its SUBACK has arrived: all of its filters are then in place. Null on failure.
  std::unique_ptr<ChildProcess> Subscribed(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {
        "stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u",
        "u1",     "-P",  kToken1,         "-d"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string error;
    auto sub = ChildProcess::Start(argv, {}, &error);
    if (!sub) {
      ADD_FAILURE() << "mosquitto_sub: " << error;
      return nullptr;
    }
    while (std::optional<std::string> line = sub->ReadLine(60s)) {
      if (line->find("received SUBACK") != std::string::npos) return sub;
    }
    ADD_FAILURE() << "mosquitto_sub got no SUBACK";
    return nullptr;
  }
};

// The bytes that lower-case hex digits (mosquitto_sub's %x) spell.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

TEST_F(TradeGwServeTest, UsersManageTheirOwnAccountsAcrossARestart) {
  StartServ();
  ASSERT_TRUE(WaitServing());

  // u1 adds over gRPC, u2 over REST.
  {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::AccountConnection add;
    add.mutable_account()->set_account_id("a1");
    add.set_channel_id("ctp-sim");
    core::api::AccountConnection added;
    const grpc::Status s = Gateway()->AddAccountConnection(&context, add, &added);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(added.account().account_name(), "a1");
  }
  const HttpAnswer rest_add = Curl("POST", RestUrl("/v3/account-connections"), kToken2,
                                   R"({"account":{"account_id":"b1"},"channel_id":"ctp-sim"})");
  ASSERT_EQ(rest_add.status, 200) << rest_add.body;
  // The same id again, by the other user: the store's key error, the owner unchanged.
  EXPECT_EQ(Curl("POST", RestUrl("/v3/account-connections"), kToken1, R"({"account":{"account_id":"b1"}})").status,
            500);

  // Each sees only their own.
  auto own = List(kToken1);
  ASSERT_EQ(own.data_size(), 1);
  EXPECT_EQ(own.data(0).account().account_id(), "a1");
  const HttpAnswer rest_list = Curl("GET", RestUrl("/v3/account-connections"), kToken2);
  ASSERT_EQ(rest_list.status, 200);
  auto listed = nlohmann::json::parse(rest_list.body);
  ASSERT_EQ(listed["data"].size(), 1u);
  EXPECT_EQ(listed["data"][0]["account"]["account_id"], "b1");

  // Statuses; another user's id answers as unknown, over REST too.
  EXPECT_EQ(StatusOf(kToken1, "a1"), 5);
  const HttpAnswer foreign = Curl("GET", RestUrl("/v3/account-statuses?account_ids=a1"), kToken2);
  ASSERT_EQ(foreign.status, 200);
  EXPECT_EQ(nlohmann::json::parse(foreign.body)["data"][0]["status"]["state"], 5);
  const HttpAnswer foreign_credential = Curl("PATCH", RestUrl("/v3/account-connections/a1/credential"), kToken2,
                                             R"({"password":"x"})");
  EXPECT_EQ(foreign_credential.status, 500);
  EXPECT_NE(foreign_credential.body.find("Account not exist."), std::string::npos) << foreign_credential.body;

  // A change by the owner sticks; the other user's change of it does nothing.
  ASSERT_EQ(Curl("PUT", RestUrl("/v3/account-connections/a1"), kToken1, R"({"account":{"title":"mine"}})").status, 200);
  ASSERT_EQ(Curl("PUT", RestUrl("/v3/account-connections/a1"), kToken2, R"({"account":{"title":"theirs"}})").status,
            200);
  EXPECT_EQ(List(kToken1).data(0).account().title(), "mine");
  // Deleting another user's account deletes nothing.
  ASSERT_EQ(Curl("DELETE", RestUrl("/v3/account-connections?account_ids=a1"), kToken2).status, 200);
  EXPECT_EQ(List(kToken1).data_size(), 1);

  // The channel list comes from the folder; the broken file is skipped.
  {
    auto channels = ::trade::api::AccountChannelService::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::AccountChannels answer;
    ASSERT_TRUE(channels->GetAccountChannels(&context, {}, &answer).ok());
    ASSERT_EQ(answer.data_size(), 1);
    EXPECT_EQ(answer.data(0).channel_id(), "ctp-sim");
  }

  // The owner's subscriber gets the cash event, protobuf first, then JSON. The subscriber is in place (its
  // SUBACK has arrived) before the change: the broker takes a SUBSCRIBE's filters one by one, so an event
  // published meanwhile may find only the first. Other cash events of the account (the performance updater's)
  // may come too: the change's own are told by their cum_inout.
  {
    auto sub = Subscribed({"-i", "tgwtopics", "-t", "pb/users/u1/accounts/a1/cash", "-t",
                           "json/users/u1/accounts/a1/cash", "-F", "%t %x", "-W", "60"});
    ASSERT_NE(sub, nullptr);
    ASSERT_EQ(
        Curl("PATCH", RestUrl("/v3/account-connections/a1/cash/cum-inout"), kToken1, R"({"cum_inout":10000})").status,
        200);
    std::vector<std::string> ours;  // the topics of the change's events, in arrival order
    std::string seen;
    while (ours.size() < 2) {
      const std::optional<std::string> line = sub->ReadLine(60s);
      ASSERT_TRUE(line) << "the change's events did not both arrive:\n" << seen;
      seen += *line + "\n";
      const size_t space = line->find(' ');  // message lines are "topic hex", debug lines carry no topic
      const std::string topic = line->substr(0, space);
      if (topic == "pb/users/u1/accounts/a1/cash") {
        core::api::Cash cash;
        ASSERT_TRUE(cash.ParseFromString(FromHex(line->substr(space + 1)))) << *line;
        if (cash.cum_inout() == 10000) ours.push_back(topic);
      } else if (topic == "json/users/u1/accounts/a1/cash") {
        const std::string payload = FromHex(line->substr(space + 1));
        const nlohmann::json cash = nlohmann::json::parse(payload, nullptr, false);
        ASSERT_TRUE(cash.is_object()) << payload;
        if (cash.value("cumInout", 0.0) == 10000) ours.push_back(topic);
      }
    }
    EXPECT_EQ(ours[0], "pb/users/u1/accounts/a1/cash") << seen;
    EXPECT_EQ(ours[1], "json/users/u1/accounts/a1/cash") << seen;
  }

  // A restart reloads the accounts with their owners.
  serv_->Signal(SIGTERM);
  ASSERT_EQ(serv_->Wait(30s), 0);
  StartServ();
  ASSERT_TRUE(WaitServing());
  own = List(kToken1);
  ASSERT_EQ(own.data_size(), 1);
  EXPECT_EQ(own.data(0).account().title(), "mine");
  EXPECT_EQ(List(kToken2).data_size(), 1);
  {
    grpc::ClientContext context;
    Authorize(context, kToken2);
    trade::api::GetCashReq cash;
    cash.set_account_id("a1");
    core::api::Cashes answer;
    ASSERT_TRUE(::trade::api::TradeService::NewStub(Channel())->GetCash(&context, cash, &answer).ok());
    EXPECT_EQ(answer.data_size(), 0);
  }
  ASSERT_EQ(Curl("DELETE", RestUrl("/v3/account-connections?account_ids=a1"), kToken1).status, 200);
  EXPECT_EQ(List(kToken1).data_size(), 0);
  EXPECT_EQ(List(kToken2).data_size(), 1);
}

}  // namespace
}  // namespace yv::testing
