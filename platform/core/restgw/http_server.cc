#include "platform/core/restgw/http_server.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;

constexpr size_t kReadChunk = 8192;
// At most this much of an unwanted body is read and dropped before a refused connection closes.
constexpr size_t kMaxLinger = 1 << 20;
// Connections pushed out are logged at most this often.
constexpr std::chrono::seconds kPushOutLogInterval{60};

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F || c == ':' || c == '(' || c == ')' || c == ',' || c == '/' || c == ';' || c == '<' ||
        c == '=' || c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '{' || c == '}' ||
        c == '"') {
      return false;
    }
  }
  return true;
}

bool SafeValue(std::string_view s) {
  for (char c : s) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

std::string HttpDateNow() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

// An answer's bytes in three parts, so that the body is sent from the handler's own text instead of a copy:
// the status line and fields (and the size line of a chunked body), the body, and what follows it (the end
// of a chunked body with its trailers).
struct Wire {
  std::string head;
  std::string body;
  std::string tail;
  size_t size() const { return head.size() + body.size() + tail.size(); }
  std::array<net::const_buffer, 3> buffers() const { return {net::buffer(head), net::buffer(body), net::buffer(tail)}; }
};

// The framing of one chunk of `size` bytes of a chunked body: its size line onto `before`, its line end onto
// `after` (nothing for an empty one, whose size line would end the body).
void FrameChunk(size_t size, std::string& before, std::string& after) {
  if (size == 0) return;
  char line[32];
  std::snprintf(line, sizeof line, "%zx\r\n", size);
  before += line;
  after += "\r\n";
}

// The end of a chunked body onto `out`: the last chunk, then the trailers that are safe to send.
void EndChunks(const HeaderList& trailers, std::string& out) {
  out += "0\r\n";
  for (const auto& [name, value] : trailers) {
    if (IsToken(name) && SafeValue(value)) out += name + ": " + value + "\r\n";
  }
  out += "\r\n";
}

// The whole answer: status line, the handler's fields (framing fields are the server's own), Date,
// Connection, and the body with Content-Length, or chunked with the trailers (HTTP/1.1). HEAD answers carry
// the length of the body they leave out; 1xx, 204 and 304 answers carry no body. An answer with pieces
// (HTTP/1.1, not HEAD) gets its head alone, up to the chunked framing: its body is the session's to send.
Wire WireResponse(HttpResponse&& r, unsigned version, bool keep, bool head) {
  Wire wire;
  std::string& out = wire.head;
  out.reserve(256);
  out += version >= 11 ? "HTTP/1.1 " : "HTTP/1.0 ";
  out += std::to_string(r.status);
  out += ' ';
  const auto reason = http::obsolete_reason(http::int_to_status(static_cast<unsigned>(r.status)));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  for (const auto& [name, value] : r.headers) {
    if (!IsToken(name) || !SafeValue(value) || EqualsIgnoreCase(name, "Content-Length") ||
        EqualsIgnoreCase(name, "Transfer-Encoding") || EqualsIgnoreCase(name, "Connection") ||
        EqualsIgnoreCase(name, "Date")) {
      continue;
    }
    out += name + ": " + value + "\r\n";
  }
  out += "Date: " + HttpDateNow() + "\r\n";
  if (version >= 11 && !keep) out += "Connection: close\r\n";
  if (version < 11 && keep) out += "Connection: keep-alive\r\n";
  const bool bodiless = r.status == 204 || r.status == 304 || (r.status >= 100 && r.status < 200);
  if (bodiless) {
    out += "\r\n";
    return wire;
  }
  if (r.pieces) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    return wire;
  }
  const uint64_t length = r.file ? r.file->size : r.body.size();
  if (head) {
    out += "Content-Length: " + std::to_string(length) + "\r\n\r\n";
    return wire;
  }
  if (!r.trailers.empty() && version >= 11) {
    out += "Transfer-Encoding: chunked\r\n\r\n";
    FrameChunk(r.body.size(), out, wire.tail);
    wire.body = std::move(r.body);
    EndChunks(r.trailers, wire.tail);
    return wire;
  }
  out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  wire.body = std::move(r.body);
  return wire;
}

