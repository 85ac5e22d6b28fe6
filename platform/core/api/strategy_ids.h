// The check every subsystem that takes a strategy id applies before it stores one: a strategy id becomes an
// MQTT topic level and may become a file name, so it holds no "/", "+", "#", NUL and no "..". Header only.
#ifndef YV_PLATFORM_CORE_API_STRATEGY_IDS_H_
#define YV_PLATFORM_CORE_API_STRATEGY_IDS_H_

#include <string>
#include <string_view>

#include "platform/core/util/status.h"
#include "platform/core/util/text.h"

namespace yv::api {

// Ok for an id that can stand as one topic level; otherwise InvalidArgument
// `strategy id "a#b" may not contain "/", "+", "#", NUL or ".."`. Whether an empty id is acceptable is the
// caller's decision.
inline Status CheckStrategyId(std::string_view id) {
  if (IsSafeIdLevel(id)) return Status::Ok();
  return Status::InvalidArgument("strategy id \"" + std::string(id) +
                                 "\" may not contain \"/\", \"+\", \"#\", NUL or \"..\"");
}

}  // namespace yv::api

#endif  // YV_PLATFORM_CORE_API_STRATEGY_IDS_H_
