// The server's start-up, serving and shutdown in-process with real parts: yvplat-sim as the trading platform
// (directory, token service, data services; demo-token-1 is user u1), a fresh SQLite file, the gRPC endpoint,
// the MQTT broker and the REST gateway on free ports, and mosquitto_sub and curl as separate processes.
#include "app/serv/run.h"

#include <grpcpp/grpcpp.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "account.pb.h"
#include "backtest.stream.service.grpc.pb.h"
#include "discovery.service.pb.h"
#include "platform/core/auth/rpc_test_support.h"
#include "platform/core/auth/served_services.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/testing/free_port.h"
#include "platform/core/testing/http_client.h"
#include "sim/platform/sim_control_client.h"
#include "sim/platform/sim_process.h"
#include "term.service.grpc.pb.h"

namespace yv::serv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using ::testing::HasSubstr;
using yv::testing::ChildOptions;
using yv::testing::ChildProcess;
using yv::testing::HeldPort;

constexpr char kToken[] = "demo-token-1";  // user u1 in the simulator's default fixture
constexpr char kBuildTime[] = "2026-12-15T07:00:00.5";

// --- ChooseChannelSource -----------------------------------------------------------------------------------

TEST(ChooseChannelSourceTest, SourceAndAddressByConfiguredNumber) {
  struct Case {
    int64_t channel_src;
    std::string resource_address;
    int64_t source;
    std::string address;
  };
  // A source that ends up as 1 passes the directory's address through, even an empty one. The
  // other numbers, negative ones too, keep their value and ignore the address.
  const Case cases[] = {
      {0, "10.0.0.7:7100", 1, "10.0.0.7:7100"},  // 0 reads as 1: the channel resource service
      {1, "10.0.0.7:7100", 1, "10.0.0.7:7100"},
      {1, "", 1, ""},  // the directory has no "resource-data-rpc"
      {0, "", 1, ""},
      {2, "10.0.0.7:7100", 2, "./channels/"},
      {3, "10.0.0.7:7100", 3, "./channels/"},  // no descriptions at all, the folder text all the same
      {-1, "", -1, "./channels/"},
  };
  for (const Case& c : cases) {
    const ChannelSource chosen = ChooseChannelSource(c.channel_src, c.resource_address);
    EXPECT_EQ(chosen.source, c.source) << "ChannelSrc " << c.channel_src << " address \"" << c.resource_address << "\"";
    EXPECT_EQ(chosen.address, c.address) << "ChannelSrc " << c.channel_src << " address \"" << c.resource_address
                                         << "\"";
  }
}

// --- InterruptQueue --------------------------------------------------------------------------------------

// Waits on `queue` in a thread of its own; false when the wait has not ended after a generous bound (the
// stuck waiter and its queue are then left behind, so the test fails instead of hanging).
bool WaitEnds(std::unique_ptr<InterruptQueue>& queue) {
  std::promise<void> done;
  std::future<void> ended = done.get_future();
  // The detached thread owns the promise and holds a plain pointer to the queue, so it refers to
  // nothing in this frame when the function returns on a timeout. Releasing the queue then keeps
  // it alive for the waiter and leaves the caller's pointer null.
  std::thread([q = queue.get(), done = std::move(done)]() mutable {
    q->Wait();
    done.set_value();
  }).detach();
  if (ended.wait_for(seconds(30)) == std::future_status::ready) return true;
  (void)queue.release();
  return false;
}

TEST(InterruptQueueTest, WaitEndsOnceRaisedAndHoldsOneInterrupt) {
  auto queue = std::make_unique<InterruptQueue>();
  EXPECT_FALSE(queue->raised());
  queue->Raise();
  queue->Raise();  // room for one: nothing more
  EXPECT_TRUE(queue->raised());
  EXPECT_TRUE(WaitEnds(queue));
  // Wait does not clear the flag that Raise sets, so one interrupt ends each later wait as well.
  EXPECT_TRUE(WaitEnds(queue)) << "a second wait ends at once too";

  auto later = std::make_unique<InterruptQueue>();
  // The waiter may reach Wait before or after the Raise below. Either order ends it: Wait tests
  // the flag before it polls, and the byte in the pipe wakes a poll that is already running.
  std::future<void> waiting = std::async(std::launch::async, [&later] { later->Wait(); });
  later->Raise();  // from another thread while the wait runs
  waiting.get();
}

TEST(InterruptQueueTest, WaitEndsWithoutItsPipe) {
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit none = saved;
  // Only the soft limit drops to 0, and the hard limit stays so that the saved value can be
  // restored. Descriptors that are already open keep working; new ones fail, so pipe2 leaves the
  // queue with -1 for both ends.
  none.rlim_cur = 0;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &none), 0);
  auto queue = std::make_unique<InterruptQueue>();  // no descriptor can be opened: the queue has no pipe
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
  // Without a pipe, Raise only sets the flag, and that flag alone must end the wait.
  queue->Raise();
  EXPECT_TRUE(WaitEnds(queue)) << "the raised interrupt did not end the wait";
}

