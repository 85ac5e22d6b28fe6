// Risk control in `yvterm-serv serve` as users meet it: the program and yvplat-sim as separate processes,
// rules set over REST and gRPC, real PlaceOrders and CancelOrders through the trade gateway's chains,
// refusals seen as order and execution-report events and as RiskLogs by mosquitto_sub, stored in risk_log,
// another user kept away from the rules, and a restart that puts the stored rules back in force.
#include <signal.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "risk.service.grpc.pb.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kToken2[] = "demo-token-2";  // user u2

// Rows of a query on the server's SQLite file, each column as text ("" for NULL). The server may be running:
// the file is in WAL mode and opened read-only.
std::vector<std::vector<std::string>> QueryRows(const fs::path& file, const std::string& sql) {
  std::vector<std::vector<std::string>> rows;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db);
    sqlite3_close(db);
    return rows;
  }
  sqlite3_busy_timeout(db, 5000);
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK) {
    ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db);
  } else {
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
        const unsigned char* text = sqlite3_column_text(stmt, i);
        row.emplace_back(text ? reinterpret_cast<const char*>(text) : "");
      }
      rows.push_back(std::move(row));
    }
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

class RiskServeTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_TRUE(sim_.Start().ok());
    WriteConfig(sim_.host(), sim_.port());
  }

  fs::path DbFile() const { return dir_ / "data" / "yv3data.lib"; }

  HttpAnswer Rest(const std::string& method, const std::string& path, const std::string& token,
                  const std::optional<std::string>& body = std::nullopt) {
    return Curl(method, RestUrl(path), token, body);
  }

  std::unique_ptr<::risk::api::RiskService::Stub> Risk() { return ::risk::api::RiskService::NewStub(Channel()); }
  std::unique_ptr<::trade::api::TradeService::Stub> Trade() { return ::trade::api::TradeService::NewStub(Channel()); }

  static core::api::Order BuyOpen(const std::string& account_id) {
    core::api::Order order;
    order.set_account_id(account_id);
    order.set_symbol("SHSE.600000");
    order.set_side(1);
    order.set_position_effect(1);
    order.set_order_type(1);
    order.set_order_style(1);
    order.set_volume(100);
    order.set_price(10.5);
    return order;
  }

  // Places `n` orders of the account in one call; the answer's client order ids.
  std::vector<std::string> Place(const std::string& token, const std::string& account_id, int n) {
    core::api::Orders req;
    for (int i = 0; i < n; ++i) *req.add_data() = BuyOpen(account_id);
    grpc::ClientContext context;
    Authorize(context, token);
    core::api::Orders answer;
    const grpc::Status s = Trade()->PlaceOrders(&context, req, &answer);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::vector<std::string> ids;
    for (const auto& order : answer.data()) ids.push_back(order.cl_ord_id());
    return ids;
  }

  // The account's intraday order of that id, once it has left `unless_status` (within 30 s).
  std::optional<core::api::Order> OrderOf(const std::string& account_id, const std::string& cl_ord_id,
                                          int unless_status = -1) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::optional<core::api::Order> found;
    while (std::chrono::steady_clock::now() < deadline) {
      grpc::ClientContext context;
      Authorize(context, kToken1);
      ::trade::api::GetIntradayOrdersReq req;
      req.set_account_id(account_id);
      core::api::Orders answer;
      if (Trade()->GetIntradayOrders(&context, req, &answer).ok()) {
        for (const auto& order : answer.data()) {
          if (order.cl_ord_id() == cl_ord_id) found = order;
        }
      }
      if (found && found->status() != unless_status) return found;
      std::this_thread::sleep_for(50ms);
    }
    return found;
  }

  // Rows of risk_log of the account with the action, once there are at least `n` (within 30 s).
  std::vector<std::vector<std::string>> RiskLogRows(const std::string& account_id, int action, size_t n) {
    const std::string sql = "SELECT state, action, rule, msg, account_id, created_at FROM risk_log WHERE account_id='" +
                            account_id + "' AND action=" + std::to_string(action) + " ORDER BY created_at";
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    std::vector<std::vector<std::string>> rows;
    while (std::chrono::steady_clock::now() < deadline) {
      rows = QueryRows(DbFile(), sql);
      if (rows.size() >= n) break;
      std::this_thread::sleep_for(100ms);
    }
    return rows;
  }

  // The first event of `topic` (read so far or within 30 s) whose JSON payload satisfies `match`. Every line
  // read is kept in `seen`, so events that arrived before the one awaited can still be found.
  static std::optional<json> AwaitEvent(ChildProcess& sub, std::vector<std::string>& seen, const std::string& topic,
                                        const std::function<bool(const json&)>& match) {
    const auto matches = [&](const std::string& line) -> std::optional<json> {
      const size_t space = line.find(' ');
      if (space == std::string::npos || line.substr(0, space) != topic) return std::nullopt;
      json payload = json::parse(line.substr(space + 1), nullptr, false);
      if (payload.is_discarded() || !match(payload)) return std::nullopt;
      return payload;
    };
    for (const std::string& line : seen) {
      if (auto found = matches(line)) return found;
    }
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      std::optional<std::string> line = sub.ReadLine(1s);
      if (!line) continue;
      seen.push_back(*line);
      if (auto found = matches(*line)) return found;
    }
    return std::nullopt;
  }
};

