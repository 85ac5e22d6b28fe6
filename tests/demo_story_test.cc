// The demo's story as two users meet it, with every program a process of its own: `yvterm-serv serve`,
// yvplat-sim, ctp-sim-front as the broker and the kestrion-se-sim adapter started by the server for a mode-1
// channel. User u1 (demo-token-1) adds an account connection, logs it in, places an order over REST that
// fills, reads the day's orders, trades and the position, sets a throttle that refuses the next order, adds a
// strategy and runs a batch backtest whose result is stored; each step's answer is checked and so is its
// event on u1's topics. User u2 (demo-token-2), holding an account of its own, sees none of u1's accounts,
// orders, positions, rules, strategies, backtest results or events: each of u1's ids is answered to u2 as one
// that does not exist.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/testing/adapter_channel.h"
#include "platform/core/testing/wait_until.h"
#include "sim/ctp/fixture_writer.h"
#include "sim/ctp/front_process.h"
#include "tests/serve_fixture.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the platform's fixture
constexpr char kToken2[] = "demo-token-2";  // user u2
constexpr char kAccount[] = "sim01";        // u1's account at the simulated broker
constexpr char kOther[] = "b2";             // u2's own account, on the base channel
constexpr char kStrategy[] = "st-u1";
constexpr char kSymbol[] = "SHFE.rb2705";  // an instrument of the platform's fixture (limits 2954 to 3398)

// The broker: rb2705 standing at 3180 with any volume at each price, one account that needs terminal
// authentication (as the kestrion-se-sim build does it) and a settlement confirmation.
std::string FrontToml() {
  ctp::FrontFixture front = ctp::RoadFront(1);
  front.front.settlement_required = true;
  front.accounts.push_back({.broker_id = "9999",
                            .user_id = "demo01",
                            .password = "demo01-pass",
                            .auth_code = "0000000000000000",
                            .app_id = "yvterm_demo_1.0",
                            .auth_required = true,
                            .balance = 1'000'000});
  return ctp::FixtureToml(front);
}

