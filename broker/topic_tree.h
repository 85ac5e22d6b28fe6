// TopicTree: which subscribers hold which topic filters, and the retained message of each topic.
//
// Matching follows MQTT 3.1.1:
//  - levels are separated by "/"; an empty level ("/a", "a//b", "a/") is a level like any other;
//  - "+" matches exactly one level (an empty one too), "#" matches any number of levels, none included,
//    so "a/#" matches "a" as well as "a/b/c";
//  - a topic whose first level begins with "$" is not matched by a filter that begins with "+" or "#";
//    filters such as "$SYS/#" may be subscribed to and match it;
//  - a publication reaches every matching subscription, at the lower of the message's and the
//    subscription's QoS; a subscriber holding two matching filters is listed once per filter.
// Filters and names are refused when they break the wildcard rules or have more than `max_topic_levels`
// levels (the bound keeps every walk's depth small).
//
// Thread-safe: the subscription tree and the retained tree each have a reader-writer lock; lookups share
// it, changes take it alone, and no subscriber is called while a lock is held (lookups hand back lists).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "broker/message.h"
#include "broker/status.h"

namespace yv::broker {

// One party that receives publications; in the broker, a client's session.
// One offer of a batch: a message and its delivery QoS.
struct Offer {
  const MessagePtr* message;
  uint8_t qos;
};

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Offers `message` for delivery at `qos` (already the lower of the message's and the subscription's).
  // Called without any topic-tree lock held; must not block.
  virtual void OnPublish(const MessagePtr& message, uint8_t qos) = 0;
  // Offers several messages, in order, as OnPublish would one after the other. Same calling rules.
  virtual void OnPublishMany(std::span<const Offer> offers) {
    for (const Offer& offer : offers) OnPublish(*offer.message, offer.qos);
  }
};

// One matching subscription, as Subscribers lists it.
struct Subscription {
  std::shared_ptr<Subscriber> subscriber;
  uint8_t qos = 0;  // delivery QoS
};

struct TopicTreeSettings {
  // Filters and names with more levels are refused.
  size_t max_topic_levels = 128;
  // Retaining a message on a further topic beyond this many is refused (replacing one is always allowed).
  size_t max_retained_messages = 100000;
  // A retained message that would take the retained messages' bytes (MessageBytes) past this is refused.
  size_t max_retained_bytes = 64u << 20;
};

class TopicTree {
 public:
  explicit TopicTree(TopicTreeSettings settings = {});
  ~TopicTree();
  TopicTree(const TopicTree&) = delete;
  TopicTree& operator=(const TopicTree&) = delete;

  // Adds `subscriber` to `filter` at `qos`, or changes its QoS when it already holds the filter; returns the
  // granted QoS (the requested one). Errors: "Invalid QoS %d", "Subscriber cannot be nil", the filter's
  // syntax errors ("memtopics/nextTopicLevel: ..."). The tree keeps the subscriber alive until unsubscribed.
  Result<uint8_t> Subscribe(std::string_view filter, uint8_t qos, std::shared_ptr<Subscriber> subscriber);

  // Removes `subscriber` (compared by identity) from `filter`; a null subscriber removes every subscriber
  // of the filter. Errors: "memtopics/remove: No topic found" when no subscription ends at the filter,
  // "memtopics/remove: No topic found for subscriber" when the filter's subscribers do not include it.
  Status Unsubscribe(std::string_view filter, const Subscriber* subscriber);

  // Replaces the contents of `out` (reused by the caller between calls) by the subscriptions that match the
  // topic name `topic`, each at its delivery QoS. Errors: "Invalid QoS %d" for a QoS above 2, and a name
  // that is empty, holds a wildcard or has too many levels.
  Status Subscribers(std::string_view topic, uint8_t qos, std::vector<Subscription>& out) const;

  // A message with a payload becomes its topic's retained message, replacing the earlier one (messages
  // handed out before stay as they were). An empty payload clears the topic's retained message; clearing
  // a topic that has none fails with "memtopics/rremove: No topic found". Errors also for a name that is
  // not a valid topic name, for a new topic when max_retained_messages are held, and for any message that
  // would take the retained bytes past max_retained_bytes (the topic keeps its earlier message); each such
  // refusal is counted.
  Status Retain(const MessagePtr& message);

  // Appends to `out` (not emptied first) every retained message whose topic `filter` matches.
  Status Retained(std::string_view filter, std::vector<MessagePtr>& out) const;

  // Drops every subscription and every retained message; the tree stays usable.
  void Close();

  size_t SubscriptionCount() const;
  size_t RetainedCount() const;
  size_t RetainedBytes() const;
  // Messages refused for want of room (count or bytes) since the tree was made.
  uint64_t RetainRefused() const;

 private:
  struct SNode;
  struct RNode;

  Status CheckName(std::string_view topic) const;
  Status CheckFilter(std::string_view filter) const;

  const TopicTreeSettings settings_;

  mutable std::shared_mutex smu_;
  std::unique_ptr<SNode> sroot_;   // guarded by smu_
  size_t subscription_count_ = 0;  // guarded by smu_

  mutable std::shared_mutex rmu_;
  std::unique_ptr<RNode> rroot_;  // guarded by rmu_
  size_t retained_count_ = 0;     // guarded by rmu_
  size_t retained_bytes_ = 0;     // guarded by rmu_
  uint64_t retain_refused_ = 0;   // guarded by rmu_
};

// True when `id` (a user, account or strategy id) can stand as one topic level: it holds no "/", "+", "#",
// NUL and no "..". Whether an empty id is acceptable is the caller's decision.
bool IsSafeTopicLevel(std::string_view id);

// The topic store named `provider`; "mem" (or empty) is the only one. Unknown names fail with
// "session: unknown provider %q".
Result<std::unique_ptr<TopicTree>> NewTopicTree(std::string_view provider, TopicTreeSettings settings = {});

}  // namespace yv::broker
