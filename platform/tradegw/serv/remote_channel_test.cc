// The remote channel against real peers: yvplat-sim in its remote trade gateway mode (plain and TLS) as
// processes and a mosquitto broker with its users, one of them refused every subscription, and a TLS
// listener, started once per suite.
// The keep-alive runs on a manual scheduler, so the 3 s probes and the 7 s rule are driven, not waited for.
#include "platform/tradegw/serv/remote_channel.h"

#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "sim/platform/mosquitto_process.h"
#include "sim/platform/sim_control_client.h"
#include "sim/platform/sim_process.h"
#include "sim/platform/test_pki.h"
#include "platform/tradegw/serv/login_properties.h"
#include "platform/tradegw/serv/remote_push.h"

namespace yv::tradegw {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The gateway hands this token out at login, and the channel then uses it twice: as bearer token
// of its calls and as MQTT user name. The broker therefore has to list it as a user, see
// Peers::Start.
constexpr char kRemoteToken[] = "remote-token-1";
// A token the broker accepts for the connection but refuses for subscriptions, so a login with it
// gets as far as the subscribe step and fails there.
constexpr char kDeniedToken[] = "denied-token";
constexpr char kAccountName[] = "acct-name-1";  // also the MQTT password of the remote token
// Differs from the "x-pcn" value in UserCall(), so a test can tell which of the two ended up in
// the "pcn" property.
constexpr char kHost[] = "yvterm-host";
constexpr char kLogin[] = "/trade.api.TradeService/Login";
constexpr char kLogout[] = "/trade.api.TradeService/Logout";
constexpr char kPlace[] = "/trade.api.TradeService/PlaceOrders";
constexpr char kCancel[] = "/trade.api.TradeService/CancelOrders";
constexpr char kGetCash[] = "/trade.api.TradeService/GetCash";
constexpr char kStatus[] = "/trade.api.TradeService/GetAccountStatus";
constexpr char kPlaceAlgo[] = "/trade.api.AlgoService/PlaceAlgoOrders";

// What the channel's callbacks received, with waits on conditions.
class Recorder {
 public:
  // The callbacks hold a bare `this`, so the recorder must outlive the channel. In the fixture it
  // does: the recorder is a member, the channels are locals of the test body and go first.
  ChannelCallbacks Callbacks() {
    ChannelCallbacks cb;
    cb.order_status = [this](core::api::Order o) { Add(orders_, std::move(o)); };
    cb.algo_order_status = [this](core::api::AlgoOrder o) { Add(algo_orders_, std::move(o)); };
    cb.exec_rpt = [this](core::api::ExecRpt e) { Add(exec_rpts_, std::move(e)); };
    cb.cash = [this](core::api::Cash c) { Add(cashes_, std::move(c)); };
    cb.position = [this](core::api::Position p) { Add(positions_, std::move(p)); };
    cb.account_status = [this](core::api::AccountStatus s) { Add(statuses_, std::move(s)); };
    return cb;
  }
  // `n` is a total, not an increment, so callers take the size first and wait for size + 1. The
  // predicate also holds for records that came before the call, so none is missed. False means the
  // time ran out.
  template <typename T>
  bool WaitFor(const std::vector<T>& list, size_t n, std::chrono::milliseconds timeout = 30s) {
    std::unique_lock<std::mutex> lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return list.size() >= n; });
  }
  // Returns a copy because the MQTT thread may append at any moment, and a growing vector would
  // invalidate references into it.
  template <typename T>
  std::vector<T> Copy(const std::vector<T>& list) {
    std::lock_guard<std::mutex> lock(mu_);
    return list;
  }

  // The lists are public so that tests can name one as an argument of WaitFor and Copy, which lock
  // mu_. Reading an element or the size directly would race with Add.
  std::vector<core::api::Order> orders_;
  std::vector<core::api::AlgoOrder> algo_orders_;
  std::vector<core::api::ExecRpt> exec_rpts_;
  std::vector<core::api::Cash> cashes_;
  std::vector<core::api::Position> positions_;
  std::vector<core::api::AccountStatus> statuses_;

 private:
  template <typename T>
  void Add(std::vector<T>& list, T value) {
    {
      // The inner block releases the lock before the notification, so a woken waiter does not run
      // straight into a held mutex.
      std::lock_guard<std::mutex> lock(mu_);
      list.push_back(std::move(value));
    }
    // One condition variable serves all six lists. A waiter may be woken by a record of another
    // list; its predicate then sends it back to waiting.
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

// Peers shared by the suite: the PKI, mosquitto (plain and TLS), a plain and a TLS gateway.
struct Peers {
  // Empty until the directory exists; the teardown uses that to decide whether there is anything
  // to remove.
  std::string dir;
  platsim::TestPkiFiles pki;
  platsim::MosquittoProcess mosquitto;
  platsim::SimProcess plain;
  platsim::SimProcess tls;
  // Filled by a failed PKI or broker start. The returns for mkdtemp and the two gateways leave it
  // alone, so an empty text in the failure output points to one of those.
  std::string error;

  // The order follows the dependencies: the certificates come first because the broker loads them,
  // and the broker comes before the gateways because their options need its URL. False at the
  // first failure, with the later peers not started.
  bool Start() {
    // mkdtemp replaces the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/yv-remote-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return false;
    dir = pattern;
    auto made = platsim::MakeTestPki(dir);
    if (!made.ok()) {
      error = made.status.error_message();
      return false;
    }
    pki = made.value;
    platsim::MosquittoOptions m;
    m.dir = dir;
    // User name and password pairs. A channel logs in with its token as the name and the account
    // name as the password; "sim" is the gateways' own user, through which they publish.
    m.users = {{kRemoteToken, kAccountName}, {kDeniedToken, kAccountName}, {"sim", "sim-secret"}};
    m.subscribe_denied = {kDeniedToken};
    // The broker and the TLS gateway present the same server certificate, so a single authority
    // file is enough to verify both connections of a channel.
    m.cert_file = pki.server_cert;
    m.key_file = pki.server_key;
    m.ca_file = pki.ca_cert;
    if (!mosquitto.Start(m, &error)) return false;
    platsim::SimProcessOptions o;
    o.gateway = true;
    o.gateway_mqtt_url = mosquitto.url();
    o.gateway_mqtt_user = "sim";
    o.gateway_mqtt_password = "sim-secret";
    if (!plain.Start(o).ok()) return false;
    // `o` is reused, so the second gateway differs by its certificate alone and publishes to the
    // same broker. A record published through the plain gateway thus also reaches a channel logged
    // in at the TLS one.
    o.tls_cert_file = pki.server_cert;
    o.tls_key_file = pki.server_key;
    return tls.Start(o).ok();
  }
};

Peers* g_peers = nullptr;

// The peer processes are shared by the whole suite, while clock, recorder, logger and control
// client are new for each test. State left in the plain gateway by one test is cleared by the
// Reset() in SetUp, on which the exact call counts in the tests depend.
class RemoteChannelTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_peers = new Peers();
    if (!g_peers->Start()) {
      // A failed start is just printed here. g_peers stays set, and the running() check in SetUp
      // then fails each test with the error text instead of letting it run against missing peers.
      std::fprintf(stderr, "remote channel peers did not start: %s\n", g_peers->error.c_str());
    }
  }
  static void TearDownTestSuite() {
    // The path lives inside the object, so the directory has to be removed before the delete.
    if (g_peers != nullptr && !g_peers->dir.empty()) fs::remove_all(g_peers->dir);
    delete g_peers;
    g_peers = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(g_peers->plain.running() && g_peers->tls.running()) << g_peers->error;
    control_ = std::make_unique<platsim::SimControlClient>(g_peers->plain.control_address());
    ASSERT_TRUE(control_->Reset().ok());
    // These settings go to the plain gateway, since control_ is bound to its control address.
    // State 3 is the logged-in state for both the login answer and the later status probes.
    ASSERT_TRUE(control_->SetGatewayLogin(kRemoteToken, 3).ok());
    ASSERT_TRUE(control_->SetGatewayStatus(3).ok());
    // Each test writes its own file, so a search for a forbidden or expected text cannot hit
    // records of an earlier test.
    log_path_ = g_peers->dir + "/channel-" + std::to_string(++log_count_) + ".log";
    LoggerOptions lo;
    lo.profile = LogProfile::kDevelopment;
    lo.destinations = {log_path_};
    lo.name = "tradegw";
    auto built = BuildLogger(lo);
    ASSERT_TRUE(built.ok());
    logger_ = *built;
  }

  // Builds a channel that is not logged in yet. The caller gets the sole reference, so resetting
  // it runs the destructor. `account_name` can be replaced to try names that are unfit for a
  // topic.
  std::shared_ptr<AccountChannelRemote> Make(bool ssl = false, std::shared_ptr<const rpc::ClientTls> tls = nullptr,
                                             const std::string& account_name = kAccountName) {
    auto description = std::make_shared<core::api::AccountChannel>();
    description->set_channel_id("remote");
    description->set_mode(2);
    description->set_conn_ssl(ssl);
    core::api::AccountConnection account;
    // Id and name differ on purpose of the checks: topics are built from the name, while records
    // handed to the callbacks carry the id "A1".
    account.mutable_account()->set_account_id("A1");
    account.mutable_account()->set_account_name(account_name);
    RemoteChannelSettings settings;
    // The channel keeps this pointer and its keep-alive moves only when a test advances the clock.
    // The clock is a fixture member and so outlives the channel.
    settings.scheduler = &clock_;
    settings.host_name = kHost;
    settings.message_logger = logger_.Named("dovoviLogger");
    settings.tls = std::move(tls);
    const auto& sim = ssl ? g_peers->tls : g_peers->plain;
    auto channel = std::make_shared<AccountChannelRemote>(
        description, account, sim.address(), ssl ? "127.0.0.1:" + std::to_string(g_peers->mosquitto.tls_port())
                                                 : "127.0.0.1:" + std::to_string(g_peers->mosquitto.port()),
        settings, logger_);
    // Set before the channel is returned, so the status reported during the first login is already
    // recorded.
    channel->SetCallbacks(recorder_.Callbacks());
    return channel;
  }

  // Null when the file cannot be loaded. Make() accepts that, and the problem then shows as a
  // failed login of the TLS channel.
  static std::shared_ptr<const rpc::ClientTls> Trust(const std::string& ca_file) {
    auto tls = rpc::ClientTls::Load({ca_file, "localhost"});
    return tls.ok() ? *tls : nullptr;
  }

  static ChannelContext UserCall() {
    ChannelContext ctx;
    ctx.metadata = {{"authorization", "Bearer user-token-1"}, {"x-cpu", "CPU-1"},   {"x-fdsn", "DISK-1"},
                    {"x-pcn", "ignored"},                    {"x-mac", "AABB"},    {"x-osv", "linux"},
                    {"x-pi", "/,ext4"},                      {"x-ver", "3.0"},     {"x-forwarded-for", "10.1.2.3"}};
    auto profile = std::make_shared<rpc::Profile>();
    profile->set_user_id("u1");
    profile->set_name("alice");
    (*profile->mutable_properties())["phone"] = "555-1";
    ctx.profile = profile;
    ctx.peer = "ipv4:127.0.0.1:40000";
    return ctx;
  }

  static trade::api::LoginReq LoginReq() {
    trade::api::LoginReq req;
    req.set_account_id("A1");
    req.set_account_name(kAccountName);
    req.set_password("broker-password-1");
    return req;
  }

  // A login refused by the gateway is still an ok result with its state, so this fits refusals
  // too, but not logins that end in an error. EXPECT is used because ASSERT needs a void function;
  // -1 equals none of the states the tests compare with.
  int32_t LoginState(AccountChannelRemote& channel) {
    auto rsp = channel.Login(UserCall(), LoginReq());
    EXPECT_TRUE(rsp.ok()) << rsp.status().message();
    return rsp.ok() ? rsp->status().status().state() : -1;
  }

  // Publishes `record` under the account's topic `suffix` until the channel's callback list grows (the
  // subscription may still be on its way), or once when `once`.
  template <typename T, typename R>
  bool Push(const std::string& suffix, const R& record, const std::vector<T>& list, bool once = false) {
    const size_t before = recorder_.Copy(list).size();
    // Up to 300 rounds of 100 ms, about 30 s. Repeated publishing can deliver the record more than
    // once, some copies after this has returned, so a test that counts exactly must use `once`.
    for (int i = 0; i < (once ? 1 : 300); ++i) {
      if (!control_->Publish(std::string("pb/accounts/") + kAccountName + suffix, record.SerializeAsString()).ok()) {
        return false;
      }
      if (recorder_.WaitFor(list, before + 1, 100ms)) return true;
    }
    // A last look for a record that came in just after the final wait had timed out.
    return recorder_.Copy(list).size() > before;
  }

  std::string LogText() {
    // Without the flush, records still buffered would be missing from the file, and a check that
    // some text is absent could pass wrongly.
    logger_.Flush();
    std::ifstream in(log_path_);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Advances the manual clock in 200 ms steps, letting the probes' answers arrive between steps.
  void AdvanceFor(std::chrono::milliseconds total, const std::function<void()>& between = {}) {
    // Whole steps only, so a total that is no multiple of 200 ms is rounded up: 3000 ms gives 15
    // steps, 500 ms gives 3 and moves the clock by 600 ms. The step equals the default
    // check_period, so no heartbeat check is jumped over.
    for (auto t = 0ms; t < total; t += 200ms) {
      clock_.AdvanceBy(200ms);
      if (between) between();
    }
  }

  ManualScheduler clock_{std::chrono::system_clock::now()};
  Recorder recorder_;
  Logger logger_;
  std::string log_path_;
  // Static because the framework makes a new fixture object for each test; a plain member would
  // restart at 0 and reuse the file name.
  static inline int log_count_ = 0;
  std::unique_ptr<platsim::SimControlClient> control_;
};

