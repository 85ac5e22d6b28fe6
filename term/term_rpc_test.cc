// End to end over gRPC: the three services on the RPC door, callers verified by the platform stand-in's
// token service (demo-token-1 is user u1, demo-token-2 user u2), the store on a real database.
#include "term/term_rpc.h"

#include <grpcpp/grpcpp.h>
#include <unistd.h>

#include <regex>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "group.service.grpc.pb.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/http_client.h"
#include "platform/core/util/scheduler.h"
#include "sim/platform/serving_harness.h"
#include "tag.service.grpc.pb.h"
#include "term.service.grpc.pb.h"

namespace yv::term {
namespace {

namespace api = ::term::api;
using google::protobuf::Empty;

using yv::testing::Curl;
using yv::testing::HttpAnswer;

// Runs the three servers behind one gRPC and REST endpoint for each test. The tests reach them
// through the stubs or through Curl on base_, and look at reasons_ and cache_ directly to see or
// set what lies behind the servers.
class TermRpcTest : public yv::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A skip or fatal failure in the base SetUp only returns from that function, so this one has
    // to stop itself before it uses the engine.
    if (IsSkipped() || HasFatalFailure()) return;
    // The tables must exist before any server issues a statement.
    ASSERT_TRUE(SyncTables(TermTables()).ok());

    // The server's own user is u1, as if its own token were demo-token-1.
    TermServerOptions term_options;
    // Shutdown is accepted from this user only, which is why the tests expect u1 to succeed and u2
    // to be refused.
    term_options.server_user = [] { return Result<std::string>(std::string("u1")); };
    // The callback only records the reason, so a Shutdown call leaves the test process and the
    // server running. It captures this, and the server holds a pointer to cache_, so both must
    // stay valid while calls can arrive.
    term_ = std::make_unique<TermServer>(
        DBModel(engine()), &cache_, [this](int32_t reason) { reasons_.push_back(reason); }, term_options);
    tags_ = std::make_unique<TagServer>(DBModel(engine()));
    groups_ = std::make_unique<GroupServer>(DBModel(engine()));
    yv::testing::ServingOptions options;
    // Gives each service a REST mapping as well, so the same handlers answer both the stubs and
    // the HTTP tests.
    for (std::string_view service : {"term.api.TermService", "term.api.TagService", "term.api.GroupService"}) {
      options.rest.push_back({service, gateway::TerminalProfile()});
    }
    Status started = serving_.Start(
        [this](rpc::RpcDoor& door) {
          rpc::RpcStatus s = RegisterTermService(door, *term_);
          // Each registration runs only if the one before succeeded, so the first error is the one
          // Start gets back.
          if (s.ok()) s = RegisterTagService(door, *tags_);
          if (s.ok()) s = RegisterGroupService(door, *groups_);
          return s;
        },
        std::move(options));
    ASSERT_TRUE(started.ok()) << started.message();
    term_stub_ = api::TermService::NewStub(serving_.channel());
    tag_stub_ = api::TagService::NewStub(serving_.channel());
    group_stub_ = api::GroupService::NewStub(serving_.channel());
    // Ends in a slash, so the tests append routes without a leading one, such as "tags" or
    // "groups".
    base_ = serving_.RestUrl("/v3/term-serv/");
  }

  // Serving ends before any member is destroyed, because handlers use the servers, the cache and
  // reasons_. GoogleTest calls TearDown after a skipped or failed SetUp too, so Stop can be
  // reached without a successful Start.
  void TearDown() override { serving_.Stop(); }

  // A client context for a user's token ("" sends none).
  static std::unique_ptr<grpc::ClientContext> As(const std::string& token) {
    return yv::testing::ServingHarness::As(token);
  }

  static constexpr const char* kU1 = yv::testing::ServingHarness::kUser1Token;
  static constexpr const char* kU2 = yv::testing::ServingHarness::kUser2Token;

  // Declared before cache_, which is constructed with it and must be destroyed first.
  SystemClock clock_;
  cache::InstrumentCache cache_{clock_};
  std::vector<int32_t> reasons_;  // written on a worker thread, read after the call returned
  // The servers are declared before serving_ and so are destroyed after it, which keeps them alive
  // longer than the door that refers to them.
  std::unique_ptr<TermServer> term_;
  std::unique_ptr<TagServer> tags_;
  std::unique_ptr<GroupServer> groups_;
  yv::testing::ServingHarness serving_;
  std::unique_ptr<api::TermService::Stub> term_stub_;
  std::unique_ptr<api::TagService::Stub> tag_stub_;
  std::unique_ptr<api::GroupService::Stub> group_stub_;
  std::string base_;
};

