/*
 * Exercises a broker session from both ends: messages go in through Deliver, OnPublish or
 * OnPublishMany and leave through TakeOutbound. In between they wait in a queue bounded by count
 * and by bytes; a QoS 1 or 2 message then gets a packet id and holds a slot of the in-flight
 * window until its acknowledgement. Calls made for a connection carry the attachment that Attach
 * returned, which is how a replaced connection is told from the current one. FakeLink counts the
 * callbacks, and AttachDrained does a first drain because a fresh attachment holds wake-ups back
 * until then.
 */
#include "broker/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace yv::broker {
namespace {

// Stands in for a connection by counting callbacks instead of sending. It never drains from inside
// a callback, so a test decides when TakeOutbound runs and can see how many wake-ups a series of
// deliveries caused.
class FakeLink : public SessionLink {
 public:
  void OnOutboundReady() override { ++ready; }
  void OnTakenOver() override { ++taken_over; }
  int ready = 0;
  int taken_over = 0;
};

// "PUBLISH <topic> q<qos> id<id>[ dup][ retain]" or "PUBREL id<id>", for readable expectations.
std::string Describe(const Outbound& out) {
  // A PUBREL carries only its id. Anything else must be an OutboundPublish, since std::get below
  // throws on another alternative.
  if (const auto* rel = std::get_if<PubrelPacket>(&out)) return "PUBREL id" + std::to_string(rel->packet_id);
  const auto& p = std::get<OutboundPublish>(out);
  // A QoS 0 message has no packet id and prints as id0, as in "PUBLISH zero q0 id0".
  std::string text = "PUBLISH " + p.message->topic + " q" + std::to_string(p.qos) + " id" + std::to_string(p.packet_id);
  if (p.dup) text += " dup";
  if (p.retain) text += " retain";
  return text;
}

class SessionTest : public ::testing::Test {
 protected:
  // The default session is a kept one (clean is false) with default settings, no quota and a
  // Logger built without arguments. User and client ids are fixed, so a test that needs a second
  // session beside this one builds it by hand with client id "c2".
  std::shared_ptr<Session> NewSession(bool clean = false, SessionSettings settings = {}) {
    return std::make_shared<Session>("u1", "c1", clean, settings, tree_, Logger());
  }
  // Attaches `link` and takes what the new connection drains after its CONNACK.
  Session::Attachment AttachDrained(Session& session, const std::shared_ptr<FakeLink>& link) {
    Session::Attachment a = session.Attach(link).attachment;
    // Asking for far more than can be waiting makes the call return fewer than asked, which ends
    // the drain that Attach left pending. Without this step the next Deliver would not call
    // OnOutboundReady, and tests that expect a wake-up would see a count of 0.
    session.TakeOutbound(a, 1000);
    return a;
  }
  // Drains up to max packets and describes them in sending order. This changes the session: QoS 1
  // and 2 messages taken here become in flight, and a result shorter than max re-arms the wake-up.
  // The default of 100 is above what these tests leave waiting, so a plain Take normally does
  // both.
  static std::vector<std::string> Take(Session& session, Session::Attachment a, size_t max = 100) {
    std::vector<std::string> out;
    for (const Outbound& o : session.TakeOutbound(a, max)) out.push_back(Describe(o));
    return out;
  }

