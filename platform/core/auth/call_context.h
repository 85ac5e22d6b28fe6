// CallContext: what a handler knows about the call it serves: the full method path, the peer, the incoming
// metadata, the deadline, cancellation and the verified caller (`Profile`), which the bearer-token check
// puts there before the handler runs.
//
// The door owns one CallContext per call and hands it to the handler by reference; it lives until the call
// ends. The accessors are safe from any thread; the cancel callback may fire on a gRPC thread.
#ifndef YV_PLATFORM_CORE_AUTH_CALL_CONTEXT_H_
#define YV_PLATFORM_CORE_AUTH_CALL_CONTEXT_H_

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "auth.service.pb.h"
#include "platform/core/auth/rpc_status.h"

namespace grpc {
class ServerContextBase;
}  // namespace grpc

namespace yv::rpc {

using Profile = auth::api::Profile;
using ProfilePtr = std::shared_ptr<const Profile>;

class CallContext {
 public:
  using Metadata = std::vector<std::pair<std::string, std::string>>;
  // Told of the peer of a call whose caller proved who it is (see MarkAuthenticated).
  using PeerNotice = std::function<void(const std::string& peer)>;

  // A context of a call that arrived over gRPC; `server_context` and `authenticated` (may be null) must
  // outlive this object.
  CallContext(grpc::ServerContextBase* server_context, std::string_view method,
              const PeerNotice* authenticated = nullptr);

  // A context for code that calls a handler directly (start-up tasks, tests, the door's in-process calls): no
  // peer, no deadline, cancelled only by MarkCancelled, with the given metadata (keys in lower case) and
  // profile (may be null).
  static CallContext Local(std::string method, Metadata metadata = {}, ProfilePtr profile = nullptr);

  CallContext(const CallContext&) = delete;
  CallContext& operator=(const CallContext&) = delete;
  CallContext(CallContext&&) = delete;
  CallContext& operator=(CallContext&&) = delete;

  // The full method path, "/trade.api.TradeService/PlaceOrders".
  const std::string& method() const { return method_; }
  // The peer address as gRPC names it ("ipv4:127.0.0.1:5555"); empty for a local call.
  std::string peer() const;
  // The first value of an incoming metadata key (lower case); nullopt when the key is absent.
  std::optional<std::string_view> MetadataValue(std::string_view key) const;
  // Every value of a key, in arrival order.
  std::vector<std::string_view> MetadataValues(std::string_view key) const;
  // The caller's deadline; time_point::max() when the caller set none.
  std::chrono::system_clock::time_point deadline() const;

  // The verified caller, or null before the checks ran (and for local calls made without one).
  const ProfilePtr& profile() const { return profile_; }
  void set_profile(ProfilePtr profile) { profile_ = std::move(profile); }

  // True once the caller cancelled, the deadline passed or the server is shutting down.
  bool IsCancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Installs the function run once when the call is cancelled (immediately when it already is); null
  // removes it. The function runs under an internal lock: it must be short and must not call back into
  // this context. After SetCancelCallback(nullptr) returns, the previous function is not running and will
  // not run.
  void SetCancelCallback(std::function<void()> on_cancel);

  // The gRPC server context (null for local calls), for propagating the deadline and cancellation into
  // outgoing calls with grpc::ClientContext::FromServerContext.
  grpc::ServerContextBase* server_context() const { return server_context_; }

  // Called by the door when gRPC reports cancellation.
  void MarkCancelled();
  // Ends the call from the server's side: gRPC cancels it, so a handler waiting for the client's next message
  // or for a write returns at once (a local call is marked cancelled). Any thread; cheap.
  void Cancel();

  // The caller proved who it is: the door calls this once its token checks passed, the handlers of a service
  // that checks its callers itself once their own check passed. The call's connection is then kept as a known
  // client's (never pushed out or closed for callers without a token). Idempotent; cheap.
  void MarkAuthenticated() const;

 private:
  CallContext(std::string method, Metadata metadata, ProfilePtr profile);

  grpc::ServerContextBase* server_context_ = nullptr;
  const PeerNotice* authenticated_ = nullptr;
  mutable std::atomic<bool> marked_{false};
  std::string method_;
  Metadata local_metadata_;  // only for local calls
  ProfilePtr profile_;
  std::atomic<bool> cancelled_{false};
  std::mutex cancel_mu_;
  std::function<void()> on_cancel_;  // guarded by cancel_mu_
};

// The verified caller of a call, for per-user handlers. Error: Unauthenticated with an empty text when the
// context holds no profile (handlers answer it unchanged).
RpcResult<ProfilePtr> GetUserProfile(const CallContext& context);

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_CALL_CONTEXT_H_