// A number of a JSON form: 64-bit integers are written as strings; 0 when absent.
int64_t Num(const json& j, const std::string& key) {
  if (!j.is_object() || !j.contains(key)) return 0;
  const json& v = j[key];
  if (v.is_number()) return v.get<int64_t>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

// The subscriber's lines read so far, as (topic, payload) pairs, and the wait for more.
class EventLog {
 public:
  explicit EventLog(std::unique_ptr<ChildProcess> sub) : sub_(std::move(sub)) {}

  // Reads lines until an event on a topic ending in "/<kind>" satisfies `match` (or a minute passes); true
  // when one did.
  template <typename F>
  bool Await(const std::string& kind, F match) {
    const auto deadline = Steady::now() + 60s;
    for (;;) {
      if (Count(kind, match) > 0) return true;
      if (Steady::now() >= deadline) return false;
      if (auto line = sub_->ReadLine(200ms)) lines_.push_back(*line);
    }
  }
  // Reads whatever arrives within a short pause.
  void Drain() {
    for (auto line = sub_->ReadLine(1s); line; line = sub_->ReadLine(1s)) lines_.push_back(*line);
  }
  // How many events on topics ending in "/<kind>" satisfy `match`.
  template <typename F>
  int Count(const std::string& kind, F match) const {
    int n = 0;
    const std::string suffix = "/" + kind;
    for (const std::string& line : lines_) {
      const size_t space = line.find(' ');
      if (space == std::string::npos || !line.substr(0, space).ends_with(suffix)) continue;
      const json payload = json::parse(line.substr(space + 1), nullptr, false);
      n += !payload.is_discarded() && match(payload);
    }
    return n;
  }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string Dump() const {
    std::string out;
    for (const std::string& line : lines_) out += line.substr(0, 300) + "\n";
    return out;
  }

 private:
  std::unique_ptr<ChildProcess> sub_;
  std::vector<std::string> lines_;
};

class DemoStoryTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    auto front = ctp::FrontProcess::Start(FrontToml());
    ASSERT_TRUE(front.ok()) << front.status().message();
    front_ = std::move(front).value();

    // The mode-1 channel: the server starts kestrion-se-sim from the adapter folder for each login; the
    // adapter keeps its data under the server's HOME.
    const fs::path adapters = WriteAdapterChannel(dir_, "ctp-sim", "kestrion-se-sim");
    fs::create_symlink(fs::path(YV_BINARY_DIR) / "tradegw-direct" / "tgw-ctp" / "src" / "kestrion-se-sim",
                       adapters / "kestrion-se-sim");
    serv_env_ = {"HOME=" + (dir_ / "home").string()};
    // The performance figures' pass republishes positions and cash with their figures; at an hour it never
    // runs here, so each event counted below comes from the step that raised it.
    ASSERT_NO_FATAL_FAILURE(StartServing("[Internal]\nChannelSrc = 2\nIndicatorUpdateFreq = \"1h\"\n"));
  }

  void TearDown() override {
    ServeFixture::TearDown();
    front_.reset();
  }

  // A REST call; its status and its body parsed (null when the body is not JSON).
  struct Answer {
    int status = 0;
    json body;
    std::string text;
  };
  Answer Rest(const std::string& method, const std::string& path, const std::string& token,
              const std::optional<json>& body = std::nullopt) {
    const HttpAnswer a = Curl(method, RestUrl(path), token,
                              body ? std::optional<std::string>(body->dump()) : std::nullopt);
    return {a.status, json::parse(a.body, nullptr, false), a.body};
  }
  // The "data" list of a GET answer of u1 (empty when there is none).
  json Data(const std::string& path, const std::string& token = kToken1) {
    const Answer a = Rest("GET", path, token);
    EXPECT_EQ(a.status, 200) << path << ": " << a.text;
    if (!a.body.is_object() || !a.body.contains("data")) return json::array();
    return a.body["data"];
  }

  static json Order(double price, int64_t volume) {
    return {{"account_id", kAccount}, {"symbol", kSymbol},   {"side", 1},      {"position_effect", 1},
            {"order_type", 1},        {"order_duration", 3}, {"price", price}, {"volume", volume}};
  }
  // The placed orders' client order ids, in the order sent; each answered with its status in `statuses`
  // (10, pending, for every order when it is empty).
  std::vector<std::string> Place(const std::vector<json>& orders, const std::vector<int>& statuses = {}) {
    const Answer a = Rest("POST", "/v3/account-trade/orders", kToken1, json{{"data", orders}});
    EXPECT_EQ(a.status, 200) << a.text;
    std::vector<std::string> ids;
    if (!a.body.is_object() || !a.body.contains("data")) return ids;
    for (const json& o : a.body["data"]) {
      const int want = ids.size() < statuses.size() ? statuses[ids.size()] : 10;
      EXPECT_EQ(o.value("status", 0), want) << "placed: " << o.dump();
      ids.push_back(o.value("cl_ord_id", ""));
    }
    return ids;
  }
  json OrderOf(const std::string& cl_ord_id) {
    for (const json& o : Data(std::string("/v3/account-trade/intraday-orders/") + kAccount)) {
      if (o.value("cl_ord_id", "") == cl_ord_id) return o;
    }
    return json();
  }
  bool WaitStatus(const std::string& cl_ord_id, int status) {
    return WaitUntil([&] { return OrderOf(cl_ord_id).value("status", 0) == status; });
  }
  // The long volume of the symbol in the account's positions (-1: none).
  int64_t LongVolume() {
    for (const json& p : Data(std::string("/v3/account-trade/positions/") + kAccount)) {
      if (p.value("symbol", "") == kSymbol && p.value("side", 0) == 1) return Num(p, "volume");
    }
    return -1;
  }

  std::unique_ptr<ctp::FrontProcess> front_;
};