  // Shared by the sessions of one test. GoogleTest builds a new fixture for each test, so
  // subscription counts start from zero.
  TopicTree tree_;
};

TEST_F(SessionTest, OutgoingQos1Flow) {
  auto s = NewSession();
  auto link = std::make_shared<FakeLink>();
  auto a = AttachDrained(*s, link);

  s->Deliver(MakeMessage("t", "x", 1), 1, false);
  s->Deliver(MakeMessage("t2", "y", 1), 1, false);
  EXPECT_EQ(link->ready, 1);  // one wake-up for a batch
  EXPECT_THAT(Take(*s, a), ::testing::ElementsAre("PUBLISH t q1 id1", "PUBLISH t2 q1 id2"));
  // Messages in flight are not handed out a second time on the same connection, however long they
  // stay unacknowledged; only a new attachment sends them again.
  EXPECT_TRUE(Take(*s, a).empty());
  EXPECT_EQ(s->Stats().inflight, 2u);

  Result<HandleResult> acked = s->HandlePuback(a, 1);
  ASSERT_TRUE(acked.ok());
  // A PUBACK ends the QoS 1 flow, so there is nothing to answer. The slot of id 1 is released and
  // only id 2 remains.
  EXPECT_FALSE(acked->reply.has_value());
  EXPECT_EQ(s->Stats().inflight, 1u);
  // A repeated or unknown PUBACK changes nothing.
  ASSERT_TRUE(s->HandlePuback(a, 1).ok());
  ASSERT_TRUE(s->HandlePuback(a, 999).ok());
  EXPECT_EQ(s->Stats().inflight, 1u);
}

TEST_F(SessionTest, OutgoingQos2Flow) {
  auto s = NewSession();
  auto link = std::make_shared<FakeLink>();
  auto a = AttachDrained(*s, link);
  s->Deliver(MakeMessage("t", "x", 2), 2, false);
  EXPECT_THAT(Take(*s, a), ::testing::ElementsAre("PUBLISH t q2 id1"));

  // A PUBCOMP before the PUBREC does not complete it.
  ASSERT_TRUE(s->HandlePubcomp(a, 1).ok());
  // The early PUBCOMP is accepted without an error but leaves the slot taken. Releasing it here
  // would lose the message if the client had not received it yet.
  EXPECT_EQ(s->Stats().inflight, 1u);

  // The steps run in order against one session. A PUBREC moves id 1 from waiting for PUBREC to
  // waiting for PUBCOMP, so the slot stays taken and inflight remains 1. Repeated and unknown ids
  // are still answered with a PUBREL, so that a client that lost track can finish its side of the
  // flow.
  struct Step {
    std::string name;
    uint16_t id;
    std::optional<Packet> reply;
    size_t inflight_after;
  } steps[] = {
      {"pubrec", 1, PubrelPacket{1}, 1},
      {"pubrec again", 1, PubrelPacket{1}, 1},
      {"pubrec unknown id", 77, PubrelPacket{77}, 1},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Result<HandleResult> r = s->HandlePubrec(a, step.id);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->reply, step.reply);
    EXPECT_EQ(s->Stats().inflight, step.inflight_after);
  }
  ASSERT_TRUE(s->HandlePubcomp(a, 1).ok());
  // Only the PUBCOMP that follows a PUBREC frees the slot.
  EXPECT_EQ(s->Stats().inflight, 0u);
  // A PUBREC that answers a QoS 1 message is not a QoS 2 flow.
  s->Deliver(MakeMessage("q1", "x", 1), 1, false);
  // The id is 2 although id 1 is free again: ids move forward instead of reusing the lowest free
  // one.
  EXPECT_THAT(Take(*s, a), ::testing::ElementsAre("PUBLISH q1 q1 id2"));
  Result<HandleResult> wrong = s->HandlePubrec(a, 2);
  ASSERT_TRUE(wrong.ok());
  // Id 2 is in flight as QoS 1, so a PUBREL would make no sense to the client. This differs from
  // an unknown id such as 77 above, which does get one.
  EXPECT_FALSE(wrong->reply.has_value());
}

TEST_F(SessionTest, IncomingFlows) {
  auto s = NewSession();
  auto a = AttachDrained(*s, std::make_shared<FakeLink>());

  // One packet from the client and its two effects: the packet to send back, and the message to
  // pass on to subscribers. The steps depend on those before them, because a QoS 2 message arrives
  // in one step and is delivered in a later one.
  struct Step {
    std::string name;
    std::function<Result<HandleResult>()> event;
    std::optional<Packet> reply;
    std::string delivered;  // topic of the delivered message, "" for none
  } steps[] = {
      {"qos0",
       [&] {
         return s->HandlePublish(a, PublishPacket{false, 0, false, "t0", 0, "p"});
       },
       std::nullopt, "t0"},
      {"qos1",
       [&] {
         return s->HandlePublish(a, PublishPacket{false, 1, false, "t1", 5, "p"});
       },
       PubackPacket{5}, "t1"},
      {"qos2",
       [&] {
         return s->HandlePublish(a, PublishPacket{false, 2, false, "t2", 6, "p"});
       },
       PubrecPacket{6}, ""},
      {"qos2 sent again",
       [&] {
         return s->HandlePublish(a, PublishPacket{true, 2, false, "t2", 6, "p"});
       },
       PubrecPacket{6}, ""},
      {"pubrel", [&] { return s->HandlePubrel(a, 6); }, PubcompPacket{6}, "t2"},
      {"pubrel again", [&] { return s->HandlePubrel(a, 6); }, PubcompPacket{6}, ""},
      {"pubrel unknown", [&] { return s->HandlePubrel(a, 9); }, PubcompPacket{9}, ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    Result<HandleResult> r = step.event();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->reply, step.reply);
    // HandlePublish and HandlePubrel return the message to deliver instead of routing it
    // themselves. For id 6 that happens once, at the first PUBREL: both PUBLISH packets get a
    // PUBREC with nothing delivered, and the second PUBREL gets a PUBCOMP with nothing delivered.
    EXPECT_EQ(r->deliver ? r->deliver->topic : "", step.delivered);
  }
  // The PUBREL for id 6 released the stored message, and the unknown id 9 did not leave an entry
  // behind.
  EXPECT_EQ(s->Stats().incoming_qos2, 0u);
}