// The steps build on each other: settings written early are read and deleted later, and the
// settings table is dropped at the very end because no settings call can succeed after that.
TEST_P(TermRpcTest, TermServiceStatusShutdownSettingsAndInstruments) {
  api::Status status;
  ASSERT_TRUE(term_stub_->GetStatus(As(kU1).get(), {}, &status).ok());
  EXPECT_EQ(status.state(), 3);
  EXPECT_FALSE(status.has_error());

  api::ShutdownReq restart;
  restart.set_reason(1);
  api::ShutdownRsp shut;
  ASSERT_TRUE(term_stub_->Shutdown(As(kU1).get(), restart, &shut).ok());
  // The callback has already run when the reply arrives, so the list can be compared at once.
  EXPECT_EQ(reasons_, std::vector<int32_t>{1});
  // Any other user is refused.
  grpc::Status refused = term_stub_->Shutdown(As(kU2).get(), restart, &shut);
  EXPECT_EQ(refused.error_code(), grpc::StatusCode::PERMISSION_DENIED) << refused.error_message();
  // Still the single entry from u1: the refused call never reached the callback.
  EXPECT_EQ(reasons_, std::vector<int32_t>{1});

  api::Settings s1;
  (*s1.mutable_data())["a"] = "1";
  (*s1.mutable_data())["b"] = "2";
  // Uses the same key "a" as u1 with another value, so a read or write that crossed users would
  // show up.
  api::Settings s2;
  (*s2.mutable_data())["a"] = "u2's";
  Empty empty;
  ASSERT_TRUE(term_stub_->SetSettings(As(kU1).get(), s1, &empty).ok());
  ASSERT_TRUE(term_stub_->SetSettings(As(kU2).get(), s2, &empty).ok());

  api::GetSettingsReq all;
  all.set_all(true);
  api::Settings got;
  ASSERT_TRUE(term_stub_->GetSettings(As(kU1).get(), all, &got).ok());
  EXPECT_EQ(got.data().size(), 2u);
  EXPECT_EQ(got.data().at("a"), "1");
  // got is reused: parsing a reply clears the message first, so the size of 1 counts u2's entries
  // alone and not u1's two as well.
  ASSERT_TRUE(term_stub_->GetSettings(As(kU2).get(), all, &got).ok());
  EXPECT_EQ(got.data().size(), 1u);
  EXPECT_EQ(got.data().at("a"), "u2's");

  api::DelSettingsReq del;
  del.add_keys("a");
  ASSERT_TRUE(term_stub_->DelSettings(As(kU1).get(), del, &empty).ok());
  ASSERT_TRUE(term_stub_->GetSettings(As(kU1).get(), all, &got).ok());
  // Two keys were stored and "a" was deleted, which leaves "b" alone.
  EXPECT_EQ(got.data().size(), 1u);
  EXPECT_TRUE(got.data().contains("b"));

  data::api::Instruments instruments;
  ASSERT_TRUE(term_stub_->GetInstruments(As(kU1).get(), {}, &instruments).ok());
  // An empty cache is a successful answer with no entries, not an error.
  EXPECT_EQ(instruments.data_size(), 0);
  data::api::Instrument one;
  one.set_symbol("SHFE.rb2601");
  // Fills the very cache the server points to, so the next call sees the instrument without any
  // database write.
  cache_.Set({one});
  ASSERT_TRUE(term_stub_->GetInstruments(As(kU1).get(), {}, &instruments).ok());
  ASSERT_EQ(instruments.data_size(), 1);
  EXPECT_EQ(instruments.data(0).symbol(), "SHFE.rb2601");

  // A store failure is a plain error text.
  auto dropped = engine().Exec("DROP TABLE " + engine().Quote("term_setting"));
  ASSERT_TRUE(dropped.ok());
  // The caller is valid and the request is the one that succeeded above, so the missing table is
  // the only reason left for this call to fail.
  grpc::Status failed = term_stub_->SetSettings(As(kU1).get(), s1, &empty);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(failed.error_message().empty());
}

