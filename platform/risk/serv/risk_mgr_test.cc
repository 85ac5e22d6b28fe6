/*
 * Drives a RiskMgr over faked live accounts, a hand-moved clock and a recording sink, and checks
 * three results: whether an order or cancel is admitted, what a refusal writes into it, and which
 * risk logs are raised. A test calls Mgr first, because the configuration helpers go through mgr_,
 * then pushes rules and moves time with At. Indicator rules act only after a periodic pass, so
 * those tests use a three-second period and step from pass to pass. The last test uses a real
 * scheduler and a blocking sink instead, to show that one account's stalled refusal does not hold
 * up the rest.
 */
#include "platform/risk/serv/risk_mgr.h"

#include <atomic>
#include <condition_variable>
#include <future>
#include <thread>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "platform/core/events/recording_event_sink.h"
#include "platform/risk/serv/fake_live_accounts.h"

namespace yv::risk {
namespace {

using events::EventKind;
using google::protobuf::util::TimeUtil;
using ::risk::api::RiskLog;
using std::chrono::milliseconds;
using std::chrono::seconds;

// A fixed start, so that waiting times and stamps such as kStart plus 700 ms can be computed
// exactly.
const TimePoint kStart = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + std::chrono::hours(6);

// position_side is copied from side, so a buy carries the long side; a test that needs the two to
// disagree overwrites it afterwards. Orders made here all share the client id c1.
core::api::Order Opening(const std::string& account, const std::string& symbol = "SHFE.rb2001", int32_t side = 1,
                         int64_t volume = 1) {
  core::api::Order o;
  o.set_account_id(account);
  o.set_cl_ord_id("c1");
  o.set_symbol(symbol);
  o.set_side(side);
  o.set_position_effect(1);
  o.set_position_side(side);
  o.set_volume(volume);
  o.set_status(core::api::OrderStatus_PendingNew);
  return o;
}

// Side 2 makes this a sell that closes a long position. Only the effect separates it from an
// opening sell, which is what the state-2 and position-limit tests rely on.
core::api::Order Closing(const std::string& account, const std::string& symbol = "SHFE.rb2001") {
  core::api::Order o = Opening(account, symbol, 2);
  o.set_position_effect(2);
  return o;
}

::risk::api::ThrottleRule Throttle(std::string key, int32_t count, std::chrono::nanoseconds window) {
  ::risk::api::ThrottleRule r;
  // Key, count and window are passed on unchecked, so a test can also build rules that the manager
  // must ignore.
  r.set_key(std::move(key));
  r.set_count(count);
  *r.mutable_duration() = TimeUtil::NanosecondsToDuration(window.count());
  return r;
}

::risk::api::IndicatorRule NavRule(std::string op, double value, int32_t action, int32_t state, int32_t ind = 3) {
  ::risk::api::IndicatorRule r;
  // The default indicator 3 is the net value, which the expected texts below call 净值.
  r.set_indicator(static_cast<::risk::api::IndicatorName>(ind));
  // operator is a C++ keyword, so the generated accessor carries a trailing underscore.
  r.set_operator_(std::move(op));
  r.set_value(value);
  // Action and state do different jobs. State decides which orders a met rule refuses: 2 refuses
  // opening orders, 3 refuses closing ones as well. Action decides the wording and whether the
  // pass itself raises a log: 3 does, 1 and 4 do not.
  r.set_action(action);
  r.set_state(state);
  return r;
}

// Each test gets its own clock, accounts and sink. No manager exists until Mgr has run, and the
// helpers dereference mgr_ without a check.
class RiskMgrTest : public ::testing::Test {
 protected:
  RiskMgrTest() : scheduler_(kStart) {}

  RiskMgr& Mgr(std::chrono::nanoseconds period = seconds(3)) {
    mgr_ = std::make_unique<RiskMgr>(accounts_, scheduler_, sink_, RiskMgrSettings{.check_period = period});
    return *mgr_;
  }

