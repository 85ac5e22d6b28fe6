/*
 * Turns MQTT control packets into bytes and back. Decoding starts with ParseFixedHeader, which
 * finds the type and total size; DecodePacket then checks the flags and hands the body to a
 * decoder that reads it through the bounds-checked Reader. Encoding goes the other way: Check
 * validates the values, BodyLength computes the size, CheckRoom compares it with the buffer, and
 * only then does the unchecked Writer fill it. PUBLISH has additional encoders that work on a
 * PublishView, so topic and payload need not be copied into a packet first. Failures come back as
 * a Status whose code tells incomplete input from bad input.
 */
#include "broker/packet.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <cstring>

namespace yv::broker {
namespace {

// Indexed by the numeric packet type, so the order must follow the type numbers 1 to 14; entry 0
// stands in for invalid types.
constexpr std::array<std::string_view, 15> kTypeNames = {
    "UNKNOWN",   "CONNECT", "CONNACK",     "PUBLISH",  "PUBACK",  "PUBREC",   "PUBREL",    "PUBCOMP",
    "SUBSCRIBE", "SUBACK",  "UNSUBSCRIBE", "UNSUBACK", "PINGREQ", "PINGRESP", "DISCONNECT"};

// Same order as kTypeNames. These form the prefix of error texts, such as "publish/Decode: ".
constexpr std::array<std::string_view, 15> kLowerNames = {
    "unknown",   "connect", "connack",     "publish",  "puback",  "pubrec",   "pubrel",    "pubcomp",
    "subscribe", "suback",  "unsubscribe", "unsuback", "pingreq", "pingresp", "disconnect"};

// Does not check the index, unlike PacketTypeName, so the type must already be known to be valid.
std::string_view LowerName(PacketType type) { return kLowerNames[static_cast<uint8_t>(type)]; }

// For bytes that break the packet format. Refusals that ConnackCodeFor answers with a return code
// of their own are built directly with other status codes.
Status Malformed(PacketType type, std::string_view what) {
  return Status(StatusCode::kMalformed, fmt::format("{}/Decode: {}", LowerName(type), what));
}

Status Unencodable(PacketType type, std::string_view what) {
  return Status(StatusCode::kInvalidArgument, fmt::format("{}/Encode: {}", LowerName(type), what));
}

// Each length byte carries seven bits: 127 fits in one, 128 needs two, 16384 needs three. Anything
// larger than four bytes can hold also yields 4, so kMaxRemainingLength must be checked
// separately.
size_t RemainingLengthSize(size_t n) {
  if (n < 128) return 1;
  if (n < 16384) return 2;
  if (n < 2097152) return 3;
  return 4;
}

// The flag bits a packet of `type` must carry (PUBLISH carries its own).
uint8_t RequiredFlags(PacketType type) {
  // Used in both directions: DecodePacket rejects a packet whose flags differ, and Flags writes
  // the same value when encoding.
  switch (type) {
    case PacketType::kPubrel:
    case PacketType::kSubscribe:
    case PacketType::kUnsubscribe:
      return 0x02;
    default:
      return 0x00;
  }
}

// Bounds-checked reader over the body of one packet.
class Reader {
 public:
  explicit Reader(std::string_view data) : data_(data) {}

