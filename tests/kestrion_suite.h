// Shared pieces of the adapter's process suites: login answers, the front's fixture, and a fixture that runs
// an adapter program against an in-test adapter-protocol server and (when asked) a ctp-sim-front.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/testing/wait_until.h"
#include "sim/ctp/front_process.h"
#include "tradegw-direct/tgw-ctp/testing/adapter_protocol_server.h"
#include "tradegw-direct/tgw-ctp/testing/kestrion_process.h"

namespace yv::testing {

using namespace std::chrono_literals;

// Generous bounds for a loaded machine under sanitizers; no test asserts a duration.
inline constexpr auto kWait = 60s;
inline constexpr char kToken[] = "tok-5f1e9c";
inline constexpr char kPassword[] = "pw-secret-77";
inline constexpr char kAuthCode[] = "0000000000000000";
inline constexpr char kAppId[] = "yvterm_1";
// Settings that keep the broker session from ending the adapter while a test looks at something else.
inline constexpr char kPatientSettings[] = "[default]\nconnect_time_out = 600\n";

// The front: FrontID 3, sessions from 7000; u1 needs terminal authentication, u2 does not.
inline constexpr char kFrontFixture[] = R"(
[front]
front_id = 3
first_session_id = 7000
heartbeat_ms = 200
trading_day = "20240105"

[[instruments]]
instrument_id = "rb2410"
exchange_id = "SHFE"
price = 3500.0
price_tick = 1.0
multiplier = 10
margin_ratio = 0.1
depth = 0

[[instruments]]
instrument_id = "IF2409"
exchange_id = "CFFEX"
price = 3372.4
price_tick = 0.2
multiplier = 300
margin_ratio = 0.12
depth = 0

[[accounts]]
broker_id = "9999"
user_id = "u1"
password = "pw-secret-77"
auth_code = "0000000000000000"
app_id = "yvterm_1"
auth_required = true
balance = 10000000.0

[[accounts.positions]]
instrument_id = "rb2410"
direction = "long"
yesterday = 3
today = 2
price = 3400.0

[[accounts]]
broker_id = "9999"
user_id = "u2"
password = "pw-secret-77"
balance = 10000000.0
)";

struct LoginSpec {
  std::string front;  // "tcp://127.0.0.1:port" or without the scheme
  std::string user = "u1";
  std::string password = kPassword;
  std::string auth_code = kAuthCode;
  std::string app_id = kAppId;
};

inline tradegw::api::GetLoginRsp MakeLogin(const LoginSpec& spec) {
  tradegw::api::GetLoginRsp rsp;
  rsp.mutable_login()->set_account_id("acc");
  rsp.mutable_login()->set_password(spec.password);
  auto& props = *rsp.mutable_conn_properties();
  auto put = [&](const std::string& map_key, const std::string& key, const std::string& val) {
    core::api::Property p;
    p.set_key(key);
    p.set_val(val);
    props[map_key] = p;
  };
  put("broker", "BrokerID", "9999");
  put("user", "UserID", spec.user);
  if (!spec.auth_code.empty()) put("auth", "auth_code", spec.auth_code);
  if (!spec.app_id.empty()) put("app", "app_id", spec.app_id);
  (*rsp.mutable_conn_addr()->mutable_address())["tdAddr"] = spec.front;
  for (const auto& [symbol, tick, multiplier, margin] :
       {std::tuple<std::string, double, double, double>{"SHFE.rb2410", 1, 10, 0.1}, {"CFFEX.IF2409", 0.2, 300, 0.12}}) {
    data::api::Instrument* i = rsp.mutable_instruments()->add_data();
    i->set_symbol(symbol);
    i->set_multiplier(multiplier);
    i->set_margin_ratio(margin);
    i->mutable_info()->set_sec_type(4);
    i->mutable_info()->set_price_tick(tick);
  }
  rsp.mutable_unfinished_orders();
  return rsp;
}

inline tradegw::api::GetLoginRsp MakeLogin(const std::string& front = "tcp://127.0.0.1:1") {
  LoginSpec spec;
  spec.front = front;
  return MakeLogin(spec);
}

inline bool HasLine(const std::vector<std::string>& lines, const std::string& part) {
  for (const std::string& l : lines) {
    if (l.find(part) != std::string::npos) return true;
  }
  return false;
}

inline int CountLines(const std::vector<std::string>& lines, const std::string& part) {
  int n = 0;
  for (const std::string& l : lines) n += l.find(part) != std::string::npos;
  return n;
}

