// The whole road of an order on a mode-1 account, measured with every part a separate process:
// yvplat-sim, `yvterm-serv serve`, the adapter (kestrion-se-sim, --adapter) started by the server's local
// channel, ctp-sim-front, and an MQTT subscriber of the owner (mosquitto_sub printing "topic payload" lines into
// a pipe). The server and its adapter run on --cores (6,7 on 8 cores), the rest on --client-cores (0-5).
//  1. one order per PlaceOrders call over gRPC, paced at 1 and at 100 orders per second: p50/p99/max from the
//     call's start to the trade's event (json/.../execrpt, exec type 15) read from the subscriber, beside the
//     floor: the p50 of a trivial call on the same server (TermService/GetStatus, one after each order), and
//     the ratio of the two p50s;
//  2. a burst: 1,000 orders in one PlaceOrders call, all filled: the time until the server holds the 1,000
//     order reports (status 3 in GetIntradayOrders) and the 1,000 trades (GetIntradayExecrpts), and until the
//     subscriber has read the 1,000 trade events;
//  3. the fault run: front drops (KESTRION_FAULT_DROPS, 100 by default) while orders flow (one PlaceOrders call
//     every 20 ms): each drop waits for state 5 and then 3 on the owner's status topic and for three more trade
//     events before the next drop; afterwards the front's
//     login count, the trades (every exec id once), the order references (every adapter order id once, no
//     order refused for a repeated reference) and the position the gateway holds against the front's fills.
// A bench program (not ctest); scripts/bench.sh runs it. The subscriber's pipe adds its own few microseconds.
// Options choose the phases and their sizes (--help); the machine's load average is printed beside the figures.
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>
#include <nlohmann/json.hpp>

#include "bench/bench_util.h"
#include "platform/core/testing/adapter_channel.h"
#include "platform/core/testing/child_process.h"
#include "platform/core/testing/free_port.h"
#include "platform/core/testing/http_client.h"
#include "platform/core/testing/wait_until.h"
#include "sim/ctp/fixture_writer.h"
#include "sim/ctp/front_process.h"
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
using testing::Curl;
using testing::FreePort;
using testing::WaitUntil;

constexpr char kToken[] = "demo-token-1";  // user u1 of the platform's fixture
constexpr char kSymbol[] = "SHFE.rb2705";

constexpr char kBrokerPassword[] = "pw-bench-1";

// The broker: rb2705 at 3180 with any volume at each price; b1 authenticates as every build can.
std::string FrontToml() {
  ctp::FrontFixture front = ctp::RoadFront(4, 9000);
  front.accounts.push_back(ctp::AuthenticatingAccount("b1", kBrokerPassword, 1e8));
  return ctp::FixtureToml(front);
}

void Grpc(grpc::ClientContext& context) {
  context.AddMetadata("authorization", std::string("bearer ") + kToken);
  context.set_deadline(std::chrono::system_clock::now() + 60s);
}

// The trade events read by the subscriber: the time each cl_ord_id's trade arrived.
class Trades {
 public:
  explicit Trades(std::unique_ptr<ChildProcess> sub) : sub_(std::move(sub)) {
    reader_ = std::thread([this] { Read(); });
  }
  ~Trades() {
    stop_ = true;
    sub_->Signal(SIGTERM);
    reader_.join();
  }
  std::optional<Steady::time_point> Arrival(const std::string& cl_ord_id) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = arrivals_.find(cl_ord_id);
    if (it == arrivals_.end()) return std::nullopt;
    return it->second;
  }
  size_t count() {
    std::lock_guard<std::mutex> lock(mu_);
    return arrivals_.size();
  }
  Steady::time_point last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }
  // The account states read from the status topic, in order.
  std::vector<int> states() {
    std::lock_guard<std::mutex> lock(mu_);
    return states_;
  }

 private:
  void Read() {
    while (!stop_) {
      auto line = sub_->ReadLine(200ms);
      if (!line) continue;
      const auto now = Steady::now();
      const size_t at = line->find(' ');
      if (at == std::string::npos) continue;
      const auto j = nlohmann::json::parse(line->substr(at + 1), nullptr, false);
      if (j.is_discarded()) continue;
      if (line->compare(0, at, "json/users/u1/accounts/k1/status") == 0) {
        const auto status = j.value("status", nlohmann::json::object());
        std::lock_guard<std::mutex> lock(mu_);
        states_.push_back(status.value("state", 0));
        continue;
      }
      if (line->compare(0, at, "json/users/u1/accounts/k1/execrpt") != 0 || j.value("execType", 0) != 15) continue;
      std::lock_guard<std::mutex> lock(mu_);
      arrivals_.emplace(j.value("clOrdId", ""), now);
      last_ = now;
    }
  }
  std::unique_ptr<ChildProcess> sub_;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::map<std::string, Steady::time_point> arrivals_;
  Steady::time_point last_{};
  std::vector<int> states_;
};

