// The adapter's order road and its order-id store:
//  - PlaceToFront: a place command's body as the command stream hands it over (decode, then the session's
//    PlaceOrders) to the front's receipt of each insert, for commands of 1 and 100 orders (p50/p99 per
//    order). The session (kestrion-se's Kestrion) and a simulated front run in this process, the front on
//    its own thread reached over loopback TCP; the front stamps each frame as it reads it.
//  - ServerToFrontThroughTheProgram: the same road through the built kestrion-se program, from an in-test
//    adapter-protocol server's write of the command on the PullMsg stream to the ctp-sim-front process's
//    receipt (monotonic clock, shared by the processes), so it adds the gRPC stream's hop.
//  - CancelLookUp: finding the order of a cl_ord_id among 1,000 and 100,000 held orders (constant time),
//    and CancelByClOrdId: the session's whole cancel call with 100,000 orders held.
//  - WriterDrain: 1,000 mappings saved until the writer committed them; SaveToCommit: the loss window of
//    one mapping (saved to committed: what a SIGKILL inside it would lose).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "sim/ctp/front_core.h"
#include "sim/ctp/front_fixture.h"
#include "sim/ctp/front_process.h"
#include "sim/ctp/front_server.h"
#include "sim/ctp/wire_format.h"
#include "tradegw-direct/tgw-ctp/src/kestrion.h"
#include "tradegw-direct/tgw-ctp/src/order_book.h"
#include "tradegw-direct/tgw-ctp/testing/adapter_protocol_server.h"
#include "tradegw-direct/tgw-ctp/testing/kestrion_process.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace yv::kestrion;

// Both the in-process front and the separate front process load this fixture, so broker, user,
// password and instrument must match what the benchmarks log in with and order. The benchmarks buy
// at 3000, inside the price limits but below the price of 3500.
constexpr char kFixture[] = R"(
[front]
heartbeat_ms = 1000
settlement_required = true
first_session_id = 100

[[instruments]]
instrument_id = "rb2410"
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
balance = 1000000000000000.0
)";

// Converts to a floating-point count, so parts of a microsecond survive: 1,500 ns gives 1.5.
double Micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// Sorts the caller's vector in place and publishes two counters; without samples it adds none. The
// rank is q times the size, cut to an integer: with 2,000 samples p50 is element 1000 and p99
// element 1980 of the sorted values.
void Percentiles(benchmark::State& state, std::vector<double>& micros, const char* unit = "us") {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  auto at = [&](double q) { return micros[std::min(micros.size() - 1, static_cast<size_t>(q * micros.size()))]; };
  state.counters[std::string("p50_") + unit] = at(0.50);
  state.counters[std::string("p99_") + unit] = at(0.99);
}

// Drops everything below error level, so logging adds little to the timings while errors of the
// session or the store still reach stderr.
class NullLog final : public Log {
 public:
  bool Enabled(LogLevel level) const override { return level >= LogLevel::kError; }
  void Write(LogLevel level, std::string_view m) override {
    // A string_view need not end in a null byte, hence the explicit length.
    if (Enabled(level)) std::fprintf(stderr, "%.*s\n", static_cast<int>(m.size()), m.data());
  }
};

// Swallows the session's reports, which keeps their handling out of the figures. Login is
// therefore watched through the session's State(), not through a reported status.
class NullReporter final : public Reporter {
 public:
  void SendAccountStatus(int, const std::optional<std::string>&) override {}
  void SendOrder(const core::api::Order&) override {}
  void SendExecRpt(core::api::ExecRpt) override {}
  void SendCash(core::api::Cash) override {}
  void SendPosition(core::api::Position) override {}
};

class NullControl final : public AdapterControl {
 public:
  void End(EndReason) override {}
};

