// A mode-1 account in `yvterm-serv serve` with yvplat-sim: the local channel starts the adapter program
// (tests/fake_adapter, scripted by the login's password) with nothing but its standard descriptors, feeds it
// place, cancel and logout commands in order, takes its reports and publishes each once on the owner's topics,
// supervises it (a killed adapter with one status event, a refused login, a missing program, a quick logout
// and login), serves the adapter protocol only to the secret of the adapter started last (never to the
// user's token or a replaced adapter's secret, one command stream at a time) and only on loopback, and leaves
// neither zombies nor descriptors behind after 100 login/logout cycles.
#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "aclocal.service.grpc.pb.h"
#include "platform/core/auth/raw_http2.h"
#include "platform/core/testing/adapter_channel.h"
#include "platform/core/testing/wait_until.h"
#include "term.service.grpc.pb.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kToken1[] = "demo-token-1";
constexpr char kToken2[] = "demo-token-2";

// The state of /proc/<pid>: 'R', 'S', 'Z', ... or 0 when the process is gone (reaped).
char ProcState(pid_t pid) {
  const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = text.rfind(')');
  return close == std::string::npos || close + 2 >= text.size() ? 0 : text[close + 2];
}

size_t OpenDescriptors(pid_t pid) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) ++n;
  return n;
}

// An IPv4 address of this machine that is not loopback; empty when it has none.
std::string NonLoopbackAddress() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {};
  std::string found;
  for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
    if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
    char text[INET_ADDRSTRLEN] = {};
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) != nullptr) found = text;
  }
  freeifaddrs(list);
  return found;
}

// The JSON payloads of the lines "topic payload" whose topic ends with "/<kind>".
std::vector<nlohmann::json> Payloads(const std::vector<std::string>& lines, const std::string& kind) {
  std::vector<nlohmann::json> out;
  const std::string suffix = "/" + kind + " ";
  for (const std::string& line : lines) {
    const size_t at = line.find(' ');
    if (at == std::string::npos || at + 1 < suffix.size() ||
        line.compare(at + 1 - suffix.size(), suffix.size(), suffix) != 0) {
      continue;
    }
    out.push_back(nlohmann::json::parse(line.substr(at + 1), nullptr, false));
  }
  return out;
}

class LocalChannelServeTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    adapters_ = WriteAdapterChannel(dir_, "local", "fake_adapter");
    fs::copy_file(fs::path(YV_BINARY_DIR) / "tests" / "fake_adapter", adapters_ / "fake_adapter");
    std::ofstream(dir_ / "channels" / "missing.toml")
        << "ChannelId = \"missing\"\nMode = 1\n[ConnProperties.acl_cmd]\nKey = \"acl_cmd\"\nVal = \"no_such\"\n"
        << "[ConnProperties.acl_dir]\nKey = \"acl_dir\"\nVal = \"" << adapters_.string() << "\"\n";
    ASSERT_NO_FATAL_FAILURE(StartServing(internal_));
    trade_ = ::trade::api::TradeService::NewStub(Channel());
    AddAccount("a1", "local");
  }

  void AddAccount(const std::string& id, const std::string& channel) {
    auto gateway = ::tradegw::api::TradegwService::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::AccountConnection add;
    add.mutable_account()->set_account_id(id);
    add.set_channel_id(channel);
    core::api::AccountConnection added;
    ASSERT_TRUE(gateway->AddAccountConnection(&context, add, &added).ok());
  }

  core::api::ConnectionStatus Login(const std::string& id, const std::string& password) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    trade::api::LoginReq req;
    req.set_account_id(id);
    req.set_password(password);
    trade::api::LoginRsp rsp;
    const grpc::Status s = trade_->Login(&context, req, &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rsp.status().status();
  }

  void Logout(const std::string& id) { LogoutAccount(kToken1, id); }
  int32_t State(const std::string& id) { return AccountState(kToken1, id); }

  pid_t AdapterPid(const std::string& id) {
    std::ifstream in(adapters_ / (id + ".pid"));
    pid_t pid = 0;
    in >> pid;
    return pid;
  }

  // The secret the account's fake adapter was handed (it notes it for these tests).
  std::string Secret(const std::string& id) {
    std::ifstream in(adapters_ / (id + ".secret"));
    std::string secret;
    std::getline(in, secret);
    return secret;
  }

  // Places one order of `volume` lots on the account; its cl_ord_id.
  std::string Place(const std::string& id, int64_t volume = 1) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders req;
    core::api::Order* o = req.add_data();
    o->set_account_id(id);
    o->set_symbol("SHFE.rb2410");
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_order_style(1);
    o->set_price(3500);
    o->set_volume(volume);
    core::api::Orders answer;
    EXPECT_TRUE(trade_->PlaceOrders(&context, req, &answer).ok());
    return answer.data_size() == 1 ? answer.data(0).cl_ord_id() : "";
  }

  std::vector<core::api::Order> IntradayOrders(const std::string& id) { return DayOrders(kToken1, id); }

  std::vector<std::string> Commands(const std::string& id) {
    std::vector<std::string> lines;
    std::ifstream in(adapters_ / (id + ".commands"));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  std::string internal_ = "[Internal]\nChannelSrc = 2\n";  // the server's Internal section
  fs::path adapters_;
  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
};

