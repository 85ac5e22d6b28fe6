// The backtest services through the RPC door over loopback gRPC: the in-process benchmark's run (100 symbols x
// 2,500 weekdays, one order per symbol and day) as one Batch call, and stream calls (a day's PlaceOrders, then
// its EOD) per second with 1 and 16 backtests driven at once, each by its own client and user.
//
// A batch has no ends of day, so its positions never roll over: the run's close-yesterday sells would all be
// refused there. The Batch carries the run's batch form (plain closes), and its answer is checked against the
// same run driven in process as a stream (every order filled, the same final net value).
//
// Beside each figure, the engine alone on the same run in this process (its RunBatch, and its PlaceOrders and
// EOD per day) and its share of the call's wall time: what any change to the engine can win through the server.
// The stream's days in process include making their orders, so its share is an upper bound.
//
//   backtest_rpc_bench [--symbols N] [--days D] [--stream-symbols N] [--stream-days D]
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/serv/service_manifest.h"
#include "backtest.batch.service.grpc.pb.h"
#include "backtest.stream.service.grpc.pb.h"
#include "platform/backtest/serv/backtest_rpc.h"
#include "platform/backtest/serv/bt.h"
#include "platform/backtest/serv/bt_scenario.h"
#include "platform/backtest/serv/bt_time.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/rpc_test_support.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/events/discarding_event_sink.h"
#include "platform/core/util/gcc_warnings.h"

namespace {

using yv::backtest::testing::LongRun;
using Clock = std::chrono::steady_clock;

constexpr int kMaxClients = 16;

class Owners final : public yv::api::OwnerLookup {
 public:
  std::optional<std::string> UserOf(std::string_view id) const override {
    YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
    if (id.size() > 1 && id[0] == 's') return "u" + std::string(id.substr(1));  // strategy sN belongs to uN
    YV_GCC_FALSE_RESTRICT_END
    return std::nullopt;
  }
};

// The served backtest services over a fresh SQLite store and the run's market.
class Served {
 public:
  explicit Served(const LongRun& run) {
    YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
    for (int i = 1; i <= kMaxClients; ++i) auth_.AddUser("t" + std::to_string(i), "u" + std::to_string(i));
    YV_GCC_FALSE_RESTRICT_END
    auth_.Start();
    verifier_ = std::make_unique<yv::rpc::TokenVerifier>(
        yv::rpc::DialRemote(auth_.address(), yv::rpc::RemoteDialOptions{}).value());
    auto db = yv::db::TestDatabase::Create(yv::db::Backend::kSqlite);
    if (!db.ok()) {
      std::fprintf(stderr, "database: %s\n", db.status().message().c_str());
      std::exit(1);
    }
    db_ = std::move(*db);
    (void)yv::db::SyncTables(db_->engine(), yv::backtest::BacktestTables(), yv::Logger());
    store_ = std::make_unique<yv::backtest::DBModel>(db_->engine(), scheduler_);
    store_->StartWriter();
    run.AddTo(market_);
    engine_ = std::make_unique<yv::backtest::BacktestEngineServer>(market_.Instruments(), market_.Bars(), *store_,
                                                                   owners_, scheduler_, events_);
    results_ = std::make_unique<yv::backtest::BacktestDataServer>(*store_, owners_);
    // The server's own per-method request limits (Batch carries a whole run's orders).
    yv::rpc::RpcDoorSettings door_settings;
    door_settings.request_limits = yv::serv::LargeRequestMethods();
    batch_limit_ = door_settings.max_request_bytes;
    for (const auto& [method, limit] : door_settings.request_limits) {
      if (method == "/backtest.api.BacktestBatchService/Batch") batch_limit_ = limit;
    }
    door_ = std::make_unique<yv::rpc::RpcDoor>(std::move(door_settings), verifier_.get());
    (void)yv::backtest::RegisterBacktestBatchService(*door_, *engine_, yv::Logger());
    (void)yv::backtest::RegisterBacktestStreamService(*door_, *engine_, yv::Logger());
    server_ = std::make_unique<yv::rpc::RpcServer>(yv::rpc::RpcServerSettings{}, door_.get());
    port_ = server_->Start("127.0.0.1:0").value();
  }
  ~Served() {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    door_->Shutdown();
    engine_.reset();
    store_->StopWriter(std::chrono::system_clock::now() + std::chrono::seconds(5));
    scheduler_.Stop();
  }

