// ZonedTime: a point in time (whole seconds) together with the zone whose wall clock it is read in, either
// the machine's local zone (the TZ environment, through the C library) or a fixed offset with a name.
// Calendar arithmetic ("the same clock time on the next day") runs on the zone's wall clock.
//
// Values; thread-safe (the local zone is read through localtime_r/mktime).
#ifndef YV_PLATFORM_DATA_TRADETIME_ZONED_TIME_H_
#define YV_PLATFORM_DATA_TRADETIME_ZONED_TIME_H_

#include <chrono>
#include <string>

namespace yv::tradetime {

using Seconds = std::chrono::sys_seconds;

// Wall-clock fields. `weekday` (0 Sunday .. 6 Saturday) is filled by TimeZone::ToCivil and ignored by
// FromCivil, which also accepts fields outside their ranges and normalises them (day 32 is the 1st of
// the next month, hour 24 the next day's 0:00).
struct CivilTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int weekday = 0;

  friend bool operator==(const CivilTime&, const CivilTime&) = default;
};

class TimeZone {
 public:
  // The machine's local zone.
  static TimeZone Local() { return TimeZone(); }
  // A fixed offset east of UTC with a name ("CST", +8 h).
  static TimeZone Fixed(std::string name, int offset_seconds);

  bool is_local() const { return local_; }
  // For a fixed zone: its name and offset.
  const std::string& name() const { return name_; }
  int offset_seconds() const { return offset_; }

  CivilTime ToCivil(Seconds t) const;
  // The instant of the given wall clock. In the local zone a time that a daylight-saving change skips
  // or repeats is resolved as the C library's mktime does.
  Seconds FromCivil(const CivilTime& c) const;
  // The local zone's abbreviation at `t` ("CST", "CEST"); the name of a fixed zone.
  std::string Abbreviation(Seconds t) const;

  friend bool operator==(const TimeZone& a, const TimeZone& b) {
    return a.local_ == b.local_ && (a.local_ || (a.offset_ == b.offset_ && a.name_ == b.name_));
  }

 private:
  TimeZone() = default;

  bool local_ = true;
  std::string name_;
  int offset_ = 0;
};

struct ZonedTime {
  Seconds instant{};
  TimeZone zone = TimeZone::Local();

  CivilTime civil() const { return zone.ToCivil(instant); }
  std::chrono::system_clock::time_point time_point() const {
    return std::chrono::time_point_cast<std::chrono::system_clock::duration>(instant);
  }
  // "2019-05-20 09:30:00 +0800" in its zone.
  std::string ToString() const;

  friend bool operator==(const ZonedTime& a, const ZonedTime& b) = default;
};

// The same wall-clock time on the next calendar day in the same zone.
ZonedTime NextDay(const ZonedTime& t);
// `t` moved by `days` calendar days (may be negative) on its zone's wall clock.
ZonedTime AddDays(const ZonedTime& t, int days);
// Days in a month of the proleptic Gregorian calendar.
int DaysInMonth(int year, int month);

}  // namespace yv::tradetime

#endif  // YV_PLATFORM_DATA_TRADETIME_ZONED_TIME_H_
