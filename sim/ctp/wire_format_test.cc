/*
 * Checks the wire format by encoding frames and decoding them again, then by feeding damaged
 * bodies and bad length prefixes. Tests that call DecodeFrame directly strip the prefix with Body,
 * while the stream test leaves that to FrameSplitter. Table-driven cases carry a label that is
 * printed on failure.
 */
#include "sim/ctp/wire_format.h"

#include <gtest/gtest.h>

#include <cstring>

namespace yv::ctp {
namespace {

// Drops the 4-byte length prefix, since DecodeFrame expects the body alone.
std::string Body(const std::string& frame) { return frame.substr(4); }

TEST(WireFormatTest, FramesRoundTrip) {
  CThostFtdcRspInfoField info{};
  info.ErrorID = 26;
  std::strcpy(info.ErrorMsg, "msg");
  CThostFtdcTradeField trade{};
  std::strcpy(trade.TradeID, "77");
  trade.Volume = 3;
  trade.Price = 3500.5;
  const struct {
    const char* what;
    FrameHead head;
    bool with_info;
    // The rows cover all four combinations of the two optional sections. The request id -5 checks
    // that the sign survives, and the sequence number 4000000000, above the int32_t maximum,
    // checks that it stays unsigned.
    bool with_record;
  } cases[] = {
      {"bare", {MsgType::kHeartbeat, true, 0, 0}, false, false},
      {"info only, not last", {MsgType::kRspQryTrade, false, 0, -5}, true, false},
      {"record only", {MsgType::kRtnTrade, true, 4000000000u, 0}, false, true},
      {"both", {MsgType::kRspQryTrade, true, 9, 123456}, true, true},
  };
  for (const auto& c : cases) {
    std::string frame = EncodeFrameWith(c.head, c.with_info ? &info : nullptr, c.with_record ? &trade : nullptr);
    std::optional<Frame> f = DecodeFrame(Body(frame));
    // ASSERT rather than EXPECT, because the lines below dereference f.
    ASSERT_TRUE(f.has_value()) << c.what;
    EXPECT_EQ(f->head.type, c.head.type) << c.what;
    EXPECT_EQ(f->head.is_last, c.head.is_last) << c.what;
    EXPECT_EQ(f->head.seq, c.head.seq) << c.what;
    EXPECT_EQ(f->head.request_id, c.head.request_id) << c.what;
    ASSERT_EQ(f->info.has_value(), c.with_info) << c.what;
    if (c.with_info) {
      EXPECT_EQ(f->info->ErrorID, 26) << c.what;
    }
    ASSERT_EQ(f->has_record, c.with_record) << c.what;
    if (c.with_record) {
      CThostFtdcTradeField out;
      ASSERT_TRUE(DecodeRecord(f->record, &out)) << c.what;
      EXPECT_STREQ(out.TradeID, "77") << c.what;
      EXPECT_EQ(out.Price, 3500.5) << c.what;
    }
  }
}

TEST(WireFormatTest, SetFrameSeqChangesOnlyTheSequence) {
  std::string frame = EncodeFrame(FrameHead{MsgType::kReqQryOrder, true, 0, 17}, nullptr, nullptr);
  // Four different bytes, so a wrong byte order would show. The request id lies directly behind
  // the sequence number, and 17 coming back shows that the write did not spill over.
  SetFrameSeq(&frame, 0x01020304);
  std::optional<Frame> f = DecodeFrame(Body(frame));
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->head.seq, 0x01020304u);
  EXPECT_EQ(f->head.request_id, 17);
}

TEST(WireFormatTest, BadBodiesDoNotDecode) {
  // The null needs a typed cast, as the template cannot deduce R from a plain nullptr. The result
  // is a bare 10-byte body with flags 1.
  std::string good = Body(EncodeFrameWith(FrameHead{MsgType::kRtnOrder, true, 1, 0}, nullptr,
                                          static_cast<const CThostFtdcOrderField*>(nullptr)));
  std::string unknown_flag = good;
  unknown_flag[1] = static_cast<char>(unknown_flag[1] | 0x40);
  std::string record_flag_without_record = good;
  // Flags become 5, but no bytes follow the head, so reading the section's 2-byte length already
  // fails.
  record_flag_without_record[1] = static_cast<char>(record_flag_without_record[1] | 0x04);
  const struct {
    const char* what;
    std::string body;
  } cases[] = {
      {"too short", good.substr(0, 5)},
      {"unknown flag", unknown_flag},
      {"announced record missing", record_flag_without_record},
      {"trailing byte", good + "x"},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeFrame(c.body).has_value()) << c.what;
}

TEST(WireFormatTest, SplitterCutsAStreamFedByteByByte) {
  std::string stream;
  for (int i = 0; i < 5; ++i)
    stream += EncodeFrame(FrameHead{MsgType::kAck, true, static_cast<uint32_t>(i), 0}, nullptr, nullptr);
  FrameSplitter splitter;
  std::vector<uint32_t> seqs;
  for (char c : stream) {
    // One byte at a time makes each frame pass through every partial state: Next yields nothing
    // for its first 13 bytes and the body on the 14th.
    splitter.Append(std::string_view(&c, 1));
    while (std::optional<std::string> body = splitter.Next()) seqs.push_back(DecodeFrame(*body)->head.seq);
  }
  EXPECT_FALSE(splitter.failed());
  EXPECT_EQ(seqs, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  // Nothing is left over once the fifth frame has been taken.
  EXPECT_EQ(splitter.pending(), 0u);
}

TEST(WireFormatTest, SplitterRefusesBadLengthsBeforeReadingThem) {
  const struct {
    const char* what;
    std::string prefix;
  } cases[] = {
      {"empty frame", std::string("\0\0\0\0", 4)},
      {"over the cap", std::string("\x01\x00\x01\x00", 4)},  // 65537 bytes
      {"huge", std::string("\xff\xff\xff\xff", 4)},
  };
  for (const auto& c : cases) {
    FrameSplitter splitter;
    splitter.Append(c.prefix);
    EXPECT_FALSE(splitter.Next().has_value()) << c.what;
    // Next also returns nullopt when it merely waits for more bytes, so failed() is what tells a
    // refusal apart. Only the prefix was supplied, hence the verdict rests on the length alone.
    EXPECT_TRUE(splitter.failed()) << c.what;
  }
}

TEST(WireFormatTest, RequestKinds) {
  // The first two lines test both ends of the request range, the next two a type below it and one
  // above. For queries, kReqOrderInsert is a request that lies below the query range.
  EXPECT_TRUE(IsRequest(MsgType::kReqAuthenticate));
  EXPECT_TRUE(IsRequest(MsgType::kReqQryTradingAccount));
  EXPECT_FALSE(IsRequest(MsgType::kSubscribe));
  EXPECT_FALSE(IsRequest(MsgType::kRspUserLogin));
  EXPECT_TRUE(IsQuery(MsgType::kReqQryOrder));
  EXPECT_FALSE(IsQuery(MsgType::kReqOrderInsert));
  EXPECT_STREQ(MsgTypeName(MsgType::kReqOrderAction), "ReqOrderAction");
}

}  // namespace
}  // namespace yv::ctp
