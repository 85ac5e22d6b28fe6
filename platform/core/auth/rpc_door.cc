#include "platform/core/auth/rpc_door.h"

#include <sched.h>

#include <grpc/grpc.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/server_context.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/proto_buffer_reader.h>
#include <grpcpp/support/proto_buffer_writer.h>
#include <grpcpp/support/slice.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/descriptor.pb.h>

#include "platform/core/auth/debug_text.h"
#include "platform/core/auth/token_verifier.h"

namespace yv::rpc {
namespace {

using google::protobuf::Message;

grpc::Status ToGrpc(const RpcStatus& status) {
  if (status.ok()) return grpc::Status::OK;
  return grpc::Status(static_cast<grpc::StatusCode>(status.code()), status.message());
}

// Calls the door asks gRPC for ahead of their arrival.
constexpr int kCallsAsked = 16;

// The door's completion queues: as many as set, else one per core the process may run on.
size_t QueueCount(const RpcDoorSettings& settings) {
  if (settings.queue_threads != 0) return settings.queue_threads;
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (sched_getaffinity(0, sizeof(cpus), &cpus) != 0) return 1;
  return std::max(1, CPU_COUNT(&cpus));
}

std::string_view ServiceOf(std::string_view path) {
  // "/pkg.Service/Method" -> "pkg.Service"
  if (path.empty() || path.front() != '/') return {};
  size_t slash = path.find('/', 1);
  if (slash == std::string_view::npos) return {};
  return path.substr(1, slash - 1);
}

}  // namespace

std::string NotAvailableText(std::string_view method_path) {
  std::string text = "service not available: ";
  text.append(method_path);
  return text;
}

struct MethodEntry {
  std::string path;
  std::string name;  // the method's own name, which names its debug record
  const Message* request_prototype = nullptr;
  const Message* response_prototype = nullptr;
  bool server_streaming = false;
  bool loopback_only = false;
  bool self_checked = false;  // loopback-only, and the handlers check the caller's credential
  size_t max_request_bytes = 0;
  MethodOptions options;
  RpcDoor::ErasedUnary unary;
  RpcDoor::ErasedEncodedUnary encoded_unary;  // instead of `unary`: the handler answers encoded bytes
  RpcDoor::ErasedStream stream;
  RpcDoor::ErasedBidi bidi;  // a bidirectional method's handler (server_streaming is set too)
  Logger debug_logger;
};

class RpcDoor::Impl final {
 public:
  Impl(RpcDoorSettings settings, TokenVerifier* verifier)
      : settings_(std::move(settings)), verifier_(verifier), pool_(settings_.workers) {}

  ~Impl() { Shutdown(); }

  // Registers the door's services and its answer to unknown methods; ends registration.
  void RegisterOn(grpc::ServerBuilder& builder, RpcDoor::PeerNotice authenticated);

  // Asks for the server's unary calls on the door's completion queue and starts its threads.
  void Serve();

  RpcStatus AddMethod(std::unique_ptr<MethodEntry> entry) {
    if (frozen_) return RpcStatus::Internal("method registered after the server started: " + entry->path);
    if (methods_.count(entry->path) != 0) return RpcStatus::Internal("method registered twice: " + entry->path);
    order_.push_back(entry->path);
    std::string key = entry->path;
    methods_.emplace(std::move(key), std::move(entry));
    return RpcStatus::Ok();
  }

  bool Has(const std::string& path) const { return methods_.count(path) != 0; }

  const MethodEntry* Find(const std::string& path) const {
    auto it = methods_.find(path);
    return it == methods_.end() ? nullptr : it->second.get();
  }

  bool IsLoopbackOnly(std::string_view service) const {
    for (const std::string& s : settings_.loopback_only_services) {
      if (s == service) return true;
    }
    return false;
  }

  bool IsSelfChecked(std::string_view service) const {
    for (const std::string& s : settings_.self_checked_services) {
      if (s == service) return IsLoopbackOnly(service);
    }
    return false;
  }

  size_t RequestLimit(const std::string& path) const {
    for (const auto& [method, limit] : settings_.request_limits) {
      if (method == path) return limit;
    }
    return settings_.max_request_bytes;
  }

  void Freeze() { frozen_ = true; }
  bool frozen() const { return frozen_; }

  void Shutdown() {
    {
      std::lock_guard<std::mutex> lock(in_process_mu_);
      in_process_closed_ = true;
    }
    pool_.Stop();
    StopQueue();
    std::list<StreamThread> threads;
    {
      std::lock_guard<std::mutex> lock(streams_mu_);
      streams_closed_ = true;
      threads.swap(stream_threads_);
    }
    for (StreamThread& t : threads) t.thread.join();
    // In-process calls still waiting for the token service end with it (its checks have a time limit).
    std::unique_lock<std::mutex> lock(in_process_mu_);
    in_process_idle_.wait(lock, [this] { return in_process_calls_ == 0; });
  }

