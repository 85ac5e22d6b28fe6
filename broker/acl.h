// The topic access providers: whether a client may publish to a topic or subscribe to a topic filter, and
// the per-connection client record they decide on.
//
// Providers, chosen by name:
//  - "topicOwnUser": a client may subscribe only to filters inside its own user's topics
//    ("<any>/users/<its user id>/..."), and may publish only inside its own user's topics and never into the
//    server's event topics ("pb/...", "json/...") or a "$" topic. A client without a user id may do neither.
//    This is the provider the terminal server selects.
//  - "topicAlwaysVerify": everything is allowed; subscriptions are logged.
//  - "topicNumAuth": limits how many distinct filters the connections of one token hold (at least one).
//  - "topicSetAuth": asks a callback once per token and filter and keeps its verdict.
// Every provider is thread-safe; checks of many connections run at once.
#pragma once

#include <spdlog/logger.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "broker/auth.h"
#include "broker/packet.h"
#include "broker/status.h"

namespace yv::broker::acl {

// One connection's client record.
struct ClientInfo {
  std::string yv_token;                            // the CONNECT password
  std::string yv_user_name;                        // from the authenticator's record
  std::string yv_user_id;                          // from the authenticator's record
  std::map<std::string, std::string> yv_sdk_info;  // "key=value" pairs of the CONNECT user name
  std::shared_ptr<const ConnectPacket> connect_message;
  int64_t sub_topic_limit = 0;
  std::string local_addr;
  std::string remote_addr;
};

// "AuthClientInfo nil" for no record, else "AuthClientInfo YvToken=****** YvUserName=<name> SubTopicLimit=<n>
// LocalAddr=<addr> RemoteAddr=<addr> YvSdkInfo[k=v;...]". Neither the token nor the user id is shown.
std::string String(const ClientInfo* info);

// The SDK map of a CONNECT user name: parts separated by "|", each "key=value"; a part that does not split
// into exactly two pieces at "=" is ignored; a later key wins. "a=1|b=2|junk|c=3=4" gives {a: 1, b: 2}.
std::map<std::string, std::string> ParseSdkInfo(std::string_view user_name);

// The client record of an admitted CONNECT: none without an authenticator record; otherwise the token, user
// name, user id and limit from the authenticator's record (never from the CONNECT), the SDK map of the CONNECT
// user name (empty without one) and the CONNECT itself. The addresses are the caller's to fill.
std::optional<ClientInfo> MakeClientInfo(const auth::ClientInfo* admitted, const ConnectPacket& connect);

// The callback "topicSetAuth" asks: may this client subscribe to this filter?
using GetAuthFunc = std::function<bool(const ClientInfo* client, std::string_view filter)>;

// Where the "acl" records of subscriptions go: a structured log of the operation ("SUB", "UNSUB"), the filter
// and the client's fields ("userid", "sdk-arch", "sdk-os", "sdk-lang", "sdk-version" and its other SDK pairs).
class AccessLog {
 public:
  virtual ~AccessLog() = default;
  virtual void Write(std::string_view operation, std::string_view topic,
                     const std::map<std::string, std::string>& fields) = 0;
};

// An AccessLog writing each record at info level as "acl {"type":...,"topic":...,<fields>}" (one JSON
// object; values of keys that name a secret are masked).
std::shared_ptr<AccessLog> NewSpdlogAccessLog(std::shared_ptr<spdlog::logger> logger);

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // True when `client` may publish to `topic`.
  virtual bool CheckPub(const ClientInfo* client, std::string_view topic) = 0;
  // True when `client` may subscribe to `filter`.
  virtual bool CheckSub(const ClientInfo* client, std::string_view filter) = 0;
  // `client` gave `filter` up (UNSUBSCRIBE, or the end of its session).
  virtual void ProcessUnSub(const ClientInfo* client, std::string_view filter) = 0;
  virtual void SetAuthFunc(GetAuthFunc f) = 0;
};

// Holds the chosen provider and forwards to it.
class TopicAclManger {
 public:
  explicit TopicAclManger(std::unique_ptr<Authenticator> provider) : provider_(std::move(provider)) {}
  bool CheckPub(const ClientInfo* client, std::string_view topic) { return provider_->CheckPub(client, topic); }
  bool CheckSub(const ClientInfo* client, std::string_view filter) { return provider_->CheckSub(client, filter); }
  void ProcessUnSub(const ClientInfo* client, std::string_view filter) { provider_->ProcessUnSub(client, filter); }
  void SetAuthFunc(GetAuthFunc f) { provider_->SetAuthFunc(std::move(f)); }

 private:
  std::unique_ptr<Authenticator> provider_;
};

// The provider named `provider`, given `f` (may be empty) and the access log (may be null: no records).
// Errors: "providerName or f invalid !" for an empty name, "providers not exist this name:<name>" for an
// unknown one.
Result<std::unique_ptr<TopicAclManger>> NewTopicAclManger(std::string_view provider, GetAuthFunc f,
                                                          std::shared_ptr<AccessLog> access_log);

}  // namespace yv::broker::acl
