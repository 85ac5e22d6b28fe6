/*
 * Checks the dial options, per-call metadata, retries and client TLS of remote channels against a
 * real gRPC server on a loopback port of the same process. RecordingServer stores the metadata of
 * each incoming call and answers from a script. Tests make a channel with DialRemote, send raw
 * bytes through Call and then compare what the server recorded with what they expected. The record
 * grows for the server's whole life, so tests that share one server count from a saved size or
 * from the end. The TLS fixture first creates its own authorities and server certificate with the
 * openssl program, then starts the same server with them.
 */
#include "platform/core/auth/remote_channel.h"

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/security/server_credentials.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <grpcpp/impl/codegen/client_unary_call.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "platform/core/auth/rpc_test_support.h"

// gRPC's TLS handshaker can still hold an OpenSSL object of a failed handshake (the wrong authority or name
// below) on one of its threads when the test process ends; LeakSanitizer then reports it, with a stack that
// ends in libcrypto (built without frame pointers), as a leak. The suppression covers only this program; the
// one libcrypto use of the code under test (counting the certificates of a PEM text) frees what it takes.
extern "C" const char* __lsan_default_suppressions() { return "leak:libcrypto.so\n"; }

namespace yv::rpc {
namespace {

using Pairs = std::vector<std::pair<std::string, std::string>>;

// A server that records the metadata of every call and answers each with the next scripted status (OK
// when the script is empty) and an empty message.
class RecordingServer final : public grpc::CallbackGenericService {
 public:
  // With accept_gzip off the server keeps running but refuses gzip-compressed messages. Call it
  // once per server, before address().
  void Start(std::shared_ptr<grpc::ServerCredentials> credentials = grpc::InsecureServerCredentials(),
             bool accept_gzip = true) {
    grpc::ServerBuilder builder;
    if (!accept_gzip) builder.SetCompressionAlgorithmSupportStatus(GRPC_COMPRESS_GZIP, false);
    // Port 0 lets the system pick a free port, so parallel test runs do not collide. The chosen
    // number is written to port_ by BuildAndStart, and 0 afterwards means the bind failed.
    builder.AddListeningPort("127.0.0.1:0", std::move(credentials), &port_);
    builder.RegisterCallbackGenericService(this);
    server_ = builder.BuildAndStart();
    ASSERT_NE(port_, 0);
  }
  ~RecordingServer() override {
    // A deadline of now cancels calls still open instead of waiting for them, so a failed test
    // cannot hang here. It runs while the mutex, script and record that handlers use still exist.
    if (server_) server_->Shutdown(std::chrono::system_clock::now());
  }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // Replaces whatever an earlier script left over; it does not append.
  void Script(std::vector<grpc::Status> statuses) {
    std::lock_guard<std::mutex> lock(mu_);
    script_.assign(statuses.begin(), statuses.end());
  }
  // Returns a copy taken under the lock, because gRPC threads may append while the test reads.
  std::vector<Pairs> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

  // Runs on a gRPC thread. The call is recorded before any answer is started, so a client that has
  // its status can rely on finding the call in Calls().
  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* ctx) override {
    Pairs md;
    // The keys and values are views into the context without a terminating zero, so they are
    // copied by length.
    for (const auto& [k, v] : ctx->client_metadata())
      md.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
    grpc::Status status;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(std::move(md));
      if (!script_.empty()) {
        status = script_.front();
        script_.pop_front();
      }
    }
    // Serves one call: it reads the request, then either writes the empty message with OK or
    // finishes with the scripted error. The buffers are members because gRPC uses them after the
    // starting method has returned.
    class Reactor : public grpc::ServerGenericBidiReactor {
     public:
      explicit Reactor(grpc::Status status) : status_(std::move(status)) {
        // A default ByteBuffer holds no buffer at all, so a valid empty message is made from one
        // slice of length zero.
        grpc::Slice empty("");
        out_ = grpc::ByteBuffer(&empty, 1);
        StartRead(&in_);
      }
      void OnReadDone(bool ok) override {
        if (ok && status_.ok()) {
          StartWriteAndFinish(&out_, grpc::WriteOptions(), grpc::Status::OK);
        } else {
          Finish(status_);
        }
      }
      // gRPC's last reaction for a call; nothing touches the reactor afterwards, so it frees
      // itself here.
      void OnDone() override { delete this; }

     private:
      grpc::Status status_;
      grpc::ByteBuffer in_;
      grpc::ByteBuffer out_;
    };
    return new Reactor(status);
  }

