// Accounts on remote trade gateways in `yvterm-serv serve`: the program, yvplat-sim as the platform and as
// remote trade gateways (plain, TLS, TLS with a certificate of another authority) and a mosquitto broker as
// the gateways' MQTT server, all separate processes. A user logs in over gRPC; the orders, cancels, queries
// and algorithmic orders reach the gateway with the login properties, the gateway's token and deadlines; the
// gateway's pushes reach the owner's subscriber on our own broker.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "algo.service.grpc.pb.h"
#include "sim/platform/mosquitto_process.h"
#include "sim/platform/sim_control_client.h"
#include "sim/platform/sim_process.h"
#include "sim/platform/test_pki.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kPlainToken[] = "remote-token-plain";
constexpr char kTlsToken[] = "remote-token-tls";
constexpr char kDeniedToken[] = "remote-token-denied";
constexpr char kSimMqttPassword[] = "sim-mqtt-secret";
constexpr char kBrokerPassword[] = "broker-password-1";

class TradeGwRemoteTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    auto pki = platsim::MakeTestPki(dir_.string());
    ASSERT_TRUE(pki.ok()) << pki.status.error_message();
    pki_ = pki.value;

    // The gateways' MQTT server: each remote token is a user whose password is its account's name.
    platsim::MosquittoOptions m;
    m.dir = dir_.string();
    m.users = {{kPlainToken, "acct1"}, {kTlsToken, "acct2"}, {kDeniedToken, "acct1"}, {"sim", kSimMqttPassword}};
    m.subscribe_denied = {kDeniedToken};
    m.cert_file = pki_.server_cert;
    m.key_file = pki_.server_key;
    m.ca_file = pki_.ca_cert;
    std::string error;
    ASSERT_TRUE(mosquitto_.Start(m, &error)) << error;

    // The platform sim is the plain gateway too; the TLS gateways are processes of their own.
    platsim::SimProcessOptions o;
    o.gateway = true;
    o.gateway_mqtt_url = mosquitto_.url();
    o.gateway_mqtt_user = "sim";
    o.gateway_mqtt_password = kSimMqttPassword;
    ASSERT_TRUE(sim_.Start(o).ok());
    o.tls_cert_file = pki_.server_cert;
    o.tls_key_file = pki_.server_key;
    ASSERT_TRUE(tls_gw_.Start(o).ok());
    o.tls_cert_file = pki_.other_server_cert;
    o.tls_key_file = pki_.other_server_key;
    ASSERT_TRUE(wrong_gw_.Start(o).ok());
    plain_ = std::make_unique<platsim::SimControlClient>(sim_.control_address());
    tls_ = std::make_unique<platsim::SimControlClient>(tls_gw_.control_address());
    ASSERT_TRUE(plain_->SetGatewayLogin(kPlainToken, 3).ok());
    ASSERT_TRUE(tls_->SetGatewayLogin(kTlsToken, 3).ok());

    fs::create_directories(dir_ / "channels");
    const std::string sub = "127.0.0.1:" + std::to_string(mosquitto_.port());
    const std::string tls_sub = "127.0.0.1:" + std::to_string(mosquitto_.tls_port());
    WriteChannel("remote", false, sim_.address(), sub);
    WriteChannel("remote-tls", true, tls_gw_.address(), tls_sub);
    WriteChannel("remote-wrong", true, wrong_gw_.address(), tls_sub);
    WriteConfig(sim_.host(), sim_.port(), "[Internal]\nChannelSrc = 2\n");
    serv_env_ = {std::string("YVTERM_REMOTE_CA_FILE=") + pki_.ca_cert, "YVTERM_REMOTE_SERVER_NAME=localhost"};
  }

  void TearDown() override {
    ServeFixture::TearDown();
    tls_gw_.Stop();
    wrong_gw_.Stop();
    mosquitto_.Stop();
  }

  void WriteChannel(const std::string& id, bool ssl, const std::string& rpc, const std::string& sub) {
    std::ofstream(dir_ / "channels" / (id + ".toml"))
        << "ChannelId = \"" << id << "\"\nTitle = \"" << id << "\"\nMode = 2\nConnSsl = " << (ssl ? "true" : "false")
        << "\nConnAddrFixed = true\n[[ConnAddr]]\nTitle = \"gw\"\nAddress = { rpcAddr = \"" << rpc
        << "\", subAddr = \"" << sub << "\" }\n";
  }

  void AddAccount(const std::string& id, const std::string& name, const std::string& channel) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::AccountConnection add;
    add.mutable_account()->set_account_id(id);
    add.mutable_account()->set_account_name(name);
    add.set_channel_id(channel);
    core::api::AccountConnection added;
    const grpc::Status s = ::tradegw::api::TradegwService::NewStub(Channel())->AddAccountConnection(&context, add, &added);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  // A login as the user interface makes it, with the terminal information of the user's machine.
  grpc::Status Login(const std::string& account_id, trade::api::LoginRsp* rsp) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    context.set_deadline(std::chrono::system_clock::now() + 90s);
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"x-cpu", "CPU-1"}, {"x-fdsn", "DISK-1"}, {"x-pcn", "whatever"}, {"x-mac", "AABBCC"},
             {"x-osv", "linux 6"}, {"x-pi", "/,ext4"}, {"x-ver", "3.1"}, {"x-lip", "10.0.0.7"}}) {
      context.AddMetadata(k, v);
    }
    trade::api::LoginReq req;
    req.set_account_id(account_id);
    req.set_password(kBrokerPassword);
    return trade::api::TradeService::NewStub(Channel())->Login(&context, req, rsp);
  }

  core::api::ConnectionStatus StatusOf(const std::string& account_id) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    ::tradegw::api::GetAccountStatusesReq req;
    req.add_account_ids(account_id);
    core::api::AccountStatuses answer;
    EXPECT_TRUE(::tradegw::api::TradegwService::NewStub(Channel())->GetAccountStatuses(&context, req, &answer).ok());
    return answer.data_size() == 1 ? answer.data(0).status() : core::api::ConnectionStatus();
  }

  bool WaitState(const std::string& account_id, int32_t state, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
      if (StatusOf(account_id).state() == state) return true;
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  // A subscriber of u1 on our own broker for one account's algorithmic-order events.
  std::unique_ptr<ChildProcess> Subscriber(const std::string& account_id, const std::string& client_id) {
    return ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", "u1", "-P",
                                kToken1, "-i", client_id, "-t", "pb/users/u1/accounts/" + account_id + "/algoOrder",
                                "-F", "%t", "-W", "120"});
  }

  // Publishes an algorithmic order under the gateway's topic of `account_name` until `sub` sees it.
  static bool PushArrives(platsim::SimControlClient& gateway, const std::string& account_name, ChildProcess& sub,
                          const std::string& expected_topic) {
    core::api::AlgoOrder order;
    order.set_cl_ord_id("pushed");
    for (int i = 0; i < 300; ++i) {
      (void)gateway.Publish("pb/accounts/" + account_name + "/algoOrder", order.SerializeAsString());
      if (auto line = sub.ReadLine(200ms); line && *line == expected_topic) return true;
    }
    return false;
  }

  std::string LogText() const {
    std::string text;
    for (const fs::path& path : {log_file(), dir_ / "log" / "dovovi.log"}) {
      std::ifstream in(path);
      text += std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return text;
  }

  platsim::TestPkiFiles pki_;
  platsim::MosquittoProcess mosquitto_;
  platsim::SimProcess tls_gw_;
  platsim::SimProcess wrong_gw_;
  std::unique_ptr<platsim::SimControlClient> plain_;
  std::unique_ptr<platsim::SimControlClient> tls_;
};

