// `yvterm-serv serve` as a user runs it: the program and yvplat-sim as separate processes, a fresh SQLite file,
// calls over gRPC, REST (curl) and MQTT (mosquitto_sub), and the ends a user meets: SIGTERM, the terminal
// service's shutdown call, and the start-up failures.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "discovery.service.grpc.pb.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/testing/free_port.h"
#include "platform/core/testing/http_client.h"
#include "risk.service.grpc.pb.h"
#include "sim/platform/sim_process.h"
#include "term.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ServBinary() { return std::string(YV_BINARY_DIR) + "/app/cmd/yvterm-serv"; }

struct LogRecord {
  std::string level;
  std::string logger;
  std::string msg;
  nlohmann::json fields;
};

// The JSON lines of the server's log file.
std::vector<LogRecord> ReadLog(const fs::path& file) {
  std::vector<LogRecord> records;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    records.push_back({j.value("level", ""), j.value("logger", ""), j.value("msg", ""), j});
  }
  return records;
}

// The first record whose message starts with `msg`, or null.
const LogRecord* FindRecord(const std::vector<LogRecord>& records, std::string_view msg) {
  for (const LogRecord& r : records) {
    if (r.msg.starts_with(msg)) return &r;
  }
  return nullptr;
}

// The position of the first record whose message starts with `msg`, or -1.
int IndexOf(const std::vector<LogRecord>& records, std::string_view msg) {
  for (size_t i = 0; i < records.size(); ++i) {
    if (records[i].msg.starts_with(msg)) return static_cast<int>(i);
  }
  return -1;
}

using CurlAnswer = yv::testing::HttpAnswer;
using yv::testing::Curl;

class ServeProcessTest : public ::testing::Test {
 public:  // the case tables below arrange through these
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) / ("yvserv-" + std::to_string(getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "log");
    rpc_port_ = FreePort();
    rest_port_ = FreePort();
    sub_port_ = FreePort();
    sub_gw_port_ = FreePort();
    diag_port_ = FreePort();
  }

  void TearDown() override {
    if (serv_) serv_->Stop(15s);
    sim_.Stop();
    fs::remove_all(dir_);
  }

  grpc::Status StartSim(platsim::SimProcessOptions options = {}) { return sim_.Start(options); }

  fs::path db_file() const { return dir_ / "data" / "yv3data.lib"; }
  fs::path log_file() const { return dir_ / "log" / "yvserv.log"; }

  // Writes the configuration: the directory at `serv_addr`:`dir_port` (0: no port), the ports of the fixture.
  void WriteConfig(const std::string& serv_addr, int dir_port, bool daemon = false) {
    WriteConfigIn(dir_, serv_addr, dir_port, daemon, {rpc_port_, rest_port_, sub_port_, sub_gw_port_, diag_port_});
  }

  struct Ports {
    int rpc, rest, sub, sub_gw, diag;
  };
  // The configuration in `dir` (its database in dir/data, its log in dir/log) with the given ports.
  static void WriteConfigIn(const fs::path& dir, const std::string& serv_addr, int dir_port, bool daemon,
                            const Ports& ports) {
    fs::create_directories(dir / "log");
    std::ofstream out(dir / "yvserv.toml");
    out << "[Default]\nHostAddr = \"127.0.0.1\"\n"
        << "RpcPort = \"" << ports.rpc << "\"\nRpcGwPort = \"" << ports.rest << "\"\n"
        << "SubPort = \"" << ports.sub << "\"\nSubGwPort = \"" << ports.sub_gw << "\"\n"
        << "DiagAddr = \"127.0.0.1:" << ports.diag << "\"\n"
        << "[Deamon]\nIsDeamon = " << (daemon ? "true" : "false") << "\nServAddr = \"" << serv_addr
        << "\"\nRpcPort = \"" << (dir_port > 0 ? std::to_string(dir_port) : "") << "\"\nToken = \"demo-token-1\"\n"
        << "[Database]\nDbSource = \"" << (dir / "data" / "yv3data.lib").string() << "\"\n"
        << "[Logger]\nOutputPaths = [\"" << (dir / "log" / "yvserv.log").string() << "\"]\n";
  }

  void WriteSimConfig(bool daemon = false) { WriteConfig(sim_.host(), sim_.port(), daemon); }

  // Starts the server of `dir`'s configuration, after `prefix` (e.g. prlimit and its options) when given.
  static std::unique_ptr<ChildProcess> StartServIn(const fs::path& dir, const std::vector<std::string>& prefix = {}) {
    std::string error;
    ChildOptions options;
    options.merge_stderr = true;
    std::vector<std::string> argv = prefix;
    for (const std::string& arg :
         {ServBinary(), std::string("serve"), std::string("--config"), (dir / "yvserv.toml").string()}) {
      argv.push_back(arg);
    }
    auto child = ChildProcess::Start(argv, options, &error);
    EXPECT_NE(child, nullptr) << error;
    return child;
  }

  void StartServ(const std::vector<std::string>& prefix = {}) {
    serv_ = StartServIn(dir_, prefix);
    ASSERT_NE(serv_, nullptr);
  }

  // Waits until the REST gateway answers the status call (the last step of the start-up).
  bool WaitServing() {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      // A connection probe first: a curl process per round would cost more than the start-up itself.
      if (Listening(rest_port_) && Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-1").status == 200) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::string RestUrl(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(rest_port_) + path; }

  std::shared_ptr<grpc::Channel> Channel() const {
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc_port_), grpc::InsecureChannelCredentials());
  }

  static void Authorize(grpc::ClientContext& context, const std::string& token = "demo-token-1") {
    context.AddMetadata("authorization", "bearer " + token);
    context.set_deadline(std::chrono::system_clock::now() + 20s);
  }

  fs::path dir_;
  int rpc_port_ = 0;
  int rest_port_ = 0;
  int sub_port_ = 0;
  int sub_gw_port_ = 0;
  int diag_port_ = 0;
  platsim::SimProcess sim_;
  std::unique_ptr<ChildProcess> serv_;
};

