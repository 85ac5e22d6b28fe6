// The adapter's settings file "kestrion.ini" in the working folder, read once at start with inih.
//
//   [default]
//   loglevel = 2           ; 0 TRACE, 1 DEBUG, 2 INFO, 3 WARN, 4 ERROR, 5 FATAL; any other value INFO
//   connect_time_out = 10  ; seconds the session waits for the broker's front before it gives up
//
// Section and key names are compared without regard to case. A value is read from its start as C's strtol
// with base 0 reads it (decimal, "0x" hexadecimal, leading "0" octal; text after the number ignored); a
// value without a leading number, one out of range (for the time-out also a negative one), a missing key or
// section and a missing or unreadable file give the default. Lines that do not parse are skipped; nothing
// is logged. Pure function of the file: thread-safe.
#pragma once

#include <cstdint>
#include <string>

namespace yv::kestrion {

inline constexpr char kSettingsFileName[] = "kestrion.ini";

struct AdapterSettings {
  long log_level = 2;
  int32_t connect_timeout_seconds = 10;
};

AdapterSettings LoadSettings(const std::string& path);

}  // namespace yv::kestrion
