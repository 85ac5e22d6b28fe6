#include "platform/core/json/json_forms.h"

#include <google/protobuf/util/json_util.h>

namespace yv::json {
namespace {

using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

Result<std::string> Print(const google::protobuf::Message& record, bool proto_names) {
  JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = proto_names;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(record, &out, options);
  if (!status.ok()) return Status::InvalidArgument(std::string(status.message()));
  return out;
}

Status Parse(std::string_view text, google::protobuf::Message* record) {
  JsonParseOptions options;
  options.ignore_unknown_fields = false;
  options.case_insensitive_enum_parsing = false;
  record->Clear();
  auto status = google::protobuf::util::JsonStringToMessage(google::protobuf::StringPiece(text.data(), text.size()),
                                                            record, options);
  if (!status.ok()) {
    record->Clear();
    return Status::InvalidArgument(std::string(status.message()));
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> ToRestJson(const google::protobuf::Message& record) { return Print(record, true); }

Result<std::string> ToEventJson(const google::protobuf::Message& record) { return Print(record, false); }

std::optional<JsonSpan> FirstJsonValue(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && IsJsonSpace(text[i])) ++i;
  if (i == text.size()) return std::nullopt;
  JsonSpan span{i, text.size()};
  const char first = text[i];
  if (first == '{' || first == '[') {
    // Balanced brackets outside strings; the parser checks the rest.
    size_t depth = 0;
    bool in_string = false;
    for (size_t j = i; j < text.size(); ++j) {
      const char c = text[j];
      if (in_string) {
        if (c == '\\') {
          ++j;
        } else if (c == '"') {
          in_string = false;
        }
        continue;
      }
      if (c == '"') {
        in_string = true;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (--depth == 0) {
          span.end = j + 1;
          return span;
        }
      }
    }
    return span;
  }
  if (first == '"') {
    for (size_t j = i + 1; j < text.size(); ++j) {
      if (text[j] == '\\') {
        ++j;
      } else if (text[j] == '"') {
        span.end = j + 1;
        return span;
      }
    }
    return span;
  }
  // A number or a literal: up to the next delimiter.
  size_t j = i;
  while (j < text.size() && !IsJsonSpace(text[j]) && text[j] != ',' && text[j] != '}' && text[j] != ']' &&
         text[j] != '{' && text[j] != '[' && text[j] != '"') {
    ++j;
  }
  span.end = j;
  return span;
}

Result<bool> FromRestJson(std::string_view text, google::protobuf::Message* record) {
  record->Clear();
  std::optional<JsonSpan> span = FirstJsonValue(text);
  if (!span) return false;
  Status status = Parse(text.substr(span->begin, span->end - span->begin), record);
  if (!status.ok()) return status;
  return true;
}

Status FromEventJson(std::string_view text, google::protobuf::Message* record) { return Parse(text, record); }

}  // namespace yv::json
