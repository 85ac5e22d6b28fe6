/*
 * Turns plain C records into bytes and back, driven by one table of field descriptions per record
 * type. An encoding is a two-byte field count, then for each field a kind byte and its value, with
 * numbers low byte first. Names are not sent: EncodeFields walks the table in order and
 * DecodeFields matches by position, so the order of a table is the format itself, and new fields
 * belong at its end. FieldsOf picks the table for a type; the caller must pair it with a record of
 * that same type, since the codec works on untyped memory.
 */
#include "sim/ctp/field_codec.h"

#include <cstring>
#include <type_traits>

namespace yv::ctp {
namespace {

// Derives the kind from the member's declared type while compiling, so a table entry cannot
// disagree with its struct. A member of some other type, such as a short or a bool, stops the
// build.
template <typename T>
constexpr FieldKind KindOf() {
  if constexpr (std::is_array_v<T>) {
    static_assert(std::is_same_v<std::remove_extent_t<T>, char>, "text fields are char arrays");
    // The upper bound comes from the encoding: the length is one byte, so it reaches 255, and the
    // array needs one more byte for the closing zero.
    static_assert(sizeof(T) >= 2 && sizeof(T) <= 256, "a text field holds 1 to 255 bytes");
    return FieldKind::kText;
  } else if constexpr (std::is_same_v<T, char>) {
    return FieldKind::kChar;
  } else if constexpr (std::is_same_v<T, int>) {
    static_assert(sizeof(int) == 4);
    return FieldKind::kInt;
  } else {
    static_assert(std::is_same_v<T, double>, "fields are texts, chars, ints or doubles");
    return FieldKind::kDouble;
  }
}

// Takes the name once and derives the offset, size and kind from it, so the four cannot drift
// apart. It is undefined again after the last table.
#define YV_FIELD(Record, name) \
  FieldDesc { #name, offsetof(Record, name), sizeof(Record::name), KindOf < decltype(Record::name)>() }

// Shifting gives the same bytes on a host of either byte order: 250 becomes fa 00 00 00.
void PutU32(uint32_t v, std::string* out) {
  char b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out->append(b, 4);
}

// Same order as PutU32 over eight bytes; it carries the bit pattern of a double.
void PutU64(uint64_t v, std::string* out) {
  char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  out->append(b, 8);
}

// Reads from a byte range, failing (and staying failed) when it runs out.
class Reader {
 public:
  // Holds a view and copies nothing, so the input has to outlive the Reader and the views that
  // Bytes returns.
  explicit Reader(std::string_view in) : in_(in) {}
  bool ok() const { return ok_; }
  bool done() const { return pos_ == in_.size(); }
  // A failed read returns 0, which looks like a real zero; callers have to ask ok() before they
  // trust a value. U32 and U64 behave alike.
  uint8_t U8() {
    if (!Need(1)) return 0;
    return static_cast<uint8_t>(in_[pos_++]);
  }
  uint32_t U32() {
    if (!Need(4)) return 0;
    uint32_t v = 0;
    // The inner cast to uint8_t matters where char is signed: a byte of ff would otherwise widen
    // to ffffffff and overwrite the higher bytes with ones.
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += 4;
    return v;
  }
  uint64_t U64() {
    if (!Need(8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in_[pos_ + i])) << (8 * i);
    pos_ += 8;
    return v;
  }
  // Asking for 0 bytes succeeds and gives an empty view, the same view that a failure gives, so
  // ok() is what tells them apart.
  std::string_view Bytes(size_t n) {
    if (!Need(n)) return {};
    std::string_view v = in_.substr(pos_, n);
    pos_ += n;
    return v;
  }

 private:
  // pos_ does not pass in_.size(), so the subtraction cannot wrap, whereas pos_ + n could for a
  // huge n. Once ok_ is false each later read fails too, even one that would fit, which lets
  // callers make several reads and check once.
  bool Need(size_t n) {
    if (!ok_ || in_.size() - pos_ < n) {
      ok_ = false;
      return false;
    }
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

// Skips one encoded value of an unknown trailing field.
bool SkipValue(Reader& r) {
  // The kind byte alone says how long the value is, so no table entry is needed. If the input has
  // run out, U8 gives 0, and whichever case that selects, the result is false because the reader
  // stays failed.
  switch (static_cast<FieldKind>(r.U8())) {
    case FieldKind::kText:
      // The inner call reads the length byte first, then that many bytes are passed over.
      r.Bytes(r.U8());
      break;
    case FieldKind::kChar:
      r.U8();
      break;
    case FieldKind::kInt:
      r.U32();
      break;
    case FieldKind::kDouble:
      r.U64();
      break;
    // A kind that is not known has no known length, so the start of the next field cannot be found
    // and decoding has to stop.
    default:
      return false;
  }
  return r.ok();
}

}  // namespace

// Appends to out without clearing it, so a caller can put other bytes in front. The record must be
// of the type the table describes, because fields are read at raw offsets from its start.
void EncodeFields(const void* record, FieldTable table, std::string* out) {
  const char* base = static_cast<const char*>(record);
  // Low byte first: a table of 2 fields gives 02 00, one of 300 would give 2c 01.
  out->push_back(static_cast<char>(table.size() & 0xff));
  out->push_back(static_cast<char>((table.size() >> 8) & 0xff));
  for (const FieldDesc& f : table) {
    const char* p = base + f.offset;
    out->push_back(static_cast<char>(f.kind));
    switch (f.kind) {
      case FieldKind::kText: {
        // Only the bytes before the first zero are sent, so leftovers behind it stay out. A 9-byte
        // array holding "20240105" goes out as length 8 and eight bytes. The bound of size - 1
        // means an array filled to the brim without a zero loses its last byte, and the receiver
        // still has room for the terminator.
        size_t len = strnlen(p, f.size - 1);
        out->push_back(static_cast<char>(len));
        out->append(p, len);
        break;
      }
      case FieldKind::kChar:
        out->push_back(*p);
        break;
      case FieldKind::kInt: {
        int32_t v;
        // memcpy reads the bytes without assuming the alignment or type of the untyped pointer, as
        // a cast to int32_t* would.
        std::memcpy(&v, p, sizeof v);
        PutU32(static_cast<uint32_t>(v), out);
        break;
      }
      case FieldKind::kDouble: {
        uint64_t v;
        static_assert(sizeof(double) == sizeof(uint64_t));
        // The bits are sent unchanged, so the value comes back exactly, with no rounding through
        // text.
        std::memcpy(&v, p, sizeof v);
        PutU64(v, out);
        break;
      }
    }
  }
}

// Returns true only when the input is one complete record with nothing left over. On failure the
// record is all zero bytes. record_size has to be the full size of the struct behind the table,
// since that many bytes are cleared.
bool DecodeFields(std::string_view in, FieldTable table, void* record, size_t record_size) {
  char* base = static_cast<char*>(record);
  // Clearing first does two jobs: fields that a sender with a shorter table leaves out read as
  // zero, and texts copied in below find their closing zero already in place.
  std::memset(base, 0, record_size);
  Reader r(in);
  size_t count = r.U8();
  count |= static_cast<size_t>(r.U8()) << 8;
  // Input shorter than two bytes fails here, and the loop is not entered.
  bool ok = r.ok();
  for (size_t i = 0; ok && i < count; ++i) {
    // The sender's table is longer than this one. Its extra fields are stepped over but still have
    // to be well formed; with 12 fields sent and 10 known, the last two go through SkipValue.
    if (i >= table.size()) {
      ok = SkipValue(r);
      continue;
    }
    const FieldDesc& f = table[i];
    char* p = base + f.offset;
    // A different kind at the same position means that the two tables disagree, so the values
    // behind it cannot be trusted either. When the input has ended, U8 returns 0; should that
    // match the kind by chance, the check of r.ok() below still fails.
    if (static_cast<FieldKind>(r.U8()) != f.kind) {
      ok = false;
      break;
    }
    switch (f.kind) {
      case FieldKind::kText: {
        size_t len = r.U8();
        std::string_view bytes = r.Bytes(len);
        // The length may not use the last byte of the array: a 9-byte field takes 8 characters and
        // refuses 9. A zero inside the text is refused too, since EncodeFields stops at the first
        // one and so does not send it.
        if (!r.ok() || len > f.size - 1 || bytes.find('\0') != std::string_view::npos) {
          ok = false;
          // This leaves the switch, not the loop; the loop ends because ok is now false.
          break;
        }
        std::memcpy(p, bytes.data(), len);
        break;
      }
      case FieldKind::kChar:
        *p = static_cast<char>(r.U8());
        break;
      case FieldKind::kInt: {
        // Undoes the cast made when encoding: ff ff ff ff comes back as -1.
        int32_t v = static_cast<int32_t>(r.U32());
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case FieldKind::kDouble: {
        uint64_t v = r.U64();
        std::memcpy(p, &v, sizeof v);
        break;
      }
    }
    // Keeping the old ok matters: a text refused for its length leaves the reader itself in good
    // order, and r.ok() alone would hide that failure.
    ok = ok && r.ok();
  }
  // Bytes left after the last counted field make the whole input invalid, so the caller must cut
  // out exactly one record beforehand.
  ok = ok && r.ok() && r.done();
  // Wipes the fields stored before the fault was met, so a caller does not see a half-filled
  // record.
  if (!ok) std::memset(base, 0, record_size);
  return ok;
}

// One specialisation per record type. For this one, ErrorID 3 with the message "no" takes 11
// bytes: 2 for the count, 5 for the number with its kind byte, and 4 for the text with its kind
// and length bytes.
template <>
FieldTable FieldsOf<CThostFtdcRspInfoField>() {
  // The array is static, so a view of it stays valid after the function returns; the other tables
  // rely on the same.
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcRspInfoField, ErrorID),
      YV_FIELD(CThostFtdcRspInfoField, ErrorMsg),
  };
  return kFields;
}

// AuthCode is in this table but not in that of the reply below, so the code is not sent back
// through that record.
template <>
FieldTable FieldsOf<CThostFtdcReqAuthenticateField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcReqAuthenticateField, BrokerID),        YV_FIELD(CThostFtdcReqAuthenticateField, UserID),
      YV_FIELD(CThostFtdcReqAuthenticateField, UserProductInfo), YV_FIELD(CThostFtdcReqAuthenticateField, AuthCode),
      YV_FIELD(CThostFtdcReqAuthenticateField, AppID),
  };
  return kFields;
}