// An answer whose body is sent piece by piece, chunked: what goes before the piece (the answer's head with the
// first piece, then the piece's size line), the piece, and what follows it (its end, and after the last piece
// the end of the body with the trailers).
struct PieceWire {
  std::shared_ptr<BodyPieces> pieces;  // null once the last piece was taken
  HeaderList trailers;
  std::string before;
  std::string piece;
  std::string after;
  std::array<net::const_buffer, 3> buffers() const {
    return {net::buffer(before), net::buffer(piece), net::buffer(after)};
  }
  // Frames the piece in `piece` (none when it is empty), and after the last one ends the body.
  void Frame() {
    FrameChunk(piece.size(), before, after);
    if (!pieces) EndChunks(trailers, after);
  }
};

template <class Fields>
void CopyFields(const HeaderList& from, Fields& to) {
  for (const auto& [name, value] : from) {
    if (IsToken(name) && SafeValue(value)) to.insert(name, value);
  }
}

}  // namespace

class HttpServer::Impl {
 public:
  class Session;

  Impl(HttpServerSettings settings, HttpHandler handler, Logger log)
      : settings_(std::move(settings)), handler_(std::move(handler)), log_(std::move(log)) {}

  Result<uint16_t> Start();
  void Shutdown(std::chrono::milliseconds grace);
  uint16_t port() const { return port_; }

  // Session bookkeeping (any thread).
  void Register(const std::shared_ptr<Session>& session);
  void Unregister(Session* session);
  void RequestStarted() {
    std::lock_guard<std::mutex> lock(mu_);
    ++outstanding_;
  }
  void RequestAnswered() {
    std::lock_guard<std::mutex> lock(mu_);
    --outstanding_;
    cv_.notify_all();
  }
  void SessionIdle() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  bool stopping() const { return stopping_.load(std::memory_order_acquire); }

  const HttpServerSettings& settings() const { return settings_; }
  const HttpHandler& handler() const { return handler_; }
  const Logger& log() const { return log_; }

 private:
  void DoAccept();
  void OnAccept(beast::error_code ec, tcp::socket socket);
  template <class F>
  void ForEachSession(F f);
  // Closes the sessions of these admission ids (pushed out or expired), cancelling their requests.
  void CloseSessions(const std::vector<ConnectionTicket::Id>& ids);
  // Every sweep period, on the acceptor's strand: closes the connections that went without an authenticated
  // request for too long.
  void ArmExpirySweep();

  HttpServerSettings settings_;
  HttpHandler handler_;
  Logger log_;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  bool started_ = false;
  bool shut_down_ = false;

  std::shared_ptr<ConnectionAdmission> admission_;  // made by Start

  std::mutex mu_;
  std::condition_variable cv_;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions_;                  // guarded by mu_
  std::unordered_map<ConnectionTicket::Id, std::weak_ptr<Session>> by_admission_;  // guarded by mu_
  size_t outstanding_ = 0;  // guarded by mu_ (handlers not answered yet)

  std::vector<std::thread> threads_;
  // Last, so that it goes first: queued handlers that keep sessions alive are destroyed while the
  // bookkeeping above still exists.
  net::io_context ioc_;
  std::optional<net::executor_work_guard<net::io_context::executor_type>> work_;
  std::optional<tcp::acceptor> acceptor_;
  std::optional<net::steady_timer> accept_retry_;              // on the acceptor's strand
  std::optional<net::steady_timer> expiry_sweep_;              // on the acceptor's strand
  std::chrono::steady_clock::time_point last_push_out_log_{};  // on the acceptor's strand
};