// The login waits for the adapter's progress 1 s at most, a fraction of what these adapters take.
class LoginWaitServeTest : public LocalChannelServeTest {
 protected:
  void SetUp() override {
    internal_ += "AdapterLoginWait = \"1s\"\n";
    LocalChannelServeTest::SetUp();
  }
};

// A day whose orders take three times the wait to report logs in: each report is progress.
TEST_F(LoginWaitServeTest, ALoginWaitsWhileTheAdapterReports) {
  const core::api::ConnectionStatus busy = Login("a1", "day:30:100");
  EXPECT_EQ(busy.state(), 3) << busy.error().info();
  EXPECT_EQ(IntradayOrders("a1").size(), 30u);
  Logout("a1");
}

// An adapter that says nothing new fails the login after the wait, and the error says why; so does a program
// that cannot be started. The adapter is ended.
TEST_F(LoginWaitServeTest, ASilentAdapterFailsTheLoginSayingWhy) {
  AddAccount("m1", "missing");
  const struct {
    const char* account;
    const char* password;
    const char* why;
  } cases[] = {
      {"a1", "silent", "登录超时: 适配器 1 秒没有进展 (没有报告状态, 回报 0 条)"},
      {"a1", "stuck", "登录超时: 适配器 1 秒没有进展 (报告的状态 5, 回报 0 条)"},
      {"m1", "ok", "登录超时: 适配器没有启动 ("},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.password);
    const core::api::ConnectionStatus failed = Login(c.account, c.password);
    EXPECT_EQ(failed.state(), 6);
    EXPECT_EQ(failed.error().info().rfind(c.why, 0), 0u) << failed.error().info();
    EXPECT_EQ(State(c.account), 6);
    if (std::string(c.account) == "a1") {
      const pid_t pid = AdapterPid("a1");
      EXPECT_TRUE(WaitUntil([&] { return ProcState(pid) == 0; }, 5s)) << "the adapter is ended";
    }
  }
}

