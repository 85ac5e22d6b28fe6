// The terminal server's two faces under load: yvterm-serv serve (with yvplat-sim as its platform) as separate
// processes, the server pinned to --cores (default 6,7 on 8 cores), the load (h2load, or this program's own client
// threads) and yvplat-sim on --load-cores (default 4,5). Sections (--sections, all by default):
//  - "door":  TermService/GetStatus (answered on the gRPC thread) at --door-connections (16) h2load connections
//             against a bare gRPC C++ server (this program with --bare-server, the generated callback service
//             answering the same record) pinned to the same cores: requests per second door/bare and the p50
//             each; target at least 0.9 of the bare server's requests per second.
//  - "pool":  TermService/GetSettings (the worker pool and the settings table) against GetStatus, one h2load
//             connection each: the p50 added; target at most 10 us. Beside it the floor that the hand-off sets on
//             the server's cores: the p50 wake of a sleeping thread, on the other core and on the same one.
//  - "rest":  REST against direct gRPC, one connection per client on both sides (a kept-alive HTTP connection,
//             a gRPC connection of its own), at --clients (1,16):
//               "status":   GET /v3/term-serv/status      against TermService/GetStatus;
//               "settings": GET /v3/term-serv/settings?all=true against TermService/GetSettings.
//             Target: REST p50 at most 1.5 times gRPC's.
// Each round runs the sides back to back (the side that goes first rotates); every run is printed, then the
// ratios as min / median / max over the rounds beside their targets, with the cores and the load average. With
// --landed DIR (the build folder of another version: its app/cmd/yvterm-serv) that version's server runs beside
// this one on the same cores and every figure is measured for both in each round, with this/landed ratios.
//
//   serv_rest_bench [--seconds 2] [--rounds 3] [--clients 1,16] [--sections door,pool,rest] [--load h2load]
//                   [--cores 6,7] [--load-cores 4,5] [--landed DIR] [--keep]
//
// Needs the built yvterm-serv and yvplat-sim (YV_BINARY_DIR or the build folder of this bench), and h2load
// (nghttp2-client) for --load h2load and the door and pool sections. Exit status 0 when every run could be made
// (met or not), 1 otherwise.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>

#include "bench/bench_util.h"
#include "bench/http_load.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/testing/child_process.h"
#include "sim/platform/mosquitto_process.h"
#include "sim/platform/sim_process.h"
#include "term.service.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken[] = "demo-token-1";  // user u1 of yvplat-sim's default fixture
constexpr double kRestTarget = 1.5;        // REST p50 at most this times gRPC's
constexpr double kDoorTarget = 0.9;        // the door's requests per second at least this of the bare server's
constexpr double kPoolTarget = 10.0;       // a pooled method's p50 at most this many microseconds over an inline one

int Fail(const std::string& what) {
  std::fprintf(stderr, "serv_rest_bench: %s\n", what.c_str());
  return 1;
}

std::shared_ptr<term::api::TermService::Stub> NewStub(int port) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);  // a connection of its own
  return term::api::TermService::NewStub(
      grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args));
}

void Authorize(grpc::ClientContext& context) {
  context.AddMetadata("authorization", std::string("bearer ") + kToken);
  context.set_deadline(std::chrono::system_clock::now() + 10s);
}

void Print(const char* method, const char* face, int clients, const yv::bench::LoadResult& r) {
  std::printf("%-8s %-4s %3d clients  p50 %8.1f us  p99 %8.1f us  %9.0f req/s  (%zu calls, %zu errors)\n", method,
              face, clients, r.p50_us, r.p99_us, r.rps, r.calls, r.errors);
  std::fflush(stdout);
}

// The bare server: gRPC's generated callback service answering GetStatus with a fixed record on gRPC's own
// thread, with the terminal server's gRPC settings. Prints "port N" and serves until its input ends.
class BareTermService final : public term::api::TermService::CallbackService {
 public:
  explicit BareTermService(term::api::Status answer) : answer_(std::move(answer)) {}
  grpc::ServerUnaryReactor* GetStatus(grpc::CallbackServerContext* ctx, const term::api::GetStatusReq*,
                                      term::api::Status* out) override {
    *out = answer_;
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }

 private:
  const term::api::Status answer_;
};

int ServeBare(const std::string& answer_file) {
  std::ifstream in(answer_file, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  term::api::Status answer;
  if (!answer.ParseFromString(bytes)) return Fail("the bare server's answer does not decode");
  BareTermService service(answer);
  grpc::ServerBuilder builder;
  yv::rpc::RpcServer::ApplySettings(yv::rpc::RpcServerSettings{}, builder);
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port == 0) return Fail("the bare server did not start");
  std::printf("port %d\n", port);
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  server->Shutdown(std::chrono::system_clock::now() + 1s);
  return 0;
}

// A gRPC request body as h2load sends it: the 5-byte message prefix, then the record.
void WriteGrpcBody(const fs::path& path, const google::protobuf::Message& request) {
  const std::string record = request.SerializeAsString();
  std::string framed(5, '\0');
  const uint32_t n = static_cast<uint32_t>(record.size());
  framed[1] = static_cast<char>(n >> 24);
  framed[2] = static_cast<char>(n >> 16);
  framed[3] = static_cast<char>(n >> 8);
  framed[4] = static_cast<char>(n);
  std::ofstream(path, std::ios::binary) << framed << record;
}

struct Method {
  const char* name;
  std::string rest_path;     // the REST route with its query
  std::string rest_request;  // the REST request text, for the own client
  std::string grpc_path;     // "/term.api.TermService/GetStatus"
  fs::path grpc_body;        // the framed request, for h2load
  std::function<bool(term::api::TermService::Stub&)> grpc_call;
};

struct Setup {
  std::vector<int> load_cores;
  double seconds = 2;
  fs::path dir;
  std::vector<std::string> grpc_headers;
  std::vector<std::string> rest_headers;
};

// One h2load run against `m` at `port`: over gRPC (HTTP/2 with its framed request), or over REST (HTTP/1.1).
yv::bench::LoadResult H2load(const Setup& setup, int port, const Method& m, int connections, bool rest) {
  yv::bench::H2loadRun run;
  run.url = "http://127.0.0.1:" + std::to_string(port) + (rest ? m.rest_path : m.grpc_path);
  run.headers = rest ? setup.rest_headers : setup.grpc_headers;
  if (!rest) run.data_file = m.grpc_body.string();
  run.h1 = rest;
  run.connections = connections;
  run.threads = static_cast<int>(setup.load_cores.size());
  run.seconds = setup.seconds;
  run.cores = setup.load_cores;
  run.log_file = (setup.dir / "h2load.log").string();
  std::string error;
  yv::bench::LoadResult r = yv::bench::RunH2load(run, &error);
  if (r.calls == 0) std::fprintf(stderr, "%s\n", error.c_str());
  return r;
}
yv::bench::LoadResult H2loadGrpc(const Setup& setup, int port, const Method& m, int connections) {
  return H2load(setup, port, m, connections, false);
}
yv::bench::LoadResult H2loadRest(const Setup& setup, int port, const Method& m, int connections) {
  return H2load(setup, port, m, connections, true);
}

