// Instants and UTC calendar arithmetic of the backtest engine. Every time of a backtest stands in UTC: the
// weekday of a day, the end of a day and the next day are all taken on the UTC calendar.
//
// An Instant covers the whole range of a protobuf Timestamp (years 1 to 9999) at nanosecond resolution, which
// a nanosecond system_clock time point cannot. Plain values; all functions are pure and thread-safe.
#ifndef YV_PLATFORM_BACKTEST_SERV_BT_TIME_H_
#define YV_PLATFORM_BACKTEST_SERV_BT_TIME_H_

#include <cstdint>

#include <google/protobuf/timestamp.pb.h>

namespace yv::backtest {

struct Instant {
  int64_t sec = 0;   // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;  // 0 to 999,999,999
  friend bool operator==(const Instant& a, const Instant& b) { return a.sec == b.sec && a.nsec == b.nsec; }
  friend bool operator<(const Instant& a, const Instant& b) {
    return a.sec < b.sec || (a.sec == b.sec && a.nsec < b.nsec);
  }
  friend bool operator>(const Instant& a, const Instant& b) { return b < a; }
  friend bool operator<=(const Instant& a, const Instant& b) { return !(b < a); }
  friend bool operator>=(const Instant& a, const Instant& b) { return !(a < b); }
};

inline constexpr int64_t kSecondsPerDay = 86400;
// The earliest instant a Timestamp holds, 0001-01-01T00:00:00Z: the time of a backtest's opening snapshot,
// before every real time, and the "not set" value of a backtest's begin date.
inline constexpr Instant kZeroTime{-62135596800, 0};
// The latest instant a Timestamp holds, 9999-12-31T23:59:59.999999999Z.
inline constexpr Instant kMaxTime{253402300799, 999999999};

// True when `t` is a valid Timestamp: seconds within years 1 to 9999 and nanos 0 to 999,999,999.
bool IsValidTimestamp(const google::protobuf::Timestamp& t);

// The same for an instant.
inline bool IsValid(Instant t) {
  return t.sec >= kZeroTime.sec && t.sec <= kMaxTime.sec && t.nsec >= 0 && t.nsec <= 999999999;
}

inline Instant FromTimestamp(const google::protobuf::Timestamp& t) { return Instant{t.seconds(), t.nanos()}; }
inline google::protobuf::Timestamp ToTimestamp(Instant t) {
  google::protobuf::Timestamp out;
  out.set_seconds(t.sec);
  out.set_nanos(t.nsec);
  return out;
}
inline void SetTimestamp(google::protobuf::Timestamp* out, Instant t) {
  out->set_seconds(t.sec);
  out->set_nanos(t.nsec);
}

// The number of the UTC calendar day of `t` (day 0 is 1970-01-01).
inline int64_t DayNumber(Instant t) {
  return t.sec >= 0 ? t.sec / kSecondsPerDay : -((-t.sec + kSecondsPerDay - 1) / kSecondsPerDay);
}

// Midnight (UTC) of the day of `t` plus 24 hours less 1 nanosecond: the last instant of that day.
inline Instant EndOfDay(Instant t) { return Instant{DayNumber(t) * kSecondsPerDay + kSecondsPerDay - 1, 999999999}; }

// `t` moved by `days` calendar days, same clock time.
inline Instant AddDays(Instant t, int64_t days) { return Instant{t.sec + days * kSecondsPerDay, t.nsec}; }

// Monday to Friday on the UTC calendar.
bool IsWeekday(Instant t);

// `to` − `from` in seconds, with the fraction.
inline double SecondsBetween(Instant from, Instant to) {
  return static_cast<double>(to.sec - from.sec) + static_cast<double>(to.nsec - from.nsec) / 1e9;
}

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_BT_TIME_H_
