/*
 * Builds length-prefixed frames and reads them back, from a byte stream fed in pieces of any size.
 * EncodeFrame returns a frame with its prefix, and SetFrameSeq can patch the sequence number in
 * place afterwards. On the receiving side FrameSplitter strips the prefix and DecodeFrame parses
 * the body, so offsets in a body are 4 less than in a whole frame. Malformed input ends in
 * nullopt, and a bad length also puts the splitter in a lasting failed state.
 */
#include "sim/ctp/wire_format.h"

namespace yv::ctp {
namespace {

constexpr uint8_t kFlagLast = 1;
constexpr uint8_t kFlagInfo = 2;
constexpr uint8_t kFlagRecord = 4;
// Type, flags, sequence number and request id: 10 bytes, without the length prefix. Sections start
// at this offset in a body.
constexpr size_t kHeadBytes = 1 + 1 + 4 + 4;

// Keeps only the low 16 bits, so a section must not exceed 65535 bytes.
void PutU16(size_t v, std::string* out) {
  out->push_back(static_cast<char>(v & 0xff));
  out->push_back(static_cast<char>((v >> 8) & 0xff));
}

void PutU32(uint32_t v, std::string* out) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

uint32_t GetU32(std::string_view s, size_t at) {
  uint32_t v = 0;
  // The inner cast to uint8_t stops sign extension: where char is signed, byte 0xff would
  // otherwise widen to 0xffffffff and overwrite the higher bytes.
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(s[at + i])) << (8 * i);
  return v;
}

size_t GetU16(std::string_view s, size_t at) {
  return static_cast<uint8_t>(s[at]) | (static_cast<size_t>(static_cast<uint8_t>(s[at + 1])) << 8);
}

// Reads one length-prefixed section at *pos.
std::optional<std::string_view> Section(std::string_view body, size_t* pos) {
  // The unsigned subtraction needs *pos <= body.size(). DecodeFrame ensures this by checking for
  // the full head first, and each successful call keeps it true.
  if (body.size() - *pos < 2) return std::nullopt;
  size_t len = GetU16(body, *pos);
  *pos += 2;
  if (body.size() - *pos < len) return std::nullopt;
  std::string_view s = body.substr(*pos, len);
  *pos += len;
  // A view into body, valid only as long as the caller's bytes.
  return s;
}

}  // namespace

// A range test on the numeric values 10 to 18, so a new request type must be numbered inside the
// range. Hello and subscribe (2 and 3) fall outside.
bool IsRequest(MsgType type) {
  auto v = static_cast<uint8_t>(type);
  return v >= static_cast<uint8_t>(MsgType::kReqAuthenticate) &&
         v <= static_cast<uint8_t>(MsgType::kReqQryTradingAccount);
}

bool IsQuery(MsgType type) {
  auto v = static_cast<uint8_t>(type);
  return v >= static_cast<uint8_t>(MsgType::kReqQryOrder) && v <= static_cast<uint8_t>(MsgType::kReqQryTradingAccount);
}

const char* MsgTypeName(MsgType type) {
  switch (type) {
    case MsgType::kHeartbeat:
      return "Heartbeat";
    case MsgType::kHello:
      return "Hello";
    case MsgType::kSubscribe:
      return "Subscribe";
    case MsgType::kReqAuthenticate:
      return "ReqAuthenticate";
    case MsgType::kReqUserLogin:
      return "ReqUserLogin";
    case MsgType::kReqSettlementInfoConfirm:
      return "ReqSettlementInfoConfirm";
    case MsgType::kReqOrderInsert:
      return "ReqOrderInsert";
    case MsgType::kReqOrderAction:
      return "ReqOrderAction";
    case MsgType::kReqQryOrder:
      return "ReqQryOrder";
    case MsgType::kReqQryTrade:
      return "ReqQryTrade";
    case MsgType::kReqQryInvestorPosition:
      return "ReqQryInvestorPosition";
    case MsgType::kReqQryTradingAccount:
      return "ReqQryTradingAccount";
    case MsgType::kHelloAck:
      return "HelloAck";
    case MsgType::kLimits:
      return "Limits";
    case MsgType::kAck:
      return "Ack";
    case MsgType::kRspAuthenticate:
      return "RspAuthenticate";
    case MsgType::kRspUserLogin:
      return "RspUserLogin";
    case MsgType::kRspSettlementInfoConfirm:
      return "RspSettlementInfoConfirm";
    case MsgType::kRspOrderInsert:
      return "RspOrderInsert";
    case MsgType::kRspOrderAction:
      return "RspOrderAction";
    case MsgType::kRspQryOrder:
      return "RspQryOrder";
    case MsgType::kRspQryTrade:
      return "RspQryTrade";
    case MsgType::kRspQryInvestorPosition:
      return "RspQryInvestorPosition";
    case MsgType::kRspQryTradingAccount:
      return "RspQryTradingAccount";
    case MsgType::kRspError:
      return "RspError";
    case MsgType::kRtnOrder:
      return "RtnOrder";
    case MsgType::kRtnTrade:
      return "RtnTrade";
    case MsgType::kErrRtnOrderInsert:
      return "ErrRtnOrderInsert";
    case MsgType::kErrRtnOrderAction:
      return "ErrRtnOrderAction";
  }
  // Reached for values that name no enumerator, which DecodeFrame can produce because it casts the
  // type byte unchecked.
  return "Unknown";
}