 private:
  std::mutex mu_;
  std::deque<grpc::Status> script_;
  std::vector<Pairs> calls_;
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

// Returns all values of the key, so that comparing with a one-element vector also catches a header
// that was added twice, and an empty result means it was absent.
std::vector<std::string> Values(const Pairs& md, const std::string& key) {
  std::vector<std::string> out;
  for (const auto& [k, v] : md) {
    if (k == key) out.push_back(v);
  }
  return out;
}

// A plain unary call of an arbitrary method through the channel, as the generated stubs make it.
grpc::Status Call(grpc::Channel* channel, grpc::ClientContext& context, const std::string& request = "x") {
  // The method is named by its path alone, so no generated stub is needed; the server takes calls
  // of any path through its generic service.
  grpc::internal::RpcMethod method("/history.api.HistoryService/GetHistoryBars", grpc::internal::RpcMethod::NORMAL_RPC);
  grpc::Slice slice(request);
  grpc::ByteBuffer in(&slice, 1);
  grpc::ByteBuffer out;
  // Blocks until the call's status is there. A ClientContext serves one call, so callers make a
  // new one each time.
  return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(channel, method, &context, in, &out);
}

TEST(RemoteChannelTest, EveryCallCarriesTheBearerTokenAndTheVersionMetadata) {
  RecordingServer server;
  server.Start();
  struct Case {
    const char* name;
    RemoteDialOptions options;
    std::string authorization;
    bool sdk;
  };
  RemoteDialOptions platform;
  platform.token = "T0K";
  RemoteDialOptions empty_token;
  RemoteDialOptions gateway;
  gateway.token = "G";
  gateway.send_sdk_metadata = false;
  const Case cases[] = {
      {"platform service", platform, "bearer T0K", true},
      {"empty token", empty_token, "bearer ", true},
      {"remote trade gateway", gateway, "bearer G", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto channel = DialRemote(server.address(), c.options).value();
    for (int i = 0; i < 2; ++i) {  // per call, not once per channel
      grpc::ClientContext context;
      ASSERT_TRUE(Call(channel.get(), context).ok());
    }
    std::vector<Pairs> calls = server.Calls();
    // The server still holds the calls of earlier cases. In the second case there are 4 calls, and
    // the loop below looks at indexes 2 and 3.
    ASSERT_GE(calls.size(), 2u);
    for (size_t i = calls.size() - 2; i < calls.size(); ++i) {
      const Pairs& md = calls[i];
      EXPECT_EQ(Values(md, "authorization"), std::vector<std::string>{c.authorization});
      Pairs sdk;
      for (const auto& [k, v] : md) {
        if (k.starts_with("sdk-")) sdk.emplace_back(k, v);
      }
      if (c.sdk) {
        SdkInfo info;
        // (The server side lists metadata by key; the order of adding is not observable here.)
        EXPECT_EQ(
            sdk,
            (Pairs{{"sdk-arch", "amd64"}, {"sdk-lang", info.lang}, {"sdk-os", "windows"}, {"sdk-version", "3.0.0"}}));
        // Checks the prefix alone, since the compiler part differs between builds.
        EXPECT_TRUE(info.lang.starts_with("c++20/")) << info.lang;
      } else {
        EXPECT_TRUE(sdk.empty());
      }
      // These calls do not go through CallWithRetry, so the attempt header must be missing.
      EXPECT_TRUE(Values(md, std::string(kRetryAttemptKey)).empty());
    }
  }
  EXPECT_EQ(DialRemote("", platform).status().code(), RpcCode::kInvalidArgument);
}

TEST(RemoteChannelTest, RetriesOnlyUnavailableAndExhaustedWithTheAttemptNumber) {
  RecordingServer server;
  server.Start();
  auto channel = DialRemote(server.address(), RemoteDialOptions{}).value();
  const grpc::Status unavailable(grpc::StatusCode::UNAVAILABLE, "down");
  const grpc::Status exhausted(grpc::StatusCode::RESOURCE_EXHAUSTED, "busy");
  const grpc::Status invalid(grpc::StatusCode::INVALID_ARGUMENT, "bad");
  struct Case {
    const char* name;
    int max_attempts;
    std::vector<grpc::Status> script;
    grpc::StatusCode result;
    std::vector<std::vector<std::string>> attempt_headers;  // "x-retry-attempty" of each attempt
  };
  // A script shorter than the attempts ends in OK: in the first case attempts 1 and 2 take the two
  // failures, and attempt 3 finds the script empty. The second case scripts four failures for
  // three attempts, so a surplus attempt would show as a fourth recorded call.
  const Case cases[] = {
      {"two failures then the answer", 3, {unavailable, exhausted}, grpc::StatusCode::OK, {{}, {"1"}, {"2"}}},
      {"all attempts fail",
       3,
       {unavailable, unavailable, unavailable, unavailable},
       grpc::StatusCode::UNAVAILABLE,
       {{}, {"1"}, {"2"}}},
      {"other errors end at once", 3, {invalid}, grpc::StatusCode::INVALID_ARGUMENT, {{}}},
      {"no retry limit: one attempt", 1, {unavailable}, grpc::StatusCode::UNAVAILABLE, {{}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.Script(c.script);
    size_t before = server.Calls().size();
    // Counts how often `prepare` ran; it must equal the attempts, as each one gets a fresh
    // context.
    int prepared = 0;
    grpc::Status status = CallWithRetry(
        RetryPolicy{.max_attempts = c.max_attempts}, [&prepared](grpc::ClientContext&) { ++prepared; },
        [&channel](grpc::ClientContext& context) { return Call(channel.get(), context); });
    EXPECT_EQ(status.error_code(), c.result);
    std::vector<Pairs> calls = server.Calls();
    ASSERT_EQ(calls.size() - before, c.attempt_headers.size());
    EXPECT_EQ(prepared, static_cast<int>(c.attempt_headers.size()));
    for (size_t i = 0; i < c.attempt_headers.size(); ++i) {
      EXPECT_EQ(Values(calls[before + i], std::string(kRetryAttemptKey)), c.attempt_headers[i]) << "attempt " << i;
      EXPECT_EQ(Values(calls[before + i], "authorization").size(), 1u);  // every attempt has the metadata
    }
    // Drops statuses a case did not use, such as the fourth failure of "all attempts fail".
    server.Script({});
  }
  // No repeat starts after the deadline.
  server.Script({unavailable, unavailable, unavailable});
  size_t before = server.Calls().size();
  // The default wait is 50 ms with 10 % jitter, at least 45 ms, which is past the 20 ms deadline;
  // so the first attempt stays the sole one. The empty `prepare` is covered here too.
  CallWithRetry(
      RetryPolicy{.max_attempts = 3}, {},
      [&channel](grpc::ClientContext& context) { return Call(channel.get(), context); },
      std::chrono::system_clock::now() + std::chrono::milliseconds(20));
  EXPECT_EQ(server.Calls().size() - before, 1u);
}

// gzip requests are seen through a server that does not accept gzip: it refuses compressed requests.
TEST(RemoteChannelTest, RequestsAreGzipCompressedOnlyWhenAsked) {
  RecordingServer plain_only;
  plain_only.Start(grpc::InsecureServerCredentials(), /*accept_gzip=*/false);
  // The uncompressed round shows that this server does answer ordinary requests, so the refusal in
  // the other round comes from the compression.
  for (bool gzip : {true, false}) {
    RemoteDialOptions options;
    options.gzip = gzip;
    auto channel = DialRemote(plain_only.address(), options).value();
    grpc::ClientContext context;
    // 4096 equal letters shrink well. gRPC sends a message uncompressed when compression would not
    // make it smaller, so the one-letter default request would prove nothing.
    grpc::Status status = Call(channel.get(), context, std::string(4096, 'z'));
    if (gzip) {
      EXPECT_EQ(status.error_code(), grpc::StatusCode::UNIMPLEMENTED) << status.error_message();
      EXPECT_NE(status.error_message().find("gzip"), std::string::npos) << status.error_message();
    } else {
      EXPECT_TRUE(status.ok()) << status.error_message();
    }
  }
}

// Runs a program by argument vector and waits for it; true when it exits with 0.
bool RunProgram(const std::vector<std::string>& args) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> argv;
    // execvp takes non-const pointers but does not change the strings; `args` outlives the call.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    int null_fd = open("/dev/null", O_WRONLY);
    dup2(null_fd, 1);
    dup2(null_fd, 2);
    execvp(argv[0], argv.data());
    // Reached only when execvp failed, for instance when the program is not installed. _exit skips
    // the exit handlers and stream flushing inherited from the parent, and 127 makes RunProgram
    // return false.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A file that cannot be opened gives an empty string, not an error.
std::string Read(const std::filesystem::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Creates two authorities, ca1 and ca2, and a server certificate signed by ca1, so ca2 stands for
// a well-formed authority that is the wrong one.
class ClientTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time apart; leftovers of an earlier
    // process with the same id are removed first.
    dir_ = std::filesystem::path(::testing::TempDir()) / ("client_tls_" + std::to_string(getpid()));
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto p = [this](const char* name) { return (dir_ / name).string(); };
    // -nodes leaves the private keys unencrypted; otherwise openssl would ask for a passphrase.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"};
    for (const char* ca : {"ca1", "ca2"}) {
      std::vector<std::string> args = {"openssl", "req", "-x509"};
      args.insert(args.end(), ec.begin(), ec.end());
      args.insert(args.end(), {"-keyout", p(ca) + ".key", "-out", p(ca) + ".pem", "-days", "2", "-subj",
                               std::string("/CN=yv test ") + ca});
      ASSERT_TRUE(RunProgram(args)) << "openssl req " << ca;
    }
    // Without -x509 this makes a signing request rather than a self-signed certificate.
    std::vector<std::string> csr = {"openssl", "req"};
    csr.insert(csr.end(), ec.begin(), ec.end());
    csr.insert(csr.end(), {"-keyout", p("server.key"), "-out", p("server.csr"), "-subj", "/CN=yv-test-server"});
    ASSERT_TRUE(RunProgram(csr));
    // Holds the name that clients compare with theirs. The temporary stream closes at the end of
    // the statement, so the file is complete before openssl reads it.
    std::ofstream(dir_ / "ext.cnf") << "subjectAltName=DNS:yv-test-server\nbasicConstraints=CA:FALSE\n";
    ASSERT_TRUE(
        RunProgram({"openssl", "x509", "-req", "-in", p("server.csr"), "-CA", p("ca1.pem"), "-CAkey", p("ca1.key"),
                    "-CAcreateserial", "-out", p("server.pem"), "-days", "2", "-extfile", p("ext.cnf")}));
    grpc::SslServerCredentialsOptions ssl;
    // The pair's order is private key, then certificate.
    ssl.pem_key_cert_pairs.push_back({Read(dir_ / "server.key"), Read(dir_ / "server.pem")});
    server_.Start(grpc::SslServerCredentials(ssl));
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Loads the authority and dials anew each time, so no connection or trust carries over between
  // calls. The server is dialled by IP address, which its certificate does not name, so
  // `server_name` decides the check.
  grpc::Status CallWith(const std::string& ca, const std::string& server_name) {
    RpcResult<std::shared_ptr<const ClientTls>> tls =
        ClientTls::Load(ClientTlsSettings{.ca_file = (dir_ / ca).string(), .server_name = server_name});
    EXPECT_TRUE(tls.ok()) << tls.status().ToString();
    RemoteDialOptions options;
    options.tls = tls.value();
    auto channel = DialRemote(server_.address(), options).value();
    grpc::ClientContext context;
    // Bounds a stuck handshake: it would end as DEADLINE_EXCEEDED and so differ from the
    // UNAVAILABLE the tests expect of a refused one.
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    return Call(channel.get(), context);
  }

  std::filesystem::path dir_;
  RecordingServer server_;
};

TEST_F(ClientTlsTest, TrustsOnlyTheConfiguredAuthorityAndName) {
  EXPECT_TRUE(CallWith("ca1.pem", "yv-test-server").ok());
  grpc::Status other_authority = CallWith("ca2.pem", "yv-test-server");
  EXPECT_EQ(other_authority.error_code(), grpc::StatusCode::UNAVAILABLE) << other_authority.error_message();
  // The authority is the right one here, so the name alone must cause the failure.
  grpc::Status other_name = CallWith("ca1.pem", "someone-else");
  EXPECT_EQ(other_name.error_code(), grpc::StatusCode::UNAVAILABLE) << other_name.error_message();
  // Only the call made with the trusted authority reached the server.
  EXPECT_EQ(server_.Calls().size(), 1u);
}

TEST_F(ClientTlsTest, RefusesAuthoritiesThatDoNotParse) {
  // The markers are right but the body is not, so looking for the BEGIN line would not be enough
  // to refuse it.
  std::ofstream(dir_ / "junk.pem") << "-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n";
  auto junk = ClientTls::Load(ClientTlsSettings{.ca_file = (dir_ / "junk.pem").string()});
  EXPECT_EQ(junk.status(), RpcStatus::InvalidArgument("credentials: failed to append certificates"));
  auto missing = ClientTls::Load(ClientTlsSettings{.ca_file = (dir_ / "missing.pem").string()});
  EXPECT_EQ(missing.status().code(), RpcCode::kInvalidArgument);
  // The rest of the text holds the path and the reason, which depend on the machine, so just the
  // start is compared.
  EXPECT_TRUE(missing.status().message().starts_with("read ")) << missing.status().message();
  auto pem = ClientTls::FromPem(Read(dir_ / "ca1.pem"), "yv-test-server");
  ASSERT_TRUE(pem.ok());
  EXPECT_EQ(pem.value()->server_name(), "yv-test-server");
  EXPECT_TRUE(pem.value()->ca_file().empty());
}

}  // namespace
}  // namespace yv::rpc
