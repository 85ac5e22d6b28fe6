/*
 * Checks the packet codec against hand-written wire bytes, in both directions, and checks the
 * status codes and message texts it gives for input it refuses. Most tests are tables: a loop runs
 * one encode, decode or framing call per row and names the row in a trace, so a failure points at
 * its case. Valid packets go through EncodedLength, Encode and DecodePacket in turn, so that the
 * three must agree with the same literal bytes. The publish tests then hold the header-only and
 * the unchecked append paths to the bytes of the checked encoder. The tests share no state; only
 * the helpers Hex and FullConnect are used by several of them.
 */
#include "broker/packet.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace yv::broker {
namespace {

using namespace std::string_literals;

// Turns bytes into two lower-case hex digits and a space each, so "\x3b\x08" becomes "3b 08 ".
// Comparing these forms instead of the raw strings keeps NULs and other unprintable bytes readable
// when an expectation fails.
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // The element type must be unsigned: where plain char is signed, 0xff would be -1, and shifting
  // it right would index before the start of kDigits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 0x0f];
    out += ' ';
  }
  return out;
}

// Sets the will, the user name and the password together, so the connect flags byte becomes 0xee:
// user name 0x80, password 0x40, will retain 0x20, will QoS 1 as 0x08, will 0x04 and clean session
// 0x02. The "connect everything" row spells out these values byte by byte and the text form test
// looks for the client id, so a change here must be repeated there.
ConnectPacket FullConnect() {
  ConnectPacket p;
  p.clean_session = true;
  p.keep_alive = 30;
  p.client_id = "c1";
  // The initializers follow the member order: topic, message, QoS, retain.
  p.will = WillMessage{"w/t", "bye", 1, true};
  p.username = "u";
  p.password = "p";
  return p;
}

