/*
 * Runs DBModel against a real database whose tables are created from TermTables, so the
 * definitions and the statements are tested together. Each test starts with a new store from the
 * fixture and checks results mostly through the store's own reads. Raw SQL on the engine serves
 * where the store cannot show or cause something: counting rows, failing an insert midway, or
 * removing a table. Several tests use a second user with the same keys or names, to show that an
 * operation stays within its user.
 */
#include "term/term_store.h"

#include <algorithm>
#include <set>

#include <gtest/gtest.h>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/testing/database_fixture.h"

namespace yv::term {
namespace {

using db::Backend;
using db::TestDatabase;
using Settings = std::map<std::string, std::string>;

// Sets up the tables and the store for each test, and holds helpers that record a failed read as a
// test failure but return a value, so the test can go on.
class TermStoreTest : public yv::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure inside the base SetUp returns from that function alone, so it has to
    // be tested here before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    // If the tables cannot be created, the fatal failure keeps the test body from running with a
    // null store_.
    ASSERT_TRUE(SyncTables(TermTables()).ok());
    store_ = std::make_unique<DBModel>(engine());
  }

  // A failed read gives an empty map, which could pass for a user without settings; the EXPECT
  // still marks the test as failed.
  Settings Get(std::string_view user, std::vector<std::string> keys, bool all) {
    auto r = store_->GetSettings(user, keys, all);
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? *r : Settings{};
  }

  // Counts the stored rows directly, because GetSettings returns a map and would hide a key stored
  // twice. Names are quoted by the engine since key is an SQL keyword. A failed query gives -1,
  // which no real count can equal.
  int64_t SettingRows(std::string_view user, std::string_view key) {
    db::Engine& e = db_->engine();
    auto r = e.Query("SELECT count(*) FROM " + e.Quote("term_setting") + " WHERE " + e.Quote("user_id") + "=? AND " +
                         e.Quote("key") + "=?",
                     {user, key});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r->front().Int(0) : -1;
  }

  // The store's reads ask for no order, so results are compared as sets. A set also merges
  // repeated ids, so this helper would not reveal duplicates.
  static std::set<std::string> AsSet(const Result<std::vector<std::string>>& r) {
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::set<std::string>(r->begin(), r->end()) : std::set<std::string>{};
  }

  std::unique_ptr<DBModel> store_;
};

TEST_P(TermStoreTest, SettingsAreReplacedPerKeyAndKeptPerUser) {
  // The layout value contains quotes and braces, so it also shows that such text comes back
  // unchanged.
  EXPECT_TRUE(store_->SetSettings("u1", {{"theme", "dark"}, {"layout", "{\"a\":1}"}}).ok());
  EXPECT_TRUE(store_->SetSettings("u2", {{"theme", "light"}}).ok());
  EXPECT_EQ(Get("u1", {}, true), (Settings{{"layout", "{\"a\":1}"}, {"theme", "dark"}}));

  // Writing a key again replaces it and leaves the user's other keys alone.
  EXPECT_TRUE(store_->SetSettings("u1", {{"theme", "blue"}}).ok());
  EXPECT_EQ(Get("u1", {}, true), (Settings{{"layout", "{\"a\":1}"}, {"theme", "blue"}}));
  // One row proves that the earlier value was deleted; the map alone would look the same with two
  // rows.
  EXPECT_EQ(SettingRows("u1", "theme"), 1);
  // The other user's setting of the same key keeps its value after both writes for u1.
  EXPECT_EQ(Get("u2", {"theme"}, false), (Settings{{"theme", "light"}}));

  // Each case reads u1 as it stands after the second write, with theme at blue, and pairs a key
  // list with the all flag.
  struct Case {
    std::vector<std::string> keys;
    bool all;
    Settings want;
  } cases[] = {
      {{}, false, {}},                                                    // no keys, not all: nothing, no query
      {{"theme"}, false, {{"theme", "blue"}}},                            // one key
      {{"theme", "missing"}, false, {{"theme", "blue"}}},                 // missing keys are just absent
      {{"missing"}, true, {{"layout", "{\"a\":1}"}, {"theme", "blue"}}},  // all ignores the keys
  };
  for (const Case& c : cases) {
    // The message gives the number of keys and the flag, enough to tell the cases apart.
    EXPECT_EQ(Get("u1", c.keys, c.all), c.want) << "keys " << c.keys.size() << " all " << c.all;
  }

  // An empty map changes nothing.
  EXPECT_TRUE(store_->SetSettings("u1", {}).ok());
  // Still layout and theme: an empty map must not be taken as a wish to clear the user's settings.
  EXPECT_EQ(Get("u1", {}, true).size(), 2u);
}

