// The trader API against a running ctp-sim-front, built once per API edition (the link cases on one, below).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/core/testing/wait_until.h"
#include "sim/ctp/front_process.h"
#include "sim/ctp/gbk_text.h"
#include "sim/ctp/trader_api.h"

namespace yv::ctp {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The record size is known twice, as a macro and as the compiled struct, and Queries picks its
// check of YdCloseFrozen by the macro. The build stops here if the two disagree, before a test
// could run against the wrong layout.
static_assert(sizeof(CThostFtdcInvestorPositionField) == YV_CTP_POSITION_RECORD_SIZE);
// This has to be a template. With the API type as a parameter, a missing ReqAuthenticate makes the
// expression false; the same call written on the concrete class would not compile in editions
// without the method.
template <typename Api>
constexpr bool kHasAuthenticate = requires(Api* api) {
  api->ReqAuthenticate(nullptr, 0);
};
// The comparison works in both directions: it fails when an edition that should have the method
// lacks it, and also when an edition without terminal authentication still declares it.
static_assert(kHasAuthenticate<CThostFtdcTraderApi> == static_cast<bool>(YV_CTP_HAS_AUTHENTICATE),
              "only the editions with terminal authentication have ReqAuthenticate");

// Long enough for a loaded machine under a sanitizer; no test asserts a time.
constexpr auto kWait = seconds(30);

// The expectations below are tied to these numbers. With rb2405 at 3500, a buy at 3400 waits in
// the book while one at 3500 or 3510 trades. The three positions of "plain" give three position
// records until a trade adds a today part. Changing a price, a position or a reference here means
// going through the tests that count or compare them.
constexpr char kFixture[] = R"(
[front]
front_id = 7
trading_day = "20240105"
first_session_id = 5000
heartbeat_ms = 200

[[instruments]]
instrument_id = "rb2405"
exchange_id = "SHFE"
price = 3500.0
multiplier = 10
margin_ratio = 0.1
depth = 0

[[instruments]]
instrument_id = "m2405"
exchange_id = "DCE"
price = 3000.0
multiplier = 10
depth = 0

[[accounts]]
broker_id = "9999"
user_id = "plain"
password = "pw-plain"
max_order_ref = 40

[[accounts.positions]]
instrument_id = "rb2405"
yesterday = 3
price = 3400.0

[[accounts.positions]]
instrument_id = "m2405"
yesterday = 2
price = 2900.0

[[accounts.positions]]
instrument_id = "m2405"
hedge = "hedge"
direction = "short"
yesterday = 1
price = 3100.0

[[accounts]]
broker_id = "9999"
user_id = "secure"
password = "pw-secure"
auth_code = "AUTHCODE0123"
app_id = "yvterm_test_1.0"
auth_required = true
)";

// N is deduced from the array, so the helper fits record fields of different lengths. A longer
// value is cut to N - 1 characters and the field is still terminated. The "%s" keeps a percent
// sign in the value from being read as a format.
template <size_t N>
void Put(char (&field)[N], const std::string& v) {
  std::snprintf(field, N, "%s", v.c_str());
}

// Messages arrive in GBK while the expected texts in this source are UTF-8, so comparisons go
// through this conversion. Bytes that do not convert give a visible marker, which makes the
// comparison fail with a readable message.
std::string Utf8(const char* gbk) { return GbkToUtf8(gbk).value_or("<not GBK>"); }

// How deep the current thread is inside Req* calls: a callback that finds it above 0 ran inside one.
thread_local int tls_in_request = 0;

// One recorded callback, held by value so that a test can look at it long after the callback
// returned. The fields that a callback does not carry keep their defaults, for example request_id
// 0 for the Rtn reports.
struct Event {
  std::string kind;
  int value = 0;  // the reason of OnFrontDisconnected
  int request_id = 0;
  bool last = false;
  bool has_info = false;
  CThostFtdcRspInfoField info{};
  // The monostate alternative stands for a callback whose record pointer was null, such as the
  // answer to a query that found nothing.
  std::variant<std::monostate, CThostFtdcRspAuthenticateField, CThostFtdcRspUserLoginField,
               CThostFtdcSettlementInfoConfirmField, CThostFtdcInputOrderField, CThostFtdcInputOrderActionField,
               CThostFtdcOrderActionField, CThostFtdcOrderField, CThostFtdcTradeField, CThostFtdcInvestorPositionField,
               CThostFtdcTradingAccountField>
      record;

  // Returns 0 both for an info with ErrorID 0 and for a callback without any info, so a test that
  // must tell these apart checks has_info as well.
  int error() const { return has_info ? info.ErrorID : 0; }
  // Null when the event holds no record or one of another type. The pointer leads into this event,
  // so it is valid only as long as the event itself; on a temporary copy from Of() that is until
  // the end of the full expression.
  template <typename R>
  const R* as() const {
    return std::get_if<R>(&record);
  }
};

// Records every callback and checks the threading contract on each: one callback thread, one callback at
// a time, never inside a Req* call.
class RecordingSpi : public CThostFtdcTraderSpi {
 public:
  // Sets what runs inside every callback, after its event is recorded.
  void SetHook(std::function<void(const Event&)> hook) {
    // The hook has its own mutex, so it can be replaced from the test thread while events are
    // being recorded. Replacing it does not wait for a call already running, because Record works
    // on a copy.
    std::lock_guard lock(hook_mu_);
    hook_ = std::move(hook);
  }

