// The whole road of a mode-1 account with the real adapter: `yvterm-serv serve` with yvplat-sim, a channel
// description whose "acl_cmd" is one of the three adapter builds, and ctp-sim-front as the broker. One run per
// build: login to state 3; an order placed over REST filled at the front and shown in the intraday orders and
// trades and on the owner's topics once; a cancel; a partial fill then a cancel; a restart of the adapter that
// recovers the day's orders with their client order ids and doubles neither trades nor positions; SIGSTOP of
// the adapter seen as state 5 once its silence passes 2 s; and a logout that ends the adapter.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/json_util.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "performance.service.grpc.pb.h"
#include "platform/core/testing/adapter_channel.h"
#include "platform/core/testing/wait_until.h"
#include "sim/ctp/fixture_writer.h"
#include "sim/ctp/front_process.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the platform's fixture
constexpr char kBrokerPassword[] = "pw-e2e-41";
constexpr char kSymbol[] = "SHFE.rb2705";  // an instrument of the platform's fixture (limits 2954 to 3398)

// The broker: rb2705 at 3180, every price event offering any volume, and one lot of au2706 held from an
// earlier day (so a position answer has two records); b1 needs terminal authentication, b2 does not (the plain
// build never authenticates). Each account's day holds `day_orders` filled orders of an earlier session.
std::string FrontToml(int day_orders = 0) {
  ctp::FrontFixture front = ctp::RoadFront(4, 9000);
  front.instruments.push_back({.instrument_id = "au2706",
                               .exchange_id = "SHFE",
                               .price = 962.5,
                               .price_tick = 0.02,
                               .multiplier = 1000,
                               .margin_ratio = 0.1,
                               .depth = 0});
  const ctp::PositionSpec gold{.instrument_id = "au2706", .yesterday = 1, .price = 960};
  front.accounts.push_back(ctp::AuthenticatingAccount("b1", kBrokerPassword, 10'000'000));
  front.accounts.back().positions = {gold};
  front.accounts.push_back(
      {.broker_id = "9999", .user_id = "b2", .password = kBrokerPassword, .balance = 10'000'000, .positions = {gold}});
  for (ctp::AccountSpec& account : front.accounts) account.day_orders = day_orders;
  return ctp::FixtureToml(front);
}

struct Build {
  std::string program;
  std::string broker_user;
};

// A number of an event's JSON form: 64-bit integers are written as strings there; 0 when absent.
int64_t Num(const nlohmann::json& j, const std::string& key) {
  if (!j.is_object() || !j.contains(key)) return 0;
  const auto& v = j[key];
  if (v.is_number()) return v.get<int64_t>();
  if (v.is_string()) return std::stoll(v.get<std::string>());
  return 0;
}

bool Exists(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  return !text.empty();
}

class KestrionServeTest : public ServeFixture, public ::testing::WithParamInterface<Build> {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    auto front = ctp::FrontProcess::StartWithJournal(FrontToml(day_orders_));
    ASSERT_TRUE(front.ok()) << front.status().message();
    front_ = std::move(front).value();