template <>
FieldTable FieldsOf<CThostFtdcRspAuthenticateField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcRspAuthenticateField, BrokerID),        YV_FIELD(CThostFtdcRspAuthenticateField, UserID),
      YV_FIELD(CThostFtdcRspAuthenticateField, UserProductInfo), YV_FIELD(CThostFtdcRspAuthenticateField, AppID),
      YV_FIELD(CThostFtdcRspAuthenticateField, AppType),
  };
  return kFields;
}

// The two fields that depend on the build come last on purpose. A build without them steps over
// them when they arrive, and a build with them reads zeros when they do not. Anything added after
// them would change position from build to build.
template <>
FieldTable FieldsOf<CThostFtdcReqUserLoginField>() {
  static constexpr FieldDesc kFields[] = {
    YV_FIELD(CThostFtdcReqUserLoginField, TradingDay),
    YV_FIELD(CThostFtdcReqUserLoginField, BrokerID),
    YV_FIELD(CThostFtdcReqUserLoginField, UserID),
    YV_FIELD(CThostFtdcReqUserLoginField, Password),
    YV_FIELD(CThostFtdcReqUserLoginField, UserProductInfo),
    YV_FIELD(CThostFtdcReqUserLoginField, InterfaceProductInfo),
    YV_FIELD(CThostFtdcReqUserLoginField, ProtocolInfo),
    YV_FIELD(CThostFtdcReqUserLoginField, MacAddress),
    YV_FIELD(CThostFtdcReqUserLoginField, OneTimePassword),
    YV_FIELD(CThostFtdcReqUserLoginField, LoginRemark),
#if YV_CTP_HAS_AUTHENTICATE
    YV_FIELD(CThostFtdcReqUserLoginField, ClientIPAddress),
    YV_FIELD(CThostFtdcReqUserLoginField, ClientIPPort),
#endif
  };
  return kFields;
}