  void OnFrontConnected() override { Record({.kind = "connected"}); }
  void OnFrontDisconnected(int reason) override { Record({.kind = "disconnected", .value = reason}); }
  void OnHeartBeatWarning(int seconds) override { Record({.kind = "heartbeat_warning", .value = seconds}); }
  void OnRspAuthenticate(CThostFtdcRspAuthenticateField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspAuthenticate", r, i, id, last));
  }
  void OnRspUserLogin(CThostFtdcRspUserLoginField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspUserLogin", r, i, id, last));
  }
  void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* r, CThostFtdcRspInfoField* i, int id,
                                  bool last) override {
    Record(Make("RspSettlementInfoConfirm", r, i, id, last));
  }
  void OnRspOrderInsert(CThostFtdcInputOrderField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspOrderInsert", r, i, id, last));
  }
  void OnRspOrderAction(CThostFtdcInputOrderActionField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspOrderAction", r, i, id, last));
  }
  void OnRspQryOrder(CThostFtdcOrderField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspQryOrder", r, i, id, last));
  }
  void OnRspQryTrade(CThostFtdcTradeField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspQryTrade", r, i, id, last));
  }
  void OnRspQryInvestorPosition(CThostFtdcInvestorPositionField* r, CThostFtdcRspInfoField* i, int id,
                                bool last) override {
    Record(Make("RspQryInvestorPosition", r, i, id, last));
  }
  void OnRspQryTradingAccount(CThostFtdcTradingAccountField* r, CThostFtdcRspInfoField* i, int id, bool last) override {
    Record(Make("RspQryTradingAccount", r, i, id, last));
  }
  void OnRspError(CThostFtdcRspInfoField* i, int id, bool last) override {
    // The record type is spelled out because it cannot be deduced from nullptr. It has no effect
    // on the event, whose record stays empty.
    Record(Make<CThostFtdcOrderField>("RspError", nullptr, i, id, last));
  }
  void OnRtnOrder(CThostFtdcOrderField* r) override { Record(Make("RtnOrder", r, nullptr, 0, true)); }
  void OnRtnTrade(CThostFtdcTradeField* r) override { Record(Make("RtnTrade", r, nullptr, 0, true)); }
  void OnErrRtnOrderInsert(CThostFtdcInputOrderField* r, CThostFtdcRspInfoField* i) override {
    Record(Make("ErrRtnOrderInsert", r, i, 0, true));
  }
  void OnErrRtnOrderAction(CThostFtdcOrderActionField* r, CThostFtdcRspInfoField* i) override {
    Record(Make("ErrRtnOrderAction", r, i, 0, true));
  }

  // Waits until `pred` holds over the events; false after kWait.
  bool WaitFor(const std::function<bool(const std::vector<Event>&)>& pred) {
    // The predicate runs with mu_ held, first at once and then after each notification. It must
    // therefore not call Of, Count or WaitFor on the same object, which would lock mu_ a second
    // time; CountOf and TradesIn work on the vector they are given for this reason.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(events_); });
  }
  bool WaitCount(const std::string& kind, size_t n) {
    return WaitFor([&](const std::vector<Event>& e) { return CountOf(e, kind) >= n; });
  }
  static size_t CountOf(const std::vector<Event>& events, const std::string& kind) {
    size_t n = 0;
    for (const Event& e : events) n += e.kind == kind;
    return n;
  }
  std::vector<Event> Of(const std::string& kind) {
    // The copy is made under the lock because the callback thread may append to events_ at any
    // moment and move its elements. The result is a snapshot in order of arrival.
    std::lock_guard lock(mu_);
    std::vector<Event> out;
    for (const Event& e : events_) {
      if (e.kind == kind) out.push_back(e);
    }
    return out;
  }
  size_t Count(const std::string& kind) { return Of(kind).size(); }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }
  int violations() const { return violations_; }

 private:
  template <typename R>
  static Event Make(const char* kind, R* record, CThostFtdcRspInfoField* info, int id, bool last) {
    // Record and info are copied here, inside the callback, so that no event keeps a pointer
    // handed in by the API. A null pointer leaves has_info false or the record empty.
    Event e{.kind = kind, .request_id = id, .last = last};
    if (info != nullptr) {
      e.has_info = true;
      e.info = *info;
    }
    if (record != nullptr) e.record = *record;
    return e;
  }

  void Record(Event e) {
    // The counter is thread-local, so it is above 0 here only if this very thread is inside Req. A
    // request made by the test thread at the same moment does not count as a violation.
    if (tls_in_request != 0) ++violations_;          // a callback inside a Req* call
    // exchange returns the previous value: true means that an earlier callback has not yet reached
    // the end of this function.
    if (in_callback_.exchange(true)) ++violations_;  // two callbacks at once
    std::thread::id self = std::this_thread::get_id();
    std::thread::id expected{};
    // The first callback stores its thread id. For later ones the exchange fails and puts the
    // stored id into expected, which must then equal the current thread; a different one is a
    // violation.
    if (!callback_thread_.compare_exchange_strong(expected, self) && expected != self) ++violations_;
    {
      // The event is stored and waiters are woken before the hook runs. A test that sees an event
      // can thus not assume that its hook has finished, and has to wait for the hook's own effect.
      std::lock_guard lock(mu_);
      events_.push_back(e);
    }
    cv_.notify_all();
    std::function<void(const Event&)> hook;
    {
      // The hook is copied under the lock and called without it. A hook may block for long, as in
      // RequestsNeverWaitForCallbacks, and SetHook must still get through meanwhile.
      std::lock_guard lock(hook_mu_);
      hook = hook_;
    }
    if (hook) hook(e);
    // Cleared only after the hook, which counts as part of the callback: a second callback that
    // started while a hook blocks would be recorded as a violation.
    in_callback_ = false;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::mutex hook_mu_;
  std::function<void(const Event&)> hook_;
  // Atomic because it is raised on whatever thread makes a callback and read by the test thread.
  // The checks only count; the Client destructor turns a count above 0 into a test failure.
  std::atomic<int> violations_{0};
  std::atomic<bool> in_callback_{false};
  // A default-constructed id means that no callback has come yet.
  std::atomic<std::thread::id> callback_thread_{};
};

// Calls a Req* the way the contract is checked: callbacks must not see this thread inside it.
template <typename F>
int Req(F call) {
  // A counter rather than a flag, so that nested calls on one thread would still be seen as
  // inside. A hook that sends a request raises it on the callback thread, and drops it again
  // before the next callback checks it.
  ++tls_in_request;
  int r = call();
  --tls_in_request;
  return r;
}

// Polls `done` every millisecond until it holds; false after kWait.
bool Eventually(const std::function<bool()>& done) { return testing::WaitUntil(done, kWait, milliseconds(1)); }

