/*
 * Builds HTTP handler stages that wrap one another: a request travels inwards through calls to
 * `next`, and the answer travels back out through the responder handed along with it. A stage that
 * watches or changes answers gives `next` a responder of its own, which does its work and then
 * calls the outer one, so it also works for answers that come after `next` has returned. The
 * static file and CORS stages can answer by themselves, and the stages inside them then never see
 * the request. What a stage remembers about a request lives in that request's closures, not in the
 * stage.
 */
#include "platform/core/restgw/middleware.h"

#include <zlib.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <system_error>

#include "platform/core/restgw/path_template.h"
#include "platform/core/restgw/rest_router.h"
#include "platform/core/util/duration.h"
#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

namespace fs = std::filesystem;

std::string Rfc3339Local(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &local);
  std::string out(buf);
  const long offset = local.tm_gmtoff;
  if (offset == 0) return out + "Z";
  // The sign is printed apart from the digits, so the division works on the absolute value: -12600
  // seconds becomes 12600, then 3 hours and 210 % 60 = 30 minutes, "-03:30".
  const long abs_offset = offset < 0 ? -offset : offset;
  char zone[32];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", offset < 0 ? '-' : '+', abs_offset / 3600, (abs_offset / 60) % 60);
  return out + zone;
}

std::string HttpDate(std::time_t secs) {
  std::tm utc{};
  gmtime_r(&secs, &utc);
  char buf[64];
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
  return buf;
}

// Accepts the format HttpDate writes and gives nullopt for other text, which makes FileResponse
// ignore the header and send the file.
std::optional<std::time_t> ParseHttpDate(std::string_view text) {
  std::tm tm{};
  std::string s(text);
  const char* end = strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  if (end == nullptr || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

std::string ContentTypeOf(const fs::path& path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".xml", "text/xml; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
      {".pdf", "application/pdf"},
  };
  const std::string ext = ToLowerAscii(path.extension().string());
  for (const auto& [e, type] : kTypes) {
    if (ext == e) return std::string(type);
  }
  return "application/octet-stream";
}

// True when `inner` is `root` or lies below it (both canonical).
bool Within(const fs::path& root, const fs::path& inner) {
  // Comparing whole path components keeps siblings with a common prefix apart: "/srv/public2" is
  // not within "/srv/public".
  auto r = root.begin();
  auto i = inner.begin();
  for (; r != root.end(); ++r, ++i) {
    if (i == inner.end() || *r != *i) return false;
  }
  return true;
}

// Serves `file` (canonical, regular) or answers 304.
HttpResponse FileResponse(const HttpRequest& request, const fs::path& file) {
  std::error_code ec;
  const uint64_t size = fs::file_size(file, ec);
  HttpResponse response;
  if (ec) return PlainTextResponse(500, "Internal Server Error");
  const auto mtime = fs::last_write_time(file, ec);
  std::optional<std::time_t> modified;
  if (!ec) {
    modified = std::chrono::system_clock::to_time_t(std::chrono::file_clock::to_sys(mtime));
    response.headers.emplace_back("Last-Modified", HttpDate(*modified));
    if (std::optional<std::string_view> ims = FindHeader(request.headers, "If-Modified-Since")) {
      std::optional<std::time_t> since = ParseHttpDate(*ims);
      // Both sides are whole seconds, so a client that sends back the Last-Modified value it got
      // compares equal and receives 304 until the file's time moves on.
      if (since && *modified <= *since) {
        response.status = 304;
        return response;
      }
    }
  }
  response.status = 200;
  response.headers.emplace_back("Content-Type", ContentTypeOf(file));
  response.headers.emplace_back("Accept-Ranges", "none");
  response.file = FileContent{file.string(), size};
  return response;
}

bool AcceptsGzip(const HttpRequest& request) {
  for (std::string_view v : FindHeaders(request.headers, "Accept-Encoding")) {
    if (ContainsIgnoreCase(v, "gzip")) return true;
  }
  return false;
}

void AddVary(HeaderList& headers, std::string_view value) {
  for (std::string_view v : FindHeaders(headers, "Vary")) {
    for (const std::string& part : Split(v, ',')) {
      if (EqualsIgnoreCase(TrimSpace(part), value)) return;
    }
  }
  headers.emplace_back("Vary", std::string(value));
}

bool CorsMethodAllowed(std::string_view method) {
  static constexpr std::string_view kMethods[] = {"GET", "POST", "PUT", "DELETE", "PATCH"};
  for (std::string_view m : kMethods) {
    if (method == m) return true;
  }
  return false;
}

}  // namespace

