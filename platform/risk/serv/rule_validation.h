// The checks a risk rule passes before it is stored: a rule that could never act, or that would act otherwise
// than it reads, is refused when it is set, with a text that names the field and the value sent.
//
//  - throttle: `count` 1..100,000 ("count must > 0", "count must <= 100000"), a `duration` above zero and at
//    most ten years ("duration must > 0", "duration must <= 315360000s: ..."), `key` "place_order" or
//    "cancel_order";
//  - indicator: an `indicator` that names a cash figure, an `operator` the checks compare with, a finite
//    `value`;
//  - position: `side` 1 (long) or 2 (short), a `value` of 0 or more.
//
// A list is judged rule by rule, in order, and answers the first fault; of a throttle list a count below 1 is
// answered first, wherever it stands. The stored configuration is judged by the same checks when it is loaded
// (a rule that fails them is loaded as it is, and logged).
//
// Pure functions; thread-safe.
#ifndef YV_PLATFORM_RISK_SERV_RULE_VALIDATION_H_
#define YV_PLATFORM_RISK_SERV_RULE_VALIDATION_H_

#include <cstdint>

#include "platform/core/util/status.h"
#include "risk.pb.h"

namespace yv::risk {

// The longest throttle window: ten years of 365 days.
inline constexpr int64_t kMaxThrottleSeconds = 10LL * 365 * 24 * 3600;

// Ok, or InvalidArgument with the text of the rule's first fault.
Status ValidateThrottleRule(const ::risk::api::ThrottleRule& rule);
Status ValidateIndicatorRule(const ::risk::api::IndicatorRule& rule);
Status ValidatePositionRule(const ::risk::api::PositionRule& rule);

// Ok, or the first fault of the configuration's rules.
Status ValidateThrottleRules(const ::risk::api::ThrottleRuleConfig& config);
Status ValidateIndicatorRules(const ::risk::api::IndicatorRuleConfig& config);
Status ValidatePositionRules(const ::risk::api::PositionRuleConfig& config);

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RULE_VALIDATION_H_