  // Starts a streaming handler on a thread of its own; false when the door is shut down.
  bool SpawnStream(std::function<void()> body) {
    std::lock_guard<std::mutex> lock(streams_mu_);
    if (streams_closed_) return false;
    // Join the threads of streams that ended, so finished threads do not pile up.
    for (auto it = stream_threads_.begin(); it != stream_threads_.end();) {
      if (it->done->load(std::memory_order_acquire)) {
        it->thread.join();
        it = stream_threads_.erase(it);
      } else {
        ++it;
      }
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    stream_threads_.push_back(StreamThread{std::thread([body = std::move(body), done] {
                                             body();
                                             done->store(true, std::memory_order_release);
                                           }),
                                           done});
    return true;
  }

  // In-process calls, from their admission to their last step. False once the door shuts down.
  bool AdmitInProcess() {
    std::lock_guard<std::mutex> lock(in_process_mu_);
    if (in_process_closed_) return false;
    ++in_process_calls_;
    return true;
  }
  void InProcessDone() {
    std::lock_guard<std::mutex> lock(in_process_mu_);
    if (--in_process_calls_ == 0) in_process_idle_.notify_all();
  }
  bool InProcessClosed() {
    std::lock_guard<std::mutex> lock(in_process_mu_);
    return in_process_closed_;
  }

  bool AcquireStreamSlot() {
    size_t n = active_streams_.fetch_add(1, std::memory_order_acq_rel);
    if (n >= settings_.max_streams) {
      active_streams_.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    return true;
  }
  void ReleaseStreamSlot() { active_streams_.fetch_sub(1, std::memory_order_acq_rel); }

  const RpcDoorSettings& settings() const { return settings_; }
  TokenVerifier* verifier() const { return verifier_; }
  // Set once before the server starts; empty: nobody listens.
  const RpcDoor::PeerNotice& authenticated() const { return authenticated_; }
  WorkerPool& pool() { return pool_; }
  const std::vector<std::string>& order() const { return order_; }
  grpc::AsyncGenericService& generic() { return generic_; }

  // Every unary call object counts from the moment it asks gRPC for a call until it is deleted.
  void CallCreated() { live_calls_.fetch_add(1, std::memory_order_relaxed); }
  void CallDeleted() {
    if (live_calls_.fetch_sub(1, std::memory_order_acq_rel) == 1) live_calls_.notify_all();
  }

 private:
  // Waits for the unary calls in the door's hands to end (the server has shut down: the calls it had not
  // handed over come back refused, running ones are cancelled), then shuts the queue down and joins its threads.
  void StopQueue() {
    if (queue_stopped_) return;
    queue_stopped_ = true;
    for (size_t n = live_calls_.load(std::memory_order_acquire); n != 0;
         n = live_calls_.load(std::memory_order_acquire)) {
      live_calls_.wait(n, std::memory_order_acquire);
    }
    for (auto& queue : queues_) queue->Shutdown();
    if (queue_threads_.empty()) {
      // Never served: nothing is queued but the shutdowns themselves.
      for (auto& queue : queues_) {
        void* tag = nullptr;
        bool ok = false;
        while (queue->Next(&tag, &ok)) {
        }
      }
    }
    for (std::thread& t : queue_threads_) t.join();
  }

  struct StreamThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  const RpcDoorSettings settings_;
  TokenVerifier* const verifier_;
  WorkerPool pool_;
  // Written only before the server starts (frozen_), read without a lock afterwards.
  std::unordered_map<std::string, std::unique_ptr<MethodEntry>> methods_;
  std::vector<std::string> order_;
  std::atomic<bool> frozen_{false};
  RpcDoor::PeerNotice authenticated_;  // set by RegisterOn

  // Calls come through the generic service and the door's completion queues, each with a thread of its own
  // that asks for calls on it and takes their events (Serve, Shutdown).
  grpc::AsyncGenericService generic_;
  std::vector<std::unique_ptr<grpc::ServerCompletionQueue>> queues_;
  std::vector<std::thread> queue_threads_;
  bool queue_stopped_ = false;
  std::atomic<size_t> live_calls_{0};

  std::mutex in_process_mu_;
  std::condition_variable in_process_idle_;
  size_t in_process_calls_ = 0;     // guarded by in_process_mu_
  bool in_process_closed_ = false;  // guarded by in_process_mu_

  std::atomic<size_t> active_streams_{0};
  std::mutex streams_mu_;
  std::list<StreamThread> stream_threads_;  // guarded by streams_mu_
  bool streams_closed_ = false;             // guarded by streams_mu_
};

namespace {

// Step 3 for a call's context: the bearer-token check with its metadata, then the api-token check. On success
// the verified profile is in `ctx`. `done` runs once: before this returns (a cached, missing or malformed
// token) or on a gRPC thread when the token service answers. `parent` (may be null) bounds the remote check.
void CheckCaller(RpcDoor::Impl& door, CallContext& ctx, grpc::ServerContextBase* parent,
                 std::function<void(const RpcStatus&)> done) {
  RpcResult<std::string> token = BearerTokenFromAuthorization(ctx.MetadataValue(kAuthorizationKey));
  if (!token.ok()) {
    done(token.status());
    return;
  }
  door.verifier()->VerifyAsync(
      std::move(token).value(), parent, [&door, &ctx, done = std::move(done)](RpcResult<ProfilePtr> verified) {
        if (!verified.ok()) {
          done(verified.status());
          return;
        }
        RpcStatus api = CheckApiToken(door.settings().api_token, ctx.MetadataValue(kApiTokenKey),
                                      ctx.MetadataValue(kGatewayApiTokenKey));
        if (!api.ok()) {
          done(api);
          return;
        }
        ctx.set_profile(std::move(verified).value());
        done(RpcStatus::Ok());
      });
}

// Step 4: Ok, or the refusal of a request of `size` bytes larger than the method takes.
RpcStatus RequestSizeStatus(const MethodEntry& entry, size_t size) {
  if (size <= entry.max_request_bytes) return RpcStatus::Ok();
  return RpcStatus::ResourceExhausted("Received message larger than max (" + std::to_string(size) + " vs. " +
                                      std::to_string(entry.max_request_bytes) + ")");
}

// Step 5's refusal of a request that did not decode into `request`; `error` is the decoder's text (may be
// empty).
RpcStatus DecodeFailure(const Message& request, const std::string& error) {
  return RpcStatus::Internal("grpc: error unmarshalling request: " +
                             (error.empty() ? "failed to parse " + request.GetDescriptor()->full_name() : error));
}

RpcStatus HandlerException(RpcDoor::Impl& door, const MethodEntry& entry, const std::string& what) {
  door.settings().logger.Error("handler failed", {{"method", entry.path}, {"error", what}});
  return RpcStatus::Unknown(what);
}

bool DebugRecordWanted(const MethodEntry& entry) {
  return entry.options.debug_record && entry.debug_logger.Enabled(LogLevel::kDebug);
}

// `in`: the request's text taken before a handler that takes the request over ran.
void WriteDebugRecord(const MethodEntry& entry, const Message& request, const Message* response,
                      const RpcStatus& status, std::optional<std::string> in = {}) {
  if (!DebugRecordWanted(entry)) return;
  std::vector<LogField> fields;
  fields.emplace_back("in", in ? std::move(*in) : MaskedDebugText(request));
  if (response != nullptr) fields.emplace_back("res", MaskedDebugText(*response));
  if (!status.ok()) fields.emplace_back("error", status.message());
  entry.debug_logger.Log(LogLevel::kDebug, entry.name, fields);
}

// The answer to a call whose handler the worker pool did not take.
RpcStatus PoolRefusal(const WorkerPool& pool) {
  return pool.stopping() ? RpcStatus::Unavailable("server is shutting down")
                         : RpcStatus::ResourceExhausted("server busy: too many calls waiting");
}

std::string MarshalFailureText(const std::string& error) { return "grpc: error while marshaling: " + error; }

// What a unary handler answered: a failure, or its record (`record`) or the record's bytes (`encoded`).
struct HandlerAnswer {
  RpcStatus status;
  std::unique_ptr<Message> record;
  std::shared_ptr<const std::string> encoded;
};

// Steps 6 and 7 of a unary call, the same for gRPC calls and in-process ones: runs the handler on the calling
// thread (an escaped exception becomes Unknown) and writes the debug record.
HandlerAnswer RunUnaryHandler(RpcDoor::Impl& door, const MethodEntry& entry, CallContext& ctx, Message& request) {
  std::optional<std::string> in;
  if (entry.options.takes_request && DebugRecordWanted(entry)) in = MaskedDebugText(request);
  const auto invoke = [&](const auto& handler) -> decltype(handler(ctx, request)) {
    try {
      return handler(ctx, request);
    } catch (const std::exception& e) {
      return HandlerException(door, entry, e.what());
    } catch (...) {
      return HandlerException(door, entry, "unknown exception");
    }
  };
  HandlerAnswer answer;
  if (entry.encoded_unary) {
    RpcResult<std::shared_ptr<const std::string>> result = invoke(entry.encoded_unary);
    if (result.ok() && !result.value()) result = RpcStatus::Internal("handler returned no response");
    if (DebugRecordWanted(entry)) {
      std::unique_ptr<Message> decoded;
      if (result.ok()) {
        decoded.reset(entry.response_prototype->New());
        decoded->ParseFromString(*result.value());
      }
      WriteDebugRecord(entry, request, decoded.get(), result.status(), std::move(in));
    }
    answer.status = result.status();
    if (result.ok()) answer.encoded = std::move(result).value();
    return answer;
  }
  RpcResult<std::unique_ptr<Message>> result = invoke(entry.unary);
  if (result.ok() && !result.value()) result = RpcStatus::Internal("handler returned no response");
  WriteDebugRecord(entry, request, result.ok() ? result.value().get() : nullptr, result.status(), std::move(in));
  answer.status = result.status();
  if (result.ok()) answer.record = std::move(result).value();
  return answer;
}

// The steps every call over gRPC shares: the checks, reading and decoding the request, the handler's exceptions
// and the debug record. gRPC hands each call of the door over once its metadata has arrived and reads the
// request only when asked, so the checks run before any of the request is read and a refused call never has
// its body read (whatever size its length prefix claims, the client cannot send more than the stream's
// flow-control window). A call object derives from this and moves the call's bytes (ReadRequest, Fail and its
// own answer); it owns its CallContext and its request bytes.
class CallBase {
 public:
  virtual ~CallBase() = default;

 protected:
  CallBase(RpcDoor::Impl* door, grpc::ServerContextBase* ctx) : door_(door), server_ctx_(ctx) {}

  // Binds the call to its method; once, before Start.
  void Bind(const MethodEntry* entry) {
    entry_ = entry;
    call_ctx_.emplace(server_ctx_, entry->path, &door_->authenticated());
  }

  // The checks and then the read.
  void Start() {
    if (!PeerAllowed() || !Admitted()) return;
    RunChecks();
  }

  // The read of the request ended; `failed` tells a broken or cancelled call from a client that closed its side.
  void RequestRead(bool ok, bool failed) {
    if (!ok) {
      // A call that ended before its request arrived has nobody to answer; one whose client closed its side
      // without a request is served with the empty request, as gRPC serves a unary call.
      if (failed) {
        Fail(RpcStatus(RpcCode::kCancelled, "the call was cancelled before its request arrived"));
        return;
      }
      request_bytes_.Clear();
    }
    if (!SizeAllowed() || !Decode()) return;
    Checked();
  }

  // Starts reading the request into request_bytes_; RequestRead follows.
  virtual void ReadRequest() = 0;
  // Finishes the call with an error (never called twice for one call, nor after its answer).
  virtual void Fail(const RpcStatus& status) = 0;
  // False (and the call failed) when the call may not start (a stream beyond the limit).
  virtual bool Admitted() { return true; }
  // Continues once both checks passed and the request is decoded.
  virtual void Checked() = 0;

  CallContext& call_ctx() { return *call_ctx_; }

  bool PeerAllowed() {
    if (!entry_->loopback_only || IsLoopbackPeer(server_ctx_->peer())) return true;
    Fail(RpcStatus::PermissionDenied("this service is served to local processes only"));
    return false;
  }

  // False (and the call failed) when the request is larger than the method takes.
  bool SizeAllowed() {
    RpcStatus size = RequestSizeStatus(*entry_, request_bytes_.Length());
    if (size.ok()) return true;
    Fail(size);
    return false;
  }

  // Parses the request bytes into request_ (the bytes are given back); false (and the call failed) when they
  // do not decode.
  bool Decode() {
    request_.reset(entry_->request_prototype->New());
    grpc::Status decoded = grpc::GenericDeserialize<grpc::ProtoBufferReader, Message>(&request_bytes_, request_.get());
    request_bytes_.Clear();
    if (!decoded.ok()) {
      Fail(DecodeFailure(*request_, decoded.error_message()));
      return false;
    }
    if (!entry_->options.keep_unknown_fields) request_->DiscardUnknownFields();
    return true;
  }

  void RunChecks() {
    if (entry_->self_checked) {
      ReadRequest();  // the handler admits the call by its own credential
      return;
    }
    CheckCaller(*door_, *call_ctx_, server_ctx_, [this](const RpcStatus& checked) {
      if (!checked.ok()) {
        Fail(checked);
        return;
      }
      call_ctx_->MarkAuthenticated();
      ReadRequest();
    });
  }

  RpcStatus HandlerException(const std::string& what) { return rpc::HandlerException(*door_, *entry_, what); }

  void WriteDebugRecord(const Message* response, const RpcStatus& status) {
    rpc::WriteDebugRecord(*entry_, *request_, response, status);
  }

  RpcDoor::Impl* const door_;
  const MethodEntry* entry_ = nullptr;
  grpc::ServerContextBase* const server_ctx_;
  grpc::ByteBuffer request_bytes_;
  std::unique_ptr<Message> request_;

 private:
  std::optional<CallContext> call_ctx_;  // set by Bind
};

class DoorCall;

// An event of a call on the door's completion queue: the tag gRPC hands back, and what it means to the call.
struct QueueEvent {
  DoorCall* call;
  void (DoorCall::*on)(bool ok);
};

// A call of the door, unary, server-streaming or bidirectional, served through gRPC's completion-queue API: each
// event of the call (its arrival, the request or a client's message read, each message written, the answer
// sent, the call's end) is taken by the thread of the door's queue that asked for the call, where the checks and
// inline handlers run; other unary handlers run on the worker pool, streaming handlers on a thread of their own
// (gRPC's callback API would hand each call's end, and every read and write of a stream, to another thread of
// its own). The object is deleted by the thread that takes the last of the answer's and the call's end; whoever
// starts an operation of the call (a queue thread, a worker, a streaming handler's thread, the token service's
// answer) touches nothing of it afterwards, except a streaming handler waiting for its read or write. A
// streaming handler's reads have ended when it returns, so the answer never overtakes one.
class DoorCall final : public CallBase, public StreamSink, public StreamSource {
 public:
  // Asks gRPC for the next call of the door's generic service on `queue`.
  static void Request(RpcDoor::Impl* door, grpc::ServerCompletionQueue* queue) { new DoorCall(door, queue); }

  // One message of a streaming call, from its handler's thread: it waits until gRPC has taken it.
  bool WriteMessage(const Message& message) override {
    std::unique_lock<std::mutex> lock(write_mu_);
    if (write_failed_ || call_ctx().IsCancelled()) return false;
    out_.Clear();
    bool own = false;
    if (!grpc::GenericSerialize<grpc::ProtoBufferWriter, Message>(message, &out_, &own).ok()) return false;
    write_pending_ = true;
    lock.unlock();
    stream_.Write(out_, &written_event_);
    lock.lock();
    write_cv_.wait(lock, [this] { return !write_pending_; });
    return !write_failed_;
  }

  // One message of a bidirectional call, from its handler's thread: it waits until gRPC has read it.
  bool ReadMessage(Message* message) override {
    if (read_refusal_ || call_ctx().IsCancelled()) return false;
    {
      std::lock_guard<std::mutex> lock(read_mu_);
      read_pending_ = true;
    }
    stream_.Read(&in_, &message_read_event_);
    bool ok = false;
    {
      std::unique_lock<std::mutex> lock(read_mu_);
      read_cv_.wait(lock, [this] { return !read_pending_; });
      ok = read_ok_;
    }
    if (!ok) return false;
    RpcStatus size = RequestSizeStatus(*entry_, in_.Length());
    if (!size.ok()) {
      in_.Clear();
      read_refusal_ = size;
      return false;
    }
    message->Clear();
    grpc::Status decoded = grpc::GenericDeserialize<grpc::ProtoBufferReader, Message>(&in_, message);
    in_.Clear();
    if (!decoded.ok()) {
      read_refusal_ = DecodeFailure(*message, decoded.error_message());
      return false;
    }
    if (!entry_->options.keep_unknown_fields) message->DiscardUnknownFields();
    return true;
  }

 private:
  DoorCall(RpcDoor::Impl* door, grpc::ServerCompletionQueue* queue)
      : CallBase(door, &ctx_), queue_(queue), stream_(&ctx_) {
    door_->CallCreated();
    ctx_.AsyncNotifyWhenDone(&ended_event_);
    door_->generic().RequestCall(&ctx_, &stream_, queue_, queue_, &arrived_event_);
  }
  ~DoorCall() override = default;

  // The call is done with: deleted, then no longer counted (its context lets go of gRPC's call first).
  void Delete() {
    RpcDoor::Impl* door = door_;
    if (holds_stream_slot_) door->ReleaseStreamSlot();
    delete this;
    door->CallDeleted();
  }

  void OnArrived(bool ok) {
    if (!ok) {
      Delete();  // the server is shutting down; the call never started, so its end is not reported
      return;
    }
    Request(door_, queue_);
    const MethodEntry* entry = door_->Find(ctx_.method());
    if (entry == nullptr) {
      std::string_view service = ServiceOf(ctx_.method());
      Finish(grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                          "unknown method " + ctx_.method() +
                              (service.empty() ? std::string() : " for service " + std::string(service))));
      return;
    }
    {
      std::lock_guard<std::mutex> lock(bind_mu_);
      Bind(entry);
      bound_ = true;
      if (cancelled_) call_ctx().MarkCancelled();
    }
    Start();
  }

  void OnRead(bool ok) { RequestRead(ok, !ok && grpc_call_failed_before_recv_message(ctx_.c_call()) != 0); }

  void OnMessageRead(bool ok) {
    std::lock_guard<std::mutex> lock(read_mu_);
    read_pending_ = false;
    read_ok_ = ok;
    read_cv_.notify_all();
  }

  void OnWritten(bool ok) {
    std::lock_guard<std::mutex> lock(write_mu_);
    write_pending_ = false;
    if (!ok) write_failed_ = true;
    write_cv_.notify_all();
  }

  void OnSent(bool) {
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) Delete();
  }

  // The call's end may be taken while another thread is still binding the call to its method.
  void OnEnded(bool) {
    if (ctx_.IsCancelled()) {
      std::lock_guard<std::mutex> lock(bind_mu_);
      cancelled_ = true;
      if (bound_) call_ctx().MarkCancelled();
    }
    if (outstanding_.fetch_sub(1, std::memory_order_acq_rel) == 1) Delete();
  }

  void ReadRequest() override {
    if (entry_->bidi) {
      // The handler reads the client's messages itself.
      request_.reset(entry_->request_prototype->New());
      Checked();
      return;
    }
    stream_.Read(&request_bytes_, &read_event_);
  }
  void Fail(const RpcStatus& status) override { Finish(ToGrpc(status)); }
  // The last touch of this object by the thread that calls it.
  void Finish(const grpc::Status& status) { stream_.Finish(status, &sent_event_); }
  void Respond() { stream_.WriteAndFinish(response_, grpc::WriteOptions(), grpc::Status::OK, &sent_event_); }

  bool Admitted() override {
    if (!entry_->server_streaming) return true;
    if (!door_->AcquireStreamSlot()) {
      Fail(RpcStatus::ResourceExhausted("too many open streams"));
      return false;
    }
    holds_stream_slot_ = true;
    return true;
  }

  void Checked() override {
    if (entry_->server_streaming) {
      if (!door_->SpawnStream([this] { RunStream(); })) Fail(RpcStatus::Unavailable("server is shutting down"));
      return;
    }
    if (entry_->options.inline_handler) {
      Run();
      return;
    }
    if (!door_->pool().Submit([this] { Run(); })) Fail(PoolRefusal(door_->pool()));
  }

  void Run() {
    HandlerAnswer answer = RunUnaryHandler(*door_, *entry_, call_ctx(), *request_);
    if (!answer.status.ok()) {
      Fail(answer.status);
      return;
    }
    if (answer.encoded) {
      // The answer's bytes go out as the handler made them: the buffer's one slice shares them until gRPC is done.
      auto* shared = new std::shared_ptr<const std::string>(std::move(answer.encoded));
      grpc::Slice slice(
          const_cast<char*>((*shared)->data()), (*shared)->size(),
          [](void* kept) { delete static_cast<std::shared_ptr<const std::string>*>(kept); }, shared);
      response_ = grpc::ByteBuffer(&slice, 1);
      Respond();
      return;
    }
    bool own = false;
    grpc::Status serialized =
        grpc::GenericSerialize<grpc::ProtoBufferWriter, Message>(*answer.record, &response_, &own);
    if (!serialized.ok()) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, MarshalFailureText(serialized.error_message())));
      return;
    }
    Respond();
  }

  // A streaming handler, on its own thread; it writes through WriteMessage, one message in flight at a time (and
  // a bidirectional one reads through ReadMessage).
  void RunStream() {
    RpcStatus status;
    try {
      status = entry_->bidi ? entry_->bidi(call_ctx(), *this, *this) : entry_->stream(call_ctx(), *request_, *this);
    } catch (const std::exception& e) {
      status = HandlerException(e.what());
    } catch (...) {
      status = HandlerException("unknown exception");
    }
    if (read_refusal_) status = *read_refusal_;
    WriteDebugRecord(nullptr, status);
    Finish(ToGrpc(status));
  }

  grpc::ServerCompletionQueue* const queue_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter stream_;
  grpc::ByteBuffer response_;
  QueueEvent arrived_event_{this, &DoorCall::OnArrived};
  QueueEvent read_event_{this, &DoorCall::OnRead};
  QueueEvent written_event_{this, &DoorCall::OnWritten};
  QueueEvent message_read_event_{this, &DoorCall::OnMessageRead};
  QueueEvent sent_event_{this, &DoorCall::OnSent};
  QueueEvent ended_event_{this, &DoorCall::OnEnded};
  std::atomic<int> outstanding_{2};  // the answer's and the call's end, until both were taken
  bool holds_stream_slot_ = false;   // set before the checks, read by Delete
  std::mutex bind_mu_;
  bool bound_ = false;      // guarded by bind_mu_
  bool cancelled_ = false;  // guarded by bind_mu_
  grpc::ByteBuffer out_;    // the message being written
  std::mutex write_mu_;
  std::condition_variable write_cv_;
  bool write_pending_ = false;  // guarded by write_mu_
  bool write_failed_ = false;   // guarded by write_mu_
  grpc::ByteBuffer in_;         // a bidirectional call's message being read
  std::mutex read_mu_;
  std::condition_variable read_cv_;
  bool read_pending_ = false;  // guarded by read_mu_
  bool read_ok_ = false;       // guarded by read_mu_
  // The handler's thread only: the refusal of a client's message, which ends the call.
  std::optional<RpcStatus> read_refusal_;
};

