/*
 * Runs the risk store against the database of the shared fixture and checks what is stored as well
 * as what is read back. The store writes through a FailingExecutor, so a test can make chosen
 * statements fail and then see that the old rows survived. Helper queries go straight to the
 * engine and are not affected by that. The tests cover replacing, concurrent writes, the stored
 * JSON of the rule kinds, and the log reads with their time bounds, limits and pages.
 */
#include "platform/risk/model/risk_store.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <thread>

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "platform/core/testing/database_fixture.h"
#include "platform/risk/model/failing_executor.h"

namespace yv::risk {
namespace {

using google::protobuf::util::TimeUtil;

// Each test gets the seven tables and a store whose executor wraps the engine. SQL kinds such as
// INSERT can be made to fail through failing_ while the test keeps its own direct access.
class RiskStoreTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // The base set-up may skip the test, and a skip does not leave this function by itself, so the
    // engine must not be used after it.
    if (IsSkipped()) return;
    Status synced = SyncTables(RiskTables());
    ASSERT_TRUE(synced.ok()) << synced.message();
    failing_ = std::make_unique<FailingExecutor>(engine());
    store_ = std::make_unique<DBModel>(*failing_);
  }

  // Counts on the engine itself, past the store. A failed query gives -1, which no real count can
  // equal.
  int64_t Rows(const std::string& table, std::string_view account) {
    db::Engine& e = engine();
    auto r = e.Query("SELECT count(*) FROM " + e.Quote(table) + " WHERE " + e.Quote("account_id") + "=?", {account});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->front().Int(0) : -1;
  }
  // Returns the text as stored, without the JSON reader, so the tests can pin the stored form and
  // not just the round trip.
  std::string RawRules(const std::string& table, std::string_view account) {
    db::Engine& e = engine();
    auto r = e.Query("SELECT " + e.Quote("rules") + " FROM " + e.Quote(table) + " WHERE " + e.Quote("account_id") + "=?",
                     {account});
    EXPECT_TRUE(r.ok() && !r->empty());
    return r.ok() && !r->empty() ? r->front().String(0) : "";
  }

  // Declared before store_, which keeps a reference to it. Members are destroyed in reverse order,
  // so the store goes first.
  std::unique_ptr<FailingExecutor> failing_;
  std::unique_ptr<DBModel> store_;
};

::risk::api::ThrottleRuleConfig Throttles(const std::string& account, int32_t count) {
  ::risk::api::ThrottleRuleConfig c;
  // One rule whose count is the only part that varies, so a test can tell from the count which
  // write is in the table.
  c.set_account_id(account);
  auto* r = c.add_rules();
  r->set_key("place_order");
  r->set_count(count);
  *r->mutable_duration() = TimeUtil::SecondsToDuration(1);
  return c;
}

// Account B is written last, which shows that a replace removes only the rows of its own account.
TEST_P(RiskStoreTest, ReplaceKeepsOneRowWithTheLastList) {
  ASSERT_TRUE(store_->SetThrottleRuleConfig(Throttles("A", 2)).ok());
  ASSERT_TRUE(store_->SetThrottleRuleConfig(Throttles("A", 5)).ok());
  ASSERT_TRUE(store_->SetThrottleRuleConfig(Throttles("B", 7)).ok());
  EXPECT_EQ(Rows("risk_throttle_rule_config", "A"), 1);
  // The duration of one second is stored as a plain number of nanoseconds, and the count is that
  // of the second write.
  EXPECT_EQ(RawRules("risk_throttle_rule_config", "A"),
            R"([{"key":"place_order","duration":1000000000,"count":5}])");
  auto a = store_->GetThrottleRuleConfig("A");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->account_id(), "A");
  ASSERT_EQ(a->rules_size(), 1);
  EXPECT_EQ(a->rules(0).count(), 5);
  EXPECT_EQ(a->rules(0).duration().seconds(), 1);
  auto all = store_->GetAllThrottleRuleConfig();
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  // An account without a row: an empty record and no error.
  auto none = store_->GetThrottleRuleConfig("nobody");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->account_id(), "");
  EXPECT_EQ(none->rules_size(), 0);
}

// Four threads make ten replaces each of the same account. Only the row count is checked, because
// which write comes last is not determined.
TEST_P(RiskStoreTest, ConcurrentReplacesLeaveOneRow) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      // The counts differ between all forty writes, from 1 for the first thread's first write to
      // 310 for the last thread's last.
      for (int i = 0; i < 10; ++i) EXPECT_TRUE(store_->SetThrottleRuleConfig(Throttles("A", t * 100 + i + 1)).ok());
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(Rows("risk_throttle_rule_config", "A"), 1);
}