class HttpServer::Impl::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Impl* server, tcp::socket socket, std::shared_ptr<ConnectionTicket> ticket)
      : server_(server), stream_(std::move(socket)), ticket_(std::move(ticket)) {}
  ~Session() { server_->Unregister(this); }

  const std::shared_ptr<ConnectionTicket>& ticket() const { return ticket_; }

  void Start() {
    net::dispatch(stream_.get_executor(), beast::bind_front_handler(&Session::DoRead, shared_from_this()));
  }

  // Closes the connection unless a request is being handled (or, with `force`, in any case).
  void Close(bool force) {
    net::post(stream_.get_executor(), [self = shared_from_this(), force] {
      if (self->busy_ && !force) return;
      if (self->scope_) self->scope_->Cancel();
      self->CloseNow();
    });
  }

  bool busy() const { return busy_; }

 private:
  void DoRead() {
    if (closed_) return;
    if (server_->stopping()) return CloseNow();
    parser_.emplace();
    parser_->header_limit(server_->settings().max_header_bytes);
    parser_->body_limit(server_->settings().max_body_bytes);
    if (buffer_.size() == 0) {
      stream_.expires_after(first_request_ ? server_->settings().header_timeout : server_->settings().idle_timeout);
      stream_.async_read_some(buffer_.prepare(kReadChunk),
                              beast::bind_front_handler(&Session::OnFirstBytes, shared_from_this()));
      return;
    }
    ReadHeader();
  }

  void OnFirstBytes(beast::error_code ec, size_t n) {
    if (ec) return CloseNow();
    buffer_.commit(n);
    if (server_->stopping()) return CloseNow();
    ReadHeader();
  }

  void ReadHeader() {
    first_request_ = false;
    stream_.expires_after(server_->settings().header_timeout);
    http::async_read_header(stream_, buffer_, *parser_,
                            beast::bind_front_handler(&Session::OnHeader, shared_from_this()));
  }

  void OnHeader(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    auto& req = parser_->get();
    const auto expect = req.find(http::field::expect);
    if (expect != req.end() &&
        EqualsIgnoreCase(std::string_view(expect->value().data(), expect->value().size()), "100-continue") &&
        !parser_->is_done()) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(server_->settings().write_timeout);
      net::async_write(stream_, net::buffer(kContinue), [self = shared_from_this()](beast::error_code wec, size_t) {
        if (wec) return self->CloseNow();
        self->ReadBody();
      });
      return;
    }
    ReadBody();
  }

  void ReadBody() {
    if (parser_->is_done()) return OnBody({}, 0);
    stream_.expires_after(server_->settings().body_timeout);
    http::async_read(stream_, buffer_, *parser_, beast::bind_front_handler(&Session::OnBody, shared_from_this()));
  }

  void OnReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      return WriteFinal(413,
                        "request body larger than " + std::to_string(server_->settings().max_body_bytes) + " bytes");
    }
    if (ec == http::error::header_limit) return WriteFinal(431, "Request Header Fields Too Large");
    if (ec.category() == http::make_error_code(http::error::bad_method).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      return WriteFinal(400, "Bad Request");
    }
    CloseNow();  // end of stream, time-out, reset
  }

  void OnBody(beast::error_code ec, size_t) {
    if (ec) return OnReadError(ec);
    if (server_->stopping()) return CloseNow();  // arrived after the stop began
    auto message = parser_->release();
    auto request = std::make_shared<HttpRequest>();
    request->method = std::string(message.method_string());
    request->target = std::string(message.target());
    request->version = message.version();
    for (const auto& field : message) {
      request->headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    request->body = std::move(message.body());
    beast::error_code pec;
    const tcp::endpoint peer = stream_.socket().remote_endpoint(pec);
    if (!pec) {
      request->peer_address = peer.address().to_string();
      request->peer_port = peer.port();
    }
    request->received_at = std::chrono::steady_clock::now();
    request->received_wall = std::chrono::system_clock::now();
    keep_alive_ = message.keep_alive();
    head_ = message.method() == http::verb::head;
    version_ = message.version();

    busy_ = true;
    client_gone_ = false;
    scope_ = std::make_shared<RequestScope>(ticket_);
    stream_.expires_never();
    server_->RequestStarted();
    WatchDisconnect();
    // Every copy of the responder shares one hold on the session, given up by the first answer: a copy that
    // outlives its call (inside a finished gRPC callback, say) must not keep the session, whose destruction
    // needs the server's io_context, alive past the server's shutdown.
    struct Hold {
      std::mutex mu;
      std::shared_ptr<Session> session;  // guarded by mu; empty once answered
    };
    auto hold = std::make_shared<Hold>();
    hold->session = shared_from_this();
    Responder respond = [hold](HttpResponse response) {
      std::shared_ptr<Session> self;
      {
        std::lock_guard<std::mutex> lock(hold->mu);
        self.swap(hold->session);
      }
      if (!self) return;
      Impl* server = self->server_;
      Session* session = self.get();
      session->Deliver(std::move(self), std::move(response));
      server->RequestAnswered();  // after the last reference of ours went into the posted handler
    };
    try {
      if (server_->stopping()) {
        // A connection accepted just before the listener closed: its request is not started any more.
        respond(PlainTextResponse(503, "Service Unavailable"));
      } else {
        server_->handler()(request, scope_, respond);
      }
    } catch (const std::exception& e) {
      server_->log().Error("REST request handler failed", {{"error", std::string(e.what())}});
      respond(PlainTextResponse(500, "Internal Server Error"));
    }
  }

  // Notices a client that closes its connection while its request is being handled.
  void WatchDisconnect() {
    stream_.socket().async_wait(
        tcp::socket::wait_read,
        net::bind_executor(stream_.get_executor(), [self = shared_from_this()](beast::error_code ec) {
          if (ec || !self->busy_ || self->closed_) return;
          char c;
          const ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
          if (n > 0) return;  // the next request is already arriving; it waits its turn
          if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return self->WatchDisconnect();
          self->client_gone_ = true;
          if (self->scope_) self->scope_->Cancel();
        }));
  }

  void OnResponse(HttpResponse response) {
    scope_.reset();
    if (closed_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the disconnect watch
    if (client_gone_) return CloseNow();
    const bool keep = keep_alive_ && !server_->stopping();
    stream_.expires_after(server_->settings().write_timeout);

    if (response.file && !head_) {
      http::response<http::file_body> res;
      res.result(static_cast<unsigned>(response.status));
      res.version(version_);
      CopyFields(response.headers, res);
      res.set(http::field::date, HttpDateNow());
      beast::error_code ec;
      res.body().open(response.file->path.c_str(), beast::file_mode::scan, ec);
      if (ec) return WriteFinal(500, "Internal Server Error");
      res.content_length(res.body().size());
      res.keep_alive(keep);
      auto owned = std::make_shared<http::response<http::file_body>>(std::move(res));
      http::async_write(stream_, *owned, [self = shared_from_this(), owned, keep](beast::error_code wec, size_t) {
        self->AfterWrite(wec, keep);
      });
      return;
    }

    if (response.pieces && (version_ < 11 || head_) && !TakeWholeBody(response)) {
      server_->log().Error("REST answer failed: its body could not be made");
      return WriteFinal(500, "Internal Server Error");
    }
    if (response.pieces) {
      auto wire = std::make_shared<PieceWire>();
      wire->pieces = std::move(response.pieces);
      wire->trailers = std::move(response.trailers);
      wire->piece = std::move(response.body);
      response.pieces = wire->pieces;  // WireResponse writes the head of a chunked body
      wire->before = WireResponse(std::move(response), version_, keep, head_).head;
      return WritePiece(std::move(wire), keep);
    }

    auto wire = std::make_shared<Wire>(WireResponse(std::move(response), version_, keep, head_));
    net::async_write(stream_, wire->buffers(), [self = shared_from_this(), wire, keep](beast::error_code wec, size_t) {
      self->AfterWrite(wec, keep);
    });
  }

  // Writes the piece in `wire` and makes the next one once it is written, until the last. One piece is in
  // memory at a time: a client that reads slowly holds the next one back, and the answer's write time-out
  // (set before its first piece) ends one that reads too slowly or not at all.
  void WritePiece(std::shared_ptr<PieceWire> wire, bool keep) {
    wire->Frame();
    net::async_write(stream_, wire->buffers(), [self = shared_from_this(), wire, keep](beast::error_code ec, size_t) {
      if (ec || !wire->pieces) return self->AfterWrite(ec, keep);
      self->NextPiece(std::move(wire), keep);
    });
  }

  void NextPiece(std::shared_ptr<PieceWire> wire, bool keep) {
    if (closed_) return;
    wire->before.clear();
    wire->piece.clear();
    wire->after.clear();
    switch (wire->pieces->Next(&wire->piece)) {
      case BodyPieces::Step::kMore:
        break;
      case BodyPieces::Step::kDone:
        wire->pieces.reset();
        break;
      case BodyPieces::Step::kFailed:
        // The status line went out long ago: the answer is cut off, which the client sees by the missing end
        // of the chunked body.
        server_->log().Error("REST answer cut off: its body could not be finished");
        return AfterWrite({}, false);
    }
    WritePiece(std::move(wire), keep);
  }

  // Hands an answer over from any thread. A body answer is written at once from the calling thread as far as
  // the socket takes it without waiting (so the answer does not wait for the connection's strand to wake), the
  // rest on the strand; a file answer and one with pieces go to the strand. `self` is this session.
  void Deliver(std::shared_ptr<Session> self, HttpResponse response) {
    if (response.file || response.pieces) {
      net::post(stream_.get_executor(), [self = std::move(self), response = std::move(response)]() mutable {
        self->OnResponse(std::move(response));
      });
      return;
    }
    // keep_alive_, head_ and version_ were set before the handler ran and do not change while it is busy.
    const bool keep = keep_alive_ && !server_->stopping();
    auto wire = std::make_shared<Wire>(WireResponse(std::move(response), version_, keep, head_));
    size_t sent = 0;
    {
      std::lock_guard<std::mutex> lock(io_mu_);
      if (!socket_closed_) {
        iovec parts[3] = {{wire->head.data(), wire->head.size()},
                          {wire->body.data(), wire->body.size()},
                          {wire->tail.data(), wire->tail.size()}};
        msghdr message{};
        message.msg_iov = parts;
        message.msg_iovlen = 3;
        const ssize_t n = ::sendmsg(stream_.socket().native_handle(), &message, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) sent = static_cast<size_t>(n);
      }
    }
    net::post(stream_.get_executor(), [self = std::move(self), wire = std::move(wire), sent, keep]() mutable {
      self->OnWire(std::move(wire), sent, keep);
    });
  }

  // The strand's part of Deliver: the rest of the answer, then the next request.
  void OnWire(std::shared_ptr<Wire> wire, size_t sent, bool keep) {
    scope_.reset();
    if (closed_) return;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the disconnect watch
    if (client_gone_) return CloseNow();
    if (sent == wire->size()) return AfterWrite({}, keep);
    beast::buffers_suffix<std::array<net::const_buffer, 3>> rest(wire->buffers());
    rest.consume(sent);
    stream_.expires_after(server_->settings().write_timeout);
    net::async_write(stream_, rest,
                     [self = shared_from_this(), wire = std::move(wire), keep](beast::error_code wec, size_t) {
                       self->AfterWrite(wec, keep);
                     });
  }

  void AfterWrite(beast::error_code ec, bool keep) {
    busy_ = false;
    server_->SessionIdle();
    if (ec || !keep || server_->stopping()) return CloseNow();
    DoRead();
  }

  // An answer before the request was read completely; the connection closes after it.
  void WriteFinal(int status, std::string text) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->result(static_cast<unsigned>(status));
    res->version(11);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->set(http::field::date, HttpDateNow());
    res->keep_alive(false);
    res->body() = std::move(text);
    res->prepare_payload();
    busy_ = true;
    stream_.expires_after(server_->settings().write_timeout);
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) {
      self->busy_ = false;
      if (ec) return self->CloseNow();
      self->LingerClose();
    });
  }

  // Half-closes, then reads and drops what the client still sends for a moment before closing, so that a
  // client still sending its body receives the answer instead of a reset.
  void LingerClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    lingered_ = 0;
    stream_.expires_after(std::chrono::seconds(1));
    DrainSome();
  }

  void DrainSome() {
    buffer_.clear();
    stream_.async_read_some(buffer_.prepare(kReadChunk), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->lingered_ += n;
      if (ec || self->lingered_ > kMaxLinger || self->server_->stopping()) return self->CloseNow();
      self->DrainSome();
    });
  }

  void CloseNow() {
    if (closed_) return;
    closed_ = true;
    busy_ = false;
    {
      // Not while Deliver writes from another thread: the descriptor could be reused.
      std::lock_guard<std::mutex> lock(io_mu_);
      socket_closed_ = true;
      beast::error_code ec;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      stream_.close();
    }
    server_->SessionIdle();
  }

  Impl* server_;
  beast::tcp_stream stream_;
  const std::shared_ptr<ConnectionTicket> ticket_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  ScopePtr scope_;
  bool first_request_ = true;
  bool busy_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  bool client_gone_ = false;
  unsigned version_ = 11;
  size_t lingered_ = 0;
  std::mutex io_mu_;            // the socket's descriptor between Deliver (any thread) and CloseNow
  bool socket_closed_ = false;  // guarded by io_mu_
};