    const fs::path adapters = WriteAdapterChannel(dir_, "kes", GetParam().program);
    fs::create_symlink(fs::path(YV_BINARY_DIR) / "tradegw-direct" / "tgw-ctp" / "src" / GetParam().program,
                       adapters / GetParam().program);
    // The adapter's data (log, flow files, the order-id store) lives under the server's HOME.
    serv_env_ = {"HOME=" + (dir_ / "home").string()};
    ASSERT_NO_FATAL_FAILURE(StartServing(internal_config_));
    trade_ = ::trade::api::TradeService::NewStub(Channel());
    const grpc::Status s = AddConnection(kToken1, "k1");
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  // Adds the caller's connection `id` on the adapter's channel, for the build's broker user at the front.
  grpc::Status AddConnection(const std::string& token, const std::string& id) {
    auto gateway = ::tradegw::api::TradegwService::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context, token);
    const core::api::AccountConnection add = FrontConnection(id, "kes", front_->front_address(),
                                                             {{"BrokerID", "9999"},
                                                              {"UserID", GetParam().broker_user},
                                                              {"auth_code", "0000000000000000"},
                                                              {"app_id", "yvterm_1"}});
    core::api::AccountConnection added;
    return gateway->AddAccountConnection(&context, add, &added);
  }

  void TearDown() override {
    ServeFixture::TearDown();
    front_.reset();
  }

  core::api::ConnectionStatus Login() {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    trade::api::LoginReq req;
    req.set_account_id("k1");
    req.set_password(kBrokerPassword);
    trade::api::LoginRsp rsp;
    const grpc::Status s = trade_->Login(&context, req, &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rsp.status().status();
  }

  int32_t State() { return AccountState(kToken1, "k1"); }
  void Logout() { LogoutAccount(kToken1, "k1"); }

  // Places one limit order over REST; its cl_ord_id ("" on failure).
  std::string PlaceOverRest(int side, int effect, double price, int64_t volume) {
    nlohmann::json order = {{"account_id", "k1"}, {"symbol", kSymbol},   {"side", side},   {"position_effect", effect},
                            {"order_type", 1},    {"order_duration", 3}, {"price", price}, {"volume", volume}};
    const HttpAnswer a =
        Curl("POST", RestUrl("/v3/account-trade/orders"), kToken1, nlohmann::json{{"data", {order}}}.dump());
    EXPECT_EQ(a.status, 200) << a.body;
    const auto answer = nlohmann::json::parse(a.body, nullptr, false);
    if (answer.is_discarded() || !answer.contains("data") || answer["data"].empty()) {
      ADD_FAILURE() << a.body;
      return "";
    }
    const auto& placed = answer["data"][0];
    return placed.contains("cl_ord_id") ? placed["cl_ord_id"].get<std::string>() : placed.value("clOrdId", "");
  }

  void Cancel(const std::string& cl_ord_id) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders req;
    req.add_data()->set_account_id("k1");
    req.mutable_data(0)->set_cl_ord_id(cl_ord_id);
    google::protobuf::Empty empty;
    const grpc::Status s = trade_->CancelOrders(&context, req, &empty);
    EXPECT_TRUE(s.ok()) << s.error_message();
  }

  std::vector<core::api::Order> Orders() { return DayOrders(kToken1, "k1"); }

  std::optional<core::api::Order> OrderOf(const std::string& cl_ord_id) {
    for (const auto& o : Orders()) {
      if (o.cl_ord_id() == cl_ord_id) return o;
    }
    return std::nullopt;
  }

  bool WaitStatus(const std::string& cl_ord_id, int status) {
    return WaitUntil([&] {
      auto o = OrderOf(cl_ord_id);
      return o && o->status() == status;
    });
  }

  // The day's trades (exec type 15).
  std::vector<core::api::ExecRpt> Trades() { return DayTrades(kToken1, "k1"); }

  // The long position volume of the symbol the gateway holds (-1: none).
  int64_t LongVolume(const std::string& symbol = kSymbol) { return HeldVolume(kToken1, "k1", symbol, 1); }

  // The JSON events read so far, per kind ("order", "execrpt", "position", "cash", "status").
  std::vector<nlohmann::json> Events(const std::string& kind) const {
    std::vector<nlohmann::json> out;
    const std::string suffix = "/" + kind + " ";
    for (const std::string& line : lines_) {
      const size_t at = line.find(' ');
      if (at == std::string::npos || at + 1 < suffix.size()) continue;
      if (line.compare(at + 1 - suffix.size(), suffix.size(), suffix) != 0) continue;
      out.push_back(nlohmann::json::parse(line.substr(at + 1), nullptr, false));
    }
    return out;
  }

  // Reads events until `done` holds (or a minute passes), then what follows within a short pause.
  template <typename F>
  bool ReadEventsUntil(F done) {
    const auto deadline = Steady::now() + 60s;
    while (!done() && Steady::now() < deadline) {
      if (auto line = events_->ReadLine(200ms)) lines_.push_back(*line);
    }
    for (auto line = events_->ReadLine(1s); line; line = events_->ReadLine(1s)) lines_.push_back(*line);
    return done();
  }

  int CountOrderEvents(const std::string& cl_ord_id, int status) const {
    int n = 0;
    for (const auto& j : Events("order")) n += j.value("clOrdId", "") == cl_ord_id && j.value("status", 0) == status;
    return n;
  }

  int CountTradeEvents(const std::string& cl_ord_id) const {
    int n = 0;
    for (const auto& j : Events("execrpt")) n += j.value("clOrdId", "") == cl_ord_id && j.value("execType", 0) == 15;
    return n;
  }

  // The available cash of the broker's cash events read so far, in order.
  std::vector<double> Available() const {
    std::vector<double> out;
    for (const auto& j : Events("cash")) {
      if (j.value("available", 0.0) > 0) out.push_back(j.value("available", 0.0));
    }
    return out;
  }

  pid_t AdapterPid() {
    pid_t pid = 0;
    WaitUntil([&] {
      const auto children = ChildrenOf(serv_->pid(), /*with_zombies=*/false);
      pid = children.size() == 1 ? children[0] : 0;
      return pid != 0;
    });
    return pid;
  }

  // The Internal section of the server's configuration. The performance figures' pass republishes every
  // position with its figures; at an hour it never runs here, so each position event comes from the gateway
  // alone.
  std::string internal_config_ = "[Internal]\nChannelSrc = 2\nIndicatorUpdateFreq = \"1h\"\n";
  int day_orders_ = 0;  // of the front's accounts, made before the first login
  std::unique_ptr<ctp::FrontProcess> front_;
  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
  std::unique_ptr<ChildProcess> events_;
  std::vector<std::string> lines_;
};