TEST(InterruptQueueTest, SignalsRaiseTheInstalledQueueAndAreIgnoredAfterwards) {
  for (int sig : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(sig));
    auto queue = std::make_unique<InterruptQueue>();
    // From here the process-wide handler points at this queue's flag and pipe, which is why only
    // one queue can be installed at a time.
    queue->InstallSignalHandlers();
    ASSERT_EQ(raise(sig), 0);  // the handler runs before raise returns
    EXPECT_TRUE(queue->raised());
    EXPECT_TRUE(WaitEnds(queue));
    // Must come before the second raise: it sets the signal to ignored and clears the handler's
    // pointers to the queue.
    queue->UninstallSignalHandlers();
    ASSERT_EQ(raise(sig), 0);  // ignored now, the process lives on
    queue.reset();
    signal(sig, SIG_DFL);
  }
}

// --- Helpers -----------------------------------------------------------------------------------------------

std::string FromHex(std::string_view hex) {
  std::string bytes;
  // Two digits make one byte: "4f6b" gives 0x4f and 0x6b, the text "Ok". An odd last digit is
  // dropped, and text such as "zz" makes stoi throw.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// One record of the main logger's file (production profile: one JSON object per line).
struct Record {
  std::string level;
  std::string logger;
  std::string msg;
  nlohmann::json fields;  // the whole object
};

// Gives each test its own simulator process, directory, log file and configuration. The server is
// not built in SetUp, so a test can still change config_ before it calls MakeServer or
// StartServer.
class TerminalServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test's name keep parallel runs and the tests of one run apart;
    // leftovers under the same name are removed before use.
    dir_ =
        std::filesystem::path(::testing::TempDir()) / ("yv_serv_run_test_" + std::to_string(getpid()) + "_" +
                                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);

    const grpc::Status started = sim_.Start();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without its
    // simulator.
    ASSERT_TRUE(started.ok()) << started.error_message();

    config_.Deamon.ServAddr = sim_.host();
    config_.Deamon.RpcPort = std::to_string(sim_.port());
    config_.Deamon.Token = kToken;
    // The file does not exist yet, so the server has to create the database and its schema.
    config_.Database.DbSource = (dir_ / "yv3data.lib").string();
    // Port "0" lets the system pick a free one, so tests ask the server for the bound port and
    // never assume a number.
    config_.Default.RpcPort = "0";
    config_.Default.RpcGwPort = "0";
    config_.Default.SubPort = "0";
    config_.Default.SubGwPort = "0";

    LoggerOptions options;
    // The log lies in the test's own directory, so Records sees no lines of other tests.
    options.destinations = {log_path().string()};
    auto logger = BuildLogger(options);
    ASSERT_TRUE(logger.ok()) << logger.status().message();
    loggers_.SetLogger(*logger);
  }

  void TearDown() override {
    // The server goes before the simulator it is connected to, and both go before the directory
    // that holds the database.
    server_.reset();  // whatever a test left running stops here
    if (sim_.running()) {
      EXPECT_EQ(sim_.Stop(), 0);
    }
    std::filesystem::remove_all(dir_);
  }

  std::filesystem::path log_path() const { return dir_ / "term.log"; }

  TerminalServer& MakeServer() {
    TerminalServerOptions options;
    // Keeps SIGINT and SIGTERM of the test process as they are; tests end the server through
    // Interrupt or a shutdown request instead.
    options.handle_signals = false;
    // Only "acc-1" and, below, "s1" belong to u1. Any other account or strategy has no user, which
    // is how a test gets an event that must not be published.
    options.account_to_user = [](const std::string& account) -> std::optional<std::string> {
      if (account == "acc-1") return "u1";
      return std::nullopt;
    };
    options.strategy_to_user = [](const std::string& strategy) -> std::optional<std::string> {
      if (strategy == "s1") return "u1";
      return std::nullopt;
    };
    // Assigning destroys a server still held here, which stops its parts. References returned
    // earlier are then dangling.
    server_ = std::make_unique<TerminalServer>(config_, kBuildTime, loggers_, device_, std::move(options));
    return *server_;
  }

  // Builds the server and starts it; a failed start fails the test.
  TerminalServer& StartServer() {
    // The function returns a reference, so it cannot use ASSERT; after a failed start the test
    // body still runs on.
    TerminalServer& server = MakeServer();
    const Status started = server.Start();
    EXPECT_TRUE(started.ok()) << started.message();
    return server;
  }

  // The records of the shell's logger "Term" (the component children left out) with this message.
  std::vector<Record> Records(std::string_view msg = {}) const {
    // Flushed first, so that records still buffered are in the file when it is read.
    loggers_.Term().Flush();
    std::ifstream in(log_path());
    std::vector<Record> records;
    for (std::string line; std::getline(in, line);) {
      // With exceptions off, a broken line becomes a discarded value, which is not an object and
      // is skipped.
      nlohmann::json j = nlohmann::json::parse(line, nullptr, /*allow_exceptions=*/false);
      if (!j.is_object()) continue;
      Record r{j.value("level", ""), j.value("logger", ""), j.value("msg", ""), j};
      if (r.logger != "Term") continue;
      // The whole message is compared, not a prefix: "grpc: " finds records with exactly that
      // message, whose error text is in the field "error". An empty argument selects every
      // message.
      if (!msg.empty() && r.msg != msg) continue;
      records.push_back(std::move(r));
    }
    return records;
  }

  // Waits until the broker reports its port (the on_ready callback comes from the broker's own task).
  uint16_t WaitForSubPort() const {
    // Up to 1000 pauses of 10 ms, so about ten seconds. On a timeout the result is 0, which
    // callers must check.
    for (int i = 0; i < 1000 && server_->sub_port() == 0; ++i) std::this_thread::sleep_for(milliseconds(10));
    return server_->sub_port();
  }

  std::unique_ptr<::term::api::TermService::Stub> TermStub() const {
    // The port is read at each call and is 0 until the endpoint is up, so this is of use only
    // after a start that got that far.
    return ::term::api::TermService::NewStub(rpc::testing::LoopbackChannel(server_->rpc_port()));
  }

  grpc::Status GetStatus(const std::string& token, ::term::api::Status* reply) const {
    grpc::ClientContext context;
    // Bounds the call when nothing answers, which is what ShutdownAndCheck relies on after the
    // endpoint has stopped.
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    // An empty token sends no authorization entry at all, so the same helper covers the anonymous
    // caller.
    if (!token.empty()) context.AddMetadata("authorization", "bearer " + token);
    return TermStub()->GetStatus(&context, ::term::api::GetStatusReq(), reply);
  }

  grpc::Status RequestShutdownOverRpc(int32_t reason) const {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + seconds(10));
    context.AddMetadata("authorization", std::string("bearer ") + kToken);
    ::term::api::ShutdownReq request;
    // The server stores this number and returns it from shutdown_reason().
    request.set_reason(reason);
    ::term::api::ShutdownRsp reply;
    return TermStub()->Shutdown(&context, request, &reply);
  }

  // Shutdown, and what it must leave behind: its two records once each, in order, and a gRPC endpoint that
  // no longer answers.
  void ShutdownAndCheck() {
    server_->Shutdown();
    // The second call returns before it logs anything, so the records below must appear once each.
    server_->Shutdown();  // idempotent
    const std::vector<Record> all = Records();
    std::vector<std::string> shutdown_records;
    for (const Record& r : all) {
      // Records logged between these two are skipped, but their relative order is kept. Both
      // spellings must stay as the server logs them, or the comparison finds nothing.
      if (r.msg == "Shutting down..." || r.msg == "Shuting down...Exited.") {
        EXPECT_EQ(r.level, "info") << r.msg;
        shutdown_records.push_back(r.msg);
      }
    }
    EXPECT_THAT(shutdown_records, ::testing::ElementsAre("Shutting down...", "Shuting down...Exited."));
    ::term::api::Status reply;
    EXPECT_FALSE(GetStatus(kToken, &reply).ok()) << "the gRPC endpoint still answers after the shutdown";
  }

  std::filesystem::path dir_;
  platsim::SimProcess sim_;
  conf::Config config_;
  conf::ServerLoggers loggers_;
  DeviceInfo device_;
  // Declared last and so destroyed first: the server keeps references to config_, loggers_ and
  // device_, which must outlive it.
  std::unique_ptr<TerminalServer> server_;
};