// The report stream as the adapter's secret admits it: one at a time per account, each report taken once and in
// order across a new stream that repeats the unacknowledged ones, and a report about another account refused.
TEST_F(LocalChannelServeTest, TheReportStreamTakesEachReportOnceInOrder) {
  auto events =
      SubscribeReady("u1", kToken1, "a1", {"json/users/u1/accounts/a1/cash", "json/users/u1/accounts/a1/order"});
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(Login("a1", "reports").state(), 3);
  std::vector<std::string> answers;
  ASSERT_TRUE(WaitUntil(
      [&] {
        answers.clear();
        std::ifstream in(adapters_ / "a1.stream");
        for (std::string line; std::getline(in, line);) answers.push_back(line);
        return answers.size() == 6;
      },
      10s));
  EXPECT_EQ(answers, (std::vector<std::string>{"ack 1", "second: report stream already open", "ack 2", "ack 3", "ack 4",
                                               "other: account not existed"}));
  // Each report taken is stamped when the gateway takes it: a report taken twice would show two stamps (the
  // gateway publishes the orders a login confirmed once more, with the stamps they have).
  std::vector<std::string> lines;
  auto statuses = [&lines] {
    std::vector<int> seen;
    std::set<std::string> stamps;
    for (const auto& j : Payloads(lines, "order")) {
      if (j.value("clOrdId", "") == "day-1" && stamps.insert(j.value("updatedAt", "")).second) {
        seen.push_back(j.value("status", 0));
      }
    }
    return seen;
  };
  for (auto deadline = Steady::now() + 10s; statuses().size() < 2 && Steady::now() < deadline;) {
    if (auto line = events->ReadLine(200ms)) lines.push_back(*line);
  }
  for (auto line = events->ReadLine(500ms); line; line = events->ReadLine(500ms)) lines.push_back(*line);
  EXPECT_EQ(statuses(), (std::vector<int>{core::api::OrderStatus_New, core::api::OrderStatus_Filled}))
      << "New once, then its fill";
  Logout("a1");
}