// One API object with its recording interface, logged in on request.
class Client {
 public:
  // Everything is registered before Init, so the first OnFrontConnected already finds the
  // interface. The reconnect interval of 100 ms keeps the tests with dropped links short. With
  // init false the object is left unstarted, which ReturnCodes needs.
  Client(const std::string& front, const std::string& flow_path = "", ThostResumeType resume = THOST_TERT_RESUME,
         bool init = true) {
    ApiOptions options;
    options.reconnect_interval = milliseconds(100);
    options.connect_timeout = milliseconds(3000);
    api_ = CreateTraderApi(flow_path.c_str(), options);
    api_->RegisterSpi(&spi);
    api_->RegisterFront(front.c_str());
    api_->SubscribePrivateTopic(resume);
    api_->SubscribePublicTopic(THOST_TERT_QUICK);
    if (init) api_->Init();
  }
  ~Client() {
    // The order matters: spi is a member of this object, so the API must have let go of it before
    // it is destroyed. Once RegisterSpi(nullptr) has returned no callback is running, and the
    // violation count read below is final.
    api_->RegisterSpi(nullptr);
    api_->Release();
    EXPECT_EQ(spi.violations(), 0) << "a callback broke the threading contract";
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  CThostFtdcTraderApi* api() { return api_; }

  // Waits until a link is up (more links announced than lost).
  void WaitLinkUp() {
    // Both counts come from the whole event log. After one drop they are 1 and 1, so this waits;
    // the reconnect makes them 2 and 1, and it returns.
    EXPECT_TRUE(spi.WaitFor([](const std::vector<Event>& e) {
      return RecordingSpi::CountOf(e, "connected") > RecordingSpi::CountOf(e, "disconnected");
    }));
  }

  // Sends a login once connected and returns its answer.
  Event Login(const std::string& user, const std::string& password) {
    WaitLinkUp();
    CThostFtdcReqUserLoginField login{};
    Put(login.BrokerID, "9999");
    Put(login.UserID, user);
    Put(login.Password, password);
    Put(login.UserProductInfo, "yvtest");
    // Earlier answers stay in the log, so the wait is for one more than there were before the
    // request. Taking the count after sending could already include the new answer and would then
    // wait for one that never comes.
    const size_t before = spi.Count("RspUserLogin");
    const int id = ++request_id_;
    EXPECT_EQ(Req([&] { return api_->ReqUserLogin(&login, id); }), 0);
    EXPECT_TRUE(spi.WaitCount("RspUserLogin", before + 1));
    Event answer = spi.Of("RspUserLogin").back();
    EXPECT_EQ(answer.request_id, id);
    EXPECT_TRUE(answer.last);
    // Only a successful login changes the user and session used by the later helpers. After a
    // refusal they keep the values of the last login that worked, or stay empty.
    if (answer.error() == 0) {
      user_ = user;
      session_ = *answer.as<CThostFtdcRspUserLoginField>();
    }
    return answer;
  }

#if YV_CTP_HAS_AUTHENTICATE
  Event Authenticate(const std::string& user, const std::string& auth_code, const std::string& app_id) {
    WaitLinkUp();
    CThostFtdcReqAuthenticateField auth{};
    Put(auth.BrokerID, "9999");
    Put(auth.UserID, user);
    Put(auth.AuthCode, auth_code);
    Put(auth.AppID, app_id);
    const size_t before = spi.Count("RspAuthenticate");
    EXPECT_EQ(Req([&] { return api_->ReqAuthenticate(&auth, ++request_id_); }), 0);
    EXPECT_TRUE(spi.WaitCount("RspAuthenticate", before + 1));
    return spi.Of("RspAuthenticate").back();
  }
#endif

  // Takes the investor from user_, so it belongs after a successful Login. It returns the answer
  // without judging it; the caller checks the error.
  Event Confirm() {
    CThostFtdcSettlementInfoConfirmField confirm{};
    Put(confirm.BrokerID, "9999");
    Put(confirm.InvestorID, user_);
    const size_t before = spi.Count("RspSettlementInfoConfirm");
    EXPECT_EQ(Req([&] { return api_->ReqSettlementInfoConfirm(&confirm, ++request_id_); }), 0);
    EXPECT_TRUE(spi.WaitCount("RspSettlementInfoConfirm", before + 1));
    return spi.Of("RspSettlementInfoConfirm").back();
  }

  // Both steps are needed before an order is accepted. The ASSERT macros return from the function
  // they stand in, which must be void, so this helper has no result.
  void LoginPlain() {
    ASSERT_EQ(Login("plain", "pw-plain").error(), 0);
    ASSERT_EQ(Confirm().error(), 0);
  }

  // Builds a speculative limit order that is good for the day and may fill in parts. Tests turn it
  // into other kinds by changing fields: TC_IOC alone gives a FAK, TC_IOC with VC_CV a FOK, and
  // OPT_AnyPrice a market order. The investor comes from user_, so log in first.
  CThostFtdcInputOrderField Limit(const std::string& instrument, char direction, char offset, int volume,
                                  double price) {
    CThostFtdcInputOrderField in{};
    Put(in.BrokerID, "9999");
    Put(in.InvestorID, user_);
    Put(in.InstrumentID, instrument);
    // Each call uses up a reference, even if the order is never sent. The first order of a client
    // is "101", the second "102".
    Put(in.OrderRef, std::to_string(++order_ref_));
    in.Direction = direction;
    in.CombOffsetFlag[0] = offset;
    in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
    in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    in.LimitPrice = price;
    in.VolumeTotalOriginal = volume;
    in.TimeCondition = THOST_FTDC_TC_GFD;
    in.VolumeCondition = THOST_FTDC_VC_AV;
    in.MinVolume = 1;
    in.ContingentCondition = THOST_FTDC_CC_Immediately;
    in.ForceCloseReason = THOST_FTDC_FCC_NotForceClose;
    return in;
  }

  // The result is only the return code of the request. A refusal by the front comes later as a
  // callback that carries this request id, still readable in request_id_.
  int Insert(const CThostFtdcInputOrderField& in) {
    return Req([&] { return api_->ReqOrderInsert(&in, ++request_id_); });
  }

  // The last report of the order with this OrderRef in this session, once one satisfies `pred`.
  CThostFtdcOrderField WaitOrder(const std::string& ref, const std::function<bool(const CThostFtdcOrderField&)>& pred) {
    CThostFtdcOrderField found{};
    EXPECT_TRUE(spi.WaitFor([&](const std::vector<Event>& events) {
      // The scan starts at the oldest event, so the earliest matching report is returned. Fills
      // uses this to ask for the final status first and for the initial one afterwards, since both
      // remain in the log. References are only compared within the current session, because
      // another session may use the same ones.
      for (const Event& e : events) {
        const CThostFtdcOrderField* o = e.as<CThostFtdcOrderField>();
        if (e.kind == "RtnOrder" && o && ref == o->OrderRef && o->SessionID == session_.SessionID && pred(*o)) {
          found = *o;
          return true;
        }
      }
      return false;
    })) << "order "
        << ref;
    return found;
  }

  CThostFtdcOrderField WaitStatus(const std::string& ref, char status) {
    return WaitOrder(ref, [status](const CThostFtdcOrderField& o) { return o.OrderStatus == status; });
  }

  // Static and working on a given vector, so that WaitTrades can call it from a predicate while
  // the log is locked.
  static std::vector<CThostFtdcTradeField> TradesIn(const std::vector<Event>& events, const std::string& sys_id) {
    std::vector<CThostFtdcTradeField> out;
    for (const Event& e : events) {
      const CThostFtdcTradeField* t = e.as<CThostFtdcTradeField>();
      if (e.kind == "RtnTrade" && t && sys_id == t->OrderSysID) out.push_back(*t);
    }
    return out;
  }
  std::vector<CThostFtdcTradeField> TradesOf(const std::string& sys_id) { return TradesIn(spi.Of("RtnTrade"), sys_id); }
  // Waits until the order with this exchange number has `n` trades.
  bool WaitTrades(const std::string& sys_id, size_t n) {
    return spi.WaitFor([&](const std::vector<Event>& e) { return TradesIn(e, sys_id).size() >= n; });
  }

  // Runs a query and returns its answer events, the last one marked last.
  template <typename Q>
  std::vector<Event> Query(int (CThostFtdcTraderApi::*method)(const Q*, int), const Q& query, const std::string& kind) {
    // The id is kept in a constant because answers are picked by it. Records of an earlier query
    // of the same kind, even one that was cut off, are left out.
    const int id = ++request_id_;
    EXPECT_EQ(Req([&] { return (api_->*method)(&query, id); }), 0);
    std::vector<Event> out;
    EXPECT_TRUE(spi.WaitFor([&](const std::vector<Event>& events) {
      // The predicate runs again on each new event and scans the whole log, so the records
      // collected by the previous run have to go first. It holds once the newest matching event is
      // marked last.
      out.clear();
      for (const Event& e : events) {
        if (e.kind == kind && e.request_id == id) out.push_back(e);
      }
      return !out.empty() && out.back().last;
    }));
    return out;
  }

  RecordingSpi spi;
  // Answer of the latest successful login. After a new login WaitOrder looks only for orders of
  // the new session.
  CThostFtdcRspUserLoginField session_{};
  std::string user_;
  int request_id_ = 0;
  // Raised before use, and starting above the max_order_ref of 40 that the fixture gives to
  // "plain". A test with two clients of one user moves it to tell their orders apart.
  int order_ref_ = 100;

 private:
  // Not deleted here: the destructor ends the object through Release.
  CThostFtdcTraderApi* api_;
};

// Each test gets its own front process, because gtest creates a new fixture object per test.
// Orders, faults and limits set by one test therefore do not reach the next, and each test sets up
// what it needs.
class TraderApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::unique_ptr<FrontProcess>> front = FrontProcess::Start(kFixture);
    ASSERT_TRUE(front.ok()) << front.status().message();
    front_ = std::move(front).value();
  }

  // The front must end cleanly: a sanitizer report in it shows as a non-zero exit code.
  void TearDown() override {
    // TearDown also runs after a failed SetUp, when there is no front to stop. Clients are locals
    // of the test body, so they are already gone when the front is stopped here.
    if (!front_) return;
    front_->Stop();
    EXPECT_EQ(front_->exit_code(), 0) << front_->Log();
  }

  // Fails the current test if the front does not accept the command. Success means the front
  // answered, not that the API has noticed the effect; where that matters the test probes for it.
  void Control(const std::string& command) {
    Status s = front_->ControlOk(command);
    ASSERT_TRUE(s.ok()) << s.message();
  }

  std::unique_ptr<FrontProcess> front_;
};

// Follows one link through login, an order sent too early, a confirmation for the wrong investor
// and the right one. The refused steps leave the link usable, which the accepted order at the end
// shows.
TEST_F(TraderApiTest, LoginAndSettlementConfirmation) {
  Client c(front_->front_address());
  Event login = c.Login("plain", "pw-plain");
  ASSERT_EQ(login.error(), 0) << Utf8(login.info.ErrorMsg);
  ASSERT_TRUE(login.has_info);
  const CThostFtdcRspUserLoginField* r = login.as<CThostFtdcRspUserLoginField>();
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->FrontID, 7);
  EXPECT_GE(r->SessionID, 5000);
  EXPECT_STREQ(r->MaxOrderRef, "40");
  EXPECT_STREQ(r->TradingDay, "20240105");
  EXPECT_STREQ(r->BrokerID, "9999");
  EXPECT_STREQ(r->UserID, "plain");

  // Orders wait for the settlement confirmation.
  CThostFtdcInputOrderField early = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400);
  // The request returns 0 although the order is refused: the code only says that it was sent, and
  // the refusal arrives through OnRspOrderInsert.
  ASSERT_EQ(c.Insert(early), 0);
  ASSERT_TRUE(c.spi.WaitCount("RspOrderInsert", 1));
  EXPECT_EQ(Utf8(c.spi.Of("RspOrderInsert")[0].info.ErrorMsg), "结算结果尚未确认");

  CThostFtdcSettlementInfoConfirmField other{};
  Put(other.BrokerID, "9999");
  Put(other.InvestorID, "secure");
  ASSERT_EQ(Req([&] { return c.api()->ReqSettlementInfoConfirm(&other, 99); }), 0);
  ASSERT_TRUE(c.spi.WaitCount("RspSettlementInfoConfirm", 1));
  EXPECT_EQ(Utf8(c.spi.Of("RspSettlementInfoConfirm")[0].info.ErrorMsg), "经纪公司代码或投资者代码与登录不符");

  Event confirm = c.Confirm();
  ASSERT_EQ(confirm.error(), 0);
  const auto* s = confirm.as<CThostFtdcSettlementInfoConfirmField>();
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->InvestorID, "plain");
  // Only the lengths are checked. Eight characters fit a date such as 20240105 and a time such as
  // 09:30:00.
  EXPECT_EQ(std::strlen(s->ConfirmDate), 8u);
  EXPECT_EQ(std::strlen(s->ConfirmTime), 8u);
  ASSERT_EQ(c.Insert(c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400)), 0);
  c.WaitStatus("102", THOST_FTDC_OST_NoTradeQueueing);
}

