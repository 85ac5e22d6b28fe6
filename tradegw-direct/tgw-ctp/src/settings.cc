#include "tradegw-direct/tgw-ctp/src/settings.h"

#include <INIReader.h>

#include "tradegw-direct/tgw-ctp/src/conversions.h"

namespace yv::kestrion {

AdapterSettings LoadSettings(const std::string& path) {
  AdapterSettings settings;
  // The reader lowercases section and key names; ParseError() is not looked at: what parsed counts.
  INIReader reader(path);
  const std::string level = reader.Get("default", "loglevel", "");
  if (std::optional<int32_t> v = ParseLeadingInt32(level, 0)) settings.log_level = *v;
  const std::string timeout = reader.Get("default", "connect_time_out", "");
  if (std::optional<int32_t> v = ParseLeadingInt32(timeout, 0); v && *v >= 0) settings.connect_timeout_seconds = *v;
  return settings;
}

}  // namespace yv::kestrion