// --- Serving -----------------------------------------------------------------------------------------------

TEST_F(TerminalServerTest, StartsOnFreePortsAndMigratesAFreshDatabase) {
  TerminalServer& server = StartServer();
  EXPECT_GT(server.rpc_port(), 0);
  EXPECT_GT(server.rest_port(), 0);
  // The broker reports its port from its own task, so it may still be 0 when Start returns, unlike
  // the two ports above.
  EXPECT_GT(WaitForSubPort(), 0);
  EXPECT_NE(server.publisher(), nullptr);
  EXPECT_TRUE(std::filesystem::exists(config_.Database.DbSource));
  EXPECT_EQ(Records("do migration...").size(), 1u);
  EXPECT_EQ(Records("done for migration").size(), 1u);
  // A REST listener that fails does not fail Start, so the absence of its record is checked as
  // well as the returned status.
  EXPECT_TRUE(Records("grpc: ").empty());
  EXPECT_TRUE(Records("grpcgw: ").empty());
  // Refused because the parts exist already; the running server is not touched, as the call below
  // shows.
  EXPECT_EQ(server.Start().code(), StatusCode::kFailedPrecondition);  // one start only

  // The local directory is served: the platform's entries and the server's own.
  auto channel = rpc::testing::LoopbackChannel(server.rpc_port());
  // An empty body is a valid protobuf message with all fields at their defaults, so no request
  // object is needed.
  rpc::testing::RawReply directory = rpc::testing::CallUnary(
      channel.get(), "/discovery.api.DiscoveryService/GetServices", rpc::testing::Bearer(kToken), "");
  ASSERT_TRUE(directory.status.ok()) << directory.status.error_message();
  ASSERT_EQ(directory.messages.size(), 1u);
  ::discovery::api::Services services;
  ASSERT_TRUE(services.ParseFromString(directory.messages[0]));
  std::set<std::string> names;
  // The names are taken from the entries themselves, so the test does not depend on how the map is
  // keyed.
  for (const auto& [key, service] : services.data()) names.insert(service.name());
  EXPECT_TRUE(names.count("auth-token-rpc")) << "the platform directory's entries are missing";
  EXPECT_TRUE(names.count("term-serv-rpc")) << "the server's own entry is missing";

  ShutdownAndCheck();
}

