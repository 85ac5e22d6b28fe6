// The trade gateway's hot paths, measured:
//  1. report ingestion: 20,000 order and execution reports per second on one account, paced, while a query
//     thread reads the account: p50/p99/max from the report's hand-over to the publisher callback, losses, and
//     the queries' latency meanwhile;
//  2. PlaceOrders over gRPC (door, token check against yvplat-sim, the gateway, an inline scripted channel):
//     batches of 1, 10 and 100 orders on 1 and 20 accounts with a query thread running: handler cost per order
//     inside the server and call p50/p99; the same with a channel that takes 50 ms per command.
//  3. "place-journal": the inline case without and then with the order journal (every order record written
//     to a file before the call answers), in one run, and the ratio of the handler's cost per order.
// A bench program (not ctest); scripts/bench.sh runs it.
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "platform/core/util/gcc_warnings.h"
#include "platform/tradegw/serv/trade_gw_test_support.h"
#include "platform/tradegw/serv/tradegw_rpc.h"
#include "sim/platform/serving_harness.h"
#include "trade.service.grpc.pb.h"

namespace yv::tradegw {
namespace {

using Steady = std::chrono::steady_clock;
using testing::GatewayHarness;

// Page faults taken by the calling thread so far (first touches of fresh memory).
long ThreadFaults() {
  rusage usage{};
  getrusage(RUSAGE_THREAD, &usage);
  return usage.ru_minflt + usage.ru_majflt;
}

double Micros(Steady::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

struct Stats {
  std::vector<double> us;
  void Add(double v) { us.push_back(v); }
  double Pct(double p) {
    if (us.empty()) return 0;
    std::sort(us.begin(), us.end());
    return us[std::min(us.size() - 1, static_cast<size_t>(p * static_cast<double>(us.size())))];
  }
};

// An EventSink that notes when each order and execution report arrives.
class TimingSink final : public events::RecordingEventSink {
 public:
  void OnOrderStatusCallback(const core::api::Order&) override { Mark(); }
  void OnExecRptCallback(const core::api::ExecRpt&) override { Mark(); }
  void OnPositionCallback(const core::api::Position&) override {}
  void OnCashCallback(const core::api::Cash&) override {}
  void Mark() {
    last_ = Steady::now();
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  Steady::time_point last() const { return last_; }
  size_t count() const { return count_.load(); }

 private:
  thread_local static Steady::time_point last_;
  std::atomic<size_t> count_{0};
};
thread_local Steady::time_point TimingSink::last_;

void ReportIngestion() {
  TimingSink sink;
  GatewayHarness h(nullptr, {}, &sink);
  h.market().Add("DCE.m2409", 4, 0, 10, 3000);
  h.Start();
  h.AddAccount("u1", "a1");
  h.LoginAccount("u1", "a1");
  h.scheduler().AdvanceBy(std::chrono::seconds(15));
  auto channel = h.channels().For("a1");

  constexpr int kRate = 20000;
  constexpr int kSeconds = 5;
  constexpr int kLiveOrders = 2000;  // reports cycle over this many orders: new, fill report, filled
  std::atomic<bool> done{false};
  Stats queries;
  std::thread reader([&] {
    trade::api::GetIntradayOrdersReq orders;
    orders.set_account_id("a1");
    orders.mutable_filter()->set_limit(100);
    trade::api::GetPositionsReq positions;
    positions.set_account_id("a1");
    trade::api::GetUnfinishedOrdersReq unfinished;
    unfinished.set_account_id("a1");
    while (!done.load()) {
      auto t0 = Steady::now();
      (void)h.server().trade().GetIntradayOrders("u1", orders);
      (void)h.server().trade().GetPositions("u1", positions);
      (void)h.server().trade().GetUnfinishedOrders("u1", unfinished);
      queries.Add(Micros(Steady::now() - t0));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  Stats latency;
  const auto start = Steady::now();
  const int total = kRate * kSeconds;
  for (int i = 0; i < total; ++i) {
    std::this_thread::sleep_until(start + std::chrono::nanoseconds(1'000'000'000LL * i / kRate));
    const int n = i / 3;
    YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
    const std::string id = "o" + std::to_string(n % kLiveOrders) + "-" + std::to_string(n / kLiveOrders);
    YV_GCC_FALSE_RESTRICT_END
    const auto t0 = Steady::now();
    if (i % 3 == 1) {
      core::api::ExecRpt trade;
      trade.set_account_id("a1");
      YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
      trade.set_exec_id("x" + std::to_string(n));
      YV_GCC_FALSE_RESTRICT_END
      trade.set_cl_ord_id(id);
      trade.set_symbol("DCE.m2409");
      trade.set_side(1);
      trade.set_position_effect(1);
      trade.set_exec_type(15);
      trade.set_volume(1);
      trade.set_price(3000);
      channel->PlayExecRpt(trade);
    } else {
      core::api::Order order;
      order.set_account_id("a1");
      order.set_cl_ord_id(id);
      order.set_symbol("DCE.m2409");
      order.set_status(i % 3 == 0 ? 1 : 3);
      order.set_volume(1);
      channel->PlayOrder(order);
    }
    latency.Add(Micros(sink.last() - t0));
  }
  const double seconds = std::chrono::duration<double>(Steady::now() - start).count();
  done.store(true);
  reader.join();
  std::printf("report ingestion: %d reports in %.2f s (%.0f/s) on one account; published %zu\n", total, seconds,
              total / seconds, sink.count());
  std::printf("  report -> publisher callback: p50 %.1f us  p99 %.1f us  max %.1f us\n", latency.Pct(0.5),
              latency.Pct(0.99), latency.Pct(1.0));
  std::printf("  queries meanwhile (intraday limit 100 + positions + unfinished): n=%zu p50 %.1f us  p99 %.1f us\n",
              queries.us.size(), queries.Pct(0.5), queries.Pct(0.99));
}

// The handler's p50 cost per order of each case ("1x10": 1 account, batches of 10).
using CaseFigures = std::vector<std::pair<std::string, double>>;

CaseFigures PlaceOrdersOverGrpc(std::chrono::milliseconds command_delay, const std::string& journal = "") {
  CaseFigures figures;
  TradeGwServerOptions gateway_options;
  gateway_options.order_journal = journal;
  TimingSink sink;
  GatewayHarness h(nullptr, gateway_options, &sink);
  h.market().Add("DCE.m2409", 4, 0, 10, 3000);
  h.Start();
  constexpr int kAccounts = 20;
  for (int a = 0; a < kAccounts; ++a) {
    YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
    const std::string id = "a" + std::to_string(a);
    YV_GCC_FALSE_RESTRICT_END
    h.AddAccount("u1", id);
    h.LoginAccount("u1", id);
    testing::ChannelScript script;
    script.command_delay = command_delay;
    script.records_batches = false;  // a broker's channel keeps no copy of what it sent
    h.channels().For(id)->SetScript(script);
  }
  yv::testing::ServingHarness serving;
  // Named: for a temporary default record, GCC 12 at -O3 falsely warns its strings may be used uninitialised.
  yv::testing::ServingOptions options;
  Status started = serving.Start([&](rpc::RpcDoor& door) { return RegisterTradeService(door, h.server().trade()); },
                                 std::move(options));
  if (!started.ok()) {
    std::printf("serving stack did not start: %s\n", started.message().c_str());
    return figures;
  }
  auto stub = trade::api::TradeService::NewStub(serving.channel());
  std::atomic<bool> done{false};
  std::thread reader([&] {
    auto query = trade::api::TradeService::NewStub(serving.channel());
    while (!done.load()) {
      auto ctx = yv::testing::ServingHarness::As(yv::testing::ServingHarness::kUser1Token);
      trade::api::GetCashReq cash;
      cash.set_account_id("a0");
      core::api::Cashes answer;
      (void)query->GetCash(ctx.get(), cash, &answer);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  std::printf("PlaceOrders over gRPC, channel %s%s:\n",
              command_delay.count() ? "taking 50 ms per command" : "inline (queues at once)",
              journal.empty() ? "" : ", order journal on");
  for (int accounts : {1, 20}) {
    for (int batch : {1, 10, 100}) {
      if (const char* only = std::getenv("YV_PLACE_CASE");
          only != nullptr && std::to_string(accounts) + "x" + std::to_string(batch) != only) {
        continue;
      }
      Stats calls;
      // The slow channel's lanes take 50 ms per command, so its cases are short: 50 calls, and at least ten
      // commands per lane (20 accounts in batches of 1: 200 calls), about 2.5 s of queued work per case.
      const int slow_rounds = std::max(50, 10 * accounts / std::min(batch, accounts));
      const int rounds = command_delay.count() ? slow_rounds : (batch == 100 ? 200 : 1000);
      for (int r = 0; r < rounds; ++r) {
        core::api::Orders req;
        for (int i = 0; i < batch; ++i) {
          core::api::Order* o = req.add_data();
          YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
          o->set_account_id("a" + std::to_string((r * batch + i) % accounts));
          YV_GCC_FALSE_RESTRICT_END
          o->set_symbol("DCE.m2409");
          o->set_side(1);
          o->set_position_effect(1);
          o->set_order_type(1);
          o->set_order_style(1);
          o->set_price(3000);
          o->set_volume(1);
        }
        auto ctx = yv::testing::ServingHarness::As(yv::testing::ServingHarness::kUser1Token);
        core::api::Orders answer;
        const auto t0 = Steady::now();
        const grpc::Status s = stub->PlaceOrders(ctx.get(), req, &answer);
        calls.Add(Micros(Steady::now() - t0));
        if (!s.ok()) std::printf("  call failed: %s\n", s.error_message().c_str());
      }
      // The handler alone, on this thread, with the same requests.
      auto local = GatewayHarness::Call("u1");
      Stats handler;
      const long faults_before = ThreadFaults();
      for (int r = 0; r < rounds; ++r) {
        core::api::Orders req;
        for (int i = 0; i < batch; ++i) {
          core::api::Order* o = req.add_data();
          YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
          o->set_account_id("a" + std::to_string((r * batch + i) % accounts));
          YV_GCC_FALSE_RESTRICT_END
          o->set_symbol("DCE.m2409");
          o->set_side(1);
          o->set_position_effect(1);
          o->set_order_type(1);
          o->set_order_style(1);
          o->set_price(3000);
          o->set_volume(1);
        }
        const auto t0 = Steady::now();
        (void)h.server().trade().PlaceOrders("u1", ChannelContext::From(local), std::move(req));
        handler.Add(Micros(Steady::now() - t0) / batch);
      }
      const double faults = static_cast<double>(ThreadFaults() - faults_before) / (rounds * batch);
      figures.emplace_back(std::to_string(accounts) + "x" + std::to_string(batch), handler.Pct(0.5));
      std::printf(
          "  %2d account(s), batch %3d: handler %.2f us/order (p50, %.2f page faults/order), call p50 %.0f us  "
          "p99 %.0f us\n",
          accounts, batch, handler.Pct(0.5), faults, calls.Pct(0.5), calls.Pct(0.99));
    }
  }
  done.store(true);
  reader.join();
  serving.Stop();
  return figures;
}

// The journal's cost: the inline cases without it and with it, one after the other in this run.
void PlaceOrdersWithJournal() {
  char pattern[] = "/tmp/tradegw_bench_XXXXXX";
  if (mkdtemp(pattern) == nullptr) return;
  const std::string journal = std::string(pattern) + "/orders.journal";
  const CaseFigures without = PlaceOrdersOverGrpc(std::chrono::milliseconds(0));
  const CaseFigures with = PlaceOrdersOverGrpc(std::chrono::milliseconds(0), journal);
  double load[3] = {0, 0, 0};
  (void)getloadavg(load, 3);
  std::printf("order journal, handler p50 per order (load average %.2f):\n", load[0]);
  for (size_t i = 0; i < without.size() && i < with.size(); ++i) {
    std::printf("  %-6s without %.2f us, with %.2f us: ratio %.2f\n", without[i].first.c_str(), without[i].second,
                with[i].second, without[i].second > 0 ? with[i].second / without[i].second : 0.0);
  }
  std::remove(journal.c_str());
  rmdir(pattern);
}

}  // namespace
}  // namespace yv::tradegw

// With no argument every phase but "place-journal" runs; "reports", "place" (inline channel), "place-slow" or
// "place-journal" runs one.
int main(int argc, char** argv) {
  if (std::getenv("YV_BINARY_DIR") == nullptr) setenv("YV_BINARY_DIR", YV_BINARY_DIR, 1);
  const std::string only = argc > 1 ? argv[1] : "";
  std::printf("machine: %u cores\n", std::thread::hardware_concurrency());
  if (only.empty() || only == "reports") yv::tradegw::ReportIngestion();
  if (only.empty() || only == "place") yv::tradegw::PlaceOrdersOverGrpc(std::chrono::milliseconds(0));
  if (only.empty() || only == "place-slow") yv::tradegw::PlaceOrdersOverGrpc(std::chrono::milliseconds(50));
  if (only == "place-journal") yv::tradegw::PlaceOrdersWithJournal();
  return 0;
}
