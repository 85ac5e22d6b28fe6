// Message: one publication as the broker hands it to subscribers. Immutable once made and shared by every
// subscriber's queue, so a publication with a thousand subscribers is held once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "broker/packet.h"

namespace yv::broker {

struct Message {
  std::string topic;
  std::string payload;  // binary, may be empty
  uint8_t qos = 0;      // the publisher's QoS
  bool retain = false;  // the publisher's retain flag
};

using MessagePtr = std::shared_ptr<const Message>;

// The bytes a queued message holds, as the byte bounds of queues and retained messages count them.
inline size_t MessageBytes(const Message& message) {
  return sizeof(Message) + message.topic.size() + message.payload.size();
}

inline MessagePtr MakeMessage(std::string topic, std::string payload, uint8_t qos = 0, bool retain = false) {
  return std::make_shared<const Message>(Message{std::move(topic), std::move(payload), qos, retain});
}

// The message a received PUBLISH carries (its topic and payload are moved out).
inline MessagePtr MessageFromPublish(PublishPacket&& publish) {
  return MakeMessage(std::move(publish.topic), std::move(publish.payload), publish.qos, publish.retain);
}

// The will a CONNECT carries, as the message to publish when its connection ends without DISCONNECT (with
// the will's QoS and retain flag); null when it has none. The will belongs to the connection, not to the
// session: a connection that is taken over publishes its own will, not its successor's.
inline MessagePtr WillOf(const ConnectPacket& connect) {
  if (!connect.will.has_value()) return nullptr;
  const WillMessage& will = connect.will.value();
  return std::make_shared<const Message>(Message{will.topic, will.message, will.qos, will.retain});
}

}  // namespace yv::broker