TEST_P(TermStoreTest, DeletingSettingsTouchesOnlyTheNamedRowsOfTheUser) {
  ASSERT_TRUE(store_->SetSettings("u1", {{"a", "1"}, {"b", "2"}, {"c", "3"}}).ok());
  // The same key under u2 must outlive both the delete by name and the delete of everything for
  // u1.
  ASSERT_TRUE(store_->SetSettings("u2", {{"a", "x"}}).ok());
  EXPECT_TRUE(store_->DelSettings("u1", {}, false).ok());  // empty list: nothing
  EXPECT_EQ(Get("u1", {}, true).size(), 3u);
  // The unknown key zz does not make the call fail or keep a from being deleted.
  EXPECT_TRUE(store_->DelSettings("u1", {"a", "zz"}, false).ok());
  EXPECT_EQ(Get("u1", {}, true), (Settings{{"b", "2"}, {"c", "3"}}));
  EXPECT_TRUE(store_->DelSettings("u1", {}, true).ok());
  EXPECT_TRUE(Get("u1", {}, true).empty());
  EXPECT_EQ(Get("u2", {}, true), (Settings{{"a", "x"}}));
}

// The schema-version record lives beside the users' settings, out of reach of every user: one whose id is
// the record's owner reads, overwrites and deletes only settings of its own.
TEST_P(TermStoreTest, SchemaVersionRecordIsOutOfEveryUsersReach) {
  // The constant is a string_view, while the settings maps need a std::string key.
  const std::string key(kSchemaVersionKey);
  // With freshly created tables there is no record, which must be a success without a value rather
  // than an error.
  EXPECT_EQ(store_->GetSchemaVersion().value(), std::nullopt);
  ASSERT_TRUE(store_->SetSchemaVersion("2019-12-20 14:44:22").ok());
  ASSERT_TRUE(store_->SetSchemaVersion("2020-01-01 00:00:00").ok());
  // Two versions were written one after the other, yet one row remains: the version is replaced
  // like a setting, not appended.
  EXPECT_EQ(SettingRows(kSystemUser, kSchemaVersionKey), 1);
  EXPECT_EQ(store_->GetSchemaVersion().value(), "2020-01-01 00:00:00");

  // The key is reserved in combination with the system user, so u1 can store and read it as an
  // ordinary setting.
  ASSERT_TRUE(store_->SetSettings("u1", {{key, "mine"}}).ok());
  EXPECT_EQ(Get("u1", {}, true), (Settings{{key, "mine"}}));

  // The user "system": its own settings, never the record.
  EXPECT_EQ(store_->SetSettings(kSystemUser, {{key, "forged"}, {"theme", "dark"}}).code(),
            StatusCode::kInvalidArgument);
  // The same theme entry was refused together with the reserved key above; on its own it is
  // accepted.
  ASSERT_TRUE(store_->SetSettings(kSystemUser, {{"theme", "dark"}}).ok());
  // Asking for the record by name is not an error; the key is simply absent from the answer.
  EXPECT_EQ(Get(kSystemUser, {key, "theme"}, false), (Settings{{"theme", "dark"}}));
  EXPECT_EQ(Get(kSystemUser, {}, true), (Settings{{"theme", "dark"}}));
  // Both deletes report success but must spare the record: the first drops the key from its list,
  // the second excludes it in the statement.
  ASSERT_TRUE(store_->DelSettings(kSystemUser, {key}, false).ok());
  ASSERT_TRUE(store_->DelSettings(kSystemUser, {}, true).ok());
  EXPECT_TRUE(Get(kSystemUser, {}, true).empty());
  // The value is checked, not just the row's presence, so an overwrite by the refused call would
  // show up too.
  EXPECT_EQ(store_->GetSchemaVersion().value(), "2020-01-01 00:00:00");
  EXPECT_EQ(Get("u1", {}, true), (Settings{{key, "mine"}}));
}

