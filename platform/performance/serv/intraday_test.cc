/*
 * Runs the intraday server against a SQLite database, fake accounts and a scheduler moved by hand.
 * Most tests set a profit, call RunPass with a chosen tick time and then look at the curve an
 * owner is given or at the number of stored rows. The ticker's time is manual, but the saver is a
 * real thread, so rows are counted only after WaitSaved or Shutdown. A second server built on the
 * same store plays the part of a restart.
 */
#include "platform/performance/serv/intraday.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <string>
#include <vector>

#include "platform/core/testing/database_fixture.h"
#include "platform/performance/serv/fake_accounts.h"

namespace yv::performance {
namespace {

using ::performance::api::GetIntradayIndicatorsReq;
using ::performance::api::IndicatorDuration;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

const TimePoint kStart = TimePoint(seconds(1772447400));
// Real time, as the saver thread does not follow the manual scheduler; only a save that hangs
// would use it up.
constexpr auto kWait = std::chrono::seconds(30);

int64_t Seconds(TimePoint t) { return std::chrono::duration_cast<seconds>(t.time_since_epoch()).count(); }

class IntradayTest : public testing::SqliteTest {
 protected:
  void SetUp() override {
    SqliteTest::SetUp();
    ASSERT_TRUE(SyncTables(PerformanceTables()).ok());
    store_ = std::make_unique<DBModel>(engine());
  }

  std::unique_ptr<PerformanceIntradayServer> MakeServer() {
    return std::make_unique<PerformanceIntradayServer>(*store_, accounts_, scheduler_);
  }

  void SetCash(const std::string& id, double pnl, double cum_inout = 1000) {
    accounts_.Get(id).GetCash().Update([&](core::api::Cash& c) {
      c.set_pnl(pnl);
      c.set_cum_inout(cum_inout);
    });
  }

  std::vector<IndicatorDuration> Curve(PerformanceIntradayServer& server, const std::string& id,
                                       const std::string& user = "u1") {
    GetIntradayIndicatorsReq req;
    req.set_account_id(id);
    auto answer = server.GetIntradayIndicators(user, req);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? std::vector<IndicatorDuration>(answer->data().begin(), answer->data().end())
                       : std::vector<IndicatorDuration>{};
  }

  int64_t StoredRows() {
    auto r = engine().Query("SELECT count(*) FROM " + engine().Quote("indicator_intraday"));
    // A failed query gives −1, which no expected count can match.
    return r.ok() ? r->front().Int(0) : -1;
  }

