// Curl: one HTTP request as a user makes it, by the curl program (started by argument vector, never through
// a shell, and reaped by its PID), for tests of the REST face of a running server. The answer's status and
// body; status 0 when curl could not run or reach the server.
//
// Thread-safe (each call is a process of its own).
#ifndef YV_PLATFORM_CORE_TESTING_HTTP_CLIENT_H_
#define YV_PLATFORM_CORE_TESTING_HTTP_CLIENT_H_

#include <optional>
#include <string>
#include <vector>

namespace yv::testing {

struct HttpAnswer {
  int status = 0;
  std::string body;
};

struct CurlRequest {
  std::string method = "GET";
  std::string url;
  std::string token;                 // "Authorization: Bearer <token>" unless empty
  std::optional<std::string> body;   // sent as "application/json" unless another Content-Type is in `headers`
  std::vector<std::string> headers;  // "Name: value"
};

HttpAnswer Curl(const CurlRequest& request);
HttpAnswer Curl(const std::string& method, const std::string& url, const std::string& token,
                const std::optional<std::string>& body = std::nullopt);

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_HTTP_CLIENT_H_