  // This and the next helpers push configuration straight into the manager, without the store and
  // ownership steps that RiskServer puts before the same calls.
  void Enable(const std::string& account, bool on = true) {
    ::risk::api::EnabledConfig c;
    c.set_account_id(account);
    c.set_enabled(on);
    mgr_->OnEnableConfigChanged(c);
  }
  // The list is sent whole and replaces the account's earlier one. Its order matters, because the
  // limiters are asked in list order.
  void SetThrottles(const std::string& account, std::vector<::risk::api::ThrottleRule> rules) {
    ::risk::api::ThrottleRuleConfig c;
    c.set_account_id(account);
    for (auto& r : rules) *c.add_rules() = r;
    mgr_->OnThrottleConfigChanged(c);
  }
  void SetIndicators(const std::string& account, std::vector<::risk::api::IndicatorRule> rules) {
    ::risk::api::IndicatorRuleConfig c;
    c.set_account_id(account);
    for (auto& r : rules) *c.add_rules() = r;
    mgr_->OnIndicatorConfigChanged(c);
  }
  // Sends a single rule as the account's whole position configuration, so a second call drops the
  // limit set before it.
  void SetLimit(const std::string& account, const std::string& symbol, int32_t side, int64_t value) {
    ::risk::api::PositionRuleConfig c;
    c.set_account_id(account);
    auto* r = c.add_rules();
    r->set_symbol(symbol);
    r->set_side(side);
    r->set_value(value);
    mgr_->OnPositionConfigChanged(c);
  }
  // Returns a copy, so a vector taken earlier does not grow; tests call this again after each
  // step.
  std::vector<RiskLog> Logs() const { return sink_.Records<RiskLog>(EventKind::kRiskLog); }
  // The argument counts from kStart, not from the previous call: At(4s) after At(3s) moves the
  // clock by one second. Passes that fall due on the way have run by the time this returns. The
  // cast is explicit because TimePoint may tick more coarsely than nanoseconds.
  void At(std::chrono::nanoseconds since_start) { scheduler_.AdvanceTo(kStart + std::chrono::duration_cast<TimePoint::duration>(since_start)); }

  ManualScheduler scheduler_;
  FakeLiveAccounts accounts_;
  events::RecordingEventSink sink_;
  // Declared last and so destroyed first, while the scheduler, accounts and sink it was built on
  // still exist.
  std::unique_ptr<RiskMgr> mgr_;
};

TEST_F(RiskMgrTest, WithoutGroupOrDisabledEverythingPasses) {
  Mgr();
  core::api::Order o = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(o));
  EXPECT_TRUE(mgr_->CancelOrder(o).admit);

  // The rules arrive while the account is not switched on. With a count of 1 and a clock that
  // stands still, the second round of the loop would fail if they were in force.
  SetThrottles("A", {Throttle("place_order", 1, seconds(1)), Throttle("cancel_order", 1, seconds(1))});
  for (int i = 0; i < 5; ++i) {
    core::api::Order order = Opening("A");
    EXPECT_TRUE(mgr_->PlaceOrder(order));
    EXPECT_EQ(order.status(), core::api::OrderStatus_PendingNew);
    EXPECT_TRUE(mgr_->CancelOrder(order).admit);
  }
  EXPECT_TRUE(Logs().empty());
  // The disabled group's limiters counted nothing: the first order after switching on passes.
  Enable("A");
  core::api::Order first = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(first));
  // Still the same instant, so this is a second order inside the one-second window.
  core::api::Order second = Opening("A");
  EXPECT_FALSE(mgr_->PlaceOrder(second));
}

TEST_F(RiskMgrTest, PlaceThrottleRefusal) {
  Mgr(seconds(0));
  FakeCheckChains chains;
  // Orders in this test enter through the chain, so the manager's hook in it is covered as well as
  // the limiter.
  mgr_->RegisterCheckers(chains);
  Enable("A");
  SetThrottles("A", {Throttle("place_order", 2, seconds(1))});
  core::api::Order a = Opening("A"), b = Opening("A"), c = Opening("A");
  EXPECT_TRUE(chains.Place(a));
  At(milliseconds(200));
  EXPECT_TRUE(chains.Place(b));
  At(milliseconds(700));
  // The stamps at 0 ms and 200 ms use up the count of 2. The older one leaves the window at 1000
  // ms, so at 700 ms the wait is 1000 - 700 = 300 ms.
  EXPECT_FALSE(chains.Place(c));
  EXPECT_EQ(c.status(), core::api::OrderStatus_Rejected);
  EXPECT_EQ(c.ord_rej_reason(), core::api::OrderRejectReason_RiskRuleCheckFailed);
  // The bracketed prefix belongs to the order's text on the chain. The log message below lacks it,
  // and so do the texts of tests that call PlaceOrder directly.
  EXPECT_EQ(c.ord_rej_reason_detail(), "[YVTERM] 下单流量控制: < 2笔/1s, 需等待: 300ms");
  // The stamp must come from the scheduler's clock, not the wall clock, so it equals kStart plus
  // 700 ms to the nanosecond.
  EXPECT_EQ(TimeUtil::TimestampToNanoseconds(c.updated_at()),
            std::chrono::duration_cast<std::chrono::nanoseconds>((kStart + milliseconds(700)).time_since_epoch()).count());
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].account_id(), "A");
  // Action 4 marks a refused order; a refused cancel is logged with 5.
  EXPECT_EQ(logs[0].action(), 4);
  EXPECT_EQ(logs[0].state(), 1);
  EXPECT_EQ(logs[0].rule(), "throttle");
  EXPECT_EQ(logs[0].msg(), "下单流量控制: < 2笔/1s, 需等待: 300ms");
  EXPECT_EQ(logs[0].created_at(), c.updated_at());
}

