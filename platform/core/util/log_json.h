// Log fields that carry a JSON document (request and answer records, settings), with secrets masked.
#ifndef YV_PLATFORM_CORE_UTIL_LOG_JSON_H_
#define YV_PLATFORM_CORE_UTIL_LOG_JSON_H_

#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/core/util/logger.h"

namespace yv {

// A field holding `document` with every secret member masked (see MaskJson).
LogField JsonLogField(std::string_view key, nlohmann::json document);

// A field holding the JSON text `json_text` with its secret members masked; a text that is not JSON is
// written as a JSON string.
LogField JsonTextLogField(std::string_view key, std::string_view json_text);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_LOG_JSON_H_
