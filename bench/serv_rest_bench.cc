// REST against direct gRPC on the running terminal server: yvterm-serv serve (with yvplat-sim as its platform)
// as separate processes, the same account-less methods called through both faces, one connection per client
// on both sides (a kept-alive HTTP connection, a gRPC channel of its own), at 1 and 16 clients:
//  - "status":   GET /v3/term-serv/status      against TermService/GetStatus (answered on the gRPC thread);
//  - "settings": GET /v3/term-serv/settings?all=true against TermService/GetSettings (the worker pool and the
//    settings table).
// Each round runs both faces back to back (the face that goes first alternates); prints p50, p99 and
// requests per second per run and the ratio p50 rest/grpc per round, then the ratios as min / median / max
// over the rounds with the target (REST p50 at most 1.5 times gRPC's) and the load average of the run.
//
//   serv_rest_bench [--seconds 2] [--rounds 3] [--clients 1,16] [--keep]
//
// Needs the built yvterm-serv and yvplat-sim (YV_BINARY_DIR or the build folder of this bench). Exit status 0
// when every run could be made (met or not), 1 otherwise.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <grpcpp/grpcpp.h>

#include "bench/http_load.h"
#include "platform/core/testing/child_process.h"
#include "sim/platform/mosquitto_process.h"
#include "sim/platform/sim_process.h"
#include "term.service.grpc.pb.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken[] = "demo-token-1";  // user u1 of yvplat-sim's default fixture
constexpr double kTarget = 1.5;

int Fail(const std::string& what) {
  std::fprintf(stderr, "serv_rest_bench: %s\n", what.c_str());
  return 1;
}

std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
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
}

struct Method {
  const char* name;
  std::string request;  // the REST request text
  std::function<bool(term::api::TermService::Stub&)> grpc_call;
};

}  // namespace

