#include "platform/core/json/json_forms.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <nlohmann/json.hpp>

#include "platform/core/json/number_form.h"
#include "platform/core/json/wire_json.h"
#include "platform/core/util/duration.h"

namespace yv::json {
namespace {

using google::protobuf::util::JsonParseOptions;
using google::protobuf::util::JsonPrintOptions;

bool IsJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// protobuf's printer, for what the wire writer leaves to it, with the float form of number_form.h.
Result<std::string> PrintSlowly(const google::protobuf::Message& record, bool proto_names) {
  JsonPrintOptions options;
  options.add_whitespace = false;
  options.always_print_primitive_fields = false;
  options.always_print_enums_as_ints = false;
  options.preserve_proto_field_names = proto_names;
  std::string out;
  auto status = google::protobuf::util::MessageToJsonString(record, &out, options);
  if (!status.ok()) return Status::InvalidArgument(std::string(status.message()));
  return ShortestFloats(record.GetDescriptor(), out);
}

// The room a thread's scratch text keeps between records.
constexpr size_t kScratchKept = 64 * 1024;

Result<std::string> PrintEncoded(const google::protobuf::Message& record, std::string_view encoded, bool proto_names) {
  // Written into the thread's scratch text, which keeps its room, and copied out once at its final size.
#ifndef YV_JSON_LIBRARY_PRINTER  // defined only by the benchmark that weighs the wire writer against the library
  thread_local std::string scratch;
  scratch.clear();
  if (WriteWireJson(record.GetDescriptor(), encoded, proto_names ? JsonNames::kSchema : JsonNames::kLowerCamel,
                    &scratch)) {
    std::string out(scratch);
    if (scratch.capacity() > kScratchKept) std::string().swap(scratch);
    return out;
  }
#endif
  return PrintSlowly(record, proto_names);
}

// The JSON of the encoding of a record of `type`, written from the bytes alone; nullopt when the wire writer
// leaves the record to protobuf's printer or the bytes do not decode.
std::optional<std::string> FromWire(const google::protobuf::Descriptor* type, std::string_view encoded,
                                    JsonNames names) {
#ifdef YV_JSON_LIBRARY_PRINTER  // defined only by the benchmark that weighs the wire writer against the library
  return std::nullopt;
#else
  // Written straight into the answer's own text, with room for four bytes of text per wire byte (a whole
  // backtest result takes 2.6; room never written is never touched): an answer of tens of megabytes is then
  // neither grown step by step nor copied out of a scratch text.
  std::string out;
  out.reserve(4 * encoded.size() + 64);
  if (!WriteWireJson(type, encoded, names, &out)) return std::nullopt;
  return out;
#endif
}

Result<std::string> Print(const google::protobuf::Message& record, bool proto_names) {
  thread_local std::string encoded;
  encoded.clear();
  if (!record.SerializeToString(&encoded)) return PrintSlowly(record, proto_names);
  return PrintEncoded(record, encoded, proto_names);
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

// Duration texts on REST input: besides protobuf's own "1.5s", any duration text ("1m30s", "500ms") is taken
// for a google.protobuf.Duration field. Records without such a field are parsed as they come.
using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using OrderedJson = nlohmann::ordered_json;

bool IsDuration(const Descriptor* d) { return d->full_name() == "google.protobuf.Duration"; }

bool HasDurationField(const Descriptor* d, std::unordered_set<const Descriptor*>& seen) {
  if (!seen.insert(d).second) return false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) continue;
    if (IsDuration(f->message_type()) || HasDurationField(f->message_type(), seen)) return true;
  }
  return false;
}

bool HasDurationFieldCached(const Descriptor* d) {
  static std::mutex mu;
  static std::unordered_map<const Descriptor*, bool> cache;
  std::lock_guard lock(mu);
  auto it = cache.find(d);
  if (it != cache.end()) return it->second;
  std::unordered_set<const Descriptor*> seen;
  const bool has = HasDurationField(d, seen);
  cache.emplace(d, has);
  return has;
}

// protobuf's form: an optional "-", digits, an optional fraction of up to nine digits, "s".
bool IsProtoDurationText(const std::string& s) {
  size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
  const size_t digits = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  if (i == digits) return false;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  }
  return i + 1 == s.size() && s[i] == 's';
}

