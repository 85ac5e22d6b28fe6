/*
 * Checks the contracts of ConcurrentMap and ConcurrentValue on small values. Single-threaded tests
 * follow one map through its writes and removals, so their expectations depend on the steps before
 * them. The threaded tests race increments against each other and compare the total, which exposes
 * any lost update. The shared-record test uses the pointer's use count to show when two maps hold
 * one record and when a write has parted them.
 */
#include "platform/core/base/concurrent_map.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace core::base {
namespace {

TEST(ConcurrentMapTest, ReadersGetCopiesAndWritesFollowTheirContracts) {
  ConcurrentMap<std::string, std::string> map;
  EXPECT_FALSE(map.Get("a").has_value());
  map.Set("a", "1");
  std::optional<std::string> copy = map.Get("a");
  ASSERT_TRUE(copy.has_value());
  *copy = "changed";
  // Changing the returned copy must not reach the map.
  EXPECT_EQ(map.Get("a"), "1");

  EXPECT_FALSE(map.Insert("a", "2"));  // present: kept
  EXPECT_EQ(map.Get("a"), "1");
  EXPECT_TRUE(map.Insert("b", "2"));
  EXPECT_EQ(map.Size(), 2u);

  EXPECT_TRUE(map.Update("a", [](std::string& v) { v += "+"; }));
  EXPECT_FALSE(map.Update("missing", [](std::string& v) { ADD_FAILURE() << "called for a missing key"; }));
  EXPECT_EQ(map.Get("a"), "1+");
  EXPECT_FALSE(map.Contains("missing"));

  EXPECT_EQ(map.Upsert("c", [](std::string& v, bool inserted) { v = inserted ? "new" : "old"; }), "new");
  EXPECT_EQ(map.Upsert("c", [](std::string& v, bool inserted) { v = inserted ? "new" : "old"; }), "old");

  EXPECT_EQ(map.Take("b"), "2");
  EXPECT_FALSE(map.Take("b").has_value());
  EXPECT_EQ(map.EraseIf([](const std::string& k, const std::string&) { return k == "c"; }), 1u);
  EXPECT_TRUE(map.Erase("a"));
  EXPECT_FALSE(map.Erase("a"));
  EXPECT_TRUE(map.Empty());
}

TEST(ConcurrentMapTest, SnapshotsHoldEveryEntry) {
  ConcurrentMap<int, int> map;
  for (int i = 0; i < 10; ++i) map.Set(i, i * i);
  int sum = 0;
  for (const auto& [k, v] : map.Snapshot()) {
    EXPECT_EQ(v, k * k);
    sum += v;
  }
  // The squares of 0 to 9 add up to 285. A missing or repeated entry would change the sum, except
  // for key 0, which the size checks cover.
  EXPECT_EQ(sum, 285);
  EXPECT_EQ(map.Values().size(), 10u);
  EXPECT_EQ(map.Keys().size(), 10u);
  int visited = 0;
  map.ForEach([&](const int&, const int&) { ++visited; });
  EXPECT_EQ(visited, 10);
  map.Clear();
  EXPECT_EQ(map.Size(), 0u);
}

// Read-modify-write through Upsert must not lose increments that race each other.
TEST(ConcurrentMapTest, ConcurrentUpsertsLoseNoUpdate) {
  ConcurrentMap<std::string, int> map;
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        // The first call creates the value as 0, so no thread has to set it up beforehand.
        map.Upsert("n", [](int& v, bool) { ++v; });
        (void)map.Get("n");
        (void)map.Snapshot();
      }
    });
  }
  for (auto& t : threads) t.join();
  // Four threads of 5000 rounds must give 20000.
  EXPECT_EQ(map.Get("n"), kThreads * kRounds);
}

// Two shared maps holding one record: no copy is made, and a write through either map changes that map alone.
TEST(ConcurrentMapTest, SharedRecordsChangeInOneMapAlone) {
  using Shared = ConcurrentMap<std::string, std::string, std::hash<std::string>, void, true>;
  Shared a;
  Shared b;
  auto record = std::make_shared<const std::string>("1");
  a.SetShared("k", record);
  b.SetShared("k", record);
  // The local pointer and one slot in each map make three; a copied record would leave the count
  // lower.
  EXPECT_EQ(record.use_count(), 3);
  EXPECT_TRUE(a.Update("k", [](std::string& v) { v += "a"; }));
  // The update of a replaced only a's pointer, so b still starts from "1" and ends at "1b".
  EXPECT_EQ(b.Upsert("k", [](std::string& v, bool inserted) { v += inserted ? "new" : "b"; }), "1b");
  EXPECT_EQ(b.Upsert("n", [](std::string& v, bool inserted) { v = inserted ? "new" : "old"; }), "new");
  EXPECT_EQ(a.Get("k"), "1a");
  EXPECT_EQ(b.Get("k"), "1b");
  EXPECT_EQ(*record, "1");
  // Each map now holds a record of its own, which leaves the local pointer as the only owner of
  // the first one.
  EXPECT_EQ(record.use_count(), 1);

  a.SetShared("k", record);
  b.SetShared("k", record);
  // Take copies a shared record instead of moving it out, since b still holds the same one and
  // must go on reading "1".
  EXPECT_EQ(a.Take("k"), "1");
  EXPECT_EQ(b.Get("k"), "1");
  b.Set("k", "2");
  EXPECT_EQ(*record, "1");
  EXPECT_FALSE(b.Insert("k", "3"));
  // Take left a without "k", so the insert succeeds here, while b refuses it and keeps "2".
  EXPECT_TRUE(a.Insert("k", "3"));
  EXPECT_EQ(a.Snapshot(), (std::vector<std::pair<std::string, std::string>>{{"k", "3"}}));
  EXPECT_EQ(b.Get("k"), "2");
}

TEST(ConcurrentValueTest, UpdateIsAtomicAndGetCopies) {
  ConcurrentValue<int> value(1);
  EXPECT_EQ(value.Update([](int& v) { v += 1; }), 2);
  EXPECT_EQ(value.Read([](const int& v) { return v * 10; }), 20);
  value.Set(7);
  EXPECT_EQ(value.Get(), 7);

  ConcurrentValue<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 5000; ++i) counter.Update([](long& v) { ++v; });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter.Get(), 20000);
}

}  // namespace
}  // namespace core::base
