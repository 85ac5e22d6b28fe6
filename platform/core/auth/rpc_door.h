// RpcDoor: the one dispatch layer of the terminal server's gRPC endpoint. Every call, unary, server-streaming or
// bidirectional, passes it:
//   1. a method that is not registered: Unimplemented;
//   2. a method of a loopback-only service (the adapter protocol) called from another host: PermissionDenied;
//   3. the bearer-token check (TokenVerifier: cached per token, else asked of the token service without
//      holding any thread), then the api-token check when enabled; gRPC reads a request only when the door
//      asks for it, so a refusal ends the call before any of its request is read: a caller without a valid
//      token costs no more than its stream's flow-control window whatever size its request claims, and
//      learns nothing of the request types. A loopback-only service that checks its callers itself
//      (self_checked_services) skips both: its calls carry no profile and its handlers refuse every caller
//      without their own credential;
//   4. the request is read; one larger than the method's limit: ResourceExhausted "Received message larger
//      than max (%d vs. %d)";
//   5. the request is decoded (failure: Internal "grpc: error unmarshalling request: ...");
//   6. the handler runs with a CallContext that holds the verified Profile: unary handlers on the worker
//      pool (or inline, on the door's thread that took the call, when registered so), streaming handlers on a
//      thread of their own; a bidirectional handler reads the client's messages itself, each checked and
//      decoded as steps 4 and 5 say (a refused one ends the call with that refusal);
//   7. an exception escaping a handler becomes Unknown with its text; the debug record ("in", "res",
//      "error") is written when the service's logger is at debug level.
//
// Handlers are registered service by service before the server starts, typed by their generated
// request and response records and checked against the descriptor pool. Registration is not thread-safe
// and ends when the server starts; dispatching is thread-safe.
#ifndef YV_PLATFORM_CORE_AUTH_RPC_DOOR_H_
#define YV_PLATFORM_CORE_AUTH_RPC_DOOR_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <google/protobuf/message.h>

#include "platform/core/auth/call_context.h"
#include "platform/core/auth/rpc_status.h"
#include "platform/core/auth/token_check.h"
#include "platform/core/auth/worker_pool.h"
#include "platform/core/util/encoded_record.h"
#include "platform/core/util/logger.h"

namespace grpc {
class ServerBuilder;
}  // namespace grpc

namespace yv::rpc {

class TokenVerifier;

struct MethodOptions {
  // Run the handler on the gRPC thread that finished the checks instead of the worker pool. Only for
  // handlers that never block (no I/O, no waiting for locks held across I/O).
  bool inline_handler = false;
  // The door writes the method's debug record; off for handlers that write their own.
  bool debug_record = true;
  // The request reaches the handler with the fields the schema does not know, which the door otherwise drops
  // by a walk over the whole record: for handlers of large requests that drop them themselves, where a check
  // of the few records that can hold them costs a fraction of that walk.
  bool keep_unknown_fields = false;
  // Set by UnaryTakingRequest: the handler takes the request over, so the debug record's "in" is written
  // before it runs.
  bool takes_request = false;
};

// The sending side of a server stream, used by a streaming handler from its own thread.
class StreamSink {
 public:
  virtual ~StreamSink() = default;
  // Sends one message and waits until gRPC has taken it (one message in flight at a time: a slow reader
  // slows the writer down). False when the stream is broken or the call was cancelled; the handler should
  // then return.
  virtual bool WriteMessage(const google::protobuf::Message& message) = 0;
};

template <typename Rsp>
class ServerStreamWriter {
 public:
  using Message = Rsp;
  explicit ServerStreamWriter(StreamSink& sink) : sink_(sink) {}
  bool Write(const Rsp& message) { return sink_.WriteMessage(message); }

 private:
  StreamSink& sink_;
};

// The receiving side of a bidirectional stream, used by its handler from its own thread.
class StreamSource {
 public:
  virtual ~StreamSource() = default;
  // Waits for the client's next message and decodes it into `message` (one read in flight at a time). False
  // when the client has closed its side, the stream is broken, the call was cancelled, or the message was
  // refused (larger than the method takes, undecodable: the call then ends with that refusal whatever the
  // handler returns); the handler should then return.
  virtual bool ReadMessage(google::protobuf::Message* message) = 0;
};

template <typename Req>
class ServerStreamReader {
 public:
  using Message = Req;
  explicit ServerStreamReader(StreamSource& source) : source_(source) {}
  bool Read(Req* message) { return source_.ReadMessage(message); }