  std::unique_ptr<DBModel> store_;
  ManualScheduler scheduler_{kStart};
  FakeAccounts accounts_;
};

// Three points are taken: 10 and 20 in the first pass, 11 in the second. Whether the third is
// stored, being stored or still queued when the rows are deleted depends on the saver thread, and
// the outcome must be the same in each case: only B's row is left.
TEST_F(IntradayTest, ADeletedAccountsCurveGoesAndANewOwnerStartsEmpty) {
  accounts_.Add("A");
  accounts_.Add("B");
  SetCash("A", 10);
  SetCash("B", 20);
  auto server = MakeServer();
  server->Init();
  ASSERT_EQ(server->RunPass(kStart + minutes(1)), 2u);
  ASSERT_TRUE(server->WaitSaved(kWait));
  SetCash("A", 11);
  ASSERT_EQ(server->RunPass(kStart + minutes(2)), 1u);  // maybe still queued when the delete comes
  // The gateway's transaction takes the stored points; once A left the gateway, Forget takes the rest.
  ASSERT_TRUE(db_->engine().InTransaction([&](db::Executor& tx) { return server->DeleteRows(tx, {"A"}); }).ok());
  accounts_.Remove("A");
  ASSERT_TRUE(server->Forget({"A"}).ok());
  ASSERT_TRUE(server->WaitSaved(kWait));
  EXPECT_EQ(StoredRows(), 1);  // B's
  // u2 takes the id: no point of u1's, neither in memory nor after a reload from the store.
  accounts_.Add("A", "u2");
  EXPECT_TRUE(Curve(*server, "A", "u2").empty());
  server->Shutdown();
  // The new server reads the store, so a row of A's that had survived the delete would show up
  // here.
  server = MakeServer();
  server->Init();
  EXPECT_TRUE(Curve(*server, "A", "u2").empty());
  EXPECT_EQ(Curve(*server, "B").size(), 1u);
}

TEST_F(IntradayTest, PointsOnlyWhenProfitChanges) {
  accounts_.Add("A");
  accounts_.Add("B");
  SetCash("A", 10);
  SetCash("B", 20, 0);
  auto server = MakeServer();
  server->Init();

  const TimePoint t1 = kStart + minutes(1);
  EXPECT_EQ(server->RunPass(t1), 2u);
  EXPECT_EQ(server->RunPass(t1 + minutes(1)), 0u);  // unchanged: no point
  SetCash("A", 15);
  EXPECT_EQ(server->RunPass(t1 + minutes(2)), 1u);
  SetCash("A", std::numeric_limits<double>::quiet_NaN());
  EXPECT_EQ(server->RunPass(t1 + minutes(3)), 0u);  // a NaN profit is no point
  // B's pnl stays at 20 and only its inflow changes, which is no reason for a point; A is still
  // NaN.
  SetCash("B", 20, -50);
  EXPECT_EQ(server->RunPass(t1 + minutes(4)), 0u);

  const auto a = Curve(*server, "A");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pnl(), 10);
  EXPECT_DOUBLE_EQ(a[0].pnl_ratio(), 0.01);
  EXPECT_EQ(a[0].created_at().seconds(), Seconds(t1));
  EXPECT_EQ(a[1].pnl(), 15);
  EXPECT_EQ(a[1].created_at().seconds(), Seconds(t1 + minutes(2)));
  const auto b = Curve(*server, "B");
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0].pnl_ratio(), 0);                                       // cum_inout 0
  EXPECT_EQ(b[0].created_at().seconds(), a[0].created_at().seconds());  // one pass, one time
  // Only the four fields of a sampled point are set.
  IndicatorDuration rest = a[0];
  rest.clear_account_id();
  rest.clear_pnl();
  rest.clear_pnl_ratio();
  rest.clear_created_at();
  EXPECT_EQ(rest.ByteSizeLong(), 0u);

  ASSERT_TRUE(server->WaitSaved(kWait));
  EXPECT_EQ(StoredRows(), 3);
}