// Covers 19 methods: six of the terminal service, six of the tag service and seven of the group
// service. The list is written by hand, so a newly bound method needs its own row here.
TEST_P(TermRpcTest, EveryMethodRefusesACallerWithoutToken) {
  Empty empty;
  api::Settings settings;
  api::Tags tags;
  api::Groups groups;
  api::Group group;
  api::GetObjByTagRsp by_tag;
  api::GetObjByGroupRsp by_group;
  data::api::Instruments instruments;
  api::Status status;
  api::ShutdownRsp shut;
  // The calls run one after another while the list is built, and each row keeps the finished
  // status. The requests are empty, since the refusal must not depend on their content.
  const std::vector<std::pair<std::string, grpc::Status>> calls = {
      {"GetStatus", term_stub_->GetStatus(As("").get(), {}, &status)},
      {"Shutdown", term_stub_->Shutdown(As("").get(), {}, &shut)},
      {"GetSettings", term_stub_->GetSettings(As("").get(), {}, &settings)},
      {"SetSettings", term_stub_->SetSettings(As("").get(), {}, &empty)},
      {"DelSettings", term_stub_->DelSettings(As("").get(), {}, &empty)},
      {"GetInstruments", term_stub_->GetInstruments(As("").get(), {}, &instruments)},
      {"AddTag", tag_stub_->AddTag(As("").get(), {}, &empty)},
      {"DelTag", tag_stub_->DelTag(As("").get(), {}, &empty)},
      {"GetTags", tag_stub_->GetTags(As("").get(), {}, &tags)},
      {"AddTagToObj", tag_stub_->AddTagToObj(As("").get(), {}, &empty)},
      {"DelTagFromObj", tag_stub_->DelTagFromObj(As("").get(), {}, &empty)},
      {"GetObjByTag", tag_stub_->GetObjByTag(As("").get(), {}, &by_tag)},
      {"AddGroup", group_stub_->AddGroup(As("").get(), {}, &group)},
      {"DelGroup", group_stub_->DelGroup(As("").get(), {}, &empty)},
      {"GetGroups", group_stub_->GetGroups(As("").get(), {}, &groups)},
      {"SetGroup", group_stub_->SetGroup(As("").get(), {}, &empty)},
      {"AddObjToGroup", group_stub_->AddObjToGroup(As("").get(), {}, &empty)},
      {"DelObjFromGroup", group_stub_->DelObjFromGroup(As("").get(), {}, &empty)},
      {"GetObjByGroup", group_stub_->GetObjByGroup(As("").get(), {}, &by_group)},
  };
  for (const auto& [name, st] : calls) {
    // EXPECT rather than ASSERT, with the method name in the message, so one run reports every
    // method that let the call through.
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << name << ": " << st.error_message();
  }
  // The Shutdown row must have been refused before the server's callback could run.
  EXPECT_TRUE(reasons_.empty());
}

