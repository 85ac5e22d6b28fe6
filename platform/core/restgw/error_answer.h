// The REST gateway's error answers: the HTTP status of each gRPC code and the JSON error body
// {"error": message, "code": n, "message": message, "details": [...]}, written in the REST JSON form (zero
// values left out, so "details" only when the status carries some).
//
// Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_RESTGW_ERROR_ANSWER_H_
#define YV_PLATFORM_CORE_RESTGW_ERROR_ANSWER_H_

#include <string>
#include <string_view>

#include "platform/core/restgw/http_types.h"
#include "platform/core/restgw/metadata_mapping.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::gateway {

// The body written when the error body cannot be encoded.
inline constexpr std::string_view kMarshalFailureBody = R"({"error": "failed to marshal error message"})";

// 0 200, 1 408, 2 500, 3 400, 4 504, 5 404, 6 409, 7 403, 8 429, 9 400, 10 409, 11 400, 12 501, 13 500,
// 14 503, 15 500, 16 401, any other code 500.
int HttpStatusFromCode(int code);

// The error body; `details` is the binary google.rpc.Status of the call ("" when none), whose details are
// written as JSON Any records. Error: a detail whose type is not in the descriptor pool, or text that is not
// valid UTF-8.
Result<std::string> ErrorBodyJson(int code, std::string_view message, std::string_view details);

// The whole error answer: the status of the code, the JSON body (or the marshal-failure body with 500) with
// the REST content type, and the call's metadata as on success. A code outside the table is logged
// ("Unknown gRPC error code: %v").
HttpResponse ErrorResponse(int code, std::string_view message, std::string_view details,
                           const Metadata& header_metadata, const Metadata& trailer_metadata, const Logger& log);

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_ERROR_ANSWER_H_
