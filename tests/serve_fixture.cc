/*
 * Runs one real server process and one simulator process per test and talks to them from outside.
 * SetUp draws a folder and five ports, WriteConfig puts them into the configuration, StartServ
 * launches the program on that file, and WaitServing polls REST until it answers; StartServing
 * chains these steps after starting the simulator, whose address the configuration needs. The
 * remaining helpers are clients of the running server: they reach it over gRPC, REST or MQTT at
 * the drawn ports and report failures through GoogleTest. TearDown ends the processes before it
 * deletes the folder they were given.
 */
#include "tests/serve_fixture.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iostream>
#include <thread>

#include "trade.service.grpc.pb.h"

namespace yv::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Reads in pieces until end of file instead of asking for the size first, since /proc files
// commonly report a size of 0.
std::string ReadProcFile(const std::string& path) {
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  char buffer[4096];
  for (;;) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    // A signal that interrupts the read is no failure; the same piece is asked for again.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A read that fails midway drops what was gathered, so a caller gets the whole text or "",
      // not a part.
      if (n < 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  close(fd);
  return text;
}

void ServeFixture::SetUp() {
  // The process id and test name keep test processes running side by side out of each other's
  // folders; the removal below clears what an earlier run with the same id may have left.
  dir_ = fs::path(::testing::TempDir()) /
         ("yvserv-" + std::to_string(getpid()) + "-" + ::testing::UnitTest::GetInstance()->current_test_info()->name());
  fs::remove_all(dir_);
  fs::create_directories(dir_ / "log");
  rpc_port_ = FreePort();
  rest_port_ = FreePort();
  sub_port_ = FreePort();
  sub_gw_port_ = FreePort();
  diag_port_ = FreePort();
}

void ServeFixture::TearDown() {
  // Null when the test never started a server. It is stopped ahead of the simulator it is
  // configured to use, and ahead of the removal of the folder holding its log.
  if (serv_) serv_->Stop(15s);
  sim_.Stop();
  fs::remove_all(dir_);
}

// Replaces an earlier file of the same name, and the stream's destructor closes it on return, so
// StartServ must come after this call. `extra` follows the [Logger] keys, so it has to open with a
// section header of its own or its first keys would belong to [Logger].
void ServeFixture::WriteConfig(const std::string& serv_addr, int dir_port, const std::string& extra) {
  std::ofstream out(dir_ / "yvserv.toml");
  // A dir_port of 0 or less leaves [Deamon] RpcPort as an empty string.
  out << "[Default]\nHostAddr = \"127.0.0.1\"\n"
      << "RpcPort = \"" << rpc_port_ << "\"\nRpcGwPort = \"" << rest_port_ << "\"\n"
      << "SubPort = \"" << sub_port_ << "\"\nSubGwPort = \"" << sub_gw_port_ << "\"\n"
      << "DiagAddr = \"127.0.0.1:" << diag_port_ << "\"\n"
      << "[Deamon]\nIsDeamon = false\nServAddr = \"" << serv_addr << "\"\nRpcPort = \""
      << (dir_port > 0 ? std::to_string(dir_port) : "") << "\"\nToken = \"demo-token-1\"\n"
      << "[Database]\nDbDriver = \"" << db_driver_ << "\"\nDbSource = \""
      << (db_source_.empty() ? (dir_ / "data" / "yv3data.lib").string() : db_source_) << "\"\n"
      << "[Logger]\nOutputPaths = [\"" << log_file().string() << "\"]\n"
      << extra;
}

void ServeFixture::StartServ() {
  std::string error;
  ChildOptions options;
  options.merge_stderr = true;
  // The env command below replaces itself with the server rather than forking, so the child's PID
  // is the server's own and signals reach it directly.
  options.env = serv_env_;
  // The folder is the server's working folder ("./channels"), set by env --chdir: no shell.
  serv_ = ChildProcess::Start({"env", "--chdir=" + dir_.string(), std::string(YV_BINARY_DIR) + "/app/cmd/yvterm-serv",
                               "serve", "--config", (dir_ / "yvserv.toml").string()},
                              options, &error);
  ASSERT_NE(serv_, nullptr) << error;
}

void ServeFixture::StartServing(const std::string& extra) {
  const grpc::Status sim = sim_.Start();
  ASSERT_TRUE(sim.ok()) << sim.error_message();
  WriteConfig(sim_.host(), sim_.port(), extra);
  StartServ();
  ASSERT_TRUE(WaitServing());
}

bool ServeFixture::WaitServing() {
  // A sanitizer build's start-up on a loaded machine can take a minute; a server that ended says so at once.
  const auto deadline = std::chrono::steady_clock::now() + 180s;
  while (std::chrono::steady_clock::now() < deadline) {
    // A connection probe first: a curl process per round would cost more than the start-up itself.
    if (Listening(rest_port_) && Curl("GET", RestUrl("/v3/term-serv/status"), "demo-token-1").status == 200) {
      return true;
    }
    // A zero wait only polls: a negative result means the process is still running.
    if (serv_ && serv_->Wait(0ms) >= 0) {
      std::ifstream log(log_file());
      std::string line;
      std::vector<std::string> tail;
      while (std::getline(log, line)) tail.push_back(line);
      std::cerr << "the server ended with status " << serv_->Wait(0ms) << "; the end of its log:\n";
      // Prints at most the last 20 lines: 25 lines start at index 5, 7 lines at 0. The size check
      // comes first because the unsigned subtraction would wrap for a short log.
      for (size_t i = tail.size() > 20 ? tail.size() - 20 : 0; i < tail.size(); ++i) std::cerr << tail[i] << "\n";
      return false;
    }
    std::this_thread::sleep_for(100ms);
  }
  std::cerr << "the server did not serve within 180 s\n";
  return false;
}

std::unique_ptr<ChildProcess> ServeFixture::SubscribeReady(const std::string& user, const std::string& token,
                                                           const std::string& account,
                                                           const std::vector<std::string>& topics) {
  // An MQTT broker drops an existing client when another connects with its id, so the counter
  // separates subscribers within a process and the PID those of different processes.
  static int serial = 0;
  const std::string id = "sub" + std::to_string(getpid()) + "n" + std::to_string(++serial);
  std::vector<std::string> argv = {
      "mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-i", id, "-u", user, "-P",
      token,           "-F", "%t %p"};
  for (const std::string& t : topics) {
    argv.push_back("-t");
    argv.push_back(t);
  }
  std::string error;
  auto sub = ChildProcess::Start(argv, {}, &error);
  if (!sub) {
    ADD_FAILURE() << "mosquitto_sub: " << error;
    return nullptr;
  }
  // The trailing space is the separator of the "%t %p" format, so the prefix matches this exact
  // topic and no longer one.
  const std::string cash_topic = "json/users/" + user + "/accounts/" + account + "/cash ";
  // An event published before the subscription exists is lost, hence the repetition. A silent
  // round waits 300 ms, so 200 rounds allow about 60 s plus the time of the PATCH calls.
  for (int i = 0; i < 200; ++i) {  // until the subscription is in place
    const HttpAnswer patched =
        Curl("PATCH", RestUrl("/v3/account-connections/" + account + "/cash/cum-inout"), token, R"({"cum_inout":1})");
    // Only a missing event is retried; a refused PATCH ends the attempt at once.
    if (patched.status != 200) {
      ADD_FAILURE() << "cum-inout of " << account << ": " << patched.status << " " << patched.body;
      return nullptr;
    }
    // Lines read here are consumed, whatever their topic. After the first match the rest stays
    // unread, so the caller may still meet cash events caused by these PATCH calls.
    for (auto line = sub->ReadLine(300ms); line; line = sub->ReadLine(50ms)) {
      if (line->rfind(cash_topic, 0) == 0) return sub;
    }
  }
  ADD_FAILURE() << "no cash event of " << account << " reached the subscriber";
  return nullptr;
}

std::string ServeFixture::RestUrl(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(rest_port_) + path;
}

std::shared_ptr<grpc::Channel> ServeFixture::Channel() const {
  return grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc_port_), grpc::InsecureChannelCredentials());
}

