// Session: the broker's state for one MQTT client (one user and client id): its subscriptions, the
// messages queued for it, its outgoing QoS 1 and 2 messages waiting for acknowledgement, and the incoming
// QoS 2 messages waiting for release. It is the client's subscriber in the topic tree.
//
// A plain state machine without I/O. Events in: packets from the client (Handle*), publications
// (OnPublish/Deliver), attachment and detachment of a connection. Events out: answers returned to the
// caller, messages to hand to other subscribers, and packets to send, which the attached connection takes
// with TakeOutbound after the session has called its SessionLink::OnOutboundReady.
//
// Delivery policy (bounded in every direction):
//  - Outgoing QoS 1 and 2 messages get a packet id of this session and stay in flight until acknowledged;
//    at most `max_inflight` are in flight. Messages behind a full window, and every message while the client
//    is busy, wait in one queue of at most `max_queued` messages in arrival order; when it is full the
//    oldest waiting message is dropped and counted. A client that never acknowledges therefore holds at
//    most max_inflight messages plus max_queued waiting ones, and loses the oldest beyond that.
//  - Bytes are bounded too: the messages waiting and in flight hold at most `max_queued_bytes`, and the
//    sessions of one user together at most their user's ByteBudget. A message that would pass either bound
//    drops the oldest waiting messages until it fits; when none waits any more it is dropped itself. Every
//    drop is counted (Stats, and the broker-wide QueueCounters).
//  - While no connection is attached, QoS 1 and 2 messages of a kept session are queued the same way and
//    QoS 0 messages are dropped.
//  - When a connection attaches, every in-flight message is sent again first, in its original order and
//    with its original packet id: a PUBLISH with DUP set, or the PUBREL for one that had its PUBREC.
//  - Incoming QoS 2 messages are stored until their PUBREL and handed out once; a repeated PUBLISH with a
//    packet id still stored is answered again and not handed out twice. At most `max_incoming_qos2` wait.
//
// Thread-safe: one mutex guards the session. No SessionLink and no topic-tree operation is called while it
// is held. Lock order: a SessionStore may hold its own lock while calling Attach or Detach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "broker/ack_queue.h"
#include "broker/byte_budget.h"
#include "broker/lazy_deque.h"
#include "broker/message.h"
#include "broker/packet.h"
#include "broker/slog.h"
#include "broker/status.h"
#include "broker/topic_tree.h"

namespace yv::broker {

struct SessionSettings {
  // Outgoing QoS 1 and 2 messages waiting for their acknowledgement; at most 65535 (the packet ids).
  size_t max_inflight = 1024;
  // Messages waiting to be sent (behind the window, or while the client is away).
  size_t max_queued = 262144;
  // Bytes (MessageBytes) of the messages waiting and in flight.
  size_t max_queued_bytes = 32u << 20;
  // Incoming QoS 2 messages waiting for their PUBREL.
  size_t max_incoming_qos2 = 1024;
  // Topic filters one session may hold.
  size_t max_subscriptions = 10000;
};

// The connection side of a session, implemented by the network layer.
class SessionLink {
 public:
  virtual ~SessionLink() = default;
  // Packets are ready: call TakeOutbound until it returns nothing. No further call comes before that.
  // Called without any session lock held; must not block and must not call back into the session.
  virtual void OnOutboundReady() = 0;
  // A newer connection with the same user and client id has taken the session: close this connection
  // (it ends like any connection that ends without DISCONNECT). Same calling rules as OnOutboundReady.
  virtual void OnTakenOver() = 0;
};

// A PUBLISH to send: the shared message with this delivery's QoS, flags and packet id.
struct OutboundPublish {
  MessagePtr message;
  uint8_t qos = 0;
  bool retain = false;
  bool dup = false;
  uint16_t packet_id = 0;  // 0 for QoS 0

