// End to end over gRPC and REST: the runtime-configuration service on the RPC door, callers verified by the
// platform stand-in's token service (demo-token-1 is user u1, demo-token-2 user u2), the store on SQLite and
// MariaDB, the events recorded.
#include "platform/rtconf/serv/rtconf_rpc.h"

#include <grpcpp/grpcpp.h>

#include <map>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/core/events/recording_event_sink.h"
#include "platform/core/restgw/route_table.h"
#include "platform/core/testing/database_fixture.h"
#include "platform/core/testing/http_client.h"
#include "rtconf.service.grpc.pb.h"
#include "sim/platform/serving_harness.h"

namespace yv::rtconf {
namespace {

namespace api = ::rtconf::api;
using events::EventKind;
using google::protobuf::Empty;
using nlohmann::json;
using yv::testing::Curl;
using yv::testing::HttpAnswer;
using yv::testing::ServingHarness;

constexpr const char* kU1 = ServingHarness::kUser1Token;
constexpr const char* kU2 = ServingHarness::kUser2Token;

// s-1 is u1's strategy, s-2 u2's.
class FixedOwners final : public yv::api::OwnerLookup {
 public:
  // An id other than these two has no owner, which the server treats as a write to announce to
  // nobody.
  std::optional<std::string> UserOf(std::string_view id) const override {
    if (id == "s-1") return "u1";
    if (id == "s-2") return "u2";
    return std::nullopt;
  }
};

// Serves one RtConfServer over gRPC and REST at once, so a test can write through either and look
// at the store and the recorded events. The order of the members matters: server_ refers to sink_
// and owners_, and the harness calls server_, so each is declared after what it uses and destroyed
// before it.
class RtConfRpcTest : public yv::testing::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    // A fatal failure in the base SetUp, like a skip, only leaves that function; both must be
    // tested before the engine is used.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_TRUE(SyncTables(RtConfTables()).ok());
    server_ = std::make_unique<RtConfServer>(DBModel(engine()), sink_, owners_);
    yv::testing::ServingOptions serving;
    serving.rest.push_back({"rtconf.api.RuntimeConfigService", gateway::RefuseEmptyProfile()});
    // The service is registered from this callback, so server_ must exist before Start is called.
    Status started = serving_.Start(
        [this](rpc::RpcDoor& door) { return RegisterRtConfService(door, *server_, Logger()); }, std::move(serving));
    ASSERT_TRUE(started.ok()) << started.message();
    stub_ = api::RuntimeConfigService::NewStub(serving_.channel());
  }

  // gtest calls this after a skipped or failed SetUp as well, so Stop also runs when Start was
  // never reached. Otherwise it ends serving while server_ and the sink still exist.
  void TearDown() override { serving_.Stop(); }

  // A body of nullopt and an empty string are different requests: the first passes no body, the
  // second an empty one. Without a token argument the caller is u1.
  HttpAnswer Rest(const std::string& method, const std::string& path, const std::optional<std::string>& body = {},
                  const std::string& token = kU1) {
    return Curl(method, serving_.RestUrl(path), token, body);
  }

  // With exceptions turned off, text that is not JSON gives a discarded value, so comparing it
  // with the expected object fails the check and does not throw.
  static json Body(const HttpAnswer& a) { return json::parse(a.body, nullptr, false); }

  // Makes a new context for the call, since a gRPC client context serves one call only; the
  // temporary lives until the blocking call has returned. A failed call is recorded as a test
  // failure and leaves the answer empty.
  api::Parameters Get(const std::string& token, const std::string& owner) {
    api::GetParametersReq req;
    req.set_owner_id(owner);
    api::Parameters got;
    const grpc::Status s = stub_->GetParameters(ServingHarness::As(token).get(), req, &got);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return got;
  }

  events::RecordingEventSink sink_;
  FixedOwners owners_;
  std::unique_ptr<RtConfServer> server_;
  ServingHarness serving_;
  std::unique_ptr<api::RuntimeConfigService::Stub> stub_;
};