 private:
  StreamSource& source_;
};

template <typename Req, typename Rsp>
using UnaryHandler = std::function<RpcResult<Rsp>(CallContext&, const Req&)>;
// A unary handler that takes its request over (the door has no further use for it): a large request is then
// not copied to be kept or changed.
template <typename Req, typename Rsp>
using TakingUnaryHandler = std::function<RpcResult<Rsp>(CallContext&, Req&&)>;
// A unary handler that answers its record already encoded (EncodedRecord<Rsp>), which the door sends as it is;
// it may take its request over.
template <typename Req, typename Rsp>
using EncodedUnaryHandler = std::function<RpcResult<EncodedRecord<Rsp>>(CallContext&, Req&)>;
// A streaming handler writes its messages and returns the status that ends the stream.
template <typename Req, typename Rsp>
using ServerStreamHandler = std::function<RpcStatus(CallContext&, const Req&, ServerStreamWriter<Rsp>&)>;
// A bidirectional handler reads the client's messages and writes its own, and returns the status that ends
// the stream.
template <typename Req, typename Rsp>
using BidiStreamHandler = std::function<RpcStatus(CallContext&, ServerStreamReader<Req>&, ServerStreamWriter<Rsp>&)>;

struct RpcDoorSettings {
  WorkerPoolSettings workers;
  // The door's completion queues, each with one thread that asks gRPC for calls on it and takes their events
  // (arrival, request read, messages written, answer sent, end): it runs the checks and the inline handlers and
  // hands the others to the workers or a streaming handler's thread. 0: one per core the process may run on.
  // The threads also take turns at reading the server's connections; a call read by the thread of its queue
  // goes on without waking another thread.
  size_t queue_threads = 0;
  ApiTokenSettings api_token;
  // Services served only to loopback peers: the adapter protocol, which only an adapter started on this machine
  // may call.
  std::vector<std::string> loopback_only_services = {"tradegw.api.AccountChannelLocal"};
  // Loopback-only services whose handlers admit each call by a credential of their own (the adapter
  // protocol: the secret of the account's adapter); the door runs no token check for them. A service listed
  // here that is not loopback-only gets the token checks all the same.
  std::vector<std::string> self_checked_services;
  // Streaming calls running at the same time; further ones are refused with ResourceExhausted.
  size_t max_streams = 1024;
  // The largest request of a method (its encoded bytes) unless `request_limits` names the method; gRPC's own
  // default. The gRPC server's receive limit (RpcServerSettings) caps every method's.
  size_t max_request_bytes = 4 * 1024 * 1024;
  // Full method paths ("/backtest.api.BacktestService/AddBacktestData") with a limit of their own.
  std::vector<std::pair<std::string, size_t>> request_limits;
  // Log of the door's own failures and the default log of debug records (the default discards).
  Logger logger;
};

// The text of the placeholder handlers of services that are not available yet.
std::string NotAvailableText(std::string_view method_path);

class RpcDoor {
 public:
  using ErasedUnary =
      std::function<RpcResult<std::unique_ptr<google::protobuf::Message>>(CallContext&, google::protobuf::Message&)>;
  using ErasedStream = std::function<RpcStatus(CallContext&, const google::protobuf::Message&, StreamSink&)>;
  using ErasedEncodedUnary =
      std::function<RpcResult<std::shared_ptr<const std::string>>(CallContext&, google::protobuf::Message&)>;
  using ErasedBidi = std::function<RpcStatus(CallContext&, StreamSource&, StreamSink&)>;

  // Binds the methods of one service; obtained from RpcDoor::Service. Errors of the bindings (unknown
  // method, wrong record types, wrong streaming kind, a method bound twice, registration after start)
  // are collected: status() is the first of them.
  class ServiceBinder {
   public:
    template <typename Req, typename Rsp>
    ServiceBinder& Unary(std::string_view method, UnaryHandler<Req, Rsp> handler, MethodOptions options = {}) {
      return UnaryAs<Req, Rsp, Rsp>(method, std::move(handler), options);
    }

    // Like Unary, for a handler that answers a record of type `Sent` in place of the method's `Rsp`: one whose
    // encoding is Rsp's (a map field written as its list of entries), for answers that Rsp's generated class
    // cannot hold. The method is checked against Req and Rsp as for Unary.
    template <typename Req, typename Rsp, typename Sent>
    ServiceBinder& UnaryAs(std::string_view method, UnaryHandler<Req, Sent> handler, MethodOptions options = {}) {
      static_assert(std::is_base_of_v<google::protobuf::Message, Req> &&
                    std::is_base_of_v<google::protobuf::Message, Rsp> &&
                    std::is_base_of_v<google::protobuf::Message, Sent>);
      ErasedUnary erased = [h = std::move(handler)](CallContext& ctx, google::protobuf::Message& request)
          -> RpcResult<std::unique_ptr<google::protobuf::Message>> {
        RpcResult<Sent> result = h(ctx, static_cast<const Req&>(request));
        if (!result.ok()) return result.status();
        return std::unique_ptr<google::protobuf::Message>(new Sent(std::move(result).value()));
      };
      Add(method, Req::descriptor(), Rsp::descriptor(), false, std::move(erased), nullptr, options);
      return *this;
    }