TEST_F(TerminalServerTest, PublishedEventReachesTheUsersSubscriberAsProtobufThenJson) {
  TerminalServer& server = StartServer();
  const uint16_t sub_port = WaitForSubPort();
  ASSERT_GT(sub_port, 0);

  // A subscriber of user u1 (the password is the token), printing "topic hex-payload" for exact bytes.
  std::string error;
  // stdbuf makes the output line-buffered; into a pipe it would otherwise be held back in blocks
  // and the reads would time out. The option -d prints the protocol messages, among them the
  // SUBACK awaited below, and stderr is merged so that one stream carries everything.
  auto sub = ChildProcess::Start({"stdbuf",
                                  "-oL",
                                  "mosquitto_sub",
                                  "-h",
                                  "127.0.0.1",
                                  "-p",
                                  std::to_string(sub_port),
                                  "-u",
                                  "u1",
                                  "-P",
                                  kToken,
                                  "-i",
                                  "yv_run_test_" + std::to_string(getpid()),
                                  "-t",
                                  "pb/users/u1/#",
                                  "-t",
                                  "json/users/u1/#",
                                  "-d",
                                  "-F",
                                  "%t %x"},
                                 ChildOptions{.merge_stderr = true}, &error);
  ASSERT_NE(sub, nullptr) << error;
  bool subscribed = false;
  std::string output;
  // Nothing is published until the broker has acknowledged the subscription, as an earlier message
  // could be missed. Ten seconds without a line end the loop, and the lines collected so far
  // explain the failure.
  while (std::optional<std::string> line = sub->ReadLine(seconds(10))) {
    output += *line + "\n";
    if (line->find("received SUBACK") != std::string::npos) {
      subscribed = true;
      break;
    }
  }
  ASSERT_TRUE(subscribed) << "mosquitto_sub got no SUBACK:\n" << output;

  core::api::Order order;
  order.set_account_id("acc-1");
  order.set_account_name("账户一");
  order.set_order_id("ord-1");
  order.set_cl_ord_id("cl-1");
  order.set_symbol("SHSE.600000");
  order.set_side(1);
  order.set_order_type(1);
  order.mutable_created_at()->set_seconds(1765782245);
  // Half a second, so that the fraction of the timestamp has to survive both the protobuf and the
  // JSON form.
  order.mutable_created_at()->set_nanos(500000000);
  core::api::Order unowned = order;
  unowned.set_account_id("acc-9");  // no user: published in neither form

  // Sent ahead of the owned order, so that a message wrongly sent to u1 for it would be collected
  // among the first two and fail the topic checks.
  server.publisher()->OnOrderStatusCallback(unowned);
  server.publisher()->OnOrderStatusCallback(order);

  std::vector<std::string> messages;
  // The client's debug lines share the stream and are skipped by their prefix. The loop ends with
  // two messages or after ten seconds of silence.
  while (messages.size() < 2) {
    std::optional<std::string> line = sub->ReadLine(seconds(10));
    if (!line) break;
    if (line->starts_with("pb/") || line->starts_with("json/")) messages.push_back(*line);
  }
  ASSERT_EQ(messages.size(), 2u);

  const std::string pb_topic = "pb/users/u1/accounts/acc-1/order";
  ASSERT_TRUE(messages[0].starts_with(pb_topic + " ")) << messages[0];
  core::api::Order received;
  // The extra 1 skips the space between the topic and the hex digits of "%t %x".
  ASSERT_TRUE(received.ParseFromString(FromHex(messages[0].substr(pb_topic.size() + 1))));
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(received, order)) << received.DebugString();

  const std::string json_topic = "json/users/u1/accounts/acc-1/order";
  ASSERT_TRUE(messages[1].starts_with(json_topic + " ")) << messages[1];
  const std::string json = FromHex(messages[1].substr(json_topic.size() + 1));
  core::api::Order from_json;
  ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(json, &from_json).ok()) << json;
  EXPECT_TRUE(google::protobuf::util::MessageDifferencer::Equals(from_json, order)) << json;
  // The protobuf parser accepts both "account_id" and "accountId", so the round trip above does
  // not show which was sent. Subscribers see the text, so the key is checked there.
  const nlohmann::json parsed = nlohmann::json::parse(json);
  EXPECT_EQ(parsed.value("accountId", ""), "acc-1") << json;

  // The account without a user left its warning on the shell's logger.
  const auto no_user = Records("order状态变化回推,找不到这个order.AccountId对应的用户. 所以这个order的状态不推送出来");
  ASSERT_EQ(no_user.size(), 1u);
  EXPECT_EQ(no_user[0].fields.value("AccountId", ""), "acc-9");

  EXPECT_GE(sub->Stop(), 0);
  ShutdownAndCheck();
}