  // Like the other reads, this returns false when the body is too short, and the decoders then
  // give up with a truncation error.
  bool Byte(uint8_t* out) {
    if (pos_ >= data_.size()) return false;
    *out = static_cast<uint8_t>(data_[pos_++]);
    return true;
  }
  bool U16(uint16_t* out) {
    // pos_ never passes the end of the data, so this subtraction cannot wrap around. The value is
    // big-endian: bytes 0x01 0x2c give 300.
    if (data_.size() - pos_ < 2) return false;
    *out = static_cast<uint16_t>((static_cast<uint8_t>(data_[pos_]) << 8) | static_cast<uint8_t>(data_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  // A field of two length bytes followed by that many bytes.
  bool Field(std::string* out) {
    uint16_t n = 0;
    // A failure here may leave the two length bytes already consumed, so the reader is not meant
    // to be used further after a failed read.
    if (!U16(&n) || data_.size() - pos_ < n) return false;
    out->assign(data_.substr(pos_, n));
    pos_ += n;
    return true;
  }
  // Hands out everything left, possibly nothing, and moves to the end. The view points into the
  // packet's bytes, so it must be copied if it is to outlive them.
  std::string_view Rest() {
    std::string_view rest = data_.substr(pos_);
    pos_ = data_.size();
    return rest;
  }
  bool AtEnd() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

// Unchecked writer: callers check the room first.
class Writer {
 public:
  // Takes a bare pointer without a size. EncodeTo and EncodePublishHeaderTo compare the room with
  // the computed length before they create one.
  explicit Writer(uint8_t* out) : out_(out) {}
  void Byte(uint8_t b) { out_[pos_++] = b; }
  void U16(uint16_t v) {
    out_[pos_++] = static_cast<uint8_t>(v >> 8);
    out_[pos_++] = static_cast<uint8_t>(v & 0xff);
  }
  void Bytes(std::string_view bytes) {
    if (!bytes.empty()) std::memcpy(out_ + pos_, bytes.data(), bytes.size());
    pos_ += bytes.size();
  }
  void Field(std::string_view bytes) {
    // The cast keeps only the low 16 bits, so a text above 65535 bytes would get a wrong prefix.
    // The Check functions refuse such lengths beforehand.
    U16(static_cast<uint16_t>(bytes.size()));
    Bytes(bytes);
  }
  void FixedHeader(PacketType type, uint8_t flags, size_t remaining) {
    Byte(static_cast<uint8_t>(static_cast<uint8_t>(type) << 4 | (flags & 0x0f)));
    // Writes the lowest seven bits first and sets 0x80 while more follow: 5032 becomes 0xa8 0x27,
    // since 5032 = 39 * 128 + 40. The loop body runs at least once, because a length of 0 still
    // takes one byte; a PINGREQ is 0xc0 0x00.
    do {
      uint8_t b = remaining % 128;
      remaining /= 128;
      if (remaining > 0) b |= 0x80;
      Byte(b);
    } while (remaining > 0);
  }
  size_t pos() const { return pos_; }

 private:
  uint8_t* out_;
  size_t pos_ = 0;
};

// Applied only to protocol level 4. Bytes of multi-byte UTF-8 characters fail it too, so such
// client ids are limited to ASCII.
bool IsAllowedLevel4ClientIdChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' || c == '_';
}

bool HasWildcard(std::string_view topic) {
  for (char c : topic) {
    if (c == '+' || c == '#') return true;
  }
  return false;
}

// --- Body lengths -----------------------------------------------------------------------------------------

size_t BodyLength(const ConnectPacket& p) {
  // Must match WriteBody byte for byte, as must every overload below, because the room check
  // relies on it and the writer does not check. For "MQTT" and a three-byte client id without
  // options it is 2 + 4 + 1 + 1 + 2 + 2 + 3 = 15.
  size_t n = 2 + p.protocol_name.size() + 1 + 1 + 2 + 2 + p.client_id.size();
  if (p.will) n += 2 + p.will->topic.size() + 2 + p.will->message.size();
  if (p.username) n += 2 + p.username->size();
  if (p.password) n += 2 + p.password->size();
  return n;
}
size_t BodyLength(const ConnackPacket&) { return 2; }
// The packet id is on the wire only above QoS 0, and the payload has no length prefix since it
// runs to the end of the packet.
size_t BodyLength(const PublishPacket& p) { return 2 + p.topic.size() + (p.qos > 0 ? 2 : 0) + p.payload.size(); }
size_t BodyLength(const PubackPacket&) { return 2; }
size_t BodyLength(const PubrecPacket&) { return 2; }
size_t BodyLength(const PubrelPacket&) { return 2; }
size_t BodyLength(const PubcompPacket&) { return 2; }
size_t BodyLength(const SubscribePacket& p) {
  size_t n = 2;
  // Two length bytes, the filter itself and one byte for the requested QoS.
  for (const auto& t : p.topics) n += 2 + t.filter.size() + 1;
  return n;
}
size_t BodyLength(const SubackPacket& p) { return 2 + p.return_codes.size(); }
size_t BodyLength(const UnsubscribePacket& p) {
  size_t n = 2;
  for (const auto& f : p.filters) n += 2 + f.size();
  return n;
}
size_t BodyLength(const UnsubackPacket&) { return 2; }
size_t BodyLength(const PingreqPacket&) { return 0; }
size_t BodyLength(const PingrespPacket&) { return 0; }
size_t BodyLength(const DisconnectPacket&) { return 0; }

// The same sum as for PublishPacket, taken from a view. Both must change together, or the two ways
// of encoding a PUBLISH would disagree.
size_t PublishBodyLength(const PublishView& p) { return 2 + p.topic.size() + (p.qos > 0 ? 2 : 0) + p.payload.size(); }

// --- Encoder checks ---------------------------------------------------------------------------------------

Status CheckField(PacketType type, std::string_view name, size_t length) {
  if (length > kMaxFieldLength) return Unencodable(type, fmt::format("{} is longer than 65535 bytes.", name));
  return Status::Ok();
}

// Zero is not a valid id in MQTT, which lets PacketIdOf use it for "no id".
Status CheckPacketId(PacketType type, uint16_t id) {
  if (id == 0) return Unencodable(type, "Packet id must not be 0.");
  return Status::Ok();
}

// Shared by EncodeTo, through the PublishPacket overload of Check, and by the PublishView
// encoders, so both apply the same rules. A packet id is demanded only above QoS 0, where it is
// written.
Status CheckPublish(const PublishView& p) {
  if (Status s = ValidateTopicName(p.topic); !s.ok()) return s;
  if (p.qos > 2) return Unencodable(PacketType::kPublish, fmt::format("Invalid QoS {}.", p.qos));
  if (p.qos > 0 && p.packet_id == 0) return Unencodable(PacketType::kPublish, "Packet id must not be 0.");
  return Status::Ok();
}

Status Check(const ConnectPacket& p) {
  constexpr PacketType t = PacketType::kConnect;
  if (Status s = CheckField(t, "Protocol name", p.protocol_name.size()); !s.ok()) return s;
  if (Status s = CheckField(t, "Client id", p.client_id.size()); !s.ok()) return s;
  if (p.will) {
    // The QoS is shifted into two bits of the connect flags. A value of 4 would become 0x20 there
    // and read as the will retain bit.
    if (p.will->qos > 2) return Unencodable(t, fmt::format("Invalid will QoS {}.", p.will->qos));
    if (Status s = CheckField(t, "Will topic", p.will->topic.size()); !s.ok()) return s;
    if (Status s = CheckField(t, "Will message", p.will->message.size()); !s.ok()) return s;
  }
  if (p.username) {
    if (Status s = CheckField(t, "User name", p.username->size()); !s.ok()) return s;
  }
  if (p.password) {
    if (Status s = CheckField(t, "Password", p.password->size()); !s.ok()) return s;
  }
  return Status::Ok();
}
// The bound is the same one that DecodeConnack applies, so a code accepted here can also be
// decoded.
Status Check(const ConnackPacket& p) {
  if (p.return_code > kConnackNotAuthorized) {
    return Unencodable(PacketType::kConnack, fmt::format("Invalid return code {}.", p.return_code));
  }
  return Status::Ok();
}
Status Check(const PublishPacket& p) { return CheckPublish({p.topic, p.payload, p.qos, p.retain, p.dup, p.packet_id}); }
Status Check(const PubackPacket& p) { return CheckPacketId(PacketType::kPuback, p.packet_id); }
Status Check(const PubrecPacket& p) { return CheckPacketId(PacketType::kPubrec, p.packet_id); }
Status Check(const PubrelPacket& p) { return CheckPacketId(PacketType::kPubrel, p.packet_id); }
Status Check(const PubcompPacket& p) { return CheckPacketId(PacketType::kPubcomp, p.packet_id); }
Status Check(const SubscribePacket& p) {
  constexpr PacketType t = PacketType::kSubscribe;
  if (Status s = CheckPacketId(t, p.packet_id); !s.ok()) return s;
  // A SUBSCRIBE without filters is refused in both directions; DecodeSubscribe has the same rule.
  if (p.topics.empty()) return Unencodable(t, "No topic filter.");
  for (const auto& topic : p.topics) {
    if (topic.filter.empty()) return Unencodable(t, "Topic filter is empty.");
    if (Status s = CheckField(t, "Topic filter", topic.filter.size()); !s.ok()) return s;
    if (topic.qos > 2) return Unencodable(t, fmt::format("Invalid QoS {}.", topic.qos));
  }
  return Status::Ok();
}
Status Check(const SubackPacket& p) {
  constexpr PacketType t = PacketType::kSuback;
  if (Status s = CheckPacketId(t, p.packet_id); !s.ok()) return s;
  for (uint8_t code : p.return_codes) {
    // Codes 0 to 2 are the granted QoS, and kSubackFailure is the only other value allowed.
    if (code > 2 && code != kSubackFailure) return Unencodable(t, fmt::format("Invalid return code {}.", code));
  }
  return Status::Ok();
}
Status Check(const UnsubscribePacket& p) {
  constexpr PacketType t = PacketType::kUnsubscribe;
  if (Status s = CheckPacketId(t, p.packet_id); !s.ok()) return s;
  if (p.filters.empty()) return Unencodable(t, "No topic filter.");
  for (const auto& filter : p.filters) {
    if (filter.empty()) return Unencodable(t, "Topic filter is empty.");
    if (Status s = CheckField(t, "Topic filter", filter.size()); !s.ok()) return s;
  }
  return Status::Ok();
}
Status Check(const UnsubackPacket& p) { return CheckPacketId(PacketType::kUnsuback, p.packet_id); }
Status Check(const PingreqPacket&) { return Status::Ok(); }
Status Check(const PingrespPacket&) { return Status::Ok(); }
Status Check(const DisconnectPacket&) { return Status::Ok(); }

// --- Body writers -----------------------------------------------------------------------------------------

uint8_t Flags(const PublishView& p) {
  // Dup is bit 3, QoS bits 2 and 1, retain bit 0. A retained duplicate at QoS 1 gives 0x08 | 0x02
  // | 0x01 = 0x0b.
  return static_cast<uint8_t>((p.dup ? 0x08 : 0) | (p.qos << 1) | (p.retain ? 0x01 : 0));
}
// Only PUBLISH has flags that depend on its contents; the other types get the fixed value that the
// decoder insists on.
uint8_t Flags(const Packet& packet) {
  if (const auto* p = std::get_if<PublishPacket>(&packet)) {
    return Flags(PublishView{p->topic, p->payload, p->qos, p->retain, p->dup, p->packet_id});
  }
  return RequiredFlags(TypeOf(packet));
}

void WriteBody(Writer& w, const ConnectPacket& p) {
  w.Field(p.protocol_name);
  w.Byte(p.protocol_level);
  // The flags announce which optional fields follow, so each condition here must match the one
  // that guards the field below.
  uint8_t flags = 0;
  if (p.username) flags |= 0x80;
  if (p.password) flags |= 0x40;
  if (p.will) {
    flags |= 0x04;
    flags |= static_cast<uint8_t>(p.will->qos << 3);
    if (p.will->retain) flags |= 0x20;
  }
  if (p.clean_session) flags |= 0x02;
  w.Byte(flags);
  w.U16(p.keep_alive);
  w.Field(p.client_id);
  // The order is fixed by MQTT: client id, will topic, will message, user name, password.
  // DecodeConnect reads in the same order.
  if (p.will) {
    w.Field(p.will->topic);
    w.Field(p.will->message);
  }
  if (p.username) w.Field(*p.username);
  if (p.password) w.Field(*p.password);
}
void WriteBody(Writer& w, const ConnackPacket& p) {
  w.Byte(p.session_present ? 1 : 0);
  w.Byte(p.return_code);
}
void WriteBody(Writer& w, const PublishPacket& p) {
  w.Field(p.topic);
  // Leaving the id out at QoS 0 must agree with BodyLength, otherwise the remaining length in the
  // fixed header would be wrong.
  if (p.qos > 0) w.U16(p.packet_id);
  w.Bytes(p.payload);
}
void WriteBody(Writer& w, const PubackPacket& p) { w.U16(p.packet_id); }
void WriteBody(Writer& w, const PubrecPacket& p) { w.U16(p.packet_id); }
void WriteBody(Writer& w, const PubrelPacket& p) { w.U16(p.packet_id); }
void WriteBody(Writer& w, const PubcompPacket& p) { w.U16(p.packet_id); }
void WriteBody(Writer& w, const SubscribePacket& p) {
  w.U16(p.packet_id);
  for (const auto& t : p.topics) {
    w.Field(t.filter);
    w.Byte(t.qos);
  }
}
void WriteBody(Writer& w, const SubackPacket& p) {
  w.U16(p.packet_id);
  for (uint8_t code : p.return_codes) w.Byte(code);
}
void WriteBody(Writer& w, const UnsubscribePacket& p) {
  w.U16(p.packet_id);
  for (const auto& f : p.filters) w.Field(f);
}
void WriteBody(Writer& w, const UnsubackPacket& p) { w.U16(p.packet_id); }
void WriteBody(Writer&, const PingreqPacket&) {}
void WriteBody(Writer&, const PingrespPacket&) {}
void WriteBody(Writer&, const DisconnectPacket&) {}

Status CheckRoom(PacketType type, size_t remaining, size_t room) {
  // Comes before the size calculation, because RemainingLengthSize answers 4 even for lengths that
  // four bytes cannot express.
  if (remaining > kMaxRemainingLength) {
    return Status(StatusCode::kTooLarge, fmt::format("{}/Encode: Remaining length {} exceeds {}.", LowerName(type),
                                                     remaining, kMaxRemainingLength));
  }
  // One type byte, the length bytes and the body. A remaining length of 200 needs 1 + 2 + 200 =
  // 203 bytes.
  size_t total = 1 + RemainingLengthSize(remaining) + remaining;
  if (room < total) {
    return Status(StatusCode::kTooLarge, fmt::format("{}/Encode: Buffer of {} bytes is too short for {} bytes.",
                                                     LowerName(type), room, total));
  }
  return Status::Ok();
}

// --- Body decoders ----------------------------------------------------------------------------------------

Status Truncated(PacketType type) { return Malformed(type, "Packet is truncated."); }

// Any bytes in double quotes, printable ASCII as it stands and everything else as \xNN. For names that are not
// checked as UTF-8 yet: fmt's "{:?}" must not see bytes that are not UTF-8.
std::string QuoteBytes(std::string_view bytes) {
  std::string out = "\"";
  for (unsigned char c : bytes) {
    // Quotes and backslashes are escaped so that the quoted text stays unambiguous. The bytes 'M',
    // 0x01 come out as "M\x01".
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("\\x{:02x}", c);
    }
  }
  return out + "\"";
}

// Reads the fields in wire order and stops at the first error. Besides malformed input it reports
// two kinds of refusal, for the protocol and for the client id, which ConnackCodeFor turns into
// return codes.
Result<Packet> DecodeConnect(std::string_view body) {
  constexpr PacketType t = PacketType::kConnect;
  Reader r(body);
  ConnectPacket p;
  // Name and level are judged before anything else is read, so a client speaking another version
  // is told so, instead of failing on a later field whose layout may differ.
  if (!r.Field(&p.protocol_name) || !r.Byte(&p.protocol_level)) return Truncated(t);
  bool known =
      (p.protocol_name == "MQTT" && p.protocol_level == 4) || (p.protocol_name == "MQIsdp" && p.protocol_level == 3);
  if (!known) {
    return Status(StatusCode::kProtocolRefused, fmt::format("connect/Decode: Unsupported protocol {} level {}.",
                                                            QuoteBytes(p.protocol_name), p.protocol_level));
  }
  uint8_t flags = 0;
  if (!r.Byte(&flags) || !r.U16(&p.keep_alive)) return Truncated(t);
  if (flags & 0x01) return Malformed(t, "Reserved connect flag is set.");
  p.clean_session = (flags & 0x02) != 0;
  bool will = (flags & 0x04) != 0;
  uint8_t will_qos = (flags >> 3) & 0x03;
  bool will_retain = (flags & 0x20) != 0;
  bool has_password = (flags & 0x40) != 0;
  bool has_username = (flags & 0x80) != 0;
  // Without a will, its QoS and retain bits must be zero. Flags 0x20, retain alone, are refused
  // here.
  if (!will && (will_qos != 0 || will_retain)) return Malformed(t, "Will QoS or will retain set without will flag.");
  if (will_qos > 2) return Malformed(t, "Invalid will QoS 3.");
  if (!r.Field(&p.client_id)) return Truncated(t);
  if (!IsValidMqttUtf8(p.client_id)) return Malformed(t, "Client id is not valid UTF-8.");
  if (will) {
    WillMessage w;
    w.qos = will_qos;
    w.retain = will_retain;
    if (!r.Field(&w.topic) || !r.Field(&w.message)) return Truncated(t);
    // A will is published under this topic later, so it must meet the rules for a topic name
    // rather than for a filter.
    if (w.topic.empty() || HasWildcard(w.topic) || !IsValidMqttUtf8(w.topic)) {
      return Malformed(t, "Will topic is not a valid topic name.");
    }
    p.will = std::move(w);
  }
  if (has_username) {
    std::string name;
    if (!r.Field(&name)) return Truncated(t);
    if (!IsValidMqttUtf8(name)) return Malformed(t, "User name is not valid UTF-8.");
    p.username = std::move(name);
  }
  if (has_password) {
    // The password is taken as raw bytes: MQTT defines it as binary data, so there is no UTF-8
    // check as for the user name.
    std::string password;
    if (!r.Field(&password)) return Truncated(t);
    p.password = std::move(password);
  }
  if (!r.AtEnd()) return Malformed(t, "Unexpected bytes after the payload.");
  // The client id is judged only after the whole packet has proved well-formed, so a malformed
  // packet is reported as such and not as a refused identifier.
  if (p.client_id.empty() && !p.clean_session) {
    return Status(StatusCode::kIdentifierRefused,
                  "connect/Decode: Identifier rejected: empty client id without clean session.");
  }
  // Level 3 clients skip this, so "a-b" is accepted from "MQIsdp" and refused from "MQTT". The id
  // has passed the UTF-8 check by now, which the {:?} in the message depends on.
  if (p.protocol_level == 4) {
    for (char c : p.client_id) {
      if (!IsAllowedLevel4ClientIdChar(c)) {
        return Status(StatusCode::kIdentifierRefused,
                      fmt::format("connect/Decode: Identifier rejected: client id {:?} holds characters other "
                                  "than letters, digits, space and underscore.",
                                  p.client_id));
      }
    }
  }
  return Packet(std::move(p));
}

Result<Packet> DecodeConnack(std::string_view body) {
  constexpr PacketType t = PacketType::kConnack;
  if (body.size() != 2) return Malformed(t, "Remaining length must be 2.");
  uint8_t ack_flags = static_cast<uint8_t>(body[0]);
  uint8_t code = static_cast<uint8_t>(body[1]);
  // Only bit 0, session present, may be set; the mask 0xfe covers the seven reserved bits.
  if (ack_flags & 0xfe) return Malformed(t, "Reserved acknowledge flags are set.");
  if (code > kConnackNotAuthorized) return Malformed(t, fmt::format("Invalid return code {}.", code));
  return Packet(ConnackPacket{(ack_flags & 0x01) != 0, code});
}

// The flags are the low four bits of the first byte, the one case where they carry data. 0x0d
// means dup, QoS 2 and retain.
Result<Packet> DecodePublish(uint8_t flags, std::string_view body) {
  constexpr PacketType t = PacketType::kPublish;
  PublishPacket p;
  p.dup = (flags & 0x08) != 0;
  p.qos = (flags >> 1) & 0x03;
  p.retain = (flags & 0x01) != 0;
  // Two bits can express 3, which is no QoS level.
  if (p.qos > 2) return Malformed(t, "Invalid QoS 3.");
  Reader r(body);
  if (!r.Field(&p.topic)) return Truncated(t);
  if (p.topic.empty()) return Malformed(t, "Topic name is empty.");
  if (HasWildcard(p.topic)) return Malformed(t, "Topic name contains wildcard characters.");
  if (!IsValidMqttUtf8(p.topic)) return Malformed(t, "Topic name is not valid UTF-8.");
  if (p.qos > 0) {
    if (!r.U16(&p.packet_id)) return Truncated(t);
    if (p.packet_id == 0) return Malformed(t, "Packet id must not be 0.");
  }
  // Whatever follows the topic and the optional id is payload. It may be empty and is not checked,
  // since MQTT leaves its contents to the application.
  p.payload.assign(r.Rest());
  return Packet(std::move(p));
}

// Decodes the packets whose body is nothing but a packet id. T must be constructible from the id
// alone in braces.
template <typename T>
Result<Packet> DecodeIdOnly(PacketType t, std::string_view body) {
  if (body.size() != 2) return Malformed(t, "Remaining length must be 2.");
  uint16_t id = 0;
  // The result can be ignored because the body is known to have exactly two bytes.
  Reader(body).U16(&id);
  if (id == 0) return Malformed(t, "Packet id must not be 0.");
  return Packet(T{id});
}

Result<Packet> DecodeSubscribe(std::string_view body) {
  constexpr PacketType t = PacketType::kSubscribe;
  Reader r(body);
  SubscribePacket p;
  if (!r.U16(&p.packet_id)) return Truncated(t);
  if (p.packet_id == 0) return Malformed(t, "Packet id must not be 0.");
  // Each turn consumes at least the two length bytes and the QoS byte or returns an error, so the
  // loop ends. A partial last entry counts as truncation.
  while (!r.AtEnd()) {
    TopicSubscription topic;
    if (!r.Field(&topic.filter) || !r.Byte(&topic.qos)) return Truncated(t);
    if (topic.filter.empty()) return Malformed(t, "Topic filter is empty.");
    if (!IsValidMqttUtf8(topic.filter)) return Malformed(t, "Topic filter is not valid UTF-8.");
    // The upper six bits of this byte are reserved, and comparing the whole byte catches them
    // along with QoS 3: 0x04 is refused although its low two bits are 0.
    if (topic.qos > 2) return Malformed(t, fmt::format("Invalid requested QoS byte {}.", topic.qos));
    p.topics.push_back(std::move(topic));
  }
  if (p.topics.empty()) return Malformed(t, "No topic filter.");
  return Packet(std::move(p));
}

Result<Packet> DecodeSuback(std::string_view body) {
  constexpr PacketType t = PacketType::kSuback;
  Reader r(body);
  SubackPacket p;
  if (!r.U16(&p.packet_id)) return Truncated(t);
  if (p.packet_id == 0) return Malformed(t, "Packet id must not be 0.");
  // There is one return code byte per requested filter, with no count in front, so the rest of the
  // body is the list.
  for (char c : r.Rest()) {
    uint8_t code = static_cast<uint8_t>(c);
    if (code > 2 && code != kSubackFailure) return Malformed(t, fmt::format("Invalid return code {}.", code));
    p.return_codes.push_back(code);
  }
  if (p.return_codes.empty()) return Malformed(t, "No return code.");
  return Packet(std::move(p));
}

Result<Packet> DecodeUnsubscribe(std::string_view body) {
  constexpr PacketType t = PacketType::kUnsubscribe;
  Reader r(body);
  UnsubscribePacket p;
  if (!r.U16(&p.packet_id)) return Truncated(t);
  if (p.packet_id == 0) return Malformed(t, "Packet id must not be 0.");
  while (!r.AtEnd()) {
    // Unlike in SUBSCRIBE, no QoS byte follows the filter.
    std::string filter;
    if (!r.Field(&filter)) return Truncated(t);
    if (filter.empty()) return Malformed(t, "Topic filter is empty.");
    if (!IsValidMqttUtf8(filter)) return Malformed(t, "Topic filter is not valid UTF-8.");
    p.filters.push_back(std::move(filter));
  }
  if (p.filters.empty()) return Malformed(t, "No topic filter.");
  return Packet(std::move(p));
}

// For packets that consist of the fixed header alone, where a body of any length is an error.
template <typename T>
Result<Packet> DecodeEmpty(PacketType t, std::string_view body) {
  if (!body.empty()) return Malformed(t, "Remaining length must be 0.");
  return Packet(T{});
}

// The value is quoted, so a user whose name is none can be told from a missing name.
std::string QuotedOrNone(const std::optional<std::string>& text) {
  return text ? fmt::format("{:?}", *text) : std::string("none");
}

}  // namespace

// Falls back to "UNKNOWN" for invalid numbers instead of reading past the table, which makes it
// usable in messages about any type value.
std::string_view PacketTypeName(PacketType type) {
  uint8_t n = static_cast<uint8_t>(type);
  return IsValidPacketType(n) ? kTypeNames[n] : kTypeNames[0];
}

// Gives an empty packet of the type with this wire number. The cases follow the order of
// kTypeNames, and 0 as well as 15 and above are errors.
Result<Packet> NewPacket(uint8_t type) {
  switch (type) {
    case 1:
      return Packet(ConnectPacket{});
    case 2:
      return Packet(ConnackPacket{});
    case 3:
      return Packet(PublishPacket{});
    case 4:
      return Packet(PubackPacket{});
    case 5:
      return Packet(PubrecPacket{});
    case 6:
      return Packet(PubrelPacket{});
    case 7:
      return Packet(PubcompPacket{});
    case 8:
      return Packet(SubscribePacket{});
    case 9:
      return Packet(SubackPacket{});
    case 10:
      return Packet(UnsubscribePacket{});
    case 11:
      return Packet(UnsubackPacket{});
    case 12:
      return Packet(PingreqPacket{});
    case 13:
      return Packet(PingrespPacket{});
    case 14:
      return Packet(DisconnectPacket{});
    default:
      return Status(StatusCode::kInvalidArgument, fmt::format("Invalid packet type {}.", type));
  }
}

uint16_t PacketIdOf(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> uint16_t {
        using T = std::decay_t<decltype(p)>;
        // PUBLISH has to be tested before the general branch: it has a packet_id member too, but
        // at QoS 0 that value is not part of the packet and must not be reported.
        if constexpr (std::is_same_v<T, PublishPacket>) {
          return p.qos > 0 ? p.packet_id : 0;
        } else if constexpr (requires { p.packet_id; }) {
          // Chosen at compile time for each type with a packet_id member, so another such type
          // would need no change here.
          return p.packet_id;
        } else {
          return 0;
        }
      },
      packet);
}

// Produces a one-line description for logs. It gives sizes instead of payload and will contents,
// and a fixed mask of six stars for the password, which also hides its length.
std::string ToString(const Packet& packet) {
  return std::visit(
      [](const auto& p) -> std::string {
        using T = std::decay_t<decltype(p)>;
        if constexpr (std::is_same_v<T, ConnectPacket>) {
          std::string will = "none";
          if (p.will) {
            will = fmt::format("{{Topic={:?} QoS={} Retain={} MessageLength={}}}", p.will->topic, p.will->qos,
                               p.will->retain ? 1 : 0, p.will->message.size());
          }
          return fmt::format(
              "CONNECT: ProtocolName={:?} ProtocolLevel={} CleanSession={} KeepAlive={} ClientId={:?} Will={} "
              "UserName={} Password={}",
              p.protocol_name, p.protocol_level, p.clean_session ? 1 : 0, p.keep_alive, p.client_id, will,
              QuotedOrNone(p.username), p.password ? "******" : "none");
        } else if constexpr (std::is_same_v<T, ConnackPacket>) {
          return fmt::format("CONNACK: SessionPresent={} ReturnCode={}", p.session_present ? 1 : 0, p.return_code);
        } else if constexpr (std::is_same_v<T, PublishPacket>) {
          return fmt::format("PUBLISH: Topic={:?} QoS={} Retain={} Dup={} PacketId={} PayloadLength={}", p.topic, p.qos,
                             p.retain ? 1 : 0, p.dup ? 1 : 0, p.packet_id, p.payload.size());
        } else if constexpr (std::is_same_v<T, SubscribePacket>) {
          std::vector<std::string> topics;
          for (const auto& t : p.topics) topics.push_back(fmt::format("{:?}:{}", t.filter, t.qos));
          return fmt::format("SUBSCRIBE: PacketId={} Topics=[{}]", p.packet_id, fmt::join(topics, ", "));
        } else if constexpr (std::is_same_v<T, SubackPacket>) {
          return fmt::format("SUBACK: PacketId={} ReturnCodes=[{}]", p.packet_id, fmt::join(p.return_codes, ", "));
        } else if constexpr (std::is_same_v<T, UnsubscribePacket>) {
          std::vector<std::string> filters;
          for (const auto& f : p.filters) filters.push_back(fmt::format("{:?}", f));
          return fmt::format("UNSUBSCRIBE: PacketId={} Filters=[{}]", p.packet_id, fmt::join(filters, ", "));
        } else if constexpr (requires { p.packet_id; }) {
          return fmt::format("{}: PacketId={}", PacketTypeName(TypeOf(Packet(p))), p.packet_id);
        } else {
          // Types without a packet id and without a branch of their own print just their name, for
          // example "PINGREQ".
          return std::string(PacketTypeName(TypeOf(Packet(p))));
        }
      },
      packet);
}

// Works on the first bytes of a stream. kIncomplete means that more bytes may complete the header;
// the other errors are final, since further bytes cannot change them.
Result<FixedHeader> ParseFixedHeader(std::string_view bytes, size_t max_packet_size, FramingContext context) {
  if (bytes.empty()) return Status(StatusCode::kIncomplete, "packet/Decode: Fixed header is incomplete.");
  uint8_t first = static_cast<uint8_t>(bytes[0]);
  uint8_t type = first >> 4;
  if (!IsValidPacketType(type)) {
    return Status(StatusCode::kMalformed, fmt::format("packet/Decode: Invalid packet type {}.", type));
  }
  FixedHeader header;
  header.type = static_cast<PacketType>(type);
  header.flags = first & 0x0f;
  uint32_t value = 0;
  for (size_t i = 1; i <= 4; ++i) {
    if (i >= bytes.size()) return Status(StatusCode::kIncomplete, "packet/Decode: Fixed header is incomplete.");
    uint8_t b = static_cast<uint8_t>(bytes[i]);
    // Adds seven bits per byte, lowest first: 0xa8 0x27 gives 40 + (39 << 7) = 5032.
    value |= static_cast<uint32_t>(b & 0x7f) << (7 * (i - 1));
    if ((b & 0x80) == 0) {
      header.remaining_length = value;
      header.header_length = static_cast<uint8_t>(i + 1);
      // The limit covers the whole packet including its header and is applied as soon as the
      // length is known, so an oversized packet is refused before its body has arrived.
      if (header.total_length() > max_packet_size) {
        return Status(StatusCode::kTooLarge,
                      fmt::format("packet/Decode: {} packet of {} bytes exceeds the limit of {} bytes.",
                                  PacketTypeName(header.type), header.total_length(), max_packet_size));
      }
      return header;
    }
  }
  // Reached when the fourth length byte still announces another one. The context only selects the
  // wording, the status code is the same.
  return Status(StatusCode::kMalformed, std::string(context == FramingContext::kConnect ? kConnectRemainingLengthError
                                                                                        : kStreamRemainingLengthError));
}

// Decodes the packet at the front of the bytes and also returns its total size, so a caller with
// several packets in one buffer knows where the next one starts.
Result<DecodedPacket> DecodePacket(std::string_view bytes, const DecodeOptions& options) {
  Result<FixedHeader> parsed = ParseFixedHeader(bytes, options.max_packet_size, options.context);
  if (!parsed.ok()) return parsed.status();
  const FixedHeader& header = *parsed;
  size_t total = header.total_length();
  if (bytes.size() < total) {
    return Status(StatusCode::kIncomplete, fmt::format("packet/Decode: {} packet needs {} bytes, {} available.",
                                                       PacketTypeName(header.type), total, bytes.size()));
  }
  PacketType t = header.type;
  // PUBLISH is exempt because its flags are data, which DecodePublish checks itself.
  if (t != PacketType::kPublish && header.flags != RequiredFlags(t)) {
    return Malformed(t, fmt::format("Invalid fixed header flags {:#x}.", header.flags));
  }
  // The body is cut to this packet's own length, so no decoder can run into bytes of the packet
  // after it.
  std::string_view body = bytes.substr(header.header_length, header.remaining_length);
  Result<Packet> packet = [&]() -> Result<Packet> {
    switch (t) {
      case PacketType::kConnect:
        return DecodeConnect(body);
      case PacketType::kConnack:
        return DecodeConnack(body);
      case PacketType::kPublish:
        return DecodePublish(header.flags, body);
      case PacketType::kPuback:
        return DecodeIdOnly<PubackPacket>(t, body);
      case PacketType::kPubrec:
        return DecodeIdOnly<PubrecPacket>(t, body);
      case PacketType::kPubrel:
        return DecodeIdOnly<PubrelPacket>(t, body);
      case PacketType::kPubcomp:
        return DecodeIdOnly<PubcompPacket>(t, body);
      case PacketType::kSubscribe:
        return DecodeSubscribe(body);
      case PacketType::kSuback:
        return DecodeSuback(body);
      case PacketType::kUnsubscribe:
        return DecodeUnsubscribe(body);
      case PacketType::kUnsuback:
        return DecodeIdOnly<UnsubackPacket>(t, body);
      case PacketType::kPingreq:
        return DecodeEmpty<PingreqPacket>(t, body);
      case PacketType::kPingresp:
        return DecodeEmpty<PingrespPacket>(t, body);
      case PacketType::kDisconnect:
        return DecodeEmpty<DisconnectPacket>(t, body);
    }
    return Malformed(t, "Invalid packet type.");
  }();
  if (!packet.ok()) return packet.status();
  return DecodedPacket{std::move(packet).value(), total};
}

// Only the two refusals have a return code. Any other status, malformed packets included, gives
// kConnackAccepted, so this result alone does not show that decoding succeeded.
uint8_t ConnackCodeFor(const Status& decode_status) {
  switch (decode_status.code()) {
    case StatusCode::kProtocolRefused:
      return kConnackUnacceptableProtocol;
    case StatusCode::kIdentifierRefused:
      return kConnackIdentifierRejected;
    default:
      return kConnackAccepted;
  }
}

// Computes the size without validating anything; a packet that EncodeTo would refuse still gets a
// number.
size_t EncodedLength(const Packet& packet) {
  size_t remaining = std::visit([](const auto& p) { return BodyLength(p); }, packet);
  return 1 + RemainingLengthSize(remaining) + remaining;
}

Result<size_t> EncodeTo(const Packet& packet, std::span<uint8_t> out) {
  // Validation and the room check both come before the first write, so on an error the buffer is
  // left untouched.
  if (Status s = std::visit([](const auto& p) { return Check(p); }, packet); !s.ok()) return s;
  size_t remaining = std::visit([](const auto& p) { return BodyLength(p); }, packet);
  if (Status s = CheckRoom(TypeOf(packet), remaining, out.size()); !s.ok()) return s;
  Writer w(out.data());
  w.FixedHeader(TypeOf(packet), Flags(packet), remaining);
  std::visit([&w](const auto& p) { WriteBody(w, p); }, packet);
  return w.pos();
}

Result<std::string> Encode(const Packet& packet) {
  // Allocates the exact size up front. The values are validated afterwards in EncodeTo, and the
  // string is dropped if that fails.
  std::string out(EncodedLength(packet), '\0');
  Result<size_t> n = EncodeTo(packet, std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()), out.size()));
  if (!n.ok()) return n.status();
  out.resize(*n);
  return out;
}

