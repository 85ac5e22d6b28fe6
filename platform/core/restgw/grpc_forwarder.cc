/*
 * Sends unary calls as raw bytes by method path and turns their results into CallOutcome values.
 * Call picks the route: a missing channel is answered at once, a served method without a time-out
 * goes to CallInProcess, and the rest go through a gRPC channel. Channel calls keep their state in
 * a heap PendingCall, which Complete converts and frees, on a queue thread for dialed channels or
 * inside gRPC's callback for factory ones. Calls that use no queue are counted in inline_calls_,
 * which holds the destructor back until it reaches zero. Channels must be added before calls
 * start, because channels_ is read without a lock.
 */
#include "platform/core/restgw/grpc_forwarder.h"

#include <grpcpp/client_context.h>
#include <grpcpp/completion_queue.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace yv::gateway {
namespace {

constexpr int kResourceExhausted = 8;
constexpr int kUnavailable = 14;
constexpr char kServerGone[] = "the gRPC server has shut down";

CallOutcome Failed(int code, std::string message) {
  CallOutcome outcome;
  outcome.code = code;
  outcome.message = std::move(message);
  return outcome;
}

// The length is passed because a string_ref need not end in a zero byte; zero bytes inside binary
// metadata values survive too.
std::string ToString(const grpc::string_ref& s) { return std::string(s.data(), s.size()); }

// Copies the entries, since the string_refs point into memory of the call's context. Repeated keys
// stay separate entries, and the order is that of the map's keys, not of arrival.
Metadata FromMultimap(const std::multimap<grpc::string_ref, grpc::string_ref>& map) {
  Metadata out;
  out.reserve(map.size());
  for (const auto& [key, value] : map) out.emplace_back(ToString(key), ToString(value));
  return out;
}

// State that gRPC reads and writes while a call runs, so it must stay at one address until the
// call finishes. Its raw pointer is also the completion queue's tag. Complete deletes it, or Call
// does when the gate refuses the start.
struct PendingCall {
  grpc::ClientContext context;
  grpc::ByteBuffer request;
  grpc::ByteBuffer answer;
  grpc::Status status;
  std::unique_ptr<grpc::GenericClientAsyncResponseReader> reader;
  ScopePtr scope;
  std::function<void(CallOutcome)> done;
};

// Builds the outcome, frees the call and runs its completion.
void Complete(PendingCall* pending) {
  // No hook runs once this returns, so the call state can go.
  pending->scope->SetCancelHook(nullptr);
  CallOutcome outcome;
  outcome.code = static_cast<int>(pending->status.error_code());
  outcome.message = pending->status.error_message();
  outcome.details = pending->status.error_details();
  if (pending->status.ok()) {
    // The answer may arrive in several slices; they are joined into one string, reserved at full
    // length beforehand.
    std::vector<grpc::Slice> slices;
    if (pending->answer.Dump(&slices).ok()) {
      std::string bytes;
      bytes.reserve(pending->answer.Length());
      for (const grpc::Slice& s : slices) bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
      outcome.answer = std::make_shared<const std::string>(std::move(bytes));
    }
  }
  outcome.header_metadata = FromMultimap(pending->context.GetServerInitialMetadata());
  outcome.trailer_metadata = FromMultimap(pending->context.GetServerTrailingMetadata());
  // The completion is moved out so that the call's state is freed before it runs; by now the
  // outcome holds copies of everything it needs from there.
  std::function<void(CallOutcome)> finish = std::move(pending->done);
  delete pending;
  finish(std::move(outcome));
}

}  // namespace

// A null stub marks the channel as missing.
struct GrpcForwarder::Channel {
  std::shared_ptr<grpc::Channel> channel;
  std::unique_ptr<grpc::GenericStub> stub;
};