TEST_F(TerminalServerTest, CallsPassTheTokenCheckAndUnbuiltServicesAnswerUnavailable) {
  TerminalServer& server = StartServer();

  ::term::api::Status status;
  grpc::Status answered = GetStatus(kToken, &status);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  EXPECT_EQ(status.state(), 3);
  // No token and an unknown token must give the same code.
  EXPECT_EQ(GetStatus("", &status).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  EXPECT_EQ(GetStatus("no-such-token", &status).error_code(), grpc::StatusCode::UNAUTHENTICATED);

  // Every service without its component yet: a placeholder behind the same token check.
  auto channel = rpc::testing::LoopbackChannel(server.rpc_port());
  // A service not listed here is expected to answer as a placeholder, so a service that gets its
  // component is added to this set.
  const std::set<std::string_view> built = {"term.api.TermService",
                                            "term.api.TagService",
                                            "term.api.GroupService",
                                            "discovery.api.DiscoveryService",
                                            "tradegw.api.TradegwService",
                                            "tradegw.api.AccountChannelLocal",
                                            "trade.api.TradeService",
                                            "trade.api.AccountChannelService",
                                            "trade.api.AlgoService",
                                            "risk.api.RiskService",
                                            "strategy.api.StrategyService",
                                            "rtconf.api.RuntimeConfigService",
                                            "performance.api.PerformanceIntradayService",
                                            "backtest.api.BacktestService",
                                            "backtest.api.BacktestBatchService",
                                            "backtest.api.BacktestStreamService"};
  int placeholders = 0;
  for (std::string_view name : rpc::kServedServices) {
    if (built.count(name)) continue;
    const google::protobuf::ServiceDescriptor* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(name));
    ASSERT_NE(service, nullptr) << name;
    const google::protobuf::MethodDescriptor* method = nullptr;
    // Takes the first method that does not stream from the client, because the raw call sends a
    // single request message.
    for (int i = 0; i < service->method_count() && method == nullptr; ++i) {
      if (!service->method(i)->client_streaming()) method = service->method(i);
    }
    ASSERT_NE(method, nullptr) << name;
    const std::string path = "/" + std::string(name) + "/" + method->name();
    // Tried without a token first: the token check has to come before the placeholder's answer, so
    // an anonymous caller does not learn that the service is unavailable.
    rpc::testing::RawReply anonymous = rpc::testing::CallUnary(channel.get(), path, {}, "");
    EXPECT_EQ(anonymous.status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << path;
    rpc::testing::RawReply placeholder = rpc::testing::CallUnary(channel.get(), path, rpc::testing::Bearer(kToken), "");
    EXPECT_EQ(placeholder.status.error_code(), grpc::StatusCode::UNAVAILABLE) << path;
    EXPECT_THAT(placeholder.status.error_message(), HasSubstr("not available")) << path;
    ++placeholders;
  }
  // All served services are in the set above, so the loop checks none. A service added to
  // kServedServices but not to the set fails here even if its placeholder answers correctly.
  EXPECT_EQ(placeholders, 0);

  // The REST gateway forwards to the gRPC endpoint with the caller's token.
  const yv::testing::HttpAnswer rest = yv::testing::Curl(
      "GET", "http://127.0.0.1:" + std::to_string(server.rest_port()) + "/v3/term-serv/status", kToken);
  EXPECT_EQ(rest.status, 200);
  // The whole body is compared, so any further key fails the test. A body that is not JSON parses
  // to a discarded value and fails as well.
  EXPECT_EQ(nlohmann::json::parse(rest.body, nullptr, false), nlohmann::json({{"state", 3}})) << rest.body;

  ShutdownAndCheck();
}

// A stream backtest over gRPC: its running results reach the strategy owner's backtest topic, and a
// shutdown right after its finish still stores its result.
TEST_F(TerminalServerTest, BacktestResultsReachTheOwnersTopicAndAreStoredAtShutdown) {
  TerminalServer& server = StartServer();
  const uint16_t sub_port = WaitForSubPort();
  ASSERT_GT(sub_port, 0);
  std::string error;
  // Here the payload is JSON text, so %p prints it as it is and no hex is needed.
  auto sub = ChildProcess::Start({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port),
                                  "-u", "u1", "-P", kToken, "-i", "yv_run_bt_" + std::to_string(getpid()), "-t",
                                  "json/users/u1/strategies/s1/backtest", "-d", "-F", "%t %p"},
                                 ChildOptions{.merge_stderr = true}, &error);
  ASSERT_NE(sub, nullptr) << error;
  bool subscribed = false;
  // Subscribed before the backtest starts, because the start itself publishes the first of the two
  // results.
  while (std::optional<std::string> line = sub->ReadLine(seconds(10))) {
    if (line->find("received SUBACK") != std::string::npos) {
      subscribed = true;
      break;
    }
  }
  ASSERT_TRUE(subscribed);

  auto stub = ::backtest::api::BacktestStreamService::NewStub(rpc::testing::LoopbackChannel(server.rpc_port()));
  // A ClientContext serves one call and cannot be copied, so each call below makes its own in a
  // small scope and has it filled in here by reference.
  const auto call = [](grpc::ClientContext& context) {
    context.set_deadline(std::chrono::system_clock::now() + seconds(30));
    context.AddMetadata("authorization", std::string("bearer ") + kToken);
  };
  ::backtest::api::BacktestReq req;
  req.set_strategy_id("s1");
  req.set_initial_cash(100000);
  req.mutable_start_time()->set_seconds(1740965400);  // 2025-03-03T01:30:00Z, a Monday
  req.mutable_end_time()->set_seconds(1741158000);    // 2025-03-05T07:00:00Z
  ::backtest::api::BacktestRsp started;
  {
    grpc::ClientContext context;
    call(context);
    const grpc::Status s = stub->Start(&context, req, &started);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  ::backtest::api::PlaceOrdersReq place;
  place.set_backtest_id(started.backtest_id());
  core::api::Order* order = place.add_orders();
  order->set_strategy_id("s1");
  order->set_symbol("SHSE.600000");
  order->set_side(1);
  order->set_position_effect(1);
  order->set_order_style(1);
  order->set_volume(100);
  // 1800 seconds after the backtest's start time, so half an hour into the tested range.
  order->mutable_created_at()->set_seconds(1740967200);
  {
    grpc::ClientContext context;
    call(context);
    ::backtest::api::PlaceOrdersRsp placed;
    const grpc::Status s = stub->PlaceOrders(&context, place, &placed);
    ASSERT_TRUE(s.ok()) << s.error_message();
    ASSERT_EQ(placed.orders_size(), 1);
    // The call succeeds even for a rejected order, so the order's own status is checked and its
    // reject reason is printed on failure.
    EXPECT_EQ(placed.orders(0).status(), core::api::OrderStatus_Filled) << placed.orders(0).ord_rej_reason_detail();
  }
  ::backtest::api::BacktestRes finished;
  {
    grpc::ClientContext context;
    call(context);
    ::backtest::api::FinishReq finish;
    finish.set_backtest_id(started.backtest_id());
    const grpc::Status s = stub->Finish(&context, finish, &finished);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  // The start's and the finish's results, as JSON on the topic.
  std::vector<nlohmann::json> results;
  // The trailing space ends the match at the full topic and is cut off with it, so the payload
  // begins right after.
  const std::string topic = "json/users/u1/strategies/s1/backtest ";
  while (results.size() < 2) {
    std::optional<std::string> line = sub->ReadLine(seconds(10));
    if (!line) break;
    if (line->starts_with(topic)) results.push_back(nlohmann::json::parse(line->substr(topic.size()), nullptr, false));
  }
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].value("backtestId", ""), started.backtest_id());
  EXPECT_EQ(results[1]["progress"].value("progress", 0.0), 1.0) << results[1].dump();
  EXPECT_GE(sub->Stop(), 0);
  // The shutdown has to come before the database is read: no earlier step waits for the result to
  // be written.
  ShutdownAndCheck();

  db::DbSettings settings;
  settings.source = config_.Database.DbSource;
  // A second engine on the same file, so the row is read back from the database and not from
  // anything the server holds in memory.
  auto engine = db::Engine::Open(settings, Logger());
  ASSERT_TRUE(engine.ok()) << engine.status().message();
  auto rows = (*engine)->Query("SELECT backtest_id FROM strategy_backtest WHERE strategy_id = ?", {"s1"});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  // Two results were published for this backtest, but it must leave exactly one row.
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().String(0), started.backtest_id());
}