size_t PublishEncodedLength(const PublishView& publish) {
  size_t remaining = PublishBodyLength(publish);
  return 1 + RemainingLengthSize(remaining) + remaining;
}

Result<size_t> EncodePublishTo(const PublishView& publish, std::span<uint8_t> out) {
  Result<size_t> n = EncodePublishHeaderTo(publish, out);
  if (!n.ok()) return n;
  // The header call checked only the room for the header, so the payload needs its own check. When
  // that fails, the header bytes are already in the buffer although an error is returned.
  size_t total = *n + publish.payload.size();
  if (out.size() < total) {
    return Status(StatusCode::kTooLarge,
                  fmt::format("publish/Encode: Buffer of {} bytes is too short for {} bytes.", out.size(), total));
  }
  if (!publish.payload.empty()) std::memcpy(out.data() + *n, publish.payload.data(), publish.payload.size());
  return total;
}

// Writes everything up to the payload, which the caller has to send directly after it. This allows
// a payload to go out without being copied behind the header.
Result<size_t> EncodePublishHeaderTo(const PublishView& publish, std::span<uint8_t> out) {
  if (Status s = CheckPublish(publish); !s.ok()) return s;
  // Includes the payload although it is not written here, because the receiver takes the length of
  // the whole packet from this header.
  size_t remaining = PublishBodyLength(publish);
  if (remaining > kMaxRemainingLength) {
    return Status(StatusCode::kTooLarge,
                  fmt::format("publish/Encode: Remaining length {} exceeds {}.", remaining, kMaxRemainingLength));
  }
  size_t header = 1 + RemainingLengthSize(remaining) + 2 + publish.topic.size() + (publish.qos > 0 ? 2 : 0);
  if (out.size() < header) {
    return Status(StatusCode::kTooLarge,
                  fmt::format("publish/Encode: Buffer of {} bytes is too short for {} bytes.", out.size(), header));
  }
  Writer w(out.data());
  w.FixedHeader(PacketType::kPublish, Flags(publish), remaining);
  w.Field(publish.topic);
  if (publish.qos > 0) w.U16(publish.packet_id);
  return w.pos();
}