TEST_F(ServeProcessTest, ServesWithTokensAndEndsCleanlyOnSigterm) {
  ASSERT_TRUE(StartSim().ok());
  WriteSimConfig();
  StartServ();
  ASSERT_TRUE(WaitServing()) << "the server did not come up";
  EXPECT_TRUE(fs::exists(db_file()));

  // gRPC: a verified caller is served, a caller without a token is refused before any handler.
  auto term = ::term::api::TermService::NewStub(Channel());
  {
    grpc::ClientContext context;
    Authorize(context);
    ::term::api::Status status;
    const grpc::Status s = term->GetStatus(&context, {}, &status);
    ASSERT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(status.state(), 3);
  }
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    ::term::api::Status status;
    EXPECT_EQ(term->GetStatus(&context, {}, &status).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
  // The instruments of the platform were loaded at start.
  {
    grpc::ClientContext context;
    Authorize(context);
    ::data::api::Instruments instruments;
    ASSERT_TRUE(term->GetInstruments(&context, {}, &instruments).ok());
    EXPECT_GT(instruments.data_size(), 0);
  }
  // Risk control serves its rules after the token check: an account the caller does not own has none.
  {
    grpc::ClientContext context;
    Authorize(context);
    auto risk = ::risk::api::RiskService::NewStub(Channel());
    ::risk::api::GetEnabledConfigReq req;
    req.add_account_ids("someone-elses");
    ::risk::api::EnabledConfigs configs;
    const grpc::Status s = risk->GetEnabledConfig(&context, req, &configs);
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(configs.data_size(), 0);
  }

  // The directory lists the server's own endpoints at the configured ports, next to the platform's.
  {
    auto directory = ::discovery::api::DiscoveryService::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context);
    ::discovery::api::Services services;
    ASSERT_TRUE(directory->GetServices(&context, {}, &services).ok());
    const struct {
      const char* name;
      int port;
    } own[] = {{"term-serv-rpc", rpc_port_},
               {"term-serv-rpcgw", rest_port_},
               {"term-serv-sub", sub_port_},
               {"term-serv-subgw", sub_gw_port_}};
    for (const auto& entry : own) {
      auto it = services.data().find(entry.name);
      ASSERT_NE(it, services.data().end()) << entry.name;
      EXPECT_EQ(it->second.address(), "127.0.0.1") << entry.name;
      EXPECT_EQ(it->second.port(), std::to_string(entry.port)) << entry.name;
    }
    EXPECT_TRUE(services.data().contains("ds-core-rpc"));
  }

  // The diagnostics listener answers on the configured address, not on the default one that another
  // server of the machine may hold.
  const CurlAnswer health = Curl("GET", "http://127.0.0.1:" + std::to_string(diag_port_) + "/debug/health", "");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "yvterm-serv ok\n");

  // REST: the same checks through the gateway.
  const CurlAnswer ok = Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-1");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"state\":3}");
  const CurlAnswer refused = Curl("GET", RestUrl("/v3/term-serv/status"), "");
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.body.find("Request unauthenticated with bearer"), std::string::npos) << refused.body;

  // MQTT: a subscriber with a verified token is admitted; a wrong token is refused.
  {
    // Its debug lines on (line-buffered, so each arrives as it is written): the SUBACK shows it admitted and
    // subscribed, however long the token check took.
    auto sub =
        ChildProcess::Start({"stdbuf", "-oL", "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u",
                             "u1", "-P", "demo-token-1", "-i", "servetest", "-t", "pb/users/u1/#", "-d", "-W", "60"},
                            {.merge_stderr = true});
    ASSERT_NE(sub, nullptr);
    std::string said;
    bool granted = false;
    while (std::optional<std::string> line = sub->ReadLine(60s)) {
      said += *line + "\n";
      if (line->starts_with("Subscribed (mid: 1): ")) {
        granted = *line == "Subscribed (mid: 1): 0";  // QoS 0 granted, not the refusal code 128
        break;
      }
    }
    EXPECT_TRUE(granted) << said;
    // Admitted, it waits for a message until it is ended.
    sub->Signal(SIGTERM);
    sub->Wait(30s);
    auto bad =
        ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", "u1", "-P",
                             "wrong-token", "-i", "servetestbad", "-t", "pb/users/u1/#", "-C", "1", "-W", "60"},
                            {.merge_stderr = true});
    ASSERT_NE(bad, nullptr);
    const std::vector<std::string> lines = bad->ReadAllLines(30s);
    EXPECT_NE(bad->Wait(30s), 27);
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    EXPECT_NE(text.find("bad user name or password"), std::string::npos) << text;
  }

  // SIGTERM: the process ends with status 0 and a complete log.
  serv_->Signal(SIGTERM);
  EXPECT_EQ(serv_->Wait(20s), 0);
  // The broker's access log recorded the admitted subscriber's subscription.
  {
    bool recorded = false;
    for (const std::string& line : serv_->ReadAllLines(10s)) {
      recorded = recorded || (line.find("acl") != std::string::npos && line.find("SUB") != std::string::npos &&
                              line.find("pb/users/u1/#") != std::string::npos && line.find("u1") != std::string::npos);
    }
    EXPECT_TRUE(recorded);
  }
  serv_.reset();
  const std::vector<LogRecord> log = ReadLog(log_file());
  const char* in_order[] = {"Database not existed, do initializing...", "do migration...", "done for migration",
                            "Shutting down...", "Shuting down...Exited."};
  int last = -1;
  for (const char* msg : in_order) {
    const int at = IndexOf(log, msg);
    EXPECT_GT(at, last) << msg;
    last = std::max(last, at);
  }
  EXPECT_EQ(log.back().msg, "Shuting down...Exited.");
  // The banner masks the token.
  const LogRecord* config = nullptr;
  for (const LogRecord& r : log) {
    if (r.msg.starts_with("Config: ")) config = &r;
  }
  ASSERT_NE(config, nullptr);
  EXPECT_EQ(config->msg.find("demo-token-1"), std::string::npos) << config->msg;
  for (const LogRecord& r : log) EXPECT_NE(r.level, "error") << r.msg << " " << r.fields.dump();

  // A second start finds the database and only migrates.
  StartServ();
  ASSERT_TRUE(WaitServing());
  serv_->Signal(SIGINT);
  EXPECT_EQ(serv_->Wait(20s), 0);
  serv_.reset();
  const std::vector<LogRecord> second = ReadLog(log_file());
  int creations = 0;
  for (const LogRecord& r : second) creations += r.msg.starts_with("Database not existed") ? 1 : 0;
  EXPECT_EQ(creations, 1);
}

