// End-to-end tests of the REST gateway over real sockets: HTTP client -> gateway -> loopback gRPC -> a
// recording server (a generic one, or typed handlers behind the RPC door with the real token check against
// yvplat-sim). The forwarding behaviours run both over the TCP connection and over the server's in-process
// channel.
#include "platform/core/restgw/rest_gateway.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <thread>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/message_differencer.h>
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include "account.pb.h"
#include "aclocal.service.grpc.pb.h"
#include "algo.service.pb.h"
#include "app/serv/service_manifest.h"
#include "app/serv/service_registration.h"
#include "backtest.service.pb.h"
#include "channel.service.pb.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/token_check.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/json/json_forms.h"
#include "platform/core/restgw/gateway_testing.h"
#include "sim/platform/sim_process.h"
#include "term.service.pb.h"
#include "trade.service.pb.h"

namespace yv::gateway {
namespace {

namespace fs = std::filesystem;
using testing::HttpCall;
using testing::HttpReply;
using testing::HttpTestClient;
using testing::RecordedCall;
using testing::RecordingGrpcServer;

// Upper bound for waits that should succeed. A wait returns as soon as its event comes, so the ten
// seconds are spent in full only when something has gone wrong.
constexpr auto kWait = std::chrono::seconds(10);
// StartGateway sets this as the gateway's body limit, 65536 bytes. BodiesAreCapped works right
// around it, with a chunked body of 65546 bytes above and a JSON body of 65460 bytes below, so a
// change here moves both cases along.
constexpr uint64_t kBodyCap = 64 * 1024;
constexpr size_t kOrdersLimit = 4096;  // the door's limit on a PlaceOrders request in DoorGatewayTest

// Finds the descriptor of a gRPC method from its wire path. The path must start with a slash and
// hold a second one before the method name, because the position found is used as an index without
// a check. The lookup goes through the generated pool, so it gives null for a service whose
// generated code is not linked into this test.
const google::protobuf::MethodDescriptor* MethodOf(std::string_view grpc_path) {
  // "/pkg.Service/Method" -> "pkg.Service.Method"
  std::string name(grpc_path.substr(1));
  // Package and service names contain dots but no slash, so after the leading slash is cut the
  // first one left stands before the method. "term.api.TermService/GetStatus" becomes
  // "term.api.TermService.GetStatus".
  name[name.find('/')] = '.';
  return google::protobuf::DescriptorPool::generated_pool()->FindMethodByName(name);
}

// The recorded request bytes equal the request record written in text form.
::testing::AssertionResult RequestIs(std::string_view grpc_path, const std::string& bytes, const std::string& text) {
  // The method's input type decides how both the recorded bytes and the expected text are parsed,
  // so one helper serves rows of many services without a template argument.
  const google::protobuf::MethodDescriptor* method = MethodOf(grpc_path);
  if (method == nullptr) return ::testing::AssertionFailure() << "no method " << grpc_path;
  // The generated factory owns the prototype, which serves only to make new messages. The two made
  // below belong to this function.
  const google::protobuf::Message* prototype =
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(method->input_type());
  std::unique_ptr<google::protobuf::Message> got(prototype->New());
  std::unique_ptr<google::protobuf::Message> want(prototype->New());
  // Each failure has its own text, so that a broken request, a typing error in a table row and a
  // real difference can be told apart in the test output.
  if (!got->ParseFromString(bytes)) return ::testing::AssertionFailure() << "request bytes do not parse";
  if (!google::protobuf::TextFormat::ParseFromString(text, want.get())) {
    return ::testing::AssertionFailure() << "bad expected text: " << text;
  }
  // The parsed records are compared, not the bytes, since protobuf does not promise one fixed
  // encoding for equal messages. Presence counts for sub-messages: the text "account { }" differs
  // from an empty text, which is how a row can require that a path parameter created its parent
  // record.
  if (google::protobuf::util::MessageDifferencer::Equals(*got, *want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "\n got: " << got->ShortDebugString()
                                       << "\nwant: " << want->ShortDebugString();
}

// A folder of its own under the test's temporary folder, removed at the end.
class TempDir {
 public:
  // mkdtemp replaces the X characters in place, so it needs a writable buffer. The pointer it
  // gives back points into that same buffer, and path_ takes its copy before the string goes out
  // of scope.
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "yv_rest_gateway_XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  // The overload with an error code is used so that a failed clean-up does not throw out of a
  // destructor. A symbolic link in the folder is removed as a link, without touching its target.
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// The parent folders are made first because an output stream does not create them. The stream is a
// temporary that closes at the end of the statement, so the content is written out before the
// caller goes on, for example to start a gateway on the folder.
void WriteFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Collects access-log lines for the tests to read. The lock lets the sink run on another thread
// than the test. The sink holds a pointer to this object, so the object must outlive the gateway
// it is given to; the fixtures ensure this by declaring it before the gateway.
class CapturedLines {
 public:
  LineSink Sink() {
    return [this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      // The view is copied into a string of its own, so that the stored line does not depend on
      // the caller's buffer after the sink returns.
      lines_.emplace_back(line);
    };
  }
  // Returns a copy taken under the lock, so that a test can walk the lines while further ones are
  // being added.
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// How the gateway reaches the gRPC server: over TCP, over the in-process channel, or (behind the RPC door) by
// the door's in-process calls where it serves them and the in-process channel elsewhere, as start-up wires it.
enum class Transport { kTcp, kInProcess, kDoor };

// Gives the readable suffix of a parameterised test's name, so a failure shows as ".../Tcp" or
// ".../Door" and not as a number. GoogleTest accepts only letters, digits and underscores here,
// and the names must differ from each other.
std::string TransportName(const ::testing::TestParamInfo<Transport>& info) {
  switch (info.param) {
    case Transport::kTcp:
      return "Tcp";
    case Transport::kInProcess:
      return "InProcess";
    case Transport::kDoor:
      return "Door";
  }
  // Not reached for the three enumerators above. Without a default branch the compiler can still
  // warn when a new transport is added and not named here.
  return "";
}

// A gateway with every system service over a target port, or over `in_process` channels when given.
std::unique_ptr<RestGateway> StartGateway(int grpc_port, const fs::path& static_root, CapturedLines& lines,
                                          const std::function<void(RestGatewaySettings&)>& tweak = nullptr,
                                          ChannelFactory in_process = nullptr) {
  // The settings are filled in completely before the gateway is built from them; after that the
  // order is registration of the services, then Start. Callers get a gateway that is already
  // listening.
  RestGatewaySettings settings;
  settings.http.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so tests that run side by side do not collide. The
  // chosen port is read back through the gateway's port().
  settings.http.port = 0;
  settings.http.max_body_bytes = kBodyCap;
  // The target is set even when in-process channels are given; the factory on the next line
  // decides whether it is used.
  settings.forwarding.target = "127.0.0.1:" + std::to_string(grpc_port);
  settings.forwarding.channel_factory = std::move(in_process);
  settings.static_root = static_root;
  settings.access_log = lines.Sink();
  // The tweak runs after the defaults, so it can replace any of them, and before the gateway is
  // built, so its changes take effect.
  if (tweak) tweak(settings);
  auto gateway = std::make_unique<RestGateway>(settings);
  Status s = RegisterSystemServices(*gateway, Logger());
  // EXPECT is used here and below because GoogleTest's ASSERT macros need a function returning
  // void. After a failure the function goes on and still returns the gateway, with the failure
  // recorded.
  EXPECT_TRUE(s.ok()) << s.message();
  Result<uint16_t> port = gateway->Start();
  EXPECT_TRUE(port.ok()) << port.status().message();
  return gateway;
}

// One row of a forwarding table: the HTTP request to send and the call that must come out of it.
// An empty request text stands for a record with no field set. The headers have a default so that
// rows without special headers can leave them out.
struct RouteCase {
  const char* method;
  const char* target;
  const char* body;
  const char* grpc_path;
  const char* request;  // the request record the service receives, in text form
  HeaderList headers = {};
};

// One row of a refusal table. The prefix is enough where the rest of the message may vary. An
// empty prefix merely switches off the JSON checks in ExpectRefused, so it is also used for JSON
// errors whose wording the test does not pin, such as the body that is not JSON.
struct RefusedCase {
  const char* method;
  const char* target;
  const char* body;
  int status;
  const char* message_prefix;  // of the JSON "message"; empty: a plain-text answer
};

// Extracts the "message" member of a JSON error body (enough for these bodies).
std::string JsonMessage(const std::string& body) {
  // The search can't stop inside the "error" text that comes before: a quote within a JSON string
  // is written with a backslash, so this run of plain quotes occurs only at the real member.
  const std::string key = "\"message\":\"";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  std::string out;
  // The loop ends at the first quote without a backslash. Escaped quotes do not end it, because
  // the branch below steps over the backslash and takes the next character with it.
  for (size_t i = at + key.size(); i < body.size() && body[i] != '"'; ++i) {
    if (body[i] == '\\' && i + 1 < body.size()) {
      ++i;
      if (body[i] == 'u' && i + 4 < body.size()) {
        out.push_back(static_cast<char>(std::stoi(body.substr(i + 1, 4), nullptr, 16)));
        i += 4;
        continue;
      }
      // The newline needs its own case. Escapes that stand for themselves, such as the quote and
      // the backslash, fall through to the push below.
      if (body[i] == 'n') {
        out.push_back('\n');
        continue;
      }
    }
    out.push_back(body[i]);
  }
  return out;
}

// Fixture with a recording gRPC server, a small public folder and a gateway in front of both. The
// helpers send one HTTP request and then look at what the server recorded. SetUp asks the virtual
// transport() how to connect the two, so the same helpers serve the plain tests and the
// parameterised ones.
class RestGatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server must run before the gateway is started: its port goes into the gateway's target,
    // and the in-process channel can be had only from a started server.
    ASSERT_GT(grpc_.Start(), 0);
    root_ = temp_.path() / "public";
    WriteFile(root_ / "index.html", "<h1>terminal</h1>");
    WriteFile(root_ / "app.js", "console.log(1);");
    WriteFile(root_ / "sub" / "index.html", "<p>sub</p>");
    // This file lies beside the public folder, not in it. It can show up in an answer only if a
    // request path has got out of the root, and its text is what the static-file test searches
    // for.
    WriteFile(temp_.path() / "secret.txt", "top secret");
    // A link inside the folder whose target lies outside: its path looks harmless, so only a check
    // of where it leads can refuse it.
    fs::create_symlink(temp_.path() / "secret.txt", root_ / "link.txt");
    ChannelFactory in_process;
    if (transport() == Transport::kInProcess) {
      // The lambda keeps a pointer to the fixture, which is valid because the gateway is destroyed
      // before the recording server.
      in_process = [this](const grpc::ChannelArguments& args) { return grpc_.InProcessChannel(args); };
    }
    // With no factory filled in above, the gateway connects to the server's port over TCP.
    gateway_ = StartGateway(grpc_.port(), root_, lines_, nullptr, std::move(in_process));
  }

  // It is read in SetUp and not in a constructor, so the override of a derived fixture is the one
  // that runs.
  virtual Transport transport() const { return Transport::kTcp; }

  // Uses a new client for the call, so no connection state passes from one request to the next. If
  // the exchange fails, the failure is recorded and an empty reply is returned, which lets the
  // caller's checks fail normally in place of reading a missing value.
  HttpReply Send(HttpCall call) {
    HttpTestClient client(gateway_->port());
    Result<HttpReply> reply = client.Send(call);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    return reply.ok() ? *reply : HttpReply{};
  }

  HttpReply Send(const char* method, const std::string& target, const std::string& body = "", HeaderList headers = {}) {
    HttpCall call;
    call.method = method;
    call.target = target;
    call.body = body;
    call.headers = std::move(headers);
    // A GET or HEAD without a body is sent without Content-Length. A POST, PUT or DELETE with an
    // empty body still declares one. The views are needed because comparing two plain char
    // pointers would compare addresses, not text.
    call.no_content_length = body.empty() && (std::string_view(method) == "GET" || std::string_view(method) == "HEAD");
    return Send(call);
  }

  // Sends the row's request and checks that it became exactly one call, to the right method and
  // with the right record. The calls are cleared first, so index 0 belongs to this row. A failed
  // ASSERT leaves this helper only; the caller's loop goes on with the next row.
  void ExpectForwarded(const RouteCase& c) {
    grpc_.ClearCalls();
    HttpReply reply = Send(c.method, c.target, c.body, c.headers);
    ASSERT_EQ(reply.status, 200) << c.method << " " << c.target << ": " << reply.body;
    // Waits for the record before reading it, so the check does not depend on which thread gets
    // ahead.
    ASSERT_TRUE(grpc_.WaitForCalls(1, kWait));
    std::vector<RecordedCall> calls = grpc_.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.target;
    EXPECT_EQ(calls[0].method, c.grpc_path) << c.method << " " << c.target;
    EXPECT_TRUE(RequestIs(c.grpc_path, calls[0].request, c.request)) << c.method << " " << c.target;
  }

  // Sends the row's request and checks the refusal and, above all, that the service saw nothing.
  // The JSON part expects code 3, gRPC's INVALID_ARGUMENT, so rows with a message prefix must be
  // errors of the request itself.
  void ExpectRefused(const RefusedCase& c) {
    grpc_.ClearCalls();
    HttpReply reply = Send(c.method, c.target, c.body);
    EXPECT_EQ(reply.status, c.status) << c.method << " " << c.target << ": " << reply.body;
    if (*c.message_prefix != '\0') {
      EXPECT_EQ(reply.Header("Content-Type"), "application/json;charset=utf-8") << c.target;
      EXPECT_NE(reply.body.find("\"code\":3"), std::string::npos) << c.target << ": " << reply.body;
      const std::string message = JsonMessage(reply.body);
      // A reverse search limited to position 0 is a "starts with" test: it gives 0 when the prefix
      // stands at the front and npos otherwise.
      EXPECT_EQ(message.rfind(c.message_prefix, 0), 0u) << c.target << ": " << message;
    }
    EXPECT_TRUE(grpc_.Calls().empty()) << c.method << " " << c.target << " reached the service";
  }

  // The order of the members matters. They are destroyed from the last to the first, so the
  // gateway goes while the server it calls, the folder it serves from and the log sink it writes
  // to still exist.
  RecordingGrpcServer grpc_;
  TempDir temp_;
  fs::path root_;
  CapturedLines lines_;
  std::unique_ptr<RestGateway> gateway_;
};

// The forwarding behaviours, over TCP and over the in-process channel.
class RestForwardingTest : public RestGatewayTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // GetParam() may be read here because SetUp, which calls this, runs with the test's parameter
  // already in place.
  Transport transport() const override { return GetParam(); }
};

// The third transport is left out because this fixture's server has no RPC door; DoorGatewayTest
// covers it.
INSTANTIATE_TEST_SUITE_P(Transports, RestForwardingTest, ::testing::Values(Transport::kTcp, Transport::kInProcess),
                         TransportName);

// Pins how a request becomes a record. A path parameter beats the same field from the body or the
// query: PUT on ".../A1" with account_id "B2" in the body gives "A1" and keeps the title. A single
// field takes its first value, so "all=true&all=false" is true. Commas are not split: "A1,A2" is
// one element. Where the snake_case and camelCase names both occur, the camelCase one wins, so
// "group_ids=A&groupIds=B" gives "B". Unknown or differently capitalised names are ignored.
TEST_F(RestGatewayTest, RoutesOfTheOtherServicesAndTheirProfiles) {
  // The services differ on purpose in how strict they are. For strategies a semicolon separates
  // pairs and the broken "%zz" is dropped, so "strategy_ids=a;strategyIds=b&x=%zz" still gives
  // "b"; the settings route refuses both forms in the next test. Numbers may be hexadecimal:
  // "0x10" is 16. Times are converted to UTC: 10:00:00.5 at +08:00 is 02:00:00.5, stored as
  // 500000000 nanos. Overlapping patterns are pinned too: "notice/logs" reads the notice settings
  // of account "logs", while "enabled/logs" reads the logs of account "enabled".
  const RouteCase cases[] = {
      // Trade gateway service.
      {"POST", "/v3/account-connections", "", "/tradegw.api.TradegwService/AddAccountConnection", ""},
      {"POST", "/v3/account-connections", R"({"channel_id":"c1","conn_type":2})",
       "/tradegw.api.TradegwService/AddAccountConnection", R"(channel_id: "c1" conn_type: 2)"},
      {"GET", "/v3/account-connections?account_ids=A1&account_ids=A2&filter.limit=3", "",
       "/tradegw.api.TradegwService/GetAccountConnections",
       R"(account_ids: "A1" account_ids: "A2" filter { limit: 3 })"},
      {"GET", "/v3/account-connections?accountIds=A1,A2", "", "/tradegw.api.TradegwService/GetAccountConnections",
       R"(account_ids: "A1,A2")"},
      {"PUT", "/v3/account-connections/A1", R"({"account":{"account_id":"B2","title":"t"},"channel_id":"c"})",
       "/tradegw.api.TradegwService/SetAccountConnection",
       R"(account { account_id: "A1" title: "t" } channel_id: "c")"},
      {"PUT", "/v3/account-connections/A1", "", "/tradegw.api.TradegwService/SetAccountConnection",
       R"(account { account_id: "A1" })"},
      {"PUT", "/v3/account-connections/", "{}", "/tradegw.api.TradegwService/SetAccountConnection", R"(account { })"},
      {"DELETE", "/v3/account-connections", "", "/tradegw.api.TradegwService/DelAccountConnections", ""},
      {"GET", "/v3/account-statuses?filter.limit=0x10", "", "/tradegw.api.TradegwService/GetAccountStatuses",
       "filter { limit: 16 }"},
      {"PATCH", "/v3/account-connections/A1/cash/cum-inout", R"({"cum_inout":1000.5,"account_id":"B2"})",
       "/tradegw.api.TradegwService/SetAccountCumInout", R"(account_id: "A1" cum_inout: 1000.5)"},
      {"PATCH", "/v3/account-connections/A1/credential", R"({"password":"p"})",
       "/tradegw.api.TradegwService/SetAccountCredential", R"(account_id: "A1" password: "p")"},
      {"DELETE", "/v3/account-connections/A1/credential?account_id=B2", "",
       "/tradegw.api.TradegwService/DelAccountCredential", R"(account_id: "A1")"},
      {"GET", "/v3/account-connections/A1/credential?accountId=B2", "",
       "/tradegw.api.TradegwService/GetAccountCredential", R"(account_id: "A1")"},
      // Terminal, tag and group services.
      {"GET", "/v3/term-serv/status?x=1", "", "/term.api.TermService/GetStatus", ""},
      {"GET", "/v3/term-serv/status:", "", "/term.api.TermService/GetStatus", ""},
      {"POST", "/v3/term-serv/shutdown", "", "/term.api.TermService/Shutdown", ""},
      {"POST", "/v3/term-serv/shutdown", R"({"reason":1})", "/term.api.TermService/Shutdown", "reason: 1"},
      {"GET", "/v3/term-serv/settings?keys=a&keys=b", "", "/term.api.TermService/GetSettings",
       R"(keys: "a" keys: "b")"},
      {"GET", "/v3/term-serv/settings?all=true&all=false&Keys=x", "", "/term.api.TermService/GetSettings", "all: true"},
      {"PUT", "/v3/term-serv/settings?data[z]=1", R"({"data":{"k":"v"}})", "/term.api.TermService/SetSettings",
       R"(data { key: "k" value: "v" })"},
      {"DELETE", "/v3/term-serv/settings?keys=a", R"({"keys":["b"]})", "/term.api.TermService/DelSettings",
       R"(keys: "a")"},
      {"GET", "/v3/term-serv/cache/instruments", "", "/term.api.TermService/GetInstruments", ""},
      // A form POST standing in for the method its override names; this profile reads the URL query only.
      {"POST",
       "/v3/term-serv/settings?keys=a",
       "keys=b",
       "/term.api.TermService/GetSettings",
       R"(keys: "a")",
       {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-HTTP-Method-Override", "get"}}},
      {"POST", "/v3/term-serv/tags", "", "/term.api.TagService/AddTag", ""},
      {"DELETE", "/v3/term-serv/tags?name=a&created_at=2019-05-01T10:00:00.5%2B08:00", "",
       "/term.api.TagService/DelTag", R"(name: "a" created_at { seconds: 1556676000 nanos: 500000000 })"},
      {"GET", "/v3/term-serv/tags?names=a&names=b", "", "/term.api.TagService/GetTags", R"(names: "a" names: "b")"},
      {"POST", "/v3/term-serv/tag-obj", R"({"tagName":"B1","tag_name":"A1"})", "/term.api.TagService/AddTagToObj",
       R"(tag_name: "B1")"},
      {"POST", "/v3/term-serv/tag-obj", R"({"tag_name":"t","obj_id":"o"})", "/term.api.TagService/AddTagToObj",
       R"(tag_name: "t" obj_id: "o")"},
      {"DELETE", "/v3/term-serv/tag-obj?tagName=t&objId=o", "", "/term.api.TagService/DelTagFromObj",
       R"(tag_name: "t" obj_id: "o")"},
      {"GET", "/v3/term-serv/tag-obj?tag_name=t&tag_name=u", "", "/term.api.TagService/GetObjByTag",
       R"(tag_name: "t")"},
      {"POST", "/v3/term-serv/groups", R"({"group_name":"N"})", "/term.api.GroupService/AddGroup",
       R"(group_name: "N")"},
      {"DELETE", "/v3/term-serv/groups?group_id=G&created_at=2019-05-01T02:00:00Z", "",
       "/term.api.GroupService/DelGroup", R"(group_id: "G" created_at { seconds: 1556676000 })"},
      {"GET", "/v3/term-serv/groups?group_ids=A&groupIds=B", "", "/term.api.GroupService/GetGroups",
       R"(group_ids: "B")"},
      {"PUT", "/v3/term-serv/groups/G", R"({"group_id":"X","group_name":"N"})", "/term.api.GroupService/SetGroup",
       R"(group_id: "G" group_name: "N")"},
      {"PUT", "/v3/term-serv/groups/G:1", "", "/term.api.GroupService/SetGroup", R"(group_id: "G:1")"},
      {"POST", "/v3/term-serv/group-obj", R"({"group_id":"G","obj_id":"o"})", "/term.api.GroupService/AddObjToGroup",
       R"(group_id: "G" obj_id: "o")"},
      {"DELETE", "/v3/term-serv/group-obj?groupId=G&objId=o", "", "/term.api.GroupService/DelObjFromGroup",
       R"(group_id: "G" obj_id: "o")"},
      {"GET", "/v3/term-serv/group-obj", "", "/term.api.GroupService/GetObjByGroup", ""},
      // Strategy service: lenient query, empty and chunked bodies.
      {"POST", "/v3/strategies", "", "/strategy.api.StrategyService/AddStrategy", ""},
      {"GET", "/v3/strategies?strategy_ids=a;strategyIds=b&x=%zz&filter.limit=5", "",
       "/strategy.api.StrategyService/GetStrategies", R"(strategy_ids: "b" filter { limit: 5 })"},
      {"GET", "/v3/strategies-of-stage?stages=0x2&stages=3", "", "/strategy.api.StrategyService/GetStrategiesOfStage",
       "stages: 2 stages: 3"},
      {"PUT", "/v3/strategies/S1", R"({"strategy_id":"S2","name":"n"})", "/strategy.api.StrategyService/SetStrategy",
       R"(strategy_id: "S1" name: "n")"},
      {"PUT", "/v3/strategies/", "", "/strategy.api.StrategyService/SetStrategy", ""},
      {"DELETE", "/v3/strategies", "", "/strategy.api.StrategyService/DelStrategies", ""},
      {"PUT", "/v3/strategies/S1/accounts", R"({"account_ids":["A"],"stage":3})",
       "/strategy.api.StrategyService/SetAccounts", R"(strategy_id: "S1" stage: 3 account_ids: "A")"},
      {"GET", "/v3/strategies/S1/accounts?strategy_id=S2&stage=2", "", "/strategy.api.StrategyService/GetAccounts",
       R"(strategy_id: "S1" stage: 2)"},
      {"GET", "/v3/strategies-to-account/A?account_id=B", "", "/strategy.api.StrategyService/GetStrategiesToAccount",
       R"(account_id: "A")"},
      {"GET", "/v3/strategy-statuses?strategy_ids=s", "", "/strategy.api.StrategyService/GetStrategyStatuses",
       R"(strategy_ids: "s")"},
      {"POST", "/v3/strategy-statuses", R"({"data":[{"strategy_id":"s"}]})",
       "/strategy.api.StrategyService/SetStrategyStatuses", R"(data { strategy_id: "s" })"},
      {"POST", "/v3/strategy-commands/S1/stop", R"({"strategy_id":"S2","reason":1})",
       "/strategy.api.StrategyService/StopStrategy", R"(strategy_id: "S1" reason: 1)"},
      {"GET", "/v3/strategy-commands", "", "/strategy.api.StrategyService/GetStartCommands", ""},
      {"PUT", "/v3/strategy-commands/S1", R"({"command":"run"})", "/strategy.api.StrategyService/SetStartCommand",
       R"(strategy_id: "S1" command: "run")"},
      {"POST", "/v3/strategy-logs", R"({"data":[{"msg":"m"}]})", "/strategy.api.StrategyService/AddStrategyLogs",
       R"(data { msg: "m" })"},
      {"GET", "/v3/strategy-logs/S1?strategyId=S2&filter.limit=3", "", "/strategy.api.StrategyService/GetStrategyLogs",
       R"(strategy_id: "S1" filter { limit: 3 })"},
      // Risk service: an empty body is refused (below), "{}" is the empty request.
      {"GET", "/v3/risk/config/enabled?account_ids=A&account_ids=B", "", "/risk.api.RiskService/GetEnabledConfig",
       R"(account_ids: "A" account_ids: "B")"},
      {"PUT", "/v3/risk/config/enabled/A", R"({"account_id":"B","enabled":true})",
       "/risk.api.RiskService/SetEnabledConfig", R"(account_id: "A" enabled: true)"},
      {"GET", "/v3/risk/config/notice/A?x=1", "", "/risk.api.RiskService/GetNoticeConfig", R"(account_id: "A")"},
      {"PUT", "/v3/risk/config/throttle-rule/A", R"({"account_id":"B"})", "/risk.api.RiskService/SetThrottleRuleConfig",
       R"(account_id: "A")"},
      {"GET", "/v3/risk/config/notice/logs", "", "/risk.api.RiskService/GetNoticeConfig", R"(account_id: "logs")"},
      {"GET", "/v3/risk/config/enabled/logs", "", "/risk.api.RiskService/GetConfigLogs", R"(account_id: "enabled")"},
      {"GET", "/v3/risk/logs/A?account_id=B&accountId=C&filter.limit=10&filter.limit=20", "",
       "/risk.api.RiskService/GetRiskLogs", R"(account_id: "A" filter { limit: 10 })"},
      {"GET", "/v3/risk/logs/A/intraday", "", "/risk.api.RiskService/GetIntradayRiskLogs", R"(account_id: "A")"},
      {"DELETE", "/v3/risk/logs/A?account_id=B", R"({"x":1})", "/risk.api.RiskService/DelRiskLogs",
       R"(account_id: "A")"},
      // Runtime configuration.
      {"POST", "/v3/rtconf/owners/S1/parameters", "{}", "/rtconf.api.RuntimeConfigService/AddParameters",
       R"(owner_id: "S1")"},
      {"PUT", "/v3/rtconf/owners/S1/parameters", R"({"owner_id":"S2","parameters":[{"key":"k","value":1.5}]})",
       "/rtconf.api.RuntimeConfigService/SetParameters", R"(owner_id: "S1" parameters { key: "k" value: 1.5 })"},
      {"GET", "/v3/rtconf/owners/S1/symbols?ownerId=S2", "", "/rtconf.api.RuntimeConfigService/GetSymbols",
       R"(owner_id: "S1")"},
      {"DELETE", "/v3/rtconf/owners/S1/parameters?keys=a&keys=b", "", "/rtconf.api.RuntimeConfigService/DelParameters",
       R"(owner_id: "S1" keys: "a" keys: "b")"},
      // Performance and backtests.
      {"GET", "/v3/indicator-durations/intraday?accountId=A", "",
       "/performance.api.PerformanceIntradayService/GetIntradayIndicators", R"(account_id: "A")"},
      {"POST", "/v3/backtests/S1/data", R"({"result":{"request":{"strategy_id":"S2","initial_cash":5}}})",
       "/backtest.api.BacktestService/AddBacktestData", R"(result { request { strategy_id: "S1" initial_cash: 5 } })"},
      {"PUT", "/v3/backtests/S1/data", "", "/backtest.api.BacktestService/SetBacktestData",
       R"(result { request { strategy_id: "S1" } })"},
      {"GET", "/v3/backtests/S1/results?backtest_id=B", "", "/backtest.api.BacktestService/GetResults",
       R"(strategy_id: "S1" backtest_id: "B")"},
      {"GET", "/v3/backtests/S1/results/B?backtest_id=C", "", "/backtest.api.BacktestService/GetResults",
       R"(strategy_id: "S1" backtest_id: "B")"},
      {"POST", "/v3/backtests/S1/comments/B", R"({"comment":"c"})", "/backtest.api.BacktestService/SetComment",
       R"(strategy_id: "S1" backtest_id: "B" comment: "c")"},
      {"POST", "/v3/backtest-stream", R"({"strategy_id":"s"})", "/backtest.api.BacktestStreamService/Start",
       R"(strategy_id: "s")"},
      {"POST", "/v3/backtest-stream/B/eod", R"({"exchange":"SHFE"})", "/backtest.api.BacktestStreamService/EOD",
       R"(backtest_id: "B" exchange: "SHFE")"},
      {"POST", "/v3/backtest-batch", "", "/backtest.api.BacktestBatchService/Batch", ""},
      // Discovery: both route families, lenient query.
      {"GET", "/v1/discovery/services?names=ds-core-rpc&names=auth-token-rpc", "",
       "/discovery.api.DiscoveryService/GetServices", R"(names: "ds-core-rpc" names: "auth-token-rpc")"},
      {"GET", "/v3/discovery/services?names=%zz&names=x", "", "/discovery.api.DiscoveryService/GetServices",
       R"(names: "x")"},
      {"GET", "/v1/discovery/service-names?%zz", "", "/discovery.api.DiscoveryService/GetServiceNames", ""},
      {"GET", "/v3/discovery/services-by-tags?tags=t", "", "/discovery.api.DiscoveryService/GetServicesByTags",
       R"(tags: "t")"},
  };
  // The rows share one gateway and one server, so the table also shows that a request leaves
  // nothing behind that changes the next.
  for (const RouteCase& c : cases) ExpectForwarded(c);

  // A chunked body is read like any other.
  grpc_.ClearCalls();
  // The fifth value turns on chunked transfer, so the body comes without a length declared in
  // advance. The blank inside the name must survive the joining of the chunks.
  HttpCall chunked{"POST", "/v3/strategies", {}, R"({"name":"chunked name"})", true, false};
  HttpReply reply = Send(chunked);
  ASSERT_EQ(reply.status, 200) << reply.body;
  ASSERT_EQ(grpc_.Calls().size(), 1u);
  EXPECT_TRUE(
      RequestIs("/strategy.api.StrategyService/AddStrategy", grpc_.Calls()[0].request, R"(name: "chunked name")"));
}

// Each row must be refused without a call to the service. An empty body is an error for the risk
// and runtime-configuration services ("EOF"), and so is one of blanks, though other services take
// an empty body as the empty request. Errors name the field and quote the value, so a client can
// find its mistake.
TEST_F(RestGatewayTest, RequestErrorsAreRefusedBeforeTheCall) {
  // Some values sit right at a limit. 2147483648 is one more than the largest 32-bit signed
  // integer, hence "value out of range", while "two" is "invalid syntax". "%C3%28" is a correct
  // URL escape but not UTF-8: the byte C3 announces a second byte of the range 80 to BF, and 28 is
  // not one. A trailing colon is accepted on "status:" above but answers 404 on
  // "strategy-statuses:".
  const RefusedCase cases[] = {
      {"PUT", "/v3/risk/config/throttle-rule/A", "", 400, "EOF"},
      {"POST", "/v3/rtconf/owners/S1/parameters", "  ", 400, "EOF"},
      {"PUT", "/v3/risk/config/throttle-rule/A", R"({"rules":[{"nope":1}]})", 400, "(rules[0]) nope"},
      {"GET", "/v3/term-serv/settings?all=yes", "", 400, "field all: parsing \"yes\": invalid syntax"},
      {"GET", "/v3/term-serv/settings?all", "", 400, "field all: parsing \"\""},
      {"GET", "/v3/term-serv/settings?keys=%zz", "", 400, "invalid URL escape \"%zz\""},
      {"GET", "/v3/term-serv/settings?keys=a;keys=b", "", 400, "invalid semicolon separator in query"},
      {"DELETE", "/v3/term-serv/tags?name=a&created_at=yesterday", "", 400, "bad Timestamp: "},
      {"POST", "/v3/term-serv/tags", R"({"created_at":"yesterday"})", 400, ""},
      {"PUT", "/v3/term-serv/groups/G", "{not json", 400, ""},
      {"GET", "/v3/strategies-of-stage?stages=two", "", 400, "field stages: parsing \"two\": invalid syntax"},
      {"GET", "/v3/strategies?filter=x", "", 400, "field filter: unsupported message type"},
      {"GET", "/v3/strategies?strategy_ids.x=1", "", 400, "unexpected repeated field in strategy_ids.x"},
      {"GET", "/v3/indicator-durations/intraday?filter.limit=ten", "", 400, "field filter.limit: parsing \"ten\""},
      {"GET", "/v3/account-statuses?filter.limit=2147483648", "", 400,
       "field filter.limit: parsing \"2147483648\": value out of range"},
      {"GET", "/v3/strategy-logs/S1?filter.page=99999999999999999999", "", 400, "field filter.page"},
      {"GET", "/v3/account-connections?account_ids=%C3%28", "", 400, "field account_ids: invalid UTF-8"},
      // Routing: plain-text answers.
      {"GET", "/v3/term-serv/status:x", "", 404, ""},
      {"GET", "/v3/strategy-statuses:", "", 404, ""},
      {"GET", "/v3/nothing/here", "", 404, ""},
      {"GET", "/v3/strategies/S1", "", 405, ""},
      {"POST", "/v3/term-serv/status", "{}", 405, ""},
      {"GET", "/v3/%zz", "", 400, ""},
  };
  for (const RefusedCase& c : cases) ExpectRefused(c);

  // The path is known, but for another method. The answer is then 405, and its Allow header names
  // the method that would work.
  HttpReply not_allowed = Send("GET", "/v3/account-trade/orders");
  EXPECT_EQ(not_allowed.status, 405);
  EXPECT_EQ(not_allowed.body, "Method Not Allowed");
  EXPECT_EQ(not_allowed.Header("Allow"), "POST");
  EXPECT_EQ(not_allowed.Header("Content-Type"), "text/plain; charset=utf-8");
  // One segment more and no pattern matches for any method, so this is a 404 and not a 405.
  // Together the two requests fix the line between the answers.
  HttpReply not_found = Send("GET", "/v3/account-trade/statuses/x");
  EXPECT_EQ(not_found.status, 404);
  EXPECT_EQ(not_found.body, "Not Found");
}

// Runs through the gRPC error codes 1 to 16 and checks the HTTP status and the exact bytes of the
// body for each, since clients read both.
TEST_P(RestForwardingTest, ErrorBodyAndStatusOfEveryCode) {
  // Indexed by gRPC code. Entry 0 belongs to OK and is there only to keep the index equal to the
  // code; the loop starts at 1. For example NOT_FOUND, 5, gives 404, RESOURCE_EXHAUSTED, 8, gives
  // 429 and UNAVAILABLE, 14, gives 503.
  const int statuses[] = {200, 408, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  for (int code = 1; code <= 16; ++code) {
    testing::CallBehaviour b;
    b.code = code;
    b.message = "failure " + std::to_string(code) + " <&>";
    grpc_.SetBehaviour("/term.api.TermService/GetStatus", b);
    HttpReply reply = Send("GET", "/v3/term-serv/status");
    EXPECT_EQ(reply.status, statuses[code]) << code;
    EXPECT_EQ(reply.Header("Content-Type"), "application/json;charset=utf-8");
    const std::string text = "failure " + std::to_string(code) + " \\u003c&\\u003e";
    // The whole body is compared, so the order of the members (error, code, message) and the lack
    // of blanks are part of what is fixed.
    EXPECT_EQ(reply.body,
              "{\"error\":\"" + text + "\",\"code\":" + std::to_string(code) + ",\"message\":\"" + text + "\"}")
        << code;
  }
  // An error without a message leaves "error" and "message" out; one with details writes them.
  testing::CallBehaviour silent;
  silent.code = 16;
  grpc_.SetBehaviour("/term.api.TermService/GetStatus", silent);
  EXPECT_EQ(Send("GET", "/v3/term-serv/status").body, R"({"code":16})");

  const std::string type_url = "type.googleapis.com/google.protobuf.Duration";
  // The detail is written directly in protobuf's wire form. Its length fits in one byte because it
  // is below 128: the type URL has 44 characters and the whole record 50 bytes. A longer type name
  // would need a length of two bytes and break this way of building it.
  std::string any = "\x0a" + std::string(1, static_cast<char>(type_url.size())) + type_url + "\x12\x02\x08\x01";
  testing::CallBehaviour detailed;
  detailed.code = 5;
  detailed.message = "gone";
  // The status record repeats the code and the message set above and then carries the detail. The
  // answer is expected to show the detail as JSON, with the duration written as "1s".
  detailed.details = "\x08\x05\x12\x04gone\x1a" + std::string(1, static_cast<char>(any.size())) + any;
  grpc_.SetBehaviour("/term.api.TermService/GetStatus", detailed);
  HttpReply with_details = Send("GET", "/v3/term-serv/status");
  EXPECT_EQ(with_details.status, 404);
  EXPECT_EQ(
      with_details.body,
      R"({"error":"gone","code":5,"message":"gone","details":[{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1s"}]})");
}

// Checks the JSON form of answers. The 64-bit volume becomes the string "5", while side stays a
// number, and fields that are not set are left out.
TEST_P(RestForwardingTest, AnswersInTheRestJsonForm) {
  core::api::Orders orders;
  core::api::Order* o = orders.add_data();
  o->set_account_id("A1");
  o->set_volume(5);
  o->set_side(1);
  testing::CallBehaviour b;
  b.answer = orders.SerializeAsString();
  grpc_.SetBehaviour("/trade.api.TradeService/PlaceOrders", b);
  // The answer is fixed by the behaviour set above, not computed from this request, so it may hold
  // a side that the request does not.
  HttpReply reply = Send("POST", "/v3/account-trade/orders", R"({"data":[{"account_id":"A1","volume":5}]})");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.Header("Content-Type"), "application/json;charset=utf-8");
  EXPECT_EQ(reply.body, R"({"data":[{"account_id":"A1","side":1,"volume":"5"}]})");
  // An answer with every field at its zero value, and the empty record.
  EXPECT_EQ(Send("GET", "/v3/account-trade/cash/A").body, "{}");
  EXPECT_EQ(Send("POST", "/v3/account-trade/cancel-orders", "{}").body, "{}");
  // An answer that does not decode as the method's record.
  testing::CallBehaviour broken;
  // In protobuf's encoding a byte with its top bit set announces a further byte, so these three
  // break off in the middle of a number and can't be parsed.
  broken.answer = "\xff\xff\xff";
  grpc_.SetBehaviour("/trade.api.TradeService/GetCash", broken);
  HttpReply bad = Send("GET", "/v3/account-trade/cash/A");
  EXPECT_EQ(bad.status, 500);
  // Code 13 is INTERNAL: the service's answer is at fault, not the request, so the status is 500
  // and not 400.
  EXPECT_NE(bad.body.find("\"code\":13"), std::string::npos) << bad.body;
}

// An answer far larger than the connection takes at once arrives whole, also chunked with its trailers (such
// an answer is written while it is sent); an answer the wire writer leaves to protobuf's printer (a time out
// of its range) is refused by the printer, when the writer meets it in the answer's first piece; later, the
// answer is on its way and is cut off.
TEST_P(RestForwardingTest, LargeAnswersArriveWhole) {
  // Builds one large answer and reuses it for the later cases, joined with a bad order at the
  // front or at the end. Dividing by 7 gives prices with many digits, which makes the text long
  // and exercises the number output.
  core::api::Orders orders;
  for (int i = 0; i < 200000; ++i) {
    core::api::Order* o = orders.add_data();
    o->set_account_id("A" + std::to_string(i));
    o->set_price(i / 7.0);
    o->set_volume(i);
  }
  const std::string want = json::ToRestJson(orders).value();
  // Guards the test itself. If the answer ever shrank below 8 MiB it might fit into the
  // connection's buffers at once, and the test would pass without having tried a partial write.
  ASSERT_GT(want.size(), 8u << 20);
  testing::CallBehaviour plain;
  plain.answer = orders.SerializeAsString();
  testing::CallBehaviour with_trailers = plain;
  with_trailers.trailing_metadata = {{"x-t", "t1"}};
  // The same content is sent once without trailers and once with one, because trailers make the
  // answer chunked and so take the other way of writing it.
  for (const testing::CallBehaviour* b : {&plain, &with_trailers}) {
    grpc_.SetBehaviour("/trade.api.TradeService/PlaceOrders", *b);
    HttpReply reply = Send("POST", "/v3/account-trade/orders", "{}");
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.Header("Grpc-Trailer-x-t"), b == &plain ? "" : "t1");
    // The size is compared first, since it makes a readable message. The contents are compared
    // inside EXPECT_TRUE so that a failure does not print megabytes of JSON.
    EXPECT_EQ(reply.body.size(), want.size());
    EXPECT_TRUE(reply.body == want);
  }