// Takes the events of the door's completion queue until it is shut down and drained.
void RunQueue(grpc::ServerCompletionQueue* queue) {
  void* tag = nullptr;
  bool ok = false;
  while (queue->Next(&tag, &ok)) {
    QueueEvent* event = static_cast<QueueEvent*>(tag);
    (event->call->*event->on)(ok);
  }
}

// A unary call made inside the process (CallInProcess): the steps of a gRPC call from the token checks on, with
// the request's bytes at hand and the answer's bytes handed to `done`. It lives as long as the last of its
// owners: its own steps in flight and the cancel function the caller holds.
class InProcessCall final : public std::enable_shared_from_this<InProcessCall> {
 public:
  InProcessCall(RpcDoor::Impl* door, const MethodEntry* entry, CallContext::Metadata metadata, std::string request,
                RpcDoor::InProcessDone done)
      : door_(door),
        entry_(entry),
        call_ctx_(CallContext::Local(entry->path, std::move(metadata))),
        request_bytes_(std::move(request)),
        done_(std::move(done)) {}

  // Called once, after construction; the door counted the call in (Impl::AdmitInProcess).
  void Start() {
    CheckCaller(*door_, call_ctx_, nullptr, [self = shared_from_this()](const RpcStatus& checked) {
      if (!checked.ok()) return self->Complete(checked, {});
      self->Checked();
    });
  }

