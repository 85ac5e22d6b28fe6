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
//     API with every call answered on one thread.
// A bench program (not ctest); scripts/bench.sh acl runs all three.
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
#include "platform/tradegw/serv/adapter_service.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/local_channel.h"
#include "sim/platform/serving_harness.h"
#include "sim/platform/sim_process.h"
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
  if (!WaitUntil([&] { return stream.open(); }, 10s) || !place() || !WaitUntil([&] { return stream.received() == 1; }, 10s)) {
    std::fprintf(stderr, "the command stream did not open\n");
    return 1;
  }

  auto figures = [&](const char* what, size_t from, size_t to) {
    if (!WaitUntil([&] { return stream.received() >= to; }, 30s)) {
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
      WaitUntil([&] { return stream.received() >= burst_from + static_cast<size_t>(options.burst); }, 10s);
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

// The server's CPU over `window` as a share of one core, with the threads that took most of it.
void IdleCpu(const char* what, pid_t pid, std::chrono::seconds window) {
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
  std::printf("  %-40s %.2f %% of one core over %.1f s (%lld ticks of %.0f/s), %zu threads\n", what,
              100.0 * static_cast<double>(after - before) / tick / seconds, seconds, after - before, tick,
              after_threads.size());
  std::string busiest;
  for (size_t i = 0; i < top.size() && i < 6; ++i) {
    busiest += (i ? ", " : "") + top[i].second + " " + std::to_string(top[i].first);
  }
  if (!busiest.empty()) std::printf("    ticks by thread name: %s\n", busiest.c_str());
}

void Grpc(grpc::ClientContext& context) {
  context.AddMetadata("authorization", std::string("bearer ") + kToken);
  context.set_deadline(std::chrono::system_clock::now() + 60s);
}

int IdleAccounts(const std::string& bin, int count, std::chrono::seconds window) {
  TempDir dir;
  if (dir.path.empty()) return 1;
  for (const char* sub : {"log", "home", "adapters", "channels"}) fs::create_directories(dir.path / sub);
  fs::create_symlink(fs::path(bin) / "tests" / "fake_adapter", dir.path / "adapters" / "fake_adapter");
  platsim::SimProcess sim;
  if (!sim.Start().ok()) return 1;

  const int rpc = FreePort(), rest = FreePort(), sub = FreePort(), sub_gw = FreePort();
  std::ofstream(dir.path / "yvserv.toml") << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc
                                          << "\"\nRpcGwPort = \"" << rest << "\"\nSubPort = \"" << sub
                                          << "\"\nSubGwPort = \"" << sub_gw
                                          << "\"\n[Deamon]\nIsDeamon = false\nServAddr = \"" << sim.host()
                                          << "\"\nRpcPort = \"" << sim.port() << "\"\nToken = \"" << kToken
                                          << "\"\n[Database]\nDbSource = \""
                                          << (dir.path / "data" / "yv3data.lib").string() << "\"\n[Logger]\nOutputPaths = [\""
                                          << (dir.path / "log" / "yvserv.log").string()
                                          << "\"]\n[Internal]\nChannelSrc = 2\n";
  std::ofstream(dir.path / "channels" / "local.toml")
      << "ChannelId = \"local\"\nMode = 1\nConnType = 2\n[ConnProperties.acl_cmd]\nKey = \"acl_cmd\"\nVal = "
         "\"fake_adapter\"\n[ConnProperties.acl_dir]\nKey = \"acl_dir\"\nVal = \""
      << (dir.path / "adapters").string() << "\"\n";
  testing::ChildOptions options;
  options.merge_stderr = true;
  // The adapters report every second, the period the server hands them.
  options.env = {"HOME=" + (dir.path / "home").string(), "FAKE_ADAPTER_STATUS_MS=1000"};
  auto serv = ChildProcess::Start({"env", "--chdir=" + dir.path.string(), bin + "/app/cmd/yvterm-serv", "serve",
                                   "--config", (dir.path / "yvserv.toml").string()},
                                  options);
  if (!serv) return 1;
  const std::string rest_url = "http://127.0.0.1:" + std::to_string(rest);
  if (!WaitUntil([&] { return testing::Curl("GET", rest_url + "/v3/term-serv/status", kToken).status == 200; }, 60s,
                 100ms)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc), grpc::InsecureChannelCredentials());
  auto trade = ::trade::api::TradeService::NewStub(channel);
  auto gateway = ::tradegw::api::TradegwService::NewStub(channel);
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    char id[16];
    std::snprintf(id, sizeof id, "f%03d", i);
    ids.emplace_back(id);
    grpc::ClientContext context;
    Grpc(context);
    core::api::AccountConnection add;
    add.mutable_account()->set_account_id(id);
    add.set_channel_id("local");
    core::api::AccountConnection added;
    if (grpc::Status s = gateway->AddAccountConnection(&context, add, &added); !s.ok()) {
      std::fprintf(stderr, "AddAccountConnection: %s\n", s.error_message().c_str());
      return 1;
    }
  }
  std::printf("idle cost: yvterm-serv serve (pid %d), %d mode-1 accounts, each with its adapter process and watchdog\n",
              static_cast<int>(serv->pid()), count);
  std::this_thread::sleep_for(2s);
  IdleCpu("no account logged in:", serv->pid(), window);

  // The logins, ten at a time.
  std::atomic<int> logged_in{0};
  std::atomic<size_t> next{0};
  const auto login_start = Steady::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < 10; ++w) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < ids.size(); i = next++) {
        grpc::ClientContext context;
        Grpc(context);
        trade::api::LoginReq req;
        req.set_account_id(ids[i]);
        req.set_password("ok");
        trade::api::LoginRsp rsp;
        if (trade->Login(&context, req, &rsp).ok() && rsp.status().status().state() == 3) ++logged_in;
      }
    });
  }
  for (auto& w : workers) w.join();
  std::printf("  logins: %d of %d in state 3 after %.1f s; %zu adapter processes\n", logged_in.load(), count,
              std::chrono::duration<double>(Steady::now() - login_start).count(), ChildrenOf(serv->pid()).size());
  std::this_thread::sleep_for(3s);  // the logins' follow-up work settles
  char what[64];
  std::snprintf(what, sizeof what, "%d accounts logged in, idle:", count);
  IdleCpu(what, serv->pid(), window);
  {
    long long ticks = 0;
    const auto children = ChildrenOf(serv->pid());
    for (pid_t c : children) ticks += std::max(0LL, CpuTicks("/proc/" + std::to_string(c) + "/stat"));
    std::printf("    (the %zu adapters took %lld ticks since their start, together)\n", children.size(), ticks);
  }
  int still = 0;
  for (const std::string& id : ids) {
    grpc::ClientContext context;
    Grpc(context);
    trade::api::GetAccountStatusReq req;
    req.set_account_id(id);
    core::api::AccountStatus rsp;
    if (trade->GetAccountStatus(&context, req, &rsp).ok() && rsp.status().state() == 3) ++still;
  }
  std::printf("  after the idle window: %d of %d accounts still in state 3\n", still, count);
  for (const std::string& id : ids) {
    grpc::ClientContext context;
    Grpc(context);
    trade::api::LogoutReq req;
    req.set_account_id(id);
    trade::api::LogoutRsp rsp;
    (void)trade->Logout(&context, req, &rsp);
  }
  WaitUntil([&] { return ChildrenOf(serv->pid()).empty(); }, 10s, 50ms);
  serv->Stop(15s);
  sim.Stop();
  return still == count && logged_in == count ? 0 : 1;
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