// The pool's floor on this machine: a thread asleep on a condition variable, woken by one on `from` after that
// one slept about as long as a call's round trip (so that, as between one connection's calls, the sleeper's
// core has gone idle), until the sleeper runs on `to`; the p50 of 5,000 wakes in microseconds. A pooled call
// makes such a wake (the door's thread hands the call to a pool thread) where an inline one makes none.
double WakeP50Us(int from, int to) {
  std::mutex mu;
  std::condition_variable cv;
  bool go = false, stop = false;
  std::atomic<int64_t> woken{0};
  std::chrono::steady_clock::time_point woke_at;
  const auto pin = [](int core) { return yv::bench::PinToCores(std::to_string(core)); };  // the calling thread
  std::thread sleeper([&] {
    pin(to);
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return go || stop; });
      if (stop) return;
      go = false;
      woke_at = std::chrono::steady_clock::now();
      woken.fetch_add(1, std::memory_order_release);
    }
  });
  std::vector<double> us;
  std::thread waker([&] {
    if (!pin(from)) return;
    for (int i = 0; i < 5000; ++i) {
      std::this_thread::sleep_for(100us);
      const int64_t before = woken.load(std::memory_order_acquire);
      const auto start = std::chrono::steady_clock::now();
      {
        std::lock_guard<std::mutex> lock(mu);
        go = true;
      }
      cv.notify_one();
      while (woken.load(std::memory_order_acquire) == before) std::this_thread::yield();
      std::lock_guard<std::mutex> lock(mu);
      us.push_back(yv::bench::Micros(woke_at - start));
    }
  });
  waker.join();
  {
    std::lock_guard<std::mutex> lock(mu);
    stop = true;
  }
  cv.notify_one();
  sleeper.join();
  return yv::bench::Pct(us, 0.5);
}

// Runs the `runs` back to back `rounds` times, the one that goes first rotating; the results by round, in the
// order of `runs`.
std::vector<std::vector<yv::bench::LoadResult>> Rotated(
    int rounds, const std::vector<std::function<yv::bench::LoadResult()>>& runs) {
  std::vector<std::vector<yv::bench::LoadResult>> out;
  for (int round = 0; round < rounds; ++round) {
    std::vector<yv::bench::LoadResult> results(runs.size());
    for (size_t k = 0; k < runs.size(); ++k) {
      const size_t i = (k + static_cast<size_t>(round)) % runs.size();
      results[i] = runs[i]();
    }
    out.push_back(std::move(results));
  }
  return out;
}

// One yvterm-serv serve of a build, pinned, with its output drained to a log.
class Serv {
 public:
  Serv(std::string label, const std::string& binary_dir, const fs::path& dir, const yv::platsim::SimProcess& sim,
       const std::string& cores)
      : label_(std::move(label)), dir_(dir / label_) {
    fs::create_directories(dir_ / "log");
    rpc_port_ = yv::platsim::FreeLoopbackPort();
    rest_port_ = yv::platsim::FreeLoopbackPort();
    std::ofstream(dir_ / "yvserv.toml") << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc_port_
                                        << "\"\nRpcGwPort = \"" << rest_port_ << "\"\nSubPort = \""
                                        << yv::platsim::FreeLoopbackPort() << "\"\nSubGwPort = \""
                                        << yv::platsim::FreeLoopbackPort() << "\"\n[Deamon]\nIsDeamon = false\n"
                                        << "ServAddr = \"" << sim.host() << "\"\nRpcPort = \"" << sim.port()
                                        << "\"\nToken = \"" << kToken << "\"\n[Database]\nDbSource = \""
                                        << (dir_ / "yv3data.lib").string() << "\"\n[Logger]\nMode = \"prod\"\n"
                                        << "OutputPaths = [\"" << (dir_ / "log" / "yvserv.log").string() << "\"]\n";
    yv::testing::ChildOptions options;
    options.merge_stderr = true;
    child_ = yv::testing::ChildProcess::Start(
        {"taskset", "-c", cores, "env", "--chdir=" + dir_.string(), binary_dir + "/app/cmd/yvterm-serv", "serve",
         "--config", (dir_ / "yvserv.toml").string()},
        options, &error_);
    if (!child_) return;
    // The server's standard output (its REST access log among it) is read all the time, as a terminal or a
    // file would take it; a full pipe would stall the server.
    drain_ = std::thread([this] {
      std::ofstream out(dir_ / "log" / "stdout.log");
      while (reading_.load()) {
        if (std::optional<std::string> line = child_->ReadLine(200ms)) out << *line << '\n';
      }
    });
  }
  ~Serv() {
    reading_ = false;
    if (drain_.joinable()) drain_.join();
    if (child_) child_->Stop(15s);
  }