TEST_F(LocalChannelServeTest, OrdersReachTheAdapterInOrderAndLogoutEndsIt) {
  auto events = SubscribeReady("u1", kToken1, "a1",
                               {"json/users/u1/accounts/a1/cash", "json/users/u1/accounts/a1/order",
                                "json/users/u1/accounts/a1/execrpt", "json/users/u1/accounts/a1/status"});
  ASSERT_NE(events, nullptr);
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  const pid_t pid = AdapterPid("a1");
  ASSERT_GT(pid, 0);
  // The adapter inherited its standard descriptors (on /dev/null) and nothing else of the server.
  {
    std::ifstream in(adapters_ / "a1.fds");
    std::string fds;
    std::getline(in, fds);
    EXPECT_EQ(fds, "0 1 2");
  }
  // Neither the user's token nor the adapter's secret shows on its command line or in its environment.
  {
    const std::string secret = Secret("a1");
    ASSERT_EQ(secret.size(), 64u);
    for (const char* file : {"cmdline", "environ"}) {
      const std::string text = ReadProcFile("/proc/" + std::to_string(pid) + "/" + file);
      EXPECT_FALSE(text.empty()) << file;
      EXPECT_EQ(text.find(kToken1), std::string::npos) << file;
      EXPECT_EQ(text.find(secret), std::string::npos) << file;
    }
  }

  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(Place("a1", i == 4 ? 2 : 1));  // the last one is filled
    ASSERT_FALSE(ids.back().empty());
    if (i < 4) {
      ASSERT_TRUE(WaitUntil([&] { return Commands("a1").size() == static_cast<size_t>(2 * i + 1); }, 10s));
      grpc::ClientContext cancel_context;
      Authorize(cancel_context, kToken1);
      core::api::Orders cancel;
      cancel.add_data()->set_account_id("a1");
      cancel.mutable_data(0)->set_cl_ord_id(ids.back());
      google::protobuf::Empty empty;
      ASSERT_TRUE(trade_->CancelOrders(&cancel_context, cancel, &empty).ok());
    }
  }
  ASSERT_TRUE(WaitUntil([&] { return Commands("a1").size() == 9; }, 10s));
  const auto commands = Commands("a1");
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(commands[2 * i], "PLACE " + ids[i]);
    EXPECT_EQ(commands[2 * i + 1], "CANCEL " + ids[i]);
  }
  EXPECT_EQ(commands[8], "PLACE " + ids[4]);
  // The adapter's reports reached the account: four canceled, one filled with its trade.
  ASSERT_TRUE(WaitUntil(
      [&] {
        grpc::ClientContext context;
        Authorize(context, kToken1);
        trade::api::GetExecrptsReq req;
        req.set_account_id("a1");
        core::api::ExecRpts rpts;
        return trade_->GetExecrpts(&context, req, &rpts).ok() && rpts.data_size() == 1;
      },
      10s));

  // The reports reached the owner's topics, each once: four cancels, one fill and its trade.
  std::vector<std::string> lines;
  auto count = [&lines](const std::string& kind, const std::string& field, const std::string& id, int value) {
    int n = 0;
    for (const auto& j : Payloads(lines, kind)) {
      n += j.value("clOrdId", "") == id && j.value(field, 0) == value;
    }
    return n;
  };
  auto all_published = [&] {
    for (int i = 0; i < 4; ++i) {
      if (count("order", "status", ids[i], 5) == 0) return false;
    }
    return count("order", "status", ids[4], 3) > 0 && count("execrpt", "execType", ids[4], 15) > 0;
  };
  for (auto deadline = Steady::now() + 30s; !all_published() && Steady::now() < deadline;) {
    if (auto line = events->ReadLine(200ms)) lines.push_back(*line);
  }
  for (auto line = events->ReadLine(500ms); line; line = events->ReadLine(500ms)) lines.push_back(*line);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(count("order", "status", ids[i], 5), 1) << ids[i];
  EXPECT_EQ(count("order", "status", ids[4], 3), 1);
  EXPECT_EQ(count("execrpt", "execType", ids[4], 15), 1);
  {
    int logged_in = 0;
    for (const auto& j : Payloads(lines, "status")) logged_in += j["status"].value("state", 0) == 3;
    EXPECT_EQ(logged_in, 1);
  }

  // Another user's token learns nothing (the owner's own token: see AdmitsOnlyTheAdapterStartedLast).
  {
    auto adapter_api = ::tradegw::api::AccountChannelLocal::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context, kToken2);
    tradegw::api::GetLoginReq req;
    req.set_account_id("a1");
    tradegw::api::GetLoginRsp rsp;
    const grpc::Status s = adapter_api->GetLogin(&context, req, &rsp);
    EXPECT_EQ(s.error_message(), "account not existed");
    EXPECT_TRUE(rsp.login().password().empty());
  }
  // A peer on another address learns nothing, even with the adapter's own secret.
  if (const std::string address = NonLoopbackAddress(); !address.empty()) {
    auto remote = ::tradegw::api::AccountChannelLocal::NewStub(
        grpc::CreateChannel(address + ":" + std::to_string(rpc_port_), grpc::InsecureChannelCredentials()));
    grpc::ClientContext context;
    Authorize(context, Secret("a1"));
    tradegw::api::GetLoginReq req;
    req.set_account_id("a1");
    tradegw::api::GetLoginRsp rsp;
    const grpc::Status s = remote->GetLogin(&context, req, &rsp);
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED) << s.error_message();
    EXPECT_TRUE(rsp.login().password().empty());
  }

  const auto start = Steady::now();
  Logout("a1");
  EXPECT_TRUE(WaitUntil([&] { return ProcState(pid) == 0; }, 3500ms)) << "adapter still there";
  EXPECT_LT(Steady::now() - start, 4s);
  EXPECT_EQ(State("a1"), 5);
  // No log record holds the token.
  std::ifstream log(log_file());
  std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(kToken1), std::string::npos);
}