// One completion queue per thread; the thread that waits on a queue also reads the answers of its calls.
struct GrpcForwarder::Completions {
  explicit Completions(int n) {
    // Zero or a negative count still gives one queue; with none, Next would divide by zero.
    for (int i = 0; i < std::max(1, n); ++i) queues.push_back(std::make_unique<grpc::CompletionQueue>());
    for (auto& q : queues) {
      threads.emplace_back([cq = q.get()] {
        void* tag = nullptr;
        bool ok = false;
        while (cq->Next(&tag, &ok)) Complete(static_cast<PendingCall*>(tag));
      });
    }
  }
  ~Completions() {
    // Shutdown lets a queue hand out its remaining events before Next returns false, so calls in
    // flight still complete before the threads are joined.
    for (auto& q : queues) q->Shutdown();
    for (std::thread& t : threads) t.join();
  }
  // Round robin: with two queues, successive calls get 0, 1, 0, 1. Relaxed order is enough because
  // the counter guards no other data.
  grpc::CompletionQueue* Next() { return queues[next.fetch_add(1, std::memory_order_relaxed) % queues.size()].get(); }

  std::vector<std::unique_ptr<grpc::CompletionQueue>> queues;
  std::vector<std::thread> threads;
  std::atomic<size_t> next{0};
};

// With a channel factory no completion queue is made: an idle thread waiting on one would still take its turn
// at polling every connection of the process (gRPC polls all of them from one set), and each event it took
// would then be handed to another thread.
GrpcForwarder::GrpcForwarder(ForwardSettings settings)
    : settings_(std::move(settings)),
      completions_(settings_.channel_factory ? nullptr : std::make_unique<Completions>(settings_.completion_threads)) {}

GrpcForwarder::~GrpcForwarder() {
  std::unique_lock<std::mutex> lock(inline_mu_);
  inline_done_.wait(lock, [this] { return inline_calls_ == 0; });
}

void GrpcForwarder::InlineCallDone() {
  // Notified under the lock: the destructor cannot end the forwarder before this returns.
  std::lock_guard<std::mutex> lock(inline_mu_);
  if (--inline_calls_ == 0) inline_done_.notify_all();
}

grpc::ChannelArguments GrpcForwarder::ChannelOptions() const {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, static_cast<int>(settings_.keepalive_time.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, static_cast<int>(settings_.keepalive_timeout.count()));
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  // Zero lifts gRPC's cap on pings sent without data in between, which would otherwise stop the
  // pings on a quiet connection.
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, static_cast<int>(settings_.max_reconnect_backoff.count()));
  args.SetMaxReceiveMessageSize(settings_.max_answer_bytes);
  // Each registration keeps a connection of its own.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  if (settings_.gzip_requests) args.SetCompressionAlgorithm(GRPC_COMPRESS_GZIP);
  return args;
}

void GrpcForwarder::Open(Channel& channel) const {
  const grpc::ChannelArguments args = ChannelOptions();
  channel.channel = settings_.channel_factory
                        ? settings_.channel_factory(args)
                        : grpc::CreateCustomChannel(settings_.target, grpc::InsecureChannelCredentials(), args);
  if (channel.channel) channel.stub = std::make_unique<grpc::GenericStub>(channel.channel);
}

// A channel that could not be opened still takes its slot, so the returned index stays valid when
// OpenMissingChannels fills it later.
size_t GrpcForwarder::AddChannel() {
  auto channel = std::make_unique<Channel>();
  Open(*channel);
  channels_.push_back(std::move(channel));
  return channels_.size() - 1;
}

size_t GrpcForwarder::OpenMissingChannels() {
  size_t missing = 0;
  for (auto& channel : channels_) {
    if (!channel->stub) Open(*channel);
    if (!channel->stub) ++missing;
  }
  return missing;
}

bool GrpcForwarder::HasChannel(size_t channel) const {
  return channel < channels_.size() && channels_[channel]->stub != nullptr;
}

