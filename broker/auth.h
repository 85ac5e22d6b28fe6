// The CONNECT authenticators: whether a CONNECT is admitted, and who connected.
//
// Providers, chosen by name: "mockSuccess" (admits everything), "mockFailure" (refuses everything) and
// "yv3Auth", which asks an AuthFunc about the CONNECT's password taken as the user's token. The terminal
// server uses "yv3Auth" with the AuthFunc of NewProfileAuthFunc over its token verification.
//
// Decisions are asynchronous: Authenticate hands its verdict to a callback, called exactly once, possibly
// before Authenticate returns and possibly on another thread, so a hand-shake never blocks a network thread
// while the token service answers. No text form and no log line shows a token: tokens appear as "******".
// All classes here are thread-safe.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/slog.h"
#include "broker/status.h"
#include "broker/token_verifier.h"

namespace yv::broker::auth {

// What the authenticator tells the broker about an admitted CONNECT.
struct ClientInfo {
  std::string token;
  std::string user_name;
  std::string user_id;
  int64_t sub_topic_limit = 0;  // filters the user's connections may hold under "topicNumAuth"; 0: unset
};

// "auth.ClientInfo: nil" for no record, else "auth.ClientInfo: Token=****** UserName=<name> UserId=<id>
// SubTopicLimit=<n>" (an empty token stays empty).
std::string String(const ClientInfo* info);

// The text that stands for a secret in logs and text forms ("" for an empty secret).
std::string MaskToken(std::string_view token);

struct Verdict {
  bool pass = false;
  std::optional<ClientInfo> info;
};
using Done = std::function<void(Verdict)>;

// The token check behind "yv3Auth": decides on `token` and calls `done` exactly once.
using AuthFunc = std::function<void(std::string token, Done done)>;

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // Decides on a CONNECT whose password is `token` and whose user name is `user_name`; see the header note.
  virtual void Authenticate(std::string token, std::string user_name, Done done) = 0;
  // Replaces the token check (only "yv3Auth" uses one).
  virtual void SetAuthFunc(AuthFunc f) = 0;
};

// Holds the chosen authenticator and forwards to it.
class Manager {
 public:
  explicit Manager(std::unique_ptr<Authenticator> provider) : provider_(std::move(provider)) {}
  void Authenticate(std::string token, std::string user_name, Done done) {
    provider_->Authenticate(std::move(token), std::move(user_name), std::move(done));
  }
  void SetAuthFunc(AuthFunc f) { provider_->SetAuthFunc(std::move(f)); }

 private:
  std::unique_ptr<Authenticator> provider_;
};

// The authenticator named `provider` with the token check `f` (may be empty). Unknown names, the empty one
// included, fail with "session: unknown provider %q".
//  - "mockSuccess" / "mockFailure": admit / refuse, each with a record holding only the token.
//  - "yv3Auth": an empty token is refused without asking anyone; otherwise the verdict of `f`, logged at info
//    level with the token masked. Without a token check every CONNECT is refused (and logged at error level):
//    a broker that cannot check tokens admits nobody.
Result<std::unique_ptr<Manager>> NewManager(std::string_view provider, AuthFunc f, Logger log);

struct ProfileAuthSettings {
  // How long a CONNECT waits for the token service; a check that has not answered by then is a refusal.
  std::chrono::milliseconds verify_timeout{5000};
  // Verified tokens kept; beyond this the oldest is forgotten (and verified again when it comes back).
  size_t max_cached_tokens = 10000;
};

// The token check of the terminal server. A token verified before is admitted at once from a cache; others
// are verified by `verifier` with a deadline of verify_timeout. Verified: admitted with a record of the token
// and the user's name and id. Refused, failed or not answered in time: refused, and asked again next time
// (refusals are not cached). A user id that could not be a topic level (holds "/", "+", "#", NUL or "..") is
// refused. `verifier` and `timers` are kept alive by the returned function and its pending checks.
AuthFunc NewProfileAuthFunc(std::shared_ptr<TokenVerifier> verifier, std::shared_ptr<Timers> timers,
                            ProfileAuthSettings settings, Logger log);

}  // namespace yv::broker::auth
