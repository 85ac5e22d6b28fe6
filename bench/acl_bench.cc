// The local channel of mode-1 accounts, measured:
//  1. command latency: an order batch queued on an AccountChannelLocalProcess (PlaceOrders) until an adapter
//     client reads it from its PullMsg stream, over the real adapter service (the server's door, which admits
//     the adapter's calls by its secret, gRPC server on loopback) in this process, so both ends read one clock.
//     The channel's login starts tests/fake_adapter ("nostream": it fetches its login data and reports its
//     status, as a real adapter does); the stream is this program's own client with the adapter's secret (the
//     fake adapter notes it in its folder). p50/p99/max of single
//     orders paced at a fixed rate, and of bursts queued back to back;
//  2. idle cost: `yvterm-serv serve` with yvplat-sim and N accounts logged in at once, each with its adapter
//     process (tests/fake_adapter reporting every 1 s, the period the server asks for) and its watchdog; the
//     server's CPU over an idle window from /proc/PID/stat, per thread name, against the same server with no
//     account logged in;
//  3. the floor under 2 (--only bare): a plain gRPC callback server of the adapter service in a process of its
//     own (no door, no token check, no channel: GetLogin answers "nostream", a report answers empty), with N
//     fake adapters reporting every 1 s to it; its CPU over the same window, with gRPC's bandwidth probing off
//     as yvterm-serv runs it, and on (gRPC's default); and the leanest form gRPC offers, its completion-queue
//     API with every call answered on one thread. The idle figure of 2 is printed as a ratio to each;
//  4. PlaceOrders through the running server (--only place): `yvterm-serv serve` with 20 accounts logged in on
//     fake adapters ("ok": each order answered New); one client calling TermService/GetStatus (the floor: a
//     trivial call on the same server), PlaceOrders of 1 order and of 10 in turn: each p50 and its ratio to
//     GetStatus'; then 8 client threads (each its own connection) placing single orders over the 20 accounts:
//     p50, p99, calls per second, and the server's resident memory after the load. With --serv NAME=BUILD_DIR
//     (repeated) the servers of several builds run one after the other in each of --rounds rounds, and each
//     figure is printed as min / median / max with the ratio of medians to the first. With --risk every account
//     has risk control on and a position limit on the orders' instrument and side that they never reach, so
//     each order passes the whole place-order check (held plus working volume against the limit).
// The servers under test and the plain servers run on --cores (6,7 on 8 cores), everything else on --client-cores
// (0-5).
// A bench program (not ctest); scripts/bench.sh runs every phase.
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>

#include "aclocal.service.grpc.pb.h"
#include "bench/bench_util.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/testing/free_port.h"
#include "platform/core/testing/http_client.h"
#include "platform/core/testing/wait_until.h"
#include "platform/tradegw/serv/adapter_service.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/local_channel.h"
#include "risk.service.grpc.pb.h"
#include "sim/platform/serving_harness.h"
#include "sim/platform/sim_process.h"
#include "term.service.grpc.pb.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using testing::ChildProcess;
using testing::ChildrenOf;
using testing::FreePort;
using testing::ServingHarness;
using testing::WaitUntil;

constexpr char kToken[] = "demo-token-1";  // user u1 of the platform's fixture