// Appends the same bytes that EncodePublishTo would write, but without any check. The caller must
// make sure that the topic, QoS, packet id and total size are valid, since there is no way to
// report an error.
void AppendPublishUnchecked(const PublishView& publish, std::string& out) {
  const size_t topic = publish.topic.size();
  size_t remaining = 2 + topic + (publish.qos > 0 ? 2 : 0) + publish.payload.size();
  // Holds one type byte, at most four length bytes and the two bytes of the topic length, so at
  // most seven are used. The bound on n in the loop below keeps it that way even for an oversized
  // length.
  char header[8];
  size_t n = 0;
  header[n++] = static_cast<char>((static_cast<uint8_t>(PacketType::kPublish) << 4) | Flags(publish));
  do {
    uint8_t digit = remaining & 0x7f;
    remaining >>= 7;
    if (remaining != 0) digit |= 0x80;
    header[n++] = static_cast<char>(digit);
  } while (remaining != 0 && n < 5);
  header[n++] = static_cast<char>(topic >> 8);
  header[n++] = static_cast<char>(topic & 0xff);
  out.append(header, n);
  out.append(publish.topic);
  if (publish.qos > 0) {
    out += static_cast<char>(publish.packet_id >> 8);
    out += static_cast<char>(publish.packet_id & 0xff);
  }
  out.append(publish.payload);
}