  // The caller gave up: the handler sees the call cancelled, and `done` gets Cancelled now unless it ran.
  void Cancel() {
    call_ctx_.MarkCancelled();
    Answer(RpcStatus(RpcCode::kCancelled, "Cancelled"), {});
  }

 private:
  void Checked() {
    if (RpcStatus size = RequestSizeStatus(*entry_, request_bytes_.size()); !size.ok()) return Complete(size, {});
    request_.reset(entry_->request_prototype->New());
    const bool decoded = request_->ParseFromString(request_bytes_);
    request_bytes_ = std::string();
    if (!decoded) return Complete(DecodeFailure(*request_, request_->InitializationErrorString()), {});
    if (!entry_->options.keep_unknown_fields) request_->DiscardUnknownFields();
    if (door_->InProcessClosed()) return Complete(RpcStatus::Unavailable("server is shutting down"), {});
    if (entry_->options.inline_handler) return Run();
    if (!door_->pool().Submit([self = shared_from_this()] { self->Run(); })) Complete(PoolRefusal(door_->pool()), {});
  }

  void Run() {
    HandlerAnswer answer = RunUnaryHandler(*door_, *entry_, call_ctx_, *request_);
    if (!answer.status.ok()) return Complete(answer.status, {});
    if (answer.encoded) return Complete(RpcStatus::Ok(), std::move(answer.encoded));
    std::string bytes;
    if (!answer.record->SerializeToString(&bytes)) {
      return Complete(RpcStatus::Internal(MarshalFailureText("Failed to serialize message")), {});
    }
    Complete(RpcStatus::Ok(), std::make_shared<const std::string>(std::move(bytes)));
  }