// A local process that holds the owner's platform token, or the secret of an adapter that was replaced, can
// neither read the login, report anything nor take a command; a second command stream of the adapter's own
// is refused, never given a share; the adapter started last keeps working throughout.
TEST_F(LocalChannelServeTest, AdmitsOnlyTheAdapterStartedLast) {
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  const pid_t first = AdapterPid("a1");
  const std::string old_secret = Secret("a1");
  ASSERT_EQ(old_secret.size(), 64u);
  ASSERT_EQ(Login("a1", "ok").state(), 3);  // a new adapter with a secret of its own
  const std::string secret = Secret("a1");
  ASSERT_NE(secret, old_secret);
  ASSERT_NE(AdapterPid("a1"), first);

  auto adapter_api = ::tradegw::api::AccountChannelLocal::NewStub(Channel());
  // Every call of the protocol as a stranger makes it; each answer, the refusal text ("" when admitted).
  auto as = [&](const std::string& credential) {
    std::vector<std::string> answers;
    auto call = [&](auto method, const auto& request, auto* response) {
      grpc::ClientContext context;
      context.set_deadline(std::chrono::system_clock::now() + 10s);
      Authorize(context, credential);
      const grpc::Status s = ((*adapter_api).*method)(&context, request, response);
      answers.push_back(s.ok() ? "" : s.error_message());
    };
    tradegw::api::GetLoginReq login;
    login.set_account_id("a1");
    tradegw::api::GetLoginRsp login_rsp;
    call(&tradegw::api::AccountChannelLocal::Stub::GetLogin, login, &login_rsp);
    EXPECT_TRUE(login_rsp.login().password().empty());
    core::api::Order order;
    order.set_account_id("a1");
    order.set_cl_ord_id("forged-1");
    order.set_symbol("SHFE.rb2410");
    order.set_status(core::api::OrderStatus_New);
    order.set_volume(1000);
    google::protobuf::Empty empty;
    call(&tradegw::api::AccountChannelLocal::Stub::SetOrder, order, &empty);
    core::api::ExecRpt fill;
    fill.set_account_id("a1");
    fill.set_cl_ord_id("forged-1");
    fill.set_exec_id("forged-exec");
    fill.set_exec_type(core::api::ExecType_Trade);
    fill.set_symbol("SHFE.rb2410");
    fill.set_side(1);
    fill.set_price(1);
    fill.set_volume(1000);
    call(&tradegw::api::AccountChannelLocal::Stub::SetExecRpt, fill, &empty);
    core::api::Position position;
    position.set_account_id("a1");
    position.set_symbol("SHFE.rb2410");
    position.set_side(1);
    position.set_volume(99999);
    call(&tradegw::api::AccountChannelLocal::Stub::SetPosition, position, &empty);
    core::api::AccountStatus status;
    status.set_account_id("a1");
    status.mutable_status()->set_state(5);
    call(&tradegw::api::AccountChannelLocal::Stub::SetAccountStatus, status, &empty);
    // The command stream: refused at once, or (were it admitted) it would take the next order.
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 3s);
    Authorize(context, credential);
    tradegw::api::PullMsgReq pull;
    pull.set_account_id("a1");
    auto reader = adapter_api->PullMsg(&context, pull);
    tradegw::api::PullMsgRsp command;
    EXPECT_FALSE(reader->Read(&command)) << "a stranger took a command";
    const grpc::Status ended = reader->Finish();
    answers.push_back(ended.ok() ? "" : ended.error_message());
    return answers;
  };
  const std::vector<std::string> refused(6, "account not existed");
  EXPECT_EQ(as(kToken1), refused) << "the owner's platform token";
  EXPECT_EQ(as(old_secret), refused) << "the replaced adapter's secret";
  EXPECT_EQ(as(secret.substr(0, 63) + (secret.back() == '0' ? "1" : "0")), refused) << "a near miss";
  // The adapter's own secret opens no second stream beside its own.
  {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 10s);
    Authorize(context, secret);
    tradegw::api::PullMsgReq pull;
    pull.set_account_id("a1");
    auto reader = adapter_api->PullMsg(&context, pull);
    tradegw::api::PullMsgRsp command;
    EXPECT_FALSE(reader->Read(&command));
    EXPECT_EQ(reader->Finish().error_message(), "command stream already open");
  }

  // Nothing of the strangers' reached the account, and the adapter started last works on: ten orders, each
  // taken by its stream, none by another.
  EXPECT_EQ(State("a1"), 3);
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(Place("a1"));
  ASSERT_TRUE(WaitUntil([&] { return Commands("a1").size() >= 10; }, 10s)) << Commands("a1").size();
  std::vector<std::string> expected;
  for (const std::string& id : ids) expected.push_back("PLACE " + id);
  EXPECT_EQ(Commands("a1"), expected);
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto orders = IntradayOrders("a1");
        return orders.size() == 10 && std::all_of(orders.begin(), orders.end(), [](const auto& o) {
                 return o.status() == core::api::OrderStatus_New;
               });
      },
      10s));
  for (const core::api::Order& o : IntradayOrders("a1")) EXPECT_NE(o.cl_ord_id(), "forged-1");
  EXPECT_EQ(HeldVolume(kToken1, "a1", "SHFE.rb2410", 1), -1) << "the forged position";
  EXPECT_TRUE(DayTrades(kToken1, "a1").empty()) << "the forged fill";
  // Nothing of the secrets is logged.
  std::ifstream log(log_file());
  const std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text.find(secret), std::string::npos);
  EXPECT_EQ(text.find(old_secret), std::string::npos);
}

