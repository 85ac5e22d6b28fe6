// kestrion-se against ctp-sim-front and an in-test adapter-protocol server: the broker session, order entry
// and cancels, and the order-id store across a crash.
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "tests/kestrion_suite.h"
#include "tradegw-direct/tgw-ctp/src/conversions.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using Entry = ctp::FrontProcess::JournalEntry;

// Gives each test a running front on top of what the suite sets up. A test sets a login on the
// in-test server, starts the adapter as its own process and queues orders, cancels or a logout on
// the server. It then checks the outcome from up to three sides: the reports server_ has
// collected, the requests in front_'s journal, and the adapter's log read through home_. The
// adapter runs on its own clock, so results are waited for before they are compared.
class KestrionSessionTest : public KestrionSuite {
 protected:
  // The override hides the base version, so that one has to be called by name. The front is
  // started here because test bodies read front_->front_address() or the journal without starting
  // one themselves.
  void SetUp() override {
    KestrionSuite::SetUp();
    StartFront();
  }
};

// The journal's value of a double field as a number.
double Number(const Entry& e, const std::string& key) { return std::stod(e.at(key)); }

TEST_F(KestrionSessionTest, LogsInWithAuthenticationAndReportsFiveThenThree) {
  LoginSpec spec;
  spec.front = front_->front_address().substr(6);  // without "tcp://": the session adds it
  server_->SetLogin("in", MakeLogin(spec));
  std::unique_ptr<AdapterProcess> p = Start("in");
  ASSERT_TRUE(WaitState("in", 3)) << Join(home_->LogLines("in"));
  const auto statuses = server_->Statuses("in");
  // WaitState has already found a 3, so the list cannot be empty and front() is valid.
  EXPECT_EQ(statuses.front().status().state(), 5);
  EXPECT_FALSE(statuses.front().status().has_error());
  // Once a 3 has been seen, each later status must be 3 as well, and before it only 5 is allowed:
  // 5, 5, 3 passes, while 5, 3, 5 fails.
  bool seen3 = false;
  for (const auto& s : statuses) {
    if (s.status().state() == 3) {
      seen3 = true;
      EXPECT_FALSE(s.status().has_error());
    } else {
      EXPECT_FALSE(seen3) << "nothing but 3 after the login";
      EXPECT_EQ(s.status().state(), 5);
    }
  }

  const std::vector<Entry> auth = front_->Journal("ReqAuthenticate");
  const std::vector<Entry> login = front_->Journal("ReqUserLogin");
  const std::vector<Entry> confirm = front_->Journal("ReqSettlementInfoConfirm");
  // These are ASSERTs because the checks below index element 0, and an empty journal list would be
  // read out of bounds.
  ASSERT_EQ(auth.size(), 1u);
  ASSERT_EQ(login.size(), 1u);
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(auth[0].at("BrokerID"), "9999");
  EXPECT_EQ(auth[0].at("UserID"), "u1");
  EXPECT_EQ(auth[0].at("UserProductInfo"), "") << "the stored product info, empty";
  // The journal shows asterisks for this field and for Password, so these lines cannot tell which
  // value was sent. The wrong-password case in the next test shows that the password does matter
  // to the front.
  EXPECT_EQ(auth[0].at("AuthCode"), "***");
  EXPECT_EQ(auth[0].at("AppID"), kAppId);
  EXPECT_EQ(login[0].at("BrokerID"), "9999");
  EXPECT_EQ(login[0].at("UserID"), "u1");
  EXPECT_EQ(login[0].at("Password"), "***");
  // The product info differs between the two requests of one login: empty in the authentication
  // above, VQKT here.
  EXPECT_EQ(login[0].at("UserProductInfo"), "VQKT");
  for (const char* empty : {"TradingDay", "InterfaceProductInfo", "ProtocolInfo", "MacAddress", "OneTimePassword",
                            "LoginRemark", "ClientIPAddress"}) {
    EXPECT_EQ(login[0].at(empty), "") << empty;
  }
  EXPECT_EQ(confirm[0].at("BrokerID"), "9999");
  EXPECT_EQ(confirm[0].at("InvestorID"), "u1");
  EXPECT_EQ(confirm[0].at("ConfirmDate"), "");
  // Request ids count up from 1.
  EXPECT_EQ(auth[0].at("request_id"), "1");
  EXPECT_EQ(login[0].at("request_id"), "2");
  EXPECT_EQ(confirm[0].at("request_id"), "3");

  const std::vector<std::string> lines = home_->LogLines("in");
  // The index only moves forward, so each text must appear at or after the line that matched the
  // one before. If one text is missing, the index reaches the end and the later ones fail too, so
  // the first failure is the one to read.
  size_t at = 0;
  for (const char* want :
       {"connect to ctp: ", "[INFO] OnFrontConnected", "[INFO] ReqUserLogin", "[INFO] OnRspUserLogin",
        "[INFO] Login successful!", "[INFO] ReqSettlementInfoConfirm", "[INFO] OnRspSettlementInfoConfirm"}) {
    while (at < lines.size() && lines[at].find(want) == std::string::npos) ++at;
    EXPECT_LT(at, lines.size()) << want << " in order\n" << Join(lines);
  }
  // A logout queued by the server is the orderly way out and gives exit code 0. The refusals in
  // the next test give 1.
  server_->QueueLogout("in");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionSessionTest, RefusalsAndTheConnectTimeOutEndTheAdapterWithStateSix) {
  const struct {
    std::string label;
    // No fault is cleared between the rows. The second row expects the login to be refused, so it
    // can pass only if the authentication fault of the first row is used up by then.
    std::string fault;  // a control command before the start
    std::string password = kPassword;
    bool unreachable = false;
    std::string text;
    std::string log;
  } cases[] = {
      {"refused authentication", "fault refuse_auth 1", kPassword, false, "客户端认证失败",
       "[ERROR] OnRspAuthenticate: 客户端认证失败"},
      {"refused login", "fault refuse_login 1", kPassword, false, "登录被拒绝", "[WARN] Login Fail: 登录被拒绝"},
      {"wrong password", "", "wrong", false, "用户名或密码错误", "[WARN] Login Fail: 用户名或密码错误"},
      {"front never reached", "", kPassword, true, "连接ctp超时", "[ERROR] 连接ctp超时, 应用退出。"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each row has its own account, rf0 to rf3, so the statuses and log lines read below belong to
    // that row alone.
    const std::string account = "rf" + std::to_string(n++);
    if (!c.fault.empty()) { ASSERT_TRUE(front_->ControlOk(c.fault).ok()) << c.label; }
    LoginSpec spec;
    spec.front = c.unreachable ? "tcp://127.0.0.1:1" : front_->front_address();
    spec.password = c.password;
    server_->SetLogin(account, MakeLogin(spec));
    // Written before the start so that this run gives up on the front soon. The patient settings
    // are put back after each exit, so the short limit cannot reach a row added later.
    if (c.unreachable) home_->WriteSettings("[default]\nconnect_time_out = 1\n");
    std::unique_ptr<AdapterProcess> p = Start(account);
    // Waiting for the exit first means the adapter has finished writing its log, so the last line
    // read below is its final one.
    EXPECT_EQ(p->Wait(kWait), 1) << c.label;
    home_->WriteSettings(kPatientSettings);
    const auto statuses = server_->Statuses(account);
    ASSERT_FALSE(statuses.empty()) << c.label;
    EXPECT_EQ(statuses.back().status().state(), 6) << c.label;
    // Each row has two texts: the server gets the bare reason, while the log line adds its level
    // and a prefix.
    EXPECT_EQ(statuses.back().status().error().info(), c.text) << c.label;
    const std::vector<std::string> lines = home_->LogLines(account);
    EXPECT_TRUE(HasLine(lines, c.log)) << c.label << "\n" << Join(lines);
    // The stop message must be the very last line, so a refused session still goes through its
    // stop step before it exits with 1.
    EXPECT_NE(lines.back().find("stop ctp ......"), std::string::npos) << c.label;
  }
}

TEST_F(KestrionSessionTest, ADroppedFrontGivesFiveWithItsTextAndAReLoginThree) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("drop");
  // The login itself has already reported 5 and then 3. Both waits must start past those entries,
  // or they would succeed at once on old statuses.
  const size_t before = server_->Statuses("drop").size();
  ASSERT_TRUE(front_->ControlOk("drop").ok());
  size_t dropped = 0;
  // The index of the 5 that was found goes into dropped, and the next wait starts one after it.
  // Only a 3 that follows the disconnect therefore counts as the new login.
  ASSERT_TRUE(WaitState("drop", 5, before, &dropped));
  ASSERT_TRUE(WaitState("drop", 3, dropped + 1));
  const auto statuses = server_->Statuses("drop");
  bool five_with_text = false;
  for (size_t i = before; i < statuses.size(); ++i) {
    if (statuses[i].status().state() == 5) {
      EXPECT_EQ(statuses[i].status().error().info(), "柜台连接断开");
      five_with_text = true;
    }
  }
  EXPECT_TRUE(five_with_text);
  EXPECT_TRUE(HasLine(home_->LogLines("drop"), "[WARN] OnFrontDisconnected nReason = "));
  // One login request from the start and one after the drop, on the same front and so in the same
  // journal.
  EXPECT_EQ(front_->Journal("ReqUserLogin").size(), 2u);
  server_->QueueLogout("drop");
  EXPECT_EQ(p->Wait(kWait), 0);
}

