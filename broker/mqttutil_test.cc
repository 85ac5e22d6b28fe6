// Start-up of the broker with its WebSocket endpoint, the relay's rules, and the publish function.
#include "broker/mqttutil.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "broker/test_client.h"
#include "broker/ws_test_client.h"

namespace yv::broker {
namespace {

using std::chrono::milliseconds;

// The Origin line stays apart from the subprotocol line so that the refusal cases can leave out or
// replace either one.
constexpr std::string_view kOrigin = "Origin: http://localhost\r\n";
constexpr std::string_view kMqttProtocol = "Sec-WebSocket-Protocol: mqtt\r\n";

// The broker with both endpoints on loopback, started the way the terminal server starts it.
class MqttUtilTest : public ::testing::Test {
 protected:
  // Runs StartMqttServer on its own thread, because that call returns only once the broker is
  // closed. The promise carries the two bound ports back to the test thread.
  void SetUp() override {
    server_ = std::make_unique<Server>();
    std::promise<std::pair<uint16_t, uint16_t>> ready;
    auto ports = ready.get_future();
    runner_ = std::thread([this, &ready] {
      mqttutil::StartOptions options;
      options.listen_host = "127.0.0.1";
      // Port text "0" lets the system choose free ports, so the numbers are known only here, after
      // both listeners are up. The callback fires before Serve, and clients can dial as soon as
      // the future is ready.
      options.on_ready = [&ready](uint16_t tcp, uint16_t ws) { ready.set_value({tcp, ws}); };
      result_ = mqttutil::StartMqttServer(*server_, "0", "0", log_, options);
    });
    ASSERT_EQ(ports.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    std::tie(port_, ws_port_) = ports.get();
    // A zero here would mean that the broker runs without its WebSocket endpoint, which
    // StartMqttServer does not report as an error.
    ASSERT_NE(ws_port_, 0);
  }

  // Close ends the accept loop, which lets the runner thread return. The join has to come before
  // result_ is read, since that thread writes it.
  void TearDown() override {
    (void)server_->Close();
    runner_.join();
    EXPECT_TRUE(result_.ok()) << result_.message();
  }

  // Dials "/mqtt" and expects the 101 upgrade. It uses EXPECT because ASSERT macros need a void
  // function; on failure the caller gets a null pointer and must check it.
  std::unique_ptr<WsTestClient> DialWs(std::string_view headers =
                                           "Origin: http://localhost\r\n"
                                           "Sec-WebSocket-Protocol: mqtt\r\n") {
    int status = 0;
    auto client = WsTestClient::Dial(ws_port_, "/mqtt", headers, &status);
    EXPECT_TRUE(client.ok()) << client.status().message();
    EXPECT_EQ(status, 101);
    return client.ok() ? std::move(*client) : nullptr;
  }

  yv::Logger log_;
  std::unique_ptr<Server> server_;
  std::thread runner_;
  Status result_;
  uint16_t port_ = 0;
  uint16_t ws_port_ = 0;
};

TEST_F(MqttUtilTest, ConnectOverWebSocketInOneOrTwoMessages) {
  Result<std::string> connect = Encode(MakeConnect("ws1"));
  ASSERT_TRUE(connect.ok());
  for (int parts : {1, 2}) {
    auto ws = DialWs();
    ASSERT_NE(ws, nullptr);
    if (parts == 1) {
      ASSERT_TRUE(ws->SendBinary(*connect).ok());
    } else {
      // Five bytes end inside the CONNECT packet, so the broker has to join the payloads of both
      // messages before it can decode.
      ASSERT_TRUE(ws->SendBinary(connect->substr(0, 5)).ok());
      ASSERT_TRUE(ws->SendBinary(connect->substr(5)).ok());
    }
    Result<Packet> connack = ws->ReceivePacket();
    ASSERT_TRUE(connack.ok()) << parts << ": " << connack.status().message();
    ASSERT_TRUE(std::holds_alternative<ConnackPacket>(*connack));
    EXPECT_EQ(std::get<ConnackPacket>(*connack).return_code, kConnackAccepted);
    EXPECT_EQ(ws->binary_messages(), 1);
  }
}

TEST_F(MqttUtilTest, LargeAnswersArriveInSeveralMessagesAndPublishReachesWebSocketClients) {
  auto ws = DialWs();
  ASSERT_TRUE(ws->SendBinary(*Encode(MakeConnect("ws2"))).ok());
  ASSERT_TRUE(ws->ReceivePacket().ok());
  ASSERT_TRUE(ws->SendBinary(*Encode(SubscribePacket{1, {{"json/users/u1/#", 0}}})).ok());
  ASSERT_TRUE(ws->ReceivePacket().ok());
  const std::string payload(5000, 'j');
  ASSERT_TRUE(mqttutil::Publish(server_.get(), "json/users/u1/accounts/a/order", payload, log_).ok());
  // Taken before the PUBLISH is received, so the difference below counts only the messages that
  // carried this one packet.
  int before = ws->binary_messages();
  Result<Packet> publish = ws->ReceivePacket();
  ASSERT_TRUE(publish.ok()) << publish.status().message();
  EXPECT_EQ(std::get<PublishPacket>(*publish).payload, payload);
  // The topic has 30 bytes, so the remaining length is 2 + 30 + 5000 = 5032 and the packet takes
  // 5035 bytes with its three-byte fixed header. Two messages hold 4096 bytes, hence at least
  // three.
  EXPECT_GE(ws->binary_messages() - before, 3);  // at most 2048 bytes per message

  // Topics the encoder refuses reach nobody.
  EXPECT_FALSE(mqttutil::Publish(server_.get(), "json/users/+/x", "p", log_).ok());
  EXPECT_FALSE(mqttutil::Publish(server_.get(), "json/#", "p", log_).ok());
  // Silence for 200 ms shows that neither refused topic was delivered to this client, whose
  // subscription "json/users/u1/#" is still in place.
  EXPECT_EQ(ws->ReceivePacket(milliseconds(200)).status().code(), StatusCode::kDeadlineExceeded);
}

TEST_F(MqttUtilTest, EndingTheWebSocketEndsTheBrokerConnectionWithItsWill) {
  // The watcher connects over plain TCP, so the wills below also show that both endpoints share
  // one broker.
  auto watcher = TestClient::Dial(port_);
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE((*watcher)->Connect(MakeConnect("watcher")).ok());
  ASSERT_TRUE((*watcher)->Subscribe("will/#", 0).ok());
  // Covers two ends without a DISCONNECT packet: an empty binary message and an aborted
  // connection. Each turn has its own will topic, so a late will from the first turn cannot pass
  // for the second.
  for (bool empty_message : {true, false}) {
    auto ws = DialWs();
    ConnectPacket connect = MakeConnect(empty_message ? "empty" : "aborted");
    connect.will = WillMessage{empty_message ? "will/empty" : "will/aborted", "bye", 0, false};
    ASSERT_TRUE(ws->SendBinary(*Encode(connect)).ok());
    ASSERT_TRUE(ws->ReceivePacket().ok());
    if (empty_message) {
      ASSERT_TRUE(ws->SendBinary("").ok());
      // The relay answers with a close and ends.
      Result<Packet> end = ws->ReceivePacket();
      EXPECT_EQ(end.status().code(), StatusCode::kUnavailable) << end.status().message();
    } else {
      ws->Abort();
    }
    Result<PublishPacket> will = (*watcher)->Expect<PublishPacket>();
    ASSERT_TRUE(will.ok()) << will.status().message();
    EXPECT_EQ(will->topic, empty_message ? "will/empty" : "will/aborted");
  }
}

// Each case changes one part of the upgrade request and names the HTTP status expected for it.
// Offering one subprotocol or none is accepted, while two are refused whether they share a header
// or not.
TEST_F(MqttUtilTest, UpgradeRefusals) {
  const struct {
    const char* name;
    const char* path;
    std::string headers;
    int status;
  } cases[] = {
      {"wrong path", "/other", std::string(kOrigin) + std::string(kMqttProtocol), 404},
      {"no Origin", "/mqtt", std::string(kMqttProtocol), 403},
      {"Origin that is no URL", "/mqtt", "Origin: null\r\n" + std::string(kMqttProtocol), 403},
      {"two subprotocols", "/mqtt", std::string(kOrigin) + "Sec-WebSocket-Protocol: mqtt, mqttv3.1\r\n", 400},
      {"two subprotocol headers", "/mqtt",
       std::string(kOrigin) + "Sec-WebSocket-Protocol: mqtt\r\nSec-WebSocket-Protocol: x\r\n", 400},
      {"one subprotocol", "/mqtt", std::string(kOrigin) + std::string(kMqttProtocol), 101},
      {"no subprotocol", "/mqtt", std::string(kOrigin), 101},
      {"query after the path", "/mqtt?x=1", std::string(kOrigin), 101},
  };
  for (const auto& c : cases) {
    int status = 0;
    std::string head;
    auto client = WsTestClient::Dial(ws_port_, c.path, c.headers, &status, &head);
    ASSERT_TRUE(client.ok()) << c.name << ": " << client.status().message();
    EXPECT_EQ(status, c.status) << c.name << "\n" << head;
    if (c.status == 101) {
      // The answer must name the "mqtt" subprotocol exactly when the client offered one.
      bool offered = c.headers.find("Sec-WebSocket-Protocol") != std::string::npos;
      EXPECT_EQ(head.find("Sec-WebSocket-Protocol: mqtt") != std::string::npos, offered) << c.name << "\n" << head;
    }
  }
}

// The holder keeps its port bound for the whole test, so the first case fails as taken. "abc" is
// no number, and "70000" has only five digits but exceeds 65535. All three fail at the TCP
// listener, before on_ready could run.
TEST(MqttUtilStartTest, TakenOrBadPortsEndStartUpWithTheError) {
  Server holder;
  Result<uint16_t> taken = holder.Listen("tcp://127.0.0.1:0");
  ASSERT_TRUE(taken.ok());
  yv::Logger log;
  for (std::string port : {std::to_string(*taken), std::string("abc"), std::string("70000")}) {
    Server server;
    mqttutil::StartOptions options;
    options.listen_host = "127.0.0.1";
    bool ready = false;
    options.on_ready = [&ready](uint16_t, uint16_t) { ready = true; };
    Status s = mqttutil::StartMqttServer(server, port, "0", log, options);
    EXPECT_FALSE(s.ok()) << port;
    EXPECT_FALSE(ready) << port;
    // Publishing still works and reaches nobody.
    EXPECT_TRUE(mqttutil::Publish(&server, "pb/users/u1/x", "p", log).ok()) << port;
  }
}

TEST(MqttUtilDeathTest, PublishWithoutABrokerStopsTheProcess) {
  // The threadsafe style runs the death test in a freshly started process instead of continuing
  // from a plain fork, which matters where other threads may exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH((void)mqttutil::Publish(nullptr, "t", "p", yv::NewDevelopmentLogger("test")),
               "MQTT Server not initialized.");
}

}  // namespace
}  // namespace yv::broker