// A limiter that admitted an order keeps its stamp even when a later limiter refuses that order.
// With limits of 5 and 2, orders 1 and 2 pass both. Orders 3 to 5 are stamped by the first,
// bringing it to 5, and refused by the second. Order 6 then fails at the first.
TEST_F(RiskMgrTest, EarlierLimitersKeepTheStampOfARefusedOrder) {
  Mgr(seconds(0));
  Enable("A");
  SetThrottles("A", {Throttle("place_order", 5, seconds(1)), Throttle("place_order", 2, seconds(1))});
  std::vector<std::string> details;
  for (int i = 0; i < 6; ++i) {
    core::api::Order o = Opening("A");
    // The result is dropped on purpose: the detail text tells which limiter refused, and an empty
    // text means the order passed.
    mgr_->PlaceOrder(o);
    details.push_back(o.ord_rej_reason_detail());
  }
  EXPECT_EQ(details[0], "");
  EXPECT_EQ(details[1], "");
  for (int i = 2; i < 5; ++i) EXPECT_EQ(details[i], "下单流量控制: < 2笔/1s, 需等待: 1s") << i;
  // The first limiter counted the three refused orders: the sixth is its refusal.
  EXPECT_EQ(details[5], "下单流量控制: < 5笔/1s, 需等待: 1s");
}

TEST_F(RiskMgrTest, UnusableThrottleRulesLimitNothing) {
  Mgr(seconds(0));
  Enable("A");
  ::risk::api::ThrottleRule no_duration;
  // The duration field is left unset here, a different input from the explicit zero window in the
  // list below.
  no_duration.set_key("place_order");
  no_duration.set_count(1);
  // Keys are matched exactly, so other letter case or a trailing space makes a rule that applies
  // to nothing. If such a rule with a count of 1 were honoured, the second round of the loop would
  // be refused, since the clock does not move.
  SetThrottles("A", {Throttle("Place_Order", 1, seconds(1)), Throttle("place_order", 0, seconds(1)), no_duration,
                     Throttle("place_order", 100001, seconds(1)), Throttle("place_order", 1, seconds(0)),
                     Throttle("place_order", 1, -seconds(1)), Throttle("cancel_order ", 1, seconds(1))});
  for (int i = 0; i < 10; ++i) {
    core::api::Order o = Opening("A");
    EXPECT_TRUE(mgr_->PlaceOrder(o)) << i;
    EXPECT_TRUE(mgr_->CancelOrder(o).admit) << i;
  }
  // A count of 2^31-1 makes no limiter and reserves nothing.
  SetThrottles("A", {Throttle("place_order", 2147483647, seconds(1))});
  core::api::Order o = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(o));
  EXPECT_TRUE(Logs().empty());
}