TEST_F(RiskServeTest, ThrottleRulesJudgeRealOrdersAndCancelsAcrossARestart) {
  StartServ();
  ASSERT_TRUE(WaitServing());

  // u1 holds a1, u2 holds b1; both on the base channel, so orders that pass stay pending.
  ASSERT_EQ(Rest("POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"a1"},"channel_id":"none"})")
                .status,
            200);
  ASSERT_EQ(Rest("POST", "/v3/account-connections", kToken2, R"({"account":{"account_id":"b1"},"channel_id":"none"})")
                .status,
            200);

  // Subscribers of u1's events: topic and JSON payload of each event, and the topics of both twins.
  auto events = ChildProcess::Start(
      {"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", "u1", "-P", kToken1, "-i",
       "riskjson", "-t", "json/users/u1/accounts/a1/cash", "-t", "json/users/u1/accounts/a1/order", "-t",
       "json/users/u1/accounts/a1/execrpt", "-t", "json/users/u1/accounts/a1/risklog", "-F", "%t %p", "-W", "300"});
  auto twins = ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", "u1",
                                    "-P", kToken1, "-i", "risktopics", "-t", "pb/users/u1/accounts/a1/cash", "-t",
                                    "pb/users/u1/accounts/a1/risklog", "-t", "json/users/u1/accounts/a1/risklog",
                                    "-F", "%t", "-W", "300"});
  ASSERT_NE(events, nullptr);
  ASSERT_NE(twins, nullptr);
  std::vector<std::string> seen;  // the lines of `events`
  // Both subscriptions are in place once a cash event reaches both.
  {
    bool json_seen = false;
    bool pb_seen = false;
    for (int i = 0; i < 100 && !(json_seen && pb_seen); ++i) {
      ASSERT_EQ(Rest("PATCH", "/v3/account-connections/a1/cash/cum-inout", kToken1, R"({"cum_inout":10000})").status,
                200);
      while (auto line = events->ReadLine(200ms)) json_seen = json_seen || line->starts_with("json/users/u1/accounts/a1/cash");
      while (auto line = twins->ReadLine(200ms)) pb_seen = pb_seen || *line == "pb/users/u1/accounts/a1/cash";
    }
    ASSERT_TRUE(json_seen && pb_seen);
  }

  // u1: two orders and one cancel per hour for a1 over REST (the path's id wins over the body's), switched
  // on over gRPC.
  HttpAnswer a = Rest("PUT", "/v3/risk/config/throttle-rule/a1", kToken1,
                      R"({"account_id":"b1","rules":[{"key":"place_order","duration":"1h","count":2},)"
                      R"({"key":"cancel_order","duration":"3600s","count":1}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{}");
  {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    ::risk::api::EnabledConfig on;
    on.set_account_id("a1");
    on.set_enabled(true);
    google::protobuf::Empty empty;
    const grpc::Status s = Risk()->SetEnabledConfig(&context, on, &empty);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  // Three orders: two pass and stay pending, the third is refused by the throttle.
  const std::vector<std::string> ids = Place(kToken1, "a1", 3);
  ASSERT_EQ(ids.size(), 3u);
  for (int i = 0; i < 2; ++i) {
    auto order = OrderOf("a1", ids[i]);
    ASSERT_TRUE(order) << i;
    EXPECT_EQ(order->status(), core::api::OrderStatus_PendingNew) << i;
  }
  auto refused = OrderOf("a1", ids[2], core::api::OrderStatus_PendingNew);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status(), core::api::OrderStatus_Rejected);
  EXPECT_EQ(refused->ord_rej_reason(), core::api::OrderRejectReason_RiskRuleCheckFailed);
  EXPECT_TRUE(refused->ord_rej_reason_detail().starts_with("[YVTERM] 下单流量控制: < 2笔/1h0m0s, 需等待: "))
      << refused->ord_rej_reason_detail();

  // The rejected order event and the RiskLog, as JSON; the RiskLog's protobuf twin by its topic.
  auto order_event = AwaitEvent(*events, seen, "json/users/u1/accounts/a1/order",
                                [&](const json& j) { return j.value("clOrdId", "") == ids[2] && j.value("status", 0) == 8; });
  ASSERT_TRUE(order_event);
  EXPECT_EQ(order_event->value("ordRejReason", 0), core::api::OrderRejectReason_RiskRuleCheckFailed);
  auto risk_event = AwaitEvent(*events, seen, "json/users/u1/accounts/a1/risklog", [](const json& j) {
    return j.value("action", 0) == ::risk::api::RiskAction_RejectOrder;
  });
  ASSERT_TRUE(risk_event);
  EXPECT_EQ(risk_event->value("accountId", ""), "a1");
  EXPECT_EQ(risk_event->value("rule", ""), "throttle");
  EXPECT_TRUE(risk_event->value("msg", "").starts_with("下单流量控制: < 2笔/1h0m0s")) << risk_event->dump();
  {
    bool pb = false;
    bool js = false;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!(pb && js) && std::chrono::steady_clock::now() < deadline) {
      auto line = twins->ReadLine(1s);
      if (!line) continue;
      if (*line == "pb/users/u1/accounts/a1/risklog") pb = true;
      if (*line == "json/users/u1/accounts/a1/risklog") js = pb;  // the protobuf form is published first
    }
    EXPECT_TRUE(pb && js);
  }
  // Stored by the writer.
  auto rows = RiskLogRows("a1", ::risk::api::RiskAction_RejectOrder, 1);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(rows[0][2], "throttle");
  EXPECT_TRUE(rows[0][3].starts_with("下单流量控制: < 2笔/1h0m0s")) << rows[0][3];

  // Cancels of the two pending orders: the first passes to the channel, the second is refused.
  {
    core::api::Orders cancels;
    for (int i = 0; i < 2; ++i) {
      core::api::Order* c = cancels.add_data();
      c->set_account_id("a1");
      c->set_cl_ord_id(ids[i]);
    }
    grpc::ClientContext context;
    Authorize(context, kToken1);
    google::protobuf::Empty empty;
    ASSERT_TRUE(Trade()->CancelOrders(&context, cancels, &empty).ok());
  }
  auto cancel_refusal = AwaitEvent(*events, seen, "json/users/u1/accounts/a1/execrpt",
                                   [](const json& j) { return j.value("execType", 0) == 19; });
  ASSERT_TRUE(cancel_refusal);
  EXPECT_EQ(cancel_refusal->value("clOrdId", ""), ids[1]);
  EXPECT_EQ(cancel_refusal->value("ordRejReason", 0), 103);
  EXPECT_TRUE(cancel_refusal->value("ordRejReasonDetail", "").starts_with("撤单流量控制: < 1笔/1h0m0s"))
      << cancel_refusal->dump();
  EXPECT_EQ(RiskLogRows("a1", ::risk::api::RiskAction_RejectCancelOrder, 1).size(), 1u);

  // u2 can neither read, change nor switch off u1's rules; answered as for an unknown account.
  a = Rest("GET", "/v3/risk/config/throttle-rule/a1", kToken2);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");
  EXPECT_EQ(Rest("GET", "/v3/risk/config/enabled?account_ids=a1", kToken2).body, "{}");
  EXPECT_EQ(Rest("GET", "/v3/risk/logs/a1", kToken2).body, "{}");
  a = Rest("PUT", "/v3/risk/config/throttle-rule/a1", kToken2, R"({"rules":[]})");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("账户ID不正确"), std::string::npos) << a.body;
  EXPECT_EQ(Rest("PUT", "/v3/risk/config/throttle-rule/zz", kToken2, R"({"rules":[]})").body, a.body);
  {
    grpc::ClientContext context;
    Authorize(context, kToken2);
    ::risk::api::EnabledConfig off;
    off.set_account_id("a1");
    google::protobuf::Empty empty;
    const grpc::Status s = Risk()->SetEnabledConfig(&context, off, &empty);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(s.error_message(), "账户ID不正确");
  }
  EXPECT_EQ(Rest("DELETE", "/v3/risk/logs/a1", kToken2).status, 500);
  // u1's rules hold: the owner reads them, the next order is refused, the logs are all there.
  a = Rest("GET", "/v3/risk/config/throttle-rule/a1", kToken1);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(json::parse(a.body), json::parse(R"({"account_id":"a1","rules":[{"key":"place_order","duration":"3600s",)"
                                             R"("count":2},{"key":"cancel_order","duration":"3600s","count":1}]})"));
  a = Rest("GET", "/v3/risk/config/enabled?account_ids=a1", kToken1);
  EXPECT_EQ(json::parse(a.body), json::parse(R"({"data":[{"account_id":"a1","enabled":true}]})")) << a.body;
  auto fourth = OrderOf("a1", Place(kToken1, "a1", 1).at(0), core::api::OrderStatus_PendingNew);
  ASSERT_TRUE(fourth);
  EXPECT_EQ(fourth->ord_rej_reason(), core::api::OrderRejectReason_RiskRuleCheckFailed);
  // Another user's account has no rules: its orders pass.
  {
    grpc::ClientContext context;
    Authorize(context, kToken2);
    core::api::Orders req;
    for (int i = 0; i < 3; ++i) *req.add_data() = BuyOpen("b1");
    core::api::Orders answer;
    ASSERT_TRUE(Trade()->PlaceOrders(&context, req, &answer).ok());
  }
  EXPECT_EQ(RiskLogRows("a1", ::risk::api::RiskAction_RejectOrder, 2).size(), 2u);
  EXPECT_TRUE(QueryRows(DbFile(), "SELECT 1 FROM risk_log WHERE account_id='b1' AND action=4").empty());

  // A restart: the stored rows hold the stored JSON form, and the rules are back in force.
  serv_->Signal(SIGTERM);
  ASSERT_EQ(serv_->Wait(30s), 0);
  rows = QueryRows(DbFile(), "SELECT rules FROM risk_throttle_rule_config WHERE account_id='a1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0],
            R"([{"key":"place_order","duration":3600000000000,"count":2},)"
            R"({"key":"cancel_order","duration":3600000000000,"count":1}])");
  rows = QueryRows(DbFile(), "SELECT enabled FROM risk_enabled_config WHERE account_id='a1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
  EXPECT_EQ(QueryRows(DbFile(), "SELECT 1 FROM risk_log WHERE account_id='a1' AND action IN (4, 5)").size(), 3u);

  StartServ();
  ASSERT_TRUE(WaitServing());
  const std::vector<std::string> after = Place(kToken1, "a1", 3);
  ASSERT_EQ(after.size(), 3u);
  auto passed = OrderOf("a1", after[1]);
  ASSERT_TRUE(passed);
  EXPECT_EQ(passed->status(), core::api::OrderStatus_PendingNew);
  auto refused_again = OrderOf("a1", after[2], core::api::OrderStatus_PendingNew);
  ASSERT_TRUE(refused_again);
  EXPECT_EQ(refused_again->status(), core::api::OrderStatus_Rejected);
  EXPECT_EQ(refused_again->ord_rej_reason(), core::api::OrderRejectReason_RiskRuleCheckFailed);
  EXPECT_EQ(RiskLogRows("a1", ::risk::api::RiskAction_RejectOrder, 3).size(), 3u);
}