// Each table row uses a new client, so no row depends on the state of another link. A wrong
// password and an unknown user must give the same text.
TEST_F(TraderApiTest, LoginRefusals) {
  const struct {
    const char* what;
    const char* user;
    const char* password;
    const char* fault;
    const char* text;
  } cases[] = {
      {"wrong password", "plain", "nope", nullptr, "用户名或密码错误"},
      {"unknown user", "ghost", "pw-plain", nullptr, "用户名或密码错误"},
      {"authentication required", "secure", "pw-secure", nullptr, "客户端未认证，不能登录"},
      {"refused by the front", "plain", "pw-plain", "fault refuse_login 1", "登录被拒绝"},
  };
  for (const auto& c : cases) {
    if (c.fault) Control(c.fault);
    Client client(front_->front_address());
    Event login = client.Login(c.user, c.password);
    EXPECT_NE(login.error(), 0) << c.what;
    EXPECT_EQ(Utf8(login.info.ErrorMsg), c.text) << c.what;
    EXPECT_TRUE(login.last) << c.what;
  }
  // After a refusal the same link may log in; a second login on it is refused.
  Client client(front_->front_address());
  EXPECT_NE(client.Login("plain", "wrong").error(), 0);
  CThostFtdcReqUserLoginField login{};
  Put(login.BrokerID, "9999");
  Put(login.UserID, "plain");
  Put(login.Password, "pw-plain");
  // Both logins go out before the first is answered. With the refusal above at index 0, the
  // answers must come in order: index 1 succeeds and index 2 is refused because index 1 has logged
  // the link in.
  ASSERT_EQ(Req([&] { return client.api()->ReqUserLogin(&login, 1); }), 0);
  ASSERT_EQ(Req([&] { return client.api()->ReqUserLogin(&login, 2); }), 0);
  ASSERT_TRUE(client.spi.WaitCount("RspUserLogin", 3));
  std::vector<Event> answers = client.spi.Of("RspUserLogin");
  EXPECT_EQ(answers[1].error(), 0);
  EXPECT_EQ(Utf8(answers[2].info.ErrorMsg), "已经登录，不能重复登录");
}

#if YV_CTP_HAS_AUTHENTICATE
// Three clients, each on its own link. The first shows that failed attempts do not count as
// authentication and do not spoil a later good one; the others cover an account without codes and
// a refusal forced at the front.
TEST_F(TraderApiTest, TerminalAuthentication) {
  {
    Client c(front_->front_address());
    Event auth = c.Authenticate("secure", "WRONG", "yvterm_test_1.0");
    EXPECT_EQ(Utf8(auth.info.ErrorMsg), "客户端认证失败");
    auth = c.Authenticate("secure", "AUTHCODE0123", "other_app");
    EXPECT_EQ(Utf8(auth.info.ErrorMsg), "客户端认证失败") << "the app id must match too";
    EXPECT_EQ(Utf8(c.Login("secure", "pw-secure").info.ErrorMsg), "客户端未认证，不能登录");
    auth = c.Authenticate("secure", "AUTHCODE0123", "yvterm_test_1.0");
    ASSERT_EQ(auth.error(), 0);
    const auto* r = auth.as<CThostFtdcRspAuthenticateField>();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->AppID, "yvterm_test_1.0");
    EXPECT_EQ(r->AppType, THOST_FTDC_APP_TYPE_Investor);
    Event login = c.Login("secure", "pw-secure");
    ASSERT_EQ(login.error(), 0);
    EXPECT_EQ(c.Confirm().error(), 0);
  }
  {
    // An account without codes takes any authentication; its login needs none.
    Client c(front_->front_address());
    EXPECT_EQ(c.Authenticate("plain", "", "").error(), 0);
    EXPECT_EQ(c.Login("plain", "pw-plain").error(), 0);
  }
  {
    Control("fault refuse_auth 1");
    Client c(front_->front_address());
    // The fault is set for one request: the first correct attempt is refused, and the same attempt
    // repeated on the same link succeeds.
    EXPECT_NE(c.Authenticate("secure", "AUTHCODE0123", "yvterm_test_1.0").error(), 0);
    EXPECT_EQ(c.Authenticate("secure", "AUTHCODE0123", "yvterm_test_1.0").error(), 0);
  }
}
#endif

// Each case starts from an order that would be accepted and changes what should be refused.
// Because of this the expected text points to that change and not to some other field.
TEST_F(TraderApiTest, OrderInsertRefusals) {
  Client c(front_->front_address());
  c.LoginPlain();
  const struct {
    const char* what;
    std::function<void(CThostFtdcInputOrderField&)> change;
    const char* text;
  } cases[] = {
      {"unknown instrument", [](auto& o) { Put(o.InstrumentID, "zz9999"); }, "合约不存在"},
      {"volume", [](auto& o) { o.VolumeTotalOriginal = 0; }, "报单数量不合法"},
      {"price off the grid", [](auto& o) { o.LimitPrice = 3400.5; }, "报单价格不是最小变动价位的整数倍"},
      {"price above the band", [](auto& o) { o.LimitPrice = 4000; }, "报单价格超出涨跌停板"},
      {"time condition", [](auto& o) { o.TimeCondition = THOST_FTDC_TC_GTC; }, "不支持的报单有效期类型"},
      {"close today without a today position",
       [](auto& o) {
         // The account holds three rb2405 lots from yesterday and none from today, so closing even
         // one lot as a today position must fail.
         o.Direction = THOST_FTDC_D_Sell;
         o.CombOffsetFlag[0] = THOST_FTDC_OF_CloseToday;
       },
       "可平今仓不足"},
      {"another investor", [](auto& o) { Put(o.InvestorID, "secure"); }, "经纪公司代码或投资者代码与登录不符"},
  };
  for (const auto& k : cases) {
    CThostFtdcInputOrderField in = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400);
    k.change(in);
    const size_t before = c.spi.Count("RspOrderInsert");
    ASSERT_EQ(c.Insert(in), 0) << k.what;
    ASSERT_TRUE(c.spi.WaitCount("RspOrderInsert", before + 1)) << k.what;
    Event answer = c.spi.Of("RspOrderInsert").back();
    EXPECT_EQ(Utf8(answer.info.ErrorMsg), k.text) << k.what;
    // Insert raised request_id_ just before sending, so it still holds the id of this request.
    EXPECT_EQ(answer.request_id, c.request_id_) << k.what;
    ASSERT_NE(answer.as<CThostFtdcInputOrderField>(), nullptr) << k.what;
    EXPECT_STREQ(answer.as<CThostFtdcInputOrderField>()->OrderRef, in.OrderRef) << k.what << ": the request is echoed";
  }
  // Routed to the private topic instead.
  Control("fault insert_refusal private");
  // A volume of 0 repeats a refusal from the table, so only the route differs. The count of direct
  // answers checked below must stay at the number of table cases, 7, which shows that the refusal
  // was not delivered twice.
  CThostFtdcInputOrderField in = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 0, 3400);
  ASSERT_EQ(c.Insert(in), 0);
  ASSERT_TRUE(c.spi.WaitCount("ErrRtnOrderInsert", 1));
  Event report = c.spi.Of("ErrRtnOrderInsert")[0];
  EXPECT_EQ(Utf8(report.info.ErrorMsg), "报单数量不合法");
  EXPECT_STREQ(report.as<CThostFtdcInputOrderField>()->OrderRef, in.OrderRef);
  EXPECT_EQ(c.spi.Count("RspOrderInsert"), std::size(cases));
  EXPECT_EQ(c.spi.Count("RtnOrder"), 0u) << "a refused insert leaves no order";
}