  // The call's last step: its answer, then the door counts it out.
  void Complete(const RpcStatus& status, std::shared_ptr<const std::string> answer) {
    Answer(status, std::move(answer));
    door_->InProcessDone();
  }

  // The first answer goes to `done`; a later one (the handler's, after a cancel) is dropped.
  void Answer(const RpcStatus& status, std::shared_ptr<const std::string> answer) {
    RpcDoor::InProcessDone done;
    {
      std::lock_guard<std::mutex> lock(mu_);
      done.swap(done_);
    }
    if (done) done(status, std::move(answer));
  }

  RpcDoor::Impl* const door_;
  const MethodEntry* const entry_;
  CallContext call_ctx_;
  std::string request_bytes_;
  std::unique_ptr<Message> request_;
  std::mutex mu_;
  RpcDoor::InProcessDone done_;  // guarded by mu_; empty once answered
};

}  // namespace

void RpcDoor::Impl::RegisterOn(grpc::ServerBuilder& builder, RpcDoor::PeerNotice authenticated) {
  Freeze();
  authenticated_ = std::move(authenticated);
  // Every call comes to the generic service, those of unknown methods included.
  builder.RegisterAsyncGenericService(&generic_);
  if (queues_.empty()) {
    for (size_t i = 0; i < QueueCount(settings_); ++i) queues_.push_back(builder.AddCompletionQueue());
  }
}

