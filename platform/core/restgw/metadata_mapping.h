// The passage of HTTP headers into gRPC call metadata and of a call's answer metadata back into HTTP
// headers and trailers.
//
// Request headers to call metadata:
//  - "Authorization" as "authorization" (every value);
//  - "Grpc-Metadata-<name>" as <name> in lower case;
//  - the permanent request headers (Accept, Authorization, Cookie, Host, User-Agent, ...) also as
//    "grpcgateway-<name>" in lower case; no other header is passed on;
//  - a key ending in "-bin" has its value decoded from standard Base64 (padded when its length is a multiple
//    of four, unpadded otherwise); failure: InvalidArgument "invalid binary header %s: %s";
//  - "Grpc-Timeout" (a decimal count and one unit letter H, M, S, m, u or n) as the call's deadline;
//    failure: InvalidArgument "invalid grpc-timeout: %s";
//  - "x-forwarded-host": the X-Forwarded-Host header, else the Host header; "x-forwarded-for": the client's
//    address, behind the X-Forwarded-For header's value and ", " when there is one.
// Entries gRPC metadata cannot carry are dropped before the call: keys that are not lower-case tokens of
// [0-9a-z-_.], keys gRPC reserves ("grpc-*", "content-type", "te", "user-agent", "host", ...), and values
// of non-binary keys with bytes outside printable ASCII.
//
// Answer metadata to HTTP: each header entry as "Grpc-Metadata-<key>", each trailer entry as an HTTP trailer
// "Grpc-Trailer-<key>" announced in "Trailer"; binary values go out Base64-encoded, reserved keys stay out.
//
// Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_RESTGW_METADATA_MAPPING_H_
#define YV_PLATFORM_CORE_RESTGW_METADATA_MAPPING_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/restgw/http_types.h"
#include "platform/core/util/status.h"

namespace yv::gateway {

using Metadata = std::vector<std::pair<std::string, std::string>>;

struct OutgoingCall {
  Metadata metadata;
  std::optional<std::chrono::nanoseconds> timeout;
  // Metadata keys dropped because gRPC could not carry them (for the log).
  std::vector<std::string> dropped;
};

// Errors (InvalidArgument): "invalid grpc-timeout: %s", "invalid binary header %s: %s".
Result<OutgoingCall> MapRequestHeaders(const HttpRequest& request);

// The entries of the call metadata that the token checks read ("authorization", and the "Grpc-Metadata-"
// headers without a "-bin" key), mapped as MapRequestHeaders maps them; for a request whose other headers
// cannot be mapped, so that its credentials are still checked first.
Metadata CredentialMetadata(const HttpRequest& request);

// "2S" -> 2 s. Error (InvalidArgument): "invalid grpc-timeout: %s".
Result<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text);

// True when gRPC carries this key and value (see above); `key` already in lower case.
bool MetadataKeyAllowed(std::string_view key);
bool MetadataValueAllowed(std::string_view key, std::string_view value);

// Adds the answer metadata to `response` as "Grpc-Metadata-" headers and "Grpc-Trailer-" trailers.
void AddAnswerMetadata(const Metadata& header_metadata, const Metadata& trailer_metadata, HttpResponse& response);

std::string EncodeBase64(std::string_view bytes);

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_METADATA_MAPPING_H_
