/*
 * Exercises the topic tree through its public interface: which filters match which names, the
 * delivery QoS, the order and removal of subscriptions, and the replacement, clearing and limits
 * of retained messages. Each test builds its own tree, so none depends on another's state.
 * Subscribers are stand-alone named objects that receive nothing; the helpers turn what a lookup
 * returns into sorted strings, which the tests compare with exact lists. Tests about order read
 * the lookup's list directly, because sorting would hide it. Refusals are checked by their full
 * message text or by their status code.
 */
#include "broker/topic_tree.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <string>

namespace yv::broker {
namespace {

// Stands in for a session. The tests look only at what the tree lists, so a name is all that tells
// one subscriber from another.
class NamedSubscriber : public Subscriber {
 public:
  // The parameter shadows the member: inside the initializer's parentheses `name` is the
  // parameter, which is moved into the field.
  explicit NamedSubscriber(std::string name) : name(std::move(name)) {}
  void OnPublish(const MessagePtr&, uint8_t) override {}
  const std::string name;
};

// Each call makes a distinct subscriber, even for an equal name, because the tree compares by
// identity. When the result is passed straight to Subscribe, the caller keeps no reference of its
// own, and the tree's reference keeps the object alive.
std::shared_ptr<NamedSubscriber> Sub(std::string name) { return std::make_shared<NamedSubscriber>(std::move(name)); }

// The downcast is unchecked. It holds because every subscriber registered in these tests comes
// from Sub; adding another Subscriber class to a tree read through this helper would break it.
std::string NameOf(const Subscription& s) { return static_cast<NamedSubscriber&>(*s.subscriber).name; }

// "name:qos" of every listed subscription, sorted (the tree lists children in no fixed order).
std::vector<std::string> Listed(const TopicTree& tree, std::string_view topic, uint8_t qos = 2) {
  std::vector<Subscription> out;
  Status s = tree.Subscribers(topic, qos, out);
  // EXPECT rather than ASSERT, since gtest's fatal assertions work only in functions that return
  // void. After a failure the helper carries on with whatever the list holds.
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<std::string> names;
  // Duplicates are kept, so a subscriber that matches through two filters appears twice and a
  // wrongly doubled entry would show.
  for (const auto& sub : out) names.push_back(NameOf(sub) + ":" + std::to_string(sub.qos));
  std::sort(names.begin(), names.end());
  return names;
}

// The retained counterpart of Listed: the topics of all messages the filter matches, sorted so
// that the order of the walk does not matter, with duplicates kept.
std::vector<std::string> RetainedTopics(const TopicTree& tree, std::string_view filter) {
  std::vector<MessagePtr> out;
  Status s = tree.Retained(filter, out);
  EXPECT_TRUE(s.ok()) << s.message();
  std::vector<std::string> topics;
  for (const auto& m : out) topics.push_back(m->topic);
  std::sort(topics.begin(), topics.end());
  return topics;
}

TEST(TopicTreeTest, MatchingRules) {
  struct Case {
    std::string filter;
    std::string topic;
    bool match;
  } cases[] = {
      // Exact names.
      {"a/b", "a/b", true},
      {"a/b", "a/b/c", false},
      {"a/b", "a", false},
      {"a/b", "A/b", false},
      // "#" matches any number of levels, none included.
      {"a/#", "a", true},
      {"a/#", "a/b", true},
      {"a/#", "a/b/c", true},
      {"a/#", "a/", true},
      {"a/#", "ab", false},
      {"a/#", "b/a", false},
      {"#", "a", true},
      {"#", "a/b/c", true},
      {"#", "/a", true},
      {"a/+/#", "a/b", true},
      {"a/+/#", "a/b/c/d", true},
      {"a/+/#", "a", false},
      {"+/#", "a", true},
      // "+" matches exactly one level, an empty one too.
      {"+", "a", true},
      {"+", "a/b", false},
      {"+", "/a", false},
      {"+/+", "/a", true},
      {"+/b", "a/b", true},
      {"+/b", "/b", true},
      {"+/b", "a/b/c", false},
      {"+/b", "b", false},
      {"a/+/b", "a//b", true},
      {"a/+", "a/", true},
      // Empty levels are levels.
      {"/a", "/a", true},
      {"/a", "a", false},
      {"/a", "x/a", false},
      {"+/a", "/a", true},
      {"a//b", "a//b", true},
      {"a//b", "a/b", false},
      {"a//b", "a/x/b", false},
      {"a/", "a/", true},
      {"a/", "a", false},
      {"a", "a/", false},
      // Topics that begin with "$".
      {"#", "$SYS", false},
      {"#", "$SYS/broker/load", false},
      {"+/broker/load", "$SYS/broker/load", false},
      {"+/#", "$SYS/x", false},
      {"+", "$x", false},
      {"$SYS/#", "$SYS", true},
      {"$SYS/#", "$SYS/broker/load", true},
      {"$SYS/+/load", "$SYS/broker/load", true},
      {"$SYS/broker/load", "$SYS/broker/load", true},
      // "$" elsewhere is an ordinary character.
      {"a/+", "a/$b", true},
      {"a/#", "a/$b/c", true},
      {"a/$b", "a/$b", true},
      {"a/b$", "a/b$", true},
      {"#", "a$", true},
  };
  // Every row is checked in both directions: a stored filter looked up by a name, then a stored
  // name looked up by a filter. These are separate walks over separate trees, so a rule changed in
  // one must be changed in the other.
  for (const auto& c : cases) {
    // Names the row in the output, as all rows fail at the same source lines.
    SCOPED_TRACE("filter " + c.filter + " topic " + c.topic);
    TopicTree tree;
    // A fresh tree per row keeps an earlier filter from matching the present topic.
    ASSERT_TRUE(tree.Subscribe(c.filter, 1, Sub("s")).ok());
    EXPECT_EQ(Listed(tree, c.topic).size(), c.match ? 1u : 0u);

    // Retained messages follow the same rules.
    TopicTree retained;
    // The payload must not be empty: an empty one would ask to clear the topic and fail, as
    // nothing is retained yet.
    ASSERT_TRUE(retained.Retain(MakeMessage(c.topic, "x", 0, true)).ok());
    EXPECT_EQ(RetainedTopics(retained, c.filter).size(), c.match ? 1u : 0u);
  }
}

TEST(TopicTreeTest, DeliveryAtTheLowerQos) {
  TopicTree tree;
  // Three subscribers on one filter, with QoS 0, 1 and 2. Publishing at 1 then gives min(1,0)=0,
  // min(1,1)=1 and min(1,2)=1, as the middle expectation below lists.
  for (uint8_t q = 0; q <= 2; ++q) ASSERT_TRUE(tree.Subscribe("a/b", q, Sub("q" + std::to_string(q))).ok());
  EXPECT_THAT(Listed(tree, "a/b", 0), ::testing::ElementsAre("q0:0", "q1:0", "q2:0"));
  EXPECT_THAT(Listed(tree, "a/b", 1), ::testing::ElementsAre("q0:0", "q1:1", "q2:1"));
  EXPECT_THAT(Listed(tree, "a/b", 2), ::testing::ElementsAre("q0:0", "q1:1", "q2:2"));

  // The lower QoS is taken for each filter by itself, also when the matches come from different
  // wildcards: min(1,0)=0 for "a/+" and min(1,2)=1 for "a/#".
  TopicTree two;
  ASSERT_TRUE(two.Subscribe("a/+", 0, Sub("plus")).ok());
  ASSERT_TRUE(two.Subscribe("a/#", 2, Sub("hash")).ok());
  EXPECT_THAT(Listed(two, "a/x", 1), ::testing::ElementsAre("hash:1", "plus:0"));
}

TEST(TopicTreeTest, OneEntryPerSubscriberAndFilter) {
  TopicTree tree;
  // One shared object is used throughout, since a second Sub("s") would count as another
  // subscriber.
  auto s = Sub("s");
  ASSERT_TRUE(tree.Subscribe("a/b", 0, s).ok());
  Result<uint8_t> granted = tree.Subscribe("a/b", 2, s);
  ASSERT_TRUE(granted.ok());
  EXPECT_EQ(*granted, 2);
  EXPECT_THAT(Listed(tree, "a/b"), ::testing::ElementsAre("s:2"));
  // Subscribing again changed the QoS of the existing entry from 0 to 2, so the count stays at
  // one.
  EXPECT_EQ(tree.SubscriptionCount(), 1u);

  ASSERT_TRUE(tree.Subscribe("a/+", 1, s).ok());
  ASSERT_TRUE(tree.Subscribe("a/#", 0, s).ok());
  // Overlapping filters are not merged: the one subscriber is listed once for each of its three
  // filters. Listed publishes at QoS 2 by default, so each entry shows its subscription's own QoS.
  EXPECT_THAT(Listed(tree, "a/b"), ::testing::ElementsAre("s:0", "s:1", "s:2"));
  EXPECT_EQ(tree.SubscriptionCount(), 3u);
}

TEST(TopicTreeTest, SubscriptionsKeepTheirOrder) {
  TopicTree tree;
  // The names are added out of alphabetical order, so a list ordered by name would give "abc" and
  // fail the "cab" check below.
  for (const char* name : {"c", "a", "b"}) ASSERT_TRUE(tree.Subscribe("x", 0, Sub(name)).ok());
  std::vector<Subscription> out;
  ASSERT_TRUE(tree.Subscribers("x", 0, out).ok());
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(NameOf(out[0]) + NameOf(out[1]) + NameOf(out[2]), "cab");
  // The caller's list is replaced, not appended to.
  ASSERT_TRUE(tree.Subscribers("x", 0, out).ok());
  // Appending would have given six entries here.
  EXPECT_EQ(out.size(), 3u);
  ASSERT_TRUE(tree.Subscribers("y", 0, out).ok());
  // A name without matches is no error: the call succeeds and still empties the earlier results
  // from the list.
  EXPECT_TRUE(out.empty());
}

TEST(TopicTreeTest, SubscribeRefusals) {
  struct Case {
    std::string filter;
    uint8_t qos;
    bool null_subscriber;
    std::string error;
  } cases[] = {
      {"a", 3, false, "Invalid QoS 3"},
      {"a", 0, true, "Subscriber cannot be nil"},
      {"", 0, false, "memtopics: Topic filter is empty"},
      {"a#", 0, false, "memtopics/nextTopicLevel: Wildcard character '#' must occupy entire topic level"},
      {"a/b+", 0, false, "memtopics/nextTopicLevel: Wildcard character '+' must occupy entire topic level"},
      {"a/#/b", 0, false,
       "memtopics/nextTopicLevel: Multi-level wildcard found in topic and it's not at the last level"},
      {"#/", 0, false, "memtopics/nextTopicLevel: Multi-level wildcard found in topic and it's not at the last level"},
      {"#x", 0, false, "memtopics/nextTopicLevel: Wildcard characters '#' and '+' must occupy entire topic level"},
      {"+x", 0, false, "memtopics/nextTopicLevel: Wildcard characters '#' and '+' must occupy entire topic level"},
      {"a/+$", 0, false, "memtopics/nextTopicLevel: Wildcard characters '#' and '+' must occupy entire topic level"},
      {std::string(128, '/'), 0, false, "memtopics: Topic has more than 128 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    TopicTree tree;
    Result<uint8_t> granted = tree.Subscribe(c.filter, c.qos, c.null_subscriber ? nullptr : Sub("s"));
    ASSERT_FALSE(granted.ok());
    // The whole text is compared. It differs by position: a wildcard after other characters ("a#")
    // is named in the message, while characters after a wildcard ("#x", "a/+$") give the text that
    // names both.
    EXPECT_EQ(granted.status().message(), c.error);
    // A refused filter must not be counted as a subscription.
    EXPECT_EQ(tree.SubscriptionCount(), 0u);
  }
  // 128 levels are allowed; "$" filters may be subscribed to.
  TopicTree tree;
  // n separators bound n + 1 levels, so 127 slashes make 128 empty levels, exactly the default
  // limit, while the 128 slashes in the table above make 129.
  EXPECT_TRUE(tree.Subscribe(std::string(127, '/'), 0, Sub("s")).ok());
  EXPECT_TRUE(tree.Subscribe("$SYS/#", 0, Sub("s")).ok());
}

TEST(TopicTreeTest, NamesThatCannotBeMatched) {
  TopicTree tree;
  std::vector<Subscription> out;
  // Publishing names have error texts of their own, different from those for filters: wildcards
  // are refused outright here, wherever they stand.
  EXPECT_EQ(tree.Subscribers("", 0, out).message(), "publish/Encode: Topic name is empty.");
  EXPECT_EQ(tree.Subscribers("a/+", 0, out).message(), "publish/Encode: Topic name contains wildcard characters.");
  EXPECT_EQ(tree.Subscribers("a/#", 0, out).code(), StatusCode::kInvalidArgument);
  EXPECT_EQ(tree.Subscribers("a", 3, out).message(), "Invalid QoS 3");
  // 128 separators followed by "a" make 129 levels, one too many.
  EXPECT_EQ(tree.Subscribers(std::string(128, '/') + "a", 0, out).message(),
            "memtopics: Topic has more than 128 levels");
}

TEST(TopicTreeTest, Unsubscribe) {
  TopicTree tree;
  // The shared pointers are held for the whole test because Unsubscribe takes a raw pointer and
  // compares it by identity.
  auto a = Sub("a");
  auto b = Sub("b");
  ASSERT_TRUE(tree.Subscribe("x/y/z", 0, a).ok());
  ASSERT_TRUE(tree.Subscribe("x/y", 0, b).ok());

  // Nothing was ever stored under "q", so the walk finds no node for the filter.
  EXPECT_EQ(tree.Unsubscribe("q/r", a.get()).message(), "memtopics/remove: No topic found");
  // A prefix of a longer filter, and a filter held only by another subscriber.
  ASSERT_TRUE(tree.Subscribe("p/q/r", 0, b).ok());
  EXPECT_EQ(tree.Unsubscribe("p/q", a.get()).message(), "memtopics/remove: No topic found for subscriber");
  EXPECT_EQ(tree.Unsubscribe("x/y", a.get()).message(), "memtopics/remove: No topic found for subscriber");

  // Removing the only subscriber of x/y/z removes node z but keeps x/y, which b holds.
  ASSERT_TRUE(tree.Unsubscribe("x/y/z", a.get()).ok());
  // The second removal fails with the plain "No topic found", not the "for subscriber" text, which
  // shows that the node itself is gone.
  EXPECT_EQ(tree.Unsubscribe("x/y/z", a.get()).message(), "memtopics/remove: No topic found");
  EXPECT_THAT(Listed(tree, "x/y"), ::testing::ElementsAre("b:0"));
  ASSERT_TRUE(tree.Unsubscribe("p/q/r", b.get()).ok());
  // The nodes p, q and r held nothing else and are gone.
  EXPECT_EQ(tree.Unsubscribe("p", b.get()).message(), "memtopics/remove: No topic found");

  // Without a subscriber every subscriber of the filter goes.
  ASSERT_TRUE(tree.Subscribe("x/y", 1, a).ok());
  // By now both b (at QoS 0) and a (at QoS 1) hold x/y; the one call with a null subscriber
  // removes both, and the count falls to zero.
  ASSERT_TRUE(tree.Unsubscribe("x/y", nullptr).ok());
  EXPECT_TRUE(Listed(tree, "x/y").empty());
  EXPECT_EQ(tree.SubscriptionCount(), 0u);
  // Removing the last subscriptions of x/y also removed its parent x, which held nothing else.
  EXPECT_EQ(tree.Unsubscribe("x", nullptr).message(), "memtopics/remove: No topic found");
}

TEST(TopicTreeTest, UnsubscribeKeepsOthersInOrder) {
  TopicTree tree;
  auto a = Sub("a"), b = Sub("b"), c = Sub("c");
  for (const auto& s : {a, b, c}) ASSERT_TRUE(tree.Subscribe("t", 0, s).ok());
  // The middle entry is taken out, so both an earlier and a later neighbour must survive.
  ASSERT_TRUE(tree.Unsubscribe("t", b.get()).ok());
  std::vector<Subscription> out;
  ASSERT_TRUE(tree.Subscribers("t", 0, out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(NameOf(out[0]) + NameOf(out[1]), "ac");
}

TEST(TopicTreeTest, RetainedMessages) {
  TopicTree tree;
  ASSERT_TRUE(tree.Retain(MakeMessage("a", "1", 1, true)).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("a/b", "2", 0, true)).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("a/b/c", "3", 0, true)).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("/a", "4", 0, true)).ok());
  // Five topics are stored, yet "#" below lists four: a first level that begins with "$" is hidden
  // from a leading wildcard. "+/+" skips this topic for the same reason, although it has two
  // levels.
  ASSERT_TRUE(tree.Retain(MakeMessage("$SYS/x", "5", 0, true)).ok());
  EXPECT_EQ(tree.RetainedCount(), 5u);

  EXPECT_THAT(RetainedTopics(tree, "a/#"), ::testing::ElementsAre("a", "a/b", "a/b/c"));
  EXPECT_THAT(RetainedTopics(tree, "+"), ::testing::ElementsAre("a"));
  EXPECT_THAT(RetainedTopics(tree, "#"), ::testing::ElementsAre("/a", "a", "a/b", "a/b/c"));
  EXPECT_THAT(RetainedTopics(tree, "+/+"), ::testing::ElementsAre("/a", "a/b"));
  EXPECT_THAT(RetainedTopics(tree, "$SYS/#"), ::testing::ElementsAre("$SYS/x"));

  // Retained appends to what the list holds.
  std::vector<MessagePtr> out = {MakeMessage("keep", "k")};
  ASSERT_TRUE(tree.Retained("a", out).ok());
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->topic, "keep");