TEST_F(RiskMgrTest, CancelThrottleRefusal) {
  Mgr(seconds(0));
  Enable("A");
  SetThrottles("A", {Throttle("cancel_order", 1, seconds(1))});
  core::api::Order o = Opening("A");
  o.set_order_id("1:2:3");
  EXPECT_TRUE(mgr_->CancelOrder(o).admit);
  // The only stamp, at 0 ms, expires at 1000 ms, which leaves a wait of 750 ms.
  At(milliseconds(250));
  // A refused cancel must leave the order as it was, since the order itself may still be working.
  // The refusal travels in a separate report, and comparing serialized bytes covers the set fields
  // without naming them.
  const core::api::Order before = o;
  api::CancelCheck check = mgr_->CancelOrder(o);
  EXPECT_FALSE(check.admit);
  EXPECT_EQ(check.order.SerializeAsString(), before.SerializeAsString());
  EXPECT_EQ(check.refusal.exec_type(), core::api::ExecType_CancelRejected);
  EXPECT_EQ(check.refusal.ord_rej_reason(), core::api::CancelOrderRejectReason_BrokerOption);
  EXPECT_EQ(check.refusal.ord_rej_reason_detail(), "撤单流量控制: < 1笔/1s, 需等待: 750ms");
  // The report repeats the order's ids, so a receiver can match it to the order whose cancel was
  // refused.
  EXPECT_EQ(check.refusal.cl_ord_id(), "c1");
  EXPECT_EQ(check.refusal.order_id(), "1:2:3");
  EXPECT_FALSE(check.refusal.exec_id().empty());
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].action(), 5);
  EXPECT_EQ(logs[0].state(), 1);
  EXPECT_EQ(logs[0].rule(), "throttle");
  EXPECT_EQ(logs[0].msg(), "撤单流量控制: < 1笔/1s, 需等待: 750ms");
  // Orders are not limited by the cancel throttle.
  core::api::Order p = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(p));
}

TEST_F(RiskMgrTest, InstrumentList) {
  Mgr(seconds(0));
  Enable("A");
  ::risk::api::InstrumentRuleConfig c;
  c.set_account_id("A");
  // Naming one exchange excludes the others: SHSE.600000 passes by its exchange prefix, while
  // SZSE.000001 is in neither list.
  c.mutable_rules()->add_exchanges("SHSE");
  mgr_->OnInstrumentConfigChanged(c);
  core::api::Order ok = Opening("A", "SHSE.600000"), bad = Opening("A", "SZSE.000001");
  EXPECT_TRUE(mgr_->PlaceOrder(ok));
  EXPECT_FALSE(mgr_->PlaceOrder(bad));
  // The detail is the log's message and the log's rule joined by a colon; the last two assertions
  // on the log check the two halves.
  EXPECT_EQ(bad.ord_rej_reason_detail(), "风控：(SZSE.000001)代码不允许交易,委托被拒绝: exchange/symbol not in ([SHSE],[])");
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].action(), 4);
  EXPECT_EQ(logs[0].state(), 1);
  EXPECT_EQ(logs[0].rule(), "exchange/symbol not in ([SHSE],[])");
  EXPECT_EQ(logs[0].msg(), "风控：(SZSE.000001)代码不允许交易,委托被拒绝");
  // A record with both lists empty removes the list; so does one without rules.
  c.mutable_rules()->clear_exchanges();
  mgr_->OnInstrumentConfigChanged(c);
  core::api::Order again = Opening("A", "SZSE.000001");
  EXPECT_TRUE(mgr_->PlaceOrder(again));
}

TEST_F(RiskMgrTest, PositionLimitsReadLivePositions) {
  Mgr(seconds(0));
  accounts_.Add("A");
  accounts_.SetPosition("A", "SHFE.rb2001", 1, 6);
  Enable("A");
  SetLimit("A", "SHFE.rb2001", 1, 10);
  // With 6 held, 4 more reach the limit of 10 exactly and pass, while 5 more give 11 and fail, so
  // the limit is inclusive. The total of 11 also shows that the admitted order of 4 was not
  // remembered: only what the account holds or has working counts.
  core::api::Order four = Opening("A", "SHFE.rb2001", 1, 4), five = Opening("A", "SHFE.rb2001", 1, 5);
  EXPECT_TRUE(mgr_->PlaceOrder(four));
  EXPECT_FALSE(mgr_->PlaceOrder(five));
  EXPECT_EQ(five.ord_rej_reason_detail(), "风控；超出持仓限制，委托被拒绝: 持仓(SHFE.rb2001.买)=11, 应<=10");
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0].rule(), "持仓(SHFE.rb2001.买)=11, 应<=10");

  // A closing order is never judged against the limits.
  core::api::Order close = Closing("A");
  // Buying puts the order on the same side number as the limit, and 100 lots would break it, so
  // only the closing effect lets the order through.
  close.set_side(1);
  close.set_volume(100);
  EXPECT_TRUE(mgr_->PlaceOrder(close));

  // The key comes from side and effect: a buy that claims the short side is judged on the long limit.
  core::api::Order claims_short = Opening("A", "SHFE.rb2001", 1, 5);
  claims_short.set_position_side(2);
  EXPECT_FALSE(mgr_->PlaceOrder(claims_short));

  // A limit on the short side does not judge an opening buy.
  SetLimit("A", "SHFE.rb2001", 2, 0);
  // 50 lots pass because the new configuration replaced the long limit of 10.
  core::api::Order buy = Opening("A", "SHFE.rb2001", 1, 50);
  EXPECT_TRUE(mgr_->PlaceOrder(buy));
  // A limit of 0 forbids opening on that side; it does not switch the limit off.
  core::api::Order sell = Opening("A", "SHFE.rb2001", 2, 1);
  EXPECT_FALSE(mgr_->PlaceOrder(sell));

  // A negative volume is refused.
  SetLimit("A", "SHFE.rb2001", 1, 10);
  // Plain arithmetic would give 6 - 3 = 3, well under 10, so the refusal has to come from the sign
  // of the volume.
  core::api::Order negative = Opening("A", "SHFE.rb2001", 1, -3);
  EXPECT_FALSE(mgr_->PlaceOrder(negative));
}

