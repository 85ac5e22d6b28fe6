/*
 * Checks the field tables against the compiler's own layout, then the codec that copies records
 * through them. The layout tests walk each table in kLayouts and compare its offsets with sizeof
 * and alignof. The codec tests encode a record, decode it and compare, or edit the encoded bytes
 * by hand to play a peer with fewer or more fields, or damaged input. Those edits rely on the wire
 * form: a two-byte count, low byte first, then a kind byte and a value per field.
 */
#include "sim/ctp/field_codec.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace yv::ctp {
namespace {

// Reduces a record type to data, so that one loop can check types that share no base. The size and
// alignment come from the compiler, which makes them a measure independent of the table.
struct Layout {
  const char* name;
  FieldTable table;
  size_t size;
  size_t align;
};

#define YV_LAYOUT(T) \
  Layout { #T, FieldsOf < T>(), sizeof(T), alignof(T) }

// The tiling test sees just the records listed here, so a new FieldsOf specialization needs its
// own line.
const Layout kLayouts[] = {
    YV_LAYOUT(CThostFtdcRspInfoField),
    YV_LAYOUT(CThostFtdcReqAuthenticateField),
    YV_LAYOUT(CThostFtdcRspAuthenticateField),
    YV_LAYOUT(CThostFtdcReqUserLoginField),
    YV_LAYOUT(CThostFtdcRspUserLoginField),
    YV_LAYOUT(CThostFtdcSettlementInfoConfirmField),
    YV_LAYOUT(CThostFtdcInputOrderField),
    YV_LAYOUT(CThostFtdcInputOrderActionField),
    YV_LAYOUT(CThostFtdcOrderActionField),
    YV_LAYOUT(CThostFtdcOrderField),
    YV_LAYOUT(CThostFtdcTradeField),
    YV_LAYOUT(CThostFtdcQryOrderField),
    YV_LAYOUT(CThostFtdcQryTradeField),
    YV_LAYOUT(CThostFtdcQryInvestorPositionField),
    YV_LAYOUT(CThostFtdcQryTradingAccountField),
    YV_LAYOUT(CThostFtdcInvestorPositionField),
    YV_LAYOUT(CThostFtdcTradingAccountField),
    YV_LAYOUT(WireHello),
    YV_LAYOUT(WireLimits),
    YV_LAYOUT(WireHelloAck),
    YV_LAYOUT(WireSubscribe),
};

// Texts and chars may start at any byte, hence 1. The alignment of int and double decides where
// the compiler puts padding.
size_t AlignOf(FieldKind kind) {
  switch (kind) {
    case FieldKind::kInt:
      return alignof(int);
    case FieldKind::kDouble:
      return alignof(double);
    default:
      return 1;
  }
}

// Rounds v up to a multiple of a, which must not be 0: v = 81 and a = 4 give 84 / 4 * 4 = 84, and
// 84 stays 84.
size_t AlignUp(size_t v, size_t a) { return (v + a - 1) / a * a; }

// Every byte of a record that is not padding belongs to exactly one field of its table, in declaration
// order: a field left out of a table (or a table out of step with its record) fails here.
TEST(FieldCodecTest, TablesCoverEveryFieldOfTheirRecords) {
  for (const Layout& layout : kLayouts) {
    // First byte after the fields seen so far. The next field must start there, rounded up to its
    // own alignment: after end = 5 a text lies at 5 and an int at 8.
    size_t end = 0;
    for (const FieldDesc& f : layout.table) {
      EXPECT_EQ(f.offset, AlignUp(end, AlignOf(f.kind))) << layout.name << "." << f.name;
      const size_t expected = f.kind == FieldKind::kInt ? 4 : f.kind == FieldKind::kDouble ? 8 : 1;
      // A text's width varies by field; 2 is the least that holds one character and the
      // terminating zero.
      if (f.kind == FieldKind::kText) {
        EXPECT_GE(f.size, 2u) << layout.name << "." << f.name;
      } else {
        EXPECT_EQ(f.size, expected) << layout.name << "." << f.name;
      }
      end = f.offset + f.size;
    }
    // A missing last field leaves no later offset to disagree, so the padded total is held against
    // sizeof.
    EXPECT_EQ(AlignUp(end, layout.align), layout.size) << layout.name;
  }
}

TEST(FieldCodecTest, EditionLayouts) {
  // The preprocessor cannot evaluate sizeof, so the #if below goes by the macro; this line ties
  // the macro to the real record.
  EXPECT_EQ(sizeof(CThostFtdcInvestorPositionField), static_cast<size_t>(YV_CTP_POSITION_RECORD_SIZE));
#if YV_CTP_EDITION == YV_CTP_EDITION_SE
  EXPECT_EQ(sizeof(CThostFtdcInvestorPositionField), 368u);
#else
  EXPECT_EQ(sizeof(CThostFtdcInvestorPositionField), 360u);
#endif
  // Fields of some editions only come last, so that every edition reads every other one's records.
  auto names = [](FieldTable t) {
    std::vector<std::string> out;
    for (const FieldDesc& f : t) out.push_back(f.name);
    return out;
  };
  std::vector<std::string> position = names(FieldsOf<CThostFtdcInvestorPositionField>());
  std::vector<std::string> login = names(FieldsOf<CThostFtdcReqUserLoginField>());
#if YV_CTP_POSITION_RECORD_SIZE == 368
  EXPECT_EQ(position.back(), "YdCloseFrozen");
#else
  EXPECT_EQ(position.back(), "LastPrice");
#endif
#if YV_CTP_HAS_AUTHENTICATE
  EXPECT_EQ(login.back(), "ClientIPPort");
#else
  EXPECT_EQ(login.back(), "LoginRemark");
#endif
}

// A record with every field set to a distinct value.
CThostFtdcOrderField PatternedOrder() {
  // Starting from zero leaves the last byte of each text as its terminator, since the fill below
  // stops one byte short of the width.
  CThostFtdcOrderField r{};
  int i = 0;
  for (const FieldDesc& f : FieldsOf<CThostFtdcOrderField>()) {
    char* p = reinterpret_cast<char*>(&r) + f.offset;
    ++i;
    switch (f.kind) {
      case FieldKind::kText:
        // The longest text that is sent uncut. The remainder keeps it to capital letters: field 1
        // gives 'B', field 26 gives 'A'.
        std::memset(p, 'A' + i % 26, f.size - 1);
        break;
      case FieldKind::kChar:
        *p = static_cast<char>(0x80 + i);  // any byte, not only ASCII
        break;
      case FieldKind::kInt: {
        int v = -1000 * i;
        std::memcpy(p, &v, sizeof v);
        break;
      }
      case FieldKind::kDouble: {
        // Multiples of 1.25 shifted by 1e9 are exact in a double, and the result is compared bit
        // for bit after the round trip.
        double v = i * 1.25 - 1e9;
        std::memcpy(p, &v, sizeof v);
        break;
      }
    }
  }
  return r;
}

// Goes through the table because a memcmp of whole records would also compare padding, which is
// not sent. Texts are compared over their full width, so the bytes after the terminator count too.
bool SameFields(const CThostFtdcOrderField& a, const CThostFtdcOrderField& b) {
  for (const FieldDesc& f : FieldsOf<CThostFtdcOrderField>()) {
    if (std::memcmp(reinterpret_cast<const char*>(&a) + f.offset, reinterpret_cast<const char*>(&b) + f.offset,
                    f.size) != 0) {
      return false;
    }
  }
  return true;
}

TEST(FieldCodecTest, RoundTripKeepsEveryField) {
  const CThostFtdcOrderField in = PatternedOrder();
  std::string bytes;
  EncodeRecord(in, &bytes);
  CThostFtdcOrderField out;
  ASSERT_TRUE(DecodeRecord(bytes, &out));
  EXPECT_TRUE(SameFields(in, out));

  CThostFtdcRspInfoField info{};
  info.ErrorID = -7;
  std::memcpy(info.ErrorMsg, "\xD2\xD1\xB3\xB7\xB5\xA5", 6);  // GBK bytes pass unchanged
  bytes.clear();
  EncodeRecord(info, &bytes);
  CThostFtdcRspInfoField info_out;
  ASSERT_TRUE(DecodeRecord(bytes, &info_out));
  EXPECT_EQ(info_out.ErrorID, -7);
  EXPECT_STREQ(info_out.ErrorMsg, info.ErrorMsg);
}

TEST(FieldCodecTest, TextWithoutTerminatorIsCutToItsWidth) {
  CThostFtdcRspInfoField info;
  // Fills the message to its last byte, so no terminator is left in it.
  std::memset(&info, 'x', sizeof info);
  info.ErrorID = 1;
  std::string bytes;
  EncodeRecord(info, &bytes);
  CThostFtdcRspInfoField out;
  ASSERT_TRUE(DecodeRecord(bytes, &out));
  EXPECT_EQ(std::string(out.ErrorMsg), std::string(sizeof out.ErrorMsg - 1, 'x'));
}

TEST(FieldCodecTest, FewerFieldsAreZeroAndUnknownTrailingFieldsAreSkipped) {
  CThostFtdcRspInfoField info{};
  info.ErrorID = 42;
  std::strcpy(info.ErrorMsg, "abc");
  std::string bytes;
  EncodeRecord(info, &bytes);

  // An older peer that sends only the first field.
  std::string shorter = bytes.substr(0, 2 + 1 + 4);
  // The 7 bytes kept are the count (2), the kind (1) and the int (4). The count must drop to 1 as
  // well, or the decoder would look for a second field past the end.
  shorter[0] = 1;
  CThostFtdcRspInfoField out;
  ASSERT_TRUE(DecodeRecord(shorter, &out));
  EXPECT_EQ(out.ErrorID, 42);
  EXPECT_STREQ(out.ErrorMsg, "");

  // A newer peer with one field of each kind more.
  std::string longer = bytes;
  // The record's own 2 fields plus the 4 appended below.
  longer[0] = 6;
  // The explicit lengths keep the zero bytes inside the literals, where a conversion from a plain
  // C string would stop.
  longer += std::string("\x01\x02hi", 4) + std::string("\x02z", 2) + std::string("\x03\x01\x00\x00\x00", 5) +
            std::string("\x04\0\0\0\0\0\0\0\0", 9);
  ASSERT_TRUE(DecodeRecord(longer, &out));
  EXPECT_EQ(out.ErrorID, 42);
  EXPECT_STREQ(out.ErrorMsg, "abc");
}

TEST(FieldCodecTest, MalformedInputDecodesToNothing) {
  CThostFtdcRspInfoField info{};
  info.ErrorID = 5;
  std::strcpy(info.ErrorMsg, "bad");
  std::string good;
  EncodeRecord(info, &good);

  std::string wrong_kind = good;
  // Byte 2, right after the count, is the kind of ErrorID.
  wrong_kind[2] = static_cast<char>(FieldKind::kDouble);
  // Keeps the count and ErrorID, then adds a text whose 81 bytes are all present, so the reason to
  // refuse it is the field's width and not a truncation.
  std::string too_long = good.substr(0, 7) + "\x01" + std::string(1, static_cast<char>(81)) + std::string(81, 'y');
  std::string with_zero = good;
  // The encoding ends in the three bytes of "bad", so this overwrites the 'a' in the middle.
  with_zero[good.size() - 2] = '\0';
  std::string unknown_kind = good;
  // Announces a third field of kind 9. A trailing field can be skipped only when its kind tells
  // its length.
  unknown_kind[0] = 3;
  unknown_kind += "\x09";
  const struct {
    const char* what;
    std::string bytes;
  } cases[] = {
      {"wrong kind", wrong_kind},
      {"text longer than its field", too_long},
      {"zero byte inside a text", with_zero},
      {"bytes left over", good + "z"},
      {"unknown kind of a trailing field", unknown_kind},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    CThostFtdcRspInfoField out;
    // With a nonzero fill, the zeros checked below can only come from the decoder.
    std::memset(&out, 0x55, sizeof out);
    EXPECT_FALSE(DecodeRecord(c.bytes, &out)) << c.what;
    EXPECT_EQ(out.ErrorID, 0) << c.what;
    EXPECT_STREQ(out.ErrorMsg, "") << c.what;
  }
  // Every truncation of a valid encoding fails, none reads past the end.
  std::string order;
  EncodeRecord(PatternedOrder(), &order);
  // Stops before the full size, the one length that decodes.
  for (size_t n = 0; n < order.size(); ++n) {
    CThostFtdcOrderField out;
    EXPECT_FALSE(DecodeRecord(std::string_view(order).substr(0, n), &out)) << "cut at " << n;
  }
}

}  // namespace
}  // namespace yv::ctp