TEST_F(RemoteChannelTest, LoginSendsTheLoginPropertiesAndCallsCarryTheRemoteToken) {
  auto channel = Make();
  // rfind with position 0 can match at the start only, so a result of 0 means "begins with".
  EXPECT_EQ(channel->sub_url().rfind("tcp://", 0), 0u);
  ASSERT_EQ(LoginState(*channel), 3);
  EXPECT_TRUE(channel->polling());
  ASSERT_TRUE(recorder_.WaitFor(recorder_.statuses_, 1));
  EXPECT_EQ(recorder_.Copy(recorder_.statuses_)[0].status().state(), 3);

  auto logins = control_->Calls(kLogin);
  ASSERT_TRUE(logins.ok());
  ASSERT_EQ(logins.value.size(), 1u);
  // The login still carries the user's own token, since there is no remote one yet. The scheme
  // goes out in lower case although the caller sent "Bearer".
  EXPECT_EQ(logins.value[0].Metadata("authorization"), "bearer user-token-1");
  EXPECT_NE(logins.value[0].deadline_unix_ns, 0);
  trade::api::LoginReq sent;
  ASSERT_TRUE(sent.ParseFromString(logins.value[0].request));
  const std::map<std::string, std::string> props(sent.properties().begin(), sent.properties().end());
  // Comparing whole maps also rules out extra keys. Traced from UserCall(): "x-fdsn" fills both
  // "fdsn" and "hd", "x-forwarded-for" wins over the peer address for "lip", the host name
  // replaces the caller's "x-pcn", and the profile adds "username" and "phone" but not the user
  // id.
  EXPECT_EQ(props, (std::map<std::string, std::string>{{"cpu", "CPU-1"},
                                                       {"fdsn", "DISK-1"},
                                                       {"hd", "DISK-1"},
                                                       {"lip", "10.1.2.3"},
                                                       {"mac", "AABB"},
                                                       {"osv", "linux"},
                                                       {"pcn", kHost},
                                                       {"pi", "/,ext4"},
                                                       {"ver", "3.0"},
                                                       {"username", "alice"},
                                                       {"phone", "555-1"}}));

  // Orders, cancels, queries and algorithmic orders reach the gateway with the remote token, the
  // properties and a deadline.
  core::api::Orders orders;
  for (int i = 0; i < 3; ++i) orders.add_data()->set_cl_ord_id("o" + std::to_string(i));
  auto placed = channel->PlaceOrders(UserCall(), orders);
  ASSERT_TRUE(placed.ok()) << placed.status().message();
  // The gateway's answer is passed on as it is, not rebuilt from the request: three orders went
  // out and the answer lists none, while the algorithmic answer below lists one.
  EXPECT_EQ(placed->data_size(), 0);
  ASSERT_TRUE(channel->CancelOrders(UserCall(), orders).ok());
  ASSERT_TRUE(channel->GetCash(UserCall(), {}).ok());
  core::api::AlgoOrders algo;
  algo.add_data()->set_cl_ord_id("a1");
  auto algo_placed = channel->PlaceAlgoOrders(UserCall(), algo);
  ASSERT_TRUE(algo_placed.ok()) << algo_placed.status().message();
  EXPECT_EQ(algo_placed->data_size(), 1);
  // The caller passed the user's token in each of these calls; what arrives must be the token from
  // the login answer. Exactly one call per method also shows that nothing was sent twice.
  for (const char* method : {kPlace, kCancel, kGetCash, kPlaceAlgo}) {
    auto calls = control_->Calls(method);
    ASSERT_TRUE(calls.ok());
    ASSERT_EQ(calls.value.size(), 1u) << method;
    EXPECT_EQ(calls.value[0].Metadata("authorization"), std::string("bearer ") + kRemoteToken) << method;
    EXPECT_NE(calls.value[0].deadline_unix_ns, 0) << method;
  }
  core::api::Orders sent_orders;
  ASSERT_TRUE(sent_orders.ParseFromString(control_->Calls(kPlace).value[0].request));
  EXPECT_EQ(sent_orders.data_size(), 3);
  EXPECT_EQ(sent_orders.properties().at("pcn"), kHost);

  // No secret in any record, debug ones included; the MQTT client id (it holds the token) is never shown.
  const std::string log = LogText();
  for (const char* secret : {kRemoteToken, "user-token-1", "broker-password-1", "A1#"}) {
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << " in\n" << log;
  }
  // Shows that the log was really written and read, without which the absence checks above would
  // prove nothing.
  EXPECT_NE(log.find("Login"), std::string::npos);
}

