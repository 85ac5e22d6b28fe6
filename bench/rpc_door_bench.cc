// The cost of the RPC door: a trivial unary call through the door (token cached) against the same call on
// a bare gRPC server with the same server settings, over loopback, one call at a time. Also the door's
// cached calls while the token service hangs on other tokens, and the worker pool's hand-off against running
// inline, both through the door. Prints the per-call difference and ratio, three repetitions (min / median /
// max of the added time).
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>
#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "discovery.service.grpc.pb.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/rpc_test_support.h"
#include "platform/core/auth/token_verifier.h"

namespace {

using ::discovery::api::DiscoveryService;
using ::discovery::api::GetServiceNamesReq;
using ::discovery::api::ServiceNames;
using yv::rpc::CallContext;
using yv::rpc::RpcResult;

ServiceNames TrivialAnswer() {
  ServiceNames out;
  (*out.mutable_data())["term-serv-rpc"].set_name("term-serv-rpc");
  return out;
}

// The baseline: the generated synchronous service, gRPC's usual way of serving.
class BareSync final : public DiscoveryService::Service {
  grpc::Status GetServiceNames(grpc::ServerContext*, const GetServiceNamesReq*, ServiceNames* rsp) override {
    *rsp = TrivialAnswer();
    return grpc::Status::OK;
  }
};

// The baseline of the callback API, answering on gRPC's own thread.
class BareCallback final : public DiscoveryService::CallbackService {
  grpc::ServerUnaryReactor* GetServiceNames(grpc::CallbackServerContext* ctx, const GetServiceNamesReq*,
                                            ServiceNames* rsp) override {
    *rsp = TrivialAnswer();
    auto* reactor = ctx->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

template <typename Service>
class BareServer {
 public:
  BareServer() {
    grpc::ServerBuilder builder;
    yv::rpc::RpcServer::ApplySettings(yv::rpc::RpcServerSettings{}, builder);
    builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
    builder.RegisterService(&service_);
    server_ = builder.BuildAndStart();
  }
  ~BareServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }

 private:
  Service service_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

class DoorServer {
 public:
  explicit DoorServer(bool inline_handler, std::chrono::microseconds spin = yv::rpc::WorkerPoolSettings{}.spin) {
    auth_.AddUser("good", "u1");
    auth_.Start();
    verifier_ = std::make_unique<yv::rpc::TokenVerifier>(
        yv::rpc::DialRemote(auth_.address(), yv::rpc::RemoteDialOptions{}).value());
    yv::rpc::RpcDoorSettings settings;
    settings.workers.spin = spin;
    door_ = std::make_unique<yv::rpc::RpcDoor>(settings, verifier_.get());
    door_->Service("discovery.api.DiscoveryService")
        .Unary<GetServiceNamesReq, ServiceNames>(
            "GetServiceNames",
            [](CallContext& ctx, const GetServiceNamesReq&) -> RpcResult<ServiceNames> {
              if (!ctx.profile()) return yv::rpc::RpcStatus::Unauthenticated("");
              return TrivialAnswer();
            },
            yv::rpc::MethodOptions{.inline_handler = inline_handler});
    server_ = std::make_unique<yv::rpc::RpcServer>(yv::rpc::RpcServerSettings{}, door_.get());
    port_ = server_->Start("127.0.0.1:0").value();
  }
  ~DoorServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  int port() const { return port_; }
  yv::rpc::testing::FakeTokenService& auth() { return auth_; }

 private:
  yv::rpc::testing::FakeTokenService auth_;
  std::unique_ptr<yv::rpc::TokenVerifier> verifier_;
  std::unique_ptr<yv::rpc::RpcDoor> door_;
  std::unique_ptr<yv::rpc::RpcServer> server_;
  int port_ = 0;
};

void CallLoop(benchmark::State& state, int port, bool with_token) {
  auto stub = DiscoveryService::NewStub(yv::rpc::testing::LoopbackChannel(port));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    if (with_token) ctx.AddMetadata("authorization", "bearer good");
    ServiceNames out;
    grpc::Status s = stub->GetServiceNames(&ctx, GetServiceNamesReq(), &out);
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      break;
    }
    benchmark::DoNotOptimize(out);
  }
}

void BM_BareSyncServer(benchmark::State& state) {
  BareServer<BareSync> server;
  CallLoop(state, server.port(), false);
}
BENCHMARK(BM_BareSyncServer)->UseRealTime()->MinTime(2.0);

void BM_BareCallbackServer(benchmark::State& state) {
  BareServer<BareCallback> server;
  CallLoop(state, server.port(), false);
}
BENCHMARK(BM_BareCallbackServer)->UseRealTime()->MinTime(2.0);

void BM_DoorWorkerPool(benchmark::State& state) {
  DoorServer server(false);
  CallLoop(state, server.port(), true);
}
BENCHMARK(BM_DoorWorkerPool)->UseRealTime()->MinTime(2.0);

void BM_DoorInlineHandler(benchmark::State& state) {
  DoorServer server(true);
  CallLoop(state, server.port(), true);
}
BENCHMARK(BM_DoorInlineHandler)->UseRealTime()->MinTime(2.0);

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Alternates one call to a base server and one through the door, so load from elsewhere on the machine
// falls on both alike; reports the medians and the median of the per-pair difference (microseconds).
// Alternates calls to two servers; `base_token` and `door_token` say which side needs the bearer token.
void Paired(benchmark::State& state, int base_port, bool base_token, int door_port) {
  auto bare_stub = DiscoveryService::NewStub(yv::rpc::testing::LoopbackChannel(base_port));
  auto door_stub = DiscoveryService::NewStub(yv::rpc::testing::LoopbackChannel(door_port));
  auto call = [](DiscoveryService::Stub& stub, bool token) {
    grpc::ClientContext ctx;
    if (token) ctx.AddMetadata("authorization", "bearer good");
    ServiceNames out;
    auto start = std::chrono::steady_clock::now();
    grpc::Status s = stub.GetServiceNames(&ctx, GetServiceNamesReq(), &out);
    double us = std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    return s.ok() ? us : -1.0;
  };
  call(*door_stub, true);  // the first call verifies the token; every later one finds it cached
  if (base_token) call(*bare_stub, true);
  std::vector<double> bare_us, door_us, added_us;
  bool door_first = false;
  for (auto _ : state) {
    double b = 0, d = 0;
    if (door_first) {
      d = call(*door_stub, true);
      b = call(*bare_stub, base_token);
    } else {
      b = call(*bare_stub, base_token);
      d = call(*door_stub, true);
    }
    door_first = !door_first;
    if (b < 0 || d < 0) {
      state.SkipWithError("call failed");
      break;
    }
    bare_us.push_back(b);
    door_us.push_back(d);
    added_us.push_back(d - b);
  }
  state.counters["base_us"] = Median(bare_us);
  state.counters["door_us"] = Median(door_us);
  state.counters["added_us"] = Median(added_us);
  state.counters["ratio"] = Median(bare_us) > 0 ? Median(door_us) / Median(bare_us) : 0;
}

template <typename Bare>
void PairedAgainstBare(benchmark::State& state, bool inline_handler) {
  BareServer<Bare> bare;
  DoorServer door(inline_handler);
  Paired(state, bare.port(), false, door.port());
}

void BM_PairedWorkerPoolVsBareSync(benchmark::State& state) { PairedAgainstBare<BareSync>(state, false); }
BENCHMARK(BM_PairedWorkerPoolVsBareSync)->UseRealTime()->MinTime(3.0);
void BM_PairedInlineVsBareCallback(benchmark::State& state) { PairedAgainstBare<BareCallback>(state, true); }
BENCHMARK(BM_PairedInlineVsBareCallback)->UseRealTime()->MinTime(3.0);
void BM_PairedWorkerPoolVsBareCallback(benchmark::State& state) { PairedAgainstBare<BareCallback>(state, false); }
BENCHMARK(BM_PairedWorkerPoolVsBareCallback)->UseRealTime()->MinTime(3.0);

// The hand-off to the worker pool against running inline, both through the door: what a method that may
// block pays for its worker (target: at most 10 us at the median). Once with the pool's default (workers
// sleep at once), once with workers that spin 50 us before they sleep.
void PairedPoolVsInline(benchmark::State& state, std::chrono::microseconds spin) {
  DoorServer inline_door(true);
  DoorServer pool_door(false, spin);
  Paired(state, inline_door.port(), true, pool_door.port());
}
void BM_PairedWorkerPoolVsInline(benchmark::State& state) {
  PairedPoolVsInline(state, yv::rpc::WorkerPoolSettings{}.spin);
}
BENCHMARK(BM_PairedWorkerPoolVsInline)->UseRealTime()->MinTime(3.0);
void BM_PairedSpinningPoolVsInline(benchmark::State& state) {
  PairedPoolVsInline(state, std::chrono::microseconds(50));
}
BENCHMARK(BM_PairedSpinningPoolVsInline)->UseRealTime()->MinTime(3.0);

// The floor under any hand-off on this machine: a thread parks on a futex word, another wakes it, and the
// woken thread wakes the first one back (the waker parks as well); no gRPC, no queue. A worker pool that
// sleeps pays at least this per call, whatever its design: the figure is what the target is judged by.
void FutexWait(std::atomic<uint32_t>& word, uint32_t parked) {
  while (word.load(std::memory_order_acquire) == parked) {
    syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAIT_PRIVATE, parked, nullptr, nullptr, 0);
  }
}
void FutexWake(std::atomic<uint32_t>& word, uint32_t value) {
  word.store(value, std::memory_order_release);
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
void BM_ThreadHopRoundTripAnchor(benchmark::State& state) {
  std::atomic<uint32_t> to_worker{0};
  std::atomic<uint32_t> to_caller{0};
  std::thread worker([&] {
    for (uint32_t seen = 0;;) {
      FutexWait(to_worker, seen);
      seen = to_worker.load(std::memory_order_acquire);
      if (seen == UINT32_MAX) return;
      FutexWake(to_caller, seen);
    }
  });
  uint32_t round = 0;
  std::vector<double> us;
  us.reserve(1 << 20);
  for (auto _ : state) {
    ++round;
    auto start = std::chrono::steady_clock::now();
    FutexWake(to_worker, round);
    FutexWait(to_caller, round - 1);
    if (us.size() < us.capacity()) {
      us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
  }
  FutexWake(to_worker, UINT32_MAX);
  worker.join();
  std::sort(us.begin(), us.end());
  state.counters["hop_us"] = us.empty() ? 0.0 : us[us.size() / 2];
}
BENCHMARK(BM_ThreadHopRoundTripAnchor)->UseRealTime()->MinTime(2.0);

// Cached calls through a door whose token service hangs on 32 pending verifications of another token,
// against cached calls through a door whose token service is idle: the added time should be noise.
void BM_PairedHungTokenServiceVsIdle(benchmark::State& state) {
  DoorServer idle(false);
  DoorServer hung(false);
  hung.auth().Hang("slow");
  std::vector<std::future<void>> pending;
  for (int i = 0; i < 32; ++i) {
    pending.push_back(std::async(std::launch::async, [&hung] {
      auto channel = yv::rpc::testing::LoopbackChannel(hung.port());
      yv::rpc::testing::CallUnary(channel.get(), "/discovery.api.DiscoveryService/GetServiceNames",
                                  yv::rpc::testing::Bearer("slow"), "", std::chrono::seconds(300));
    }));
  }
  while (hung.auth().Hanging() < 32) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Paired(state, idle.port(), true, hung.port());
  state.counters["still_hanging"] = hung.auth().Hanging();
  hung.auth().ReleaseHung();
  for (auto& f : pending) f.wait();
}
BENCHMARK(BM_PairedHungTokenServiceVsIdle)->UseRealTime()->MinTime(3.0);

// Prints the paired results in words after the table.
class SummaryReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration) continue;
      if (run.counters.count("hop_us") != 0) hops_.push_back(run.counters.at("hop_us").value);
      if (run.counters.count("added_us") == 0) continue;
      lines_.push_back(fmt(run));
      added_[run.run_name.function_name].push_back(run.counters.at("added_us").value);
    }
    ConsoleReporter::ReportRuns(runs);
  }
  void Summary() const {
    std::printf("\nmedian per call, loopback, one call at a time:\n");
    for (const std::string& line : lines_) std::printf("  %s\n", line.c_str());
    std::printf("\nadded per call over the repetitions (min / median / max):\n");
    for (const auto& [name, values] : added_) {
      std::vector<double> v = values;
      std::sort(v.begin(), v.end());
      std::printf("  %-40s %6.1f / %6.1f / %6.1f us", name.c_str(), v.front(), v[v.size() / 2], v.back());
      if (name.find("PoolVsInline") != std::string::npos) {
        std::printf("  (target: at most 10 us: %s)", v[v.size() / 2] <= 10.0 ? "met" : "NOT met");
      }
      std::printf("\n");
    }
    if (!hops_.empty()) {
      std::vector<double> v = hops_;
      std::sort(v.begin(), v.end());
      std::printf("  %-40s %6.1f / %6.1f / %6.1f us  (a bare futex wake of a parked thread and its wake back, p50:"
                  " the least any hand-off to a sleeping worker costs on these cores)\n",
                  "BM_ThreadHopRoundTripAnchor", v.front(), v[v.size() / 2], v.back());
    }
  }

 private:
  static std::string fmt(const Run& run) {
    char text[256];
    std::snprintf(text, sizeof(text), "%-40s door %7.1f us, base %7.1f us: adds %6.1f us (ratio %.2f)",
                  run.run_name.function_name.c_str(), run.counters.at("door_us").value,
                  run.counters.at("base_us").value, run.counters.at("added_us").value, run.counters.at("ratio").value);
    return text;
  }
  std::vector<std::string> lines_;
  std::map<std::string, std::vector<double>> added_;
  std::vector<double> hops_;
};

}  // namespace

int main(int argc, char** argv) {
  // Three repetitions unless told otherwise.
  std::vector<char*> args(argv, argv + argc);
  bool repetitions = false;
  for (char* a : args) repetitions |= std::string_view(a).starts_with("--benchmark_repetitions");
  std::string three = "--benchmark_repetitions=3";
  if (!repetitions) args.push_back(three.data());
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  SummaryReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.Summary();
  benchmark::Shutdown();
  return 0;
}