HttpHandler WithRecovery(HttpHandler next, LineSink out) {
  return [next = std::move(next), out = std::move(out)](const RequestPtr& request, const ScopePtr& scope,
                                                        Responder respond) {
    // Shared by the panic path and the normal responder: the atomic exchange lets the first of
    // them answer and turns later answers into no-ops, even from another thread.
    auto answered = std::make_shared<std::atomic<bool>>(false);
    auto shared_respond = std::make_shared<Responder>(std::move(respond));
    auto panic = [answered, shared_respond, out](std::string what) {
      const std::string text = "PANIC: " + what + "\n";
      // Written before the flag is checked, so a panic after the answer has gone out still leaves
      // a trace in the log.
      out(text);
      if (answered->exchange(true)) return;
      (*shared_respond)(PlainTextResponse(500, text));
    };
    // The try block below covers the time until `next` returns; failures after that come in
    // through this handler. A stage may also call it while `next` runs, so it is set first.
    scope->SetPanicHandler(panic);
    Responder once = [answered, shared_respond](HttpResponse response) {
      if (answered->exchange(true)) return;
      (*shared_respond)(std::move(response));
    };
    try {
      next(request, scope, std::move(once));
    } catch (const std::exception& e) {
      panic(e.what());
    } catch (...) {
      panic("unknown exception");
    }
  };
}

HttpHandler WithRequestLog(HttpHandler next, LineSink out) {
  return [next = std::move(next), out = std::move(out)](const RequestPtr& request, const ScopePtr& scope,
                                                        Responder respond) {
    // The line is written as the answer passes outwards, before it is handed on. The duration
    // comes from the steady clock, which changes of the system time do not disturb; the wall time
    // serves for the printed start.
    next(request, scope, [request, out, respond = std::move(respond)](HttpResponse response) {
      const auto elapsed = std::chrono::steady_clock::now() - request->received_at;
      // Logging the path alone keeps query parameters out of the line; a target that cannot be
      // split is logged as received.
      std::optional<TargetParts> target = SplitTarget(request->target);
      std::string line = Rfc3339Local(request->received_wall) + " | " + std::to_string(response.status) + " | \t " +
                         FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)) + " | " +
                         std::string(FindHeader(request->headers, "Host").value_or("")) + " | " + request->method +
                         " " + (target ? target->path : request->target) + "\n";
      out(line);
      respond(std::move(response));
    });
  };
}

HttpHandler WithStaticFiles(HttpHandler next, StaticFilesSettings settings) {
  return [next = std::move(next), settings = std::move(settings)](const RequestPtr& request, const ScopePtr& scope,
                                                                  Responder respond) {
    // Moves `respond`, so nothing may use it after this call; hence each use returns at once.
    auto pass = [&] { next(request, scope, std::move(respond)); };
    if (request->method != "GET" && request->method != "HEAD") return pass();
    std::optional<TargetParts> target = SplitTarget(request->target);
    if (!target || target->path.empty() || target->path.front() != '/') return pass();
    // Decoding precedes the segment checks, so "%2e%2e" is seen as "..". A plus sign stays a plus,
    // as it is an ordinary character in a path.
    Result<std::string> decoded = PercentDecode(target->path, false);
    if (!decoded.ok() || decoded->find('\0') != std::string::npos) return pass();
    // Rebuilt from single segments, the path stays relative: no segment holds a slash, so none can
    // replace the root when the two are joined below.
    fs::path relative;
    for (const std::string& segment : Split(std::string_view(decoded.value()).substr(1), '/')) {
      if (segment == "..") return pass();
      if (segment.empty() || segment == ".") continue;
      relative /= segment;
    }
    std::error_code ec;
    // canonical resolves symbolic links and fails for paths that do not exist. A missing root or
    // file therefore passes on to `next`, and Within compares real locations.
    const fs::path root = fs::canonical(settings.root, ec);
    if (ec) return pass();
    const fs::path candidate = fs::canonical(root / relative, ec);
    if (ec || !Within(root, candidate)) return pass();
    if (fs::is_directory(candidate, ec)) {
      // Without the final slash a browser would resolve the page's relative links against the
      // parent folder, hence the redirect.
      if (decoded->back() != '/') {
        // A Location that begins with two slashes would be read as a host name, so leading slashes
        // are reduced to one: "//docs" redirects to "/docs/".
        std::string location = target->path;
        while (location.size() > 1 && location[1] == '/') location.erase(0, 1);
        HttpResponse redirect;
        redirect.status = 302;
        redirect.headers.emplace_back("Location", location + "/");
        redirect.headers.emplace_back("Content-Type", "text/html; charset=utf-8");
        redirect.body = "<a href=\"" + location + "/\">Found</a>.\n";
        return respond(std::move(redirect));
      }
      // The index is resolved and checked again, since it may itself be a link that leads out of
      // the root.
      const fs::path index = fs::canonical(candidate / settings.index, ec);
      if (ec || !Within(root, index) || !fs::is_regular_file(index, ec)) return pass();
      return respond(FileResponse(*request, index));
    }
    if (!fs::is_regular_file(candidate, ec)) return pass();
    respond(FileResponse(*request, candidate));
  };
}

