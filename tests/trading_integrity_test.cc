// Trading integrity under crashes: `yvterm-serv serve` with yvplat-sim, ctp-sim-front as the broker and the
// three adapter builds taking turns (one program name in the channel description, re-pointed before every
// login), while a client places orders.
//
//  - kill -9 of the server during a steady flow of orders, restarted at once, ten times in a row;
//  - kill -9 of the adapter during bursts of 20 orders, five times.
//
// After every restart and login: one adapter process of the account; every cl_ord_id a PlaceOrders answer
// carried listed exactly once, final or live as the broker has it; no order under an id the client never
// placed (an order of a call whose answer the kill took is listed under the id the gateway stamped, at most
// one per such call, never as a second listing of an answered order); trades equal fills equal the position's change;
// no order still pending-new once the login's synchronisation is over; the server's and the adapter's SQLite files pass
// `pragma integrity_check`. The figures of the run (kills, orders acknowledged, lost, doubled, left pending) are
// printed.
#include <signal.h>
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/core/testing/adapter_channel.h"
#include "platform/core/testing/wait_until.h"
#include "sim/ctp/fixture_writer.h"
#include "sim/ctp/front_process.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kToken1[] = "demo-token-1";  // user u1 of the platform's fixture
constexpr char kBrokerPassword[] = "pw-integrity";
constexpr char kSymbol[] = "SHFE.rb2705";   // of the platform's fixture (limits 2954 to 3398)
constexpr char kProgram[] = "kes-adapter";  // the program name of the channel: a link to one of the builds
const char* const kBuilds[] = {"kestrion-se", "kestrion-se-sim", "kestrion"};

// The broker: rb2705 at 3180, every price event offering any volume (a buy at 3200 fills at once, one at 3000
// rests). The account needs no terminal authentication, so every build logs in alike.
std::string FrontToml() {
  ctp::FrontFixture front = ctp::RoadFront(6, 12000);
  front.accounts.push_back({.broker_id = "9999", .user_id = "b9", .password = kBrokerPassword, .balance = 1e8});
  return ctp::FixtureToml(front);
}

// "ok" when the SQLite file passes its integrity check (opened read-only beside a live writer).
std::string IntegrityCheck(const fs::path& file) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    const std::string error = db ? sqlite3_errmsg(db) : "cannot open";
    sqlite3_close(db);
    return error;
  }
  sqlite3_busy_timeout(db, 10000);
  std::string result;
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v2(db, "pragma integrity_check", -1, &stmt, nullptr) == SQLITE_OK) {
    while (sqlite3_step(stmt) == SQLITE_ROW) result += reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
  } else {
    result = sqlite3_errmsg(db);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return result;
}

// The figures of the run.
struct Figures {
  int server_kills = 0;
  int adapter_kills = 0;
  size_t acknowledged = 0;
  size_t lost = 0;           // acknowledged, then not listed
  size_t doubled = 0;        // listed more than once
  size_t unknown = 0;        // listed under an id no answer carried, other than those of unanswered calls
  size_t unanswered = 0;     // listed orders of calls whose answer the kill took (the client never saw their ids)
  size_t pending = 0;        // still pending-new after the synchronisation
  size_t never_reached = 0;  // settled as never reaching the broker
};

class TradingIntegrityTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    auto front = ctp::FrontProcess::Start(FrontToml());
    ASSERT_TRUE(front.ok()) << front.status().message();
    front_ = std::move(front).value();
    adapters_ = WriteAdapterChannel(dir_, "kes", kProgram);
    serv_env_ = {"HOME=" + (dir_ / "home").string()};
    ASSERT_NO_FATAL_FAILURE(StartServing("[Internal]\nChannelSrc = 2\nIndicatorUpdateFreq = \"1h\"\n"));
    trade_ = ::trade::api::TradeService::NewStub(Channel());

    auto gateway = ::tradegw::api::TradegwService::NewStub(Channel());
    grpc::ClientContext context;
    Authorize(context, kToken1);
    const core::api::AccountConnection add =
        FrontConnection("k1", "kes", front_->front_address(), {{"BrokerID", "9999"}, {"UserID", "b9"}});
    core::api::AccountConnection added;
    const grpc::Status s = gateway->AddAccountConnection(&context, add, &added);
    ASSERT_TRUE(s.ok()) << s.error_message();
  }

  void TearDown() override {
    // Adapters an earlier server started end by themselves; those still there are ended here, by PID.
    for (pid_t pid : Adapters()) kill(pid, SIGKILL);
    ServeFixture::TearDown();
    front_.reset();
  }

  // The adapter processes of this test's account (its server's port is this test's alone).
  std::vector<pid_t> Adapters() const {
    std::vector<pid_t> out;
    const std::string port = "--rpc" + std::string(1, '\0') + std::to_string(rpc_port_) + std::string(1, '\0');
    const std::string account = "--account_id" + std::string(1, '\0') + "k1" + std::string(1, '\0');
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const std::string cmdline = ReadProcFile(entry.path() / "cmdline");
      if (cmdline.find(port) != std::string::npos && cmdline.find(account) != std::string::npos) {
        out.push_back(static_cast<pid_t>(std::stol(name)));
      }
    }
    return out;
  }

  // Points the channel's program at the next build.
  void NextBuild() {
    const std::string build = kBuilds[builds_++ % 3];
    fs::remove(adapters_ / kProgram);
    fs::create_symlink(fs::path(YV_BINARY_DIR) / "tradegw-direct" / "tgw-ctp" / "src" / build, adapters_ / kProgram);
  }

  int32_t Login() {
    NextBuild();
    grpc::ClientContext context;
    Authorize(context, kToken1);
    trade::api::LoginReq req;
    req.set_account_id("k1");
    req.set_password(kBrokerPassword);
    trade::api::LoginRsp rsp;
    const grpc::Status s = trade_->Login(&context, req, &rsp);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return rsp.status().status().state();
  }

  // One order of one lot: a buy at 3200 fills at once, one at 3000 rests. Its cl_ord_id when the call was
  // answered, else nullopt.
  std::optional<std::string> Place(::trade::api::TradeService::Stub& stub, double price) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    context.set_deadline(std::chrono::system_clock::now() + 5s);
    core::api::Orders req;
    core::api::Order* o = req.add_data();
    o->set_account_id("k1");
    o->set_symbol(kSymbol);
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_order_style(1);
    o->set_order_duration(3);
    o->set_price(price);
    o->set_volume(1);
    core::api::Orders answer;
    if (!stub.PlaceOrders(&context, req, &answer).ok() || answer.data_size() != 1) return std::nullopt;
    return answer.data(0).cl_ord_id();
  }

  // A client placing orders one call at a time (`pause` between calls) until `stop` or a call fails; each
  // answered cl_ord_id is kept. `count` of them at most (0: no limit).
  std::thread Flow(std::atomic<bool>& stop, std::chrono::milliseconds pause, size_t count = 0) {
    return std::thread([this, &stop, pause, count] {
      auto stub = ::trade::api::TradeService::NewStub(Channel());
      for (size_t n = 0; !stop && (count == 0 || n < count); ++n) {
        const std::optional<std::string> id = Place(*stub, n % 2 == 0 ? 3200 : 3000);
        if (!id) {
          // The server may have taken the call and lost only its answer: an order may exist whose id the
          // client never saw.
          ++unanswered_calls_;
          break;
        }
        std::lock_guard<std::mutex> lock(mu_);
        acknowledged_.push_back(*id);
        if (pause.count() > 0) std::this_thread::sleep_for(pause);
      }
    });
  }

  size_t Acknowledged() {
    std::lock_guard<std::mutex> lock(mu_);
    return acknowledged_.size();
  }

  std::vector<core::api::Order> Orders() { return DayOrders(kToken1, "k1"); }

  // The volume of the day's trades; each is listed once.
  int64_t TradedVolume() {
    std::set<std::string> seen;
    int64_t volume = 0;
    for (const core::api::ExecRpt& e : DayTrades(kToken1, "k1")) {
      EXPECT_TRUE(seen.insert(e.exec_id()).second) << "trade listed twice: " << e.exec_id();
      volume += e.volume();
    }
    return volume;
  }

  int64_t LongVolume() { return std::max<int64_t>(0, HeldVolume(kToken1, "k1", kSymbol, 1)); }

  // After a login: the checks of the file's head comment; the figures add up.
  void CheckAfterLogin(const std::string& round) {
    SCOPED_TRACE(round);
    // The adapter started last is the only one of the account.
    EXPECT_TRUE(WaitUntil([&] { return Adapters().size() == 1; }, 30s)) << Adapters().size() << " adapters";
    std::vector<std::string> acknowledged;
    {
      std::lock_guard<std::mutex> lock(mu_);
      acknowledged = acknowledged_;
    }
    // The synchronisation: no order left pending-new, trades and fills and the position agree.
    auto settled = [&] {
      const auto orders = Orders();
      int64_t filled = 0;
      for (const auto& o : orders) {
        if (o.status() == core::api::OrderStatus_PendingNew) return false;
        filled += o.filled_volume();
      }
      return TradedVolume() == filled && LongVolume() == filled;
    };
    WaitUntil(settled, 60s);
    const std::vector<core::api::Order> orders = Orders();
    std::map<std::string, int> listed;
    int64_t filled = 0;
    for (const core::api::Order& o : orders) {
      ++listed[o.cl_ord_id()];
      filled += o.filled_volume();
      if (o.status() == core::api::OrderStatus_PendingNew) {
        ++figures_.pending;
        ADD_FAILURE() << "still pending-new: " << o.cl_ord_id() << " " << o.order_id();
      }
      EXPECT_LE(o.filled_volume(), o.volume()) << o.cl_ord_id();
    }
    const std::set<std::string> answered(acknowledged.begin(), acknowledged.end());
    size_t lost = 0, doubled = 0, unknown = 0, never_reached = 0;
    for (const std::string& id : answered) {
      const int n = listed.count(id) ? listed[id] : 0;
      lost += n == 0;
      doubled += n > 1;
    }
    // An id no answer carried is one the gateway stamped on a call whose answer was lost (at most one per
    // such call, never a second listing of an answered order's broker order), or a fault: an order listed
    // under its broker id, its cl_ord_id lost.
    std::set<std::string> answered_broker_ids;
    for (const core::api::Order& o : orders) {
      if (answered.count(o.cl_ord_id()) != 0 && !o.order_id().empty()) answered_broker_ids.insert(o.order_id());
    }
    size_t unanswered = 0;
    std::string unknown_ids;
    for (const core::api::Order& o : orders) {
      if (answered.count(o.cl_ord_id()) != 0) continue;
      const bool stamped = o.cl_ord_id().size() == 36 && o.cl_ord_id()[8] == '-' && o.created_at().seconds() > 0;
      if (stamped && answered_broker_ids.count(o.order_id()) == 0) {
        ++unanswered;
        continue;
      }
      ++unknown;
      unknown_ids += o.cl_ord_id() + " (order id " + o.order_id() + ", status " + std::to_string(o.status()) + ") ";
    }
    EXPECT_LE(unanswered, unanswered_calls_.load()) << "more orders of unanswered calls than such calls";
    for (const core::api::Order& o : orders) {
      never_reached += o.ord_rej_reason_detail().find("never reached the broker") != std::string::npos;
    }
    EXPECT_EQ(lost, 0u);
    EXPECT_EQ(doubled, 0u);
    EXPECT_EQ(unknown, 0u) << "orders listed under an id no answer carried: " << unknown_ids;
    EXPECT_EQ(answered.size(), acknowledged.size()) << "an id answered twice";
    EXPECT_EQ(TradedVolume(), filled);
    EXPECT_EQ(LongVolume(), filled);
    EXPECT_EQ(IntegrityCheck(dir_ / "data" / "yv3data.lib"), "ok");
    EXPECT_EQ(
        IntegrityCheck(dir_ / "home" / "AppData" / "Roaming" / "Brennick3" / "ctp" / "flow" / "k1" / "datav300.db"),
        "ok");
    figures_.lost = std::max(figures_.lost, lost);
    figures_.doubled = std::max(figures_.doubled, doubled);
    figures_.unknown = std::max(figures_.unknown, unknown);
    figures_.unanswered = unanswered;
    figures_.never_reached = never_reached;
    figures_.acknowledged = answered.size();
  }

  std::unique_ptr<ctp::FrontProcess> front_;
  fs::path adapters_;
  size_t builds_ = 0;
  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
  std::mutex mu_;
  std::vector<std::string> acknowledged_;  // guarded by mu_
  std::atomic<size_t> unanswered_calls_{0};
  Figures figures_;
};

