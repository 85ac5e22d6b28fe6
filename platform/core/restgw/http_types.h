// Plain HTTP exchange values of the REST gateway: the request as the server read it, the answer a handler
// produces, and the per-request scope through which the server cancels a request whose client went away.
// These types keep Boost.Beast out of every translation unit but the server's own.
//
// HttpRequest and HttpResponse are values (thread-compatible). RequestScope is thread-safe.
#ifndef YV_PLATFORM_CORE_RESTGW_HTTP_TYPES_H_
#define YV_PLATFORM_CORE_RESTGW_HTTP_TYPES_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/util/connection_admission.h"

namespace yv::gateway {

// Header fields in arrival order, names as the peer wrote them. Look-ups ignore the case of names.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The first value of a header (case-insensitive name), or nullopt.
std::optional<std::string_view> FindHeader(const HeaderList& headers, std::string_view name);
// Every value of a header, in arrival order.
std::vector<std::string_view> FindHeaders(const HeaderList& headers, std::string_view name);
// Removes every field of that name.
void RemoveHeader(HeaderList& headers, std::string_view name);
// Replaces every field of that name by one field with `value`.
void SetHeader(HeaderList& headers, std::string_view name, std::string value);

struct HttpRequest {
  std::string method;  // as sent ("GET", "POST", ...)
  std::string target;  // the request target as sent ("/v3/x?y=1")
  int version = 11;    // 10 or 11
  HeaderList headers;
  std::string body;          // the whole body (capped by the server)
  std::string peer_address;  // the client's IP address, without port ("127.0.0.1", "::1")
  uint16_t peer_port = 0;
  // When the request was read completely (for the request log).
  std::chrono::steady_clock::time_point received_at{};
  std::chrono::system_clock::time_point received_wall{};
};

// A file answered by streaming it from disk (static files); `body` is then unused.
struct FileContent {
  std::string path;
  uint64_t size = 0;
};

// The rest of a body made a piece at a time while the connection takes it, for an answer too large to be held
// whole (a long backtest's stored result): one piece in memory at a time however slowly the client reads.
// Only for answers that carry a body (not 1xx, 204 or 304). Called on one thread at a time.
class BodyPieces {
 public:
  enum class Step {
    kMore,    // a piece was appended; more follow
    kDone,    // the body ended (with the piece appended, if any)
    kFailed,  // the body cannot be finished; what was sent of it is cut off
  };
  virtual ~BodyPieces() = default;
  // Appends the next piece to `out`.
  virtual Step Next(std::string* out) = 0;
};

struct HttpResponse {
  int status = 200;
  HeaderList headers;
  // The body; with `pieces`, its first part.
  std::string body;
  // When set, the body goes on with these pieces: sent chunked to HTTP/1.1 clients (the same bytes of body,
  // without Content-Length), taken whole first for HTTP/1.0 clients, HEAD requests and stages that need the
  // whole body (TakeWholeBody).
  std::shared_ptr<BodyPieces> pieces;
  // Sent as HTTP trailers after a chunked body (HTTP/1.1 only; dropped for HTTP/1.0 clients).
  HeaderList trailers;
  std::optional<FileContent> file;
};

// A plain-text answer ("Not Found"), content type "text/plain; charset=utf-8".
HttpResponse PlainTextResponse(int status, std::string text);

// Appends the rest of the pieces to the body and drops them; false (the body is then unusable) when they fail.
bool TakeWholeBody(HttpResponse& response);

// The life of one request between the server and the handler that answers it. The server cancels it when
// the client disconnects or the server closes the connection; whoever runs work for the request installs a
// cancel hook. The stage that checks the caller's token marks the scope authenticated. A stage that catches an
// exception on a later thread reports it through Panic, which answers 500 past the stages that would otherwise handle
// the answer.
class RequestScope {
 public:
  // `connection`: the admission record of the request's connection (null: none, e.g. a handler driven directly).
  explicit RequestScope(std::shared_ptr<ConnectionTicket> connection = nullptr) : connection_(std::move(connection)) {}
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;

  // Idempotent; runs the hook once (outside the scope's lock).
  void Cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }
  // Installs the hook (null removes it); runs it at once when the scope is already cancelled. After
  // SetCancelHook(nullptr) returns, a previous hook is not running and will not run.
  void SetCancelHook(std::function<void()> hook);

  // Set by the recovery stage: answers 500 with the panic text.
  void SetPanicHandler(std::function<void(std::string)> handler);
  // Answers through the panic handler; without one, does nothing (the caller then answers itself).
  bool Panic(std::string what);

  // The request's credentials passed the endpoint's token checks: its connection is kept as a known client's
  // (never pushed out for others, never closed for want of an authenticated call). Thread-safe, idempotent.
  void MarkAuthenticated() {
    if (connection_) connection_->MarkAuthenticated();
  }

 private:
  std::atomic<bool> cancelled_{false};
  std::mutex mu_;
  std::function<void()> hook_;              // guarded by mu_
  bool hook_running_ = false;               // guarded by mu_
  std::function<void(std::string)> panic_;  // guarded by mu_
  std::condition_variable hook_done_;
  const std::shared_ptr<ConnectionTicket> connection_;
};

using ScopePtr = std::shared_ptr<RequestScope>;
using RequestPtr = std::shared_ptr<const HttpRequest>;
// Delivers the answer; may be called from any thread, exactly once.
using Responder = std::function<void(HttpResponse)>;
// A stage of the handler chain. It answers through `respond`, now or later.
using HttpHandler = std::function<void(const RequestPtr& request, const ScopePtr& scope, Responder respond)>;

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_HTTP_TYPES_H_
