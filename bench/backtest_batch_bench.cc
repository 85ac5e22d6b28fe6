// One batch backtest through the running terminal server: yvterm-serv serve with its yvplat-sim as separate
// processes, a strategy added over gRPC, then one Batch call of the long run in batch form (50 symbols x 2,500
// weekdays by default: 125,000 orders, bars from the simulator's history service). For each run it prints the
// call's wall time, the server's whole CPU time from the call until it is idle again after the result is
// stored (the publisher's and the result writer's work included), the time from the answer until the result
// is in the database (GetResultCounts counts its row), the time one GetResults then takes to read it back
// whole, and the server's peak resident memory (one batch per server), then again while the answers below are
// read (the peak reset before them).
//
// Then the stored result read back whole (GetResults with the daily points, about 65 MB as JSON for the long
// run) --answers times over gRPC and over REST (GET /v3/backtests/{strategy_id}/results/{backtest_id} on the
// server's own gateway), alternately, one kept-alive connection each: the wall time of each answer and the
// server's CPU until it is idle again, and the ratio REST/gRPC of both per pair as min / median / max (target: at
// most 2).
//
// With --landed DIR (the build folder of another version: its app/cmd/yvterm-serv and sim/platform/yvplat-sim)
// it runs that version and this one alternately, --rounds pairs, and prints each figure as min / median /
// max over the rounds beside the landed version's and the ratio of the medians. The servers and their
// simulators run on --cores (default 6,7 on 8 cores), the client on --client-cores (4,5); the cores and the load
// average are printed.
//
// With --debug-log the servers log in the development profile (debug records included) and each run prints
// the size of its log.
//
//   backtest_batch_bench [--symbols 50] [--days 2500] [--rounds 3] [--answers 3] [--landed DIR] [--cores 6,7]
//                        [--debug-log] [--keep]
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>

#include "backtest.batch.service.grpc.pb.h"
#include "backtest.service.grpc.pb.h"
#include "bench/bench_util.h"
#include "bench/http_load.h"
#include "platform/backtest/serv/bt_scenario.h"
#include "platform/core/testing/child_process.h"
#include "sim/platform/mosquitto_process.h"
#include "sim/platform/sim_process.h"
#include "strategy.service.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
using yv::backtest::testing::LongRun;
using yv::bench::CoreList;
using yv::bench::LoadAverage;
using yv::bench::Spread;
using yv::bench::SpreadOf;

constexpr char kToken[] = "demo-token-1";  // user u1 of yvplat-sim's default fixture

int Fail(const std::string& what) {
  std::fprintf(stderr, "backtest_batch_bench: %s\n", what.c_str());
  return 1;
}

// The peak resident memory of a process (VmHWM), in MB.
double PeakRssMb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// The run's instruments for the simulator, over its default fixture.
std::string FixtureOverlay(const LongRun& run) {
  std::string out = "include = \"@default\"\n";
  for (const LongRun::Symbol& s : run.symbols()) {
    const bool future = s.sec_type == 4;
    out += "\n[[instruments]]\nsymbol = \"" + s.name + "\"\nsec_type = \"" + (future ? "future" : "stock") +
           "\"\nprice_tick = 0.01\ntrade_n = 1\nmultiplier = " + std::to_string(s.multiplier) +
           "\nmargin_ratio = " + std::to_string(s.margin) + "\npre_close = " + std::to_string(s.start_price) +
           "\nadj_factor = 1\nlimit_ratio = 0.10\navg_volume = 100000\n";
  }
  return out;
}

// A port for the server to listen on, free on every interface now, from below the range the kernel hands
// out to sockets bound to port 0 and to outgoing connections: on a busy machine a port picked inside that range
// is often taken by another process before the server binds it. Never one of `taken`.
int ServerPort(std::set<int>& taken) {
  int low = 32768, high = 60999;
  std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> low >> high;
  const int top = std::max(low, 10001) - 1;
  static std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> pick(std::min(10000, top), top);
  for (int i = 0; i < 1000; ++i) {
    const int port = pick(random);
    if (taken.count(port) != 0) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) break;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) {
      taken.insert(port);
      return port;
    }
  }
  const int port = yv::platsim::FreeLoopbackPort();
  taken.insert(port);
  return port;
}

