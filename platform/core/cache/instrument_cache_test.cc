/*
 * Tests the instrument table: merging by symbol, snapshots that outlive later updates, the timed
 * refresh series and readers running beside a writer. Apart from the threaded test, a
 * ManualScheduler serves both as the cache's clock and as the scheduler of the series, so update
 * stamps and tick times come from one controlled time. The refresh tests record the `since` value
 * each callback receives and compare it with the start of the last successful update.
 */
#include "platform/core/cache/instrument_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace yv::cache {
namespace {

using std::chrono::seconds;

TimePoint T0() { return TimePoint(seconds(1'700'000'000)); }

data::api::Instrument Inst(const std::string& symbol, double multiplier) {
  data::api::Instrument i;
  i.set_symbol(symbol);
  i.set_multiplier(multiplier);
  return i;
}

TEST(InstrumentCacheTest, SetMergesBySymbolAndStampsEveryCall) {
  ManualScheduler clock(T0());
  InstrumentCache cache(clock);
  EXPECT_FALSE(cache.UpdatedAt().has_value());
  EXPECT_EQ(cache.Get("SHFE.rb2410"), nullptr);

  // Three records but two symbols: the table ends with two entries, and the second rb2410 record
  // replaces the first.
  cache.Set({Inst("SHFE.rb2410", 10), Inst("SHSE.600000", 1), Inst("SHFE.rb2410", 11)});
  EXPECT_EQ(cache.UpdatedAt(), T0());
  ASSERT_NE(cache.Get("SHFE.rb2410"), nullptr);
  EXPECT_EQ(cache.Get("SHFE.rb2410")->multiplier(), 11);  // the later record of one list wins
  EXPECT_EQ(cache.Get("shfe.rb2410"), nullptr);           // exact keys
  EXPECT_EQ(cache.GetMap()->size(), 2u);

  InstrumentPtr old_rb = cache.Get("SHFE.rb2410");
  InstrumentPtr stock = cache.Get("SHSE.600000");
  clock.AdvanceBy(seconds(5));
  cache.Set({Inst("SHFE.rb2410", 12)});
  EXPECT_EQ(cache.Get("SHFE.rb2410")->multiplier(), 12);
  // Compares pointers, so a merge that copied unchanged records would fail here.
  EXPECT_EQ(cache.Get("SHSE.600000"), stock);  // untouched records are the same records
  EXPECT_EQ(old_rb->multiplier(), 11);         // a record handed out never changes

  clock.AdvanceBy(seconds(5));
  // An empty list still moves the update time: two steps of 5 s give T0 + 10 s, with both entries
  // kept.
  cache.Set({});
  EXPECT_EQ(cache.UpdatedAt(), T0() + seconds(10));
  EXPECT_EQ(cache.GetMap()->size(), 2u);
}

TEST(InstrumentCacheTest, SnapshotsStayAsTheyWere) {
  ManualScheduler clock(T0());
  InstrumentCache cache(clock);
  cache.Set({Inst("A.1", 1)});
  InstrumentSnapshot before = cache.GetMap();
  cache.Set({Inst("A.1", 2), Inst("B.2", 3)});
  // `before` still shares ownership of the first table, which the second Set replaced but did not
  // change.
  EXPECT_EQ(before->size(), 1u);
  EXPECT_EQ(before->at("A.1")->multiplier(), 1);
  EXPECT_EQ(cache.GetMap()->size(), 2u);
  auto lookup = cache.Lookup();
  EXPECT_EQ(lookup("B.2")->multiplier(), 3);
  EXPECT_EQ(lookup("C.3"), nullptr);
}

TEST(InstrumentCacheTest, UpdateUntilWithoutCallbackDoesNothing) {
  ManualScheduler clock(T0());
  InstrumentCache cache(clock);
  EXPECT_FALSE(cache.UpdateUntil(clock, seconds(300), seconds(3600)));
  // Nothing may be left on the scheduler when the call is refused.
  EXPECT_EQ(clock.PendingCount(), 0u);
  EXPECT_EQ(cache.Refresh().code(), StatusCode::kFailedPrecondition);
}

TEST(InstrumentCacheTest, UpdateUntilRefreshesWithTheLastUpdateTime) {
  ManualScheduler clock(T0());
  InstrumentCache cache(clock);
  cache.Set({Inst("A.1", 1)});
  std::vector<std::optional<TimePoint>> asked;
  std::vector<TimePoint> asked_at;
  cache.SetUpdateCallback([&](std::optional<TimePoint> since) -> Result<std::vector<data::api::Instrument>> {
    asked.push_back(since);
    asked_at.push_back(clock.Now());
    // Each refresh adds a new symbol (N.1, N.2 and so on), so the table's size later tells how
    // many refreshes were merged.
    return std::vector<data::api::Instrument>{Inst("N." + std::to_string(asked.size()), 1)};
  });
  ASSERT_TRUE(cache.UpdateUntil(clock, seconds(300), seconds(3600)));
  clock.AdvanceBy(seconds(299));
  EXPECT_TRUE(asked.empty());
  clock.AdvanceBy(seconds(2 * 3600));
  ASSERT_GE(asked.size(), 1u);
  // Ticks at 300, 600 and so on to 3300 s make 11 at most, since the one due at 3600 s meets the
  // deadline and is refused; the bound of 12 leaves one to spare.
  EXPECT_LE(asked.size(), 12u);
  EXPECT_EQ(asked_at.front(), T0() + seconds(300));
  EXPECT_EQ(asked.front(), T0());
  for (size_t i = 1; i < asked.size(); ++i) {
    EXPECT_EQ(asked[i], asked_at[i - 1]) << i;  // the time the previous refresh started
    EXPECT_LT(asked_at[i], T0() + seconds(3600)) << i;
  }
  // One entry from Set plus one for each refresh.
  EXPECT_EQ(cache.GetMap()->size(), 1 + asked.size());
  // The series has ended by its deadline alone, without StopUpdates.
  EXPECT_FALSE(cache.Updating());
  EXPECT_EQ(clock.PendingCount(), 0u);
}

TEST(InstrumentCacheTest, AFailedRefreshKeepsTheLastUpdateTime) {
  ManualScheduler clock(T0());
  InstrumentCache cache(clock);
  cache.Set({Inst("A.1", 1)});
  std::vector<std::optional<TimePoint>> asked;
  bool fail = true;
  cache.SetUpdateCallback([&](std::optional<TimePoint> since) -> Result<std::vector<data::api::Instrument>> {
    asked.push_back(since);
    if (fail) return Status::Unavailable("connection refused");
    return std::vector<data::api::Instrument>{};
  });
  ASSERT_TRUE(cache.UpdateUntil(clock, seconds(300), seconds(3600)));
  // Time moves one interval per step, so each refresh starts at its own due time: 300, 600, 900
  // and 1200 s.
  clock.AdvanceBy(seconds(300));
  clock.AdvanceBy(seconds(300));
  fail = false;
  clock.AdvanceBy(seconds(300));
  clock.AdvanceBy(seconds(300));
  ASSERT_EQ(asked.size(), 4u);
  EXPECT_EQ(asked[0], T0());
  EXPECT_EQ(asked[1], T0());
  EXPECT_EQ(asked[2], T0());
  // The first two refreshes fail, so the third still asks from T0. It succeeds at 900 s with an
  // empty list, which is enough to move the stamp, and the fourth asks from there.
  EXPECT_EQ(asked[3], T0() + seconds(900));
  cache.StopUpdates();
  // Long enough to pass every remaining tick of the series; the count must stay at 4.
  clock.AdvanceBy(seconds(3600));
  EXPECT_EQ(asked.size(), 4u);
}

TEST(InstrumentCacheTest, ReadersRunAlongsideRefreshes) {
  SystemClock clock;
  InstrumentCache cache(clock);
  std::vector<data::api::Instrument> all;
  for (int i = 0; i < 1000; ++i) all.push_back(Inst("X." + std::to_string(i), 1));
  cache.Set(all);
  std::atomic<bool> stop{false};
  std::atomic<long> found{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&, r] {
      while (!stop) {
        auto snap = cache.GetMap();
        // Updates only replace records and never remove them, so a snapshot must hold all 1000
        // symbols at any moment, even during a Set.
        if (cache.Get("X." + std::to_string(r * 100)) && snap->size() >= 1000) ++found;
      }
    });
  }
  for (int round = 0; round < 50; ++round) {
    std::vector<data::api::Instrument> changes;
    // Each round rewrites a block of 100 symbols: round 13 starts at 1300 % 1000 = 300 and covers
    // X.300 to X.399. Fifty rounds pass over the table five times.
    for (int i = 0; i < 100; ++i) changes.push_back(Inst("X." + std::to_string((round * 100 + i) % 1000), round));
    cache.Set(std::move(changes));
  }
  stop = true;
  // The readers use the cache and the locals by reference, so they must finish before the test
  // returns.
  for (auto& t : readers) t.join();
  EXPECT_GT(found.load(), 0);
  EXPECT_EQ(cache.GetMap()->size(), 1000u);
}

}  // namespace
}  // namespace yv::cache