    template <typename Req, typename Rsp>
    ServiceBinder& UnaryTakingRequest(std::string_view method, TakingUnaryHandler<Req, Rsp> handler,
                                      MethodOptions options = {}) {
      static_assert(std::is_base_of_v<google::protobuf::Message, Req> &&
                    std::is_base_of_v<google::protobuf::Message, Rsp>);
      ErasedUnary erased = [h = std::move(handler)](CallContext& ctx, google::protobuf::Message& request)
          -> RpcResult<std::unique_ptr<google::protobuf::Message>> {
        RpcResult<Rsp> result = h(ctx, std::move(static_cast<Req&>(request)));
        if (!result.ok()) return result.status();
        return std::unique_ptr<google::protobuf::Message>(new Rsp(std::move(result).value()));
      };
      options.takes_request = true;
      Add(method, Req::descriptor(), Rsp::descriptor(), false, std::move(erased), nullptr, options);
      return *this;
    }

    // Like UnaryTakingRequest, for a handler that answers the encoding of its record: the door sends those
    // bytes without encoding or copying them (a large answer that the handler encoded once for other uses as
    // well). The debug record decodes them.
    template <typename Req, typename Rsp>
    ServiceBinder& UnaryEncoded(std::string_view method, EncodedUnaryHandler<Req, Rsp> handler,
                                MethodOptions options = {}) {
      static_assert(std::is_base_of_v<google::protobuf::Message, Req> &&
                    std::is_base_of_v<google::protobuf::Message, Rsp>);
      ErasedEncodedUnary erased =
          [h = std::move(handler)](
              CallContext& ctx, google::protobuf::Message& request) -> RpcResult<std::shared_ptr<const std::string>> {
        RpcResult<EncodedRecord<Rsp>> result = h(ctx, static_cast<Req&>(request));
        if (!result.ok()) return result.status();
        return std::move(result).value().bytes;
      };
      options.takes_request = true;
      Add(method, Req::descriptor(), Rsp::descriptor(), false, nullptr, nullptr, options, std::move(erased));
      return *this;
    }

    template <typename Req, typename Rsp>
    ServiceBinder& ServerStream(std::string_view method, ServerStreamHandler<Req, Rsp> handler,
                                MethodOptions options = {}) {
      static_assert(std::is_base_of_v<google::protobuf::Message, Req> &&
                    std::is_base_of_v<google::protobuf::Message, Rsp>);
      ErasedStream erased = [h = std::move(handler)](CallContext& ctx, const google::protobuf::Message& request,
                                                     StreamSink& sink) {
        ServerStreamWriter<Rsp> writer(sink);
        return h(ctx, static_cast<const Req&>(request), writer);
      };
      Add(method, Req::descriptor(), Rsp::descriptor(), true, nullptr, std::move(erased), options);
      return *this;
    }

    // A bidirectional method: the handler runs on a thread of its own once the checks passed (before any
    // message is read), as a server stream's does, and counts among the streams.
    template <typename Req, typename Rsp>
    ServiceBinder& BidiStream(std::string_view method, BidiStreamHandler<Req, Rsp> handler,
                              MethodOptions options = {}) {
      static_assert(std::is_base_of_v<google::protobuf::Message, Req> &&
                    std::is_base_of_v<google::protobuf::Message, Rsp>);
      ErasedBidi erased = [h = std::move(handler)](CallContext& ctx, StreamSource& source, StreamSink& sink) {
        ServerStreamReader<Req> reader(source);
        ServerStreamWriter<Rsp> writer(sink);
        return h(ctx, reader, writer);
      };
      Add(method, Req::descriptor(), Rsp::descriptor(), true, nullptr, nullptr, options, nullptr, std::move(erased));
      return *this;
    }

    // Ok, or the first binding error.
    const RpcStatus& status() const { return status_; }