inline std::string Join(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += l + "\n";
  return s;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline core::api::Order LimitOrder(const std::string& cl, const std::string& symbol, int side, int effect, double price,
                                   int64_t volume) {
  core::api::Order o;
  o.set_cl_ord_id(cl);
  o.set_symbol(symbol);
  o.set_side(side);
  o.set_position_effect(effect);
  o.set_order_type(1);
  o.set_order_duration(3);
  o.set_price(price);
  o.set_volume(volume);
  return o;
}

inline core::api::Orders OrdersOf(std::initializer_list<core::api::Order> list) {
  core::api::Orders orders;
  for (const core::api::Order& o : list) *orders.add_data() = o;
  return orders;
}

// One in-test server and one scratch home per test; a front when the test starts one.
class KestrionSuite : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    server_ = AdapterProtocolServer::Start(&error);
    ASSERT_TRUE(server_) << error;
    home_ = AdapterHome::Make();
    ASSERT_TRUE(home_);
    home_->WriteSettings(kPatientSettings);
  }

  // With `keep_day` the front keeps its trading day in a day journal, which FrontProcess::Restart takes back.
  void StartFront(const std::string& fixture = kFrontFixture, bool keep_day = false) {
    Result<std::unique_ptr<ctp::FrontProcess>> f =
        keep_day ? ctp::FrontProcess::StartKeepingTheDay(fixture) : ctp::FrontProcess::StartWithJournal(fixture);
    ASSERT_TRUE(f.ok()) << f.status().message();
    front_ = std::move(f).value();
  }

  std::unique_ptr<AdapterProcess> Start(const std::string& account, const AdapterRun* run = nullptr,
                                        const std::string& program = KestrionProgram("kestrion-se")) {
    AdapterRun r = run ? *run : StandardRun(program, *home_, server_->port(), account, kToken);
    Result<std::unique_ptr<AdapterProcess>> p = AdapterProcess::Start(r);
    EXPECT_TRUE(p.ok()) << p.status().message();
    return p.ok() ? std::move(p).value() : nullptr;
  }

  bool WaitLog(const std::string& account, const std::string& part, std::chrono::milliseconds timeout = kWait) {
    return WaitUntil([&] { return HasLine(home_->LogLines(account), part); }, timeout, 20ms);
  }

  bool WaitCalls(const std::string& method, size_t n) {
    return server_->WaitUntil([&] { return server_->Calls(method).size() >= n; }, kWait);
  }

  // Waits for a status report of `state` at index `from` or later; sets *at to its index.
  bool WaitState(const std::string& account, int state, size_t from = 0, size_t* at = nullptr) {
    return server_->WaitUntil(
        [&] {
          const auto statuses = server_->Statuses(account);
          for (size_t i = from; i < statuses.size(); ++i) {
            if (statuses[i].status().state() == state) {
              if (at != nullptr) *at = i;
              return true;
            }
          }
          return false;
        },
        kWait);
  }

  // Waits until the account's order reports hold one that `match` accepts; that report.
  std::optional<core::api::Order> WaitOrder(const std::string& account,
                                            const std::function<bool(const core::api::Order&)>& match) {
    std::optional<core::api::Order> found;
    server_->WaitUntil(
        [&] {
          for (const core::api::Order& o : server_->Orders(account)) {
            if (match(o)) {
              found = o;
              return true;
            }
          }
          return false;
        },
        kWait);
    return found;
  }

  bool WaitJournal(const std::string& type, size_t n) {
    return server_->WaitUntil([&] { return front_->Journal(type).size() >= n; }, kWait);
  }

  // Starts the adapter logged in at the front with `user`: waits for state 3.
  std::unique_ptr<AdapterProcess> StartLoggedIn(const std::string& account, const std::string& user = "u1",
                                                const std::string& program = KestrionProgram("kestrion-se")) {
    LoginSpec spec;
    spec.front = front_->front_address();
    spec.user = user;
    server_->SetLogin(account, MakeLogin(spec));
    std::unique_ptr<AdapterProcess> p = Start(account, nullptr, program);
    EXPECT_TRUE(WaitState(account, 3)) << Join(home_->LogLines(account));
    return p;
  }

  std::unique_ptr<AdapterProtocolServer> server_;
  std::unique_ptr<AdapterHome> home_;
  std::unique_ptr<ctp::FrontProcess> front_;
};

}  // namespace yv::testing
