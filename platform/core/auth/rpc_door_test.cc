/*
 * Runs the door behind a real gRPC server on a loopback port, with a fake token service answering
 * its verifier. A fixture test hands StartDoor a function that registers handlers or placeholders,
 * then calls with raw bytes, a typed stub or CallInProcess and compares status, text and answer
 * bytes. A placeholder's Unavailable text is the sign that a call got past the checks, and the
 * fake service's counters tell a token lookup from a cache hit. Verifier, door and server are
 * built in that order and go in the reverse one, since each is given a pointer to the one before.
 * Tests with several set-ups drop server and door before starting the next.
 */
#include "platform/core/auth/rpc_door.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <google/protobuf/empty.pb.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <sstream>
#include <thread>

#include "aclocal.service.grpc.pb.h"
#include "discovery.service.pb.h"
#include "platform/core/auth/raw_http2.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/auth/rpc_methods.h"
#include "platform/core/auth/rpc_server.h"
#include "platform/core/auth/rpc_test_support.h"
#include "platform/core/auth/served_services.h"
#include "platform/core/auth/token_verifier.h"
#include "platform/core/testing/log_capture.h"
#include "term.service.pb.h"
#include "trade.service.pb.h"

namespace yv::rpc {
namespace {

using discovery::api::GetServicesReq;
using discovery::api::Services;
using testing::Bearer;
using testing::CallMetadata;
using testing::RawReply;

// Full method paths as a client sends them: a slash, the service's full name, a slash, the
// method's name. The same spelling is what `request_limits`, Methods() and CallContext::method()
// use, so the tests compare these constants with them directly.
constexpr char kGetServices[] = "/discovery.api.DiscoveryService/GetServices";
constexpr char kPullMsg[] = "/tradegw.api.AccountChannelLocal/PullMsg";

// Waits (bounded) until `condition` holds; a guard against hanging, not a timing assertion.
template <typename F>
bool Eventually(F condition) {
  // Up to 1000 rounds of 10 ms, so about ten seconds plus the time the condition itself takes. It
  // returns as soon as the condition holds, so a passing test rarely waits long.
  for (int i = 0; i < 1000; ++i) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look after the last sleep: a condition that came true during it still counts.
  return condition();
}

// Fixture with one token service, verifier, door, server and client channel per test. Nothing but
// the token service runs until the test calls StartDoor, so each test chooses its own settings and
// handlers.
class DoorTest : public ::testing::Test {
 protected:
  // Two users are known from the start: token "good" is u1 with a name of its own, "good2" is u2,
  // whom the fake service names "name of u2". Any other token, such as "bad", is refused until a
  // test adds it.
  void SetUp() override {
    auth_.AddUser("good", "u1", "Alice");
    auth_.AddUser("good2", "u2");
    auth_.Start();
  }

  // Builds the chain from the back: token channel, verifier, door, handlers, server, client. It
  // returns void because ASSERT_TRUE needs that. To call it again in one test, reset server_ and
  // door_ first: the assignment to verifier_ destroys the old verifier, which a door still alive
  // would go on pointing to.
  void StartDoor(RpcDoorSettings settings, const std::function<void(RpcDoor&)>& register_services,
                 bool with_token_service = true, RpcServerSettings server_settings = {}) {
    // Stays null when the test wants no token service; the verifier then has nobody to ask and can
    // answer only with a refusal of its own.
    std::shared_ptr<grpc::Channel> token_channel;
    if (with_token_service) {
      RemoteDialOptions dial;
      // The server's own credential towards the token service, not a caller's token.
      // EveryMethodOfTheServedServicesPassesTheChecks looks for exactly this text in what the
      // service saw.
      dial.token = "server-token";
      token_channel = DialRemote(auth_.address(), dial).value();
    }
    verifier_ = std::make_unique<TokenVerifier>(token_channel);
    door_ = std::make_unique<RpcDoor>(std::move(settings), verifier_.get());
    // Must come before the server is started, because registration ends there; a handler added
    // later would be a binding error.
    register_services(*door_);
    server_ = std::make_unique<RpcServer>(server_settings, door_.get());
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. Start
    // returns the port picked, which the client and the raw connections need.
    RpcResult<int> port = server_->Start("127.0.0.1:0");
    ASSERT_TRUE(port.ok()) << port.status().ToString();
    port_ = port.value();
    client_ = testing::LoopbackChannel(port_);
  }

  // Gives a placeholder to the methods that have no handler yet, so it may also run after a test
  // has bound handlers of its own; InProcessCallsAnswerAsCallsOverGrpc uses it that way.
  static void RegisterAllPlaceholders(RpcDoor& door) {
    for (std::string_view service : kServedServices) {
      RpcStatus s = door.RegisterUnavailableService(service);
      ASSERT_TRUE(s.ok()) << s.ToString();
    }
  }

  // Sends the request as bytes, without a generated type, so a test can also send what no record
  // would encode to. No bytes at all is a valid encoding too: a record with no field set.
  RawReply Unary(const std::string& path, const CallMetadata& md, const std::string& request = "") {
    return testing::CallUnary(client_.get(), path, md, request);
  }