// FrontID and SessionID together with OrderRef identify an order in CTP; the order and order
// action tables below carry all three.
template <>
FieldTable FieldsOf<CThostFtdcRspUserLoginField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcRspUserLoginField, TradingDay), YV_FIELD(CThostFtdcRspUserLoginField, LoginTime),
      YV_FIELD(CThostFtdcRspUserLoginField, BrokerID),   YV_FIELD(CThostFtdcRspUserLoginField, UserID),
      YV_FIELD(CThostFtdcRspUserLoginField, SystemName), YV_FIELD(CThostFtdcRspUserLoginField, MaxOrderRef),
      YV_FIELD(CThostFtdcRspUserLoginField, SHFETime),   YV_FIELD(CThostFtdcRspUserLoginField, DCETime),
      YV_FIELD(CThostFtdcRspUserLoginField, CZCETime),   YV_FIELD(CThostFtdcRspUserLoginField, FFEXTime),
      YV_FIELD(CThostFtdcRspUserLoginField, INETime),    YV_FIELD(CThostFtdcRspUserLoginField, FrontID),
      YV_FIELD(CThostFtdcRspUserLoginField, SessionID),
  };
  return kFields;
}

template <>
FieldTable FieldsOf<CThostFtdcSettlementInfoConfirmField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, BrokerID),
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, InvestorID),
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, ConfirmDate),
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, ConfirmTime),
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, AccountID),
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, CurrencyID),
      YV_FIELD(CThostFtdcSettlementInfoConfirmField, SettlementID),
  };
  return kFields;
}

