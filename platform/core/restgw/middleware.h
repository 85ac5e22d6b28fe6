// The stages of the REST gateway's handler chain, each wrapping the next one. The gateway assembles, from
// the outside in: recovery, request log, static files, CORS, compression, router.
//
// Each returned handler is thread-safe when the wrapped one is.
#ifndef YV_PLATFORM_CORE_RESTGW_MIDDLEWARE_H_
#define YV_PLATFORM_CORE_RESTGW_MIDDLEWARE_H_

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/core/restgw/http_types.h"

namespace yv::gateway {

// A line sink (standard output in the server); called from any thread, must be thread-safe.
using LineSink = std::function<void(std::string_view line)>;

// An exception escaping a later stage (now, or later through RequestScope::Panic) answers 500 with
// "PANIC: <what>\n" as plain text (unless a content type was set) and writes the same text to `out`. The
// server keeps running; the answer carries no stack or other internals beyond the exception's text.
HttpHandler WithRecovery(HttpHandler next, LineSink out);

// One line per request once it is answered:
// "<start RFC 3339> | <status> | \t <duration> | <host> | <method> <path>".
HttpHandler WithRequestLog(HttpHandler next, LineSink out);

// GET and HEAD requests for files under `root`: a file is answered from disk (content type by extension,
// Last-Modified, 304 for If-Modified-Since); a folder without a final "/" is redirected (302) to the path
// with one; a folder with it is answered with its `index`. Paths with a ".." segment, a NUL, a bad escape, or
// that resolve (symbolic links included) outside `root` are never served. Anything else passes on.
struct StaticFilesSettings {
  std::filesystem::path root = "public";
  std::string index = "index.html";
};
HttpHandler WithStaticFiles(HttpHandler next, StaticFilesSettings settings);

// Cross-origin requests: any origin, methods GET, POST, PUT, DELETE and PATCH, any request header,
// credentials allowed. A preflight (OPTIONS with "Access-Control-Request-Method") is answered 200 here; an
// actual request with "Origin" and an allowed method gets "Access-Control-Allow-Origin: *" and
// "Access-Control-Allow-Credentials: true"; every answer that passes gets "Vary: Origin".
HttpHandler WithCors(HttpHandler next);

// Gzip (default level) for requests whose Accept-Encoding names gzip and that carry no Sec-WebSocket-Key;
// answers that already set a Content-Encoding, files, and answers without a body pass unchanged.
HttpHandler WithGzip(HttpHandler next);

// Gzip of a whole buffer, for the stage above and its tests.
std::string GzipCompress(std::string_view data);

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_MIDDLEWARE_H_
