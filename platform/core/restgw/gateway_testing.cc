/*
 * Test doubles for both sides of the gateway: a gRPC server that accepts any method and records
 * what it receives, and a blocking HTTP/1.1 client, with raw socket and gzip helpers. Each gRPC
 * call gets a Reactor, which reads one message, records it, and then either answers by the
 * behaviour set for the method or waits in the server's held list. Calls, behaviours and the held
 * list are guarded by the server's mutex, and waiting tests are woken through its condition
 * variable. A Reactor has its own mutex, which is taken before the server's and not the other way
 * round.
 */
#include "platform/core/restgw/gateway_testing.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <functional>

#include <grpcpp/channel.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/channel_arguments.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/core/util/text.h"

namespace yv::gateway::testing {
namespace {

// A buffer that cannot be dumped gives an empty string, just like an empty message.
std::string BytesOf(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buffer.Dump(&slices).ok()) return out;
  for (const grpc::Slice& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

}  // namespace

// Returns the first value when a key is repeated. The comparison is exact, and gRPC metadata keys
// are lower case.
std::optional<std::string> RecordedCall::Value(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

// A held call: answered by ReleaseHeld or cancelled by its caller, whichever comes first (decided under the
// server's lock: the one that takes it out of the held list answers it).
struct RecordingGrpcServer::Held {
  // Both functions run with the server's lock held, so they must not call server methods that take
  // it again.
  std::function<void()> answer;
  std::function<void()> cancel;
};

class RecordingGrpcServer::Service final : public grpc::CallbackGenericService {
 public:
  explicit Service(RecordingGrpcServer* owner) : owner_(owner) {}

  grpc::ServerGenericBidiReactor* CreateReactor(grpc::GenericCallbackServerContext* context) override {
    return new Reactor(owner_, context);
  }

 private:
  // Lives from CreateReactor until OnDone, where it deletes itself. Every path must therefore end
  // in exactly one Finish or StartWriteAndFinish, or the call stays open.
  class Reactor final : public grpc::ServerGenericBidiReactor {
   public:
    Reactor(RecordingGrpcServer* owner, grpc::GenericCallbackServerContext* context)
        : owner_(owner), context_(context) {
      // This is the only read, so just the first request message of a call is seen.
      StartRead(&request_);
    }

    void OnReadDone(bool ok) override {
      if (!ok) {
        Finish(grpc::Status(grpc::StatusCode::INTERNAL, "no request"));
        return;
      }
      RecordedCall call;
      call.method = context_->method();
      call.request = BytesOf(request_);
      for (const auto& [k, v] : context_->client_metadata()) {
        call.metadata.emplace_back(std::string(k.data(), k.size()), std::string(v.data(), v.size()));
      }
      // Copied before the call is recorded, so a test that wakes in WaitForCalls and then changes
      // the behaviour does not affect this call.
      behaviour_ = owner_->BehaviourFor(call.method);
      bool cancelled;
      {
        // Recording and reading cancelled_ form one step. A cancellation that came earlier is
        // marked here; one that comes later finds recorded_ set and marks the call itself.
        std::lock_guard<std::mutex> lock(mu_);
        index_ = owner_->Record(std::move(call));
        recorded_ = true;
        cancelled = cancelled_;
        if (cancelled) owner_->MarkCancelled(index_);
      }
      // Metadata must be added before the answer starts, since the initial metadata is sent along
      // with it.
      for (const auto& [k, v] : behaviour_.initial_metadata) context_->AddInitialMetadata(k, v);
      for (const auto& [k, v] : behaviour_.trailing_metadata) context_->AddTrailingMetadata(k, v);
      if (!behaviour_.hold) return Answer();
      // Both functions are set before Hold, because another thread may run one as soon as the call
      // is in the list.
      held_.answer = [this] { Answer(); };
      held_.cancel = [this] { Finish(grpc::Status(grpc::StatusCode::CANCELLED, "cancelled")); };
      owner_->Hold(&held_);
      bool cancel_now;
      {
        std::lock_guard<std::mutex> lock(mu_);
        holding_ = true;
        cancel_now = cancelled_;  // the cancellation came before the call was held
      }
      // OnCancel may also see holding_ and try the same removal. That is harmless, because
      // CancelHeld acts only for the caller that still finds the entry.
      if (cancel_now) owner_->CancelHeld(&held_);
    }

    // Can run at the same time as OnReadDone. When the call is not held yet, it only leaves the
    // flag for OnReadDone to act on.
    void OnCancel() override {
      bool holding;
      {
        std::lock_guard<std::mutex> lock(mu_);
        cancelled_ = true;
        if (recorded_) owner_->MarkCancelled(index_);
        holding = holding_;
      }
      if (holding) owner_->CancelHeld(&held_);
    }

    void OnWriteDone(bool) override {}
    void OnDone() override { delete this; }

   private:
    // Code 0 sends the configured bytes as the single response message. Any other code sends no
    // message, only the status with its text and binary details.
    void Answer() {
      if (behaviour_.code == 0) {
        grpc::Slice slice(behaviour_.answer);
        // Kept in a member because the buffer must stay alive until the asynchronous write has
        // finished.
        answer_ = grpc::ByteBuffer(&slice, 1);
        StartWriteAndFinish(&answer_, grpc::WriteOptions(), grpc::Status::OK);
      } else {
        Finish(grpc::Status(static_cast<grpc::StatusCode>(behaviour_.code), behaviour_.message, behaviour_.details));
      }
    }

    RecordingGrpcServer* owner_;
    grpc::GenericCallbackServerContext* context_;
    grpc::ByteBuffer request_;
    grpc::ByteBuffer answer_;
    CallBehaviour behaviour_;
    // The server's held list stores this member's address, so the reactor must not go away while
    // it is listed.
    Held held_;
    std::mutex mu_;
    bool recorded_ = false;   // guarded by mu_
    bool cancelled_ = false;  // guarded by mu_
    bool holding_ = false;    // guarded by mu_
    size_t index_ = 0;        // guarded by mu_
  };

  RecordingGrpcServer* owner_;
};

RecordingGrpcServer::RecordingGrpcServer() : service_(std::make_unique<Service>(this)) {}

RecordingGrpcServer::~RecordingGrpcServer() { Stop(); }

// Port 0 lets the system choose a free port, which gRPC stores in port_ during BuildAndStart. The
// in-process channel also needs the server started here.
int RecordingGrpcServer::Start() {
  grpc::ServerBuilder builder;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port_);
  builder.RegisterCallbackGenericService(service_.get());
  // Together with the next argument this accepts keepalive pings as often as once a second, even
  // without open calls, where gRPC's stricter defaults would close the connection.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 1000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  server_ = builder.BuildAndStart();
  return port_;
}

// Null before Start and after Stop.
std::shared_ptr<grpc::Channel> RecordingGrpcServer::InProcessChannel(const grpc::ChannelArguments& args) {
  return server_ ? server_->InProcessChannel(args) : nullptr;
}

// Calls still open after two seconds are cancelled, which also ends held ones through OnCancel.
// The server's mutex must not be held here, because those callbacks need it. A second Stop does
// nothing.
void RecordingGrpcServer::Stop() {
  if (server_) {
    server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
    server_->Wait();
    server_.reset();
  }
}

void RecordingGrpcServer::SetBehaviour(const std::string& method, CallBehaviour behaviour) {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_[method] = std::move(behaviour);
}

void RecordingGrpcServer::ClearBehaviours() {
  std::lock_guard<std::mutex> lock(mu_);
  behaviour_.clear();
}

std::vector<RecordedCall> RecordingGrpcServer::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

// Indexes start again at 0 afterwards, so those obtained earlier no longer identify the same
// calls.
void RecordingGrpcServer::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

// Counts calls recorded since the last ClearCalls, including those already there. Returns false on
// timeout.
bool RecordingGrpcServer::WaitForCalls(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return calls_.size() >= n; });
}