TEST_F(TradingIntegrityTest, NoOrderVanishesOrDoublesAcrossKillsOfTheServerAndTheAdapter) {
  ASSERT_EQ(Login(), 3);
  CheckAfterLogin("first login");

  // kill -9 of the server during a steady flow, restarted at once; a login, as the user makes one.
  for (int round = 0; round < 10; ++round) {
    std::atomic<bool> stop{false};
    const size_t before = Acknowledged();
    std::thread flow = Flow(stop, 5ms);
    // A few orders in, at a point that moves from round to round.
    WaitUntil([&] { return Acknowledged() >= before + 4 + static_cast<size_t>(round) * 3; }, 60s);
    serv_->Signal(SIGKILL);
    serv_->Wait(30s);
    stop = true;
    flow.join();
    ++figures_.server_kills;
    StartServ();
    ASSERT_TRUE(WaitServing());
    trade_ = ::trade::api::TradeService::NewStub(Channel());
    ASSERT_EQ(Login(), 3) << "round " << round;
    CheckAfterLogin("server kill " + std::to_string(round + 1));
  }

  // kill -9 of the adapter inside a burst of 20 orders; a login again.
  for (int round = 0; round < 5; ++round) {
    const std::vector<pid_t> adapters = Adapters();
    ASSERT_EQ(adapters.size(), 1u);
    std::atomic<bool> stop{false};
    const size_t before = Acknowledged();
    std::thread burst = Flow(stop, 0ms, 20);
    WaitUntil([&] { return Acknowledged() >= before + 3 + static_cast<size_t>(round) * 3; }, 60s);
    kill(adapters[0], SIGKILL);
    burst.join();
    ++figures_.adapter_kills;
    ASSERT_EQ(Login(), 3) << "round " << round;
    CheckAfterLogin("adapter kill " + std::to_string(round + 1));
  }

  std::printf(
      "integrity: server kills %d, adapter kills %d; orders acknowledged %zu, lost %zu, doubled %zu, under unknown ids "
      "%zu, left pending %zu; settled as never reaching the broker %zu; orders of %zu unanswered calls %zu\n",
      figures_.server_kills, figures_.adapter_kills, figures_.acknowledged, figures_.lost, figures_.doubled,
      figures_.unknown, figures_.pending, figures_.never_reached, unanswered_calls_.load(), figures_.unanswered);
  RecordProperty("acknowledged", static_cast<int>(figures_.acknowledged));
  RecordProperty("never_reached", static_cast<int>(figures_.never_reached));
}

}  // namespace
}  // namespace yv::testing