int main(int argc, char** argv) {
  CLI::App app("REST against gRPC on yvterm-serv");
  double seconds = 2.0;
  int rounds = 3;
  std::vector<int> client_counts = {1, 16};
  bool keep = false;
  app.add_option("--seconds", seconds, "seconds per run")->check(CLI::Range(0.1, 600.0));
  app.add_option("--rounds", rounds, "rounds of every run")->check(CLI::Range(1, 100));
  app.add_option("--clients", client_counts, "client counts")->delimiter(',');
  app.add_flag("--keep", keep, "keep the run's folder (logs) and print its path");
  CLI11_PARSE(app, argc, argv);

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
  fs::create_directories(dir / "log");

  yv::platsim::SimProcess sim;
  if (grpc::Status s = sim.Start(); !s.ok()) return Fail("yvplat-sim: " + s.error_message());

  const int rpc_port = yv::platsim::FreeLoopbackPort();
  const int rest_port = yv::platsim::FreeLoopbackPort();
  const int sub_port = yv::platsim::FreeLoopbackPort();
  const int sub_gw_port = yv::platsim::FreeLoopbackPort();
  std::ofstream(dir / "yvserv.toml") << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc_port
                                     << "\"\nRpcGwPort = \"" << rest_port << "\"\nSubPort = \"" << sub_port
                                     << "\"\nSubGwPort = \"" << sub_gw_port << "\"\n[Deamon]\nIsDeamon = false\n"
                                     << "ServAddr = \"" << sim.host() << "\"\nRpcPort = \"" << sim.port()
                                     << "\"\nToken = \"" << kToken << "\"\n[Database]\nDbSource = \""
                                     << (dir / "yv3data.lib").string() << "\"\n[Logger]\nMode = \"prod\"\n"
                                     << "OutputPaths = [\"" << (dir / "log" / "yvserv.log").string() << "\"]\n";
  yv::testing::ChildOptions serv_options;
  serv_options.merge_stderr = true;
  std::string error;
  auto serv = yv::testing::ChildProcess::Start({"env", "--chdir=" + dir.string(), binary_dir + "/app/cmd/yvterm-serv",
                                                "serve", "--config", (dir / "yvserv.toml").string()},
                                               serv_options, &error);
  if (!serv) return Fail("yvterm-serv: " + error);
  // The server's standard output (its REST access log among it) is read all the time, as a terminal or a
  // file would take it; a full pipe would stall the server.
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

  // Until the server answers over both faces; a few settings for the settings query to read.
  auto stub = NewStub(rpc_port);
  bool up = false;
  for (int i = 0; i < 600 && !up; ++i) {
    grpc::ClientContext context;
    Authorize(context);
    context.set_deadline(std::chrono::system_clock::now() + 1s);
    term::api::Settings settings;
    for (int k = 0; k < 8; ++k) (*settings.mutable_data())["bench.key" + std::to_string(k)] = "value " + std::to_string(k);
    google::protobuf::Empty empty;
    up = stub->SetSettings(&context, settings, &empty).ok();
    if (!up) std::this_thread::sleep_for(100ms);
  }
  if (!up) return Fail("yvterm-serv did not answer SetSettings");
  const std::string auth = std::string("Authorization: Bearer ") + kToken + "\r\n\r\n";
  std::vector<Method> methods = {
      {"status", "GET /v3/term-serv/status HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth,
       [](term::api::TermService::Stub& s) {
         grpc::ClientContext context;
         Authorize(context);
         term::api::Status out;
         return s.GetStatus(&context, term::api::GetStatusReq(), &out).ok();
       }},
      {"settings", "GET /v3/term-serv/settings?all=true HTTP/1.1\r\nHost: 127.0.0.1\r\n" + auth,
       [](term::api::TermService::Stub& s) {
         grpc::ClientContext context;
         Authorize(context);
         term::api::GetSettingsReq req;
         req.set_all(true);
         term::api::Settings out;
         return s.GetSettings(&context, req, &out).ok() && out.data_size() == 8;
       }},
  };
  {
    yv::bench::RawHttpClient probe(static_cast<uint16_t>(rest_port), "200");
    for (const Method& m : methods) {
      bool ok = false;
      for (int i = 0; i < 100 && !ok; ++i) {
        ok = probe.Get(m.request);
        if (!ok) std::this_thread::sleep_for(100ms);
      }
      if (!ok) return Fail(std::string("the REST gateway does not answer ") + m.name);
    }
  }

  const std::string load_before = LoadAverage();
  std::printf("REST against gRPC on yvterm-serv serve, %.1f s per run, %d rounds, load average %s\n", seconds, rounds,
              load_before.c_str());
  std::vector<std::string> summary;
  bool all_met = true;
  size_t errors = 0;
  for (const Method& m : methods) {
    for (int clients : client_counts) {
      std::vector<double> p50_ratios, p99_ratios, rps_ratios, grpc_p50, rest_p50;
      for (int round = 0; round < rounds; ++round) {
        auto run_grpc = [&] {
          return yv::bench::RunClosedLoop(clients, seconds, [&] {
            return [s = NewStub(rpc_port), &m] { return m.grpc_call(*s); };
          });
        };
        auto run_rest = [&] {
          return yv::bench::RunClosedLoop(clients, seconds, [&] {
            auto client = std::make_shared<yv::bench::RawHttpClient>(static_cast<uint16_t>(rest_port), "200");
            return [client, &m] { return client->Get(m.request); };
          });
        };
        yv::bench::LoadResult grpc, rest;
        if (round % 2 == 0) {
          grpc = run_grpc();
          rest = run_rest();
        } else {
          rest = run_rest();
          grpc = run_grpc();
        }
        Print(m.name, "grpc", clients, grpc);
        Print(m.name, "rest", clients, rest);
        errors += grpc.errors + rest.errors;
        if (grpc.calls == 0 || rest.calls == 0) return Fail(std::string("no call succeeded: ") + m.name);
        p50_ratios.push_back(rest.p50_us / grpc.p50_us);
        p99_ratios.push_back(rest.p99_us / grpc.p99_us);
        rps_ratios.push_back(rest.rps / grpc.rps);
        grpc_p50.push_back(grpc.p50_us);
        rest_p50.push_back(rest.p50_us);
        std::printf("ratio    %-8s %3d clients  p50 rest/grpc %.2f  p99 %.2f  req/s rest/grpc %.2f\n", m.name, clients,
                    p50_ratios.back(), p99_ratios.back(), rps_ratios.back());
      }
      const yv::bench::Spread p50 = yv::bench::SpreadOf(p50_ratios);
      const yv::bench::Spread p99 = yv::bench::SpreadOf(p99_ratios);
      const yv::bench::Spread rps = yv::bench::SpreadOf(rps_ratios);
      const yv::bench::Spread g = yv::bench::SpreadOf(grpc_p50);
      const yv::bench::Spread r = yv::bench::SpreadOf(rest_p50);
      const bool met = p50.median <= kTarget;
      all_met &= met;
      char line[512];
      std::snprintf(line, sizeof line,
                    "%-8s %3d clients  p50 rest/grpc %.2f / %.2f / %.2f (target <= %.1f: %s)  p99 %.2f / %.2f / %.2f  "
                    "req/s %.2f / %.2f / %.2f  p50 grpc %.0f / %.0f / %.0f us, rest %.0f / %.0f / %.0f us",
                    m.name, clients, p50.min, p50.median, p50.max, kTarget, met ? "met" : "NOT met", p99.min,
                    p99.median, p99.max, rps.min, rps.median, rps.max, g.min, g.median, g.max, r.min, r.median,
                    r.max);
      summary.push_back(line);
    }
  }
  std::printf("\nover %d rounds (min / median / max), one connection per client on both sides, load average %s -> %s:\n",
              rounds, load_before.c_str(), LoadAverage().c_str());
  for (const std::string& line : summary) std::printf("  %s\n", line.c_str());
  std::printf("failed calls: %zu\ntarget %s\n", errors, all_met ? "met" : "missed");
  reading = false;
  drain.join();
  serv->Stop(15s);
  sim.Stop();
  return 0;
}