// A front in this process, on its own io thread, stamping every order insert as it reads it.
class InProcessFront {
 public:
  // The server is started before the io thread: run() returns at once on a context without work,
  // and address() needs the port.
  InProcessFront() {
    yv::Result<yv::ctp::FrontFixture> fixture = yv::ctp::ParseFixture(kFixture);
    core_ = std::make_unique<yv::ctp::FrontCore>(
        std::move(fixture).value(), [] { return std::chrono::system_clock::now(); }, 100, 1);
    yv::ctp::FrontServerOptions options;
    // Runs for each frame the server reads. The first byte of the body is the message type, so an
    // empty body is turned away before it is looked at. The time was taken before this callback,
    // so waiting for the mutex does not change it.
    options.on_frame = [this](yv::ctp::LinkId, std::string_view body, Clock::time_point received) {
      if (body.empty() || static_cast<yv::ctp::MsgType>(body[0]) != yv::ctp::MsgType::kReqOrderInsert) return;
      std::lock_guard<std::mutex> lock(mu_);
      inserts_.push_back(received);
      // Stored after the push: a reader that sees a count of n through the acquire load can ask
      // for entries 0 to n-1.
      count_.store(inserts_.size(), std::memory_order_release);
    };
    server_ = std::make_unique<yv::ctp::FrontServer>(io_, *core_, options);
    if (!server_->Start().ok()) std::abort();
    thread_ = std::thread([this] { io_.run(); });
  }
  ~InProcessFront() {
    // Stop is posted so that it runs on the io thread, which owns the server's work; the join then
    // waits for run() to return.
    boost::asio::post(io_, [this] { server_->Stop(); });
    thread_.join();
  }
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(server_->front_port()); }
  size_t count() const { return count_.load(std::memory_order_acquire); }
  // Needs i below count(). The lock is required although the entry is already written, because a
  // later push_back may move the vector's storage.
  Clock::time_point at(size_t i) {
    std::lock_guard<std::mutex> lock(mu_);
    return inserts_[i];
  }

 private:
  // Declared before the core and the server, so it is destroyed after them; the server holds
  // references to both.
  boost::asio::io_context io_;
  std::unique_ptr<yv::ctp::FrontCore> core_;
  std::unique_ptr<yv::ctp::FrontServer> server_;
  std::thread thread_;
  std::mutex mu_;
  std::vector<Clock::time_point> inserts_;
  std::atomic<size_t> count_{0};
};

