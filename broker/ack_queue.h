// AckQueue: the outgoing QoS 1 and QoS 2 messages of one session that wait for their acknowledgements,
// kept in the order they were first sent and found by packet id.
//
// Bounded: it holds at most `capacity` messages (the in-flight window); the session decides what waits
// behind a full window. Its storage is made with the first message and given back by Clear, so the queue of
// an idle session costs a pointer. Not thread-safe: the owning session's lock guards it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <unordered_map>

#include "broker/message.h"

namespace yv::broker {

// Where an outgoing message stands in its acknowledgement flow.
enum class AckState : uint8_t {
  kAwaitPuback,   // QoS 1 PUBLISH sent
  kAwaitPubrec,   // QoS 2 PUBLISH sent
  kAwaitPubcomp,  // QoS 2 PUBREC received, PUBREL sent
};

struct InflightMessage {
  uint16_t packet_id = 0;
  MessagePtr message;
  uint8_t qos = 1;      // delivery QoS, 1 or 2
  bool retain = false;  // the retain flag as delivered
  AckState state = AckState::kAwaitPuback;
};

class AckQueue {
 public:
  explicit AckQueue(size_t capacity) : capacity_(capacity) {}

  size_t size() const { return slots_ ? slots_->order.size() : 0; }
  size_t capacity() const { return capacity_; }
  bool full() const { return size() >= capacity_; }
  bool Contains(uint16_t packet_id) const { return slots_ && slots_->index.count(packet_id) != 0; }

  // Adds `message` behind the others. False, and nothing changes, when the queue is full or its packet id
  // is already waiting.
  bool Insert(InflightMessage message);

  // The waiting message with `packet_id`, or null. The pointer stays valid until that message is erased.
  InflightMessage* Find(uint16_t packet_id);

  // Removes the message with `packet_id`; false when none waits.
  bool Erase(uint16_t packet_id);

  void Clear();

  // Calls `f` with each waiting message, oldest first.
  template <typename F>
  void ForEach(F&& f) const {
    if (!slots_) return;
    for (const InflightMessage& m : slots_->order) f(m);
  }

 private:
  struct Slots {
    std::list<InflightMessage> order;
    std::unordered_map<uint16_t, std::list<InflightMessage>::iterator> index;
  };

  size_t capacity_;
  std::unique_ptr<Slots> slots_;  // null while empty since made or cleared
};

}  // namespace yv::broker