// A fresh folder under /tmp, removed with everything in it at the end of the run.
struct TempDir {
  fs::path path;
  TempDir() {
    char tmpl[] = "/tmp/yv-acl-bench.XXXXXX";
    if (mkdtemp(tmpl) != nullptr) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

core::api::Property Prop(const std::string& key, const std::string& val) {
  core::api::Property p;
  p.set_key(key);
  p.set_val(val);
  return p;
}

// --- 1. command latency ------------------------------------------------------------------------------------

struct LatencyOptions {
  int paced = 3000;      // single orders at `rate`
  int rate = 1000;       // per second
  int bursts = 50;       // bursts of `burst` single-order batches queued back to back
  int burst = 100;
};

// The secret the fake adapter of a "nostream" login noted: the stream below is its own.
std::string AdapterSecret(const fs::path& file) {
  std::ifstream in(file);
  std::string secret;
  std::getline(in, secret);
  return secret;
}

// The adapter's command stream: reads every command and notes when each order ("q<index>") arrived.
class StreamClient {
 public:
  StreamClient(std::shared_ptr<grpc::Channel> channel, std::string account, std::string secret, size_t capacity)
      : stub_(::tradegw::api::AccountChannelLocal::NewStub(std::move(channel))),
        account_(std::move(account)),
        secret_(std::move(secret)),
        arrivals_(capacity) {
    reader_ = std::thread([this] { Read(); });
  }
  ~StreamClient() {
    context_.TryCancel();
    reader_.join();
  }
  bool open() const { return open_.load(); }
  size_t received() const { return received_.load(std::memory_order_acquire); }
  // Valid for the first received() orders in the order they were queued.
  Steady::time_point arrival(size_t index) const { return arrivals_[index]; }

 private:
  void Read() {
    context_.AddMetadata("authorization", "bearer " + secret_);
    ::tradegw::api::PullMsgReq req;
    req.set_account_id(account_);
    auto reader = stub_->PullMsg(&context_, req);
    open_ = true;
    ::tradegw::api::PullMsgRsp command;
    while (reader->Read(&command)) {
      const auto now = Steady::now();
      core::api::Orders orders;
      if (command.cmd_type() != ::tradegw::api::PullMsgRsp::PLACE_ORDER || !orders.ParseFromString(command.msg_body())) {
        continue;
      }
      for (const core::api::Order& order : orders.data()) {
        const size_t index = std::strtoull(order.cl_ord_id().c_str() + 1, nullptr, 10);
        if (index < arrivals_.size()) arrivals_[index] = now;
        received_.fetch_add(1, std::memory_order_release);
      }
    }
    (void)reader->Finish();
  }

  std::unique_ptr<::tradegw::api::AccountChannelLocal::Stub> stub_;
  const std::string account_;
  const std::string secret_;
  grpc::ClientContext context_;
  std::vector<Steady::time_point> arrivals_;
  std::atomic<size_t> received_{0};
  std::atomic<bool> open_{false};
  std::thread reader_;
};

int CommandLatency(const std::string& bin, const LatencyOptions& options) {
  TempDir dir;
  if (dir.path.empty()) return 1;
  fs::create_symlink(fs::path(bin) / "tests" / "fake_adapter", dir.path / "fake_adapter");

  tradegw::GatewayAccounts accounts;
  ThreadScheduler scheduler(2);  // as the server's
  tradegw::AccountChannelLocalServer service(accounts, nullptr, Logger());
  ServingHarness serving;
  testing::ServingOptions serving_options;
  serving_options.door.self_checked_services = {"tradegw.api.AccountChannelLocal"};  // as the server's door
  if (Status s = serving.Start([&](rpc::RpcDoor& door) { return tradegw::RegisterAccountChannelLocal(door, service); },
                               std::move(serving_options));
      !s.ok()) {
    std::fprintf(stderr, "serving stack: %s\n", s.message().c_str());
    return 1;
  }

  auto description = std::make_shared<core::api::AccountChannel>();
  description->set_channel_id("local");
  description->set_mode(1);
  (*description->mutable_conn_properties())["acl_cmd"] = Prop("acl_cmd", "fake_adapter");
  (*description->mutable_conn_properties())["acl_dir"] = Prop("acl_dir", dir.path.string());
  core::api::AccountConnection connection;
  connection.mutable_account()->set_account_id("b1");
  connection.set_channel_id("local");
  auto channel = std::make_shared<tradegw::AccountChannelLocalProcess>(
      description, connection, std::to_string(serving.grpc_port()), accounts, scheduler, Logger());
  accounts.Put(std::make_shared<tradegw::GatewayAccount>(connection.account(), channel));
  accounts.SetOwner("b1", "u1");

  tradegw::ChannelContext ctx;
  ctx.metadata = {{"authorization", std::string("bearer ") + kToken}};
  trade::api::LoginReq login;
  login.set_account_id("b1");
  login.set_password("nostream");  // the adapter reports its status; the stream below is ours
  auto logged_in = channel->Login(ctx, login);
  if (!logged_in.ok() || logged_in->status().status().state() != 3) {
    std::fprintf(stderr, "login did not reach state 3\n");
    return 1;
  }

  const size_t total = 1 + static_cast<size_t>(options.paced) + static_cast<size_t>(options.bursts * options.burst);
  // The stream's own connection, as an adapter process has.
  grpc::ChannelArguments args;
  args.SetInt("grpc.use_local_subchannel_pool", 1);
  StreamClient stream(grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(serving.grpc_port()),
                                                grpc::InsecureChannelCredentials(), args),
                      "b1", AdapterSecret(dir.path / "b1.secret"), total);
  std::vector<Steady::time_point> queued(total);
  size_t next = 0;
  auto place = [&] {
    core::api::Orders batch;
    core::api::Order* o = batch.add_data();
    o->set_account_id("b1");
    o->set_cl_ord_id("q" + std::to_string(next));
    o->set_symbol("SHFE.rb2705");
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_price(3200);
    o->set_volume(1);
    queued[next] = Steady::now();
    auto placed = channel->PlaceOrders(ctx, batch);
    if (!placed.ok()) {
      std::fprintf(stderr, "PlaceOrders: %s\n", placed.status().message().c_str());
      return false;
    }
    ++next;
    return true;
  };
  // The first order shows the stream open and serving.
  if (!WaitUntil([&] { return stream.open(); }, 10s, 1ms) || !place() ||
      !WaitUntil([&] { return stream.received() == 1; }, 10s, 1ms)) {
    std::fprintf(stderr, "the command stream did not open\n");
    return 1;
  }

  auto figures = [&](const char* what, size_t from, size_t to) {
    if (!WaitUntil([&] { return stream.received() >= to; }, 30s, 1ms)) {
      std::fprintf(stderr, "  %s: %zu of %zu orders arrived\n", what, stream.received() - from, to - from);
    }
    std::vector<double> us;
    for (size_t i = from; i < std::min(to, stream.received()); ++i) us.push_back(Micros(stream.arrival(i) - queued[i]));
    std::printf("  %-34s n=%5zu  p50 %7.1f us  p99 %7.1f us  max %8.1f us\n", what, us.size(), Pct(us, 0.5),
                Pct(us, 0.99), Pct(us, 1.0));
  };

  std::printf("command latency: PlaceOrders on the local channel -> PullMsg read by the adapter's client (loopback gRPC)\n");
  {
    const size_t from = next;
    const auto period = std::chrono::nanoseconds(1'000'000'000LL / options.rate);
    auto at = Steady::now();
    for (int i = 0; i < options.paced; ++i) {
      std::this_thread::sleep_until(at);
      at += period;
      if (!place()) return 1;
    }
    char what[64];
    std::snprintf(what, sizeof what, "paced, %d orders/s:", options.rate);
    figures(what, from, next);
  }
  {
    const size_t from = next;
    for (int b = 0; b < options.bursts; ++b) {
      const size_t burst_from = next;
      for (int i = 0; i < options.burst; ++i) {
        if (!place()) return 1;
      }
      WaitUntil([&] { return stream.received() >= burst_from + static_cast<size_t>(options.burst); }, 10s, 1ms);
      std::this_thread::sleep_for(10ms);
    }
    char what[64];
    std::snprintf(what, sizeof what, "bursts of %d back to back:", options.burst);
    figures(what, from, next);
  }
  channel->Stop();
  return 0;
}

// --- 2. idle cost of logged-in accounts ----------------------------------------------------------------------

// CPU ticks (user + system) of a process or thread from its stat file; -1 when it is gone.
long long CpuTicks(const fs::path& stat) {
  const std::string text = ReadFile(stat);
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(text.substr(close + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atoll(field.c_str());
    if (i == 15) stime = std::atoll(field.c_str());
  }
  return utime + stime;
}

// CPU ticks of each thread of `pid`, by thread id, with the thread's name.
std::map<std::string, std::pair<std::string, long long>> ThreadTicks(pid_t pid) {
  std::map<std::string, std::pair<std::string, long long>> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = ReadFile(task.path() / "comm");
    if (!name.empty() && name.back() == '\n') name.pop_back();
    out[task.path().filename()] = {name, CpuTicks(task.path() / "stat")};
  }
  return out;
}

// The server's CPU over `window` as a share of one core (in %), printed with the threads that took most of it.
double IdleCpu(const char* what, pid_t pid, std::chrono::seconds window) {
  const double tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  const fs::path stat = "/proc/" + std::to_string(pid) + "/stat";
  const auto before_threads = ThreadTicks(pid);
  const long long before = CpuTicks(stat);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(window);
  const long long after = CpuTicks(stat);
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
  const auto after_threads = ThreadTicks(pid);
  std::map<std::string, std::pair<long long, int>> by_name;  // ticks, threads
  for (const auto& [tid, entry] : after_threads) {
    auto it = before_threads.find(tid);
    const long long start = it == before_threads.end() ? 0 : it->second.second;
    auto& [ticks, threads] = by_name[entry.first];
    ticks += entry.second - start;
    ++threads;
  }
  std::vector<std::pair<long long, std::string>> top;
  for (const auto& [name, entry] : by_name) {
    if (entry.first > 0) top.emplace_back(entry.first, name + " x" + std::to_string(entry.second));
  }
  std::sort(top.rbegin(), top.rend());
  const double share = 100.0 * static_cast<double>(after - before) / tick / seconds;
  std::printf("  %-40s %.2f %% of one core over %.1f s (%lld ticks of %.0f/s), %zu threads\n", what, share, seconds,
              after - before, tick, after_threads.size());
  std::string busiest;
  for (size_t i = 0; i < top.size() && i < 6; ++i) {
    busiest += (i ? ", " : "") + top[i].second + " " + std::to_string(top[i].first);
  }
  if (!busiest.empty()) std::printf("    ticks by thread name: %s\n", busiest.c_str());
  return share;
}

void Grpc(grpc::ClientContext& context) {
  context.AddMetadata("authorization", std::string("bearer ") + kToken);
  context.set_deadline(std::chrono::system_clock::now() + 60s);
}

// Where the processes run: the server under test and its anchor on `server`, everything else (this program,
// yvplat-sim, the adapters) on `clients`. Lists as taskset takes them ("6,7", "0-5"); by default the
// machine's (DefaultCorePlacement).
struct Cores {
  std::string server = yv::bench::CoreListText(yv::bench::DefaultCorePlacement().server);
  std::string clients = yv::bench::CoreListText(yv::bench::DefaultCorePlacement().clients);
};

// Moves every thread of `pid` onto `cores`; threads it starts later inherit the set.
void PinProcess(pid_t pid, const std::string& cores) {
  const cpu_set_t set = CoreSet(cores);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    (void)sched_setaffinity(static_cast<pid_t>(std::atoi(task.path().filename().c_str())), sizeof set, &set);
  }
}

// `yvterm-serv serve` of the build folder `serv_bin` (pinned to cores.server) with yvplat-sim, in a fresh
// folder, with a mode-1 channel "local" whose adapter is tests/fake_adapter of `bin` (this build's), reporting
// every 1 s as the server asks. Stopped by its destructor.
class Serve {
 public:
  bool Start(const std::string& bin, const std::string& serv_bin, const Cores& cores) {
    cores_ = cores;
    if (dir_.path.empty()) return false;
    for (const char* sub : {"log", "home", "adapters", "channels"}) fs::create_directories(dir_.path / sub);
    fs::create_symlink(fs::path(bin) / "tests" / "fake_adapter", dir_.path / "adapters" / "fake_adapter");
    if (!sim_.Start().ok()) return false;
    const int rpc = FreePort(), rest = FreePort(), sub = FreePort(), sub_gw = FreePort();
    std::ofstream(dir_.path / "yvserv.toml")
        << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc << "\"\nRpcGwPort = \"" << rest
        << "\"\nSubPort = \"" << sub << "\"\nSubGwPort = \"" << sub_gw
        << "\"\n[Deamon]\nIsDeamon = false\nServAddr = \"" << sim_.host() << "\"\nRpcPort = \"" << sim_.port()
        << "\"\nToken = \"" << kToken << "\"\n[Database]\nDbSource = \""
        << (dir_.path / "data" / "yv3data.lib").string() << "\"\n[Logger]\nOutputPaths = [\""
        << (dir_.path / "log" / "yvserv.log").string() << "\"]\n[Internal]\nChannelSrc = 2\n";
    std::ofstream(dir_.path / "channels" / "local.toml")
        << "ChannelId = \"local\"\nMode = 1\nConnType = 2\n[ConnProperties.acl_cmd]\nKey = \"acl_cmd\"\nVal = "
           "\"fake_adapter\"\n[ConnProperties.acl_dir]\nKey = \"acl_dir\"\nVal = \""
        << (dir_.path / "adapters").string() << "\"\n";
    testing::ChildOptions options;
    options.merge_stderr = true;
    options.env = {"HOME=" + (dir_.path / "home").string(), "FAKE_ADAPTER_STATUS_MS=1000"};
    serv_ = ChildProcess::Start(
        {"taskset", "-c", cores.server, "env", "--chdir=" + dir_.path.string(), serv_bin + "/app/cmd/yvterm-serv",
         "serve", "--config", (dir_.path / "yvserv.toml").string()},
        options);
    if (!serv_) return false;
    const std::string rest_url = "http://127.0.0.1:" + std::to_string(rest);
    if (!WaitUntil([&] { return testing::Curl("GET", rest_url + "/v3/term-serv/status", kToken).status == 200; }, 60s,
                   100ms)) {
      std::fprintf(stderr, "the server did not start\n");
      return false;
    }
    target_ = "127.0.0.1:" + std::to_string(rpc);
    channel_ = grpc::CreateChannel(target_, grpc::InsecureChannelCredentials());
    trade_ = ::trade::api::TradeService::NewStub(channel_);
    return true;
  }