TEST_F(RemoteChannelTest, PushesReachTheirCallbacksAndBadOnesAreDropped) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  core::api::Order order;
  // A foreign id in the payload, to show that the channel overwrites it and does not pass it
  // through.
  order.set_account_id("someone-else");
  order.set_cl_ord_id("o1");
  order.set_status(core::api::OrderStatus_New);
  // The first push repeats until it arrives, because the login may return before the subscription
  // is active. Its arrival proves the subscription, so the later pushes publish once, where a
  // repeat would hide a lost record.
  ASSERT_TRUE(Push("/order", order, recorder_.orders_));
  const auto got = recorder_.Copy(recorder_.orders_).back();
  EXPECT_EQ(got.account_id(), "A1");  // the channel's own id
  EXPECT_EQ(got.cl_ord_id(), "o1");
  // The pushed order carried no time, so it was filled in on the way. An execution report without
  // a creation time is left without one, as checked below.
  EXPECT_TRUE(got.has_updated_at());

  core::api::AlgoOrder algo;
  algo.set_cl_ord_id("a1");
  ASSERT_TRUE(Push("/algoOrder", algo, recorder_.algo_orders_, true));
  core::api::ExecRpt exec;
  exec.set_exec_id("e1");
  ASSERT_TRUE(Push("/execrpt", exec, recorder_.exec_rpts_, true));
  EXPECT_FALSE(recorder_.Copy(recorder_.exec_rpts_).back().has_created_at());
  core::api::Cash cash;
  cash.set_nav(1);
  ASSERT_TRUE(Push("/cash", cash, recorder_.cashes_, true));
  core::api::Position position;
  position.set_symbol("SHFE.rb2405");
  ASSERT_TRUE(Push("/position", position, recorder_.positions_, true));

  // A bad payload and topics of no kind are dropped with a warning; the channel goes on.
  const size_t orders = recorder_.Copy(recorder_.orders_).size();
  ASSERT_TRUE(control_->Publish(std::string("pb/accounts/") + kAccountName + "/order", "\xff\xff\xff").ok());
  // Topic names are case-sensitive, so the same valid order under "/ORDER" belongs to no kind.
  ASSERT_TRUE(control_->Publish(std::string("pb/accounts/") + kAccountName + "/ORDER", order.SerializeAsString()).ok());
  // Messages arrive in order, so once this good order is there, the two before it have been dealt
  // with. The count of exactly one more then shows that neither of them reached the callback.
  ASSERT_TRUE(Push("/order", order, recorder_.orders_, true));
  EXPECT_EQ(recorder_.Copy(recorder_.orders_).size(), orders + 1);
  const std::string log = LogText();
  EXPECT_NE(log.find("message parse error"), std::string::npos);
  EXPECT_NE(log.find("unknown message"), std::string::npos);

  // A pushed status 3 changes nothing but the status; another state ends the login and is reported.
  const size_t statuses = recorder_.Copy(recorder_.statuses_).size();
  core::api::AccountStatus down;
  down.mutable_status()->set_state(5);
  ASSERT_TRUE(control_->Publish(std::string("pb/accounts/") + kAccountName + "/status", down.SerializeAsString()).ok());
  ASSERT_TRUE(recorder_.WaitFor(recorder_.statuses_, statuses + 1));
  EXPECT_EQ(recorder_.Copy(recorder_.statuses_).back().account_id(), "A1");
  // Checked right after the callback with no further wait, so the channel has to store the state
  // and end the login before it reports.
  EXPECT_EQ(channel->GetChannelStatus().state(), 5);
  EXPECT_FALSE(channel->polling());
  EXPECT_EQ(channel->PlaceOrders(UserCall(), {}).status().message(), AccountChannelRemote::kTradeNotLoggedIn);
}