  core::api::Orders late;
  // The JSON form of a Timestamp ends with the last second of the year 9999. This value is one
  // second more, so it is valid on the wire but can't be printed.
  late.add_data()->mutable_created_at()->set_seconds(253402300800);  // the first second of the year 10000
  testing::CallBehaviour out_of_range;
  out_of_range.answer = late.SerializeAsString();
  grpc_.SetBehaviour("/trade.api.TradeService/PlaceOrders", out_of_range);
  HttpReply refused = Send("POST", "/v3/account-trade/orders", "{}");
  // Nothing has been sent when the bad time is met, so there is still room for a proper error
  // answer, here with code 2, UNKNOWN.
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("\"code\":2"), std::string::npos) << refused.body;

  core::api::Orders late_first = late;
  // Merging appends the repeated entries, so the bad order comes first and the 200000 good ones
  // follow. The length of the answer must not matter as long as the error is met before anything
  // is sent.
  late_first.MergeFrom(orders);
  out_of_range.answer = late_first.SerializeAsString();
  grpc_.SetBehaviour("/trade.api.TradeService/PlaceOrders", out_of_range);
  refused = Send("POST", "/v3/account-trade/orders", "{}");
  EXPECT_EQ(refused.status, 500);
  EXPECT_NE(refused.body.find("\"code\":2"), std::string::npos) << refused.body.substr(0, 200);