TEST_F(SessionTest, IncomingQos2IsBounded) {
  SessionSettings settings;
  // The bound counts QoS 2 messages that have arrived but whose PUBREL has not. Ids 1 and 2 fill
  // it.
  settings.max_incoming_qos2 = 2;
  auto s = NewSession(false, settings);
  auto a = AttachDrained(*s, std::make_shared<FakeLink>());
  ASSERT_TRUE(s->HandlePublish(a, PublishPacket{false, 2, false, "t", 1, "p"}).ok());
  ASSERT_TRUE(s->HandlePublish(a, PublishPacket{false, 2, false, "t", 2, "p"}).ok());
  ASSERT_TRUE(s->HandlePublish(a, PublishPacket{true, 2, false, "t", 2, "p"}).ok());  // a repeat costs nothing
  Result<HandleResult> third = s->HandlePublish(a, PublishPacket{false, 2, false, "t", 3, "p"});
  ASSERT_FALSE(third.ok());
  // Id 3 would be a third held message. It is refused with an error rather than by dropping an
  // older one, since ids 1 and 2 were already accepted.
  EXPECT_EQ(third.status().code(), StatusCode::kResourceExhausted);
  // Releasing id 1 leaves one held message, so the same PUBLISH with id 3 now fits.
  ASSERT_TRUE(s->HandlePubrel(a, 1).ok());
  EXPECT_TRUE(s->HandlePublish(a, PublishPacket{false, 2, false, "t", 3, "p"}).ok());
}

// A client that never acknowledges holds the window full; later messages wait, the oldest are dropped.
TEST_F(SessionTest, WindowAndQueueBounds) {
  SessionSettings settings;
  settings.max_inflight = 2;
  settings.max_queued = 3;
  auto s = NewSession(false, settings);
  auto link = std::make_shared<FakeLink>();
  auto a = AttachDrained(*s, link);
  // Nothing is taken during the loop, so all ten messages compete for three queue places: m4
  // pushes out m1, and so on until m10 pushes out m7. That makes 7 drops and leaves m8, m9 and
  // m10.
  for (int i = 1; i <= 10; ++i) s->Deliver(MakeMessage("m" + std::to_string(i), "x", 1), 1, false);
  EXPECT_EQ(s->Stats().dropped, 7u);
  EXPECT_THAT(Take(*s, a), ::testing::ElementsAre("PUBLISH m8 q1 id1", "PUBLISH m9 q1 id2"));
  // QoS 0 messages keep their place behind the waiting QoS 1 message.
  s->Deliver(MakeMessage("zero", "x", 0), 0, false);
  // The window of two is full, so m10 cannot go, and the QoS 0 message may not overtake it
  // although it needs no slot itself. Letting it pass would change the order of delivery.
  EXPECT_TRUE(Take(*s, a).empty());
  SessionStats stats = s->Stats();
  EXPECT_EQ(stats.inflight, 2u);
  EXPECT_EQ(stats.queued, 2u);

  // Earlier deliveries may already have woken the link, so the test compares against the count at
  // this point. The empty Take above returned fewer than asked and so re-armed the wake-up.
  int ready = link->ready;
  ASSERT_TRUE(s->HandlePuback(a, 1).ok());
  EXPECT_EQ(link->ready, ready + 1);  // a free slot wakes the connection
  // The slot freed by id 1 goes to m10, which fills the window again. The QoS 0 message still
  // follows in the same batch because it takes no slot.
  EXPECT_THAT(Take(*s, a), ::testing::ElementsAre("PUBLISH m10 q1 id3", "PUBLISH zero q0 id0"));
}