TEST_F(RemoteChannelTest, RefusedLoginsAndRetries) {
  // `fail_count` failures are queued at the gateway and `calls` is the number of attempts it must
  // then see. With 2 Unavailable failures, attempts one and two fail and the third succeeds: 3
  // calls. Unauthenticated is not retried: 1 call.
  struct Case {
    int fail_count;
    grpc::StatusCode code;
    bool ok;
    int calls;
    std::string info_prefix;
  } cases[] = {
      {1, grpc::StatusCode::UNAUTHENTICATED, false, 1, "交易帐号认证错误: rpc error: code = Unauthenticated desc = "},
      {3, grpc::StatusCode::UNAVAILABLE, false, 3, "网络错误: rpc error: code = Unavailable desc = "},
      {2, grpc::StatusCode::UNAVAILABLE, true, 3, ""},  // the third attempt succeeds
  };
  for (const Case& c : cases) {
    // Clears the call records of the previous case, which would otherwise add to this one's count.
    ASSERT_TRUE(control_->Reset().ok());
    ASSERT_TRUE(control_->FailNext(kLogin, c.fail_count, c.code).ok());
    auto channel = Make();
    auto rsp = channel->Login(UserCall(), LoginReq());
    EXPECT_EQ(rsp.ok(), c.ok) << c.info_prefix;
    EXPECT_EQ(control_->Calls(kLogin).value.size(), static_cast<size_t>(c.calls)) << c.info_prefix;
    if (!c.ok) {
      EXPECT_EQ(channel->GetChannelStatus().state(), 6);
      // Just the beginning is compared, because the gateway's own message follows "desc = ".
      EXPECT_EQ(channel->GetChannelStatus().error().info().rfind(c.info_prefix, 0), 0u)
          << channel->GetChannelStatus().error().info();
      EXPECT_FALSE(channel->polling());
      EXPECT_EQ(channel->GetCash(UserCall(), {}).status().message(), AccountChannelRemote::kTradeNotLoggedIn);
    }
  }
  // A login answered with state 5: no MQTT connection, no keep-alive, the clients closed.
  ASSERT_TRUE(control_->Reset().ok());
  ASSERT_TRUE(control_->SetGatewayLogin(kRemoteToken, 5, "closed").ok());
  auto channel = Make();
  EXPECT_EQ(LoginState(*channel), 5);
  EXPECT_FALSE(channel->polling());
  // Algorithmic orders answer with their own text; the two constants differ in a single character,
  // so they are not interchangeable in a comparison.
  EXPECT_EQ(channel->PlaceAlgoOrders(UserCall(), {}).status().message(), AccountChannelRemote::kAlgoNotLoggedIn);
}