// The call need not have arrived yet: an index beyond the list simply keeps waiting.
bool RecordingGrpcServer::WaitCancelled(size_t index, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return index < calls_.size() && calls_[index].cancelled; });
}

void RecordingGrpcServer::Hold(Held* held) {
  std::lock_guard<std::mutex> lock(mu_);
  held_.push_back(held);
  cv_.notify_all();
}

// Returns false when ReleaseHeld has already taken the call. The pointer is only compared until it
// is found in the list, so a stale one is not followed.
bool RecordingGrpcServer::CancelHeld(Held* held) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find(held_.begin(), held_.end(), held);
  if (it == held_.end()) return false;
  held_.erase(it);
  held->cancel();
  return true;
}

// The lock is kept for the whole loop, so no cancellation can finish a call between its answer and
// the clearing of the list.
void RecordingGrpcServer::ReleaseHeld() {
  std::lock_guard<std::mutex> lock(mu_);
  for (Held* h : held_) h->answer();
  held_.clear();
}

size_t RecordingGrpcServer::Record(RecordedCall call) {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.push_back(std::move(call));
  cv_.notify_all();
  return calls_.size() - 1;
}

void RecordingGrpcServer::MarkCancelled(size_t index) {
  std::lock_guard<std::mutex> lock(mu_);
  // The list may have been cleared since the call was recorded, which leaves the index out of
  // range.
  if (index < calls_.size()) calls_[index].cancelled = true;
  cv_.notify_all();
}

// Returns a copy, so the result stays valid after the lock is released. A method without an entry
// gets a default CallBehaviour.
CallBehaviour RecordingGrpcServer::BehaviourFor(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = behaviour_.find(method);
  return it == behaviour_.end() ? CallBehaviour{} : it->second;
}

// A missing header and an empty one both give "".
std::string HttpReply::Header(std::string_view name) const {
  return std::string(FindHeader(headers, name).value_or(""));
}

std::vector<std::string> HttpReply::Headers(std::string_view name) const {
  std::vector<std::string> out;
  for (std::string_view v : FindHeaders(headers, name)) out.emplace_back(v);
  return out;
}

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

// Keeps one connection open across requests. It connects on the first Send and again after a
// Disconnect, an error, or an answer that ends keep-alive.
class HttpTestClient::Impl {
 public:
  explicit Impl(uint16_t port) : port_(port) {}

