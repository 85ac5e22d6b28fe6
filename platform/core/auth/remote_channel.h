// Connections to the trading platform's remote services (service directory, token service, history and
// fundamental data) and to remote trade gateways: dial options, the per-call metadata, our own retry of
// unary calls, and client TLS that trusts only a configured certificate authority.
//
// Every call on a channel made by DialRemote carries, added per call by an interceptor:
//   "authorization" = "bearer " + token (also on plain connections, where gRPC sends no call credentials;
//   unless add_token is off),
//   and, unless switched off, "sdk-lang", "sdk-version", "sdk-arch", "sdk-os" in this order.
// Retried calls carry "x-retry-attempty" with the attempt number from the second attempt on (1, 2, ...).
//
// Channels and ClientTls are thread-safe; CallWithRetry is reentrant.
#ifndef YV_PLATFORM_CORE_AUTH_REMOTE_CHANNEL_H_
#define YV_PLATFORM_CORE_AUTH_REMOTE_CHANNEL_H_

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/support/status.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/auth/rpc_status.h"

namespace yv::rpc {

inline constexpr std::string_view kRetryAttemptKey = "x-retry-attempty";

// The client's version metadata.
struct SdkInfo {
  // Identifier and version of the language runtime, fixed at build time ("c++20/gcc-12.2.0").
  std::string lang = DefaultSdkLang();
  std::string version = "3.0.0";
  std::string arch = "amd64";
  std::string os = "windows";

  static std::string DefaultSdkLang();
};

struct ClientTlsSettings {
  // PEM file of the certificate authority that signs the servers' certificates; the only trusted root.
  std::string ca_file;
  // The name the servers' certificates must carry; empty: the host of the dialled address.
  std::string server_name;
};

// A loaded client TLS configuration. ca_file() and server_name() also serve the MQTT client of remote
// channels, which takes the certificate authority as a file.
class ClientTls {
 public:
  // Reads the certificate authority file and checks that it holds at least one certificate. Errors:
  // InvalidArgument "credentials: failed to append certificates" for a file without a certificate;
  // InvalidArgument "read <file>: <reason>" when it cannot be read.
  static RpcResult<std::shared_ptr<const ClientTls>> Load(const ClientTlsSettings& settings);
  // The same from PEM text (ca_file() stays empty).
  static RpcResult<std::shared_ptr<const ClientTls>> FromPem(std::string ca_pem, std::string server_name);

  const std::string& ca_pem() const { return ca_pem_; }
  const std::string& ca_file() const { return ca_file_; }
  const std::string& server_name() const { return server_name_; }

 private:
  ClientTls(std::string ca_pem, std::string ca_file, std::string server_name)
      : ca_pem_(std::move(ca_pem)), ca_file_(std::move(ca_file)), server_name_(std::move(server_name)) {}

  std::string ca_pem_;
  std::string ca_file_;
  std::string server_name_;
};

struct RemoteDialOptions {
  // Bearer token of every call: "authorization" = "bearer " + token, also when the token is empty.
  std::string token;
  // Off: the channel adds no "authorization"; the caller puts its own on each call (a token that changes
  // over the connection's life, as a remote trade gateway's login token does).
  bool add_token = true;
  // Add the version metadata (platform services); off for remote trade gateways.
  bool send_sdk_metadata = true;
  SdkInfo sdk;
  // Compress requests with gzip (history and fundamental data services).
  bool gzip = false;
  // Client keepalive: ping after this long without activity, also while no call is active ...
  std::chrono::milliseconds keepalive_time{30000};
  // ... and give the answer this long.
  std::chrono::milliseconds keepalive_timeout{3000};
  // Reconnection back-off: first wait, then 1.6 times the previous, with 20 % jitter, at most max_backoff.
  std::chrono::milliseconds initial_backoff{1000};
  std::chrono::milliseconds max_backoff{120000};
  // Largest answer accepted.
  int max_receive_message_bytes = 100 * 1024 * 1024;
  // Null: a plain connection; else TLS verified against the configured authority.
  std::shared_ptr<const ClientTls> tls;
};

// A channel to `target` ("host:port"). Does not wait for the connection: an unreachable service shows as
// the failure of its first call. Error: InvalidArgument for an empty target.
RpcResult<std::shared_ptr<grpc::Channel>> DialRemote(const std::string& target, const RemoteDialOptions& options);

struct RetryPolicy {
  // Attempts in all; 1 makes the call once.
  int max_attempts = 1;
  // Wait before each repeat, varied at random by up to `jitter` either way.
  std::chrono::milliseconds backoff{50};
  double jitter = 0.1;
};

// Makes a unary call with retries: `attempt` runs with a fresh ClientContext, prepared by `prepare` (may
// be empty; set deadlines and metadata there), and is repeated while it fails with Unavailable or
// ResourceExhausted, at most max_attempts times. From the second attempt on the context carries
// "x-retry-attempty" = the number of attempts made before it. No repeat starts after `deadline`. Returns
// the last status.
grpc::Status CallWithRetry(
    const RetryPolicy& policy, const std::function<void(grpc::ClientContext&)>& prepare,
    const std::function<grpc::Status(grpc::ClientContext&)>& attempt,
    std::chrono::system_clock::time_point deadline = std::chrono::system_clock::time_point::max());

// A gRPC status as an RpcStatus (code and text unchanged).
RpcStatus ToRpcStatus(const grpc::Status& status);

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_REMOTE_CHANNEL_H_
