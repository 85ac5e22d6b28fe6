// TokenVerifier: verification of bearer tokens by the remote token service ("/auth.api.AuthService/
// VerifyToken"), with a per-token cache of the verified profiles that lives as long as the verifier.
//
// A token enters the cache only after the token service answered ok with a user; a cached token is never
// asked again, refused tokens are asked again every time. Cache look-ups never wait for a remote call, so
// a slow or hung token service delays only the calls whose tokens are not cached yet.
//
// Thread-safe. The RPC door and the MQTT broker's CONNECT check share one verifier (one cache).
#ifndef YV_PLATFORM_CORE_AUTH_TOKEN_VERIFIER_H_
#define YV_PLATFORM_CORE_AUTH_TOKEN_VERIFIER_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/core/auth/answer_queue.h"
#include "platform/core/auth/call_context.h"
#include "platform/core/auth/rpc_status.h"

namespace grpc {
class Channel;
class ServerContextBase;
}  // namespace grpc

namespace yv::rpc {

// The refusal when no token service is known (the directory had no "auth-token-rpc" entry).
inline constexpr std::string_view kNoTokenServiceText = "token service (auth-token-rpc) is not available";
// The refusal when the token service answered ok without a user.
inline constexpr std::string_view kNoUserText = "invalid auth token: the token service answered without a user";

struct TokenVerifierSettings {
  // Upper bound of one remote verification; the caller's own deadline applies when it is earlier.
  std::chrono::milliseconds verify_timeout{10000};
};

class TokenVerifier {
 public:
  using Done = std::function<void(RpcResult<ProfilePtr>)>;

  // `channel` leads to the token service (see DialRemote, which adds the server's own bearer token and the
  // version metadata to every call); null when there is no token service: then every token that is not
  // cached is refused with Unavailable kNoTokenServiceText.
  explicit TokenVerifier(std::shared_ptr<grpc::Channel> channel, TokenVerifierSettings settings = {});
  // Waits for remote verifications still in flight (each is bounded by verify_timeout).
  ~TokenVerifier();

  TokenVerifier(const TokenVerifier&) = delete;
  TokenVerifier& operator=(const TokenVerifier&) = delete;

  // The cached profile of a token, or null. Never blocks on the network.
  ProfilePtr Cached(std::string_view token) const;

  // Verifies a token. A cached token calls `done` before returning; otherwise the token service is asked
  // and `done` runs on the verifier's thread when it answers. `parent` (may be null) is the incoming call whose
  // deadline and cancellation bound the remote call. Results: the profile; the remote call's own error
  // unchanged; Unauthenticated "invalid auth token" when the service says the token is invalid;
  // Unauthenticated kNoUserText when it answers ok without a user id; Unavailable kNoTokenServiceText.
  // `timeout`, when given and shorter than verify_timeout, bounds the remote call instead (the MQTT
  // broker's CONNECT check waits at most its own time).
  void VerifyAsync(std::string token, grpc::ServerContextBase* parent, Done done,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);

  // The same verification for a bare token, blocking until the answer (at most verify_timeout); for the
  // MQTT broker's CONNECT check.
  RpcResult<ProfilePtr> VerifyBearerToken(std::string_view token);

  // Number of cached tokens.
  size_t CachedCount() const;

 private:
  struct Pending;
  struct Stub;  // the generated AuthService stub, kept out of this header
  struct TransparentHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  struct Shard {
    mutable std::shared_mutex mu;
    std::unordered_map<std::string, ProfilePtr, TransparentHash, std::equal_to<>> map;  // guarded by mu
  };
  static constexpr size_t kShards = 16;

  Shard& ShardOf(std::string_view token) const;
  void Store(const std::string& token, ProfilePtr profile);
  void Finish(Pending* pending, bool rpc_ok);

  TokenVerifierSettings settings_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<Stub> stub_;  // null without a token service
  mutable std::array<Shard, kShards> shards_;
  // The remote calls' answers (with a token service); last, so that it is gone before what Finish uses.
  std::unique_ptr<AnswerQueue> answers_;
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_TOKEN_VERIFIER_H_