TEST_F(DemoStoryTest, OneUsersStoryAndAnotherWhoSeesNoneOfIt) {
  // Accounts: u1's at the simulated broker, u2's on the base channel.
  json connection = {{"account", {{"account_id", kAccount}, {"account_name", "demo01"}}},
                     {"channel_id", "ctp-sim"},
                     {"conn_addr", {{{"address", {{"tdAddr", front_->front_address()}}}}}},
                     {"conn_properties", json::object()}};
  for (const auto& [key, val] : std::vector<std::pair<std::string, std::string>>{
           {"BrokerID", "9999"}, {"UserID", "demo01"}, {"auth_code", "0000000000000000"}, {"app_id", "yvterm_demo_1.0"}}) {
    connection["conn_properties"][key] = {{"key", key}, {"val", val}};
  }
  Answer a = Rest("POST", "/v3/account-connections", kToken1, connection);
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body["account"].value("account_id", ""), kAccount);
  EXPECT_EQ(a.body.value("channel_id", ""), "ctp-sim");
  a = Rest("POST", "/v3/account-connections", kToken2,
           json{{"account", {{"account_id", kOther}}}, {"channel_id", "none"}});
  ASSERT_EQ(a.status, 200) << a.text;

  // Each user's events as JSON, once the subscription is in place.
  auto sub1 = SubscribeReady("u1", kToken1, kAccount, {"json/users/u1/#"});
  ASSERT_NE(sub1, nullptr);
  EventLog u1(std::move(sub1));
  auto sub2 = SubscribeReady("u2", kToken2, kOther, {"json/users/u2/#"});
  ASSERT_NE(sub2, nullptr);
  EventLog u2(std::move(sub2));

  // Login: the server starts the adapter, which logs in at the broker; state 3 in the answer or soon after.
  a = Rest("POST", std::string("/v3/account-trade/login/") + kAccount, kToken1, json{{"password", "demo01-pass"}});
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.body.value("account_id", ""), kAccount) << a.text;
  const std::string statuses = std::string("/v3/account-trade/statuses?account_id=") + kAccount;
  ASSERT_TRUE(WaitUntil([&] { return Rest("GET", statuses, kToken1).text.find("\"state\":3") != std::string::npos; }))
      << Rest("GET", statuses, kToken1).text;
  EXPECT_TRUE(u1.Await("status", [](const json& j) { return Num(j.value("status", json::object()), "state") == 3; }))
      << u1.Dump();

  // An order over REST fills at the broker's price: the day's orders, its trade and the position.
  const std::vector<std::string> first = Place({Order(3200, 2)});
  ASSERT_EQ(first.size(), 1u);
  const std::string filled = first[0];
  ASSERT_TRUE(WaitStatus(filled, 3)) << OrderOf(filled).dump();
  EXPECT_EQ(Num(OrderOf(filled), "filled_volume"), 2);
  json trades;
  ASSERT_TRUE(WaitUntil([&] {
    trades = Data(std::string("/v3/account-trade/intraday-execrpts/") + kAccount);
    return trades.size() == 1;
  })) << trades.dump();
  EXPECT_EQ(trades[0].value("cl_ord_id", ""), filled);
  EXPECT_EQ(trades[0].value("exec_type", 0), 15);
  EXPECT_EQ(Num(trades[0], "volume"), 2);
  EXPECT_DOUBLE_EQ(trades[0].value("price", 0.0), 3180);
  ASSERT_TRUE(WaitUntil([&] { return LongVolume() == 2; }));
  auto is_filled = [&](const json& j) { return j.value("clOrdId", "") == filled && j.value("status", 0) == 3; };
  auto is_trade = [&](const json& j) { return j.value("clOrdId", "") == filled && j.value("execType", 0) == 15; };
  auto two_lots = [](const json& j) {
    return j.value("symbol", "") == kSymbol && j.value("side", 0) == 1 && Num(j, "volume") == 2;
  };
  ASSERT_TRUE(u1.Await("order", is_filled)) << u1.Dump();
  ASSERT_TRUE(u1.Await("execrpt", is_trade)) << u1.Dump();
  ASSERT_TRUE(u1.Await("position", two_lots)) << u1.Dump();

  // A throttle of one order an hour, switched on: of the next two orders the first fills, the second is
  // refused with the throttle's text, as the order's status, its event and a risk log.
  a = Rest("PUT", std::string("/v3/risk/config/throttle-rule/") + kAccount, kToken1,
           json::parse(R"({"rules":[{"key":"place_order","duration":"3600s","count":1}]})"));
  ASSERT_EQ(a.status, 200) << a.text;
  EXPECT_EQ(a.text, "{}");
  a = Rest("PUT", std::string("/v3/risk/config/enabled/") + kAccount, kToken1, json{{"enabled", true}});
  ASSERT_EQ(a.status, 200) << a.text;
  // The refusal is answered at once too.
  const std::vector<std::string> pair = Place({Order(3200, 1), Order(3200, 1)}, {10, 8});
  ASSERT_EQ(pair.size(), 2u);
  ASSERT_TRUE(WaitStatus(pair[1], 8)) << OrderOf(pair[1]).dump();
  const json refused = OrderOf(pair[1]);
  EXPECT_EQ(refused.value("ord_rej_reason", 0), 1);
  EXPECT_TRUE(refused.value("ord_rej_reason_detail", "").starts_with("[YVTERM] 下单流量控制: < 1笔/1h0m0s"))
      << refused.dump();
  ASSERT_TRUE(WaitStatus(pair[0], 3)) << OrderOf(pair[0]).dump();
  ASSERT_TRUE(WaitUntil([&] { return LongVolume() == 3; }));
  EXPECT_TRUE(u1.Await("order", [&](const json& j) {
    return j.value("clOrdId", "") == pair[1] && j.value("status", 0) == 8 && j.value("ordRejReason", 0) == 1;
  })) << u1.Dump();
  auto throttled = [](const json& j) { return j.value("action", 0) == 4 && j.value("rule", "") == "throttle"; };
  EXPECT_TRUE(u1.Await("risklog", throttled)) << u1.Dump();
  bool logged = false;
  ASSERT_TRUE(WaitUntil([&] {
    for (const json& log : Data(std::string("/v3/risk/logs/") + kAccount + "/intraday")) {
      logged |= log.value("rule", "") == "throttle" && log.value("action", 0) == 4;
    }
    return logged;
  }));

  // A strategy of u1's and a batch backtest of it: the answer, the stored result and its announcement.
  a = Rest("POST", "/v3/strategies", kToken1, json{{"strategy_id", kStrategy}, {"name", "demo"}});
  ASSERT_EQ(a.status, 200) << a.text;
  json backtest = json::parse(R"({"initial_cash":1000000,"commission_ratio":0.0003,
      "start_time":"2025-03-03T01:30:00Z","end_time":"2025-03-07T07:00:00Z"})");
  backtest["strategy_id"] = kStrategy;
  for (const auto& [side, effect, volume, when] : std::vector<std::tuple<int, int, int, std::string>>{
           {1, 1, 300, "2025-03-04T02:00:00Z"}, {2, 2, 100, "2025-03-05T02:00:00Z"}}) {
    backtest["orders"].push_back({{"strategy_id", kStrategy},
                                  {"symbol", "SHSE.600000"},
                                  {"side", side},
                                  {"position_effect", effect},
                                  {"order_style", 1},
                                  {"volume", volume},
                                  {"created_at", when}});
  }
  a = Rest("POST", "/v3/backtest-batch", kToken1, backtest);
  ASSERT_EQ(a.status, 200) << a.text;
  const std::string backtest_id = a.body.value("backtest_id", "");
  ASSERT_FALSE(backtest_id.empty()) << a.text;
  ASSERT_EQ(a.body["request"]["orders"].size(), 2u) << a.text;
  for (const json& o : a.body["request"]["orders"]) EXPECT_EQ(o.value("status", 0), 3) << o.dump();
  const std::string results = std::string("/v3/backtests/") + kStrategy + "/results";
  json stored;
  ASSERT_TRUE(WaitUntil([&] {
    stored = Data(results);
    return stored.size() == 1;
  })) << stored.dump();
  EXPECT_EQ(stored[0].value("backtest_id", ""), backtest_id);
  EXPECT_TRUE(u1.Await("backtest", [&](const json& j) { return j.value("backtestId", "") == backtest_id; }))
      << u1.Dump();

  // Each event once: the fill's order and trade, the refusal's risk log.
  u1.Drain();
  EXPECT_EQ(u1.Count("order", is_filled), 1) << u1.Dump();
  EXPECT_EQ(u1.Count("execrpt", is_trade), 1) << u1.Dump();
  EXPECT_EQ(u1.Count("risklog", throttled), 1) << u1.Dump();

  // u2: its own account only, and each of u1's ids answered as one that does not exist.
  const json listed = Data("/v3/account-connections", kToken2);
  ASSERT_EQ(listed.size(), 1u) << listed.dump();
  EXPECT_EQ(listed[0]["account"].value("account_id", ""), kOther);
  for (const json& s : Data("/v3/strategies", kToken2)) EXPECT_NE(s.value("strategy_id", ""), kStrategy);
  struct Probe {
    std::string method;
    std::string path;  // "{id}" stands for u1's id, then for an id nobody holds
    std::optional<json> body;
  };
  const std::vector<Probe> probes = {
      {"GET", "/v3/account-trade/intraday-orders/{id}"},
      {"GET", "/v3/account-trade/intraday-execrpts/{id}"},
      {"GET", "/v3/account-trade/positions/{id}"},
      {"GET", "/v3/account-trade/cash/{id}"},
      {"GET", "/v3/account-trade/statuses?account_id={id}"},
      {"GET", "/v3/risk/config/throttle-rule/{id}"},
      {"GET", "/v3/risk/logs/{id}/intraday"},
      {"POST", "/v3/account-trade/login/{id}", json{{"password", "demo01-pass"}}},
      {"PUT", "/v3/risk/config/enabled/{id}", json{{"enabled", false}}},
      {"GET", "/v3/backtests/{strategy}/results"},
      {"GET", "/v3/strategies/{strategy}/accounts"},
  };
  auto with = [](std::string path, const std::string& id, const std::string& strategy) {
    for (auto [key, val] : {std::pair<std::string, std::string>{"{id}", id}, {"{strategy}", strategy}}) {
      if (size_t at = path.find(key); at != std::string::npos) path.replace(at, key.size(), val);
    }
    return path;
  };
  // An answer with the asked ids written as "{id}", since an error text may name the id it was asked about.
  auto unnamed = [](std::string text, const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      for (size_t at = text.find(id); at != std::string::npos; at = text.find(id, at)) text.replace(at, id.size(), "{id}");
    }
    return text;
  };
  for (const Probe& p : probes) {
    const Answer theirs = Rest(p.method, with(p.path, kAccount, kStrategy), kToken2, p.body);
    const Answer nobodys = Rest(p.method, with(p.path, "zz-none", "zz-none"), kToken2, p.body);
    EXPECT_EQ(theirs.status, nobodys.status) << p.method << " " << p.path;
    EXPECT_EQ(unnamed(theirs.text, {kAccount, kStrategy}), unnamed(nobodys.text, {"zz-none"}))
        << p.method << " " << p.path;
  }
  // An order of u2's on u1's account is answered as one on an account nobody holds, and never reaches u1's
  // account: not in its orders, not on u1's topics (both looked at once u2's subscriber has been drained).
  const size_t orders_before = Data(std::string("/v3/account-trade/intraday-orders/") + kAccount).size();
  a = Rest("POST", "/v3/account-trade/orders", kToken2, json{{"data", {Order(3200, 1)}}});
  json nowhere = Order(3200, 1);
  nowhere["account_id"] = "zz-none";
  const Answer nobodys = Rest("POST", "/v3/account-trade/orders", kToken2, json{{"data", {nowhere}}});
  EXPECT_EQ(a.status, nobodys.status) << a.text << " / " << nobodys.text;
  std::string intruder;
  if (a.body.is_object() && a.body.contains("data") && !a.body["data"].empty()) {
    intruder = a.body["data"][0].value("cl_ord_id", "");
  }
  // Still u1's, after u2's attempts: the throttle and the stored result.
  EXPECT_EQ(Rest("GET", std::string("/v3/risk/config/throttle-rule/") + kAccount, kToken1).body["rules"].size(), 1u);
  EXPECT_EQ(Data(results).size(), 1u);

  // u2's subscriber got its own cash events and nothing of u1's.
  u2.Drain();
  for (const std::string& line : u2.lines()) {
    EXPECT_EQ(line.rfind("json/users/u2/", 0), 0u) << line.substr(0, 200);
    EXPECT_EQ(line.find(kAccount), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find(kStrategy), std::string::npos) << line.substr(0, 200);
    EXPECT_EQ(line.find(backtest_id), std::string::npos) << line.substr(0, 200);
  }
  // And u1's got nothing of u2's, nor u2's order on sim01.
  u1.Drain();
  for (const std::string& line : u1.lines()) {
    EXPECT_EQ(line.find("/accounts/b2/"), std::string::npos) << line.substr(0, 200);
    if (!intruder.empty()) {
      EXPECT_EQ(line.find(intruder), std::string::npos) << line.substr(0, 200);
    }
  }
  EXPECT_EQ(Data(std::string("/v3/account-trade/intraday-orders/") + kAccount).size(), orders_before);
}

}  // namespace
}  // namespace yv::testing