void RpcDoor::Impl::Serve() {
  if (queues_.empty() || !queue_threads_.empty() || queue_stopped_) return;
  for (auto& queue : queues_) {
    for (int i = 0; i < kCallsAsked; ++i) DoorCall::Request(this, queue.get());
    queue_threads_.emplace_back(RunQueue, queue.get());
  }
}

void RpcDoor::ServiceBinder::Add(std::string_view method, const google::protobuf::Descriptor* request,
                                 const google::protobuf::Descriptor* response, bool server_streaming, ErasedUnary unary,
                                 ErasedStream stream, MethodOptions options, ErasedEncodedUnary encoded,
                                 ErasedBidi bidi) {
  auto fail = [this](std::string text) {
    if (status_.ok()) status_ = RpcStatus::Internal(std::move(text));
  };
  std::string path = "/" + service_ + "/" + std::string(method);
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(service_);
  if (service == nullptr) return fail("unknown service " + service_);
  const google::protobuf::MethodDescriptor* md = service->FindMethodByName(std::string(method));
  if (md == nullptr) return fail("unknown method " + path);
  if (md->input_type() != request || md->output_type() != response) {
    return fail("record types do not match the schema for " + path);
  }
  if (md->client_streaming() != (bidi != nullptr) || md->server_streaming() != server_streaming) {
    return fail("streaming kind does not match the schema for " + path);
  }
  auto entry = std::make_unique<MethodEntry>();
  entry->path = path;
  entry->name = std::string(method);
  entry->request_prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(request);
  entry->response_prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(response);
  entry->server_streaming = server_streaming;
  entry->loopback_only = door_->impl_->IsLoopbackOnly(service_);
  entry->self_checked = door_->impl_->IsSelfChecked(service_);
  entry->max_request_bytes = door_->impl_->RequestLimit(path);
  entry->options = options;
  entry->unary = std::move(unary);
  entry->encoded_unary = std::move(encoded);
  entry->stream = std::move(stream);
  entry->bidi = std::move(bidi);
  entry->debug_logger = logger_ ? *logger_ : door_->impl_->settings().logger;
  RpcStatus added = door_->impl_->AddMethod(std::move(entry));
  if (!added.ok()) fail(added.message());
}