TEST_F(RiskMgrTest, PositionLimitsCountOrdersOnTheirWay) {
  Mgr(seconds(0));
  accounts_.Add("A");
  accounts_.SetPosition("A", "SHFE.rb2001", 1, 3);
  Enable("A");
  SetLimit("A", "SHFE.rb2001", 1, 10);
  // Working at the broker: 4 lots to open long, a close of the long (not counted), 5 to open short.
  accounts_.WriteAccount("A", [](core::base::AccountHolder& holder) {
    core::api::Order working = Opening("A", "SHFE.rb2001", 1, 4);
    // Each working order gets its own client id, since the helpers give every order the same one.
    working.set_cl_ord_id("w1");
    holder.GetWorkingOrders().Admit(working);
    core::api::Order close = Closing("A");
    close.set_cl_ord_id("w2");
    holder.GetWorkingOrders().Admit(close);
    core::api::Order other_side = Opening("A", "SHFE.rb2001", 2, 5);
    other_side.set_cl_ord_id("w3");
    holder.GetWorkingOrders().Admit(other_side);
  });
  // 3 held and 4 working leave room for exactly 3 more. If the 5 lots of the other side were
  // counted, the total would stand at 12 and even the first order would fail.
  core::api::Order three = Opening("A", "SHFE.rb2001", 1, 3), four = Opening("A", "SHFE.rb2001", 1, 4);
  EXPECT_TRUE(mgr_->PlaceOrder(three));
  EXPECT_FALSE(mgr_->PlaceOrder(four));
  // The whole total: 3 held, 4 working, 4 of the order.
  EXPECT_EQ(four.ord_rej_reason_detail(), "风控；超出持仓限制，委托被拒绝: 持仓(SHFE.rb2001.买)=11, 应<=10");
}

TEST_F(RiskMgrTest, PositionLimitsFollowReplacedAndDeletedAccounts) {
  Mgr(seconds(0));
  accounts_.Add("A");
  accounts_.SetPosition("A", "SHFE.rb2001", 1, 9);
  Enable("A");
  SetLimit("A", "SHFE.rb2001", 1, 10);
  // 9 held plus 2 is 11, one over the limit.
  core::api::Order two = Opening("A", "SHFE.rb2001", 1, 2);
  EXPECT_FALSE(mgr_->PlaceOrder(two));
  // Deleted: nothing is held any more.
  accounts_.Remove("A");
  // The limit outlives the account: with nothing held, the order's own 2 lots are compared with
  // 10.
  core::api::Order again = Opening("A", "SHFE.rb2001", 1, 2);
  EXPECT_TRUE(mgr_->PlaceOrder(again));
  // Replaced by a new record that holds 10: the limits see the new one without being set again.
  accounts_.Add("A");
  accounts_.SetPosition("A", "SHFE.rb2001", 1, 10);
  // If the limits had held on to the first account record, they would see 9 + 1 = 10 and let this
  // order pass. The refusal at 11 proves the account is looked up afresh.
  core::api::Order one = Opening("A", "SHFE.rb2001", 1, 1);
  EXPECT_FALSE(mgr_->PlaceOrder(one));
  EXPECT_EQ(one.ord_rej_reason_detail(), "风控；超出持仓限制，委托被拒绝: 持仓(SHFE.rb2001.买)=11, 应<=10");
}

