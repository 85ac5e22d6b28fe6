// Round trips through the trader API (edition se) and ctp-sim-front on loopback: order insert to order
// report and to trade report, one order at a time (latency p50/p99) and pipelined (orders per second).
// The front is started once by this program and stopped by its PID at the end. This is the yardstick the
// adapter is measured against: its own order path adds to these numbers.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/ctp/front_process.h"
#include "sim/ctp/trader_api.h"

namespace {

using Clock = std::chrono::steady_clock;

// The ids and the password are repeated as literals in Session::Order and in main, so they change
// together.
constexpr char kFixture[] = R"(
[front]
heartbeat_ms = 1000
settlement_required = true

[[instruments]]
instrument_id = "rb2405"
exchange_id = "SHFE"
price = 3500.0
multiplier = 10
margin_ratio = 0.1
depth = 0
max_order_volume = 1000000
upper_limit = 100000.0
lower_limit = 1.0

[[accounts]]
broker_id = "9999"
user_id = "bench"
password = "bench"
balance = 1000000000000.0
)";

// Takes the field as an array, so N comes from its type and a plain pointer does not compile. A
// value of N or more characters is cut to N - 1 and still ends in a zero byte.
template <size_t N>
void Put(char (&field)[N], const std::string& v) {
  std::snprintf(field, N, "%s", v.c_str());
}

// Counts what arrives; the benchmark thread spins on the counters.
class CountingSpi : public CThostFtdcTraderSpi {
 public:
  void OnFrontConnected() override { connected = true; }
  // An answer that carries an error also sets logged_in, so that main does not wait out its 30
  // seconds; session_id then stays 0, which is how main tells the two apart. The id is stored
  // before the flag, so whoever sees the flag sees the id.
  void OnRspUserLogin(CThostFtdcRspUserLoginField* r, CThostFtdcRspInfoField* info, int, bool) override {
    if (r != nullptr && (info == nullptr || info->ErrorID == 0)) session_id = r->SessionID;
    logged_in = true;
  }
  void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField*, CThostFtdcRspInfoField*, int, bool) override {
    confirmed = true;
  }
  void OnRspOrderInsert(CThostFtdcInputOrderField*, CThostFtdcRspInfoField*, int, bool) override { ++refused; }
  // An order can bring several reports, so they are counted by status: the wait for an accepted
  // order must not end on an earlier report of the same order.
  void OnRtnOrder(CThostFtdcOrderField* o) override {
    if (o->OrderStatus == THOST_FTDC_OST_Unknown) ++submitted;
    if (o->OrderStatus == THOST_FTDC_OST_NoTradeQueueing) ++accepted;
  }
  void OnRtnTrade(CThostFtdcTradeField*) override { ++trades; }

  std::atomic<bool> connected{false};
  std::atomic<bool> logged_in{false};
  std::atomic<bool> confirmed{false};
  std::atomic<int> session_id{0};
  std::atomic<uint64_t> submitted{0};
  std::atomic<uint64_t> accepted{0};
  std::atomic<uint64_t> trades{0};
  std::atomic<uint64_t> refused{0};
};

