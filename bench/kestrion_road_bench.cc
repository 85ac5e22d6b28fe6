// The whole road of an order on a mode-1 account, measured with every part a separate process:
// yvplat-sim, `yvterm-serv serve`, the adapter (kestrion-se-sim, --adapter) started by the server's local
// channel, ctp-sim-front, and an MQTT subscriber of the owner (mosquitto_sub printing "topic payload" lines into
// a pipe). The server and its adapter run on --cores, the rest on --client-cores.
//  1. one order per PlaceOrders call over gRPC, paced at 1 and at 100 orders per second: p50/p99/max from the
//     call's start to the trade's event (json/.../execrpt, exec type 15) read from the subscriber and the count
//     of those later than 12 ms, beside the floor: the p50 of a trivial call on the same server
//     (TermService/GetStatus, one after each order), and the ratio of the two p50s; the socket floor: the p50
//     of a loopback TCP round trip of 32 bytes to an echo thread on the server's cores (one after each
//     GetStatus), and the ratio that the order's road would have if it did nothing but cross its sockets: it
//     crosses one seven times one way (PlaceOrders to the server, the command to the adapter, the insert to
//     the front, the front's reports to the adapter, the adapter's to the server, the event to the
//     subscriber, its line to this program), 3.5 round trips, where GetStatus crosses two; the wake-up floor:
//     the p50 of a round trip between this thread and a thread on the server's cores waiting on a condition
//     variable (each wakes the other once, as every hand-over between two threads of the road does); the CPU
//     time per order of
//     the server and of its adapter over the phase (the server's includes the GetStatus calls). The 100/s
//     phase runs once more with a writer loading the disk beside it (4 MiB blocks with O_DIRECT over a 256 MiB
//     file, as dd oflag=direct writes; --no-disk-load skips it);
//  2. a burst: 1,000 orders in one PlaceOrders call, all filled: the time until the server holds the 1,000
//     order reports (status 3 in GetIntradayOrders) and the 1,000 trades (GetIntradayExecrpts), and until the
//     subscriber has read the 1,000 trade events;
//  3. the fault run: front drops (KESTRION_FAULT_DROPS, 100 by default) while orders flow (one PlaceOrders call
//     every 20 ms): each drop waits for state 5 and then 3 on the owner's status topic and for three more trade
//     events before the next drop; afterwards the front's
//     login count, the trades (every exec id once), the order references (every adapter order id once, no
//     order refused for a repeated reference) and the position the gateway holds against the front's fills;
//  4. with --day-orders: for each size, a fresh front whose day already holds that many filled orders of an
//     earlier session, and the time of the account's first login (its adapter reports the whole day) and of
//     one after a logout, with the state each ended in.
// With --against (a release build folder of the landed version; YV_BENCH_ROAD_AGAINST), --runs paired runs of
// phase 1 (and 2, 3 when asked) of that build and this one, alternating which goes first, then every figure
// of both as min / median / max with the ratio of the medians, then phase 4 of both. The front, yvplat-sim and
// the subscriber are this build's in every run: only the server and its adapter differ.
// A bench program (not ctest); scripts/bench.sh runs it. The subscriber's pipe adds its own few microseconds.
// Options choose the phases and their sizes (--help); the machine's load average is printed beside the figures.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <CLI/CLI.hpp>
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

// The broker: rb2705 at 3180 with any volume at each price; b1 authenticates as every build can, and its day
// holds `day_orders` filled orders of an earlier session.
std::string FrontToml(int day_orders) {
  ctp::FrontFixture front = ctp::RoadFront(4, 9000);
  front.accounts.push_back(ctp::AuthenticatingAccount("b1", kBrokerPassword, 1e8));
  front.accounts.back().day_orders = day_orders;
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
bool FaultRun(int drops, ctp::FrontProcess& front, Trades& events, Place& place,
              trade::api::TradeService::Stub* trade) {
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
      drops, seconds, calls.load(), failed_calls.load(), events.count() - fills_before, relogins,
      static_cast<long long>(logins), h.orders, h.filled, h.trades, h.duplicate_trades, h.repeated_refs,
      h.refused_repeat, static_cast<long long>(h.position), h.filled, settled ? "" : " (NOT EQUAL after 60 s)");
  return relogins == drops && logins == drops && settled && h.duplicate_trades == 0 && h.repeated_refs == 0 &&
         h.refused_repeat == 0;
}