TEST_F(RiskMgrTest, IndicatorRulesTakeEffectOnTheNextPass) {
  Mgr(seconds(3));
  accounts_.Add("A");
  accounts_.SetNav("A", 900000);
  Enable("A");
  SetIndicators("A", {NavRule("<", 1000000, 4, 3)});
  core::api::Order before = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(before));  // not evaluated yet
  At(seconds(3));
  core::api::Order after = Opening("A");
  // Placing an order does not compute the net value. It reads what the last pass found, here
  // 900000 < 1000000 at 3 s.
  EXPECT_FALSE(mgr_->PlaceOrder(after));
  EXPECT_EQ(after.ord_rej_reason_detail(), "风控: 触发(净值)指标限制，拒绝委托: 净值(900000.000000) < 1000000.000000)");
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);  // action 4 raises nothing on the pass; the refusal raises one
  EXPECT_EQ(logs[0].action(), 4);
  EXPECT_EQ(logs[0].state(), 3);
}

TEST_F(RiskMgrTest, EnabledAccountWithoutRulesReportsOkOnce) {
  Mgr(seconds(3));
  accounts_.Add("A");
  accounts_.Add("B");  // no group: not reported
  Enable("A");
  At(seconds(3));
  // Passes two and three find the account still normal. The record is raised on the change to
  // normal, not on each pass, so only the one from 3 s exists.
  At(seconds(6));
  At(seconds(9));
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].account_id(), "A");
  EXPECT_EQ(logs[0].action(), 2);
  EXPECT_EQ(logs[0].state(), 1);
  EXPECT_EQ(logs[0].rule(), "全部风控规则");
  EXPECT_EQ(logs[0].msg(), "正常");
  EXPECT_EQ(TimeUtil::TimestampToNanoseconds(logs[0].created_at()),
            std::chrono::duration_cast<std::chrono::nanoseconds>((kStart + seconds(3)).time_since_epoch()).count());
}

// A net-value rule from its trigger through refusals to the recovery, on the checker's own timer.
TEST_F(RiskMgrTest, NavRuleScenario) {
  Mgr(seconds(3));
  accounts_.Add("A");
  accounts_.SetNav("A", 1200000);
  Enable("A");
  // Action 3 warns on the pass that finds the rule newly met; state 3 then refuses all orders
  // until a later pass finds it no longer met.
  SetIndicators("A", {NavRule("<", 1000000, 3, 3)});

  At(seconds(3));  // passes: the account is reported normal once
  ASSERT_EQ(Logs().size(), 1u);
  EXPECT_EQ(Logs()[0].rule(), "全部风控规则");
  EXPECT_EQ(mgr_->GroupState("A"), 1);

  accounts_.SetNav("A", 900000);
  At(seconds(4));  // no pass yet: orders still pass
  core::api::Order early = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(early));

  At(seconds(6));  // triggered: one warning
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[1].action(), 3);
  EXPECT_EQ(logs[1].state(), 3);
  EXPECT_EQ(logs[1].rule(), "净值(900000.000000) < 1000000.000000)");
  EXPECT_EQ(logs[1].msg(), "风控: 触发(净值)指标限制，告警");
  EXPECT_EQ(mgr_->GroupState("A"), 3);

  At(seconds(9));  // still met: nothing more
  At(seconds(12));
  // The warning belongs to the change into the met state, so the passes at 9 s and 12 s add
  // nothing.
  ASSERT_EQ(Logs().size(), 2u);

  core::api::Order open = Opening("A"), close = Closing("A");
  EXPECT_FALSE(mgr_->PlaceOrder(open));
  EXPECT_FALSE(mgr_->PlaceOrder(close));  // state 3 refuses every order
  // The wording follows the rule's action, here 告警 for 3, although the order is refused because of
  // the rule's state.
  EXPECT_EQ(close.ord_rej_reason_detail(), "风控: 触发(净值)指标限制，告警: 净值(900000.000000) < 1000000.000000)");
  logs = Logs();
  ASSERT_EQ(logs.size(), 4u);
  for (int i : {2, 3}) {
    // A refusal is logged with action 4, not with the rule's own action 3; the state is still the
    // rule's.
    EXPECT_EQ(logs[i].action(), 4);
    EXPECT_EQ(logs[i].state(), 3);
    EXPECT_EQ(logs[i].rule(), "净值(900000.000000) < 1000000.000000)");
  }

  accounts_.SetNav("A", 1100000);
  At(seconds(15));  // recovered
  logs = Logs();
  ASSERT_EQ(logs.size(), 5u);
  // Recovery raises the same normal record as the first pass did, so the account's logs end on its
  // current state.
  EXPECT_EQ(logs[4].action(), 2);
  EXPECT_EQ(logs[4].state(), 1);
  EXPECT_EQ(logs[4].rule(), "全部风控规则");
  EXPECT_EQ(logs[4].msg(), "正常");
  core::api::Order later = Opening("A");
  EXPECT_TRUE(mgr_->PlaceOrder(later));

  accounts_.SetNav("A", 800000);  // triggers again: warned again
  At(seconds(18));
  logs = Logs();
  ASSERT_EQ(logs.size(), 6u);
  // The rule text is built from the value seen on this pass, 800000 and not the earlier 900000.
  EXPECT_EQ(logs[5].rule(), "净值(800000.000000) < 1000000.000000)");
}