std::string EncodeFrame(const FrameHead& head, const CThostFtdcRspInfoField* info, const std::string* record) {
  std::string out;
  out.resize(4);  // length, filled in below
  out.push_back(static_cast<char>(head.type));
  uint8_t flags =
      (head.is_last ? kFlagLast : 0) | (info != nullptr ? kFlagInfo : 0) | (record != nullptr ? kFlagRecord : 0);
  out.push_back(static_cast<char>(flags));
  PutU32(head.seq, &out);
  // A negative id travels as its two's complement bits: -5 is sent as 0xfffffffb and cast back in
  // DecodeFrame.
  PutU32(static_cast<uint32_t>(head.request_id), &out);
  if (info != nullptr) {
    std::string bytes;
    EncodeRecord(*info, &bytes);
    PutU16(bytes.size(), &out);
    out += bytes;
  }
  if (record != nullptr) {
    PutU16(record->size(), &out);
    out += *record;
  }
  // The prefix does not count itself: a frame without sections is 14 bytes long and announces 10.
  uint32_t len = static_cast<uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((len >> (8 * i)) & 0xff);
  return out;
}

// The sequence number starts at byte 6, after the prefix (4), type (1) and flags (1). The frame
// must already hold a full head; its length does not change, so the prefix stays valid.
void SetFrameSeq(std::string* frame, uint32_t seq) {
  for (int i = 0; i < 4; ++i) (*frame)[6 + i] = static_cast<char>((seq >> (8 * i)) & 0xff);
}

std::optional<Frame> DecodeFrame(std::string_view body) {
  if (body.size() < kHeadBytes) return std::nullopt;
  Frame f;
  f.head.type = static_cast<MsgType>(static_cast<uint8_t>(body[0]));
  auto flags = static_cast<uint8_t>(body[1]);
  // Any bit outside the low three refuses the frame, so a new flag needs decoder support before a
  // peer may send it.
  if ((flags & ~(kFlagLast | kFlagInfo | kFlagRecord)) != 0) return std::nullopt;
  f.head.is_last = (flags & kFlagLast) != 0;
  f.head.seq = GetU32(body, 2);
  f.head.request_id = static_cast<int32_t>(GetU32(body, 6));
  size_t pos = kHeadBytes;
  if (flags & kFlagInfo) {
    auto bytes = Section(body, &pos);
    if (!bytes) return std::nullopt;
    CThostFtdcRspInfoField info;
    if (!DecodeRecord(*bytes, &info)) return std::nullopt;
    f.info = info;
  }
  if (flags & kFlagRecord) {
    auto bytes = Section(body, &pos);
    if (!bytes) return std::nullopt;
    f.has_record = true;
    // Copied, so the Frame does not depend on body. The bytes stay encoded; the caller picks the
    // record type to decode them into.
    f.record = std::string(*bytes);
  }
  // The sections must use up the body exactly; leftover bytes make it invalid.
  if (pos != body.size()) return std::nullopt;
  return f;
}

void FrameSplitter::Append(std::string_view bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 4096 && start_ * 2 > buffer_.size()) {
    // Consumed bytes are dropped only when they exceed 4096 and outnumber the unread ones, so each
    // move is cheaper than what was already read. With start_ 5000 and 9000 bytes held, 4000 are
    // moved; with 12000 held, nothing is.
    buffer_.erase(0, start_);
    start_ = 0;
  }
  buffer_.append(bytes);
}

std::optional<std::string> FrameSplitter::Next() {
  if (failed_ || buffer_.size() - start_ < 4) return std::nullopt;
  uint32_t len = GetU32(buffer_, start_);
  // Lengths 1 to 9 pass here and are refused by DecodeFrame. After a bad length the next frame
  // boundary is unknown, so failed_ is never reset.
  if (len == 0 || len > kMaxFrameBytes) {
    failed_ = true;
    return std::nullopt;
  }
  // start_ stays put until the whole body has arrived, so a later call reads the same prefix
  // again.
  if (buffer_.size() - start_ - 4 < len) return std::nullopt;
  std::string body = buffer_.substr(start_ + 4, len);
  start_ += 4 + len;
  return body;
}

}  // namespace yv::ctp