int BareIdle(const std::string& bin, int count, std::chrono::seconds window, bool bdp_probe, bool cq) {
  TempDir dir;
  if (dir.path.empty()) return 1;
  const int port = FreePort();
  auto server = ChildProcess::Start({fs::read_symlink("/proc/self/exe").string(), cq ? "--cq-server" : "--bare-server",
                                     std::to_string(port), "--bdp-probe", bdp_probe ? "1" : "0"});
  if (!server || server->ReadLine(30s).value_or("") != "serving") {
    std::fprintf(stderr, "the plain server did not start\n");
    return 1;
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
    if (!adapters.back()) return 1;
  }
  std::printf("plain gRPC %s (pid %d, bandwidth probing %s), %d fake adapters reporting every 1 s\n",
              cq ? "completion-queue server, one thread" : "callback server", static_cast<int>(server->pid()),
              bdp_probe ? "on" : "off", count);
  std::this_thread::sleep_for(5s);  // every adapter connected and reporting
  char what[64];
  std::snprintf(what, sizeof what, "%d adapters reporting:", count);
  IdleCpu(what, server->pid(), window);
  for (auto& a : adapters) a->Stop(5s);
  server->CloseInput();
  server->Stop(10s);
  return 0;
}

}  // namespace
}  // namespace yv::bench

int main(int argc, char** argv) {
  CLI::App app("The local channel: command latency over the adapter service, idle cost of logged-in accounts");
  yv::bench::LatencyOptions latency;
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
  app.add_option("--only", only, "latency, idle or bare");
  app.add_option("--bare-server", bare_port, "(internal) serve the plain adapter service on this port");
  app.add_option("--cq-server", cq_port, "(internal) the same on gRPC's completion-queue API, one thread");
  app.add_option("--bdp-probe", bdp_probe, "(internal) the plain server's bandwidth probing, 0 or 1");
  CLI11_PARSE(app, argc, argv);
  if (bare_port > 0) return yv::bench::BareServer(bare_port, bdp_probe != 0);
  if (cq_port > 0) return yv::bench::CqServer(cq_port, bdp_probe != 0);
  setenv("YV_BINARY_DIR", YV_BINARY_DIR, 0);  // where the stand-ins' launchers look for their programs
  signal(SIGPIPE, SIG_IGN);
  setvbuf(stdout, nullptr, _IOLBF, 0);  // figures show as they come, also through a pipe
  int rc = 0;
  if (only.empty() || only == "latency") rc |= yv::bench::CommandLatency(YV_BINARY_DIR, latency);
  if (only.empty() || only == "idle") rc |= yv::bench::IdleAccounts(YV_BINARY_DIR, accounts, std::chrono::seconds(idle_seconds));
  // The floors under the idle figure, printed beside it.
  if (only.empty() || only == "bare") {
    for (bool probe : {false, true}) {
      rc |= yv::bench::BareIdle(YV_BINARY_DIR, accounts, std::chrono::seconds(idle_seconds), probe, false);
    }
    rc |= yv::bench::BareIdle(YV_BINARY_DIR, accounts, std::chrono::seconds(idle_seconds), false, true);
  }
  return rc;
}
