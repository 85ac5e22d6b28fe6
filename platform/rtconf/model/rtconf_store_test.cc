/*
 * Drives the store against a live database and judges each write by what a later read, a row count
 * or the raw column text shows. The helpers turn parameter lists into ordered key and value pairs,
 * so one comparison covers content, order and repeats. Where the store would refuse or hide
 * something, a test runs its own SQL through the engine, either to plant a row or to see the
 * stored text. The expected row counts are totals of a table, so they hold only when a test starts
 * with empty tables.
 */
#include "platform/rtconf/model/rtconf_store.h"
#include "platform/core/testing/database_fixture.h"

#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace yv::rtconf {
namespace {

using ::rtconf::api::Parameter;
using ::rtconf::api::Parameters;
using ::rtconf::api::Symbols;
using KeyValues = std::vector<std::pair<std::string, double>>;

Parameter P(const std::string& key, double value) {
  Parameter p;
  p.set_key(key);
  p.set_value(value);
  return p;
}

// Takes a vector of pairs, not a map, so that a request can repeat a key and keep its order; both
// matter to the merge rules under test.
Parameters Request(const std::string& owner, const KeyValues& entries) {
  Parameters r;
  r.set_owner_id(owner);
  for (const auto& [key, value] : entries) *r.add_parameters() = P(key, value);
  return r;
}

// Keeps key and value only. A difference in min, max or name does not show here and needs a
// comparison of whole messages.
KeyValues Pairs(const std::vector<Parameter>& list) {
  KeyValues out;
  for (const Parameter& p : list) out.emplace_back(p.key(), p.value());
  return out;
}

class RtConfStoreTest : public testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip raised in the base SetUp returns from that function only, so without this check the
    // set-up would go on to use the engine.
    if (IsSkipped()) return;
    ASSERT_TRUE(SyncTables(RtConfTables()).ok());
    store_ = std::make_unique<DBModel>(engine());
  }

  // A failed read records a test failure before it answers an empty list, so an expected empty
  // list cannot hide an error. The owner id must come back even when the owner has no row.
  KeyValues Stored(std::string_view user, std::string_view owner) {
    auto r = store_->GetParameters(user, owner);
    EXPECT_TRUE(r.ok()) << r.status().message();
    if (!r.ok()) return {};
    EXPECT_EQ(r->owner_id(), owner);
    return Pairs({r->parameters().begin(), r->parameters().end()});
  }

  KeyValues Added(std::string_view user, const Parameters& request) {
    auto r = store_->AddParameters(user, request);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? Pairs(*r) : KeyValues{};
  }

  // Counts the rows of all users and owners together. On a query error it answers -1, which equals
  // no expected count.
  int64_t Rows(std::string_view table) {
    db::Engine& e = engine();
    auto r = e.Query("SELECT count(*) FROM " + e.Quote(table));
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? r->front().Int(0) : -1;
  }

  std::unique_ptr<DBModel> store_;
};

TEST_P(RtConfStoreTest, AddParametersAppendsOnlyKeysNotStoredYet) {
  EXPECT_EQ(Added("u1", Request("s-1", {{"a", 1}, {"b", 2}})), (KeyValues{{"a", 1}, {"b", 2}}));
  EXPECT_EQ(Added("u1", Request("s-1", {{"a", 9}, {"c", 3}, {"c", 4}})), (KeyValues{{"c", 3}}))
      << "a known key is kept, a repeated new key is added once";
  EXPECT_EQ(Added("u1", Request("s-1", {{"b", 7}})), KeyValues{});
  // b is still 2, not 7: adding never changes a stored value, and c holds 3, the first of its two
  // entries.
  EXPECT_EQ(Stored("u1", "s-1"), (KeyValues{{"a", 1}, {"b", 2}, {"c", 3}}));
  EXPECT_EQ(Rows("rtconf_parameter"), 1);
  EXPECT_EQ(Stored("u1", "s-none"), KeyValues{}) << "an owner without a row is an empty list";
  EXPECT_EQ(Stored("u2", "s-1"), KeyValues{}) << "rows are per user";
}