// Both users work with the same tag name and the same group id, so the checks show that rows are
// selected by user and not by name or id alone.
TEST_P(TermRpcTest, TagsAndGroupsStayWithTheirUser) {
  Empty empty;
  api::Tag tag;
  tag.set_name("red");
  ASSERT_TRUE(tag_stub_->AddTag(As(kU1).get(), tag, &empty).ok());
  // A tag name is unique per user, so u2 can add "red" after u1 has.
  ASSERT_TRUE(tag_stub_->AddTag(As(kU2).get(), tag, &empty).ok());
  grpc::Status dup = tag_stub_->AddTag(As(kU1).get(), tag, &empty);
  // TagServer answers AlreadyExists, but the gRPC layer passes store errors on as plain text, so
  // the client sees UNKNOWN.
  EXPECT_EQ(dup.error_code(), grpc::StatusCode::UNKNOWN);

  api::AddTagToObjReq link;
  link.set_tag_name("red");
  link.set_obj_id("o1");
  ASSERT_TRUE(tag_stub_->AddTagToObj(As(kU1).get(), link, &empty).ok());
  EXPECT_EQ(tag_stub_->AddTagToObj(As(kU1).get(), link, &empty).error_code(), grpc::StatusCode::UNKNOWN);

  api::GetObjByTagReq by_tag;
  by_tag.set_tag_name("red");
  api::GetObjByTagRsp objs;
  ASSERT_TRUE(tag_stub_->GetObjByTag(As(kU2).get(), by_tag, &objs).ok());
  // u2 owns a tag "red" too, yet sees no objects, because the link belongs to u1.
  EXPECT_EQ(objs.obj_ids_size(), 0);
  ASSERT_TRUE(tag_stub_->GetObjByTag(As(kU1).get(), by_tag, &objs).ok());
  ASSERT_EQ(objs.obj_ids_size(), 1);

  // u2 deleting u1's link or tag touches nothing of u1's.
  api::DelTagFromObjReq unlink;
  unlink.set_tag_name("red");
  unlink.set_obj_id("o1");
  // u2 has no such link, and deleting nothing succeeds. The DelTag that follows removes u2's own
  // "red", which is why u2's list is empty below while u1's still has one tag.
  ASSERT_TRUE(tag_stub_->DelTagFromObj(As(kU2).get(), unlink, &empty).ok());
  ASSERT_TRUE(tag_stub_->DelTag(As(kU2).get(), tag, &empty).ok());
  api::Tags tags;
  ASSERT_TRUE(tag_stub_->GetTags(As(kU1).get(), {}, &tags).ok());
  EXPECT_EQ(tags.data_size(), 1);
  ASSERT_TRUE(tag_stub_->GetTags(As(kU2).get(), {}, &tags).ok());
  EXPECT_EQ(tags.data_size(), 0);
  ASSERT_TRUE(tag_stub_->GetObjByTag(As(kU1).get(), by_tag, &objs).ok());
  EXPECT_EQ(objs.obj_ids_size(), 1);

  api::Group g;
  // A 16-character id that must be ignored; the 36 characters checked below show that the server
  // made its own.
  g.set_group_id("chosen-by-client");
  g.set_group_name("watch");
  api::Group made;
  ASSERT_TRUE(group_stub_->AddGroup(As(kU1).get(), g, &made).ok());
  EXPECT_EQ(made.group_id().size(), 36u);
  EXPECT_EQ(made.group_name(), "watch");

  api::Group rename;
  rename.set_group_id(made.group_id());
  rename.set_group_name("hijacked");
  // Answers ok although it matches no row of u2's. That nothing changed shows only in the listing
  // below, where the name is still "watch".
  ASSERT_TRUE(group_stub_->SetGroup(As(kU2).get(), rename, &empty).ok());
  api::AddObjToGroupReq add;
  add.set_group_id(made.group_id());
  add.set_obj_id("o7");
  ASSERT_TRUE(group_stub_->AddObjToGroup(As(kU1).get(), add, &empty).ok());
  EXPECT_EQ(group_stub_->AddObjToGroup(As(kU1).get(), add, &empty).error_code(), grpc::StatusCode::UNKNOWN);

  api::Groups groups;
  ASSERT_TRUE(group_stub_->GetGroups(As(kU1).get(), {}, &groups).ok());
  ASSERT_EQ(groups.data_size(), 1);
  EXPECT_EQ(groups.data(0).group_id(), made.group_id());
  EXPECT_EQ(groups.data(0).group_name(), "watch");
  // The client sent no creation time, so a value here comes from the stored row.
  EXPECT_TRUE(groups.data(0).has_created_at());
  ASSERT_TRUE(group_stub_->GetGroups(As(kU2).get(), {}, &groups).ok());
  EXPECT_EQ(groups.data_size(), 0);

  api::GetObjByGroupReq by_group;
  by_group.set_group_id(made.group_id());
  api::GetObjByGroupRsp members;
  ASSERT_TRUE(group_stub_->GetObjByGroup(As(kU2).get(), by_group, &members).ok());
  // Knowing another user's group id yields an empty list and no error.
  EXPECT_EQ(members.obj_ids_size(), 0);
  api::Group del;
  del.set_group_id(made.group_id());
  // Both deletions answer ok, but only the second matches a row, since the group is u1's.
  ASSERT_TRUE(group_stub_->DelGroup(As(kU2).get(), del, &empty).ok());
  ASSERT_TRUE(group_stub_->DelGroup(As(kU1).get(), del, &empty).ok());
  ASSERT_TRUE(group_stub_->GetGroups(As(kU1).get(), {}, &groups).ok());
  EXPECT_EQ(groups.data_size(), 0);
  ASSERT_TRUE(group_stub_->GetObjByGroup(As(kU1).get(), by_group, &members).ok());
  ASSERT_EQ(members.obj_ids_size(), 1);  // links outlive their group
  api::DelObjFromGroupReq drop;
  drop.set_group_id(made.group_id());
  drop.set_obj_id("o7");
  // The link can be removed by group id even though the group is already gone.
  ASSERT_TRUE(group_stub_->DelObjFromGroup(As(kU1).get(), drop, &empty).ok());
  ASSERT_TRUE(group_stub_->GetObjByGroup(As(kU1).get(), by_group, &members).ok());
  EXPECT_EQ(members.obj_ids_size(), 0);
}