TEST_P(TermStoreTest, AFailedReplaceChangesNothing) {
  ASSERT_TRUE(store_->SetSettings("u1", {{"a", "old"}, {"b", "old"}}).ok());
  // A key too long for its column is refused before anything is written.
  Status s = store_->SetSettings("u1", {{"a", "new"}, {std::string(256, 'k'), "v"}});
  // The key has 256 characters against a limit of 255. The map is ordered, so a is looked at first
  // and accepted before the long key fails; it must keep its old value all the same.
  EXPECT_EQ(s.code(), StatusCode::kInvalidArgument) << s.message();
  EXPECT_EQ(Get("u1", {}, true), (Settings{{"a", "old"}, {"b", "old"}}));

  // A failure inside the transaction (the insert fails after the delete ran) rolls the delete back.
  db::Engine& e = db_->engine();
  // The trigger rejects just the value bad, in the syntax of the engine in use. It lets the delete
  // and the length checks succeed, so the error arises at the insert.
  const std::string trigger =
      e.dialect() == db::Dialect::kSqlite
          ? "CREATE TRIGGER refuse_bad BEFORE INSERT ON term_setting WHEN NEW.val = 'bad' "
            "BEGIN SELECT RAISE(ABORT, 'refused by trigger'); END"
          : "CREATE TRIGGER refuse_bad BEFORE INSERT ON term_setting FOR EACH ROW BEGIN "
            "IF NEW.val = 'bad' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by trigger'; END IF; END";
  ASSERT_TRUE(e.Exec(trigger).ok());
  // By the time the insert fails, the rows of both keys have been deleted inside the transaction.
  s = store_->SetSettings("u1", {{"a", "new"}, {"b", "bad"}});
  ASSERT_FALSE(s.ok());
  // The trigger's own text must reach the caller, which also shows that the failure came from the
  // insert and not from an earlier check.
  EXPECT_NE(s.message().find("refused by trigger"), std::string::npos) << s.message();
  // Both old values are back, a included, although its new value was acceptable.
  EXPECT_EQ(Get("u1", {}, true), (Settings{{"a", "old"}, {"b", "old"}}));
}