// --- Shutdown ----------------------------------------------------------------------------------------------

TEST_F(TerminalServerTest, ShutdownRequestEndsTheWaitAndKeepsItsReason) {
  TerminalServer& server = StartServer();
  const grpc::Status requested = RequestShutdownOverRpc(1);
  ASSERT_TRUE(requested.ok()) << requested.error_message();
  server.WaitForInterrupt();  // the request raised the interrupt before it was answered
  EXPECT_EQ(server.shutdown_reason(), 1);
  ShutdownAndCheck();
  // Shutting down twice must not reset the reason.
  EXPECT_EQ(server.shutdown_reason(), 1);
}

TEST_F(TerminalServerTest, InterruptWithoutRequestShutsDownWithReasonZero) {
  TerminalServer& server = StartServer();
  server.Interrupt();
  server.Interrupt();  // room for one: a second changes nothing
  server.WaitForInterrupt();
  // Interrupt raises the queue without storing a reason, so the initial 0 remains.
  EXPECT_EQ(server.shutdown_reason(), 0);
  ShutdownAndCheck();
}

TEST_F(TerminalServerTest, DaemonAnswersTheShutdownRequestAndKeepsServing) {
  // Set before the server is built. RequestShutdown then still stores the reason but does not
  // raise the interrupt.
  config_.Deamon.IsDeamon = true;
  TerminalServer& server = StartServer();
  const grpc::Status requested = RequestShutdownOverRpc(1);
  ASSERT_TRUE(requested.ok()) << requested.error_message();

  // Had the request raised the interrupt, it would have done so before its answer, and a wait begun now
  // would end at once.
  std::future<void> waiting = std::async(std::launch::async, [&server] { server.WaitForInterrupt(); });
  // EXPECT and not ASSERT, here and below: the destructor of a future from std::async blocks until
  // its task ends, so leaving the test before the interrupt would hang it.
  EXPECT_EQ(waiting.wait_for(milliseconds(500)), std::future_status::timeout)
      << "a daemon's shutdown request interrupted the server";
  ::term::api::Status status;
  EXPECT_TRUE(GetStatus(kToken, &status).ok());

  // The process's own interrupt ends the wait, and the shutdown sees the stored reason.
  server.Interrupt();
  // Joins the waiting thread before the shutdown, so no other thread uses the server while it
  // stops.
  waiting.get();
  EXPECT_EQ(server.shutdown_reason(), 1);
  ShutdownAndCheck();
}