// The field that a JSON member names, by its schema name or its JSON name; null for none.
const FieldDescriptor* FieldNamed(const Descriptor* d, std::string_view key) {
  const FieldDescriptor* f = d->FindFieldByName(std::string(key));
  for (int i = 0; f == nullptr && i < d->field_count(); ++i) {
    if (d->field(i)->json_name() == key) f = d->field(i);
  }
  return f;
}

bool ConvertDurations(OrderedJson& obj, const Descriptor* d);

bool ConvertValue(OrderedJson& v, const FieldDescriptor* f) {
  if (IsDuration(f->message_type())) {
    if (!v.is_string() || IsProtoDurationText(v.get_ref<const std::string&>())) return false;
    Result<Duration> parsed = ParseDuration(v.get_ref<const std::string&>());
    if (!parsed.ok()) return false;  // protobuf reports the bad text
    const int64_t ns = parsed->count();
    const int64_t abs = ns < 0 ? -(ns / 1000000000) : ns / 1000000000;
    const int64_t frac = ns < 0 ? -(ns % 1000000000) : ns % 1000000000;
    char buf[48];
    std::snprintf(buf, sizeof(buf), "%s%lld.%09llds", ns < 0 ? "-" : "", static_cast<long long>(abs),
                  static_cast<long long>(frac));
    v = buf;
    return true;
  }
  return v.is_object() && ConvertDurations(v, f->message_type());
}

bool ConvertDurations(OrderedJson& obj, const Descriptor* d) {
  bool changed = false;
  for (auto& [key, v] : obj.items()) {
    const FieldDescriptor* f = FieldNamed(d, key);
    if (f == nullptr || f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE || f->is_map()) continue;
    if (f->is_repeated()) {
      if (!v.is_array()) continue;
      for (OrderedJson& e : v) changed = ConvertValue(e, f) || changed;
    } else {
      changed = ConvertValue(v, f) || changed;
    }
  }
  return changed;
}

// A field named both ways in one object: the value under its JSON name is the one taken. The library's
// parser would take whichever comes last (and a list under both names twice), so the member under the
// schema name is dropped first.

// The lowerCamelCase JSON name of a schema name, as protoc forms it (our schemas set no JSON name of their
// own).
std::string JsonNameOf(std::string_view name) {
  std::string out;
  bool upper = false;
  for (char c : name) {
    if (c == '_') {
      upper = true;
    } else {
      out += upper && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return out;
}

// True when some object key of `text` holds "_" and its JSON name is a key too (in any object, so true may
// be said in vain), or when a key holds an escape, which this scan does not read. One pass over the text.
bool MayNameAFieldTwice(std::string_view text) {
  std::vector<std::string_view> keys;
  const char* p = text.data();
  const char* const end = p + text.size();
  bool underscore = false;
  while ((p = static_cast<const char*>(std::memchr(p, '"', static_cast<size_t>(end - p)))) != nullptr) {
    const char* const begin = ++p;
    bool escaped = false;
    while (p < end && *p != '"') {
      if (*p == '\\') {
        escaped = true;
        ++p;
      }
      ++p;
    }
    if (p >= end) break;
    const std::string_view token(begin, static_cast<size_t>(p - begin));
    ++p;
    const char* after = p;
    while (after < end && IsJsonSpace(*after)) ++after;
    if (after == end || *after != ':') continue;
    if (escaped) return true;
    if (std::find(keys.begin(), keys.end(), token) == keys.end()) {
      keys.push_back(token);
      underscore = underscore || token.find('_') != std::string_view::npos;
    }
  }
  if (!underscore) return false;
  for (std::string_view key : keys) {
    if (key.find('_') == std::string_view::npos) continue;
    const std::string json_name = JsonNameOf(key);
    if (json_name != key && std::find(keys.begin(), keys.end(), json_name) != keys.end()) return true;
  }
  return false;
}

bool IsWellKnown(const Descriptor* d) { return d->file()->package() == "google.protobuf"; }

bool DropSchemaNamedTwins(OrderedJson& obj, const Descriptor* d, int depth);

// The records inside one member's value.
bool DropTwinsInside(OrderedJson& v, const FieldDescriptor* f, int depth) {
  if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
  bool changed = false;
  if (f->is_map()) {
    const FieldDescriptor* value = f->message_type()->map_value();
    if (!v.is_object() || value->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) return false;
    for (auto& [key, entry] : v.items()) {
      if (entry.is_object()) changed = DropSchemaNamedTwins(entry, value->message_type(), depth + 1) || changed;
    }
    return changed;
  }
  if (f->is_repeated()) {
    if (!v.is_array()) return false;
    for (OrderedJson& e : v) {
      if (e.is_object()) changed = DropSchemaNamedTwins(e, f->message_type(), depth + 1) || changed;
    }
    return changed;
  }
  return v.is_object() && DropSchemaNamedTwins(v, f->message_type(), depth + 1);
}

bool DropSchemaNamedTwins(OrderedJson& obj, const Descriptor* d, int depth) {
  // Deeper than the library parses: it refuses the text anyway. Well-known types hold no twins.
  if (depth > 100 || IsWellKnown(d)) return false;
  bool changed = false;
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->name() != f->json_name() && obj.contains(f->json_name()) && obj.erase(f->name()) > 0) changed = true;
  }
  for (auto& [key, v] : obj.items()) {
    const FieldDescriptor* f = FieldNamed(d, key);
    if (f != nullptr) changed = DropTwinsInside(v, f, depth) || changed;
  }
  return changed;
}