TEST_F(RemoteChannelTest, OrdersAreNotRetriedQueriesAre) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  // One queued failure means that a second attempt would succeed. The failed result together with
  // a single recorded call therefore proves that no retry took place.
  ASSERT_TRUE(control_->FailNext(kPlace, 1, grpc::StatusCode::UNAVAILABLE).ok());
  auto placed = channel->PlaceOrders(UserCall(), {});
  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.status().message().rfind("网络错误: rpc error: code = Unavailable", 0), 0u) << placed.status().message();
  EXPECT_EQ(control_->Calls(kPlace).value.size(), 1u);
  ASSERT_TRUE(control_->FailNext(kCancel, 1, grpc::StatusCode::UNAVAILABLE).ok());
  EXPECT_FALSE(channel->CancelOrders(UserCall(), {}).ok());
  EXPECT_EQ(control_->Calls(kCancel).value.size(), 1u);
  ASSERT_TRUE(control_->FailNext(kGetCash, 2, grpc::StatusCode::UNAVAILABLE).ok());
  EXPECT_TRUE(channel->GetCash(UserCall(), {}).ok());
  const auto cash_calls = control_->Calls(kGetCash).value;
  ASSERT_EQ(cash_calls.size(), 3u);
  // The third attempt carries "2", the number of attempts before it. The key is matched exactly as
  // spelled here.
  EXPECT_EQ(cash_calls[2].Metadata("x-retry-attempty"), "2");
  // A query refused otherwise reaches the caller with the gateway's text.
  ASSERT_TRUE(control_->FailNext(kGetCash, 1, grpc::StatusCode::NOT_FOUND, "no such account").ok());
  // A single failure again, so a retry would have hidden it. Unlike the failed order above, the
  // text arrives without the "rpc error" wrapping.
  EXPECT_EQ(channel->GetCash(UserCall(), {}).status().message(), "no such account");
}