// The terminal service's shutdown call of the server's own user ends the server, unless it runs as a daemon.
TEST_F(ServeProcessTest, ShutdownCallEndsTheServerUnlessDaemon) {
  ASSERT_TRUE(StartSim().ok());
  for (const bool daemon : {true, false}) {
    SCOPED_TRACE(daemon ? "daemon" : "not a daemon");
    WriteSimConfig(daemon);
    StartServ();
    ASSERT_TRUE(WaitServing());
    // Only the server's own user (the user of Deamon.Token, u1) may; u2 is refused and the server runs on.
    const CurlAnswer refused = Curl("POST", RestUrl("/v3/term-serv/shutdown"), "demo-token-2", "{\"reason\":0}");
    EXPECT_EQ(refused.status, 403) << refused.body;
    EXPECT_EQ(Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-2").status, 200);
    const CurlAnswer answer = Curl("POST", RestUrl("/v3/term-serv/shutdown"), "demo-token-1", "{\"reason\":1}");
    EXPECT_EQ(answer.status, 200) << answer.body;
    if (daemon) {
      // Still serving after the answer; a signal then ends it.
      EXPECT_EQ(Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-1").status, 200);
      serv_->Signal(SIGTERM);
    }
    EXPECT_EQ(serv_->Wait(20s), 0);
    serv_.reset();
    const std::vector<LogRecord> log = ReadLog(log_file());
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().msg, "Shuting down...Exited.");
    fs::remove(log_file());
  }
}

// Start-up failures as a user meets them: the record with its text, and a non-zero exit.
TEST_F(ServeProcessTest, StartupFailuresAreLoggedAndExitNonZero) {
  struct Case {
    const char* name;
    std::function<void(ServeProcessTest&)> arrange;
    const char* record;
    const char* error_part;
  };
  HeldPort taken;
  const Case cases[] = {
      {"no directory address", [](ServeProcessTest& t) { t.WriteConfig("", 0); },
       "API error: ", "service entry address not set"},
      {"directory down",
       [](ServeProcessTest& t) {
         // Nothing listens there: the directory holds only the server's own entries, and the data services
         // are missing when the instruments are loaded.
         t.WriteConfig("127.0.0.1", FreePort());
       },
       "get instruments error: ", "ds-core-rpc"},
      {"fundamental service missing",
       [](ServeProcessTest& t) {
         platsim::SimProcessOptions options;
         options.omit_services = {"ds-core-rpc"};
         ASSERT_TRUE(t.StartSim(options).ok());
         t.WriteSimConfig();
       },
       "get instruments error: ", "ds-core-rpc"},
      {"gRPC port taken",
       [&taken](ServeProcessTest& t) {
         ASSERT_TRUE(t.StartSim().ok());
         t.rpc_port_ = taken.port();
         t.WriteSimConfig();
       },
       "grpc: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim_.Stop();
    fs::remove_all(dir_ / "data");
    fs::remove(log_file());
    c.arrange(*this);
    StartServ();
    const int status = serv_->Wait(60s);
    serv_.reset();
    EXPECT_NE(status, 0);
    EXPECT_NE(status, -1) << "still running";
    const std::vector<LogRecord> log = ReadLog(log_file());
    const LogRecord* record = FindRecord(log, c.record);
    ASSERT_NE(record, nullptr) << c.record;
    EXPECT_EQ(record->level, "error");
    EXPECT_NE(record->fields.value("error", "").find(c.error_part), std::string::npos) << record->fields.dump();
    if (std::string_view(c.record) == "grpc: ") {
      EXPECT_EQ(record->fields.value("listen", ""), std::to_string(taken.port()));
    }
    EXPECT_EQ(FindRecord(log, "Shutting down..."), nullptr);
    // The start-up's end is the last record: the server stops, and why.
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back().msg, "start-up ended, the server stops");
    EXPECT_EQ(log.back().level, "error");
    const std::string why = log.back().fields.value("error", "");
    EXPECT_NE(why.find(c.error_part), std::string::npos) << why;
    if (std::string_view(c.name) == "directory down") {
      EXPECT_NE(why.find("the platform's service directory at 127.0.0.1:"), std::string::npos) << why;
      EXPECT_NE(why.find("did not answer"), std::string::npos) << why;
    } else {
      EXPECT_EQ(why.find("did not answer"), std::string::npos) << why;
    }
  }
}

// A second server on the gRPC port of a running one ends its start-up with its "grpc: " record and a non-zero
// exit (gRPC's own listener would have shared the port, splitting the calls between two processes and two
// databases); the first one goes on serving.
TEST_F(ServeProcessTest, SecondServerOnTheGrpcPortEndsItsStartUp) {
  ASSERT_TRUE(StartSim().ok());
  WriteSimConfig();
  StartServ();
  ASSERT_TRUE(WaitServing());

  const fs::path second_dir = dir_ / "second";
  WriteConfigIn(second_dir, sim_.host(), sim_.port(), false, {rpc_port_, FreePort(), FreePort(), FreePort(), FreePort()});
  auto second = StartServIn(second_dir);
  ASSERT_NE(second, nullptr);
  const int status = second->Wait(60s);
  EXPECT_NE(status, -1) << "the second server is serving";
  EXPECT_NE(status, 0);
  second.reset();
  const std::vector<LogRecord> log = ReadLog(second_dir / "log" / "yvserv.log");
  const LogRecord* record = FindRecord(log, "grpc: ");
  ASSERT_NE(record, nullptr);
  EXPECT_EQ(record->level, "error");
  EXPECT_EQ(record->fields.value("listen", ""), std::to_string(rpc_port_));
  EXPECT_NE(record->fields.value("error", "").find("in use"), std::string::npos) << record->fields.dump();

  // Every call still reaches the first server.
  auto term = ::term::api::TermService::NewStub(Channel());
  for (int i = 0; i < 20; ++i) {
    grpc::ClientContext context;
    Authorize(context);
    ::term::api::Status status_reply;
    ASSERT_TRUE(term->GetStatus(&context, {}, &status_reply).ok());
  }
}

// With its descriptors used up by idle connections to the gRPC port, the server keeps running: the MQTT
// broker's accept backs off instead of throwing out of its I/O thread, the gRPC listener accepts again once
// the hand-shake time-out has closed the idle connections, and the open file limit was raised to the hard
// limit at start.
TEST_F(ServeProcessTest, DescriptorExhaustionLeavesEveryPortServing) {
  ASSERT_TRUE(StartSim().ok());
  WriteSimConfig();
  StartServ({"prlimit", "--nofile=256:1024"});
  ASSERT_TRUE(WaitServing());
  {
    const std::vector<LogRecord> log = ReadLog(log_file());
    const LogRecord* limit = FindRecord(log, "open file limit");
    ASSERT_NE(limit, nullptr);
    EXPECT_EQ(limit->fields.value("soft", ""), "1024");
    EXPECT_EQ(limit->fields.value("hard", ""), "1024");
  }

  RaiseOpenFileLimit();
  std::vector<int> idle;
  for (int i = 0; i < 1100; ++i) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(rpc_port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << i;
    idle.push_back(fd);
  }
  // The server holds every descriptor it may (its listener backs off) before the MQTT clients come.
  const fs::path fd_dir = "/proc/" + std::to_string(serv_->pid()) + "/fd";
  auto open_files = [&fd_dir] {
    std::error_code ec;
    size_t n = 0;
    for (auto it = fs::directory_iterator(fd_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
    return n;
  };
  for (int i = 0; i < 300 && open_files() < 1020; ++i) std::this_thread::sleep_for(100ms);
  std::cerr << "server's open files before the MQTT clients: " << open_files() << std::endl;
  // More connections, to the MQTT port: admitted once the server has descriptors again. The retained
  // message reaches the subscriber whichever of the two the broker takes first.
  auto sub = ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", "u1", "-P",
                                  "demo-token-1", "-i", "fdtestsub", "-t", "x/users/u1/fd", "-C", "1", "-W", "90"},
                                 {.merge_stderr = true});
  ASSERT_NE(sub, nullptr);
  auto pub =
      ChildProcess::Start({"mosquitto_pub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-u", "u1", "-P",
                           "demo-token-1", "-i", "fdtestpub", "-t", "x/users/u1/fd", "-r", "-m", "after-exhaustion"},
                          {.merge_stderr = true});
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(pub->Wait(120s), 0);
  const std::vector<std::string> received = sub->ReadAllLines(120s);
  EXPECT_EQ(sub->Wait(30s), 0);
  ASSERT_FALSE(received.empty());
  EXPECT_EQ(received.back(), "after-exhaustion");
  EXPECT_EQ(serv_->Wait(std::chrono::milliseconds(0)), -1) << "the server ended";
  for (int fd : idle) close(fd);

  // gRPC and REST answer again.
  auto term = ::term::api::TermService::NewStub(Channel());
  bool served = false;
  for (int attempt = 0; attempt < 60 && !served; ++attempt) {
    grpc::ClientContext context;
    Authorize(context);
    ::term::api::Status status;
    served = term->GetStatus(&context, {}, &status).ok();
    if (!served) std::this_thread::sleep_for(1s);
  }
  EXPECT_TRUE(served);
  EXPECT_EQ(Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-1").status, 200);
  serv_->Signal(SIGTERM);
  EXPECT_EQ(serv_->Wait(30s), 0);
  serv_.reset();
}

// The resident size of a process in bytes, and its peak since the last ResetPeak ("VmRSS", "VmHWM").
size_t StatusBytes(pid_t pid, std::string_view key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0 && line.size() > key.size() && line[key.size()] == ':') {
      return std::stoull(line.substr(key.size() + 1)) * 1024;
    }
  }
  return 0;
}

