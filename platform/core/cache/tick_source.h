// TickSource: where the last-price cache gets current ticks from (the history data service in the
// server, fakes in tests). Implementations must be safe for concurrent calls.
#ifndef YV_PLATFORM_CORE_CACHE_TICK_SOURCE_H_
#define YV_PLATFORM_CORE_CACHE_TICK_SOURCE_H_

#include <chrono>
#include <string>

#include "data.pb.h"
#include "platform/core/util/status.h"

namespace yv::cache {

class TickSource {
 public:
  virtual ~TickSource() = default;

  // The current ticks of `symbols` (one symbol, or several joined by ","), with the answer fields
  // `fields` ("*" or a list such as "symbol,price"). Gives up after `timeout` with an error; any failure
  // (unreachable service, error status, undecodable answer) is an error with the call's text.
  virtual Result<data::api::Ticks> GetCurrentTicks(const std::string& symbols, const std::string& fields,
                                                   std::chrono::milliseconds timeout) = 0;
};

}  // namespace yv::cache

#endif  // YV_PLATFORM_CORE_CACHE_TICK_SOURCE_H_