core::api::Order BuyOne() {
  core::api::Order o;
  o.set_account_id("k1");
  o.set_symbol(kSymbol);
  o.set_side(1);
  o.set_position_effect(1);
  o.set_order_type(1);
  o.set_order_duration(3);
  o.set_price(3200);
  o.set_volume(1);
  return o;
}

// The front's "logins=" count from its stats; -1 when it does not answer.
int64_t FrontLogins(ctp::FrontProcess& front) {
  auto stats = front.Control("stats");
  if (!stats.ok()) return -1;
  const size_t at = stats->find("logins=");
  return at == std::string::npos ? -1 : std::atoll(stats->c_str() + at + 7);
}

template <typename Place>
bool FaultRun(int drops, ctp::FrontProcess& front, Trades& events, Place& place, trade::api::TradeService::Stub* trade) {
  const int64_t logins_before = FrontLogins(front);
  const size_t fills_before = events.count();
  std::atomic<bool> placing{true};
  std::atomic<int> calls{0}, failed_calls{0};
  std::thread placer([&] {
    while (placing) {
      core::api::Orders orders;
      *orders.add_data() = BuyOne();
      std::vector<std::string> ids;
      ++calls;
      if (!place(orders, &ids)) ++failed_calls;
      std::this_thread::sleep_for(20ms);
    }
  });
  int relogins = 0;
  const auto t0 = Steady::now();
  for (int d = 0; d < drops; ++d) {
    const size_t before = events.states().size();
    if (!front.ControlOk("drop b1").ok()) break;
    size_t down = 0;
    const bool dropped = WaitUntil(
        [&] {
          const std::vector<int> states = events.states();
          for (size_t i = before; i < states.size(); ++i) {
            if (states[i] == 5) {
              down = i;
              return true;
            }
          }
          return false;
        },
        60s, 1ms);
    const bool back = dropped && WaitUntil(
                                     [&] {
                                       const std::vector<int> states = events.states();
                                       for (size_t i = down + 1; i < states.size(); ++i) {
                                         if (states[i] == 3) return true;
                                       }
                                       return false;
                                     },
                                     60s, 1ms);
    if (!back) {
      std::fprintf(stderr, "drop %d: no state %s on the status topic within 60 s\n", d + 1, dropped ? "3" : "5");
      break;
    }
    ++relogins;
    // Orders flow again before the next drop: a few more trade events first.
    const size_t fills = events.count();
    if (!WaitUntil([&] { return events.count() >= fills + 3; }, 60s, 1ms)) {
      std::fprintf(stderr, "drop %d: no fill within 60 s of the re-login\n", d + 1);
      break;
    }
  }
  placing = false;
  placer.join();
  const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();

  // What the gateway holds, once the adapter's reports and queries have settled: every filled order's trade,
  // and the position the front's fills make (each order is one lot and fills at once at the front).
  struct Held {
    size_t orders = 0, filled = 0, repeated_refs = 0, refused_repeat = 0, trades = 0, duplicate_trades = 0;
    int64_t traded = 0, position = -1;
  };
  auto held = [&] {
    Held h;
    {
      grpc::ClientContext context;
      Grpc(context);
      trade::api::GetIntradayOrdersReq req;
      req.set_account_id("k1");
      core::api::Orders rsp;
      if (trade->GetIntradayOrders(&context, req, &rsp).ok()) {
        std::set<std::string> ids;
        for (const auto& o : rsp.data()) {
          ++h.orders;
          h.filled += o.status() == 3;
          if (!o.order_id().empty() && !ids.insert(o.order_id()).second) ++h.repeated_refs;
          h.refused_repeat += o.ord_rej_reason_detail().find("报单引用重复") != std::string::npos;
        }
      }
    }
    {
      grpc::ClientContext context;
      Grpc(context);
      trade::api::GetIntradayExecrptsReq req;
      req.set_account_id("k1");
      core::api::ExecRpts rsp;
      if (trade->GetIntradayExecrpts(&context, req, &rsp).ok()) {
        std::set<std::string> ids;
        for (const auto& e : rsp.data()) {
          if (e.exec_type() != 15) continue;
          ++h.trades;
          h.traded += e.volume();
          if (!ids.insert(e.exec_id()).second) ++h.duplicate_trades;
        }
      }
    }
    {
      grpc::ClientContext context;
      Grpc(context);
      trade::api::GetPositionsReq req;
      req.set_account_id("k1");
      core::api::Positions rsp;
      if (trade->GetPositions(&context, req, &rsp).ok()) {
        for (const auto& p : rsp.data()) {
          if (p.symbol() == kSymbol && p.side() == 1) h.position = p.volume();
        }
      }
    }
    return h;
  };
  Held h;
  const bool settled = WaitUntil(
      [&] {
        h = held();
        return h.position == static_cast<int64_t>(h.filled) && h.traded == static_cast<int64_t>(h.filled);
      },
      60s, 100ms);
  const int64_t logins = FrontLogins(front) - logins_before;
  std::printf(
      "  fault run: %d front drops in %.0f s while orders flowed (%d PlaceOrders calls, %d failed, %zu trade events "
      "meanwhile): %d re-logins "
      "(front logins %lld); %zu orders, %zu filled at the front, %zu trades, %zu duplicate trades, %zu order "
      "references used twice, %zu orders refused for a repeated reference; position %lld, front's fills %zu%s\n",
      drops, seconds, calls.load(), failed_calls.load(), events.count() - fills_before, relogins, static_cast<long long>(logins), h.orders, h.filled,
      h.trades, h.duplicate_trades, h.repeated_refs, h.refused_repeat, static_cast<long long>(h.position), h.filled,
      settled ? "" : " (NOT EQUAL after 60 s)");
  return relogins == drops && logins == drops && settled && h.duplicate_trades == 0 && h.repeated_refs == 0 &&
         h.refused_repeat == 0;
}

