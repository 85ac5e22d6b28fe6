/*
 * Runs the risk server and its log writer against a SQLite database, with fake accounts, a
 * hand-driven scheduler and an event sink that records. The server tests write rules through the
 * service methods, or straight into the store, and judge what is in force by placing small orders
 * and seeing whether they pass. Building a new server over the same store stands for a restart.
 * Logs reach the store later than the order that raised them, so a test waits for the writer, or
 * shuts the server down, before it counts rows. The writer tests do without the server and inject
 * store failures to check the queue's accounting.
 */
#include "platform/risk/serv/risk_server.h"

#include <atomic>
#include <limits>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "platform/core/events/recording_event_sink.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/log_capture.h"
#include "platform/risk/model/failing_executor.h"
#include "platform/risk/serv/fake_live_accounts.h"

namespace yv::risk {
namespace {

using events::EventKind;
using google::protobuf::util::TimeUtil;
using std::chrono::seconds;

// Six in the morning UTC, where the manual scheduler starts. No test here moves it on.
const TimePoint kStart = std::chrono::sys_days(std::chrono::year(2026) / 3 / 2) + std::chrono::hours(6);

::risk::api::ThrottleRuleConfig Throttle(const std::string& account, std::vector<int32_t> counts) {
  ::risk::api::ThrottleRuleConfig c;
  c.set_account_id(account);
  // One "place_order" rule per count, with a window of one second. An empty list gives a
  // configuration that names the account and has no rules.
  for (int32_t n : counts) {
    auto* r = c.add_rules();
    r->set_key("place_order");
    r->set_count(n);
    *r->mutable_duration() = TimeUtil::SecondsToDuration(1);
  }
  return c;
}

// A valid "place_order" rule, then one of `key`: 3 per second each.
::risk::api::ThrottleRuleConfig Keyed(const std::string& account, const std::string& key) {
  ::risk::api::ThrottleRuleConfig c = Throttle(account, {3, 3});
  // Index 1 is the second rule. The valid rule before it shows that one bad rule refuses the whole
  // request, wherever it stands in the list.
  c.mutable_rules(1)->set_key(key);
  return c;
}

::risk::api::PositionRuleConfig Limit(const std::string& account, int32_t side, int64_t value) {
  ::risk::api::PositionRuleConfig c;
  c.set_account_id(account);
  auto* r = c.add_rules();
  // The same symbol as in Order(), so with side 1 this limit judges the orders the tests place.
  r->set_symbol("SHFE.rb2001");
  // Side and value go in unchecked, so that tests can also build limits the server refuses, such
  // as side 9 or value -5.
  r->set_side(side);
  r->set_value(value);
  return c;
}

::risk::api::IndicatorRuleConfig NavBelow(const std::string& account, double value, const std::string& op = "<",
                                          ::risk::api::IndicatorName indicator = ::risk::api::IndicatorName_NAV) {
  ::risk::api::IndicatorRuleConfig c;
  c.set_account_id(account);
  auto* r = c.add_rules();
  r->set_indicator(indicator);
  r->set_operator_(op);
  r->set_value(value);
  // When the indicator compares true, orders are rejected and the account goes to the no-trade
  // state. With the defaults and a value of 1e12, a net value of 0 is enough to trigger it.
  r->set_action(::risk::api::RiskAction_RejectOrder);
  r->set_state(::risk::api::RiskState_NoTrade);
  return c;
}

::risk::api::EnabledConfig Enabled(const std::string& account, bool on) {
  ::risk::api::EnabledConfig c;
  c.set_account_id(account);
  c.set_enabled(on);
  return c;
}

// A side 1 order in the symbol that Limit() names, so its volume adds to the position the limit
// judges: holding 6, a volume of 5 is judged as 11.
core::api::Order Order(const std::string& account, int64_t volume = 1) {
  core::api::Order o;
  o.set_account_id(account);
  o.set_symbol("SHFE.rb2001");
  o.set_side(1);
  o.set_position_effect(1);
  o.set_volume(volume);
  return o;
}

// One server over a fresh database with two accounts of different owners, A1 of u1 and B1 of u2.
// The store, accounts and sink outlive a restart of the server within a test; the rules in force
// must then come from the store.
class RiskServerTest : public testing::SqliteTest {
 protected:
  RiskServerTest() : scheduler_(kStart) {}