TEST_F(TradeGwRemoteTest, AccountsTradeThroughRemoteGatewaysAndTheirPushesReachTheOwner) {
  StartServ();
  ASSERT_TRUE(WaitServing());
  AddAccount("a1", "acct1", "remote");
  AddAccount("a2", "acct2", "remote-tls");
  AddAccount("a3", "acct3", "remote-wrong");

  // Plain: state 3; the login reaches the gateway with the terminal information and the user.
  trade::api::LoginRsp rsp;
  grpc::Status s = Login("a1", &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(rsp.status().status().state(), 3) << rsp.status().status().error().info();
  auto logins = plain_->Calls("/trade.api.TradeService/Login");
  ASSERT_TRUE(logins.ok());
  ASSERT_EQ(logins.value.size(), 1u);
  EXPECT_NE(logins.value[0].deadline_unix_ns, 0);
  trade::api::LoginReq sent;
  ASSERT_TRUE(sent.ParseFromString(logins.value[0].request));
  EXPECT_EQ(sent.properties().at("cpu"), "CPU-1");
  EXPECT_EQ(sent.properties().at("hd"), "DISK-1");
  EXPECT_EQ(sent.properties().at("lip"), "10.0.0.7");
  EXPECT_NE(sent.properties().at("pcn"), "whatever");  // the server's own host name
  EXPECT_EQ(sent.properties().at("username"), "demo-user-1");
  EXPECT_EQ(sent.properties().at("phone"), "13800000001");

  // Place, cancel, a query and the algorithmic orders arrive with the gateway's token, the properties and a
  // deadline.
  {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders orders;
    auto* order = orders.add_data();
    order->set_account_id("a1");
    order->set_symbol("SHFE.rb2405");
    order->set_volume(1);
    order->set_price(3500);
    order->set_side(1);
    order->set_position_effect(1);
    order->set_order_type(1);
    order->set_order_style(1);
    core::api::Orders placed;
    ASSERT_TRUE(trade::api::TradeService::NewStub(Channel())->PlaceOrders(&context, orders, &placed).ok());
  }
  {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::AlgoOrders algo;
    auto* order = algo.add_data();
    order->set_account_id("a1");
    order->set_symbol("SHFE.rb2405");
    order->set_volume(10);
    order->set_side(1);
    order->set_position_effect(1);
    order->set_order_style(1);
    order->set_algo_name("TWAP");
    core::api::AlgoOrders placed;
    ASSERT_TRUE(trade::api::AlgoService::NewStub(Channel())->PlaceAlgoOrders(&context, algo, &placed).ok());
    grpc::ClientContext cancel_context;
    Authorize(cancel_context, kToken1);
    google::protobuf::Empty none;
    ASSERT_TRUE(trade::api::AlgoService::NewStub(Channel())->CancelAlgoOrders(&cancel_context, placed, &none).ok());
  }
  {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    trade::api::GetAlgoOrdersReq req;
    req.set_account_id("a1");
    core::api::AlgoOrders listed;
    ASSERT_TRUE(trade::api::AlgoService::NewStub(Channel())->GetAlgoOrders(&context, req, &listed).ok());
  }
  for (const char* method : {"/trade.api.TradeService/PlaceOrders", "/trade.api.TradeService/GetCash",
                             "/trade.api.AlgoService/PlaceAlgoOrders", "/trade.api.AlgoService/CancelAlgoOrders",
                             "/trade.api.AlgoService/GetAlgoOrders"}) {
    ASSERT_TRUE(plain_->WaitForCalls(method, 1).ok()) << method;
    const auto calls = plain_->Calls(method).value;
    ASSERT_FALSE(calls.empty()) << method;
    EXPECT_EQ(calls[0].Metadata("authorization"), std::string("bearer ") + kPlainToken) << method;
    EXPECT_NE(calls[0].deadline_unix_ns, 0) << method;
    EXPECT_NE(calls[0].request.find("CPU-1"), std::string::npos) << method;  // the properties
  }

  // Pushes reach the owner's topic on our broker; a bad payload and an unknown suffix are dropped with a
  // warning.
  auto sub = Subscriber("a1", "remotea1");
  ASSERT_NE(sub, nullptr);
  ASSERT_TRUE(PushArrives(*plain_, "acct1", *sub, "pb/users/u1/accounts/a1/algoOrder"));
  ASSERT_TRUE(plain_->Publish("pb/accounts/acct1/order", "\xff\xff\xff").ok());
  ASSERT_TRUE(plain_->Publish("pb/accounts/acct1/Order", "x").ok());
  ASSERT_TRUE(PushArrives(*plain_, "acct1", *sub, "pb/users/u1/accounts/a1/algoOrder"));

  // A restarted broker: the channel reconnects and subscribes again.
  std::string error;
  ASSERT_TRUE(mosquitto_.Restart(&error)) << error;
  ASSERT_TRUE(PushArrives(*plain_, "acct1", *sub, "pb/users/u1/accounts/a1/algoOrder"));
  EXPECT_EQ(StatusOf("a1").state(), 3);

  // A logout, then a login while the remote logout still runs: the new login keeps its connections.
  ASSERT_TRUE(plain_->SetDelay("/trade.api.TradeService/Logout", 2000ms).ok());
  {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    trade::api::LogoutReq req;
    req.set_account_id("a1");
    trade::api::LogoutRsp out;
    ASSERT_TRUE(trade::api::TradeService::NewStub(Channel())->Logout(&context, req, &out).ok());
  }
  ASSERT_TRUE(Login("a1", &rsp).ok());
  ASSERT_EQ(rsp.status().status().state(), 3);
  ASSERT_TRUE(plain_->WaitForCalls("/trade.api.TradeService/Logout", 1).ok());
  std::this_thread::sleep_for(2500ms);  // past the delayed remote logout and its closing
  EXPECT_EQ(StatusOf("a1").state(), 3);
  ASSERT_TRUE(PushArrives(*plain_, "acct1", *sub, "pb/users/u1/accounts/a1/algoOrder"));

  // A gateway token whose subscription the MQTT server refuses: state 6.
  ASSERT_TRUE(plain_->SetGatewayLogin(kDeniedToken, 3).ok());
  ASSERT_TRUE(Login("a1", &rsp).ok());
  ASSERT_TRUE(WaitState("a1", 6));
  EXPECT_EQ(StatusOf("a1").error().info(), "无法订阅交易网关推送消息");

  // TLS on both connections.
  s = Login("a2", &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
  ASSERT_EQ(rsp.status().status().state(), 3) << rsp.status().status().error().info();
  auto tls_sub = Subscriber("a2", "remotea2");
  ASSERT_NE(tls_sub, nullptr);
  ASSERT_TRUE(PushArrives(*tls_, "acct2", *tls_sub, "pb/users/u1/accounts/a2/algoOrder"));

  // A gateway whose certificate another authority signed: the login fails with the reason.
  s = Login("a3", &rsp);
  EXPECT_FALSE(s.ok());
  const core::api::ConnectionStatus wrong = StatusOf("a3");
  EXPECT_EQ(wrong.state(), 6);
  EXPECT_EQ(wrong.error().info().rfind("网络错误: rpc error: code = Unavailable", 0), 0u) << wrong.error().info();

  // A killed gateway: state 6 once 7 s pass without a sign of life.
  ASSERT_EQ(::kill(tls_gw_.pid(), SIGKILL), 0);
  tls_gw_.Stop();  // reaps it
  ASSERT_TRUE(WaitState("a2", 6));
  EXPECT_EQ(StatusOf("a2").error().info(), "交易通道心跳超时,断开连接");

  // No secret in any log line.
  const std::string log = LogText();
  EXPECT_NE(log.find("message parse error"), std::string::npos);
  EXPECT_NE(log.find("unknown message"), std::string::npos);
  for (const char* secret : {kPlainToken, kTlsToken, kDeniedToken, kBrokerPassword, kSimMqttPassword, "a1#", "a2#"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
  }
}

}  // namespace
}  // namespace yv::testing