void GrpcForwarder::Call(size_t channel, const std::string& method_path, std::string request, const Metadata& metadata,
                         std::optional<std::chrono::nanoseconds> timeout, const ScopePtr& scope,
                         std::function<void(CallOutcome)> done) {
  // Checked before the in-process route, so even a method served in-process needs an open channel.
  if (!HasChannel(channel)) {
    done(Failed(kUnavailable, "no connection for this service"));
    return;
  }
  if (!timeout && settings_.in_process.serves && settings_.in_process.serves(method_path)) {
    CallInProcess(method_path, std::move(request), metadata, scope, std::move(done));
    return;
  }
  auto* pending = new PendingCall();
  pending->scope = scope;
  pending->done = std::move(done);
  for (const auto& [key, value] : metadata) pending->context.AddMetadata(key, value);
  if (timeout) {
    // Compares with the time left on the clock first, because now + timeout could overflow. A
    // time-out of 5 s gives now + 5 s; the largest nanoseconds value exceeds what is left and
    // gives time_point::max().
    const auto now = std::chrono::system_clock::now();
    const auto max_left = std::chrono::system_clock::time_point::max() - now;
    pending->context.set_deadline(
        *timeout >= max_left ? std::chrono::system_clock::time_point::max()
                             : now + std::chrono::duration_cast<std::chrono::system_clock::duration>(*timeout));
  }
  grpc::Slice slice(std::move(request));
  pending->request = grpc::ByteBuffer(&slice, 1);
  grpc::GenericStub* stub = channels_[channel]->stub.get();
  // Factory (in-process) channels complete on the thread that finishes the call: no hand-off to a queue thread.
  const bool inline_completion = static_cast<bool>(settings_.channel_factory);
  // Captures locals by reference, so a gate must run it before returning, not store it.
  const std::function<void()> start = [&] {
    // The hook is in place before the call starts; a request cancelled already cancels the call at its start.
    scope->SetCancelHook([pending] { pending->context.TryCancel(); });
    if (inline_completion) {
      {
        // Counted before the call starts, since the callback may run on this thread before
        // UnaryCall returns. The lock is released first: InlineCallDone takes the same mutex.
        std::lock_guard<std::mutex> lock(inline_mu_);
        ++inline_calls_;
      }
      stub->UnaryCall(&pending->context, method_path, grpc::StubOptions(), &pending->request, &pending->answer,
                      [this, pending](grpc::Status status) {
                        pending->status = std::move(status);
                        Complete(pending);
                        InlineCallDone();
                      });
      return;
    }
    pending->reader = stub->PrepareUnaryCall(&pending->context, method_path, pending->request, completions_->Next());
    pending->reader->StartCall();
    // Must be the last use of pending here: once Finish is queued, a completion thread may free
    // it.
    pending->reader->Finish(&pending->answer, &pending->status, pending);
  };
  if (!settings_.call_gate) return start();
  // After a start that ran, pending may already be deleted, so this path leaves it alone.
  if (settings_.call_gate(start)) return;
  // The start did not run, so done is still in pending and nothing else refers to it.
  std::function<void(CallOutcome)> refused = std::move(pending->done);
  delete pending;
  refused(Failed(kUnavailable, kServerGone));
}

void GrpcForwarder::CallInProcess(const std::string& method_path, std::string request, const Metadata& metadata,
                                  const ScopePtr& scope, std::function<void(CallOutcome)> done) {
  {
    std::lock_guard<std::mutex> lock(inline_mu_);
    ++inline_calls_;
  }
  const std::function<void()> start = [&] {
    std::function<void()> cancel = settings_.in_process.call(
        method_path, std::move(request), metadata,
        [this, done = std::move(done), max = settings_.max_answer_bytes](CallOutcome outcome) {
          // The channel's own limit on answers.
          const size_t size = outcome.AnswerBytes().size();
          // With the default limit of 1073741824 bytes, an answer of exactly that size passes and
          // one byte more becomes code 8. Errors keep their own code.
          if (outcome.code == 0 && size > static_cast<size_t>(max)) {
            outcome = Failed(kResourceExhausted, "Received message larger than max (" + std::to_string(size) + " vs. " +
                                                     std::to_string(max) + ")");
          }
          done(std::move(outcome));
          // Comes after done, so the destructor also waits for the completion to return.
          InlineCallDone();
        });
    // A request cancelled already (or later) cancels the call; after the answer the hook does nothing.
    scope->SetCancelHook(std::move(cancel));
  };
  if (!settings_.call_gate || settings_.call_gate(start)) return;
  // A refused start made no callback, so its count is taken back here, and done was not moved
  // away.
  InlineCallDone();
  done(Failed(kUnavailable, kServerGone));
}

}  // namespace yv::gateway
