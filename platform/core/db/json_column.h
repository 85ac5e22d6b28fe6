// The plain JSON form of records kept in JSON columns of the database: the schema's snake_case field
// names, empty values left out, enumerations as numbers, 64-bit integers as JSON numbers (also inside
// lists, maps and the Int64Value/UInt64Value wrappers) and times as RFC 3339 text. Reading accepts that
// form and also the proto3 JSON forms (64-bit integers as strings, enumerations by name), and ignores unknown
// fields so that rows written by other versions still load. Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_DB_JSON_COLUMN_H_
#define YV_PLATFORM_CORE_DB_JSON_COLUMN_H_

#include <string>
#include <string_view>

#include <google/protobuf/message.h>
#include <nlohmann/json.hpp>

#include "platform/core/util/status.h"

namespace yv::db {

// The record as a JSON value of the plain form, members in field order. Errors: the library's (for example
// invalid UTF-8 in a string field).
Result<nlohmann::ordered_json> ToColumnValue(const google::protobuf::Message& record);

// The record as compact JSON text of the plain form.
Result<std::string> ToColumnJson(const google::protobuf::Message& record);

// Fills `record` (cleared first) from JSON text; an empty or blank text leaves it empty. Errors: text that is
// not JSON of the record, with the parser's description.
Status FromColumnJson(std::string_view text, google::protobuf::Message* record);

// Fills `record` (cleared first) from a JSON value; null leaves it empty.
Status FromColumnValue(const nlohmann::ordered_json& value, google::protobuf::Message* record);

}  // namespace yv::db

#endif  // YV_PLATFORM_CORE_DB_JSON_COLUMN_H_