TEST_F(RiskMgrTest, NoOpenRuleRefusesOpeningOrdersOnly) {
  Mgr(seconds(3));
  accounts_.Add("A");
  accounts_.SetNav("A", 5);
  Enable("A");
  SetIndicators("A", {NavRule("<", 10, 4, 2)});
  At(seconds(3));
  EXPECT_TRUE(Logs().empty());  // action 4 raises nothing on the pass
  core::api::Order open = Opening("A"), close = Closing("A");
  EXPECT_FALSE(mgr_->PlaceOrder(open));
  // Same account and same pass result as the refused order; state 2 looks only at the position
  // effect.
  EXPECT_TRUE(mgr_->PlaceOrder(close));
  std::vector<RiskLog> logs = Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].action(), 4);
  EXPECT_EQ(logs[0].state(), 2);
}

TEST_F(RiskMgrTest, TwoMetRulesFirstInListRefuses) {
  Mgr(seconds(3));
  accounts_.Add("A");
  accounts_.SetNav("A", 5);
  Enable("A");
  // A net value of 5 meets both rules. Action 1 stays silent on the pass and reads 忽略 in the text,
  // yet the orders are still refused, because state alone decides that.
  SetIndicators("A", {NavRule("<", 10, 1, 2), NavRule("<", 20, 1, 3)});
  At(seconds(3));
  // The group takes the strictest state among the met rules, 3, and not that of the first rule in
  // the list.
  EXPECT_EQ(mgr_->GroupState("A"), 3);
  core::api::Order open = Opening("A");
  EXPECT_FALSE(mgr_->PlaceOrder(open));
  ASSERT_EQ(Logs().size(), 1u);
  // Both rules would refuse an opening order; the first in the list does so and supplies the state
  // and the text.
  EXPECT_EQ(Logs()[0].state(), 2);
  EXPECT_EQ(open.ord_rej_reason_detail(), "风控: 触发(净值)指标限制，忽略: 净值(5.000000) < 10.000000)");
  core::api::Order close = Closing("A");
  EXPECT_FALSE(mgr_->PlaceOrder(close));  // the state-3 rule refuses it
  EXPECT_EQ(Logs().back().state(), 3);
}

TEST_F(RiskMgrTest, DisabledGroupKeepsItsStateAndRules) {
  Mgr(seconds(3));
  accounts_.Add("A");
  accounts_.SetNav("A", 5);
  Enable("A");
  SetIndicators("A", {NavRule("<", 10, 3, 3)});
  At(seconds(3));
  ASSERT_EQ(Logs().size(), 1u);
  Enable("A", false);
  accounts_.SetNav("A", 50);
  At(seconds(6));
  // Had the pass at 6 s evaluated the group, 50 < 10 would be false and the state would be back at
  // 1.
  EXPECT_EQ(mgr_->GroupState("A"), 3);  // not evaluated while off
  Enable("A", true);
  core::api::Order o = Opening("A");
  // The net value is 50 by now, so the refusal rests wholly on the result from 3 s. It would last
  // until the next pass, due at 9 s.
  EXPECT_FALSE(mgr_->PlaceOrder(o));  // the last pass's state is back in force
}

