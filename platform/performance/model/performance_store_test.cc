/*
 * Drives DBModel through the engine of the database fixture and checks what comes back or what the
 * tables then hold. Before each test the tables are created and a store is opened on them; a test
 * then writes records built in memory and reads them through the store, or counts rows with its
 * own SQL. Times hang on one fixed instant passed as `now`, so the one-day window does not depend
 * on the wall clock.
 */
#include "platform/performance/model/performance_store.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/util/message_differencer.h>

#include "platform/core/testing/database_fixture.h"

namespace yv::performance {
namespace {

using ::performance::api::Indicator;
using ::performance::api::IndicatorDuration;
using std::chrono::seconds;

// A fixed instant (2026-03-02 10:30:00 UTC) for the window arithmetic.
const TimePoint kNow = TimePoint(seconds(1772447400));

int64_t Seconds(TimePoint t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count(); }

// The profit doubles as a label: tests tell points apart by `pnl` after a load. updated_at,
// duration and positions stay absent unless a test sets them.
IndicatorDuration Point(const std::string& account, TimePoint created, double pnl) {
  IndicatorDuration p;
  p.set_account_id(account);
  p.set_pnl(pnl);
  p.set_pnl_ratio(pnl / 1000);
  p.mutable_created_at()->set_seconds(Seconds(created));
  return p;
}

class PerformanceStoreTest : public yv::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or a fatal assertion only returns from the function it stands in, so the base SetUp
    // can come back without a usable engine; the tables and the store need one.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(SyncTables(PerformanceTables()).ok());
    store_ = std::make_unique<DBModel>(engine());
  }

  // Counts with SQL of its own, past the store's time window. A failed query gives -1, which no
  // expected count equals, so the test fails without reading a missing result.
  int64_t Count(const std::string& table) {
    auto r = engine().Query("SELECT count(*) FROM " + engine().Quote(table));
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->front().Int(0) : -1;
  }

  std::vector<std::pair<std::string, double>> Loaded() {
    auto points = store_->GetAllIntradayIndicators(kNow);
    EXPECT_TRUE(points.ok()) << points.status().message();
    std::vector<std::pair<std::string, double>> out;
    if (points.ok()) {
      for (const IndicatorDuration& p : *points) out.emplace_back(p.account_id(), p.pnl());
    }
    return out;
  }

  std::unique_ptr<DBModel> store_;
};

TEST_P(PerformanceStoreTest, IntradayPointsComeBackWithEveryField) {
  IndicatorDuration p = Point("A", kNow - seconds(60), 95);
  p.set_fpnl(1.5);
  p.set_frozen(2.5);
  p.set_cash(3.5);
  p.set_nav(4.5);
  p.set_cum_pnl(-5.5);
  p.set_cum_buy(6.5);
  p.set_cum_sell(7.5);
  p.set_cum_commission(0.25);
  // Seconds and nanos of a protobuf Duration carry the same sign. Together these are -90000000500
  // nanoseconds, so both the sign and the part below a second must survive the integer column.
  p.mutable_duration()->set_seconds(-90);
  p.mutable_duration()->set_nanos(-500);
  p.mutable_updated_at()->set_seconds(Seconds(kNow));
  for (int side : {1, 2}) {
    core::api::Position* position = p.add_positions();
    position->set_account_id("A");
    position->set_symbol("SHFE.rb2405");
    position->set_side(side);
    // 2^40 does not fit 32 bits, so a volume narrowed on its way through the JSON text would show
    // up in the comparison.
    position->set_volume(int64_t{1} << 40);
    position->set_vwap(3512.5);
  }
  ASSERT_TRUE(store_->SetIntradayIndicators({&p, 1}).ok());
  auto loaded = store_->GetAllIntradayIndicators(kNow);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  ASSERT_EQ(loaded->size(), 1u);
  std::string diff;
  google::protobuf::util::MessageDifferencer differ;
  differ.ReportDifferencesToString(&diff);
  EXPECT_TRUE(differ.Compare(p, loaded->front())) << diff;

  // Absent times and duration stay absent.
  IndicatorDuration bare;
  bare.set_account_id("B");
  bare.mutable_created_at()->set_seconds(Seconds(kNow));
  ASSERT_TRUE(store_->SetIntradayIndicators({&bare, 1}).ok());
  loaded = store_->GetAllIntradayIndicators(kNow);
  ASSERT_TRUE(loaded.ok());
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_FALSE((*loaded)[1].has_duration());
  EXPECT_FALSE((*loaded)[1].has_updated_at());
  EXPECT_EQ((*loaded)[1].positions_size(), 0);
}

TEST_P(PerformanceStoreTest, LoadsTheDayWindowGroupedByAccountInTimeOrder) {
  const TimePoint bound = OneDayBefore(kNow);
  const std::vector<IndicatorDuration> points = {
      Point("B", kNow - seconds(120), 2),  Point("A", kNow - seconds(60), 3),
      Point("B", bound + seconds(1), 1),   Point("A", bound, -1),  // exactly one day before: not loaded
      Point("A", bound - seconds(1), -2),                          // older still
      Point("A", kNow - seconds(3600), 2), Point("C", kNow, 7),
  };
  ASSERT_TRUE(store_->SetIntradayIndicators(points).ok());
  const std::vector<std::pair<std::string, double>> want = {{"A", 2}, {"A", 3}, {"B", 1}, {"B", 2}, {"C", 7}};
  EXPECT_EQ(Loaded(), want);

  // The purge removes only what is strictly older than the bound.
  ASSERT_TRUE(store_->DelOutdatedIntradayIndicators(kNow).ok());
  // Seven points went in and only the one a second before the bound goes. The point exactly on the
  // bound stays in the table although the load leaves it out, since both comparisons are strict.
  EXPECT_EQ(Count("indicator_intraday"), 6);
}

