// Reading of the clock texts of trading-time sections ("9:30", "21:00:00", "2019-5-20 9:30", ...).
//
// The forms, tried in this order (the first that matches the whole text wins):
//   1  month/day/year                 5/20/2019
//   2  month/day/year h:m:s           5/20/2019 9:30:00
//   3  year-month-day h:m:s           2019-5-20 9:30:00
//   4  year-month-day h:m             2019-5-20 9:30
//   5  year-month-day                 2019-5-20
//   6  month-day                      5-20              (current year)
//   7  h:m:s                          21:00:00          (current date)
//   8  h:m                            9:30              (current date)
//   9  h                              9                 (current date)
//  10  h:m:s Mon day, year ZONE       9:30:00 May 20, 2019 CST
//  11  yyyy-mm-dd h:mm:ss[.frac] +hhmm ZONE    2019-05-20 09:30:00.5 +0800 CST
// In forms 1 to 10 a month, day, hour, minute or second has one or two digits and a year four; form 11
// has two-digit fields (the hour one or two). A fraction of a second after the seconds (a point and up
// to nine digits) is accepted in every form with seconds and dropped. Values out of range (hour 24,
// minute 60, 31 April) and any extra character, blanks included, make a form fail.
//
// Results are in the machine's local zone and the current date is the local date of `now`. Form 10
// keeps its named zone as a zone of offset 0 unless the name is the local zone's abbreviation (then it
// is local time); form 11 keeps its offset under its name. In both a zone named UTC means local wall
// clock time.
//
// Pure and thread-safe.
#ifndef YV_PLATFORM_DATA_TRADETIME_CLOCK_TEXT_H_
#define YV_PLATFORM_DATA_TRADETIME_CLOCK_TEXT_H_

#include <string_view>

#include "platform/core/util/status.h"
#include "platform/data/tradetime/zoned_time.h"

namespace yv::tradetime {

// The time a clock text stands for. Error: InvalidArgument "Can't parse string as time: " + the text.
Result<ZonedTime> ParseClockText(std::string_view text, Seconds now);

}  // namespace yv::tradetime

#endif  // YV_PLATFORM_DATA_TRADETIME_CLOCK_TEXT_H_