// Big messages are bounded by their bytes as small ones are by their count: the oldest waiting ones go
// first, then a message that still does not fit is dropped itself; what leaves the session gives its bytes
// back, to the session and to its user's budget.
TEST_F(SessionTest, QueueBytesAreBoundedPerSessionAndPerUser) {
  const std::string payload(1000, 'p');
  // Size of one message as the session accounts for it. Limits are written as multiples of this,
  // so the test does not depend on how much is added to the payload.
  const size_t each = MessageBytes(*MakeMessage("m1", payload));
  SessionSettings settings;
  settings.max_inflight = 1;
  settings.max_queued_bytes = 3 * each;
  // The user's budget of five messages is less than the two sessions' own bounds together (3 + 3),
  // so the second session meets the user's limit before its own.
  auto user = std::make_shared<ByteBudget>(5 * each);
  auto counters = std::make_shared<QueueCounters>();
  auto first = std::make_shared<Session>("u1", "c1", false, settings, tree_, Logger(), SessionQuota{user, counters});
  auto second = std::make_shared<Session>("u1", "c2", false, settings, tree_, Logger(), SessionQuota{user, counters});
  auto a = AttachDrained(*first, std::make_shared<FakeLink>());
  auto b = AttachDrained(*second, std::make_shared<FakeLink>());

  // Topics of one length, so that every message holds the same bytes.
  for (char i = '0'; i <= '9'; ++i) first->Deliver(MakeMessage(std::string("m") + i, payload, 1), 1, false);
  SessionStats stats = first->Stats();
  EXPECT_EQ(stats.queued, 3u);
  EXPECT_EQ(stats.queued_bytes, 3 * each);
  EXPECT_EQ(stats.dropped, 7u);
  EXPECT_EQ(stats.dropped_bytes, 7 * each);
  // Dropped messages no longer count against the user: of ten offered, only the three still queued
  // are charged.
  EXPECT_EQ(user->used(), 3 * each);
  // The first one takes the window; it still holds its bytes until acknowledged.
  EXPECT_THAT(Take(*first, a), ::testing::ElementsAre("PUBLISH m7 q1 id1"));
  EXPECT_EQ(first->Stats().queued_bytes, 3 * each);

  // The user's second session finds only two messages' room left in the user's budget.
  for (int i = 1; i <= 3; ++i) second->Deliver(MakeMessage("n" + std::to_string(i), payload, 0), 0, false);
  EXPECT_EQ(second->Stats().queued, 2u);
  EXPECT_EQ(second->Stats().dropped, 1u);  // n1 made room for n3
  EXPECT_EQ(user->used(), 5 * each);
  EXPECT_EQ(counters->held_bytes.load(), 5 * each);
  // The counters are shared by both sessions: 7 drops in the first and 1 in the second.
  EXPECT_EQ(counters->dropped_messages.load(), 8u);
  EXPECT_EQ(counters->dropped_bytes.load(), 8 * each);

  // An acknowledgement and a QoS 0 send give bytes back.
  ASSERT_TRUE(first->HandlePuback(a, 1).ok());
  EXPECT_EQ(first->Stats().queued_bytes, 2 * each);
  EXPECT_EQ(Take(*second, b).size(), 2u);
  EXPECT_EQ(second->Stats().queued_bytes, 0u);
  EXPECT_EQ(user->used(), 2 * each);
  // A message larger than the session's bound is dropped at once, without making room for it.
  first->Deliver(MakeMessage("big", std::string(4 * each, 'b'), 1), 1, false);
  EXPECT_EQ(first->Stats().queued, 2u);  // m8 and m9
  EXPECT_EQ(first->Stats().dropped, 8u);
  // Discarding gives everything back.
  first->Discard();
  EXPECT_EQ(user->used(), 0u);
  EXPECT_EQ(counters->held_bytes.load(), 0u);
}