// Calls without a valid token are refused before their request is read: sixteen concurrent calls of 60 MB each
// (half to AddBacktestData, whose limit is 64 MiB, half to PlaceOrders, 4 MiB) leave the server's memory as it
// was. Prints the figures: the resident size before, its peak during the calls, and a few seconds after.
TEST_F(ServeProcessTest, CallsWithoutATokenCostTheServerNoMemory) {
  ASSERT_TRUE(StartSim().ok());
  WriteSimConfig();
  StartServ();
  ASSERT_TRUE(WaitServing());
  const pid_t pid = serv_->pid();
  // Warm: a refused call of each kind, then a moment for the start-up's own allocations to settle.
  const grpc::Slice body(std::string(60u * 1000 * 1000, '\x0a'));
  auto call = [&](const std::string& path) {
    grpc::ChannelArguments args;
    args.SetMaxSendMessageSize(-1);
    auto channel =
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(rpc_port_), grpc::InsecureChannelCredentials(), args);
    grpc::GenericStub stub(channel);
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 120s);
    grpc::ByteBuffer request(&body, 1);
    grpc::ByteBuffer response;
    std::promise<grpc::Status> done;
    stub.UnaryCall(&context, path, grpc::StubOptions(), &request, &response,
                   [&done](grpc::Status status) { done.set_value(std::move(status)); });
    return done.get_future().get();
  };
  const std::string kPaths[] = {"/backtest.api.BacktestService/AddBacktestData", "/trade.api.TradeService/PlaceOrders"};
  for (const std::string& path : kPaths) EXPECT_EQ(call(path).error_code(), grpc::StatusCode::UNAUTHENTICATED);
  std::this_thread::sleep_for(2s);
  const size_t before = StatusBytes(pid, "VmRSS");
  {
    std::ofstream reset("/proc/" + std::to_string(pid) + "/clear_refs");
    reset << "5";  // the peak (VmHWM) starts again from the resident size now
  }
  std::vector<std::future<grpc::Status>> calls;
  for (int i = 0; i < 16; ++i) calls.push_back(std::async(std::launch::async, call, kPaths[i % 2]));
  for (auto& c : calls) {
    const grpc::Status status = c.get();
    EXPECT_EQ(status.error_code(), grpc::StatusCode::UNAUTHENTICATED) << status.error_message();
  }
  const size_t peak = StatusBytes(pid, "VmHWM");
  std::this_thread::sleep_for(5s);
  const size_t after = StatusBytes(pid, "VmRSS");
  auto mb = [](size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); };
  std::cerr << "16 calls of 60 MB without a token: rss before " << mb(before) << " MB, peak " << mb(peak) << " MB (+"
            << mb(peak) - mb(before) << "), 5 s after " << mb(after) << " MB (" << std::showpos
            << mb(after) - mb(before) << std::noshowpos << ")" << std::endl;
  ASSERT_GT(before, 0u);
  EXPECT_LT(mb(peak) - mb(before), 100.0);
  EXPECT_LT(mb(after), mb(before) + 50.0);
  // The server still serves a caller with a token.
  auto term = ::term::api::TermService::NewStub(Channel());
  grpc::ClientContext context;
  Authorize(context);
  ::term::api::Status status;
  EXPECT_TRUE(term->GetStatus(&context, {}, &status).ok());
}

}  // namespace
}  // namespace yv::testing
