/*
 * Turns risk rules into compact JSON text and back. Writing runs from a public function through
 * ListToJson, which picks the ToJson overload by the element type, and ends in Dump; the
 * instrument configuration is assembled directly in its own writer. Reading runs through Parse,
 * then a FromJson overload per object, which hands single values to the typed readers. Failures
 * travel upward as a Status, and the outermost reader clears the rules or configuration it was
 * filling, so a half-read result does not reach the caller. No state is kept between calls.
 */
#include "platform/risk/model/risk_json.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <google/protobuf/util/time_util.h>
#include <nlohmann/json.hpp>

#include "platform/core/util/duration.h"

namespace yv::risk {

namespace {

using Json = nlohmann::ordered_json;
using google::protobuf::util::TimeUtil;

// Expects a value already known to be NaN or infinite; a finite one would be reported as an
// infinity by its sign.
Status Unsupported(double v) {
  std::string text = std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf");
  return Status::InvalidArgument("json: unsupported value: " + text);
}

// Compact text with <, > and & escaped; they can only stand inside strings of the dump.
std::string Dump(const Json& j) {
  // No indentation, non-ASCII text kept as it is, and invalid UTF-8 bytes replaced by U+FFFD; the
  // library's default handler would throw on them instead.
  const std::string raw = j.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(raw.size());
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// An empty list gives [], not null, unlike ListToJson. The instrument writer calls it for
// non-empty lists only and leaves out the others.
Json StringList(const google::protobuf::RepeatedPtrField<std::string>& list) {
  Json a = Json::array();
  for (const std::string& s : list) a.push_back(s);
  return a;
}

// The ordered JSON type keeps keys in the order of assignment, so the order of the statements in
// the ToJson overloads is the order in the stored text.
Result<Json> ToJson(const ::risk::api::ThrottleRule& r) {
  Json o = Json::object();
  if (!r.key().empty()) o["key"] = r.key();
  // A present duration is written also when it is zero; only an absent one is left out.
  if (r.has_duration()) o["duration"] = TimeUtil::DurationToNanoseconds(r.duration());
  if (r.count() != 0) o["count"] = r.count();
  return o;
}

Result<Json> ToJson(const ::risk::api::IndicatorRule& r) {
  // Checked before anything is built, since the library would dump a non-finite number as null and
  // the value would be lost without an error.
  if (!std::isfinite(r.value())) return Unsupported(r.value());
  Json o = Json::object();
  // The enumeration is cast to a plain integer, so a number without a name, such as 42, is stored
  // like any other.
  if (r.indicator() != 0) o["indicator"] = static_cast<int32_t>(r.indicator());
  if (!r.operator_().empty()) o["operator"] = r.operator_();
  if (r.value() != 0) o["value"] = r.value();
  if (r.action() != 0) o["action"] = r.action();
  if (r.state() != 0) o["state"] = r.state();
  return o;
}

Result<Json> ToJson(const ::risk::api::PositionRule& r) {
  Json o = Json::object();
  if (!r.symbol().empty()) o["symbol"] = r.symbol();
  if (r.side() != 0) o["side"] = r.side();
  if (r.value() != 0) o["value"] = r.value();
  return o;
}

// The ToJson overloads must be declared above this template: they live in an unnamed namespace
// that argument-dependent lookup does not search for these rule types.
template <typename Rule>
Result<std::string> ListToJson(const google::protobuf::RepeatedPtrField<Rule>& rules) {
  // Without this the empty array would be dumped as [], while the stored form of an empty list is
  // null.
  if (rules.empty()) return std::string("null");
  Json a = Json::array();
  for (const Rule& rule : rules) {
    Result<Json> o = ToJson(rule);
    // One rule that cannot be written fails the whole list; no partial text is returned.
    if (!o.ok()) return o.status();
    a.push_back(std::move(o).value());
  }
  return Dump(a);
}

// Readers of single values. Errors name the field: "json: cannot read count: want an integer".
Status TypeError(std::string_view field, std::string_view want) {
  return Status::InvalidArgument("json: cannot read " + std::string(field) + ": want " + std::string(want));
}

// Null counts as "not given": the readers return Ok and leave the output as it was, so callers set
// their default first.
Status ReadString(const Json& v, std::string_view field, std::string* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_string()) return TypeError(field, "a text");
  *out = v.get<std::string>();
  return Status::Ok();
}

// Accepts integers and whole-valued floats (2.0 reads as 2, 1.5 is refused). The range must
// include zero, because a non-negative integer is compared with the upper bound only.
Status ReadInt(const Json& v, std::string_view field, int64_t lo, int64_t hi, int64_t* out) {
  if (v.is_null()) return Status::Ok();
  if (v.is_number_integer()) {
    // The parser stores non-negative integers as unsigned. They are compared as unsigned before
    // the cast; otherwise 18446744073709551615 would turn into -1 and pass.
    if (v.is_number_unsigned()) {
      const uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(hi)) return TypeError(field, "an integer in range");
      *out = static_cast<int64_t>(u);
      return Status::Ok();
    }
    const int64_t i = v.get<int64_t>();
    if (i < lo || i > hi) return TypeError(field, "an integer in range");
    *out = i;
    return Status::Ok();
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // For the 64-bit range the upper bound rounds up to 2^63 as a double, which no longer fits, so
    // equality must be refused too. The check has to precede the cast, which is undefined for
    // values out of range.
    if (std::trunc(d) != d || d < static_cast<double>(lo) || d >= static_cast<double>(hi)) {
      return TypeError(field, "an integer in range");
    }
    *out = static_cast<int64_t>(d);
    return Status::Ok();
  }
  return TypeError(field, "an integer");
}

Status ReadInt32(const Json& v, std::string_view field, int32_t* out) {
  // Starts from the current value so that a null, which ReadInt skips, writes the same value back.
  int64_t i = *out;
  Status s = ReadInt(v, field, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), &i);
  if (s.ok()) *out = static_cast<int32_t>(i);
  return s;
}

