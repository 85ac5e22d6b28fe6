/*
 * Keeps one MQTT client's subscriptions, waiting messages and unfinished QoS 1 and 2 exchanges
 * apart from the connection that serves it. Messages from the topic tree enter queue_; the
 * attached connection pulls them with TakeOutbound, which moves QoS 1 and 2 messages into
 * inflight_ until the client's acknowledgements clear them. Attach must come first, because packet
 * handlers and TakeOutbound check the attachment it hands out. mu_ guards the shared state, and
 * links are notified only after it is released. held_bytes_ covers queued and inflight messages
 * and moves in step with the user's quota and the counters.
 */
#include "broker/session.h"

#include <algorithm>

namespace yv::broker {
namespace {

constexpr size_t kMaxPacketIds = 65535;
// After the first dropped message, one log line per this many further drops.
constexpr uint64_t kDropLogInterval = 10000;

Status StaleAttachment() { return Status(StatusCode::kFailedPrecondition, "session is held by another connection"); }

SessionSettings Clamped(SessionSettings settings) {
  // One id below the full range stays free, so the search in NextPacketIdLocked ends even with a
  // full window.
  settings.max_inflight = std::clamp<size_t>(settings.max_inflight, 1, kMaxPacketIds - 1);
  // EnqueueLocked drops the front message once the limit is reached; a limit of 0 would make it
  // pop from an empty queue.
  settings.max_queued = std::max<size_t>(settings.max_queued, 1);
  return settings;
}

}  // namespace

Session::Session(std::string user_id, std::string client_id, bool clean, SessionSettings settings, TopicTree& topics,
                 Logger log, SessionQuota quota)
    : user_id_(std::move(user_id)),
      client_id_(std::move(client_id)),
      clean_(clean),
      settings_(Clamped(settings)),
      topics_(topics),
      log_(std::move(log)),
      quota_(std::move(quota)),
      inflight_(settings_.max_inflight) {}

// The quota can outlive the session, so whatever queued and inflight messages still hold is given
// back here.
Session::~Session() {
  std::lock_guard lock(mu_);
  ReleaseLocked(held_bytes_);
}

// Takes over the session for a new connection and hands the old link back to the caller. The new
// epoch sets this attachment apart from earlier ones. A discarded session yields an empty result.
Session::AttachResult Session::Attach(std::shared_ptr<SessionLink> link) {
  std::lock_guard lock(mu_);
  if (discarded_) return {};
  AttachResult result;
  result.previous = std::exchange(link_, std::move(link));
  attachment_ = Attachment{next_epoch_++};
  result.attachment = attachment_;
  // Rebuilt from the whole window, since the client may have lost anything it had not acknowledged
  // on the previous connection.
  resend_.clear();
  inflight_.ForEach([this](const InflightMessage& m) { resend_.push_back(m.packet_id); });
  // The new connection drains the session after its CONNACK.
  notify_pending_ = true;
  return result;
}

bool Session::Detach(Attachment attachment) {
  // Declared before the lock so that it is destroyed after it: if this is the last reference, the
  // link's destructor runs with mu_ free.
  std::shared_ptr<SessionLink> released;
  std::lock_guard lock(mu_);
  if (!CurrentLocked(attachment)) return false;
  released = std::move(link_);
  link_ = nullptr;
  resend_.clear();
  notify_pending_ = false;
  return true;
}

bool Session::attached() const {
  std::lock_guard lock(mu_);
  return link_ != nullptr;
}

// QoS 0 and 1 messages are handed back for delivery at once. A QoS 2 message is only stored and
// acknowledged with PUBREC; HandlePubrel delivers it.
Result<HandleResult> Session::HandlePublish(Attachment attachment, PublishPacket&& publish) {
  std::lock_guard lock(mu_);
  if (!CurrentLocked(attachment)) return StaleAttachment();
  HandleResult result;
  switch (publish.qos) {
    case 0:
      result.deliver = MessageFromPublish(std::move(publish));
      return result;
    case 1:
      result.reply = PubackPacket{publish.packet_id};
      result.deliver = MessageFromPublish(std::move(publish));
      return result;
    case 2: {
      uint16_t id = publish.packet_id;
      // A repeated id gets another PUBREC but keeps the message stored first, so a resend is not
      // delivered twice. It also passes when the store is full, because it adds nothing.
      if (incoming_.count(id) == 0) {
        if (incoming_.size() >= settings_.max_incoming_qos2) {
          return Status(StatusCode::kResourceExhausted,
                        fmt::format("({}/{}) more than {} QoS 2 messages wait for their PUBREL", user_id_, client_id_,
                                    settings_.max_incoming_qos2));
        }
        incoming_.emplace(id, MessageFromPublish(std::move(publish)));
      }
      result.reply = PubrecPacket{id};
      return result;
    }
    default:
      return Status(StatusCode::kMalformed,
                    fmt::format("({}/{}) invalid message QoS {}.", user_id_, client_id_, publish.qos));
  }
}

// An unknown id is still answered with PUBCOMP, but with nothing to deliver. This lets a client
// that missed the first PUBCOMP finish the exchange.
Result<HandleResult> Session::HandlePubrel(Attachment attachment, uint16_t packet_id) {
  std::lock_guard lock(mu_);
  if (!CurrentLocked(attachment)) return StaleAttachment();
  HandleResult result;
  if (auto it = incoming_.find(packet_id); it != incoming_.end()) {
    result.deliver = std::move(it->second);
    incoming_.erase(it);
  }
  result.reply = PubcompPacket{packet_id};
  return result;
}

Result<HandleResult> Session::HandlePuback(Attachment attachment, uint16_t packet_id) {
  std::shared_ptr<SessionLink> notify;
  {
    std::lock_guard lock(mu_);
    if (!CurrentLocked(attachment)) return StaleAttachment();
    InflightMessage* m = inflight_.Find(packet_id);
    // An acknowledgement for an unknown id, or for a QoS 2 message, changes nothing.
    if (m != nullptr && m->state == AckState::kAwaitPuback) {
      if (m->message) ReleaseLocked(MessageBytes(*m->message));
      inflight_.Erase(packet_id);
      resend_.Erase(packet_id);
      // The freed window slot may let a QoS 1 or 2 message at the front of the queue go out.
      notify = NotifyLocked();
    }
  }
  // Called with mu_ released, so the link may call straight back into the session, for example
  // into TakeOutbound.
  if (notify) notify->OnOutboundReady();
  return HandleResult{};
}

Result<HandleResult> Session::HandlePubrec(Attachment attachment, uint16_t packet_id) {
  std::lock_guard lock(mu_);
  if (!CurrentLocked(attachment)) return StaleAttachment();
  HandleResult result;
  InflightMessage* m = inflight_.Find(packet_id);
  if (m != nullptr && m->state == AckState::kAwaitPuback) return result;  // a PUBREC for a QoS 1 message
  if (m != nullptr) {
    m->state = AckState::kAwaitPubcomp;
    // The bytes are given back at this point, not at PUBCOMP. Clearing the message keeps a
    // repeated PUBREC from releasing them twice.
    if (m->message) ReleaseLocked(MessageBytes(*m->message));
    m->message = nullptr;  // only the packet id is needed from here on
    // The PUBREL goes out as the reply, so a resend still waiting for this id is no longer needed.
    resend_.Erase(packet_id);
  }
  result.reply = PubrelPacket{packet_id};
  return result;
}

Result<HandleResult> Session::HandlePubcomp(Attachment attachment, uint16_t packet_id) {
  std::shared_ptr<SessionLink> notify;
  {
    std::lock_guard lock(mu_);
    if (!CurrentLocked(attachment)) return StaleAttachment();
    InflightMessage* m = inflight_.Find(packet_id);
    if (m != nullptr && m->state == AckState::kAwaitPubcomp) {
      inflight_.Erase(packet_id);
      resend_.Erase(packet_id);
      notify = NotifyLocked();
    }
  }
  if (notify) notify->OnOutboundReady();
  return HandleResult{};
}

// The tree is called without mu_, so the session can be discarded in between; the state is
// therefore checked again before the filter is recorded.
Result<uint8_t> Session::Subscribe(std::string_view filter, uint8_t qos) {
  {
    std::lock_guard lock(mu_);
    if (discarded_) return Status(StatusCode::kFailedPrecondition, "session is closed");
    // Renewing a filter the session already holds is allowed at the limit, since the map does not
    // grow.
    if (subscriptions_.size() >= settings_.max_subscriptions && subscriptions_.find(filter) == subscriptions_.end()) {
      return Status(StatusCode::kResourceExhausted, fmt::format("({}/{}) holds {} topic filters already", user_id_,
                                                                client_id_, settings_.max_subscriptions));
    }
  }
  Result<uint8_t> granted = topics_.Subscribe(filter, qos, shared_from_this());
  if (!granted.ok()) return granted;
  {
    std::lock_guard lock(mu_);
    if (!discarded_) {
      subscriptions_[std::string(filter)] = *granted;
      return granted;
    }
  }
  // Discarded meanwhile: take the subscription back out of the tree.
  (void)topics_.Unsubscribe(filter, this);
  return Status(StatusCode::kFailedPrecondition, "session is closed");
}

Status Session::Unsubscribe(std::string_view filter) {
  {
    std::lock_guard lock(mu_);
    if (auto it = subscriptions_.find(filter); it != subscriptions_.end()) subscriptions_.erase(it);
  }
  return topics_.Unsubscribe(filter, this);
}

std::vector<TopicSubscription> Session::Topics() const {
  std::lock_guard lock(mu_);
  std::vector<TopicSubscription> topics;
  topics.reserve(subscriptions_.size());
  for (const auto& [filter, qos] : subscriptions_) topics.push_back({filter, qos});
  return topics;
}

void Session::OnPublish(const MessagePtr& message, uint8_t qos) { Deliver(message, qos, /*retain=*/false); }

void Session::Deliver(const MessagePtr& message, uint8_t qos, bool retain) {
  if (!message) return;
  std::shared_ptr<SessionLink> notify;
  {
    std::lock_guard lock(mu_);
    if (discarded_) return;
    // A client that is away keeps only what it must get: QoS 1 and 2 for a kept session.
    if (!link_ && (qos == 0 || clean_)) return;
    notify = EnqueueLocked(message, std::min<uint8_t>(qos, 2), retain);
  }
  if (notify) notify->OnOutboundReady();
}

// Tries to queue the whole batch in one step and falls back to one message at a time, where older
// messages may be dropped to make room. Either way the link is notified at most once.
void Session::OnPublishMany(std::span<const Offer> offers) {
  std::shared_ptr<SessionLink> notify;
  {
    std::lock_guard lock(mu_);
    if (discarded_) return;
    if (link_ && EnqueueAllLocked(offers)) {
      notify = NotifyLocked();
    } else {
      for (const Offer& offer : offers) {
        if (!*offer.message) continue;
        if (!link_ && (offer.qos == 0 || clean_)) continue;
        std::shared_ptr<SessionLink> n = EnqueueLocked(*offer.message, std::min<uint8_t>(offer.qos, 2), false);
        if (n) notify = std::move(n);
      }
    }
  }
  if (notify) notify->OnOutboundReady();
}

// All or nothing: a false return leaves the queue and the byte counts untouched. With max_queued
// 100 and 98 messages waiting, a batch of 3 is refused.
bool Session::EnqueueAllLocked(std::span<const Offer> offers) {
  if (queue_.size() + offers.size() > settings_.max_queued) return false;
  size_t total = 0;
  for (const Offer& offer : offers) {
    if (!*offer.message) return false;
    const size_t bytes = MessageBytes(**offer.message);
    if (bytes > settings_.max_queued_bytes || (quota_.user && bytes > quota_.user->limit())) return false;
    total += bytes;
  }
  // Comparing held_bytes_ first keeps the unsigned subtraction from wrapping around.
  if (held_bytes_ > settings_.max_queued_bytes || total > settings_.max_queued_bytes - held_bytes_) return false;
  // Must be the last check, because it takes from the quota and nothing after it gives the bytes
  // back.
  if (quota_.user && !quota_.user->TryTake(total)) return false;
  held_bytes_ += total;
  if (quota_.counters) quota_.counters->held_bytes.fetch_add(total, std::memory_order_relaxed);
  for (const Offer& offer : offers) {
    queue_.push_back({*offer.message, std::min<uint8_t>(offer.qos, 2), false, MessageBytes(**offer.message)});
  }
  return true;
}

// Returns the link the caller must notify after unlocking, or null if the message was dropped or
// no notification is due.
std::shared_ptr<SessionLink> Session::EnqueueLocked(const MessagePtr& message, uint8_t qos, bool retain) {
  if (queue_.size() >= settings_.max_queued) DropOldestLocked();
  const size_t bytes = MessageBytes(*message);
  if (!MakeRoomLocked(bytes)) {
    CountDropLocked(bytes, "publish queue over its byte limit, dropping a message");
    return nullptr;
  }
  queue_.push_back({message, qos, retain, bytes});
  return NotifyLocked();
}

// Reserves bytes for one message, dropping the oldest queued ones until it fits. With a limit of
// 1000, 900 held and 350 needed, dropping a 300-byte message leaves 600 held, and the reservation
// brings it to 950.
bool Session::MakeRoomLocked(size_t bytes) {
  // A message that could never fit takes nobody's place.
  if (bytes > settings_.max_queued_bytes || (quota_.user && bytes > quota_.user->limit())) return false;
  for (;;) {
    const bool session_fits =
        held_bytes_ <= settings_.max_queued_bytes && bytes <= settings_.max_queued_bytes - held_bytes_;
    // The quota is tried only once the session's own limit is met, so a failed round has taken
    // nothing.
    if (session_fits && (!quota_.user || quota_.user->TryTake(bytes))) break;
    // Inflight messages also count as held but cannot be dropped, so an empty queue means no more
    // room can be made.
    if (queue_.empty()) return false;
    DropOldestLocked();
  }
  held_bytes_ += bytes;
  if (quota_.counters) quota_.counters->held_bytes.fetch_add(bytes, std::memory_order_relaxed);
  return true;
}

// The queue must not be empty.
void Session::DropOldestLocked() {
  const size_t bytes = queue_.front().bytes;
  queue_.pop_front();
  ReleaseLocked(bytes);
  CountDropLocked(bytes, "publish queue full, dropping the oldest message");
}

void Session::CountDropLocked(size_t bytes, const char* reason) {
  ++dropped_;
  dropped_bytes_ += bytes;
  if (quota_.counters) {
    quota_.counters->dropped_messages.fetch_add(1, std::memory_order_relaxed);
    quota_.counters->dropped_bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // Logs drops 1, 10001, 20001 and so on.
  if (dropped_ % kDropLogInterval == 1) {
    log_.Errorf("({}/{}) {} ({} dropped so far, {} bytes)", user_id_, client_id_, reason, dropped_, dropped_bytes_);
  }
}

void Session::ReleaseLocked(size_t bytes) {
  if (bytes == 0) return;
  held_bytes_ -= bytes;
  if (quota_.user) quota_.user->Give(bytes);
  if (quota_.counters) quota_.counters->held_bytes.fetch_sub(bytes, std::memory_order_relaxed);
}

// Sets the flag that holds back further notifications until TakeOutbound returns less than asked
// for, so a caller that gets a link must notify it.
std::shared_ptr<SessionLink> Session::NotifyLocked() {
  if (!link_ || notify_pending_ || !SendableLocked()) return nullptr;
  notify_pending_ = true;
  return link_;
}

// Only the front message counts, because the queue is sent in order: a QoS 1 message facing a full
// window also holds back any QoS 0 messages behind it.
bool Session::SendableLocked() const {
  if (!resend_.empty()) return true;
  if (queue_.empty()) return false;
  return queue_.front().qos == 0 || !inflight_.full();
}

// Ids run from 1 to 65535 and wrap back to 1, skipping 0 and those still in flight.
uint16_t Session::NextPacketIdLocked() {
  // The window is smaller than the id space, so a free id is always found.
  do {
    last_packet_id_ = last_packet_id_ == kMaxPacketIds ? 1 : static_cast<uint16_t>(last_packet_id_ + 1);
  } while (inflight_.Contains(last_packet_id_));
  return last_packet_id_;
}

// Resends go out before queued messages. A caller that gets exactly max items must call again,
// since notifications stay held back until a call comes back short.
std::vector<Outbound> Session::TakeOutbound(Attachment attachment, size_t max) {
  std::vector<Outbound> out;
  std::lock_guard lock(mu_);
  if (!CurrentLocked(attachment)) return out;
  size_t released = 0;  // what the QoS 0 messages sent held, given back once
  while (out.size() < max) {
    if (!resend_.empty()) {
      uint16_t id = resend_.front();
      resend_.pop_front();
      const InflightMessage* m = inflight_.Find(id);
      if (m == nullptr) continue;
      if (m->state == AckState::kAwaitPubcomp) {
        out.emplace_back(PubrelPacket{id});
      } else {
        out.emplace_back(OutboundPublish{m->message, m->qos, m->retain, /*dup=*/true, id});
      }
      continue;
    }
    if (queue_.empty()) break;
    Waiting& next = queue_.front();
    if (next.qos == 0) {
      // QoS 0 gets no acknowledgement, so its bytes are freed on sending; QoS 1 and 2 keep theirs
      // until PUBACK or PUBREC.
      released += next.bytes;
      out.emplace_back(OutboundPublish{std::move(next.message), 0, next.retain, false, 0});
    } else {
      if (inflight_.full()) break;
      uint16_t id = NextPacketIdLocked();
      AckState state = next.qos == 1 ? AckState::kAwaitPuback : AckState::kAwaitPubrec;
      // The window takes its own reference for resends, so this must come before the move below.
      inflight_.Insert({id, next.message, next.qos, next.retain, state});
      out.emplace_back(OutboundPublish{std::move(next.message), next.qos, next.retain, false, id});
    }
    queue_.pop_front();
  }
  ReleaseLocked(released);
  if (out.size() < max) notify_pending_ = false;
  return out;
}

// Ends the session for good; a second call returns an empty result. The caller receives the link
// and the filters that were held.
Session::DiscardResult Session::Discard() {
  DiscardResult result;
  {
    std::lock_guard lock(mu_);
    if (discarded_) return result;
    discarded_ = true;
    for (const auto& [filter, qos] : subscriptions_) result.filters.push_back(filter);
    subscriptions_.clear();
    queue_.clear();
    inflight_.Clear();
    // One release covers both the queue and the window cleared above.
    ReleaseLocked(held_bytes_);
    resend_.clear();
    incoming_.clear();
    result.link = std::move(link_);
    link_ = nullptr;
  }
  // Done without mu_, as in Subscribe, which removes its own filter if it finds the session
  // discarded.
  for (const std::string& filter : result.filters) (void)topics_.Unsubscribe(filter, this);
  return result;
}

bool Session::discarded() const {
  std::lock_guard lock(mu_);
  return discarded_;
}

SessionStats Session::Stats() const {
  std::lock_guard lock(mu_);
  return {queue_.size(), inflight_.size(), incoming_.size(), subscriptions_.size(),
          dropped_,      held_bytes_,      dropped_bytes_};
}

}  // namespace yv::broker