  // Until the server answers over gRPC (a few settings stored for the settings query); the reason otherwise.
  std::optional<std::string> WaitUp() {
    if (!child_) return "yvterm-serv: " + error_;
    auto stub = NewStub(rpc_port_);
    for (int i = 0; i < 600; ++i) {
      grpc::ClientContext context;
      Authorize(context);
      context.set_deadline(std::chrono::system_clock::now() + 1s);
      term::api::Settings settings;
      for (int k = 0; k < 8; ++k) {
        (*settings.mutable_data())["bench.key" + std::to_string(k)] = "value " + std::to_string(k);
      }
      google::protobuf::Empty empty;
      if (stub->SetSettings(&context, settings, &empty).ok()) return std::nullopt;
      std::this_thread::sleep_for(100ms);
    }
    return label_ + " yvterm-serv did not answer SetSettings";
  }

  const std::string& label() const { return label_; }
  int rpc_port() const { return rpc_port_; }
  int rest_port() const { return rest_port_; }
  pid_t pid() const { return child_ ? child_->pid() : -1; }

 private:
  std::string label_;
  fs::path dir_;
  int rpc_port_ = 0;
  int rest_port_ = 0;
  std::string error_;
  std::unique_ptr<yv::testing::ChildProcess> child_;
  std::atomic<bool> reading_{true};
  std::thread drain_;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("the terminal server's RPC door and REST gateway under load");
  double seconds = 2.0;
  int rounds = 3;
  std::vector<int> client_counts = {1, 16};
  std::vector<int> cores = yv::bench::DefaultCorePlacement().server;
  std::vector<int> load_cores = yv::bench::DefaultCorePlacement().load;
  std::vector<std::string> sections = {"door", "pool", "rest"};
  std::string load = "h2load";
  std::string landed;
  int door_connections = 16;
  bool keep = false;
  std::string bare_answer;
  app.add_option("--seconds", seconds, "seconds per run")->check(CLI::Range(0.1, 600.0));
  app.add_option("--rounds", rounds, "rounds of every run")->check(CLI::Range(1, 100));
  app.add_option("--clients", client_counts, "client counts of the rest section")->delimiter(',');
  app.add_option("--cores", cores, "cores of yvterm-serv and the bare server")->delimiter(',');
  app.add_option("--load-cores", load_cores, "cores of the load and yvplat-sim")->delimiter(',');
  app.add_option("--sections", sections, "door, pool, rest")->delimiter(',');
  app.add_option("--load", load, "h2load, or threads (this program's own clients) for the rest section")
      ->check(CLI::IsMember({"h2load", "threads"}));
  app.add_option("--landed", landed, "build folder of another version, measured beside this one in every round");
  app.add_option("--door-connections", door_connections, "connections of the door section")->check(CLI::Range(1, 1000));
  app.add_flag("--keep", keep, "keep the run's folder (logs) and print its path");
  app.add_option("--bare-server", bare_answer, "serve as the bare gRPC server, answering the record in this file");
  CLI11_PARSE(app, argc, argv);
  if (!bare_answer.empty()) return ServeBare(bare_answer);
  auto wants = [&sections](const char* name) {
    return std::find(sections.begin(), sections.end(), name) != sections.end();
  };
  const bool need_h2load = wants("door") || wants("pool") || (wants("rest") && load == "h2load");
  if (need_h2load && !yv::bench::HaveH2load()) return Fail("h2load is not installed (Debian: nghttp2-client)");

  std::string binary_dir = YV_BINARY_DIR;
  if (const char* env = std::getenv("YV_BINARY_DIR")) binary_dir = env;
  ::setenv("YV_BINARY_DIR", binary_dir.c_str(), 1);

  char pattern[] = "/tmp/yv-serv-rest-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) return Fail("mkdtemp failed");
  const fs::path dir = pattern;
  struct Cleanup {
    fs::path dir;
    bool keep;
    ~Cleanup() {
      std::error_code ec;
      if (keep) {
        std::fprintf(stderr, "serv_rest_bench: the run's folder is %s\n", dir.c_str());
      } else {
        fs::remove_all(dir, ec);
      }
    }
  } cleanup{dir, keep};