void HttpServer::Impl::Register(const std::shared_ptr<Session>& session) {
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.emplace(session.get(), session);
  by_admission_.emplace(session->ticket()->id(), session);
}

void HttpServer::Impl::Unregister(Session* session) {
  admission_->Closed(session->ticket()->id());
  std::lock_guard<std::mutex> lock(mu_);
  sessions_.erase(session);
  by_admission_.erase(session->ticket()->id());
  cv_.notify_all();
}

void HttpServer::Impl::CloseSessions(const std::vector<ConnectionTicket::Id>& ids) {
  std::vector<std::shared_ptr<Session>> closing;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (ConnectionTicket::Id id : ids) {
      auto it = by_admission_.find(id);
      if (it == by_admission_.end()) continue;
      if (auto session = it->second.lock()) closing.push_back(std::move(session));
    }
  }
  for (auto& session : closing) session->Close(/*force=*/true);
}

void HttpServer::Impl::ArmExpirySweep() {
  const auto timeout = settings_.authentication_timeout;
  if (timeout.count() <= 0) return;
  // A quarter of the time-out, between 10 ms and a second: a connection lives at most that much longer.
  const auto period = std::clamp<std::chrono::milliseconds>(timeout / 4, std::chrono::milliseconds(10),
                                                            std::chrono::milliseconds(1000));
  expiry_sweep_->expires_after(period);
  expiry_sweep_->async_wait([this](beast::error_code ec) {
    if (ec || stopping()) return;
    CloseSessions(admission_->TakeExpired(std::chrono::steady_clock::now()));
    ArmExpirySweep();
  });
}