  ~Serve() {
    if (serv_) Stop();
  }

  // Adds `count` accounts "f000", "f001"... of the channel; their ids (empty on failure).
  std::vector<std::string> AddAccounts(int count) {
    auto gateway = ::tradegw::api::TradegwService::NewStub(channel_);
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "f%03d", i);
      grpc::ClientContext context;
      Grpc(context);
      core::api::AccountConnection add;
      add.mutable_account()->set_account_id(id);
      add.set_channel_id("local");
      core::api::AccountConnection added;
      if (grpc::Status s = gateway->AddAccountConnection(&context, add, &added); !s.ok()) {
        std::fprintf(stderr, "AddAccountConnection: %s\n", s.error_message().c_str());
        return {};
      }
      ids.emplace_back(id);
    }
    return ids;
  }

  // Logs every account in with `password` (ten at a time), then moves the adapter processes off the server's
  // cores; how many reached state 3.
  int Login(const std::vector<std::string>& ids, const std::string& password) {
    std::atomic<int> logged_in{0};
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < 10; ++w) {
      workers.emplace_back([&] {
        for (size_t i = next++; i < ids.size(); i = next++) {
          grpc::ClientContext context;
          Grpc(context);
          trade::api::LoginReq req;
          req.set_account_id(ids[i]);
          req.set_password(password);
          trade::api::LoginRsp rsp;
          if (trade_->Login(&context, req, &rsp).ok() && rsp.status().status().state() == 3) ++logged_in;
        }
      });
    }
    for (auto& w : workers) w.join();
    for (pid_t child : ChildrenOf(serv_->pid())) PinProcess(child, cores_.clients);
    return logged_in.load();
  }

  // Risk control on for every account, with a limit on each side of the orders' instrument (OrdersFor) far above
  // what the run places; false when a call failed.
  bool EnableRisk(const std::vector<std::string>& ids) {
    auto risk = ::risk::api::RiskService::NewStub(channel_);
    for (const std::string& id : ids) {
      google::protobuf::Empty empty;
      ::risk::api::PositionRuleConfig limits;
      limits.set_account_id(id);
      for (int32_t side : {1, 2}) {
        ::risk::api::PositionRule* rule = limits.add_rules();
        rule->set_symbol("SHFE.rb2410");
        rule->set_side(side);
        rule->set_value(1'000'000'000);
      }
      grpc::ClientContext limits_context;
      Grpc(limits_context);
      ::risk::api::EnabledConfig enabled;
      enabled.set_account_id(id);
      enabled.set_enabled(true);
      grpc::ClientContext enabled_context;
      Grpc(enabled_context);
      grpc::Status s = risk->SetPositionRuleConfig(&limits_context, limits, &empty);
      if (s.ok()) s = risk->SetEnabledConfig(&enabled_context, enabled, &empty);
      if (!s.ok()) {
        std::fprintf(stderr, "risk rules: %s\n", s.error_message().c_str());
        return false;
      }
    }
    return true;
  }

  int StillLoggedIn(const std::vector<std::string>& ids) {
    int still = 0;
    for (const std::string& id : ids) {
      grpc::ClientContext context;
      Grpc(context);
      trade::api::GetAccountStatusReq req;
      req.set_account_id(id);
      core::api::AccountStatus rsp;
      if (trade_->GetAccountStatus(&context, req, &rsp).ok() && rsp.status().state() == 3) ++still;
    }
    return still;
  }

  void Logout(const std::vector<std::string>& ids) {
    for (const std::string& id : ids) {
      grpc::ClientContext context;
      Grpc(context);
      trade::api::LogoutReq req;
      req.set_account_id(id);
      trade::api::LogoutRsp rsp;
      (void)trade_->Logout(&context, req, &rsp);
    }
    WaitUntil([&] { return ChildrenOf(serv_->pid()).empty(); }, 10s, 50ms);
  }

  void Stop() {
    serv_->Stop(15s);
    serv_.reset();
    sim_.Stop();
  }

  pid_t pid() const { return serv_->pid(); }
  const ChildProcess& process() const { return *serv_; }
  const std::string& target() const { return target_; }
  const std::shared_ptr<grpc::Channel>& channel() const { return channel_; }
  ::trade::api::TradeService::Stub& trade() { return *trade_; }

 private:
  Cores cores_;
  TempDir dir_;
  platsim::SimProcess sim_;
  std::unique_ptr<ChildProcess> serv_;
  std::string target_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
};