  void SetUp() override {
    SqliteTest::SetUp();
    ASSERT_TRUE(SyncTables(RiskTables()).ok());
    // The store writes through this wrapper, so a test can make its statements fail. The fixture's
    // own row counts use the engine directly and are not affected.
    failing_ = std::make_unique<FailingExecutor>(engine());
    store_ = std::make_unique<DBModel>(*failing_);
    accounts_.Add("A1", "u1");
    accounts_.Add("B1", "u2");
    StartServer();
  }

  void StartServer(const Logger& logger = Logger()) {
    // Destroys the old server before the new one is built. Assigning straight from make_unique
    // would construct the second server while the first still ran on the same store and scheduler.
    server_.reset();
    RiskServerSettings settings;
    // A short interval keeps the waits for stored logs brief.
    settings.writer.interval = std::chrono::milliseconds(10);
    settings.logger = logger;
    server_ = std::make_unique<RiskServer>(*store_, accounts_, scheduler_, sink_, settings);
    ASSERT_TRUE(server_->Init().ok());
  }

  // The order is a local because PlaceOrder may write the refusal's reason into it. Tests that
  // check that text call PlaceOrder themselves and keep the order.
  bool Place(const std::string& account, int64_t volume = 1) {
    core::api::Order o = Order(account, volume);
    return server_->PlaceOrder(o);
  }

  // Counts the rows of all accounts. A failed query gives -1, which cannot be mistaken for an
  // empty table.
  int64_t RiskLogRows() {
    auto r = engine().Query("SELECT count(*) FROM " + engine().Quote("risk_log"));
    return r.ok() ? r->front().Int(0) : -1;
  }