// The orders run one after the other against a single book, so each step depends on the price and
// depth set before it. The Control calls between them belong to the steps and cannot be reordered
// freely.
TEST_F(TraderApiTest, Fills) {
  Client c(front_->front_address());
  c.LoginPlain();

  // Full: submitted, accepted with an exchange number, traded at the last price.
  CThostFtdcInputOrderField full = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2, 3510);
  ASSERT_EQ(c.Insert(full), 0);
  // Waiting for the final status first makes sure that the earlier reports are in the log too; the
  // next line then finds the first of them without a race.
  CThostFtdcOrderField done = c.WaitStatus(full.OrderRef, THOST_FTDC_OST_AllTraded);
  CThostFtdcOrderField first = c.WaitStatus(full.OrderRef, THOST_FTDC_OST_Unknown);
  EXPECT_STREQ(first.OrderSysID, "") << "the first report has no exchange number yet";
  EXPECT_EQ(done.FrontID, c.session_.FrontID);
  EXPECT_EQ(done.SessionID, c.session_.SessionID);
  EXPECT_EQ(done.VolumeTraded, 2);
  EXPECT_EQ(Utf8(done.StatusMsg), "全部成交");
  ASSERT_TRUE(c.WaitTrades(done.OrderSysID, 1));
  CThostFtdcTradeField trade = c.TradesOf(done.OrderSysID)[0];
  // The limit was 3510 but the trade is at the last price, 3500: the limit only bounds the price.
  EXPECT_EQ(trade.Price, 3500);
  EXPECT_EQ(trade.Volume, 2);
  EXPECT_STREQ(trade.ExchangeID, "SHFE");
  EXPECT_STREQ(trade.OrderRef, full.OrderRef);
  EXPECT_EQ(std::strlen(trade.TradeDate), 8u);

  // Partial: three lots now, the rest at the next price event.
  Control("depth rb2405 3");
  // With three lots available at 3500 the order for five trades three and keeps two waiting. The
  // move to 3498 is within the limit, so these two trade there, as the second trade of the order.
  CThostFtdcInputOrderField partial = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 5, 3500);
  ASSERT_EQ(c.Insert(partial), 0);
  CThostFtdcOrderField part = c.WaitStatus(partial.OrderRef, THOST_FTDC_OST_PartTradedQueueing);
  EXPECT_EQ(part.VolumeTraded, 3);
  EXPECT_EQ(part.VolumeTotal, 2);
  Control("price rb2405 3498");
  CThostFtdcOrderField rest = c.WaitStatus(partial.OrderRef, THOST_FTDC_OST_AllTraded);
  ASSERT_TRUE(c.WaitTrades(rest.OrderSysID, 2));
  EXPECT_EQ(c.TradesOf(rest.OrderSysID)[1].Price, 3498);

  // FAK: what is there trades, the rest is canceled.
  Control("price rb2405 3500");
  Control("depth rb2405 2");
  // Two lots are available for an order of five: two trade, and the other three are canceled at
  // once. The final status is thus Canceled although VolumeTraded is 2.
  CThostFtdcInputOrderField fak = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 5, 3500);
  fak.TimeCondition = THOST_FTDC_TC_IOC;
  ASSERT_EQ(c.Insert(fak), 0);
  CThostFtdcOrderField fak_done = c.WaitStatus(fak.OrderRef, THOST_FTDC_OST_Canceled);
  EXPECT_EQ(fak_done.VolumeTraded, 2);
  EXPECT_EQ(Utf8(fak_done.StatusMsg), "已撤单未能立即成交的部分已撤销");
  EXPECT_EQ(std::string(fak_done.StatusMsg).substr(0, 6), "\xD2\xD1\xB3\xB7\xB5\xA5") << "GBK of 已撤单";

  // FOK: all or nothing.
  Control("price rb2405 3500");
  // The depth is still 2, too little for five lots, so this order must end without a trade. With
  // the depth raised to 5 below, the same order fills completely.
  CThostFtdcInputOrderField fok = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 5, 3500);
  fok.TimeCondition = THOST_FTDC_TC_IOC;
  fok.VolumeCondition = THOST_FTDC_VC_CV;
  ASSERT_EQ(c.Insert(fok), 0);
  CThostFtdcOrderField fok_done = c.WaitStatus(fok.OrderRef, THOST_FTDC_OST_Canceled);
  EXPECT_EQ(fok_done.VolumeTraded, 0);
  EXPECT_TRUE(c.TradesOf(fok_done.OrderSysID).empty());
  Control("depth rb2405 5");
  fok = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 5, 3500);
  fok.TimeCondition = THOST_FTDC_TC_IOC;
  fok.VolumeCondition = THOST_FTDC_VC_CV;
  ASSERT_EQ(c.Insert(fok), 0);
  EXPECT_EQ(c.WaitStatus(fok.OrderRef, THOST_FTDC_OST_AllTraded).VolumeTraded, 5);

  // Market: trades at once, never waits.
  Control("depth rb2405 1");
  // One lot per level makes the order for three walk down the book: 3500, 3499, then 3498. A
  // market order needs no limit price, hence the 0.
  CThostFtdcInputOrderField market = c.Limit("rb2405", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 3, 0);
  market.OrderPriceType = THOST_FTDC_OPT_AnyPrice;
  ASSERT_EQ(c.Insert(market), 0);
  CThostFtdcOrderField market_done = c.WaitStatus(market.OrderRef, THOST_FTDC_OST_AllTraded);
  ASSERT_TRUE(c.WaitTrades(market_done.OrderSysID, 3));
  EXPECT_EQ(c.TradesOf(market_done.OrderSysID)[2].Price, 3498) << "the third level, two ticks below";
}