  // This program, yvplat-sim and h2load run on the load cores; the servers on theirs.
  if (!yv::bench::PinToCores(load_cores)) {
    return Fail("cannot pin to the load cores " + yv::bench::CoreList(load_cores));
  }
  yv::platsim::SimProcess sim;
  if (grpc::Status s = sim.Start(); !s.ok()) return Fail("yvplat-sim: " + s.error_message());
  const std::string server_cores = yv::bench::CoreList(cores);
  // One server after the other: the second picks its free ports once the first holds its own.
  std::vector<std::unique_ptr<Serv>> servs;
  servs.push_back(std::make_unique<Serv>("this", binary_dir, dir, sim, server_cores));
  if (std::optional<std::string> failed = servs.back()->WaitUp()) return Fail(*failed);
  if (!landed.empty()) {
    servs.push_back(std::make_unique<Serv>("landed", landed, dir, sim, server_cores));
    if (std::optional<std::string> failed = servs.back()->WaitUp()) return Fail(*failed);
  }
  term::api::Status status_answer;
  {
    grpc::ClientContext context;
    Authorize(context);
    if (!NewStub(servs[0]->rpc_port())->GetStatus(&context, term::api::GetStatusReq(), &status_answer).ok()) {
      return Fail("yvterm-serv did not answer GetStatus");
    }
  }
  term::api::GetSettingsReq all_settings;
  all_settings.set_all(true);
  WriteGrpcBody(dir / "status.req", term::api::GetStatusReq());
  WriteGrpcBody(dir / "settings.req", all_settings);
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n\r\n";
  std::vector<Method> methods = {
      {"status", "/v3/term-serv/status", "GET /v3/term-serv/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth,
       "/term.api.TermService/GetStatus", dir / "status.req",
       [](term::api::TermService::Stub& s) {
         grpc::ClientContext context;
         Authorize(context);
         term::api::Status out;
         return s.GetStatus(&context, term::api::GetStatusReq(), &out).ok();
       }},
      {"settings", "/v3/term-serv/settings?all=true",
       "GET /v3/term-serv/settings?all=true HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth,
       "/term.api.TermService/GetSettings", dir / "settings.req",
       [](term::api::TermService::Stub& s) {
         grpc::ClientContext context;
         Authorize(context);
         term::api::GetSettingsReq req;
         req.set_all(true);
         term::api::Settings out;
         return s.GetSettings(&context, req, &out).ok() && out.data_size() == 8;
       }},
  };
  for (auto& serv : servs) {
    yv::bench::RawHttpClient probe(static_cast<uint16_t>(serv->rest_port()), "200");
    for (const Method& m : methods) {
      bool ok = false;
      for (int i = 0; i < 100 && !ok; ++i) {
        ok = probe.Get(m.rest_request);
        if (!ok) std::this_thread::sleep_for(100ms);
      }
      if (!ok) return Fail(std::string("the REST gateway does not answer ") + m.name);
    }
  }
  Setup setup;
  setup.load_cores = load_cores;
  setup.seconds = seconds;
  setup.dir = dir;
  setup.grpc_headers = {"content-type: application/grpc", "te: trailers",
                        std::string("authorization: bearer ") + kToken};
  setup.rest_headers = {std::string("authorization: Bearer ") + kToken};

  const std::string load_before = yv::bench::LoadAverage();
  std::printf(
      "yvterm-serv serve%s on cores %s, load (%s) and yvplat-sim on cores %s; %.1f s per run, %d rounds, "
      "load average %s\n",
      landed.empty() ? "" : " (this build and the landed one)", server_cores.c_str(), load.c_str(),
      yv::bench::CoreList(load_cores).c_str(), seconds, rounds, load_before.c_str());
  std::fflush(stdout);
  std::vector<std::string> summary;
  bool all_met = true;
  size_t errors = 0;
  // A figure of this build against the landed one's, per round: the line of the summary.
  const auto against_landed = [&](const std::string& what, const std::vector<double>& ours,
                                  const std::vector<double>& theirs, const char* format) {
    if (theirs.empty()) return;
    std::vector<double> ratio;
    for (size_t i = 0; i < std::min(ours.size(), theirs.size()); ++i) ratio.push_back(ours[i] / theirs[i]);
    summary.push_back("  this/landed " + what + ": " + SpreadText(yv::bench::SpreadOf(ratio), format));
  };

