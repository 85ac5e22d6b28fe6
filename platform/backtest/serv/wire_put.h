// Writers of protobuf fields into a buffer that has room for them, for the encoders that write a record
// straight from its figures (PointEncoder, OrderEncoder): each answers the end of what it wrote and leaves
// out a zero value as the generated code does (a double only when all its bits are 0, so -0.0 is written).
// And the looks for fields the schema does not know, which send a record to the library instead.
//
// Stateless; thread-safe.
#ifndef YV_PLATFORM_BACKTEST_SERV_WIRE_PUT_H_
#define YV_PLATFORM_BACKTEST_SERV_WIRE_PUT_H_

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/message.h>

namespace yv::backtest {

// What a caller knows of a record's fields: only fields of the schema, or perhaps others too.
enum class RecordFields { kKnownOnly, kMaybeUnknown };

}  // namespace yv::backtest

namespace yv::backtest::wire {

inline constexpr uint32_t kVarint = 0;
inline constexpr uint32_t kFixed64 = 1;
inline constexpr uint32_t kDelimited = 2;
constexpr uint32_t Tag(uint32_t field, uint32_t type) { return (field << 3) | type; }

inline uint8_t* PutTag(uint32_t tag, uint8_t* p) {
  return google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(tag, p);
}

inline uint8_t* PutInt64(uint32_t field, int64_t v, uint8_t* p) {
  if (v == 0) return p;
  return google::protobuf::io::CodedOutputStream::WriteVarint64ToArray(static_cast<uint64_t>(v),
                                                                       PutTag(Tag(field, kVarint), p));
}

inline uint8_t* PutInt32(uint32_t field, int32_t v, uint8_t* p) {
  if (v == 0) return p;
  return google::protobuf::io::CodedOutputStream::WriteVarint32SignExtendedToArray(v, PutTag(Tag(field, kVarint), p));
}

inline uint8_t* PutDouble(uint32_t field, double v, uint8_t* p) {
  const uint64_t bits = std::bit_cast<uint64_t>(v);
  if (bits == 0) return p;
  return google::protobuf::io::CodedOutputStream::WriteLittleEndian64ToArray(bits, PutTag(Tag(field, kFixed64), p));
}

inline uint8_t* PutString(uint32_t field, const std::string& v, uint8_t* p) {
  if (v.empty()) return p;
  p = google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(v.size()),
                                                                    PutTag(Tag(field, kDelimited), p));
  std::memcpy(p, v.data(), v.size());
  return p + v.size();
}

// A time record (Timestamp or Duration: seconds and nanos): its body is at most 22 bytes, so its length is
// one byte.
inline uint8_t* PutTime(uint32_t field, int64_t seconds, int32_t nanos, uint8_t* p) {
  p = PutTag(Tag(field, kDelimited), p);
  uint8_t* length = p++;
  uint8_t* body = p;
  p = PutInt64(1, seconds, p);
  p = PutInt32(2, nanos, p);
  *length = static_cast<uint8_t>(p - body);
  return p;
}

// The time field when the record has it.
template <typename Time>
uint8_t* PutTimeIf(uint32_t field, bool has, const Time& t, uint8_t* p) {
  return has ? PutTime(field, t.seconds(), t.nanos(), p) : p;
}

// Whether the record itself (not its sub-records) carries fields the schema does not know (the reflection
// objects fetched once: a message's GetReflection passes through its descriptor table's one-time set-up on
// every call).
template <typename M>
bool OwnUnknownIn(const M& record) {
  static const google::protobuf::Reflection* const reflection = M::GetReflection();
  return !reflection->GetUnknownFields(record).empty();
}

}  // namespace yv::backtest::wire

namespace yv::backtest {

// Whether the record (an order, a position) or one of its times created_at and updated_at carries fields the
// schema does not know.
template <typename M>
bool CarriesUnknownFields(const M& record) {
  return wire::OwnUnknownIn(record) || (record.has_created_at() && wire::OwnUnknownIn(record.created_at())) ||
         (record.has_updated_at() && wire::OwnUnknownIn(record.updated_at()));
}

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_SERV_WIRE_PUT_H_