TEST_P(RtConfStoreTest, SetParametersMergesByKeyWithTheRequestWinning) {
  ASSERT_TRUE(store_->SetParameters("u1", Request("s-1", {{"a", 0}, {"b", 2}})).ok());
  // The stored a=0 becomes 1 in its old place. c is new and comes twice, so it goes to the end
  // with its last value, 6; the result is a, b, c although the request began with c.
  ASSERT_TRUE(store_->SetParameters("u1", Request("s-1", {{"c", 5}, {"a", 1}, {"c", 6}})).ok());
  EXPECT_EQ(Stored("u1", "s-1"), (KeyValues{{"a", 1}, {"b", 2}, {"c", 6}}));
  EXPECT_EQ(Rows("rtconf_parameter"), 1);

  Parameter full = P("d", 0);  // value 0 is left out of the stored JSON and reads back as 0
  full.set_min(-1.5);
  full.set_max(10);
  full.set_name("Depth");
  full.set_intro("how deep");
  full.set_group("g");
  full.set_readonly(true);
  Parameters with_full = Request("s-1", {});
  *with_full.add_parameters() = full;
  ASSERT_TRUE(store_->SetParameters("u1", with_full).ok());
  auto got = store_->GetParameters("u1", "s-1");
  ASSERT_TRUE(got.ok());
  ASSERT_EQ(got->parameters_size(), 4);
  // Index 3 is d, appended after a, b and c. The serialized form compares every field that is set,
  // which the pair helper would not.
  EXPECT_EQ(got->parameters(3).SerializeAsString(), full.SerializeAsString());
  db::Engine& e = engine();
  auto text = e.Query("SELECT " + e.Quote("parameters") + " FROM " + e.Quote("rtconf_parameter"));
  ASSERT_TRUE(text.ok());
  // "min" follows "key" directly, which shows that the zero value was left out of the text. The
  // pattern ends at the name, so the later fields are not checked here.
  EXPECT_NE(text->front().String(0).find(R"({"key":"d","min":-1.5,"max":10,"name":"Depth")"), std::string::npos)
      << text->front().String(0);
}

TEST_P(RtConfStoreTest, DelParametersRemovesTheGivenKeysOrTheWholeList) {
  ASSERT_TRUE(store_->SetParameters("u1", Request("s-1", {{"a", 1}, {"b", 2}, {"c", 3}})).ok());
  // This row and the next one hold the same key a under another owner and another user; the
  // deletes below must leave both alone.
  ASSERT_TRUE(store_->SetParameters("u1", Request("s-2", {{"a", 1}})).ok());
  ASSERT_TRUE(store_->SetParameters("u2", Request("s-1", {{"a", 1}})).ok());
  ASSERT_TRUE(store_->DelParameters("u1", "s-1", {"a", "c", "zz"}).ok());
  EXPECT_EQ(Stored("u1", "s-1"), (KeyValues{{"b", 2}}));
  ASSERT_TRUE(store_->DelParameters("u1", "s-1", {}).ok());
  EXPECT_EQ(Stored("u1", "s-1"), KeyValues{});
  ASSERT_TRUE(store_->DelParameters("u1", "s-1", {}).ok()) << "again: nothing left, no error";
  ASSERT_TRUE(store_->DelParameters("u1", "s-none", {"a"}).ok());
  EXPECT_EQ(Stored("u1", "s-2"), (KeyValues{{"a", 1}}));
  EXPECT_EQ(Stored("u2", "s-1"), (KeyValues{{"a", 1}}));
}

TEST_P(RtConfStoreTest, SymbolsAreReplacedWholePerUserAndOwner) {
  Symbols first;
  first.set_owner_id("s-1");
  first.add_symbols("SHSE.600000");
  first.add_symbols("SHSE.600000");
  Symbols second;
  second.set_owner_id("s-1");
  second.add_symbols("SHFE.cu2606");
  Symbols other = first;
  ASSERT_TRUE(store_->SetSymbols("u2", other).ok());
  ASSERT_TRUE(store_->SetSymbols("u1", first).ok());
  auto got = store_->GetSymbols("u1", "s-1");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->symbols_size(), 2) << "repeats stay";
  ASSERT_TRUE(store_->SetSymbols("u1", second).ok());
  got = store_->GetSymbols("u1", "s-1");
  EXPECT_EQ(got->SerializeAsString(), second.SerializeAsString());
  // Three writes leave two rows, one for each user: the second write of u1 replaced its first.
  EXPECT_EQ(Rows("rtconf_symbol"), 2);
  EXPECT_EQ(store_->GetSymbols("u2", "s-1")->symbols_size(), 2);
  got = store_->GetSymbols("u1", "s-none");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->owner_id(), "s-none");
  EXPECT_EQ(got->symbols_size(), 0);
}

