/*
 * Builds frames with the wire encoder, strips the length prefix and compares the journal line with
 * the expected text. Covered are an order with characters that need escaping, a login whose
 * password must not show, and bodies that give no line.
 */
#include "sim/ctp/front_journal.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sim/ctp/wire_format.h"

namespace yv::ctp {
namespace {

// The prefix takes the first 4 bytes; JournalLine expects the body that follows it.
std::string Body(const std::string& frame) { return frame.substr(4); }  // without the length prefix

TEST(FrontJournalTest, OneLinePerRequestWithEveryFieldOfItsRecord) {
  CThostFtdcInputOrderField in{};
  std::strcpy(in.BrokerID, "9999");
  std::strcpy(in.InstrumentID, "rb 2405=%");
  in.Direction = '1';
  in.VolumeTotalOriginal = 3;
  in.LimitPrice = 3500.5;
  const std::string frame = EncodeFrameWith(FrameHead{MsgType::kReqOrderInsert, true, 4, 17}, nullptr, &in);
  const std::string line = JournalLine(2, Body(frame), std::chrono::steady_clock::time_point(std::chrono::seconds(1)));
  // Searching backwards from position 0 can match only at the start, so this is a prefix test. One
  // second appears as 1000000000 ns.
  EXPECT_EQ(line.rfind("t=1000000000 link=2 type=ReqOrderInsert request_id=17 BrokerID=9999 InvestorID= ", 0), 0u)
      << line;
  // The spaces around the pattern pin the whole value, not just a part of it.
  EXPECT_NE(line.find(" InstrumentID=rb%202405%3D%25 "), std::string::npos) << line;
  EXPECT_NE(line.find(" Direction=1 "), std::string::npos);
  EXPECT_NE(line.find(" OrderPriceType= "), std::string::npos) << "a zero char is an empty value";
  EXPECT_NE(line.find(" VolumeTotalOriginal=3 "), std::string::npos);
  EXPECT_NE(line.find(" LimitPrice=3500.5 "), std::string::npos);

  CThostFtdcReqUserLoginField login{};
  std::strcpy(login.Password, "secret");
  const std::string login_frame = EncodeFrameWith(FrameHead{MsgType::kReqUserLogin, true, 1, 1}, nullptr, &login);
  const std::string login_line = JournalLine(1, Body(login_frame), {});
  EXPECT_NE(login_line.find(" Password=*** "), std::string::npos);
  // Searches the entire line, so the password may not turn up under another field either.
  EXPECT_EQ(login_line.find("secret"), std::string::npos);

  // A heartbeat is a valid frame but not a request.
  EXPECT_EQ(JournalLine(1, Body(EncodeFrame(FrameHead{MsgType::kHeartbeat, true, 0, 0}, nullptr, nullptr)), {}), "");
  EXPECT_EQ(JournalLine(1, "\x01", {}), "");
}

}  // namespace
}  // namespace yv::ctp
