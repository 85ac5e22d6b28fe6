#include "platform/core/restgw/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace yv::gateway {
namespace {

// The most a socket's send queue grows to by itself (the third figure of tcp_wmem); 4 MB when unknown.
size_t MaxSendQueue() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  size_t low = 0, initial = 0, high = 0;
  in >> low >> initial >> high;
  return high > 0 ? high : 4u << 20;
}

// Bytes that differ from one position and one answer to the next, so that a part sent twice, left out or
// moved shows.
std::string Pattern(size_t size, size_t seed) {
  std::string out(size, ' ');
  for (size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + (i * 7 + seed * 13 + i / 251) % 26);
  return out;
}

// The fields (or trailers) that make up about `bytes`: "X-Pad-<i>: <pattern>".
HeaderList PadFields(size_t bytes, size_t seed) {
  HeaderList fields;
  constexpr size_t kValue = 2000;
  for (size_t i = 0; bytes > 0; ++i) {
    const size_t n = std::min(bytes, kValue);
    fields.emplace_back("X-Pad-" + std::to_string(i), Pattern(n, seed + i));
    bytes -= n;
  }
  return fields;
}

// What a body in pieces shows of its life: the pieces made, and whether it was let go.
struct PiecesProbe {
  std::mutex mu;
  std::condition_variable cv;
  size_t made = 0;    // guarded by mu
  bool gone = false;  // guarded by mu
  // Waits (a liveness bound, not a time measured) until the pieces were let go.
  bool WaitGone() {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return gone; });
  }
};

// The rest of `text` in pieces of `size`.
class PatternPieces : public BodyPieces {
 public:
  PatternPieces(std::string text, size_t size) : text_(std::move(text)), size_(size) {}
  Step Next(std::string* out) override {
    const size_t n = std::min(size_, text_.size() - at_);
    out->append(text_, at_, n);
    at_ += n;
    return at_ == text_.size() ? Step::kDone : Step::kMore;
  }

 private:
  const std::string text_;
  const size_t size_;
  size_t at_ = 0;
};

// Pieces of `size` without end, counted by the probe, which learns when they are let go.
class EndlessPieces : public BodyPieces {
 public:
  EndlessPieces(size_t size, std::shared_ptr<PiecesProbe> probe) : size_(size), probe_(std::move(probe)) {}
  ~EndlessPieces() override {
    std::lock_guard<std::mutex> lock(probe_->mu);
    probe_->gone = true;
    probe_->cv.notify_all();
  }
  Step Next(std::string* out) override {
    size_t made = 0;
    {
      std::lock_guard<std::mutex> lock(probe_->mu);
      made = ++probe_->made;
    }
    *out += Pattern(size_, made);
    return Step::kMore;
  }

 private:
  const size_t size_;
  const std::shared_ptr<PiecesProbe> probe_;
};

// One answer the handler gives for "GET /<index>".
struct AnswerShape {
  size_t head_pad;  // bytes of extra header fields
  size_t body;      // body bytes
  size_t tail_pad;  // bytes of trailers (chunked when not zero)
  bool chunked;
  size_t piece = 0;  // when not zero: the body after its first piece comes in pieces of this size (chunked)
};

HttpResponse Build(const AnswerShape& shape, size_t seed) {
  HttpResponse r;
  r.headers = PadFields(shape.head_pad, seed);
  r.body = Pattern(shape.body, seed);
  if (shape.piece > 0) {
    const size_t first = std::min(shape.piece, r.body.size());
    r.pieces = std::make_shared<PatternPieces>(r.body.substr(first), shape.piece);
    r.body.resize(first);
  }
  if (shape.chunked) {
    r.trailers = PadFields(shape.tail_pad, seed + 1000);
    r.trailers.emplace_back("X-End", "end-" + std::to_string(seed));
  }
  return r;
}

// A client that reads slowly: a small receive buffer and small reads, so that the server's answers wait in
// its send queue and most of each is written after the first send returned short.
class SlowReader {
 public:
  explicit SlowReader(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);  // before connect: the window stays small
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~SlowReader() { ::close(fd_); }

  bool connected() const { return connected_; }
  bool Send(const std::string& text) {
    return ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }

  // The next line without its CRLF; nullopt when the connection ended first.
  std::optional<std::string> Line() {
    for (;;) {
      const size_t end = buffer_.find("\r\n", pos_);
      if (end != std::string::npos) {
        std::string line = buffer_.substr(pos_, end - pos_);
        pos_ = end + 2;
        return line;
      }
      if (!ReadSome()) return std::nullopt;
    }
  }
  // The next `n` bytes; nullopt when the connection ended first.
  std::optional<std::string> Bytes(size_t n) {
    while (buffer_.size() - pos_ < n) {
      if (!ReadSome()) return std::nullopt;
    }
    std::string out = buffer_.substr(pos_, n);
    pos_ += n;
    return out;
  }
  size_t received() const { return received_; }

