// The sixteen REST routes of the risk service against `yvterm-serv serve` and yvplat-sim, by curl: route
// order, 405, the path's id over the body's and the query's, empty and bad bodies, query binding of the
// account list and of the filter (its accepted and refused forms, and its effect on the risk logs), the
// error bodies (401 with code 16, a method's error as 500 with code 2), every PUT answering "{}".
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"

namespace yv::testing {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kToken2[] = "demo-token-2";  // user u2
constexpr int kRefusals = 20;

class RiskRestTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartServing());
  }

  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& token,
                  const std::optional<std::string>& body = std::nullopt) {
    return Curl(method, RestUrl(path), token, body);
  }

  // The logs a GET answers (-1 when it is no list answer).
  int LogCount(const std::string& path) {
    const HttpAnswer a = Call("GET", path, kToken1);
    if (a.status != 200) return -1;
    const json j = json::parse(a.body, nullptr, false);
    if (j.is_discarded()) return -1;
    if (!j.contains("data")) return 0;
    for (const json& log : j["data"]) {
      if (log.value("account_id", "") != "A1") return -1;
    }
    return static_cast<int>(j["data"].size());
  }
};

TEST_F(RiskRestTest, SixteenRoutes) {
  for (const char* id : {"A1", "A2", "logs", "enabled"}) {
    ASSERT_EQ(Call("POST", "/v3/account-connections", kToken1,
                   std::string(R"({"account":{"account_id":")") + id + R"("},"channel_id":"none"})")
                  .status,
              200)
        << id;
  }
  ASSERT_EQ(Call("POST", "/v3/account-connections", kToken2, R"({"account":{"account_id":"B1"}})").status, 200);

  // Every PUT route answers "{}"; the path's id wins over the body's (A1 in the path, A2 in the bodies).
  const std::vector<std::pair<std::string, std::string>> puts = {
      {"enabled", R"({"account_id":"A2","enabled":true})"},
      {"notice", R"({"account_id":"A2","email":true,"alert":true})"},
      {"throttle-rule", R"({"account_id":"A2","rules":[{"key":"place_order","duration":"1h","count":1}]})"},
      {"instrument-rule", R"({"account_id":"A2","rules":{"exchanges":["SHSE"],"is_blacklist":true}})"},
      {"indicator-rule", R"({"account_id":"A2","rules":[{"indicator":"IndicatorName_NAV","operator":"<",)"
                         R"("value":-1,"action":4,"state":3}]})"},
      {"position-rule", R"({"account_id":"A2","rules":[{"symbol":"SHSE.600000","side":1,"value":1000000}]})"},
  };
  for (const auto& [kind, body] : puts) {
    const HttpAnswer a = Call("PUT", "/v3/risk/config/" + kind + "/A1", kToken1, body);
    EXPECT_EQ(a.status, 200) << kind << ": " << a.body;
    EXPECT_EQ(a.body, "{}") << kind;
  }
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/notice/A1", kToken1).body),
            json::parse(R"({"account_id":"A1","email":true,"alert":true})"));
  EXPECT_EQ(Call("GET", "/v3/risk/config/notice/A1?x=1&account_id=A2", kToken1).body,
            Call("GET", "/v3/risk/config/notice/A1", kToken1).body);  // the query string is not read
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/instrument-rule/A1", kToken1).body),
            json::parse(R"({"account_id":"A1","rules":{"exchanges":["SHSE"],"is_blacklist":true}})"));
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/indicator-rule/A1", kToken1).body)["rules"][0]["indicator"],
            "IndicatorName_NAV");
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/position-rule/A1", kToken1).body)["rules"][0]["value"],
            "1000000");  // 64-bit integers as strings
  for (const auto& [kind, body] : puts) {
    if (kind != "enabled") {
      EXPECT_EQ(Call("GET", "/v3/risk/config/" + kind + "/A2", kToken1).body, "{}") << kind;
    }
  }
  EXPECT_EQ(Call("GET", "/v3/risk/config/enabled?account_ids=A2", kToken1).body, "{}");

  // The account list of the enabled flags: both names of the key, repeated values; no key lists none.
  ASSERT_EQ(Call("PUT", "/v3/risk/config/enabled/A2", kToken1, R"({"enabled":false})").status, 200);
  json enabled = json::parse(Call("GET", "/v3/risk/config/enabled?account_ids=A1&account_ids=A2", kToken1).body);
  ASSERT_EQ(enabled["data"].size(), 2u) << enabled;
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/enabled?accountIds=A1", kToken1).body),
            json::parse(R"({"data":[{"account_id":"A1","enabled":true}]})"));
  EXPECT_EQ(Call("GET", "/v3/risk/config/enabled", kToken1).body, "{}");

  // Route order: "logs" after a kind is an account; after another segment, the configuration logs.
  ASSERT_EQ(Call("PUT", "/v3/risk/config/notice/logs", kToken1, R"({"wechat":true})").status, 200);
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/notice/logs", kToken1).body),
            json::parse(R"({"account_id":"logs","wechat":true})"));
  HttpAnswer a = Call("GET", "/v3/risk/config/enabled/logs", kToken1);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(Call("GET", "/v3/risk/config/A1/logs?filter.limit=3", kToken1).body, "{}");
  // Only PUT has the enabled flag's path.
  EXPECT_EQ(Call("GET", "/v3/risk/config/enabled/A1", kToken1).status, 405);
  EXPECT_EQ(Call("POST", "/v3/risk/logs/A1", kToken1, "{}").status, 405);

  // Refusals for the risk logs: one order an hour, so all but the first of these are refused.
  {
    core::api::Orders req;
    for (int i = 0; i <= kRefusals; ++i) {
      core::api::Order* order = req.add_data();
      order->set_account_id("A1");
      order->set_symbol("SZSE.000001");
      order->set_side(1);
      order->set_position_effect(1);
      order->set_order_type(1);
      order->set_order_style(1);
      order->set_volume(100);
      order->set_price(10);
    }
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders answer;
    ASSERT_TRUE(::trade::api::TradeService::NewStub(Channel())->PlaceOrders(&context, req, &answer).ok());
  }
  // Every refusal stored, and the indicator checker's log that all rules pass (its first pass, within 3 s).
  int total = 0;
  for (int i = 0; i < 300; ++i) {
    const json logs = json::parse(Call("GET", "/v3/risk/logs/A1", kToken1).body, nullptr, false);
    int refusals = 0;
    bool checked = false;
    if (!logs.is_discarded() && logs.contains("data")) {
      for (const json& log : logs["data"]) {
        refusals += log.value("action", 0) == 4;
        checked = checked || log.value("action", 0) == 2;
      }
      total = static_cast<int>(logs["data"].size());
    }
    if (refusals == kRefusals && checked) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(total, kRefusals + 1);

  // The path's account over the query's, under either name; the filter's limit in its forms.
  struct Query {
    std::string path;
    int logs;
  };
  for (const Query& q : std::vector<Query>{
           {"/v3/risk/logs/A1?account_id=A2", total},
           {"/v3/risk/logs/A1?accountId=A2", total},
           {"/v3/risk/logs/A1?foo=1", total},
           {"/v3/risk/logs/A1?filter.limit=10&filter.limit=20", 10},
           {"/v3/risk/logs/A1?filter.limit=0x10", 16},
           {"/v3/risk/logs/A1?filter.limit=010", 8},
           {"/v3/risk/logs/A1?filter.limit=0", total},
           {"/v3/risk/logs/A1?filter.limit=-3", total},
           {"/v3/risk/logs/A1?filter.pagesize=6&filter.page=2", 6},
           {"/v3/risk/logs/A1?filter.todate=2000-01-01", 0},
           {"/v3/risk/logs/A1/intraday?filter.limit=5", 5},
           {"/v3/risk/logs/A1/intraday", total},
       }) {
    EXPECT_EQ(LogCount(q.path), q.logs) << q.path;
  }
  EXPECT_EQ(Call("GET", "/v3/risk/logs/A1", kToken2).body, "{}");  // another user's account: none

  // Refusals, with their status and error body.
  struct Case {
    std::string method, path, token;
    std::optional<std::string> body;
    int status;
    std::optional<json> error;  // the whole error body, when given
    std::string text;           // else a part of it
  };
  const auto error = [](int code, const std::string& message) {
    return json{{"error", message}, {"code", code}, {"message", message}};
  };
  std::vector<Case> cases = {
      {"GET", "/v3/risk/logs/A1?filter.limit=ten", kToken1, {}, 400, {}, "\"code\":3"},
      {"GET", "/v3/risk/logs/A1?filter.limit=2147483648", kToken1, {}, 400, {}, "\"code\":3"},
      {"GET", "/v3/risk/logs/A1?filter=1", kToken1, {}, 400, {}, "\"code\":3"},
      {"GET", "/v3/risk/logs/A1?filter.limit.x=1", kToken1, {}, 400, {}, "\"code\":3"},
      {"GET", "/v3/risk/logs/A1?filter.fromdate=soon", kToken1, {}, 500,
       error(2, "invalid filter.fromdate: \"soon\""), ""},
      {"PUT", "/v3/risk/config/throttle-rule/A1", kToken1,
       R"({"rules":[{"key":"place_order","duration":"1s","count":5},{"key":"place_order","duration":"1s","count":0}]})",
       500, error(2, "count must > 0"), ""},
      {"PUT", "/v3/risk/config/throttle-rule/A1", kToken1, R"({"rules":[],"bogus":1})", 400, {}, "bogus"},
      {"PUT", "/v3/risk/config/throttle-rule/A1", kToken1, "{", 400, {}, "\"code\":3"},
      {"PUT", "/v3/risk/config/throttle-rule/B1", kToken1, R"({"rules":[]})", 500, error(2, "账户ID不正确"), ""},
      {"GET", "/v3/risk/config/notice/A1", "", {}, 401, {}, "\"code\":16"},
      {"GET", "/v3/risk/config/notice/A1", "not-a-token", {}, 401, {}, "\"code\":16"},
      {"DELETE", "/v3/risk/logs/A1", "", {}, 401, {}, "\"code\":16"},
      {"GET", "/v3/risk/config/enabled?account_ids=A1", "", {}, 401, {}, "\"code\":16"},
  };
  // An empty body, on every PUT route.
  for (const auto& [kind, body] : puts) {
    cases.push_back({"PUT", "/v3/risk/config/" + kind + "/A1", kToken1, "", 400, error(3, "EOF"), ""});
    cases.push_back({"PUT", "/v3/risk/config/" + kind + "/A1", "", body, 401, {}, "\"code\":16"});
  }
  for (const Case& c : cases) {
    a = Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("") << ": " << a.body;
    if (c.error) {
      EXPECT_EQ(json::parse(a.body, nullptr, false), *c.error) << c.method << " " << c.path << ": " << a.body;
    } else {
      EXPECT_NE(a.body.find(c.text), std::string::npos) << c.method << " " << c.path << ": " << a.body;
    }
  }
  // None of the refused writes changed anything.
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/throttle-rule/A1", kToken1).body),
            json::parse(R"({"account_id":"A1","rules":[{"key":"place_order","duration":"3600s","count":1}]})"));
  EXPECT_EQ(json::parse(Call("GET", "/v3/risk/config/notice/A1", kToken1).body),
            json::parse(R"({"account_id":"A1","email":true,"alert":true})"));
  EXPECT_EQ(Call("GET", "/v3/risk/config/enabled?account_ids=A1", kToken1).body,
            R"({"data":[{"account_id":"A1","enabled":true}]})");

  // DELETE reads neither body nor query, answers "{}" and deletes the account's logs.
  a = Call("DELETE", "/v3/risk/logs/A1?account_id=A2", kToken1, R"({"account_id":"A2"})");
  EXPECT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(LogCount("/v3/risk/logs/A1"), 0);
}

}  // namespace
}  // namespace yv::testing