  PublishView View() const { return {message->topic, message->payload, qos, retain, dup, packet_id}; }
};

// One packet to send: a PUBLISH, or a PUBREL sent again when a connection resumes the session.
using Outbound = std::variant<OutboundPublish, PubrelPacket>;

// What a packet from the client produced.
struct HandleResult {
  std::optional<Packet> reply;  // to write back to the client now
  MessagePtr deliver;           // a message the client published, to hand to its subscribers; may be null
};

struct SessionStats {
  size_t queued = 0;
  size_t inflight = 0;
  size_t incoming_qos2 = 0;
  size_t subscriptions = 0;
  uint64_t dropped = 0;        // messages dropped because the queue was full (by count or by bytes)
  size_t queued_bytes = 0;     // bytes of the messages waiting and in flight
  uint64_t dropped_bytes = 0;  // bytes of the dropped messages
};

// What a session's queue draws from besides its own bounds; either may be null (no user bound, no counters).
struct SessionQuota {
  std::shared_ptr<ByteBudget> user;  // shared by the sessions of one user
  std::shared_ptr<QueueCounters> counters;
};

class Session : public Subscriber, public std::enable_shared_from_this<Session> {
 public:
  // Identifies one attachment of a connection; calls made with an older attachment are refused.
  struct Attachment {
    uint64_t epoch = 0;
    bool operator==(const Attachment&) const = default;
  };

  struct AttachResult {
    Attachment attachment;
    std::shared_ptr<SessionLink> previous;  // the connection that held the session until now, if any
  };

  // A session of `user_id` and `client_id` whose subscriptions live in `topics`. `clean`: the session lasts
  // only as long as its connection. Sessions are made with std::make_shared (they subscribe themselves).
  Session(std::string user_id, std::string client_id, bool clean, SessionSettings settings, TopicTree& topics,
          Logger log, SessionQuota quota = {});
  ~Session() override;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& user_id() const { return user_id_; }
  const std::string& client_id() const { return client_id_; }
  bool clean() const { return clean_; }

  // --- Connections ---------------------------------------------------------------------------------------

  // Makes `link` the session's connection and queues every in-flight message to be sent again. The caller
  // tells `previous` that it was taken over. Ignored (returns a null attachment) on a discarded session.
  AttachResult Attach(std::shared_ptr<SessionLink> link);
  // Ends `attachment` when it is the current one (true); the session keeps its state for a later Attach.
  bool Detach(Attachment attachment);
  bool attached() const;

  // --- Packets from the client ----------------------------------------------------------------------------
  // Each refuses a stale attachment with kFailedPrecondition ("session is held by another connection").

  // QoS 0: the message to deliver. QoS 1: PUBACK and the message. QoS 2: PUBREC; the message is stored until
  // its PUBREL. Error kResourceExhausted when max_incoming_qos2 messages already wait for their PUBREL.
  Result<HandleResult> HandlePublish(Attachment attachment, PublishPacket&& publish);
  // PUBCOMP, and the stored message when one waited under that id.
  Result<HandleResult> HandlePubrel(Attachment attachment, uint16_t packet_id);
  // Completes a QoS 1 message; nothing to answer.
  Result<HandleResult> HandlePuback(Attachment attachment, uint16_t packet_id);
  // Moves a QoS 2 message on to its PUBCOMP; answers PUBREL (also for an id it does not know, so that the
  // client can finish its flow).
  Result<HandleResult> HandlePubrec(Attachment attachment, uint16_t packet_id);
  // Completes a QoS 2 message; nothing to answer.
  Result<HandleResult> HandlePubcomp(Attachment attachment, uint16_t packet_id);

  // --- Subscriptions ---------------------------------------------------------------------------------------

  // Subscribes the session to `filter` (after the access check) and returns the granted QoS. Errors: those of
  // TopicTree::Subscribe, kResourceExhausted beyond max_subscriptions, kFailedPrecondition once discarded.
  Result<uint8_t> Subscribe(std::string_view filter, uint8_t qos);
  // Gives `filter` up; the topic tree's error when the session did not hold it.
  Status Unsubscribe(std::string_view filter);
  // The filters held, sorted, with their QoS.
  std::vector<TopicSubscription> Topics() const;