// The idle CPU share of `yvterm-serv serve` with `count` accounts logged in; nullopt on failure.
std::optional<double> IdleAccounts(const std::string& bin, int count, std::chrono::seconds window, const Cores& cores) {
  Serve serve;
  if (!serve.Start(bin, bin, cores)) return std::nullopt;
  const std::vector<std::string> ids = serve.AddAccounts(count);
  if (ids.empty()) return std::nullopt;
  std::printf(
      "idle cost: yvterm-serv serve (pid %d, cores %s), %d mode-1 accounts, each with its adapter process "
      "(cores %s) and watchdog\n",
      static_cast<int>(serve.pid()), cores.server.c_str(), count, cores.clients.c_str());
  std::this_thread::sleep_for(2s);
  IdleCpu("no account logged in:", serve.pid(), window);

  const auto login_start = Steady::now();
  const int logged_in = serve.Login(ids, "ok");
  std::printf("  logins: %d of %d in state 3 after %.1f s; %zu adapter processes\n", logged_in, count,
              std::chrono::duration<double>(Steady::now() - login_start).count(), ChildrenOf(serve.pid()).size());
  std::this_thread::sleep_for(3s);  // the logins' follow-up work settles
  char what[64];
  std::snprintf(what, sizeof what, "%d accounts logged in, idle:", count);
  const double share = IdleCpu(what, serve.pid(), window);
  {
    long long ticks = 0;
    const auto children = ChildrenOf(serve.pid());
    for (pid_t c : children) ticks += std::max(0LL, CpuTicks("/proc/" + std::to_string(c) + "/stat"));
    std::printf("    (the %zu adapters took %lld ticks since their start, together)\n", children.size(), ticks);
  }
  const int still = serve.StillLoggedIn(ids);
  std::printf("  after the idle window: %d of %d accounts still in state 3\n", still, count);
  serve.Logout(ids);
  if (still != count || logged_in != count) return std::nullopt;
  return share;
}