  // Members are destroyed in reverse order. The server holds references to the scheduler,
  // accounts, sink and store, and the store to the wrapper, so the server must stay last and the
  // store after the wrapper.
  ManualScheduler scheduler_;
  FakeLiveAccounts accounts_;
  events::RecordingEventSink sink_;
  std::unique_ptr<FailingExecutor> failing_;
  std::unique_ptr<DBModel> store_;
  std::unique_ptr<RiskServer> server_;
};

TEST_F(RiskServerTest, ADeletedAccountsRulesAndLogsGoAndANewOwnerStartsEmpty) {
  // Both accounts get the same throttle of one a second, and each has one order admitted and one
  // refused. B1 is the control: whatever goes with A1 must stay for B1.
  for (const auto& [user, account] : {std::pair{"u1", "A1"}, {"u2", "B1"}}) {
    ASSERT_TRUE(server_->SetThrottleRuleConfig(user, Throttle(account, {1})).ok());
    ASSERT_TRUE(server_->SetEnabledConfig(user, Enabled(account, true)).ok());
    EXPECT_TRUE(Place(account));
    EXPECT_FALSE(Place(account));
  }
  // A refusal of A1's still queued when the delete comes.
  EXPECT_FALSE(Place("A1"));
  // The gateway's transaction takes the rows; once A1 left the gateway, Forget takes the rest.
  ASSERT_TRUE(db_->engine().InTransaction([&](db::Executor& tx) { return server_->DeleteRows(tx, {"A1"}); }).ok());
  // The account leaves the gateway between the two steps: DeleteRows runs inside the transaction,
  // while Forget expects the account to be gone already.
  accounts_.Remove("A1");
  ASSERT_TRUE(server_->Forget({"A1"}).ok());
  // Waits until the queue is empty, so that a log of A1 that escaped Forget would be in the table
  // by now, and B1's own log is there to be counted.
  ASSERT_TRUE(server_->writer().WaitWritten(std::chrono::seconds(30)));
  for (const db::TableDef& table : RiskTables()) {
    // A failed query gives -1, which fails both the check for zero and the check for more than
    // zero.
    const auto count = [&](const char* account) {
      auto r = db_->engine().Query("SELECT count(*) FROM " + db_->engine().Quote(table.name) + " WHERE " +
                                       db_->engine().Quote("account_id") + "=?",
                                   {account});
      return r.ok() ? r->front().Int(0) : -1;
    };
    EXPECT_EQ(count("A1"), 0) << table.name;
    // The test stores nothing for B1 in these four tables, so they hold no rows that could prove
    // B1 was spared.
    if (table.name != "risk_notice_config" && table.name != "risk_instrument_rule_config" &&
        table.name != "risk_indicator_rule_config" && table.name != "risk_position_rule_config") {
      EXPECT_GT(count("B1"), 0) << table.name;
    }
  }
  // u2 takes the id: nothing of u1's is in force or on record.
  accounts_.Add("A1", "u2");
  // The old throttle of one a second would have refused the second of these two orders.
  EXPECT_TRUE(Place("A1"));
  EXPECT_TRUE(Place("A1"));
  EXPECT_EQ(server_->manager().GroupState("A1"), 0);
  ::risk::api::GetEnabledConfigReq enabled;
  enabled.add_account_ids("A1");
  EXPECT_EQ(server_->GetEnabledConfig("u2", enabled)->data_size(), 0);
  ::risk::api::GetRiskLogsReq logs;
  logs.set_account_id("A1");
  EXPECT_EQ(server_->GetRiskLogs("u2", logs)->data_size(), 0);
  // B1 keeps its rules.
  EXPECT_FALSE(Place("B1"));
}

TEST_F(RiskServerTest, RefusalIsPublishedThenStored) {
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {1})).ok());
  // The throttle is stored and loaded, but the account's flag is still off, so two orders pass
  // where one would be the limit.
  EXPECT_TRUE(Place("A1"));  // not enabled yet
  EXPECT_TRUE(Place("A1"));
  ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled("A1", true)).ok());
  // Admitted although two orders came just before: those placed while the account was disabled do
  // not use up the throttle.
  EXPECT_TRUE(Place("A1"));
  EXPECT_FALSE(Place("A1"));
  ASSERT_EQ(sink_.Count(EventKind::kRiskLog), 1u);  // published before the call returned
  // Publishing happens within PlaceOrder, storing does not. Without this wait the row count could
  // still be 0.
  ASSERT_TRUE(server_->writer().WaitWritten(std::chrono::seconds(30)));
  EXPECT_EQ(RiskLogRows(), 1);
  ::risk::api::GetRiskLogsReq req;
  req.set_account_id("A1");
  req.mutable_filter()->set_limit(1);
  auto logs = server_->GetRiskLogs("u1", req);
  ASSERT_TRUE(logs.ok());
  ASSERT_EQ(logs->data_size(), 1);
  EXPECT_EQ(logs->data(0).msg(), "下单流量控制: < 1笔/1s, 需等待: 1s");
  // The filter applies: a range that holds none, and a date that cannot be read.
  ::risk::api::GetRiskLogsReq before = req;
  // A readable date that excludes the log gives an empty list and no error, unlike the unreadable
  // one below.
  before.mutable_filter()->set_todate("2000-01-01");
  EXPECT_EQ(server_->GetRiskLogs("u1", before)->data_size(), 0);
  before.mutable_filter()->set_todate("soon");
  EXPECT_EQ(server_->GetRiskLogs("u1", before).status().message(), "invalid filter.todate: \"soon\"");
  ::risk::api::GetIntradayRiskLogsReq intraday;
  intraday.set_account_id("A1");
  EXPECT_EQ(server_->GetIntradayRiskLogs("u1", intraday)->data_size(), 1);
  EXPECT_EQ(server_->GetConfigLogs("u1", {})->data_size(), 0);
  ::risk::api::DelRiskLogsReq del;
  del.set_account_id("A1");
  ASSERT_TRUE(server_->DelRiskLogs("u1", del).ok());
  EXPECT_EQ(server_->GetRiskLogs("u1", req)->data_size(), 0);
}