template <class F>
void HttpServer::Impl::ForEachSession(F f) {
  std::vector<std::shared_ptr<Session>> live;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [ptr, weak] : sessions_) {
      if (auto s = weak.lock()) live.push_back(std::move(s));
    }
  }
  for (auto& s : live) f(*s);
}

Result<uint16_t> HttpServer::Impl::Start() {
  const std::string host = settings_.host.empty() ? "0.0.0.0" : settings_.host;
  auto fail = [&](const std::string& reason) {
    return Status::Unavailable("listen tcp " + host + ":" + std::to_string(settings_.port) + ": " + reason);
  };
  if (started_) return fail("already started");
  beast::error_code ec;
  const net::ip::address address = net::ip::make_address(host, ec);
  if (ec) return fail("bad address: " + ec.message());
  tcp::endpoint endpoint(address, settings_.port);
  auto strand = net::make_strand(ioc_);
  acceptor_.emplace(strand);
  accept_retry_.emplace(strand);
  expiry_sweep_.emplace(strand);
  admission_ = ConnectionAdmission::Make({.max_connections = settings_.max_connections,
                                          .max_unauthenticated_per_address = settings_.max_unauthenticated_per_address,
                                          .authentication_timeout = settings_.authentication_timeout});
  acceptor_->open(endpoint.protocol(), ec);
  if (!ec) acceptor_->set_option(net::socket_base::reuse_address(true), ec);
  if (!ec) acceptor_->bind(endpoint, ec);
  if (ec) return fail("bind: " + ec.message());
  acceptor_->listen(net::socket_base::max_listen_connections, ec);
  if (ec) return fail("listen: " + ec.message());
  port_ = acceptor_->local_endpoint().port();
  started_ = true;
  work_.emplace(net::make_work_guard(ioc_));
  DoAccept();
  net::post(acceptor_->get_executor(), [this] { ArmExpirySweep(); });
  const int n = settings_.threads > 0 ? settings_.threads : 1;
  for (int i = 0; i < n; ++i) threads_.emplace_back([this] { ioc_.run(); });
  return port_;
}