  std::shared_ptr<grpc::Channel> Channel() const {
    grpc::ChannelArguments args;
    args.SetMaxReceiveMessageSize(-1);
    args.SetMaxSendMessageSize(-1);
    return grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port_), grpc::InsecureChannelCredentials(), args);
  }
  // What a Batch request may hold: the door's limit for the method, within the gRPC server's receive limit.
  size_t max_receive() const {
    return std::min(batch_limit_, static_cast<size_t>(yv::rpc::RpcServerSettings{}.max_receive_message_bytes));
  }

 private:
  yv::rpc::testing::FakeTokenService auth_;
  std::unique_ptr<yv::rpc::TokenVerifier> verifier_;
  yv::ThreadScheduler scheduler_{1};
  std::unique_ptr<yv::db::TestDatabase> db_;
  std::unique_ptr<yv::backtest::DBModel> store_;
  yv::backtest::testing::ScenarioMarket market_;
  Owners owners_;
  yv::events::DiscardingEventSink events_;  // running results are announced to no one
  std::unique_ptr<yv::backtest::BacktestEngineServer> engine_;
  std::unique_ptr<yv::backtest::BacktestDataServer> results_;
  std::unique_ptr<yv::rpc::RpcDoor> door_;
  std::unique_ptr<yv::rpc::RpcServer> server_;
  int port_ = 0;
  size_t batch_limit_ = 0;
};

void Authorize(grpc::ClientContext& context, int user) {
  context.AddMetadata("authorization", "bearer t" + std::to_string(user));
  context.set_deadline(std::chrono::system_clock::now() + std::chrono::minutes(30));
}

// The run as a stream on an engine of its own: the fills, final net value and the seconds its days took.
struct StreamOutcome {
  int64_t filled = 0;
  double nav = 0;
  double seconds = 0;
};

StreamOutcome RunInProcess(const LongRun& run) {
  yv::backtest::testing::ScenarioMarket market;
  run.AddTo(market);
  yv::SystemClock clock;
  yv::backtest::BT bt(market.Instruments(), market.Bars(), clock);
  StreamOutcome out;
  auto started = bt.Start(run.Request("s1"));
  if (!started.ok()) return out;
  std::vector<core::api::Order> orders(run.symbols().size());
  const auto t0 = Clock::now();
  for (int d = 0; d < static_cast<int>(run.days().size()); ++d) {
    for (size_t i = 0; i < orders.size(); ++i) orders[i] = run.OrderOf(static_cast<int>(i), d, "s1");
    auto placed = bt.PlaceOrders(started->backtest_id, orders);
    if (!placed.ok()) return out;
    for (const auto& o : placed->orders()) out.filled += o.status() == 3 ? 1 : 0;
    (void)bt.EOD(started->backtest_id, yv::backtest::ToTimestamp(yv::backtest::Instant{run.EndOfDay(d), 0}));
  }
  out.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  auto finished = bt.Finish(started->backtest_id);
  if (finished.ok()) out.nav = finished->result.cash().nav();
  return out;
}

// The seconds the engine alone takes for the run's Batch in this process, the least of three.
double EngineBatchSeconds(const LongRun& run) {
  yv::backtest::testing::ScenarioMarket market;
  run.AddTo(market);
  yv::SystemClock clock;
  double best = 0;
  for (int round = 0; round < 3; ++round) {
    yv::backtest::BT bt(market.Instruments(), market.Bars(), clock);
    backtest::api::BacktestReq req = run.BatchRequest("s1");
    const auto t0 = Clock::now();
    const bool ok = bt.RunBatch(std::move(req), "s1").ok();
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (ok && (best == 0 || seconds < best)) best = seconds;
  }
  return best;
}

bool RunBatch(const Served& served, const LongRun& run) {
  backtest::api::BacktestReq req = run.BatchRequest("s1");
  req.set_not_save_result(true);
  const size_t bytes = req.ByteSizeLong();
  auto stub = backtest::api::BacktestBatchService::NewStub(served.Channel());
  grpc::ClientContext context;
  Authorize(context, 1);
  backtest::api::BacktestRes res;
  const auto t0 = Clock::now();
  const grpc::Status s = stub->Batch(&context, req, &res);
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!s.ok()) {
    std::printf("batch      failed: %s\n", s.error_message().c_str());
    return false;
  }
  int filled = 0;
  for (const auto& o : res.request().orders()) filled += o.status() == 3 ? 1 : 0;
  std::printf(
      "batch      %d orders (%d filled) in one call: request %.1f MB (server limit %.0f MB), answer %.1f MB, "
      "%.3f s = %.0f orders/s, nav %.6f\n",
      req.orders_size(), filled, bytes / 1e6, served.max_receive() / 1e6, res.ByteSizeLong() / 1e6, seconds,
      req.orders_size() / seconds, res.cash().nav());
  const StreamOutcome stream = RunInProcess(run);
  const bool agree =
      filled == stream.filled && std::fabs(res.cash().nav() - stream.nav) <= 1e-9 * std::fabs(stream.nav);
  std::printf("agreement  %s (in-process stream: %lld filled, nav %.6f)\n",
              agree ? "the Batch answers the stream's fills and final net value" : "DIFFERENT RESULTS",
              static_cast<long long>(stream.filled), stream.nav);
  const double engine = EngineBatchSeconds(run);
  std::printf("engine     the same Batch in process: %.3f s, %.1f %% of the call\n", engine, 100 * engine / seconds);
  return agree;
}