TEST_P(RiskStoreTest, FailedReplaceLeavesTheOldRow) {
  ASSERT_TRUE(store_->SetThrottleRuleConfig(Throttles("A", 2)).ok());
  // The delete has already run when the insert fails, so the old row can only survive if the
  // transaction undoes the delete.
  failing_->Fail("INSERT");
  Status s = store_->SetThrottleRuleConfig(Throttles("A", 9));
  EXPECT_EQ(s.message(), "injected failure");
  // Here the first statement of the replace fails, so the insert is not reached.
  failing_->Fail("DELETE");
  EXPECT_FALSE(store_->SetThrottleRuleConfig(Throttles("A", 9)).ok());
  failing_->Fail("");
  EXPECT_EQ(Rows("risk_throttle_rule_config", "A"), 1);
  // Still the count of the first write. Neither of the two attempts with 9 left a trace.
  EXPECT_EQ(store_->GetThrottleRuleConfig("A")->rules(0).count(), 2);
  // Rules that cannot be written as JSON change nothing either.
  ::risk::api::IndicatorRuleConfig ind;
  ind.set_account_id("A");
  ind.add_rules()->set_value(1);
  ASSERT_TRUE(store_->SetIndicatorRuleConfig(ind).ok());
  // JSON has no form for NaN, so the conversion fails before Replace is called and the row with
  // value 1 stays.
  ind.mutable_rules(0)->set_value(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(store_->SetIndicatorRuleConfig(ind).ok());
  EXPECT_EQ(store_->GetIndicatorRuleConfig("A")->rules(0).value(), 1);
  // An account id longer than its column is refused.
  EXPECT_FALSE(store_->SetEnabledConfig([] {
    ::risk::api::EnabledConfig c;
    // The length check in Replace refuses these 300 characters before any statement runs.
    c.set_account_id(std::string(300, 'x'));
    return c;
  }()).ok());
}

TEST_P(RiskStoreTest, RuleKindsRoundTrip) {
  ::risk::api::PositionRuleConfig empty;
  empty.set_account_id("A");
  ASSERT_TRUE(store_->SetPositionRuleConfig(empty).ok());
  // An empty rule list is stored as the JSON null, yet the row exists. The read therefore gives
  // the account id with no rules, unlike an account without a row, whose id comes back empty.
  EXPECT_EQ(RawRules("risk_position_rule_config", "A"), "null");
  auto p = store_->GetPositionRuleConfig("A");
  ASSERT_TRUE(p.ok());
  EXPECT_EQ(p->account_id(), "A");
  EXPECT_EQ(p->rules_size(), 0);

  ::risk::api::IndicatorRuleConfig ind;
  ind.set_account_id("A");
  auto* r = ind.add_rules();
  r->set_indicator(::risk::api::IndicatorName_NAV);
  r->set_operator_("<");
  r->set_value(1e6);
  r->set_action(3);
  r->set_state(3);
  ASSERT_TRUE(store_->SetIndicatorRuleConfig(ind).ok());
  EXPECT_EQ(RawRules("risk_indicator_rule_config", "A"),
            R"([{"indicator":3,"operator":"\u003c","value":1000000.0,"action":3,"state":3}])");
  // Comparing the serialised messages covers all fields at once, including any that the read might
  // have set in addition.
  EXPECT_EQ(store_->GetIndicatorRuleConfig("A")->SerializeAsString(), ind.SerializeAsString());

  // The instrument table keeps the whole configuration, its account id included.
  ::risk::api::InstrumentRuleConfig inst;
  inst.set_account_id("A");
  ASSERT_TRUE(store_->SetInstrumentRuleConfig(inst).ok());
  // Rules that were not set must come back as not set, rather than as an empty message.
  EXPECT_FALSE(store_->GetInstrumentRuleConfig("A")->has_rules());
  inst.mutable_rules()->add_exchanges("SHSE");
  ASSERT_TRUE(store_->SetInstrumentRuleConfig(inst).ok());
  EXPECT_EQ(RawRules("risk_instrument_rule_config", "A"), R"({"account_id":"A","rules":{"exchanges":["SHSE"]}})");
  EXPECT_EQ(store_->GetInstrumentRuleConfig("A")->SerializeAsString(), inst.SerializeAsString());
  // Two writes were made for the account, so a single result also shows that the second replaced
  // the first.
  EXPECT_EQ(store_->GetAllInstrumentRuleConfig()->size(), 1u);

  ::risk::api::NoticeConfig notice;
  EXPECT_EQ(store_->GetNoticeConfig("A")->SerializeAsString(), "");
  notice.set_account_id("A");
  // Only the second and the last switch are on, so a mix-up of neighbouring columns would show in
  // the comparison below.
  notice.set_wechat(true);
  notice.set_alert(true);
  ASSERT_TRUE(store_->SetNoticeConfig(notice).ok());
  EXPECT_EQ(store_->GetNoticeConfig("A")->SerializeAsString(), notice.SerializeAsString());
}

TEST_P(RiskStoreTest, EnabledConfigs) {
  for (auto [id, on] : {std::pair{"A", true}, {"B", false}, {"C", true}}) {
    ::risk::api::EnabledConfig c;
    c.set_account_id(id);
    c.set_enabled(on);
    ASSERT_TRUE(store_->SetEnabledConfig(c).ok());
  }
  EXPECT_TRUE(store_->GetEnabledConfig({})->empty());
  // X has no row and is left out without an error, so three ids give two records. Their order is
  // not checked.
  auto some = store_->GetEnabledConfig({"B", "X", "A"});
  ASSERT_TRUE(some.ok());
  ASSERT_EQ(some->size(), 2u);
  EXPECT_EQ(store_->GetAllEnabledConfig()->size(), 3u);
}

TEST_P(RiskStoreTest, RiskLogs) {
  // Taken once, so the ages of the logs and the intraday read further down are measured from the
  // same moment.
  const auto now = std::chrono::system_clock::now();
  auto make = [&](const std::string& account, std::chrono::seconds ago, int32_t state) {
    ::risk::api::RiskLog log;
    log.set_account_id(account);
    log.set_state(state);
    log.set_action(4);
    log.set_rule(std::string(600, 'r'));  // longer than a varchar
    log.set_msg("下单流量控制: < 2笔/1s, 需等待: 300ms");
    *log.mutable_created_at() =
        TimeUtil::NanosecondsToTimestamp(std::chrono::duration_cast<std::chrono::nanoseconds>((now - ago).time_since_epoch()).count() + 750000000);
    return log;
  };
  // The ages of 23 and 25 hours lie on either side of the intraday bound, which is normally 24
  // hours back. The log of B must not show up in the reads of A.
  std::vector<::risk::api::RiskLog> logs = {make("A", std::chrono::hours(23), 1), make("A", std::chrono::hours(25), 2),
                                            make("B", std::chrono::hours(1), 3)};
  // Enough rows for several statements in one transaction.
  for (int i = 0; i < 2500; ++i) logs.push_back(make("C", std::chrono::seconds(i), 1));
  ASSERT_TRUE(store_->AddRiskLogs(logs).ok());
  auto a = store_->GetRiskLogs("A");
  ASSERT_TRUE(a.ok());
  ASSERT_EQ(a->size(), 2u);
  // Sorted by state so that the checks below can address the logs by index. The log with state 1
  // is logs[0].
  std::sort(a->begin(), a->end(), [](const auto& x, const auto& y) { return x.state() < y.state(); });
  EXPECT_EQ(a->at(0).rule(), std::string(600, 'r'));
  EXPECT_EQ(a->at(0).msg(), "下单流量控制: < 2笔/1s, 需等待: 300ms");
  // The time is kept to the whole second.
  EXPECT_EQ(a->at(0).created_at().nanos(), 0);
  EXPECT_EQ(a->at(0).created_at().seconds(), logs[0].created_at().seconds());
  auto intraday = store_->GetIntradayRiskLogs("A", now);
  ASSERT_TRUE(intraday.ok());
  ASSERT_EQ(intraday->size(), 1u);
  EXPECT_EQ(intraday->at(0).state(), 1);
  EXPECT_EQ(store_->GetRiskLogs("C")->size(), 2500u);
  // All or nothing.
  failing_->Fail("INSERT");
  // The same batch again: had any part of it been kept, C would now have more than 2500 logs.
  EXPECT_FALSE(store_->AddRiskLogs(logs).ok());
  failing_->Fail("");
  EXPECT_EQ(store_->GetRiskLogs("C")->size(), 2500u);
  ASSERT_TRUE(store_->DelRiskLogs("C").ok());
  EXPECT_TRUE(store_->GetRiskLogs("C")->empty());
  // Deleting the logs of C leaves those of A alone.
  EXPECT_EQ(store_->GetRiskLogs("A")->size(), 2u);
}

// A list request's filter over ten logs of one account, one an hour from 2026-03-02 00:00:00 UTC: the hours
// answered, oldest first.
TEST_P(RiskStoreTest, RiskLogsWithinAFilter) {
  const int64_t day = 1772409600;  // 2026-03-02 00:00:00 UTC
  std::vector<::risk::api::RiskLog> logs;
  for (int hour : {3, 0, 9, 1, 2, 8, 4, 5, 7, 6}) {  // stored in no order
    ::risk::api::RiskLog log;
    log.set_account_id("F");
    log.set_action(4);
    // The state doubles as the hour, so an answer can be compared as a plain list of hours.
    log.set_state(hour);
    log.mutable_created_at()->set_seconds(day + hour * 3600);
    logs.push_back(log);
  }
  ::risk::api::RiskLog other = logs.front();
  // A copy of the hour 3 log under another account. A read of F that ignored the account would
  // list that hour twice.
  other.set_account_id("G");
  logs.push_back(other);
  ASSERT_TRUE(store_->AddRiskLogs(logs).ok());

  struct Case {
    const char* label;
    ::core::api::Filter filter;
    std::vector<int> hours;
  };
  auto f = [](int limit, int page, int pagesize, const char* from = "", const char* to = "") {
    ::core::api::Filter filter;
    filter.set_limit(limit);
    filter.set_page(page);
    filter.set_pagesize(pagesize);
    filter.set_fromdate(from);
    filter.set_todate(to);
    return filter;
  };
  // Some cases traced: 11:00 at +08:00 is 03:00 UTC, so hours 3 to 9 remain. Page 4 of size 3
  // skips 9 of the ten logs and leaves hour 0. With limit 5 the newest are hours 5 to 9, so page 2
  // has only 5 and 6 left.
  const std::vector<Case> cases = {
      {"no filter", f(0, 0, 0), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"limit keeps the newest", f(3, 0, 0), {7, 8, 9}},
      {"limit beyond the list", f(20, 0, 0), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"negative limit", f(-5, 0, 0), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"fromdate included", f(0, 0, 0, "2026-03-02 05:00:00"), {5, 6, 7, 8, 9}},
      {"todate included", f(0, 0, 0, "", "2026-03-02 02:00"), {0, 1, 2}},
      {"todate as a date covers its day", f(0, 0, 0, "", "2026-03-02"), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"todate the day before", f(0, 0, 0, "", "2026/03/01"), {}},
      {"a zone", f(0, 0, 0, "2026-03-02T11:00:00+08:00"), {3, 4, 5, 6, 7, 8, 9}},
      {"range and limit", f(2, 0, 0, "2026-03-02 03:00:00", "2026-03-02 06:00:00"), {5, 6}},
      {"first page", f(0, 1, 3), {7, 8, 9}},
      {"page 0 is the first", f(0, 0, 3), {7, 8, 9}},
      {"second page", f(0, 2, 3), {4, 5, 6}},
      {"last page", f(0, 4, 3), {0}},
      {"past the last page", f(0, 5, 3), {}},
      {"page cut by the limit", f(5, 2, 3), {5, 6}},
      {"page past the limit", f(5, 3, 3), {}},
  };
  for (const Case& c : cases) {
    Result<RiskLogRange> range = RiskLogRangeOf(c.filter);
    ASSERT_TRUE(range.ok()) << c.label << ": " << range.status().message();
    auto got = store_->GetRiskLogs("F", *range);
    ASSERT_TRUE(got.ok()) << c.label << ": " << got.status().message();
    std::vector<int> hours;
    for (const auto& log : *got) hours.push_back(log.state());
    EXPECT_EQ(hours, c.hours) << c.label;
  }

  // The intraday read applies the same range within its day.
  const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(day + 20 * 3600));
  // `now` is 20:00 UTC on the day of the logs, so all ten fall after the bound on the day before.
  // The limit of 2 then leaves hours 8 and 9.
  auto intraday = store_->GetIntradayRiskLogs("F", now, *RiskLogRangeOf(f(2, 0, 0)));
  ASSERT_TRUE(intraday.ok());
  ASSERT_EQ(intraday->size(), 2u);
  EXPECT_EQ(intraday->at(1).state(), 9);

  struct Bad {
    ::core::api::Filter filter;
    const char* error;
  };
  // The second date has the right form but does not exist in the calendar. In the third case the
  // end is moved to 23:59:59 of 2026-03-02 and still lies before the start.
  for (const Bad& b : std::vector<Bad>{{f(0, 0, 0, "yesterday"), "invalid filter.fromdate: \"yesterday\""},
                                      {f(0, 0, 0, "", "2026-02-30"), "invalid filter.todate: \"2026-02-30\""},
                                      {f(0, 0, 0, "2026-03-03", "2026-03-02"), "invalid filter: fromdate after todate"}}) {
    Result<RiskLogRange> range = RiskLogRangeOf(b.filter);
    ASSERT_FALSE(range.ok()) << b.error;
    EXPECT_EQ(range.status().code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(range.status().message(), b.error);
  }
}

// Tests written with TEST_P run only once their suite is instantiated, so without this line none
// of the above would run.
YV_INSTANTIATE_DATABASE_TEST(RiskStoreTest);

}  // namespace
}  // namespace yv::risk