TEST_P(TermStoreTest, TagsAndTheirObjects) {
  EXPECT_TRUE(store_->AddTag("u1", "fav").ok());
  EXPECT_TRUE(store_->AddTag("u1", "watch").ok());
  EXPECT_TRUE(store_->AddTag("u2", "fav").ok());  // the same name under another user
  // The second fav of u1 collides on user and name, while the one of u2 above did not.
  Status dup = store_->AddTag("u1", "fav");
  ASSERT_FALSE(dup.ok());
  EXPECT_FALSE(dup.message().empty());

  auto tags = store_->GetTags("u1");
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), 2u);
  std::set<std::string> names;
  for (const auto& t : *tags) {
    names.insert(t.name());
    EXPECT_TRUE(t.has_created_at()) << t.name();
    // An unfilled timestamp has 0 seconds, so the bound shows that a real time was stored and read
    // back.
    EXPECT_GT(t.created_at().seconds(), 1600000000) << t.name();
    // The conversion sets seconds alone.
    EXPECT_EQ(t.created_at().nanos(), 0);
  }
  EXPECT_EQ(names, (std::set<std::string>{"fav", "watch"}));

  EXPECT_TRUE(store_->AddTagToObj("u1", "fav", "obj-1").ok());
  EXPECT_TRUE(store_->AddTagToObj("u1", "fav", "obj-2").ok());
  EXPECT_TRUE(store_->AddTagToObj("u1", "nosuchtag", "obj-3").ok());  // links are not checked
  // The same user, tag and object again collide on the three-column key.
  EXPECT_FALSE(store_->AddTagToObj("u1", "fav", "obj-1").ok());
  EXPECT_EQ(AsSet(store_->GetObjByTag("u1", "fav")), (std::set<std::string>{"obj-1", "obj-2"}));
  // u2 has a tag called fav too, but the links of u1 must not appear under it.
  EXPECT_TRUE(AsSet(store_->GetObjByTag("u2", "fav")).empty());

  EXPECT_TRUE(store_->DelTagFromObj("u1", "fav", "obj-2").ok());
  // Removing a link that does not exist matches no row and still succeeds.
  EXPECT_TRUE(store_->DelTagFromObj("u1", "fav", "never-linked").ok());
  EXPECT_EQ(AsSet(store_->GetObjByTag("u1", "fav")), (std::set<std::string>{"obj-1"}));

  // Deleting the tag keeps its links.
  EXPECT_TRUE(store_->DelTag("u1", "fav").ok());
  // The second delete finds no row left and must succeed as well.
  EXPECT_TRUE(store_->DelTag("u1", "fav").ok());
  tags = store_->GetTags("u1");
  ASSERT_TRUE(tags.ok());
  ASSERT_EQ(tags->size(), 1u);
  EXPECT_EQ(tags->front().name(), "watch");
  // obj-1 is found although the tag is gone, because the lookup reads the link table without
  // consulting the tags.
  EXPECT_EQ(AsSet(store_->GetObjByTag("u1", "fav")), (std::set<std::string>{"obj-1"}));
  // The tag of the same name under u2 was not deleted along with that of u1.
  EXPECT_EQ(store_->GetTags("u2")->size(), 1u);
}

TEST_P(TermStoreTest, GroupsAndTheirObjects) {
  EXPECT_TRUE(store_->AddGroup("u1", "g-1", "Futures").ok());
  EXPECT_TRUE(store_->AddGroup("u1", "g-2", "Stocks").ok());
  // The id decides, not the name: a new name does not make a used group id acceptable.
  EXPECT_FALSE(store_->AddGroup("u1", "g-1", "Again").ok());
  EXPECT_TRUE(store_->AddGroup("u2", "g-1", "Theirs").ok());

  EXPECT_TRUE(store_->SetGroup("u1", "g-1", "Commodities").ok());
  EXPECT_TRUE(store_->SetGroup("u1", "g-2", "").ok());             // an empty name is stored
  EXPECT_TRUE(store_->SetGroup("u1", "no-such-group", "x").ok());  // changes nothing, succeeds
  auto groups = store_->GetGroups("u1");
  ASSERT_TRUE(groups.ok());
  std::map<std::string, std::string> by_id;
  for (const auto& g : *groups) {
    // Keyed by id, since the order of the groups is not specified.
    by_id[g.group_id()] = g.group_name();
    EXPECT_TRUE(g.has_created_at());
  }
  // The map also rules out leftovers: neither the refused name Again nor the unknown group has
  // left a row.
  EXPECT_EQ(by_id, (std::map<std::string, std::string>{{"g-1", "Commodities"}, {"g-2", ""}}));
  // u2 has a group with the same id, and the rename by u1 must not reach it.
  EXPECT_EQ(store_->GetGroups("u2")->front().group_name(), "Theirs");

  EXPECT_TRUE(store_->AddObjToGroup("u1", "g-1", "acc-1").ok());
  EXPECT_TRUE(store_->AddObjToGroup("u1", "g-1", "acc-2").ok());
  EXPECT_FALSE(store_->AddObjToGroup("u1", "g-1", "acc-1").ok());
  // Of the two links one is removed, so the read that follows must show acc-1 alone.
  EXPECT_TRUE(store_->DelObjFromGroup("u1", "g-1", "acc-2").ok());
  EXPECT_EQ(AsSet(store_->GetObjByGroup("u1", "g-1")), (std::set<std::string>{"acc-1"}));

  EXPECT_TRUE(store_->DelGroup("u1", "g-1").ok());
  // g-2 is the one left; the links of the deleted g-1 are still readable below.
  EXPECT_EQ(store_->GetGroups("u1")->size(), 1u);
  EXPECT_EQ(AsSet(store_->GetObjByGroup("u1", "g-1")), (std::set<std::string>{"acc-1"}));
}

