// The broker program under faults: a subscriber stopped with SIGSTOP during a burst, a thousand connections
// dropped at once, and malformed or truncated packets from the fuzzer's corpus.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "broker/test_client.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/testing/wait_until.h"
#include "tests/broker_process.h"

namespace yv::testing {
namespace {

using broker::MakeConnect;
using broker::PublishPacket;
using broker::TestClient;
using std::chrono::milliseconds;
using std::chrono::seconds;

// The sanitizers' quarantine of freed memory would hide the broker's own use; keep it small.
const ChildOptions kBrokerOptions{.env = {"ASAN_OPTIONS=quarantine_size_mb=8:detect_leaks=1"}};

template <typename Pred>
bool Eventually(Pred pred, milliseconds limit = milliseconds(20000)) {
  return WaitUntil(pred, limit, milliseconds(20));
}

std::unique_ptr<TestClient> Connected(uint16_t port, const std::string& id, uint16_t keep_alive = 60) {
  auto client = TestClient::Dial(port);
  if (!client.ok()) return nullptr;
  auto connack = (*client)->Connect(MakeConnect(id, true, keep_alive));
  if (!connack.ok() || connack->return_code != 0) return nullptr;
  return std::move(*client);
}

TEST(MqttFaultTest, StoppedSubscriberSlowsNeitherThePublisherNorOthers) {
  constexpr int kMessages = 500000;
  constexpr int kQueue = 50000;
  // Under AddressSanitizer freed blocks wait in a quarantine (256 MB by default) before they are reused,
  // which would count as growth here: keep the broker's quarantine small for this measurement.
  if (const char* asan = std::getenv("ASAN_OPTIONS")) {
    setenv("ASAN_OPTIONS", (std::string(asan) + ":quarantine_size_mb=16").c_str(), 1);
  }
  // However long the burst takes on a busy machine, no connection may end by a time-out: the stopped
  // subscriber's stalled writes get an hour and its keep-alive is the longest there is, the readers (which
  // never send) use none.
  BrokerProcess broker;
  std::string error;
  ASSERT_TRUE(broker.Start({"--no-ws", "--max-queued", std::to_string(kQueue), "--write-timeout-ms", "3600000"},
                           &error, kBrokerOptions))
      << error;
  const size_t rss_before = broker.ResidentBytes();

  // The stopped subscriber: a mosquitto_sub that is sent SIGSTOP once subscribed.
  auto stopped = ChildProcess::Start({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p",
                                      std::to_string(broker.port()), "-k", "65535", "-t", "burst", "-d"},
                                     ChildOptions{.merge_stderr = true}, &error);
  ASSERT_TRUE(stopped) << error;
  while (auto line = stopped->ReadLine(seconds(10))) {
    if (line->find("received SUBACK") != std::string::npos) break;
  }
  stopped->Signal(SIGSTOP);

  // Two readers that count what they get.
  constexpr int kReaders = 2;
  std::atomic<int> received[kReaders] = {};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    auto client = Connected(broker.port(), "reader" + std::to_string(r), /*keep_alive=*/0);
    ASSERT_TRUE(client);
    ASSERT_TRUE(client->Subscribe("burst", 0).ok());
    readers.emplace_back([&, r, c = std::shared_ptr<TestClient>(std::move(client))] {
      while (received[r].load() < kMessages) {
        auto p = c->Expect<PublishPacket>(seconds(20));
        if (!p.ok()) return;
        received[r].fetch_add(1);
      }
    });
  }

  // The publisher writes batches of packets; it only waits for the readers, never for the stopped one.
  auto publisher = Connected(broker.port(), "publisher", /*keep_alive=*/0);
  ASSERT_TRUE(publisher);
  const std::string packet = *broker::Encode(PublishPacket{false, 0, false, "burst", 0, std::string(64, 'm')});
  constexpr int kBatch = 1000;
  std::string batch;
  for (int i = 0; i < kBatch; ++i) batch += packet;
  for (int sent = 0; sent < kMessages; sent += kBatch) {
    ASSERT_TRUE(publisher->SendRaw(batch).ok());
    auto slowest = [&] { return std::min(received[0].load(), received[1].load()); };
    ASSERT_TRUE(Eventually([&] { return sent - slowest() < 20 * kBatch; })) << sent << " " << slowest();
  }
  for (auto& t : readers) t.join();
  EXPECT_EQ(received[0].load(), kMessages);
  EXPECT_EQ(received[1].load(), kMessages);

  // The stopped client's queue stayed within its bound; the oldest messages gave way.
  nlohmann::json stats = broker.Stats();
  int64_t dropped = -1;
  int64_t queued = -1;
  for (const auto& conn : stats["conns"]) {
    if (conn["discardPubMsg"].get<int64_t>() > 0) {
      dropped = conn["discardPubMsg"];
      queued = conn["queued"];
    }
  }
  EXPECT_GT(dropped, 0) << stats.dump();
  EXPECT_LE(queued, kQueue) << stats.dump();
  const size_t rss_after = broker.ResidentBytes();
  // Holding every message for the stopped client would take well over 100 MB; the bound keeps it small.
  EXPECT_LT(rss_after, rss_before + (100u << 20)) << rss_before << " -> " << rss_after;