TEST_F(RiskServerTest, ThrottleValidation) {
  ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled("A1", true)).ok());
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {2})).ok());
  ::risk::api::ThrottleRuleConfig no_duration = Throttle("A1", {3});
  // A duration that was never set must be refused just like a negative one.
  no_duration.mutable_rules(0)->clear_duration();
  ::risk::api::ThrottleRuleConfig negative = Throttle("A1", {3});
  *negative.mutable_rules(0)->mutable_duration() = TimeUtil::SecondsToDuration(-1);
  struct Case {
    const char* label;
    ::risk::api::ThrottleRuleConfig config;
    std::string error;
  } cases[] = {
      {"a zero count", Throttle("A1", {5, 0}), "count must > 0"},
      {"a negative count", Throttle("A1", {-1}), "count must > 0"},
      {"2^31-1", Throttle("A1", {std::numeric_limits<int32_t>::max()}), "count must <= 100000"},
      {"no duration", no_duration, "duration must > 0"},
      {"negative duration", negative, "duration must > 0"},
      {"a key that names no request", Keyed("A1", "place_orders"),
       R"(key must be "place_order" or "cancel_order": "place_orders")"},
  };
  // The cases run against an account that already has a valid throttle of 2, so a partly applied
  // request would show in the checks after the loop. In the zero count case the first rule, 5, is
  // valid and must not get through either.
  for (const Case& c : cases) {
    auto r = server_->SetThrottleRuleConfig("u1", c.config);
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.status().message(), c.error) << c.label;
  }
  // Neither the stored row nor the limiters in force changed: 2 per second.
  ::risk::api::GetThrottleRuleConfigReq get;
  get.set_account_id("A1");
  EXPECT_EQ(server_->GetThrottleRuleConfig("u1", get)->rules(0).count(), 2);
  EXPECT_TRUE(Place("A1"));
  EXPECT_TRUE(Place("A1"));
  EXPECT_FALSE(Place("A1"));
  // A restart loads the same rules.
  StartServer();
  // The rules are restored but not the counts: two more orders pass although two were admitted
  // just before the restart.
  EXPECT_TRUE(Place("A1"));
  EXPECT_TRUE(Place("A1"));
  EXPECT_FALSE(Place("A1"));

  ::risk::api::IndicatorRuleConfig nan;
  nan.set_account_id("A1");
  auto* nan_rule = nan.add_rules();
  nan_rule->set_indicator(::risk::api::IndicatorName_NAV);
  nan_rule->set_operator_("<");
  // A comparison with NaN is false for "<", "=" and ">" alike, so such a rule could never act.
  nan_rule->set_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(server_->SetIndicatorRuleConfig("u1", nan).status().message(), "value must be a finite number");

  // An empty list is stored and leaves the account without limiters.
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {})).ok());
  // The account is still enabled, so these five orders pass because the rules are gone and not
  // because checking is off.
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(Place("A1"));
}