// The phases to run and their sizes.
struct Phases {
  int slow_orders = 30;    // paced at 1 order/s; 0 skips
  int fast_orders = 1000;  // paced at 100 orders/s; 0 skips
  bool disk_load = true;   // the 100 orders/s phase once more with a writer loading the disk
  bool burst = true;
  int drops = 100;              // front drops of the fault run; 0 skips
  std::vector<int> day_orders;  // the days whose logins are timed (none: skipped)
  std::string adapter = "kestrion-se-sim";
  // The server and its adapter; this program, the front, yvplat-sim, the subscriber (6,7 and 0-5 on 8 cores).
  std::string cores = yv::bench::CoreListText(yv::bench::DefaultCorePlacement().server);
  std::string client_cores = yv::bench::CoreListText(yv::bench::DefaultCorePlacement().clients);
};

// CPU time (user and system) of process `pid` so far, in microseconds; -1 when it cannot be read.
double CpuMicros(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {  // fields 14 and 15: utime, stime (clock ticks)
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1e6 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The child of `parent` whose command name begins with `name`; 0 when none.
pid_t ChildNamed(pid_t parent, const std::string& name) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.empty() || !std::all_of(pid_text.begin(), pid_text.end(), ::isdigit)) continue;
    std::ifstream in(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t open = text.find('('), close = text.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    const std::string comm = text.substr(open + 1, close - open - 1);
    std::istringstream rest(text.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (ppid == parent && comm.rfind(name.substr(0, 15), 0) == 0) return std::atoi(pid_text.c_str());
  }
  return 0;
}

// A writer that loads the disk beside a run, as `dd oflag=direct` would: 4 MiB blocks with O_DIRECT over a
// 256 MiB file, again and again, until it is destroyed.
class DiskLoad {
 public:
  explicit DiskLoad(const fs::path& file) : file_(file) {
    thread_ = std::thread([this] { Write(); });
  }
  ~DiskLoad() {
    stop_ = true;
    thread_.join();
    fs::remove(file_);
  }
  // Mebibytes written per second so far.
  double rate() const {
    const double seconds = std::chrono::duration<double>(Steady::now() - start_).count();
    return seconds > 0 ? static_cast<double>(written_.load()) / (1 << 20) / seconds : 0;
  }

 private:
  void Write() {
    constexpr size_t kBlock = 4 << 20, kBlocks = 64;
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_DIRECT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    void* buffer = nullptr;
    if (posix_memalign(&buffer, 4096, kBlock) != 0) {
      ::close(fd);
      return;
    }
    std::memset(buffer, 0x5a, kBlock);
    for (size_t i = 0; !stop_; i = (i + 1) % kBlocks) {
      if (::pwrite(fd, buffer, kBlock, static_cast<off_t>(i * kBlock)) != static_cast<ssize_t>(kBlock)) break;
      written_ += kBlock;
    }
    std::free(buffer);
    ::close(fd);
  }
  const fs::path file_;
  const Steady::time_point start_ = Steady::now();
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> written_{0};
  std::thread thread_;
};

// The socket floor: an echo thread on `cores` behind a loopback TCP connection of this program.
class SocketEcho {
 public:
  explicit SocketEcho(const std::string& cores) {
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      if (listener >= 0) ::close(listener);
      return;
    }
    thread_ = std::thread([listener, cores] {
      (void)yv::bench::PinToCores(cores);
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      ::close(listener);
      if (fd < 0) return;
      const int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      char buffer[64];
      for (;;) {
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0 || ::send(fd, buffer, static_cast<size_t>(n), MSG_NOSIGNAL) != n) break;
      }
      ::close(fd);
    });
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    if (fd_ >= 0 && (::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0 ||
                     ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~SocketEcho() {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SocketEcho(const SocketEcho&) = delete;
  SocketEcho& operator=(const SocketEcho&) = delete;

  // One round trip of 32 bytes, in microseconds; -1 when the echo is gone.
  double RoundTrip() {
    char buffer[32] = {};
    const auto t0 = Steady::now();
    if (fd_ < 0 || ::send(fd_, buffer, sizeof buffer, MSG_NOSIGNAL) != static_cast<ssize_t>(sizeof buffer)) return -1;
    for (size_t got = 0; got < sizeof buffer;) {
      const ssize_t n = ::recv(fd_, buffer + got, sizeof buffer - got, 0);
      if (n <= 0) return -1;
      got += static_cast<size_t>(n);
    }
    return Micros(Steady::now() - t0);
  }

 private:
  int fd_ = -1;
  std::thread thread_;
};

// The wake-up floor: a thread on `cores` that answers each turn of this program's thread.
class ThreadEcho {
 public:
  explicit ThreadEcho(const std::string& cores) {
    thread_ = std::thread([this, cores] {
      (void)yv::bench::PinToCores(cores);
      std::unique_lock<std::mutex> lock(mu_);
      for (;;) {
        cv_.wait(lock, [this] { return asked_ || stop_; });
        if (stop_) return;
        asked_ = false;
        answered_ = true;
        cv_.notify_all();
      }
    });
  }
  ~ThreadEcho() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  ThreadEcho(const ThreadEcho&) = delete;
  ThreadEcho& operator=(const ThreadEcho&) = delete;

  // One turn there and back, in microseconds.
  double RoundTrip() {
    const auto t0 = Steady::now();
    std::unique_lock<std::mutex> lock(mu_);
    asked_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return answered_; });
    answered_ = false;
    return Micros(Steady::now() - t0);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool asked_ = false, answered_ = false, stop_ = false;  // guarded by mu_
  std::thread thread_;
};

// One road: the front (a day of `day_orders` filled orders already on it), yvplat-sim, and `yvterm-serv
// serve` of the build in `bin` with its adapter, pinned to the phases' cores; the account k1 added.
class Road {
 public:
  ~Road() {
    if (serv_) serv_->Stop(15s);
    sim_.Stop();
    front_.reset();
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool Start(const std::string& bin, const Phases& phases, int day_orders) {
    char tmpl[] = "/tmp/yv-road-bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return false;
    dir_ = tmpl;
    fs::create_directories(dir_ / "log");
    const fs::path adapters = testing::WriteAdapterChannel(dir_, "kes", phases.adapter);
    fs::create_symlink(fs::path(bin) / "tradegw-direct/tgw-ctp/src" / phases.adapter, adapters / phases.adapter);
    auto front = ctp::FrontProcess::Start(FrontToml(day_orders));
    if (!front.ok()) {
      std::fprintf(stderr, "front: %s\n", front.status().message().c_str());
      return false;
    }
    front_ = std::move(*front);
    if (!sim_.Start().ok()) return false;
    const int rpc = FreePort(), rest = FreePort(), sub_gw = FreePort();
    sub_port_ = FreePort();
    std::ofstream(dir_ / "yvserv.toml") << "[Default]\nHostAddr = \"127.0.0.1\"\nRpcPort = \"" << rpc
                                        << "\"\nRpcGwPort = \"" << rest << "\"\nSubPort = \"" << sub_port_
                                        << "\"\nSubGwPort = \"" << sub_gw
                                        << "\"\n[Deamon]\nIsDeamon = false\nServAddr = \"" << sim_.host()
                                        << "\"\nRpcPort = \"" << sim_.port() << "\"\nToken = \"" << kToken
                                        << "\"\n[Database]\nDbSource = \"" << (dir_ / "data" / "yv3data.lib").string()
                                        << "\"\n[Logger]\nOutputPaths = [\"" << (dir_ / "log" / "yvserv.log").string()
                                        << "\"]\n[Internal]\nChannelSrc = 2\n";
    testing::ChildOptions options;
    options.merge_stderr = true;
    options.env = {"HOME=" + (dir_ / "home").string()};
    serv_ = ChildProcess::Start({"taskset", "-c", phases.cores, "env", "--chdir=" + dir_.string(),
                                 bin + "/app/cmd/yvterm-serv", "serve", "--config", (dir_ / "yvserv.toml").string()},
                                options);
    if (!serv_) return false;
    rest_url_ = "http://127.0.0.1:" + std::to_string(rest);
    if (!WaitUntil([&] { return Curl("GET", rest_url_ + "/v3/term-serv/status", kToken).status == 200; }, 60s, 100ms)) {
      std::fprintf(stderr, "the server did not start\n");
      return false;
    }
    auto channel = grpc::CreateChannel("127.0.0.1:" + std::to_string(rpc), grpc::InsecureChannelCredentials());
    trade_ = ::trade::api::TradeService::NewStub(channel);
    term_ = ::term::api::TermService::NewStub(channel);
    auto gateway = ::tradegw::api::TradegwService::NewStub(channel);
    grpc::ClientContext context;
    Grpc(context);
    const core::api::AccountConnection add = testing::FrontConnection(
        "k1", "kes", front_->front_address(),
        {{"BrokerID", "9999"}, {"UserID", "b1"}, {"auth_code", "0000000000000000"}, {"app_id", "yvterm_1"}});
    core::api::AccountConnection added;
    return gateway->AddAccountConnection(&context, add, &added).ok();
  }

  struct LoginAnswer {
    bool called = false;
    int state = 0;
    std::string text;
    double seconds = 0;
  };
  LoginAnswer Login() {
    grpc::ClientContext context;
    context.AddMetadata("authorization", std::string("bearer ") + kToken);
    context.set_deadline(std::chrono::system_clock::now() + 600s);
    trade::api::LoginReq req;
    req.set_account_id("k1");
    req.set_password(kBrokerPassword);
    trade::api::LoginRsp rsp;
    const auto t0 = Steady::now();
    LoginAnswer answer;
    answer.called = trade_->Login(&context, req, &rsp).ok();
    answer.seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    answer.state = rsp.status().status().state();
    answer.text = rsp.status().status().error().info();
    return answer;
  }
  bool Logout() {
    grpc::ClientContext context;
    Grpc(context);
    trade::api::LogoutReq req;
    req.set_account_id("k1");
    trade::api::LogoutRsp rsp;
    return trade_->Logout(&context, req, &rsp).ok();
  }

  // The owner's subscriber of the trade, cash and status topics, once its subscription works.
  std::unique_ptr<ChildProcess> Subscribe() {
    auto sub =
        ChildProcess::Start({"mosquitto_sub", "-h", "127.0.0.1", "-p", std::to_string(sub_port_), "-i", "roadbench",
                             "-u", "u1", "-P", kToken, "-F", "%t %p", "-t", "json/users/u1/accounts/k1/execrpt", "-t",
                             "json/users/u1/accounts/k1/cash", "-t", "json/users/u1/accounts/k1/status"});
    if (!sub) return nullptr;
    for (int i = 0; i < 200; ++i) {
      Curl("PATCH", rest_url_ + "/v3/account-connections/k1/cash/cum-inout", kToken, R"({"cum_inout":1})");
      for (auto line = sub->ReadLine(300ms); line; line = sub->ReadLine(50ms)) {
        if (line->rfind("json/users/u1/accounts/k1/cash ", 0) == 0) return sub;
      }
    }
    return nullptr;
  }

  trade::api::TradeService::Stub* trade() { return trade_.get(); }
  term::api::TermService::Stub* term() { return term_.get(); }
  ctp::FrontProcess& front() { return *front_; }
  pid_t server_pid() const { return serv_ ? serv_->pid() : 0; }
  const fs::path& dir() const { return dir_; }

 private:
  fs::path dir_;
  std::unique_ptr<ctp::FrontProcess> front_;
  platsim::SimProcess sim_;
  std::unique_ptr<ChildProcess> serv_;
  std::string rest_url_;
  int sub_port_ = 0;
  std::unique_ptr<trade::api::TradeService::Stub> trade_;
  std::unique_ptr<term::api::TermService::Stub> term_;
};

// The figures of one paced phase.
struct Pace {
  bool ran = false;
  double p50 = 0, p99 = 0, max = 0, floor = 0;  // microseconds; floor: GetStatus p50
  double socket = 0;                            // the p50 of the socket echo's round trips
  double wake = 0;                              // the p50 of the thread echo's
  int missing = 0, late = 0;                    // late: trade events more than 12 ms after the call's start
  double server_us = 0, adapter_us = 0;         // CPU per order
  double disk_mib_s = 0;                        // the writer beside the phase
  double ratio() const { return floor > 0 ? p50 / floor : 0; }
  // The ratio of a road that only crossed its sockets: 3.5 round trips against GetStatus.
  double socket_ratio() const { return floor > 0 ? 3.5 * socket / floor : 0; }
};

struct RunFigures {
  bool ok = false;
  Pace slow, fast, loaded;
};

struct Echoes {
  SocketEcho socket;
  ThreadEcho thread;
};

// One paced phase: `count` orders at `rate` a second, one per PlaceOrders call, each followed by a GetStatus
// and a round trip of each echo.
template <typename Place>
bool PacedPhase(Road& road, Trades& trades, Place& place, Echoes& echo, int rate, int count, const char* label,
                Pace* out) {
  const auto period = std::chrono::microseconds(1000000 / rate);
  std::vector<std::pair<std::string, Steady::time_point>> sent;
  std::vector<double> status_us;  // the trivial call after each order
  std::vector<double> socket_us;  // the echoes' round trips after it
  std::vector<double> wake_us;
  const pid_t adapter = ChildNamed(road.server_pid(), "kestrion");
  const double server_cpu0 = CpuMicros(road.server_pid()), adapter_cpu0 = CpuMicros(adapter);
  auto next = Steady::now();
  for (int i = 0; i < count; ++i) {
    std::this_thread::sleep_until(next);
    next += period;
    core::api::Orders orders;
    *orders.add_data() = BuyOne();
    std::vector<std::string> ids;
    const auto t0 = Steady::now();
    if (!place(orders, &ids) || ids.empty()) return false;
    sent.emplace_back(ids[0], t0);
    grpc::ClientContext context;
    Grpc(context);
    term::api::Status status;
    const auto s0 = Steady::now();
    if (!road.term()->GetStatus(&context, term::api::GetStatusReq(), &status).ok()) return false;
    status_us.push_back(Micros(Steady::now() - s0));
    if (const double rt = echo.socket.RoundTrip(); rt >= 0) socket_us.push_back(rt);
    wake_us.push_back(echo.thread.RoundTrip());
  }
  WaitUntil([&] { return trades.Arrival(sent.back().first).has_value(); }, 60s, 1ms);
  std::this_thread::sleep_for(1s);
  const double server_cpu = CpuMicros(road.server_pid()) - server_cpu0;
  const double adapter_cpu = CpuMicros(adapter) - adapter_cpu0;
  std::vector<double> us;
  Pace& p = *out;
  for (const auto& [id, t0] : sent) {
    auto t1 = trades.Arrival(id);
    if (t1) {
      us.push_back(Micros(*t1 - t0));
      p.late += us.back() > 12000;
    } else {
      ++p.missing;
    }
  }
  p.ran = true;
  p.p50 = Pct(us, 0.5);
  p.p99 = Pct(us, 0.99);
  p.max = Pct(us, 1.0);
  p.floor = Pct(status_us, 0.5);
  p.socket = Pct(socket_us, 0.5);
  p.wake = Pct(wake_us, 0.5);
  p.server_us = server_cpu / count;
  p.adapter_us = adapter > 0 ? adapter_cpu / count : 0;
  std::printf(
      "  %3d orders/s%s, %4d orders: p50 %8.0f us  p99 %8.0f us  max %8.0f us  over 12 ms %d  missing %d  (load %s)\n",
      rate, label, count, p.p50, p.p99, p.max, p.late, p.missing, LoadAverage().c_str());
  std::printf(
      "    order to trade event p50 %.0f us against GetStatus p50 %.0f us on the same server: ratio %.1f; CPU per "
      "order: server %.0f us, adapter %.0f us\n",
      p.p50, p.floor, p.ratio(), p.server_us, p.adapter_us);
  std::printf(
      "    socket floor: a loopback TCP round trip to the server's cores p50 %.0f us; a road of 3.5 of them against "
      "GetStatus: ratio %.1f; wake-up floor: a round trip to a waiting thread there p50 %.0f us\n",
      p.socket, p.socket_ratio(), p.wake);
  return true;
}

RunFigures Run(const std::string& bin, const Phases& phases) {
  RunFigures figures;
  Road road;
  if (!road.Start(bin, phases, 0)) return figures;
  const Road::LoginAnswer login = road.Login();
  if (!login.called || login.state != 3) {
    std::fprintf(stderr, "login failed: state %d %s\n", login.state, login.text.c_str());
    return figures;
  }
  auto sub_process = road.Subscribe();
  if (!sub_process) return figures;
  Trades trades(std::move(sub_process));
  Echoes echo{SocketEcho(phases.cores), ThreadEcho(phases.cores)};
  trade::api::TradeService::Stub* trade = road.trade();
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
      "road of %s: PlaceOrders over gRPC -> server -> %s -> ctp-sim-front -> trade event at mosquitto_sub (server "
      "and adapter on cores %s, the rest on %s; load %s)\n",
      bin.c_str(), phases.adapter.c_str(), phases.cores.c_str(), phases.client_cores.c_str(), LoadAverage().c_str());
  if (phases.slow_orders > 0 && !PacedPhase(road, trades, place, echo, 1, phases.slow_orders, "", &figures.slow)) {
    return figures;
  }
  if (phases.fast_orders > 0) {
    if (!PacedPhase(road, trades, place, echo, 100, phases.fast_orders, "", &figures.fast)) return figures;
    if (phases.disk_load) {
      DiskLoad load(road.dir() / "disk-load");
      if (!PacedPhase(road, trades, place, echo, 100, phases.fast_orders, ", disk loaded", &figures.loaded))
        return figures;
      figures.loaded.disk_mib_s = load.rate();
      std::printf("    the disk writer beside it (4 MiB blocks, O_DIRECT, as dd oflag=direct): %.0f MiB/s\n",
                  figures.loaded.disk_mib_s);
    }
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
    if (!place(burst, &ids)) return figures;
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
  if (phases.drops > 0 && !FaultRun(phases.drops, road.front(), trades, place, trade)) return figures;
  figures.ok = true;
  return figures;
}

// The logins of an account whose day at the front holds `orders` filled orders: the first one (the adapter
// reports the day from the front's private topic and its order query) and one after a logout.
bool DayLogins(const std::string& bin, const Phases& phases, int orders) {
  Road road;
  if (!road.Start(bin, phases, orders)) return false;
  const Road::LoginAnswer first = road.Login();
  Road::LoginAnswer again;
  if (first.called && first.state == 3 && road.Logout()) again = road.Login();
  auto text = [](const Road::LoginAnswer& a) {
    if (!a.called) return std::string("no answer");
    char line[64];
    std::snprintf(line, sizeof line, "state %d after %.1f s", a.state, a.seconds);
    return std::string(line) + (a.state == 3 ? "" : " (" + a.text + ")");
  };
  std::printf("  day of %6d orders, %s: first login %s; after a logout %s  (load %s)\n", orders, bin.c_str(),
              text(first).c_str(), first.state == 3 ? text(again).c_str() : "-", LoadAverage().c_str());
  return true;
}

// min / median / max of `v`.
std::string Spread(std::vector<double> v, const char* format) {
  if (v.empty()) return "-";
  std::sort(v.begin(), v.end());
  char text[128];
  const std::string f = std::string(format) + " / " + format + " / " + format;
  std::snprintf(text, sizeof text, f.c_str(), v.front(), v[v.size() / 2], v.back());
  return text;
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Paired runs of the build in `against` (the landed version) and this one, alternating which goes first, and
// the figures of each side as min / median / max beside each other.
int Compare(const std::string& against, const std::string& bin, const Phases& phases, int runs) {
  std::vector<RunFigures> landed, here;
  for (int r = 0; r < runs; ++r) {
    std::printf("== pair %d of %d (load %s)\n", r + 1, runs, LoadAverage().c_str());
    for (int side : r % 2 == 0 ? std::vector<int>{0, 1} : std::vector<int>{1, 0}) {
      RunFigures f = Run(side == 0 ? against : bin, phases);
      if (!f.ok) {
        std::fprintf(stderr, "the run of %s failed\n", side == 0 ? against.c_str() : bin.c_str());
        return 1;
      }
      (side == 0 ? landed : here).push_back(f);
    }
  }
  struct Row {
    const char* name;
    const char* format;
    std::function<double(const RunFigures&)> of;
  };
  const std::vector<Row> rows = {
      {"1/s order -> trade event p50 us", "%.0f", [](const RunFigures& f) { return f.slow.p50; }},
      {"1/s order -> trade event p99 us", "%.0f", [](const RunFigures& f) { return f.slow.p99; }},
      {"1/s GetStatus p50 us", "%.0f", [](const RunFigures& f) { return f.slow.floor; }},
      {"1/s ratio to GetStatus (goal <= 3)", "%.1f", [](const RunFigures& f) { return f.slow.ratio(); }},
      {"1/s socket floor: TCP round trip p50 us", "%.0f", [](const RunFigures& f) { return f.slow.socket; }},
      {"1/s socket floor ratio (3.5 round trips)", "%.1f", [](const RunFigures& f) { return f.slow.socket_ratio(); }},
      {"1/s wake-up floor: thread round trip p50 us", "%.0f", [](const RunFigures& f) { return f.slow.wake; }},
      {"100/s order -> trade event p50 us", "%.0f", [](const RunFigures& f) { return f.fast.p50; }},
      {"100/s order -> trade event p99 us", "%.0f", [](const RunFigures& f) { return f.fast.p99; }},
      {"100/s GetStatus p50 us", "%.0f", [](const RunFigures& f) { return f.fast.floor; }},
      {"100/s ratio to GetStatus (goal <= 3)", "%.1f", [](const RunFigures& f) { return f.fast.ratio(); }},
      {"100/s socket floor: TCP round trip p50 us", "%.0f", [](const RunFigures& f) { return f.fast.socket; }},
      {"100/s socket floor ratio (3.5 round trips)", "%.1f", [](const RunFigures& f) { return f.fast.socket_ratio(); }},
      {"100/s wake-up floor: thread round trip p50 us", "%.0f", [](const RunFigures& f) { return f.fast.wake; }},
      {"100/s trade events over 12 ms (goal <= 1)", "%.0f", [](const RunFigures& f) { return f.fast.late; }},
      {"100/s CPU per order, server us", "%.0f", [](const RunFigures& f) { return f.fast.server_us; }},
      {"100/s CPU per order, adapter us", "%.0f", [](const RunFigures& f) { return f.fast.adapter_us; }},
      {"100/s disk loaded: p50 us", "%.0f", [](const RunFigures& f) { return f.loaded.p50; }},
      {"100/s disk loaded: p99 us", "%.0f", [](const RunFigures& f) { return f.loaded.p99; }},
      {"100/s disk loaded: max us", "%.0f", [](const RunFigures& f) { return f.loaded.max; }},
      {"100/s disk loaded: over 12 ms (goal <= 1)", "%.0f", [](const RunFigures& f) { return f.loaded.late; }},
      {"100/s disk loaded: writer MiB/s", "%.0f", [](const RunFigures& f) { return f.loaded.disk_mib_s; }},
  };
  std::printf("== %d paired runs, min / median / max (server and adapter on cores %s, the rest on %s; load %s)\n", runs,
              phases.cores.c_str(), phases.client_cores.c_str(), LoadAverage().c_str());
  std::printf("  %-44s %-26s %-26s %s\n", "", "landed", "this build", "median this / landed");
  for (const Row& row : rows) {
    std::vector<double> a, b;
    for (const RunFigures& f : landed) a.push_back(row.of(f));
    for (const RunFigures& f : here) b.push_back(row.of(f));
    const double ma = Median(a), mb = Median(b);
    std::printf("  %-44s %-26s %-26s %s\n", row.name, Spread(a, row.format).c_str(), Spread(b, row.format).c_str(),
                ma > 0 ? (std::to_string(mb / ma).substr(0, 4)).c_str() : "-");
  }
  for (int orders : phases.day_orders) {
    for (const std::string& side : {against, bin}) {
      if (!DayLogins(side, phases, orders)) return 1;
    }
  }
  return 0;
}

}  // namespace
}  // namespace yv::bench

int main(int argc, char** argv) {
  setenv("YV_BINARY_DIR", YV_BINARY_DIR, 0);  // where the stand-ins' launchers look for their programs
  std::setvbuf(stdout, nullptr, _IOLBF, 0);   // each figure shows as soon as it is measured, also in a file
  yv::bench::Phases phases;
  if (const char* drops = std::getenv("KESTRION_FAULT_DROPS")) phases.drops = std::atoi(drops);
  std::string against;
  if (const char* landed = std::getenv("YV_BENCH_ROAD_AGAINST")) against = landed;
  int runs = 3;
  std::string day_orders;
  CLI::App app("The road of an order through server, adapter and front, to its trade event at a subscriber");
  app.add_option("--slow-orders", phases.slow_orders, "orders paced at 1 order/s (0 skips the phase)");
  app.add_option("--fast-orders", phases.fast_orders, "orders paced at 100 orders/s (0 skips the phase)");
  app.add_flag("!--no-disk-load", phases.disk_load, "skip the 100 orders/s phase with a writer loading the disk");
  app.add_flag("!--no-burst", phases.burst, "skip the burst of 1,000 orders in one call");
  app.add_option("--drops", phases.drops,
                 "front drops of the fault run (0 skips it; default KESTRION_FAULT_DROPS or 100)");
  app.add_option("--day-orders", day_orders,
                 "comma-separated sizes of busy days whose logins are timed (10000,50000,100000); none: skipped");
  app.add_option("--against", against,
                 "the release build folder of the landed version: paired runs of both, their figures side by side "
                 "(default YV_BENCH_ROAD_AGAINST)");
  app.add_option("--runs", runs, "paired runs with --against (3)");
  app.add_option("--adapter", phases.adapter, "the adapter build the channel starts (kestrion-se-sim, kestrion-se)");
  app.add_option("--cores", phases.cores, "cores of the server and its adapter");
  app.add_option("--client-cores", phases.client_cores, "cores of this program, the front, yvplat-sim, the subscriber");
  CLI11_PARSE(app, argc, argv);
  for (std::stringstream list(day_orders); list.good();) {
    std::string n;
    std::getline(list, n, ',');
    if (!n.empty()) phases.day_orders.push_back(std::atoi(n.c_str()));
  }
  (void)yv::bench::PinToCores(phases.client_cores);
  if (!against.empty()) return yv::bench::Compare(against, YV_BINARY_DIR, phases, runs);
  if (!yv::bench::Run(YV_BINARY_DIR, phases).ok) return 1;
  for (int orders : phases.day_orders) {
    if (!yv::bench::DayLogins(YV_BINARY_DIR, phases, orders)) return 1;
  }
  return 0;
}