// Runs one statement on the server's SQLite file while the server is stopped; false (and a failure) when it fails.
bool ExecSql(const fs::path& file, const std::string& sql) {
  sqlite3* db = nullptr;
  bool ok = sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
  char* error = nullptr;
  ok = ok && sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error) == SQLITE_OK && sqlite3_changes(db) == 1;
  if (!ok) ADD_FAILURE() << sql << ": " << (error ? error : sqlite3_errmsg(db));
  sqlite3_free(error);
  sqlite3_close(db);
  return ok;
}

// The rules of one kind for one account: set over REST (PUT of its route) or over gRPC (the same JSON as the
// request record); the error of the call, "" when it succeeded.
struct RuleWrite {
  std::string kind;  // "throttle-rule", "position-rule" or "indicator-rule"
  std::string account;
  std::string body;  // the JSON of the configuration
};

class RiskRulesServeTest : public RiskServeTest {
 protected:
  // The REST answer's error text: "" for 200 "{}", the message of a code-2 error body, else the whole answer.
  std::string SetOverRest(const RuleWrite& w) {
    const HttpAnswer a = Rest("PUT", "/v3/risk/config/" + w.kind + "/" + w.account, kToken1, w.body);
    if (a.status == 200 && a.body == "{}") return "";
    const json j = json::parse(a.body, nullptr, false);
    if (a.status == 500 && !j.is_discarded() && j.value("code", 0) == 2 && j.value("error", "") == j.value("message", "") &&
        j.size() == 3) {
      return j.value("message", "");
    }
    return std::to_string(a.status) + " " + a.body;
  }