Status ReadBool(const Json& v, std::string_view field, bool* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_boolean()) return TypeError(field, "true or false");
  *out = v.get<bool>();
  return Status::Ok();
}

// Appends to the list, and may have added some elements before it meets a wrong one; the outer
// reader clears them.
Status ReadStrings(const Json& v, std::string_view field, google::protobuf::RepeatedPtrField<std::string>* out) {
  if (v.is_null()) return Status::Ok();
  if (!v.is_array()) return TypeError(field, "a list of texts");
  for (const Json& e : v) {
    if (!e.is_string()) return TypeError(field, "a list of texts");
    out->Add(e.get<std::string>());
  }
  return Status::Ok();
}

// Returns from the enclosing function on failure and evaluates the expression once. The loop
// wrapper makes it a single statement that needs its semicolon.
#define YV_RETURN_IF_ERROR(expr)     \
  do {                               \
    Status _s = (expr);              \
    if (!_s.ok()) return _s;         \
  } while (false)

Status FromJson(const Json& o, ::risk::api::ThrottleRule* r) {
  for (const auto& [key, v] : o.items()) {
    if (key == "key") {
      YV_RETURN_IF_ERROR(ReadString(v, key, r->mutable_key()));
    } else if (key == "duration") {
      // Must come before mutable_duration(), which would mark the field present; a null has to
      // stay an absent duration, distinct from zero.
      if (v.is_null()) continue;
      // Both forms end up as nanoseconds: the text "1m30s" and the number 90000000000 give the
      // same duration.
      int64_t ns = 0;
      if (v.is_string()) {
        Result<Duration> d = ParseDuration(v.get<std::string>());
        if (!d.ok()) return TypeError(key, "a duration");
        ns = d->count();
      } else {
        YV_RETURN_IF_ERROR(ReadInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &ns));
      }
      *r->mutable_duration() = TimeUtil::NanosecondsToDuration(ns);
    } else if (key == "count") {
      int32_t count = 0;
      YV_RETURN_IF_ERROR(ReadInt32(v, key, &count));
      r->set_count(count);
    }
  }
  return Status::Ok();
}

Status FromJson(const Json& o, ::risk::api::IndicatorRule* r) {
  for (const auto& [key, v] : o.items()) {
    if (key == "indicator") {
      // A text is looked up as an enumeration name and an unknown name is an error, whereas an
      // unknown number is kept by the branch below.
      if (v.is_string()) {
        ::risk::api::IndicatorName name{};
        if (!::risk::api::IndicatorName_Parse(v.get<std::string>(), &name)) return TypeError(key, "an indicator");
        r->set_indicator(name);
        continue;
      }
      int32_t ind = 0;
      YV_RETURN_IF_ERROR(ReadInt32(v, key, &ind));
      r->set_indicator(static_cast<::risk::api::IndicatorName>(ind));
    } else if (key == "operator") {
      YV_RETURN_IF_ERROR(ReadString(v, key, r->mutable_operator_()));
    } else if (key == "value") {
      if (v.is_null()) continue;
      if (!v.is_number()) return TypeError(key, "a number");
      r->set_value(v.get<double>());
    } else if (key == "action" || key == "state") {
      // Null leaves n at 0, so the field is set to its zero value.
      int32_t n = 0;
      YV_RETURN_IF_ERROR(ReadInt32(v, key, &n));
      key == "action" ? r->set_action(n) : r->set_state(n);
    }
  }
  return Status::Ok();
}