// Places four orders in one command and compares each insert the front received, field by field,
// with a table. Fields outside the table must be unset, so a value the adapter newly fills in
// fails the test until the table names it.
TEST_F(KestrionSessionTest, TheFrontReceivesExactlyTheInsertTable) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("ins");
  // The two numbers after the instrument become Direction and CombOffsetFlag. In the rows below 1,
  // 1 gives 0 and 0; 2, 3 gives 1 and 3; and 0, 4 gives 0 and 1, so a first number of 0 is sent as
  // a buy just as 1 is.
  core::api::Order market = LimitOrder("m-q3", "SHFE.rb2410", 1, 1, 0, 1);
  market.set_order_type(2);
  // Type 2 with qualifier 3 must arrive as price type G with a limit price of 0. The plain limit
  // orders carry price type 2.
  market.set_order_qualifier(3);
  core::api::Order fok = LimitOrder("fok", "SHFE.rb2410", 0, 4, 3400, 1);
  // Duration 2 changes two fields at once: TimeCondition becomes 1 instead of 3, and
  // VolumeCondition 3 instead of 1.
  fok.set_order_duration(2);
  const struct {
    core::api::Order order;
    std::map<std::string, std::string> fields;  // the fields set; every other one must be zero or empty
    // The price after rounding to the instrument's price step, down for a buy and up for a sell. A
    // buy at 3400.6 goes out as 3400, though 3401 is nearer; a sell at 3372.46 goes out as 3372.6,
    // though 3372.4 is nearer. The order is thus never priced worse than its sender asked.
    double limit;
  } cases[] = {
      {LimitOrder("buy", "SHFE.rb2410", 1, 1, 3400.6, 2),
       {{"InstrumentID", "rb2410"},
        {"ExchangeID", "SHFE"},
        {"OrderPriceType", "2"},
        {"Direction", "0"},
        {"CombOffsetFlag", "0"},
        {"TimeCondition", "3"},
        {"VolumeCondition", "1"},
        {"VolumeTotalOriginal", "2"}},
       3400},
      {LimitOrder("sell-tick", "CFFEX.IF2409", 2, 3, 3372.46, 1),
       {{"InstrumentID", "IF2409"},
        {"ExchangeID", "CFFEX"},
        {"OrderPriceType", "2"},
        {"Direction", "1"},
        {"CombOffsetFlag", "3"},
        {"TimeCondition", "3"},
        {"VolumeCondition", "1"},
        {"VolumeTotalOriginal", "1"}},
       3372.6},
      {market,
       {{"InstrumentID", "rb2410"},
        {"ExchangeID", "SHFE"},
        {"OrderPriceType", "G"},
        {"Direction", "0"},
        {"CombOffsetFlag", "0"},
        {"TimeCondition", "3"},
        {"VolumeCondition", "1"},
        {"VolumeTotalOriginal", "1"}},
       0},
      {fok,
       {{"InstrumentID", "rb2410"},
        {"ExchangeID", "SHFE"},
        {"OrderPriceType", "2"},
        {"Direction", "0"},
        {"CombOffsetFlag", "1"},
        {"TimeCondition", "1"},
        {"VolumeCondition", "3"},
        {"VolumeTotalOriginal", "1"}},
       3400},
  };
  core::api::Orders command;
  // The orders travel in table order, which the comparison relies on: inserts[i] is matched with
  // cases[i].
  for (const auto& c : cases) *command.add_data() = c.order;
  server_->QueuePlace("ins", command);
  ASSERT_TRUE(WaitJournal("ReqOrderInsert", std::size(cases)));
  const std::vector<Entry> inserts = front_->Journal("ReqOrderInsert");
  // The first reference is taken from the front, not assumed. The others must follow it without a
  // gap: if the first is 5, the rest are 6, 7 and 8.
  const int64_t first_ref = std::stoll(inserts[0].at("OrderRef"));
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Entry& e = inserts[i];
    std::map<std::string, std::string> want = cases[i].fields;
    // Adds the values common to all rows. A map insert leaves existing keys alone, so a row that
    // names one of these fields itself would keep its own value.
    want.insert({{"BrokerID", "9999"},
                 {"InvestorID", "u1"},
                 {"CombHedgeFlag", "1"},
                 {"MinVolume", "1"},
                 {"ContingentCondition", "1"},
                 {"ForceCloseReason", "0"},
                 {"OrderRef", std::to_string(first_ref + static_cast<int64_t>(i))}});  // consecutive
    EXPECT_DOUBLE_EQ(Number(e, "LimitPrice"), cases[i].limit) << i;
    for (const auto& [key, value] : e) {
      // LimitPrice was compared as a number above, since its text form may vary. The other four
      // keys are not in the insert table, and a request id depends on how many requests went
      // before.
      if (key == "t" || key == "link" || key == "type" || key == "request_id" || key == "LimitPrice") continue;
      auto it = want.find(key);
      if (it != want.end()) {
        EXPECT_EQ(value, it->second) << i << " " << key;
      } else {
        // An unset text field shows up as an empty string and an unset number as 0, so both count
        // as not filled in.
        EXPECT_TRUE(value.empty() || value == "0") << i << " " << key << "=" << value << ": not in the table";
      }
    }
  }
  // Queued inserts are not reported before the broker's own report.
  for (const core::api::Order& o : server_->Orders("ins")) EXPECT_NE(o.status(), core::api::OrderStatus_PendingNew);
  server_->QueueLogout("ins");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionSessionTest, CancelsOfLiveFinalAndUnknownOrders) {
  home_->WriteSettings(std::string(kPatientSettings) + "loglevel = 1\n");
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("cx");
  // A buy at 3300 stays open at this front, which leaves something to cancel. The last tests but
  // one use 3600 where they want a fill.
  server_->QueuePlace("cx", OrdersOf({LimitOrder("live-a", "SHFE.rb2410", 1, 1, 3300, 1),
                                      LimitOrder("live-b", "SHFE.rb2410", 1, 1, 3300, 1)}));
  std::optional<core::api::Order> a =
      WaitOrder("cx", [](auto& o) { return o.cl_ord_id() == "live-a" && o.status() == core::api::OrderStatus_New; });
  std::optional<core::api::Order> b =
      WaitOrder("cx", [](auto& o) { return o.cl_ord_id() == "live-b" && o.status() == core::api::OrderStatus_New; });
  ASSERT_TRUE(a && b) << Join(home_->LogLines("cx"));
  // rfind with position 0 tests for a prefix. An order id has the form front:session:ref, here
  // front 3 and session 7000.
  EXPECT_EQ(a->order_id().rfind("3:7000:", 0), 0u) << a->order_id();

  // Live orders: by order id, and by cl_ord_id alone.
  core::api::Order by_id;
  by_id.set_order_id(a->order_id());
  core::api::Order by_cl;
  by_cl.set_cl_ord_id("live-b");
  server_->QueueCancel("cx", OrdersOf({by_id, by_cl}));
  ASSERT_TRUE(WaitOrder(
      "cx", [](auto& o) { return o.cl_ord_id() == "live-a" && o.status() == core::api::OrderStatus_Canceled; }));
  ASSERT_TRUE(WaitOrder(
      "cx", [](auto& o) { return o.cl_ord_id() == "live-b" && o.status() == core::api::OrderStatus_Canceled; }));
  const std::vector<Entry> actions = front_->Journal("ReqOrderAction");
  // The by-id cancel was queued first, so actions[0] is the one for live-a and is compared with
  // that order's reference.
  ASSERT_EQ(actions.size(), 2u);
  // The reference is the text after the last colon: an id of 3:7000:12 would give 12.
  const std::vector<std::string> parts{"3", "7000", a->order_id().substr(a->order_id().rfind(':') + 1)};
  const std::map<std::string, std::string> want{
      {"BrokerID", "9999"},  {"InvestorID", "u1"},   {"OrderRef", parts[2]},     {"FrontID", "3"},
      {"SessionID", "7000"}, {"ExchangeID", "SHFE"}, {"InstrumentID", "rb2410"}, {"ActionFlag", "0"}};
  for (const auto& [key, value] : actions[0]) {
    if (key == "t" || key == "link" || key == "type" || key == "request_id") continue;
    auto it = want.find(key);
    if (it != want.end()) {
      EXPECT_EQ(value, it->second) << key;
    } else {
      EXPECT_TRUE(value.empty() || value == "0") << key << "=" << value << ": not in the table";
    }
  }

  // A final order: the broker refuses (26): a cancel refusal, then the order's status as it stands.
  const size_t orders_before = server_->Orders("cx").size();
  server_->QueueCancel("cx", OrdersOf({by_id}));
  // The two successful cancels were reported as orders and not as execution reports. This list is
  // expected to be empty until the refusal arrives.
  ASSERT_TRUE(server_->WaitUntil([&] { return !server_->ExecRpts("cx").empty(); }, kWait));
  core::api::ExecRpt refusal = server_->ExecRpts("cx").back();
  EXPECT_EQ(refusal.exec_type(), core::api::ExecType_CancelRejected);
  EXPECT_EQ(refusal.ord_rej_reason(), core::api::CancelOrderRejectReason_OrderFinalized);
  EXPECT_EQ(refusal.cl_ord_id(), "live-a");
  EXPECT_EQ(refusal.account_id(), "cx");
  EXPECT_EQ(refusal.ord_rej_reason_detail(), "报单已全部成交或已撤销，不能再撤");
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Orders("cx").size() > orders_before; }, kWait));
  EXPECT_EQ(server_->Orders("cx").back().status(), core::api::OrderStatus_Canceled);

  // Orders the adapter does not hold: refused at once, nothing sent.
  core::api::Order unknown_cl;
  unknown_cl.set_cl_ord_id("nope");
  core::api::Order two_parts;
  two_parts.set_order_id("1:2");
  server_->QueueCancel("cx", OrdersOf({unknown_cl, two_parts}));
  // Three in all: the refusal of the final order at index 0, then these two in the order they were
  // queued.
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->ExecRpts("cx").size() >= 3; }, kWait));
  const auto execs = server_->ExecRpts("cx");
  for (size_t i = 1; i < 3; ++i) {
    EXPECT_EQ(execs[i].exec_type(), core::api::ExecType_CancelRejected);
    EXPECT_EQ(execs[i].ord_rej_reason(), core::api::CancelOrderRejectReason_UnknownOrder);
    // This text begins with KES:, unlike the refusal that came from the front above.
    EXPECT_EQ(execs[i].ord_rej_reason_detail(), "KES:委托不存在");
  }
  EXPECT_EQ(execs[1].cl_ord_id(), "nope");
  EXPECT_EQ(execs[2].order_id(), "1:2");
  // Two cancels of live orders and one of the final order reached the front. The count stays at 3
  // because the last two were refused before sending.
  EXPECT_EQ(front_->Journal("ReqOrderAction").size(), 3u);
  EXPECT_TRUE(WaitLog("cx", "[ERROR] cancel_order: order id 1:2 is not front:session:ref"));
  server_->QueueLogout("cx");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionSessionTest, TheApisImmediateRefusalsAreRejectedOrders) {
  // -1: no link to the front.
  server_->SetLogin("r1", MakeLogin("tcp://127.0.0.1:1"));
  std::unique_ptr<AdapterProcess> p1 = Start("r1");
  // Without a front, state 3 never comes, so StartLoggedIn cannot be used. The first PullMsg call
  // shows that the adapter is asking for commands.
  ASSERT_TRUE(WaitCalls("PullMsg", 1));
  server_->QueuePlace("r1", OrdersOf({LimitOrder("away", "SHFE.rb2410", 1, 1, 3500, 1)}));
  std::optional<core::api::Order> away = WaitOrder("r1", [](auto& o) { return o.cl_ord_id() == "away"; });
  ASSERT_TRUE(away);
  EXPECT_EQ(away->status(), core::api::OrderStatus_Rejected);
  EXPECT_EQ(away->ord_rej_reason_detail(), "KES:与柜台的连接已经断开");
  // A logout ends the adapter with 0 even though it never logged in.
  server_->QueueLogout("r1");
  EXPECT_EQ(p1->Wait(kWait), 0);

  // -3 and -2, on fronts that allow one order a second and one unanswered order.
  const struct {
    std::string limits;
    std::string fault;
    std::string text;
  } cases[] = {
      {"order_rate = 1", "", "KES:每秒发送请求数超过许可数"},
      {"order_pending = 1", "fault delay 500", "KES:未处理请求超过许可数"},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string fixture = kFrontFixture;
    // A length of 0 makes this an insertion, so nothing of the fixture is overwritten. The fixture
    // must contain the marker, because replace throws when find returns npos.
    fixture.replace(fixture.find("[[instruments]]"), 0, "[limits]\n" + c.limits + "\n\n");
    // Takes the place of the front from SetUp or from the row before. The total of 3 checked below
    // relies on a journal that holds only this row's inserts.
    StartFront(fixture);
    const std::string account = "lim" + std::to_string(n++);
    std::unique_ptr<AdapterProcess> p = StartLoggedIn(account);
    // The fault is set after the login so that the delay does not slow it down. With answers held
    // back, the first insert is still unanswered when the next one is sent.
    if (!c.fault.empty()) { ASSERT_TRUE(front_->ControlOk(c.fault).ok()); }
    server_->QueuePlace(account, OrdersOf({LimitOrder("l1", "SHFE.rb2410", 1, 1, 3300, 1),
                                           LimitOrder("l2", "SHFE.rb2410", 1, 1, 3300, 1),
                                           LimitOrder("l3", "SHFE.rb2410", 1, 1, 3300, 1)}));
    ASSERT_TRUE(WaitOrder(account, [&](auto& o) { return o.ord_rej_reason_detail() == c.text; })) << c.limits;
    // Every order is either at the front or reported rejected once with the text.
    ASSERT_TRUE(server_->WaitUntil(
        [&] {
          // How many orders get through depends on timing, so only the sum is fixed: one insert
          // and two rejections pass, and so do two inserts and one rejection.
          size_t rejected = 0;
          for (const auto& o : server_->Orders(account)) rejected += o.status() == core::api::OrderStatus_Rejected;
          return front_->Journal("ReqOrderInsert").size() + rejected == 3;
        },
        kWait))
        << c.limits;
    std::set<std::string> rejected;
    for (const auto& o : server_->Orders(account)) {
      if (o.status() != core::api::OrderStatus_Rejected) continue;
      // The second member of the insert result is false when the name is already there, which
      // catches an order rejected twice.
      EXPECT_TRUE(rejected.insert(o.cl_ord_id()).second) << "once";
      EXPECT_EQ(o.ord_rej_reason_detail(), c.text);
      EXPECT_TRUE(o.order_id().empty());
    }
    front_->ControlOk("fault clear");
    server_->QueueLogout(account);
    EXPECT_EQ(p->Wait(kWait), 0);
  }
}