  std::string SetOverGrpc(const RuleWrite& w) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    google::protobuf::Empty empty;
    grpc::Status s;
    const auto call = [&](auto config, auto method) {
      const auto parsed = google::protobuf::util::JsonStringToMessage(w.body, &config);
      if (!parsed.ok()) return grpc::Status(grpc::StatusCode::INTERNAL, "test: " + parsed.ToString());
      config.set_account_id(w.account);
      return (Risk().get()->*method)(&context, config, &empty);
    };
    if (w.kind == "throttle-rule") {
      s = call(::risk::api::ThrottleRuleConfig(), &::risk::api::RiskService::Stub::SetThrottleRuleConfig);
    } else if (w.kind == "position-rule") {
      s = call(::risk::api::PositionRuleConfig(), &::risk::api::RiskService::Stub::SetPositionRuleConfig);
    } else {
      s = call(::risk::api::IndicatorRuleConfig(), &::risk::api::RiskService::Stub::SetIndicatorRuleConfig);
    }
    if (s.ok()) return "";
    if (s.error_code() == grpc::StatusCode::UNKNOWN) return s.error_message();
    return "code " + std::to_string(s.error_code()) + ": " + s.error_message();
  }

  std::string Stored(const std::string& kind, const std::string& account) {
    return Rest("GET", "/v3/risk/config/" + kind + "/" + account, kToken1).body;
  }

  // Places one opening buy of `volume`; the order as listed (`unless_status` as in OrderOf).
  std::optional<core::api::Order> PlaceOne(const std::string& account, int64_t volume, int unless_status = -1) {
    core::api::Orders req;
    *req.add_data() = BuyOpen(account);
    req.mutable_data(0)->set_volume(volume);
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders answer;
    const grpc::Status s = Trade()->PlaceOrders(&context, req, &answer);
    if (!s.ok() || answer.data_size() != 1) {
      ADD_FAILURE() << s.error_message();
      return std::nullopt;
    }
    return OrderOf(account, answer.data(0).cl_ord_id(), unless_status);
  }

  void AddAccounts(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      ASSERT_EQ(Rest("POST", "/v3/account-connections", kToken1,
                     R"({"account":{"account_id":")" + id + R"("},"channel_id":"none"})")
                    .status,
                200)
          << id;
      ASSERT_EQ(Rest("PUT", "/v3/risk/config/enabled/" + id, kToken1, R"({"enabled":true})").status, 200) << id;
    }
  }
};