TEST_P(RtConfRpcTest, SixMethodsForTwoUsersAnnouncedToTheOwnerOnly) {
  Empty empty;
  api::Parameters params;
  params.set_owner_id("s-1");
  // p points into params, so each later set_value through it changes the request that the next
  // call sends: 5, then 8, then 666.
  auto* p = params.add_parameters();
  p->set_key("fast");
  p->set_value(5);
  ASSERT_TRUE(stub_->AddParameters(ServingHarness::As(kU1).get(), params, &empty).ok());
  p->set_value(8);
  ASSERT_TRUE(stub_->SetParameters(ServingHarness::As(kU1).get(), params, &empty).ok());
  // u2 writing under u1's strategy: kept among u2's own rows, announced to nobody.
  p->set_value(666);
  ASSERT_TRUE(stub_->SetParameters(ServingHarness::As(kU2).get(), params, &empty).ok());
  // u2's own list already holds "fast", so this call succeeds but adds nothing.
  ASSERT_TRUE(stub_->AddParameters(ServingHarness::As(kU2).get(), params, &empty).ok());
  EXPECT_EQ(Get(kU1, "s-1").parameters(0).value(), 8);
  EXPECT_EQ(Get(kU2, "s-1").parameters(0).value(), 666);
  const auto announced = sink_.Records<api::Parameters>(EventKind::kStrategyParameter);
  // The two records are u1's add with 5 and u1's set with 8. Neither of u2's calls left one,
  // though both succeeded.
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[1].parameters(0).value(), 8);

  api::Symbols symbols;
  symbols.set_owner_id("s-1");
  symbols.add_symbols("SHFE.cu2606");
  ASSERT_TRUE(stub_->SetSymbols(ServingHarness::As(kU1).get(), symbols, &empty).ok());
  symbols.set_symbols(0, "SHSE.600000");
  ASSERT_TRUE(stub_->SetSymbols(ServingHarness::As(kU2).get(), symbols, &empty).ok());
  api::GetSymbolsReq get_symbols;
  get_symbols.set_owner_id("s-1");
  api::Symbols got;
  ASSERT_TRUE(stub_->GetSymbols(ServingHarness::As(kU1).get(), get_symbols, &got).ok());
  ASSERT_EQ(got.symbols_size(), 1);
  EXPECT_EQ(got.symbols(0), "SHFE.cu2606");
  // Two SetSymbols calls succeeded, but only u1 owns s-1.
  EXPECT_EQ(sink_.Count(EventKind::kStrategySymbol), 1u);

  api::DelParametersReq del;
  del.set_owner_id("s-1");
  del.add_keys("fast");
  ASSERT_TRUE(stub_->DelParameters(ServingHarness::As(kU2).get(), del, &empty).ok());
  // Both users have a list under the same owner id, so this shows that the delete is bound to the
  // caller as well as to the owner.
  EXPECT_EQ(Get(kU1, "s-1").parameters_size(), 1) << "u2's delete removed u2's row only";
  EXPECT_EQ(Get(kU2, "s-1").parameters_size(), 0);

  api::Parameters bad = params;
  bad.mutable_parameters(0)->set_value(std::numeric_limits<double>::quiet_NaN());
  // The store's InvalidArgument does not become a gRPC code of the same name: store errors go out
  // as plain texts, which a client sees as UNKNOWN.
  EXPECT_EQ(stub_->SetParameters(ServingHarness::As(kU1).get(), bad, &empty).error_code(), grpc::UNKNOWN);
  EXPECT_EQ(stub_->GetParameters(ServingHarness::As("").get(), {}, &params).error_code(), grpc::UNAUTHENTICATED);
}

