// The front's journal of the requests it receives, for tests that check what a client sent: one text line
// per request frame, written as the frame is read (before any delay fault):
//
//   t=<steady clock ns> link=<n> type=ReqOrderInsert request_id=<n> BrokerID=9999 InvestorID=u1 ...
//
// every field of the request's record in declaration order (the authenticating edition's layout), texts
// with bytes outside '!'..'~' and '%', '=' written as %XX, chars the same way (an empty value for a zero),
// ints in decimal, doubles with 17 significant digits. Password and AuthCode are written as "***" when not
// empty. The steady clock is the machine's monotonic clock, so that times of other processes compare.
//
// Pure functions: thread-safe.
#ifndef YV_SIM_CTP_FRONT_JOURNAL_H_
#define YV_SIM_CTP_FRONT_JOURNAL_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace yv::ctp {

// The journal line of a frame body (without its length prefix), or "" when the frame is not a request
// (greetings, subscriptions, heartbeats) or does not decode.
std::string JournalLine(uint64_t link, std::string_view body, std::chrono::steady_clock::time_point received);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FRONT_JOURNAL_H_
