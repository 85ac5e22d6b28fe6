/*
 * Runs the recovery, request log and gzip stages around small handlers and checks what comes out.
 * A request goes into the chain with a fresh scope, and Collected gathers the answers and log
 * lines that reach the outer end. Everything happens within the chain call, so the results can be
 * inspected as soon as it returns.
 */
#include "platform/core/restgw/middleware.h"

#include <gtest/gtest.h>

namespace yv::gateway {
namespace {

RequestPtr Request(std::string method, std::string target, HeaderList headers = {}) {
  auto r = std::make_shared<HttpRequest>();
  r->method = std::move(method);
  r->target = std::move(target);
  r->headers = std::move(headers);
  // The log stage prints the wall time and measures the duration from the steady time, so both
  // must be set.
  r->received_at = std::chrono::steady_clock::now();
  r->received_wall = std::chrono::system_clock::now();
  return r;
}

// The returned functions hold `this`, so the object must outlive the chain that uses them. Answers
// are kept in a list so that a test can notice a second one.
struct Collected {
  std::vector<HttpResponse> answers;
  std::vector<std::string> lines;
  Responder responder() {
    return [this](HttpResponse r) { answers.push_back(std::move(r)); };
  }
  LineSink sink() {
    return [this](std::string_view l) { lines.emplace_back(l); };
  }
};

TEST(MiddlewareTest, RecoveryAnswersPanicsOnceAndKeepsGoing) {
  struct Case {
    const char* name;
    HttpHandler stage;
    const char* body;
  } cases[] = {
      {"throws at once", [](const RequestPtr&, const ScopePtr&, Responder) { throw std::runtime_error("boom"); },
       "PANIC: boom\n"},
      {"panics later", [](const RequestPtr&, const ScopePtr& scope, Responder) { scope->Panic("late"); },
       "PANIC: late\n"},
      {"throws after answering",
       [](const RequestPtr&, const ScopePtr&, Responder respond) {
         respond(PlainTextResponse(200, "fine"));
         throw std::logic_error("after");
       },
       "fine"},
      {"answers after a panic",
       [](const RequestPtr&, const ScopePtr& scope, Responder respond) {
         scope->Panic("first");
         respond(PlainTextResponse(200, "too late"));
       },
       "PANIC: first\n"},
  };
  for (const Case& c : cases) {
    Collected out;
    HttpHandler chain = WithRecovery(c.stage, out.sink());
    chain(Request("GET", "/x"), std::make_shared<RequestScope>(), out.responder());
    // One answer in each row, including those where a panic and a normal answer compete; the one
    // that came first wins.
    ASSERT_EQ(out.answers.size(), 1u) << c.name;
    EXPECT_EQ(out.answers[0].body, c.body) << c.name;
    // The row that answers "fine" before it throws keeps its own answer, so it is left out here.
    if (std::string_view(c.body).rfind("PANIC", 0) == 0) {
      EXPECT_EQ(out.answers[0].status, 500) << c.name;
      EXPECT_EQ(FindHeader(out.answers[0].headers, "Content-Type").value_or(""), "text/plain; charset=utf-8");
      ASSERT_FALSE(out.lines.empty()) << c.name;
      EXPECT_EQ(out.lines[0], c.body) << c.name;
    }
  }
}

TEST(MiddlewareTest, RequestLogLine) {
  Collected out;
  HttpHandler chain = WithRequestLog(
      [](const RequestPtr&, const ScopePtr&, Responder respond) { respond(PlainTextResponse(404, "Not Found")); },
      out.sink());
  chain(Request("DELETE", "/v3/a%20b?token=secret", {{"Host", "h:1"}}), std::make_shared<RequestScope>(),
        out.responder());
  ASSERT_EQ(out.lines.size(), 1u);
  const std::string& line = out.lines[0];
  // "2006-01-02T15:04:05+08:00 | 404 | \t 1.2µs | h:1 | DELETE /v3/a%20b"
  ASSERT_GT(line.size(), 20u);
  EXPECT_EQ(line[4], '-');
  EXPECT_EQ(line[10], 'T');
  const size_t status = line.find(" | 404 | \t ");
  ASSERT_NE(status, std::string::npos) << line;
  // Date and time take 19 characters, as in "2006-01-02T15:04:05", so the zone lies between there
  // and the status. Both "Z" and "+08:00" are accepted, as the result depends on the machine's
  // zone.
  const std::string zone = line.substr(19, status - 19);
  EXPECT_TRUE(zone == "Z" || (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':')) << line;
  // The query string must be gone and the escape "%20" kept as sent.
  const std::string tail = " | h:1 | DELETE /v3/a%20b\n";
  EXPECT_EQ(line.substr(line.size() - tail.size()), tail) << line;
  EXPECT_EQ(line.find("secret"), std::string::npos);
}

// The rest of a body in fixed pieces.
class TextPieces : public BodyPieces {
 public:
  explicit TextPieces(std::vector<std::string> pieces) : pieces_(std::move(pieces)) {}
  // Reports kDone together with the last piece, not one call later; a call after that, or on an
  // empty list, fails.
  Step Next(std::string* out) override {
    if (next_ == pieces_.size()) return Step::kFailed;
    *out += pieces_[next_++];
    return next_ == pieces_.size() ? Step::kDone : Step::kMore;
  }