// Decodes each character by hand, because MQTT also forbids the zero character, which is otherwise
// valid UTF-8. Empty text passes; callers that need content test for that themselves.
bool IsValidMqttUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      if (c == 0) return false;
      ++i;
      continue;
    }
    size_t len = 0;
    uint32_t cp = 0;
    // The lead byte fixes the length and supplies the top bits. A stray continuation byte such as
    // 0x80 matches none of the patterns and is refused.
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;
    }
    // A character cut off at the end of the text is invalid, and without this test the loop below
    // would read past the end.
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xc0) != 0x80) return false;
      // Each continuation byte adds six bits: 0xc3 0xa9 gives (0x03 << 6) | 0x29 = 0xe9.
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Overlong forms, surrogates and code points above U+10FFFF.
    if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000)) return false;
    // The bytes 0xed 0xa0 0x80 decode to 0xd800 and end here, while 0xc0 0x80 decodes to 0 and has
    // already failed as overlong.
    if (cp >= 0xd800 && cp <= 0xdfff) return false;
    if (cp > 0x10ffff) return false;
    i += len;
  }
  return true;
}

// Checks a name to publish to, not a filter, so both wildcard characters are refused anywhere in
// it. Errors always carry the "publish/Encode" prefix.
Status ValidateTopicName(std::string_view topic) {
  constexpr PacketType t = PacketType::kPublish;
  if (topic.empty()) return Unencodable(t, "Topic name is empty.");
  if (topic.size() > kMaxFieldLength) return Unencodable(t, "Topic name is longer than 65535 bytes.");
  if (HasWildcard(topic)) return Unencodable(t, "Topic name contains wildcard characters.");
  if (!IsValidMqttUtf8(topic)) return Unencodable(t, "Topic name is not valid UTF-8.");
  return Status::Ok();
}

}  // namespace yv::broker