void HttpServer::Impl::DoAccept() {
  acceptor_->async_accept(net::make_strand(ioc_), beast::bind_front_handler(&Impl::OnAccept, this));
}

void HttpServer::Impl::OnAccept(beast::error_code ec, tcp::socket socket) {
  if (stopping()) return;
  if (!ec) {
    beast::error_code peer_ec;
    net::ip::address peer = socket.remote_endpoint(peer_ec).address();
    if (peer.is_v6() && peer.to_v6().is_v4_mapped()) peer = net::ip::make_address_v4(net::ip::v4_mapped, peer.to_v6());
    ConnectionAdmission::Decision decision =
        admission_->Admit(peer_ec ? std::string() : peer.to_string(), std::chrono::steady_clock::now());
    if (!decision.pushed_out.empty()) {
      CloseSessions(decision.pushed_out);
      // Once a minute at most while it goes on (on the acceptor's strand).
      const auto now = std::chrono::steady_clock::now();
      if (last_push_out_log_ == std::chrono::steady_clock::time_point() ||
          now - last_push_out_log_ >= kPushOutLogInterval) {
        last_push_out_log_ = now;
        log_.Warn("REST server: connections pushed out",
                  {{"reason", "connections without an authenticated request fill the server"},
                   {"pushed_out", static_cast<int64_t>(admission_->pushed_out_count())},
                   {"max_connections", static_cast<int64_t>(settings_.max_connections)}});
      }
    }
    if (decision.ticket) {
      auto session = std::make_shared<Session>(this, std::move(socket), std::move(decision.ticket));
      Register(session);
      session->Start();
    } else {
      beast::error_code ignored;
      socket.close(ignored);
    }
  } else if (ec == net::error::operation_aborted) {
    return;
  } else {
    // Out of descriptors or similar: try again shortly instead of spinning.
    log_.Warn("REST server: accept failed", {{"error", ec.message()}});
    accept_retry_->expires_after(std::chrono::milliseconds(100));
    accept_retry_->async_wait([this](beast::error_code wait_ec) {
      if (!wait_ec && !stopping()) DoAccept();
    });
    return;
  }
  DoAccept();
}

