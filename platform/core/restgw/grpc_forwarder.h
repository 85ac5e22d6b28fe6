// Forwarding of REST calls to the terminal server's own gRPC endpoint: one client channel per registered
// service, each with its own connection, and unary calls by method path with serialized request bytes.
//
// Channel options: plain transport, keepalive pings after 30 s without activity (3 s to answer, also while
// no call is active), reconnection back-off of at most 120 s, answers up to 1 GiB, and, when asked,
// gzip-compressed requests. Channels connect in the background and reconnect by themselves.
//
// By default each channel dials `target` over TCP. With a channel factory (the gRPC server's in-process
// channel) the channels stay inside the process; calls then behave the same (metadata both ways, deadlines,
// cancellation, status codes) without the socket hop and the HTTP/2 framing.
//
// With in-process calls (ForwardSettings::in_process) the methods they serve skip the channel for calls without
// a time-out; they answer as the channel would (the call gate applies to them as well).
//
// Thread-safe: AddChannel and OpenMissingChannels before serving; Call from any thread. Completions of TCP
// channels run on the forwarder's own completion threads; the destructor waits for those threads. Completions
// of factory channels run on the thread that completes the call (gRPC's, the server handler's that answered,
// or the calling thread when the server answered at once), which saves a thread hand-off per call; the
// destructor waits until those completions have run (cancel the calls first, as closing the requests does).
#ifndef YV_PLATFORM_CORE_RESTGW_GRPC_FORWARDER_H_
#define YV_PLATFORM_CORE_RESTGW_GRPC_FORWARDER_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/restgw/http_types.h"
#include "platform/core/restgw/metadata_mapping.h"

namespace grpc {
class Channel;
class ChannelArguments;
}  // namespace grpc

namespace yv::gateway {

// Makes one client channel with the forwarder's channel options; null when no channel can be made.
using ChannelFactory = std::function<std::shared_ptr<grpc::Channel>(const grpc::ChannelArguments& args)>;

// The result of one forwarded call.
struct CallOutcome {
  // The answer's bytes; empty when there are none.
  std::string_view AnswerBytes() const { return answer ? std::string_view(*answer) : std::string_view(); }

  int code = 0;  // gRPC status code
  std::string message;
  std::string details;  // binary google.rpc.Status, when the server sent one
  // The serialized answer (code 0; null otherwise), shared with whoever made it: a large answer that its handler
  // encoded once is read from those bytes, not copied.
  std::shared_ptr<const std::string> answer;
  Metadata header_metadata;
  Metadata trailer_metadata;
};

// Calls served inside the process without a channel (the RPC door's own dispatch), with the same answers.
struct InProcessCalls {
  // Whether `method_path` is served this way.
  std::function<bool(const std::string& method_path)> serves;
  // Starts a call; `done` runs exactly once with its outcome (no metadata), on the calling thread or another.
  // Returns the function that cancels the call (`done` then gets Cancelled unless it has run); it may be
  // called at any time, also after `done` ran.
  std::function<std::function<void()>(const std::string& method_path, std::string request, const Metadata& metadata,
                                      std::function<void(CallOutcome)> done)>
      call;
};

struct ForwardSettings {
  std::string target;  // "127.0.0.1:8400"; unused with a channel factory
  // When set, each channel comes from this factory instead of dialing `target`, e.g. the gRPC server's
  // in-process channel (such channels may outlive the server: its shutdown fails their calls Unavailable).
  ChannelFactory channel_factory;
  // Optional: runs `start` (which creates and starts one call) only while the channels' server takes calls,
  // and returns whether it ran; a call it refuses answers Unavailable. Required with in-process channels
  // when the server may shut down while the gateway still serves: gRPC crashes the process when a call is
  // created on an in-process channel whose server has shut down (RpcServer::RunWhileServing is this gate).
  std::function<bool(const std::function<void()>& start)> call_gate;
  // Optional: the methods served inside the process. Their calls without a time-out take this way instead of
  // their channel (the channel's gRPC deadline answers a time-out's expiry at its time); saves the in-process
  // channel's thread hand-offs, whose threads took nearly half of the server's CPU of a small REST call.
  InProcessCalls in_process;
  // Off by default: on the loopback connection compression saves nothing and costs about 150 us a call.
  bool gzip_requests = false;
  std::chrono::milliseconds keepalive_time{30000};
  std::chrono::milliseconds keepalive_timeout{3000};
  std::chrono::milliseconds max_reconnect_backoff{120000};
  int max_answer_bytes = 1 << 30;
  // Threads that poll for the answers of TCP channels' calls and run their completions; none are started with a
  // channel factory, whose calls complete on the thread that finishes them.
  int completion_threads = 2;
};

class GrpcForwarder {
 public:
  explicit GrpcForwarder(ForwardSettings settings);
  ~GrpcForwarder();
  GrpcForwarder(const GrpcForwarder&) = delete;
  GrpcForwarder& operator=(const GrpcForwarder&) = delete;

  // Opens one more channel (without waiting for its connection); returns its index. When the channel factory
  // gives no channel (e.g. the gRPC server has not started yet), the channel stays missing until
  // OpenMissingChannels; calls on a missing channel answer Unavailable.
  size_t AddChannel();

  // Asks the channel factory again for each missing channel (before serving). Returns how many are still
  // missing.
  size_t OpenMissingChannels();
  // True when channel `channel` exists and is open.
  bool HasChannel(size_t channel) const;

  // Makes a unary call of `method_path` on channel `channel` with the request bytes, the metadata and the
  // optional time-out. `scope` cancels the call when the request is cancelled. `done` runs exactly once, on
  // a completion thread as above (or on the calling thread when the call cannot start); it must not block.
  void Call(size_t channel, const std::string& method_path, std::string request, const Metadata& metadata,
            std::optional<std::chrono::nanoseconds> timeout, const ScopePtr& scope,
            std::function<void(CallOutcome)> done);

 private:
  struct Channel;
  struct Completions;
  grpc::ChannelArguments ChannelOptions() const;
  void Open(Channel& channel) const;
  ForwardSettings settings_;
  void InlineCallDone();
  void CallInProcess(const std::string& method_path, std::string request, const Metadata& metadata,
                     const ScopePtr& scope, std::function<void(CallOutcome)> done);
  std::vector<std::unique_ptr<Channel>> channels_;
  std::unique_ptr<Completions> completions_;
  std::mutex inline_mu_;
  std::condition_variable inline_done_;
  size_t inline_calls_ = 0;  // calls of factory channels not completed yet; guarded by inline_mu_
};

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_GRPC_FORWARDER_H_
