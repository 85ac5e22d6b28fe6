// Configuration mistakes that do not stop the server but change what it does: a section or key it does not
// know (ignored), an environment variable for a key the file does not hold (not used), a value it cannot use
// (replaced by its default). The loader collects them (LoadedConfig::warnings) and `serve` and `syncdb` log
// each once, as a warning, right after the configuration banner. Pure functions, thread-safe.
#ifndef YV_APP_CONF_CONFIG_WARNINGS_H_
#define YV_APP_CONF_CONFIG_WARNINGS_H_

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/conf/config.h"
#include "platform/core/util/logger.h"

namespace yv::conf {

// One mistake: a fixed message and the fields that name it (never a secret's value).
//   "unknown configuration section ignored"  {section, closest}       closest only where one is close
//   "unknown configuration key ignored"      {key, closest}
//   "environment variable not used: the configuration file does not hold its key"  {variable, key}
//   "configuration value not understood, default used"  {key, value, default, error}
struct ConfigWarning {
  std::string message;
  std::vector<LogField> fields;
};

// The name of `known` closest to `name` (letters compared without regard to case, a swap of two neighbours
// counting as one edit), or nullopt when even the closest needs more than max(2, a third of the name's
// length) edits.
std::optional<std::string> ClosestName(std::string_view name, std::span<const std::string> known);

// The values of a bound record that the server replaces by a default: a duration text of
// Internal.TickUpdateFreq or Internal.IndicatorUpdateFreq that is set but cannot be read, an
// Internal.AdapterLoginWait that is set but cannot be read or is not above zero, an Internal.MaxOrdersPerCall of 0
// or less, and a Logger.Mode that is "dev" in another case (which selects the production profile).
std::vector<ConfigWarning> ValueWarnings(const Config& config);

// Logs every warning on `log`, in order, at level warn.
void LogConfigWarnings(const std::vector<ConfigWarning>& warnings, const Logger& log);

}  // namespace yv::conf

#endif  // YV_APP_CONF_CONFIG_WARNINGS_H_