void HttpServer::Impl::Shutdown(std::chrono::milliseconds grace) {
  if (shut_down_) return;
  shut_down_ = true;
  if (!started_) return;
  stopping_.store(true, std::memory_order_release);
  net::post(acceptor_->get_executor(), [this] {
    beast::error_code ignored;
    acceptor_->close(ignored);
    accept_retry_->cancel();
    expiry_sweep_->cancel();
  });
  // Idle connections close now; busy ones after their answer.
  ForEachSession([](Session& s) { s.Close(false); });
  const auto deadline = std::chrono::steady_clock::now() + grace;
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return outstanding_ == 0 && sessions_.empty(); });
  }
  // The rest close now; their requests are cancelled and answer soon after.
  ForEachSession([](Session& s) { s.Close(true); });
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return outstanding_ == 0; });
    if (outstanding_ != 0) log_.Error("REST server stopped with requests still unanswered");
  }
  work_.reset();
  {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(2), [&] { return sessions_.empty(); });
  }
  ioc_.stop();
  for (std::thread& t : threads_) t.join();
  threads_.clear();
}

HttpServer::HttpServer(HttpServerSettings settings, HttpHandler handler, Logger log)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(handler), std::move(log))) {}

HttpServer::~HttpServer() { impl_->Shutdown(std::chrono::milliseconds(0)); }

Result<uint16_t> HttpServer::Start() { return impl_->Start(); }

void HttpServer::Shutdown(std::chrono::milliseconds grace) { impl_->Shutdown(grace); }

uint16_t HttpServer::port() const { return impl_->port(); }

}  // namespace yv::gateway
