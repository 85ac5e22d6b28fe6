/*
 * Judges throttle, indicator and position rules field by field and answers with the text of the
 * first field that fails. The validators of a single rule test their fields in a fixed order,
 * which decides the text when several fields are wrong. The list validators run them over a
 * configuration through one shared loop, and throttle lists get an extra pass over the counts
 * before it.
 */
#include "platform/risk/serv/rule_validation.h"

#include <cmath>
#include <string>
#include <string_view>

#include <google/protobuf/util/time_util.h>

#include <fmt/format.h>

#include "account.pb.h"
#include "platform/core/util/text.h"
#include "platform/risk/serv/rate_limiter.h"
#include "platform/risk/serv/risk_checks.h"
#include "platform/risk/serv/risk_mgr.h"

namespace yv::risk {

namespace {

constexpr int32_t kNanosPerSecond = 1000000000;
// The most of a text an error shows; a longer one is cut on a character boundary.
constexpr size_t kShownTextBytes = 64;

// A text the caller sent, as an error shows it: quoted, escaped, cut when long.
std::string ShownText(std::string_view text) {
  // A text of exactly 64 bytes is still shown whole. After a cut the dots stand outside the
  // closing quote, so they can't be taken for part of the text sent.
  if (text.size() <= kShownTextBytes) return Quote(text);
  return Quote(CutUtf8(text, kShownTextBytes)) + "...";
}

// Tests presence, form, sign and upper limit, in that order. Once mixed signs and nanos of a whole
// second or more are refused, seconds alone decide the later comparisons and nanos matter only on
// a tie: 0s with 1 nano passes, 2s with -5 nanos stops at the form test.
Status CheckDuration(const ::risk::api::ThrottleRule& rule) {
  if (!rule.has_duration()) return Status::InvalidArgument("duration must > 0");
  const google::protobuf::Duration& d = rule.duration();
  if (d.nanos() <= -kNanosPerSecond || d.nanos() >= kNanosPerSecond || (d.seconds() > 0 && d.nanos() < 0) ||
      (d.seconds() < 0 && d.nanos() > 0)) {
    return Status::InvalidArgument(
        fmt::format("duration must be a valid duration: seconds {}, nanos {}", d.seconds(), d.nanos()));
  }
  if (d.seconds() < 0 || (d.seconds() == 0 && d.nanos() <= 0)) return Status::InvalidArgument("duration must > 0");
  // At exactly the limit one nanosecond more is too long.
  if (d.seconds() > kMaxThrottleSeconds || (d.seconds() == kMaxThrottleSeconds && d.nanos() > 0)) {
    return Status::InvalidArgument(
        fmt::format("duration must <= {}s: {}", kMaxThrottleSeconds, google::protobuf::util::TimeUtil::ToString(d)));
  }
  return Status::Ok();
}

// Stops at the first rule that fails, so later rules go unjudged; an empty list is Ok.
template <typename Config, typename Check>
Status FirstFault(const Config& config, Check check) {
  for (const auto& rule : config.rules()) {
    Status s = check(rule);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

}  // namespace

Status ValidateThrottleRule(const ::risk::api::ThrottleRule& rule) {
  if (rule.count() < 1) return Status::InvalidArgument("count must > 0");
  // The limit is spelled out in the text, so a change of kMaxLimiterCapacity needs the text
  // changed with it.
  if (rule.count() > kMaxLimiterCapacity) return Status::InvalidArgument("count must <= 100000");
  Status duration = CheckDuration(rule);
  if (!duration.ok()) return duration;
  if (rule.key() != kPlaceOrderKey && rule.key() != kCancelOrderKey) {
    return Status::InvalidArgument(
        fmt::format("key must be \"{}\" or \"{}\": {}", kPlaceOrderKey, kCancelOrderKey, ShownText(rule.key())));
  }
  return Status::Ok();
}

Status ValidateIndicatorRule(const ::risk::api::IndicatorRule& rule) {
  if (!IsKnownIndicator(rule.indicator())) {
    std::string shown = std::to_string(rule.indicator());
    // The field can hold a number without a name, so the name is added only where one exists: 4
    // reads "4 (IndicatorName_PNLRatio)", 9 just "9".
    if (::risk::api::IndicatorName_IsValid(rule.indicator())) {
      shown += " (" + ::risk::api::IndicatorName_Name(static_cast<::risk::api::IndicatorName>(rule.indicator())) + ")";
    }
    return Status::InvalidArgument("indicator must be 1, 2, 3, 5, 6, 7 or 8: " + shown);
  }
  if (!IsKnownOperator(rule.operator_())) {
    return Status::InvalidArgument("operator must be one of \"<\", \"=\", \">\", \"<=\", \">=\": " +
                                   ShownText(rule.operator_()));
  }
  if (!std::isfinite(rule.value())) return Status::InvalidArgument("value must be a finite number");
  return Status::Ok();
}

Status ValidatePositionRule(const ::risk::api::PositionRule& rule) {
  if (rule.side() != core::api::PositionSide_Long && rule.side() != core::api::PositionSide_Short) {
    return Status::InvalidArgument(fmt::format("side must be 1 or 2: {}", rule.side()));
  }
  if (rule.value() < 0) return Status::InvalidArgument(fmt::format("value must >= 0: {}", rule.value()));
  return Status::Ok();
}

Status ValidateThrottleRules(const ::risk::api::ThrottleRuleConfig& config) {
  // A count below 1 is the answer whatever else the list holds, as it always was.
  for (const ::risk::api::ThrottleRule& rule : config.rules()) {
    // The count is the first thing ValidateThrottleRule tests, so this call is sure to return the
    // count text.
    if (rule.count() < 1) return ValidateThrottleRule(rule);
  }
  return FirstFault(config, ValidateThrottleRule);
}

Status ValidateIndicatorRules(const ::risk::api::IndicatorRuleConfig& config) {
  return FirstFault(config, ValidateIndicatorRule);
}

Status ValidatePositionRules(const ::risk::api::PositionRuleConfig& config) {
  return FirstFault(config, ValidatePositionRule);
}

}  // namespace yv::risk
