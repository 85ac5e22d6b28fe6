// Test support for code served through the RPC door: an in-process token service on a loopback port, and
// raw calls by method path with chosen metadata and request bytes. For tests and benchmarks only.
//
// FakeTokenService is thread-safe; the call helpers are reentrant.
#ifndef YV_PLATFORM_CORE_AUTH_RPC_TEST_SUPPORT_H_
#define YV_PLATFORM_CORE_AUTH_RPC_TEST_SUPPORT_H_

#include <grpcpp/channel.h>
#include <grpcpp/server.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "auth.service.grpc.pb.h"

namespace yv::rpc::testing {

// A token service: known tokens answer ok with their profile, others ok false. Tokens can be made to hang
// (until released or cancelled) and the whole service to fail with a status.
class FakeTokenService final : public auth::api::AuthService::Service {
 public:
  FakeTokenService();
  ~FakeTokenService() override;

  // Serves on 127.0.0.1 at a free port.
  void Start();
  void Stop();
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  void AddUser(const std::string& token, const std::string& user_id, const std::string& name = "");
  // Calls with this token wait until ReleaseHung() or until they are cancelled.
  void Hang(const std::string& token);
  void ReleaseHung();
  // Every call fails with this status (OK clears it).
  void FailWith(grpc::Status status);

  // Calls made with a token so far.
  int Calls(const std::string& token) const;
  // Calls currently waiting in Hang.
  int Hanging() const;
  // The "authorization" values the service received, in order.
  std::vector<std::string> AuthorizationsSeen() const;

  grpc::Status VerifyToken(grpc::ServerContext* context, const auth::api::VerifyTokenReq* request,
                           auth::api::VerifyTokenRsp* response) override;

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, auth::api::Profile> users_;  // guarded by mu_
  std::set<std::string> hung_;                       // guarded by mu_
  std::map<std::string, int> calls_;                 // guarded by mu_
  std::vector<std::string> authorizations_;          // guarded by mu_
  grpc::Status failure_;                             // guarded by mu_
  int hanging_ = 0;                                  // guarded by mu_
  uint64_t release_generation_ = 0;                  // guarded by mu_
  std::unique_ptr<grpc::Server> server_;
  int port_ = 0;
};

using CallMetadata = std::vector<std::pair<std::string, std::string>>;

// Metadata with "authorization" = "bearer " + token.
CallMetadata Bearer(const std::string& token);

struct RawReply {
  grpc::Status status;
  std::vector<std::string> messages;  // one for a unary answer; every message of a stream
};

// A unary call of `path` with the request bytes as they stand.
RawReply CallUnary(grpc::Channel* channel, const std::string& path, const CallMetadata& metadata,
                   const std::string& request, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A server-streaming call: sends the request bytes, reads up to `max_messages` messages, then cancels (when
// not all were read) and finishes.
RawReply CallServerStream(grpc::Channel* channel, const std::string& path, const CallMetadata& metadata,
                          const std::string& request, size_t max_messages = static_cast<size_t>(-1),
                          std::chrono::milliseconds timeout = std::chrono::seconds(10));

// A plain loopback channel for test clients, optionally with keepalive pings every `keepalive` (0: none).
std::shared_ptr<grpc::Channel> LoopbackChannel(int port, std::chrono::milliseconds keepalive = {});

}  // namespace yv::rpc::testing

#endif  // YV_PLATFORM_CORE_AUTH_RPC_TEST_SUPPORT_H_