// Entries are grouped as texts, chars, ints and doubles; they need not follow the struct, because
// each brings its own offset. The journal's insert lines are described as holding this encoding,
// so moving an entry would also change how a day already on disk is read.
template <>
FieldTable FieldsOf<CThostFtdcInputOrderField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcInputOrderField, BrokerID),
      YV_FIELD(CThostFtdcInputOrderField, InvestorID),
      YV_FIELD(CThostFtdcInputOrderField, UserID),
      YV_FIELD(CThostFtdcInputOrderField, InstrumentID),
      YV_FIELD(CThostFtdcInputOrderField, ExchangeID),
      YV_FIELD(CThostFtdcInputOrderField, OrderRef),
      YV_FIELD(CThostFtdcInputOrderField, CombOffsetFlag),
      YV_FIELD(CThostFtdcInputOrderField, CombHedgeFlag),
      YV_FIELD(CThostFtdcInputOrderField, GTDDate),
      YV_FIELD(CThostFtdcInputOrderField, BusinessUnit),
      YV_FIELD(CThostFtdcInputOrderField, OrderPriceType),
      YV_FIELD(CThostFtdcInputOrderField, Direction),
      YV_FIELD(CThostFtdcInputOrderField, TimeCondition),
      YV_FIELD(CThostFtdcInputOrderField, VolumeCondition),
      YV_FIELD(CThostFtdcInputOrderField, ContingentCondition),
      YV_FIELD(CThostFtdcInputOrderField, ForceCloseReason),
      YV_FIELD(CThostFtdcInputOrderField, VolumeTotalOriginal),
      YV_FIELD(CThostFtdcInputOrderField, MinVolume),
      YV_FIELD(CThostFtdcInputOrderField, IsAutoSuspend),
      YV_FIELD(CThostFtdcInputOrderField, UserForceClose),
      YV_FIELD(CThostFtdcInputOrderField, IsSwapOrder),
      YV_FIELD(CThostFtdcInputOrderField, RequestID),
      YV_FIELD(CThostFtdcInputOrderField, LimitPrice),
      YV_FIELD(CThostFtdcInputOrderField, StopPrice),
  };
  return kFields;
}

// Journal cancel lines are described as holding this encoding, so the rule for the order record
// applies here: add at the end and do not move entries.
template <>
FieldTable FieldsOf<CThostFtdcInputOrderActionField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcInputOrderActionField, BrokerID),
      YV_FIELD(CThostFtdcInputOrderActionField, InvestorID),
      YV_FIELD(CThostFtdcInputOrderActionField, UserID),
      YV_FIELD(CThostFtdcInputOrderActionField, InstrumentID),
      YV_FIELD(CThostFtdcInputOrderActionField, ExchangeID),
      YV_FIELD(CThostFtdcInputOrderActionField, OrderRef),
      YV_FIELD(CThostFtdcInputOrderActionField, OrderSysID),
      YV_FIELD(CThostFtdcInputOrderActionField, ActionFlag),
      YV_FIELD(CThostFtdcInputOrderActionField, OrderActionRef),
      YV_FIELD(CThostFtdcInputOrderActionField, RequestID),
      YV_FIELD(CThostFtdcInputOrderActionField, FrontID),
      YV_FIELD(CThostFtdcInputOrderActionField, SessionID),
      YV_FIELD(CThostFtdcInputOrderActionField, VolumeChange),
      YV_FIELD(CThostFtdcInputOrderActionField, LimitPrice),
  };
  return kFields;
}

