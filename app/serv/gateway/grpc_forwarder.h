// Forwarding of REST calls to the terminal server's own gRPC endpoint: one client channel per registered
// service, each with its own connection, and unary calls by method path with serialized request bytes.
//
// Channel options: plain transport, keepalive pings after 30 s without activity (3 s to answer, also while
// no call is active), reconnection back-off of at most 120 s, answers up to 1 GiB, and, when asked,
// gzip-compressed requests. Channels connect in the background and reconnect by themselves.
//
// Thread-safe: AddChannel before serving; Call from any thread, with completions on the forwarder's own
// completion threads. The destructor waits for those threads; every call has completed by then.
#ifndef YV_APP_SERV_GATEWAY_GRPC_FORWARDER_H_
#define YV_APP_SERV_GATEWAY_GRPC_FORWARDER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/serv/gateway/http_types.h"
#include "app/serv/gateway/metadata_mapping.h"

namespace yv::gateway {

struct ForwardSettings {
  std::string target;  // "127.0.0.1:8400"
  // Off by default: on the loopback connection compression saves nothing and costs about 150 us a call.
  bool gzip_requests = false;
  std::chrono::milliseconds keepalive_time{30000};
  std::chrono::milliseconds keepalive_timeout{3000};
  std::chrono::milliseconds max_reconnect_backoff{120000};
  int max_answer_bytes = 1 << 30;
  // Threads that poll for the calls' answers and run their completions.
  int completion_threads = 2;
};

// The result of one forwarded call.
struct CallOutcome {
  int code = 0;  // gRPC status code
  std::string message;
  std::string details;  // binary google.rpc.Status, when the server sent one
  std::string answer;   // serialized answer (code 0)
  Metadata header_metadata;
  Metadata trailer_metadata;
};

class GrpcForwarder {
 public:
  explicit GrpcForwarder(ForwardSettings settings);
  ~GrpcForwarder();
  GrpcForwarder(const GrpcForwarder&) = delete;
  GrpcForwarder& operator=(const GrpcForwarder&) = delete;

  // Opens one more channel (without waiting for its connection); returns its index.
  size_t AddChannel();

  // Makes a unary call of `method_path` on channel `channel` with the request bytes, the metadata and the
  // optional time-out. `scope` cancels the call when the request is cancelled. `done` runs exactly once, on
  // a completion thread (or on the calling thread when the call cannot start).
  void Call(size_t channel, const std::string& method_path, std::string request, const Metadata& metadata,
            std::optional<std::chrono::nanoseconds> timeout, const ScopePtr& scope,
            std::function<void(CallOutcome)> done);

 private:
  struct Channel;
  struct Completions;
  ForwardSettings settings_;
  std::vector<std::unique_ptr<Channel>> channels_;
  std::unique_ptr<Completions> completions_;
};

}  // namespace yv::gateway

#endif  // YV_APP_SERV_GATEWAY_GRPC_FORWARDER_H_