// Each rule that could never act, or would act otherwise than it reads, is refused over REST and over gRPC with
// the call's error and its text; nothing of the call is stored, and the rules set before stay in force: t1's
// throttle still throttles, p1's limit still judges, i1 still may not trade.
TEST_F(RiskRulesServeTest, RefusedRulesOverRestAndGrpc) {
  StartServ();
  ASSERT_TRUE(WaitServing());
  ASSERT_NO_FATAL_FAILURE(AddAccounts({"t1", "p1", "i1"}));
  const std::vector<RuleWrite> before = {
      {"throttle-rule", "t1", R"({"rules":[{"key":"place_order","duration":"1h","count":2}]})"},
      {"position-rule", "p1", R"({"rules":[{"symbol":"SHSE.600000","side":1,"value":"100"}]})"},
      {"indicator-rule", "i1",
       R"({"rules":[{"indicator":"IndicatorName_NAV","operator":"<","value":1e12,"action":4,"state":3}]})"},
  };
  std::vector<std::string> stored;
  for (const RuleWrite& w : before) {
    ASSERT_EQ(SetOverRest(w), "") << w.kind;
    stored.push_back(Stored(w.kind, w.account));
  }
  // i1 stops trading on the indicator checker's next pass (within its period of 3 s).
  const auto nav_refusal = [](const std::optional<core::api::Order>& o) {
    return o && o->status() == core::api::OrderStatus_Rejected &&
           o->ord_rej_reason_detail().starts_with("[YVTERM] 风控: 触发(净值)指标限制，拒绝委托");
  };
  {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!nav_refusal(PlaceOne("i1", 100)) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(200ms);
    }
    ASSERT_TRUE(nav_refusal(PlaceOne("i1", 100, core::api::OrderStatus_PendingNew)));
  }

  const std::string operators = R"(operator must be one of "<", "=", ">", "<=", ">=": )";
  const std::string indicators = "indicator must be 1, 2, 3, 5, 6, 7 or 8: ";
  struct Case {
    RuleWrite write;
    std::string error;
  } cases[] = {
      {{"throttle-rule", "t1",
        R"({"rules":[{"key":"place_order","duration":"1s","count":1},{"key":"place_orders","duration":"1s","count":3}]})"},
       R"(key must be "place_order" or "cancel_order": "place_orders")"},
      {{"throttle-rule", "t1", R"({"rules":[{"duration":"1s","count":3}]})"},
       R"(key must be "place_order" or "cancel_order": "")"},
      {{"throttle-rule", "t1", R"({"rules":[{"key":"place_order","duration":"1s","count":-1}]})"}, "count must > 0"},
      {{"throttle-rule", "t1", R"({"rules":[{"key":"place_order","duration":"1s","count":100001}]})"},
       "count must <= 100000"},
      {{"throttle-rule", "t1", R"({"rules":[{"key":"cancel_order","duration":"0s","count":1}]})"},
       "duration must > 0"},
      {{"throttle-rule", "t1", R"({"rules":[{"key":"cancel_order","duration":"3153600000s","count":1}]})"},
       "duration must <= 315360000s: 3153600000s"},
      {{"position-rule", "p1", R"({"rules":[{"symbol":"SHSE.600000","side":9,"value":"1000"}]})"},
       "side must be 1 or 2: 9"},
      {{"position-rule", "p1", R"({"rules":[{"symbol":"SHSE.600000","side":1,"value":"-5"}]})"},
       "value must >= 0: -5"},
      {{"indicator-rule", "i1", R"({"rules":[{"indicator":"IndicatorName_NAV","operator":"!=","value":1}]})"},
       operators + R"("!=")"},
      {{"indicator-rule", "i1", R"({"rules":[{"indicator":"IndicatorName_PNLRatio","operator":"<","value":1}]})"},
       indicators + "4 (IndicatorName_PNLRatio)"},
      {{"indicator-rule", "i1", R"({"rules":[{"indicator":9,"operator":">","value":1}]})"}, indicators + "9"},
  };
  for (const Case& c : cases) {
    const std::string label = c.write.kind + " " + c.write.body;
    EXPECT_EQ(SetOverRest(c.write), c.error) << "REST " << label;
    EXPECT_EQ(SetOverGrpc(c.write), c.error) << "gRPC " << label;
    for (size_t i = 0; i < before.size(); ++i) {
      if (before[i].kind == c.write.kind) EXPECT_EQ(Stored(before[i].kind, before[i].account), stored[i]) << label;
    }
  }

  // The rules in force are those set before.
  const std::vector<std::string> ids = Place(kToken1, "t1", 3);
  ASSERT_EQ(ids.size(), 3u);
  for (int i = 0; i < 2; ++i) EXPECT_EQ(OrderOf("t1", ids[i])->status(), core::api::OrderStatus_PendingNew) << i;
  auto third = OrderOf("t1", ids[2], core::api::OrderStatus_PendingNew);
  ASSERT_TRUE(third);
  EXPECT_TRUE(third->ord_rej_reason_detail().starts_with("[YVTERM] 下单流量控制: < 2笔/1h0m0s"))
      << third->ord_rej_reason_detail();
  auto over = PlaceOne("p1", 101, core::api::OrderStatus_PendingNew);
  ASSERT_TRUE(over);
  EXPECT_EQ(over->ord_rej_reason_detail(), "[YVTERM] 风控；超出持仓限制，委托被拒绝: 持仓(SHSE.600000.买)=101, 应<=100");
  auto within = PlaceOne("p1", 100);
  ASSERT_TRUE(within);
  EXPECT_EQ(within->status(), core::api::OrderStatus_PendingNew) << within->ord_rej_reason_detail();
  EXPECT_TRUE(nav_refusal(PlaceOne("i1", 100, core::api::OrderStatus_PendingNew)));
}