// --- 4. PlaceOrders through the running server ----------------------------------------------------------------

struct PlaceOptions {
  int accounts = 20;
  int threads = 8;              // client threads of the load
  int calls_per_thread = 5000;  // single-order calls of each load thread (the same orders held by every server)
  int single_calls = 2000;      // calls of each kind of the one-client phase
  int rounds = 3;
  std::vector<std::string> servers;  // NAME=BUILD_DIR; none: this build alone
  bool risk = false;                 // risk control on, with a position limit the orders never reach
};

// One server's figures: the one-client p50s (TermService/GetStatus, PlaceOrders of 1 and of 10 orders, each
// call in turn), the load's p50/p99 and calls per second, and the server's memory after the load.
struct PlaceFigures {
  double status_p50 = 0, place1_p50 = 0, place10_p50 = 0;
  double load_p50 = 0, load_p99 = 0, load_calls_per_s = 0;
  double rss_mb = 0;
};

core::api::Orders OrdersFor(const std::string& account, int count) {
  core::api::Orders req;
  for (int i = 0; i < count; ++i) {
    core::api::Order* o = req.add_data();
    o->set_account_id(account);
    o->set_symbol("SHFE.rb2410");
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_order_style(1);
    o->set_price(3500);
    o->set_volume(1);  // answered New by the fake adapter, never filled
  }
  return req;
}

// One PlaceOrders call; its time in us, or -1 when it failed or an order came back rejected.
double TimedPlace(::trade::api::TradeService::Stub& trade, const core::api::Orders& req) {
  grpc::ClientContext context;
  Grpc(context);
  core::api::Orders answer;
  const auto t0 = Steady::now();
  const grpc::Status s = trade.PlaceOrders(&context, req, &answer);
  const double us = Micros(Steady::now() - t0);
  if (!s.ok()) {
    std::fprintf(stderr, "PlaceOrders: %s\n", s.error_message().c_str());
    return -1;
  }
  for (const core::api::Order& o : answer.data()) {
    if (o.status() == 8) {
      std::fprintf(stderr, "PlaceOrders: rejected: %s\n", o.ord_rej_reason_detail().c_str());
      return -1;
    }
  }
  return us;
}