// Rules that could never act, or would act otherwise than they read: each write is refused with its text,
// nothing of it is stored, and the rules set before stay in force. A1 holds a throttle, C1 a position limit,
// D1 an indicator rule that stops its trading.
TEST_F(RiskServerTest, RefusedRulesChangeNeitherTheStoreNorTheRulesInForce) {
  // Each kind of rule gets an account of its own, so that a refusal by one kind cannot hide the
  // loss of another.
  accounts_.Add("C1", "u1");
  accounts_.Add("D1", "u1");
  for (const char* id : {"A1", "C1", "D1"}) ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled(id, true)).ok());
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {2})).ok());
  ASSERT_TRUE(server_->SetPositionRuleConfig("u1", Limit("C1", 1, 10)).ok());
  // With 6 held and a limit of 10, a volume of 4 just fits (6 + 4 = 10) and a volume of 5 does not
  // (6 + 5 = 11).
  accounts_.SetPosition("C1", "SHFE.rb2001", 1, 6);
  ASSERT_TRUE(server_->SetIndicatorRuleConfig("u1", NavBelow("D1", 1e12)).ok());
  // Indicator rules take effect in a checking pass, not when they are set. The test runs one by
  // hand, as it does not advance the scheduler.
  server_->manager().CheckIndicatorRiskRules();  // D1's net value 0 is below: no trading

  // Joins the three stored configurations into one string, so a single comparison after each case
  // shows a change in any of them, including an account the case did not address.
  const auto stored = [&] {
    ::risk::api::GetThrottleRuleConfigReq t;
    t.set_account_id("A1");
    ::risk::api::GetPositionRuleConfigReq p;
    p.set_account_id("C1");
    ::risk::api::GetIndicatorRuleConfigReq i;
    i.set_account_id("D1");
    return server_->GetThrottleRuleConfig("u1", t)->ShortDebugString() + " | " +
           server_->GetPositionRuleConfig("u1", p)->ShortDebugString() + " | " +
           server_->GetIndicatorRuleConfig("u1", i)->ShortDebugString();
  };
  const std::string before = stored();
  struct Case {
    const char* label;
    // The calls take different request types, so each case wraps its own call and the loop runs
    // them alike.
    std::function<Result<google::protobuf::Empty>()> set;
    std::string error;
  } cases[] = {
      {"a plural throttle key", [&] { return server_->SetThrottleRuleConfig("u1", Keyed("A1", "place_orders")); },
       R"(key must be "place_order" or "cancel_order": "place_orders")"},
      {"an empty throttle key", [&] { return server_->SetThrottleRuleConfig("u1", Keyed("A1", "")); },
       R"(key must be "place_order" or "cancel_order": "")"},
      {"position side 9", [&] { return server_->SetPositionRuleConfig("u1", Limit("C1", 9, 100)); },
       "side must be 1 or 2: 9"},
      {"a negative limit", [&] { return server_->SetPositionRuleConfig("u1", Limit("C1", 1, -5)); },
       "value must >= 0: -5"},
      {"operator !=", [&] { return server_->SetIndicatorRuleConfig("u1", NavBelow("D1", 1, "!=")); },
       R"(operator must be one of "<", "=", ">", "<=", ">=": "!=")"},
      {"the ratio of profit",
       [&] {
         return server_->SetIndicatorRuleConfig("u1", NavBelow("D1", 1, "<", ::risk::api::IndicatorName_PNLRatio));
       },
       "indicator must be 1, 2, 3, 5, 6, 7 or 8: 4 (IndicatorName_PNLRatio)"},
      // Refused before the owner is looked at: the text tells u2 nothing of the account.
      {"another user's account", [&] { return server_->SetPositionRuleConfig("u2", Limit("C1", 9, 100)); },
       "side must be 1 or 2: 9"},
  };
  for (const Case& c : cases) {
    Result<google::protobuf::Empty> r = c.set();
    ASSERT_FALSE(r.ok()) << c.label;
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument) << c.label;
    EXPECT_EQ(r.status().message(), c.error) << c.label;
    EXPECT_EQ(stored(), before) << c.label;
  }
  // The throttle still counts (the limiters were not made anew), the limit of 10 still judges, and D1 still
  // may not trade (new indicator rules would refuse nothing until the next pass).
  EXPECT_TRUE(Place("A1"));
  EXPECT_TRUE(Place("A1"));
  EXPECT_FALSE(Place("A1"));
  EXPECT_FALSE(Place("C1", 5));
  // The order of 5 refused above leaves no trace in the position: 6 + 4 = 10 is still within the
  // limit.
  EXPECT_TRUE(Place("C1", 4));
  EXPECT_FALSE(Place("D1"));
}