TEST_P(RtConfRpcTest, RestRoutesBindPathQueryAndBody) {
  // An empty body is refused, while the empty object below is a valid request that adds nothing;
  // the owner id comes from the path.
  HttpAnswer a = Rest("POST", "/v3/rtconf/owners/s-1/parameters", std::string());
  EXPECT_EQ(a.status, 400) << a.body;
  EXPECT_EQ(Body(a)["message"], "EOF") << a.body;
  a = Rest("POST", "/v3/rtconf/owners/s-1/parameters", "{}");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(a.body, "{}");
  // The path's owner over the body's.
  a = Rest("POST", "/v3/rtconf/owners/s-1/parameters",
           R"({"owner_id":"s-2","parameters":[{"key":"a","value":1},{"key":"b","value":2},{"key":"c"}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = Rest("PUT", "/v3/rtconf/owners/s-1/parameters", R"({"parameters":[{"key":"a","value":1.5}]})");
  ASSERT_EQ(a.status, 200) << a.body;
  // Both spellings of the owner id in the query lose to the path. The filter has no effect: with a
  // limit of 1 all three entries still come back. c shows no value because a zero is left out of
  // the JSON.
  a = Rest("GET", "/v3/rtconf/owners/s-1/parameters?owner_id=s-2&ownerId=s-2&filter.limit=1");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(a), json::parse(R"({"owner_id":"s-1","parameters":[{"key":"a","value":1.5},{"key":"b","value":2},
                                    {"key":"c"}]})"))
      << a.body;
  // Nothing was stored under s-2, the owner named in the body above. Looking up a missing key of a
  // JSON object gives null, hence the comparison with nullptr.
  EXPECT_EQ(Body(Rest("GET", "/v3/rtconf/owners/s-2/parameters"))["parameters"], nullptr);

  // DELETE with repeated keys removes those keys.
  a = Rest("DELETE", "/v3/rtconf/owners/s-1/parameters?keys=a&keys=c");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(Body(Rest("GET", "/v3/rtconf/owners/s-1/parameters")),
            json::parse(R"({"owner_id":"s-1","parameters":[{"key":"b","value":2}]})"));

  a = Rest("POST", "/v3/rtconf/owners/s-1/symbols", R"({"owner_id":"s-2","symbols":["SHFE.cu2606","DCE.m2609"]})");
  ASSERT_EQ(a.status, 200) << a.body;
  a = Rest("GET", "/v3/rtconf/owners/s-1/symbols?ownerId=s-2");
  EXPECT_EQ(Body(a), json::parse(R"({"owner_id":"s-1","symbols":["SHFE.cu2606","DCE.m2609"]})")) << a.body;
  // An owner without a row answers 200 with its id alone, as the empty list is left out.
  EXPECT_EQ(Body(Rest("GET", "/v3/rtconf/owners/s-9/symbols")), json::parse(R"({"owner_id":"s-9"})"));
  const auto symbols = sink_.Records<api::Symbols>(EventKind::kStrategySymbol);
  // The announced record carries the owner of the path, s-1, not the s-2 of the body.
  ASSERT_EQ(symbols.size(), 1u);
  EXPECT_EQ(symbols[0].owner_id(), "s-1");

  // A field the message does not have makes the body invalid; it is not ignored.
  EXPECT_EQ(Rest("POST", "/v3/rtconf/owners/s-1/symbols", R"({"nope":[]})").status, 400);
  a = Rest("PUT", "/v3/rtconf/owners/s-1/parameters", R"({"parameters":[{"key":"x","value":1e999}]})");
  EXPECT_EQ(a.status, 400) << "a number JSON cannot hold is refused: " << a.body;
  // Owner ids no strategy id may be: refused as the strategy service refuses them, nothing stored.
  for (const auto& [path_id, id] : {std::pair{"a%23b", "a#b"}, {"%2E%2E", ".."}, {"a..b", "a..b"}, {"a+b", "a+b"}}) {
    // path_id is the form sent in the URL and id what the server must see after decoding: %23 is
    // "#", which unescaped would start a fragment, and %2E%2E is "..", which a client might
    // resolve as a path step. "a+b" must keep its plus and not turn into a space.
    const std::string route = std::string("/v3/rtconf/owners/") + path_id;
    for (const auto& [method, tail, body] :
         {std::tuple{"POST", "/parameters", R"({"parameters":[{"key":"a","value":1}]})"},
          {"PUT", "/parameters", R"({"parameters":[{"key":"a","value":1}]})"},
          {"POST", "/symbols", R"({"symbols":["SHFE.cu2606"]})"}}) {
      a = Rest(method, route + tail, std::string(body));
      EXPECT_EQ(a.status, 500) << method << " " << route << tail << ": " << a.body;
      // The message quotes the decoded id, so this also checks that the path was unescaped before
      // the id was tested.
      EXPECT_EQ(Body(a)["message"],
                std::string("strategy id \"") + id + "\" may not contain \"/\", \"+\", \"#\", NUL or \"..\"")
          << a.body;
    }
    // Reading takes these ids without the check, so the answer is an empty list under that id and
    // not an error.
    EXPECT_EQ(Body(Rest("GET", route + "/parameters")), json::parse(std::string(R"({"owner_id":")") + id + "\"}"))
        << "nothing stored under " << id;
  }
  EXPECT_EQ(Rest("GET", "/v3/rtconf/owners/s-1/parameters", std::nullopt, "").status, 401);
  EXPECT_EQ(Body(Rest("GET", "/v3/rtconf/owners/s-1/parameters", std::nullopt, kU2)),
            json::parse(R"({"owner_id":"s-1"})"))
      << "u2 reads only its own rows";
}

