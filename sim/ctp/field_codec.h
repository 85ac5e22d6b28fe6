// Field-by-field wire encoding of the trader API records.
//
// A record is encoded as a field count followed by its fields in declaration order, each as a kind byte and
// a value: a text as its length (one byte) and bytes without the terminating zero, a char as one byte, an
// int as 4 bytes and a double as 8 bytes (IEEE 754), little endian. The decoder reads the fields it knows
// and zero-fills those the sender did not send; it skips trailing fields it does not know. Since fields
// that only some editions have come last in their records, every edition reads every other edition's
// records. Pure functions over caller-owned buffers: thread-safe.
#ifndef YV_SIM_CTP_FIELD_CODEC_H_
#define YV_SIM_CTP_FIELD_CODEC_H_

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "sim/ctp/trader_fields.h"
#include "sim/ctp/wire_records.h"

namespace yv::ctp {

enum class FieldKind : uint8_t { kText = 1, kChar = 2, kInt = 3, kDouble = 4 };

// One field of a record: its name, where it lies and how it is encoded.
struct FieldDesc {
  const char* name;
  size_t offset;
  size_t size;  // bytes; for a text the width including the terminating zero
  FieldKind kind;
};

using FieldTable = std::span<const FieldDesc>;

// The fields of record R in declaration order. Defined for every record of trader_fields.h and
// wire_records.h.
template <typename R>
FieldTable FieldsOf();

template <>
FieldTable FieldsOf<CThostFtdcRspInfoField>();
template <>
FieldTable FieldsOf<CThostFtdcReqAuthenticateField>();
template <>
FieldTable FieldsOf<CThostFtdcRspAuthenticateField>();
template <>
FieldTable FieldsOf<CThostFtdcReqUserLoginField>();
template <>
FieldTable FieldsOf<CThostFtdcRspUserLoginField>();
template <>
FieldTable FieldsOf<CThostFtdcSettlementInfoConfirmField>();
template <>
FieldTable FieldsOf<CThostFtdcInputOrderField>();
template <>
FieldTable FieldsOf<CThostFtdcInputOrderActionField>();
template <>
FieldTable FieldsOf<CThostFtdcOrderActionField>();
template <>
FieldTable FieldsOf<CThostFtdcOrderField>();
template <>
FieldTable FieldsOf<CThostFtdcTradeField>();
template <>
FieldTable FieldsOf<CThostFtdcQryOrderField>();
template <>
FieldTable FieldsOf<CThostFtdcQryTradeField>();
template <>
FieldTable FieldsOf<CThostFtdcQryInvestorPositionField>();
template <>
FieldTable FieldsOf<CThostFtdcQryTradingAccountField>();
template <>
FieldTable FieldsOf<CThostFtdcInvestorPositionField>();
template <>
FieldTable FieldsOf<CThostFtdcTradingAccountField>();
template <>
FieldTable FieldsOf<WireHello>();
template <>
FieldTable FieldsOf<WireLimits>();
template <>
FieldTable FieldsOf<WireHelloAck>();
template <>
FieldTable FieldsOf<WireSubscribe>();

// Appends the encoding of the record at `record` (laid out as `table` says) to *out. A text field without
// a terminating zero within its width is sent cut to its width less one.
void EncodeFields(const void* record, FieldTable table, std::string* out);

// Decodes `in` into the record at `record` of `record_size` bytes, which is zero-filled first. False when
// the bytes are truncated, a kind differs from the table, a text is longer than its field allows or holds
// a zero byte, or bytes are left over; the record is then all zero.
bool DecodeFields(std::string_view in, FieldTable table, void* record, size_t record_size);

template <typename R>
void EncodeRecord(const R& record, std::string* out) {
  EncodeFields(&record, FieldsOf<R>(), out);
}

template <typename R>
bool DecodeRecord(std::string_view in, R* record) {
  return DecodeFields(in, FieldsOf<R>(), record, sizeof(R));
}

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FIELD_CODEC_H_
