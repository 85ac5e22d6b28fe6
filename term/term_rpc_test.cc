// End to end over gRPC: the three services on the RPC door, callers verified by the platform stand-in's
// token service (demo-token-1 is user u1, demo-token-2 user u2), the store on a real database.
#include "term/term_rpc.h"

#include <grpcpp/grpcpp.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "group.service.grpc.pb.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/rpc_test_support.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/restgw/rest_gateway.h"
#include "platform/core/util/scheduler.h"
#include "sim/platform/sim_process.h"
#include "tag.service.grpc.pb.h"
#include "term.service.grpc.pb.h"

namespace yv::term {
namespace {

namespace api = ::term::api;
using db::Backend;
using db::TestDatabase;
using google::protobuf::Empty;

struct HttpAnswer {
  int status = 0;
  std::string body;
};

// One request by curl, started by argument vector and reaped by its PID.
HttpAnswer Curl(const std::string& method, const std::string& url, const std::string& token,
                const std::optional<std::string>& body = std::nullopt) {
  std::vector<std::string> args = {"curl", "-sS", "-g", "--max-time", "20", "-X", method, "-w", "\n%{http_code}"};
  if (!token.empty()) {
    args.push_back("-H");
    args.push_back("Authorization: Bearer " + token);
  }
  if (body) {
    args.insert(args.end(), {"-H", "Content-Type: application/json", "--data-binary", *body});
  }
  args.push_back(url);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (pipe(fds) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  pid_t pid = -1;
  const int spawned = posix_spawnp(&pid, "curl", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  if (spawned != 0) return {};
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  HttpAnswer answer;
  const size_t nl = out.rfind('\n');
  if (nl == std::string::npos) return answer;
  answer.status = std::atoi(out.c_str() + nl + 1);
  answer.body = out.substr(0, nl);
  return answer;
}

class TermRpcTest : public ::testing::TestWithParam<Backend> {
 protected:
  void SetUp() override {
    if (GetParam() == Backend::kMysql && !TestDatabase::MysqlAvailable()) {
      GTEST_SKIP() << "YV_MYSQL_SOURCE is not set (scripts/test.sh starts a MariaDB server)";
    }
    grpc::Status started = sim_.Start();
    ASSERT_TRUE(started.ok()) << started.error_message();
    auto db = TestDatabase::Create(GetParam());
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = std::move(*db);
    auto synced = db::SyncTables(db_->engine(), TermTables(), Logger());
    ASSERT_TRUE(synced.ok()) << synced.status().message();

    term_ = std::make_unique<TermServer>(DBModel(db_->engine()), &cache_,
                                         [this](int32_t reason) { reasons_.push_back(reason); });
    tags_ = std::make_unique<TagServer>(DBModel(db_->engine()));
    groups_ = std::make_unique<GroupServer>(DBModel(db_->engine()));

    rpc::RemoteDialOptions dial;
    dial.token = "server-token";
    auto token_channel = rpc::DialRemote(sim_.address(), dial);
    ASSERT_TRUE(token_channel.ok()) << token_channel.status().ToString();
    verifier_ = std::make_unique<rpc::TokenVerifier>(*token_channel);
    door_ = std::make_unique<rpc::RpcDoor>(rpc::RpcDoorSettings{}, verifier_.get());
    ASSERT_TRUE(RegisterTermService(*door_, *term_).ok());
    ASSERT_TRUE(RegisterTagService(*door_, *tags_).ok());
    ASSERT_TRUE(RegisterGroupService(*door_, *groups_).ok());
    server_ = std::make_unique<rpc::RpcServer>(rpc::RpcServerSettings{}, door_.get());
    auto port = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().ToString();
    auto channel = rpc::testing::LoopbackChannel(*port);
    term_stub_ = api::TermService::NewStub(channel);
    tag_stub_ = api::TagService::NewStub(channel);
    group_stub_ = api::GroupService::NewStub(channel);

    gateway::RestGatewaySettings rest;
    rest.http.host = "127.0.0.1";
    rest.forwarding.target = "127.0.0.1:" + std::to_string(*port);
    rest.static_root = ::testing::TempDir() + "no-static-files";
    rest.access_log = [](std::string_view) {};
    gateway_ = std::make_unique<gateway::RestGateway>(std::move(rest));
    for (std::string_view service : {"term.api.TermService", "term.api.TagService", "term.api.GroupService"}) {
      Status registered = gateway_->RegisterService(service, gateway::TerminalProfile());
      ASSERT_TRUE(registered.ok()) << registered.message();
    }
    auto rest_port = gateway_->Start();
    ASSERT_TRUE(rest_port.ok()) << rest_port.status().message();
    base_ = "http://127.0.0.1:" + std::to_string(*rest_port) + "/v3/term-serv/";
  }

  void TearDown() override {
    if (gateway_) gateway_->Shutdown();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
    if (sim_.running()) EXPECT_EQ(sim_.Stop(), 0);
  }

  // A client context for a user's token ("" sends none).
  static std::unique_ptr<grpc::ClientContext> As(const std::string& token) {
    auto ctx = std::make_unique<grpc::ClientContext>();
    ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(20));
    if (!token.empty()) ctx->AddMetadata("authorization", "bearer " + token);
    return ctx;
  }

  static constexpr char kU1[] = "demo-token-1";
  static constexpr char kU2[] = "demo-token-2";

  platsim::SimProcess sim_;
  std::unique_ptr<TestDatabase> db_;
  SystemClock clock_;
  cache::InstrumentCache cache_{clock_};
  std::vector<int32_t> reasons_;  // written on a worker thread, read after the call returned
  std::unique_ptr<TermServer> term_;
  std::unique_ptr<TagServer> tags_;
  std::unique_ptr<GroupServer> groups_;
  std::unique_ptr<rpc::TokenVerifier> verifier_;
  std::unique_ptr<rpc::RpcDoor> door_;
  std::unique_ptr<rpc::RpcServer> server_;
  std::unique_ptr<api::TermService::Stub> term_stub_;
  std::unique_ptr<api::TagService::Stub> tag_stub_;
  std::unique_ptr<api::GroupService::Stub> group_stub_;
  std::unique_ptr<gateway::RestGateway> gateway_;
  std::string base_;
};

TEST_P(TermRpcTest, TermServiceStatusShutdownSettingsAndInstruments) {
  api::Status status;
  ASSERT_TRUE(term_stub_->GetStatus(As(kU1).get(), {}, &status).ok());
  EXPECT_EQ(status.state(), 3);
  EXPECT_FALSE(status.has_error());

  api::ShutdownReq restart;
  restart.set_reason(1);
  api::ShutdownRsp shut;
  ASSERT_TRUE(term_stub_->Shutdown(As(kU1).get(), restart, &shut).ok());
  EXPECT_EQ(reasons_, std::vector<int32_t>{1});

  api::Settings s1;
  (*s1.mutable_data())["a"] = "1";
  (*s1.mutable_data())["b"] = "2";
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
  ASSERT_TRUE(term_stub_->GetSettings(As(kU2).get(), all, &got).ok());
  EXPECT_EQ(got.data().size(), 1u);
  EXPECT_EQ(got.data().at("a"), "u2's");

  api::DelSettingsReq del;
  del.add_keys("a");
  ASSERT_TRUE(term_stub_->DelSettings(As(kU1).get(), del, &empty).ok());
  ASSERT_TRUE(term_stub_->GetSettings(As(kU1).get(), all, &got).ok());
  EXPECT_EQ(got.data().size(), 1u);
  EXPECT_TRUE(got.data().contains("b"));

  data::api::Instruments instruments;
  ASSERT_TRUE(term_stub_->GetInstruments(As(kU1).get(), {}, &instruments).ok());
  EXPECT_EQ(instruments.data_size(), 0);
  data::api::Instrument one;
  one.set_symbol("SHFE.rb2601");
  cache_.Set({one});
  ASSERT_TRUE(term_stub_->GetInstruments(As(kU1).get(), {}, &instruments).ok());
  ASSERT_EQ(instruments.data_size(), 1);
  EXPECT_EQ(instruments.data(0).symbol(), "SHFE.rb2601");

  // A store failure is a plain error text.
  auto dropped = db_->engine().Exec("DROP TABLE " + db_->engine().Quote("term_setting"));
  ASSERT_TRUE(dropped.ok());
  grpc::Status failed = term_stub_->SetSettings(As(kU1).get(), s1, &empty);
  EXPECT_EQ(failed.error_code(), grpc::StatusCode::UNKNOWN);
  EXPECT_FALSE(failed.error_message().empty());
}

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
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED) << name << ": " << st.error_message();
  }
  EXPECT_TRUE(reasons_.empty());
}