 private:
  std::vector<std::string> pieces_;
  size_t next_ = 0;
};

TEST(MiddlewareTest, GzipLeavesSomeAnswersAlone) {
  struct Case {
    const char* name;
    HttpResponse answer;
    HeaderList request_headers;
    bool compressed;
  } cases[] = {
      {"json", PlainTextResponse(200, std::string(1000, 'a')), {{"Accept-Encoding", "gzip, deflate"}}, true},
      {"no gzip asked", PlainTextResponse(200, "x"), {{"Accept-Encoding", "br"}}, false},
      {"empty body", PlainTextResponse(200, ""), {{"Accept-Encoding", "gzip"}}, false},
      {"already encoded",
       [] {
         HttpResponse r = PlainTextResponse(200, "x");
         r.headers.emplace_back("Content-Encoding", "br");
         return r;
       }(),
       {{"Accept-Encoding", "gzip"}},
       false},
      {"in pieces",  // compressed whole
       [] {
         // 100 characters in the body and 400 + 500 in pieces make the 1000 that the comparison
         // below expects.
         HttpResponse r = PlainTextResponse(200, std::string(100, 'a'));
         r.pieces =
             std::make_shared<TextPieces>(std::vector<std::string>{std::string(400, 'a'), std::string(500, 'a')});
         return r;
       }(),
       {{"Accept-Encoding", "gzip"}},
       true},
  };
  for (Case& c : cases) {
    Collected out;
    HttpResponse answer = c.answer;
    HttpHandler chain = WithGzip([answer](const RequestPtr&, const ScopePtr&, Responder respond) { respond(answer); });
    chain(Request("GET", "/", c.request_headers), std::make_shared<RequestScope>(), out.responder());
    ASSERT_EQ(out.answers.size(), 1u);
    const bool gz = FindHeader(out.answers[0].headers, "Content-Encoding").value_or("") == "gzip";
    EXPECT_EQ(gz, c.compressed) << c.name;
    // Matters for the answer in pieces: the stage must have gathered them into the body.
    EXPECT_FALSE(out.answers[0].pieces) << c.name;
    if (gz) {
      EXPECT_LT(out.answers[0].body.size(), 100u) << c.name;
      // Equal to compressing the 1000 characters at once, which shows that no piece was lost,
      // repeated or compressed apart.
      EXPECT_EQ(out.answers[0].body, GzipCompress(std::string(1000, 'a'))) << c.name;
    }
  }
}

}  // namespace
}  // namespace yv::gateway