TEST_P(KestrionServeTest, TheRoadOfOrdersThroughTheAdapter) {
  events_ = SubscribeReady(
      "u1", kToken1, "k1",
      {"json/users/u1/accounts/k1/cash", "json/users/u1/accounts/k1/order", "json/users/u1/accounts/k1/execrpt",
       "json/users/u1/accounts/k1/position", "json/users/u1/accounts/k1/status"});
  ASSERT_NE(events_, nullptr);

  // Login: state 3 within the login's 10 s wait.
  const core::api::ConnectionStatus logged_in = Login();
  ASSERT_EQ(logged_in.state(), 3) << logged_in.error().info();
  const pid_t first = AdapterPid();
  ASSERT_NE(first, 0);
  {
    const std::string cmdline = ReadProcFile("/proc/" + std::to_string(first) + "/cmdline");
    EXPECT_EQ(cmdline.find(kToken1), std::string::npos);
  }
  // The adapter keeps its order-id file under this test's HOME: no other run of the suite shares the pairs of
  // its order ids (which repeat from run to run).
  EXPECT_TRUE(fs::exists(dir_ / "home" / "AppData" / "Roaming" / "Brennick3" / "ctp" / "flow" / "k1" / "datav300.db"));

  // An order over REST fills at the front: once in the day's orders and trades, once on each topic.
  // The broker's cash before the order (its first query round after the login).
  ASSERT_TRUE(ReadEventsUntil([&] { return !Available().empty(); }));
  const double available_before = Available().back();
  // A cash event that shows the fill: available down by at least the margin of two lots (3180 x 2 x 10 x 0.1).
  auto margin_in_cash = [&] { return Available().back() <= available_before - 6360.0 + 0.01; };

  const std::string filled = PlaceOverRest(1, 1, 3200, 2);
  ASSERT_FALSE(filled.empty());
  ASSERT_TRUE(WaitStatus(filled, 3));
  ASSERT_TRUE(WaitUntil([&] { return Trades().size() == 1; }));
  {
    const core::api::ExecRpt t = Trades()[0];
    EXPECT_EQ(t.cl_ord_id(), filled);
    EXPECT_EQ(t.volume(), 2);
    EXPECT_DOUBLE_EQ(t.price(), 3180);
  }
  ASSERT_TRUE(WaitUntil([&] { return LongVolume() == 2; }));
  auto position_of = [](const nlohmann::json& j) {
    return j.value("symbol", "") == kSymbol && j.value("side", 0) == 1;
  };
  ASSERT_TRUE(ReadEventsUntil([&] {
    bool position = false;
    for (const auto& j : Events("position")) position |= position_of(j) && Num(j, "volume") == 2;
    return CountOrderEvents(filled, 3) > 0 && CountTradeEvents(filled) > 0 && position && margin_in_cash();
  }));
  EXPECT_EQ(CountOrderEvents(filled, 3), 1);
  EXPECT_EQ(CountTradeEvents(filled), 1);
  {
    int twos = 0;
    std::string seen;
    for (const auto& j : Events("position")) {
      EXPECT_LE(Num(j, "volume"), 2) << j.dump();
      twos += position_of(j) && Num(j, "volume") == 2;
      seen += j.dump() + "\n";
    }
    EXPECT_EQ(twos, 1) << "the position of the fill, published once:\n" << seen;
  }
  EXPECT_TRUE(margin_in_cash()) << available_before << " then " << Available().back();

  // A cancel of a resting order.
  const std::string resting = PlaceOverRest(1, 1, 3000, 1);
  ASSERT_TRUE(WaitStatus(resting, 1));
  Cancel(resting);
  ASSERT_TRUE(WaitStatus(resting, 5));
  ASSERT_TRUE(ReadEventsUntil([&] { return CountOrderEvents(resting, 5) > 0; }));
  EXPECT_EQ(CountOrderEvents(resting, 5), 1);

  // A partial fill, then a cancel of the rest.
  ASSERT_TRUE(front_->ControlOk("depth rb2705 1").ok());
  ASSERT_TRUE(front_->ControlOk("price rb2705 3181").ok());
  const std::string partial = PlaceOverRest(1, 1, 3300, 3);
  ASSERT_TRUE(WaitUntil([&] {
    auto o = OrderOf(partial);
    return o && o->status() == core::api::OrderStatus_PartiallyFilled && o->filled_volume() == 1;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Trades().size() == 2; }));
  Cancel(partial);
  ASSERT_TRUE(WaitStatus(partial, 5));
  EXPECT_EQ(OrderOf(partial)->filled_volume(), 1);
  ASSERT_TRUE(front_->ControlOk("depth rb2705 0").ok());
  ASSERT_TRUE(WaitUntil([&] { return LongVolume() == 3; }));

  // A restart of the adapter (a new login) with an order left resting: the day's orders come back with
  // their client order ids, nothing is counted twice, and the resting order is canceled by its id.
  const std::string left = PlaceOverRest(1, 1, 3000, 1);
  ASSERT_TRUE(WaitStatus(left, 1));
  const size_t orders_before = Orders().size();
  const size_t positions_before = Events("position").size();
  ASSERT_EQ(Login().state(), 3);
  const pid_t second = AdapterPid();
  EXPECT_NE(second, first);
  EXPECT_FALSE(Exists(first)) << "the first adapter was ended and reaped";
  // The new adapter's first rounds of queries: orders, trades, positions, cash.
  const size_t journal = front_->Journal("ReqQryTradingAccount").size();
  ASSERT_TRUE(WaitUntil([&] { return front_->Journal("ReqQryTradingAccount").size() > journal; }));
  EXPECT_EQ(Orders().size(), orders_before) << [&] {
    std::string held;
    for (const auto& o : Orders()) held += o.cl_ord_id() + " " + o.order_id() + " " + std::to_string(o.status()) + "\n";
    return "the day's orders (cl_ord_id, order id, status):\n" + held;
  }();
  EXPECT_EQ(Trades().size(), 2u);
  EXPECT_EQ(LongVolume(), 3);
  for (const auto& [id, status] :
       std::vector<std::pair<std::string, int>>{{filled, 3}, {resting, 5}, {partial, 5}, {left, 1}}) {
    auto o = OrderOf(id);
    ASSERT_TRUE(o) << id;
    EXPECT_EQ(o->status(), status) << id;
  }
  Cancel(left);
  ASSERT_TRUE(WaitStatus(left, 5));
  ReadEventsUntil([&] { return CountOrderEvents(left, 5) > 0; });
  EXPECT_EQ(CountTradeEvents(filled), 1) << "the restart's trade query publishes nothing again";
  EXPECT_EQ(Trades().size(), 2u);
  // The login announces the account's orders again (their stored records) and sets its positions to 0 until
  // the adapter's query reports them: no position ever exceeds the trades'.
  ReadEventsUntil([&] {
    const auto positions = Events("position");
    for (size_t i = positions_before; i < positions.size(); ++i) {
      if (position_of(positions[i]) && Num(positions[i], "volume") == 3) return true;
    }
    return false;
  });
  for (const auto& j : Events("position")) {
    if (position_of(j)) {
      EXPECT_LE(Num(j, "volume"), 3) << j.dump();
    }
  }

  // A front drop inside a position answer (the link cut after its first record): the adapter reports 5,
  // logs in again (3), and the next complete answer counts the position once.
  {
    const size_t cash_queries = front_->Journal("ReqQryTradingAccount").size();
    ASSERT_TRUE(WaitUntil([&] { return front_->Journal("ReqQryTradingAccount").size() > cash_queries; }));
    ASSERT_TRUE(front_->ControlOk("fault drop_after 1").ok());
    auto states = [&] {
      std::vector<int64_t> out;
      for (const auto& j : Events("status")) out.push_back(Num(j.value("status", nlohmann::json::object()), "state"));
      return out;
    };
    const size_t seen = states().size();
    ASSERT_TRUE(ReadEventsUntil([&] {
      const auto all = states();
      auto five = std::find(all.begin() + static_cast<ptrdiff_t>(seen), all.end(), 5);
      return five != all.end() && std::find(five, all.end(), 3) != all.end();
    }));
    const size_t position_queries = front_->Journal("ReqQryInvestorPosition").size();
    ASSERT_TRUE(WaitUntil([&] { return front_->Journal("ReqQryInvestorPosition").size() > position_queries + 1; }));
    ReadEventsUntil([] { return true; });
    EXPECT_EQ(LongVolume(), 3);
    EXPECT_EQ(LongVolume("SHFE.au2706"), 1);
    for (const auto& j : Events("position")) {
      EXPECT_LE(Num(j, "volume"), j.value("symbol", "") == kSymbol ? 3 : 1) << j.dump();
    }
  }

  // SIGSTOP: the adapter falls silent; state 5 once more than 2 s passed. SIGCONT: it reports 3 again.
  ASSERT_EQ(kill(second, SIGSTOP), 0);
  const auto stopped = Steady::now();
  ASSERT_TRUE(WaitUntil([&] { return State() == 5; }, 30s));
  // More than 2 s of silence since the last report, which came at most a status period (1 s) before the stop.
  EXPECT_GT(Steady::now() - stopped, 1s);
  ASSERT_EQ(kill(second, SIGCONT), 0);
  ASSERT_TRUE(WaitUntil([&] { return State() == 3; }, 30s));

  // Logout ends the adapter.
  ASSERT_NO_FATAL_FAILURE(Logout());
  EXPECT_TRUE(WaitUntil([&] { return !Exists(second); }, 3500ms)) << "adapter still there";
  EXPECT_EQ(State(), 5);
  std::ifstream log(log_file());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(kToken1), std::string::npos);
  EXPECT_EQ(text.find(kBrokerPassword), std::string::npos);
}