TEST_P(TermRpcTest, TagsAndGroupsStayWithTheirUser) {
  Empty empty;
  api::Tag tag;
  tag.set_name("red");
  ASSERT_TRUE(tag_stub_->AddTag(As(kU1).get(), tag, &empty).ok());
  ASSERT_TRUE(tag_stub_->AddTag(As(kU2).get(), tag, &empty).ok());
  grpc::Status dup = tag_stub_->AddTag(As(kU1).get(), tag, &empty);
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
  EXPECT_EQ(objs.obj_ids_size(), 0);
  ASSERT_TRUE(tag_stub_->GetObjByTag(As(kU1).get(), by_tag, &objs).ok());
  ASSERT_EQ(objs.obj_ids_size(), 1);

  // u2 deleting u1's link or tag touches nothing of u1's.
  api::DelTagFromObjReq unlink;
  unlink.set_tag_name("red");
  unlink.set_obj_id("o1");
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
  g.set_group_id("chosen-by-client");
  g.set_group_name("watch");
  api::Group made;
  ASSERT_TRUE(group_stub_->AddGroup(As(kU1).get(), g, &made).ok());
  EXPECT_EQ(made.group_id().size(), 36u);
  EXPECT_EQ(made.group_name(), "watch");

  api::Group rename;
  rename.set_group_id(made.group_id());
  rename.set_group_name("hijacked");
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
  EXPECT_TRUE(groups.data(0).has_created_at());
  ASSERT_TRUE(group_stub_->GetGroups(As(kU2).get(), {}, &groups).ok());
  EXPECT_EQ(groups.data_size(), 0);

  api::GetObjByGroupReq by_group;
  by_group.set_group_id(made.group_id());
  api::GetObjByGroupRsp members;
  ASSERT_TRUE(group_stub_->GetObjByGroup(As(kU2).get(), by_group, &members).ok());
  EXPECT_EQ(members.obj_ids_size(), 0);
  api::Group del;
  del.set_group_id(made.group_id());
  ASSERT_TRUE(group_stub_->DelGroup(As(kU2).get(), del, &empty).ok());
  ASSERT_TRUE(group_stub_->DelGroup(As(kU1).get(), del, &empty).ok());
  ASSERT_TRUE(group_stub_->GetGroups(As(kU1).get(), {}, &groups).ok());
  EXPECT_EQ(groups.data_size(), 0);
  ASSERT_TRUE(group_stub_->GetObjByGroup(As(kU1).get(), by_group, &members).ok());
  ASSERT_EQ(members.obj_ids_size(), 1);  // links outlive their group
  api::DelObjFromGroupReq drop;
  drop.set_group_id(made.group_id());
  drop.set_obj_id("o7");
  ASSERT_TRUE(group_stub_->DelObjFromGroup(As(kU1).get(), drop, &empty).ok());
  ASSERT_TRUE(group_stub_->GetObjByGroup(As(kU1).get(), by_group, &members).ok());
  EXPECT_EQ(members.obj_ids_size(), 0);
}