// Several publications handed over at once end as they would one after the other: the same queue, drops,
// byte counts and wake-ups, whether all of them fit or the bounds make room by dropping the oldest.
TEST_F(SessionTest, OffersOfABatchEndAsOneByOne) {
  const std::string payload(100, 'p');
  const size_t each = MessageBytes(*MakeMessage("t0", payload));
  // One set of limits and starting state. Five more messages follow those already queued, so with
  // 3 waiting and a count bound of 6, the eight messages end as 6 queued and 2 dropped.
  struct Case {
    const char* name;
    size_t max_queued;
    size_t max_queued_bytes;
    size_t user_limit;
    size_t queued_before;  // QoS 0 messages already waiting
    bool attached;
    bool clean;
  };
  const Case cases[] = {
      {"all fit", 100, 100 * each, 100 * each, 2, true, false},
      {"count bound drops the oldest", 6, 100 * each, 100 * each, 3, true, false},
      {"session bytes drop the oldest", 100, 5 * each, 100 * each, 2, true, false},
      {"user bytes drop the oldest", 100, 100 * each, 4 * each, 1, true, false},
      {"away, kept session keeps QoS 1 only", 100, 100 * each, 100 * each, 0, false, false},
      {"away, clean session keeps nothing", 100, 100 * each, 100 * each, 0, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionSettings settings;
    settings.max_queued = c.max_queued;
    settings.max_queued_bytes = c.max_queued_bytes;
    // Wide enough that the window never holds messages back in the final comparison.
    settings.max_inflight = 100;
    std::vector<MessagePtr> messages;
    // QoS alternates 0, 1, 0, 1, 0, so a detached kept session should end with just t1 and t3.
    for (int i = 0; i < 5; ++i) messages.push_back(MakeMessage("t" + std::to_string(i), payload, i % 2));
    std::vector<Offer> offers;
    // An offer points at the MessagePtr inside the vector, so messages must be complete before
    // this loop and must outlive the offers; growing the vector afterwards would leave the
    // pointers dangling.
    for (const MessagePtr& m : messages) offers.push_back({&m, m->qos});

    // Each side gets its own budget, counters and link, so that the two ways of publishing cannot
    // influence each other's totals.
    struct Side {
      std::shared_ptr<ByteBudget> user;
      std::shared_ptr<QueueCounters> counters;
      std::shared_ptr<Session> session;
      std::shared_ptr<FakeLink> link = std::make_shared<FakeLink>();
      Session::Attachment attachment;
    };
    auto make = [&](Side& side) {
      side.user = std::make_shared<ByteBudget>(c.user_limit);
      side.counters = std::make_shared<QueueCounters>();
      side.session = std::make_shared<Session>("u1", "c1", c.clean, settings, tree_, Logger(),
                                               SessionQuota{side.user, side.counters});
      side.attachment = AttachDrained(*side.session, side.link);
      for (size_t i = 0; i < c.queued_before; ++i) {
        // The topics b0, b1 and so on are as long as t0 to t4, so these messages also weigh
        // exactly one unit.
        side.session->Deliver(MakeMessage("b" + std::to_string(i), payload), 0, false);
      }
      // Detaching comes last, since QoS 0 messages are not kept while the client is away.
      if (!c.attached) {
        ASSERT_TRUE(side.session->Detach(side.attachment));
      }
    };
    Side one, many;
    make(one);
    make(many);
    for (const Offer& o : offers) one.session->OnPublish(*o.message, o.qos);
    many.session->OnPublishMany(offers);

    const SessionStats a = one.session->Stats();
    const SessionStats b = many.session->Stats();
    EXPECT_EQ(a.queued, b.queued);
    EXPECT_EQ(a.queued_bytes, b.queued_bytes);
    EXPECT_EQ(a.dropped, b.dropped);
    EXPECT_EQ(a.dropped_bytes, b.dropped_bytes);
    EXPECT_EQ(one.user->used(), many.user->used());
    EXPECT_EQ(one.counters->held_bytes.load(), many.counters->held_bytes.load());
    EXPECT_EQ(one.counters->dropped_messages.load(), many.counters->dropped_messages.load());
    EXPECT_EQ(one.link->ready, many.link->ready);
    // The attachment given up by Detach cannot drain any more, so both sides attach again to make
    // the queues comparable.
    if (!c.attached) {
      one.attachment = one.session->Attach(one.link).attachment;
      many.attachment = many.session->Attach(many.link).attachment;
    }
    // Compares order, QoS, flags and packet ids, which equal counts alone would not prove.
    EXPECT_EQ(Take(*one.session, one.attachment), Take(*many.session, many.attachment));
    // Compared again after the drain: QoS 0 messages have given their bytes back, while QoS 1
    // messages are in flight and still charged.
    EXPECT_EQ(one.user->used(), many.user->used());
    EXPECT_EQ(one.counters->held_bytes.load(), many.counters->held_bytes.load());
  }
}

TEST_F(SessionTest, WakeUpProtocol) {
  auto s = NewSession();
  auto link = std::make_shared<FakeLink>();
  Session::Attachment a = s->Attach(link).attachment;
  // Attaching leaves a drain pending: nothing wakes the connection before it drains.
  s->Deliver(MakeMessage("a", "x"), 0, false);
  EXPECT_EQ(link->ready, 0);
  EXPECT_EQ(Take(*s, a, 1).size(), 1u);  // a full batch: more may wait, the drain goes on
  s->Deliver(MakeMessage("b", "x"), 0, false);
  EXPECT_EQ(link->ready, 0);
  EXPECT_EQ(Take(*s, a, 10).size(), 1u);  // fewer than asked: drained
  s->Deliver(MakeMessage("c", "x"), 0, false);
  s->Deliver(MakeMessage("d", "x"), 0, false);
  // The completed drain re-armed the wake-up; c used it up, and d finds a drain already pending.
  // One call therefore covers both.
  EXPECT_EQ(link->ready, 1);
}

TEST_F(SessionTest, PacketIdsSkipThoseInFlight) {
  auto s = NewSession();
  auto a = AttachDrained(*s, std::make_shared<FakeLink>());
  s->Deliver(MakeMessage("held", "x", 1), 1, false);  // id 1, never acknowledged
  ASSERT_EQ(Take(*s, a).size(), 1u);
  std::set<uint16_t> seen;
  // More rounds than there are usable ids, so the counter must wrap around and come past 0 and the
  // held id 1.
  for (int i = 0; i < 70000; ++i) {
    s->Deliver(MakeMessage("t", "x", 1), 1, false);
    std::vector<Outbound> out = s->TakeOutbound(a, 10);
    ASSERT_EQ(out.size(), 1u);
    uint16_t id = std::get<OutboundPublish>(out[0]).packet_id;
    ASSERT_NE(id, 0);
    ASSERT_NE(id, 1) << "reused the id of a message still in flight";
    seen.insert(id);
    // Acknowledging at once keeps only the held message in flight, so id 1 is the only one the
    // wrap has to step over besides 0.
    ASSERT_TRUE(s->HandlePuback(a, id).ok());
  }
  EXPECT_EQ(seen.size(), 65534u);  // every id but 0 and the held one
}

TEST_F(SessionTest, PacketIdsArePerSession) {
  auto one = NewSession();
  auto two = std::make_shared<Session>("u1", "c2", false, SessionSettings{}, tree_, Logger());
  auto a1 = AttachDrained(*one, std::make_shared<FakeLink>());
  auto a2 = AttachDrained(*two, std::make_shared<FakeLink>());
  ASSERT_TRUE(one->Subscribe("t/#", 2).ok());
  // Both hold the filter at QoS 2, but the publication is QoS 1 and goes out as QoS 1: a
  // subscription caps the QoS and does not raise it.
  ASSERT_TRUE(two->Subscribe("t/#", 2).ok());
  std::vector<Subscription> subs;
  ASSERT_TRUE(tree_.Subscribers("t/x", 1, subs).ok());
  MessagePtr m = MakeMessage("t/x", "x", 1);
  for (const auto& sub : subs) sub.subscriber->OnPublish(m, sub.qos);
  // Both get id 1, which shows that the sessions do not draw from a common counter.
  EXPECT_THAT(Take(*one, a1), ::testing::ElementsAre("PUBLISH t/x q1 id1"));
  EXPECT_THAT(Take(*two, a2), ::testing::ElementsAre("PUBLISH t/x q1 id1"));
}

TEST_F(SessionTest, ResumptionSendsInFlightMessagesAgain) {
  auto s = NewSession();
  auto first = std::make_shared<FakeLink>();
  auto a1 = AttachDrained(*s, first);
  s->Deliver(MakeMessage("one", "x", 1), 1, false);
  s->Deliver(MakeMessage("two", "x", 2), 2, false);
  s->Deliver(MakeMessage("three", "x", 2), 2, true);
  EXPECT_THAT(Take(*s, a1),
              ::testing::ElementsAre("PUBLISH one q1 id1", "PUBLISH two q2 id2", "PUBLISH three q2 id3 retain"));
  // From here on id 2 is resumed with a PUBREL. Sending its PUBLISH again after the PUBREC could
  // make the client take it for a new message.
  ASSERT_TRUE(s->HandlePubrec(a1, 2).ok());
  ASSERT_TRUE(s->Detach(a1));
  EXPECT_FALSE(s->attached());

  // While away: QoS 1 and 2 wait, QoS 0 is dropped.
  s->Deliver(MakeMessage("away-0", "x", 0), 0, false);
  s->Deliver(MakeMessage("away-1", "x", 1), 1, false);
  EXPECT_EQ(s->Stats().queued, 1u);

  auto second = std::make_shared<FakeLink>();
  Session::AttachResult attached = s->Attach(second);
  EXPECT_EQ(attached.previous, nullptr);
  // The resend keeps the original ids and order and comes ahead of what was queued meanwhile. Only
  // messages that were already sent carry dup; away-1 goes out for the first time, with the next
  // id.
  EXPECT_THAT(Take(*s, attached.attachment),
              ::testing::ElementsAre("PUBLISH one q1 id1 dup", "PUBREL id2", "PUBLISH three q2 id3 dup retain",
                                     "PUBLISH away-1 q1 id4"));
  // The flows complete on the new connection.
  ASSERT_TRUE(s->HandlePuback(attached.attachment, 1).ok());
  ASSERT_TRUE(s->HandlePubcomp(attached.attachment, 2).ok());
  // Left in flight are "three", with id 3, and away-1, with id 4.
  EXPECT_EQ(s->Stats().inflight, 2u);
}

TEST_F(SessionTest, AnAcknowledgementBeforeTheResendDropsIt) {
  auto s = NewSession();
  auto a1 = AttachDrained(*s, std::make_shared<FakeLink>());
  s->Deliver(MakeMessage("one", "x", 1), 1, false);
  ASSERT_EQ(Take(*s, a1).size(), 1u);
  s->Detach(a1);
  Session::Attachment a2 = s->Attach(std::make_shared<FakeLink>()).attachment;
  ASSERT_TRUE(s->HandlePuback(a2, 1).ok());  // the PUBACK of the first connection's send arrives first
  // The pending resend looks at what is still in flight, so the acknowledged message is not sent a
  // second time.
  EXPECT_TRUE(Take(*s, a2).empty());
}

TEST_F(SessionTest, AStaleConnectionIsRefused) {
  auto s = NewSession();
  auto first = std::make_shared<FakeLink>();
  auto a1 = AttachDrained(*s, first);
  s->Deliver(MakeMessage("t", "x", 1), 1, false);
  auto second = std::make_shared<FakeLink>();
  Session::AttachResult taken = s->Attach(second);
  // Attach does not refuse when a connection is present; it replaces it and returns the old link
  // to the caller.
  EXPECT_EQ(taken.previous, first);
  EXPECT_TRUE(s->TakeOutbound(a1, 10).empty());
  EXPECT_EQ(s->HandlePuback(a1, 1).status().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(s->HandlePublish(a1, PublishPacket{false, 0, false, "t", 0, "p"}).status().message(),
            "session is held by another connection");
  // The old connection's late Detach must not cut off the new one, so it reports false and leaves
  // the session attached.
  EXPECT_FALSE(s->Detach(a1));
  EXPECT_TRUE(s->attached());
  // No dup flag and the first id: the refused drain did not take the message, so this is its first
  // send.
  EXPECT_THAT(Take(*s, taken.attachment), ::testing::ElementsAre("PUBLISH t q1 id1"));
}

TEST_F(SessionTest, RetainFlagAsDelivered) {
  auto s = NewSession();
  auto a = AttachDrained(*s, std::make_shared<FakeLink>());
  MessagePtr retained = MakeMessage("r", "x", 0, true);
  s->OnPublish(retained, 0);      // live delivery: the flag is cleared
  s->Deliver(retained, 0, true);  // after a SUBSCRIBE: sent as retained
  EXPECT_THAT(Take(*s, a), ::testing::ElementsAre("PUBLISH r q0 id0", "PUBLISH r q0 id0 retain"));
}

TEST_F(SessionTest, CleanSessionKeepsNothingWhileAway) {
  auto s = NewSession(/*clean=*/true);
  auto a = AttachDrained(*s, std::make_shared<FakeLink>());
  s->Detach(a);
  s->Deliver(MakeMessage("t", "x", 1), 1, false);
  EXPECT_EQ(s->Stats().queued, 0u);
}

TEST_F(SessionTest, SubscriptionsAndDiscard) {
  auto s = NewSession();
  auto link = std::make_shared<FakeLink>();
  auto a = AttachDrained(*s, link);
  ASSERT_TRUE(s->Subscribe("a/#", 1).ok());
  ASSERT_TRUE(s->Subscribe("b", 0).ok());
  // Subscribing to a held filter replaces its QoS instead of adding an entry, so the tree still
  // counts two subscriptions.
  ASSERT_TRUE(s->Subscribe("b", 2).ok());
  EXPECT_THAT(s->Topics(), ::testing::ElementsAre(TopicSubscription{"a/#", 1}, TopicSubscription{"b", 2}));
  EXPECT_EQ(tree_.SubscriptionCount(), 2u);
  // "#" is only valid as the last level of a filter. The failed call leaves the list as it was.
  EXPECT_FALSE(s->Subscribe("a/#/b", 0).ok());
  EXPECT_EQ(s->Topics().size(), 2u);

  ASSERT_TRUE(s->Unsubscribe("b").ok());
  EXPECT_EQ(s->Unsubscribe("b").message(), "memtopics/remove: No topic found");
  s->Deliver(MakeMessage("t", "x", 1), 1, false);

  // Discard removes the remaining filters from the tree and returns them with the current link,
  // leaving the caller to deal with the connection. "b" is missing because it was unsubscribed
  // before.
  Session::DiscardResult discarded = s->Discard();
  EXPECT_THAT(discarded.filters, ::testing::ElementsAre("a/#"));
  EXPECT_EQ(discarded.link, link);
  EXPECT_EQ(tree_.SubscriptionCount(), 0u);
  EXPECT_TRUE(s->discarded());
  EXPECT_TRUE(s->TakeOutbound(a, 10).empty());
  // Refusing here keeps a finished session from leaving subscriptions in the tree that no later
  // Discard would remove.
  EXPECT_EQ(s->Subscribe("c", 0).status().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(tree_.SubscriptionCount(), 0u);
  EXPECT_TRUE(s->Discard().filters.empty());
  // Epoch 0 is what a refused Attach returns; a discarded session cannot be revived.
  EXPECT_EQ(s->Attach(link).attachment.epoch, 0u);
}

TEST_F(SessionTest, SubscriptionLimit) {
  SessionSettings settings;
  settings.max_subscriptions = 2;
  auto s = NewSession(false, settings);
  ASSERT_TRUE(s->Subscribe("a", 0).ok());
  ASSERT_TRUE(s->Subscribe("b", 0).ok());
  // The limit counts distinct filters, so a third one is refused while a new QoS for "a" below is
  // not.
  EXPECT_EQ(s->Subscribe("c", 0).status().code(), StatusCode::kResourceExhausted);
  EXPECT_TRUE(s->Subscribe("a", 1).ok());  // changing a held filter is allowed
  s->Discard();
}

TEST(WillTest, TheWillOfAConnect) {
  ConnectPacket connect;
  // A CONNECT without a will gives a null pointer, which callers must check before publishing.
  EXPECT_EQ(WillOf(connect), nullptr);
  connect.will = WillMessage{"w/t", "gone", 1, true};
  MessagePtr will = WillOf(connect);
  ASSERT_NE(will, nullptr);
  EXPECT_EQ(will->topic, "w/t");
  EXPECT_EQ(will->payload, "gone");
  EXPECT_EQ(will->qos, 1);
  EXPECT_TRUE(will->retain);
}

}  // namespace
}  // namespace yv::broker