// The phases to run and their sizes.
struct Phases {
  int slow_orders = 30;    // paced at 1 order/s; 0 skips
  int fast_orders = 1000;  // paced at 100 orders/s; 0 skips
  bool burst = true;
  int drops = 100;  // front drops of the fault run; 0 skips
  std::string adapter = "kestrion-se-sim";
  // The server and its adapter; this program, the front, yvplat-sim, the subscriber (6,7 and 0-5 on 8 cores).
  std::string cores = yv::bench::CoreListText(yv::bench::DefaultCorePlacement().server);
  std::string client_cores = yv::bench::CoreListText(yv::bench::DefaultCorePlacement().clients);
};

int Run(const std::string& bin, const Phases& phases) {
  char tmpl[] = "/tmp/yv-road-bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};
  fs::create_directories(dir / "log");
  const fs::path adapters = testing::WriteAdapterChannel(dir, "kes", phases.adapter);
  fs::create_symlink(fs::path(bin) / "tradegw-direct/tgw-ctp/src" / phases.adapter, adapters / phases.adapter);

  auto front = ctp::FrontProcess::Start(FrontToml());
  if (!front.ok()) {
    std::fprintf(stderr, "front: %s\n", front.status().message().c_str());
    return 1;
  }
  platsim::SimProcess sim;
  if (!sim.Start().ok()) return 1;

  const int rpc = FreePort(), rest = FreePort(), sub = FreePort(), sub_gw = FreePort();
  std::ofstream(dir / "yvserv.toml") << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc
                                     << "\"\nRpcGwPort = \"" << rest << "\"\nSubPort = \"" << sub
                                     << "\"\nSubGwPort = \"" << sub_gw
                                     << "\"\n[Deamon]\nIsDeamon = false\nServAddr = \"" << sim.host()
                                     << "\"\nRpcPort = \"" << sim.port() << "\"\nToken = \"" << kToken
                                     << "\"\n[Database]\nDbSource = \"" << (dir / "data" / "yv3data.lib").string()
                                     << "\"\n[Logger]\nOutputPaths = [\"" << (dir / "log" / "yvserv.log").string()
                                     << "\"]\n[Internal]\nChannelSrc = 2\n";
  testing::ChildOptions options;
  options.merge_stderr = true;
  options.env = {"HOME=" + (dir / "home").string()};
  auto serv = ChildProcess::Start({"taskset", "-c", phases.cores, "env", "--chdir=" + dir.string(),
                                   bin + "/app/cmd/yvterm-serv", "serve", "--config", (dir / "yvserv.toml").string()},
                                  options);
  if (!serv) return 1;
  const std::string rest_url = "http://127.0.0.1:" + std::to_string(rest);
  if (!WaitUntil([&] { return Curl("GET", rest_url + "/v3/term-serv/status", kToken).status == 200; }, 60s, 100ms)) {
    std::fprintf(stderr, "the server did not start\n");
    return 1;
  }
  auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc), grpc::InsecureChannelCredentials());
  auto trade = ::trade::api::TradeService::NewStub(channel);
  auto term = ::term::api::TermService::NewStub(channel);
  {
    auto gateway = ::tradegw::api::TradegwService::NewStub(channel);
    grpc::ClientContext context;
    Grpc(context);
    const core::api::AccountConnection add = testing::FrontConnection(
        "k1", "kes", (*front)->front_address(),
        {{"BrokerID", "9999"}, {"UserID", "b1"}, {"auth_code", "0000000000000000"}, {"app_id", "yvterm_1"}});
    core::api::AccountConnection added;
    if (!gateway->AddAccountConnection(&context, add, &added).ok()) return 1;
  }
  {
    grpc::ClientContext context;
    Grpc(context);
    trade::api::LoginReq req;
    req.set_account_id("k1");
    req.set_password(kBrokerPassword);
    trade::api::LoginRsp rsp;
    if (!trade->Login(&context, req, &rsp).ok() || rsp.status().status().state() != 3) {
      std::fprintf(stderr, "login failed\n");
      return 1;
    }
  }
  auto sub_process = ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub), "-i",
                                          "roadbench", "-u", "u1", "-P", kToken, "-F", "%t %p", "-t",
                                          "json/users/u1/accounts/k1/execrpt", "-t", "json/users/u1/accounts/k1/cash",
                                          "-t", "json/users/u1/accounts/k1/status"});
  if (!sub_process) return 1;
  bool ready = false;
  for (int i = 0; i < 200 && !ready; ++i) {
    Curl("PATCH", rest_url + "/v3/account-connections/k1/cash/cum-inout", kToken, R"({"cum_inout":1})");
    for (auto line = sub_process->ReadLine(300ms); line && !ready; line = sub_process->ReadLine(50ms)) {
      ready = line->rfind("json/users/u1/accounts/k1/cash ", 0) == 0;
    }
  }
  if (!ready) return 1;
  Trades trades(std::move(sub_process));

  auto place = [&](const core::api::Orders& orders, std::vector<std::string>* ids) {
    grpc::ClientContext context;
    Grpc(context);
    core::api::Orders answer;
    const grpc::Status s = trade->PlaceOrders(&context, orders, &answer);
    if (!s.ok()) std::fprintf(stderr, "PlaceOrders: %s\n", s.error_message().c_str());
    for (const auto& o : answer.data()) ids->push_back(o.cl_ord_id());
    return s.ok();
  };

  std::printf(
      "road: PlaceOrders over gRPC -> server -> %s -> ctp-sim-front -> trade event at mosquitto_sub (server and "
      "adapter on cores %s, the rest on %s; load %s)\n",
      phases.adapter.c_str(), phases.cores.c_str(), phases.client_cores.c_str(), LoadAverage().c_str());
  for (const auto& [rate, count] :
       std::vector<std::pair<int, int>>{{1, phases.slow_orders}, {100, phases.fast_orders}}) {
    if (count <= 0) continue;
    const auto period = std::chrono::microseconds(1000000 / rate);
    std::vector<std::pair<std::string, Steady::time_point>> sent;
    std::vector<double> status_us;  // the trivial call after each order
    auto next = Steady::now();
    for (int i = 0; i < count; ++i) {
      std::this_thread::sleep_until(next);
      next += period;
      core::api::Orders orders;
      *orders.add_data() = BuyOne();
      std::vector<std::string> ids;
      const auto t0 = Steady::now();
      if (!place(orders, &ids) || ids.empty()) return 1;
      sent.emplace_back(ids[0], t0);
      grpc::ClientContext context;
      Grpc(context);
      term::api::Status status;
      const auto s0 = Steady::now();
      if (!term->GetStatus(&context, term::api::GetStatusReq(), &status).ok()) return 1;
      status_us.push_back(Micros(Steady::now() - s0));
    }
    WaitUntil([&] { return trades.Arrival(sent.back().first).has_value(); }, 60s, 1ms);
    std::this_thread::sleep_for(1s);
    std::vector<double> us;
    int missing = 0;
    for (const auto& [id, t0] : sent) {
      auto t1 = trades.Arrival(id);
      if (t1) {
        us.push_back(Micros(*t1 - t0));
      } else {
        ++missing;
      }
    }
    std::printf("  %3d orders/s, %4d orders: p50 %8.0f us  p99 %8.0f us  max %8.0f us  missing %d  (load %s)\n", rate,
                count, Pct(us, 0.5), Pct(us, 0.99), Pct(us, 1.0), missing, LoadAverage().c_str());
    const double floor = Pct(status_us, 0.5);
    std::printf("    order to trade event p50 %.0f us against GetStatus p50 %.0f us on the same server: ratio %.1f\n",
                Pct(us, 0.5), floor, floor > 0 ? Pct(us, 0.5) / floor : 0.0);
  }

  if (phases.burst) {
    auto held = [&] {
      size_t filled = 0, fills = 0;
      {
        grpc::ClientContext context;
        Grpc(context);
        trade::api::GetIntradayOrdersReq req;
        req.set_account_id("k1");
        core::api::Orders rsp;
        if (trade->GetIntradayOrders(&context, req, &rsp).ok()) {
          for (const auto& o : rsp.data()) filled += o.status() == 3;
        }
      }
      {
        grpc::ClientContext context;
        Grpc(context);
        trade::api::GetIntradayExecrptsReq req;
        req.set_account_id("k1");
        core::api::ExecRpts rsp;
        if (trade->GetIntradayExecrpts(&context, req, &rsp).ok()) {
          for (const auto& e : rsp.data()) fills += e.exec_type() == 15;
        }
      }
      return std::make_pair(filled, fills);
    };
    // Named copies, not a structured binding: the wait's lambda below captures them.
    const auto before = held();
    const auto filled_before = before.first;
    const auto fills_before = before.second;
    const size_t events_before = trades.count();
    core::api::Orders burst;
    for (int i = 0; i < 1000; ++i) *burst.add_data() = BuyOne();
    std::vector<std::string> ids;
    const auto t0 = Steady::now();
    if (!place(burst, &ids)) return 1;
    const auto placed = Steady::now();
    const bool all = WaitUntil(
        [&] {
          const auto [filled, fills] = held();
          return filled >= filled_before + 1000 && fills >= fills_before + 1000;
        },
        120s, 5ms);
    const auto held_at = Steady::now();
    WaitUntil([&] { return trades.count() >= events_before + 1000; }, 60s, 1ms);
    const auto [filled_after, fills_after] = held();
    std::printf(
        "  burst of 1,000 orders in one call: call %.1f ms; 1,000 order reports and 1,000 trades held after "
        "%.1f ms%s (%zu, %zu); 1,000 trade events read after %.1f ms (%zu)\n",
        Micros(placed - t0) / 1000, Micros(held_at - t0) / 1000, all ? "" : " (NOT ALL)", filled_after - filled_before,
        fills_after - fills_before, Micros(trades.last() - t0) / 1000, trades.count() - events_before);
  }
  if (phases.drops > 0 && !FaultRun(phases.drops, **front, trades, place, trade.get())) return 1;
  serv->Stop(15s);
  sim.Stop();
  return 0;
}

}  // namespace
}  // namespace yv::bench