// Needs one order in each state: the buy at 3400 is below the market and waits, the buy at 3500
// trades at once. The first is canceled, then cancels are sent for orders that are already
// finished or do not exist.
TEST_F(TraderApiTest, Cancels) {
  Client c(front_->front_address());
  c.LoginPlain();
  CThostFtdcInputOrderField live = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400);
  ASSERT_EQ(c.Insert(live), 0);
  CThostFtdcOrderField queued = c.WaitStatus(live.OrderRef, THOST_FTDC_OST_NoTradeQueueing);
  CThostFtdcInputOrderField filled = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3500);
  ASSERT_EQ(c.Insert(filled), 0);
  c.WaitStatus(filled.OrderRef, THOST_FTDC_OST_AllTraded);

  // Names an order by front, session and reference, the three values that identify it without an
  // exchange number. The session is that of the latest login, so it fits orders sent since then.
  auto action = [&](const char* ref) {
    CThostFtdcInputOrderActionField a{};
    Put(a.BrokerID, "9999");
    Put(a.InvestorID, "plain");
    Put(a.InstrumentID, "rb2405");
    Put(a.ExchangeID, "SHFE");
    Put(a.OrderRef, ref);
    a.FrontID = c.session_.FrontID;
    a.SessionID = c.session_.SessionID;
    a.ActionFlag = THOST_FTDC_AF_Delete;
    return a;
  };
  auto cancel = [&](const CThostFtdcInputOrderActionField& a) {
    return Req([&] { return c.api()->ReqOrderAction(&a, ++c.request_id_); });
  };
  ASSERT_EQ(cancel(action(live.OrderRef)), 0);
  CThostFtdcOrderField canceled = c.WaitStatus(live.OrderRef, THOST_FTDC_OST_Canceled);
  EXPECT_STREQ(canceled.OrderSysID, queued.OrderSysID);
  EXPECT_EQ(Utf8(canceled.StatusMsg), "已撤单");
  EXPECT_EQ(c.spi.Count("RspOrderAction"), 0u) << "a cancel that works has no direct answer";

  const struct {
    const char* what;
    CThostFtdcInputOrderActionField action;
    int error;
    const char* text;
  } cases[] = {
      {"already canceled", action(live.OrderRef), 26, "报单已全部成交或已撤销，不能再撤"},
      {"filled", action(filled.OrderRef), 26, "报单已全部成交或已撤销，不能再撤"},
      {"unknown", action("999"), 25, "撤单找不到对应的报单"},
  };
  for (const auto& k : cases) {
    const size_t before = c.spi.Count("RspOrderAction");
    ASSERT_EQ(cancel(k.action), 0) << k.what;
    ASSERT_TRUE(c.spi.WaitCount("RspOrderAction", before + 1)) << k.what;
    Event answer = c.spi.Of("RspOrderAction").back();
    EXPECT_EQ(answer.error(), k.error) << k.what;
    EXPECT_EQ(Utf8(answer.info.ErrorMsg), k.text) << k.what;
    EXPECT_STREQ(answer.as<CThostFtdcInputOrderActionField>()->OrderRef, k.action.OrderRef) << k.what;
  }
  // By exchange number, and refused through the private topic.
  Control("fault cancel_refusal private");
  // The order was canceled above, so the front refuses with error 26, this time through the
  // private topic. That report has its own record type, CThostFtdcOrderActionField, and must still
  // carry the front, session and reference of the request.
  CThostFtdcInputOrderActionField by_sys_id{};
  by_sys_id.ActionFlag = THOST_FTDC_AF_Delete;
  Put(by_sys_id.ExchangeID, "SHFE");
  Put(by_sys_id.OrderSysID, queued.OrderSysID);
  by_sys_id.FrontID = c.session_.FrontID;
  by_sys_id.SessionID = c.session_.SessionID;
  Put(by_sys_id.OrderRef, live.OrderRef);
  ASSERT_EQ(cancel(by_sys_id), 0);
  ASSERT_TRUE(c.spi.WaitCount("ErrRtnOrderAction", 1));
  Event report = c.spi.Of("ErrRtnOrderAction")[0];
  EXPECT_EQ(report.error(), 26);
  const auto* a = report.as<CThostFtdcOrderActionField>();
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->FrontID, c.session_.FrontID);
  EXPECT_EQ(a->SessionID, c.session_.SessionID);
  EXPECT_STREQ(a->OrderRef, live.OrderRef);
}

// Checks the shape of query answers as well as their content: a refusal or an empty result is one
// event without a record, and a longer result ends with the event marked last.
TEST_F(TraderApiTest, Queries) {
  Client c(front_->front_address());
  // Query does not wait for a link itself, and without one the request would return -1 instead of
  // reaching the front to be refused.
  c.WaitLinkUp();
  // Before the login every query is refused.
  CThostFtdcQryOrderField all_orders{};
  std::vector<Event> refused = c.Query(&CThostFtdcTraderApi::ReqQryOrder, all_orders, "RspQryOrder");
  ASSERT_EQ(refused.size(), 1u);
  EXPECT_EQ(refused[0].as<CThostFtdcOrderField>(), nullptr);
  EXPECT_EQ(Utf8(refused[0].info.ErrorMsg), "尚未登录");
  c.LoginPlain();
  std::vector<Event> empty = c.Query(&CThostFtdcTraderApi::ReqQryOrder, all_orders, "RspQryOrder");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].as<CThostFtdcOrderField>(), nullptr) << "an empty answer has no record";
  EXPECT_TRUE(empty[0].has_info);
  EXPECT_EQ(empty[0].error(), 0);
  EXPECT_TRUE(empty[0].last);

  CThostFtdcInputOrderField a = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2, 3500);
  // A sell at 3010 is above the m2405 price of 3000, so it stays in the book. The position checks
  // below need it there, because it is what freezes a lot.
  CThostFtdcInputOrderField b = c.Limit("m2405", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 1, 3010);
  ASSERT_EQ(c.Insert(a), 0);
  ASSERT_EQ(c.Insert(b), 0);
  c.WaitStatus(a.OrderRef, THOST_FTDC_OST_AllTraded);
  CThostFtdcOrderField waiting = c.WaitStatus(b.OrderRef, THOST_FTDC_OST_NoTradeQueueing);

  std::vector<Event> orders = c.Query(&CThostFtdcTraderApi::ReqQryOrder, all_orders, "RspQryOrder");
  ASSERT_EQ(orders.size(), 2u);
  EXPECT_FALSE(orders[0].last);
  EXPECT_FALSE(orders[0].has_info);
  EXPECT_STREQ(orders[0].as<CThostFtdcOrderField>()->OrderRef, a.OrderRef);
  EXPECT_EQ(orders[0].as<CThostFtdcOrderField>()->OrderStatus, THOST_FTDC_OST_AllTraded);
  CThostFtdcQryOrderField by_sys_id{};
  Put(by_sys_id.OrderSysID, waiting.OrderSysID);
  orders = c.Query(&CThostFtdcTraderApi::ReqQryOrder, by_sys_id, "RspQryOrder");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_STREQ(orders[0].as<CThostFtdcOrderField>()->OrderRef, b.OrderRef);
  CThostFtdcQryOrderField someone_else{};
  Put(someone_else.InvestorID, "secure");
  orders = c.Query(&CThostFtdcTraderApi::ReqQryOrder, someone_else, "RspQryOrder");
  ASSERT_EQ(orders.size(), 1u);
  EXPECT_EQ(Utf8(orders[0].info.ErrorMsg), "经纪公司代码或投资者代码与登录不符");

  CThostFtdcQryTradeField all_trades{};
  std::vector<Event> trades = c.Query(&CThostFtdcTraderApi::ReqQryTrade, all_trades, "RspQryTrade");
  // Only the rb2405 order has traded, two lots in one trade. The same query limited to m2405 must
  // therefore come back empty.
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].as<CThostFtdcTradeField>()->Volume, 2);
  Put(all_trades.InstrumentID, "m2405");
  trades = c.Query(&CThostFtdcTraderApi::ReqQryTrade, all_trades, "RspQryTrade");
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].as<CThostFtdcTradeField>(), nullptr);

  // Positions: SHFE in an earlier and a today part, DCE in one record per hedge flag.
  CThostFtdcQryInvestorPositionField all_positions{};
  std::vector<Event> positions =
      c.Query(&CThostFtdcTraderApi::ReqQryInvestorPosition, all_positions, "RspQryInvestorPosition");
  // Four records: m2405 long, m2405 short as a hedge, the three old rb2405 lots, and the two
  // bought above as a today part. The indexes below rely on this order.
  ASSERT_EQ(positions.size(), 4u);
  std::vector<CThostFtdcInvestorPositionField> p;
  for (const Event& e : positions) p.push_back(*e.as<CThostFtdcInvestorPositionField>());
  EXPECT_STREQ(p[0].InstrumentID, "m2405");
  EXPECT_EQ(p[0].PosiDirection, THOST_FTDC_PD_Long);
  EXPECT_EQ(p[0].Position, 2);
  EXPECT_EQ(p[0].ShortFrozen, 1) << "the waiting sell freezes a long lot";
  EXPECT_EQ(p[1].PosiDirection, THOST_FTDC_PD_Short);
  EXPECT_EQ(p[1].HedgeFlag, THOST_FTDC_HF_Hedge);
  EXPECT_EQ(p[1].Position, 1);
  EXPECT_STREQ(p[2].InstrumentID, "rb2405");
  EXPECT_EQ(p[2].PositionDate, THOST_FTDC_PSD_History);
  EXPECT_EQ(p[2].Position, 3);
  EXPECT_EQ(p[3].PositionDate, THOST_FTDC_PSD_Today);
  EXPECT_EQ(p[3].Position, 2);
  EXPECT_EQ(p[3].TodayPosition, 2);
  // Price times lots times the multiplier: 3500 * 2 * 10 = 70000.
  EXPECT_EQ(p[3].PositionCost, 3500.0 * 2 * 10);
  EXPECT_EQ(p[3].LastPrice, 3500);