TEST_F(RemoteChannelTest, KeepAliveDeclaresTheGatewayLostAfterSevenSeconds) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  const size_t statuses = recorder_.Copy(recorder_.statuses_).size();
  // Far more failures than probes will be sent, so no probe gets a good answer; an answer with an
  // error does not count as a sign of life.
  ASSERT_TRUE(control_->FailNext(kStatus, 1000, grpc::StatusCode::UNAVAILABLE).ok());
  size_t probes = 0;
  // Runs after each clock step. Its round trip to the simulator gives the asynchronous probe real
  // time to go out before the manual clock moves on.
  const auto wait_probe = [&] {
    const auto calls = control_->Calls(kStatus).value;
    if (calls.size() > probes) {
      probes = calls.size();
      ASSERT_TRUE(control_->WaitForCalls(kStatus, probes).ok());
    }
  };
  AdvanceFor(7000ms, wait_probe);  // exactly 7 s without a sign of life: not yet
  EXPECT_EQ(channel->GetChannelStatus().state(), 3);
  EXPECT_GE(control_->Calls(kStatus).value.size(), 2u);  // probes at 3 s and 6 s
  // The limit is strict: at 7000 ms the age is not yet more than 7 s, and the next check, at 7200
  // ms, is the first to exceed it.
  clock_.AdvanceBy(200ms);
  ASSERT_TRUE(recorder_.WaitFor(recorder_.statuses_, statuses + 1));
  EXPECT_EQ(channel->GetChannelStatus().state(), 6);
  EXPECT_EQ(channel->GetChannelStatus().error().info(), AccountChannelRemote::kHeartbeatTimeout);
  EXPECT_FALSE(channel->polling());
  // Once per episode: no further report, no further probe.
  const size_t probes_then = control_->Calls(kStatus).value.size();
  // Two more probe periods, in which a keep-alive that was still running would have sent further
  // probes.
  AdvanceFor(6000ms);
  EXPECT_EQ(recorder_.Copy(recorder_.statuses_).size(), statuses + 1);
  EXPECT_EQ(control_->Calls(kStatus).value.size(), probes_then);
}

TEST_F(RemoteChannelTest, ProbesThatAnswerKeepTheLogin) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  // Five rounds of 3 s make 15 s, more than twice the 7 s limit, so the login survives only if the
  // answers renew the sign of life.
  for (int i = 1; i <= 5; ++i) {
    AdvanceFor(3000ms);
    ASSERT_TRUE(control_->WaitForCalls(kStatus, static_cast<size_t>(i)).ok());
    // The probe's answer must have arrived before the clock moves on.
    for (int spin = 0; spin < 500 && control_->Calls(kStatus).value.back().code == -1; ++spin) {
      // Code -1 marks a call the gateway has not finished yet. The loop gives up after about 1 s.
      std::this_thread::sleep_for(2ms);
    }
    // The gateway has answered, but the channel's own thread still has to take the answer, and
    // nothing visible tells when it has; hence a short real pause.
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(channel->GetChannelStatus().state(), 3);
  EXPECT_TRUE(channel->polling());
}