// --- Start-up failures -------------------------------------------------------------------------------------

TEST_F(TerminalServerTest, FailedStepLogsItsRecordAndEndsTheStartUp) {
  struct Case {
    std::string name;
    // Changes the configuration or makes the simulator fail a call. It returns void because ASSERT
    // needs that; a failed ASSERT leaves the lambda only, not the test.
    std::function<void(conf::Config&, platsim::SimControlClient&, const std::filesystem::path&)> arrange;
    std::string record;
    std::string error;  // a part of the returned error, also in the record's field "error"
  };
  // The cases follow the order of the start-up, so each one needs the steps of those before it to
  // succeed.
  const Case cases[] = {
      {"unknown database driver",
       [](conf::Config& config, platsim::SimControlClient&, const std::filesystem::path&) {
         config.Database.DbDriver = "oracle";
       },
       "DB error: ", "oracle"},
      {"no directory address",
       [](conf::Config& config, platsim::SimControlClient&, const std::filesystem::path&) {
         config.Deamon.ServAddr.clear();
       },
       "API error: ", "service entry address not set"},
      {"instruments refused",
       [](conf::Config&, platsim::SimControlClient& control, const std::filesystem::path&) {
         ASSERT_TRUE(control
                         .FailNext("/fundamental.api.FundamentalService/GetInstruments", 1, grpc::StatusCode::INTERNAL,
                                   "instruments down")
                         .ok());
       },
       "get instruments error: ", "instruments down"},
      {"trading times refused",
       [](conf::Config&, platsim::SimControlClient& control, const std::filesystem::path&) {
         ASSERT_TRUE(control
                         .FailNext("/fundamental.api.FundamentalService/GetTradingTimes", 1, grpc::StatusCode::INTERNAL,
                                   "trading times down")
                         .ok());
       },
       "get trading times error: ", "trading times down"},
  };
  const conf::Config base = config_;
  platsim::SimControlClient control(sim_.control_address());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's change. This is allowed only because no server exists at this
    // point: a running one reads config_ by reference.
    config_ = base;
    // A file per case, so that no case finds a database an earlier one has already set up.
    config_.Database.DbSource = (dir_ / (c.name + ".lib")).string();
    c.arrange(config_, control, dir_);
    TerminalServer& server = MakeServer();
    const Status started = server.Start();
    ASSERT_FALSE(started.ok());
    EXPECT_THAT(started.message(), HasSubstr(c.error));
    const std::vector<Record> records = Records(c.record);
    // The log file covers all cases so far. One match is still the right count, because each case
    // waits for a different message.
    ASSERT_EQ(records.size(), 1u) << "record \"" << c.record << "\" on the logger \"Term\"";
    EXPECT_EQ(records[0].level, "error");
    // The caller and the log must get the same error text.
    EXPECT_EQ(records[0].fields.value("error", ""), started.message());
    EXPECT_EQ(server.rpc_port(), 0);
    server_.reset();  // the destructor after a failed start stops what had started
  }
}