std::optional<PlaceFigures> PlaceRun(const std::string& bin, const std::string& serv_bin, const PlaceOptions& o,
                                     const Cores& cores) {
  Serve serve;
  if (!serve.Start(bin, serv_bin, cores)) return std::nullopt;
  const std::vector<std::string> ids = serve.AddAccounts(o.accounts);
  if (ids.empty() || serve.Login(ids, "ok") != o.accounts) {
    std::fprintf(stderr, "the accounts did not log in\n");
    return std::nullopt;
  }
  if (o.risk && !serve.EnableRisk(ids)) return std::nullopt;
  auto& trade = serve.trade();
  auto term = ::term::api::TermService::NewStub(serve.channel());
  auto status_call = [&] {
    grpc::ClientContext context;
    Grpc(context);
    term::api::Status out;
    const auto t0 = Steady::now();
    const bool ok = term->GetStatus(&context, term::api::GetStatusReq(), &out).ok();
    return ok ? Micros(Steady::now() - t0) : -1.0;
  };
  for (int i = 0; i < 200; ++i) {  // connections, caches and the accounts' first orders warmed up
    if (status_call() < 0 || TimedPlace(trade, OrdersFor(ids[static_cast<size_t>(i) % ids.size()], 1)) < 0) {
      return std::nullopt;
    }
  }
  PlaceFigures f;
  {
    std::vector<double> status, one, ten;
    for (int i = 0; i < o.single_calls; ++i) {
      const std::string& account = ids[static_cast<size_t>(i) % ids.size()];
      const double s = status_call();
      const double p1 = TimedPlace(trade, OrdersFor(account, 1));
      const double p10 = TimedPlace(trade, OrdersFor(account, 10));
      if (s < 0 || p1 < 0 || p10 < 0) return std::nullopt;
      status.push_back(s);
      one.push_back(p1);
      ten.push_back(p10);
    }
    f.status_p50 = Pct(status, 0.5);
    f.place1_p50 = Pct(one, 0.5);
    f.place10_p50 = Pct(ten, 0.5);
  }
  {
    std::vector<std::vector<double>> per_thread(static_cast<size_t>(o.threads));
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto t0 = Steady::now();
    for (int t = 0; t < o.threads; ++t) {
      threads.emplace_back([&, t] {
        // Each thread its own connection, as separate clients have.
        grpc::ChannelArguments args;
        args.SetInt("grpc.use_local_subchannel_pool", 1);
        auto stub = ::trade::api::TradeService::NewStub(
            grpc::CreateCustomChannel(serve.target(), grpc::InsecureChannelCredentials(), args));
        std::vector<double>& us = per_thread[static_cast<size_t>(t)];
        us.reserve(static_cast<size_t>(o.calls_per_thread));
        for (int i = 0; i < o.calls_per_thread; ++i) {
          const size_t a = static_cast<size_t>(t + i * o.threads) % ids.size();
          const double call = TimedPlace(*stub, OrdersFor(ids[a], 1));
          if (call < 0) {
            ++failed;
            return;
          }
          us.push_back(call);
        }
      });
    }
    for (auto& t : threads) t.join();
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    if (failed > 0) return std::nullopt;
    std::vector<double> all;
    for (const auto& v : per_thread) all.insert(all.end(), v.begin(), v.end());
    f.load_p50 = Pct(all, 0.5);
    f.load_p99 = Pct(all, 0.99);
    f.load_calls_per_s = static_cast<double>(all.size()) / seconds;
  }
  // The memory the server holds once the reports of the load are in and a quiet period passed (the server's
  // periodic work, memory release included, had its turn).
  std::this_thread::sleep_for(6s);
  f.rss_mb = static_cast<double>(serve.process().ResidentBytes()) / (1024.0 * 1024.0);
  serve.Logout(ids);
  return f;
}
// --- 3. a plain gRPC server answering the same reports ---------------------------------------------------

class BareAdapterService final : public ::tradegw::api::AccountChannelLocal::CallbackService {
  grpc::ServerUnaryReactor* GetLogin(grpc::CallbackServerContext* ctx, const ::tradegw::api::GetLoginReq*,
                                     ::tradegw::api::GetLoginRsp* rsp) override {
    rsp->mutable_login()->set_password("nostream");
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
  grpc::ServerUnaryReactor* SetAccountStatus(grpc::CallbackServerContext* ctx, const core::api::AccountStatus*,
                                             google::protobuf::Empty*) override {
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// The same two answers on gRPC's completion-queue API, every call served by one thread.
class CqCall {
 public:
  virtual ~CqCall() = default;
  virtual void Proceed(bool ok) = 0;
};

template <class Req, class Rsp, auto kRequest>
class CqUnary final : public CqCall {
 public:
  CqUnary(::tradegw::api::AccountChannelLocal::AsyncService* service, grpc::ServerCompletionQueue* cq,
          void (*answer)(Rsp*))
      : service_(service), cq_(cq), answer_(answer), writer_(&ctx_) {
    (service_->*kRequest)(&ctx_, &req_, &writer_, cq_, cq_, this);
  }
  // First with the call's arrival (ok false: the queue is shutting down), then with its answer sent.
  void Proceed(bool ok) override {
    if (done_ || !ok) {
      delete this;
      return;
    }
    new CqUnary(service_, cq_, answer_);  // the next call of this method
    answer_(&rsp_);
    done_ = true;
    writer_.Finish(rsp_, grpc::Status::OK, this);
  }

 private:
  ::tradegw::api::AccountChannelLocal::AsyncService* service_;
  grpc::ServerCompletionQueue* cq_;
  void (*answer_)(Rsp*);
  grpc::ServerContext ctx_;
  Req req_;
  Rsp rsp_;
  grpc::ServerAsyncResponseWriter<Rsp> writer_;
  bool done_ = false;
};

int CqServer(int port, bool bdp_probe) {
  ::tradegw::api::AccountChannelLocal::AsyncService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, bdp_probe ? 1 : 0);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::ServerCompletionQueue> cq = builder.AddCompletionQueue();
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  using Svc = ::tradegw::api::AccountChannelLocal::AsyncService;
  for (int i = 0; i < 4; ++i) {
    new CqUnary<::tradegw::api::GetLoginReq, ::tradegw::api::GetLoginRsp, &Svc::RequestGetLogin>(
        &service, cq.get(), [](::tradegw::api::GetLoginRsp* r) { r->mutable_login()->set_password("nostream"); });
    new CqUnary<core::api::AccountStatus, google::protobuf::Empty, &Svc::RequestSetAccountStatus>(
        &service, cq.get(), [](google::protobuf::Empty*) {});
  }
  std::thread loop([&] {
    void* tag = nullptr;
    bool ok = false;
    while (cq->Next(&tag, &ok)) static_cast<CqCall*>(tag)->Proceed(ok);
  });
  std::printf("serving\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown(std::chrono::system_clock::now());
  cq->Shutdown();
  loop.join();
  return 0;
}

// The server process of --bare-server: serves until its standard input ends.
int BareServer(int port, bool bdp_probe) {
  BareAdapterService service;
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:" + std::to_string(port), grpc::InsecureServerCredentials());
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, bdp_probe ? 1 : 0);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) return 1;
  std::printf("serving\n");
  std::fflush(stdout);
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  server->Shutdown(std::chrono::system_clock::now());
  return 0;
}

// The idle CPU share of the plain server (on cores.server) with `count` fake adapters reporting; nullopt on
// failure.
std::optional<double> BareIdle(const std::string& bin, int count, std::chrono::seconds window, bool bdp_probe, bool cq,
                               const Cores& cores) {
  TempDir dir;
  if (dir.path.empty()) return std::nullopt;
  const int port = FreePort();
  auto server = ChildProcess::Start({"taskset", "-c", cores.server, fs::read_symlink("/proc/self/exe").string(),
                                     cq ? "--cq-server" : "--bare-server", std::to_string(port), "--bdp-probe",
                                     bdp_probe ? "1" : "0"});
  if (!server || server->ReadLine(30s).value_or("") != "serving") {
    std::fprintf(stderr, "the plain server did not start\n");
    return std::nullopt;
  }
  testing::ChildOptions options;
  options.env = {"KESTRION_TOKEN=bare", "FAKE_ADAPTER_STATUS_MS=1000"};
  std::vector<std::unique_ptr<ChildProcess>> adapters;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "b%03d", i);
    adapters.push_back(ChildProcess::Start({"env", "--chdir=" + dir.path.string(), bin + "/tests/fake_adapter", "--rpc",
                                            std::to_string(port), "--account_id", id},
                                           options));
    if (!adapters.back()) return std::nullopt;
  }
  std::printf("plain gRPC %s (pid %d, cores %s, bandwidth probing %s), %d fake adapters reporting every 1 s\n",
              cq ? "completion-queue server, one thread" : "callback server", static_cast<int>(server->pid()),
              cores.server.c_str(), bdp_probe ? "on" : "off", count);
  std::this_thread::sleep_for(5s);  // every adapter connected and reporting
  char what[64];
  std::snprintf(what, sizeof what, "%d adapters reporting:", count);
  const double share = IdleCpu(what, server->pid(), window);
  for (auto& a : adapters) a->Stop(5s);
  server->CloseInput();
  server->Stop(10s);
  return share;
}