// Shares many members with the input action above, but the tables are not interchangeable. The
// eighth entry is the text ActionDate here and the char ActionFlag there, so bytes decoded with
// the wrong one of the two fail on the kind check.
template <>
FieldTable FieldsOf<CThostFtdcOrderActionField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcOrderActionField, BrokerID),       YV_FIELD(CThostFtdcOrderActionField, InvestorID),
      YV_FIELD(CThostFtdcOrderActionField, UserID),         YV_FIELD(CThostFtdcOrderActionField, InstrumentID),
      YV_FIELD(CThostFtdcOrderActionField, ExchangeID),     YV_FIELD(CThostFtdcOrderActionField, OrderRef),
      YV_FIELD(CThostFtdcOrderActionField, OrderSysID),     YV_FIELD(CThostFtdcOrderActionField, ActionDate),
      YV_FIELD(CThostFtdcOrderActionField, ActionTime),     YV_FIELD(CThostFtdcOrderActionField, StatusMsg),
      YV_FIELD(CThostFtdcOrderActionField, ActionFlag),     YV_FIELD(CThostFtdcOrderActionField, OrderActionStatus),
      YV_FIELD(CThostFtdcOrderActionField, OrderActionRef), YV_FIELD(CThostFtdcOrderActionField, RequestID),
      YV_FIELD(CThostFtdcOrderActionField, FrontID),        YV_FIELD(CThostFtdcOrderActionField, SessionID),
      YV_FIELD(CThostFtdcOrderActionField, VolumeChange),   YV_FIELD(CThostFtdcOrderActionField, LimitPrice),
  };
  return kFields;
}

// The kind check does not catch every mix-up: VolumeTraded and VolumeTotal are neighbouring ints,
// and swapping them on one side only would decode without error and exchange their values.
template <>
FieldTable FieldsOf<CThostFtdcOrderField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcOrderField, BrokerID),
      YV_FIELD(CThostFtdcOrderField, InvestorID),
      YV_FIELD(CThostFtdcOrderField, UserID),
      YV_FIELD(CThostFtdcOrderField, InstrumentID),
      YV_FIELD(CThostFtdcOrderField, ExchangeID),
      YV_FIELD(CThostFtdcOrderField, OrderRef),
      YV_FIELD(CThostFtdcOrderField, OrderLocalID),
      YV_FIELD(CThostFtdcOrderField, OrderSysID),
      YV_FIELD(CThostFtdcOrderField, TradingDay),
      YV_FIELD(CThostFtdcOrderField, InsertDate),
      YV_FIELD(CThostFtdcOrderField, InsertTime),
      YV_FIELD(CThostFtdcOrderField, UpdateTime),
      YV_FIELD(CThostFtdcOrderField, CancelTime),
      YV_FIELD(CThostFtdcOrderField, CombOffsetFlag),
      YV_FIELD(CThostFtdcOrderField, CombHedgeFlag),
      YV_FIELD(CThostFtdcOrderField, GTDDate),
      YV_FIELD(CThostFtdcOrderField, BusinessUnit),
      YV_FIELD(CThostFtdcOrderField, StatusMsg),
      YV_FIELD(CThostFtdcOrderField, OrderPriceType),
      YV_FIELD(CThostFtdcOrderField, Direction),
      YV_FIELD(CThostFtdcOrderField, TimeCondition),
      YV_FIELD(CThostFtdcOrderField, VolumeCondition),
      YV_FIELD(CThostFtdcOrderField, ContingentCondition),
      YV_FIELD(CThostFtdcOrderField, ForceCloseReason),
      YV_FIELD(CThostFtdcOrderField, OrderSubmitStatus),
      YV_FIELD(CThostFtdcOrderField, OrderStatus),
      YV_FIELD(CThostFtdcOrderField, OrderType),
      YV_FIELD(CThostFtdcOrderField, FrontID),
      YV_FIELD(CThostFtdcOrderField, SessionID),
      YV_FIELD(CThostFtdcOrderField, RequestID),
      YV_FIELD(CThostFtdcOrderField, VolumeTotalOriginal),
      YV_FIELD(CThostFtdcOrderField, VolumeTraded),
      YV_FIELD(CThostFtdcOrderField, VolumeTotal),
      YV_FIELD(CThostFtdcOrderField, MinVolume),
      YV_FIELD(CThostFtdcOrderField, IsAutoSuspend),
      YV_FIELD(CThostFtdcOrderField, UserForceClose),
      YV_FIELD(CThostFtdcOrderField, IsSwapOrder),
      YV_FIELD(CThostFtdcOrderField, SequenceNo),
      YV_FIELD(CThostFtdcOrderField, BrokerOrderSeq),
      YV_FIELD(CThostFtdcOrderField, LimitPrice),
      YV_FIELD(CThostFtdcOrderField, StopPrice),
  };
  return kFields;
}