TEST_P(TermStoreTest, ValuesTooLongForTheirColumnsAreRefusedOnBothEngines) {
  // Each string is one character over its limit: 37 against 36 for ids and tag names, 256 against
  // 255 for group names and the user id of settings.
  const std::string id37(37, 'i');
  const std::string name256(256, 'n');
  // The character takes three bytes in UTF-8, so the string has 36 characters but 108 bytes; a
  // check that counted bytes would refuse it.
  const std::string unicode36 = [] {
    std::string s;
    for (int i = 0; i < 36; ++i) s += "标";
    return s;
  }();
  // The store calls run while the array is being filled, so every status exists before the first
  // is checked. The rename targets a group that was never stored, which would succeed without the
  // length check; the refusal therefore comes from that check.
  struct Case {
    std::string what;
    Status status;
  } cases[] = {
      {"tag user", store_->AddTag(id37, "t")},
      {"tag name", store_->AddTag("u", id37)},
      {"tag obj", store_->AddTagToObj("u", "t", id37)},
      {"group id", store_->AddGroup("u", id37, "n")},
      {"group name", store_->AddGroup("u", "g", name256)},
      {"group rename", store_->SetGroup("u", "g", name256)},
      {"group obj", store_->AddObjToGroup("u", "g", id37)},
      {"setting user", store_->SetSettings(name256, {{"k", "v"}})},
  };
  for (const Case& c : cases) EXPECT_EQ(c.status.code(), StatusCode::kInvalidArgument) << c.what;
  // Lengths count characters, not bytes.
  EXPECT_TRUE(store_->AddTag("u", unicode36).ok());
  // The refused adds stored nothing for user u, so the first tag must be this one, unshortened.
  EXPECT_EQ(store_->GetTags("u")->front().name(), unicode36);
}

TEST_P(TermStoreTest, DatabaseFailuresOfReadsAndDeletesAreReported) {
  db::Engine& e = db_->engine();
  // With their tables dropped, the statements themselves fail, which lets the test see whether
  // each operation passes the error on.
  ASSERT_TRUE(e.Exec("DROP TABLE " + e.Quote("tag")).ok());
  ASSERT_TRUE(e.Exec("DROP TABLE " + e.Quote("term_setting")).ok());
  EXPECT_FALSE(store_->GetTags("u1").ok());
  EXPECT_FALSE(store_->DelTag("u1", "fav").ok());
  EXPECT_FALSE(store_->AddTag("u1", "fav").ok());
  EXPECT_FALSE(store_->GetSettings("u1", {}, true).ok());
  // A key has to be named: with an empty list the call would succeed without touching the
  // database. The same holds for the map in the next call.
  EXPECT_FALSE(store_->DelSettings("u1", {"a"}, false).ok());
  EXPECT_FALSE(store_->SetSettings("u1", {{"a", "b"}}).ok());
  // The other tables still work.
  EXPECT_TRUE(store_->AddGroup("u1", "g", "n").ok());
}

// Tests written with TEST_P need parameters from an instantiation to run; without this line none
// of the bodies above would be executed.
YV_INSTANTIATE_DATABASE_TEST(TermStoreTest);

}  // namespace
}  // namespace yv::term
