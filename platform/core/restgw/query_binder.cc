/*
 * Turns the text of a request's query string and path variables into typed fields of a protobuf
 * record, working through descriptors and reflection. ParseQuery splits and decodes the raw query
 * into named value lists, AppendQueryParams merges two such lists, and PopulateQuery walks each
 * name through the record types and stores the values. Path values take a shorter way:
 * BindPathValue follows field paths of the kind ResolveFieldPath returns. Both ways end in the
 * same scalar and well-known-type converters, so a text means the same in a path as in a query.
 */
#include "platform/core/restgw/query_binder.h"

#include <charconv>
#include <cmath>
#include <limits>
#include <optional>

#include <google/protobuf/duration.pb.h>
#include <google/protobuf/field_mask.pb.h>
#include <google/protobuf/timestamp.pb.h>
#include <google/protobuf/util/time_util.h>
#include <google/protobuf/wrappers.pb.h>

#include "platform/core/restgw/path_template.h"
#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

using google::protobuf::Descriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The parsers pass the text as it was received, sign and prefix included, not the shortened view
// they work on, so that the message shows what the client sent.
Status SyntaxError(std::string_view text) {
  return Status::InvalidArgument("parsing " + Quote(text) + ": invalid syntax");
}
Status RangeError(std::string_view text) {
  return Status::InvalidArgument("parsing " + Quote(text) + ": value out of range");
}

// Digits of the integer rule after the sign: the magnitude, or nullopt for bad syntax; `overflow` is set
// when the magnitude exceeds uint64.
std::optional<uint64_t> ParseMagnitude(std::string_view digits, bool& overflow) {
  // The prefix picks the base: "0x1F" is 31, "010" is 8 and "08" is bad syntax, because 8 is no
  // octal digit. A lone "0" also takes the octal branch and gives 0. A sign is bad syntax here, so
  // signed callers strip it first.
  overflow = false;
  if (digits.empty()) return std::nullopt;
  int base = 10;
  if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
    base = 16;
    digits.remove_prefix(2);
    if (digits.empty()) return std::nullopt;
  } else if (digits[0] == '0') {
    base = 8;
  }
  uint64_t value = 0;
  for (char c : digits) {
    int d;
    if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      d = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      d = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    if (d >= base) return std::nullopt;
    // Tests before multiplying, since unsigned arithmetic would wrap silently. In base 10 with
    // value 1844674407370955161, the digit 5 still fits and gives the uint64 maximum, while 6
    // lowers the bound to 1844674407370955160 and counts as overflow. Once value is pinned to the
    // maximum, each later digit lands here again, so overflow stays set.
    if (value > (std::numeric_limits<uint64_t>::max() - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      overflow = true;
      value = std::numeric_limits<uint64_t>::max();
      continue;  // keep checking the syntax
    }
    if (!overflow) value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
  }
  return value;
}