// Repeats the terminal service checks over HTTP, where the outcome is a status code and a JSON
// body searched as plain text. The setting values "one", "two" and "other" do not contain one
// another, so a match points to a single entry.
TEST_P(TermRpcTest, RestTermRoutes) {
  HttpAnswer status = Curl("GET", base_ + "status", kU1);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"state\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("3"), std::string::npos) << status.body;
  // A call without a token is 401 here, the HTTP form of UNAUTHENTICATED.
  EXPECT_EQ(Curl("GET", base_ + "settings?all=true", "").status, 401);

  EXPECT_EQ(Curl("POST", base_ + "shutdown", kU1, R"({"reason":1})").status, 200);
  EXPECT_EQ(Curl("POST", base_ + "shutdown", kU1, "").status, 200);  // empty body: reason 0
  EXPECT_EQ(Curl("POST", base_ + "shutdown", kU2, R"({"reason":0})").status, 403);
  // Only u1's two calls are recorded, 1 and then 0; had u2's call got through, a second 0 would
  // follow.
  EXPECT_EQ(reasons_, (std::vector<int32_t>{1, 0}));

  EXPECT_EQ(Curl("PUT", base_ + "settings", kU1, R"({"data":{"a":"one","b":"two"}})").status, 200);
  EXPECT_EQ(Curl("PUT", base_ + "settings", kU2, R"({"data":{"a":"other"}})").status, 200);
  // An empty body counts as an empty request: it is accepted and leaves the stored settings alone,
  // as the read below still finds "one".
  EXPECT_EQ(Curl("PUT", base_ + "settings", kU1, "").status, 200);
  // An unknown field in a body is an error, whereas an unknown query parameter is ignored.
  EXPECT_EQ(Curl("PUT", base_ + "settings", kU1, R"({"nope":1})").status, 400);

  HttpAnswer mine = Curl("GET", base_ + "settings?all=true", kU1);
  EXPECT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("one"), std::string::npos) << mine.body;
  EXPECT_EQ(mine.body.find("other"), std::string::npos) << mine.body;
  HttpAnswer keyed = Curl("GET", base_ + "settings?keys=b", kU1);
  EXPECT_NE(keyed.body.find("two"), std::string::npos) << keyed.body;
  EXPECT_EQ(keyed.body.find("one"), std::string::npos) << keyed.body;
  // Text that is not a boolean is refused with 400 rather than read as false.
  EXPECT_EQ(Curl("GET", base_ + "settings?all=maybe", kU1).status, 400);

  EXPECT_EQ(Curl("DELETE", base_ + "settings?keys=a", kU1).status, 200);
  mine = Curl("GET", base_ + "settings?all=true", kU1);
  EXPECT_EQ(mine.body.find("one"), std::string::npos) << mine.body;
  // u2 holds a value under the same key "a", and u1's delete must not have removed it.
  EXPECT_NE(Curl("GET", base_ + "settings?all=true", kU2).body.find("other"), std::string::npos);

  data::api::Instrument one;
  one.set_symbol("DCE.m2609");
  cache_.Set({one});
  HttpAnswer instruments = Curl("GET", base_ + "cache/instruments", kU1);
  EXPECT_EQ(instruments.status, 200);
  EXPECT_NE(instruments.body.find("DCE.m2609"), std::string::npos) << instruments.body;
}