std::vector<core::api::Order> ServeFixture::DayOrders(const std::string& token, const std::string& account) const {
  grpc::ClientContext context;
  Authorize(context, token);
  trade::api::GetIntradayOrdersReq req;
  req.set_account_id(account);
  core::api::Orders rsp;
  const grpc::Status s = trade::api::TradeService::NewStub(Channel())->GetIntradayOrders(&context, req, &rsp);
  // EXPECT, because ASSERT can't be used in a function that returns a value; the test is marked
  // failed and the function still returns.
  EXPECT_TRUE(s.ok()) << s.error_message();
  return {rsp.data().begin(), rsp.data().end()};
}

std::vector<core::api::ExecRpt> ServeFixture::DayTrades(const std::string& token, const std::string& account) const {
  grpc::ClientContext context;
  Authorize(context, token);
  trade::api::GetIntradayExecrptsReq req;
  req.set_account_id(account);
  core::api::ExecRpts rsp;
  const grpc::Status s = trade::api::TradeService::NewStub(Channel())->GetIntradayExecrpts(&context, req, &rsp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  std::vector<core::api::ExecRpt> trades;
  for (const auto& e : rsp.data()) {
    // Execution reports of other types are left out, so the result can be shorter than the reply.
    if (e.exec_type() == core::api::ExecType_Trade) trades.push_back(e);
  }
  return trades;
}

int64_t ServeFixture::HeldVolume(const std::string& token, const std::string& account, const std::string& symbol,
                                 int32_t side) const {
  grpc::ClientContext context;
  Authorize(context, token);
  trade::api::GetPositionsReq req;
  req.set_account_id(account);
  core::api::Positions rsp;
  const grpc::Status s = trade::api::TradeService::NewStub(Channel())->GetPositions(&context, req, &rsp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  for (const auto& p : rsp.data()) {
    // The first position matching both symbol and side decides. One with volume 0 returns 0, which
    // differs from the -1 for no position.
    if (p.symbol() == symbol && p.side() == side) return p.volume();
  }
  return -1;
}

void ServeFixture::LogoutAccount(const std::string& token, const std::string& account) const {
  grpc::ClientContext context;
  Authorize(context, token);
  trade::api::LogoutReq req;
  req.set_account_id(account);
  trade::api::LogoutRsp rsp;
  const grpc::Status s = trade::api::TradeService::NewStub(Channel())->Logout(&context, req, &rsp);
  ASSERT_TRUE(s.ok()) << s.error_message();
}

int32_t ServeFixture::AccountState(const std::string& token, const std::string& account) const {
  grpc::ClientContext context;
  Authorize(context, token);
  trade::api::GetAccountStatusReq req;
  req.set_account_id(account);
  core::api::AccountStatus rsp;
  const grpc::Status s = trade::api::TradeService::NewStub(Channel())->GetAccountStatus(&context, req, &rsp);
  EXPECT_TRUE(s.ok()) << s.error_message();
  return s.ok() ? rsp.status().state() : 0;
}

void ServeFixture::Authorize(grpc::ClientContext& context, const std::string& token) {
  // gRPC requires metadata keys in lower case.
  context.AddMetadata("authorization", "bearer " + token);
  // The 20 s run from here, not from the call, and a ClientContext serves a single call, so each
  // helper makes and authorizes its own just before calling.
  context.set_deadline(std::chrono::system_clock::now() + 20s);
}

}  // namespace yv::testing