  stopped->Signal(SIGCONT);
  stopped->Stop();
  EXPECT_EQ(broker.Stop(), 0);
}

TEST(MqttFaultTest, ThousandConnectionsDroppedAbruptly) {
  RaiseOpenFileLimit();
  constexpr int kConnections = 1000;
  BrokerProcess broker;
  std::string error;
  ASSERT_TRUE(broker.Start({"--no-ws"}, &error, kBrokerOptions)) << error;
  std::vector<std::unique_ptr<TestClient>> clients;
  for (int i = 0; i < kConnections; ++i) {
    auto c = Connected(broker.port(), "c" + std::to_string(i));
    ASSERT_TRUE(c) << i;
    ASSERT_TRUE(c->Subscribe("load/" + std::to_string(i % 10), 1).ok()) << i;
    clients.push_back(std::move(c));
  }
  nlohmann::json stats = broker.Stats();
  EXPECT_EQ(stats["server"]["online"], kConnections);
  EXPECT_EQ(stats["server"]["subscriptions"], kConnections);
  for (auto& c : clients) c->Abort();
  ASSERT_TRUE(Eventually([&] {
    stats = broker.Stats();
    return stats["server"]["online"] == 0 && stats["server"]["connections"] == 0;
  })) << stats.dump();
  EXPECT_EQ(stats["server"]["total"], kConnections);
  EXPECT_EQ(stats["server"]["downline"], kConnections);
  EXPECT_EQ(stats["server"]["sessions"], 0);
  EXPECT_EQ(stats["server"]["subscriptions"], 0);
  EXPECT_TRUE(stats["conns"].empty());
  // The broker still serves, and exits cleanly (with the sanitizers: without a leak).
  EXPECT_TRUE(Connected(broker.port(), "after"));
  EXPECT_EQ(broker.Stop(), 0);
}

TEST(MqttFaultTest, MalformedAndTruncatedPacketsCloseOnlyTheirConnection) {
  RaiseOpenFileLimit();
  BrokerProcess broker;
  std::string error;
  ASSERT_TRUE(broker.Start({"--no-ws", "--connect-timeout", "1"}, &error, kBrokerOptions)) << error;

  // The corpus files as they are, cut short at random places, and with random bytes changed.
  std::vector<std::string> inputs;
  std::mt19937 rng(20240601);
  for (const auto& entry : std::filesystem::directory_iterator(YV_MQTT_CORPUS_DIR)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) continue;
    inputs.push_back(bytes);
    for (int i = 0; i < 8; ++i) {
      inputs.push_back(bytes.substr(0, rng() % bytes.size()));
      std::string flipped = bytes;
      for (int k = 0; k < 3; ++k) flipped[rng() % flipped.size()] = static_cast<char>(rng());
      inputs.push_back(flipped);
    }
  }
  ASSERT_GT(inputs.size(), 100u);

  // Each input is sent once as the first bytes of a connection and once after a good CONNECT (keep-alive 1 s,
  // so a connection left waiting for the rest of a packet is closed after 1.5 s).
  const std::string hello = *broker::Encode(MakeConnect("fuzzed", true, 1));
  std::vector<std::unique_ptr<TestClient>> clients;
  for (size_t i = 0; i < inputs.size(); ++i) {
    for (bool after_connect : {false, true}) {
      auto c = TestClient::Dial(broker.port());
      ASSERT_TRUE(c.ok());
      std::string bytes = after_connect ? hello + inputs[i] : inputs[i];
      (void)(*c)->SendRaw(bytes);
      clients.push_back(std::move(*c));
    }
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    const bool after_connect = i % 2 == 1;
    const std::string& input = inputs[i / 2];
    // An input that starts with a well-formed CONNECT is a client like any other: it is answered and served
    // (keep-alive 0 means none). Everything else is closed; after a good CONNECT at the latest by keep-alive.
    auto first = broker::DecodePacket(
        input, broker::DecodeOptions{broker::kDefaultMaxPacketSize, broker::FramingContext::kConnect});
    const bool served = !after_connect && first.ok() && std::holds_alternative<broker::ConnectPacket>(first->packet);
    if (served) {
      auto connack = clients[i]->Expect<broker::ConnackPacket>();
      EXPECT_TRUE(connack.ok()) << "input " << i / 2 << ": " << connack.status().message();
      continue;
    }
    EXPECT_TRUE(clients[i]->WaitClosed(seconds(20)))
        << "input " << i / 2 << (after_connect ? " after CONNECT" : " first");
  }
  clients.clear();
  ASSERT_TRUE(Eventually([&] { return broker.Stats()["server"]["connections"] == 0; }));
  // Still alive and serving.
  auto after = Connected(broker.port(), "after");
  ASSERT_TRUE(after);
  ASSERT_TRUE(after->Send(broker::PingreqPacket{}).ok());
  EXPECT_TRUE(after->Expect<broker::PingrespPacket>().ok());
  EXPECT_EQ(broker.Stop(), 0);
}

}  // namespace
}  // namespace yv::testing