TEST_F(IntradayTest, CurvesAnswerOnlyTheirOwner) {
  accounts_.Add("A", "u1");
  accounts_.Add("C", "u2");
  SetCash("A", 10);
  SetCash("C", 30);
  auto server = MakeServer();
  server->Init();
  server->RunPass(kStart + minutes(1));
  struct Case {
    const char* name;
    std::string account, user;
    size_t points;
  };
  const Case cases[] = {
      {"own account", "A", "u1", 1},     {"another user's account", "C", "u1", 0}, {"its own user", "C", "u2", 1},
      {"unknown account", "Z", "u1", 0}, {"empty account id", "", "u1", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Curve(*server, c.account, c.user).size(), c.points) << c.name;
  // The filter is accepted and not applied.
  GetIntradayIndicatorsReq req;
  req.set_account_id("A");
  // A limit of 0 would empty the answer if it were applied.
  req.mutable_filter()->set_limit(0);
  EXPECT_EQ(server->GetIntradayIndicators("u1", req)->data_size(), 1);
}

TEST_F(IntradayTest, PointsSurviveARestart) {
  accounts_.Add("A");
  accounts_.Add("B");
  SetCash("A", 10);
  SetCash("B", 20);
  {
    auto server = MakeServer();
    server->Init();
    server->RunPass(kStart + minutes(1));
    SetCash("A", 11);
    server->RunPass(kStart + minutes(2));
    // No WaitSaved is needed before the count: Shutdown drains the queue and joins the saver.
    server->Shutdown();
  }
  EXPECT_EQ(StoredRows(), 3);

  // Still within a day of the points, so the reload finds them all.
  scheduler_.AdvanceTo(kStart + minutes(10));
  auto restarted = MakeServer();
  restarted->Init();
  ASSERT_EQ(Curve(*restarted, "A").size(), 2u);
  EXPECT_EQ(Curve(*restarted, "A")[1].pnl(), 11);
  // Unchanged against the loaded points: A gets no point; B changed: one.
  SetCash("B", 21);
  EXPECT_EQ(restarted->RunPass(kStart + minutes(11)), 1u);
  EXPECT_EQ(Curve(*restarted, "B").size(), 2u);
}

TEST_F(IntradayTest, AFailedSaveKeepsThePointsInMemory) {
  accounts_.Add("A");
  SetCash("A", 10);
  auto server = MakeServer();
  server->Init();
  // Dropped after Init, so the load succeeds and only the save fails.
  ASSERT_TRUE(engine().Exec("DROP TABLE " + engine().Quote("indicator_intraday")).ok());
  EXPECT_EQ(server->RunPass(kStart + minutes(1)), 1u);
  // A failed save ends the wait too, as the batch has left the queue either way.
  ASSERT_TRUE(server->WaitSaved(kWait));
  EXPECT_EQ(Curve(*server, "A").size(), 1u);
}

TEST_F(IntradayTest, AFailedLoadStartsEmpty) {
  // Dropped before Init, so it is the load that fails; the server still starts and samples.
  ASSERT_TRUE(engine().Exec("DROP TABLE " + engine().Quote("indicator_intraday")).ok());
  accounts_.Add("A");
  SetCash("A", 10);
  auto server = MakeServer();
  server->Init();
  EXPECT_EQ(server->RunPass(kStart + minutes(1)), 1u);
}

// Points come at hours 0, 12 and 25. The pass at 25 drops everything up to hour 1, leaving profits
// 2 and 3; at 38 the bound is hour 14, so the point of hour 12 goes too. At 50 the last one, from
// hour 25, falls out, and the empty curve takes a new point although the profit is still 3.
TEST_F(IntradayTest, MemoryKeepsOnlyTheLastDay) {
  accounts_.Add("A");
  SetCash("A", 1);
  auto server = MakeServer();
  server->Init();
  server->RunPass(kStart);
  SetCash("A", 2);
  server->RunPass(kStart + hours(12));
  SetCash("A", 3);
  server->RunPass(kStart + hours(25));
  const auto a = Curve(*server, "A");
  ASSERT_EQ(a.size(), 2u);
  EXPECT_EQ(a[0].pnl(), 2);
  server->RunPass(kStart + hours(38));
  EXPECT_EQ(Curve(*server, "A").size(), 1u);
  // A quiet account whose last point fell out of the day gets a fresh one.
  EXPECT_EQ(server->RunPass(kStart + hours(50)), 1u);
  const auto later = Curve(*server, "A");
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].pnl(), 3);
  EXPECT_EQ(later[0].created_at().seconds(), Seconds(kStart + hours(50)));
}

// AdvanceBy runs the due ticks before it returns, which the checks right after it rely on. Nothing
// is taken at 59 seconds, as the first pass comes one full period after Init.
TEST_F(IntradayTest, TheSamplerRunsEveryMinute) {
  accounts_.Add("A");
  SetCash("A", 1);
  auto server = MakeServer();
  server->Init();
  scheduler_.AdvanceBy(seconds(59));
  EXPECT_EQ(Curve(*server, "A").size(), 0u);
  scheduler_.AdvanceBy(seconds(1));
  ASSERT_EQ(Curve(*server, "A").size(), 1u);
  EXPECT_EQ(Curve(*server, "A")[0].created_at().seconds(), Seconds(kStart + minutes(1)));
  SetCash("A", 2);
  scheduler_.AdvanceBy(minutes(1));
  EXPECT_EQ(Curve(*server, "A").size(), 2u);
  server->Shutdown();
  // The profit changes once more, so a tick after Shutdown would have added a third point.
  SetCash("A", 3);
  scheduler_.AdvanceBy(minutes(1));
  EXPECT_EQ(Curve(*server, "A").size(), 2u);
  EXPECT_EQ(StoredRows(), 2);
}

}  // namespace
}  // namespace yv::performance