  // A second message replaces the first; one handed out before keeps its payload.
  MessagePtr before = out[1];
  ASSERT_TRUE(tree.Retain(MakeMessage("a", "new", 0, true)).ok());
  EXPECT_EQ(before->payload, "1");
  out.clear();
  ASSERT_TRUE(tree.Retained("a", out).ok());
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0]->payload, "new");
  // Replacing is not adding: the count is still five.
  EXPECT_EQ(tree.RetainedCount(), 5u);

  // An empty payload clears; clearing a/b keeps a and a/b/c.
  ASSERT_TRUE(tree.Retain(MakeMessage("a/b", "", 0, true)).ok());
  // Clearing an inner topic must neither drop the messages below it nor hide them from the walk.
  EXPECT_THAT(RetainedTopics(tree, "a/#"), ::testing::ElementsAre("a", "a/b/c"));
  EXPECT_EQ(tree.RetainedCount(), 4u);
  EXPECT_EQ(tree.Retain(MakeMessage("q/r", "", 0, true)).message(), "memtopics/rremove: No topic found");
  EXPECT_EQ(tree.Retain(MakeMessage("a/+", "x", 0, true)).code(), StatusCode::kInvalidArgument);
  // Retained checks the filter's syntax just as Subscribe does.
  EXPECT_EQ(tree.Retained("a#", out).code(), StatusCode::kInvalidArgument);
}

