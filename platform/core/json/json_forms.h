// The JSON forms of protobuf records, in protobuf's own JSON mapping (the library's texts, member order and
// number forms stand, but for float fields, which read as their shortest decimal: number_form.h;
// wire_json.h writes them without the library's per-call type resolution, and the library's printer takes
// what it leaves):
//  - REST: the REST gateway's bodies and answers: proto3 JSON with the schema's snake_case field names, zero
//    values left out, enumerations by name, 64-bit integers as quoted decimals, content type
//    kRestContentType; input accepts snake_case and lowerCamelCase names and refuses unknown fields, and takes
//    a google.protobuf.Duration as any duration text ("1m30s", "500ms") besides protobuf's own "1.5s".
//  - Event: the JSON payloads of the MQTT events: proto3 JSON with lowerCamelCase names, zero values left out.
//  - The third form, the plain JSON of database columns, is yv::db::ToColumnJson (app/serv/json_column.h).
//
// A list or map that is empty is left out of both output forms: protobuf records do not remember whether an
// empty list was set, and an answer that crossed the wire could not carry that anyway.
//
// Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_JSON_JSON_FORMS_H_
#define YV_PLATFORM_CORE_JSON_JSON_FORMS_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "platform/core/util/status.h"

namespace yv::json {

// The content type of every JSON answer of the REST gateway, error answers included.
inline constexpr std::string_view kRestContentType = "application/json;charset=utf-8";

// The record in the REST form, compact. Errors (InvalidArgument): the library's text, e.g. a string field
// that holds invalid UTF-8.
Result<std::string> ToRestJson(const google::protobuf::Message& record);
// The same for a record whose wire encoding the caller holds (`record` parsed from it): written from those
// bytes, so that a map entry that came without a value record is written as null, not as an empty record.
Result<std::string> ToRestJson(const google::protobuf::Message& record, std::string_view encoded);

// The REST form of the record of `type` whose wire encoding is `encoded`, written from those bytes alone,
// without parsing them into a record; nullopt when the wire writer leaves the record to protobuf's printer
// or the bytes do not decode (wire_json.h): the caller then parses the record and takes ToRestJson(record,
// encoded), which gives the same text where both give one.
std::optional<std::string> ToRestJsonFromWire(const google::protobuf::Descriptor* type, std::string_view encoded);

// The record in the event form, compact.
Result<std::string> ToEventJson(const google::protobuf::Message& record);
// The same for a record whose wire encoding (SerializeToString's) the caller already holds: not encoded again.
Result<std::string> ToEventJson(const google::protobuf::Message& record, std::string_view encoded);
// The same from the encoding alone, of a record of `prototype`'s type (decoded only when the record has parts
// that are left to protobuf's printer). Error also: bytes that do not decode as such a record.
Result<std::string> EncodedToEventJson(const google::protobuf::Message& prototype, std::string_view encoded);

// The extent of the first JSON value of `text`: [begin, end) without surrounding white space. nullopt when
// the text holds only white space. When the value is incomplete (truncated, unbalanced), `end` is the end of
// the text, so that the parser reports the defect.
struct JsonSpan {
  size_t begin = 0;
  size_t end = 0;
};
std::optional<JsonSpan> FirstJsonValue(std::string_view text);

// Ok when only white space follows `span` in `text`; else InvalidArgument "invalid character 'x' after
// top-level value" naming the first character that follows.
Status NothingAfter(std::string_view text, const JsonSpan& span);

// Decodes the JSON value of `text` into `record` (cleared first) in the REST form. Returns false, leaving
// `record` empty, when the text holds no JSON value at all (empty or white space only), which callers treat
// as the end of the input. Errors (InvalidArgument): malformed or truncated JSON, an unknown field, a value
// of the wrong type, with the library's text; anything but white space after the value (NothingAfter).
Result<bool> FromRestJson(std::string_view text, google::protobuf::Message* record);

// Decodes `text` (one JSON value, whole) into `record` in the event form; unknown fields are refused.
Status FromEventJson(std::string_view text, google::protobuf::Message* record);

}  // namespace yv::json

#endif  // YV_PLATFORM_CORE_JSON_JSON_FORMS_H_
