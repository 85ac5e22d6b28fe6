/*
 * Converts between instants and wall-clock fields and does day arithmetic on the latter. A fixed
 * zone is computed with chrono by shifting the instant by its offset; the local zone goes through
 * the C library, which knows its clock changes. AddDays and ToString build on this pair of
 * conversions.
 */
#include "platform/data/tradetime/zoned_time.h"

#include <ctime>

#include <fmt/format.h>

namespace yv::tradetime {
namespace {

using std::chrono::days;
using std::chrono::sys_days;

// Civil fields of a UTC instant (no zone).
CivilTime CivilOfUtc(Seconds t) {
  // floor, not truncation, keeps instants before 1970 right: one second before the epoch is
  // 1969-12-31 23:59:59.
  sys_days d = std::chrono::floor<days>(t);
  std::chrono::year_month_day ymd(d);
  std::chrono::hh_mm_ss hms(t - d);
  CivilTime c;
  c.year = static_cast<int>(ymd.year());
  c.month = static_cast<int>(static_cast<unsigned>(ymd.month()));
  c.day = static_cast<int>(static_cast<unsigned>(ymd.day()));
  c.hour = static_cast<int>(hms.hours().count());
  c.minute = static_cast<int>(hms.minutes().count());
  c.second = static_cast<int>(hms.seconds().count());
  c.weekday = static_cast<int>(std::chrono::weekday(d).c_encoding());
  return c;
}

// The UTC instant of civil fields, normalising out-of-range fields.
Seconds UtcOfCivil(const CivilTime& c) {
  // Months first (they change the year), then everything else as a plain offset.
  int months = c.year * 12 + (c.month - 1);
  // Rounds the year down for negative totals too, so the month stays in 1 to 12. Month 14 of 2024
  // gives 24301 months: year 2025, month 2.
  int year = months >= 0 ? months / 12 : -((-months + 11) / 12);
  int month = months - year * 12 + 1;
  sys_days base = sys_days(std::chrono::year(year) / std::chrono::month(static_cast<unsigned>(month)) / 1);
  return Seconds(base) + days(c.day - 1) + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
         std::chrono::seconds(c.second);
}

}  // namespace

TimeZone TimeZone::Fixed(std::string name, int offset_seconds) {
  TimeZone z;
  z.local_ = false;
  z.name_ = std::move(name);
  z.offset_ = offset_seconds;
  return z;
}

CivilTime TimeZone::ToCivil(Seconds t) const {
  if (!local_) return CivilOfUtc(t + std::chrono::seconds(offset_));
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  CivilTime c;
  c.year = tm.tm_year + 1900;
  c.month = tm.tm_mon + 1;
  c.day = tm.tm_mday;
  c.hour = tm.tm_hour;
  c.minute = tm.tm_min;
  c.second = tm.tm_sec;
  c.weekday = tm.tm_wday;
  return c;
}

Seconds TimeZone::FromCivil(const CivilTime& c) const {
  if (!local_) return UtcOfCivil(c) - std::chrono::seconds(offset_);
  std::tm tm{};
  tm.tm_year = c.year - 1900;
  tm.tm_mon = c.month - 1;
  tm.tm_mday = c.day;
  tm.tm_hour = c.hour;
  tm.tm_min = c.minute;
  tm.tm_sec = c.second;
  // -1 lets mktime find out whether daylight-saving time applies; 0 would shift summer times by an
  // hour in zones that have it.
  tm.tm_isdst = -1;
  std::time_t tt = mktime(&tm);
  return Seconds(std::chrono::seconds(tt));
}

std::string TimeZone::Abbreviation(Seconds t) const {
  if (!local_) return name_;
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm.tm_zone != nullptr ? std::string(tm.tm_zone) : std::string();
}

std::string ZonedTime::ToString() const {
  CivilTime c = civil();
  // The offset is what separates the wall clock from UTC at this instant.
  auto offset = (UtcOfCivil(c) - instant).count();
  char sign = offset < 0 ? '-' : '+';
  // The sign is split off first, so the division and remainder run on a positive number: -12600
  // prints as -0330.
  if (offset < 0) offset = -offset;
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d} {}{:02d}{:02d}", c.year, c.month, c.day, c.hour,
                     c.minute, c.second, sign, offset / 3600, (offset % 3600) / 60);
}

// Changes the day field rather than adding 86400 seconds, so the clock time survives a
// daylight-saving change; FromCivil carries day 32 into the next month.
ZonedTime AddDays(const ZonedTime& t, int n) {
  CivilTime c = t.civil();
  c.day += n;
  return ZonedTime{t.zone.FromCivil(c), t.zone};
}

ZonedTime NextDay(const ZonedTime& t) { return AddDays(t, 1); }

// Answers 0 for a month outside 1 to 12.
int DaysInMonth(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  if (month == 2 && std::chrono::year(year).is_leap()) return 29;
  return kDays[month - 1];
}

}  // namespace yv::tradetime