// Orders no broker account should receive, placed over gRPC and over REST: each is answered with its
// refusal and is neither published, nor among the day's orders, nor at the front; a call with too many orders
// is refused whole. The broker's own refusals come back with their reasons and texts, a cancel of an order
// that does not exist is published only as its refusal, and the adapter logs no warning on the normal road.
class OrderChecksServeTest : public KestrionServeTest {
 protected:
  static core::api::Order LimitBuy(double price, int64_t volume) {
    core::api::Order o;
    o.set_account_id("k1");
    o.set_symbol(kSymbol);
    o.set_side(1);
    o.set_position_effect(1);
    o.set_order_type(1);
    o.set_order_duration(3);
    o.set_order_style(1);
    o.set_price(price);
    o.set_volume(volume);
    return o;
  }

  // Places the orders over gRPC; the answer (empty with the call's status on failure).
  core::api::Orders PlaceOverGrpc(const std::vector<core::api::Order>& orders, grpc::Status* status = nullptr) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders req;
    for (const auto& o : orders) *req.add_data() = o;
    core::api::Orders rsp;
    const grpc::Status s = trade_->PlaceOrders(&context, req, &rsp);
    if (status != nullptr) *status = s;
    return rsp;
  }

  // The orders in the REST form of their JSON (schema field names; NaN and infinities as texts).
  static std::string RestBody(const std::vector<core::api::Order>& orders) {
    core::api::Orders req;
    for (const auto& o : orders) *req.add_data() = o;
    google::protobuf::util::JsonPrintOptions options;
    options.preserve_proto_field_names = true;
    std::string body;
    EXPECT_TRUE(google::protobuf::util::MessageToJsonString(req, &body, options).ok());
    return body;
  }
};