TEST_P(TermRpcTest, RestTermRoutes) {
  HttpAnswer status = Curl("GET", base_ + "status", kU1);
  EXPECT_EQ(status.status, 200);
  EXPECT_NE(status.body.find("\"state\""), std::string::npos) << status.body;
  EXPECT_NE(status.body.find("3"), std::string::npos) << status.body;
  EXPECT_EQ(Curl("GET", base_ + "settings?all=true", "").status, 401);

  EXPECT_EQ(Curl("POST", base_ + "shutdown", kU1, R"({"reason":1})").status, 200);
  EXPECT_EQ(Curl("POST", base_ + "shutdown", kU1, "").status, 200);  // empty body: reason 0
  EXPECT_EQ(reasons_, (std::vector<int32_t>{1, 0}));

  EXPECT_EQ(Curl("PUT", base_ + "settings", kU1, R"({"data":{"a":"one","b":"two"}})").status, 200);
  EXPECT_EQ(Curl("PUT", base_ + "settings", kU2, R"({"data":{"a":"other"}})").status, 200);
  EXPECT_EQ(Curl("PUT", base_ + "settings", kU1, "").status, 200);
  EXPECT_EQ(Curl("PUT", base_ + "settings", kU1, R"({"nope":1})").status, 400);

  HttpAnswer mine = Curl("GET", base_ + "settings?all=true", kU1);
  EXPECT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("one"), std::string::npos) << mine.body;
  EXPECT_EQ(mine.body.find("other"), std::string::npos) << mine.body;
  HttpAnswer keyed = Curl("GET", base_ + "settings?keys=b", kU1);
  EXPECT_NE(keyed.body.find("two"), std::string::npos) << keyed.body;
  EXPECT_EQ(keyed.body.find("one"), std::string::npos) << keyed.body;
  EXPECT_EQ(Curl("GET", base_ + "settings?all=maybe", kU1).status, 400);

  EXPECT_EQ(Curl("DELETE", base_ + "settings?keys=a", kU1).status, 200);
  mine = Curl("GET", base_ + "settings?all=true", kU1);
  EXPECT_EQ(mine.body.find("one"), std::string::npos) << mine.body;
  EXPECT_NE(Curl("GET", base_ + "settings?all=true", kU2).body.find("other"), std::string::npos);

  data::api::Instrument one;
  one.set_symbol("DCE.m2609");
  cache_.Set({one});
  HttpAnswer instruments = Curl("GET", base_ + "cache/instruments", kU1);
  EXPECT_EQ(instruments.status, 200);
  EXPECT_NE(instruments.body.find("DCE.m2609"), std::string::npos) << instruments.body;
}

