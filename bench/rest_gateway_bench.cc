// The REST gateway's cost over a direct gRPC call: GET /v3/account-trade/cash/{account_id} through the gateway
// against the same GetCash call made directly on the same loopback gRPC server, at 1 and 16 concurrent
// clients (each with its own connection on both sides: a kept-alive HTTP connection for REST, a channel of
// its own for gRPC). Two gateways forward to that server: one over a loopback TCP connection ("rest-tcp"),
// one over the server's in-process channel ("rest-ip"). Three rounds; prints p50, p99, requests per second
// and the ratios of each against direct gRPC per round, then the ratios as min / median / max; the target
// is a REST p50 at most 1.5 times the direct p50 for the in-process form, the one the terminal server runs.
//
//   rest_gateway_bench [seconds per run, default 3] [--gzip: forward requests gzip-compressed]
// The gateway's server threads and completion threads: YV_BENCH_IO_THREADS, YV_BENCH_CQ_THREADS (2 each).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include "account.pb.h"
#include "app/serv/service_registration.h"
#include "bench/http_load.h"
#include "platform/core/restgw/rest_gateway.h"
#include "trade.service.grpc.pb.h"

namespace {

// Answers every call with the same serialized Cashes record.
class FixedAnswerService final : public grpc::CallbackGenericService {
 public:
  explicit FixedAnswerService(std::string answer) : answer_(std::move(answer)) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext*) override {
    return new Reactor(answer_);
  }

 private:
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    explicit Reactor(const std::string& answer) {
      grpc::Slice slice(answer);
      answer_ = grpc::ByteBuffer(&slice, 1);
      StartRead(&request_);
    }
    void OnReadDone(bool ok) override {
      if (!ok) return Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
      StartWriteAndFinish(&answer_, grpc::WriteOptions(), grpc::Status::OK);
    }
    void OnDone() override { delete this; }

   private:
    grpc::ByteBuffer request_;
    grpc::ByteBuffer answer_;
  };
  std::string answer_;
};