RpcDoor::RpcDoor(RpcDoorSettings settings, TokenVerifier* verifier)
    : impl_(std::make_unique<Impl>(std::move(settings), verifier)) {}

RpcDoor::~RpcDoor() = default;

RpcDoor::ServiceBinder RpcDoor::Service(std::string_view full_service_name, std::optional<Logger> debug_logger) {
  return ServiceBinder(this, std::string(full_service_name), std::move(debug_logger));
}

RpcStatus RpcDoor::RegisterUnavailableService(std::string_view full_service_name) {
  const google::protobuf::ServiceDescriptor* service =
      google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(std::string(full_service_name));
  if (service == nullptr) return RpcStatus::Internal("unknown service " + std::string(full_service_name));
  ServiceBinder binder = Service(full_service_name);
  for (int i = 0; i < service->method_count(); ++i) {
    const google::protobuf::MethodDescriptor* md = service->method(i);
    std::string path = "/" + service->full_name() + "/" + md->name();
    if (impl_->Has(path)) continue;
    if (md->client_streaming() && !md->server_streaming()) {
      return RpcStatus::Internal("client streaming is not supported: " + path);
    }
    if (md->client_streaming()) {
      binder.Add(
          md->name(), md->input_type(), md->output_type(), true, nullptr, nullptr,
          MethodOptions{.inline_handler = false, .debug_record = false}, nullptr,
          [path](CallContext&, StreamSource&, StreamSink&) { return RpcStatus::Unavailable(NotAvailableText(path)); });
    } else if (md->server_streaming()) {
      binder.Add(
          md->name(), md->input_type(), md->output_type(), true, nullptr,
          [path](CallContext&, const Message&, StreamSink&) { return RpcStatus::Unavailable(NotAvailableText(path)); },
          MethodOptions{.inline_handler = false, .debug_record = false});
    } else {
      binder.Add(
          md->name(), md->input_type(), md->output_type(), false,
          [path](CallContext&, const Message&) -> RpcResult<std::unique_ptr<Message>> {
            return RpcStatus::Unavailable(NotAvailableText(path));
          },
          nullptr, MethodOptions{.inline_handler = true, .debug_record = false});
    }
  }
  return binder.status();
}