struct Figures {
  double wall = 0;          // the Batch call
  double cpu = 0;           // the server's, from the call until idle after the result is stored
  double stored_after = 0;  // from the answer until GetResultCounts counts its row
  double read_back = 0;     // one GetResults of it after that, whole
  double peak_rss_mb = 0;
  double sim_cpu = 0;  // the simulator's over the same span (the history service's work)
  double nav = 0;
  int orders = 0;
  // The result read back whole, per pair of answers: gRPC's and REST's wall time and server CPU.
  std::vector<double> grpc_wall, grpc_cpu, rest_wall, rest_cpu;
  size_t grpc_bytes = 0, rest_bytes = 0;
  double answers_peak_rss_mb = 0;  // the server's peak resident memory (VmHWM) while the answers were read
  double log_mb = 0;               // the server's log once the result was stored
};

void Authorize(grpc::ClientContext& context, std::chrono::seconds deadline) {
  context.AddMetadata("authorization", std::string("bearer ") + kToken);
  context.set_deadline(std::chrono::system_clock::now() + deadline);
}

std::shared_ptr<grpc::Channel> Channel(int port) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(-1);
  args.SetMaxSendMessageSize(-1);
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
}

struct RunSettings {
  const LongRun* run = nullptr;
  std::vector<int> cores;
  std::vector<int> client_cores;
  fs::path dir;
  int answers = 3;
  bool debug_log = false;
};

// Waits until `pid` is idle: 300 ms with under 10 ms of CPU.
void WaitIdle(pid_t pid) {
  for (double before = yv::bench::CpuSeconds(pid);;) {
    std::this_thread::sleep_for(300ms);
    const double now = yv::bench::CpuSeconds(pid);
    if (now - before < 0.010) return;
    before = now;
  }
}