#if YV_CTP_POSITION_RECORD_SIZE == 368
  EXPECT_EQ(p[0].YdCloseFrozen, 1) << "the wider record of this edition arrives whole";
#endif
  Put(all_positions.InstrumentID, "rb2405");
  EXPECT_EQ(c.Query(&CThostFtdcTraderApi::ReqQryInvestorPosition, all_positions, "RspQryInvestorPosition").size(), 2u);

  CThostFtdcQryTradingAccountField funds{};
  std::vector<Event> account = c.Query(&CThostFtdcTraderApi::ReqQryTradingAccount, funds, "RspQryTradingAccount");
  ASSERT_EQ(account.size(), 1u);
  const auto* f = account[0].as<CThostFtdcTradingAccountField>();
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->PreBalance, 1000000);
  EXPECT_STREQ(f->CurrencyID, "CNY");
  EXPECT_GT(f->CurrMargin, 0);
  // Checked as a relation between fields rather than against fixed amounts, with a tolerance for
  // floating-point rounding.
  EXPECT_NEAR(f->Available, f->Balance - f->CurrMargin - f->FrozenCash, 1e-6);
  Put(funds.CurrencyID, "USD");
  account = c.Query(&CThostFtdcTraderApi::ReqQryTradingAccount, funds, "RspQryTradingAccount");
  ASSERT_EQ(account.size(), 1u);
  EXPECT_EQ(account[0].as<CThostFtdcTradingAccountField>(), nullptr);
}

// Works through the negative codes: -1 without a link, -3 for too many requests in a second, -2
// for too many unanswered queries. Each limit is set back before the next part so that the codes
// do not mix.
TEST_F(TraderApiTest, ReturnCodes) {
  Client idle(front_->front_address(), "", THOST_TERT_RESUME, /*init=*/false);
  CThostFtdcQryTradingAccountField q{};
  EXPECT_EQ(Req([&] { return idle.api()->ReqQryTradingAccount(&q, 1); }), -1) << "before Init";

  Client c(front_->front_address());
  c.LoginPlain();
  // -3: more requests within a second than the front allows.
  Control("limits order_rate=3");
  // The new limits reach the API with the front's next frame; probe until they apply.
  ASSERT_TRUE(
      Eventually([&] { return c.Insert(c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400)) == -3; }));
  CThostFtdcQryTradingAccountField funds{};
  EXPECT_EQ(Req([&] { return c.api()->ReqQryTradingAccount(&funds, 1); }), 0) << "queries are counted apart";
  Control("limits order_rate=0");

  // -2: too many unanswered queries while the front holds its answers.
  Control("fault delay 1000");
  Control("limits query_pending=2");
  // The codes are kept to show that the query limit alone was at work: before the first -2 only 0
  // may appear, not -1 or -3.
  std::vector<int> codes;
  ASSERT_TRUE(Eventually([&] {
    int r = Req([&] { return c.api()->ReqQryTradingAccount(&funds, 2); });
    codes.push_back(r);
    return r == -2;
  }));
  for (int r : codes) EXPECT_TRUE(r == 0 || r == -2) << r;
  Control("fault delay 0");
  // Once the answers are in, queries go out again.
  ASSERT_TRUE(Eventually([&] { return Req([&] { return c.api()->ReqQryTradingAccount(&funds, 3); }) == 0; }));
  Control("limits query_pending=0");

  // -1: no link; also from inside OnFrontDisconnected.
  std::atomic<int> in_disconnect{1};
  c.spi.SetHook([&](const Event& e) {
    if (e.kind == "disconnected") in_disconnect = Req([&] { return c.api()->ReqQryTradingAccount(&funds, 4); });
  });
  // Set before the drop, so that the API's first attempts to reconnect are refused and the link is
  // still down when the test thread tries its own request.
  Control("fault refuse_connect 30");
  Control("drop");
  ASSERT_TRUE(Eventually([&] { return in_disconnect.load() != 1; })) << "the hook runs after the event is recorded";
  EXPECT_EQ(in_disconnect.load(), -1);
  EXPECT_EQ(Req([&] { return c.api()->ReqQryTradingAccount(&funds, 5); }), -1);
  // The hook refers to locals declared after c, which are destroyed before it. It must be gone by
  // then, as callbacks can come until the client is destroyed.
  c.spi.SetHook(nullptr);
}

// The link's life (drops, reconnects, a silent front, the private topic across links) and the callback
// thread's independence run on the authenticating edition only: that code is the same in every edition, which
// differ in record layouts and authentication, checked by every case above on each of them.
#if YV_CTP_EDITION == YV_CTP_EDITION_SE
TEST_F(TraderApiTest, DroppedLinkReconnectsWithANewSession) {
  Client c(front_->front_address());
  c.LoginPlain();
  const int first_session = c.session_.SessionID;
  // The interface logs in again from its callbacks, as an adapter does.
  c.spi.SetHook([&](const Event& e) {
    // The first connection was announced before the hook was set, so this login is sent only for
    // the reconnect.
    if (e.kind != "connected") return;
    CThostFtdcReqUserLoginField login{};
    Put(login.BrokerID, "9999");
    Put(login.UserID, "plain");
    Put(login.Password, "pw-plain");
    EXPECT_EQ(Req([&] { return c.api()->ReqUserLogin(&login, 77); }), 0) << "the link is usable in OnFrontConnected";
  });
  Control("fault refuse_connect 1");
  Control("drop plain");
  ASSERT_TRUE(c.spi.WaitCount("disconnected", 1));
  EXPECT_EQ(c.spi.Of("disconnected")[0].value, kReasonReadFailed);
  ASSERT_TRUE(c.spi.WaitCount("connected", 2));
  ASSERT_TRUE(c.spi.WaitCount("RspUserLogin", 2));
  Event relogin = c.spi.Of("RspUserLogin").back();
  ASSERT_EQ(relogin.error(), 0);
  EXPECT_NE(relogin.as<CThostFtdcRspUserLoginField>()->SessionID, first_session);
  EXPECT_EQ(c.spi.Count("disconnected"), 1u) << "refused attempts are not announced";
  Result<std::string> stats = front_->Control("stats");
  ASSERT_TRUE(stats.ok());
  // A count other than 0 proves that an attempt was really refused. Without it the single
  // disconnect event checked above would say nothing about refused attempts.
  EXPECT_EQ(stats->find("refused_links=0"), std::string::npos) << *stats;
  // Events come in order: connected, disconnected, connected.
  std::vector<std::string> kinds;
  c.spi.WaitFor([&](const std::vector<Event>& events) {
    for (const Event& e : events) {
      if (e.kind == "connected" || e.kind == "disconnected") kinds.push_back(e.kind);
    }
    // Returning true at once makes this a single pass over the log under its lock; nothing is
    // waited for.
    return true;
  });
  EXPECT_EQ(kinds, (std::vector<std::string>{"connected", "disconnected", "connected"}));
}

TEST_F(TraderApiTest, LinkDroppedInTheMiddleOfAnAnswer) {
  // The two rounds cut the link between two records and inside the third. Each uses a new client,
  // so the event counts start at zero.
  for (bool partial : {false, true}) {
    Client c(front_->front_address());
    c.LoginPlain();
    Control(partial ? "fault drop_after 2 partial" : "fault drop_after 2");
    CThostFtdcQryInvestorPositionField all{};
    ASSERT_EQ(Req([&] { return c.api()->ReqQryInvestorPosition(&all, 9999); }), 0);
    ASSERT_TRUE(c.spi.WaitCount("disconnected", 1)) << partial;
    std::vector<Event> got = c.spi.Of("RspQryInvestorPosition");
    // The fixture gives three position records, so the cut falls before the end of the answer. No
    // event is marked last, and the caller learns from the disconnect that the rest will not come.
    ASSERT_EQ(got.size(), 2u) << partial << ": two whole records, nothing of the cut one";
    EXPECT_FALSE(got[1].last);
    EXPECT_EQ(c.spi.Of("disconnected")[0].value, kReasonReadFailed);
    // The API comes back by itself, and the query works on the new link.
    ASSERT_TRUE(c.spi.WaitCount("connected", 2));
    c.LoginPlain();
    // Query has its own request id, so the two records received under 9999 do not count: the
    // result is 3, not 5.
    EXPECT_EQ(c.Query(&CThostFtdcTraderApi::ReqQryInvestorPosition, all, "RspQryInvestorPosition").size(), 3u);
  }
}