// Follows tags, links and groups through their REST routes. Calls on another user's rows answer
// 200, so each is followed by a read that shows whether anything changed.
TEST_P(TermRpcTest, RestTagAndGroupRoutes) {
  EXPECT_EQ(Curl("POST", base_ + "tags", kU1, R"({"name":"red"})").status, 200);
  // UNKNOWN from the gRPC side becomes 500 over HTTP.
  EXPECT_EQ(Curl("POST", base_ + "tags", kU1, R"({"name":"red"})").status, 500);  // duplicate
  EXPECT_EQ(Curl("POST", base_ + "tags", "", R"({"name":"blue"})").status, 401);
  EXPECT_NE(Curl("GET", base_ + "tags", kU1).body.find("red"), std::string::npos);
  EXPECT_EQ(Curl("GET", base_ + "tags", kU2).body.find("red"), std::string::npos);

  EXPECT_EQ(Curl("POST", base_ + "tag-obj", kU1, R"({"tag_name":"red","obj_id":"o1"})").status, 200);
  EXPECT_NE(Curl("GET", base_ + "tag-obj?tag_name=red", kU1).body.find("o1"), std::string::npos);
  // The query accepts the field's JSON name tagName as well as its proto name tag_name.
  EXPECT_NE(Curl("GET", base_ + "tag-obj?tagName=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("GET", base_ + "tag-obj?tag_name=red", kU2).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "tag-obj?tag_name=red&obj_id=o1", kU2).status, 200);
  // u2's delete answered 200, yet u1's link is still there.
  EXPECT_NE(Curl("GET", base_ + "tag-obj?tag_name=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "tag-obj?tag_name=red&obj_id=o1", kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "tag-obj?tag_name=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "tags?name=red", kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "tags", kU1).body.find("red"), std::string::npos);

  HttpAnswer made = Curl("POST", base_ + "groups", kU1, R"({"group_id":"mine","group_name":"watch"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::smatch m;
  // The pattern wants 36 hex digits or hyphens, so the "mine" sent by the client cannot match and
  // a match proves a server-made id.
  ASSERT_TRUE(std::regex_search(made.body, m, std::regex("\"group_id\":\\s*\"([0-9a-f-]{36})\""))) << made.body;
  // Copied out because the match holds only iterators into made.body.
  const std::string id = m[1];

  EXPECT_EQ(Curl("PUT", base_ + "groups/" + id, kU2, R"({"group_name":"hijacked"})").status, 200);
  EXPECT_EQ(Curl("PUT", base_ + "groups/" + id, kU1, R"({"group_name":"renamed"})").status, 200);
  HttpAnswer listed = Curl("GET", base_ + "groups", kU1);
  EXPECT_NE(listed.body.find("renamed"), std::string::npos) << listed.body;
  // u2's rename answered 200 but must have left no trace in u1's list.
  EXPECT_EQ(listed.body.find("hijacked"), std::string::npos) << listed.body;
  EXPECT_EQ(Curl("GET", base_ + "groups", kU2).body.find(id), std::string::npos);

  EXPECT_EQ(Curl("POST", base_ + "group-obj", kU1, R"({"group_id":")" + id + R"(","obj_id":"o5"})").status, 200);
  EXPECT_NE(Curl("GET", base_ + "group-obj?group_id=" + id, kU1).body.find("o5"), std::string::npos);
  EXPECT_EQ(Curl("GET", base_ + "group-obj?group_id=" + id, kU2).body.find("o5"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "groups?group_id=" + id, kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "groups", kU1).body.find(id), std::string::npos);
  // The group is gone from the list, but its link stays until it is deleted by itself in the next
  // step.
  EXPECT_NE(Curl("GET", base_ + "group-obj?group_id=" + id, kU1).body.find("o5"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "group-obj?group_id=" + id + "&obj_id=o5", kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "group-obj?group_id=" + id, kU1).body.find("o5"), std::string::npos);
}

// Pins down how paths, query strings and bodies become requests, using three settings and two
// groups of u1.
TEST_P(TermRpcTest, RestQueryAndBodyRules) {
  ASSERT_EQ(Curl("PUT", base_ + "settings", kU1, R"({"data":{"a":"va","b":"vb","c":"vc"}})").status, 200);
  // Both answers stay in named variables because m1 and m2 point into their bodies.
  HttpAnswer g1 = Curl("POST", base_ + "groups", kU1, R"({"group_name":"first"})");
  HttpAnswer g2 = Curl("POST", base_ + "groups", kU1, R"({"group_name":"second"})");
  std::smatch m1, m2;
  const std::regex id_re("\"group_id\":\\s*\"([0-9a-f-]{36})\"");
  ASSERT_TRUE(std::regex_search(g1.body, m1, id_re)) << g1.body;
  ASSERT_TRUE(std::regex_search(g2.body, m2, id_re)) << g2.body;
  const std::string id1 = m1[1], id2 = m2[1];

  // The path names the group; the body's group_id does not redirect the rename.
  ASSERT_EQ(Curl("PUT", base_ + "groups/" + id1, kU1, R"({"group_id":")" + id2 + R"(","group_name":"moved"})").status,
            200);
  HttpAnswer groups = Curl("GET", base_ + "groups", kU1);
  // Group one went from "first" to "moved" and group two kept "second". Had the body's id won,
  // "second" would be missing and "first" still listed.
  EXPECT_NE(groups.body.find("moved"), std::string::npos) << groups.body;
  EXPECT_NE(groups.body.find("second"), std::string::npos) << groups.body;
  EXPECT_EQ(groups.body.find("first"), std::string::npos) << groups.body;

  // Each row is one call by u1. The body must contain every text in present and none in absent;
  // the JSON quotes in texts such as "va" tie the match to a whole value. With all=False the keys
  // decide, so keys=a brings back "va" without "vb".
  const struct {
    const char* method;
    std::string path;
    int status;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } cases[] = {
      {"GET", "settings?keys=a&keys=c", 200, {R"("va")", R"("vc")"}, {R"("vb")"}},  // repeated field takes every value
      {"GET", "settings?keys=b&unknown=1", 200, {R"("vb")"}, {R"("va")"}},          // unknown parameters are ignored
      {"GET", "settings?all=T", 200, {R"("va")", R"("vb")", R"("vc")"}, {}},
      {"GET", "settings?all=1", 200, {R"("va")", R"("vb")", R"("vc")"}, {}},
      {"GET", "settings?all=False&keys=a", 200, {R"("va")"}, {R"("vb")"}},
      {"GET", "settings?all=", 400, {}, {R"("va")"}},  // empty text is not a boolean
      {"GET", "settings?all=yes", 400, {"yes"}, {R"("va")"}},
      {"GET", "settings", 200, {}, {R"("va")"}},  // no keys, not all: nothing
      {"GET", "status?ignored=x", 200, {"state"}, {}},
      // Routes whose request has no fields read no query, so a malformed one is no error.
      {"GET", "status?%zz", 200, {"state"}, {}},
      {"GET", "status?a;b", 200, {"state"}, {}},
      {"GET", "cache/instruments?%zz&x", 200, {}, {}},
      {"GET", "groups?group_ids=" + id2, 200, {id1, id2}, {}},  // the filter is not applied
      {"POST", "groups/" + id1, 405, {}, {}},                   // the path exists for PUT only
      {"PUT", "settings?data[a]=zz", 200, {}, {}},              // a body route reads no query
  };
  // The rows share one store and run in order, so a row that changed the settings would upset the
  // rows after it and the check below the loop.
  for (const auto& c : cases) {
    // GET is sent without a body and the other methods with an empty one, which makes the PUT row
    // a valid empty request.
    HttpAnswer got = Curl(c.method, base_ + c.path, kU1,
                          std::string(c.method) == "GET" ? std::nullopt : std::optional<std::string>(""));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << ": " << got.body;
    for (const auto& p : c.present) EXPECT_NE(got.body.find(p), std::string::npos) << c.path << ": " << got.body;
    for (const auto& a : c.absent) EXPECT_EQ(got.body.find(a), std::string::npos) << c.path << ": " << got.body;
  }
  // The last row put data[a]=zz in the query of a PUT; finding "va" shows that it was not stored.
  EXPECT_NE(Curl("GET", base_ + "settings?keys=a", kU1).body.find("va"), std::string::npos);
}

// TEST_P only defines the test patterns; they run once the suite is instantiated with parameters.
YV_INSTANTIATE_DATABASE_TEST(TermRpcTest);

}  // namespace
}  // namespace yv::term