// Kills the adapter after the front has accepted twenty orders, starts it again on the same
// account and expects each order to come back under the cl_ord_id it was placed with.
TEST_F(KestrionSessionTest, ClOrdIdsSurviveAKillOfTheAdapter) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("crash");
  constexpr int kOrders = 20;
  core::api::Orders command;
  for (int i = 0; i < kOrders; ++i) {
    *command.add_data() = LimitOrder("keep-" + std::to_string(i), "SHFE.rb2410", 1, 1, 3300, 1);
  }
  server_->QueuePlace("crash", command);
  std::map<std::string, std::string> cl_of;  // order id -> cl_ord_id, as acknowledged
  // The map fills up over repeated polls. It is keyed by order id, so a New report seen again
  // changes nothing, and the size reaches 20 only with twenty different ids.
  ASSERT_TRUE(server_->WaitUntil(
      [&] {
        for (const auto& o : server_->Orders("crash")) {
          if (o.status() == core::api::OrderStatus_New) cl_of[o.order_id()] = o.cl_ord_id();
        }
        return cl_of.size() == kOrders;
      },
      kWait));
  // SIGKILL cannot be caught, so the adapter gets no chance to save anything on the way out. What
  // the next run knows must already have been stored.
  EXPECT_EQ(p->Kill(), 128 + SIGKILL);

  // The reports of the first run hold the same pairs. Only entries from this index on can show
  // that the second run recovered them.
  const size_t before = server_->Orders("crash").size();
  std::unique_ptr<AdapterProcess> again = Start("crash");
  ASSERT_TRUE(server_->WaitUntil(
      [&] {
        // Built afresh on each poll. An order counts only if both its id and its cl_ord_id match,
        // so a lost or wrong cl_ord_id shows as a time-out here.
        std::set<std::string> recovered;
        const auto orders = server_->Orders("crash");
        for (size_t i = before; i < orders.size(); ++i) {
          auto it = cl_of.find(orders[i].order_id());
          if (it != cl_of.end() && it->second == orders[i].cl_ord_id()) recovered.insert(it->first);
        }
        return recovered.size() == cl_of.size();
      },
      kWait))
      << "every acknowledged order keeps its cl_ord_id\n"
      << Join(home_->LogLines("crash"));
  server_->QueueLogout("crash");
  EXPECT_EQ(again->Wait(kWait), 0);
}