  if (wants("door")) {
    std::ofstream(dir / "bare.answer", std::ios::binary) << status_answer.SerializeAsString();
    std::error_code ec;
    const fs::path self = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return Fail("cannot find this program: " + ec.message());
    std::string error;
    auto bare = yv::testing::ChildProcess::Start(
        {"taskset", "-c", server_cores, self.string(), "--bare-server", (dir / "bare.answer").string()}, {}, &error);
    if (!bare) return Fail("the bare server: " + error);
    const std::optional<std::string> line = bare->ReadLine(10s);
    if (!line || line->rfind("port ", 0) != 0) return Fail("the bare server did not start");
    const int bare_port = std::stoi(line->substr(5));
    const Method& m = methods[0];
    // Each run with its server's CPU, so the CPU per call can be told apart from a load generator that did
    // not get its cores.
    const auto measured = [&](pid_t pid, int port) {
      const double cpu0 = yv::bench::CpuSeconds(pid);
      yv::bench::LoadResult r = H2loadGrpc(setup, port, m, door_connections);
      r.server_cpu_s = yv::bench::CpuSeconds(pid) - cpu0;
      return r;
    };
    std::vector<std::function<yv::bench::LoadResult()>> runs = {[&] { return measured(bare->pid(), bare_port); }};
    for (auto& serv : servs) {
      runs.push_back([&, pid = serv->pid(), port = serv->rpc_port()] { return measured(pid, port); });
    }
    const auto results = Rotated(rounds, runs);
    bare->CloseInput();
    bare->Stop(5s);
    std::vector<std::vector<double>> rps(servs.size()), door_rps(servs.size()), cpu(servs.size()),
        door_cpu(servs.size());
    // The server's CPU per call, microseconds: its CPU over the run (warm-up included) by the calls of the run.
    const auto per_call = [&](const yv::bench::LoadResult& r) {
      return r.rps <= 0 ? 0.0 : r.server_cpu_s * 1e6 / (r.rps * (seconds + yv::bench::H2loadRun().warm_up_seconds));
    };
    for (const auto& round : results) {
      Print("status", "bare", door_connections, round[0]);
      errors += round[0].errors;
      for (size_t i = 0; i < servs.size(); ++i) {
        const yv::bench::LoadResult& door = round[i + 1];
        Print("status", servs[i]->label().c_str(), door_connections, door);
        errors += door.errors;
        if (door.calls == 0 || round[0].calls == 0) return Fail("a door run failed");
        rps[i].push_back(door.rps / round[0].rps);
        door_rps[i].push_back(door.rps);
        cpu[i].push_back(per_call(door) / per_call(round[0]));
        door_cpu[i].push_back(per_call(door));
        std::printf(
            "ratio    %-6s door/bare %d connections  req/s %.2f  p50 %+.1f us  server CPU per call %.1f / %.1f us"
            " (%.2f)\n",
            servs[i]->label().c_str(), door_connections, rps[i].back(), door.p50_us - round[0].p50_us, per_call(door),
            per_call(round[0]), cpu[i].back());
      }
    }
    for (size_t i = 0; i < servs.size(); ++i) {
      std::vector<double> added, door_p50, bare_p50;
      for (const auto& round : results) {
        added.push_back(round[i + 1].p50_us - round[0].p50_us);
        door_p50.push_back(round[i + 1].p50_us);
        bare_p50.push_back(round[0].p50_us);
      }
      const yv::bench::Spread r = yv::bench::SpreadOf(rps[i]);
      const bool met = r.median >= kDoorTarget;
      if (i == 0) all_met &= met;
      char text[512];
      std::snprintf(text, sizeof text,
                    "door     %-6s GetStatus, %d h2load connections: req/s door/bare %s (target >= %.1f: %s)  server "
                    "CPU per call door/bare %s  p50 added %s us, door %s us, bare %s us",
                    servs[i]->label().c_str(), door_connections, SpreadText(r, "%.2f").c_str(), kDoorTarget,
                    met ? "met" : "NOT met", SpreadText(yv::bench::SpreadOf(cpu[i]), "%.2f").c_str(),
                    SpreadText(yv::bench::SpreadOf(added), "%+.0f").c_str(),
                    SpreadText(yv::bench::SpreadOf(door_p50), "%.0f").c_str(),
                    SpreadText(yv::bench::SpreadOf(bare_p50), "%.0f").c_str());
      summary.push_back(text);
    }
    if (servs.size() > 1) {
      against_landed("door req/s", door_rps[0], door_rps[1], "%.2f");
      against_landed("door server CPU per call", door_cpu[0], door_cpu[1], "%.2f");
    }
  }

