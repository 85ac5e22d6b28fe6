/*
 * Finds configuration values that the server replaces by a default, suggests the known name
 * nearest to a misspelt one, and writes warnings to a logger. ValueWarnings goes through the
 * record in a fixed order and appends one entry for each bad value; it only reports and leaves the
 * record as it was. ClosestName is independent of it and ranks candidates by EditDistance. No
 * state is kept between calls.
 */
#include "app/conf/config_warnings.h"

#include <algorithm>

#include "app/conf/update_periods.h"
#include "platform/core/util/duration.h"
#include "platform/core/util/text.h"

namespace yv::conf {
namespace {

// Edits from `a` to `b`: insertions, deletions, substitutions and swaps of neighbours, one each.
size_t EditDistance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b, hence one
  // extra row and column for the empty prefixes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Without this case a swap would cost two substitutions: "daemon" to "deamon" is 1 here, not
      // 2. The tests on i and j keep the access to d[i - 2][j - 2] in range.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

ConfigWarning DefaultUsed(std::string key, std::string value, std::string fallback, std::string error) {
  return {"configuration value not understood, default used",
          {{"key", std::move(key)},
           {"value", std::move(value)},
           {"default", std::move(fallback)},
           {"error", std::move(error)}}};
}

void CheckDuration(const std::string& key, const std::string& text, Duration fallback,
                   std::vector<ConfigWarning>& out) {
  if (text.empty()) return;  // not set: the default, as documented
  if (auto parsed = ParseDuration(text); !parsed.ok()) {
    out.push_back(DefaultUsed(key, text, FormatDuration(fallback), parsed.status().message()));
  }
}

}  // namespace

std::optional<std::string> ClosestName(std::string_view name, std::span<const std::string> known) {
  const std::string lower = ToLowerAscii(name);
  const size_t allowed = std::max<size_t>(2, lower.size() / 3);
  std::optional<std::string> best;
  // One above the limit, so a candidate past it cannot win: "foo" allows 2 edits, "api" needs 3,
  // and the result is nullopt. The strict comparison below keeps the earlier of two equally close
  // names.
  size_t best_distance = allowed + 1;
  for (const std::string& candidate : known) {
    const size_t distance = EditDistance(lower, ToLowerAscii(candidate));
    if (distance < best_distance) {
      best_distance = distance;
      best = candidate;
    }
  }
  return best;
}

std::vector<ConfigWarning> ValueWarnings(const Config& config) {
  std::vector<ConfigWarning> out;
  CheckDuration("Internal.TickUpdateFreq", config.Internal.TickUpdateFreq, kDefaultTickUpdatePeriod, out);
  CheckDuration("Internal.IndicatorUpdateFreq", config.Internal.IndicatorUpdateFreq, kDefaultIndicatorUpdatePeriod,
                out);
  if (const std::string& wait = config.Internal.AdapterLoginWait; !wait.empty()) {
    if (auto parsed = ParseAdapterLoginWait(wait); !parsed.ok()) {
      out.push_back(DefaultUsed("Internal.AdapterLoginWait", wait, FormatDuration(kDefaultAdapterLoginWait),
                                parsed.status().message()));
    }
  }
  if (config.Internal.MaxOrdersPerCall <= 0) {
    // The default comes from a fresh InternalConf, so the warning follows the record's own initial
    // value.
    out.push_back(DefaultUsed("Internal.MaxOrdersPerCall", std::to_string(config.Internal.MaxOrdersPerCall),
                              std::to_string(InternalConf().MaxOrdersPerCall), "not a positive number"));
  }
  const std::string& mode = config.Logger.Mode;
  // Only another spelling of "dev" is reported; "prod" passes without a warning.
  if (mode != "dev" && EqualsIgnoreCase(mode, "dev")) {
    out.push_back(DefaultUsed("Logger.Mode", mode, "production", "only \"dev\", in lower case, selects development"));
  }
  return out;
}

void LogConfigWarnings(const std::vector<ConfigWarning>& warnings, const Logger& log) {
  for (const ConfigWarning& w : warnings) log.Log(LogLevel::kWarn, w.message, w.fields);
}

}  // namespace yv::conf