HttpHandler WithCors(HttpHandler next) {
  return [next = std::move(next)](const RequestPtr& request, const ScopePtr& scope, Responder respond) {
    std::optional<std::string_view> origin = FindHeader(request->headers, "Origin");
    std::optional<std::string_view> requested = FindHeader(request->headers, "Access-Control-Request-Method");
    if (request->method == "OPTIONS" && requested) {
      HttpResponse preflight;
      preflight.status = 200;
      preflight.headers.emplace_back("Vary", "Origin");
      preflight.headers.emplace_back("Vary", "Access-Control-Request-Method");
      preflight.headers.emplace_back("Vary", "Access-Control-Request-Headers");
      const std::string method = ToUpperAscii(*requested);
      if (origin && CorsMethodAllowed(method)) {
        preflight.headers.emplace_back("Access-Control-Allow-Origin", "*");
        preflight.headers.emplace_back("Access-Control-Allow-Methods", method);
        if (std::optional<std::string_view> headers = FindHeader(request->headers, "Access-Control-Request-Headers")) {
          if (!headers->empty()) preflight.headers.emplace_back("Access-Control-Allow-Headers", std::string(*headers));
        }
        preflight.headers.emplace_back("Access-Control-Allow-Credentials", "true");
      }
      return respond(std::move(preflight));
    }
    const bool allow = origin.has_value() && CorsMethodAllowed(request->method);
    next(request, scope, [allow, respond = std::move(respond)](HttpResponse response) {
      // Added even without an Origin header, because a shared cache must not reuse that answer for
      // a request that has one.
      AddVary(response.headers, "Origin");
      if (allow) {
        SetHeader(response.headers, "Access-Control-Allow-Origin", "*");
        SetHeader(response.headers, "Access-Control-Allow-Credentials", "true");
      }
      respond(std::move(response));
    });
  };
}

std::string GzipCompress(std::string_view data) {
  z_stream zs{};
  // 15 + 16 asks for the largest window (15 bits) and, by the added 16, for a gzip header and
  // trailer instead of the zlib ones.
  if (deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw std::runtime_error("gzip: deflateInit2 failed");
  }
  std::string out;
  // deflateBound gives the worst-case size for this stream, so a single deflate call with Z_FINISH
  // can complete; the 32 bytes are spare room.
  out.resize(deflateBound(&zs, static_cast<uLong>(data.size())) + 32);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  // Cuts the buffer to the bytes written. The stream is released before the result is checked, so
  // the throw below does not leak it.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate failed");
  return out;
}

HttpHandler WithGzip(HttpHandler next) {
  return [next = std::move(next)](const RequestPtr& request, const ScopePtr& scope, Responder respond) {
    const bool gzip = AcceptsGzip(*request) && !FindHeader(request->headers, "Sec-WebSocket-Key");
    if (!gzip) return next(request, scope, std::move(respond));
    next(request, scope, [respond = std::move(respond)](HttpResponse response) {
      const bool encoded = FindHeader(response.headers, "Content-Encoding").has_value();
      // Gathers an answer that comes in pieces into `body`, as GzipCompress needs the whole text.
      // An answer that is already encoded skips this step.
      if (!encoded && !TakeWholeBody(response)) return respond(PlainTextResponse(500, "Internal Server Error"));
      if (encoded || response.file || response.body.empty() || response.status == 204 || response.status == 304 ||
          response.status < 200) {
        return respond(std::move(response));
      }
      response.body = GzipCompress(response.body);
      response.headers.emplace_back("Content-Encoding", "gzip");
      AddVary(response.headers, "Accept-Encoding");
      // A length set by an inner stage counted the uncompressed bytes.
      RemoveHeader(response.headers, "Content-Length");
      respond(std::move(response));
    });
  };
}

}  // namespace yv::gateway