// OffsetFlag and HedgeFlag are single chars here, whereas the order record has the texts
// CombOffsetFlag and CombHedgeFlag.
template <>
FieldTable FieldsOf<CThostFtdcTradeField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcTradeField, BrokerID),     YV_FIELD(CThostFtdcTradeField, InvestorID),
      YV_FIELD(CThostFtdcTradeField, UserID),       YV_FIELD(CThostFtdcTradeField, InstrumentID),
      YV_FIELD(CThostFtdcTradeField, ExchangeID),   YV_FIELD(CThostFtdcTradeField, OrderRef),
      YV_FIELD(CThostFtdcTradeField, OrderLocalID), YV_FIELD(CThostFtdcTradeField, OrderSysID),
      YV_FIELD(CThostFtdcTradeField, TradeID),      YV_FIELD(CThostFtdcTradeField, TradingDay),
      YV_FIELD(CThostFtdcTradeField, TradeDate),    YV_FIELD(CThostFtdcTradeField, TradeTime),
      YV_FIELD(CThostFtdcTradeField, Direction),    YV_FIELD(CThostFtdcTradeField, OffsetFlag),
      YV_FIELD(CThostFtdcTradeField, HedgeFlag),    YV_FIELD(CThostFtdcTradeField, TradeType),
      YV_FIELD(CThostFtdcTradeField, SequenceNo),   YV_FIELD(CThostFtdcTradeField, BrokerOrderSeq),
      YV_FIELD(CThostFtdcTradeField, SettlementID), YV_FIELD(CThostFtdcTradeField, Volume),
      YV_FIELD(CThostFtdcTradeField, Price),
  };
  return kFields;
}

// All seven entries are texts, and an empty one still costs its kind and length bytes, so a query
// with no filter set takes 2 + 7 * 2 = 16 bytes.
template <>
FieldTable FieldsOf<CThostFtdcQryOrderField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcQryOrderField, BrokerID),      YV_FIELD(CThostFtdcQryOrderField, InvestorID),
      YV_FIELD(CThostFtdcQryOrderField, InstrumentID),  YV_FIELD(CThostFtdcQryOrderField, ExchangeID),
      YV_FIELD(CThostFtdcQryOrderField, OrderSysID),    YV_FIELD(CThostFtdcQryOrderField, InsertTimeStart),
      YV_FIELD(CThostFtdcQryOrderField, InsertTimeEnd),
  };
  return kFields;
}

// Has the same number and kinds of entries as the order query above, so bytes of one can decode as
// the other. Nothing in an encoding names its record type; the caller has to know it from
// elsewhere.
template <>
FieldTable FieldsOf<CThostFtdcQryTradeField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcQryTradeField, BrokerID),     YV_FIELD(CThostFtdcQryTradeField, InvestorID),
      YV_FIELD(CThostFtdcQryTradeField, InstrumentID), YV_FIELD(CThostFtdcQryTradeField, ExchangeID),
      YV_FIELD(CThostFtdcQryTradeField, TradeID),      YV_FIELD(CThostFtdcQryTradeField, TradeTimeStart),
      YV_FIELD(CThostFtdcQryTradeField, TradeTimeEnd),
  };
  return kFields;
}

// Five texts, the first four being the same members as in the order and trade queries.
template <>
FieldTable FieldsOf<CThostFtdcQryInvestorPositionField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcQryInvestorPositionField, BrokerID),
      YV_FIELD(CThostFtdcQryInvestorPositionField, InvestorID),
      YV_FIELD(CThostFtdcQryInvestorPositionField, InstrumentID),
      YV_FIELD(CThostFtdcQryInvestorPositionField, ExchangeID),
      YV_FIELD(CThostFtdcQryInvestorPositionField, InvestUnitID),
  };
  return kFields;
}

// Also five entries, but the last is a char where the position query has a text, so the kind check
// tells these two apart.
template <>
FieldTable FieldsOf<CThostFtdcQryTradingAccountField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcQryTradingAccountField, BrokerID),  YV_FIELD(CThostFtdcQryTradingAccountField, InvestorID),
      YV_FIELD(CThostFtdcQryTradingAccountField, AccountID), YV_FIELD(CThostFtdcQryTradingAccountField, CurrencyID),
      YV_FIELD(CThostFtdcQryTradingAccountField, BizType),
  };
  return kFields;
}