TEST_P(PerformanceStoreTest, BatchesBeyondOneStatementAreStoredWhole) {
  std::vector<IndicatorDuration> points;
  for (int i = 0; i < 1000; ++i) points.push_back(Point("A" + std::to_string(i % 7), kNow - seconds(i), i));
  ASSERT_TRUE(store_->SetIntradayIndicators(points).ok());
  EXPECT_EQ(Count("indicator_intraday"), 1000);
  EXPECT_TRUE(store_->SetIntradayIndicators({}).ok());
  EXPECT_EQ(Count("indicator_intraday"), 1000);
}

TEST_P(PerformanceStoreTest, RefusedPointsStoreNothingOfTheirBatch) {
  struct Case {
    const char* name;
    IndicatorDuration bad;
  };
  std::vector<Case> cases;
  cases.push_back({"a NaN profit", Point("A", kNow, std::numeric_limits<double>::quiet_NaN())});
  cases.push_back({"an infinite net value", Point("A", kNow, 1)});
  cases.back().bad.set_nav(std::numeric_limits<double>::infinity());
  cases.push_back({"a duration beyond 64-bit nanoseconds", Point("A", kNow, 1)});
  // 64-bit nanoseconds reach about 9.2 billion seconds; this is some 34 times as much.
  cases.back().bad.mutable_duration()->set_seconds(315576000000);
  cases.push_back({"an account id longer than its column", Point(std::string(300, 'a'), kNow, 1)});
  for (const Case& c : cases) {
    std::vector<IndicatorDuration> batch;
    // The bad point comes last, behind 150 good ones, so a store that wrote as it went would leave
    // rows behind. The count of 0 also means the next case starts on an empty table.
    for (int i = 0; i < 150; ++i) batch.push_back(Point("A", kNow - seconds(i), i));
    batch.push_back(c.bad);
    EXPECT_FALSE(store_->SetIntradayIndicators(batch).ok()) << c.name;
    EXPECT_EQ(Count("indicator_intraday"), 0) << c.name;
  }
}

TEST_P(PerformanceStoreTest, DatabaseErrorsAreAnswered) {
  ASSERT_TRUE(DropTable("indicator_intraday").ok());
  const IndicatorDuration p = Point("A", kNow, 1);
  EXPECT_FALSE(store_->SetIntradayIndicators({&p, 1}).ok());
  EXPECT_FALSE(store_->GetAllIntradayIndicators(kNow).ok());
  EXPECT_FALSE(store_->DelOutdatedIntradayIndicators(kNow).ok());
}

TEST_P(PerformanceStoreTest, DailyPoints) {
  auto none = store_->GetLastDailyIndicators("A");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  std::vector<IndicatorDuration> points;
  for (int day = 0; day < 3; ++day) {
    // Day 0 lies three days back with profit 0, day 2 one day back with profit 2. updated_at is
    // set as well because the last daily point is picked by it.
    IndicatorDuration p = Point("A", kNow - seconds(86400 * (3 - day)), day);
    *p.mutable_updated_at() = p.created_at();
    points.push_back(p);
  }
  points.push_back(Point("B", kNow, 9));
  ASSERT_TRUE(store_->SetDailyIndicators(points).ok());
  auto a = store_->GetDailyIndicators("A");
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(a->size(), 3u);
  auto last = store_->GetLastDailyIndicators("A");
  ASSERT_TRUE(last.ok());
  ASSERT_TRUE(last->has_value());
  EXPECT_EQ((*last)->pnl(), 2);

  ASSERT_TRUE(store_->DelDailyIndicators("A").ok());
  EXPECT_EQ(store_->GetDailyIndicators("A")->size(), 0u);
  EXPECT_EQ(store_->GetDailyIndicators("B")->size(), 1u);
}

TEST_P(PerformanceStoreTest, IndicatorsAreInsertedOnceThenUpdated) {
  Indicator i;
  i.set_account_id("A");
  i.set_pnl_ratio(0.5);
  i.set_open_count(-1);
  ASSERT_TRUE(store_->SetIndicators({&i, 1}).ok());
  // Some databases report no changed rows for an update with equal values; taking that count as
  // "no row yet" would insert a second one.
  ASSERT_TRUE(store_->SetIndicators({&i, 1}).ok());  // equal values: still one row
  i.set_pnl_ratio(0.25);
  Indicator other;
  other.set_account_id("B");
  const std::vector<Indicator> both = {i, other};
  // One batch updates the row of "A" and inserts "B"; two rows in all show that the three writes
  // of "A" share a single row.
  ASSERT_TRUE(store_->SetIndicators(both).ok());
  EXPECT_EQ(Count("indicator"), 2);

  const std::vector<std::string> ids = {"A"};
  auto got = store_->GetIndicators(ids);
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].pnl_ratio(), 0.25);
  EXPECT_EQ((*got)[0].open_count(), -1);
  EXPECT_EQ(store_->GetIndicators({})->size(), 0u);

  i.set_risk_ratio(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(store_->SetIndicators({&i, 1}).ok());
  EXPECT_EQ(store_->GetIndicators(ids)->front().pnl_ratio(), 0.25);
}

YV_INSTANTIATE_DATABASE_TEST(PerformanceStoreTest);

}  // namespace
}  // namespace yv::performance
