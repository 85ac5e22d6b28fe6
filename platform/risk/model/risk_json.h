// The stored JSON form of risk rules, as the risk store keeps them in its JSON columns:
//  - an object per record with the schema's field names as keys, in field order, zero values left out;
//  - every number a bare JSON number (enumerations by number, 64-bit integers unquoted), a duration as its
//    whole number of nanoseconds (one second is 1000000000);
//  - a list written on its own is an array, or null when it has no elements;
//  - "<", ">" and "&" inside texts written as \u003c, \u003e and \u0026.
// A value that is not a finite number cannot be written ("json: unsupported value: NaN"). Reading takes that
// form back (null and [] alike as an empty list), ignores keys that name no field, also takes a duration
// text ("1m30s") or an enumeration name, and refuses values of the wrong type.
//
// Pure functions, thread-safe.
#ifndef YV_PLATFORM_RISK_MODEL_RISK_JSON_H_
#define YV_PLATFORM_RISK_MODEL_RISK_JSON_H_

#include <string>
#include <string_view>

#include "platform/core/util/status.h"
#include "risk.pb.h"

namespace yv::risk {

// The `rules` column of the throttle, indicator and position tables: the list alone.
Result<std::string> RulesToStoredJson(const ::risk::api::ThrottleRuleConfig& config);
Result<std::string> RulesToStoredJson(const ::risk::api::IndicatorRuleConfig& config);
Result<std::string> RulesToStoredJson(const ::risk::api::PositionRuleConfig& config);

// Replaces the config's rules by the list in `text` (its account id is left alone). On an error the rules
// are left empty.
Status RulesFromStoredJson(std::string_view text, ::risk::api::ThrottleRuleConfig* config);
Status RulesFromStoredJson(std::string_view text, ::risk::api::IndicatorRuleConfig* config);
Status RulesFromStoredJson(std::string_view text, ::risk::api::PositionRuleConfig* config);

// The instrument table keeps the whole configuration: {"account_id":...,"rules":{...}}, without "rules"
// when the record has none.
Result<std::string> ConfigToStoredJson(const ::risk::api::InstrumentRuleConfig& config);
// Fills `config` (cleared first) from the text. On an error it is left empty.
Status ConfigFromStoredJson(std::string_view text, ::risk::api::InstrumentRuleConfig* config);

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_MODEL_RISK_JSON_H_