 private:
  bool ReadSome() {
    if (pos_ > (1u << 20)) {
      buffer_.erase(0, pos_);
      pos_ = 0;
    }
    char piece[997];  // an odd size, so that reads end anywhere in the answer's parts
    const ssize_t n = ::recv(fd_, piece, sizeof piece, 0);
    if (n <= 0) return false;
    buffer_.append(piece, static_cast<size_t>(n));
    received_ += static_cast<size_t>(n);
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
  size_t pos_ = 0;
  size_t received_ = 0;
};

// One answer as it arrived.
struct Arrived {
  std::string status_line;
  HeaderList headers;
  std::string body;
  HeaderList trailers;
};

std::optional<Arrived> ReadAnswer(SlowReader& in) {
  Arrived a;
  std::optional<std::string> line = in.Line();
  if (!line) return std::nullopt;
  a.status_line = *line;
  size_t length = 0;
  bool chunked = false;
  for (;;) {
    line = in.Line();
    if (!line) return std::nullopt;
    if (line->empty()) break;
    const size_t colon = line->find(": ");
    if (colon == std::string::npos) return std::nullopt;
    std::string name = line->substr(0, colon), value = line->substr(colon + 2);
    if (name == "Content-Length") length = std::strtoull(value.c_str(), nullptr, 10);
    if (name == "Transfer-Encoding" && value == "chunked") chunked = true;
    a.headers.emplace_back(std::move(name), std::move(value));
  }
  if (!chunked) {
    std::optional<std::string> body = in.Bytes(length);
    if (!body) return std::nullopt;
    a.body = std::move(*body);
    return a;
  }
  for (;;) {
    line = in.Line();
    if (!line) return std::nullopt;
    const size_t size = std::strtoull(line->c_str(), nullptr, 16);
    if (size == 0) break;
    std::optional<std::string> chunk = in.Bytes(size);
    if (!chunk) return std::nullopt;
    a.body += *chunk;
    line = in.Line();
    if (!line || !line->empty()) return std::nullopt;
  }
  for (;;) {
    line = in.Line();
    if (!line) return std::nullopt;
    if (line->empty()) return a;
    const size_t colon = line->find(": ");
    if (colon == std::string::npos) return std::nullopt;
    a.trailers.emplace_back(line->substr(0, colon), line->substr(colon + 2));
  }
}

// The pad fields of `fields`, in order.
HeaderList PadsOf(const HeaderList& fields) {
  HeaderList out;
  for (const auto& f : fields) {
    if (f.first.rfind("X-", 0) == 0) out.push_back(f);
  }
  return out;
}

// Answers larger than the send queue can hold arrive whole to a client that reads slowly, whichever part of
// the answer (the status line and fields, the body, the trailers) the first send cuts; so do the answers
// pipelined behind them on the same connection, which find the send queue full.
TEST(HttpServerTest, AnswersLargerThanTheSendQueueArriveWholeToASlowReader) {
  // More than the send queue holds with the little the client's receive buffer takes: the first send of such
  // a part returns short inside it.
  const size_t big = MaxSendQueue() + (1u << 20);
  const struct {
    const char* name;
    AnswerShape first;
  } cases[] = {
      {"cut in the body", {0, big, 0, false}},
      {"cut in the chunked body", {0, big, 100, true}},
      {"cut in the fields", {big, 1000, 0, false}},
      {"cut in the trailers", {0, 1000, big, true}},
      {"cut in a body in pieces", {0, big, 0, false, 100000}},
      {"cut in the trailers after pieces", {0, 5000, big, true, 999}},
  };
  // Behind each large answer, pipelined: answers that start while the send queue is (nearly) full, so that
  // their first send takes nothing or a part, and small ones between them, plain and chunked.
  const std::vector<AnswerShape> behind = {
      {0, 1u << 20, 0, false},   {0, 10, 0, false},      {3000, 5000, 3000, true},
      {0, 1000, 1u << 20, true}, {0, 0, 0, false},       {0, 0, 50, true},
      {1u << 20, 0, 0, false},   {100, 70000, 0, false}, {0, 1u << 20, 100, true, 65536},
      {0, 10, 0, false, 4},      {0, 3, 0, false, 3},
  };

  // Every answer of every case, by request index ("GET /<index>"); made before the server starts.
  std::vector<AnswerShape> shapes;
  std::vector<size_t> first_of_case;
  for (const auto& c : cases) {
    first_of_case.push_back(shapes.size());
    shapes.push_back(c.first);
    shapes.insert(shapes.end(), behind.begin(), behind.end());
  }
  first_of_case.push_back(shapes.size());

  HttpServerSettings settings;
  settings.host = "127.0.0.1";
  settings.authentication_timeout = std::chrono::milliseconds(0);
  HttpServer server(
      settings,
      [&shapes](const RequestPtr& request, const ScopePtr&, Responder respond) {
        const size_t index = std::strtoull(request->target.c_str() + 1, nullptr, 10);
        respond(index < shapes.size() ? Build(shapes[index], index) : PlainTextResponse(404, "Not Found"));
      },
      Logger());
  Result<uint16_t> port = server.Start();
  ASSERT_TRUE(port.ok()) << port.status().message();

  for (size_t k = 0; k < std::size(cases); ++k) {
    SCOPED_TRACE(cases[k].name);
    SlowReader client(*port);
    ASSERT_TRUE(client.connected());
    std::string requests;
    for (size_t i = first_of_case[k]; i < first_of_case[k + 1]; ++i) {
      requests += "GET /" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ASSERT_TRUE(client.Send(requests));  // all at once: the later ones wait in the server's buffer
    for (size_t i = first_of_case[k]; i < first_of_case[k + 1]; ++i) {
      SCOPED_TRACE("answer " + std::to_string(i));
      const std::optional<Arrived> got = ReadAnswer(client);
      ASSERT_TRUE(got.has_value()) << "the connection ended after " << client.received() << " bytes";
      HttpResponse want = Build(shapes[i], i);
      ASSERT_TRUE(TakeWholeBody(want));
      EXPECT_EQ(got->status_line, "HTTP/1.1 200 OK");
      EXPECT_TRUE(PadsOf(got->headers) == want.headers);
      EXPECT_EQ(got->body.size(), want.body.size());
      EXPECT_TRUE(got->body == want.body);
      EXPECT_TRUE(got->trailers == want.trailers);
    }
  }
  server.Shutdown(std::chrono::milliseconds(1000));
}

// A body in pieces reaches HTTP/1.0 clients and HEAD requests as a whole body would: taken whole, with
// Content-Length, the same bytes.
TEST(HttpServerTest, ABodyInPiecesIsWholeForHttp10AndHead) {
  const AnswerShape shape{0, 300000, 0, false, 70000};
  HttpServerSettings settings;
  settings.host = "127.0.0.1";
  settings.authentication_timeout = std::chrono::milliseconds(0);
  HttpServer server(
      settings, [&](const RequestPtr&, const ScopePtr&, Responder respond) { respond(Build(shape, 7)); }, Logger());
  Result<uint16_t> port = server.Start();
  ASSERT_TRUE(port.ok()) << port.status().message();
  const std::string body = Pattern(shape.body, 7);
  const struct {
    const char* request;
    const char* status_line;
    bool with_body;
  } cases[] = {
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "HTTP/1.0 200 OK", true},
      {"HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    SlowReader client(*port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send(c.request));
    std::optional<std::string> line = client.Line();
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(*line, c.status_line);
    std::string length;
    bool chunked = false;
    while ((line = client.Line()) && !line->empty()) {
      if (line->rfind("Content-Length: ", 0) == 0) length = line->substr(16);
      if (line->rfind("Transfer-Encoding", 0) == 0) chunked = true;
    }
    EXPECT_FALSE(chunked);
    EXPECT_EQ(length, std::to_string(body.size()));
    if (c.with_body) EXPECT_TRUE(client.Bytes(body.size()) == body);
  }
  server.Shutdown(std::chrono::milliseconds(1000));
}

// A body in pieces is made only as fast as the client takes it: a client that reads nothing holds back all
// but the few pieces that fill the socket's queues until the write time-out closes the connection, and one
// that goes away ends the pieces; either way they are let go.
TEST(HttpServerTest, ABodyInPiecesWaitsForItsReaderAndEndsWithIt) {
  constexpr size_t kPiece = 256u << 10;
  const struct {
    const char* name;
    bool reader_leaves;  // reads the head, then closes; otherwise reads nothing
  } cases[] = {
      {"a client that reads nothing", false},
      {"a client that goes away", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto probe = std::make_shared<PiecesProbe>();
    HttpServerSettings settings;
    settings.host = "127.0.0.1";
    settings.authentication_timeout = std::chrono::milliseconds(0);
    // Long enough for the queues to fill, short enough for the test; the bound below is not a time.
    settings.write_timeout = std::chrono::milliseconds(c.reader_leaves ? 60000 : 1000);
    HttpServer server(
        settings,
        [&](const RequestPtr&, const ScopePtr&, Responder respond) {
          HttpResponse r;
          r.body = "first";
          r.pieces = std::make_shared<EndlessPieces>(kPiece, probe);
          respond(std::move(r));
        },
        Logger());
    Result<uint16_t> port = server.Start();
    ASSERT_TRUE(port.ok()) << port.status().message();
    {
      SlowReader client(*port);
      ASSERT_TRUE(client.connected());
      ASSERT_TRUE(client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
      if (c.reader_leaves) {
        std::optional<std::string> line = client.Line();
        ASSERT_TRUE(line.has_value());
        EXPECT_EQ(*line, "HTTP/1.1 200 OK");
      } else {
        ASSERT_TRUE(probe->WaitGone()) << "the write time-out did not end the answer";
      }
    }  // the client closes
    ASSERT_TRUE(probe->WaitGone());
    std::lock_guard<std::mutex> lock(probe->mu);
    // The queues on both ends (a small receive buffer on the client's) hold a few pieces at most.
    EXPECT_LE(probe->made, (MaxSendQueue() + (1u << 20)) / kPiece + 2);
    server.Shutdown(std::chrono::milliseconds(1000));
  }
}

}  // namespace
}  // namespace yv::gateway