// Decodes each sequence to its code point instead of only checking bit patterns, because overlong
// forms, surrogates and values above 0x10FFFF have well-formed patterns too. Protobuf string
// fields must hold UTF-8, so SetScalar asks here before storing one.
bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + n, so a sequence cut off by the end of the text is
    // refused before the loop below could read past it.
    if (i + n >= s.size()) return false;
    for (size_t k = 1; k <= n; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Each length has a smallest code point; anything below it is an overlong form. The bytes C0
    // 80 give n = 1 and cp = 0, which is under 0x80 and refused. ED A0 80 gives 0xD800, a
    // surrogate.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

// Takes the standard and the URL-safe alphabet, even mixed in one text, with or without padding.
// Blanks and line breaks are errors. An empty text decodes to no bytes.
Result<std::string> DecodeBase64(std::string_view text) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+' || c == '-') return 62;
    if (c == '/' || c == '_') return 63;
    return -1;
  };
  std::string_view body = text;
  while (!body.empty() && body.back() == '=') body.remove_suffix(1);
  // Padding may be left out, but where present it is at most two "=" and must fill the text to a
  // multiple of four: "QQ" and "QQ==" pass, "QQ=" does not. A body with one character beyond a
  // multiple of four carries only 6 bits there, too few for a byte.
  if (text.size() - body.size() > 2 || (text.size() != body.size() && text.size() % 4 != 0) || body.size() % 4 == 1) {
    return Status::InvalidArgument("illegal base64 data");
  }
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : body) {
    int v = value_of(c);
    if (v < 0) return Status::InvalidArgument("illegal base64 data");
    // Older bits shift out at the top of acc, which does no harm because only the lowest bits + 6
    // of them are still needed. For "QQ" the two sixes of bits make 1040; shifted right by the 4
    // left over, that is 65, the byte "A". Those 4 leftover bits are dropped.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

// Checks the grammar by hand before converting, because std::from_chars would also take "inf" and
// "nan" and does not accept a leading "+". ".5" and "5." pass, "." and "1e" do not.
Result<double> ParseFloatText(std::string_view text) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  // digits [ "." digits ] [ ("e"|"E") [sign] digits ], at least one mantissa digit.
  size_t i = 0;
  size_t mantissa_digits = 0;
  while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++mantissa_digits;
  if (i < t.size() && t[i] == '.') {
    ++i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return SyntaxError(text);
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t exp_digits = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return SyntaxError(text);
  }
  if (i != t.size()) return SyntaxError(text);
  double value = 0;
  // The sign is already off t and is put back at the end, so "-1.5e3" converts 1500 and returns
  // -1500.
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), value, std::chars_format::general);
  // The range is tested before the general error check so that a well-formed but huge number such
  // as "1e400" is reported as out of range and not as bad syntax.
  if (ec == std::errc::result_out_of_range || !std::isfinite(value)) return RangeError(text);
  if (ec != std::errc() || ptr != t.data() + t.size()) return SyntaxError(text);
  return negative ? -value : value;
}

// Only these exact spellings count; "yes", "tRUE" and the empty text are syntax errors.
Result<bool> ParseBoolText(std::string_view text) {
  static constexpr std::string_view kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
  static constexpr std::string_view kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto t : kTrue) {
    if (text == t) return true;
  }
  for (auto f : kFalse) {
    if (text == f) return false;
  }
  return SyntaxError(text);
}

// A new, empty record of `type` from the factory of `like` (generated or dynamic).
Message* NewOfType(const Message& like, const Descriptor* type) {
  // The record's own factory comes first so that the new record has the same implementation as the
  // one it will be merged into: SwapFields in PopulateQuery requires both sides to share one
  // reflection object. The caller owns the result; the callers here put it straight into a
  // unique_ptr.
  google::protobuf::MessageFactory* factory = like.GetReflection()->GetMessageFactory();
  const Message* prototype = factory != nullptr ? factory->GetPrototype(type) : nullptr;
  if (prototype == nullptr) prototype = google::protobuf::MessageFactory::generated_factory()->GetPrototype(type);
  return prototype->New();
}

// Lists the record types that can be written as a single text. SetWellKnown must be able to handle
// each name added here: the first three have branches of their own, the wrappers go through their
// "value" field.
bool IsWellKnownScalarRecord(const Descriptor* d) {
  const std::string& n = d->full_name();
  return n == "google.protobuf.Timestamp" || n == "google.protobuf.Duration" || n == "google.protobuf.FieldMask" ||
         n == "google.protobuf.DoubleValue" || n == "google.protobuf.FloatValue" || n == "google.protobuf.Int64Value" ||
         n == "google.protobuf.UInt64Value" || n == "google.protobuf.Int32Value" ||
         n == "google.protobuf.UInt32Value" || n == "google.protobuf.BoolValue" || n == "google.protobuf.StringValue" ||
         n == "google.protobuf.BytesValue";
}