  // Now the bad order is the last one. By the time it is met the 200 status is on its way and
  // can't be taken back, so breaking off the body is the only way left to tell the client.
  core::api::Orders late_last = orders;
  late_last.MergeFrom(late);
  out_of_range.answer = late_last.SerializeAsString();
  grpc_.SetBehaviour("/trade.api.TradeService/PlaceOrders", out_of_range);
  HttpCall call;
  call.method = "POST";
  call.target = "/v3/account-trade/orders";
  call.body = "{}";
  // The client is used directly because the fixture's Send would record the expected failure of
  // the exchange as a test failure.
  HttpTestClient client(gateway_->port());
  EXPECT_FALSE(client.Send(call).ok());  // the body has no end
}

// A float field of an answer reads as its shortest decimal (the wire carries the float as it is).
TEST_P(RestForwardingTest, FloatFieldsReadAsTheirShortestDecimal) {
  // The cases cover both signs, very large and very small values, a whole number and the special
  // values. Printed as a double, a third would show extra digits such as 0.3333333432674408; as a
  // float, 0.33333334 is enough to read back the same value. Infinity and NaN have no JSON number
  // and are written as quoted strings.
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    float value;
    const char* text;
  } cases[] = {
      {10.46f, "10.46"}, {3138.0f, "3138"},     {1e-7f, "1e-07"},         {3.4e38f, "3.4e+38"},
      {0.1f, "0.1"},     {-10.46f, "-10.46"},   {1.0f / 3, "0.33333334"}, {1234.567f, "1234.567"},
      {1e-45f, "1e-45"}, {inf, "\"Infinity\""}, {-inf, "\"-Infinity\""},  {std::nanf(""), "\"NaN\""},
  };
  ::backtest::api::GetResultsRsp rsp;
  // The expected text is built in the same loop as the answer, one entry for each case, so the two
  // can't get out of step when a case is added.
  std::string want = R"({"data":[)";
  for (const Case& c : cases) {
    rsp.add_data()->mutable_progress()->set_progress(c.value);
    // The loop variable is a reference, so its address tells whether this is the first case, the
    // one that takes no comma before it.
    want += std::string(&c == cases ? "" : ",") + R"({"progress":{"progress":)" + c.text + "}}";
  }
  want += "]}";
  testing::CallBehaviour b;
  b.answer = rsp.SerializeAsString();
  grpc_.SetBehaviour("/backtest.api.BacktestService/GetResults", b);
  HttpReply reply = Send("GET", "/v3/backtests/S1/results");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, want);
}