// TodayCloseFrozen and YdCloseFrozen are ints that stand after the doubles, apart from the other
// ints, because only some builds have them. At the end they can be missing without shifting the
// position of any other entry.
template <>
FieldTable FieldsOf<CThostFtdcInvestorPositionField>() {
  static constexpr FieldDesc kFields[] = {
    YV_FIELD(CThostFtdcInvestorPositionField, BrokerID),
    YV_FIELD(CThostFtdcInvestorPositionField, InvestorID),
    YV_FIELD(CThostFtdcInvestorPositionField, InstrumentID),
    YV_FIELD(CThostFtdcInvestorPositionField, ExchangeID),
    YV_FIELD(CThostFtdcInvestorPositionField, TradingDay),
    YV_FIELD(CThostFtdcInvestorPositionField, InvestUnitID),
    YV_FIELD(CThostFtdcInvestorPositionField, PosiDirection),
    YV_FIELD(CThostFtdcInvestorPositionField, HedgeFlag),
    YV_FIELD(CThostFtdcInvestorPositionField, PositionDate),
    YV_FIELD(CThostFtdcInvestorPositionField, YdPosition),
    YV_FIELD(CThostFtdcInvestorPositionField, Position),
    YV_FIELD(CThostFtdcInvestorPositionField, TodayPosition),
    YV_FIELD(CThostFtdcInvestorPositionField, LongFrozen),
    YV_FIELD(CThostFtdcInvestorPositionField, ShortFrozen),
    YV_FIELD(CThostFtdcInvestorPositionField, OpenVolume),
    YV_FIELD(CThostFtdcInvestorPositionField, CloseVolume),
    YV_FIELD(CThostFtdcInvestorPositionField, SettlementID),
    YV_FIELD(CThostFtdcInvestorPositionField, CombPosition),
    YV_FIELD(CThostFtdcInvestorPositionField, CombLongFrozen),
    YV_FIELD(CThostFtdcInvestorPositionField, CombShortFrozen),
    YV_FIELD(CThostFtdcInvestorPositionField, LongFrozenAmount),
    YV_FIELD(CThostFtdcInvestorPositionField, ShortFrozenAmount),
    YV_FIELD(CThostFtdcInvestorPositionField, OpenAmount),
    YV_FIELD(CThostFtdcInvestorPositionField, CloseAmount),
    YV_FIELD(CThostFtdcInvestorPositionField, PositionCost),
    YV_FIELD(CThostFtdcInvestorPositionField, OpenCost),
    YV_FIELD(CThostFtdcInvestorPositionField, PreMargin),
    YV_FIELD(CThostFtdcInvestorPositionField, UseMargin),
    YV_FIELD(CThostFtdcInvestorPositionField, FrozenMargin),
    YV_FIELD(CThostFtdcInvestorPositionField, FrozenCash),
    YV_FIELD(CThostFtdcInvestorPositionField, FrozenCommission),
    YV_FIELD(CThostFtdcInvestorPositionField, CashIn),
    YV_FIELD(CThostFtdcInvestorPositionField, Commission),
    YV_FIELD(CThostFtdcInvestorPositionField, CloseProfit),
    YV_FIELD(CThostFtdcInvestorPositionField, CloseProfitByDate),
    YV_FIELD(CThostFtdcInvestorPositionField, CloseProfitByTrade),
    YV_FIELD(CThostFtdcInvestorPositionField, PositionProfit),
    YV_FIELD(CThostFtdcInvestorPositionField, PreSettlementPrice),
    YV_FIELD(CThostFtdcInvestorPositionField, SettlementPrice),
    YV_FIELD(CThostFtdcInvestorPositionField, ExchangeMargin),
    YV_FIELD(CThostFtdcInvestorPositionField, MarginRateByMoney),
    YV_FIELD(CThostFtdcInvestorPositionField, MarginRateByVolume),
    YV_FIELD(CThostFtdcInvestorPositionField, StrikeFrozenAmount),
    YV_FIELD(CThostFtdcInvestorPositionField, AbandonFrozenAmount),
    YV_FIELD(CThostFtdcInvestorPositionField, YdPositionCost),
    YV_FIELD(CThostFtdcInvestorPositionField, TodayPositionCost),
    YV_FIELD(CThostFtdcInvestorPositionField, LastPrice),
#if YV_CTP_POSITION_RECORD_SIZE == 368
    YV_FIELD(CThostFtdcInvestorPositionField, TodayCloseFrozen),
    YV_FIELD(CThostFtdcInvestorPositionField, YdCloseFrozen),
#endif
  };
  return kFields;
}