// A rule stored before it would have been refused (or written by another program) is loaded as it is, so the
// server starts; each such rule is logged once, with its account and its text.
TEST_F(RiskServerTest, StoredRulesThatAWriteWouldRefuseAreLoadedAndLoggedOnce) {
  // Written straight to the store, past the server's validation, since the server's own methods
  // would refuse the rules below.
  ASSERT_TRUE(store_->SetEnabledConfig(Enabled("A1", true)).ok());
  ::risk::api::ThrottleRuleConfig throttles = Keyed("A1", "place_orders");
  // The first rule stays valid and now allows one order a second. The second keeps its unusable
  // key and its count of 3, so a single stored row mixes both kinds.
  throttles.mutable_rules(0)->set_count(1);
  ASSERT_TRUE(store_->SetThrottleRuleConfig(throttles).ok());
  ::risk::api::PositionRuleConfig limits = Limit("A1", 9, 10);
  *limits.add_rules() = Limit("A1", 1, -5).rules(0);
  ASSERT_TRUE(store_->SetPositionRuleConfig(limits).ok());
  ASSERT_TRUE(store_->SetIndicatorRuleConfig(NavBelow("B1", 1, "!=")).ok());
  // A valid list, which must add no warning. It names the exchange of the test orders, so they get
  // past it to the throttle and the position limit.
  ASSERT_TRUE(store_->SetInstrumentRuleConfig([] {
                ::risk::api::InstrumentRuleConfig c;
                c.set_account_id("A1");
                c.mutable_rules()->add_exchanges("SHFE");
                return c;
              }())
                  .ok());

  testing::LogCapture capture("risk");
  // Restarts with the capturing logger, so that Init reads the rows above and its warnings are
  // recorded.
  StartServer(capture.logger());
  struct Warning {
    std::string kind, account, rule, error;
  };
  std::vector<Warning> warnings;
  for (const auto& record : capture.Records()) {
    // Records of other levels are skipped. A field missing from a record reads as an empty string
    // and so shows up as a mismatch below.
    if (record.value("level", "") != "warn") continue;
    EXPECT_EQ(record.value("msg", ""), "stored risk rule would be refused; loaded as stored") << record.dump();
    warnings.push_back(
        {record.value("kind", ""), record.value("account_id", ""), record.value("rule", ""), record.value("error", "")});
  }
  // The order follows Init: throttles, then indicators, then position limits, which is why B1's
  // rule stands between those of A1. Rules of one kind keep their stored order. The action 4 and
  // state 3 are the RejectOrder and NoTrade values set in NavBelow.
  const std::vector<Warning> expected = {
      {"throttle", "A1", R"(key: "place_orders" duration { seconds: 1 } count: 3)",
       R"(key must be "place_order" or "cancel_order": "place_orders")"},
      {"indicator", "B1", R"(indicator: IndicatorName_NAV operator: "!=" value: 1 action: 4 state: 3)",
       R"(operator must be one of "<", "=", ">", "<=", ">=": "!=")"},
      {"position", "A1", R"(symbol: "SHFE.rb2001" side: 9 value: 10)", "side must be 1 or 2: 9"},
      {"position", "A1", R"(symbol: "SHFE.rb2001" side: 1 value: -5)", "value must >= 0: -5"},
  };
  // Stops the test on a differing count, as the loop below would otherwise index past the shorter
  // list.
  ASSERT_EQ(warnings.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(warnings[i].kind, expected[i].kind) << i;
    EXPECT_EQ(warnings[i].account, expected[i].account) << i;
    EXPECT_EQ(warnings[i].rule, expected[i].rule) << i;
    EXPECT_EQ(warnings[i].error, expected[i].error) << i;
  }
  // In force as stored: the valid throttle of one a second admits the first order, which the limit of -5
  // refuses; the second meets the throttle.
  core::api::Order first = Order("A1");
  EXPECT_FALSE(server_->PlaceOrder(first));
  // Nothing is held, so the order of 1 makes 0 + 1 = 1, which is above -5. The limit of side 9
  // does not match this order.
  EXPECT_EQ(first.ord_rej_reason_detail(), "风控；超出持仓限制，委托被拒绝: 持仓(SHFE.rb2001.买)=1, 应<=-5");
  core::api::Order second = Order("A1");
  // The first order was refused by the limit, yet it used up the throttle's one place. An order
  // counts there even if a later check rejects it.
  EXPECT_FALSE(server_->PlaceOrder(second));
  EXPECT_EQ(second.ord_rej_reason_detail(), "下单流量控制: < 1笔/1s, 需等待: 1s");
  // A write of the same rules is refused; the stored ones stay.
  EXPECT_FALSE(server_->SetPositionRuleConfig("u1", limits).ok());
  ::risk::api::GetPositionRuleConfigReq get;
  get.set_account_id("A1");
  // Two rules, the refused write having neither removed nor replaced them.
  EXPECT_EQ(server_->GetPositionRuleConfig("u1", get)->rules_size(), 2);
}