  if (wants("pool")) {
    std::vector<std::vector<double>> added_by(servs.size());
    for (size_t i = 0; i < servs.size(); ++i) {
      const int port = servs[i]->rpc_port();
      const auto results = Rotated(rounds, {[&] { return H2loadGrpc(setup, port, methods[1], 1); },
                                            [&] { return H2loadGrpc(setup, port, methods[0], 1); }});
      std::vector<double>& added = added_by[i];
      std::vector<double> pooled_p50, inline_p50;
      for (const auto& round : results) {
        Print("settings", servs[i]->label().c_str(), 1, round[0]);
        Print("status", servs[i]->label().c_str(), 1, round[1]);
        errors += round[0].errors + round[1].errors;
        if (round[0].calls == 0 || round[1].calls == 0) return Fail("a pool run failed");
        added.push_back(round[0].p50_us - round[1].p50_us);
        pooled_p50.push_back(round[0].p50_us);
        inline_p50.push_back(round[1].p50_us);
        std::printf("added    %-6s GetSettings (pool) over GetStatus (inline), 1 connection: p50 %+.1f us\n",
                    servs[i]->label().c_str(), added.back());
      }
      const yv::bench::Spread a = yv::bench::SpreadOf(added);
      const bool met = a.median <= kPoolTarget;
      if (i == 0) {
        // Measured between the rounds' runs, with the servers idle, on the cores they run on.
        std::vector<double> across, same;
        for (int round = 0; round < rounds; ++round) {
          across.push_back(WakeP50Us(cores.front(), cores.back()));
          same.push_back(WakeP50Us(cores.front(), cores.front()));
        }
        summary.push_back("pool     floor: a sleeping thread woken on the other server core, p50 " +
                          SpreadText(yv::bench::SpreadOf(across), "%.1f") + " us (on the same core " +
                          SpreadText(yv::bench::SpreadOf(same), "%.1f") +
                          " us); a pooled call makes one such wake, an inline one none");
      }
      if (i == 0) all_met &= met;
      summary.push_back("pool     " + servs[i]->label() +
                        " GetSettings over GetStatus, 1 h2load connection: p50 added " + SpreadText(a, "%+.1f") +
                        " us (target <= 10 us: " + (met ? "met" : "NOT met") + ")  p50 pooled " +
                        SpreadText(yv::bench::SpreadOf(pooled_p50), "%.0f") + " us, inline " +
                        SpreadText(yv::bench::SpreadOf(inline_p50), "%.0f") + " us");
    }
  }