// Yields instead of sleeping, since a sleep would show up in the measured time. The test is for
// less than the target, so a counter that has already passed it ends the wait at once; after 30
// seconds without reaching it the answer is false.
bool SpinUntil(const std::atomic<uint64_t>& counter, uint64_t target) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (counter.load(std::memory_order_acquire) < target) {
    if (Clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

template <typename Flag>
bool WaitFlag(const Flag& flag) {
  const auto deadline = Clock::now() + std::chrono::seconds(30);
  while (!flag.load()) {
    if (Clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One logged-in API session against the front.
struct Session {
  CountingSpi spi;
  CThostFtdcTraderApi* api = nullptr;
  // Counts up over all benchmarks, as they share one Session, so no reference repeats within the
  // session.
  int order_ref = 0;
  int request_id = 0;
  bool long_held = false;  // alternates opening and closing so the position stays small

  // The braces zero the fields that are not set below. Each order is for one lot, so it can bring
  // at most one trade report; the targets of the trade benchmarks count on that.
  CThostFtdcInputOrderField Order(char direction, char offset, double price) {
    CThostFtdcInputOrderField in{};
    Put(in.BrokerID, "9999");
    Put(in.InvestorID, "bench");
    Put(in.InstrumentID, "rb2405");
    Put(in.ExchangeID, "SHFE");
    Put(in.OrderRef, std::to_string(++order_ref));
    in.Direction = direction;
    in.CombOffsetFlag[0] = offset;
    in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
    in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    in.LimitPrice = price;
    in.VolumeTotalOriginal = 1;
    in.TimeCondition = THOST_FTDC_TC_GFD;
    in.VolumeCondition = THOST_FTDC_VC_AV;
    in.MinVolume = 1;
    in.ContingentCondition = THOST_FTDC_CC_Immediately;
    return in;
  }

  // An order that trades at once: a buy that opens, or a sell that closes it.
  CThostFtdcInputOrderField Crossing() {
    // Flipped before use, so the first call buys at 3600 and the second sells at 3400, on either
    // side of the fixture's 3500.
    long_held = !long_held;
    return long_held ? Order(THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3600)
                     : Order(THOST_FTDC_D_Sell, THOST_FTDC_OF_CloseToday, 3400);
  }

  // True means that the request was sent; the front's own refusal comes later, through
  // OnRspOrderInsert.
  bool Insert(const CThostFtdcInputOrderField& in) {
    // Never limited by this fixture; a refusal would spoil the measurement.
    return api->ReqOrderInsert(&in, ++request_id) == 0;
  }
};

// Sorts the caller's samples in place and sets no counters when there are none. The index is the
// quantile times the count, cut to a whole number: of 200 samples p99 takes index 198. kIsRate
// divides the count by the elapsed time.
void Percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters["p50_us"] = at(0.50);
  state.counters["p99_us"] = at(0.99);
  state.counters["orders_per_s"] = benchmark::Counter(static_cast<double>(micros.size()), benchmark::Counter::kIsRate);
}

double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The waiting orders are not cancelled here, so they pile up as the benchmark runs. A failure ends
// the loop, and the samples taken until then are still reported.
void BM_InsertToOrderReport(benchmark::State& state, Session* s) {
  std::vector<double> micros;
  for (auto _ : state) {
    // Read before the insert: the report may arrive before the wait begins, and it must still
    // count.
    const uint64_t target = s->spi.accepted.load() + 1;
    // A buy below the price waits in the book: its accepted report is the round trip.
    auto start = Clock::now();
    if (!s->Insert(s->Order(THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 3000)) || !SpinUntil(s->spi.accepted, target)) {
      state.SkipWithError("no order report");
      break;
    }
    micros.push_back(Micros(Clock::now() - start));
  }
  Percentiles(state, micros);
}

void BM_InsertToTradeReport(benchmark::State& state, Session* s) {
  std::vector<double> micros;
  for (auto _ : state) {
    const uint64_t target = s->spi.trades.load() + 1;
    auto start = Clock::now();
    if (!s->Insert(s->Crossing()) || !SpinUntil(s->spi.trades, target)) {
      state.SkipWithError("no trade report");
      break;
    }
    micros.push_back(Micros(Clock::now() - start));
  }
  Percentiles(state, micros);
}

// A batch of crossing orders sent back to back; the time until the last trade report.
void BM_PipelinedInsertsToTradeReport(benchmark::State& state, Session* s) {
  const int batch = static_cast<int>(state.range(0));
  std::vector<double> micros;
  for (auto _ : state) {
    // With 40 trades counted so far and a batch of 100, the wait ends at 140.
    const uint64_t target = s->spi.trades.load() + batch;
    auto start = Clock::now();
    for (int i = 0; i < batch; ++i) {
      if (!s->Insert(s->Crossing())) {
        state.SkipWithError("insert refused");
        return;
      }
    }
    if (!SpinUntil(s->spi.trades, target)) {
      state.SkipWithError("trade reports missing");
      return;
    }
    // The batch's time shared out over its orders, not a round trip: 1000 orders in 50000 us give
    // 50.
    micros.push_back(Micros(Clock::now() - start) / batch);
  }
  std::sort(micros.begin(), micros.end());
  state.counters["us_per_order_p50"] = micros.empty() ? 0 : micros[micros.size() / 2];
  state.counters["orders_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * batch, benchmark::Counter::kIsRate);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  yv::Result<std::unique_ptr<yv::ctp::FrontProcess>> front = yv::ctp::FrontProcess::Start(kFixture);
  if (!front.ok()) {
    std::fprintf(stderr, "ctp_front_bench: %s\n", front.status().message().c_str());
    return 1;
  }
  Session session;
  session.api = CThostFtdcTraderApi::CreateFtdcTraderApi("");
  // The callbacks, the front's address and the topic have to be in place before Init, which starts
  // connecting.
  session.api->RegisterSpi(&session.spi);
  const std::string address = (*front)->front_address();
  session.api->RegisterFront(address.c_str());
  // Quick: just what is sent after this login. A replay of earlier reports would raise the
  // counters.
  session.api->SubscribePrivateTopic(THOST_TERT_QUICK);
  session.api->Init();
  bool ready = WaitFlag(session.spi.connected);
  CThostFtdcReqUserLoginField login{};
  Put(login.BrokerID, "9999");
  Put(login.UserID, "bench");
  Put(login.Password, "bench");
  ready = ready && session.api->ReqUserLogin(&login, ++session.request_id) == 0 && WaitFlag(session.spi.logged_in) &&
          session.spi.session_id.load() != 0;
  CThostFtdcSettlementInfoConfirmField confirm{};
  Put(confirm.BrokerID, "9999");
  Put(confirm.InvestorID, "bench");
  ready = ready && session.api->ReqSettlementInfoConfirm(&confirm, ++session.request_id) == 0 &&
          WaitFlag(session.spi.confirmed);
  int status = 1;
  if (!ready) {
    std::fprintf(stderr, "ctp_front_bench: could not log in:\n%s\n", (*front)->Log().c_str());
  } else {
    benchmark::RegisterBenchmark("InsertToOrderReport", BM_InsertToOrderReport, &session)->UseRealTime();
    benchmark::RegisterBenchmark("InsertToTradeReport", BM_InsertToTradeReport, &session)->UseRealTime();
    benchmark::RegisterBenchmark("PipelinedInsertsToTradeReport", BM_PipelinedInsertsToTradeReport, &session)
        ->Arg(100)
        ->Arg(1000)
        ->UseRealTime();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    status = session.spi.refused.load() == 0 ? 0 : 1;
  }
  // The callbacks are detached before the API is released, since the session and its counters go
  // away with main. The front stops last, when its client is gone.
  session.api->RegisterSpi(nullptr);
  session.api->Release();
  (*front)->Stop();
  return status;
}