// Converts `text` for a field of scalar or enumeration type and stores it (added to a list when `add`).
// Error: the reason.
Status SetScalar(Message* record, const FieldDescriptor* field, std::string_view text, bool add) {
  // Each case converts completely before it touches the record, so an error leaves the field
  // unchanged. The add flag must agree with the field, since protobuf reflection aborts when a Set
  // call meets a repeated field or an Add call a singular one.
  const Reflection* r = record->GetReflection();
  switch (field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32: {
      auto v = ParseIntegerText(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      if (!v.ok()) return v.status();
      add ? r->AddInt32(record, field, static_cast<int32_t>(*v)) : r->SetInt32(record, field, static_cast<int32_t>(*v));
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_INT64: {
      auto v = ParseIntegerText(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max());
      if (!v.ok()) return v.status();
      add ? r->AddInt64(record, field, *v) : r->SetInt64(record, field, *v);
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT32: {
      auto v = ParseUnsignedText(text, std::numeric_limits<uint32_t>::max());
      if (!v.ok()) return v.status();
      add ? r->AddUInt32(record, field, static_cast<uint32_t>(*v))
          : r->SetUInt32(record, field, static_cast<uint32_t>(*v));
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_UINT64: {
      auto v = ParseUnsignedText(text, std::numeric_limits<uint64_t>::max());
      if (!v.ok()) return v.status();
      add ? r->AddUInt64(record, field, *v) : r->SetUInt64(record, field, *v);
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_DOUBLE: {
      auto v = ParseFloatText(text);
      if (!v.ok()) return v.status();
      add ? r->AddDouble(record, field, *v) : r->SetDouble(record, field, *v);
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_FLOAT: {
      auto v = ParseFloatText(text);
      if (!v.ok()) return v.status();
      // The text was parsed as a double, so the narrower range needs its own test: "1e39" is a
      // fine double but exceeds the float maximum of about 3.4e38.
      if (std::fabs(*v) > std::numeric_limits<float>::max()) return RangeError(text);
      add ? r->AddFloat(record, field, static_cast<float>(*v)) : r->SetFloat(record, field, static_cast<float>(*v));
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_BOOL: {
      auto v = ParseBoolText(text);
      if (!v.ok()) return v.status();
      add ? r->AddBool(record, field, *v) : r->SetBool(record, field, *v);
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_ENUM: {
      // The name is tried first, then the number by the integer rule, so "0x2" finds the value
      // numbered 2. A number the enumeration does not declare is refused, even where the field
      // could hold it.
      const auto* e = field->enum_type()->FindValueByName(std::string(text));
      if (e == nullptr) {
        auto n = ParseIntegerText(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
        if (n.ok()) e = field->enum_type()->FindValueByNumber(static_cast<int>(*n));
      }
      if (e == nullptr) return Status::InvalidArgument(Quote(text) + " is not a valid value");
      add ? r->AddEnumValue(record, field, e->number()) : r->SetEnumValue(record, field, e->number());
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_STRING: {
      std::string value;
      // String and bytes fields share one C++ type, so only the declared type tells them apart:
      // bytes arrive as base64, strings must be valid UTF-8.
      if (field->type() == FieldDescriptor::TYPE_BYTES) {
        auto decoded = DecodeBase64(text);
        if (!decoded.ok()) return decoded.status();
        value = std::move(decoded).value();
      } else {
        if (!ValidUtf8(text)) return Status::InvalidArgument("invalid UTF-8");
        value = std::string(text);
      }
      add ? r->AddString(record, field, std::move(value)) : r->SetString(record, field, std::move(value));
      return Status::Ok();
    }
    case FieldDescriptor::CPPTYPE_MESSAGE:
      break;
  }
  return Status::InvalidArgument("unsupported field type");
}

// Converts `text` into a well-known record (Timestamp, Duration, wrappers, FieldMask).
Status SetWellKnown(Message* value, std::string_view text) {
  // Dispatches on the full type name. The "bad Timestamp: " and "bad Duration: " prefixes are more
  // than wording: FieldError recognises them, so the two places have to change together.
  const std::string& n = value->GetDescriptor()->full_name();
  if (n == "google.protobuf.Timestamp") {
    google::protobuf::Timestamp ts;
    if (!google::protobuf::util::TimeUtil::FromString(std::string(text), &ts)) {
      return Status::InvalidArgument("bad Timestamp: " + Quote(text) + " is not an RFC 3339 time");
    }
    value->CopyFrom(ts);
    return Status::Ok();
  }
  if (n == "google.protobuf.Duration") {
    google::protobuf::Duration d;
    if (!google::protobuf::util::TimeUtil::FromString(std::string(text), &d)) {
      return Status::InvalidArgument("bad Duration: " + Quote(text) + " is not a duration such as \"1.5s\"");
    }
    value->CopyFrom(d);
    return Status::Ok();
  }
  if (n == "google.protobuf.FieldMask") {
    google::protobuf::FieldMask mask;
    // An empty text gives a mask without paths; otherwise "a, b" gives the paths "a" and "b", with
    // the blanks around each name trimmed.
    if (!text.empty()) {
      for (auto& p : Split(text, ',')) mask.add_paths(std::string(TrimSpace(p)));
    }
    value->CopyFrom(mask);
    return Status::Ok();
  }
  // What remains are the wrappers, whose single field is called "value". It follows the same
  // conversion rules and errors as a plain field of that type.
  const FieldDescriptor* inner = value->GetDescriptor()->FindFieldByName("value");
  if (inner == nullptr) return Status::InvalidArgument("unsupported message type: " + Quote(n));
  return SetScalar(value, inner, text, false);
}

// Stores one value into a singular field (scalar, enumeration or well-known record).
Status SetSingular(Message* record, const FieldDescriptor* field, std::string_view text) {
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (!IsWellKnownScalarRecord(field->message_type())) {
      return Status::InvalidArgument("unsupported message type: " + Quote(field->message_type()->full_name()));
    }
    // The value is built apart from the record, because MutableMessage would mark the field as
    // present even if the conversion then failed.
    std::unique_ptr<Message> value(record->GetReflection()->GetMessage(*record, field).New());
    Status s = SetWellKnown(value.get(), text);
    if (!s.ok()) return s;
    record->GetReflection()->MutableMessage(record, field)->CopyFrom(*value);
    return Status::Ok();
  }
  return SetScalar(record, field, text, false);
}

// Appends one value per call. The element is converted on its own first, so a bad text adds
// nothing to the list.
Status AddRepeated(Message* record, const FieldDescriptor* field, std::string_view text) {
  if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
    if (!IsWellKnownScalarRecord(field->message_type())) {
      return Status::InvalidArgument("unsupported message type: " + Quote(field->message_type()->full_name()));
    }
    std::unique_ptr<Message> value(NewOfType(*record, field->message_type()));
    Status s = SetWellKnown(value.get(), text);
    if (!s.ok()) return s;
    record->GetReflection()->AddMessage(record, field)->CopyFrom(*value);
    return Status::Ok();
  }
  return SetScalar(record, field, text, true);
}

// A field of `type` by schema name or lowerCamelCase JSON name, compared exactly.
const FieldDescriptor* FindQueryField(const Descriptor* type, std::string_view name) {
  // The schema name wins: if one field's name equals another field's JSON name, the first lookup
  // decides.
  const std::string n(name);
  if (const FieldDescriptor* f = type->FindFieldByName(n)) return f;
  for (int i = 0; i < type->field_count(); ++i) {
    if (type->field(i)->json_name() == name) return type->field(i);
  }
  return nullptr;
}

// A filter path blocks the field it names and everything below it: "account" blocks
// "account.account_id", but "account.account_id" leaves "account.name" open. Descriptors are
// compared by pointer, so filter and walked path must come from the same descriptor pool. An empty
// filter path would block every parameter.
bool FilterBlocks(const std::vector<FieldPath>& filter, const FieldPath& walked) {
  for (const FieldPath& f : filter) {
    if (f.size() <= walked.size() && std::equal(f.begin(), f.end(), walked.begin())) return true;
  }
  return false;
}

// The key of a map entry as text, for comparing keys of any key type.
std::string MapKeyText(const Message& entry, const FieldDescriptor* key_field) {
  // Works on converted keys, so different spellings of one key compare equal: for an integer key,
  // "16" and "0x10" both give "16". The default case covers string keys, the one map key type
  // left.
  const Reflection* r = entry.GetReflection();
  switch (key_field->cpp_type()) {
    case FieldDescriptor::CPPTYPE_INT32:
      return std::to_string(r->GetInt32(entry, key_field));
    case FieldDescriptor::CPPTYPE_INT64:
      return std::to_string(r->GetInt64(entry, key_field));
    case FieldDescriptor::CPPTYPE_UINT32:
      return std::to_string(r->GetUInt32(entry, key_field));
    case FieldDescriptor::CPPTYPE_UINT64:
      return std::to_string(r->GetUInt64(entry, key_field));
    case FieldDescriptor::CPPTYPE_BOOL:
      return r->GetBool(entry, key_field) ? "true" : "false";
    default:
      return r->GetString(entry, key_field);
  }
}

// Timestamp and Duration reasons keep their own beginning and get the field appended; all others
// get it in front, as in `field side: "x" is not a valid value`.
std::string FieldError(const FieldPath& path, const Status& reason) {
  const std::string& text = reason.message();
  if (text.rfind("bad Timestamp: ", 0) == 0 || text.rfind("bad Duration: ", 0) == 0) {
    return text + " (field " + FieldPathText(path) + ")";
  }
  return "field " + FieldPathText(path) + ": " + text;
}

}  // namespace

// Repeated names are gathered under their first appearance: "a=1&b=2&a=3" gives a with 1 and 3,
// then b with 2. In strict mode the first bad pair fails the whole query; in lenient mode ";"
// separates like "&" and a pair with a bad escape is dropped while the rest is kept.
Result<QueryParams> ParseQuery(std::string_view raw, QueryParsing mode) {
  QueryParams params;
  auto add = [&](std::string name, std::string value) {
    for (QueryParam& p : params) {
      if (p.name == name) {
        p.values.push_back(std::move(value));
        return;
      }
    }
    params.push_back(QueryParam{std::move(name), {std::move(value)}});
  };
  size_t start = 0;
  while (start <= raw.size()) {
    size_t end = start;
    while (end < raw.size() && raw[end] != '&' && !(mode == QueryParsing::kLenient && raw[end] == ';')) ++end;
    std::string_view pair = raw.substr(start, end - start);
    // Moves on before any of the continue statements below, without which an empty pair
    // ("a=1&&b=2") would loop forever.
    start = end + 1;
    if (pair.empty()) {
      if (end >= raw.size()) break;
      continue;
    }
    // Looks at the raw text, so an encoded "%3B" is still allowed in a name or value.
    if (pair.find(';') != std::string_view::npos) {
      // Only strict parsing gets here with a ";".
      return Status::InvalidArgument("invalid semicolon separator in query");
    }
    // Splits at the first "=" only: "a=b=c" has the value "b=c", and "a" alone has an empty value.
    const size_t eq = pair.find('=');
    std::string_view raw_name = pair.substr(0, eq);
    std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    // Decoding comes after the split so that an encoded "&" or "=" stays part of its name or
    // value. If the name is bad, its status is carried over and the value is not decoded.
    Result<std::string> name = PercentDecode(raw_name, true);
    Result<std::string> value = name.ok() ? PercentDecode(raw_value, true) : Result<std::string>(name.status());
    if (!name.ok() || !value.ok()) {
      if (mode == QueryParsing::kStrict) return name.ok() ? value.status() : name.status();
      if (end >= raw.size()) break;
      continue;
    }
    add(std::move(name).value(), std::move(value).value());
    if (end >= raw.size()) break;
  }
  return params;
}

// Values from `more` go behind those already there. The order matters for singular fields, because
// PopulateQuery stores the first value: what `into` holds takes precedence.
void AppendQueryParams(QueryParams& into, const QueryParams& more) {
  for (const QueryParam& m : more) {
    bool found = false;
    for (QueryParam& p : into) {
      if (p.name == m.name) {
        p.values.insert(p.values.end(), m.values.begin(), m.values.end());
        found = true;
        break;
      }
    }
    if (!found) into.push_back(m);
  }
}

// Splits off the sign and bounds the magnitude separately for each side. Text without a minus is
// checked against max only, so min has to be zero or negative for the range to hold.
Result<int64_t> ParseIntegerText(std::string_view text, int64_t min, int64_t max) {
  std::string_view t = text;
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  bool overflow = false;
  std::optional<uint64_t> magnitude = ParseMagnitude(t, overflow);
  if (!magnitude) return SyntaxError(text);
  if (overflow) return RangeError(text);
  if (negative) {
    // Computes the magnitude of min without negating min itself, which would overflow for the
    // smallest int64. For int32, min + 1 is -2147483647, so the limit becomes 2147483648.
    const uint64_t limit = static_cast<uint64_t>(-(min + 1)) + 1;
    if (*magnitude > limit) return RangeError(text);
    // For the smallest int64 the magnitude is 2^63, which no int64 can hold, so the cast and
    // negation below must not see it.
    if (*magnitude == limit) return min;
    return -static_cast<int64_t>(*magnitude);
  }
  if (*magnitude > static_cast<uint64_t>(max)) return RangeError(text);
  return static_cast<int64_t>(*magnitude);
}

// Takes no sign at all: both "+5" and "-5" are syntax errors, since ParseMagnitude gets the text
// as it is.
Result<uint64_t> ParseUnsignedText(std::string_view text, uint64_t max) {
  bool overflow = false;
  std::optional<uint64_t> magnitude = ParseMagnitude(text, overflow);
  if (!magnitude) return SyntaxError(text);
  if (overflow || *magnitude > max) return RangeError(text);
  return *magnitude;
}

// Accepts schema names only, not the JSON names a query may use. In the result each field but the
// last is a singular record, which is what BindPathValue needs to descend through them.
Result<FieldPath> ResolveFieldPath(const Descriptor* type, std::string_view dotted) {
  FieldPath path;
  const Descriptor* current = type;
  for (const std::string& name : Split(dotted, '.')) {
    if (current == nullptr) {
      return Status::InvalidArgument("field path " + Quote(dotted) + " goes on below a field that is not a record");
    }
    const FieldDescriptor* f = current->FindFieldByName(name);
    if (f == nullptr) {
      return Status::InvalidArgument("no field " + Quote(name) + " in " + current->full_name());
    }
    path.push_back(f);
    // Only a singular record can be gone through. After a scalar, list or map, current is null, so
    // one more name is an error while ending there is fine.
    current = (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated()) ? f->message_type() : nullptr;
  }
  return path;
}

std::string FieldPathText(const FieldPath& path) {
  std::string text;
  for (const FieldDescriptor* f : path) {
    if (!text.empty()) text.push_back('.');
    text += f->name();
  }
  return text;
}

// The path must not be empty and must end in a singular field; ResolveFieldPath checks the parents
// but lets a list stand last.
Status BindPathValue(Message* record, const FieldPath& path, std::string_view name, std::string_view text) {
  Message* current = record;
  // Parents are made present on the way down, before the text is converted, so they remain set
  // even if the conversion then fails.
  for (size_t i = 0; i + 1 < path.size(); ++i) {
    current = current->GetReflection()->MutableMessage(current, path[i]);
  }
  Status s = SetSingular(current, path.back(), text);
  if (!s.ok()) {
    return Status::InvalidArgument("type mismatch, parameter: " + std::string(name) + ", error: " + s.message());
  }
  return Status::Ok();
}

// Handles the parameters in order and stops at the first error; what earlier parameters stored
// stays in the record. Unknown names are only noted and filtered ones skipped silently, so neither
// fails a request. Each parameter must carry at least one value, as those from ParseQuery do.
Status PopulateQuery(Message* record, const QueryParams& params, const std::vector<FieldPath>& filter,
                     const NoteSink& note) {
  for (const QueryParam& param : params) {
    std::string_view name = param.name;
    std::vector<std::string_view> values;
    // Splits a map key off the name. For "labels[a]" the bracket opens at 6 and the name has 9
    // characters, so the key is the 9 - 6 - 2 = 1 character from position 7, and the name becomes
    // "labels". The key goes in front of the values, where the map branch expects it.
    const size_t open = name.rfind('[');
    const bool bracket = !name.empty() && name.back() == ']' && open != std::string_view::npos;
    if (bracket) {
      values.push_back(name.substr(open + 1, name.size() - open - 2));
      name = name.substr(0, open);
    }
    for (const std::string& v : param.values) values.emplace_back(v);

    // Walk the names through the record types first; records are created only once the parameter binds.
    const std::vector<std::string> steps = Split(name, '.');
    FieldPath walked;
    const Descriptor* type = record->GetDescriptor();
    bool skip = false;
    for (size_t i = 0; i < steps.size(); ++i) {
      const FieldDescriptor* f = FindQueryField(type, steps[i]);
      if (f == nullptr) {
        if (note) note("field not found in " + type->full_name() + ": " + std::string(name));
        skip = true;
        break;
      }
      walked.push_back(f);
      // Tested after every step and before the shape checks below, so that a parameter under a
      // blocked field is ignored, not reported as an error.
      if (FilterBlocks(filter, walked)) {
        skip = true;
        break;
      }
      if (i + 1 == steps.size()) break;
      if (f->is_repeated()) return Status::InvalidArgument("unexpected repeated field in " + std::string(name));
      if (f->cpp_type() != FieldDescriptor::CPPTYPE_MESSAGE) {
        std::string prefix;
        // Rebuilds the path up to the field that cannot be entered: for "a.b.c" with a scalar b,
        // the message says that c is unexpected in "a.b".
        for (size_t k = 0; k <= i; ++k) prefix += (k ? "." : "") + steps[k];
        return Status::InvalidArgument("unexpected nested field " + steps[i + 1] + " in " + prefix);
      }
      type = f->message_type();
    }
    if (skip) continue;

    const FieldDescriptor* field = walked.back();
    Message* target = record;
    // Creates the parent records on the way to the field. It must run only after the values have
    // converted, or a refused parameter would leave empty parents behind.
    auto descend = [&]() {
      for (size_t i = 0; i + 1 < walked.size(); ++i)
        target = target->GetReflection()->MutableMessage(target, walked[i]);
    };
    if (field->is_map()) {
      // One key and one value make exactly two entries. "m[k]=1&m[k]=2" is gathered by ParseQuery
      // into one parameter with three entries and refused, while "m[a]=1&m[b]=2" arrives as two
      // parameters and fills two keys.
      if (!bracket || values.size() != 2) {
        return Status::InvalidArgument("field " + FieldPathText(walked) + " is a map: give one value per key, as " +
                                       std::string(name) + "[key]=value");
      }
      const FieldDescriptor* key_field = field->message_type()->map_key();
      const FieldDescriptor* value_field = field->message_type()->map_value();
      if (value_field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
        return Status::InvalidArgument("unsupported message type: " + Quote(value_field->message_type()->full_name()));
      }
      std::unique_ptr<Message> entry(NewOfType(*record, field->message_type()));
      Status s = SetScalar(entry.get(), key_field, values[0], false);
      if (s.ok()) s = SetScalar(entry.get(), value_field, values[1], false);
      if (!s.ok()) return Status::InvalidArgument(FieldError(walked, s));
      descend();
      // An entry of the same key is replaced.
      const Reflection* r = target->GetReflection();
      // Reflection shows a map as a list of entries, and adding to it does not look for an equal
      // key, so the search is done here on the converted key.
      const std::string key = MapKeyText(*entry, key_field);
      bool replaced = false;
      for (int i = 0; i < r->FieldSize(*target, field) && !replaced; ++i) {
        Message* existing = r->MutableRepeatedMessage(target, field, i);
        if (MapKeyText(*existing, key_field) == key) {
          existing->CopyFrom(*entry);
          replaced = true;
        }
      }
      if (!replaced) r->AddMessage(target, field)->CopyFrom(*entry);
      continue;
    }
    if (field->is_repeated()) {
      // Convert every value first, so that a bad one leaves the field as it was.
      std::unique_ptr<Message> staged(NewOfType(*record, field->containing_type()));
      // The staging record is of the type that holds the field, so that the finished list can be
      // swapped across in one step.
      for (std::string_view v : values) {
        Status s = AddRepeated(staged.get(), field, v);
        if (!s.ok()) return Status::InvalidArgument(FieldError(walked, s));
      }
      descend();
      // The parameter replaces the list instead of extending it. If a list comes under both its
      // schema name and its JSON name, these are two parameters and the later one wins.
      target->GetReflection()->ClearField(target, field);
      target->GetReflection()->SwapFields(target, staged.get(), {field});
      continue;
    }
    if (values.size() > 1 && note) note("too many field values: " + std::string(name));
    // Convert on a scratch record of the target's type, then store.
    std::unique_ptr<Message> staged(NewOfType(*record, field->containing_type()));
    // Further values are noted above but not converted, so a bad second value causes no error.
    Status s = SetSingular(staged.get(), field, values.front());
    if (!s.ok()) return Status::InvalidArgument(FieldError(walked, s));
    descend();
    // Moves just this one field across; the other fields of the target stay as they are, and its
    // old value goes away with the scratch record.
    target->GetReflection()->SwapFields(target, staged.get(), {field});
  }
  return Status::Ok();
}

}  // namespace yv::gateway