// Rules stored before a write would refuse them (here written into the database while the server was down) are
// loaded as they stand: the server starts, logs one warning per such rule naming the account and the rule, and
// the rules act as stored.
TEST_F(RiskRulesServeTest, StoredRulesAWriteWouldRefuseAreLoadedWithOneWarningEach) {
  StartServ();
  ASSERT_TRUE(WaitServing());
  ASSERT_NO_FATAL_FAILURE(AddAccounts({"w1"}));
  ASSERT_EQ(SetOverRest({"throttle-rule", "w1", R"({"rules":[{"key":"place_order","duration":"1h","count":5}]})"}), "");
  ASSERT_EQ(SetOverRest({"position-rule", "w1", R"({"rules":[{"symbol":"SHSE.600000","side":1,"value":"100"}]})"}), "");
  serv_->Signal(SIGTERM);
  ASSERT_EQ(serv_->Wait(30s), 0);
  ASSERT_TRUE(ExecSql(DbFile(), R"(UPDATE risk_throttle_rule_config SET rules='[{"key":"place_orders",)"
                                R"("duration":1000000000,"count":1}]' WHERE account_id='w1')"));
  ASSERT_TRUE(ExecSql(DbFile(), R"(UPDATE risk_position_rule_config SET rules='[{"symbol":"SHSE.600000","side":1,)"
                                R"("value":-5},{"symbol":"SHSE.600000","side":9,"value":10}]' WHERE account_id='w1')"));
  const std::string earlier = ReadProcFile(log_file().string());

  StartServ();
  ASSERT_TRUE(WaitServing());
  std::vector<json> warnings;
  {
    std::istringstream lines(ReadProcFile(log_file().string()).substr(earlier.size()));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("stored risk rule would be refused; loaded as stored") == std::string::npos) continue;
      const json j = json::parse(line, nullptr, false);
      if (j.is_discarded()) {
        ADD_FAILURE() << "not a JSON record: " << line;
        continue;
      }
      warnings.push_back(j);
    }
  }
  const std::vector<json> expected = {
      {{"kind", "throttle"},
       {"rule", R"(key: "place_orders" duration { seconds: 1 } count: 1)"},
       {"error", R"(key must be "place_order" or "cancel_order": "place_orders")"}},
      {{"kind", "position"}, {"rule", R"(symbol: "SHSE.600000" side: 1 value: -5)"}, {"error", "value must >= 0: -5"}},
      {{"kind", "position"}, {"rule", R"(symbol: "SHSE.600000" side: 9 value: 10)"}, {"error", "side must be 1 or 2: 9"}},
  };
  ASSERT_EQ(warnings.size(), expected.size()) << json(warnings).dump();
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(warnings[i].value("level", ""), "warn") << warnings[i].dump();
    EXPECT_EQ(warnings[i].value("account_id", ""), "w1") << warnings[i].dump();
    for (const auto& [key, value] : expected[i].items()) EXPECT_EQ(warnings[i][key], value) << warnings[i].dump();
  }
  // Served and in force as stored: the limit of -5 refuses every opening order; the throttle under a key that
  // names no request limits nothing.
  EXPECT_EQ(json::parse(Stored("position-rule", "w1")),
            json::parse(R"({"account_id":"w1","rules":[{"symbol":"SHSE.600000","side":1,"value":"-5"},)"
                        R"({"symbol":"SHSE.600000","side":9,"value":"10"}]})"));
  for (int i = 0; i < 2; ++i) {
    auto refused = PlaceOne("w1", 100, core::api::OrderStatus_PendingNew);
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->ord_rej_reason_detail(), "[YVTERM] 风控；超出持仓限制，委托被拒绝: 持仓(SHSE.600000.买)=100, 应<=-5");
  }
}

}  // namespace
}  // namespace yv::testing
