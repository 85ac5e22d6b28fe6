// Frames of the link between the trader API and the front.
//
// A frame is a 4-byte little-endian length of what follows, then: message type (1 byte), flags (1 byte:
// bit 0 last answer of a request, bit 1 error information follows, bit 2 a record follows), sequence number
// (4 bytes), request id (4 bytes, signed), the error information (CThostFtdcRspInfoField) and the record,
// each in the field codec's encoding and each preceded by its 2-byte length. The sequence number of a
// request is the client's own count of requests on the link, echoed by the front's kAck; that of a private
// topic message is its place in the user's private topic of the trading day; otherwise it is 0.
//
// FrameSplitter is a plain value (one owner); the functions are pure and thread-safe.
#ifndef YV_SIM_CTP_WIRE_FORMAT_H_
#define YV_SIM_CTP_WIRE_FORMAT_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "sim/ctp/field_codec.h"
#include "sim/ctp/trader_fields.h"

namespace yv::ctp {

inline constexpr char kWireMagic[] = "YVCTP";
inline constexpr int kProtocolVersion = 1;
// The largest frame either side accepts; records are far smaller.
inline constexpr uint32_t kMaxFrameBytes = 64 * 1024;

enum class MsgType : uint8_t {
  kHeartbeat = 1,  // both ways, no body

  // Client to front.
  kHello = 2,      // WireHello
  kSubscribe = 3,  // WireSubscribe
  kReqAuthenticate = 10,
  kReqUserLogin = 11,
  kReqSettlementInfoConfirm = 12,
  kReqOrderInsert = 13,
  kReqOrderAction = 14,
  kReqQryOrder = 15,
  kReqQryTrade = 16,
  kReqQryInvestorPosition = 17,
  kReqQryTradingAccount = 18,

  // Front to client.
  kHelloAck = 40,  // WireHelloAck
  kLimits = 41,    // WireLimits
  kAck = 42,       // the request with this sequence number is fully answered
  kRspAuthenticate = 50,
  kRspUserLogin = 51,
  kRspSettlementInfoConfirm = 52,
  kRspOrderInsert = 53,
  kRspOrderAction = 54,
  kRspQryOrder = 55,
  kRspQryTrade = 56,
  kRspQryInvestorPosition = 57,
  kRspQryTradingAccount = 58,
  kRspError = 59,
  kRtnOrder = 70,  // private topic
  kRtnTrade = 71,
  kErrRtnOrderInsert = 72,
  kErrRtnOrderAction = 73,
};

// True for the request types (kReqAuthenticate .. kReqQryTradingAccount).
bool IsRequest(MsgType type);
// True for the query requests, which have their own limits.
bool IsQuery(MsgType type);
// The name of a message type, for logs ("ReqOrderInsert"); "Unknown" for other values.
const char* MsgTypeName(MsgType type);

struct FrameHead {
  MsgType type = MsgType::kHeartbeat;
  bool is_last = true;
  uint32_t seq = 0;
  int32_t request_id = 0;
};

// A decoded frame; `record` holds the record's encoding (empty when has_record is false).
struct Frame {
  FrameHead head;
  std::optional<CThostFtdcRspInfoField> info;
  bool has_record = false;
  std::string record;
};

// The complete frame, length prefix included. `record` is an encoded record or null.
std::string EncodeFrame(const FrameHead& head, const CThostFtdcRspInfoField* info, const std::string* record);

template <typename R>
std::string EncodeFrameWith(const FrameHead& head, const CThostFtdcRspInfoField* info, const R* record) {
  if (record == nullptr) return EncodeFrame(head, info, nullptr);
  std::string bytes;
  EncodeRecord(*record, &bytes);
  return EncodeFrame(head, info, &bytes);
}

// Replaces the sequence number of an encoded frame.
void SetFrameSeq(std::string* frame, uint32_t seq);

// Decodes a frame body (without its length prefix). Nullopt when it does not decode.
std::optional<Frame> DecodeFrame(std::string_view body);

// Cuts a byte stream into frame bodies.
class FrameSplitter {
 public:
  void Append(std::string_view bytes);
  // The next complete body. Nullopt when more bytes are needed; sets failed() when the stream announces a
  // frame that is empty or larger than kMaxFrameBytes (nothing is allocated for it).
  std::optional<std::string> Next();
  bool failed() const { return failed_; }
  // Bytes held that do not yet form a frame.
  size_t pending() const { return buffer_.size() - start_; }

 private:
  std::string buffer_;
  size_t start_ = 0;
  bool failed_ = false;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_WIRE_FORMAT_H_
