// SessionStore: the broker's sessions, one per user and client id, kept in memory.
//
// The CONNECT hand-shake opens a session (Open) and the end of the connection releases it (Release):
//  - clean session 1: any stored session of the user and client id is discarded and a new one lasts as long
//    as the connection;
//  - clean session 0: a stored session that was not clean is resumed (session present 1), otherwise a new one
//    is made; it stays after its connection ends, with its subscriptions and its QoS 1 and 2 messages;
//  - a connection that holds the session when another one opens it is taken over: it is told
//    SessionLink::OnTakenOver and its later calls on the session are refused.
// Two users never share a session, whatever client ids they choose. Each user keeps at most
// `max_sessions_per_user` sessions; beyond that the one that has been away longest is discarded. The queues
// of one user's sessions together hold at most `max_user_queued_bytes` (see Session).
//
// Thread-safe. Lock order: the store's lock, then a session's; no SessionLink is called and no session is
// discarded while the store's lock is held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "broker/byte_budget.h"
#include "broker/session.h"
#include "broker/slog.h"
#include "broker/status.h"
#include "broker/topic_tree.h"

namespace yv::broker {

struct SessionStoreSettings {
  SessionSettings session;
  size_t max_sessions_per_user = 100;
  // Bytes that the session queues of one user hold together.
  size_t max_user_queued_bytes = 64u << 20;
};

struct OpenedSession {
  std::shared_ptr<Session> session;
  Session::Attachment attachment;  // the connection's token for its calls on the session
  bool session_present = false;    // the CONNACK flag
};

class SessionStore {
 public:
  SessionStore(SessionStoreSettings settings, TopicTree& topics, Logger log);
  ~SessionStore();
  SessionStore(const SessionStore&) = delete;
  SessionStore& operator=(const SessionStore&) = delete;

  // Opens the session of `user_id` and `client_id` for the connection `link` (see the rules above). After
  // writing its CONNACK the connection drains the session with TakeOutbound (resent messages come first).
  OpenedSession Open(std::string_view user_id, std::string_view client_id, bool clean_session,
                     std::shared_ptr<SessionLink> link);

  // The end of the connection that holds `attachment`: a clean session is discarded and forgotten, a kept one
  // waits for the next Open. Returns the filters that were given up (for the access provider's accounting);
  // nothing when the connection had been taken over.
  std::vector<std::string> Release(const std::shared_ptr<Session>& session, Session::Attachment attachment);

  // The stored session; "store/Get: No session found for key %s" (the client id) when there is none.
  Result<std::shared_ptr<Session>> Get(std::string_view user_id, std::string_view client_id) const;
  // Discards and forgets a stored session; an unknown one is no error.
  void Del(std::string_view user_id, std::string_view client_id);
  size_t Count() const;
  // What every session queue of this store holds and has dropped.
  const QueueCounters& counters() const { return *counters_; }
  // The user's byte budget and the store's counters, for a session made outside the store (a connection's
  // private session), so that it counts as the store's own do.
  SessionQuota QuotaFor(const std::string& user_id);
  // Discards every session; the store stays usable.
  void Close();

 private:
  using Key = std::pair<std::string, std::string>;  // user id, client id
  struct Entry {
    std::shared_ptr<Session> session;
    uint64_t away_since = 0;  // order of the last release; 0 while a connection holds it
  };
  using Sessions = std::map<Key, Entry>;
  // Per user: how many sessions it holds, and those that are away by the order of their release, so that an
  // open never walks the user's sessions (a user may hold thousands of connected ones).
  struct UserIndex {
    size_t count = 0;
    std::map<uint64_t, Sessions::iterator> away;
  };

  // Picks the session of `user_id` to evict when a new one would pass the limit; null when none is away.
  std::shared_ptr<Session> EvictLocked(const std::string& user_id);
  // Bookkeeping of the per-user index; every change of sessions_ goes through these.
  Sessions::iterator InsertLocked(Key key, std::shared_ptr<Session> session);
  std::shared_ptr<Session> EraseLocked(Sessions::iterator it);
  void MarkAwayLocked(Sessions::iterator it);
  void MarkBackLocked(Sessions::iterator it);
  // The byte budget that the sessions of `user_id` share, made on first use.
  std::shared_ptr<ByteBudget> UserBudgetLocked(const std::string& user_id);

  const SessionStoreSettings settings_;
  TopicTree& topics_;
  const Logger log_;

  mutable std::mutex mu_;
  Sessions sessions_;                                 // guarded by mu_
  std::unordered_map<std::string, UserIndex> users_;  // guarded by mu_
  uint64_t release_seq_ = 0;                          // guarded by mu_
  // guarded by mu_; an entry lives as long as a session of its user holds it
  std::map<std::string, std::weak_ptr<ByteBudget>, std::less<>> budgets_;
  const std::shared_ptr<QueueCounters> counters_ = std::make_shared<QueueCounters>();
};

// The session store named `provider`; "mem" (or empty) is the only one. Unknown names fail with
// "session: unknown provider %q".
Result<std::unique_ptr<SessionStore>> NewSessionStore(std::string_view provider, SessionStoreSettings settings,
                                                      TopicTree& topics, Logger log);

// A new random session id: 15 bytes from the system's secure random source in URL-safe Base64 with padding
// (20 characters); empty when the source cannot be read.
std::string NewSessionId();

}  // namespace yv::broker
