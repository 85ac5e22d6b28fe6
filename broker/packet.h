// The MQTT 3.1.1 (and 3.1) packet codec: the fourteen control packets as values, their encoding,
// decoding and encoded length, and the fixed-header reader that frames a byte stream.
//
// Everything here is a pure function over bytes and values: no I/O, no shared state, safe to call
// from any thread. Decoding copies what it keeps, so a decoded packet never refers to the input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "broker/status.h"

namespace yv::broker {

enum class PacketType : uint8_t {
  kConnect = 1,
  kConnack = 2,
  kPublish = 3,
  kPuback = 4,
  kPubrec = 5,
  kPubrel = 6,
  kPubcomp = 7,
  kSubscribe = 8,
  kSuback = 9,
  kUnsubscribe = 10,
  kUnsuback = 11,
  kPingreq = 12,
  kPingresp = 13,
  kDisconnect = 14,
};

// The upper-case name of a packet type ("CONNECT" .. "DISCONNECT"); "UNKNOWN" outside 1..14.
std::string_view PacketTypeName(PacketType type);
inline bool IsValidPacketType(uint8_t type) { return type >= 1 && type <= 14; }

// The largest packet the broker reads or writes, fixed header included.
inline constexpr size_t kDefaultMaxPacketSize = 262144;
// The largest remaining length that four length bytes can carry.
inline constexpr uint32_t kMaxRemainingLength = 268435455;
// The longest text or binary field (two length bytes).
inline constexpr size_t kMaxFieldLength = 65535;

// CONNACK return codes.
inline constexpr uint8_t kConnackAccepted = 0;
inline constexpr uint8_t kConnackUnacceptableProtocol = 1;
inline constexpr uint8_t kConnackIdentifierRejected = 2;
inline constexpr uint8_t kConnackServerUnavailable = 3;
inline constexpr uint8_t kConnackBadUserNameOrPassword = 4;
inline constexpr uint8_t kConnackNotAuthorized = 5;

// The SUBACK return code of a refused topic filter.
inline constexpr uint8_t kSubackFailure = 0x80;

// The will of a CONNECT: published for the client when its connection ends without DISCONNECT.
struct WillMessage {
  std::string topic;
  std::string message;
  uint8_t qos = 0;
  bool retain = false;
  bool operator==(const WillMessage&) const = default;
};

struct ConnectPacket {
  std::string protocol_name = "MQTT";  // "MQTT" with level 4, "MQIsdp" with level 3
  uint8_t protocol_level = 4;
  bool clean_session = true;
  uint16_t keep_alive = 0;  // seconds
  std::string client_id;
  std::optional<WillMessage> will;
  std::optional<std::string> username;
  std::optional<std::string> password;  // binary; the broker takes it as the user's token
  bool operator==(const ConnectPacket&) const = default;
};

struct ConnackPacket {
  bool session_present = false;
  uint8_t return_code = kConnackAccepted;
  bool operator==(const ConnackPacket&) const = default;
};

struct PublishPacket {
  bool dup = false;
  uint8_t qos = 0;
  bool retain = false;
  std::string topic;
  uint16_t packet_id = 0;  // present on the wire only for QoS 1 and 2
  std::string payload;     // binary, may be empty
  bool operator==(const PublishPacket&) const = default;
};

struct PubackPacket {
  uint16_t packet_id = 0;
  bool operator==(const PubackPacket&) const = default;
};
struct PubrecPacket {
  uint16_t packet_id = 0;
  bool operator==(const PubrecPacket&) const = default;
};
struct PubrelPacket {
  uint16_t packet_id = 0;
  bool operator==(const PubrelPacket&) const = default;
};
struct PubcompPacket {
  uint16_t packet_id = 0;
  bool operator==(const PubcompPacket&) const = default;
};

struct TopicSubscription {
  std::string filter;
  uint8_t qos = 0;  // requested QoS
  bool operator==(const TopicSubscription&) const = default;
};

struct SubscribePacket {
  uint16_t packet_id = 0;
  std::vector<TopicSubscription> topics;  // at least one
  bool operator==(const SubscribePacket&) const = default;
};

struct SubackPacket {
  uint16_t packet_id = 0;
  std::vector<uint8_t> return_codes;  // one per filter: granted QoS 0..2 or kSubackFailure
  bool operator==(const SubackPacket&) const = default;
};

struct UnsubscribePacket {
  uint16_t packet_id = 0;
  std::vector<std::string> filters;  // at least one
  bool operator==(const UnsubscribePacket&) const = default;
};

struct UnsubackPacket {
  uint16_t packet_id = 0;
  bool operator==(const UnsubackPacket&) const = default;
};

struct PingreqPacket {
  bool operator==(const PingreqPacket&) const = default;
};
struct PingrespPacket {
  bool operator==(const PingrespPacket&) const = default;
};
struct DisconnectPacket {
  bool operator==(const DisconnectPacket&) const = default;
};

// One control packet. The alternatives are in packet-type order: index + 1 is the type number.
using Packet = std::variant<ConnectPacket, ConnackPacket, PublishPacket, PubackPacket, PubrecPacket, PubrelPacket,
                            PubcompPacket, SubscribePacket, SubackPacket, UnsubscribePacket, UnsubackPacket,
                            PingreqPacket, PingrespPacket, DisconnectPacket>;

inline PacketType TypeOf(const Packet& packet) { return static_cast<PacketType>(packet.index() + 1); }

// A new packet of `type` with every field at its default; kInvalidArgument outside 1..14.
Result<Packet> NewPacket(uint8_t type);

// The packet id of PUBLISH (QoS 1 and 2), PUBACK, PUBREC, PUBREL, PUBCOMP, SUBSCRIBE, SUBACK, UNSUBSCRIBE and
// UNSUBACK; 0 for every other packet.
uint16_t PacketIdOf(const Packet& packet);

// A one-line text form for logs. It never shows a password or a payload, only their lengths.
std::string ToString(const Packet& packet);

// --- Framing ----------------------------------------------------------------------------------------------

struct FixedHeader {
  PacketType type = PacketType::kConnect;
  uint8_t flags = 0;              // the low four bits of the first byte
  uint32_t remaining_length = 0;  // bytes after the fixed header
  uint8_t header_length = 0;      // 2..5: the type byte and 1..4 length bytes
  size_t total_length() const { return header_length + static_cast<size_t>(remaining_length); }
};

// Where a fixed header is read; it only picks the prefix of the remaining-length error text.
enum class FramingContext {
  kStream,   // packets after the hand-shake: "sendrecv/peekMessageSize: ..."
  kConnect,  // the first packet of a connection: "connect/getMessage: ..."
};

inline constexpr std::string_view kStreamRemainingLengthError =
    "sendrecv/peekMessageSize: 4th byte of remaining length has continuation bit set";
inline constexpr std::string_view kConnectRemainingLengthError =
    "connect/getMessage: 4th byte of remaining length has continuation bit set";

// Reads the fixed header at the start of `bytes`, which may hold less or more than one packet.
// Errors: kIncomplete while the header itself is not complete (read more and call again); kMalformed for a
// packet type outside 1..14 or a fourth length byte with its continuation bit (the text of `context`);
// kTooLarge when the whole packet would exceed `max_packet_size`. The size is checked here, before the caller
// sets aside room for the body.
Result<FixedHeader> ParseFixedHeader(std::string_view bytes, size_t max_packet_size = kDefaultMaxPacketSize,
                                     FramingContext context = FramingContext::kStream);

// --- Decoding ---------------------------------------------------------------------------------------------

struct DecodeOptions {
  size_t max_packet_size = kDefaultMaxPacketSize;
  FramingContext context = FramingContext::kStream;
};

struct DecodedPacket {
  Packet packet;
  size_t length = 0;  // bytes of `bytes` that the packet took
};

// Decodes the packet at the start of `bytes` (bytes after it are left alone).
// Errors: those of ParseFixedHeader; kIncomplete when the packet's body is not all there; kMalformed for any
// breach of the wire rules (reserved flags, truncated or extra fields, QoS 3, packet id 0, a text that is
// not well-formed UTF-8 or holds U+0000, a topic name with wildcards, an empty SUBSCRIBE, ...).
// A CONNECT is refused with kProtocolRefused (answer CONNACK 1) unless it is "MQTT" level 4 or "MQIsdp" level 3,
// and with kIdentifierRefused (answer CONNACK 2) when its client id is empty without clean session or, at
// level 4, holds characters other than ASCII letters, digits, space and underscore; see ConnackCodeFor.
Result<DecodedPacket> DecodePacket(std::string_view bytes, const DecodeOptions& options = {});

// The CONNACK return code that answers a failed CONNECT decode: 1 or 2, or 0 when the failure has no answer
// (the connection is then closed without a CONNACK).
uint8_t ConnackCodeFor(const Status& decode_status);

// --- Encoding ---------------------------------------------------------------------------------------------

// The encoded length of `packet`, fixed header included. Exact for every packet that Encode accepts.
size_t EncodedLength(const Packet& packet);

// Encodes `packet` at the start of `out`; returns the number of bytes written.
// Errors (nothing useful is left in `out`): kInvalidArgument for a packet the wire cannot carry — a PUBLISH
// without topic ("publish/Encode: Topic name is empty.") or with wildcards, QoS 3, a packet id 0 where one is
// needed, a SUBACK return code other than 0, 1, 2 and 0x80, an empty SUBSCRIBE or UNSUBSCRIBE, a field longer
// than 65535 bytes; kTooLarge when the remaining length exceeds 268435455 or `out` is too short.
Result<size_t> EncodeTo(const Packet& packet, std::span<uint8_t> out);
// The same into a new string of exactly the encoded length.
Result<std::string> Encode(const Packet& packet);

// A PUBLISH seen through views, so that one shared message is encoded for many subscribers without copying
// its payload into a packet first.
struct PublishView {
  std::string_view topic;
  std::string_view payload;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;
};

size_t PublishEncodedLength(const PublishView& publish);
// Encodes the whole PUBLISH; errors as EncodeTo.
Result<size_t> EncodePublishTo(const PublishView& publish, std::span<uint8_t> out);
// Encodes everything but the payload (fixed header, topic, packet id): a writer that sends this header and then
// the shared payload bytes sends the same packet as EncodePublishTo. The header is at most 7 + topic bytes.
Result<size_t> EncodePublishHeaderTo(const PublishView& publish, std::span<uint8_t> out);

// Appends the PUBLISH to `out` (the same bytes as EncodePublishTo) without checking the topic again: for
// messages the broker took in, whose topic was checked then. The caller checks the length and the QoS.
void AppendPublishUnchecked(const PublishView& publish, std::string& out);

// --- Texts and topic names --------------------------------------------------------------------------------

// True when `text` is well-formed UTF-8 without U+0000 and without surrogate code points.
bool IsValidMqttUtf8(std::string_view text);

// A topic name a PUBLISH may carry: not empty, no "+" or "#", valid UTF-8 of at most 65535 bytes.
// Errors are kInvalidArgument with texts "publish/Encode: Topic name is empty." and the like.
Status ValidateTopicName(std::string_view topic);

}  // namespace yv::broker