TEST_F(RemoteChannelTest, AProbeInFlightEndsWithTheChannel) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  const size_t statuses = recorder_.Copy(recorder_.statuses_).size();
  // The gateway takes the probe but does not answer, which keeps it in flight while the channel is
  // destroyed.
  ASSERT_TRUE(control_->Hang(kStatus).ok());
  AdvanceFor(3000ms);
  ASSERT_TRUE(control_->WaitForCalls(kStatus, 1).ok());
  // The gateway holds the probe: the channel goes with it unanswered, and the probe is cancelled.
  channel.reset();
  auto calls = control_->Calls(kStatus).value;
  // The gateway learns of the cancellation a little later than the channel, so its record is
  // polled for at least 5 s at most rounds.
  for (int i = 0; i < 1000 && !calls.empty() && calls[0].code == -1; ++i) {
    std::this_thread::sleep_for(5ms);
    calls = control_->Calls(kStatus).value;
  }
  // Released before the checks below, which may end the test early, so the shared gateway is not
  // left holding calls.
  ASSERT_TRUE(control_->Release(kStatus).ok());
  ASSERT_EQ(calls.size(), 1u);
  // Cancelled, and not ended by its 1 s deadline, which would show another code.
  EXPECT_EQ(calls[0].code, static_cast<int>(grpc::StatusCode::CANCELLED));
  std::this_thread::sleep_for(200ms);  // time for anything of the channel that would still run after it
  EXPECT_EQ(recorder_.Copy(recorder_.statuses_).size(), statuses);
  // A probe cancelled by the shutdown must not be logged as a failed keep-alive.
  EXPECT_EQ(LogText().find("GetAccountStatus保活检测失败"), std::string::npos);
}

TEST_F(RemoteChannelTest, ALogoutThenALoginKeepsTheNewLoginsConnections) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  // Keeps the remote logout running in the background while the second login builds its
  // connections.
  ASSERT_TRUE(control_->SetDelay(kLogout, 1500ms).ok());
  auto out = channel->Logout(UserCall(), trade::api::LogoutReq());
  ASSERT_TRUE(out.ok());
  EXPECT_EQ(out->status().status().state(), 5);
  EXPECT_EQ(channel->GetChannelStatus().state(), 5);
  ASSERT_EQ(LoginState(*channel), 3);  // while the remote logout still runs
  ASSERT_TRUE(control_->WaitForCalls(kLogout, 1).ok());
  // Waits until the gateway has finished the delayed logout; the pause after it lets the
  // background task reach the step where it closes connections.
  for (int i = 0; i < 1000 && control_->Calls(kLogout).value[0].code == -1; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(200ms);  // the logout task closes only its own generation
  // The next checks cover what a late cleanup could have torn down: the keep-alive, the gRPC
  // clients and, through the push, the MQTT connection.
  EXPECT_TRUE(channel->polling());
  EXPECT_TRUE(channel->PlaceOrders(UserCall(), {}).ok());
  core::api::Order order;
  order.set_cl_ord_id("after");
  EXPECT_TRUE(Push("/order", order, recorder_.orders_));
  // A logout of a channel that is not logged in makes no remote call.
  ASSERT_TRUE(control_->SetDelay(kLogout, 0ms).ok());
  auto refused = Make();
  ASSERT_TRUE(refused->Logout(UserCall(), trade::api::LogoutReq()).ok());
  // The one call is that of the first channel; this one never logged in.
  EXPECT_EQ(control_->Calls(kLogout).value.size(), 1u);
}