std::vector<std::string> RpcDoor::Methods() const { return impl_->order(); }

void RpcDoor::CheckCredentials(const CallContext::Metadata& metadata, std::function<void(RpcStatus)> done) const {
  auto first = [&metadata](std::string_view key) -> std::optional<std::string> {
    for (const auto& [k, v] : metadata) {
      if (k == key) return v;
    }
    return std::nullopt;
  };
  const std::optional<std::string> authorization = first(kAuthorizationKey);
  RpcResult<std::string> token = BearerTokenFromAuthorization(authorization);
  if (!token.ok()) {
    done(token.status());
    return;
  }
  impl_->verifier()->VerifyAsync(
      std::move(token).value(), nullptr,
      [api = impl_->settings().api_token, x_apitoken = first(kApiTokenKey),
       gateway_apitoken = first(kGatewayApiTokenKey), done = std::move(done)](RpcResult<ProfilePtr> verified) {
        if (!verified.ok()) {
          done(verified.status());
          return;
        }
        done(CheckApiToken(api, x_apitoken, gateway_apitoken));
      });
}

bool RpcDoor::ServesInProcess(std::string_view method_path) const {
  const MethodEntry* entry = impl_->Find(std::string(method_path));
  return entry != nullptr && !entry->server_streaming && !entry->loopback_only;
}

std::function<void()> RpcDoor::CallInProcess(std::string_view method_path, CallContext::Metadata metadata,
                                             std::string request, InProcessDone done) const {
  const MethodEntry* entry = impl_->Find(std::string(method_path));
  if (entry == nullptr || entry->server_streaming || entry->loopback_only) {
    done(RpcStatus::Unimplemented("method " + std::string(method_path) + " is not served in process"), {});
    return [] {};
  }
  if (!impl_->AdmitInProcess()) {
    done(RpcStatus::Unavailable("server is shutting down"), {});
    return [] {};
  }
  auto call =
      std::make_shared<InProcessCall>(impl_.get(), entry, std::move(metadata), std::move(request), std::move(done));
  call->Start();
  return [call = std::move(call)] { call->Cancel(); };
}

void RpcDoor::RegisterOn(grpc::ServerBuilder& builder, PeerNotice authenticated) {
  impl_->RegisterOn(builder, std::move(authenticated));
}

void RpcDoor::Serve() { impl_->Serve(); }

void RpcDoor::Shutdown() { impl_->Shutdown(); }

}  // namespace yv::rpc