TEST(TopicTreeTest, RetainedLimit) {
  TopicTreeSettings settings;
  settings.max_retained_messages = 2;
  TopicTree tree(settings);
  ASSERT_TRUE(tree.Retain(MakeMessage("a", "1")).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("b", "1")).ok());
  // A topic of two levels, so that a refusal which had already created the node "c" would be
  // noticed by the next check.
  Status refused = tree.Retain(MakeMessage("c/d", "1"));
  EXPECT_EQ(refused.code(), StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.message(), "memtopics: Limit of 2 retained messages reached");
  // Nothing of the refused topic stays behind.
  EXPECT_EQ(tree.Retain(MakeMessage("c", "")).message(), "memtopics/rremove: No topic found");
  EXPECT_TRUE(tree.Retain(MakeMessage("a", "2")).ok());  // replacing is allowed
  // Clearing frees a slot, and "c/d", refused above, is then accepted as the second message.
  ASSERT_TRUE(tree.Retain(MakeMessage("b", "")).ok());
  EXPECT_TRUE(tree.Retain(MakeMessage("c/d", "1")).ok());
  EXPECT_EQ(tree.RetainedCount(), 2u);
}

TEST(TopicTreeTest, RetainedBytesAreBounded) {
  // The size is measured with MessageBytes and not written as a number, so the limits below hold
  // whatever is counted besides the payload. The three topics have names of equal length for the
  // same reason.
  const size_t each = MessageBytes(*MakeMessage("a", std::string(100, 'x')));
  TopicTreeSettings settings;
  // Room for exactly two such messages: reaching the limit is allowed, passing it is not.
  settings.max_retained_bytes = 2 * each;
  TopicTree tree(settings);
  ASSERT_TRUE(tree.Retain(MakeMessage("a", std::string(100, 'x'))).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("b", std::string(100, 'x'))).ok());
  EXPECT_EQ(tree.RetainedBytes(), 2 * each);
  Status refused = tree.Retain(MakeMessage("c", std::string(100, 'x')));
  EXPECT_EQ(refused.code(), StatusCode::kResourceExhausted);
  EXPECT_EQ(refused.message(),
            "memtopics: Limit of " + std::to_string(2 * each) + " bytes of retained messages reached");
  // A replacement that grows past the bound is refused too, and the topic keeps its message.
  EXPECT_EQ(tree.Retain(MakeMessage("a", std::string(101, 'y'))).code(), StatusCode::kResourceExhausted);
  std::vector<MessagePtr> kept;
  ASSERT_TRUE(tree.Retained("a", kept).ok());
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0]->payload, std::string(100, 'x'));
  // Two refusals so far: the new topic "c" and the replacement for "a".
  EXPECT_EQ(tree.RetainRefused(), 2u);
  // Smaller replacements and clearing give bytes back.
  ASSERT_TRUE(tree.Retain(MakeMessage("a", "small")).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("b", "")).ok());
  // Only the small message is still counted: a replacement gives back the old message's bytes and
  // clearing gives back all of them.
  EXPECT_EQ(tree.RetainedBytes(), MessageBytes(*MakeMessage("a", "small")));
  // The message refused earlier now fits, next to one that is smaller than the message it
  // replaced.
  EXPECT_TRUE(tree.Retain(MakeMessage("c", std::string(100, 'x'))).ok());
  tree.Close();
  EXPECT_EQ(tree.RetainedBytes(), 0u);
}