TEST_P(TermRpcTest, RestTagAndGroupRoutes) {
  EXPECT_EQ(Curl("POST", base_ + "tags", kU1, R"({"name":"red"})").status, 200);
  EXPECT_EQ(Curl("POST", base_ + "tags", kU1, R"({"name":"red"})").status, 500);  // duplicate
  EXPECT_EQ(Curl("POST", base_ + "tags", "", R"({"name":"blue"})").status, 401);
  EXPECT_NE(Curl("GET", base_ + "tags", kU1).body.find("red"), std::string::npos);
  EXPECT_EQ(Curl("GET", base_ + "tags", kU2).body.find("red"), std::string::npos);

  EXPECT_EQ(Curl("POST", base_ + "tag-obj", kU1, R"({"tag_name":"red","obj_id":"o1"})").status, 200);
  EXPECT_NE(Curl("GET", base_ + "tag-obj?tag_name=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_NE(Curl("GET", base_ + "tag-obj?tagName=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("GET", base_ + "tag-obj?tag_name=red", kU2).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "tag-obj?tag_name=red&obj_id=o1", kU2).status, 200);
  EXPECT_NE(Curl("GET", base_ + "tag-obj?tag_name=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "tag-obj?tag_name=red&obj_id=o1", kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "tag-obj?tag_name=red", kU1).body.find("o1"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "tags?name=red", kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "tags", kU1).body.find("red"), std::string::npos);

  HttpAnswer made = Curl("POST", base_ + "groups", kU1, R"({"group_id":"mine","group_name":"watch"})");
  ASSERT_EQ(made.status, 200) << made.body;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(made.body, m, std::regex("\"group_id\":\\s*\"([0-9a-f-]{36})\""))) << made.body;
  const std::string id = m[1];

  EXPECT_EQ(Curl("PUT", base_ + "groups/" + id, kU2, R"({"group_name":"hijacked"})").status, 200);
  EXPECT_EQ(Curl("PUT", base_ + "groups/" + id, kU1, R"({"group_name":"renamed"})").status, 200);
  HttpAnswer listed = Curl("GET", base_ + "groups", kU1);
  EXPECT_NE(listed.body.find("renamed"), std::string::npos) << listed.body;
  EXPECT_EQ(listed.body.find("hijacked"), std::string::npos) << listed.body;
  EXPECT_EQ(Curl("GET", base_ + "groups", kU2).body.find(id), std::string::npos);

  EXPECT_EQ(Curl("POST", base_ + "group-obj", kU1, R"({"group_id":")" + id + R"(","obj_id":"o5"})").status, 200);
  EXPECT_NE(Curl("GET", base_ + "group-obj?group_id=" + id, kU1).body.find("o5"), std::string::npos);
  EXPECT_EQ(Curl("GET", base_ + "group-obj?group_id=" + id, kU2).body.find("o5"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "groups?group_id=" + id, kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "groups", kU1).body.find(id), std::string::npos);
  EXPECT_NE(Curl("GET", base_ + "group-obj?group_id=" + id, kU1).body.find("o5"), std::string::npos);
  EXPECT_EQ(Curl("DELETE", base_ + "group-obj?group_id=" + id + "&obj_id=o5", kU1).status, 200);
  EXPECT_EQ(Curl("GET", base_ + "group-obj?group_id=" + id, kU1).body.find("o5"), std::string::npos);
}

TEST_P(TermRpcTest, RestQueryAndBodyRules) {
  ASSERT_EQ(Curl("PUT", base_ + "settings", kU1, R"({"data":{"a":"va","b":"vb","c":"vc"}})").status, 200);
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
  EXPECT_NE(groups.body.find("moved"), std::string::npos) << groups.body;
  EXPECT_NE(groups.body.find("second"), std::string::npos) << groups.body;
  EXPECT_EQ(groups.body.find("first"), std::string::npos) << groups.body;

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
      {"GET", "groups?group_ids=" + id2, 200, {id1, id2}, {}},  // the filter is not applied
      {"POST", "groups/" + id1, 405, {}, {}},                   // the path exists for PUT only
      {"PUT", "settings?data[a]=zz", 200, {}, {}},              // a body route reads no query
  };
  for (const auto& c : cases) {
    HttpAnswer got = Curl(c.method, base_ + c.path, kU1,
                          std::string(c.method) == "GET" ? std::nullopt : std::optional<std::string>(""));
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path << ": " << got.body;
    for (const auto& p : c.present) EXPECT_NE(got.body.find(p), std::string::npos) << c.path << ": " << got.body;
    for (const auto& a : c.absent) EXPECT_EQ(got.body.find(a), std::string::npos) << c.path << ": " << got.body;
  }
  EXPECT_NE(Curl("GET", base_ + "settings?keys=a", kU1).body.find("va"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Engines, TermRpcTest, ::testing::Values(Backend::kSqlite, Backend::kMysql),
                         [](const auto& info) { return db::BackendName(info.param); });

}  // namespace
}  // namespace yv::term