TEST_P(RtConfRpcTest, AnotherUserNeitherReadsNorChangesNorReachesTheOwnersLists) {
  ASSERT_EQ(Rest("POST", "/v3/rtconf/owners/s-1/parameters", R"({"parameters":[{"key":"fast","value":5}]})").status,
            200);
  ASSERT_EQ(Rest("POST", "/v3/rtconf/owners/s-1/symbols", R"({"symbols":["SHFE.cu2606"]})").status, 200);
  // Drops the two announcements of u1's own writes above, so that the final check sees only what
  // u2 caused.
  sink_.Clear();
  // The raw bodies are kept and later compared as text, so a change in order or formatting would
  // show too.
  const std::string params = Rest("GET", "/v3/rtconf/owners/s-1/parameters").body;
  const std::string symbols = Rest("GET", "/v3/rtconf/owners/s-1/symbols").body;

  // One request made as u2 and the body expected back; a null u2_answer means that only the status
  // is checked.
  struct Case {
    const char* method;
    const char* path;
    std::optional<std::string> body;
    const char* u2_answer;
  };
  const Case cases[] = {
      {"POST", "/v3/rtconf/owners/s-1/parameters", R"({"parameters":[{"key":"fast","value":1},{"key":"x"}]})", "{}"},
      {"PUT", "/v3/rtconf/owners/s-1/parameters", R"({"parameters":[{"key":"fast","value":666}]})", "{}"},
      {"POST", "/v3/rtconf/owners/s-1/symbols", R"({"symbols":["SHSE.600000"]})", "{}"},
      {"GET", "/v3/rtconf/owners/s-1/parameters", {}, nullptr},
      {"GET", "/v3/rtconf/owners/s-1/symbols", {}, R"({"owner_id":"s-1","symbols":["SHSE.600000"]})"},
      {"DELETE", "/v3/rtconf/owners/s-1/parameters?keys=fast", {}, "{}"},
      {"DELETE", "/v3/rtconf/owners/s-1/parameters", {}, "{}"},
      {"GET", "/v3/rtconf/owners/s-1/parameters", {}, R"({"owner_id":"s-1"})"},
  };
  // The cases depend on their order, since u2's own rows under s-1 build up: the writes come
  // first, then the reads that see them, then a delete of one key, a delete of the whole list and
  // a last read that finds it empty.
  for (const Case& c : cases) {
    const HttpAnswer a = Rest(c.method, c.path, c.body, kU2);
    EXPECT_EQ(a.status, 200) << c.method << " " << c.path << ": " << a.body;
    if (c.u2_answer != nullptr) {
      EXPECT_EQ(Body(a), json::parse(c.u2_answer)) << c.method << " " << c.path;
    }
  }
  EXPECT_EQ(Rest("GET", "/v3/rtconf/owners/s-1/parameters").body, params);
  EXPECT_EQ(Rest("GET", "/v3/rtconf/owners/s-1/symbols").body, symbols);
  // Events of every kind count here, not just parameters and symbols.
  EXPECT_TRUE(sink_.Events().empty()) << "nothing of u2's reaches u1's running strategy";
}

// Repeats the store's concurrency check through the whole gRPC path. Each writer brings its own
// key and all of them write "shared", by set or by add, so 50 + 1 = 51 keys must remain, each
// once.
TEST_P(RtConfRpcTest, FiftyConcurrentWritesOfOneOwnerLoseNothing) {
  constexpr int kWriters = 50;
  std::vector<std::thread> writers;
  for (int i = 0; i < kWriters; ++i) {
    writers.emplace_back([this, i] {
      api::Parameters params;
      params.set_owner_id("s-1");
      auto* own = params.add_parameters();
      own->set_key("k" + std::to_string(i));
      own->set_value(i);
      auto* shared = params.add_parameters();
      shared->set_key("shared");
      shared->set_value(i);
      Empty empty;
      // One stub may be used by many threads; the context, the request and the answer belong to
      // the single call.
      const grpc::Status s = i % 2 == 0 ? stub_->SetParameters(ServingHarness::As(kU1).get(), params, &empty)
                                        : stub_->AddParameters(ServingHarness::As(kU1).get(), params, &empty);
      EXPECT_TRUE(s.ok()) << s.error_message();
    });
  }
  for (std::thread& t : writers) t.join();
  std::map<std::string, int> keys;
  const api::Parameters stored = Get(kU1, "s-1");
  for (const auto& p : stored.parameters()) ++keys[p.key()];
  EXPECT_EQ(keys.size(), size_t{kWriters + 1});
  for (const auto& [key, n] : keys) EXPECT_EQ(n, 1) << key;
  // Counts the rows directly, because a read takes only the first row and would not reveal that
  // two writers had each inserted one.
  auto rows = engine().Query("SELECT count(*) FROM " + engine().Quote("rtconf_parameter"));
  ASSERT_TRUE(rows.ok());
  EXPECT_EQ(rows->front().Int(0), 1);
}

// TEST_P only defines the test bodies; they run for the databases this instantiation supplies.
YV_INSTANTIATE_DATABASE_TEST(RtConfRpcTest);

}  // namespace
}  // namespace yv::rtconf