int main(int argc, char** argv) {
  setenv("YV_BINARY_DIR", YV_BINARY_DIR, 0);  // where the stand-ins' launchers look for their programs
  std::setvbuf(stdout, nullptr, _IOLBF, 0);   // each figure shows as soon as it is measured, also in a file
  yv::bench::Phases phases;
  if (const char* drops = std::getenv("KESTRION_FAULT_DROPS")) phases.drops = std::atoi(drops);
  CLI::App app("The road of an order through server, adapter and front, to its trade event at a subscriber");
  app.add_option("--slow-orders", phases.slow_orders, "orders paced at 1 order/s (0 skips the phase)");
  app.add_option("--fast-orders", phases.fast_orders, "orders paced at 100 orders/s (0 skips the phase)");
  app.add_flag("!--no-burst", phases.burst, "skip the burst of 1,000 orders in one call");
  app.add_option("--drops", phases.drops, "front drops of the fault run (0 skips it; default KESTRION_FAULT_DROPS or 100)");
  app.add_option("--adapter", phases.adapter, "the adapter build the channel starts (kestrion-se-sim, kestrion-se)");
  app.add_option("--cores", phases.cores, "cores of the server and its adapter");
  app.add_option("--client-cores", phases.client_cores, "cores of this program, the front, yvplat-sim, the subscriber");
  CLI11_PARSE(app, argc, argv);
  (void)yv::bench::PinToCores(phases.client_cores);
  return yv::bench::Run(YV_BINARY_DIR, phases);
}