TEST_F(RiskServerTest, OnlyTheOwnerReadsAndChangesRules) {
  ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled("A1", true)).ok());
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {1})).ok());
  // u2 gets the answers of an unknown account.
  ::risk::api::GetThrottleRuleConfigReq get;
  get.set_account_id("A1");
  auto theirs = server_->GetThrottleRuleConfig("u2", get);
  ASSERT_TRUE(theirs.ok());
  // No bytes at all means that every field is at its default. Even the account id asked for is not
  // echoed.
  EXPECT_EQ(theirs->SerializeAsString(), "");
  ::risk::api::GetEnabledConfigReq enabled;
  enabled.add_account_ids("A1");
  enabled.add_account_ids("B1");
  // Empty for two reasons: A1 belongs to another user, and u2's own B1 has no stored flag. For u1
  // the same request gives A1 alone.
  EXPECT_EQ(server_->GetEnabledConfig("u2", enabled)->data_size(), 0);
  EXPECT_EQ(server_->GetEnabledConfig("u1", enabled)->data_size(), 1);
  EXPECT_EQ(server_->SetEnabledConfig("u2", Enabled("A1", false)).status().message(), "账户ID不正确");
  EXPECT_EQ(server_->SetThrottleRuleConfig("u2", Throttle("A1", {100})).status().message(), "账户ID不正确");
  // An id that does not exist gets the same text as another user's account, so the answers do not
  // reveal which ids exist.
  EXPECT_EQ(server_->SetEnabledConfig("u1", Enabled("nobody", true)).status().message(), "账户ID不正确");
  ::risk::api::DelRiskLogsReq del;
  del.set_account_id("A1");
  EXPECT_FALSE(server_->DelRiskLogs("u2", del).ok());
  // u1's rules are still stored and in force.
  EXPECT_EQ(server_->GetThrottleRuleConfig("u1", get)->rules(0).count(), 1);
  EXPECT_TRUE(Place("A1"));
  EXPECT_FALSE(Place("A1"));
}

TEST_F(RiskServerTest, FailedStoreWriteLeavesOldRulesStoredAndInForce) {
  ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled("A1", true)).ok());
  accounts_.SetPosition("A1", "SHFE.rb2001", 1, 5);
  ::risk::api::PositionRuleConfig limit;
  limit.set_account_id("A1");
  auto* r = limit.add_rules();
  r->set_symbol("SHFE.rb2001");
  r->set_side(1);
  r->set_value(10);
  ASSERT_TRUE(server_->SetPositionRuleConfig("u1", limit).ok());
  failing_->Fail("INSERT");
  // The pointer still refers to the rule inside the request, as no rule was added since. The
  // second write therefore differs from the first in the value alone.
  r->set_value(100);
  auto failed = server_->SetPositionRuleConfig("u1", limit);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "injected failure");
  failing_->Fail("");
  ::risk::api::GetPositionRuleConfigReq get;
  get.set_account_id("A1");
  EXPECT_EQ(server_->GetPositionRuleConfig("u1", get)->rules(0).value(), 10);
  // 5 held and 5 ordered make exactly 10, which the limit still admits. The next order would make
  // 11: refused under 10, but admitted had the failed write's 100 come into force.
  EXPECT_TRUE(Place("A1", 5));
  EXPECT_FALSE(Place("A1", 6));  // the old limit of 10 judges the order
}

TEST_F(RiskServerTest, RestartRestoresRulesAndTheEnabledFlag) {
  ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled("A1", true)).ok());
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {1})).ok());
  ::risk::api::InstrumentRuleConfig list;
  list.set_account_id("B1");
  list.mutable_rules()->add_exchanges("SHSE");
  ASSERT_TRUE(server_->SetInstrumentRuleConfig("u2", list).ok());  // B1 stays disabled
  StartServer();
  EXPECT_TRUE(Place("A1"));
  EXPECT_FALSE(Place("A1"));
  EXPECT_TRUE(Place("B1"));  // loaded, not applied
  // Turning the flag on is enough: the list loaded at the restart applies at once. It names SHSE,
  // so the SHFE order is now refused.
  ASSERT_TRUE(server_->SetEnabledConfig("u2", Enabled("B1", true)).ok());
  EXPECT_FALSE(Place("B1"));
}

TEST_F(RiskServerTest, ShutdownStoresQueuedLogs) {
  ASSERT_TRUE(server_->SetEnabledConfig("u1", Enabled("A1", true)).ok());
  ASSERT_TRUE(server_->SetThrottleRuleConfig("u1", Throttle("A1", {1})).ok());
  // The first order is admitted and the other 299 are refused, with one log each. The exact count
  // needs all of them to fall within one window of a second.
  for (int i = 0; i < 300; ++i) Place("A1");
  // No wait comes before this, so logs still queued must be written by Shutdown itself.
  server_->Shutdown();
  EXPECT_EQ(RiskLogRows(), 299);
  EXPECT_EQ(server_->writer().Dropped(), 0u);
}