Status FromJson(const Json& o, ::risk::api::PositionRule* r) {
  for (const auto& [key, v] : o.items()) {
    if (key == "symbol") {
      YV_RETURN_IF_ERROR(ReadString(v, key, r->mutable_symbol()));
    } else if (key == "side") {
      int32_t side = 0;
      YV_RETURN_IF_ERROR(ReadInt32(v, key, &side));
      r->set_side(side);
    } else if (key == "value") {
      int64_t value = 0;
      YV_RETURN_IF_ERROR(ReadInt(v, key, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), &value));
      r->set_value(value);
    }
  }
  return Status::Ok();
}

Status FromJson(const Json& o, ::risk::api::InstrumentRule* r) {
  for (const auto& [key, v] : o.items()) {
    if (key == "exchanges") {
      YV_RETURN_IF_ERROR(ReadStrings(v, key, r->mutable_exchanges()));
    } else if (key == "symbols") {
      YV_RETURN_IF_ERROR(ReadStrings(v, key, r->mutable_symbols()));
    } else if (key == "is_blacklist") {
      bool b = false;
      YV_RETURN_IF_ERROR(ReadBool(v, key, &b));
      r->set_is_blacklist(b);
    }
  }
  return Status::Ok();
}

// Exceptions are switched off in the parser, so bad text, including an empty one, comes back as a
// discarded value and is turned into a Status here.
Result<Json> Parse(std::string_view text) {
  Json j = Json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded()) return Status::InvalidArgument("json: the stored text is not JSON");
  return j;
}

template <typename Rule>
Status ListFromJson(std::string_view text, google::protobuf::RepeatedPtrField<Rule>* rules) {
  // Cleared before parsing, so that every early return leaves the list empty and old rules never
  // mix with new ones.
  rules->Clear();
  Result<Json> j = Parse(text);
  if (!j.ok()) return j.status();
  if (j->is_null()) return Status::Ok();
  if (!j->is_array()) return Status::InvalidArgument("json: the stored rules are not a list");
  for (const Json& e : *j) {
    if (!e.is_object()) {
      rules->Clear();
      return Status::InvalidArgument("json: a stored rule is not an object");
    }
    // The rule is filled in place inside the list. If it fails, it is already an element, so the
    // list is cleared along with the good rules before it.
    Status s = FromJson(e, rules->Add());
    if (!s.ok()) {
      rules->Clear();
      return s;
    }
  }
  return Status::Ok();
}

}  // namespace

Result<std::string> RulesToStoredJson(const ::risk::api::ThrottleRuleConfig& config) {
  return ListToJson(config.rules());
}
Result<std::string> RulesToStoredJson(const ::risk::api::IndicatorRuleConfig& config) {
  return ListToJson(config.rules());
}
Result<std::string> RulesToStoredJson(const ::risk::api::PositionRuleConfig& config) {
  return ListToJson(config.rules());
}

Status RulesFromStoredJson(std::string_view text, ::risk::api::ThrottleRuleConfig* config) {
  return ListFromJson(text, config->mutable_rules());
}
Status RulesFromStoredJson(std::string_view text, ::risk::api::IndicatorRuleConfig* config) {
  return ListFromJson(text, config->mutable_rules());
}
Status RulesFromStoredJson(std::string_view text, ::risk::api::PositionRuleConfig* config) {
  return ListFromJson(text, config->mutable_rules());
}

Result<std::string> ConfigToStoredJson(const ::risk::api::InstrumentRuleConfig& config) {
  Json o = Json::object();
  if (!config.account_id().empty()) o["account_id"] = config.account_id();
  // Tests presence, not content: rules that are set but empty are written as "rules":{} and so
  // stay distinguishable from no rules at all.
  if (config.has_rules()) {
    const ::risk::api::InstrumentRule& r = config.rules();
    Json rules = Json::object();
    if (!r.exchanges().empty()) rules["exchanges"] = StringList(r.exchanges());
    if (!r.symbols().empty()) rules["symbols"] = StringList(r.symbols());
    if (r.is_blacklist()) rules["is_blacklist"] = true;
    o["rules"] = std::move(rules);
  }
  return Dump(o);
}

Status ConfigFromStoredJson(std::string_view text, ::risk::api::InstrumentRuleConfig* config) {
  config->Clear();
  Result<Json> j = Parse(text);
  if (!j.ok()) return j.status();
  // The text null is accepted as an empty configuration.
  if (j->is_null()) return Status::Ok();
  if (!j->is_object()) return Status::InvalidArgument("json: the stored configuration is not an object");
  Status s;
  for (const auto& [key, v] : j->items()) {
    if (key == "account_id") {
      s = ReadString(v, key, config->mutable_account_id());
    } else if (key == "rules" && !v.is_null()) {
      // mutable_rules() runs only when the value is an object, and then marks the rules present
      // even for {}. A null skips this branch and leaves them absent; a list is an error.
      s = v.is_object() ? FromJson(v, config->mutable_rules()) : TypeError(key, "an object");
    }
    if (!s.ok()) {
      config->Clear();
      return s;
    }
  }
  return Status::Ok();
}

}  // namespace yv::risk