TEST_F(LocalChannelServeTest, SupervisionOfTheAdapter) {
  // A killed adapter: state 5 within about 2.2 s, one status event, and it is reaped.
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  auto events =
      SubscribeReady("u1", kToken1, "a1", {"json/users/u1/accounts/a1/cash", "json/users/u1/accounts/a1/status"});
  ASSERT_NE(events, nullptr);
  pid_t pid = AdapterPid("a1");
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  auto killed = Steady::now();
  ASSERT_TRUE(WaitUntil([&] { return State("a1") == 5; }, 5s));
  EXPECT_LT(Steady::now() - killed, 4s);
  EXPECT_TRUE(WaitUntil([&] { return ProcState(pid) == 0; }, 2s)) << ProcState(pid);
  {
    std::vector<std::string> lines;
    for (auto line = events->ReadLine(3s); line; line = events->ReadLine(1500ms)) lines.push_back(*line);
    const auto statuses = Payloads(lines, "status");
    ASSERT_EQ(statuses.size(), 1u);
    EXPECT_EQ(statuses[0]["status"].value("state", 0), 5);
  }

  // A refused login answers at once with the adapter's text; the adapter is ended.
  auto started = Steady::now();
  const core::api::ConnectionStatus refused = Login("a1", "error:密码错误");
  EXPECT_EQ(refused.state(), 6);
  EXPECT_EQ(refused.error().info(), "密码错误");
  EXPECT_LT(Steady::now() - started, 5s);
  pid = AdapterPid("a1");
  EXPECT_TRUE(WaitUntil([&] { return ProcState(pid) == 0; }, 2s));

  // A logout, then a login within 3 s: the logout's delayed kill leaves the new adapter alone.
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  Logout("a1");
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  const pid_t fresh = AdapterPid("a1");
  std::this_thread::sleep_for(3500ms);  // past the old logout's kill
  EXPECT_NE(ProcState(fresh), 0);
  EXPECT_EQ(State("a1"), 3);
  Logout("a1");

  // A missing program: "登录超时" after the 10 s wait, saying so.
  AddAccount("m1", "missing");
  started = Steady::now();
  const core::api::ConnectionStatus timeout = Login("m1", "ok");
  EXPECT_EQ(timeout.state(), 6);
  EXPECT_EQ(timeout.error().info().rfind("登录超时: 适配器没有启动 (", 0), 0u) << timeout.error().info();
  EXPECT_GE(Steady::now() - started, 9s);
}