// Sets up the tables alone. Each test builds its own store and writer, with the failure it needs
// in between.
class RiskLogWriterTest : public testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    ASSERT_TRUE(SyncTables(RiskTables()).ok());
  }
};

TEST_F(RiskLogWriterTest, FailedWritesAreRetriedAndTheQueueIsBounded) {
  FailingExecutor failing(engine());
  failing.Fail("INSERT");
  DBModel store(failing);
  // Declared after the store and the failing executor, so it is destroyed first and never writes
  // through objects already gone.
  RiskLogWriter writer(store, RiskLogWriterSettings{.batch = 10, .interval = std::chrono::milliseconds(5),
                                                    .max_queued = 50});
  ::risk::api::RiskLog log;
  log.set_account_id("A");
  for (int i = 0; i < 60; ++i) writer.Add(log);
  // While no insert succeeds, 60 logs meet a queue of 50, so at least 10 find no room.
  EXPECT_GE(writer.Dropped(), 10u);
  failing.Fail("");
  ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(30)));
  // Each log ends up either written or dropped. The row count below then shows that what is
  // reported as written is really in the table, and no more than once.
  EXPECT_EQ(writer.Written() + writer.Dropped(), 60u);
  EXPECT_EQ(store.GetRiskLogs("A")->size(), writer.Written());
}

// Fails the second transaction it runs, once.
class SecondTransactionFails : public db::Executor {
 public:
  explicit SecondTransactionFails(db::Executor& inner) : inner_(inner) {}
  db::Dialect dialect() const override { return inner_.dialect(); }
  Result<int64_t> Exec(std::string_view sql, const db::Params& args) override { return inner_.Exec(sql, args); }
  Result<db::Rows> Query(std::string_view sql, const db::Params& args) override { return inner_.Query(sql, args); }
  Status InTransaction(const std::function<Status(db::Executor&)>& body) override {
    // Returns before the body runs, so nothing of that chunk is stored. The test for exactly 2
    // lets the retry, a later transaction, go through.
    if (++transactions_ == 2) return Status::IoError("injected failure");
    return inner_.InTransaction(body);
  }

 private:
  db::Executor& inner_;
  // Atomic because the writer may run its transactions on another thread than the test's.
  std::atomic<int> transactions_{0};
};

TEST_F(RiskLogWriterTest, AFailedChunkIsWrittenLaterOnceAndNothingIsLost) {
  SecondTransactionFails failing(engine());
  DBModel store(failing);
  RiskLogWriter writer(store, RiskLogWriterSettings{.batch = 10, .interval = std::chrono::milliseconds(5)});
  // Far more than one batch of 10, so the writer needs several transactions and is sure to meet
  // the failing second one.
  constexpr int kLogs = 95;
  for (int i = 0; i < kLogs; ++i) {
    ::risk::api::RiskLog log;
    log.set_account_id("A");
    log.set_msg(std::to_string(i));
    // Each log is one second later than the one before, which gives the oldest-first read a
    // definite order.
    log.mutable_created_at()->set_seconds(1772409600 + i);
    writer.Add(log);
  }
  ASSERT_TRUE(writer.WaitWritten(std::chrono::seconds(30)));
  EXPECT_EQ(writer.Written(), static_cast<uint64_t>(kLogs));
  EXPECT_EQ(writer.Dropped(), 0u);
  auto stored = store.GetRiskLogs("A");
  ASSERT_TRUE(stored.ok());
  ASSERT_EQ(stored->size(), static_cast<size_t>(kLogs));  // none lost, none twice
  // The number in each message must equal its position, so logs from the chunk that failed and was
  // written again also read back in their place.
  for (int i = 0; i < kLogs; ++i) EXPECT_EQ(stored->at(static_cast<size_t>(i)).msg(), std::to_string(i));
}

}  // namespace
}  // namespace yv::risk