// A logged-in session against the in-process front.
struct Road {
  Road() {
    dir = (std::filesystem::temp_directory_path() / ("kestrion-bench-" + std::to_string(getpid()))).string() + "/";
    std::filesystem::create_directories(dir);
    data::api::Instruments list;
    data::api::Instrument* i = list.add_data();
    // The symbol is the fixture's exchange and instrument id joined by a dot, and the multiplier
    // repeats the fixture's. Orders from Body() use the same symbol.
    i->set_symbol("SHFE.rb2410");
    i->set_multiplier(10);
    i->mutable_info()->set_sec_type(4);
    i->mutable_info()->set_price_tick(1);
    instruments.Apply(list);
    SessionContext context;
    // The context carries plain pointers to members of this struct. They are declared before the
    // session, so they outlive it.
    context.log = &log;
    context.reporter = &reporter;
    context.control = &control;
    context.instruments = &instruments;
    context.account_id = "bench";
    context.account_flow = dir;
    session = std::make_unique<Kestrion>(context);
    LoginData login;
    login.front_address = front.address();
    login.broker_id = "9999";
    login.user_id = "bench";
    login.password = "bench";
    session->Connect(login);
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    // Gives up after 30 seconds without reporting it; the benchmarks check the state themselves
    // and skip with an error.
    while (session->State().state != kStateLoggedIn && Clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  // The session is shut down and destroyed before its flow directory is removed.
  ~Road() {
    session->Shutdown();
    session.reset();
    std::filesystem::remove_all(dir);
  }
  // The encoding of a place command's body: `n` resting buys.
  std::string Body(int n) {
    core::api::Orders orders;
    for (int k = 0; k < n; ++k) {
      core::api::Order* o = orders.add_data();
      // The counter runs on across calls, so ids never repeat within the session and are
      // consecutive. BM_CancelByClOrdId relies on that to name the orders it placed.
      o->set_cl_ord_id("cl-" + std::to_string(next_cl++));
      o->set_account_id("bench");
      o->set_symbol("SHFE.rb2410");
      o->set_side(1);
      o->set_position_effect(1);
      o->set_order_type(1);
      o->set_order_duration(3);
      o->set_price(3000);
      o->set_volume(1);
    }
    return orders.SerializeAsString();
  }

  std::string dir;
  NullLog log;
  NullReporter reporter;
  NullControl control;
  InstrumentTable instruments;
  InProcessFront front;
  std::unique_ptr<Kestrion> session;
  uint64_t next_cl = 0;
};

// Built on first use, so a run filtered to the store benchmarks does not log in. The benchmarks
// that use it share one session, and orders placed by one are still held in the next.
Road* TheRoad() {
  static Road* road = new Road();  // lives to the end of the program (the front's thread with it)
  return road;
}

// Every order of a command is measured from the same start, so in a command of 100 the later
// inserts include the time spent on the earlier ones.
void BM_PlaceToFront(benchmark::State& state) {
  Road* road = TheRoad();
  if (road->session->State().state != kStateLoggedIn) {
    state.SkipWithError("no login at the in-process front");
    return;
  }
  const int batch = static_cast<int>(state.range(0));
  std::vector<double> micros;
  std::vector<double> calls;  // decode and PlaceOrders until it returns: the adapter's own share
  for (auto _ : state) {
    state.PauseTiming();
    const std::string body = road->Body(batch);
    // Read before the command goes out. As each iteration waits for all its inserts, the new ones
    // sit at first to first + batch - 1: with 2,000 already counted and a batch of 100, entries
    // 2000 to 2099.
    const size_t first = road->front.count();
    state.ResumeTiming();
    const Clock::time_point start = Clock::now();
    core::api::Orders orders;
    orders.ParseFromString(body);
    road->session->PlaceOrders(orders);
    calls.push_back(Micros(Clock::now() - start));
    while (road->front.count() < first + batch) std::this_thread::yield();
    for (int k = 0; k < batch; ++k) micros.push_back(Micros(road->front.at(first + k) - start));
  }
  Percentiles(state, micros);
  std::sort(calls.begin(), calls.end());
  // The upper middle element for an even count: element 1000 of 2,000.
  if (!calls.empty()) state.counters["call_p50_us"] = calls[calls.size() / 2];
  state.counters["orders"] = static_cast<double>(micros.size());
}
// The iteration count is fixed because every iteration leaves more orders in the shared session.
// Wall time is used since much of the work happens on other threads.
BENCHMARK(BM_PlaceToFront)->Arg(1)->Iterations(2000)->UseRealTime();
BENCHMARK(BM_PlaceToFront)->Arg(100)->Iterations(100)->UseRealTime();

// Works on a book filled by hand, without session or front, so only the look-up is timed.
void BM_CancelLookUp(benchmark::State& state) {
  NullLog log;
  InstrumentTable instruments;
  OrderIdStore store(log);
  OrderBook book(instruments, "bench", store, log);
  const int held = static_cast<int>(state.range(0));
  for (int i = 0; i < held; ++i) {
    core::api::Order o;
    o.set_cl_ord_id("cl-" + std::to_string(i));
    o.set_order_id("1:100:" + std::to_string(i));
    o.set_symbol("SHFE.rb2410");
    book.AddPlaced(o, std::to_string(i));
  }
  // The fixed seed gives the same probes on every run with the same size. Taken modulo the number
  // held, each probe names an order that exists.
  std::mt19937 rng(7);
  std::vector<std::string> probes;
  for (int i = 0; i < 1024; ++i) probes.push_back("cl-" + std::to_string(rng() % held));
  size_t k = 0;
  for (auto _ : state) {
    // A cancel's look-up has two steps: client id to order id, then order id to order. The mask
    // wraps the 1,024 probes, so k = 1024 uses probe 0 again.
    const std::string id = book.FindByClOrdId(probes[k++ & 1023]);
    benchmark::DoNotOptimize(book.Find(id));
  }
}
BENCHMARK(BM_CancelLookUp)->Arg(1000)->Arg(100000);

void BM_CancelByClOrdId(benchmark::State& state) {
  Road* road = TheRoad();
  if (road->session->State().state != kStateLoggedIn) {
    state.SkipWithError("no login at the in-process front");
    return;
  }
  // 100,000 resting orders held (those of the earlier benchmarks count too).
  const uint64_t first_cl = road->next_cl;
  // Fills up before the timed loop, in 100 commands of 1,000 orders. Counting from first_cl makes
  // each call add its own 100,000, whatever was placed earlier.
  while (road->next_cl - first_cl < 100'000) {
    core::api::Orders orders;
    orders.ParseFromString(road->Body(1000));
    road->session->PlaceOrders(orders);
  }
  // Each iteration cancels a different order, and 5,000 iterations stay well within the 100,000.
  // After both BM_PlaceToFront runs (2,000 and 10,000 orders) the first one cancelled is cl-12000.
  uint64_t k = first_cl;
  std::vector<double> micros;
  for (auto _ : state) {
    core::api::Orders cancel;
    cancel.add_data()->set_cl_ord_id("cl-" + std::to_string(k++));
    const Clock::time_point start = Clock::now();
    road->session->CancelOrders(cancel);
    // Ends when CancelOrders returns; the front's answer is not waited for.
    micros.push_back(Micros(Clock::now() - start));
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_CancelByClOrdId)->Iterations(5000)->UseRealTime();

// A store on a fresh file with its writer running. A leftover file of the same name is removed
// first, so old rows cannot affect the figures.
struct StoreFile {
  StoreFile() {
    path = (std::filesystem::temp_directory_path() / ("kestrion-bench-store-" + std::to_string(getpid()) + ".db"))
               .string();
    std::filesystem::remove(path);
    store = std::make_unique<OrderIdStore>(log);
    store->Open(path);
    store->StartWriter();
  }
  ~StoreFile() {
    // The writer is stopped and the store closed before the files go, including the -wal and -shm
    // files that SQLite keeps beside a database in write-ahead mode.
    store->Stop();
    store.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path + suffix);
  }
  NullLog log;
  std::string path;
  std::unique_ptr<OrderIdStore> store;
};

void BM_WriterDrain(benchmark::State& state) {
  StoreFile f;
  uint64_t n = 0;
  for (auto _ : state) {
    uint64_t last = 0;
    // Only the last sequence number is kept, since waiting for it stands for the whole thousand.
    for (int i = 0; i < 1000; ++i, ++n) last = f.store->Save("cl-" + std::to_string(n), "1:100:" + std::to_string(n));
    f.store->WaitWritten(last, std::chrono::seconds(60));
  }
  // kIsRate divides by the elapsed time: 20 iterations save 20,000 mappings, which over 2 seconds
  // would show as 10,000 per second.
  state.counters["mappings_per_s"] = benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
  const OrderIdStoreStats s = f.store->stats();
  // How well the writer groups its work: 20,000 rows in 100 batches would give 200.
  state.counters["rows_per_transaction"] = s.batches ? static_cast<double>(s.written) / s.batches : 0;
}
BENCHMARK(BM_WriterDrain)->Iterations(20)->UseRealTime();

// Waits for each mapping before saving the next, so no others queue up to share its transaction,
// unlike in BM_WriterDrain.
void BM_SaveToCommit(benchmark::State& state) {
  StoreFile f;
  std::vector<double> micros;
  uint64_t n = 0;
  for (auto _ : state) {
    const Clock::time_point start = Clock::now();
    const uint64_t seq = f.store->Save("cl-" + std::to_string(n), "1:100:" + std::to_string(n));
    ++n;
    f.store->WaitWritten(seq, std::chrono::seconds(60));
    micros.push_back(Micros(Clock::now() - start));
  }
  Percentiles(state, micros);
}
BENCHMARK(BM_SaveToCommit)->Iterations(2000)->UseRealTime();

// The built program between the in-test server and a front process.
void BM_ServerToFrontThroughTheProgram(benchmark::State& state) {
  using namespace yv::testing;
  const int batch = static_cast<int>(state.range(0));
  std::string error;
  std::unique_ptr<AdapterProtocolServer> server = AdapterProtocolServer::Start(&error);
  yv::Result<std::unique_ptr<yv::ctp::FrontProcess>> front = yv::ctp::FrontProcess::StartWithJournal(kFixture);
  std::unique_ptr<AdapterHome> home = AdapterHome::Make();
  if (!server || !front.ok() || !home) {
    state.SkipWithError("cannot start the server or the front");
    return;
  }
  home->WriteSettings("[default]\nloglevel = 3\nconnect_time_out = 600\n");
  tradegw::api::GetLoginRsp login;
  login.mutable_login()->set_password("bench");
  core::api::Property p;
  p.set_key("BrokerID");
  p.set_val("9999");
  (*login.mutable_conn_properties())["b"] = p;
  p.set_key("UserID");
  p.set_val("bench");
  (*login.mutable_conn_properties())["u"] = p;
  (*login.mutable_conn_addr()->mutable_address())["tdAddr"] = (*front)->front_address();
  // Set before the adapter starts, so the answer is there when it asks. The name "road" ties
  // together the login, the run, the statuses and the queued commands.
  server->SetLogin("road", login);
  AdapterRun run = StandardRun(KestrionProgram("kestrion-se"), *home, server->port(), "road", "bench-token");
  yv::Result<std::unique_ptr<AdapterProcess>> adapter = AdapterProcess::Start(run);
  // Searches all statuses received so far, so a login already followed by another status still
  // counts.
  const bool up = adapter.ok() && server->WaitUntil(
                                      [&] {
                                        for (const auto& s : server->Statuses("road")) {
                                          if (s.status().state() == kStateLoggedIn) return true;
                                        }
                                        return false;
                                      },
                                      std::chrono::seconds(60));
  if (!up) {
    state.SkipWithError("the adapter did not log in");
    return;
  }
  std::vector<double> micros;
  uint64_t cl = 0;
  // Journal entries already measured. The journal keeps growing, so with a batch of 100 the second
  // iteration waits for 200 entries and reads 100 to 199.
  size_t seen = 0;
  for (auto _ : state) {
    core::api::Orders orders;
    for (int k = 0; k < batch; ++k) {
      core::api::Order* o = orders.add_data();
      o->set_cl_ord_id("road-" + std::to_string(cl++));
      o->set_symbol("SHFE.rb2410");
      o->set_side(1);
      o->set_position_effect(1);
      o->set_order_type(1);
      o->set_price(3000);
      o->set_volume(1);
    }
    server->QueuePlace("road", orders);
    server->WaitUntil([&] { return (*front)->Journal("ReqOrderInsert").size() >= seen + batch; },
                      std::chrono::seconds(60));
    const auto writes = server->CommandWrites();
    // One command is queued per iteration and its inserts have been waited for, so the newest
    // write is the one that carried them.
    const Clock::time_point written = writes.back().written;
    const auto inserts = (*front)->Journal("ReqOrderInsert");
    // The second bound keeps the loop inside the journal when the wait timed out with fewer
    // entries.
    for (size_t k = seen; k < seen + batch && k < inserts.size(); ++k) {
      const Clock::time_point received{std::chrono::nanoseconds(std::stoll(inserts[k].at("t")))};
      micros.push_back(Micros(received - written));
    }
    seen += batch;
  }
  Percentiles(state, micros);
  // Asks the adapter to log out and gives its process up to 30 seconds to end.
  server->QueueLogout("road");
  (*adapter)->Wait(std::chrono::seconds(30));
}
BENCHMARK(BM_ServerToFrontThroughTheProgram)->Arg(1)->Iterations(300)->UseRealTime();
BENCHMARK(BM_ServerToFrontThroughTheProgram)->Arg(100)->Iterations(30)->UseRealTime();

}  // namespace

// Benchmarks run in the order they are registered, so BM_PlaceToFront's orders are already held
// when BM_CancelByClOrdId begins.
BENCHMARK_MAIN();