  if (wants("rest")) {
    for (const Method& m : methods) {
      for (int clients : client_counts) {
        std::vector<std::function<yv::bench::LoadResult()>> runs;
        for (auto& serv : servs) {
          const int rpc_port = serv->rpc_port(), rest_port = serv->rest_port();
          runs.push_back([&, rpc_port, clients]() -> yv::bench::LoadResult {
            if (load == "h2load") return H2loadGrpc(setup, rpc_port, m, clients);
            return yv::bench::RunClosedLoop(clients, seconds,
                                            [&] { return [s = NewStub(rpc_port), &m] { return m.grpc_call(*s); }; });
          });
          runs.push_back([&, rest_port, clients]() -> yv::bench::LoadResult {
            if (load == "h2load") return H2loadRest(setup, rest_port, m, clients);
            return yv::bench::RunClosedLoop(clients, seconds, [&] {
              auto client = std::make_shared<yv::bench::RawHttpClient>(static_cast<uint16_t>(rest_port), "200");
              return [client, &m] { return client->Get(m.rest_request); };
            });
          });
        }
        const auto results = Rotated(rounds, runs);
        std::vector<std::vector<double>> p50_by(servs.size()), rest_by(servs.size());
        for (size_t i = 0; i < servs.size(); ++i) {
          std::vector<double> p50_ratios, p99_ratios, rps_ratios, grpc_p50, rest_p50;
          for (const auto& round : results) {
            const yv::bench::LoadResult& grpc = round[2 * i];
            const yv::bench::LoadResult& rest = round[2 * i + 1];
            Print(m.name, ("grpc " + servs[i]->label()).c_str(), clients, grpc);
            Print(m.name, ("rest " + servs[i]->label()).c_str(), clients, rest);
            errors += grpc.errors + rest.errors;
            if (grpc.calls == 0 || rest.calls == 0) return Fail(std::string("a run failed: ") + m.name);
            p50_ratios.push_back(rest.p50_us / grpc.p50_us);
            p99_ratios.push_back(rest.p99_us / grpc.p99_us);
            rps_ratios.push_back(rest.rps / grpc.rps);
            grpc_p50.push_back(grpc.p50_us);
            rest_p50.push_back(rest.p50_us);
            std::printf("ratio    %-6s %-8s %3d clients  p50 rest/grpc %.2f  p99 %.2f  req/s rest/grpc %.2f\n",
                        servs[i]->label().c_str(), m.name, clients, p50_ratios.back(), p99_ratios.back(),
                        rps_ratios.back());
          }
          p50_by[i] = p50_ratios;
          rest_by[i] = rest_p50;
          const yv::bench::Spread p50 = yv::bench::SpreadOf(p50_ratios);
          const bool met = p50.median <= kRestTarget;
          if (i == 0) all_met &= met;
          char line[512];
          std::snprintf(line, sizeof line,
                        "rest     %-6s %-8s %3d clients  p50 rest/grpc %s (target <= %.1f: %s)  p99 %s  req/s %s  "
                        "p50 grpc %s us, rest %s us",
                        servs[i]->label().c_str(), m.name, clients, SpreadText(p50, "%.2f").c_str(), kRestTarget,
                        met ? "met" : "NOT met", SpreadText(yv::bench::SpreadOf(p99_ratios), "%.2f").c_str(),
                        SpreadText(yv::bench::SpreadOf(rps_ratios), "%.2f").c_str(),
                        SpreadText(yv::bench::SpreadOf(grpc_p50), "%.0f").c_str(),
                        SpreadText(yv::bench::SpreadOf(rest_p50), "%.0f").c_str());
          summary.push_back(line);
        }
        if (servs.size() > 1) {
          against_landed(std::string("REST p50 ") + m.name + " " + std::to_string(clients) + " clients", rest_by[0],
                         rest_by[1], "%.2f");
        }
      }
    }
  }
  std::printf("\nover %d rounds (min / median / max), server on cores %s, load on %s, load average %s -> %s:\n", rounds,
              server_cores.c_str(), yv::bench::CoreList(load_cores).c_str(), load_before.c_str(),
              yv::bench::LoadAverage().c_str());
  for (const std::string& line : summary) std::printf("  %s\n", line.c_str());
  std::printf("failed calls: %zu\ntargets %s\n", errors, all_met ? "met" : "missed");
  servs.clear();
  sim.Stop();
  return 0;
}