std::optional<Figures> RunOnce(const std::string& build, const RunSettings& settings, const std::string& label) {
  const fs::path dir = settings.dir / label;
  fs::create_directories(dir / "log");
  std::ofstream(dir / "fixture.toml") << FixtureOverlay(*settings.run);
  yv::platsim::SimProcessOptions sim_options;
  sim_options.binary = build + "/sim/platform/yvplat-sim";
  sim_options.fixture = (dir / "fixture.toml").string();
  yv::platsim::SimProcess sim;
  yv::bench::PinToCores(settings.cores);  // the simulator and the server inherit the cores
  if (grpc::Status s = sim.Start(sim_options); !s.ok()) {
    std::fprintf(stderr, "yvplat-sim: %s\n", s.error_message().c_str());
    return std::nullopt;
  }
  std::set<int> ports;
  const int rpc_port = ServerPort(ports);
  const int rest_port = ServerPort(ports);
  std::ofstream(dir / "yvserv.toml") << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc_port
                                     << "\"\nRpcGwPort = \"" << rest_port << "\"\nSubPort = \"" << ServerPort(ports)
                                     << "\"\nSubGwPort = \"" << ServerPort(ports) << "\"\n[Deamon]\nIsDeamon = false\n"
                                     << "ServAddr = \"" << sim.host() << "\"\nRpcPort = \"" << sim.port()
                                     << "\"\nToken = \"" << kToken << "\"\n[Database]\nDbSource = \""
                                     << (dir / "yv3data.lib").string() << "\"\n[Logger]\nMode = \""
                                     << (settings.debug_log ? "dev" : "prod") << "\"\n"
                                     << "OutputPaths = [\"" << (dir / "log" / "yvserv.log").string() << "\"]\n";
  yv::testing::ChildOptions serv_options;
  serv_options.merge_stderr = true;
  std::string error;
  auto serv = yv::testing::ChildProcess::Start({"env", "--chdir=" + dir.string(), build + "/app/cmd/yvterm-serv",
                                                "serve", "--config", (dir / "yvserv.toml").string()},
                                               serv_options, &error);
  yv::bench::PinToCores(settings.client_cores);
  if (!serv) {
    std::fprintf(stderr, "yvterm-serv: %s\n", error.c_str());
    return std::nullopt;
  }
  // The server's standard output is read all the time, as a terminal or a file would take it.
  std::atomic<bool> reading{true};
  std::thread drain([&] {
    std::ofstream out(dir / "log" / "stdout.log");
    while (reading.load()) {
      if (std::optional<std::string> line = serv->ReadLine(200ms)) out << *line << '\n';
    }
  });
  struct JoinDrain {
    std::atomic<bool>& reading;
    std::thread& drain;
    ~JoinDrain() {
      reading = false;
      if (drain.joinable()) drain.join();
    }
  } join_drain{reading, drain};
  auto channel = Channel(rpc_port);
  auto strategies = strategy::api::StrategyService::NewStub(channel);
  strategy::api::Strategy added;
  bool up = false;
  for (int i = 0; i < 300 && !up; ++i) {
    grpc::ClientContext context;
    Authorize(context, 2s);
    strategy::api::Strategy strategy;
    strategy.set_name("batch bench");
    up = strategies->AddStrategy(&context, strategy, &added).ok();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) {
    std::fprintf(stderr, "yvterm-serv did not answer AddStrategy\n");
    return std::nullopt;
  }
  const ::backtest::api::BacktestReq request = settings.run->BatchRequest(added.strategy_id());
  auto batch = ::backtest::api::BacktestBatchService::NewStub(channel);
  auto results = ::backtest::api::BacktestService::NewStub(channel);
  Figures fig;
  fig.orders = request.orders_size();
  const double cpu0 = yv::bench::CpuSeconds(serv->pid());
  const double sim_cpu0 = yv::bench::CpuSeconds(sim.pid());
  const auto t0 = SteadyClock::now();
  ::backtest::api::BacktestRes res;
  grpc::ClientContext context;
  Authorize(context, 600s);
  const grpc::Status s = batch->Batch(&context, request, &res);
  const auto answered = SteadyClock::now();
  fig.wall = std::chrono::duration<double>(answered - t0).count();
  if (!s.ok()) {
    std::fprintf(stderr, "Batch: %s\n", s.error_message().c_str());
    return std::nullopt;
  }
  fig.nav = res.cash().nav();
  // One GetResults of the whole stored result.
  const auto get_result = [&] {
    grpc::ClientContext rc;
    Authorize(rc, 120s);
    ::backtest::api::GetResultsReq req;
    req.set_strategy_id(added.strategy_id());
    req.set_backtest_id(res.backtest_id());
    std::pair<grpc::Status, ::backtest::api::GetResultsRsp> out;
    out.first = results->GetResults(&rc, req, &out.second);
    return out;
  };
  // Until the result's row is in the database (the strategy has one stored result).
  for (;;) {
    grpc::ClientContext rc;
    Authorize(rc, 60s);
    ::backtest::api::GetResultCountsReq req;
    req.add_strategy_ids(added.strategy_id());
    ::backtest::api::GetResultCountsRsp got;
    if (results->GetResultCounts(&rc, req, &got).ok() && got.data().count(added.strategy_id()) == 1 &&
        got.data().at(added.strategy_id()) == 1) {
      break;
    }
    if (SteadyClock::now() - answered > 300s) {
      std::fprintf(stderr, "the result was not stored within 300 s\n");
      return std::nullopt;
    }
    std::this_thread::sleep_for(20ms);
  }
  fig.stored_after = std::chrono::duration<double>(SteadyClock::now() - answered).count();
  {
    // Read back whole, the answer's figures in it.
    const auto read_from = SteadyClock::now();
    const auto [status, got] = get_result();
    if (!status.ok() || got.data_size() != 1 || got.data(0).cash().nav() != res.cash().nav() ||
        got.data(0).request().orders_size() != res.request().orders_size()) {
      std::fprintf(stderr, "the stored result does not read back as answered\n");
      return std::nullopt;
    }
    fig.read_back = std::chrono::duration<double>(SteadyClock::now() - read_from).count();
  }
  // Until the server is idle (the publisher's and the writer's work done).
  WaitIdle(serv->pid());
  fig.cpu = yv::bench::CpuSeconds(serv->pid()) - cpu0;
  fig.sim_cpu = yv::bench::CpuSeconds(sim.pid()) - sim_cpu0;
  fig.peak_rss_mb = PeakRssMb(serv->pid());
  std::error_code size_error;
  const uintmax_t log_bytes = fs::file_size(dir / "log" / "yvserv.log", size_error);
  fig.log_mb = size_error ? 0 : static_cast<double>(log_bytes) / 1e6;

  // The whole result read back over both faces, alternately. The REST connection is opened at its first
  // request: the server closes a connection that makes no authenticated request within 5 s, and the first
  // gRPC answer with the wait until the server is idle can take longer on a loaded machine.
  std::optional<yv::bench::RawHttpClient> rest;
  const std::string rest_request = "GET /v3/backtests/" + added.strategy_id() + "/results/" + res.backtest_id() +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + kToken + "\r\n\r\n";
  const auto grpc_answer = [&] {
    const auto [status, got] = get_result();
    fig.grpc_bytes = got.ByteSizeLong();
    if (!status.ok() || got.data_size() != 1) {
      std::fprintf(stderr, "gRPC GetResults: %s (%d results)\n", status.error_message().c_str(), got.data_size());
      return false;
    }
    return true;
  };
  const auto rest_answer = [&] {
    if (!rest) rest.emplace(static_cast<uint16_t>(rest_port), "200");
    const bool ok = rest->Get(rest_request);
    fig.rest_bytes = rest->last_body_bytes();
    if (!ok) std::fprintf(stderr, "REST GetResults: no answer of status 200\n");
    return ok;
  };
  const auto measure = [&](const auto& call, std::vector<double>& wall, std::vector<double>& cpu) {
    const double c0 = yv::bench::CpuSeconds(serv->pid());
    const auto start = SteadyClock::now();
    if (!call()) return false;
    wall.push_back(std::chrono::duration<double>(SteadyClock::now() - start).count());
    WaitIdle(serv->pid());
    cpu.push_back(yv::bench::CpuSeconds(serv->pid()) - c0);
    return true;
  };
  // The peak resident size from here on is the answers' (the batch's own peak is above).
  std::ofstream("/proc/" + std::to_string(serv->pid()) + "/clear_refs") << "5";
  for (int i = 0; i < settings.answers; ++i) {
    const bool grpc_first = i % 2 == 0;
    bool ok = true;
    if (grpc_first) ok = measure(grpc_answer, fig.grpc_wall, fig.grpc_cpu);
    ok = ok && measure(rest_answer, fig.rest_wall, fig.rest_cpu);
    if (!grpc_first) ok = ok && measure(grpc_answer, fig.grpc_wall, fig.grpc_cpu);
    if (!ok) {
      std::fprintf(stderr, "reading the result back failed\n");
      return std::nullopt;
    }
    std::printf(
        "answer  %zu B gRPC, %zu B REST: gRPC wall %.3f s CPU %.3f s, REST wall %.3f s CPU %.3f s: "
        "REST/gRPC wall %.2f CPU %.2f\n",
        fig.grpc_bytes, fig.rest_bytes, fig.grpc_wall.back(), fig.grpc_cpu.back(), fig.rest_wall.back(),
        fig.rest_cpu.back(), fig.rest_wall.back() / fig.grpc_wall.back(), fig.rest_cpu.back() / fig.grpc_cpu.back());
    std::fflush(stdout);
  }
  fig.answers_peak_rss_mb = PeakRssMb(serv->pid());
  reading = false;
  drain.join();
  serv->Stop(30s);
  sim.Stop();
  return fig;
}