TEST(TopicTreeTest, CloseEmptiesBothTrees) {
  TopicTree tree;
  // "#" would match the topic looked up after Close, so an empty list proves that the subscription
  // is gone.
  ASSERT_TRUE(tree.Subscribe("#", 0, Sub("s")).ok());
  ASSERT_TRUE(tree.Retain(MakeMessage("a", "1")).ok());
  tree.Close();
  EXPECT_TRUE(Listed(tree, "a").empty());
  EXPECT_TRUE(RetainedTopics(tree, "#").empty());
  EXPECT_EQ(tree.SubscriptionCount(), 0u);
  EXPECT_EQ(tree.RetainedCount(), 0u);
  // Still usable.
  ASSERT_TRUE(tree.Subscribe("a", 0, Sub("t")).ok());
  EXPECT_THAT(Listed(tree, "a"), ::testing::ElementsAre("t:0"));
}

TEST(TopicTreeTest, Providers) {
  EXPECT_TRUE(NewTopicTree("mem").ok());
  // An empty provider name selects the in-memory tree, as "mem" does.
  EXPECT_TRUE(NewTopicTree("").ok());
  Result<std::unique_ptr<TopicTree>> unknown = NewTopicTree("redis");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(), "session: unknown provider \"redis\"");
}

}  // namespace
}  // namespace yv::broker