// After SettlementID come 19 doubles of 9 encoded bytes each, 171 in all. Since they share one
// kind, their order is the only thing that keeps one amount from being read as another.
template <>
FieldTable FieldsOf<CThostFtdcTradingAccountField>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(CThostFtdcTradingAccountField, BrokerID),         YV_FIELD(CThostFtdcTradingAccountField, AccountID),
      YV_FIELD(CThostFtdcTradingAccountField, CurrencyID),       YV_FIELD(CThostFtdcTradingAccountField, TradingDay),
      YV_FIELD(CThostFtdcTradingAccountField, SettlementID),     YV_FIELD(CThostFtdcTradingAccountField, PreBalance),
      YV_FIELD(CThostFtdcTradingAccountField, PreMargin),        YV_FIELD(CThostFtdcTradingAccountField, Deposit),
      YV_FIELD(CThostFtdcTradingAccountField, Withdraw),         YV_FIELD(CThostFtdcTradingAccountField, FrozenMargin),
      YV_FIELD(CThostFtdcTradingAccountField, FrozenCommission), YV_FIELD(CThostFtdcTradingAccountField, FrozenCash),
      YV_FIELD(CThostFtdcTradingAccountField, CurrMargin),       YV_FIELD(CThostFtdcTradingAccountField, CashIn),
      YV_FIELD(CThostFtdcTradingAccountField, Commission),       YV_FIELD(CThostFtdcTradingAccountField, CloseProfit),
      YV_FIELD(CThostFtdcTradingAccountField, PositionProfit),   YV_FIELD(CThostFtdcTradingAccountField, Balance),
      YV_FIELD(CThostFtdcTradingAccountField, Available),        YV_FIELD(CThostFtdcTradingAccountField, WithdrawQuota),
      YV_FIELD(CThostFtdcTradingAccountField, Credit),           YV_FIELD(CThostFtdcTradingAccountField, Mortgage),
      YV_FIELD(CThostFtdcTradingAccountField, ExchangeMargin),   YV_FIELD(CThostFtdcTradingAccountField, Reserve),
  };
  return kFields;
}

// The Wire records use the same codec as the CTP ones, so the same rule holds: a peer with a
// shorter table skips what is added at the end.
template <>
FieldTable FieldsOf<WireHello>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(WireHello, Magic),
      YV_FIELD(WireHello, ApiVersion),
      YV_FIELD(WireHello, ProtocolVersion),
      YV_FIELD(WireHello, Edition),
  };
  return kFields;
}

// WireHelloAck ends with the same four members in the same order. The two tables are separate, so
// a limit meant to travel in both has to be added to each.
template <>
FieldTable FieldsOf<WireLimits>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(WireLimits, QueryPending),
      YV_FIELD(WireLimits, QueryRate),
      YV_FIELD(WireLimits, OrderPending),
      YV_FIELD(WireLimits, OrderRate),
  };
  return kFields;
}

template <>
FieldTable FieldsOf<WireHelloAck>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(WireHelloAck, TradingDay), YV_FIELD(WireHelloAck, FlowKey),      YV_FIELD(WireHelloAck, ProtocolVersion),
      YV_FIELD(WireHelloAck, FrontID),    YV_FIELD(WireHelloAck, HeartbeatMs),  YV_FIELD(WireHelloAck, QueryPending),
      YV_FIELD(WireHelloAck, QueryRate),  YV_FIELD(WireHelloAck, OrderPending), YV_FIELD(WireHelloAck, OrderRate),
  };
  return kFields;
}

// FlowKey comes first here and second in WireHelloAck; positions count only within one table, so
// this does no harm.
template <>
FieldTable FieldsOf<WireSubscribe>() {
  static constexpr FieldDesc kFields[] = {
      YV_FIELD(WireSubscribe, FlowKey),
      YV_FIELD(WireSubscribe, PrivateMode),
      YV_FIELD(WireSubscribe, PrivateFromSeq),
      YV_FIELD(WireSubscribe, PublicMode),
  };
  return kFields;
}

#undef YV_FIELD

}  // namespace yv::ctp
