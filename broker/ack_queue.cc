#include "broker/ack_queue.h"

namespace yv::broker {

bool AckQueue::Insert(InflightMessage message) {
  if (full() || Contains(message.packet_id)) return false;
  uint16_t id = message.packet_id;
  order_.push_back(std::move(message));
  index_.emplace(id, std::prev(order_.end()));
  return true;
}

InflightMessage* AckQueue::Find(uint16_t packet_id) {
  auto it = index_.find(packet_id);
  return it == index_.end() ? nullptr : &*it->second;
}

bool AckQueue::Erase(uint16_t packet_id) {
  auto it = index_.find(packet_id);
  if (it == index_.end()) return false;
  order_.erase(it->second);
  index_.erase(it);
  return true;
}

void AckQueue::Clear() {
  order_.clear();
  index_.clear();
}

}  // namespace yv::broker
