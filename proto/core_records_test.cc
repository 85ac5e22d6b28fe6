// Wire-format contract of the core trading records (package core.api): the exact bytes that peers,
// adapter commands and stored blobs rely on, and which inputs decode and which do not.
//
// The codec is the stock C++ protobuf runtime. Where it differs from a hand-written proto3 codec the
// tests pin the runtime's behaviour (marked "runtime:"), so a library upgrade that changes it shows up.

#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/util/field_comparator.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include "account.pb.h"
#include "common.pb.h"

namespace core::api {
namespace {

using google::protobuf::Message;
using Factory = std::function<std::unique_ptr<Message>()>;

// The range constructor takes the length from the list, so zero bytes inside a case survive; a C
// string would stop at the first one. The elements are uint8_t, so a constant outside 0 to 255 is
// rejected at compile time as a narrowing conversion.
std::string B(std::initializer_list<uint8_t> bytes) { return std::string(bytes.begin(), bytes.end()); }

// Ten-byte varint of -1 (an int32 is sign-extended to 64 bits).
std::string MinusOne() { return std::string(9, '\xff') + '\x01'; }

// Eight little-endian bytes of a double.
std::string D(double value) {
  // The copy below takes the bytes in host order, while the wire wants the lowest byte first. On a
  // big-endian host each expected double would be reversed, so the build stops here instead.
  // Example: 1.5 is 0x3ff8000000000000 and comes out as six zero bytes, then f8 3f.
  static_assert(std::endian::native == std::endian::little);
  // The string is sized before the copy because memcpy writes into storage that must already
  // exist.
  std::string out(sizeof value, '\0');
  std::memcpy(out.data(), &value, sizeof value);
  return out;
}

// Hides the record type behind Factory, so one table can mix Order, Cash, Position and the rest.
// Nothing is built until the loop calls the factory, and each call gives a new record owned by the
// caller.
template <typename M, typename F>
Factory Make(F fill) {
  // The callback is captured by value because the lambda passed in is a temporary that is gone by
  // the time the table is walked.
  return [fill] {
    auto message = std::make_unique<M>();
    fill(*message);
    return std::unique_ptr<Message>(std::move(message));
  };
}

// Deterministic encoding: map entries in ascending key order.
std::string Encode(const Message& message) {
  // The string must outlive both streams, which write into it through a pointer.
  std::string out;
  {
    // StringOutputStream may grow the string past what has been written, and the coded stream
    // hands back the unused tail when it is destroyed. The inner scope ends both streams, coded
    // first, so the string has its exact length before it is returned.
    google::protobuf::io::StringOutputStream stream(&out);
    google::protobuf::io::CodedOutputStream coded(&stream);
    // Without this the order of map entries is unspecified and may change between runs. The
    // records in the tables hold at most one entry per map, so the setting matters as soon as a
    // case with two keys is added.
    coded.SetSerializationDeterministic(true);
    // EXPECT is used because the ASSERT macros return without a value and so do not compile in a
    // function that returns a string.
    EXPECT_TRUE(message.SerializeToCodedStream(&coded));
  }
  return out;
}

// Comparing hex text rather than raw strings makes a mismatch readable in the test log. The bytes
// 8a 02 become "8a 02", and an empty string stays empty.
std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned matters where char is signed: 0xff would otherwise be -1, and
  // the shifted value would be a negative index into kDigits.
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// Field by field comparison that also looks at unknown fields and at presence, so a present empty
// sub-record differs from an absent one. The decoding test therefore has to discard unknown fields
// before it calls this.
bool SameRecord(const Message& a, const Message& b) {
  // Declared before the differencer, which keeps a plain pointer to it and does not own it.
  google::protobuf::util::DefaultFieldComparator comparator;
  // By default NaN differs from NaN, and the Order whose price is NaN would not match its own
  // decoded copy.
  comparator.set_treat_nan_as_equal(true);
  google::protobuf::util::MessageDifferencer differencer;
  differencer.set_field_comparator(&comparator);
  return differencer.Compare(a, b);
}

// Stores both numbers as given, with no range check and no carry from nanos into seconds.
// TimestampRange depends on that to build times such as -1 or 1000000000 nanos.
google::protobuf::Timestamp Time(int64_t seconds, int32_t nanos = 0) {
  google::protobuf::Timestamp t;
  t.set_seconds(seconds);
  t.set_nanos(nanos);
  return t;
}

// A record encodes to exactly `bytes`, and `bytes` decode back to the same record.
struct EncodeCase {
  // Shown through SCOPED_TRACE, so a failure inside the shared loop says which row it belongs to.
  const char* name;
  Factory make;
  // Used in both directions: as the expected encoder output and as the decoder input.
  std::string bytes;
};

TEST(CoreRecordsTest, EncodesAndDecodesExactBytes) {
  // One value feeds both the setter and the expected bytes, so the two sides share the same NaN
  // bit pattern.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // A key is the field number times 8 plus the wire type (0 varint, 1 eight bytes, 2
  // length-delimited), itself written as a varint. Order side is field 8, so 8 * 8 + 0 = 0x40.
  // Order price is field 18, so 18 * 8 + 1 = 145, which needs two bytes: 0x91 0x01. From field 16
  // on, keys take at least two bytes.
  const EncodeCase cases[] = {
      // Orders.
      {"empty Order", Make<Order>([](Order&) {}), ""},
      {"Order side -1 takes ten bytes", Make<Order>([](Order& m) { m.set_side(-1); }), B({0x40}) + MinusOne()},
      {"Order price NaN is written", Make<Order>([nan](Order& m) { m.set_price(nan); }), B({0x91, 0x01}) + D(nan)},
      {"Order algo_order_id alone", Make<Order>([](Order& m) { m.set_algo_order_id("x"); }),
       B({0x8a, 0x02, 0x01, 'x'})},
      {"Order fields in number order", Make<Order>([](Order& m) {
         // The setters run in the order 33, 32, 30, 29 and the expected bytes run 29, 30, 32, 33,
         // which shows that call order has no effect on the output.
         m.set_algo_order_id("a");
         m.set_filled_commission(1.0);
         *m.mutable_created_at() = Time(1);
         m.set_filled_amount(2.0);
       }),
       B({0xe9, 0x01}) + D(2.0) + B({0xf2, 0x01, 0x02, 0x08, 0x01, 0x81, 0x02}) + D(1.0) + B({0x8a, 0x02, 0x01, 'a'})},
      {"Order created_at at the epoch is a key and a zero length",
       Make<Order>([](Order& m) { *m.mutable_created_at() = Time(0); }), B({0xf2, 0x01, 0x00})},
      {"Orders with one all-zero Order", Make<Orders>([](Orders& m) { m.add_data(); }), B({0x0a, 0x00})},
      {"Orders with two orders and is_combined", Make<Orders>([](Orders& m) {
         // Each element gets its own key 0x0a and a length of 3, covering the key 0x3a, the length
         // 1 and the letter. Field 2 follows after the last element.
         m.add_data()->set_symbol("a");
         m.add_data()->set_symbol("b");
         m.set_is_combined(1);
       }),
       B({0x0a, 0x03, 0x3a, 0x01, 'a', 0x0a, 0x03, 0x3a, 0x01, 'b', 0x10, 0x01})},
      {"Orders property with empty key and value", Make<Orders>([](Orders& m) { (*m.mutable_properties())[""] = ""; }),
       B({0x1a, 0x04, 0x0a, 0x00, 0x12, 0x00})},
      {"AlgoOrder algo_status", Make<AlgoOrder>([](AlgoOrder& m) { m.set_algo_status(2); }), B({0x98, 0x02, 0x02})},
      {"AlgoOrder algo_comment", Make<AlgoOrder>([](AlgoOrder& m) { m.set_algo_comment("x"); }),
       B({0xa2, 0x02, 0x01, 'x'})},
      {"AlgoOrder 29, 31, 32 in number order", Make<AlgoOrder>([](AlgoOrder& m) {
         // Field 31 is a sub-record, so its key fa 01 is followed by the length 2 and then 08 01,
         // which is seconds = 1. The zero nanos take no bytes.
         m.set_filled_commission(1.0);
         *m.mutable_updated_at() = Time(1);
         m.set_filled_amount(1.0);
       }),
       B({0xe9, 0x01}) + D(1.0) + B({0xfa, 0x01, 0x02, 0x08, 0x01, 0x81, 0x02}) + D(1.0)},
      {"AlgoOrders property", Make<AlgoOrders>([](AlgoOrders& m) { (*m.mutable_properties())["k"] = "v"; }),
       B({0x12, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v'})},
      // Execution reports.
      {"ExecRpt exec_type 19", Make<ExecRpt>([](ExecRpt& m) { m.set_exec_type(19); }), B({0x70, 0x13})},
      {"ExecRpt cost 1.5", Make<ExecRpt>([](ExecRpt& m) { m.set_cost(1.5); }),
       B({0xa1, 0x01, 0, 0, 0, 0, 0, 0, 0xf8, 0x3f})},
      {"ExecRpt 17, 18, 19 in number order", Make<ExecRpt>([](ExecRpt& m) {
         m.set_commission(1.0);
         *m.mutable_created_at() = Time(1);
         m.set_amount(1.0);
       }),
       B({0x89, 0x01}) + D(1.0) + B({0x92, 0x01, 0x02, 0x08, 0x01, 0x99, 0x01}) + D(1.0)},
      {"ExecRpts with one empty report", Make<ExecRpts>([](ExecRpts& m) { m.add_data(); }), B({0x0a, 0x00})},
      // Cash.
      {"Cash market_value 1.0", Make<Cash>([](Cash& m) { m.set_market_value(1.0); }),
       B({0xb9, 0x01, 0, 0, 0, 0, 0, 0, 0xf0, 0x3f})},
      {"Cash change_reason 1", Make<Cash>([](Cash& m) { m.set_change_reason(1); }), B({0x90, 0x01, 0x01})},
      {"Cash 9, 10, 22 in number order", Make<Cash>([](Cash& m) {
         // Field 22 is declared right after field 9, ahead of 10, as DeclarationOrder pins. The
         // encoder still writes 9, 10, 22, because it sorts by number and not by declaration.
         m.set_balance(1.0);
         m.set_cum_inout(1.0);
         m.set_available(1.0);
       }),
       B({0x49}) + D(1.0) + B({0x51}) + D(1.0) + B({0xb1, 0x01}) + D(1.0)},
      {"Cash with only account_id", Make<Cash>([](Cash& m) { m.set_account_id("a1"); }), B({0x0a, 0x02, 'a', '1'})},
      // Positions.
      {"Position key fields only", Make<Position>([](Position& m) {
         // Scalars left at zero take no bytes, so just the three fields set here appear, under
         // numbers 1, 3 and 6.
         m.set_account_id("a");
         m.set_symbol("s");
         m.set_side(2);
       }),
       B({0x0a, 0x01, 'a', 0x1a, 0x01, 's', 0x30, 0x02})},
      {"Position negative volume", Make<Position>([](Position& m) { m.set_volume(-1); }), B({0x38}) + MinusOne()},
      {"Position 16, 25, 26, 27, 28 in number order", Make<Position>([](Position& m) {
         // Fields 26, 27 and 28 are declared earlier than 25 but follow it on the wire. The time
         // under 25 (key ca 01) therefore sits between the varint of field 16 and the two doubles.
         m.set_available_now(1);
         m.set_market_value(1.0);
         m.set_vwap_diluted(1.0);
         *m.mutable_updated_at() = Time(1);
         m.set_available(1);
       }),
       B({0x80, 0x01, 0x01, 0xca, 0x01, 0x02, 0x08, 0x01, 0xd1, 0x01}) + D(1.0) + B({0xd9, 0x01}) + D(1.0) +
           B({0xe0, 0x01, 0x01})},
      {"Positions keep wire order", Make<Positions>([](Positions& m) {
         m.add_data()->set_symbol("a");
         // An element with nothing set still takes a place in the list as 0a 00. Dropping it would
         // shift the positions of the elements after it.
         m.add_data();
         m.add_data()->set_symbol("c");
       }),
       B({0x0a, 0x03, 0x1a, 0x01, 'a', 0x0a, 0x00, 0x0a, 0x03, 0x1a, 0x01, 'c'})},
      // Account states.
      {"AccountStatus with a present empty status", Make<AccountStatus>([](AccountStatus& m) { m.mutable_status(); }),
       B({0x1a, 0x00})},
      {"ConnectionStatus error text", Make<ConnectionStatus>([](ConnectionStatus& m) {
         m.set_state(6);
         // The text is four characters of three UTF-8 bytes each, hence the inner length 0x0c. The
         // error around it adds a key and a length byte, hence 0x0e. This needs the source file to
         // be compiled as UTF-8.
         m.mutable_error()->set_info("登录超时");
       }),
       B({0x08, 0x06, 0x12, 0x0e, 0x1a, 0x0c}) + "登录超时"},
      {"ConnectionStatus with an empty present error",
       Make<ConnectionStatus>([](ConnectionStatus& m) { m.mutable_error(); }), B({0x12, 0x00})},
      {"empty Error", Make<Error>([](Error&) {}), ""},
      // Accounts and connections.
      {"Account exchanges keep empty texts", Make<Account>([](Account& m) {
         // A repeated string keeps its empty elements as 42 00, unlike a singular string, which is
         // left out when empty.
         m.add_exchanges("");
         m.add_exchanges("SHFE");
       }),
       B({0x42, 0x00, 0x42, 0x04, 'S', 'H', 'F', 'E'})},
      {"Account sec_types packed", Make<Account>([](Account& m) {
         // Packed form: one key 0x4a, the byte length 2, then the values with no keys of their
         // own. The length counts bytes and not elements, so the single value -1 in the next case
         // has the length 0x0a.
         m.add_sec_types(1);
         m.add_sec_types(4);
       }),
       B({0x4a, 0x02, 0x01, 0x04})},
      {"Account sec_types -1", Make<Account>([](Account& m) { m.add_sec_types(-1); }), B({0x4a, 0x0a}) + MinusOne()},
      {"Account with a present empty info", Make<Account>([](Account& m) { m.mutable_info(); }), B({0x52, 0x00})},
      {"Account created_at before exchanges", Make<Account>([](Account& m) {
         m.add_exchanges("x");
         *m.mutable_created_at() = Time(1);
       }),
       B({0x32, 0x02, 0x08, 0x01, 0x42, 0x01, 'x'})},
      {"AccountInfo is_active", Make<AccountInfo>([](AccountInfo& m) { m.set_is_active(true); }), B({0x08, 0x01})},
      {"AccountInfo property under the two-byte key",
       Make<AccountInfo>([](AccountInfo& m) { (*m.mutable_properties())["k"] = "v"; }),
       B({0x9a, 0x06, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v'})},
      {"AccountConnection property with an empty value",
       Make<AccountConnection>([](AccountConnection& m) { (*m.mutable_conn_properties())["k"]; }),
       B({0x22, 0x05, 0x0a, 0x01, 'k', 0x12, 0x00})},
      {"AccountConnection conn_type", Make<AccountConnection>([](AccountConnection& m) { m.set_conn_type(2); }),
       B({0x28, 0x02})},
      {"empty Accounts", Make<Accounts>([](Accounts&) {}), ""},
      {"empty AccountConnections", Make<AccountConnections>([](AccountConnections&) {}), ""},
      // Channel descriptions.
      {"AccountChannel logo goes last", Make<AccountChannel>([](AccountChannel& m) {
         // Logo is field 13, declared fourth, and is set first here; it still ends up behind
         // channel_id because of its number.
         m.set_logo("L");
         m.set_channel_id("c");
       }),
       B({0x0a, 0x01, 'c', 0x6a, 0x01, 'L'})},
      {"AccountChannel exchanges", Make<AccountChannel>([](AccountChannel& m) {
         m.add_exchanges("SHSE");
         m.add_exchanges("");
       }),
       B({0x2a, 0x04, 'S', 'H', 'S', 'E', 0x2a, 0x00})},
      {"AccountChannel sec_types 1, 2", Make<AccountChannel>([](AccountChannel& m) {
         // Small values take one byte each. In the next case 300 is 2 * 128 + 44, so it is written
         // as ac 02 and the packed length is 2 for one value.
         m.add_sec_types(1);
         m.add_sec_types(2);
       }),
       B({0x32, 0x02, 0x01, 0x02})},
      {"AccountChannel sec_types 300", Make<AccountChannel>([](AccountChannel& m) { m.add_sec_types(300); }),
       B({0x32, 0x02, 0xac, 0x02})},
      {"AccountChannel sec_types -1", Make<AccountChannel>([](AccountChannel& m) { m.add_sec_types(-1); }),
       B({0x32, 0x0a}) + MinusOne()},
      {"AccountChannel one empty address", Make<AccountChannel>([](AccountChannel& m) { m.add_conn_addr(); }),
       B({0x3a, 0x00})},
      {"AccountChannel conn_conf with an empty value",
       Make<AccountChannel>([](AccountChannel& m) { (*m.mutable_conn_conf())["a"] = ""; }),
       B({0x4a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00})},
      {"AccountChannel conn_properties with an empty value",
       Make<AccountChannel>([](AccountChannel& m) { (*m.mutable_conn_properties())["a"]; }),
       B({0x5a, 0x05, 0x0a, 0x01, 'a', 0x12, 0x00})},
      {"AccountChannel flags", Make<AccountChannel>([](AccountChannel& m) {
         // conn_ssl is field 12 and conn_addr_fixed is field 8, so the flag set second is written
         // first.
         m.set_conn_ssl(true);
         m.set_conn_addr_fixed(true);
       }),
       B({0x40, 0x01, 0x60, 0x01})},
      {"AccountChannels with one empty description", Make<AccountChannels>([](AccountChannels& m) { m.add_data(); }),
       B({0x0a, 0x00})},
      {"ConnectionAddress address",
       Make<ConnectionAddress>([](ConnectionAddress& m) { (*m.mutable_address())["k"] = "v"; }),
       B({0x12, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, 'v'})},
      {"Property visible", Make<Property>([](Property& m) { m.set_visible(true); }), B({0x28, 0x01})},
      {"Property index -1", Make<Property>([](Property& m) { m.set_index(-1); }), B({0x20}) + MinusOne()},
      // Filters, logs and heartbeats.
      {"empty Filter", Make<Filter>([](Filter&) {}), ""},
      {"Filter negative limit", Make<Filter>([](Filter& m) { m.set_limit(-1); }), B({0x20}) + MinusOne()},
      {"empty Log", Make<Log>([](Log&) {}), ""},
      {"empty Logs", Make<Logs>([](Logs&) {}), ""},
      {"Logs keep line order and empty lines", Make<Logs>([](Logs& m) {
         m.add_data()->set_msg("x");
         m.add_data();
       }),
       B({0x0a, 0x03, 0x1a, 0x01, 'x', 0x0a, 0x00})},
      {"empty Heartbeat", Make<Heartbeat>([](Heartbeat&) {}), ""},
      {"Heartbeat time under field 5", Make<Heartbeat>([](Heartbeat& m) { *m.mutable_created_at() = Time(1); }),
       B({0x2a, 0x02, 0x08, 0x01})},
      {"Heartbeat at 0001-01-01T00:00:00Z",
       Make<Heartbeat>([](Heartbeat& m) { *m.mutable_created_at() = Time(-62135596800); }),
       B({0x2a, 0x0b, 0x08, 0x80, 0x92, 0xb8, 0xc3, 0x98, 0xfe, 0xff, 0xff, 0xff, 0x01})},
      {"Heartbeat at the last nanosecond before 10000-01-01",
       Make<Heartbeat>([](Heartbeat& m) { *m.mutable_created_at() = Time(253402300799, 999999999); }),
       B({0x2a, 0x0d, 0x08, 0xff, 0x82, 0xd1, 0xff, 0xaf, 0x07, 0x10, 0xff, 0x93, 0xeb, 0xdc, 0x03})},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Message> record = c.make();
    const std::string encoded = Encode(*record);
    EXPECT_EQ(Hex(encoded), Hex(c.bytes));
    // The computed size must agree with the bytes written, since the encoder uses such sizes for
    // the length prefixes of embedded records.
    EXPECT_EQ(record->ByteSizeLong(), c.bytes.size());

    // The loop knows just the base class, so New() supplies an empty record of the same concrete
    // type. It returns a raw pointer that the caller owns.
    std::unique_ptr<Message> decoded(record->New());
    // A failed ASSERT leaves the whole test, so later rows are not run. The EXPECT checks let the
    // loop go on to the next row.
    ASSERT_TRUE(decoded->ParseFromString(c.bytes));
    EXPECT_TRUE(SameRecord(*decoded, *record)) << decoded->ShortDebugString();
    // This catches differences that SameRecord accepts, such as two NaN values with different
    // bits.
    EXPECT_EQ(Hex(Encode(*decoded)), Hex(c.bytes));
  }
}

// Bytes that decode into `want`; with unknown fields discarded, the record re-encodes as `reencoded`.
struct DecodeCase {
  const char* name;
  // The record expected after decoding, and also the source of the concrete type to decode into.
  Factory want;
  std::string input;
  // The canonical form of the input. It equals the input where that was already canonical, and is
  // empty where nothing known was left.
  std::string reencoded;
};

TEST(CoreRecordsTest, DecodesAndNormalises) {
  // In the int32 case 85 80 80 80 10 is 5 + 16 * 2^28, or 2^32 + 5, and the low 32 bits leave 5.
  // In the group case 93 02 opens group 34 and 94 02 closes it. A second group 34 is nested
  // inside, so the skipper must match the inner end before the outer one to find the symbol that
  // follows.
  const DecodeCase cases[] = {
      {"a string met twice keeps the last", Make<Order>([](Order& m) { m.set_symbol("b"); }),
       B({0x3a, 0x01, 'a', 0x3a, 0x01, 'b'}), B({0x3a, 0x01, 'b'})},
      {"an int32 keeps the low 32 bits", Make<Order>([](Order& m) { m.set_side(5); }),
       B({0x40, 0x85, 0x80, 0x80, 0x80, 0x10}), B({0x40, 0x05})},
      {"unknown field 34 of an Order is dropped", Make<Order>([](Order& m) { m.set_symbol("s"); }),
       B({0x92, 0x02, 0x02, 'x', 'y', 0x3a, 0x01, 's'}), B({0x3a, 0x01, 's'})},
      {"an unknown group is skipped whole", Make<Order>([](Order& m) { m.set_symbol("s"); }),
       B({0x93, 0x02, 0x08, 0x01, 0x93, 0x02, 0x94, 0x02, 0x94, 0x02, 0x3a, 0x01, 's'}), B({0x3a, 0x01, 's'})},
      {"an AlgoOrder reads an Order's algo_order_id as algo_name",
       Make<AlgoOrder>([](AlgoOrder& m) { m.set_algo_name("a"); }), B({0x8a, 0x02, 0x01, 'a'}),
       B({0x8a, 0x02, 0x01, 'a'})},
      {"an Order drops the algorithm fields 34 to 36 of an AlgoOrder",
       Make<Order>([](Order& m) { m.set_algo_order_id("n"); }),
       B({0x8a, 0x02, 0x01, 'n', 0x92, 0x02, 0x01, 'p', 0x98, 0x02, 0x02, 0xa2, 0x02, 0x01, 'c'}),
       B({0x8a, 0x02, 0x01, 'n'})},
      {"list elements are appended in order", Make<Orders>([](Orders& m) {
         m.add_data()->set_symbol("a");
         m.add_data()->set_symbol("b");
       }),
       B({0x0a, 0x03, 0x3a, 0x01, 'a', 0x0a, 0x03, 0x3a, 0x01, 'b'}),
       B({0x0a, 0x03, 0x3a, 0x01, 'a', 0x0a, 0x03, 0x3a, 0x01, 'b'})},
      {"a map key met twice keeps the later value",
       Make<Orders>([](Orders& m) { (*m.mutable_properties())["k"] = "2"; }),
       B({0x1a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '1', 0x1a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '2'}),
       B({0x1a, 0x06, 0x0a, 0x01, 'k', 0x12, 0x01, '2'})},
      {"an embedded record met twice is merged", Make<AccountStatus>([](AccountStatus& m) {
         // The first occurrence carries state 6 and error info "a", the second just state 3.
         // Merging overwrites the state and leaves the error from the first occurrence in place.
         m.mutable_status()->set_state(3);
         m.mutable_status()->mutable_error()->set_info("a");
       }),
       B({0x1a, 0x07, 0x08, 0x06, 0x12, 0x03, 0x1a, 0x01, 'a', 0x1a, 0x02, 0x08, 0x03}),
       B({0x1a, 0x07, 0x08, 0x03, 0x12, 0x03, 0x1a, 0x01, 'a'})},
      {"Account info met twice is merged", Make<Account>([](Account& m) {
         // Each occurrence carries one of the two fields. The merged record holds both, so it is
         // written once with the length 2 + 3 = 5.
         m.mutable_info()->set_is_active(true);
         m.mutable_info()->set_appid("x");
       }),
       B({0x52, 0x02, 0x08, 0x01, 0x52, 0x03, 0x12, 0x01, 'x'}), B({0x52, 0x05, 0x08, 0x01, 0x12, 0x01, 'x'})},
      {"unpacked sec_types", Make<Account>([](Account& m) {
         // The input repeats the varint key 0x48 before each value. The parser takes this form as
         // well as the packed one, and the encoder writes packed under 0x4a.
         m.add_sec_types(1);
         m.add_sec_types(4);
       }),
       B({0x48, 0x01, 0x48, 0x04}), B({0x4a, 0x02, 0x01, 0x04})},
      {"mixed packed and unpacked sec_types", Make<Account>([](Account& m) {
         // Both forms append to the same list in the order they arrive, so a switch of form midway
         // loses and reorders nothing.
         m.add_sec_types(1);
         m.add_sec_types(4);
       }),
       B({0x48, 0x01, 0x4a, 0x01, 0x04}), B({0x4a, 0x02, 0x01, 0x04})},
      {"AccountChannel unpacked sec_types are written back packed", Make<AccountChannel>([](AccountChannel& m) {
         m.add_sec_types(1);
         m.add_sec_types(2);
       }),
       B({0x30, 0x01, 0x30, 0x02}), B({0x32, 0x02, 0x01, 0x02})},
      {"a map entry without value reads the empty text",
       Make<AccountInfo>([](AccountInfo& m) { (*m.mutable_properties())["k"] = ""; }),
       B({0x9a, 0x06, 0x03, 0x0a, 0x01, 'k'}), B({0x9a, 0x06, 0x05, 0x0a, 0x01, 'k', 0x12, 0x00})},
      {"an empty string map entry is the empty key and value",
       Make<AccountChannel>([](AccountChannel& m) { (*m.mutable_conn_conf())[""] = ""; }), B({0x4a, 0x00}),
       B({0x4a, 0x04, 0x0a, 0x00, 0x12, 0x00})},
      // runtime: a map value is never absent; an entry without value holds an empty Property.
      {"a Property map entry without value",
       Make<AccountConnection>([](AccountConnection& m) { (*m.mutable_conn_properties())["k"]; }),
       B({0x22, 0x03, 0x0a, 0x01, 'k'}), B({0x22, 0x05, 0x0a, 0x01, 'k', 0x12, 0x00})},
      {"an empty Property map entry",
       Make<AccountChannel>([](AccountChannel& m) { (*m.mutable_conn_properties())[""]; }), B({0x5a, 0x00}),
       B({0x5a, 0x04, 0x0a, 0x00, 0x12, 0x00})},
      {"any non-zero varint sets a flag", Make<AccountChannel>([](AccountChannel& m) { m.set_conn_addr_fixed(true); }),
       B({0x40, 0x02}), B({0x40, 0x01})},
      {"Position fields 4 and 5 are skipped", Make<Position>([](Position& m) { m.set_symbol("s"); }),
       B({0x20, 0x07, 0x2a, 0x01, 'x', 0x1a, 0x01, 's'}), B({0x1a, 0x01, 's'})},
      {"Heartbeat fields 1 to 4 are skipped", Make<Heartbeat>([](Heartbeat& m) { *m.mutable_created_at() = Time(1); }),
       B({0x08, 0x01, 0x11}) + D(1.0) + B({0x1a, 0x01, 'x', 0x25, 1, 2, 3, 4, 0x2a, 0x02, 0x08, 0x01}),
       B({0x2a, 0x02, 0x08, 0x01})},
      {"an empty time is the epoch", Make<Heartbeat>([](Heartbeat& m) { *m.mutable_created_at() = Time(0); }),
       B({0x2a, 0x00}), B({0x2a, 0x00})},
      {"Positions decode into a list in wire order", Make<Positions>([](Positions& m) {
         m.add_data()->set_side(1);
         m.add_data()->set_side(2);
         // The last element has the length 0x0b: one key byte plus the ten bytes of -1.
         m.add_data()->set_side(-1);
       }),
       B({0x0a, 0x02, 0x30, 0x01, 0x0a, 0x02, 0x30, 0x02, 0x0a, 0x0b, 0x30}) + MinusOne(),
       B({0x0a, 0x02, 0x30, 0x01, 0x0a, 0x02, 0x30, 0x02, 0x0a, 0x0b, 0x30}) + MinusOne()},
      {"empty input decodes to an empty list", Make<Positions>([](Positions&) {}), "", ""},
      // runtime: a known field with another wire type is kept as an unknown field, not refused.
      {"ExecRpt volume sent length-delimited", Make<ExecRpt>([](ExecRpt&) {}), B({0x82, 0x01, 0x01, 0x00}), ""},
      {"AlgoOrder algo_status sent length-delimited", Make<AlgoOrder>([](AlgoOrder&) {}), B({0x9a, 0x02, 0x01, 0x02}),
       ""},
      {"Cash market_value sent as a varint", Make<Cash>([](Cash&) {}), B({0xb8, 0x01, 0x01}), ""},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::unique_ptr<Message> want = c.want();
    std::unique_ptr<Message> decoded(want->New());
    ASSERT_TRUE(decoded->ParseFromString(c.input));
    // The runtime keeps fields it cannot place and writes them back. Without this call the ExecRpt
    // row with a length-delimited volume would re-encode as its four input bytes instead of
    // nothing, and SameRecord would report the extra field.
    decoded->DiscardUnknownFields();
    EXPECT_TRUE(SameRecord(*decoded, *want)) << decoded->ShortDebugString();
    EXPECT_EQ(Hex(Encode(*decoded)), Hex(c.reencoded));
  }
}

// Malformed input is refused; the caller drops the record.
struct RefuseCase {
  const char* name;
  // Points at the static default instance of the type, which is not owned here and must not be
  // deleted. It serves just to create an empty record of that type.
  const Message* prototype;
  std::string input;
};

TEST(CoreRecordsTest, RefusesMalformedInput) {
  // Keys decode as above: 0x0c is field 1 with wire type 4, an end group with nothing open. Wire
  // types 6 and 7 are undefined, so the parser cannot tell how long such a field is, and even an
  // unknown field cannot be skipped. Nested errors are judged against the enclosing length: in 0a
  // 02 3a 05 the string claims five bytes when its element has none left.
  const RefuseCase cases[] = {
      {"field number 0", &Order::default_instance(), B({0x00})},
      {"end group outside a group", &Order::default_instance(), B({0x0c})},
      {"wire type 6 on a known field", &Order::default_instance(), B({0x0e})},
      {"wire type 7 on a known field", &Order::default_instance(), B({0x0f, 0x00})},
      {"wire type 6 on an unknown field", &Orders::default_instance(), B({0x8e, 0x02})},
      {"an unterminated group", &Order::default_instance(), B({0x93, 0x02, 0x08, 0x01})},
      {"a varint of eleven bytes", &Order::default_instance(), B({0x40}) + std::string(10, '\xff') + '\x01'},
      {"a key cut short", &Order::default_instance(), B({0x8a})},
      {"a varint cut short", &Order::default_instance(), B({0x40, 0x80})},
      {"a double cut short", &Order::default_instance(), B({0x91, 0x01, 0x00, 0x00})},
      {"a length beyond the input", &Order::default_instance(), B({0x3a, 0x05, 'a', 'b', 'c'})},
      {"a negative length", &Order::default_instance(), B({0x3a}) + MinusOne()},
      {"a skipped field beyond the input", &Order::default_instance(), B({0x92, 0x02, 0x05, 'a'})},
      {"an error inside an embedded record", &AccountStatus::default_instance(), B({0x1a, 0x01, 0x08})},
      {"an error inside a list element", &Orders::default_instance(), B({0x0a, 0x02, 0x3a, 0x05})},
      {"an error inside a map entry", &AccountChannel::default_instance(), B({0x5a, 0x04, 0x0a, 0x01, 'a', 0x12})},
      {"an error inside a time", &Log::default_instance(), B({0x2a, 0x01, 0x08})},
      // runtime: proto3 string fields must hold valid UTF-8.
      {"a string that is not UTF-8", &Order::default_instance(), B({0x3a, 0x01, 0xff})},
  };
  for (const RefuseCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<Message> decoded(c.prototype->New());
    // Just the return value is checked. A failed parse can leave the fields read before the error
    // in the record, so its content means nothing.
    EXPECT_FALSE(decoded->ParseFromString(c.input));
  }
}

TEST(CoreRecordsTest, SpecialDoubles) {
  // runtime: the encoder tests a double's bits, so a negative zero is written and keeps its sign.
  Order order;
  // -0.0 == 0.0 is true, so an encoder that compared values would leave this field out. The sign
  // bit is set, which makes the last of the eight bytes 0x80.
  order.set_price(-0.0);
  const std::string bytes = order.SerializeAsString();
  EXPECT_EQ(Hex(bytes), Hex(B({0x91, 0x01}) + D(-0.0)));
  Order decoded;
  ASSERT_TRUE(decoded.ParseFromString(bytes));
  // The sign is tested directly because an equality check against -0.0 would also pass for plain
  // zero.
  EXPECT_TRUE(std::signbit(decoded.price()));

  order.set_price(std::numeric_limits<double>::quiet_NaN());
  // Parsing clears the target first, so the price decoded above does not carry over into this
  // check.
  ASSERT_TRUE(decoded.ParseFromString(order.SerializeAsString()));
  EXPECT_TRUE(std::isnan(decoded.price()));
}

TEST(CoreRecordsTest, TimestampRange) {
  using google::protobuf::util::TimeUtil;
  // The two limits are the first second of year 1 and the last second of year 9999. The Heartbeat
  // rows of the encoding table use the same two values.
  EXPECT_EQ(TimeUtil::kTimestampMinSeconds, -62135596800);
  EXPECT_EQ(TimeUtil::kTimestampMaxSeconds, 253402300799);

  struct Case {
    int64_t seconds;
    int32_t nanos;
    bool valid;
  };
  // Each limit is paired with its nearest neighbour outside. The second row stays invalid despite
  // 999999999 nanos, as it is still one nanosecond before the minimum. The last two rows have good
  // seconds and fail on nanos, which must lie in 0 to 999999999.
  const Case cases[] = {
      {-62135596800, 0, true},
      {-62135596801, 999999999, false},
      {253402300799, 999999999, true},
      {253402300800, 0, false},
      {0, -1, false},
      {0, 1000000000, false},
  };
  for (const Case& c : cases) {
    // The namespace is spelled out because plain Message in this file is the protobuf base class.
    SCOPED_TRACE(testing::Message() << c.seconds << "s " << c.nanos << "ns");
    Heartbeat heartbeat;
    *heartbeat.mutable_created_at() = Time(c.seconds, c.nanos);
    // runtime: the binary codec carries any seconds and nanos; the JSON form refuses times out of range.
    Heartbeat decoded;
    ASSERT_TRUE(decoded.ParseFromString(heartbeat.SerializeAsString()));
    EXPECT_EQ(decoded.created_at().seconds(), c.seconds);
    std::string json;
    // One comparison covers both outcomes: conversion must succeed for the valid rows and return
    // an error status for the others.
    EXPECT_EQ(google::protobuf::util::MessageToJsonString(heartbeat, &json).ok(), c.valid) << json;
  }
}

TEST(CoreRecordsTest, ResetClearsEverything) {
  Order order;
  order.set_symbol("SHSE.600000");
  order.set_volume(100);
  *order.mutable_created_at() = Time(1);
  order.Clear();
  // Presence of an embedded record is tracked apart from its content, so an empty time left behind
  // would show up here and would also add bytes to the size below.
  EXPECT_FALSE(order.has_created_at());
  EXPECT_EQ(order.ByteSizeLong(), 0u);
  // Reading through an absent embedded record gives zero values.
  AccountStatus status;
  // The read accessor returns the shared default instance when the sub-record is absent, so
  // chained reads need no null check. It does not create the sub-record, whereas mutable_status()
  // would.
  EXPECT_EQ(status.status().state(), 0);
  EXPECT_EQ(status.status().error().info(), "");
}

// Declaration order is the column order of stores; it differs from number order on purpose.
TEST(CoreRecordsTest, DeclarationOrder) {
  struct Case {
    const google::protobuf::Descriptor* type;
    // Field numbers listed in the order the fields are declared. Moving a field in the schema
    // fails the test even though the wire bytes stay the same.
    std::vector<int> numbers;
  };
  const Case cases[] = {
      {AlgoOrder::descriptor(), {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16, 17, 18,
                                 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 33, 34, 35, 36, 30, 31}},
      {Order::descriptor(), {1,  2,  3,  4,  5,  6,  33, 7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                             17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 32, 30, 31}},
      {ExecRpt::descriptor(), {1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13, 14, 15, 16, 17, 19, 20, 18}},
      {Cash::descriptor(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 22, 23, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21}},
      {Position::descriptor(),
       {1, 2, 3, 6, 7, 8, 9, 26, 10, 11, 12, 13, 14, 15, 16, 17, 28, 27, 18, 19, 20, 21, 22, 23, 24, 25}},
      {Account::descriptor(), {1, 2, 3, 4, 5, 8, 9, 10, 6, 7}},
      {AccountChannel::descriptor(), {1, 2, 3, 13, 4, 5, 6, 7, 8, 9, 10, 11, 12}},
      {AccountInfo::descriptor(), {1, 2, 99}},
      {Heartbeat::descriptor(), {5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type->full_name());
    std::vector<int> numbers;
    // field(i) counts by declaration, not by number. For Order, field(6) is number 33, and number
    // 7 comes after it.
    for (int i = 0; i < c.type->field_count(); ++i) numbers.push_back(c.type->field(i)->number());
    EXPECT_EQ(numbers, c.numbers);
  }
  // The index is the zero-based place among the top-level messages of the schema file, so
  // inserting a message ahead of Order changes both values.
  EXPECT_EQ(Order::descriptor()->index(), 2);
  EXPECT_EQ(Orders::descriptor()->index(), 3);
  // The JSON name is part of the contract too: underscores are dropped and the letter after each
  // becomes a capital.
  EXPECT_EQ(Order::descriptor()->FindFieldByName("cl_ord_id")->json_name(), "clOrdId");
  EXPECT_EQ(Orders::descriptor()->FindFieldByName("is_combined")->json_name(), "isCombined");
  // A map field is a repeated field of a generated nested entry type, named after the field in
  // camel case plus "Entry". Renaming the field would therefore change this type name as well.
  EXPECT_EQ(Orders::descriptor()->FindFieldByName("properties")->message_type()->full_name(),
            "core.api.Orders.PropertiesEntry");
  EXPECT_EQ(AccountChannel::descriptor()->FindFieldByName("conn_properties")->message_type()->full_name(),
            "core.api.AccountChannel.ConnPropertiesEntry");
}

}  // namespace
}  // namespace core::api