Status ParseRest(std::string_view text, google::protobuf::Message* record) {
  const Descriptor* d = record->GetDescriptor();
  const bool durations = HasDurationFieldCached(d);
  const bool twins = MayNameAFieldTwice(text);
  if (durations || twins) {
    OrderedJson j = OrderedJson::parse(text.begin(), text.end(), nullptr, false);
    if (!j.is_discarded() && j.is_object()) {
      bool changed = twins && DropSchemaNamedTwins(j, d, 0);
      changed = (durations && ConvertDurations(j, d)) || changed;
      if (changed) return Parse(j.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), record);
    }
  }
  return Parse(text, record);
}

}  // namespace

Result<std::string> ToRestJson(const google::protobuf::Message& record) { return Print(record, true); }

Result<std::string> ToRestJson(const google::protobuf::Message& record, std::string_view encoded) {
  return PrintEncoded(record, encoded, true);
}

std::optional<std::string> ToRestJsonFromWire(const google::protobuf::Descriptor* type, std::string_view encoded) {
  return FromWire(type, encoded, JsonNames::kSchema);
}

Result<std::string> ToEventJson(const google::protobuf::Message& record) { return Print(record, false); }

Result<std::string> ToEventJson(const google::protobuf::Message& record, std::string_view encoded) {
  return PrintEncoded(record, encoded, false);
}

Result<std::string> EncodedToEventJson(const google::protobuf::Message& prototype, std::string_view encoded) {
  if (std::optional<std::string> out = FromWire(prototype.GetDescriptor(), encoded, JsonNames::kLowerCamel)) {
    return std::move(*out);
  }
  std::unique_ptr<google::protobuf::Message> record(prototype.New());
  if (!record->ParseFromArray(encoded.data(), static_cast<int>(encoded.size()))) {
    return Status::InvalidArgument("the encoding of " + prototype.GetDescriptor()->full_name() + " does not decode");
  }
  return PrintSlowly(*record, false);
}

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

Status NothingAfter(std::string_view text, const JsonSpan& span) {
  for (size_t i = span.end; i < text.size(); ++i) {
    if (IsJsonSpace(text[i])) continue;
    const auto c = static_cast<unsigned char>(text[i]);
    char shown[8];
    if (c >= 0x20 && c < 0x7f && c != '\'') {
      std::snprintf(shown, sizeof shown, "'%c'", c);
    } else {
      std::snprintf(shown, sizeof shown, "'\\x%02x'", c);
    }
    return Status::InvalidArgument(std::string("invalid character ") + shown + " after top-level value");
  }
  return Status::Ok();
}

Result<bool> FromRestJson(std::string_view text, google::protobuf::Message* record) {
  record->Clear();
  std::optional<JsonSpan> span = FirstJsonValue(text);
  if (!span) return false;
  if (Status after = NothingAfter(text, *span); !after.ok()) return after;
  Status status = ParseRest(text.substr(span->begin, span->end - span->begin), record);
  if (!status.ok()) return status;
  return true;
}

Status FromEventJson(std::string_view text, google::protobuf::Message* record) { return Parse(text, record); }

}  // namespace yv::json