TEST_F(TerminalServerTest, GrpcPortTakenEndsTheStartUpAfterBrokerAndPublisher) {
  const HeldPort taken;
  ASSERT_GT(taken.port(), 0);
  // The port is held until the end of the test, so the endpoint's bind must fail.
  config_.Default.RpcPort = std::to_string(taken.port());
  TerminalServer& server = MakeServer();
  const Status started = server.Start();
  ASSERT_FALSE(started.ok());
  const std::vector<Record> records = Records("grpc: ");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "error");
  EXPECT_EQ(records[0].fields.value("listen", ""), config_.Default.RpcPort);
  EXPECT_EQ(records[0].fields.value("error", ""), started.message());
  EXPECT_EQ(server.rpc_port(), 0);
  EXPECT_EQ(server.rest_port(), 0);
  // A failed step does not undo the earlier ones: the publisher and the broker stay up until the
  // server is destroyed.
  EXPECT_NE(server.publisher(), nullptr);
  EXPECT_GT(WaitForSubPort(), 0) << "the broker had not started";
  server_.reset();  // returns, with the broker and the publisher stopped
}

TEST_F(TerminalServerTest, MqttPortTakenEndsTheStartUpBeforeTheGrpcEndpoint) {
  const HeldPort taken;
  ASSERT_GT(taken.port(), 0);
  config_.Default.SubPort = std::to_string(taken.port());
  TerminalServer& server = MakeServer();
  const Status started = server.Start();
  ASSERT_FALSE(started.ok());
  EXPECT_THAT(started.message(), HasSubstr("mqtt error: "));
  // The record's message has no colon, while the returned error carries "mqtt error: " with the
  // cause behind it.
  const std::vector<Record> records = Records("mqtt error");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, "error");
  // The broker's step comes before the endpoint's, so no gRPC port was bound.
  EXPECT_EQ(server.rpc_port(), 0);
  // Made before the services, never started: nothing was published.
  ASSERT_NE(server.publisher(), nullptr);
  // The publisher is made early because the services send their events to it, but its own start
  // follows the broker's.
  EXPECT_FALSE(server.publisher()->Started());
  server_.reset();  // the destructor stops what had started
}

TEST_F(TerminalServerTest, RestPortTakenLeavesTheGrpcEndpointServing) {
  const HeldPort taken;
  ASSERT_GT(taken.port(), 0);
  config_.Default.RpcGwPort = std::to_string(taken.port());
  // The start must succeed here, as StartServer checks: a REST port in use is logged but does not
  // end the start-up, unlike a gRPC or MQTT port.
  StartServer();
  const std::vector<Record> records = Records("grpcgw: ");
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records[0].level, "error");
  EXPECT_FALSE(records[0].fields.value("error", "").empty());
  ::term::api::Status status;
  // Goes straight to the gRPC port, so it does not depend on the REST gateway.
  const grpc::Status answered = GetStatus(kToken, &status);
  ASSERT_TRUE(answered.ok()) << answered.error_message();
  EXPECT_EQ(status.state(), 3);
  ShutdownAndCheck();
}

}  // namespace
}  // namespace yv::serv