TEST_P(RtConfStoreTest, BadInputIsRefusedAndBadRowsAreErrors) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (const Parameter& bad : {P("x", nan), P("x", inf), [&] {
                                 Parameter p = P("x", 1);
                                 p.set_max(-inf);
                                 return p;
                               }()}) {
    // A valid entry stands before the bad one. The count of 0 rows further down shows that the
    // request is refused as a whole, not stored up to the bad entry.
    Parameters r = Request("s-1", {{"ok", 1}});
    *r.add_parameters() = bad;
    EXPECT_EQ(store_->SetParameters("u1", r).code(), StatusCode::kInvalidArgument);
    EXPECT_EQ(store_->AddParameters("u1", r).status().code(), StatusCode::kInvalidArgument);
  }
  EXPECT_EQ(store_->SetParameters("u1", Request(std::string(256, 'o'), {{"a", 1}})).code(),
            StatusCode::kInvalidArgument);
  EXPECT_EQ(Rows("rtconf_parameter"), 0);

  db::Engine& e = engine();
  // The values are given by position: user, owner, list and a fourth column left null. The broken
  // list has to be planted with SQL because the store writes only lists it has encoded.
  ASSERT_TRUE(e.Exec("INSERT INTO " + e.Quote("rtconf_parameter") + " VALUES ('u1','s-9','{not json',NULL)").ok());
  EXPECT_FALSE(store_->GetParameters("u1", "s-9").ok());
  // Both writes have to decode the stored list before they can merge into it, so they fail here
  // and do not replace the text they cannot read.
  EXPECT_FALSE(store_->SetParameters("u1", Request("s-9", {{"a", 1}})).ok());
  EXPECT_FALSE(store_->AddParameters("u1", Request("s-9", {{"a", 1}})).ok());
  auto kept = e.Query("SELECT " + e.Quote("parameters") + " FROM " + e.Quote("rtconf_parameter"));
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->front().String(0), "{not json") << "nothing was written over it";

  ASSERT_TRUE(e.Exec("INSERT INTO " + e.Quote("rtconf_symbol") + " VALUES ('u1','s-9',NULL,NULL)").ok());
  auto empty = store_->GetSymbols("u1", "s-9");
  ASSERT_TRUE(empty.ok()) << "a null list is an empty one";
  EXPECT_EQ(empty->symbols_size(), 0);
}

// Even writers set their own key and "shared", odd writers add their own key and "first". That
// makes 50 + 2 = 52 keys in a single row. Which value "shared" and "first" end with depends on
// thread order, so only the number of entries per key is checked.
TEST_P(RtConfStoreTest, ConcurrentWritesOfOneOwnerLoseNothing) {
  constexpr int kWriters = 50;
  std::vector<std::thread> threads;
  for (int i = 0; i < kWriters; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([this, i] {
      const std::string key = "k" + std::to_string(i);
      Status s = i % 2 == 0
                     ? store_->SetParameters("u1", Request("s-1", {{key, double(i)}, {"shared", double(i)}}))
                     : store_->AddParameters("u1", Request("s-1", {{key, double(i)}, {"first", double(i)}})).status();
      EXPECT_TRUE(s.ok()) << s.message();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(Rows("rtconf_parameter"), 1);
  std::map<std::string, int> count;
  for (const auto& [key, value] : Stored("u1", "s-1")) ++count[key];
  EXPECT_EQ(count.size(), size_t{kWriters + 2}) << "every writer's own key, plus shared and first";
  for (const auto& [key, n] : count) EXPECT_EQ(n, 1) << key << " is stored once";
}

YV_INSTANTIATE_DATABASE_TEST(RtConfStoreTest);

}  // namespace
}  // namespace yv::rtconf
