// RpcTokenVerifier: the broker's TokenVerifier over the terminal server's bearer-token verification (the one
// every gRPC call passes, with its shared per-token cache), so that a CONNECT password is checked exactly
// like a call's bearer token.
//
// Thread-safe; answers arrive on gRPC threads (or at once for a cached token).
#pragma once

#include <memory>

#include "broker/token_verifier.h"
#include "platform/core/auth/token_verifier.h"

namespace yv::broker {

class RpcTokenVerifier final : public TokenVerifier {
 public:
  explicit RpcTokenVerifier(std::shared_ptr<rpc::TokenVerifier> verifier) : verifier_(std::move(verifier)) {}

  // A token the token service refuses (Unauthenticated) answers kPermissionDenied; a service that cannot be
  // reached or answers late gives kUnavailable or kDeadlineExceeded. The deadline is the verifier's own
  // (its verify_timeout); the broker stops waiting at `deadline` in any case.
  void VerifyToken(std::string token, std::chrono::steady_clock::time_point deadline, Callback done) override;

 private:
  std::shared_ptr<rpc::TokenVerifier> verifier_;
};

}  // namespace yv::broker