// A SIGTERM of the server ends the adapters' command streams before the gRPC endpoint waits for its open
// calls: with an adapter logged in (its stream open) the server stops no later than without one (within a
// second), instead of waiting out the endpoint's whole deadline for the stream. (This test's own client
// connection is closed before each stop: an idle client that does not read the server's GOAWAY holds any
// stop until the deadline, adapter or not.)
TEST_F(LocalChannelServeTest, ShutdownWithAnAdapterTakesNoLongerThanWithout) {
  auto stop = [&] {
    trade_.reset();
    const auto start = Steady::now();
    serv_->Signal(SIGTERM);
    EXPECT_GE(serv_->Wait(60s), 0);
    return std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now() - start);
  };
  const std::chrono::milliseconds without = stop();
  StartServ();
  ASSERT_TRUE(WaitServing());
  trade_ = ::trade::api::TradeService::NewStub(Channel());
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  Place("a1");
  ASSERT_TRUE(WaitUntil([&] { return Commands("a1").size() == 1; }, 10s));  // the stream is open and serving
  const pid_t adapter = AdapterPid("a1");
  const std::chrono::milliseconds with = stop();
  EXPECT_LT(with, without + 1s) << "stopped in " << with.count() << " ms with an adapter, " << without.count()
                                << " ms without";
  // The adapter ends itself once the server is gone.
  EXPECT_TRUE(WaitUntil([&] { return ProcState(adapter) == 0 || ProcState(adapter) == 'Z'; }, 30s));
}

TEST_F(LocalChannelServeTest, HundredCyclesLeaveNoZombieAndNoDescriptor) {
  const pid_t server = serv_->pid();
  ASSERT_EQ(Login("a1", "ok").state(), 3);
  Logout("a1");
  std::this_thread::sleep_for(3500ms);
  const size_t before = OpenDescriptors(server);
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(Login("a1", "ok").state(), 3) << i;
    Logout("a1");
  }
  // Every adapter ends (its LOGOUT, or the delayed kill) and is reaped.
  EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(server).empty(); }, 10s)) << ChildrenOf(server).size();
  EXPECT_LE(OpenDescriptors(server), before + 8);
}

// Callers without a token holding idle connections: HTTP/2 connections that finished their hand-shake on the
// gRPC port and plain TCP connections on the REST port, each set from ten addresses of the loopback network,
// reopened (a few at a time) whenever the server closes one.
class IdleFlood {
 public:
  IdleFlood(int rpc_port, int rest_port, size_t grpc_target, size_t rest_target)
      : rpc_port_(rpc_port), rest_port_(rest_port) {
    for (size_t i = 0; i < grpc_target; ++i) {
      grpc_.push_back(rpc::testing::RawHttp2Connection::Open(rpc_port_, Source(0, i)));
      grpc_opened_ += grpc_.back() != nullptr;
    }
    for (size_t i = 0; i < rest_target; ++i) {
      rest_.push_back(ConnectFrom(rest_port_, Source(1, i)));
      rest_opened_ += rest_.back() >= 0;
    }
    refill_ = std::thread([this] { Refill(); });
  }
  ~IdleFlood() {
    stop_.store(true);
    refill_.join();
    for (int fd : rest_) {
      if (fd >= 0) ::close(fd);
    }
  }

  size_t grpc_opened() const { return grpc_opened_; }
  size_t rest_opened() const { return rest_opened_; }
  size_t grpc_reopened() const { return grpc_reopened_.load(); }
  size_t rest_reopened() const { return rest_reopened_.load(); }