TEST_F(KestrionSessionTest, AnOrderNeverWaitsForTheOrderIdFileAndKeepsItsClOrdIdThroughAKill) {
  // Another connection holds the order-id file's write lock while an order is placed, as a slow or busy disk
  // would hold the adapter's commit: the insert and the order's reports go out all the same (its pair is in
  // the journal beside the file), and a SIGKILL before the pair is committed does not lose its cl_ord_id.
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("slow");
  server_->QueuePlace("slow", OrdersOf({LimitOrder("first", "SHFE.rb2410", 1, 1, 3300, 1)}));
  // The first order is acknowledged before the lock is taken, so a stall afterwards points to the
  // lock and not to the login.
  ASSERT_TRUE(
      WaitOrder("slow", [](auto& o) { return o.cl_ord_id() == "first" && o.status() == core::api::OrderStatus_New; }));
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open((home_->FlowDir("slow") + "datav300.db").c_str(), &other), SQLITE_OK);
  // If the adapter is writing at this moment, the statement below retries for up to 30 seconds
  // instead of failing at once with SQLITE_BUSY.
  sqlite3_busy_timeout(other, 30000);
  // IMMEDIATE takes the write lock right away, while a plain BEGIN would wait until the first
  // write. Until the rollback, no other connection can commit to the file.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  server_->QueuePlace("slow", OrdersOf({LimitOrder("held", "SHFE.rb2410", 1, 1, 3300, 1)}));
  ASSERT_TRUE(WaitJournal("ReqOrderInsert", 2)) << "the insert went out while the file was held";
  const std::optional<core::api::Order> held =
      WaitOrder("slow", [](auto& o) { return o.cl_ord_id() == "held" && o.status() == core::api::OrderStatus_New; });
  ASSERT_TRUE(held) << "reported while the file was held";
  EXPECT_EQ(p->Kill(), 128 + SIGKILL);
  sqlite3_stmt* find = nullptr;
  // Runs on the connection that holds the lock, which its own lock does not block. The count must
  // be read before the rollback, while no one else can have added the pair.
  ASSERT_EQ(sqlite3_prepare_v2(other, "SELECT count(*) FROM orders WHERE cl_ord_id = 'held'", -1, &find, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(find), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(find, 0), 0) << "the pair was not committed before the kill";
  // The statement has to be finalized first, because sqlite3_close refuses to close a connection
  // that still has one open.
  sqlite3_finalize(find);
  // Releases the lock before the restart, so that the new run can write to the file.
  ASSERT_EQ(sqlite3_exec(other, "ROLLBACK", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(other);

  const size_t before = server_->Orders("slow").size();
  std::unique_ptr<AdapterProcess> again = Start("slow");
  // This wait looks at the order id only, and the name is compared afterwards. A lost cl_ord_id
  // therefore fails with the wrong value shown and not as a time-out.
  ASSERT_TRUE(server_->WaitUntil(
      [&] {
        const auto orders = server_->Orders("slow");
        return std::any_of(orders.begin() + static_cast<ptrdiff_t>(before), orders.end(),
                           [&](const core::api::Order& o) { return o.order_id() == held->order_id(); });
      },
      kWait));
  const auto orders = server_->Orders("slow");
  for (size_t i = before; i < orders.size(); ++i) {
    if (orders[i].order_id() == held->order_id()) {
      EXPECT_EQ(orders[i].cl_ord_id(), "held");
    }
  }
  // Shows which way the pair came back: it was not in the database, so the new run must have read
  // it from the journal.
  EXPECT_TRUE(HasLine(home_->LogLines("slow"), "pairs taken in from the journal of an earlier run"))
      << Join(home_->LogLines("slow"));
  server_->QueueLogout("slow");
  EXPECT_EQ(again->Wait(kWait), 0);
}

TEST_F(KestrionSessionTest, AnUnusableOrderIdFileIsLoggedAndTradingGoesOn) {
  // SQLite cannot open a folder as a database, so each attempt to open the file fails. The folder
  // must exist before the adapter starts, or the adapter could create the file itself.
  fs::create_directories(home_->FlowDir("nofile") + "datav300.db");  // a folder where the file should be
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("nofile");
  server_->QueuePlace("nofile", OrdersOf({LimitOrder("fills", "SHFE.rb2410", 1, 1, 3600, 1)}));
  ASSERT_TRUE(WaitOrder(
      "nofile", [](auto& o) { return o.cl_ord_id() == "fills" && o.status() == core::api::OrderStatus_Filled; }));
  const std::vector<std::string> lines = home_->LogLines("nofile");
  for (const char* what :
       {"set_dbpath(): sqlite3_open fail!", "load(): sqlite3_open fail!", "on_update(): sqlite3_open fail!"}) {
    // Exactly one line for each of the three steps, so an error logged again with every order
    // report would fail.
    EXPECT_EQ(CountLines(lines, std::string("[ERROR] ") + what), 1) << what << "\n" << Join(lines);
  }
  server_->QueueLogout("nofile");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionSessionTest, QueriesArePacedAtOneASecond) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("pace");
  // Reads the journal anew on each call and keeps the requests whose type starts with ReqQry,
  // which leaves out the login and the settlement confirmation.
  auto queries = [&] {
    std::vector<Entry> q;
    for (const Entry& e : front_->Journal()) {
      if (e.at("type").rfind("ReqQry", 0) == 0) q.push_back(e);
    }
    return q;
  };
  ASSERT_TRUE(server_->WaitUntil([&] { return queries().size() >= 5; }, kWait));
  server_->QueueLogout("pace");
  EXPECT_EQ(p->Wait(kWait), 0);
  // Read again after the adapter has exited, so the list is final. It may hold more than five
  // queries, and the spacing is checked for all of them.
  const std::vector<Entry> q = queries();
  // Orders and trades are asked for first, then positions and the account. The fifth query is for
  // positions again, not for orders.
  EXPECT_EQ(q[0].at("type"), "ReqQryOrder");
  EXPECT_EQ(q[1].at("type"), "ReqQryTrade");
  EXPECT_EQ(q[2].at("type"), "ReqQryInvestorPosition");
  EXPECT_EQ(q[3].at("type"), "ReqQryTradingAccount");
  EXPECT_EQ(q[4].at("type"), "ReqQryInvestorPosition");
  // Compares each query with the one before it, so it starts at 1. The times are in nanoseconds:
  // the bound is 0.9 seconds, which leaves a tenth of a second for jitter.
  for (size_t i = 1; i < q.size(); ++i) {
    // One query after each second of sleep: never two within a second (less the links' jitter).
    EXPECT_GE(std::stoll(q[i].at("t")) - std::stoll(q[i - 1].at("t")), 900'000'000LL) << i;
  }
  EXPECT_EQ(q[0].at("BrokerID"), "9999");
  EXPECT_EQ(q[0].at("InvestorID"), "u1");
}

}  // namespace
}  // namespace yv::testing