TEST_F(TraderApiTest, SilentFrontIsGivenUpAndReconnected) {
  Client c(front_->front_address());
  c.LoginPlain();
  // The front sends nothing, heartbeats included, for a while: the API warns, drops the link and comes
  // back once the front speaks again.
  Control("fault mute 2");
  ASSERT_TRUE(c.spi.WaitCount("disconnected", 1));
  // Read after the disconnect has been recorded, so a warning given before it is already in the
  // log.
  EXPECT_GE(c.spi.Count("heartbeat_warning"), 1u);
  EXPECT_EQ(c.spi.Of("disconnected")[0].value, kReasonHeartbeatTimeout);
  ASSERT_TRUE(c.spi.WaitCount("connected", 2));
  EXPECT_EQ(c.Login("plain", "pw-plain").error(), 0);
}

TEST_F(TraderApiTest, PrivateTopicResumesAcrossLinksAndProcesses) {
  const std::string flow = front_->dir() + "/flow-";
  // Held by pointer so that the client can be destroyed in the middle of the test, which ends the
  // first API object before another one uses the same flow path.
  auto owned = std::make_unique<Client>(front_->front_address(), flow, THOST_TERT_RESUME);
  Client& c = *owned;
  c.LoginPlain();
  CThostFtdcInputOrderField first = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400);
  ASSERT_EQ(c.Insert(first), 0);
  c.WaitStatus(first.OrderRef, THOST_FTDC_OST_NoTradeQueueing);

  // While the link is down the user's other session trades: the reports arrive after the next login,
  // each once.
  Control("fault refuse_connect 1");
  Control("drop plain");
  ASSERT_TRUE(c.spi.WaitCount("disconnected", 1));
  {
    Client other(front_->front_address());
    // Makes the other client's order "501", which cannot be confused with "101" of the first
    // client.
    other.order_ref_ = 500;
    other.LoginPlain();
    CThostFtdcInputOrderField second = other.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3401);
    ASSERT_EQ(other.Insert(second), 0);
    other.WaitStatus(second.OrderRef, THOST_FTDC_OST_NoTradeQueueing);
  }
  ASSERT_TRUE(c.spi.WaitCount("connected", 2));
  // The first client may be connected again while the other one trades. It is this login, made
  // after that order was reported, that brings the missed reports.
  c.LoginPlain();
  ASSERT_TRUE(c.spi.WaitCount("RtnOrder", 4));
  std::vector<Event> reports = c.spi.Of("RtnOrder");
  // Two orders with two reports each, one on submission and one when queued. The wait above
  // accepts four or more, so the exact count is checked here.
  ASSERT_EQ(reports.size(), 4u) << "two reports of each order, none twice";
  EXPECT_STREQ(reports[2].as<CThostFtdcOrderField>()->OrderRef, "501");
  EXPECT_STREQ(reports[3].as<CThostFtdcOrderField>()->OrderRef, "501");

  // A new API object with the same flow file resumes where the last one ended; one that restarts gets
  // the whole topic.
  owned.reset();
  Client resumed(front_->front_address(), flow, THOST_TERT_RESUME);
  resumed.LoginPlain();
  Client restarted(front_->front_address(), "", THOST_TERT_RESTART);
  restarted.LoginPlain();
  ASSERT_TRUE(restarted.spi.WaitCount("RtnOrder", 4));
  CThostFtdcQryTradingAccountField q{};
  // Gives any wrongly repeated reports a chance to arrive before they are counted: callbacks come
  // one at a time, so reports delivered ahead of this answer are in the log when Query returns.
  resumed.Query(&CThostFtdcTraderApi::ReqQryTradingAccount, q, "RspQryTradingAccount");
  EXPECT_EQ(resumed.spi.Count("RtnOrder"), 0u);
}

TEST_F(TraderApiTest, RequestsNeverWaitForCallbacks) {
  Client c(front_->front_address());
  c.LoginPlain();
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<bool> blocked{false};
  c.spi.SetHook([&](const Event& e) {
    // Blocks only the first report. The order gets a second one, which must pass when the callback
    // thread goes on.
    if (e.kind != "RtnOrder" || blocked) return;
    blocked = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
  });
  CThostFtdcInputOrderField order = c.Limit("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400);
  ASSERT_EQ(c.Insert(order), 0);
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  // The callback thread is held; requests still go out and their answers still arrive.
  constexpr int kRequests = 50;
  CThostFtdcQryTradingAccountField q{};
  // Sent from the test thread while the callback thread is stuck. If a request waited for the
  // callbacks, this loop would hang, since the release comes only after it.
  for (int i = 0; i < kRequests; ++i) EXPECT_EQ(Req([&] { return c.api()->ReqQryTradingAccount(&q, 1000 + i); }), 0);
  Result<std::string> stats = front_->Control("stats");
  ASSERT_TRUE(stats.ok());
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(c.spi.WaitCount("RspQryTradingAccount", kRequests));

  // RegisterSpi(nullptr) from another thread waits for a running callback to return.
  std::atomic<bool> callback_done{false};
  {
    std::lock_guard lock(mu);
    // Both flags are reset so that the second hook blocks again; with release still true its wait
    // would return at once.
    release = false;
  }
  blocked = false;
  c.spi.SetHook([&](const Event& e) {
    if (e.kind != "RspQryTradingAccount" || blocked) return;
    blocked = true;
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    callback_done = true;
  });
  ASSERT_EQ(Req([&] { return c.api()->ReqQryTradingAccount(&q, 2000); }), 0);
  ASSERT_TRUE(Eventually([&] { return blocked.load(); }));
  std::thread unregister([&] {
    c.api()->RegisterSpi(nullptr);
    // Checked right after RegisterSpi returns. The hook sets callback_done as its last step, so
    // false here would mean that the call came back too early.
    EXPECT_TRUE(callback_done.load()) << "RegisterSpi returned while the callback still ran";
  });
  std::this_thread::sleep_for(milliseconds(50));  // lets RegisterSpi start waiting; nothing is timed
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  unregister.join();
  // 50 answers from the loop and the one that was blocked, 51 in all.
  const size_t seen = c.spi.Count("RspQryTradingAccount");
  ASSERT_EQ(Req([&] { return c.api()->ReqQryTradingAccount(&q, 2001); }), 0);
  c.api()->RegisterSpi(&c.spi);
  CThostFtdcQryOrderField orders{};
  c.Query(&CThostFtdcTraderApi::ReqQryOrder, orders, "RspQryOrder");
  // The answer to query 2001 may come while no interface is registered or after it is registered
  // again, so one more is allowed but not required. The order query before this gives a late
  // answer time to show up.
  EXPECT_LE(c.spi.Count("RspQryTradingAccount"), seen + 1);
  c.spi.SetHook(nullptr);
}

#endif  // YV_CTP_EDITION == YV_CTP_EDITION_SE

// Uses the public factory without a flow path or options, unlike Client. The unusable address
// registered first must not keep the API from connecting to the good one.
TEST_F(TraderApiTest, DefaultFactoryAndVersion) {
  EXPECT_NE(std::string(CThostFtdcTraderApi::GetApiVersion()).find(YV_CTP_EDITION_NAME), std::string::npos);
  RecordingSpi spi;
  CThostFtdcTraderApi* api = CThostFtdcTraderApi::CreateFtdcTraderApi();
  api->RegisterSpi(&spi);
  api->RegisterFront("not an address");
  const std::string address = front_->front_address();
  api->RegisterFront(address.c_str());
  api->Init();
  // The second Init must change nothing. If it started another callback thread, callbacks from two
  // threads would show up in violations().
  api->Init();
  EXPECT_TRUE(spi.WaitCount("connected", 1));
  // The interface is a local of this test, so it is taken out before the API is released, as in
  // the Client destructor.
  api->RegisterSpi(nullptr);
  api->Release();
  EXPECT_EQ(spi.violations(), 0);
}

}  // namespace
}  // namespace yv::ctp