 private:
  static std::string Source(int port_index, size_t i) {
    return "127.0." + std::to_string(port_index + 1) + "." + std::to_string(1 + i % 10);
  }
  static int ConnectFrom(int port, const std::string& source) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  void Refill() {
    constexpr size_t kPerRound = 20;
    while (!stop_.load()) {
      size_t grpc_budget = kPerRound;
      for (size_t i = 0; i < grpc_.size() && grpc_budget > 0; ++i) {
        if (grpc_[i] && !grpc_[i]->ClosedByServer()) continue;
        grpc_[i] = rpc::testing::RawHttp2Connection::Open(rpc_port_, Source(0, i));
        --grpc_budget;
        ++grpc_reopened_;
      }
      std::vector<pollfd> polls;
      for (int fd : rest_) polls.push_back({fd, POLLIN, 0});
      ::poll(polls.data(), polls.size(), 0);
      size_t rest_budget = kPerRound;
      for (size_t i = 0; i < rest_.size() && rest_budget > 0; ++i) {
        if (rest_[i] >= 0 && polls[i].revents == 0) continue;
        if (rest_[i] >= 0) ::close(rest_[i]);
        rest_[i] = ConnectFrom(rest_port_, Source(1, i));
        --rest_budget;
        ++rest_reopened_;
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  const int rpc_port_;
  const int rest_port_;
  std::vector<std::unique_ptr<rpc::testing::RawHttp2Connection>> grpc_;
  std::vector<int> rest_;
  size_t grpc_opened_ = 0;
  size_t rest_opened_ = 0;
  std::atomic<size_t> grpc_reopened_{0};
  std::atomic<size_t> rest_reopened_{0};
  std::atomic<bool> stop_{false};
  std::thread refill_;
};

// No caller without a token can keep others out: with 1,000 idle connections held on the gRPC port and 4,500 on
// the REST port (beyond their limits of 1,000 and 4,096), a client with a token is served on both and the
// local adapter logs in, while the server pushes idle connections out to make room.
TEST_F(LocalChannelServeTest, IdleConnectionsWithoutATokenKeepNobodyOut) {
  RaiseOpenFileLimit();
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < 8192) {
    GTEST_SKIP() << "the open file limit (" << limit.rlim_cur << ") is too small for the idle connections";
  }
  IdleFlood flood(rpc_port_, rest_port_, 1000, 4500);
  EXPECT_EQ(flood.grpc_opened(), 1000u);
  EXPECT_EQ(flood.rest_opened(), 4500u);

  const auto start = Steady::now();
  auto term = ::term::api::TermService::NewStub(Channel());
  grpc::ClientContext context;
  Authorize(context, kToken1);
  ::term::api::Status status;
  const grpc::Status grpc_served = term->GetStatus(&context, {}, &status);
  const auto grpc_took = Steady::now() - start;
  EXPECT_TRUE(grpc_served.ok()) << grpc_served.error_message();
  const HttpAnswer rest_served = Curl("GET", RestUrl("/v3/term-serv/status"), kToken1);
  const auto both_took = Steady::now() - start;
  EXPECT_EQ(rest_served.status, 200) << rest_served.body;
  const int32_t login_state = Login("a1", "ok").state();
  EXPECT_EQ(login_state, 3);
  std::cerr << "with the idle connections held: gRPC answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(grpc_took).count() << " ms, REST after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(both_took).count()
            << " ms; the adapter's login state " << login_state << "; idle connections reopened: gRPC "
            << flood.grpc_reopened() << ", REST " << flood.rest_reopened() << std::endl;
  const std::string log = ReadProcFile(log_file().string());
  EXPECT_NE(log.find("grpc: connections pushed out"), std::string::npos);
  EXPECT_NE(log.find("REST server: connections pushed out"), std::string::npos);

  // The adapter's connection stays past the time-out that closes idle ones (one opened after the login is
  // closed for it): an order still reaches the adapter.
  auto late = rpc::testing::RawHttp2Connection::Open(rpc_port_);
  ASSERT_NE(late, nullptr);
  EXPECT_TRUE(late->ClosedByServer(60s));
  ASSERT_FALSE(Place("a1").empty());
  EXPECT_TRUE(WaitUntil([&] { return !Commands("a1").empty(); }, 30s));
  EXPECT_EQ(State("a1"), 3);
}

}  // namespace
}  // namespace yv::testing
