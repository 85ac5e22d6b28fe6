// Duration texts such as "500ms", "1m30s" or "-1.5h": parsing and the canonical text form.
// Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_UTIL_DURATION_H_
#define YV_PLATFORM_CORE_UTIL_DURATION_H_

#include <chrono>
#include <string>
#include <string_view>

#include "platform/core/util/status.h"

namespace yv {

using Duration = std::chrono::nanoseconds;

// Reads an optional sign followed by one or more decimal numbers, each with an optional fraction and a unit
// ("ns", "us" (also with the micro sign), "ms", "s", "m", "h"); the text "0" alone is also accepted.
// Errors (InvalidArgument): `time: invalid duration "<text>"`, `time: missing unit in duration "<text>"`,
// `time: unknown unit "<unit>" in duration "<text>"`, and the invalid-duration text on overflow.
Result<Duration> ParseDuration(std::string_view text);

// The canonical text: "0s", "1.5s", "1m30s", "2h0m0s", "500ms", "1.5µs", "100ns"; negative values get "-".
std::string FormatDuration(Duration d);

// The duration in seconds as a floating-point number.
double DurationSeconds(Duration d);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_DURATION_H_
