// A lenient reader of date-time texts and the schema-version text form. Texts without a zone are local
// time unless the caller reads them as UTC. Pure functions, thread-safe (the local time zone is read through
// the C library).
#ifndef YV_PLATFORM_CORE_UTIL_LENIENT_TIME_H_
#define YV_PLATFORM_CORE_UTIL_LENIENT_TIME_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace yv {

// Microseconds cover every year from 1 to 9999 (nanoseconds would not).
using LenientTime = std::chrono::sys_time<std::chrono::microseconds>;

// Year 1, January 1, 00:00:00 UTC: the time of a build time text that cannot be read.
inline constexpr LenientTime kZeroLenientTime =
    LenientTime(std::chrono::sys_days(std::chrono::year(1) / 1 / 1).time_since_epoch());

// How a text without a zone is read.
enum class ZonelessAs { kLocal, kUtc };

// Reads "YYYY-MM-DD", optionally followed by " " or "T" and "HH:MM", ":SS", a fraction of any length
// (microseconds kept) and a zone ("Z", "+08:00", "+0800", "+08"); "/" may separate the date parts. Leading
// and trailing blanks are ignored. nullopt when the text is none of these or names an impossible date or time.
std::optional<LenientTime> ParseLenientTime(std::string_view text, ZonelessAs zoneless = ZonelessAs::kLocal);

// True when `text` is a date alone ("YYYY-MM-DD" or with "/"), without a time of day.
bool IsDateOnly(std::string_view text);

// The schema-version text of a time: local "YYYY-MM-DD HH:MM:SS", whole seconds (fractions are dropped).
std::string FormatVersionTime(LenientTime time);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_LENIENT_TIME_H_