// Follows headers from the HTTP client to the service and metadata from the service back, on a
// successful call, on a failed one and on a request that is refused.
TEST_P(RestForwardingTest, MetadataInBothDirections) {
  testing::CallBehaviour b;
  // The same key appears twice, and both values must arrive in order. Keys ending in "-bin" carry
  // raw bytes; the length 2 is given because the first byte is zero and would otherwise end the
  // string.
  b.initial_metadata = {{"x-h", "v1"}, {"x-h", "v2"}, {"x-blob-bin", std::string("\x00\x01", 2)}};
  b.trailing_metadata = {{"x-t", "t1"}};
  grpc_.SetBehaviour("/trade.api.TradeService/GetAccountStatus", b);
  // Each header stands for one rule. Authorization passes as it is, and a "Grpc-Metadata-" prefix
  // is stripped, so that header arrives as x-apitoken. The plain X-ApiToken header must not take
  // its place. "AAEC" is base64 for the bytes 0, 1 and 2. The label holds a character outside
  // ASCII.
  HttpReply reply = Send("GET", "/v3/account-trade/statuses", "",
                         {{"Authorization", "Bearer tok"},
                          {"Grpc-Metadata-X-ApiToken", "api-1"},
                          {"Grpc-Metadata-Trace-Bin", "AAEC"},
                          {"X-ApiToken", "plain header, not passed"},
                          {"X-Forwarded-For", "10.1.1.1"},
                          {"Grpc-Metadata-Label", "caf\xc3\xa9"},
                          {"Grpc-Metadata-Grpc-Status", "0"},
                          {"User-Agent", "ua/1"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.Headers("Grpc-Metadata-x-h"), (std::vector<std::string>{"v1", "v2"}));
  // Binary values are written in base64 for HTTP, so the bytes 0 and 1 come out as "AAE=".
  EXPECT_EQ(reply.Header("Grpc-Metadata-x-blob-bin"), "AAE=");
  // The trailer is announced in the header section under the same name under which it is sent
  // after the body.
  EXPECT_EQ(reply.Header("Trailer"), "Grpc-Trailer-x-t");
  EXPECT_EQ(reply.Header("Grpc-Trailer-x-t"), "t1");
  EXPECT_EQ(reply.body, "{}");

  ASSERT_EQ(grpc_.Calls().size(), 1u);
  // A copy of the recorded call, so that it stays valid when the calls are cleared further down.
  const RecordedCall call = grpc_.Calls()[0];
  EXPECT_EQ(call.Value("authorization"), "Bearer tok");
  EXPECT_EQ(call.Value("x-apitoken"), "api-1");
  EXPECT_EQ(call.Value("trace-bin"), std::string("\x00\x01\x02", 3));
  // The gateway adds the address of its own peer after the one the client sent, which keeps the
  // chain of hops in order.
  EXPECT_EQ(call.Value("x-forwarded-for"), "10.1.1.1, 127.0.0.1");
  EXPECT_EQ(call.Value("x-forwarded-host"), "127.0.0.1:" + std::to_string(gateway_->port()));
  EXPECT_EQ(call.Value("grpcgateway-user-agent"), "ua/1");
  // Values gRPC cannot carry are left out; the call is still made.
  EXPECT_FALSE(call.Value("label"));
  EXPECT_FALSE(call.Value("x-apitoken-plain"));
  // Looks through the values under every key, so the unprefixed header would be noticed even if it
  // had been passed on under some other name.
  for (const auto& [k, v] : call.metadata) EXPECT_NE(v, "plain header, not passed") << k;

  // Error answers carry the call's metadata too.
  b.code = 7;
  // The behaviour keeps the metadata from above and adds an error, so the same headers are now
  // expected on a 403 answer.
  b.message = "no";
  grpc_.SetBehaviour("/trade.api.TradeService/GetAccountStatus", b);
  HttpReply refused = Send("GET", "/v3/account-trade/statuses");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.Headers("Grpc-Metadata-x-h").size(), 2u);
  EXPECT_EQ(refused.Header("Grpc-Trailer-x-t"), "t1");

  // An undecodable binary header refuses the request.
  grpc_.ClearCalls();
  // The value is not base64. The message names the key in lower case and without the prefix, as it
  // would have been sent to the service.
  HttpReply bad_bin = Send("GET", "/v3/account-trade/statuses", "", {{"Grpc-Metadata-X-Bin", "***"}});
  EXPECT_EQ(bad_bin.status, 400);
  EXPECT_EQ(JsonMessage(bad_bin.body).rfind("invalid binary header x-bin: ", 0), 0u) << bad_bin.body;
  EXPECT_TRUE(grpc_.Calls().empty());
}

// The server holds the call, so only the deadline can end it. "200m" means 200 milliseconds in
// gRPC's time-out format, and the client gets 504 with code 4, DEADLINE_EXCEEDED.
TEST_P(RestForwardingTest, GrpcTimeoutBecomesTheDeadline) {
  testing::CallBehaviour hold;
  hold.hold = true;
  grpc_.SetBehaviour("/term.api.TermService/GetStatus", hold);
  HttpReply late = Send("GET", "/v3/term-serv/status", "", {{"Grpc-Timeout", "200m"}});
  EXPECT_EQ(late.status, 504) << late.body;
  EXPECT_NE(late.body.find("\"code\":4"), std::string::npos) << late.body;
  // Checks the other side as well: the service must see call 0 cancelled and not go on working for
  // a client that has its answer.
  ASSERT_TRUE(grpc_.WaitCancelled(0, kWait));

  grpc_.ClearCalls();
  // A time-out that can't be read is refused. Ignoring it would start a call without the limit the
  // client asked for.
  HttpReply bad = Send("GET", "/v3/term-serv/status", "", {{"Grpc-Timeout", "soon"}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(JsonMessage(bad.body), "invalid grpc-timeout: soon");
  EXPECT_TRUE(grpc_.Calls().empty());
}

// The held call can't finish by itself, so a cancellation seen by the server must come from the
// closed connection.
TEST_P(RestForwardingTest, ClientDisconnectCancelsTheCall) {
  testing::CallBehaviour hold;
  hold.hold = true;
  grpc_.SetBehaviour("/discovery.api.DiscoveryService/GetServices", hold);
  // A raw socket is used because the test has to drop the connection while the answer is still
  // outstanding, which an ordinary send-and-receive client would not do.
  const int fd = testing::ConnectLoopback(gateway_->port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendAll(fd, "GET /v1/discovery/services HTTP/1.1\r\nHost: x\r\n\r\n"));
  // Closing before the call has reached the server would test something else, so the test waits
  // for it and then checks that it is not cancelled yet.
  ASSERT_TRUE(grpc_.WaitForCalls(1, kWait));
  EXPECT_FALSE(grpc_.Calls()[0].cancelled);
  ::close(fd);
  EXPECT_TRUE(grpc_.WaitCancelled(0, kWait));
  // The gateway goes on serving.
  grpc_.ClearBehaviours();
  EXPECT_EQ(Send("GET", "/v1/discovery/services").status, 200);
}

// Covers three ways a body can meet the cap: a declared length that is too large, a chunked body
// that grows too large, and a body that just fits.
TEST_F(RestGatewayTest, BodiesAreCapped) {
  // Refused from the declared length, before the body is sent.
  const int fd = testing::ConnectLoopback(gateway_->port());
  ASSERT_GE(fd, 0);
  // The declared 10000000 bytes are far above the cap of 65536. With "Expect: 100-continue" the
  // client waits for permission, so the gateway can refuse before any of the body has been sent.
  ASSERT_TRUE(testing::SendAll(fd,
                               "POST /v3/account-trade/orders HTTP/1.1\r\nHost: x\r\nContent-Length: 10000000\r\n"
                               "Expect: 100-continue\r\n\r\n"));
  bool closed = false;
  const std::string answer = testing::ReadUntilClosed(fd, kWait, &closed);
  ::close(fd);
  // The connection must end here, because the announced body has not been read and what came next
  // on it could not be told apart from a new request. No "100 Continue" may appear, as it would
  // invite the client to send.
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer;
  EXPECT_EQ(answer.find("100 Continue"), std::string::npos) << answer;

  // A chunked body is counted as it arrives.
  HttpCall chunked{"POST", "/v3/account-trade/orders", {}, std::string(kBodyCap + 10, ' '), true, false};
  HttpTestClient client(gateway_->port());
  Result<HttpReply> big = client.Send(chunked);
  ASSERT_TRUE(big.ok()) << big.status().message();
  // The body consists of blanks, so it is the size and not a JSON error that decides the answer.
  EXPECT_EQ(big->status, 413);

  // Just under the cap passes, also with Expect: 100-continue.
  std::string name(kBodyCap - 100, 'x');
  HttpCall fits{"POST",
                "/v3/account-trade/orders",
                {{"Expect", "100-continue"}},
                R"({"data":[{"symbol":")" + name + R"("}]})",
                false,
                false};
  // The name has 65436 characters and the JSON around it 24, so the body is 65460 bytes long and
  // fits below 65536.
  HttpReply ok = Send(fits);
  EXPECT_EQ(ok.status, 200) << ok.body;
  // The calls have not been cleared since the start of the test, so a count of 1 also proves that
  // the two refused bodies did not reach the service.
  ASSERT_EQ(grpc_.Calls().size(), 1u);
  EXPECT_TRUE(
      RequestIs("/trade.api.TradeService/PlaceOrders", grpc_.Calls()[0].request, "data { symbol: \"" + name + "\" }"));
}

// Covers files, folder indexes, HEAD, conditional requests and paths that try to leave the folder.
TEST_F(RestGatewayTest, StaticFilesFromThePublicFolder) {
  // Origin and Accept-Encoding are sent on purpose: the CORS fields and the compression belong to
  // the API routes, and the checks below expect neither on a file.
  HttpReply index = Send("GET", "/index.html", "", {{"Origin", "http://ui"}, {"Accept-Encoding", "gzip"}});
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, "<h1>terminal</h1>");
  EXPECT_EQ(index.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(index.Header("Access-Control-Allow-Origin"), "");
  EXPECT_EQ(index.Header("Content-Encoding"), "");
  EXPECT_EQ(Send("GET", "/").body, "<h1>terminal</h1>");
  // A folder named without the final slash is redirected, so that relative links in its index page
  // resolve inside the folder.
  HttpReply folder = Send("GET", "/sub");
  EXPECT_EQ(folder.status, 302);
  EXPECT_EQ(folder.Header("Location"), "/sub/");
  EXPECT_EQ(Send("GET", "/sub/").body, "<p>sub</p>");
  HttpReply head = Send("HEAD", "/app.js");
  EXPECT_EQ(head.status, 200);
  // HEAD must report the length that GET would send, the 15 characters of "console.log(1);", while
  // the body stays empty.
  EXPECT_EQ(head.Header("Content-Length"), "15");
  EXPECT_TRUE(head.body.empty());
  // The file's own time (index.html may have been written a second earlier).
  ASSERT_FALSE(head.Header("Last-Modified").empty());
  // The date is sent back just as it was received, so the file counts as unchanged and the answer
  // is 304.
  HttpReply again = Send("GET", "/app.js", "", {{"If-Modified-Since", head.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304) << head.Header("Last-Modified");

  // Nothing outside the folder is served, however the path is written.
  for (const char* target : {"/../secret.txt", "/%2e%2e/secret.txt", "/sub/..%2f..%2fsecret.txt", "/link.txt",
                             "/sub/%2e%2e/%2e%2e/secret.txt", "/index.html%00", "//etc/passwd"}) {
    // The spellings cover plain and percent-encoded dots, encoded slashes, a link that leads out
    // of the folder, an encoded zero byte and a doubled slash. How each is refused is left open:
    // the test wants no 200 and no trace of the outside file's text.
    HttpReply r = Send("GET", target);
    EXPECT_NE(r.status, 200) << target;
    EXPECT_EQ(r.body.find("top secret"), std::string::npos) << target;
  }
  // Only GET and HEAD.
  EXPECT_EQ(Send("POST", "/index.html", "x").status, 404);
}

// Checks the cross-origin answers first and the compression second, on API routes.
TEST_F(RestGatewayTest, CorsAndGzip) {
  HttpReply preflight = Send("OPTIONS", "/v3/account-trade/orders", "",
                             {{"Origin", "http://ui"},
                              {"Access-Control-Request-Method", "POST"},
                              {"Access-Control-Request-Headers", "authorization, content-type"}});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "POST");
  EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "authorization, content-type");
  // The gateway answers the preflight request itself. It carries no credentials, so it must not
  // reach the service.
  EXPECT_TRUE(grpc_.Calls().empty());

  HttpReply actual = Send("GET", "/v3/account-trade/statuses", "", {{"Origin", "http://ui"}});
  EXPECT_EQ(actual.Header("Access-Control-Allow-Origin"), "*");
  EXPECT_EQ(actual.Header("Access-Control-Allow-Credentials"), "true");
  // The answer differs with the Origin header, and Vary tells caches so; the next line shows that
  // without an Origin the CORS field is missing.
  EXPECT_EQ(actual.Header("Vary"), "Origin");
  EXPECT_EQ(Send("GET", "/v3/account-trade/statuses").Header("Access-Control-Allow-Origin"), "");

  // gzip is not the first choice in the list, so the gateway has to read the whole header and not
  // just its start.
  HttpReply zipped = Send("GET", "/v3/account-trade/statuses", "", {{"Accept-Encoding", "br, gzip"}});
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.Header("Content-Encoding"), "gzip");
  // Vary can occur in several fields, so their values are collected and searched for the one about
  // the encoding.
  std::vector<std::string> vary = zipped.Headers("Vary");
  EXPECT_NE(std::find(vary.begin(), vary.end(), "Accept-Encoding"), vary.end());
  // Unpacking proves that the body is real gzip data and that the record is unchanged, even for
  // one as short as "{}".
  EXPECT_EQ(testing::Gunzip(zipped.body), "{}");
  // Not for WebSocket hand-shakes.
  EXPECT_EQ(Send("GET", "/v3/account-trade/statuses", "", {{"Accept-Encoding", "gzip"}, {"Sec-WebSocket-Key", "k"}})
                .Header("Content-Encoding"),
            "");
}

// Checks the parts of the log line that can be known beforehand and leaves the rest, such as the
// time taken, alone.
TEST_F(RestGatewayTest, RequestLogLines) {
  Send("GET", "/v3/term-serv/status?secret=1", "", {{"Host", "gw.local"}});
  std::vector<std::string> lines = lines_.Lines();
  ASSERT_FALSE(lines.empty());
  // The reference points into the local copy of the lines, so it stays valid whatever the sink
  // adds.
  const std::string& line = lines.back();
  EXPECT_NE(line.find(" | 200 | \t "), std::string::npos) << line;
  // The host comes from the request's Host header, and the path is followed directly by the end of
  // the line, which leaves no place for the query.
  EXPECT_NE(line.find(" | gw.local | GET /v3/term-serv/status\n"), std::string::npos) << line;
  // Queries can hold private values, so the name used in this one must not appear anywhere in the
  // line.
  EXPECT_EQ(line.find("secret"), std::string::npos) << line;
}

// Clients that stop at different points of a request must not hold a connection for long.
TEST(RestGatewayLimitsTest, SlowAndIdleClientsAreDisconnected) {
  RecordingGrpcServer grpc;
  ASSERT_GT(grpc.Start(), 0);
  CapturedLines lines;
  // The time-outs are cut to 300 milliseconds, far below the ten seconds the test is ready to
  // wait, so a slow machine does not make it fail. The static root does not exist because no file
  // is asked for.
  auto gateway = StartGateway(grpc.port(), "/nonexistent", lines, [](RestGatewaySettings& s) {
    s.http.header_timeout = std::chrono::milliseconds(300);
    s.http.idle_timeout = std::chrono::milliseconds(300);
    s.http.body_timeout = std::chrono::milliseconds(300);
  });
  struct Case {
    const char* name;
    const char* bytes;
  } cases[] = {
      {"silent", ""},
      {"half a header", "GET /v3/term-serv/status HTTP/1.1\r\nHost: x\r\n"},
      {"half a body", "POST /v3/term-serv/shutdown HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{\"re"},
  };
  // The bytes stop before anything was sent, before the blank line that ends the header, and after
  // 4 of the 10 announced body bytes. The test itself keeps its end open, so a closed connection
  // is the gateway's doing.
  for (const Case& c : cases) {
    const int fd = testing::ConnectLoopback(gateway->port());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendAll(fd, c.bytes));
    bool closed = false;
    testing::ReadUntilClosed(fd, kWait, &closed);
    ::close(fd);
    EXPECT_TRUE(closed) << c.name;
  }
  // None of the three was a complete request, so none may have led to a call.
  EXPECT_TRUE(grpc.Calls().empty());
  // A kept-alive connection that stays idle after its answer is closed too.
  const int fd = testing::ConnectLoopback(gateway->port());
  // HTTP/1.1 keeps a connection open unless told otherwise, so its end here comes from the idle
  // time-out. The answer has to arrive first, which the last check confirms.
  ASSERT_TRUE(testing::SendAll(fd, "GET /v3/term-serv/status HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool closed = false;
  const std::string answer = testing::ReadUntilClosed(fd, kWait, &closed);
  ::close(fd);
  EXPECT_TRUE(closed);
  EXPECT_EQ(answer.rfind("HTTP/1.1 200", 0), 0u) << answer;
}

// The test keeps one request running while the gateway shuts down and checks both sides at once:
// new clients are turned away, and the running one gets its answer.
TEST(RestGatewayShutdownTest, RunningRequestsFinishNewConnectionsAreRefused) {
  RecordingGrpcServer grpc;
  ASSERT_GT(grpc.Start(), 0);
  testing::CallBehaviour hold;
  // Holding the call keeps the request open until the test releases it, so the order of events
  // does not depend on timing.
  hold.hold = true;
  grpc.SetBehaviour("/term.api.TermService/GetStatus", hold);
  CapturedLines lines;
  // The grace period is much longer than the test needs, so the shutdown does not cut off the held
  // request.
  auto gateway = StartGateway(grpc.port(), "/nonexistent", lines,
                              [](RestGatewaySettings& s) { s.shutdown_grace = std::chrono::seconds(30); });
  const uint16_t port = gateway->port();
  // Starts as an error, so a client that got no answer can't pass for success. The client thread
  // writes it, and the test reads it only after joining that thread.
  Result<HttpReply> running = Status::Unavailable("not answered");
  std::thread client([&] {
    HttpTestClient c(port);
    running = c.Get("/v3/term-serv/status");
  });
  // The shutdown may begin only once the call has arrived; otherwise the client's own connection
  // could be among the refused ones.
  ASSERT_TRUE(grpc.WaitForCalls(1, kWait));
  // Shutdown runs on a thread of its own, since the request it has to wait for is released by this
  // thread further down.
  std::thread stopper([&] { gateway->Shutdown(); });
  // Wait until the listener is closed.
  bool refused = false;
  // The moment the listener closes can't be observed directly, so the test keeps connecting until
  // it is refused, with a limit of 1000 tries.
  for (int i = 0; i < 1000 && !refused; ++i) {
    const int fd = testing::ConnectLoopback(port);
    if (fd < 0) {
      refused = true;
    } else {
      // Accepted just before the stop: closed without an answer.
      bool closed = false;
      const std::string answer = testing::ReadUntilClosed(fd, std::chrono::milliseconds(200), &closed);
      ::close(fd);
      // A connection that was still accepted sent no request, so bytes read from it would be an
      // answer to nothing.
      EXPECT_TRUE(answer.empty()) << answer;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  EXPECT_TRUE(refused);
  // The held call is released only after the refusal has been seen, which proves that the two
  // states overlapped.
  grpc.ReleaseHeld();
  client.join();
  stopper.join();
  ASSERT_TRUE(running.ok()) << running.status().message();
  EXPECT_EQ(running->status, 200);
  // One call in total: the running request was finished, not sent a second time.
  EXPECT_EQ(grpc.Calls().size(), 1u);
}

// Covers a start-up order in which the gateway is registered before the gRPC server runs.
TEST(RestGatewayInProcessTest, ChannelsTheFactoryCouldNotGiveAreOpenedAtStart) {
  RecordingGrpcServer grpc;  // not started: the factory gives no channel at registration
  CapturedLines lines;
  RestGatewaySettings settings;
  settings.http.host = "127.0.0.1";
  // The factory asks the server again on each use, so the same function gives no channel now and a
  // working one once the server has started.
  settings.forwarding.channel_factory = [&grpc](const grpc::ChannelArguments& args) {
    return grpc.InProcessChannel(args);
  };
  settings.static_root = "/nonexistent";
  settings.access_log = lines.Sink();
  RestGateway gateway(settings);
  // One service is enough here, and it lets the check below look for a known name in the error.
  for (const RestService& service : SystemRestServices()) {
    if (service.name == "term.api.TermService") {
      // Registration succeeds although there is no channel yet; the missing channel becomes an
      // error only at Start.
      ASSERT_TRUE(gateway.RegisterService(service.name, service.profile).ok());
    }
  }
  // Still no server at Start: refused, naming the service, and nothing listens.
  Result<uint16_t> refused = gateway.Start();
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().code(), StatusCode::kUnavailable);
  EXPECT_NE(refused.status().message().find("term.api.TermService"), std::string::npos) << refused.status().message();
  // Port 0 shows that the failed start did not open a listener.
  EXPECT_EQ(gateway.port(), 0);

  ASSERT_GT(grpc.Start(), 0);
  // The same gateway is started again with no new registration, so a refused Start must leave it
  // usable.
  Result<uint16_t> port = gateway.Start();
  ASSERT_TRUE(port.ok()) << port.status().message();
  HttpTestClient client(*port);
  Result<HttpReply> reply = client.Get("/v3/term-serv/status");
  ASSERT_TRUE(reply.ok()) << reply.status().message();
  EXPECT_EQ(reply->status, 200) << reply->body;
  ASSERT_EQ(grpc.Calls().size(), 1u);
  EXPECT_EQ(grpc.Calls()[0].method, "/term.api.TermService/GetStatus");
  gateway.Shutdown();
}

// ---- Through the RPC door, with the real token check against yvplat-sim. ----

class DoorRecorder {
 public:
  // The request is kept as serialised bytes, so handlers with different request types can share
  // one recorder and RequestIs can check them all.
  struct Call {
    std::string method;
    std::string request;
    std::string user_id;
    std::string peer;
  };
  // The lock is needed because handlers may run on the door's worker threads while the test reads.
  void Add(Call call) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<Call> Calls() const {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<Call> calls_;
};

// Binds a method to a handler that notes what it was given and answers with an empty record. The
// recorder is held by plain pointer and must outlive the door; the fixture declares it first.
template <typename Req, typename Rsp>
void BindRecording(rpc::RpcDoor::ServiceBinder& binder, const char* method, DoorRecorder* recorder) {
  binder.Unary<Req, Rsp>(
      method,
      [recorder](rpc::CallContext& ctx, const Req& request) -> rpc::RpcResult<Rsp> {
        // The profile is absent when the call carries no checked identity, and an empty user id is
        // noted then.
        recorder->Add(
            {ctx.method(), request.SerializeAsString(), ctx.profile() ? ctx.profile()->user_id() : "", ctx.peer()});
        return Rsp();
      },
      rpc::MethodOptions{true, false});
}

// Fixture with the full chain: token verifier, RPC door, gRPC server and gateway, with the
// simulator behind the verifier. The chain is built anew for each test, while the simulator is
// shared by the suite. The parameter changes only how the gateway reaches the server, so the same
// expectations hold for the three transports unless a test says otherwise.
class DoorGatewayTest : public ::testing::TestWithParam<Transport> {
 protected:
  // Starts one simulator process for the whole suite. The pointer is static because GoogleTest
  // calls this before a fixture object exists.
  static void SetUpTestSuite() {
    sim_ = new platsim::SimProcess();
    grpc::Status s = sim_->Start();
    ASSERT_TRUE(s.ok()) << s.error_message();
  }
  static void TearDownTestSuite() {
    // The exit code is checked too, so a simulator that ends badly fails the suite even if the
    // tests passed.
    EXPECT_EQ(sim_->Stop(), 0);
    delete sim_;
    sim_ = nullptr;
  }

  void SetUp() override {
    // Stops here with a clear failure if the suite's set-up did not run, before the pointer is
    // used.
    ASSERT_NE(sim_, nullptr);
    rpc::RpcResult<std::shared_ptr<grpc::Channel>> channel = rpc::DialRemote(sim_->address(), {});
    ASSERT_TRUE(channel.ok());
    verifier_ = std::make_unique<rpc::TokenVerifier>(channel.value());
    rpc::RpcDoorSettings settings;
    settings.workers.threads = 4;
    // The limit is set for this one method, so larger requests to the others are not affected by
    // it.
    settings.request_limits = {{"/trade.api.TradeService/PlaceOrders", kOrdersLimit}};
    // The door gets a plain pointer to the verifier, which therefore has to be created first and
    // destroyed last of the two.
    door_ = std::make_unique<rpc::RpcDoor>(settings, verifier_.get());
    using namespace trade::api;  // NOLINT: the request and answer types of the three services
    using core::api::AlgoOrders;
    using core::api::Orders;
    using google::protobuf::Empty;
    // The binder gathers the outcome of the calls on it. The single status check after the last
    // method is enough to catch a name or a type that does not fit.
    auto trade = door_->Service("trade.api.TradeService");
    BindRecording<LoginReq, LoginRsp>(trade, "Login", &recorder_);
    BindRecording<LogoutReq, LogoutRsp>(trade, "Logout", &recorder_);
    BindRecording<Orders, Orders>(trade, "PlaceOrders", &recorder_);
    BindRecording<Orders, Empty>(trade, "CancelOrders", &recorder_);
    BindRecording<CancelAllOrdersReq, Empty>(trade, "CancelAllOrders", &recorder_);
    BindRecording<CloseAllPositionsReq, Orders>(trade, "CloseAllPositions", &recorder_);
    BindRecording<GetCashReq, core::api::Cashes>(trade, "GetCash", &recorder_);
    BindRecording<GetPositionsReq, core::api::Positions>(trade, "GetPositions", &recorder_);
    BindRecording<GetOrdersReq, Orders>(trade, "GetOrders", &recorder_);
    BindRecording<GetIntradayOrdersReq, Orders>(trade, "GetIntradayOrders", &recorder_);
    BindRecording<GetUnfinishedOrdersReq, Orders>(trade, "GetUnfinishedOrders", &recorder_);
    BindRecording<GetExecrptsReq, core::api::ExecRpts>(trade, "GetExecrpts", &recorder_);
    BindRecording<GetIntradayExecrptsReq, core::api::ExecRpts>(trade, "GetIntradayExecrpts", &recorder_);
    BindRecording<GetAccountStatusReq, core::api::AccountStatus>(trade, "GetAccountStatus", &recorder_);
    ASSERT_TRUE(trade.status().ok()) << trade.status().ToString();
    auto channels = door_->Service("trade.api.AccountChannelService");
    BindRecording<GetAccountChannelsReq, core::api::AccountChannels>(channels, "GetAccountChannels", &recorder_);
    BindRecording<GetAllAccountChannelsReq, core::api::AccountChannels>(channels, "GetAllAccountChannels", &recorder_);
    ASSERT_TRUE(channels.status().ok()) << channels.status().ToString();
    auto algo = door_->Service("trade.api.AlgoService");
    BindRecording<AlgoOrders, AlgoOrders>(algo, "PlaceAlgoOrders", &recorder_);
    BindRecording<AlgoOrders, Empty>(algo, "CancelAlgoOrders", &recorder_);
    BindRecording<AlgoOrders, Empty>(algo, "PauseAlgoOrders", &recorder_);
    BindRecording<GetAlgoOrdersReq, AlgoOrders>(algo, "GetAlgoOrders", &recorder_);
    ASSERT_TRUE(algo.status().ok()) << algo.status().ToString();
    // Answers with content, errors and exceptions, inline and on the pool.
    auto term = door_->Service("term.api.TermService");
    // Answers with content that depends on the caller: the user id is put into the record, so the
    // comparison of transports also covers the identity. It runs inline, not on the worker pool.
    term.Unary<term::api::GetStatusReq, term::api::Status>(
        "GetStatus",
        [](rpc::CallContext& ctx, const term::api::GetStatusReq&) -> rpc::RpcResult<term::api::Status> {
          term::api::Status status;
          status.set_state(3);
          status.mutable_error()->set_info(ctx.profile()->user_id());
          return status;
        },
        rpc::MethodOptions{.inline_handler = true});
    // Has no options, so it takes the default way of running, on the pool. The first key picks the
    // outcome, which lets a plain URL call up a normal answer, an error or an exception.
    term.Unary<term::api::GetSettingsReq, term::api::Settings>(
        "GetSettings",
        [](rpc::CallContext&, const term::api::GetSettingsReq& req) -> rpc::RpcResult<term::api::Settings> {
          const std::string key = req.keys_size() > 0 ? req.keys(0) : "";
          // The message is not ASCII, so it has to come through the status and the JSON error body
          // unchanged.
          if (key == "fail") return rpc::RpcStatus::Unknown("账号不存在");
          if (key == "throw") throw std::runtime_error("boom");
          // The value contains quotes, which the JSON output has to escape. For the key "theme"
          // the record holds one entry named "theme".
          term::api::Settings settings;
          (*settings.mutable_data())[key] = "v\"1\"";
          return settings;
        });
    ASSERT_TRUE(term.status().ok()) << term.status().ToString();
    // The adapter protocol: loopback peers only.
    auto local = door_->Service("tradegw.api.AccountChannelLocal");
    BindRecording<tradegw::api::GetLoginReq, tradegw::api::GetLoginRsp>(local, "GetLogin", &recorder_);
    ASSERT_TRUE(local.status().ok()) << local.status().ToString();

    server_ = std::make_unique<rpc::RpcServer>(rpc::RpcServerSettings{}, door_.get());
    // Before the start there is no in-process channel to give, and the factory must be able to
    // report that as null.
    EXPECT_EQ(server_->InProcessChannel(grpc::ChannelArguments()), nullptr);  // not started
    rpc::RpcResult<int> port = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().ToString();
    ChannelFactory in_process;
    rpc::RpcServer* server = server_.get();
    // The door transport counts as in-process too. It still needs the channel for methods the door
    // does not serve and for calls with a time-out.
    const bool in_process_transport = GetParam() != Transport::kTcp;
    const bool door_calls = GetParam() == Transport::kDoor;
    if (in_process_transport) {
      in_process = [server](const grpc::ChannelArguments& args) { return server->InProcessChannel(args); };
    }
    // As start-up wires it: the door's token checks before a request is read, the call gate in process.
    wiring_ = [server, in_process_transport, door_calls, door = door_.get()](RestGatewaySettings& s) {
      // This setting is the only difference between the door transport and the in-process one.
      if (door_calls) s.forwarding.in_process = InProcessDoorCalls(*door);
      // The check is asynchronous, so the callback is moved into the closure that receives the
      // result. It translates the door's status into the plain code and message that the gateway
      // works with.
      s.credential_check = [door](const Metadata& metadata, std::function<void(int, std::string)> done) {
        door->CheckCredentials(metadata, [done = std::move(done)](const rpc::RpcStatus& status) {
          done(static_cast<int>(status.code()), status.message());
        });
      };
      if (in_process_transport) {
        // The gate starts the call only while the server is serving and reports whether it did.
        // Over TCP it is not needed, since a stopped server shows as a failed connection.
        s.forwarding.call_gate = [server](const std::function<void()>& start) {
          return server->RunWhileServing(start);
        };
      }
    };
    // Kept, together with wiring_, for tests that start another gateway on the same server. The
    // copy has to be made before the next line moves the factory away.
    in_process_ = in_process;
    gateway_ = StartGateway(port.value(), "/nonexistent", lines_, wiring_, std::move(in_process));
  }

  // A channel of the kind the gateway uses, for calls made directly.
  std::shared_ptr<grpc::Channel> DirectChannel() {
    // The channel is made anew on each call, so a test can use it without sharing state with the
    // gateway's own.
    if (GetParam() != Transport::kTcp) return server_->InProcessChannel(grpc::ChannelArguments());
    return grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials());
  }

  // The gateway stops first, so that no forwarded call is under way when its server goes. The null
  // checks matter when SetUp gave up early. The server gets two seconds for calls still running.
  void TearDown() override {
    if (gateway_) gateway_->Shutdown();
    if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  }

  HttpReply Send(const char* method, const std::string& target, const std::string& body, HeaderList headers) {
    return SendTo(*gateway_, method, target, body, std::move(headers));
  }
  // Takes the gateway as an argument so that a test can send the same request to two of them. As
  // in the other fixture, a failed exchange is recorded and answered with an empty reply.
  static HttpReply SendTo(const RestGateway& gateway, const char* method, const std::string& target,
                          const std::string& body, HeaderList headers) {
    HttpTestClient client(gateway.port());
    HttpCall call;
    call.method = method;
    call.target = target;
    call.body = body;
    call.headers = std::move(headers);
    call.no_content_length = body.empty() && std::string_view(method) == "GET";
    Result<HttpReply> reply = client.Send(call);
    EXPECT_TRUE(reply.ok()) << reply.status().message();
    return reply.ok() ? *reply : HttpReply{};
  }

  static platsim::SimProcess* sim_;
  // From here on the order of the members follows who uses whom: verifier, door, server, gateway.
  // Destruction runs the other way round, so each one goes before what it points to. The recorder
  // and the log lines also come before their users.
  std::function<void(RestGatewaySettings&)> wiring_;
  ChannelFactory in_process_;
  DoorRecorder recorder_;
  std::unique_ptr<rpc::TokenVerifier> verifier_;
  std::unique_ptr<rpc::RpcDoor> door_;
  std::unique_ptr<rpc::RpcServer> server_;
  CapturedLines lines_;
  std::unique_ptr<RestGateway> gateway_;
};

platsim::SimProcess* DoorGatewayTest::sim_ = nullptr;

INSTANTIATE_TEST_SUITE_P(Transports, DoorGatewayTest,
                         ::testing::Values(Transport::kTcp, Transport::kInProcess, Transport::kDoor), TransportName);

// A token that the simulator knows; it belongs to the user "u1" that the tests expect to see in
// the handlers.
const HeaderList kToken = {{"Authorization", "Bearer demo-token-1"}};

// The routes of the trade, algo and account-channel services, with typed handlers and a real token
// check behind them. Here too the path wins: "positions/A/S/0x2?side=1" asks for side 2. An empty
// body, or one of blanks, is the empty request.
TEST_P(DoorGatewayTest, EveryRouteOfTheTradeServices) {
  // Path numbers follow the C prefixes: "0x2" is 2, "010" is octal and gives 8, and "0x13" in a
  // query is 19. A colon within a path value is kept, as in "A:b", and "%20" becomes a blank. In
  // the form POST at the end, symbols takes "Y" from the query and then "Z" from the body, while
  // the form's account_id "B" loses to the "A" of the path.
  const RouteCase cases[] = {
      {"POST", "/v3/account-trade/login/A", R"({"account_id":"B","password":"p","properties":{"k":"v"}})",
       "/trade.api.TradeService/Login", R"(account_id: "A" password: "p" properties { key: "k" value: "v" })"},
      {"POST", "/v3/account-trade/login/A", "", "/trade.api.TradeService/Login", R"(account_id: "A")"},
      {"POST", "/v3/account-trade/logout/A?account_name=q", "{}", "/trade.api.TradeService/Logout",
       R"(account_id: "A")"},
      {"POST", "/v3/account-trade/orders", R"({"data":[{"symbol":"SHFE.rb2410","volume":"5","side":1}]})",
       "/trade.api.TradeService/PlaceOrders", R"(data { symbol: "SHFE.rb2410" volume: 5 side: 1 })"},
      {"POST", "/v3/account-trade/orders", "", "/trade.api.TradeService/PlaceOrders", ""},
      {"POST", "/v3/account-trade/orders", " \r\n\t ", "/trade.api.TradeService/PlaceOrders", ""},
      {"POST", "/v3/account-trade/orders?is_combined=1", "{}", "/trade.api.TradeService/PlaceOrders", ""},
      {"POST", "/v3/account-trade/cancel-orders", R"({"data":[{"cl_ord_id":"c1"}]})",
       "/trade.api.TradeService/CancelOrders", R"(data { cl_ord_id: "c1" })"},
      {"POST", "/v3/account-trade/cancel-all-orders", R"({"account_ids":["A","B"]})",
       "/trade.api.TradeService/CancelAllOrders", R"(account_ids: "A" account_ids: "B")"},
      {"POST", "/v3/account-trade/close-all-positions", R"({"accountIds":["A"]})",
       "/trade.api.TradeService/CloseAllPositions", R"(account_ids: "A")"},
      {"GET", "/v3/account-trade/cash/A?account_id=B&accountId=C", "", "/trade.api.TradeService/GetCash",
       R"(account_id: "A")"},
      {"GET", "/v3/account-trade/cash/", "", "/trade.api.TradeService/GetCash", ""},
      {"GET", "/v3/account-trade/cash/A:b", "", "/trade.api.TradeService/GetCash", R"(account_id: "A:b")"},
      {"GET", "/v3/account-trade/cash/A%20B?properties[k]=v", "", "/trade.api.TradeService/GetCash",
       R"(account_id: "A B" properties { key: "k" value: "v" })"},
      {"GET", "/v3/account-trade/positions/A?symbol=S&side=2", "", "/trade.api.TradeService/GetPositions",
       R"(account_id: "A" symbol: "S" side: 2)"},
      {"GET", "/v3/account-trade/positions/A/S?symbol=T&side=1", "", "/trade.api.TradeService/GetPositions",
       R"(account_id: "A" symbol: "S" side: 1)"},
      {"GET", "/v3/account-trade/positions/A/S/0x2?side=1", "", "/trade.api.TradeService/GetPositions",
       R"(account_id: "A" symbol: "S" side: 2)"},
      {"GET", "/v3/account-trade/positions/A/S/010", "", "/trade.api.TradeService/GetPositions",
       R"(account_id: "A" symbol: "S" side: 8)"},
      {"GET", "/v3/account-trade/orders/A?symbols=X&symbols=Y&filter.limit=10&filter.page=2&unknown=1", "",
       "/trade.api.TradeService/GetOrders",
       R"(account_id: "A" symbols: "X" symbols: "Y" filter { limit: 10 page: 2 })"},
      {"GET", "/v3/account-trade/orders/A?symbols=X,Y&account_name=a&account_name=b&Account_name=c", "",
       "/trade.api.TradeService/GetOrders", R"(account_id: "A" symbols: "X,Y" account_name: "a")"},
      {"GET", "/v3/account-trade/intraday-orders/A?cl_ord_ids=c1&cl_ord_ids=c2", "",
       "/trade.api.TradeService/GetIntradayOrders", R"(account_id: "A" cl_ord_ids: "c1" cl_ord_ids: "c2")"},
      {"GET", "/v3/account-trade/unfinished-orders/A?filter.sort=-created_at", "",
       "/trade.api.TradeService/GetUnfinishedOrders", R"(account_id: "A" filter { sort: "-created_at" })"},
      {"GET", "/v3/account-trade/execrpts/A?clOrdId=X&execType=15", "", "/trade.api.TradeService/GetExecrpts",
       R"(account_id: "A" cl_ord_id: "X" exec_type: 15)"},
      {"GET", "/v3/account-trade/execrpts/A/belong-order/X?cl_ord_id=Y", "", "/trade.api.TradeService/GetExecrpts",
       R"(account_id: "A" cl_ord_id: "X")"},
      {"GET", "/v3/account-trade/execrpts/A/exectype/15?exec_type=1", "", "/trade.api.TradeService/GetExecrpts",
       R"(account_id: "A" exec_type: 15)"},
      {"GET", "/v3/account-trade/intraday-execrpts/A?exec_type=0x13", "", "/trade.api.TradeService/GetIntradayExecrpts",
       R"(account_id: "A" exec_type: 19)"},
      {"GET", "/v3/account-trade/statuses?account_id=A&accountName=N", "", "/trade.api.TradeService/GetAccountStatus",
       R"(account_id: "A" account_name: "N")"},
      {"GET", "/v3/account-trade/statuses", "", "/trade.api.TradeService/GetAccountStatus", ""},
      {"POST", "/v3/account-trade/algo-orders", R"({"data":[{"account_id":"A","symbol":"SHFE.rb2410"}]})",
       "/trade.api.AlgoService/PlaceAlgoOrders", R"(data { account_id: "A" symbol: "SHFE.rb2410" })"},
      {"POST", "/v3/account-trade/cancel-algo-orders", R"({"data":[{"cl_ord_id":"a1"}]})",
       "/trade.api.AlgoService/CancelAlgoOrders", R"(data { cl_ord_id: "a1" })"},
      {"POST", "/v3/account-trade/pause-algo-orders", "", "/trade.api.AlgoService/PauseAlgoOrders", ""},
      {"GET", "/v3/account-trade/algo-orders/A?symbols=X", "", "/trade.api.AlgoService/GetAlgoOrders",
       R"(account_id: "A" symbols: "X")"},
      {"GET", "/v3/account-channels/available?filter.limit=5", "",
       "/trade.api.AccountChannelService/GetAccountChannels", "filter { limit: 5 }"},
      {"GET", "/v3/account-channels/all", "", "/trade.api.AccountChannelService/GetAllAccountChannels", ""},
      // A form POST that only a GET route matches falls back onto it; its fields follow the query's.
      {"POST",
       "/v3/account-trade/orders/A?symbols=Y",
       "symbols=Z&account_id=B",
       "/trade.api.TradeService/GetOrders",
       R"(account_id: "A" symbols: "Y" symbols: "Z")",
       {{"Content-Type", "application/x-www-form-urlencoded"}}},
  };
  for (const RouteCase& c : cases) {
    recorder_.Clear();
    // The token is added to a copy and the row's own headers follow, so rows need to name only
    // what is special about them.
    HeaderList headers = kToken;
    headers.insert(headers.end(), c.headers.begin(), c.headers.end());
    HttpReply reply = Send(c.method, c.target, c.body, headers);
    // An ASSERT here ends the test at the first failing row, unlike the table test of the other
    // fixture, where it only leaves a helper.
    ASSERT_EQ(reply.status, 200) << c.method << " " << c.target << ": " << reply.body;
    std::vector<DoorRecorder::Call> calls = recorder_.Calls();
    ASSERT_EQ(calls.size(), 1u) << c.target;
    EXPECT_EQ(calls[0].method, c.grpc_path) << c.method << " " << c.target;
    // The user id is known only to the token check, so finding it in the handler proves that the
    // identity went along with the call, whichever transport carried it.
    EXPECT_EQ(calls[0].user_id, "u1");
    EXPECT_TRUE(RequestIs(c.grpc_path, calls[0].request, c.request)) << c.method << " " << c.target;
  }
}

// Covers the refusals and their order. The token is checked first: the same broken request gives
// 401 without a token and 400 with one, so a caller who is not signed in learns nothing about
// fields or types. The time-out header is looked at after the token as well.
TEST_P(DoorGatewayTest, BadRequestsAndMissingTokens) {
  const HeaderList kNobody = {{"Authorization", "Bearer nobody"}};
  const HeaderList kBadTimeout = {{"Grpc-Timeout", "soon"}};
  const HeaderList kTokenAndBadTimeout = {{"Authorization", "Bearer demo-token-1"}, {"Grpc-Timeout", "soon"}};
  // The table holds the HTTP status and the gRPC code separately, so that both are checked: 401
  // goes with 16, UNAUTHENTICATED, and 400 with 3. "08" is refused because the leading zero makes
  // it octal and 8 is not an octal digit. For a body with text after its JSON value, the message
  // quotes the first character that is not a blank, the "a" of "and".
  struct Case {
    const char* method;
    const char* target;
    const char* body;
    HeaderList headers;
    int status;
    int code;
    const char* message_prefix;
  } cases[] = {
      {"GET", "/v3/account-trade/statuses", "", {}, 401, 16, ""},
      {"GET", "/v3/account-trade/statuses", "", {{"Authorization", "Bearer nobody"}}, 401, 16, ""},
      {"POST", "/v3/account-trade/orders", "{}", {{"Authorization", "Basic eA=="}}, 401, 16, ""},
      {"GET", "/v3/account-trade/positions/A/S/abc", "", kToken, 400, 3,
       "type mismatch, parameter: side, error: parsing \"abc\": invalid syntax"},
      {"GET", "/v3/account-trade/positions/A/S/08", "", kToken, 400, 3, "type mismatch, parameter: side, error: "},
      {"GET", "/v3/account-trade/positions/A/S/2147483648", "", kToken, 400, 3,
       "type mismatch, parameter: side, error: parsing \"2147483648\": value out of range"},
      {"GET", "/v3/account-trade/execrpts/A/exectype/1.0", "", kToken, 400, 3, "type mismatch, parameter: exec_type"},
      {"GET", "/v3/account-trade/orders/A?filter.limit=ten", "", kToken, 400, 3, "field filter.limit"},
      {"GET", "/v3/account-trade/orders/A?properties=v", "", kToken, 400, 3, "field properties is a map"},
      {"GET", "/v3/account-trade/orders/A?symbols=%zz", "", kToken, 400, 3, "invalid URL escape"},
      {"POST", "/v3/account-trade/orders", R"({"data":)", kToken, 400, 3, "Unexpected end of string"},
      {"POST", "/v3/account-trade/orders", R"({"nope":1})", kToken, 400, 3, "nope: Cannot find field."},
      {"POST", "/v3/account-trade/orders", R"({"data":[{"volume":"x"}]})", kToken, 400, 3, "(data[0].volume)"},
      {"POST", "/v3/account-trade/orders", R"({"data":[{"volume":99999999999999999999}]})", kToken, 400, 3,
       "(data[0].volume)"},
      {"POST", "/v3/account-trade/login/A", "[1]", kToken, 400, 3, ""},
      // Anything after the body's JSON value is refused, not left unread.
      {"POST", "/v3/account-trade/orders", R"({"is_combined":1} and then some)", kToken, 400, 3,
       "invalid character 'a' after top-level value"},
      {"POST", "/v3/account-trade/login/A", R"({"password":"p"}{"password":"q"})", kToken, 400, 3,
       "invalid character '{' after top-level value"},
      // The token checks come before the request is read: no type or parser text for a caller without one.
      {"GET", "/v3/account-trade/positions/A/S/abc", "", {}, 401, 16, "Request unauthenticated with bearer"},
      {"GET", "/v3/account-trade/execrpts/A/exectype/1.0", "", kNobody, 401, 16, "invalid auth token"},
      {"POST", "/v3/account-trade/orders", R"({"data":)", {}, 401, 16, "Request unauthenticated with bearer"},
      {"POST", "/v3/account-trade/orders", R"({"nope":1})", kNobody, 401, 16, "invalid auth token"},
      {"GET", "/v3/account-trade/orders/A?symbols=%zz", "", {}, 401, 16, "Request unauthenticated with bearer"},
      {"GET", "/v3/account-trade/statuses", "", kBadTimeout, 401, 16, "Request unauthenticated with bearer"},
      {"GET", "/v3/account-trade/statuses", "", kTokenAndBadTimeout, 400, 3, "invalid grpc-timeout: soon"},
  };
  for (const Case& c : cases) {
    recorder_.Clear();
    HttpReply reply = Send(c.method, c.target, c.body, c.headers);
    EXPECT_EQ(reply.status, c.status) << c.target << ": " << reply.body;
    EXPECT_NE(reply.body.find("\"code\":" + std::to_string(c.code)), std::string::npos) << c.target << reply.body;
    // An empty prefix matches whatever the message is, so rows without one check the status and
    // the code only.
    EXPECT_EQ(JsonMessage(reply.body).rfind(c.message_prefix, 0), 0u) << c.target << ": " << reply.body;
    // A refused request must not have reached a handler, whether it was the token or the content
    // that was wrong.
    EXPECT_TRUE(recorder_.Calls().empty()) << c.target;
  }
}

// One request on a kept-alive raw connection: the answer's status, or 0 when the connection ended first.
int Exchange(int fd, const std::string& request) {
  if (!testing::SendAll(fd, request)) return 0;
  std::string in;
  for (;;) {
    // The blank line ends the header. Until it has arrived the length can't be trusted to be
    // complete, so the loop goes on reading.
    const size_t head_end = in.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      // If the field is missing the search gives npos, which is larger than the position of the
      // blank line, so the length becomes 0. The same comparison ignores a match that lies in the
      // body.
      const size_t length_at = in.find("Content-Length: ");
      // 16 is the length of "Content-Length: ", so the number starts right after it, and the
      // conversion stops at the end of the line.
      const size_t length = length_at < head_end ? std::stoul(in.substr(length_at + 16)) : 0;
      // The answer is complete with the header, the 4 bytes of the blank line and the body.
      // Reading the body to its end leaves the connection clean for the next exchange. The status
      // starts at position 9, after "HTTP/1.1 ".
      if (in.size() >= head_end + 4 + length) return std::stoi(in.substr(9, 3));
    }
    pollfd p{fd, POLLIN, 0};
    char buf[4096];
    // Waits up to 30 seconds for each piece. A time-out and an error both count as the end of the
    // connection.
    if (::poll(&p, 1, 30000) != 1) return 0;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means that the other side has closed; a negative value is an error.
    if (n <= 0) return 0;
    in.append(buf, static_cast<size_t>(n));
  }
}

// The REST port keeps the connections that made an authenticated request. Idle ones, and those whose requests
// were all refused, give way to new connections once the server is full, and are closed after the time-out.
TEST_P(DoorGatewayTest, OnlyConnectionsWithAnAuthenticatedRequestAreKept) {
  // The fixture's gateway is replaced by one with tight limits. It has to be a new one because the
  // settings are read when a gateway is built.
  gateway_->Shutdown();
  gateway_ = StartGateway(
      server_->port(), "/nonexistent", lines_,
      [this](RestGatewaySettings& s) {
        // The usual wiring comes first. Without its credential check and door calls the gateway
        // would not be set up like the one in the other tests.
        wiring_(s);
        // Two places and a one-second time-out: small enough that the third connection already has
        // to push one out.
        s.http.max_connections = 2;
        s.http.authentication_timeout = std::chrono::milliseconds(1000);
      },
      in_process_);
  const std::string with_token =
      "GET /v3/account-trade/statuses HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer demo-token-1\r\n\r\n";
  const std::string without_token = "GET /v3/account-trade/statuses HTTP/1.1\r\nHost: x\r\n\r\n";
  // This connection makes an authenticated request and so earns its place. It has to survive what
  // follows.
  const int known = testing::ConnectLoopback(gateway_->port());
  ASSERT_EQ(Exchange(known, with_token), 200);
  // A refused request does not earn a place. With this second connection the server is full.
  const int refused = testing::ConnectLoopback(gateway_->port());
  ASSERT_EQ(Exchange(refused, without_token), 401);

  // Full: each new connection pushes out the oldest one without an authenticated request.
  const int idle = testing::ConnectLoopback(gateway_->port());
  bool closed = false;
  testing::ReadUntilClosed(refused, std::chrono::seconds(30), &closed);
  EXPECT_TRUE(closed);
  // The fourth now pushes out the idle one, which shows that silence protects a connection no
  // better than a refused request does.
  const int newest = testing::ConnectLoopback(gateway_->port());
  testing::ReadUntilClosed(idle, std::chrono::seconds(30), &closed);
  EXPECT_TRUE(closed);
  // Left idle, the last one is closed after the time-out.
  testing::ReadUntilClosed(newest, std::chrono::seconds(30), &closed);
  EXPECT_TRUE(closed);
  // The authenticated connection served throughout, and still does.
  EXPECT_EQ(Exchange(known, with_token), 200);
  // Descriptors stay with the test even when the other side has closed the connection, so the four
  // are closed here.
  for (int fd : {known, refused, idle, newest}) ::close(fd);
}

// The door's in-process calls answer every request as the in-process channel does, byte for byte (the Date
// field aside): answers inline and from the pool, handler errors and exceptions, refusals of the token check
// and of the request limit, methods the door does not serve and calls with a time-out (both over the channel).
TEST_P(DoorGatewayTest, DoorCallsAnswerAsTheChannelDoes) {
  // For the other two transports both gateways would take the same way, and the comparison would
  // show nothing.
  if (GetParam() != Transport::kDoor) GTEST_SKIP() << "compares the door's calls with the channel's";
  CapturedLines channel_lines;
  // A second gateway on the same server, with the same wiring except that the door's calls are
  // taken out. Differences between the answers can then come only from the way the call is made.
  std::unique_ptr<RestGateway> channel = StartGateway(
      server_->port(), "/nonexistent", channel_lines,
      [this](RestGatewaySettings& s) {
        wiring_(s);
        s.forwarding.in_process = {};
      },
      in_process_);
  const HeaderList kNobody = {{"Authorization", "Bearer nobody"}};
  const HeaderList kTimeout = {{"Authorization", "Bearer demo-token-1"}, {"Grpc-Timeout", "5S"}};
  // More than 8192 bytes: above the door's limit of 4096 for this method but well below the
  // gateway's body cap. It is therefore the door that refuses, with 429, and not the gateway with
  // 413.
  const std::string big_orders = R"({"data":[{"symbol":")" + std::string(2 * kOrdersLimit, 's') + R"("}]})";
  // The statuses are listed as well, so that two equal but wrong answers do not pass. The
  // instruments method is not bound in this fixture and gives 501. The time-out "5S" is five
  // seconds, long enough for the call to succeed, so the row is about the route taken and not
  // about the deadline.
  const struct {
    const char* method;
    std::string target;
    std::string body;
    HeaderList headers;
    int status;
  } cases[] = {
      {"GET", "/v3/term-serv/status", "", kToken, 200},
      {"GET", "/v3/term-serv/settings?keys=theme", "", kToken, 200},
      {"GET", "/v3/term-serv/settings?keys=fail", "", kToken, 500},
      {"GET", "/v3/term-serv/settings?keys=throw", "", kToken, 500},
      {"GET", "/v3/term-serv/status", "", {}, 401},
      {"GET", "/v3/term-serv/status", "", kNobody, 401},
      {"POST", "/v3/account-trade/orders", big_orders, kToken, 429},
      {"GET", "/v3/account-trade/statuses?account_id=A", "", kToken, 200},
      {"GET", "/v3/term-serv/cache/instruments", "", kToken, 501},
      {"GET", "/v3/term-serv/settings?keys=theme", "", kTimeout, 200},
  };
  // The two answers may fall into different seconds, so Date is removed. The list is taken by
  // value, which lets the function change its own copy.
  const auto without_date = [](HeaderList headers) {
    std::erase_if(headers, [](const auto& field) { return field.first == "Date"; });
    return headers;
  };
  for (const auto& c : cases) {
    const HttpReply door = Send(c.method, c.target, c.body, c.headers);
    const HttpReply over_channel = SendTo(*channel, c.method, c.target, c.body, c.headers);
    // Only the door's answer is held against the table; the lines below tie the channel's answer
    // to it, so both are covered.
    EXPECT_EQ(door.status, c.status) << c.target << ": " << door.body;
    EXPECT_EQ(door.status, over_channel.status) << c.target;
    EXPECT_EQ(door.body, over_channel.body) << c.target;
    // The order of the fields counts in this comparison too, not just their names and values.
    EXPECT_EQ(without_date(door.headers), without_date(over_channel.headers)) << c.target;
  }
  channel->Shutdown();
}

// What the handlers see as the peer, and the loopback-only rule: an in-process caller is not a loopback peer
// (the gateway forwards for clients of any host), so the adapter protocol refuses it.
TEST_P(DoorGatewayTest, PeerOfForwardedCallsAndTheLoopbackOnlyService) {
  HttpReply reply = Send("GET", "/v3/account-trade/statuses", "", kToken);
  ASSERT_EQ(reply.status, 200) << reply.body;
  std::vector<DoorRecorder::Call> calls = recorder_.Calls();
  ASSERT_EQ(calls.size(), 1u);
  // Compares two truth values: over TCP the gateway itself is a loopback peer, and over the other
  // two transports the peer must not count as one.
  EXPECT_EQ(rpc::IsLoopbackPeer(calls[0].peer), GetParam() == Transport::kTcp) << calls[0].peer;

  recorder_.Clear();
  // Calls the server directly, without a gateway, over the same kind of channel. The token is
  // valid, so a refusal can only be about the peer.
  auto stub = tradegw::api::AccountChannelLocal::NewStub(DirectChannel());
  grpc::ClientContext ctx;
  ctx.AddMetadata("authorization", "Bearer demo-token-1");
  // Bounds the blocking call, so that a server which does not answer makes the test fail and not
  // hang.
  ctx.set_deadline(std::chrono::system_clock::now() + kWait);
  tradegw::api::GetLoginRsp rsp;
  grpc::Status s = stub->GetLogin(&ctx, tradegw::api::GetLoginReq(), &rsp);
  if (GetParam() == Transport::kTcp) {
    EXPECT_TRUE(s.ok()) << s.error_message();
    EXPECT_EQ(recorder_.Calls().size(), 1u);
  } else {
    // Nothing is recorded in this branch: the refusal comes before the handler, not from it.
    EXPECT_EQ(s.error_code(), grpc::StatusCode::PERMISSION_DENIED) << s.error_message();
    EXPECT_TRUE(recorder_.Calls().empty());
  }
}

// Once the gRPC server has stopped, forwarded calls answer 503 and the gateway stays up (in-process: the
// call gate refuses them before a call is made on the channel).
TEST_P(DoorGatewayTest, CallsAfterTheServerStoppedAnswerUnavailable) {
  // Proves that the route and the token work, so that the failures below can be put down to the
  // stopped server.
  ASSERT_EQ(Send("GET", "/v3/account-trade/statuses", "", kToken).status, 200);
  // Stops only the gRPC server. The door and the simulator live on, so the expected answer is 503
  // and not a 401 from the token check. TearDown calls Shutdown on the server a second time.
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  EXPECT_EQ(server_->InProcessChannel(grpc::ChannelArguments()), nullptr);
  // The gate must report false and must not run the function it was given; ADD_FAILURE would
  // record it if it did.
  EXPECT_FALSE(server_->RunWhileServing([] { ADD_FAILURE() << "ran after the shutdown"; }));
  // Repeated to show that the gateway keeps answering after the first failure. Code 14 is
  // UNAVAILABLE, which tells a client that it may try again.
  for (int i = 0; i < 3; ++i) {
    HttpReply reply = Send("GET", "/v3/account-trade/statuses", "", kToken);
    EXPECT_EQ(reply.status, 503) << reply.body;
    EXPECT_NE(reply.body.find("\"code\":14"), std::string::npos) << reply.body;
  }
}

}  // namespace
}  // namespace yv::gateway
