#include "platform/backtest/serv/bt_time.h"

namespace yv::backtest {

bool IsValidTimestamp(const google::protobuf::Timestamp& t) {
  return IsValid(FromTimestamp(t));
}

bool IsWeekday(Instant t) {
  // 1970-01-01 was a Thursday: with Sunday as 0, its weekday is 4.
  const int64_t weekday = ((DayNumber(t) + 4) % 7 + 7) % 7;
  return weekday >= 1 && weekday <= 5;
}

}  // namespace yv::backtest