   private:
    friend class RpcDoor;
    ServiceBinder(RpcDoor* door, std::string service, std::optional<Logger> logger)
        : door_(door), service_(std::move(service)), logger_(std::move(logger)) {}
    void Add(std::string_view method, const google::protobuf::Descriptor* request,
             const google::protobuf::Descriptor* response, bool server_streaming, ErasedUnary unary,
             ErasedStream stream, MethodOptions options, ErasedEncodedUnary encoded = nullptr,
             ErasedBidi bidi = nullptr);

    RpcDoor* door_;
    std::string service_;
    std::optional<Logger> logger_;
    RpcStatus status_;
  };

  // `verifier` must outlive the door.
  RpcDoor(RpcDoorSettings settings, TokenVerifier* verifier);
  // Stops the workers (see Shutdown).
  ~RpcDoor();

  RpcDoor(const RpcDoor&) = delete;
  RpcDoor& operator=(const RpcDoor&) = delete;

  // Starts binding the service of this full name ("trade.api.TradeService"). Debug records of its methods
  // go to `debug_logger` (none: the door's logger); they are written only while it is enabled for debug.
  ServiceBinder Service(std::string_view full_service_name, std::optional<Logger> debug_logger = std::nullopt);

  // Registers every method of the service that has no handler yet with a placeholder that answers
  // Unavailable NotAvailableText(path) after the checks, streaming methods included. Error: the service is
  // not in the descriptor pool, has a method that streams from the client only, or registration has ended.
  RpcStatus RegisterUnavailableService(std::string_view full_service_name);

  // The registered method paths, in registration order.
  std::vector<std::string> Methods() const;

  // The bearer-token and api-token checks of step 4 on a call's metadata (lower-case keys), without a gRPC
  // call: the REST gateway runs them before it reads a request. `done` gets Ok or the refusal the call would
  // get, before this returns (a token that is cached, missing or malformed) or on the token verifier's thread
  // when the token service answers. Thread-safe; the verifier must outlive the checks in flight.
  void CheckCredentials(const CallContext::Metadata& metadata, std::function<void(RpcStatus)> done) const;

  // Unary calls made inside the process without a gRPC channel (the REST gateway's). Such a call passes steps
  // 3 to 7 as a call over gRPC does and gets the same answer: the token checks on `metadata` (lower-case
  // keys), the method's request limit, decoding, the handler (inline on the calling thread, or on the worker
  // pool, as registered), escaped exceptions and the debug record. Its CallContext has no peer and no deadline.
  //
  // Whether CallInProcess serves a method: a registered unary one that is not loopback-only (a caller inside
  // the process is not a loopback peer). Other calls go over a channel.
  bool ServesInProcess(std::string_view method_path) const;
  // `done` gets the call's status and, when ok, the answer's bytes (null otherwise), exactly once: before
  // CallInProcess returns (a cached token and an inline handler), on a worker, or on the token verifier's thread when
  // the token service answers. An answer its handler gave encoded is handed on as those same bytes, not a copy.
  using InProcessDone = std::function<void(const RpcStatus& status, std::shared_ptr<const std::string> answer)>;
  // Starts the call. The function returned cancels it (any thread, any time, also after the answer): the
  // handler then sees the call cancelled and `done` gets Cancelled at once unless it has run (the handler's
  // answer is dropped). A method not served this way answers Unimplemented; after Shutdown calls answer
  // Unavailable. Thread-safe.
  std::function<void()> CallInProcess(std::string_view method_path, CallContext::Metadata metadata, std::string request,
                                      InProcessDone done) const;

  // Registers the door's services on a server builder, with the answer Unimplemented for every other
  // method; ends registration. The door must outlive the server built. `authenticated`, when set, is told of
  // every call whose caller proved who it is (CallContext::MarkAuthenticated: the door's token checks passed,
  // or a self-checked service's handler admitted it), with the call's peer as gRPC names it
  // ("ipv4:127.0.0.1:5555"), on the thread that found it out; it must be cheap and must outlive the server.
  using PeerNotice = CallContext::PeerNotice;
  void RegisterOn(grpc::ServerBuilder& builder, PeerNotice authenticated = {});

  // Starts taking the calls of the server built from RegisterOn's builder; call once, after the server
  // started. Until then its calls wait.
  void Serve();

  // Refuses new calls' handlers, waits for the queued and running unary handlers and for the gRPC calls to
  // end (then stops the door's threads), joins the streaming handlers' threads (they end once their calls
  // are cancelled, e.g. by the server's shutdown) and waits for the in-process calls (those still at their
  // token check wait for it). Call after the gRPC server has shut down. Idempotent.
  void Shutdown();

  class Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_RPC_DOOR_H_