TEST_F(RiskMgrTest, StopEndsTheChecker) {
  Mgr(seconds(3));
  accounts_.Add("A");
  Enable("A");
  // Stopped before the first pass. Ten periods then go by, and without the stop the enabled
  // account would be reported normal at 3 s.
  mgr_->Stop();
  At(seconds(30));
  EXPECT_TRUE(Logs().empty());
}

// A sink whose risk-log callback waits while the gate is closed for account A, as a full publisher does.
class StallingSink : public events::RecordingEventSink {
 public:
  void OnRiskLogCallback(const RiskLog& record) override {
    // Other accounts skip the gate, so their records go through while A's caller is blocked.
    if (record.account_id() == "A") {
      std::unique_lock lock(mu_);
      // Announced before the wait, so when WaitStalled returns true the refusing thread is known
      // to be inside this callback.
      stalled_ = true;
      cv_.notify_all();
      // Waiting releases mu_, which lets Open take it. The predicate covers spurious wake-ups and
      // an Open that came first.
      cv_.wait(lock, [&] { return open_; });
    }
    RecordingEventSink::OnRiskLogCallback(record);
  }
  bool WaitStalled() {
    std::unique_lock lock(mu_);
    // Bounded, so that a refusal which never reaches the sink fails the test here and does not
    // hang it.
    return cv_.wait_for(lock, seconds(30), [&] { return stalled_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Both flags are guarded by mu_ and only go from false to true, so a late waiter still sees
  // them.
  bool stalled_ = false;
  bool open_ = false;
};

TEST(RiskMgrStallTest, StalledPublisherDoesNotStopOtherAccounts) {
  ThreadScheduler scheduler(1);
  FakeLiveAccounts accounts;
  StallingSink sink;
  RiskMgr mgr(accounts, scheduler, sink, RiskMgrSettings{.check_period = seconds(0)});
  std::vector<RiskLog> observed;
  std::mutex observed_mu;
  mgr.SetRiskLogObserver([&](const RiskLog& log) {
    // The observer can run on the async thread as well as on this one, so the vector needs a lock.
    std::lock_guard lock(observed_mu);
    observed.push_back(log);
  });
  for (const char* id : {"A", "B"}) {
    ::risk::api::EnabledConfig e;
    e.set_account_id(id);
    e.set_enabled(true);
    mgr.OnEnableConfigChanged(e);
    ::risk::api::ThrottleRuleConfig t;
    // Real time passes in this test, so the window is one hour: a slow run cannot free the single
    // slot.
    t.set_account_id(id);
    *t.add_rules() = Throttle("place_order", 1, std::chrono::hours(1));
    mgr.OnThrottleConfigChanged(t);
  }
  core::api::Order a1 = Opening("A");
  ASSERT_TRUE(mgr.PlaceOrder(a1));
  // A's second order exceeds the count of 1 and is refused, so this thread blocks in the sink
  // until Open.
  std::future<bool> stalled = std::async(std::launch::async, [&] {
    core::api::Order a2 = Opening("A");
    return mgr.PlaceOrder(a2);
  });
  ASSERT_TRUE(sink.WaitStalled());
  // While A's refusal waits for the publisher, B's orders (refusals included) and A's configuration go on.
  core::api::Order b1 = Opening("B"), b2 = Opening("B");
  EXPECT_TRUE(mgr.PlaceOrder(b1));
  EXPECT_FALSE(mgr.PlaceOrder(b2));
  ::risk::api::ThrottleRuleConfig none;
  none.set_account_id("A");
  // If the manager kept a lock of account A while calling the sink, this call would not return and
  // Open would never be reached.
  mgr.OnThrottleConfigChanged(none);
  core::api::Order a3 = Opening("A");
  EXPECT_TRUE(mgr.PlaceOrder(a3));
  sink.Open();
  // Waits until A's refusal has run to its end, so both records have been observed before the
  // vector is read.
  EXPECT_FALSE(stalled.get());
  std::lock_guard lock(observed_mu);
  ASSERT_EQ(observed.size(), 2u);
  // A was refused first but is observed second. The observer is called after the sink returns, and
  // A's sink call returned only after Open.
  EXPECT_EQ(observed[0].account_id(), "B");
  EXPECT_EQ(observed[1].account_id(), "A");
}

}  // namespace
}  // namespace yv::risk