// min / median / max of `v`.
std::string Spread(std::vector<double> v, const char* format) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char a[32], b[32], c[32];
  std::snprintf(a, sizeof a, format, v.front());
  std::snprintf(b, sizeof b, format, v[v.size() / 2]);
  std::snprintf(c, sizeof c, format, v.back());
  return std::string(a) + " / " + b + " / " + c;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// PlaceOrders through each server of o.servers (this build's when none is named), one after the other in every
// round (each round starting with the next), so that each sees the machine as the others do; each figure as min /
// median / max over the rounds, with the ratio of its median to the first server's, and the one-client calls against
// GetStatus on the same server.
int PlaceCalls(const std::string& bin, const PlaceOptions& o, const Cores& cores) {
  std::vector<std::pair<std::string, std::string>> servers;  // name, build folder
  for (const std::string& spec : o.servers) {
    const size_t eq = spec.find('=');
    if (eq == std::string::npos) {
      std::fprintf(stderr, "--serv wants NAME=BUILD_DIR, not %s\n", spec.c_str());
      return 1;
    }
    servers.emplace_back(spec.substr(0, eq), spec.substr(eq + 1));
  }
  if (servers.empty()) servers.emplace_back("this", bin);
  std::printf(
      "PlaceOrders through yvterm-serv serve (cores %s; clients, yvplat-sim and adapters on %s): %d accounts "
      "of fake adapters%s; one client: GetStatus, 1 order, 10 orders in turn, %d calls each; load: %d threads "
      "x %d single-order calls; memory held 6 s after the load (load %s)\n",
      cores.server.c_str(), cores.clients.c_str(), o.accounts,
      o.risk ? ", risk control on (a position limit on every order)" : "", o.single_calls, o.threads,
      o.calls_per_thread, LoadAverage().c_str());
  std::vector<std::vector<PlaceFigures>> runs(servers.size());
  for (int r = 0; r < o.rounds; ++r) {
    for (size_t k = 0; k < servers.size(); ++k) {
      const size_t v = (k + static_cast<size_t>(r)) % servers.size();  // each round starts with the next server
      std::optional<PlaceFigures> f = PlaceRun(bin, servers[v].second, o, cores);
      if (!f) {
        std::fprintf(stderr, "round %d of %s failed\n", r + 1, servers[v].first.c_str());
        return 1;
      }
      std::printf(
          "  round %d %-10s GetStatus p50 %6.0f us, PlaceOrders 1 p50 %6.0f us (%.2fx), 10 p50 %6.0f us "
          "(%.2fx); load p50 %6.0f us, p99 %6.0f us, %7.0f calls/s; RSS %6.1f MB  (load %s)\n",
          r + 1, servers[v].first.c_str(), f->status_p50, f->place1_p50, f->place1_p50 / f->status_p50, f->place10_p50,
          f->place10_p50 / f->status_p50, f->load_p50, f->load_p99, f->load_calls_per_s, f->rss_mb,
          LoadAverage().c_str());
      runs[v].push_back(*f);
    }
  }
  struct Row {
    const char* name;
    double PlaceFigures::*field;
    const char* format;
  };
  const Row rows[] = {
      {"GetStatus p50 us", &PlaceFigures::status_p50, "%.0f"},
      {"PlaceOrders 1 p50 us", &PlaceFigures::place1_p50, "%.0f"},
      {"PlaceOrders 10 p50 us", &PlaceFigures::place10_p50, "%.0f"},
      {"load p50 us", &PlaceFigures::load_p50, "%.0f"},
      {"load p99 us", &PlaceFigures::load_p99, "%.0f"},
      {"load calls/s", &PlaceFigures::load_calls_per_s, "%.0f"},
      {"RSS after MB", &PlaceFigures::rss_mb, "%.1f"},
  };
  std::printf("  summary, min / median / max over %d rounds (ratio of medians to %s):\n", o.rounds,
              servers[0].first.c_str());
  for (const Row& row : rows) {
    std::vector<double> reference;
    for (const PlaceFigures& f : runs[0]) reference.push_back(f.*row.field);
    for (size_t v = 0; v < servers.size(); ++v) {
      std::vector<double> figures;
      for (const PlaceFigures& f : runs[v]) figures.push_back(f.*row.field);
      std::printf("    %-22s %-10s %-24s ratio %.3f\n", row.name, servers[v].first.c_str(),
                  Spread(figures, row.format).c_str(), Median(figures) / Median(reference));
    }
  }
  for (size_t v = 0; v < servers.size(); ++v) {
    std::vector<double> one, ten;
    for (const PlaceFigures& f : runs[v]) {
      one.push_back(f.place1_p50 / f.status_p50);
      ten.push_back(f.place10_p50 / f.status_p50);
    }
    std::printf("    %-10s PlaceOrders p50 against GetStatus p50 on the same server: 1 order %s, 10 orders %s\n",
                servers[v].first.c_str(), Spread(one, "%.2f").c_str(), Spread(ten, "%.2f").c_str());
  }
  return 0;
}

}  // namespace
}  // namespace yv::bench