TEST_P(OrderChecksServeTest, RefusedOrdersReachNoBroker) {
  events_ = SubscribeReady("u1", kToken1, "k1",
                           {"json/users/u1/accounts/k1/cash", "json/users/u1/accounts/k1/order",
                            "json/users/u1/accounts/k1/execrpt"});
  ASSERT_NE(events_, nullptr);
  ASSERT_EQ(Login().state(), 3);
  const auto with = [](auto fn) {
    core::api::Order o = LimitBuy(3000, 1);
    fn(o);
    return o;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::string label;
    core::api::Order order;
    int reason;
    std::string detail;
  };
  const Case cases[] = {
      {"side 99", with([](auto& o) { o.set_side(99); }), 14, "[YVTERM] 委托类型柜台不支持: side=99"},
      {"side unset", with([](auto& o) { o.set_side(0); }), 14, "[YVTERM] 委托类型柜台不支持: side=0"},
      {"position effect 9", with([](auto& o) { o.set_position_effect(9); }), 14,
       "[YVTERM] 委托类型柜台不支持: position_effect=9"},
      {"position side 3", with([](auto& o) { o.set_position_side(3); }), 14,
       "[YVTERM] 委托类型柜台不支持: position_side=3"},
      {"order type 9", with([](auto& o) { o.set_order_type(9); }), 14, "[YVTERM] 委托类型柜台不支持: order_type=9"},
      {"duration 8", with([](auto& o) { o.set_order_duration(8); }), 14,
       "[YVTERM] 委托类型柜台不支持: order_duration=8"},
      {"qualifier 5", with([](auto& o) { o.set_order_qualifier(5); }), 14,
       "[YVTERM] 委托类型柜台不支持: order_qualifier=5"},
      {"style 7", with([](auto& o) { o.set_order_style(7); }), 17, "[YVTERM] 委托方式不支持: order_style=7"},
      {"price 0", with([](auto& o) { o.set_price(0); }), 8, "[YVTERM] 委托价不正确: price=0"},
      {"price -3000", with([](auto& o) { o.set_price(-3000); }), 8, "[YVTERM] 委托价不正确: price=-3000"},
      {"price NaN", with([&](auto& o) { o.set_price(nan); }), 8, "[YVTERM] 委托价不正确: price=NaN"},
      {"price 5e-324", with([](auto& o) { o.set_price(5e-324); }), 8,
       "[YVTERM] 委托价不正确: price=5e-324 (price tick 1)"},
      {"price 1e308", with([](auto& o) { o.set_price(1e308); }), 8,
       "[YVTERM] 委托价不正确: price=1e+308 (price tick 1)"},
      {"volume 0", with([](auto& o) { o.set_volume(0); }), 7, "[YVTERM] 委托量不正确: volume=0"},
      {"volume -1", with([](auto& o) { o.set_volume(-1); }), 7, "[YVTERM] 委托量不正确: volume=-1"},
      {"volume 2^31", with([](auto& o) { o.set_volume(int64_t{1} << 31); }), 7,
       "[YVTERM] 委托量不正确: volume=2147483648 (at most 2147483647)"},
      {"volume 2^63-1", with([](auto& o) { o.set_volume(std::numeric_limits<int64_t>::max()); }), 7,
       "[YVTERM] 委托量不正确: volume=9223372036854775807 (at most 2147483647)"},
      {"another user's account", with([](auto& o) { o.set_account_id("k-of-nobody"); }), 4,
       "[YVTERM] 交易账户不存在"},
  };
  std::vector<std::string> refused;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const core::api::Orders by_grpc = PlaceOverGrpc({c.order});
    ASSERT_EQ(by_grpc.data_size(), 1);
    EXPECT_EQ(by_grpc.data(0).status(), core::api::OrderStatus_Rejected);
    EXPECT_EQ(by_grpc.data(0).ord_rej_reason(), c.reason);
    EXPECT_EQ(by_grpc.data(0).ord_rej_reason_detail(), c.detail);
    refused.push_back(by_grpc.data(0).cl_ord_id());

    const HttpAnswer a = Curl("POST", RestUrl("/v3/account-trade/orders"), kToken1, RestBody({c.order}));
    ASSERT_EQ(a.status, 200) << a.body;
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << a.body;
    const auto& by_rest = j["data"][0];
    EXPECT_EQ(by_rest.value("status", 0), 8) << a.body;
    EXPECT_EQ(by_rest.value("ord_rej_reason", 0), c.reason) << a.body;
    EXPECT_EQ(by_rest.value("ord_rej_reason_detail", ""), c.detail) << a.body;
    refused.push_back(by_rest.value("cl_ord_id", ""));
    std::cout << "refused case \"" << c.label << "\": status 8, reason " << c.reason << ", " << c.detail << "\n";
  }
  // A call with more orders than the setting allows (1,000 by default) is refused whole, over both roads.
  {
    const std::vector<core::api::Order> many(1001, LimitBuy(3000, 1));
    grpc::Status status;
    (void)PlaceOverGrpc(many, &status);
    EXPECT_EQ(status.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
    EXPECT_EQ(status.error_message(), "too many orders in one call: 1001 (at most 1000)");
    // Too long for one argument of curl's command line: curl reads it from a file.
    const fs::path body = dir_ / "many-orders.json";
    std::ofstream(body) << RestBody(many);
    const HttpAnswer a = Curl("POST", RestUrl("/v3/account-trade/orders"), kToken1, "@" + body.string());
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("too many orders in one call: 1001 (at most 1000)"), std::string::npos) << a.body;
    std::cout << "refused case \"1001 orders in one call\": INVALID_ARGUMENT / HTTP 400, " << status.error_message()
              << "\n";
  }

  // An order that goes on, as the marker of everything before it: once it rests at the front, its events
  // have come, and nothing of the refused orders came before them.
  const std::string resting = PlaceOverGrpc({LimitBuy(3000, 1)}).data(0).cl_ord_id();
  ASSERT_TRUE(WaitStatus(resting, 1));
  ASSERT_TRUE(ReadEventsUntil([&] { return CountOrderEvents(resting, 1) > 0; }));
  for (const auto& j : Events("order")) {
    EXPECT_EQ(std::find(refused.begin(), refused.end(), j.value("clOrdId", "")), refused.end()) << j.dump();
  }
  for (const auto& o : Orders()) {
    EXPECT_EQ(std::find(refused.begin(), refused.end(), o.cl_ord_id()), refused.end()) << o.cl_ord_id();
  }
  ASSERT_EQ(front_->Journal("ReqOrderInsert").size(), 1u) << "only the resting order reached the front";

  // The broker's refusals: each with its reason and the broker's own text.
  const struct {
    std::string label;
    core::api::Order order;
    int reason;
  } broker[] = {
      {"price beyond the day's band", LimitBuy(5000, 1), 8},
      {"volume above the single-order cap", LimitBuy(3000, 2000), 7},
      {"unknown contract", [] {
         core::api::Order o = LimitBuy(3000, 1);
         o.set_symbol("SHFE.zz9999");
         return o;
       }(), 6},
  };
  for (const auto& b : broker) {
    SCOPED_TRACE(b.label);
    const std::string id = PlaceOverGrpc({b.order}).data(0).cl_ord_id();
    ASSERT_TRUE(WaitStatus(id, 8));
    const auto o = OrderOf(id);
    EXPECT_EQ(o->ord_rej_reason(), b.reason);
    EXPECT_FALSE(o->ord_rej_reason_detail().empty());
    std::cout << "broker case \"" << b.label << "\": status 8, reason " << o->ord_rej_reason() << ", "
              << o->ord_rej_reason_detail() << "\n";
  }
  EXPECT_EQ(front_->Journal("ReqOrderInsert").size(), 4u);

  // A cancel of an order that does not exist: its refusal only, no order announced as canceled.
  Cancel("no-such-order");
  ASSERT_TRUE(ReadEventsUntil([&] {
    for (const auto& j : Events("execrpt")) {
      if (j.value("clOrdId", "") == "no-such-order") return true;
    }
    return false;
  }));
  for (const auto& j : Events("execrpt")) {
    if (j.value("clOrdId", "") != "no-such-order") continue;
    EXPECT_EQ(j.value("execType", 0), 19);
    EXPECT_EQ(j.value("ordRejReason", 0), 102);
  }
  for (const auto& j : Events("order")) EXPECT_NE(j.value("clOrdId", ""), "no-such-order") << j.dump();
  EXPECT_TRUE(front_->Journal("ReqOrderAction").empty());

  // The query keys over REST, each narrowing as its name says: a fill's trades by its order, trades by type,
  // positions by symbol, orders by id and by symbol; a key the query cannot honour is refused with its name.
  const std::string filled = PlaceOverRest(1, 1, 3200, 1);
  ASSERT_TRUE(WaitStatus(filled, 3));
  ASSERT_TRUE(WaitUntil([&] { return Trades().size() == 1 && LongVolume("SHFE.au2706") == 1; }));
  const auto listed = [&](const std::string& path) {
    const HttpAnswer a = Curl("GET", RestUrl("/v3/account-trade/" + path), kToken1);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    std::vector<std::string> out;
    if (j.is_discarded() || !j.contains("data")) return out;
    for (const auto& r : j["data"]) out.push_back(r.contains("cl_ord_id") ? r["cl_ord_id"].get<std::string>() : r.value("symbol", ""));
    return out;
  };
  EXPECT_EQ(listed("execrpts/k1/belong-order/" + filled), std::vector<std::string>{filled});
  EXPECT_TRUE(listed("execrpts/k1/belong-order/" + resting).empty());
  EXPECT_EQ(listed("execrpts/k1/exectype/15"), std::vector<std::string>{filled});
  EXPECT_TRUE(listed("execrpts/k1/exectype/19").empty()) << "refused cancels are published, never kept";
  EXPECT_EQ(listed("positions/k1/SHFE.au2706"), std::vector<std::string>{"SHFE.au2706"});
  EXPECT_EQ(listed("orders/k1?cl_ord_ids=" + resting), std::vector<std::string>{resting});
  EXPECT_EQ(listed("orders/k1?symbols=SHFE.zz9999").size(), 1u);
  {
    const HttpAnswer a = Curl("GET", RestUrl("/v3/account-trade/intraday-orders/k1?filter.sort=created_at"), kToken1);
    EXPECT_EQ(a.status, 400);
    EXPECT_NE(a.body.find("filter.sort is not supported by this query"), std::string::npos) << a.body;
  }

  // The normal road (orders resting, filled and refused) logged no status without a mapping.
  std::ifstream adapter_log(dir_ / "home" / "AppData" / "Roaming" / "Brennick3" / "ctp" / "log" / "k1.log");
  const std::string text((std::istreambuf_iterator<char>(adapter_log)), std::istreambuf_iterator<char>());
  EXPECT_FALSE(text.empty());
  EXPECT_EQ(text.find("has no mapping"), std::string::npos) << text;
}