void Print(const char* name, int clients, const yv::bench::LoadResult& r) {
  std::printf("%-8s %3d clients  p50 %8.1f us  p99 %8.1f us  %9.0f req/s  (%zu calls, %zu errors)\n", name, clients,
              r.p50_us, r.p99_us, r.rps, r.calls, r.errors);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  const bool gzip = argc > 2 && std::string(argv[2]) == "--gzip";

  core::api::Cashes cashes;
  core::api::Cash* cash = cashes.add_data();
  cash->set_account_id("A1");
  cash->set_account_name("bench account");
  cash->set_nav(1000000.25);
  cash->set_available(900000.5);
  cash->set_frozen(100000.0);
  FixedAnswerService service(cashes.SerializeAsString());
  grpc::ServerBuilder builder;
  int grpc_port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &grpc_port);
  builder.RegisterCallbackGenericService(&service);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    std::fprintf(stderr, "cannot start the gRPC server\n");
    return 1;
  }

  yv::gateway::RestGatewaySettings settings;
  settings.http.host = "127.0.0.1";
  settings.http.threads = std::getenv("YV_BENCH_IO_THREADS") ? std::atoi(std::getenv("YV_BENCH_IO_THREADS")) : 2;
  settings.forwarding.completion_threads =
      std::getenv("YV_BENCH_CQ_THREADS") ? std::atoi(std::getenv("YV_BENCH_CQ_THREADS")) : 2;
  settings.forwarding.target = "127.0.0.1:" + std::to_string(grpc_port);
  settings.static_root = "/nonexistent";
  settings.access_log = [](std::string_view) {};
  settings.forwarding.gzip_requests = gzip;
  yv::gateway::RestGatewaySettings in_process_settings = settings;
  in_process_settings.forwarding.channel_factory = [&server](const grpc::ChannelArguments& args) {
    return server->InProcessChannel(args);
  };
  yv::gateway::RestGateway gateway(settings);
  yv::gateway::RestGateway in_process_gateway(in_process_settings);
  uint16_t port = 0;
  uint16_t in_process_port = 0;
  for (auto [g, p] : {std::pair{&gateway, &port}, std::pair{&in_process_gateway, &in_process_port}}) {
    yv::Status registered = yv::gateway::RegisterSystemServices(*g, yv::Logger());
    yv::Result<uint16_t> started = g->Start();
    if (!registered.ok() || !started.ok()) {
      std::fprintf(stderr, "cannot start the gateway: %s\n",
                   started.ok() ? registered.message().c_str() : started.status().message().c_str());
      return 1;
    }
    *p = *started;
  }
  const std::string request =
      "GET /v3/account-trade/cash/A1 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
      "Authorization: Bearer bench-token\r\n\r\n";

  // Each direct client has a channel of its own (a local subchannel pool: its own connection), as each REST
  // client has its own kept-alive connection.
  auto new_stub = [grpc_port] {
    grpc::ChannelArguments args;
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    return std::shared_ptr<trade::api::TradeService::Stub>(trade::api::TradeService::NewStub(
        grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(grpc_port), grpc::InsecureChannelCredentials(), args)));
  };
  constexpr int kRounds = 3;
  constexpr double kTarget = 1.5;

  std::printf("GET /v3/account-trade/cash/{account_id} through the REST gateway vs GetCash over gRPC, %.1f s each%s\n",
              seconds, gzip ? " (requests forwarded gzip-compressed)" : "");
  bool all_met = true;
  std::vector<std::string> summary;
  for (int clients : {1, 16}) {
    std::vector<double> tcp_ratios, ip_ratios, tcp_rps, ip_rps;
    for (int round = 0; round < kRounds; ++round) {
      yv::bench::LoadResult direct = yv::bench::RunClosedLoop(clients, seconds, [&] {
        return [stub = new_stub()] {
          grpc::ClientContext ctx;
          ctx.AddMetadata("authorization", "Bearer bench-token");
          trade::api::GetCashReq req;
          req.set_account_id("A1");
          core::api::Cashes rsp;
          return stub->GetCash(&ctx, req, &rsp).ok();
        };
      });
      auto rest_on = [&](uint16_t gateway_port) {
        return yv::bench::RunClosedLoop(clients, seconds, [&] {
          auto client = std::make_shared<yv::bench::RawHttpClient>(gateway_port, "200");
          return [client, &request] { return client->Get(request); };
        });
      };
      yv::bench::LoadResult rest = rest_on(port);
      yv::bench::LoadResult rest_ip = rest_on(in_process_port);
      // The HTTP side alone: a path the gateway answers itself (404), no gRPC call.
      yv::bench::LoadResult http_only = yv::bench::RunClosedLoop(clients, seconds, [&] {
        auto client = std::make_shared<yv::bench::RawHttpClient>(port, "404");
        return [client] { return client->Get("GET /v3/none HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"); };
      });
      Print("grpc", clients, direct);
      Print("rest-tcp", clients, rest);
      Print("rest-ip", clients, rest_ip);
      Print("http", clients, http_only);
      for (const auto& [name, r] : {std::pair{"rest-tcp", &rest}, std::pair{"rest-ip", &rest_ip}}) {
        const double ratio = direct.p50_us > 0 ? r->p50_us / direct.p50_us : 0;
        const double p99_ratio = direct.p99_us > 0 ? r->p99_us / direct.p99_us : 0;
        const double rps_ratio = direct.rps > 0 ? r->rps / direct.rps : 0;
        std::printf("ratio %-8s %3d clients  p50 rest/grpc %.2f  p99 %.2f  req/s rest/grpc %.2f\n", name, clients,
                    ratio, p99_ratio, rps_ratio);
        (r == &rest ? tcp_ratios : ip_ratios).push_back(ratio);
        (r == &rest ? tcp_rps : ip_rps).push_back(rps_ratio);
      }
      std::printf("\n");
    }
    for (const auto& [name, ratios, rps] :
         {std::tuple{"rest-tcp", &tcp_ratios, &tcp_rps}, std::tuple{"rest-ip", &ip_ratios, &ip_rps}}) {
      const yv::bench::Spread p50 = yv::bench::SpreadOf(*ratios);
      const yv::bench::Spread req = yv::bench::SpreadOf(*rps);
      // The target holds for the gateway as the terminal server runs it: over the in-process channel.
      const bool served_form = ratios == &ip_ratios;
      const bool met = p50.median > 0 && p50.median <= kTarget;
      if (served_form) all_met &= met;
      char line[256];
      std::snprintf(line, sizeof line,
                    "%-8s %3d clients  p50 rest/grpc %.2f / %.2f / %.2f (%s)  req/s rest/grpc %.2f / %.2f / %.2f", name,
                    clients, p50.min, p50.median, p50.max,
                    served_form ? (met ? "target <= 1.5: met" : "target <= 1.5: NOT met") : "not the served form",
                    req.min, req.median, req.max);
      summary.push_back(line);
    }
  }
  std::printf("over %d rounds (min / median / max), one connection per client on both sides:\n", kRounds);
  for (const std::string& line : summary) std::printf("  %s\n", line.c_str());
  gateway.Shutdown();
  in_process_gateway.Shutdown();
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1));
  std::printf("target %s\n", all_met ? "met" : "missed");
  return 0;
}