// `clients` backtests at once, each over its own channel: per day one PlaceOrders and one EOD. Answers the days
// per second.
double RunStream(const Served& served, const LongRun& run, int clients) {
  std::atomic<int64_t> calls{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  const auto t0 = Clock::now();
  for (int c = 1; c <= clients; ++c) {
    threads.emplace_back([&, c] {
      auto stub = backtest::api::BacktestStreamService::NewStub(served.Channel());
      YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
      const std::string strategy = "s" + std::to_string(c);
      YV_GCC_FALSE_RESTRICT_END
      backtest::api::BacktestReq req = run.Request(strategy);
      req.set_not_save_result(true);
      backtest::api::BacktestRsp started;
      {
        grpc::ClientContext context;
        Authorize(context, c);
        if (!stub->Start(&context, req, &started).ok()) {
          ++failures;
          return;
        }
      }
      ++calls;
      for (int d = 0; d < static_cast<int>(run.days().size()); ++d) {
        backtest::api::PlaceOrdersReq place;
        place.set_backtest_id(started.backtest_id());
        for (int i = 0; i < static_cast<int>(run.symbols().size()); ++i)
          *place.add_orders() = run.OrderOf(i, d, strategy);
        backtest::api::PlaceOrdersRsp placed;
        grpc::ClientContext pc;
        Authorize(pc, c);
        if (!stub->PlaceOrders(&pc, place, &placed).ok()) ++failures;
        backtest::api::EODReq eod;
        eod.set_backtest_id(started.backtest_id());
        eod.mutable_date()->set_seconds(run.EndOfDay(d));
        backtest::api::EODRsp day;
        grpc::ClientContext ec;
        Authorize(ec, c);
        if (!stub->EOD(&ec, eod, &day).ok()) ++failures;
        calls += 2;
      }
      backtest::api::FinishReq finish;
      finish.set_backtest_id(started.backtest_id());
      backtest::api::BacktestRes res;
      grpc::ClientContext fc;
      Authorize(fc, c);
      if (!stub->Finish(&fc, finish, &res).ok()) ++failures;
      ++calls;
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  std::printf(
      "stream     %2d backtest(s) at once, %zu orders per PlaceOrders: %lld calls in %.3f s = %.0f calls/s "
      "(%lld days/s)%s\n",
      clients, run.symbols().size(), static_cast<long long>(calls.load()), seconds, calls.load() / seconds,
      static_cast<long long>(clients * run.days().size() / seconds), failures.load() ? " FAILURES" : "");
  return static_cast<double>(clients * run.days().size()) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
  int symbols = 100, days = 2500, stream_symbols = 10, stream_days = 250;
  for (int i = 1; i + 1 < argc; i += 2) {
    const int v = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--symbols") == 0)
      symbols = v;
    else if (std::strcmp(argv[i], "--days") == 0)
      days = v;
    else if (std::strcmp(argv[i], "--stream-symbols") == 0)
      stream_symbols = v;
    else if (std::strcmp(argv[i], "--stream-days") == 0)
      stream_days = v;
  }
  std::printf("backtest services over loopback gRPC through the RPC door (token checked, per-user owners)\n");
  bool agree = false;
  {
    const LongRun run(symbols, days);
    Served served(run);
    agree = RunBatch(served, run);
  }
  const LongRun stream_run(stream_symbols, stream_days);
  Served served(stream_run);
  const double served_days = RunStream(served, stream_run, 1);
  RunStream(served, stream_run, 16);
  const StreamOutcome alone = RunInProcess(stream_run);
  const double us_per_day = 1e6 * alone.seconds / static_cast<double>(stream_run.days().size());
  std::printf("engine     the same stream in process: %.1f us per day, %.1f %% of a day's calls for one backtest\n",
              us_per_day, us_per_day * served_days / 1e4);
  return agree ? 0 : 1;
}