  // The declaration order matters: members are destroyed from the last to the first, so the client
  // goes first, then the server, the door, the verifier and the token service, and none of them
  // loses the one it relies on.
  testing::FakeTokenService auth_;
  std::unique_ptr<TokenVerifier> verifier_;
  std::unique_ptr<RpcDoor> door_;
  std::unique_ptr<RpcServer> server_;
  int port_ = 0;
  std::shared_ptr<grpc::Channel> client_;
};

// Compares the whole text, not a part of it, since callers see these texts. On a wrong code the
// text is printed as well, which usually tells which step of the door answered.
void ExpectStatus(const grpc::Status& status, grpc::StatusCode code, std::string_view message) {
  EXPECT_EQ(status.error_code(), code) << status.error_message();
  EXPECT_EQ(status.error_message(), message);
}

// Calls each method of the served services with each set of metadata. With placeholders everywhere
// the outcome depends on the checks alone: a refusal carries the check's own text, a pass the
// placeholder's.
TEST_F(DoorTest, EveryMethodOfTheServedServicesPassesTheChecks) {
  StartDoor({}, RegisterAllPlaceholders);
  struct Case {
    const char* name;
    CallMetadata metadata;
    grpc::StatusCode code;
    std::string message;  // "{path}" stands for the method's path
  };
  // The expected results state the header's rules: the scheme may be written in either case, a
  // bearer scheme without a token is malformed, another scheme counts as no bearer token at all,
  // and of repeated entries the first decides even when a later one would pass.
  const Case cases[] = {
      {"no token", {}, grpc::StatusCode::UNAUTHENTICATED, std::string(kMissingBearerText)},
      {"scheme alone",
       {{"authorization", "bearer"}},
       grpc::StatusCode::UNAUTHENTICATED,
       std::string(kBadAuthorizationText)},
      {"other scheme",
       {{"authorization", "basic good"}},
       grpc::StatusCode::UNAUTHENTICATED,
       std::string(kMissingBearerText)},
      {"refused token", Bearer("bad"), grpc::StatusCode::UNAUTHENTICATED, "invalid auth token"},
      {"valid token", Bearer("good"), grpc::StatusCode::UNAVAILABLE, "service not available: {path}"},
      {"valid token, capital scheme",
       {{"authorization", "Bearer good"}},
       grpc::StatusCode::UNAVAILABLE,
       "service not available: {path}"},
      {"first of two values counts",
       {{"authorization", "bearer bad"}, {"authorization", "bearer good"}},
       grpc::StatusCode::UNAUTHENTICATED,
       "invalid auth token"},
  };

  int methods = 0;
  int streams = 0;
  for (std::string_view service_name : kServedServices) {
    // The descriptor pool holds the schemas linked into the test, so the loop follows the schema:
    // a method added to a served service is tested without a change here. A service that is not
    // linked in gives null, which ends the test.
    const auto* service =
        google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(service_name));
    ASSERT_NE(service, nullptr) << service_name;
    for (int i = 0; i < service->method_count(); ++i) {
      const auto* method = service->method(i);
      const std::string path = "/" + service->full_name() + "/" + method->name();
      ++methods;
      if (method->server_streaming()) ++streams;
      for (const Case& c : cases) {
        SCOPED_TRACE(path + ": " + c.name);
        // server_streaming() is also true of a bidirectional method, so PushReports goes through
        // CallServerStream as well. That suffices here, as the checks and the placeholder answer
        // without regard to what the client streams.
        RawReply reply = method->server_streaming() ? testing::CallServerStream(client_.get(), path, c.metadata, "")
                                                    : Unary(path, c.metadata);
        // Works on a copy, since the case is used again for the next method. The 6 is the length
        // of "{path}"; for GetServices the text becomes "service not available:
        // /discovery.api.DiscoveryService/GetServices". Cases without the mark stay as they are.
        std::string expected = c.message;
        if (size_t at = expected.find("{path}"); at != std::string::npos) expected.replace(at, 6, path);
        ExpectStatus(reply.status, c.code, expected);
      }
    }
  }
  // The door lists as many methods as the schema walk found, so no placeholder is missing and none
  // was registered outside the served services.
  EXPECT_EQ(static_cast<size_t>(methods), door_->Methods().size());
  EXPECT_GE(streams, 1);  // the adapter protocol's PullMsg, served to this loopback client
  // One verification for the valid token, then the cache; the refused token is asked every time.
  EXPECT_EQ(auth_.Calls("good"), 1);
  // Two cases per method lead with the token "bad": the refused token and the first of two values.
  // Both ask the service anew, because a refusal is not cached; the cases with a missing or
  // malformed header never get as far as asking.
  EXPECT_EQ(auth_.Calls("bad"), 2 * methods);
  // The token service saw the server's own credentials, never the caller's.
  for (const std::string& seen : auth_.AuthorizationsSeen()) EXPECT_EQ(seen, "bearer server-token");
}

// The api-token check runs second, so each case shows which of the two checks answered: with a bad
// or missing bearer token the bearer text wins whatever the api token is.
TEST_F(DoorTest, ApiTokenChecksFollowTheBearerCheck) {
  RpcDoorSettings settings;
  settings.api_token = ApiTokenSettings{.enabled = true, .token = "api-1"};
  StartDoor(settings, RegisterAllPlaceholders);
  const std::string path = "/trade.api.TradeService/PlaceOrders";
  // The placeholder's answer: a call that gets this text has passed both checks.
  const std::string passed = NotAvailableText(path);
  // Takes the metadata by value and appends to the copy, so the bearer entry stays first and the
  // entries keep the order in which they are written.
  auto with = [](CallMetadata md, std::initializer_list<std::pair<std::string, std::string>> extra) {
    md.insert(md.end(), extra.begin(), extra.end());
    return md;
  };
  struct Case {
    const char* name;
    CallMetadata metadata;
    grpc::StatusCode code;
    std::string message;
  };
  // An empty x-apitoken counts as absent and lets the gateway's key speak for the call. One that
  // is present but wrong decides at once: the right gateway key beside it does not help.
  const Case cases[] = {
      {"right x-apitoken", with(Bearer("good"), {{"x-apitoken", "api-1"}}), grpc::StatusCode::UNAVAILABLE, passed},
      {"empty x-apitoken, right gateway key",
       with(Bearer("good"), {{"x-apitoken", ""}, {"grpc-metadata-x-apitoken", "api-1"}}), grpc::StatusCode::UNAVAILABLE,
       passed},
      {"wrong x-apitoken, right gateway key",
       with(Bearer("good"), {{"x-apitoken", "nope"}, {"grpc-metadata-x-apitoken", "api-1"}}),
       grpc::StatusCode::UNAUTHENTICATED, std::string(kWrongApiTokenText)},
      {"no api token", Bearer("good"), grpc::StatusCode::UNAUTHENTICATED, std::string(kMissingApiTokenText)},
      {"bad bearer, no api token", Bearer("bad"), grpc::StatusCode::UNAUTHENTICATED, "invalid auth token"},
      {"no bearer, right api token",
       {{"x-apitoken", "api-1"}},
       grpc::StatusCode::UNAUTHENTICATED,
       std::string(kMissingBearerText)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExpectStatus(Unary(path, c.metadata).status, c.code, c.message);
  }
  // The adapter sends no api token: its stream is refused while api tokens are enabled.
  ExpectStatus(testing::CallServerStream(client_.get(), kPullMsg, Bearer("good"), "").status,
               grpc::StatusCode::UNAUTHENTICATED, std::string(kMissingApiTokenText));
}

// The bearer token is valid in both calls, so the refusals come from the api-token step. Their
// texts tell the cases apart: no api token sent, and one sent that does not match.
TEST_F(DoorTest, EnabledApiTokenWithEmptySettingRefusesEveryCall) {
  RpcDoorSettings settings;
  settings.api_token = ApiTokenSettings{.enabled = true, .token = ""};
  StartDoor(settings, RegisterAllPlaceholders);
  const std::string path = "/term.api.TermService/GetStatus";
  ExpectStatus(Unary(path, Bearer("good")).status, grpc::StatusCode::UNAUTHENTICATED,
               std::string(kMissingApiTokenText));
  CallMetadata md = Bearer("good");
  md.emplace_back("x-apitoken", "anything");
  ExpectStatus(Unary(path, md).status, grpc::StatusCode::UNAUTHENTICATED, std::string(kWrongApiTokenText));
}

// The handler copies what it sees into its answer: the user id as the map key, the user's name,
// the method path and the first requested name. One reply thus shows that profile, context and
// request belong to the same call.
TEST_F(DoorTest, HandlersSeeTheVerifiedProfile) {
  StartDoor({}, [](RpcDoor& door) {
    RpcStatus s =
        door.Service("discovery.api.DiscoveryService")
            .Unary<GetServicesReq, Services>("GetServices",
                                             [](CallContext& ctx, const GetServicesReq& req) -> RpcResult<Services> {
                                               RpcResult<ProfilePtr> profile = GetUserProfile(ctx);
                                               if (!profile.ok()) return profile.status();
                                               Services out;
                                               auto& entry = (*out.mutable_data())[profile.value()->user_id()];
                                               entry.set_name(profile.value()->name());
                                               entry.set_path(ctx.method());
                                               // The guard is needed because names(0) may be read
                                               // only when the list has an entry.
                                               entry.set_intro(req.names_size() ? req.names(0) : "");
                                               return out;
                                             })
            .status();
    ASSERT_TRUE(s.ok()) << s.ToString();
  });
  GetServicesReq req;
  req.add_names("ds-core-rpc");
  // "good" comes round again after "good2": its second call must be served from the cache and
  // still give u1, not the user verified last.
  for (const auto& [token, user, name] : {std::tuple{"good", "u1", "Alice"}, std::tuple{"good2", "u2", "name of u2"},
                                          std::tuple{"good", "u1", "Alice"}}) {
    RawReply reply = Unary(kGetServices, Bearer(token), req.SerializeAsString());
    ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
    Services out;
    ASSERT_TRUE(out.ParseFromString(reply.messages.at(0)));
    ASSERT_EQ(out.data().count(user), 1u);
    EXPECT_EQ(out.data().at(user).name(), name);
    EXPECT_EQ(out.data().at(user).path(), kGetServices);
    EXPECT_EQ(out.data().at(user).intro(), "ds-core-rpc");
  }
  // Three calls with two tokens made one lookup for "good", and the cache holds one entry per
  // token, hence 2.
  EXPECT_EQ(auth_.Calls("good"), 1);
  EXPECT_EQ(verifier_->CachedCount(), 2u);
  // A context made without the door holds no profile.
  CallContext local = CallContext::Local("/x/y");
  EXPECT_EQ(GetUserProfile(local).status(), RpcStatus::Unauthenticated(""));
}

// GetServices answering an empty record, counting its calls in `handled`.
void CountGetServices(RpcDoor& door, std::atomic<int>& handled) {
  // The handler runs on the worker pool while the test reads the count from its own thread, so the
  // counter must be atomic. It is held by reference: the caller keeps it alive for as long as
  // calls can arrive.
  door.Service("discovery.api.DiscoveryService")
      .Unary<GetServicesReq, Services>("GetServices",
                                       [&handled](CallContext&, const GetServicesReq&) -> RpcResult<Services> {
                                         handled++;
                                         return Services();
                                       });
}

// A request that does not decode is answered only after both token checks passed, so a caller without a
// valid token gets Unauthenticated and never a decoder text naming the request's types.
TEST_F(DoorTest, UndecodableRequestIsRefusedOnlyAfterTheTokenChecks) {
  // Crosses four undecodable bodies with three callers. The same bytes must give a token refusal
  // to two of the callers and a decoding error only to the verified one.
  std::atomic<int> handled{0};
  StartDoor({}, [&handled](RpcDoor& door) { CountGetServices(door, handled); });
  // The first body says field 1, five bytes long (0a 05), and brings only two. Its literal is
  // split because "\x05ab" would read as one long hex escape. The lengths are given explicitly
  // since a zero byte would end the text early. 0c is 1 * 8 + 4, field 1 with the wire type that
  // ends a group.
  const std::string bodies[] = {
      std::string("\x0a\x05"
                  "ab",
                  4),           // a length past the end
      std::string("\x00", 1),   // field number 0
      std::string("\x0c", 1),   // end of group where a field starts
      std::string(11, '\xff'),  // a varint longer than ten bytes
  };
  const struct {
    const char* name;
    CallMetadata metadata;
    grpc::StatusCode code;
    std::string message_start;
  } callers[] = {
      {"no token", {}, grpc::StatusCode::UNAUTHENTICATED, "Request unauthenticated with bearer"},
      {"refused token", Bearer("bad"), grpc::StatusCode::UNAUTHENTICATED, "invalid auth token"},
      {"verified token", Bearer("good"), grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request: "},
  };
  for (const auto& caller : callers) {
    for (const std::string& bytes : bodies) {
      RawReply reply = Unary(kGetServices, caller.metadata, bytes);
      EXPECT_EQ(reply.status.error_code(), caller.code) << caller.name;
      // Only the start is compared: what follows the fixed part of the decoding error is the
      // decoder's own detail.
      EXPECT_TRUE(reply.status.error_message().starts_with(caller.message_start))
          << caller.name << ": " << reply.status.error_message();
      if (caller.code == grpc::StatusCode::UNAUTHENTICATED) {
        // A refusal must not name the request's type, from which a caller without a valid token
        // could learn the schema. The verified caller may see it.
        EXPECT_EQ(reply.status.error_message().find("GetServicesReq"), std::string::npos) << caller.name;
      }
    }
  }
  // None of the twelve calls reached the handler, neither the refused ones nor those that failed
  // to decode.
  EXPECT_EQ(handled.load(), 0);
  // Unknown fields are dropped, not refused.
  std::string with_unknown = std::string("\x0a\x01x", 3) + std::string("\x50\x01", 2);
  // The body is field 1 with the text "x" (0a 01 78), then field 10 as a varint of 1: 50 hex is
  // 80, which is 10 * 8 + 0. The schema does not know field 10, and the request is handled all the
  // same.
  EXPECT_TRUE(Unary(kGetServices, Bearer("good"), with_unknown).status.ok());
  EXPECT_EQ(handled.load(), 1);
}

// A loopback-only service that checks its callers itself: its handlers run for any caller, without a
// profile and without a call to the token service; listed without being loopback-only, it keeps the checks.
TEST_F(DoorTest, SelfCheckedServicesLeaveTheCheckToTheirHandlers) {
  // One set-up per case; the only difference is whether the self-checked service is loopback-only
  // as well. Both conditions are needed for the door to leave its checks out.
  struct Case {
    const char* name;
    std::vector<std::string> loopback_only;
    grpc::StatusCode anonymous;  // a caller without a token
  };
  const Case cases[] = {
      {"loopback-only", {"tradegw.api.AccountChannelLocal"}, grpc::StatusCode::UNKNOWN},
      {"not loopback-only", {}, grpc::StatusCode::UNAUTHENTICATED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server goes before the door it serves, and both before StartDoor replaces the verifier.
    // In the first round there is nothing to drop and the resets do nothing.
    server_.reset();
    door_.reset();
    std::atomic<int> handled{0};
    RpcDoorSettings settings;
    settings.loopback_only_services = c.loopback_only;
    settings.self_checked_services = {"tradegw.api.AccountChannelLocal"};
    // Turned on so that the first case proves both checks are skipped: none of its calls sends an
    // api token, yet they reach the handler.
    settings.api_token = {true, "api-secret"};
    StartDoor(settings, [&](RpcDoor& door) {
      RpcStatus s =
          door.Service("tradegw.api.AccountChannelLocal")
              .Unary<tradegw::api::SetHeartbeatReq, google::protobuf::Empty>(
                  "SetHeartbeat",
                  [&](CallContext& ctx, const tradegw::api::SetHeartbeatReq&) -> RpcResult<google::protobuf::Empty> {
                    ++handled;
                    // No token was verified, so there is no profile: a handler of such a service
                    // must not read one, only the call's metadata.
                    EXPECT_EQ(ctx.profile(), nullptr);
                    // The handler's own check: the text of its "authorization" entry.
                    if (ctx.MetadataValue("authorization") != "bearer own-secret") {
                      return RpcStatus::Unknown("account not existed");
                    }
                    return google::protobuf::Empty();
                  })
              .status();
      ASSERT_TRUE(s.ok()) << s.ToString();
    });
    const std::string path = "/tradegw.api.AccountChannelLocal/SetHeartbeat";
    // Where the handler checks, both calls end in its Unknown: no token, and a token that is not
    // its secret. Where the door checks, the first lacks a bearer token; the second passes that
    // check with "good" but sends no api token. Both are then Unauthenticated.
    EXPECT_EQ(Unary(path, {}).status.error_code(), c.anonymous);
    EXPECT_EQ(Unary(path, Bearer("good")).status.error_code(), c.anonymous);
    if (c.anonymous == grpc::StatusCode::UNKNOWN) {
      EXPECT_TRUE(Unary(path, Bearer("own-secret")).status.ok());
      // Three calls were made and three reached the handler, the two refused ones included, since
      // the handler itself did the refusing.
      EXPECT_EQ(handled.load(), 3);
      EXPECT_EQ(auth_.Calls("own-secret"), 0) << "a secret never reaches the token service";
      EXPECT_EQ(auth_.Calls("good"), 0);
    } else {
      EXPECT_EQ(handled.load(), 0);
    }
  }
}

// One handler plays two parts, chosen by the account id: "finite" sends 200 numbered messages and
// ends with Ok, anything else writes until a write fails. The first shows order and completeness,
// the second that a handler's thread does not outlive its caller.
TEST_F(DoorTest, StreamingHandlerWritesFromItsOwnThreadUntilTheCallerLeaves) {
  std::promise<bool> last_write;
  std::atomic<bool> reported{false};
  StartDoor({}, [&](RpcDoor& door) {
    using tradegw::api::PullMsgReq;
    using tradegw::api::PullMsgRsp;
    RpcStatus s =
        door.Service("tradegw.api.AccountChannelLocal")
            .ServerStream<PullMsgReq, PullMsgRsp>(
                "PullMsg",
                [&](CallContext& ctx, const PullMsgReq& req, ServerStreamWriter<PullMsgRsp>& writer) -> RpcStatus {
                  RpcResult<ProfilePtr> profile = GetUserProfile(ctx);
                  if (!profile.ok()) return profile.status();
                  if (req.account_id() == "finite") {
                    for (int i = 0; i < 200; ++i) {
                      PullMsgRsp msg;
                      msg.set_cmd_type(PullMsgRsp::PLACE_ORDER);
                      // The number makes a lost, doubled or reordered message visible, and the
                      // user id shows that a streaming handler has the verified profile too.
                      msg.set_msg_type(profile.value()->user_id() + "#" + std::to_string(i));
                      // A false return means the stream is broken or cancelled, after which no
                      // later write can succeed, so the handler leaves at once.
                      if (!writer.Write(msg)) return RpcStatus::Unknown("write failed");
                    }
                    return RpcStatus::Ok();
                  }
                  // Writes until the caller goes away, like the adapter's command stream.
                  PullMsgRsp msg;
                  msg.set_msg_type("tick");
                  bool ok = true;
                  while ((ok = writer.Write(msg))) {
                  }
                  // A promise may be set only once, a second set_value throws. The exchange lets
                  // the first endless call through and makes any further one skip it. `ok` is
                  // false here, as that is what ended the loop.
                  if (!reported.exchange(true)) last_write.set_value(ok || ctx.IsCancelled());
                  return RpcStatus::Ok();
                })
            .status();
    ASSERT_TRUE(s.ok()) << s.ToString();
  });
  tradegw::api::PullMsgReq req;
  req.set_account_id("finite");
  RawReply reply = testing::CallServerStream(client_.get(), kPullMsg, Bearer("good"), req.SerializeAsString());
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  ASSERT_EQ(reply.messages.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    tradegw::api::PullMsgRsp msg;
    ASSERT_TRUE(msg.ParseFromString(reply.messages[static_cast<size_t>(i)]));
    EXPECT_EQ(msg.msg_type(), "u1#" + std::to_string(i));
  }

  req.set_account_id("endless");
  // The 3 makes the caller stop after three messages and cancel. The handler would go on for ever,
  // so the cancellation is the only way for this call to end.
  RawReply partial = testing::CallServerStream(client_.get(), kPullMsg, Bearer("good"), req.SerializeAsString(), 3);
  EXPECT_EQ(partial.messages.size(), 3u);
  EXPECT_EQ(partial.status.error_code(), grpc::StatusCode::CANCELLED);
  // The handler's writes fail once the caller cancelled, so its thread ends. (Whether gRPC has marked the
  // call cancelled by the time the failed write returns is its own timing, so only the end is checked.)
  std::future<bool> ended = last_write.get_future();
  // A bounded wait: if failed writes did not end the handler's loop, the test would fail after 20
  // seconds rather than hang here.
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  ended.get();

  // A stream's request that does not decode ends the stream with Internal.
  RawReply bad = testing::CallServerStream(client_.get(), kPullMsg, Bearer("good"), std::string("\x0a\x09", 2));
  // 0a 09 announces nine bytes for field 1 and brings none. The request of a server stream is
  // decoded before the handler starts, so this handler never sees it.
  EXPECT_EQ(bad.status.error_code(), grpc::StatusCode::INTERNAL);
}

// A bidirectional handler reads the client's messages in order and answers each from its own thread; a message
// larger than the method takes ends the call with the refusal; the server's side may end the call while the
// handler waits for the next message.
TEST_F(DoorTest, BidirectionalHandlerReadsAndWritesUntilEitherSideEnds) {
  using tradegw::api::ReportAck;
  using tradegw::api::ReportBatch;
  // The four blocks below end the stream in four ways: the client finishes sending, a message is
  // too large, the handler cancels the call, and the token check refuses it.
  constexpr char kPush[] = "/tradegw.api.AccountChannelLocal/PushReports";
  std::promise<bool> cancel_seen;
  RpcDoorSettings settings;
  settings.request_limits = {{kPush, 256}};
  StartDoor(settings, [&](RpcDoor& door) {
    RpcStatus s =
        door.Service("tradegw.api.AccountChannelLocal")
            .BidiStream<ReportBatch, ReportAck>(
                "PushReports",
                [&](CallContext& ctx, ServerStreamReader<ReportBatch>& reader,
                    ServerStreamWriter<ReportAck>& writer) -> RpcStatus {
                  RpcResult<ProfilePtr> profile = GetUserProfile(ctx);
                  if (!profile.ok()) return profile.status();
                  ReportBatch batch;
                  // The number the next batch must start with. Batches are numbered without gaps:
                  // after one that starts at 2 with three reports, `next` is 5 and the answer says
                  // 4 were taken.
                  uint64_t next = 1;
                  while (reader.Read(&batch)) {
                    if (batch.account_id() == "end") {
                      ctx.Cancel();  // as the server's stop ends an adapter's stream
                      // The second Read finds the call already cancelled and must return false
                      // rather than wait for a message the client will not send. The client gets
                      // Cancelled, not the Ok returned below.
                      cancel_seen.set_value(!reader.Read(&batch));
                      return RpcStatus::Ok();
                    }
                    // A lost or reordered batch would start at another number, so this one
                    // comparison checks the order of everything the client sent.
                    if (batch.first_seq() != next) return RpcStatus::Unknown("out of order");
                    next += static_cast<uint64_t>(batch.reports_size());
                    ReportAck ack;
                    ack.set_taken_seq(next - 1);
                    if (!writer.Write(ack)) return RpcStatus::Unknown("write failed");
                  }
                  // Reached when Read returns false. After the client's WritesDone this status is
                  // the answer; after a message the door refused, the door's own refusal takes its
                  // place whatever is returned here.
                  return RpcStatus::Unknown("taken " + std::to_string(next - 1) + " by " + profile.value()->user_id());
                })
            .status();
    ASSERT_TRUE(s.ok()) << s.ToString();
  });
  auto stub = tradegw::api::AccountChannelLocal::NewStub(client_);
  auto batch = [](const std::string& account, uint64_t first, int reports) {
    ReportBatch b;
    b.set_account_id(account);
    b.set_first_seq(first);
    for (int i = 0; i < reports; ++i) b.add_reports()->mutable_order()->set_cl_ord_id("c");
    return b;
  };
  {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "bearer good");
    auto stream = stub->PushReports(&context);
    uint64_t first = 1;
    // Traced: the batches start at 1, 2, 5 and 5, and the answers are 1, 4, 4 and 6. The batch
    // without reports moves nothing forward but is answered as well. Reading the answer before the
    // next write keeps the two sides in step.
    for (int reports : {1, 3, 0, 2}) {
      ASSERT_TRUE(stream->Write(batch("a", first, reports)));
      first += static_cast<uint64_t>(reports);
      ReportAck ack;
      ASSERT_TRUE(stream->Read(&ack));
      EXPECT_EQ(ack.taken_seq(), first - 1);
    }
    // Ends only the client's side. The handler's Read then returns false, and its final status
    // still arrives through Finish.
    ASSERT_TRUE(stream->WritesDone());
    ReportAck none;
    EXPECT_FALSE(stream->Read(&none));
    ExpectStatus(stream->Finish(), grpc::StatusCode::UNKNOWN, "taken 6 by u1");
  }
  {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "bearer good");
    auto stream = stub->PushReports(&context);
    ASSERT_TRUE(stream->Write(batch("a", 1, 1)));
    ReportAck ack;
    ASSERT_TRUE(stream->Read(&ack));
    (void)stream->Write(batch("a", 2, 40));  // past the method's 256 bytes
    // Each of the 40 reports takes at least 7 bytes: 3 for the id "c", 2 more to wrap the order
    // and 2 to wrap the report. That makes at least 280 against a limit of 256, while the batch of
    // one report before it fitted easily. The limit applies to each message, not to their sum.
    EXPECT_FALSE(stream->Read(&ack));
    const grpc::Status refused = stream->Finish();
    EXPECT_EQ(refused.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED) << refused.error_message();
    // rfind with position 0 matches only at the start, so this is a prefix test; the sizes that
    // follow are left open.
    EXPECT_EQ(refused.error_message().rfind("Received message larger than max (", 0), 0u) << refused.error_message();
  }
  {
    grpc::ClientContext context;
    context.AddMetadata("authorization", "bearer good");
    auto stream = stub->PushReports(&context);
    ASSERT_TRUE(stream->Write(batch("end", 1, 0)));
    ReportAck ack;
    // The handler ends the call without answering the batch, so the client's read fails and only
    // the status is left to fetch.
    EXPECT_FALSE(stream->Read(&ack));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::CANCELLED);
    std::future<bool> seen = cancel_seen.get_future();
    ASSERT_EQ(seen.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(seen.get()) << "the handler's wait for the next message ended";
  }
  {
    grpc::ClientContext context;  // no token: refused before the handler runs
    auto stream = stub->PushReports(&context);
    (void)stream->Write(batch("a", 1, 1));
    ReportAck ack;
    // The result of the write above is ignored on purpose: the refusal may end the call before or
    // after the message is taken. What counts is that no answer comes and that the status is the
    // token check's.
    EXPECT_FALSE(stream->Read(&ack));
    EXPECT_EQ(stream->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
}

// gRPC gives each connection's calls to one of the door's queues; every queue serves both kinds of call, with
// one queue, several, or one per core (the default).
TEST_F(DoorTest, EveryQueueServesCallsOfEitherKind) {
  constexpr int kConnections = 6;
  // One queue forces all calls through a single thread, three spread them over several, and 0 asks
  // for one per core. The results must be the same in each round.
  for (size_t queues : {size_t{1}, size_t{3}, size_t{0}}) {
    SCOPED_TRACE("queue_threads " + std::to_string(queues));
    std::atomic<int> handled{0};
    RpcDoorSettings settings;
    settings.queue_threads = queues;
    StartDoor(settings, [&](RpcDoor& door) {
      CountGetServices(door, handled);
      RpcStatus s = door.Service("tradegw.api.AccountChannelLocal")
                        .ServerStream<tradegw::api::PullMsgReq, tradegw::api::PullMsgRsp>(
                            "PullMsg",
                            [](CallContext&, const tradegw::api::PullMsgReq& req,
                               ServerStreamWriter<tradegw::api::PullMsgRsp>& writer) -> RpcStatus {
                              tradegw::api::PullMsgRsp msg;
                              msg.set_msg_type(req.account_id());
                              for (int i = 0; i < 2; ++i) {
                                if (!writer.Write(msg)) return RpcStatus::Unknown("write failed");
                              }
                              return RpcStatus::Ok();
                            })
                        .status();
      ASSERT_TRUE(s.ok()) << s.ToString();
    });
    // Both lists have their full size before the threads start, and each thread writes only the
    // entries of its own index, so no lock is needed. The test reads them after the joins.
    std::vector<RawReply> unary(kConnections), streamed(kConnections);
    std::vector<std::thread> callers;
    for (int i = 0; i < kConnections; ++i) {
      // `i` is copied into the thread because the loop goes on changing it, and the channel is
      // created in the capture so that each caller has its own.
      callers.emplace_back([&, i, channel = testing::LoopbackChannel(port_)] {
        unary[i] = testing::CallUnary(channel.get(), kGetServices, Bearer("good"), "");
        tradegw::api::PullMsgReq req;
        req.set_account_id("a" + std::to_string(i));
        streamed[i] = testing::CallServerStream(channel.get(), kPullMsg, Bearer("good"), req.SerializeAsString());
      });
    }
    for (std::thread& t : callers) t.join();
    for (int i = 0; i < kConnections; ++i) {
      EXPECT_TRUE(unary[i].status.ok()) << i << ": " << unary[i].status.error_message();
      ASSERT_TRUE(streamed[i].status.ok()) << i << ": " << streamed[i].status.error_message();
      ASSERT_EQ(streamed[i].messages.size(), 2u) << i;
      tradegw::api::PullMsgRsp msg;
      // The second of the two messages carries the caller's own account id, which would show an
      // answer delivered to the wrong call.
      ASSERT_TRUE(msg.ParseFromString(streamed[i].messages[1])) << i;
      EXPECT_EQ(msg.msg_type(), "a" + std::to_string(i));
    }
    EXPECT_EQ(handled.load(), kConnections);
    // Server first, then the door, then the verifier that the door points to. It has to happen
    // inside the round, because the handlers refer to `handled`, which ends with it.
    server_.reset();
    door_.reset();
    verifier_.reset();
  }
}

// Three ways out of a handler besides an answer: a standard exception, whose text is passed on, a
// thrown value without a text, and an error status returned in the normal way, whose text reaches
// the caller unchanged, also outside ASCII.
TEST_F(DoorTest, EscapedExceptionsAndErrorsReachTheCaller) {
  StartDoor({}, [](RpcDoor& door) {
    door.Service("discovery.api.DiscoveryService")
        .Unary<GetServicesReq, Services>("GetServices",
                                         [](CallContext&, const GetServicesReq& req) -> RpcResult<Services> {
                                           if (req.names_size() == 0) throw std::runtime_error("boom");
                                           if (req.names(0) == "int") throw 42;
                                           return RpcStatus::Unknown("账号不存在");
                                         });
  });
  ExpectStatus(Unary(kGetServices, Bearer("good")).status, grpc::StatusCode::UNKNOWN, "boom");
  GetServicesReq req;
  req.add_names("int");
  ExpectStatus(Unary(kGetServices, Bearer("good"), req.SerializeAsString()).status, grpc::StatusCode::UNKNOWN,
               "unknown exception");
  req.set_names(0, "x");
  ExpectStatus(Unary(kGetServices, Bearer("good"), req.SerializeAsString()).status, grpc::StatusCode::UNKNOWN,
               "账号不存在");
  // This method does not exist, so no check applies: the answer comes from the first step, before
  // the token is looked at, and names both the path and the service.
  ExpectStatus(Unary("/discovery.api.DiscoveryService/Nope", Bearer("good")).status, grpc::StatusCode::UNIMPLEMENTED,
               "unknown method /discovery.api.DiscoveryService/Nope for service discovery.api.DiscoveryService");
}

// Walks one verifier through a failing, a working and a stopped token service. The order matters:
// the cache must be empty after the failures and hold "good" before the service stops.
TEST_F(DoorTest, TokenServiceFailuresPassOnTheirOwnStatus) {
  StartDoor({}, RegisterAllPlaceholders);
  const std::string path = "/term.api.TagService/GetTags";
  // The service's own status reaches the caller with its code and text. It is not turned into
  // Unauthenticated, which would wrongly tell the caller that the token is bad.
  auth_.FailWith(grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "server token refused"));
  ExpectStatus(Unary(path, Bearer("good")).status, grpc::StatusCode::PERMISSION_DENIED, "server token refused");
  auth_.FailWith(grpc::Status::OK);
  auth_.AddUser("nouser", "");
  ExpectStatus(Unary(path, Bearer("nouser")).status, grpc::StatusCode::UNAUTHENTICATED, std::string(kNoUserText));
  EXPECT_EQ(verifier_->CachedCount(), 0u);  // failures leave the cache as it was
  // The same token that failed above passes now, so the earlier failure was not remembered. This
  // call also puts "good" into the cache for the last check.
  ExpectStatus(Unary(path, Bearer("good")).status, grpc::StatusCode::UNAVAILABLE, NotAvailableText(path));
  auth_.Stop();  // unreachable now: the connection's own error, not Unauthenticated
  RawReply reply = Unary(path, Bearer("good2"));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE) << reply.status.error_message();
  // Both a placeholder and a lost connection answer Unavailable, so the code alone cannot tell
  // them apart. The text must differ to show that the call did not get past the check.
  EXPECT_NE(reply.status.error_message(), NotAvailableText(path));
  // The cached token still passes.
  ExpectStatus(Unary(path, Bearer("good")).status, grpc::StatusCode::UNAVAILABLE, NotAvailableText(path));
}

// A missing token service does not let anyone in. A well-formed token gets Unavailable because
// nobody can judge it, while a malformed header is still Unauthenticated, as that needs no
// service.
TEST_F(DoorTest, WithoutTokenServiceUncachedTokensAreRefused) {
  StartDoor({}, RegisterAllPlaceholders, /*with_token_service=*/false);
  const std::string path = "/risk.api.RiskService/GetEnabledConfig";
  ExpectStatus(Unary(path, Bearer("good")).status, grpc::StatusCode::UNAVAILABLE, std::string(kNoTokenServiceText));
  ExpectStatus(Unary(path, {{"authorization", "bearer"}}).status, grpc::StatusCode::UNAUTHENTICATED,
               std::string(kBadAuthorizationText));
  // The check of a bare token, made without a call through the door, is refused in the same way.
  EXPECT_FALSE(verifier_->VerifyBearerToken("good").ok());
}

// A waiting verification must not hold a worker. With two workers and 16 callers stuck at the
// token service, calls with a cached token would stall if it did.
TEST_F(DoorTest, HungTokenServiceDelaysOnlyUncachedTokens) {
  RpcDoorSettings settings;
  settings.workers.threads = 2;
  StartDoor(settings, RegisterAllPlaceholders);
  const std::string path = "/strategy.api.StrategyService/GetStrategies";
  // Puts "good" into the cache before anything hangs, so that the later calls need no lookup.
  ASSERT_EQ(Unary("/term.api.TermService/GetStatus", Bearer("good")).status.error_code(),
            grpc::StatusCode::UNAVAILABLE);
  auth_.Hang("slow");
  constexpr int kHung = 16;  // more than the worker threads
  std::vector<std::future<RawReply>> hung;
  for (int i = 0; i < kHung; ++i) {
    // std::launch::async gives each call its own thread at once; without it the call might not
    // start until its result is asked for, and the wait below would fail. The 60 seconds leave
    // time for the 50 calls that follow.
    hung.push_back(std::async(std::launch::async, [this] {
      return testing::CallUnary(client_.get(), "/term.api.TermService/GetStatus", Bearer("slow"), "",
                                std::chrono::seconds(60));
    }));
  }
  // Goes on only when 16 lookups are waiting at the same time. It also shows that calls with the
  // same uncached token each make their own lookup and do not share one.
  ASSERT_TRUE(Eventually([this] { return auth_.Hanging() == kHung; }));
  for (int i = 0; i < 50; ++i) {
    // A call held up by the stuck ones would run into the 20 seconds and end with another code
    // than the placeholder's Unavailable.
    RawReply reply = testing::CallUnary(client_.get(), path, Bearer("good"), "", std::chrono::seconds(20));
    ASSERT_EQ(reply.status.error_code(), grpc::StatusCode::UNAVAILABLE) << reply.status.error_message();
  }
  // The broker's bare-token check is not held up either.
  EXPECT_TRUE(verifier_->VerifyBearerToken("good").ok());
  auth_.ReleaseHung();
  for (auto& f : hung) {
    // "slow" was never added as a user, so once released the service refuses it, and each waiting
    // call ends with that answer rather than being lost.
    ExpectStatus(f.get().status, grpc::StatusCode::UNAUTHENTICATED, "invalid auth token");
  }
}

// Covers two time limits on a lookup that never answers: the deadline of a gRPC call, and a time
// given to the verifier directly by a caller that has no gRPC call.
TEST_F(DoorTest, CallersDeadlineEndsAPendingVerification) {
  StartDoor({}, RegisterAllPlaceholders);
  auth_.Hang("slow");
  RawReply reply = testing::CallUnary(client_.get(), "/term.api.TermService/GetStatus", Bearer("slow"), "",
                                      std::chrono::milliseconds(300));
  EXPECT_EQ(reply.status.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  // The remote verification was cancelled with the call.
  EXPECT_TRUE(Eventually([this] { return auth_.Calls("slow") == 1 && auth_.Hanging() == 0; }));
  // A bare-token check with a time of its own (the broker's CONNECT) ends at that time.
  std::promise<RpcStatus> bare;
  verifier_->VerifyAsync(
      "slow", nullptr, [&bare](RpcResult<ProfilePtr> r) { bare.set_value(r.status()); },
      std::chrono::milliseconds(100));
  // get() waits until the callback has run, so the promise on the stack outlives its use there. It
  // also means the time-out has to fire for the test to go on.
  EXPECT_EQ(bare.get_future().get().code(), RpcCode::kDeadlineExceeded);
}

// Two calls of Login, one failing and one answering, each carry a secret: the password in the
// request and the token in the answer. The records must show that the fields were there but never
// their values.
TEST_F(DoorTest, DebugRecordsCarryMaskedRequestsOnlyAtDebugLevel) {
  // Development writes debug records, production starts at info.
  const yv::testing::LogCapture dev("Term", LogProfile::kDevelopment);
  const yv::testing::LogCapture prod("Term", LogProfile::kProduction);
  Logger debug_logger = dev.logger().Named("tradegw");
  Logger info_logger = prod.logger().Named("tradegw");
  // Answers a token so that the masking of answers is tested as well as that of requests. The
  // account "missing" gives the failing call, whose record has an error and no answer.
  auto login = [](CallContext&, const trade::api::LoginReq& req) -> RpcResult<trade::api::LoginRsp> {
    if (req.account_id() == "missing") return RpcStatus::Unknown("账号不存在");
    trade::api::LoginRsp rsp;
    rsp.set_account_id(req.account_id());
    rsp.set_token("session-secret");
    return rsp;
  };
  StartDoor({}, [&](RpcDoor& door) {
    door.Service("trade.api.TradeService", debug_logger)
        .Unary<trade::api::LoginReq, trade::api::LoginRsp>("Login", login);
    door.Service("trade.api.AlgoService", info_logger);
    door.Service("trade.api.AccountChannelService");  // the door's own (discarding) logger
  });
  trade::api::LoginReq req;
  req.set_account_id("missing");
  req.set_password("hunter2");
  ExpectStatus(Unary("/trade.api.TradeService/Login", Bearer("good"), req.SerializeAsString()).status,
               grpc::StatusCode::UNKNOWN, "账号不存在");
  req.set_account_id("acc-1");
  ASSERT_TRUE(Unary("/trade.api.TradeService/Login", Bearer("good"), req.SerializeAsString()).status.ok());
  const std::string text = dev.Text();
  std::vector<std::string> lines;
  // A string is added before each attempt to read, so the list ends with one empty string more
  // than the text has lines. The two records are entries 0 and 1.
  for (std::istringstream in(text); std::getline(in, lines.emplace_back());) {
  }
  ASSERT_GE(lines.size(), 2u) << text;
  // One record per call, named after the method: "in" always, "error" on failure, "res" on success.
  EXPECT_NE(lines[0].find("\tLogin\t"), std::string::npos) << lines[0];
  // The request is shown as text inside a quoted string, so its own quotes are written with a
  // backslash. The raw literal matches those backslashes as they stand.
  EXPECT_NE(lines[0].find(R"(password: \"******\")"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("账号不存在"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("\"res\""), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find(R"(token: \"******\")"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("\"error\""), std::string::npos) << lines[1];
  // Searches the whole output, not only the two records, so a secret in any other line would be
  // found too.
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_EQ(text.find("session-secret"), std::string::npos);
  EXPECT_EQ(prod.Text(), "");
}

// A service class whose member functions have each of MethodBinder's handler kinds.
class KindsServer {
 public:
  // The simplest kind: takes only the request and returns the record itself, so it has no way to
  // report an error.
  term::api::Status GetStatus(const term::api::GetStatusReq&) const {  // plain answer, no user
    term::api::Status status;
    status.set_state(3);
    return status;
  }
  // Asks for the caller's user id, which the binder takes from the verified profile, and may fail
  // with a plain Status. The test expects such an IoError as Unknown with its text kept.
  Result<term::api::Settings> GetSettings(std::string_view user_id, const term::api::GetSettingsReq& req) const {
    if (req.keys_size() > 0 && req.keys(0) == "fail") return Status::IoError("disk full");
    term::api::Settings settings;
    (*settings.mutable_data())["user"] = std::string(user_id);
    return settings;
  }
  // Asks for the whole profile rather than the id. The test reads the stored name only after the
  // reply has arrived, when the handler is done.
  Result<google::protobuf::Empty> SetSettings(const Profile& profile, const term::api::Settings&) {
    last_name = profile.name();
    return google::protobuf::Empty();
  }
  // Takes the call's context and returns the RPC layer's own result type, so it can choose the
  // code of its error itself.
  RpcResult<term::api::ShutdownRsp> Shutdown(CallContext& context, const term::api::ShutdownReq&) const {
    if (context.method() != "/term.api.TermService/Shutdown") return RpcStatus::Internal("wrong method");
    return term::api::ShutdownRsp();
  }
  std::string last_name;
};

TEST_F(DoorTest, MethodBinderDispatchesEachKindOfMemberFunction) {
  const yv::testing::LogCapture log("Term", LogProfile::kDevelopment);
  Logger logger = log.logger().Named("term");
  KindsServer server;
  StartDoor({}, [&](RpcDoor& door) {
    // The binder works out from each member function's signature what to pass, so the four
    // bindings below look alike although the functions differ.
    MethodBinder<KindsServer> bind(door, "term.api.TermService", server, logger);
    bind.Unary("GetStatus", &KindsServer::GetStatus)
        .Unary("GetSettings", &KindsServer::GetSettings)
        .Unary("SetSettings", &KindsServer::SetSettings)
        .Unary("Shutdown", &KindsServer::Shutdown);
    ASSERT_TRUE(bind.status().ok()) << bind.status().ToString();
  });

  RawReply status = Unary("/term.api.TermService/GetStatus", Bearer("good"));
  ASSERT_TRUE(status.status.ok()) << status.status.error_message();
  term::api::Status state;
  ASSERT_TRUE(state.ParseFromString(status.messages.at(0)));
  EXPECT_EQ(state.state(), 3);

  // Called as the second user on purpose: the id in the answer must be that of the token used,
  // "u2", and not that of the call before.
  RawReply settings = Unary("/term.api.TermService/GetSettings", Bearer("good2"));
  ASSERT_TRUE(settings.status.ok()) << settings.status.error_message();
  term::api::Settings read;
  ASSERT_TRUE(read.ParseFromString(settings.messages.at(0)));
  EXPECT_EQ(read.data().at("user"), "u2");
  term::api::GetSettingsReq failing;
  failing.add_keys("fail");
  ExpectStatus(Unary("/term.api.TermService/GetSettings", Bearer("good"), failing.SerializeAsString()).status,
               grpc::StatusCode::UNKNOWN, "disk full");

  ASSERT_TRUE(Unary("/term.api.TermService/SetSettings", Bearer("good")).status.ok());
  // "Alice" is the name kept for the token "good", so the profile handed over is the complete
  // verified one.
  EXPECT_EQ(server.last_name, "Alice");
  EXPECT_TRUE(Unary("/term.api.TermService/Shutdown", Bearer("good")).status.ok());
  // Methods left unbound answer Unimplemented.
  EXPECT_EQ(Unary("/term.api.TermService/DelSettings", Bearer("good")).status.error_code(),
            grpc::StatusCode::UNIMPLEMENTED);

  // The door wrote one debug record per call on the logger given to the binder.
  const std::string text = log.Text();
  // With the tabs around it, the name must fill a whole column of the record; a mention of the
  // method elsewhere in a line does not count.
  for (const char* method : {"\tGetStatus\t", "\tGetSettings\t", "\tSetSettings\t", "\tShutdown\t"}) {
    EXPECT_NE(text.find(method), std::string::npos) << method << " in " << text;
  }
  EXPECT_NE(text.find("disk full"), std::string::npos) << text;
}

// Per-user handlers that take their request over.
class TakingServer {
 public:
  // The && in the signature makes the binder hand the request over. Moving it into a field keeps
  // what arrived, so the test can look at the unknown fields the door left in it or dropped.
  Result<google::protobuf::Empty> SetSettings(std::string_view user_id, term::api::Settings&& settings) {
    user = std::string(user_id);
    taken = std::move(settings);
    return google::protobuf::Empty();
  }
  Result<term::api::Settings> GetSettings(std::string_view, term::api::GetSettingsReq&& req) {
    taken_keys = std::move(req);
    return term::api::Settings();
  }
  std::string user;
  term::api::Settings taken;
  term::api::GetSettingsReq taken_keys;
};

// The handler gets the request itself (moved, not copied), with the fields the schema does not know when its
// method keeps them (and without them when it does not); the debug record still shows the request.
TEST_F(DoorTest, HandlersMayTakeTheirRequestOver) {
  const yv::testing::LogCapture log("Term", LogProfile::kDevelopment);
  Logger logger = log.logger().Named("term");
  TakingServer server;
  StartDoor({}, [&](RpcDoor& door) {
    MethodBinder<TakingServer> bind(door, "term.api.TermService", server, logger);
    // Only SetSettings keeps unknown fields. GetSettings is bound with the defaults, so the two
    // calls show both behaviours with the same extra bytes.
    bind.Unary("SetSettings", &TakingServer::SetSettings, MethodOptions{.keep_unknown_fields = true})
        .Unary("GetSettings", &TakingServer::GetSettings);
    ASSERT_TRUE(bind.status().ok()) << bind.status().ToString();
  });
  // The key is a varint in two bytes: a0 gives 32 and 38 gives 56 * 128 = 7168, together 7200,
  // which is 900 * 8 + 0. Appending the field to an encoded record is valid, since the fields of a
  // record simply follow one another.
  const std::string unknown("\xa0\x38\x07", 3);  // field 900, varint 7: unknown to the schema
  term::api::Settings settings;
  (*settings.mutable_data())["theme"] = "dark";
  ASSERT_TRUE(
      Unary("/term.api.TermService/SetSettings", Bearer("good"), settings.SerializeAsString() + unknown).status.ok());
  EXPECT_EQ(server.user, "u1");
  EXPECT_EQ(server.taken.data().at("theme"), "dark");
  EXPECT_FALSE(server.taken.GetReflection()->GetUnknownFields(server.taken).empty());
  term::api::GetSettingsReq keys;
  keys.add_keys("font-size");
  ASSERT_TRUE(
      Unary("/term.api.TermService/GetSettings", Bearer("good"), keys.SerializeAsString() + unknown).status.ok());
  EXPECT_EQ(server.taken_keys.keys(0), "font-size");
  EXPECT_TRUE(server.taken_keys.GetReflection()->GetUnknownFields(server.taken_keys).empty());
  const std::string text = log.Text();
  // Both values are gone from the door's request once the handlers have moved it away. They appear
  // in the records because the door writes the request down before such a handler runs.
  EXPECT_NE(text.find("dark"), std::string::npos) << text;
  EXPECT_NE(text.find("font-size"), std::string::npos) << text;
}

// What a handler must forward of the call, made from the call by the type's From.
struct ForwardedPart {
  std::string authorization;
  std::string method;
  static ForwardedPart From(const CallContext& call) {
    // Copies the header into a string of its own, so the part does not depend on the call's
    // metadata staying alive. A call without the header gives an empty text rather than an error.
    return ForwardedPart{std::string(call.MetadataValue("authorization").value_or("")), call.method()};
  }
};

// Per-user handlers that are given what they forward of the call besides the request.
class ForwardingServer {
 public:
  // The part is passed between the user and the request, here by reference and in SetSettings by
  // value; the binder serves both. The handler puts it into its answer so that the test can see
  // it.
  Result<term::api::Settings> GetSettings(std::string_view user_id, const ForwardedPart& call,
                                          const term::api::GetSettingsReq& req) const {
    if (req.keys_size() > 0) return Status::InvalidArgument("refused key " + req.keys(0));
    term::api::Settings settings;
    (*settings.mutable_data())["user"] = std::string(user_id);
    (*settings.mutable_data())["authorization"] = call.authorization;
    (*settings.mutable_data())["method"] = call.method;
    return settings;
  }
  Result<google::protobuf::Empty> SetSettings(std::string_view user_id, ForwardedPart call,
                                              term::api::Settings&& settings) {
    if (settings.data().count("fail") > 0) return Status::InvalidArgument("bad setting");
    user = std::string(user_id);
    method = call.method;
    taken = std::move(settings);
    return google::protobuf::Empty();
  }
  std::string user;
  std::string method;
  term::api::Settings taken;
};

// Keeps one code and leaves the others to the usual mapping, which makes an InvalidArgument status
// Unknown, as the last check of the test below shows.
RpcStatus KeepInvalidArgument(const Status& status) {
  if (status.code() == StatusCode::kInvalidArgument) return RpcStatus::InvalidArgument(status.message());
  return FromStatus(status);
}

// The forwarded part is made from the call for each call; the binder's error mapping applies to the methods
// bound after MapErrors, FromStatus to those before.
TEST_F(DoorTest, HandlersMayBeGivenWhatTheyForwardOfTheCall) {
  ForwardingServer server;
  StartDoor({}, [&](RpcDoor& door) {
    MethodBinder<ForwardingServer> bind(door, "term.api.TermService", server);
    // The position of MapErrors in the chain is the point of the test: SetSettings is bound before
    // it and GetSettings after it. Both fail with the same kind of status, yet the caller sees
    // Unknown from the first and InvalidArgument from the second.
    bind.Unary("SetSettings", &ForwardingServer::SetSettings)
        .MapErrors(&KeepInvalidArgument)
        .Unary("GetSettings", &ForwardingServer::GetSettings);
    ASSERT_TRUE(bind.status().ok()) << bind.status().ToString();
  });

  RawReply read = Unary("/term.api.TermService/GetSettings", Bearer("good2"));
  ASSERT_TRUE(read.status.ok()) << read.status.error_message();
  term::api::Settings settings;
  ASSERT_TRUE(settings.ParseFromString(read.messages.at(0)));
  EXPECT_EQ(settings.data().at("user"), "u2");
  // Looks for the token inside the header's value, since the value also carries the scheme. It is
  // the caller's own header, which the handler can pass on.
  EXPECT_NE(settings.data().at("authorization").find("good2"), std::string::npos);
  EXPECT_EQ(settings.data().at("method"), "/term.api.TermService/GetSettings");
  term::api::GetSettingsReq keys;
  keys.add_keys("theme");
  ExpectStatus(Unary("/term.api.TermService/GetSettings", Bearer("good"), keys.SerializeAsString()).status,
               grpc::StatusCode::INVALID_ARGUMENT, "refused key theme");

  term::api::Settings written;
  (*written.mutable_data())["theme"] = "dark";
  ASSERT_TRUE(Unary("/term.api.TermService/SetSettings", Bearer("good"), written.SerializeAsString()).status.ok());
  EXPECT_EQ(server.user, "u1");
  EXPECT_EQ(server.method, "/term.api.TermService/SetSettings");
  EXPECT_EQ(server.taken.data().at("theme"), "dark");
  term::api::Settings failing;
  (*failing.mutable_data())["fail"] = "1";
  ExpectStatus(Unary("/term.api.TermService/SetSettings", Bearer("good"), failing.SerializeAsString()).status,
               grpc::StatusCode::UNKNOWN, "bad setting");
}

// Per-user handlers that answer their record already encoded.
class EncodingServer {
 public:
  Result<EncodedRecord<term::api::Settings>> GetSettings(std::string_view user_id,
                                                         const term::api::GetSettingsReq& req) {
    // The key chooses the outcome: "fail" an error, "none" a success without any bytes, anything
    // else a real answer.
    if (req.keys_size() > 0 && req.keys(0) == "fail") return Status::Internal("disk full");
    if (req.keys_size() > 0 && req.keys(0) == "none") return EncodedRecord<term::api::Settings>{};
    term::api::Settings settings;
    (*settings.mutable_data())["user"] = std::string(user_id);
    (*settings.mutable_data())["theme"] = "dark";
    // The shared bytes are kept in `made` as well as answered, so a test can compare what was sent
    // with them, or even the pointer itself.
    made = std::make_shared<const std::string>(settings.SerializeAsString());
    return EncodedRecord<term::api::Settings>{made};
  }
  Result<EncodedRecord<google::protobuf::Empty>> SetSettings(std::string_view, term::api::Settings&& settings) {
    taken = std::move(settings);
    // A pointer to an empty string is an answer, the encoding of a record with no field set. It
    // differs from the null pointer of the "none" case, which the door treats as no answer.
    return EncodedRecord<google::protobuf::Empty>{std::make_shared<const std::string>()};
  }
  std::shared_ptr<const std::string> made;
  term::api::Settings taken;
};

// The door sends an encoded answer's bytes as the handler made them (an empty one too), answers its errors as
// for any handler, and decodes it for the debug record.
TEST_F(DoorTest, HandlersMayAnswerTheirRecordEncoded) {
  const yv::testing::LogCapture log("Term", LogProfile::kDevelopment);
  Logger logger = log.logger().Named("term");
  EncodingServer server;
  StartDoor({}, [&](RpcDoor& door) {
    MethodBinder<EncodingServer> bind(door, "term.api.TermService", server, logger);
    bind.Unary("GetSettings", &EncodingServer::GetSettings).Unary("SetSettings", &EncodingServer::SetSettings);
    ASSERT_TRUE(bind.status().ok()) << bind.status().ToString();
  });
  RawReply read = Unary("/term.api.TermService/GetSettings", Bearer("good2"));
  ASSERT_TRUE(read.status.ok()) << read.status.error_message();
  ASSERT_EQ(read.messages.size(), 1u);
  // Compared with the handler's own bytes and not with a fresh encoding, because the order in
  // which a map's entries are encoded is not fixed.
  EXPECT_EQ(read.messages[0], *server.made);
  term::api::Settings settings;
  (*settings.mutable_data())["theme"] = "light";
  RawReply set = Unary("/term.api.TermService/SetSettings", Bearer("good"), settings.SerializeAsString());
  ASSERT_TRUE(set.status.ok()) << set.status.error_message();
  ASSERT_EQ(set.messages.size(), 1u);
  EXPECT_EQ(set.messages[0], "");
  EXPECT_EQ(server.taken.data().at("theme"), "light");
  const struct {
    const char* key;
    grpc::StatusCode code;
    const char* text;
  } failures[] = {{"fail", grpc::StatusCode::UNKNOWN, "disk full"},
                  {"none", grpc::StatusCode::INTERNAL, "handler returned no response"}};
  for (const auto& f : failures) {
    term::api::GetSettingsReq req;
    req.add_keys(f.key);
    ExpectStatus(Unary("/term.api.TermService/GetSettings", Bearer("good"), req.SerializeAsString()).status, f.code,
                 f.text);
  }
  const std::string text = log.Text();
  // "dark" occurs only in the encoded answer of GetSettings, so the door must have decoded it for
  // the record. "light" comes from the request of SetSettings, written before the handler took it.
  EXPECT_NE(text.find("dark"), std::string::npos) << text;
  EXPECT_NE(text.find("light"), std::string::npos) << text;
  EXPECT_NE(text.find("disk full"), std::string::npos) << text;
}

// What `done` received, in a form two calls can be compared by. `bytes` keeps the shared pointer
// itself, which tells a handed-on answer from a copy with the same content.
struct InProcessReply {
  RpcStatus status;
  std::string answer;
  std::shared_ptr<const std::string> bytes;  // what `done` got
};

InProcessReply Reply(const RpcStatus& status, std::shared_ptr<const std::string> bytes) {
  // The order of the members matters: values in braces are evaluated from left to right, so the
  // text is copied out before the pointer is moved from. A refusal brings a null pointer and gives
  // an empty text.
  return {status, bytes ? *bytes : "", std::move(bytes)};
}

// A call through CallInProcess, waited for (bounded: a guard against hanging).
InProcessReply CallInProcess(const RpcDoor& door, const std::string& path, const testing::CallMetadata& md,
                             const std::string& request) {
  // Shared with the callback, because an answer may still come after the wait below has given up;
  // it then sets a promise that is still alive. The returned cancel function is not used here.
  auto reply = std::make_shared<std::promise<InProcessReply>>();
  std::future<InProcessReply> answered = reply->get_future();
  door.CallInProcess(path, md, request, [reply](const RpcStatus& status, std::shared_ptr<const std::string> answer) {
    reply->set_value(Reply(status, std::move(answer)));
  });
  if (answered.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    return {RpcStatus::Internal("no answer"), "", nullptr};
  }
  return answered.get();
}

// A call made inside the process gets what the same call over gRPC gets: status, text and answer bytes, for
// handlers inline and on the pool, encoded answers, escaped exceptions, placeholders and every refusal.
TEST_F(DoorTest, InProcessCallsAnswerAsCallsOverGrpc) {
  // Runs the same path, metadata and bytes through both ways and compares the results with each
  // other rather than with fixed texts, so the gRPC side is the standard.
  EncodingServer encoding;
  StartDoor({}, [&](RpcDoor& door) {
    door.Service("discovery.api.DiscoveryService")
        .Unary<GetServicesReq, Services>("GetServices",
                                         [](CallContext& ctx, const GetServicesReq& req) -> RpcResult<Services> {
                                           if (req.names_size() > 0 && req.names(0) == "boom")
                                             throw std::runtime_error("boom");
                                           if (req.names_size() > 0 && req.names(0) == "int") throw 42;
                                           if (req.names_size() > 0 && req.names(0) == "err")
                                             return RpcStatus::Unknown("账号不存在");
                                           Services out;
                                           (*out.mutable_data())[ctx.profile()->user_id()].set_intro(ctx.method());
                                           return out;
                                         });
    door.Service("term.api.TermService")
        .Unary<term::api::GetStatusReq, term::api::Status>(
            "GetStatus",
            [](CallContext& ctx, const term::api::GetStatusReq&) -> RpcResult<term::api::Status> {
              term::api::Status status;
              status.set_state(3);
              status.mutable_error()->set_info(ctx.profile()->user_id());
              return status;
            },
            MethodOptions{.inline_handler = true});
    // A second binder for a service already bound above. That is allowed as long as it does not
    // bind a method twice.
    MethodBinder<EncodingServer> bind(door, "term.api.TermService", encoding, Logger());
    bind.Unary("GetSettings", &EncodingServer::GetSettings);
    ASSERT_TRUE(bind.status().ok()) << bind.status().ToString();
    // Comes last so that it fills only the methods left over; run first, it would take the methods
    // bound above, and binding them again would be an error.
    RegisterAllPlaceholders(door);
  });
  const auto names = [](std::initializer_list<std::string> list) {
    GetServicesReq req;
    for (const std::string& name : list) req.add_names(name);
    return req.SerializeAsString();
  };
  term::api::GetSettingsReq failing;
  failing.add_keys("fail");
  const struct {
    const char* label;
    std::string path;
    testing::CallMetadata md;
    std::string request;
  } cases[] = {
      {"pooled", kGetServices, Bearer("good2"), names({"x"})},
      {"inline", "/term.api.TermService/GetStatus", Bearer("good"), ""},
      {"encoded", "/term.api.TermService/GetSettings", Bearer("good"), ""},
      {"encoded failure", "/term.api.TermService/GetSettings", Bearer("good"), failing.SerializeAsString()},
      {"handler error", kGetServices, Bearer("good"), names({"err"})},
      {"exception", kGetServices, Bearer("good"), names({"boom"})},
      {"not an exception", kGetServices, Bearer("good"), names({"int"})},
      {"placeholder", "/term.api.TagService/GetTags", Bearer("good"), ""},
      {"no token", kGetServices, {}, names({"x"})},
      {"unknown token", kGetServices, Bearer("nobody"), names({"x"})},
      {"not bearer", kGetServices, {{"authorization", "Basic eA=="}}, names({"x"})},
      {"undecodable", kGetServices, Bearer("good"), "\xff\xff"},
      {"too large", kGetServices, Bearer("good"), names({std::string(5 * 1024 * 1024, 'n')})},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(door_->ServesInProcess(c.path)) << c.label;
    // An encoded answer is sent as its handler made it (two map entries in either order): each way is held to
    // the bytes its own call made.
    const auto made = [&encoding] { return encoding.made ? *encoding.made : ""; };
    RawReply grpc = Unary(c.path, c.md, c.request);
    // Saved before the in-process call, which makes the handler replace `made` with new bytes.
    const std::string grpc_made = made();
    InProcessReply local = CallInProcess(*door_, c.path, c.md, c.request);
    // True only for a successful encoded answer. In the failing case the handler makes nothing
    // new, so comparing with `made` would pick up the bytes of the call before.
    const bool encoded = c.path == "/term.api.TermService/GetSettings" && local.status.ok();
    EXPECT_EQ(static_cast<int>(local.status.code()), static_cast<int>(grpc.status.error_code())) << c.label;
    EXPECT_EQ(local.status.message(), grpc.status.error_message()) << c.label;
    const std::string grpc_answer = grpc.status.ok() ? grpc.messages.at(0) : "";
    EXPECT_EQ(encoded ? made() : grpc_answer, local.answer) << c.label;
    if (encoded) {
      EXPECT_EQ(grpc_made, grpc_answer) << c.label;
    }
    // An encoded answer is handed on as the handler's own bytes, not a copy of them.
    if (encoded) {
      EXPECT_EQ(local.bytes.get(), encoding.made.get()) << c.label;
    }
    // The pointer says the same as the status: set for an answer, also an empty one, and null for
    // every refusal in the list.
    EXPECT_EQ(local.bytes != nullptr, local.status.ok()) << c.label;
  }
  // The cases above only show that both ways agree. This one holds the in-process answer to a
  // fixed record, so an error common to both would be seen.
  EXPECT_EQ(CallInProcess(*door_, kGetServices, Bearer("good2"), names({"x"})).answer, [] {
    Services out;
    (*out.mutable_data())["u2"].set_intro(kGetServices);
    return out.SerializeAsString();
  }());

  // Loopback-only services (whose stream is the only one) and unknown methods go over gRPC.
  for (const char* path :
       {kPullMsg, "/tradegw.api.AccountChannelLocal/GetLogin", "/discovery.api.DiscoveryService/No"}) {
    // The call is refused as Unimplemented although the token is valid, which matches
    // ServesInProcess: a caller can ask first and use a channel for these.
    EXPECT_FALSE(door_->ServesInProcess(path)) << path;
    EXPECT_EQ(CallInProcess(*door_, path, Bearer("good"), "").status.code(), RpcCode::kUnimplemented) << path;
  }
}

// A cancelled in-process call answers Cancelled at once and its handler sees the call cancelled; the handler's
// own answer is dropped. After the door shut down, calls answer Unavailable.
TEST_F(DoorTest, InProcessCallsAreCancelledAndEndWithTheDoor) {
  // Two signals hold the handler at a known point: `entered` says that it runs, `release` lets it
  // finish. The cancellation thus falls in the middle of the handler without any timing.
  std::promise<void> entered, release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> saw_cancel{false};
  StartDoor({}, [&](RpcDoor& door) {
    door.Service("discovery.api.DiscoveryService")
        .Unary<GetServicesReq, Services>("GetServices",
                                         [&](CallContext& ctx, const GetServicesReq&) -> RpcResult<Services> {
                                           entered.set_value();
                                           released.wait();
                                           saw_cancel = ctx.IsCancelled();
                                           return Services();
                                         });
  });
  // A list rather than one value, so that a second answer to the same call would show as a second
  // entry. The lock is there because the callback may run on another thread than the test's.
  std::vector<InProcessReply> replies;
  std::mutex mu;
  std::function<void()> cancel = door_->CallInProcess(
      kGetServices, Bearer("good"), "", [&](const RpcStatus& status, std::shared_ptr<const std::string> answer) {
        std::lock_guard<std::mutex> lock(mu);
        replies.push_back(Reply(status, std::move(answer)));
      });
  entered.get_future().wait();
  cancel();
  {
    std::lock_guard<std::mutex> lock(mu);
    // Checked while the handler is still blocked, so the one answer present can only come from the
    // cancellation, which must have delivered it before cancel() returned.
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status.code(), RpcCode::kCancelled);
  }
  // Has to precede the shutdown, which waits for the running handler and would otherwise never
  // return.
  release.set_value();
  server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
  door_->Shutdown();  // waits for the handler
  EXPECT_TRUE(saw_cancel.load());
  // The handler has finished by now and its own answer was dropped; with a second one the count
  // would be 2.
  EXPECT_EQ(replies.size(), 1u);
  cancel();  // after the answer: nothing happens
  EXPECT_EQ(replies.size(), 1u);
  // The door object still exists after its shutdown, so a late caller gets a clear refusal rather
  // than no answer.
  const InProcessReply after = CallInProcess(*door_, kGetServices, Bearer("good"), "");
  EXPECT_EQ(after.status.code(), RpcCode::kUnavailable);
  EXPECT_EQ(after.status.message(), "server is shutting down");
}

// Requests above a method's limit are refused once read (after the token checks); a method with a limit of its
// own takes larger ones, and answers have no limit.
TEST_F(DoorTest, RequestsAreLimitedPerMethodAndAnswersAreNot) {
  std::atomic<int> handled{0};
  auto big_answer = [&handled](CallContext&, const GetServicesReq& req) -> RpcResult<Services> {
    handled++;
    Services out;
    // 60000 entries with 100 bytes of text each are over 6,000,000 bytes, well above the 4,194,304
    // a request may have by default. Only an answer without that limit gets through.
    for (int i = 0; i < 60000; ++i) (*out.mutable_data())["svc-" + std::to_string(i)].set_intro(std::string(100, 'x'));
    (*out.mutable_data())["request-bytes"].set_port(std::to_string(req.names(0).size()));
    return out;
  };
  auto register_services = [&big_answer](RpcDoor& door) {
    door.Service("discovery.api.DiscoveryService").Unary<GetServicesReq, Services>("GetServices", big_answer);
  };
  GetServicesReq req;
  // The encoding is a few bytes longer than the 5 MiB of text, for the field's key and length. The
  // refusal names the encoded size, which is why the test takes it from `bytes`.
  req.add_names(std::string(5 * 1024 * 1024, 'n'));
  const std::string bytes = req.SerializeAsString();

  StartDoor({}, register_services);
  RawReply refused = Unary(kGetServices, Bearer("good"), bytes);
  EXPECT_EQ(refused.status.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED);
  EXPECT_EQ(refused.status.error_message(),
            "Received message larger than max (" + std::to_string(bytes.size()) + " vs. 4194304)");
  EXPECT_EQ(handled.load(), 0);
  // Without a token the same request is refused by the token check.
  EXPECT_EQ(Unary(kGetServices, {}, bytes).status.error_code(), grpc::StatusCode::UNAUTHENTICATED);

  server_.reset();
  door_.reset();
  RpcDoorSettings settings;
  // The limit for this method alone is raised to 8 MiB; the default for the others stays. The same
  // request of 5 MiB now fits.
  settings.request_limits = {{kGetServices, 8 * 1024 * 1024}};
  StartDoor(std::move(settings), register_services);
  // A generous deadline: 5 MiB in and 6 MB out take a while on a loaded machine under the sanitizers.
  RawReply reply = testing::CallUnary(client_.get(), kGetServices, Bearer("good"), bytes, std::chrono::seconds(120));
  ASSERT_TRUE(reply.status.ok()) << reply.status.error_message();
  EXPECT_GT(reply.messages.at(0).size(), 4u * 1024 * 1024);
  Services out;
  ASSERT_TRUE(out.ParseFromString(reply.messages.at(0)));
  // The handler reports the length of the text it received, so a request that was cut short on the
  // way would be noticed.
  EXPECT_EQ(out.data().at("request-bytes").port(), std::to_string(5 * 1024 * 1024));
}

// A call without a valid token is refused before any of its request is read: its stream ends although the
// client sent only the first kilobyte of the 60 MB its message prefix claims (the flow-control window would
// not even take the rest). A verified call waits for its whole request, unary or streaming.
TEST_F(DoorTest, CallsWithoutAValidTokenAreRefusedBeforeTheirRequestIsRead) {
  std::atomic<int> handled{0};
  StartDoor({}, [&handled](RpcDoor& door) {
    CountGetServices(door, handled);
    door.Service("tradegw.api.AccountChannelLocal")
        .ServerStream<tradegw::api::PullMsgReq, tradegw::api::PullMsgRsp>(
            "PullMsg",
            [&handled](CallContext&, const tradegw::api::PullMsgReq&, ServerStreamWriter<tradegw::api::PullMsgRsp>&) {
              handled++;
              return RpcStatus::Ok();
            });
  });
  const std::string first_kilobyte(1024, '\x0a');
  const struct {
    const char* name;
    const char* path;
    CallMetadata metadata;
  } cases[] = {
      {"unary, no token", kGetServices, {}},
      {"unary, refused token", kGetServices, Bearer("bad")},
      {"unary, malformed authorization", kGetServices, {{"authorization", "Basic x"}}},
      {"stream, no token", kPullMsg, {}},
      {"stream, refused token", kPullMsg, Bearer("bad")},
  };
  // HTTP/2 gives the streams a client opens odd numbers that only grow, so each call on this
  // connection takes the next one, two higher: 1 to 9 for the refused calls, then 11 and 13.
  uint32_t stream = 1;
  auto connection = testing::RawHttp2Connection::Open(port_);
  ASSERT_NE(connection, nullptr);
  for (const auto& c : cases) {
    // 60u << 20 is 62,914,560, the length the message claims, of which 1024 bytes are sent. A door
    // that waited for the request would never answer, so the end of the stream shows that it did
    // not wait.
    ASSERT_TRUE(connection->StartCall(stream, c.path, c.metadata, 60u << 20, first_kilobyte)) << c.name;
    EXPECT_TRUE(connection->AwaitStreamEnd(stream, std::chrono::seconds(60))) << c.name;
    stream += 2;
  }
  EXPECT_EQ(handled.load(), 0);
  // The same connection, a verified token and a whole (empty) request: handled.
  for (const char* path : {kGetServices, kPullMsg}) {
    // Claimed length 0 and no content: the message is complete, so the door has all it waits for.
    // Using the same connection shows that the refused streams left it usable.
    ASSERT_TRUE(connection->StartCall(stream, path, Bearer("good"), 0, ""));
    EXPECT_TRUE(connection->AwaitStreamEnd(stream, std::chrono::seconds(60))) << path;
    stream += 2;
  }
  // The end of a stream does not tell how the call went, so the counter does: one unary and one
  // streaming handler ran.
  EXPECT_TRUE(Eventually([&handled] { return handled.load() == 2; }));
}

// The door tells the listener of every call that passed its checks: such a connection is never pushed out nor
// closed for idling, while connections that made no call, or only calls without a valid token, give way to new
// ones and are closed once the authentication time-out has passed.
TEST_F(DoorTest, OnlyConnectionsWithAnAuthenticatedCallAreKept) {
  // Room for two connections, filled at once by the client with the valid token and by the caller
  // with the refused one. A connection that comes later has to push one of them out.
  RpcServerSettings server_settings;
  server_settings.max_connections = 2;
  server_settings.authentication_timeout = std::chrono::milliseconds(1000);
  StartDoor({}, RegisterAllPlaceholders, true, server_settings);
  const char* kStatus = "/term.api.TermService/GetStatus";
  ASSERT_EQ(Unary(kStatus, Bearer("good")).status.error_code(), grpc::StatusCode::UNAVAILABLE);  // placeholder
  auto refused_caller = testing::LoopbackChannel(port_);
  ASSERT_EQ(testing::CallUnary(refused_caller.get(), kStatus, Bearer("bad"), "").status.error_code(),
            grpc::StatusCode::UNAUTHENTICATED);

  // The listener is full: each new idle connection pushes out the oldest one without an authenticated call.
  auto first = testing::RawHttp2Connection::Open(port_);
  ASSERT_NE(first, nullptr);
  auto second = testing::RawHttp2Connection::Open(port_);
  ASSERT_NE(second, nullptr);
  // The trace: the first raw connection displaces the refused caller, the second displaces the
  // first. That makes two pushed out, and the authenticated client, the oldest of them, is passed
  // over both times.
  EXPECT_TRUE(first->ClosedByServer(std::chrono::seconds(30)));
  EXPECT_TRUE(Eventually([&] { return refused_caller->GetState(false) != GRPC_CHANNEL_READY; }));
  EXPECT_EQ(server_->pushed_out_connections(), 2u);
  // Left idle, the last one is closed after the time-out.
  EXPECT_TRUE(second->ClosedByServer(std::chrono::seconds(30)));
  EXPECT_EQ(server_->expired_connections(), 1u);
  // The authenticated connection is the same one throughout.
  EXPECT_EQ(client_->GetState(false), GRPC_CHANNEL_READY);
  // The connection is still ready and still serves calls, and nobody was turned away at the door
  // of the listener: a place was found for each newcomer.
  EXPECT_EQ(Unary(kStatus, Bearer("good")).status.error_code(), grpc::StatusCode::UNAVAILABLE);
  EXPECT_EQ(server_->refused_connections(), 0u);
}

// Needs no server: a binding is checked when it is made. The verifier has no token service, which
// does not matter as no call is ever dispatched.
TEST(DoorRegistrationTest, BindingsAreCheckedAgainstTheSchema) {
  TokenVerifier verifier(nullptr);
  RpcDoor door({}, &verifier);
  auto fn = [](CallContext&, const GetServicesReq&) -> RpcResult<Services> { return Services(); };
  RpcStatus first =
      door.Service("discovery.api.DiscoveryService").Unary<GetServicesReq, Services>("GetServices", fn).status();
  EXPECT_TRUE(first.ok()) << first.ToString();
  struct Case {
    const char* name;
    RpcStatus status;
  };
  // Each entry calls Service anew and so gets a binder with a status of its own; the first
  // binding's success and the other errors do not mix. The two stream cases show that a
  // bidirectional and a server-streaming method are told apart although both stream answers.
  const Case cases[] = {
      {"bound twice",
       door.Service("discovery.api.DiscoveryService").Unary<GetServicesReq, Services>("GetServices", fn).status()},
      {"unknown service", door.Service("nope.Service").Unary<GetServicesReq, Services>("GetServices", fn).status()},
      {"unknown method",
       door.Service("discovery.api.DiscoveryService").Unary<GetServicesReq, Services>("Nope", fn).status()},
      {"wrong record types", door.Service("discovery.api.DiscoveryService")
                                 .Unary<discovery::api::GetServiceNamesReq, Services>(
                                     "GetServiceNames",
                                     [](CallContext&, const discovery::api::GetServiceNamesReq&)
                                         -> RpcResult<Services> { return Services(); })
                                 .status()},
      {"stream bound as unary",
       door.Service("tradegw.api.AccountChannelLocal")
           .Unary<tradegw::api::PullMsgReq, tradegw::api::PullMsgRsp>(
               "PullMsg",
               [](CallContext&, const tradegw::api::PullMsgReq&) -> RpcResult<tradegw::api::PullMsgRsp> {
                 return tradegw::api::PullMsgRsp();
               })
           .status()},
      {"bidirectional stream bound as a server stream",
       door.Service("tradegw.api.AccountChannelLocal")
           .ServerStream<tradegw::api::ReportBatch, tradegw::api::ReportAck>(
               "PushReports", [](CallContext&, const tradegw::api::ReportBatch&,
                                 ServerStreamWriter<tradegw::api::ReportAck>&) { return RpcStatus::Ok(); })
           .status()},
      {"server stream bound as bidirectional",
       door.Service("tradegw.api.AccountChannelLocal")
           .BidiStream<tradegw::api::PullMsgReq, tradegw::api::PullMsgRsp>(
               "PullMsg", [](CallContext&, ServerStreamReader<tradegw::api::PullMsgReq>&,
                             ServerStreamWriter<tradegw::api::PullMsgRsp>&) { return RpcStatus::Ok(); })
           .status()},
      {"unknown service placeholder", door.RegisterUnavailableService("nope.Service")},
  };
  for (const Case& c : cases) {
    // Errors in binding are faults of the program, not of a caller, and share the code Internal.
    // The text has to say which one it was.
    EXPECT_EQ(c.status.code(), RpcCode::kInternal) << c.name;
    EXPECT_FALSE(c.status.message().empty()) << c.name;
  }
  // The placeholder fills only the methods without a handler.
  ASSERT_TRUE(door.RegisterUnavailableService("discovery.api.DiscoveryService").ok());
  // The failed bindings above left nothing behind: one method was bound and the placeholder added
  // the two others of the service. The bound one is first because Methods() keeps the order of
  // registration.
  EXPECT_EQ(door.Methods().size(), 3u);
  EXPECT_EQ(door.Methods().front(), kGetServices);
  grpc::ServerBuilder builder;
  door.RegisterOn(builder);  // registration ends here
  EXPECT_EQ(door.RegisterUnavailableService("term.api.TermService").code(), RpcCode::kInternal);
}

// The endpoint accepts client keepalive pings that come much faster than gRPC's default policy allows
// (every 1.5 s here; the adapters ping every 3 s, the REST gateway every 30 s), also without calls.
TEST_F(DoorTest, ClientKeepalivePingsKeepTheConnection) {
  struct Case {
    const char* name;
    std::chrono::milliseconds min_ping_interval;
    bool connection_kept;
  };
  // The second case proves that the first means something: with the same pings and a minimum
  // interval of five minutes the server must close the connection.
  const Case cases[] = {
      {"door's policy", RpcServerSettings{}.min_client_ping_interval, true},
      {"gRPC's default policy (5 minutes)", std::chrono::minutes(5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.reset();
    door_.reset();
    RpcServerSettings server_settings;
    server_settings.min_client_ping_interval = c.min_ping_interval;
    StartDoor({}, RegisterAllPlaceholders, true, server_settings);
    // The client pings every 1.5 seconds, so the nine seconds of idling below hold about six
    // pings.
    auto channel = testing::LoopbackChannel(port_, std::chrono::milliseconds(1500));
    ASSERT_EQ(
        testing::CallUnary(channel.get(), "/term.api.TermService/GetStatus", Bearer("good"), "").status.error_code(),
        grpc::StatusCode::UNAVAILABLE);
    ASSERT_EQ(channel->GetState(false), GRPC_CHANNEL_READY);
    // Idle for the time of several pings; a GOAWAY for too many pings takes the channel out of READY.
    bool changed =
        channel->WaitForStateChange(GRPC_CHANNEL_READY, std::chrono::system_clock::now() + std::chrono::seconds(9));
    // WaitForStateChange returns true when the channel left the READY state and false when the
    // time ran out, so an unchanged state is the kept connection.
    EXPECT_EQ(!changed, c.connection_kept);
  }
}

// The endpoint's listener is its own: a second server on the port fails to start (gRPC's own listener sets
// SO_REUSEPORT, and the second server would take half of the connections), a connection that never sends
// its HTTP/2 preface is closed after the hand-shake time-out, and calls go on meanwhile.
TEST_F(DoorTest, SecondServerOnThePortFailsAndSilentConnectionsAreClosed) {
  RpcServerSettings server_settings;
  server_settings.handshake_timeout = std::chrono::milliseconds(300);
  StartDoor({}, RegisterAllPlaceholders, true, server_settings);

  TokenVerifier other_verifier(nullptr);
  RpcDoor other_door({}, &other_verifier);
  RegisterAllPlaceholders(other_door);
  // Both the very address in use and the wildcard address, which includes it, must be refused. The
  // text is the system's own and tells an operator what is wrong.
  for (const std::string host : {"127.0.0.1:", "0.0.0.0:"}) {
    RpcServer second({}, &other_door);
    RpcResult<int> started = second.Start(host + std::to_string(port_));
    ASSERT_FALSE(started.ok()) << host;
    EXPECT_EQ(started.status().code(), RpcCode::kUnavailable);
    EXPECT_NE(started.status().message().find("Address already in use"), std::string::npos)
        << started.status().message();
  }

  // A bare TCP connection that never sends a byte, so the server cannot complete the HTTP/2
  // hand-shake with it.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Made while the silent connection is open: it must not keep the listener from serving others.
  EXPECT_EQ(Unary("/term.api.TermService/GetStatus", Bearer("good")).status.error_code(),
            grpc::StatusCode::UNAVAILABLE);
  // Closed by the server after its own settings frame: reading ends (a bound against hanging, far above the
  // time-out).
  bool closed = false;
  // The first reads may bring the server's settings frame and return more than 0. An end of the
  // stream gives 0 and a reset gives -1, and both count as closed. If nothing comes within a
  // minute, poll returns 0 and the loop ends with `closed` still false.
  for (int reads = 0; reads < 100 && !closed; ++reads) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 60000) != 1) break;
    char buffer[256];
    closed = ::read(fd, buffer, sizeof buffer) <= 0;
  }
  EXPECT_TRUE(closed);
  ::close(fd);
}

}  // namespace
}  // namespace yv::rpc
