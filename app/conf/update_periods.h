// The periods the server derives from the Internal section: the performance updater's indicator period, the
// last-price poller's tick period, and how long a local account's login waits for its adapter's progress.
#ifndef YV_APP_CONF_UPDATE_PERIODS_H_
#define YV_APP_CONF_UPDATE_PERIODS_H_

#include <string_view>

#include "app/conf/config.h"
#include "platform/core/util/duration.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::conf {

inline constexpr Duration kDefaultIndicatorUpdatePeriod = std::chrono::seconds(5);
inline constexpr Duration kDefaultTickUpdatePeriod = std::chrono::seconds(3);
inline constexpr Duration kMinUpdatePeriod = std::chrono::seconds(1);
inline constexpr Duration kDefaultAdapterLoginWait = std::chrono::seconds(10);

struct UpdatePeriods {
  Duration indicator;
  Duration tick;
};

// Reads Internal.IndicatorUpdateFreq, then Internal.TickUpdateFreq, as duration texts. A text that cannot be
// read (the empty text included) gives the default (5 s, 3 s) and logs at info "Use default indicator update
// frequency" / "Use default tick update frequency" with the fields "frequency" and "error" on `log`; a value
// that can be read is raised to 1 s when it is below 1 s, without a record.
UpdatePeriods ResolveUpdatePeriods(const InternalConf& internal, const Logger& log);

// A text of Internal.AdapterLoginWait as a duration; the error ("not above zero", or why it cannot be read)
// when it cannot serve as the wait.
Result<Duration> ParseAdapterLoginWait(std::string_view text);
// Internal.AdapterLoginWait as a duration: the default (10 s) when the text is empty, cannot be read or is not
// above zero. No record: the configuration's warnings name such a value once at start.
Duration ResolveAdapterLoginWait(const InternalConf& internal);

}  // namespace yv::conf

#endif  // YV_APP_CONF_UPDATE_PERIODS_H_
