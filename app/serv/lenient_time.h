// The shell's names for the lenient date-time reader (platform/core/util/lenient_time.h).
#ifndef YV_APP_SERV_LENIENT_TIME_H_
#define YV_APP_SERV_LENIENT_TIME_H_

#include "platform/core/util/lenient_time.h"

namespace yv::serv {

using TimePoint = LenientTime;
inline constexpr TimePoint kZeroTime = kZeroLenientTime;
using yv::FormatVersionTime;
using yv::ParseLenientTime;

}  // namespace yv::serv

#endif  // YV_APP_SERV_LENIENT_TIME_H_
