// Strategy management and runtime configuration in `yvterm-serv serve` as users meet them: the program and
// yvplat-sim as separate processes, on SQLite and on MariaDB, two users over gRPC and REST, the owner's
// strategy topics read by mosquitto_sub (status, stop, account, log, parameter, symbol), nothing for the other
// user, the running strategies stopped with reason 1 when the server shuts down, and the owners kept over a
// restart.
#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/db/db_testing.h"
#include "rtconf.service.grpc.pb.h"
#include "strategy.service.grpc.pb.h"
#include "tests/backend_serve_fixture.h"

namespace yv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kToken2[] = "demo-token-2";  // user u2

// One line of `mosquitto_sub -v`: the topic and the payload.
struct Message {
  std::string topic;
  json payload;
};

class StrategyServeTest : public BackendServeFixture {
 protected:
  std::unique_ptr<grpc::ClientContext> As(const std::string& token) {
    auto context = std::make_unique<grpc::ClientContext>();
    Authorize(*context, token);
    return context;
  }

  // A subscriber of the user's JSON strategy events.
  std::unique_ptr<ChildProcess> Subscribe(const std::string& user, const std::string& token, const std::string& id) {
    return ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", user, "-P",
                                token, "-i", "strat" + user, "-t", "json/users/" + user + "/strategies/#", "-v", "-W",
                                "120"});
  }

  // Reads the subscriber's messages until `done` holds for one or `wait` passed; every message read.
  static std::vector<Message> ReadUntil(ChildProcess& sub, const std::function<bool(const Message&)>& done,
                                        std::chrono::milliseconds wait = 30s) {
    std::vector<Message> seen;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = sub.ReadLine(500ms);
      if (!line) continue;
      const size_t space = line->find(' ');
      Message m{line->substr(0, space), json::parse(line->substr(space + 1), nullptr, false)};
      seen.push_back(m);
      if (done(m)) break;
    }
    return seen;
  }
};

