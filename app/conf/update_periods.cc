/*
 * Turns duration texts of the Internal section into usable periods, so callers get a value
 * whatever the text says. The update periods log a fallback and have a lower bound; the login wait
 * falls back silently.
 */
#include "app/conf/update_periods.h"

#include <algorithm>
#include <string_view>

namespace yv::conf {
namespace {

Duration Resolve(const std::string& text, Duration fallback, std::string_view message, const Logger& log) {
  auto parsed = ParseDuration(text);
  if (!parsed.ok()) {
    log.Info(message, {{"frequency", fallback}, ErrorField(parsed.status())});
    return fallback;
  }
  // Zero and negative durations parse, so they end up here and become 1 s, not the fallback.
  return std::max(*parsed, kMinUpdatePeriod);
}

}  // namespace

UpdatePeriods ResolveUpdatePeriods(const InternalConf& internal, const Logger& log) {
  UpdatePeriods periods;
  periods.indicator = Resolve(internal.IndicatorUpdateFreq, kDefaultIndicatorUpdatePeriod,
                              "Use default indicator update frequency", log);
  periods.tick = Resolve(internal.TickUpdateFreq, kDefaultTickUpdatePeriod, "Use default tick update frequency", log);
  return periods;
}

Result<Duration> ParseAdapterLoginWait(std::string_view text) {
  auto parsed = ParseDuration(text);
  if (!parsed.ok()) return parsed.status();
  // Unlike the update periods, a short wait such as 500 ms is accepted as it is.
  if (*parsed <= Duration::zero()) return Status::InvalidArgument("not above zero");
  return *parsed;
}

Duration ResolveAdapterLoginWait(const InternalConf& internal) {
  if (internal.AdapterLoginWait.empty()) return kDefaultAdapterLoginWait;
  auto parsed = ParseAdapterLoginWait(internal.AdapterLoginWait);
  return parsed.ok() ? *parsed : kDefaultAdapterLoginWait;
}

}  // namespace yv::conf