TEST_F(RemoteChannelTest, ARefusedSubscriptionGivesStateSix) {
  ASSERT_TRUE(control_->SetGatewayLogin(kDeniedToken, 3).ok());
  auto channel = Make();
  // The result is ignored because the broker's refusal comes asynchronously: the login may answer
  // before or after it. The loop below then waits for the final state.
  LoginState(*channel);
  for (int i = 0; i < 1000 && channel->GetChannelStatus().state() != 6; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(channel->GetChannelStatus().state(), 6);
  EXPECT_EQ(channel->GetChannelStatus().error().info(), "无法订阅交易网关推送消息");
}

TEST_F(RemoteChannelTest, TlsOnBothConnectionsAndAWrongAuthorityFailsTheLogin) {
  auto channel = Make(true, Trust(g_peers->pki.ca_cert));
  EXPECT_EQ(channel->sub_url().rfind("ssl://", 0), 0u);
  ASSERT_EQ(LoginState(*channel), 3) << channel->GetChannelStatus().error().info();
  core::api::Order order;
  order.set_cl_ord_id("tls");
  // Published through the plain gateway, received over the broker's TLS listener; both gateways
  // use the same broker.
  EXPECT_TRUE(Push("/order", order, recorder_.orders_));
  channel->Stop();

  // The authority is a real one but did not sign the server certificate. The failed handshake
  // surfaces as Unavailable and thus gets the network error text, not the authentication one.
  auto wrong = Make(true, Trust(g_peers->pki.other_ca_cert));
  auto rsp = wrong->Login(UserCall(), LoginReq());
  EXPECT_FALSE(rsp.ok());
  EXPECT_EQ(wrong->GetChannelStatus().state(), 6);
  EXPECT_EQ(wrong->GetChannelStatus().error().info().rfind("网络错误: rpc error: code = Unavailable", 0), 0u)
      << wrong->GetChannelStatus().error().info();
  // With conn_ssl but no authority the login must fail, never fall back to an unencrypted
  // connection.
  auto untrusted = Make(true, nullptr);
  EXPECT_FALSE(untrusted->Login(UserCall(), LoginReq()).ok());
}

TEST_F(RemoteChannelTest, ARestartedBrokerIsReconnectedAndSubscribedAgain) {
  auto channel = Make();
  ASSERT_EQ(LoginState(*channel), 3);
  core::api::Order order;
  order.set_cl_ord_id("before");
  ASSERT_TRUE(Push("/order", order, recorder_.orders_));
  std::string error;
  // The channel keeps the address it was built with, so the broker has to come back on the same
  // port.
  ASSERT_TRUE(g_peers->mosquitto.Restart(&error)) << error;
  order.set_cl_ord_id("after");
  const size_t before = recorder_.Copy(recorder_.orders_).size();
  bool arrived = false;
  // Push() is not used because it stops at the first failed publish. The gateway also lost its
  // broker connection, so publishing may fail for a while and is simply tried again.
  for (int i = 0; i < 300 && !arrived; ++i) {
    (void)control_->Publish(std::string("pb/accounts/") + kAccountName + "/order", order.SerializeAsString());
    arrived = recorder_.WaitFor(recorder_.orders_, before + 1, 100ms);
  }
  EXPECT_TRUE(arrived);
  EXPECT_NE(LogText().find("subscribe connection lost"), std::string::npos);
}

// The name goes into the subscription "pb/accounts/<name>/#", where "/" and "#" have a meaning of
// their own. The refusal is a state 6 answer without an error, given before anything is sent to
// the gateway, hence zero login calls.
TEST_F(RemoteChannelTest, AnAccountNameThatWouldWidenTheSubscriptionIsRefused) {
  auto channel = Make(false, nullptr, "acct/#");
  EXPECT_EQ(LoginState(*channel), 6);
  EXPECT_EQ(control_->Calls(kLogin).value.size(), 0u);
}

TEST(LoginPropertiesTest, FingerprintKeepsWhatALaterCallLacks) {
  MachineFingerprint mfp;
  ChannelContext first;
  // The empty "x-pcn" does not count as a value; the host name given to FillFingerprint is used.
  first.metadata = {{"x-cpu", "C1"}, {"x-pcn", ""}, {"x-lip", "192.168.1.5"}};
  FillFingerprint(first, "host-a", mfp);
  ChannelContext second;
  second.peer = "ipv4:10.0.0.9:5555";
  FillFingerprint(second, "host-b", mfp);
  EXPECT_EQ(mfp.CPU, "C1");
  EXPECT_EQ(mfp.PCN, "host-a");
  EXPECT_EQ(mfp.LIP, "192.168.1.5");
  struct Case {
    std::string peer, lip;
  } cases[] = {{"ipv4:10.0.0.9:5555", "10.0.0.9"}, {"ipv6:[::1]:5555", "[::1]:5555"}, {"", ""}};
  for (const Case& c : cases) {
    MachineFingerprint fresh;
    ChannelContext ctx;
    ctx.peer = c.peer;
    FillFingerprint(ctx, "h", fresh);
    EXPECT_EQ(fresh.LIP, c.lip) << c.peer;
    google::protobuf::Map<std::string, std::string> props;
    // An old value is overwritten even when the fingerprint has nothing for that key, so "cpu"
    // ends up empty; keys that are not terminal properties, such as "keep", stay.
    props["cpu"] = "old";
    props["keep"] = "k";
    FillProperties(ctx, fresh, props);
    EXPECT_EQ(props.size(), 10u);  // nine terminal keys and "keep"; no user on the call
    EXPECT_EQ(props["cpu"], "");
  }
}

TEST(RemotePushTest, TopicsDecideTheKind) {
  // No kind means that the topic is not mapped to a callback. The last part must match in full and
  // in case: "algoorder" and "orders" are as unknown as "ORDER".
  struct Case {
    std::string topic;
    std::optional<PushKind> kind;
  } cases[] = {
      {"pb/accounts/a/status", PushKind::kStatus},   {"pb/accounts/a/cash", PushKind::kCash},
      {"pb/accounts/a/position", PushKind::kPosition}, {"pb/accounts/a/order", PushKind::kOrder},
      {"pb/accounts/a/execrpt", PushKind::kExecRpt}, {"pb/accounts/a/algoOrder", PushKind::kAlgoOrder},
      {"pb/accounts/a/ORDER", std::nullopt},         {"pb/accounts/a/algoorder", std::nullopt},
      {"pb/accounts/a/orders", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(PushKindOf(c.topic), c.kind) << c.topic;
}

}  // namespace
}  // namespace yv::tradegw
