// TokenVerifier: the terminal server's check of a user's token, as the broker's CONNECT authenticator
// asks it. The server implements it over its token verification (the same one every gRPC call passes);
// tests use a fake. Implementations of both interfaces here must be safe to call from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "broker/status.h"

namespace yv::broker {

// The verified user; the broker reads only these two fields.
struct UserProfile {
  std::string user_id;
  std::string name;
};

class TokenVerifier {
 public:
  using Callback = std::function<void(Result<UserProfile>)>;

  virtual ~TokenVerifier() = default;

  // Starts verifying `token` and calls `done` exactly once, on any thread (also before returning), with the
  // verified user or the reason it is not: kPermissionDenied for a token the service refuses, another code
  // when the service could not answer. Must not block the caller; should give up by `deadline` (the broker
  // stops waiting then in any case). The error text is never logged as it stands: it may hold the token.
  virtual void VerifyToken(std::string token, std::chrono::steady_clock::time_point deadline, Callback done) = 0;
};

// Delayed calls, for deadlines. The network layer implements it over its event loop; tests fire by hand.
class Timers {
 public:
  virtual ~Timers() = default;
  virtual std::chrono::steady_clock::time_point Now() const = 0;
  // Calls `fn` once, on any thread, after `delay` (there is no cancelling: `fn` checks whether it still
  // matters). Must not block the caller.
  virtual void RunAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;
};

}  // namespace yv::broker