TEST_P(StrategyServeTest, OwnersGetTheirEventsOverGrpcRestAndMqtt) {
  // u1 adds over REST, u2 over gRPC.
  HttpAnswer added = Curl("POST", RestUrl("/v3/strategies"), kToken1, R"({"strategy_id":"s-1","name":"u1's"})");
  ASSERT_EQ(added.status, 200) << added.body;
  auto strategies = ::strategy::api::StrategyService::NewStub(Channel());
  auto rtconf = ::rtconf::api::RuntimeConfigService::NewStub(Channel());
  ::strategy::api::Strategy s2;
  s2.set_strategy_id("s-2");
  ASSERT_TRUE(strategies->AddStrategy(As(kToken2).get(), s2, &s2).ok());
  EXPECT_EQ(Curl("POST", RestUrl("/v3/strategies"), kToken2, R"({"strategy_id":"s-1"})").status, 500)
      << "u2 cannot take u1's id";

  auto u1 = Subscribe("u1", kToken1, "s-1");
  auto u2 = Subscribe("u2", kToken2, "s-2");
  ASSERT_NE(u1, nullptr);
  ASSERT_NE(u2, nullptr);
  // Log lines until u1's subscription is in place (each one is announced).
  bool live = false;
  for (int i = 0; i < 100 && !live; ++i) {
    ASSERT_EQ(
        Curl("POST", RestUrl("/v3/strategy-logs"), kToken1, R"({"data":[{"owner_id":"s-1","msg":"warm"}]})").status,
        200);
    live = !ReadUntil(
                *u1, [](const Message&) { return true; }, 300ms)
                .empty();
  }
  ASSERT_TRUE(live) << LogText();

  // What u2 tries against s-1 reaches nobody.
  const std::vector<std::pair<std::string, std::string>> foreign = {
      {"/v3/strategy-logs", R"({"data":[{"owner_id":"s-1","msg":"forged"}]})"},
      {"/v3/strategy-statuses", R"({"data":[{"strategy_id":"s-1","status":{"state":6}}]})"},
      {"/v3/strategy-commands/s-1/stop", R"({"reason":9})"},
      {"/v3/rtconf/owners/s-1/symbols", R"({"symbols":["SHSE.600000"]})"},
  };
  for (const auto& [path, body] : foreign) EXPECT_EQ(Curl("POST", RestUrl(path), kToken2, body).status, 200) << path;
  EXPECT_EQ(Curl("PUT", RestUrl("/v3/strategies/s-1/accounts"), kToken2, R"({"account_ids":["x"]})").status, 200);
  EXPECT_EQ(Curl("PUT", RestUrl("/v3/rtconf/owners/s-1/parameters"), kToken2, R"({"parameters":[{"key":"k"}]})").status,
            200);

  // u1's own changes, each on its topic.
  ASSERT_EQ(Curl("PUT", RestUrl("/v3/strategies/s-1/accounts"), kToken1, R"({"account_ids":["acc-1"]})").status, 200);
  ::rtconf::api::Parameters params;
  params.set_owner_id("s-1");
  params.add_parameters()->set_key("fast");
  params.mutable_parameters(0)->set_value(5);
  google::protobuf::Empty empty;
  ASSERT_TRUE(rtconf->AddParameters(As(kToken1).get(), params, &empty).ok());
  ASSERT_EQ(Curl("POST", RestUrl("/v3/rtconf/owners/s-1/symbols"), kToken1, R"({"symbols":["SHFE.cu2606"]})").status,
            200);
  ::strategy::api::StrategyStatuses running;
  running.add_data()->set_strategy_id("s-1");
  running.mutable_data(0)->mutable_status()->set_state(2);
  ASSERT_TRUE(strategies->SetStrategyStatuses(As(kToken1).get(), running, &empty).ok());
  ASSERT_EQ(Curl("POST", RestUrl("/v3/strategy-commands/s-1/stop"), kToken1, R"({"reason":7})").status, 200);
  running.mutable_data(0)->mutable_status()->set_state(3);
  ASSERT_TRUE(strategies->SetStrategyStatuses(As(kToken1).get(), running, &empty).ok());
  // A heartbeat (the same state, another error) over REST announces nothing.
  ASSERT_EQ(Curl("POST", RestUrl("/v3/strategy-statuses"), kToken1,
                 R"({"data":[{"strategy_id":"s-1","status":{"state":3,"error":{"info":"beat"}}}]})")
                .status,
            200);

  // Different kinds may arrive in any order; within one kind the order holds.
  std::map<std::string, int> kinds;
  std::vector<int> states;
  const std::vector<Message> seen = ReadUntil(*u1, [&](const Message& m) {
    const std::string kind = m.topic.substr(m.topic.rfind('/') + 1);
    if (kind == "log" && m.payload.value("msg", "") == "warm") return false;
    ++kinds[kind];
    if (kind == "status") states.push_back(m.payload["status"].value("state", 0));
    return kinds["account"] + kinds["parameter"] + kinds["symbol"] + kinds["status"] + kinds["stop"] >= 7;
  });
  for (const Message& m : seen) {
    EXPECT_TRUE(m.topic.starts_with("json/users/u1/strategies/s-1/")) << m.topic;
    const std::string kind = m.topic.substr(m.topic.rfind('/') + 1);
    if (kind == "account") {
      EXPECT_EQ(m.payload["accountIds"], json({"acc-1"})) << m.payload;
    }
    if (kind == "parameter") {
      EXPECT_EQ(m.payload["parameters"][0]["key"], "fast") << m.payload;
    }
    if (kind == "symbol") {
      EXPECT_EQ(m.payload["symbols"], json({"SHFE.cu2606"})) << m.payload;
    }
    if (kind == "stop") {
      EXPECT_EQ(m.payload["reason"], 7) << m.payload;
    }
  }
  EXPECT_EQ(kinds,
            (std::map<std::string, int>{{"account", 1}, {"parameter", 1}, {"status", 3}, {"stop", 1}, {"symbol", 1}}))
      << "u2's forged log, status, stop, symbols and parameters reached nobody";
  EXPECT_EQ(states, (std::vector<int>{2, 5, 3}));

  // The shutdown stops the running strategy: a stop with reason 1 and the status disconnected.
  serv_->Signal(SIGTERM);
  std::optional<Message> stop;
  std::optional<Message> status;
  ReadUntil(
      *u1,
      [&](const Message& m) {
        (m.topic.ends_with("/stop") ? stop : status) = m;
        return stop && status;
      },
      60s);
  ASSERT_TRUE(stop && status);
  EXPECT_EQ(stop->payload["reason"], 1) << stop->payload;
  EXPECT_EQ(status->payload["status"]["state"], 5) << status->payload;
  ASSERT_EQ(serv_->Wait(30s), 0);
  for (const std::string& line : u2->ReadAllLines(1s)) ADD_FAILURE() << "u2 got " << line;

  // After a restart the owners are as they were; the statuses start empty.
  StartServ();
  ASSERT_TRUE(WaitServing());
  json mine = json::parse(Curl("GET", RestUrl("/v3/strategies"), kToken1).body);
  ASSERT_EQ(mine["data"].size(), 1u) << mine;
  EXPECT_EQ(mine["data"][0]["strategy_id"], "s-1");
  EXPECT_EQ(json::parse(Curl("GET", RestUrl("/v3/strategies/s-1/accounts"), kToken1).body)["account_ids"],
            json({"acc-1"}));
  EXPECT_EQ(
      json::parse(
          Curl("GET", RestUrl("/v3/strategy-statuses?strategy_ids=s-1"), kToken1).body)["data"][0]["status"]["state"],
      5);
  EXPECT_EQ(json::parse(Curl("GET", RestUrl("/v3/strategies/s-1/accounts"), kToken2).body), json::object());
}

INSTANTIATE_TEST_SUITE_P(Engines, StrategyServeTest, ::testing::Values(db::Backend::kSqlite, db::Backend::kMysql),
                         [](const auto& info) { return db::BackendName(info.param); });

}  // namespace
}  // namespace yv::testing