int main(int argc, char** argv) {
  CLI::App app(
      "The local channel: command latency over the adapter service, idle cost of logged-in accounts, "
      "PlaceOrders through the running server");
  yv::bench::LatencyOptions latency;
  yv::bench::PlaceOptions place;
  yv::bench::Cores cores;
  int accounts = 100;
  int idle_seconds = 10;
  std::string only;
  int bare_port = 0;
  int cq_port = 0;
  int bdp_probe = 0;
  app.add_option("--paced", latency.paced, "single orders paced at --rate");
  app.add_option("--rate", latency.rate, "orders per second of the paced run");
  app.add_option("--bursts", latency.bursts, "bursts of --burst orders");
  app.add_option("--burst", latency.burst, "orders per burst, queued back to back");
  app.add_option("--accounts", accounts, "accounts logged in for the idle figure");
  app.add_option("--idle-seconds", idle_seconds, "the idle window");
  app.add_option("--serv", place.servers,
                 "NAME=BUILD_DIR: a server build for the place phase (repeatable; the first "
                 "is the reference; default this build)");
  app.add_option("--rounds", place.rounds, "rounds of the place phase (each server once per round)");
  app.add_flag("--risk", place.risk, "the place phase with risk control on: a position limit on every order");
  app.add_option("--calls-per-thread", place.calls_per_thread, "single-order calls per load thread");
  app.add_option("--single-calls", place.single_calls, "calls of each kind of the one-client phase");
  app.add_option("--cores", cores.server, "cores of the server under test and its anchor");
  app.add_option("--client-cores", cores.clients, "cores of the clients, yvplat-sim and the adapters");
  app.add_option("--only", only, "latency, idle, bare or place");
  app.add_option("--bare-server", bare_port, "(internal) serve the plain adapter service on this port");
  app.add_option("--cq-server", cq_port, "(internal) the same on gRPC's completion-queue API, one thread");
  app.add_option("--bdp-probe", bdp_probe, "(internal) the plain server's bandwidth probing, 0 or 1");
  CLI11_PARSE(app, argc, argv);
  if (bare_port > 0) return yv::bench::BareServer(bare_port, bdp_probe != 0);
  if (cq_port > 0) return yv::bench::CqServer(cq_port, bdp_probe != 0);
  setenv("YV_BINARY_DIR", YV_BINARY_DIR, 0);  // where the stand-ins' launchers look for their programs
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also through a pipe
  // This program and what it starts itself (yvplat-sim, the plain server's adapters) run on the client cores.
  (void)yv::bench::PinToCores(cores.clients);
  int rc = 0;
  if (only.empty() || only == "latency") rc |= yv::bench::CommandLatency(YV_BINARY_DIR, latency);
  std::optional<double> idle;
  if (only.empty() || only == "idle") {
    idle = yv::bench::IdleAccounts(YV_BINARY_DIR, accounts, std::chrono::seconds(idle_seconds), cores);
    if (!idle) rc |= 1;
  }
  // The floors under the idle figure, on the same cores, and the idle figure's ratio to each.
  if (only.empty() || only == "bare") {
    struct Floor {
      const char* name;
      bool probe;
      bool cq;
    };
    for (const Floor& f :
         {Floor{"callback server, probing off", false, false}, Floor{"callback server, probing on", true, false},
          Floor{"completion queue, one thread", false, true}}) {
      const std::optional<double> bare =
          yv::bench::BareIdle(YV_BINARY_DIR, accounts, std::chrono::seconds(idle_seconds), f.probe, f.cq, cores);
      if (!bare) {
        rc |= 1;
        continue;
      }
      if (idle) {
        std::printf("  idle: %d accounts logged in %.2f %% of one core against the plain %s %.2f %%: ratio %.2f\n",
                    accounts, *idle, f.name, *bare, *bare > 0 ? *idle / *bare : 0.0);
      }
    }
  }
  if (only.empty() || only == "place") rc |= yv::bench::PlaceCalls(YV_BINARY_DIR, place, cores);
  return rc;
}