// A deleted account leaves nothing behind: u1 trades on `reuse1` with risk rules in force, a risk log and an
// intraday curve, then deletes it; u2 adds a connection of the same id (the same broker user) and finds none
// of it: no rules, flag or logs, no curve, no order of u1's (neither from the adapter's order-id store, whose
// folder went with the account, nor from the server's journal of the day's orders after a restart), and u1's
// throttle does not hold u2's orders back.
class AccountReuseServeTest : public KestrionServeTest {
 protected:
  AccountReuseServeTest() {
    // Figures every second from the platform's moving prices, so the curve gets its minute points.
    internal_config_ = "[Internal]\nChannelSrc = 2\nIndicatorUpdateFreq = \"1s\"\nTickUpdateFreq = \"1s\"\n";
  }

  int32_t LoginAs(const std::string& token, const std::string& id) {
    grpc::ClientContext context;
    Authorize(context, token);
    trade::api::LoginReq req;
    req.set_account_id(id);
    req.set_password(kBrokerPassword);
    trade::api::LoginRsp rsp;
    const grpc::Status s = trade_->Login(&context, req, &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rsp.status().status().state();
  }

  // Places a limit buy of one lot; the answer's order.
  core::api::Order Buy(const std::string& token, const std::string& id, double price) {
    grpc::ClientContext context;
    Authorize(context, token);
    core::api::Orders req;
    core::api::Order* o = req.add_data();
    o->set_account_id(id);
    o->set_symbol(kSymbol);
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_order_duration(3);
    o->set_order_style(1);
    o->set_price(price);
    o->set_volume(1);
    core::api::Orders rsp;
    const grpc::Status s = trade_->PlaceOrders(&context, req, &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rsp.data_size() == 1 ? rsp.data(0) : core::api::Order();
  }

  // The times (Unix seconds) of the account's intraday points, as its owner reads them.
  std::vector<int64_t> CurveTimes(const std::string& token, const std::string& id) {
    auto stub = ::performance::api::PerformanceIntradayService::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context, token);
    ::performance::api::GetIntradayIndicatorsReq req;
    req.set_account_id(id);
    ::performance::api::IndicatorDurations rsp;
    const grpc::Status s = stub->GetIntradayIndicators(&context, req, &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    std::vector<int64_t> times;
    for (const auto& point : rsp.data()) times.push_back(point.created_at().seconds());
    return times;
  }

  std::string Get(const std::string& token, const std::string& path) {
    const HttpAnswer a = Curl("GET", RestUrl(path), token);
    EXPECT_EQ(a.status, 200) << path << ": " << a.body;
    return a.body;
  }
};

TEST_P(AccountReuseServeTest, ANewOwnerOfTheIdStartsEmpty) {
  constexpr char kToken2[] = "demo-token-2";  // user u2
  const std::string id = "reuse1";
  ASSERT_TRUE(AddConnection(kToken1, id).ok());
  ASSERT_EQ(LoginAs(kToken1, id), 3);

  // u1's rules: risk control on, one order an hour.
  for (const auto& [kind, body] : std::vector<std::pair<std::string, std::string>>{
           {"enabled", R"({"enabled":true})"},
           {"throttle-rule", R"({"rules":[{"key":"place_order","duration":"1h","count":1}]})"}}) {
    const HttpAnswer a = Curl("PUT", RestUrl("/v3/risk/config/" + kind + "/" + id), kToken1, body);
    ASSERT_EQ(a.status, 200) << kind << ": " << a.body;
  }
  // A filled buy, then one the throttle refuses (a risk log).
  const core::api::Order filled = Buy(kToken1, id, 3200);
  ASSERT_FALSE(filled.cl_ord_id().empty());
  const core::api::Order throttled = Buy(kToken1, id, 3200);
  EXPECT_EQ(throttled.status(), core::api::OrderStatus_Rejected);
  ASSERT_TRUE(WaitUntil([&] {
    for (const auto& o : DayOrders(kToken1, id)) {
      if (o.cl_ord_id() == filled.cl_ord_id() && o.status() == core::api::OrderStatus_Filled) return true;
    }
    return false;
  }));
  ASSERT_TRUE(WaitUntil([&] { return Get(kToken1, "/v3/risk/logs/" + id) != "{}"; }));
  ASSERT_NE(Get(kToken1, "/v3/risk/config/enabled?account_ids=" + id), "{}");
  // The curve's minute point (the sampler runs once a minute).
  ASSERT_TRUE(WaitUntil([&] { return !CurveTimes(kToken1, id).empty(); }, 180s));
  const fs::path flow = dir_ / "home" / "AppData" / "Roaming" / "Brennick3" / "ctp" / "flow";
  ASSERT_TRUE(fs::exists(flow / id / "datav300.db"));

  // u1 deletes the account: its adapter ends and its folder goes.
  const int64_t deleted_at =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Points of the curve taken after the delete (a later owner's own).
  const auto only_later = [deleted_at](const std::vector<int64_t>& times) {
    return std::all_of(times.begin(), times.end(), [deleted_at](int64_t t) { return t >= deleted_at; });
  };
  {
    const HttpAnswer a = Curl("DELETE", RestUrl("/v3/account-connections?account_ids=" + id), kToken1);
    ASSERT_EQ(a.status, 200) << a.body;
  }
  EXPECT_TRUE(ChildrenOf(serv_->pid(), /*with_zombies=*/false).empty()) << "the account's adapter still runs";
  EXPECT_FALSE(fs::exists(flow / id));
  EXPECT_FALSE(fs::exists(flow / (id + ".lock")));

  // u2 takes the id (the same broker user): nothing of u1's is there.
  ASSERT_TRUE(AddConnection(kToken2, id).ok());
  EXPECT_EQ(Get(kToken2, "/v3/risk/config/enabled?account_ids=" + id), "{}");
  EXPECT_EQ(Get(kToken2, "/v3/risk/config/throttle-rule/" + id), "{}");
  EXPECT_EQ(Get(kToken2, "/v3/risk/logs/" + id), "{}");
  EXPECT_TRUE(only_later(CurveTimes(kToken2, id)));
  const auto has_u1s = [&](const std::vector<core::api::Order>& orders) {
    for (const auto& o : orders) {
      if (o.cl_ord_id() == filled.cl_ord_id() || o.cl_ord_id() == throttled.cl_ord_id()) return true;
    }
    return false;
  };
  EXPECT_TRUE(DayOrders(kToken2, id).empty());
  ASSERT_EQ(LoginAs(kToken2, id), 3);
  EXPECT_FALSE(has_u1s(DayOrders(kToken2, id)));
  // u1's throttle is not in force: both of u2's orders pass risk control.
  std::vector<std::string> u2s;
  for (int i = 0; i < 2; ++i) {
    const core::api::Order placed = Buy(kToken2, id, 3200);
    EXPECT_NE(placed.status(), core::api::OrderStatus_Rejected) << i << ": " << placed.ord_rej_reason_detail();
    u2s.push_back(placed.cl_ord_id());
  }
  EXPECT_EQ(Get(kToken2, "/v3/risk/logs/" + id), "{}");

  // After a restart the day's orders of the journal are u2's, none of u1's, and the curve reloaded from the
  // store holds no point of u1's.
  serv_->Stop(15s);
  StartServ();
  ASSERT_TRUE(WaitServing());
  trade_ = ::trade::api::TradeService::NewStub(Channel());
  const std::vector<core::api::Order> after = DayOrders(kToken2, id);
  EXPECT_FALSE(has_u1s(after));
  for (const std::string& cl_ord_id : u2s) {
    EXPECT_TRUE(std::any_of(after.begin(), after.end(), [&](const auto& o) { return o.cl_ord_id() == cl_ord_id; }))
        << cl_ord_id;
  }
  EXPECT_TRUE(only_later(CurveTimes(kToken2, id)));
  EXPECT_EQ(Get(kToken2, "/v3/risk/logs/" + id), "{}");
}

// A busy day: the front holds a day of orders that an earlier session placed, and the login waits for its
// adapter's progress for 1 s only, far less than the adapter takes to report the whole day. Each login (the
// first one, and the one after a logout, whose new adapter reports every order of the day again) ends logged
// in, with every order of the day held.
class BusyDayServeTest : public KestrionServeTest {
 protected:
  static constexpr int kDayOrders = 500;

  void SetUp() override {
    day_orders_ = kDayOrders;
    internal_config_ += "AdapterLoginWait = \"1s\"\n";
    KestrionServeTest::SetUp();
  }
};

TEST_P(BusyDayServeTest, EachLoginOfABusyDayEndsLoggedIn) {
  for (const char* login : {"first login", "login after a logout"}) {
    SCOPED_TRACE(login);
    const core::api::ConnectionStatus status = Login();
    ASSERT_EQ(status.state(), 3) << status.error().info();
    size_t filled = 0;
    for (const core::api::Order& o : Orders()) filled += o.status() == core::api::OrderStatus_Filled;
    EXPECT_EQ(filled, static_cast<size_t>(kDayOrders)) << "every order of the day is held once logged in";
    ASSERT_NO_FATAL_FAILURE(Logout());
  }
}

INSTANTIATE_TEST_SUITE_P(SimBuild, BusyDayServeTest, ::testing::Values(Build{"kestrion-se-sim", "b1"}),
                         [](const auto&) { return std::string("kestrionsesim"); });

INSTANTIATE_TEST_SUITE_P(SimBuild, AccountReuseServeTest, ::testing::Values(Build{"kestrion-se-sim", "b1"}),
                         [](const auto&) { return std::string("kestrionsesim"); });

INSTANTIATE_TEST_SUITE_P(SimBuild, OrderChecksServeTest, ::testing::Values(Build{"kestrion-se-sim", "b1"}),
                         [](const auto&) { return std::string("kestrionsesim"); });

INSTANTIATE_TEST_SUITE_P(Builds, KestrionServeTest,
                         ::testing::Values(Build{"kestrion-se", "b1"}, Build{"kestrion-se-sim", "b1"},
                                           Build{"kestrion", "b2"}),
                         [](const auto& info) {
                           std::string name = info.param.program;
                           std::erase(name, '-');
                           return name;
                         });

}  // namespace
}  // namespace yv::testing