// Every packet type against its exact wire bytes: encoding gives the bytes, decoding gives the packet back.
TEST(PacketCodecTest, EncodesAndDecodesEveryTypeToItsWireBytes) {
  // With clean session off and no optional field, the connect flags byte is 0x00. The client id
  // must then not be empty. The remaining length is 15: 10 bytes of protocol name, level, flags
  // and keep-alive, then 2 + 3 for "abc".
  ConnectPacket mosquitto_style;
  mosquitto_style.clean_session = false;
  mosquitto_style.keep_alive = 60;
  mosquitto_style.client_id = "abc";
  // Name and level have to change together, because DecodeRefusals expects "MQTT" with level 3 and
  // "MQIsdp" with level 4 to be refused. The longer name makes the part before the client id 12
  // bytes instead of 10, which gives the remaining length 0x11.
  ConnectPacket level3;
  level3.protocol_name = "MQIsdp";
  level3.protocol_level = 3;
  level3.keep_alive = 60;
  level3.client_id = "x-y";  // level 3 does not restrict the characters
  // An empty client id is accepted here only because clean_session defaults to true (flags 0x02);
  // the same bytes with flags 0x00 are a refusal in DecodeRefusals.
  ConnectPacket empty_id;
  empty_id.client_id = "";

  struct Case {
    std::string name;
    Packet packet;
    // The literals need the s suffix, since a conversion from a plain literal would stop at the
    // first \x00. Some are split in two because a hex escape takes in all hex digits that follow:
    // "\x03" directly before "a/b" would be read as \x03a. Escapes are resolved before adjacent
    // pieces are joined, so the split ends the escape.
    std::string wire;
  } cases[] = {
      {"connect minimal", mosquitto_style,
       "\x10\x0f\x00\x04MQTT\x04\x00\x00\x3c\x00\x03"
       "abc"s},
      {"connect everything", FullConnect(),
       "\x10\x1e\x00\x04MQTT\x04\xee\x00\x1e\x00\x02"
       "c1\x00\x03w/t\x00\x03"
       "bye\x00\x01u\x00\x01p"s},
      {"connect level 3", level3, "\x10\x11\x00\x06MQIsdp\x03\x02\x00\x3c\x00\x03x-y"s},
      {"connect empty id clean", empty_id, "\x10\x0c\x00\x04MQTT\x04\x02\x00\x00\x00\x00"s},
      {"connack", ConnackPacket{true, 0}, "\x20\x02\x01\x00"s},
      {"connack refused", ConnackPacket{false, 4}, "\x20\x02\x00\x04"s},
      {"publish qos0 empty payload", PublishPacket{false, 0, false, "a/b", 0, ""},
       "\x30\x05\x00\x03"
       "a/b"s},
      {"publish qos0", PublishPacket{false, 0, false, "a/b", 0, "hi"},
       "\x30\x07\x00\x03"
       "a/bhi"s},
      {"publish qos1 dup retain", PublishPacket{true, 1, true, "a/b", 7, "x"},
       "\x3b\x08\x00\x03"
       "a/b\x00\x07x"s},
      {"publish qos2", PublishPacket{false, 2, false, "$SYS/x", 0x1234, "\x00\xff"s},
       "\x34\x0c\x00\x06$SYS/x\x12\x34\x00\xff"s},
      {"puback", PubackPacket{7}, "\x40\x02\x00\x07"s},
      {"pubrec", PubrecPacket{0x0102}, "\x50\x02\x01\x02"s},
      {"pubrel", PubrelPacket{65535}, "\x62\x02\xff\xff"s},
      {"pubcomp", PubcompPacket{1}, "\x70\x02\x00\x01"s},
      {"subscribe", SubscribePacket{10, {{"a/#", 1}, {"+", 2}}},
       "\x82\x0c\x00\x0a\x00\x03"
       "a/#\x01\x00\x01+\x02"s},
      {"suback", SubackPacket{10, {1, 0x80}}, "\x90\x04\x00\x0a\x01\x80"s},
      {"unsubscribe", UnsubscribePacket{11, {"a/#", "b"}},
       "\xa2\x0a\x00\x0b\x00\x03"
       "a/#\x00\x01"
       "b"s},
      {"unsuback", UnsubackPacket{11}, "\xb0\x02\x00\x0b"s},
      {"pingreq", PingreqPacket{}, "\xc0\x00"s},
      {"pingresp", PingrespPacket{}, "\xd0\x00"s},
      {"disconnect", DisconnectPacket{}, "\xe0\x00"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encode sizes its string by the encoded length, so this is checked first, against the literal
    // and not against Encode's own result.
    EXPECT_EQ(EncodedLength(c.packet), c.wire.size());
    Result<std::string> encoded = Encode(c.packet);
    // A fatal assertion leaves the whole test function, which protects the dereference below but
    // also skips the remaining rows. The streamed message is evaluated only on failure, when there
    // is a status to show.
    ASSERT_TRUE(encoded.ok()) << encoded.status().message();
    EXPECT_EQ(Hex(*encoded), Hex(c.wire));

    // Followed by another packet, only the first is taken.
    std::string stream = c.wire + "\xc0\x00"s;
    Result<DecodedPacket> decoded = DecodePacket(stream);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    // The length must leave out the two PINGREQ bytes appended above, since a caller uses it to
    // find where the next packet starts.
    EXPECT_EQ(decoded->length, c.wire.size());
    // The variant's equality covers both the packet type and its fields. Using EXPECT_TRUE with
    // ToString prints a log line on failure, where EXPECT_EQ would fall back on a dump of the
    // object's bytes.
    EXPECT_TRUE(decoded->packet == c.packet) << ToString(decoded->packet);
    EXPECT_EQ(TypeOf(decoded->packet), TypeOf(c.packet));
  }
}

TEST(PacketCodecTest, TypeNamesAndNewPackets) {
  // Ordered by type number, so type 1 is at index 0; the loop below reads names[type - 1].
  const char* names[] = {"CONNECT",   "CONNACK", "PUBLISH",     "PUBACK",   "PUBREC",  "PUBREL",   "PUBCOMP",
                         "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT"};
  for (uint8_t type = 1; type <= 14; ++type) {
    Result<Packet> packet = NewPacket(type);
    ASSERT_TRUE(packet.ok());
    // TypeOf derives the number from the variant index, so this fails if the order of the
    // alternatives in Packet and the numbers in PacketType drift apart.
    EXPECT_EQ(static_cast<uint8_t>(TypeOf(*packet)), type);
    EXPECT_EQ(PacketTypeName(TypeOf(*packet)), names[type - 1]);
  }
  // 0 and 15 are the neighbours of the valid range 1..14.
  EXPECT_FALSE(NewPacket(0).ok());
  EXPECT_FALSE(NewPacket(15).ok());
  // The cast to a value without an enumerator is well defined, because PacketType has a fixed
  // underlying type.
  EXPECT_EQ(PacketTypeName(static_cast<PacketType>(15)), "UNKNOWN");
}

TEST(PacketCodecTest, PacketIds) {
  // The first two rows differ only in QoS: the id 9 stored in the struct is reported as 0 at QoS 0
  // and as 9 at QoS 1. The two last rows are packets that have no id field.
  struct Case {
    Packet packet;
    uint16_t id;
  } cases[] = {
      {PublishPacket{false, 0, false, "a", 9, ""}, 0},  // QoS 0 carries no id
      {PublishPacket{false, 1, false, "a", 9, ""}, 9},
      {PubackPacket{3}, 3},
      {PubrelPacket{4}, 4},
      {SubscribePacket{5, {{"a", 0}}}, 5},
      {SubackPacket{6, {0}}, 6},
      {UnsubscribePacket{7, {"a"}}, 7},
      {UnsubackPacket{8}, 8},
      {ConnectPacket{}, 0},
      {PingreqPacket{}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(PacketIdOf(c.packet), c.id) << ToString(c.packet);
}

// Remaining lengths at every boundary of the one- to four-byte encodings.
TEST(PacketCodecTest, RemainingLengthBoundaries) {
  // Each length byte carries seven bits, so the encoding grows after 127, 16383 and 2097151. The
  // header length also counts the type byte: 127 is sent as 7f and gives 2, while 128 is sent as
  // 80 01 and gives 3.
  struct Case {
    size_t remaining;
    size_t header_length;
  } cases[] = {{5, 2}, {127, 2}, {128, 3}, {16383, 3}, {16384, 4}, {2097151, 4}, {2097152, 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.remaining);
    // Topic "t" takes 3 bytes of the remaining length; the payload the rest.
    PublishPacket p{false, 0, false, "t", 0, std::string(c.remaining - 3, 'x')};
    Result<std::string> wire = Encode(p);
    ASSERT_TRUE(wire.ok());
    ASSERT_EQ(wire->size(), c.header_length + c.remaining);
    // The cap is lifted because the default of 262144 bytes would refuse the rows from 2097151 on.
    Result<FixedHeader> header = ParseFixedHeader(*wire, std::numeric_limits<size_t>::max());
    ASSERT_TRUE(header.ok()) << header.status().message();
    EXPECT_EQ(header->remaining_length, c.remaining);
    EXPECT_EQ(header->header_length, c.header_length);
    DecodeOptions options;
    // A cap equal to the packet's own size must still accept it, so the limit is inclusive.
    options.max_packet_size = wire->size();
    Result<DecodedPacket> decoded = DecodePacket(*wire, options);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    EXPECT_TRUE(decoded->packet == Packet(p));
  }
  // The largest remaining length four bytes can carry.
  Result<FixedHeader> largest = ParseFixedHeader("\x30\xff\xff\xff\x7f"s, std::numeric_limits<size_t>::max());
  ASSERT_TRUE(largest.ok());
  // The bytes ff ff ff 7f stand for 127 + 127 * 128 + 127 * 16384 + 127 * 2097152 = 268435455.
  // Only the header is supplied, as parsing it does not need the body.
  EXPECT_EQ(largest->remaining_length, kMaxRemainingLength);
  EXPECT_EQ(largest->header_length, 5);
}

// Separates input that may still become a packet (kIncomplete) from input that no further byte can
// repair. A length byte with its high bit set asks for another one, so 30 80 80 is incomplete, but
// the same bit on the fourth length byte is malformed whatever follows it.
TEST(PacketCodecTest, FramingRefusals) {
  struct Case {
    std::string name;
    std::string bytes;
    // Selects which of the two remaining-length texts is expected; the status code is the same for
    // both.
    FramingContext context;
    StatusCode code;
    std::string text;
  } cases[] = {
      {"nothing yet", "", FramingContext::kStream, StatusCode::kIncomplete, ""},
      {"type byte only", "\x30"s, FramingContext::kStream, StatusCode::kIncomplete, ""},
      {"length continues", "\x30\x80\x80"s, FramingContext::kStream, StatusCode::kIncomplete, ""},
      {"type 0", "\x00\x00"s, FramingContext::kStream, StatusCode::kMalformed, "packet/Decode: Invalid packet type 0."},
      {"type 15", "\xf0\x00"s, FramingContext::kStream, StatusCode::kMalformed,
       "packet/Decode: Invalid packet type 15."},
      {"five length bytes", "\x30\xff\xff\xff\xff\x01"s, FramingContext::kStream, StatusCode::kMalformed,
       std::string(kStreamRemainingLengthError)},
      {"five length bytes in a CONNECT", "\x10\x80\x80\x80\x80\x01"s, FramingContext::kConnect, StatusCode::kMalformed,
       std::string(kConnectRemainingLengthError)},
      // Only the header is there: the cap is known before any body byte arrives.
      {"over the cap", "\x30\xfd\xff\x0f"s, FramingContext::kStream, StatusCode::kTooLarge,
       "packet/Decode: PUBLISH packet of 262145 bytes exceeds the limit of 262144 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<FixedHeader> header = ParseFixedHeader(c.bytes, kDefaultMaxPacketSize, c.context);
    ASSERT_FALSE(header.ok());
    EXPECT_EQ(header.status().code(), c.code);
    // Rows with an empty text check the code only.
    if (!c.text.empty()) {
      EXPECT_EQ(header.status().message(), c.text);
    }
    DecodeOptions options;
    options.context = c.context;
    // DecodePacket has to report framing errors with the same code. Its options keep the default
    // size cap, which is the one passed to ParseFixedHeader above.
    EXPECT_EQ(DecodePacket(c.bytes, options).status().code(), c.code);
  }
  // Exactly at the cap is allowed: 4 header bytes + 262140.
  Result<FixedHeader> at_cap = ParseFixedHeader("\x30\xfc\xff\x0f"s);
  ASSERT_TRUE(at_cap.ok());
  // The length bytes fc ff 0f give 124 + 127 * 128 + 15 * 16384 = 262140, and the 4 header bytes
  // bring it to 262144. The refused row above starts with fd instead, one byte more.
  EXPECT_EQ(at_cap->total_length(), kDefaultMaxPacketSize);
}

// Bytes that break the wire rules, packet type by packet type.
TEST(PacketCodecTest, DecodeRefusals) {
  struct Case {
    std::string name;
    std::string bytes;
    // kIncomplete and kMalformed depend on which length runs past the end. In 30 05 00 03 'a' the
    // fixed header promises 5 bytes and 3 are there, so reading on can help. In 30 03 00 05 'a'
    // the body is complete and the topic length inside it overruns, so the packet is malformed.
    StatusCode code;
    std::string text;  // the whole message when not empty
  } cases[] = {
      {"body incomplete",
       "\x30\x05\x00\x03"
       "a"s,
       StatusCode::kIncomplete, ""},
      // CONNECT
      {"connect level 5",
       "\x10\x0d\x00\x04MQTT\x05\x02\x00\x00\x00\x01"
       "a"s,
       StatusCode::kProtocolRefused, "connect/Decode: Unsupported protocol \"MQTT\" level 5."},
      {"connect MQTT level 3",
       "\x10\x0d\x00\x04MQTT\x03\x02\x00\x00\x00\x01"
       "a"s,
       StatusCode::kProtocolRefused, ""},
      {"connect MQIsdp level 4",
       "\x10\x0f\x00\x06MQIsdp\x04\x02\x00\x00\x00\x01"
       "a"s,
       StatusCode::kProtocolRefused, ""},
      {"connect other name",
       "\x10\x0d\x00\x04MQTX\x04\x02\x00\x00\x00\x01"
       "a"s,
       StatusCode::kProtocolRefused, ""},
      {"connect empty id without clean session", "\x10\x0c\x00\x04MQTT\x04\x00\x00\x00\x00\x00"s,
       StatusCode::kIdentifierRefused, "connect/Decode: Identifier rejected: empty client id without clean session."},
      {"connect id with a hyphen at level 4",
       "\x10\x0f\x00\x04MQTT\x04\x02\x00\x00\x00\x03"
       "a-b"s,
       StatusCode::kIdentifierRefused, ""},
      {"connect reserved flag",
       "\x10\x0d\x00\x04MQTT\x04\x03\x00\x00\x00\x01"
       "a"s,
       StatusCode::kMalformed, "connect/Decode: Reserved connect flag is set."},
      {"connect will qos without will",
       "\x10\x0d\x00\x04MQTT\x04\x0a\x00\x00\x00\x01"
       "a"s,
       StatusCode::kMalformed, ""},
      {"connect will retain without will",
       "\x10\x0d\x00\x04MQTT\x04\x22\x00\x00\x00\x01"
       "a"s,
       StatusCode::kMalformed, ""},
      {"connect will qos 3",
       "\x10\x12\x00\x04MQTT\x04\x1e\x00\x00\x00\x01"
       "a\x00\x01t\x00\x00"s,
       StatusCode::kMalformed, "connect/Decode: Invalid will QoS 3."},
      {"connect will topic with wildcard",
       "\x10\x12\x00\x04MQTT\x04\x06\x00\x00\x00\x01"
       "a\x00\x01#\x00\x00"s,
       StatusCode::kMalformed, ""},
      {"connect truncated client id", "\x10\x0c\x00\x04MQTT\x04\x02\x00\x00\x00\x05"s, StatusCode::kMalformed,
       "connect/Decode: Packet is truncated."},
      {"connect missing password",
       "\x10\x0d\x00\x04MQTT\x04\x42\x00\x00\x00\x01"
       "a"s,
       StatusCode::kMalformed, ""},
      {"connect extra bytes",
       "\x10\x0e\x00\x04MQTT\x04\x02\x00\x00\x00\x01"
       "aZ"s,
       StatusCode::kMalformed, "connect/Decode: Unexpected bytes after the payload."},
      {"connect user name not UTF-8",
       "\x10\x10\x00\x04MQTT\x04\x82\x00\x00\x00\x01"
       "a\x00\x01\xff"s,
       StatusCode::kMalformed, ""},
      {"connect client id with NUL",
       "\x10\x0e\x00\x04MQTT\x04\x02\x00\x00\x00\x02"
       "a\x00"s,
       StatusCode::kMalformed, ""},
      {"connect flags in fixed header",
       "\x11\x0d\x00\x04MQTT\x04\x02\x00\x00\x00\x01"
       "a"s,
       StatusCode::kMalformed, ""},
      // CONNACK
      {"connack reserved flags", "\x20\x02\x02\x00"s, StatusCode::kMalformed, ""},
      {"connack code 6", "\x20\x02\x00\x06"s, StatusCode::kMalformed, ""},
      {"connack long", "\x20\x03\x00\x00\x00"s, StatusCode::kMalformed, ""},
      // PUBLISH
      {"publish qos 3",
       "\x36\x07\x00\x01"
       "a\x00\x01xx"s,
       StatusCode::kMalformed, "publish/Decode: Invalid QoS 3."},
      {"publish empty topic", "\x30\x02\x00\x00"s, StatusCode::kMalformed, "publish/Decode: Topic name is empty."},
      {"publish plus in topic",
       "\x30\x05\x00\x03"
       "a/+"s,
       StatusCode::kMalformed, "publish/Decode: Topic name contains wildcard characters."},
      {"publish hash in topic",
       "\x30\x05\x00\x03"
       "a/#"s,
       StatusCode::kMalformed, ""},
      {"publish topic not UTF-8", "\x30\x03\x00\x01\xc0"s, StatusCode::kMalformed, ""},
      {"publish topic with NUL",
       "\x30\x04\x00\x02"
       "a\x00"s,
       StatusCode::kMalformed, ""},
      {"publish qos1 id 0",
       "\x32\x05\x00\x01"
       "a\x00\x00"s,
       StatusCode::kMalformed, "publish/Decode: Packet id must not be 0."},
      {"publish qos1 without id",
       "\x32\x03\x00\x01"
       "a"s,
       StatusCode::kMalformed, ""},
      {"publish topic length past the end",
       "\x30\x03\x00\x05"
       "a"s,
       StatusCode::kMalformed, ""},
      // Acknowledgements
      {"puback flags", "\x41\x02\x00\x01"s, StatusCode::kMalformed, ""},
      {"puback long", "\x40\x03\x00\x01\x00"s, StatusCode::kMalformed, "puback/Decode: Remaining length must be 2."},
      {"puback id 0", "\x40\x02\x00\x00"s, StatusCode::kMalformed, ""},
      {"pubrel without its flag", "\x60\x02\x00\x01"s, StatusCode::kMalformed, ""},
      {"pubcomp short", "\x70\x01\x00"s, StatusCode::kMalformed, ""},
      // SUBSCRIBE, SUBACK, UNSUBSCRIBE
      {"subscribe without its flag",
       "\x80\x06\x00\x01\x00\x01"
       "a\x00"s,
       StatusCode::kMalformed, ""},
      {"subscribe no filter", "\x82\x02\x00\x01"s, StatusCode::kMalformed, "subscribe/Decode: No topic filter."},
      {"subscribe qos 3",
       "\x82\x06\x00\x01\x00\x01"
       "a\x03"s,
       StatusCode::kMalformed, ""},
      {"subscribe reserved qos bits",
       "\x82\x06\x00\x01\x00\x01"
       "a\x41"s,
       StatusCode::kMalformed, ""},
      {"subscribe missing qos",
       "\x82\x05\x00\x01\x00\x01"
       "a"s,
       StatusCode::kMalformed, ""},
      {"subscribe empty filter", "\x82\x05\x00\x01\x00\x00\x00"s, StatusCode::kMalformed, ""},
      {"subscribe id 0",
       "\x82\x06\x00\x00\x00\x01"
       "a\x00"s,
       StatusCode::kMalformed, ""},
      {"suback code 3", "\x90\x03\x00\x01\x03"s, StatusCode::kMalformed, ""},
      {"suback no code", "\x90\x02\x00\x01"s, StatusCode::kMalformed, ""},
      {"unsubscribe no filter", "\xa2\x02\x00\x01"s, StatusCode::kMalformed, ""},
      {"unsubscribe truncated",
       "\xa2\x05\x00\x01\x00\x03"
       "a"s,
       StatusCode::kMalformed, ""},
      // Packets without a body
      {"pingreq with a body", "\xc0\x01\x00"s, StatusCode::kMalformed, "pingreq/Decode: Remaining length must be 0."},
      {"disconnect flags", "\xe1\x00"s, StatusCode::kMalformed, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<DecodedPacket> decoded = DecodePacket(c.bytes);
    // Streaming the packet is sound here: the message is built only when the assertion fails, that
    // is, when decoding did succeed and there is a packet to print.
    ASSERT_FALSE(decoded.ok()) << ToString(decoded->packet);
    EXPECT_EQ(decoded.status().code(), c.code) << decoded.status().message();
    if (!c.text.empty()) {
      EXPECT_EQ(decoded.status().message(), c.text);
    }
  }
}

// Runs real decodes rather than hand-made statuses, so it covers the path from the bytes over the
// status code to the CONNACK code.
TEST(PacketCodecTest, ConnectRefusalsMapToConnackCodes) {
  EXPECT_EQ(ConnackCodeFor(DecodePacket("\x10\x0d\x00\x04MQTT\x05\x02\x00\x00\x00\x01"
                                        "a"s)
                               .status()),
            1);
  // Two different breaches lead to code 2: an empty client id with clean session off, and, in the
  // next check, a hyphen in a level 4 client id.
  EXPECT_EQ(ConnackCodeFor(DecodePacket("\x10\x0c\x00\x04MQTT\x04\x00\x00\x00\x00\x00"s).status()), 2);
  EXPECT_EQ(ConnackCodeFor(DecodePacket("\x10\x0f\x00\x04MQTT\x04\x02\x00\x00\x00\x03"
                                        "a-b"s)
                               .status()),
            2);
  // Malformed CONNECTs are closed without an answer.
  EXPECT_EQ(ConnackCodeFor(DecodePacket("\x10\x0d\x00\x04MQTT\x04\x03\x00\x00\x00\x01"
                                        "a"s)
                               .status()),
            0);
  // Space and underscore are allowed at level 4.
  EXPECT_TRUE(DecodePacket("\x10\x0f\x00\x04MQTT\x04\x02\x00\x00\x00\x03"
                           "a_ "s)
                  .ok());
}

// These packets can be built as values but not sent. Texts of 65536 bytes are one more than a
// two-byte length can express, and the SUBACK row puts the bad code second, so checking only the
// first code would not be enough.
TEST(PacketCodecTest, EncodeRefusals) {
  struct Case {
    std::string name;
    Packet packet;
    StatusCode code;
    std::string text;
  } cases[] = {
      {"publish without topic", PublishPacket{false, 0, false, "", 0, "x"}, StatusCode::kInvalidArgument,
       "publish/Encode: Topic name is empty."},
      {"publish with wildcard", PublishPacket{false, 0, false, "a/+", 0, "x"}, StatusCode::kInvalidArgument,
       "publish/Encode: Topic name contains wildcard characters."},
      {"publish qos 3", PublishPacket{false, 3, false, "a", 1, "x"}, StatusCode::kInvalidArgument,
       "publish/Encode: Invalid QoS 3."},
      {"publish qos1 id 0", PublishPacket{false, 1, false, "a", 0, "x"}, StatusCode::kInvalidArgument,
       "publish/Encode: Packet id must not be 0."},
      {"publish topic too long", PublishPacket{false, 0, false, std::string(65536, 'a'), 0, "x"},
       StatusCode::kInvalidArgument, "publish/Encode: Topic name is longer than 65535 bytes."},
      {"puback id 0", PubackPacket{0}, StatusCode::kInvalidArgument, "puback/Encode: Packet id must not be 0."},
      {"suback code 3", SubackPacket{1, {0, 3}}, StatusCode::kInvalidArgument, "suback/Encode: Invalid return code 3."},
      {"subscribe empty", SubscribePacket{1, {}}, StatusCode::kInvalidArgument, "subscribe/Encode: No topic filter."},
      {"subscribe qos 3", SubscribePacket{1, {{"a", 3}}}, StatusCode::kInvalidArgument, ""},
      {"unsubscribe empty", UnsubscribePacket{1, {}}, StatusCode::kInvalidArgument, ""},
      {"unsubscribe empty filter", UnsubscribePacket{1, {""}}, StatusCode::kInvalidArgument, ""},
      {"connack code 6", ConnackPacket{false, 6}, StatusCode::kInvalidArgument, ""},
      {"connect long client id", ConnectPacket{"MQTT", 4, true, 0, std::string(65536, 'a'), {}, {}, {}},
       StatusCode::kInvalidArgument, "connect/Encode: Client id is longer than 65535 bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> encoded = Encode(c.packet);
    ASSERT_FALSE(encoded.ok());
    EXPECT_EQ(encoded.status().code(), c.code);
    if (!c.text.empty()) {
      EXPECT_EQ(encoded.status().message(), c.text);
    }
  }
}

TEST(PacketCodecTest, EncodeIntoShortBufferIsRefused) {
  Packet p = PublishPacket{false, 1, false, "a/b", 3, "payload"};
  // One byte too few: the packet takes 2 header bytes, 5 for the topic, 2 for the id and 7 for the
  // payload, 16 in all, and the buffer has 15.
  std::string out(EncodedLength(p) - 1, '\0');
  Result<size_t> n = EncodeTo(p, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().code(), StatusCode::kTooLarge);
}

// The shared-payload path writes the same bytes as a whole-packet encode.
TEST(PacketCodecTest, PublishHeaderAndPayloadMakeThePacket) {
  // 300 bytes push the remaining length past 127, so the header needs two length bytes. At QoS 0
  // that is 3 bytes of fixed header and 2 + 29 for the topic, 34 before the payload; QoS 1 and 2
  // add 2 for the packet id.
  std::string payload(300, 'z');
  for (uint8_t qos = 0; qos <= 2; ++qos) {
    // Without the cast, the uint8_t would be printed as a character.
    SCOPED_TRACE(static_cast<int>(qos));
    // The view only refers to the payload, so the string declared outside the loop has to outlive
    // it. Dup and a packet id are set only above QoS 0.
    PublishView view{"pb/users/u1/accounts/a1/order",     payload, qos, false, qos > 0,
                     qos > 0 ? uint16_t{42} : uint16_t{0}};
    // PublishPacket and PublishView list their members in different orders, so the positional
    // initializers of one cannot be copied to the other.
    Result<std::string> whole =
        Encode(PublishPacket{view.dup, qos, false, std::string(view.topic), view.packet_id, payload});
    ASSERT_TRUE(whole.ok());
    ASSERT_EQ(PublishEncodedLength(view), whole->size());
    std::string out(whole->size(), '\0');
    std::span<uint8_t> span(reinterpret_cast<uint8_t*>(out.data()), out.size());
    Result<size_t> header = EncodePublishHeaderTo(view, span);
    ASSERT_TRUE(header.ok());
    EXPECT_EQ(Hex(out.substr(0, *header)), Hex(whole->substr(0, *header)));
    // The payload is the last part of a PUBLISH, so header and payload sizes must add up to the
    // whole with nothing between or after them.
    EXPECT_EQ(*header + payload.size(), whole->size());
    // Writes over the same buffer from its start. After the header-only call the rest still held
    // zero bytes, so the full comparison makes sense only after this call.
    Result<size_t> n = EncodePublishTo(view, span);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(out, *whole);
  }
}

TEST(PacketCodecTest, UncheckedPublishAppendsTheEncodedPacket) {
  // The sizes reach all four widths of the remaining length. With the 31-byte topic at QoS 0, the
  // first four give 33 to 124 (one byte), 16000 gives 16033 (two), 16400 gives 16433 (three) and
  // 2100000 gives 2100033 (four).
  for (size_t size : {size_t{0}, size_t{1}, size_t{90}, size_t{91}, size_t{16000}, size_t{16400}, size_t{2100000}}) {
    for (uint8_t qos = 0; qos <= 2; ++qos) {
      for (bool retain : {false, true}) {
        const std::string payload(size, 'q');
        // The id 513 is 0x0201, whose two bytes differ, so writing them in the wrong order would
        // show.
        PublishView view{"json/users/u1/accounts/a1/order",    payload, qos, retain, qos == 2,
                         qos > 0 ? uint16_t{513} : uint16_t{0}};
        std::string whole(PublishEncodedLength(view), '\0');
        Result<size_t> n = EncodePublishTo(view, std::span(reinterpret_cast<uint8_t*>(whole.data()), whole.size()));
        ASSERT_TRUE(n.ok());
        // Text already in the string must survive, since the function appends and does not start
        // at the beginning.
        std::string appended = "before";
        AppendPublishUnchecked(view, appended);
        ASSERT_EQ(appended, "before" + whole) << size << " " << int{qos} << " " << retain;
      }
    }
  }
}

TEST(PacketCodecTest, RemainingLengthAboveTheWireLimitIsRefused) {
  // The header encoder never reads the payload; only its length matters here.
  char byte = 'x';
  // The topic adds 3 bytes to a payload that already has the maximum length, so the remaining
  // length is 268435458, 3 over the limit.
  PublishView view{"t", std::string_view(&byte, kMaxRemainingLength), 0, false, false, 0};
  // 16 bytes are more than the header of a one-byte topic can need (7 + 1), so kTooLarge must come
  // from the remaining length and not from a short buffer.
  std::string out(16, '\0');
  Result<size_t> n =
      EncodePublishHeaderTo(view, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  ASSERT_FALSE(n.ok());
  EXPECT_EQ(n.status().code(), StatusCode::kTooLarge);
}

TEST(PacketCodecTest, TextFormNeverShowsThePassword) {
  ConnectPacket p = FullConnect();
  // Replaces the one-letter password of FullConnect, which could turn up by chance elsewhere in
  // the line and make the search below meaningless.
  p.password = "secret-token-123";
  std::string text = ToString(p);
  EXPECT_EQ(text.find("secret-token-123"), std::string::npos) << text;
  // The mask is six asterisks for a password of 16 characters, so it does not give the length
  // away.
  EXPECT_NE(text.find("Password=******"), std::string::npos) << text;
  EXPECT_NE(text.find("ClientId=\"c1\""), std::string::npos) << text;
  // The whole line is compared, which fixes the order and spelling of the fields; the payload
  // appears only as its length, 4.
  EXPECT_EQ(ToString(PublishPacket{false, 1, true, "a/b", 5, "data"}),
            "PUBLISH: Topic=\"a/b\" QoS=1 Retain=1 Dup=0 PacketId=5 PayloadLength=4");
  EXPECT_EQ(ToString(PubackPacket{9}), "PUBACK: PacketId=9");
  EXPECT_EQ(ToString(PingreqPacket{}), "PINGREQ");
}

// The refused rows sit close to accepted ones. c0 af and e0 80 af both spell "/" (0x2f) in more
// bytes than it needs, ed a0 80 is U+D800, the first surrogate, and f4 90 80 80 is U+110000, one
// above the last accepted code point. The NUL row needs its s suffix, or the text would be just
// "a" and valid.
TEST(PacketCodecTest, Utf8Rules) {
  struct Case {
    std::string text;
    bool valid;
  } cases[] = {
      {"", true},
      {"abc/def", true},
      {"\xc3\xa9", true},           // é
      {"\xe2\x82\xac", true},       // €
      {"\xf0\x9f\x98\x80", true},   // emoji
      {"\xf4\x8f\xbf\xbf", true},   // U+10FFFF
      {"a\x00"s, false},            // U+0000
      {"\xc3", false},              // truncated
      {"\xc0\xaf", false},          // overlong "/"
      {"\xe0\x80\xaf", false},      // overlong
      {"\xed\xa0\x80", false},      // surrogate
      {"\xf4\x90\x80\x80", false},  // above U+10FFFF
      {"\x80", false},              // lone continuation byte
      {"\xff", false},
      {"\xe2\x28\xa1", false},  // bad continuation
  };
  for (const auto& c : cases) EXPECT_EQ(IsValidMqttUtf8(c.text), c.valid) << Hex(c.text);
}

}  // namespace
}  // namespace yv::broker