// Whether the server of a run logged that one of its ports was taken: the ports are picked free before it
// starts, and another process on the machine can take one in between (the server then serves without that
// face, and the run fails for a reason outside the code measured).
bool PortTaken(const fs::path& run_dir) {
  std::ifstream in(run_dir / "log" / "yvserv.log");
  std::string line;
  while (std::getline(in, line)) {
    if (line.find("Address already in use") != std::string::npos) return true;
  }
  return false;
}

// RunOnce, again with fresh ports (at most twice more) when a port it picked was taken.
std::optional<Figures> RunWithFreePorts(const std::string& build, const RunSettings& settings,
                                        const std::string& label) {
  for (int attempt = 0;; ++attempt) {
    const std::string name = attempt == 0 ? label : label + "-again" + std::to_string(attempt);
    std::optional<Figures> f = RunOnce(build, settings, name);
    if (f || attempt == 2 || !PortTaken(settings.dir / name)) return f;
    std::fprintf(stderr, "%s: a port picked for the server was taken meanwhile; again with fresh ports\n",
                 name.c_str());
  }
}

void PrintRun(const char* who, const Figures& f) {
  std::printf(
      "%-7s %d orders: wall %.3f s, server CPU %.3f s, stored %.3f s after the answer (read back whole in "
      "%.3f s), peak RSS %.0f MB, yvplat-sim CPU %.3f s, log %.1f MB, nav %.6f\n",
      who, f.orders, f.wall, f.cpu, f.stored_after, f.read_back, f.peak_rss_mb, f.sim_cpu, f.log_mb, f.nav);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("one batch backtest through yvterm-serv");
  int symbols = 50, days = 2500, rounds = 3, answers = 3;
  std::string landed;
  std::vector<int> cores = yv::bench::DefaultCorePlacement().server,
                   client_cores = yv::bench::DefaultCorePlacement().load;
  bool keep = false, debug_log = false;
  app.add_option("--symbols", symbols)->check(CLI::Range(1, 1000));
  app.add_option("--days", days)->check(CLI::Range(1, 25000));
  app.add_option("--rounds", rounds)->check(CLI::Range(1, 20));
  app.add_option("--answers", answers, "pairs of whole-result answers per server (gRPC and REST)")
      ->check(CLI::Range(0, 20));
  app.add_option("--landed", landed, "build folder of the version to compare with");
  app.add_option("--cores", cores)->delimiter(',');
  app.add_option("--client-cores", client_cores)->delimiter(',');
  app.add_flag("--keep", keep, "keep the runs' folders");
  app.add_flag("--debug-log", debug_log, "the servers log in the development profile, debug records included");
  CLI11_PARSE(app, argc, argv);
  std::string ours = YV_BINARY_DIR;
  if (const char* env = std::getenv("YV_BINARY_DIR")) ours = env;

  char pattern[] = "/tmp/yv-batch-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail("mkdtemp failed");
  const LongRun run(symbols, days);
  const RunSettings settings{&run, cores, client_cores, pattern, answers, debug_log};
  yv::bench::PinToCores(client_cores);
  std::printf(
      "batch backtest through yvterm-serv: %d symbols x %d weekdays; servers on cores %s, client on %s; "
      "load average %s\n",
      symbols, days, CoreList(cores).c_str(), CoreList(client_cores).c_str(), LoadAverage().c_str());
  std::vector<Figures> mine, theirs;
  for (int r = 0; r < rounds; ++r) {
    if (!landed.empty()) {
      std::optional<Figures> f = RunWithFreePorts(landed, settings, "landed" + std::to_string(r));
      if (!f) return Fail("the landed version's run failed");
      PrintRun("landed", *f);
      theirs.push_back(*f);
    }
    std::optional<Figures> f = RunWithFreePorts(ours, settings, "ours" + std::to_string(r));
    if (!f) return Fail("this version's run failed");
    PrintRun("this", *f);
    mine.push_back(*f);
  }
  const auto column = [](const std::vector<Figures>& runs, double Figures::*field) {
    std::vector<double> v;
    for (const Figures& f : runs) v.push_back(f.*field);
    return SpreadOf(v);
  };
  std::printf("\nover %d rounds (min / median / max), load average %s:\n", rounds, LoadAverage().c_str());
  const struct {
    const char* name;
    double Figures::*field;
    const char* unit;
  } rows[] = {{"wall time", &Figures::wall, "s"},
              {"server CPU", &Figures::cpu, "s"},
              {"stored after", &Figures::stored_after, "s"},
              {"read back", &Figures::read_back, "s"},
              {"peak RSS", &Figures::peak_rss_mb, "MB"},
              {"answers peak", &Figures::answers_peak_rss_mb, "MB"}};
  for (const auto& row : rows) {
    const Spread m = column(mine, row.field);
    std::printf("  %-13s this %.3f / %.3f / %.3f %s", row.name, m.min, m.median, m.max, row.unit);
    if (!theirs.empty()) {
      const Spread t = column(theirs, row.field);
      // Each round's two runs ran one after the other: the ratio per round, then its spread.
      std::vector<double> paired;
      for (size_t r = 0; r < mine.size() && r < theirs.size(); ++r)
        paired.push_back(mine[r].*row.field / theirs[r].*row.field);
      const Spread p = SpreadOf(paired);
      std::printf("   landed %.3f / %.3f / %.3f %s   ratio of medians %.3f, paired %.3f / %.3f / %.3f", t.min, t.median,
                  t.max, row.unit, m.median / t.median, p.min, p.median, p.max);
    }
    std::printf("\n");
  }
  const auto ratios = [](const std::vector<Figures>& runs, std::vector<double> Figures::*top,
                         std::vector<double> Figures::*bottom) {
    std::vector<double> v;
    for (const Figures& f : runs) {
      for (size_t i = 0; i < std::min((f.*top).size(), (f.*bottom).size()); ++i)
        v.push_back((f.*top)[i] / (f.*bottom)[i]);
    }
    return v;
  };
  for (const auto& [who, runs] : {std::pair<const char*, const std::vector<Figures>*>{"this", &mine},
                                  std::pair<const char*, const std::vector<Figures>*>{"landed", &theirs}}) {
    const std::vector<double> wall = ratios(*runs, &Figures::rest_wall, &Figures::grpc_wall);
    const std::vector<double> cpu = ratios(*runs, &Figures::rest_cpu, &Figures::grpc_cpu);
    if (wall.empty()) continue;
    const Spread w = SpreadOf(wall), c = SpreadOf(cpu);
    std::printf(
        "  %-6s whole result (%zu B of JSON) REST/gRPC over %zu pairs: wall %.2f / %.2f / %.2f, server CPU "
        "%.2f / %.2f / %.2f (target <= 2: %s)\n",
        who, runs->front().rest_bytes, wall.size(), w.min, w.median, w.max, c.min, c.median, c.max,
        w.median <= 2.0 && c.median <= 2.0 ? "met" : "NOT met");
  }
  if (!keep) {
    std::error_code ec;
    fs::remove_all(settings.dir, ec);
  } else {
    std::printf("runs kept in %s\n", settings.dir.c_str());
  }
  return 0;
}