  Result<HttpReply> Send(const HttpCall& call) {
    beast::error_code ec;
    if (!socket_.is_open()) {
      socket_.connect(net::ip::tcp::endpoint(net::ip::make_address("127.0.0.1"), port_), ec);
      if (ec) return Status::Unavailable("connect: " + ec.message());
      socket_.set_option(net::ip::tcp::no_delay(true), ec);
      // Bytes left over from the previous connection would otherwise be read as the start of the
      // next answer.
      buffer_.clear();
    }
    // The request is written as plain text, so headers go out exactly as given, including repeated
    // ones. Host is added only when the caller has not set it.
    std::string wire = call.method + " " + call.target + " HTTP/1.1\r\n";
    bool has_host = false;
    for (const auto& [k, v] : call.headers) {
      wire += k + ": " + v + "\r\n";
      has_host |= EqualsIgnoreCase(k, "Host");
    }
    if (!has_host) wire += "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
    if (call.chunked) {
      wire += "Transfer-Encoding: chunked\r\n\r\n";
      // Two chunks when possible, to exercise chunk joining.
      const size_t half = call.body.size() / 2;
      for (std::string_view part :
           {std::string_view(call.body).substr(0, half), std::string_view(call.body).substr(half)}) {
        // An empty chunk would end the body early. A 5-byte body goes out as chunks of 2 and 3,
        // while a 1-byte body splits into 0 and 1 and only the second is sent.
        if (part.empty()) continue;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", part.size());
        wire += size;
        wire += part;
        wire += "\r\n";
      }
      wire += "0\r\n\r\n";
    } else if (call.no_content_length) {
      wire += "\r\n";
    } else {
      wire += "Content-Length: " + std::to_string(call.body.size()) + "\r\n\r\n" + call.body;
    }
    net::write(socket_, net::buffer(wire), ec);
    if (ec) {
      Disconnect();
      return Status::Unavailable("write: " + ec.message());
    }
    // Interim answers (100 Continue) come before the answer.
    std::optional<http::response_parser<http::string_body>> parser;
    do {
      // A parser handles a single message, so each interim answer needs a fresh one. The buffer is
      // kept, as it may already hold the start of the next message.
      parser.emplace();
      parser->body_limit(1ULL << 30);
      // An answer to HEAD may announce a length without sending a body; without this the read
      // would wait for bytes that never come.
      parser->skip(call.method == "HEAD");
      http::read(socket_, buffer_, *parser, ec);
      if (ec) {
        Disconnect();
        return Status::Unavailable("read: " + ec.message());
      }
    } while (parser->get().result_int() / 100 == 1);
    auto res = parser->release();
    HttpReply reply;
    reply.status = static_cast<int>(res.result_int());
    for (const auto& f : res) reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    reply.body = std::move(res.body());
    if (!res.keep_alive()) Disconnect();
    return reply;
  }

  // Errors are ignored, so this also works on a socket that is already closed.
  void Disconnect() {
    beast::error_code ec;
    socket_.shutdown(net::ip::tcp::socket::shutdown_both, ec);
    socket_.close(ec);
  }

 private:
  uint16_t port_;
  net::io_context ioc_;
  // Declared after ioc_, which it uses, so that it is built after it and destroyed before it.
  net::ip::tcp::socket socket_{ioc_};
  beast::flat_buffer buffer_;
};

HttpTestClient::HttpTestClient(uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
// Defined here, where Impl is a complete type, as the unique_ptr needs in order to delete it.
HttpTestClient::~HttpTestClient() = default;

Result<HttpReply> HttpTestClient::Send(const HttpCall& call) { return impl_->Send(call); }

Result<HttpReply> HttpTestClient::Get(const std::string& target, HeaderList headers) {
  HttpCall call;
  call.target = target;
  call.headers = std::move(headers);
  call.no_content_length = true;
  return impl_->Send(call);
}

void HttpTestClient::Disconnect() { impl_->Disconnect(); }

// Returns a connected descriptor that the caller must close, or -1 on failure.
int ConnectLoopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // May accept only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error return instead of a SIGPIPE that would kill the process.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The timeout covers the whole read, not each wait: with 500 ms, data arriving after 200 ms leaves
// 300 ms for the rest. What was read is returned either way, and closed tells the end of the
// connection, or a receive error, from a timeout.
std::string ReadUntilClosed(int fd, std::chrono::milliseconds timeout, bool* closed) {
  std::string out;
  *closed = false;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return out;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return out;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return out;
    }
    out.append(buf, static_cast<size_t>(n));
  }
}

std::optional<std::string> Gunzip(std::string_view data) {
  z_stream zs{};
  // 15 is the largest window, and adding 16 makes zlib accept only the gzip format.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that is cut short ends here too: inflate reports Z_BUF_ERROR once it can make no
    // progress, so the loop cannot run forever. Bytes after the first gzip member are ignored.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    // Only the filled part of the buffer is added: 20000 bytes of output arrive as 16384 and then
    // 3616.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

}  // namespace yv::gateway::testing
