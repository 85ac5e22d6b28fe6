/*
 * Exercises the store through its public calls against a real topic tree, with links that merely
 * count their callbacks. Results are read from the opened session, from the filters still listed
 * in the tree, and from the store's count and counters. The session keeps its link alive after the
 * test has dropped its own pointer, so a session opened without a Release counts as connected and
 * cannot be evicted.
 */
#include "broker/session_store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

namespace yv::broker {
namespace {

// The callbacks just count, as SessionLink forbids calling back into the session. No TakeOutbound
// follows a notification, so delivered messages stay waiting unless a test takes them.
class FakeLink : public SessionLink {
 public:
  void OnOutboundReady() override { ++ready; }
  void OnTakenOver() override { ++taken_over; }
  int ready = 0;
  int taken_over = 0;
};

class SessionStoreTest : public ::testing::Test {
 protected:
  SessionStoreTest() : store_(SessionStoreSettings{}, tree_, Logger()) {}

  size_t Listed(std::string_view topic) {
    std::vector<Subscription> subs;
    // EXPECT rather than ASSERT, since a fatal assertion returns void and this helper returns a
    // size.
    EXPECT_TRUE(tree_.Subscribers(topic, 0, subs).ok());
    return subs.size();
  }

  // Declared before store_ so that it is destroyed after it: the store's destructor discards its
  // sessions, which leave the tree through the reference they hold.
  TopicTree tree_;
  SessionStore store_;
};

TEST_F(SessionStoreTest, KeptSessionIsResumed) {
  auto link1 = std::make_shared<FakeLink>();
  OpenedSession first = store_.Open("u1", "c1", /*clean_session=*/false, link1);
  EXPECT_FALSE(first.session_present);
  ASSERT_TRUE(first.session->Subscribe("pb/users/u1/#", 1).ok());
  // The session holds a filter, yet none is reported: a kept session gives nothing up when its
  // connection ends.
  EXPECT_TRUE(store_.Release(first.session, first.attachment).empty());
  EXPECT_EQ(store_.Count(), 1u);
  // Still subscribed while away: QoS 1 publications wait for the client.
  EXPECT_EQ(Listed("pb/users/u1/x"), 1u);
  first.session->Deliver(MakeMessage("pb/users/u1/x", "p", 1), 1, false);

  auto link2 = std::make_shared<FakeLink>();
  OpenedSession second = store_.Open("u1", "c1", false, link2);
  EXPECT_TRUE(second.session_present);
  EXPECT_EQ(second.session, first.session);
  // Release had already detached link1, so the resume found no previous connection to tell.
  EXPECT_EQ(link1->taken_over, 0);
  std::vector<Outbound> out = second.session->TakeOutbound(second.attachment, 10);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<OutboundPublish>(out[0]).message->topic, "pb/users/u1/x");
}

TEST_F(SessionStoreTest, CleanSessionEndsWithItsConnection) {
  OpenedSession opened = store_.Open("u1", "c1", /*clean_session=*/true, std::make_shared<FakeLink>());
  EXPECT_FALSE(opened.session_present);
  ASSERT_TRUE(opened.session->Subscribe("a/b", 0).ok());
  EXPECT_THAT(store_.Release(opened.session, opened.attachment), ::testing::ElementsAre("a/b"));
  EXPECT_EQ(store_.Count(), 0u);
  EXPECT_EQ(Listed("a/b"), 0u);
  EXPECT_TRUE(opened.session->discarded());
  // A later kept CONNECT of the same id finds nothing.
  EXPECT_FALSE(store_.Open("u1", "c1", false, std::make_shared<FakeLink>()).session_present);
}

TEST_F(SessionStoreTest, CleanConnectDiscardsTheKeptSession) {
  OpenedSession kept = store_.Open("u1", "c1", false, std::make_shared<FakeLink>());
  ASSERT_TRUE(kept.session->Subscribe("a/b", 0).ok());
  store_.Release(kept.session, kept.attachment);

  OpenedSession clean = store_.Open("u1", "c1", true, std::make_shared<FakeLink>());
  EXPECT_FALSE(clean.session_present);
  EXPECT_NE(clean.session, kept.session);
  EXPECT_TRUE(kept.session->discarded());
  EXPECT_EQ(Listed("a/b"), 0u);
  EXPECT_EQ(store_.Count(), 1u);
}

// Runs the four combinations of clean flags. Only kept then kept goes through Attach on the stored
// session; the other three erase and discard it, so the first link is told through DiscardResult
// instead of AttachResult. Either way it is told exactly once.
TEST_F(SessionStoreTest, SecondConnectionTakesTheSessionOver) {
  struct Case {
    std::string name;
    bool first_clean;
    bool second_clean;
    bool same_session;
  } cases[] = {
      {"kept then kept", false, false, true},
      {"kept then clean", false, true, false},
      {"clean then clean", true, true, false},
      {"clean then kept", true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SessionStore store(SessionStoreSettings{}, tree_, Logger());
    auto link1 = std::make_shared<FakeLink>();
    auto link2 = std::make_shared<FakeLink>();
    OpenedSession first = store.Open("u1", "c1", c.first_clean, link1);
    ASSERT_TRUE(first.session->Subscribe("t", 1).ok());
    OpenedSession second = store.Open("u1", "c1", c.second_clean, link2);

    EXPECT_EQ(link1->taken_over, 1);
    EXPECT_EQ(link2->taken_over, 0);
    EXPECT_EQ(second.session == first.session, c.same_session);
    EXPECT_EQ(second.session_present, c.same_session);
    EXPECT_EQ(store.Count(), 1u);
    // The first connection's calls are refused from now on, and its end changes nothing.
    EXPECT_FALSE(first.session->HandlePuback(first.attachment, 1).ok());
    // Detach refuses the old attachment, so not even a clean first session erases the entry that
    // now belongs to the second connection.
    EXPECT_TRUE(store.Release(first.session, first.attachment).empty());
    EXPECT_EQ(store.Count(), 1u);
    EXPECT_TRUE(second.session->attached());
    EXPECT_EQ(Listed("t"), c.same_session ? 1u : 0u);
    // tree_ outlives the case, so this session has to leave it before the next case counts "t".
    store.Close();
  }
}

TEST_F(SessionStoreTest, UsersNeverShareASession) {
  auto link1 = std::make_shared<FakeLink>();
  auto link2 = std::make_shared<FakeLink>();
  OpenedSession a = store_.Open("u1", "same", false, link1);
  OpenedSession b = store_.Open("u2", "same", false, link2);
  EXPECT_NE(a.session, b.session);
  EXPECT_FALSE(b.session_present);
  EXPECT_EQ(link1->taken_over, 0);
  EXPECT_EQ(store_.Count(), 2u);
  EXPECT_EQ(b.session->user_id(), "u2");
}

TEST_F(SessionStoreTest, GetDelAndClose) {
  Result<std::shared_ptr<Session>> missing = store_.Get("u1", "abc");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(), "store/Get: No session found for key abc");

  auto link = std::make_shared<FakeLink>();
  OpenedSession opened = store_.Open("u1", "abc", false, link);
  ASSERT_TRUE(store_.Get("u1", "abc").ok());
  EXPECT_EQ(*store_.Get("u1", "abc"), opened.session);
  store_.Del("u1", "abc");
  store_.Del("u1", "abc");  // unknown: no error
  EXPECT_EQ(link->taken_over, 1);
  EXPECT_EQ(store_.Count(), 0u);

  auto other = std::make_shared<FakeLink>();
  OpenedSession again = store_.Open("u1", "x", false, other);
  ASSERT_TRUE(again.session->Subscribe("q", 0).ok());
  store_.Close();
  EXPECT_EQ(store_.Count(), 0u);
  // Close ends attached sessions too and tells their links; the Open below shows that the store
  // goes on working and remembers nothing of "x".
  EXPECT_EQ(other->taken_over, 1);
  EXPECT_EQ(Listed("q"), 0u);
  EXPECT_FALSE(store_.Open("u1", "x", false, std::make_shared<FakeLink>()).session_present);
}

TEST_F(SessionStoreTest, SessionsPerUserAreBounded) {
  SessionStoreSettings settings;
  settings.max_sessions_per_user = 2;
  SessionStore store(settings, tree_, Logger());
  OpenedSession a = store.Open("u1", "a", false, std::make_shared<FakeLink>());
  OpenedSession b = store.Open("u1", "b", false, std::make_shared<FakeLink>());
  // Released in the opposite order to opening, which is also the opposite of key order, so only
  // the release stamps (1 for b, 2 for a) explain why b goes first.
  store.Release(b.session, b.attachment);
  store.Release(a.session, a.attachment);
  // b has been away longest.
  store.Open("u1", "c", false, std::make_shared<FakeLink>());
  EXPECT_FALSE(store.Get("u1", "b").ok());
  EXPECT_TRUE(store.Get("u1", "a").ok());
  EXPECT_TRUE(b.session->discarded());
  // Sessions held by connections are never evicted; other users do not count.
  store.Open("u1", "d", false, std::make_shared<FakeLink>());
  // Opening d evicted a, the last one away. When e arrives the user holds c and d, both connected,
  // so nothing can go and the count rises to 3 despite the limit of 2.
  store.Open("u1", "e", false, std::make_shared<FakeLink>());
  store.Open("u2", "a", false, std::make_shared<FakeLink>());
  EXPECT_FALSE(store.Get("u1", "a").ok());
  EXPECT_EQ(store.Count(), 4u);  // u1: c, d, e; u2: a
  store.Close();
}

TEST_F(SessionStoreTest, TheLimitCountsEverySessionOfTheUserThroughResumesAndDeletes) {
  SessionStoreSettings settings;
  settings.max_sessions_per_user = 3;
  SessionStore store(settings, tree_, Logger());
  OpenedSession a = store.Open("u1", "a", false, std::make_shared<FakeLink>());
  OpenedSession b = store.Open("u1", "b", false, std::make_shared<FakeLink>());
  OpenedSession c = store.Open("u1", "c", false, std::make_shared<FakeLink>());
  store.Release(a.session, a.attachment);
  store.Release(b.session, b.attachment);
  // a comes back, so b is the only one away when d needs room.
  OpenedSession a2 = store.Open("u1", "a", false, std::make_shared<FakeLink>());
  EXPECT_TRUE(a2.session_present);
  // The releases gave a stamp 1 and b stamp 2; had the resume not removed a's, a would be the one
  // evicted here.
  OpenedSession d = store.Open("u1", "d", false, std::make_shared<FakeLink>());
  EXPECT_FALSE(store.Get("u1", "b").ok());
  EXPECT_TRUE(store.Get("u1", "a").ok());
  // A deleted session and a clean one that ended no longer count: e and f need no room.
  store.Release(c.session, c.attachment);
  // c is away when it is deleted, so both its count and its place in the away map go; the user is
  // left with a and d.
  store.Del("u1", "c");
  OpenedSession e = store.Open("u1", "e", true, std::make_shared<FakeLink>());
  store.Release(e.session, e.attachment);
  // e raised the count to 3 and its Release brought it back to 2, so f fits without evicting.
  store.Open("u1", "f", false, std::make_shared<FakeLink>());
  EXPECT_EQ(store.Count(), 3u);  // a, d, f
  for (const char* id : {"a", "d", "f"}) EXPECT_TRUE(store.Get("u1", id).ok()) << id;
  // With every session connected nothing can be evicted: the user goes beyond the limit.
  for (int i = 0; i < 5; ++i) store.Open("u1", "g" + std::to_string(i), false, std::make_shared<FakeLink>());
  EXPECT_EQ(store.Count(), 8u);
  store.Close();
}

// The sessions of one user share one byte budget; another user's sessions have their own.
TEST_F(SessionStoreTest, QueueBytesAreBoundedPerUser) {
  const std::string payload(1000, 'p');
  const size_t each = MessageBytes(*MakeMessage("t", payload));
  SessionStoreSettings settings;
  // Sized with MessageBytes rather than the payload length, so that the bound is exactly four
  // messages in the unit the session accounts in.
  settings.max_user_queued_bytes = 4 * each;
  SessionStore store(settings, tree_, Logger());
  std::vector<OpenedSession> opened;
  for (const auto& [user, client] :
       std::vector<std::pair<std::string, std::string>>{{"u1", "a"}, {"u1", "b"}, {"u2", "a"}}) {
    opened.push_back(store.Open(user, client, false, std::make_shared<FakeLink>()));
  }
  // Two rounds fill u1's budget with two messages in each session. In the third, each of them
  // drops its own oldest to fit the new one, which leaves 2 + 2 waiting and two drops. u2 holds
  // three of its possible four.
  for (int i = 0; i < 3; ++i) {
    for (const OpenedSession& o : opened) o.session->Deliver(MakeMessage("t", payload, 1), 1, false);
  }
  // u1's two sessions hold four messages between them, u2's session all three of its own.
  EXPECT_EQ(opened[0].session->Stats().queued + opened[1].session->Stats().queued, 4u);
  EXPECT_EQ(opened[2].session->Stats().queued, 3u);
  EXPECT_EQ(store.counters().held_bytes.load(), 7 * each);
  EXPECT_EQ(store.counters().dropped_messages.load(), 2u);
  // A session's end gives its bytes back to its user.
  store.Del("u1", "a");
  // Deleting a freed the room of two messages, so b grows from 2 to 4 without a drop.
  opened[1].session->Deliver(MakeMessage("t", payload, 1), 1, false);
  opened[1].session->Deliver(MakeMessage("t", payload, 1), 1, false);
  EXPECT_EQ(opened[1].session->Stats().queued, 4u);
  store.Close();
  EXPECT_EQ(store.counters().held_bytes.load(), 0u);
}

TEST(SessionStoreProviderTest, ProvidersAndIds) {
  TopicTree tree;
  EXPECT_TRUE(NewSessionStore("mem", {}, tree, Logger()).ok());
  Result<std::unique_ptr<SessionStore>> unknown = NewSessionStore("disk", {}, tree, Logger());
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.status().message(), "session: unknown provider \"disk\"");

  std::set<std::string> ids;
  for (int i = 0; i < 100; ++i) {
    std::string id = NewSessionId();
    ASSERT_EQ(id.size(), 20u);
    EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    ids.insert(id);
  }
  // The set swallows duplicates, so 100 entries mean that no id came twice; with 120 random bits
  // each, a chance repeat is practically impossible.
  EXPECT_EQ(ids.size(), 100u);
}

}  // namespace
}  // namespace yv::broker