  // --- Delivery --------------------------------------------------------------------------------------------

  // A live publication from the topic tree: delivered with the retain flag cleared.
  void OnPublish(const MessagePtr& message, uint8_t qos) override;
  // The same for several live publications, under one lock of the session.
  void OnPublishMany(std::span<const Offer> offers) override;
  // Queues `message` for this client at `qos` with `retain` as the flag to send (true for the retained
  // messages sent after a SUBSCRIBE).
  void Deliver(const MessagePtr& message, uint8_t qos, bool retain);
  // Takes up to `max` packets to send, in order: first the resent in-flight messages, then waiting ones;
  // a QoS 1 or 2 message gets its packet id here and enters the window. Returns nothing once the window is
  // full or nothing waits (or for a stale attachment).
  std::vector<Outbound> TakeOutbound(Attachment attachment, size_t max);

  struct DiscardResult {
    std::vector<std::string> filters;   // the filters the session held
    std::shared_ptr<SessionLink> link;  // the connection that held it, if one did
  };
  // Ends the session for good: leaves the topic tree, drops every queued and in-flight message and lets go
  // of its connection. Later calls do nothing and return nothing.
  DiscardResult Discard();
  bool discarded() const;

  SessionStats Stats() const;

 private:
  struct Waiting {
    MessagePtr message;
    uint8_t qos;
    bool retain;
    size_t bytes;
  };

  // Each returns the link to notify after the lock is released, or null.
  std::shared_ptr<SessionLink> EnqueueLocked(const MessagePtr& message, uint8_t qos, bool retain);
  // Queues every offer at once when all of them fit in the session's and the user's bounds without a drop
  // (what EnqueueLocked would do for each); false, with nothing queued, otherwise.
  bool EnqueueAllLocked(std::span<const Offer> offers);
  std::shared_ptr<SessionLink> NotifyLocked();
  // Takes `bytes` from the session's and the user's bounds, dropping the oldest waiting messages while it
  // does not fit; false when it still does not fit with nothing left waiting.
  bool MakeRoomLocked(size_t bytes);
  void DropOldestLocked();
  void CountDropLocked(size_t bytes, const char* reason);
  // Gives back what a message that leaves the session (sent at QoS 0, acknowledged, discarded) held.
  void ReleaseLocked(size_t bytes);
  bool CurrentLocked(Attachment attachment) const { return link_ && attachment == attachment_; }
  uint16_t NextPacketIdLocked();
  bool SendableLocked() const;

  const std::string user_id_;
  const std::string client_id_;
  const bool clean_;
  const SessionSettings settings_;
  TopicTree& topics_;
  const Logger log_;
  const SessionQuota quota_;

  mutable std::mutex mu_;
  std::shared_ptr<SessionLink> link_;  // guarded by mu_
  Attachment attachment_;              // guarded by mu_
  uint64_t next_epoch_ = 1;            // guarded by mu_
  bool notify_pending_ = false;        // guarded by mu_: OnOutboundReady called, TakeOutbound not yet empty
  bool discarded_ = false;             // guarded by mu_
  std::map<std::string, uint8_t, std::less<>> subscriptions_;  // guarded by mu_
  LazyDeque<Waiting> queue_;                                   // guarded by mu_
  AckQueue inflight_;                                          // guarded by mu_
  LazyDeque<uint16_t> resend_;                         // guarded by mu_: in-flight ids to send again, oldest first
  std::unordered_map<uint16_t, MessagePtr> incoming_;  // guarded by mu_: QoS 2 messages awaiting PUBREL
  uint16_t last_packet_id_ = 0;                        // guarded by mu_
  uint64_t dropped_ = 0;                               // guarded by mu_
  uint64_t dropped_bytes_ = 0;                         // guarded by mu_
  size_t held_bytes_ = 0;                              // guarded by mu_: waiting and in-flight messages
};

}  // namespace yv::broker
