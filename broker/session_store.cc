/*
 * Opens, resumes, replaces, evicts and ends MQTT sessions held in a map by user and client id.
 * Lookups and index changes happen under one mutex; Discard and OnTakenOver follow after it is
 * released, on shared pointers taken out of the map. A per-user index stamps the sessions that are
 * away, and eviction goes by the lowest stamp. Open hands out the attachment that Release must
 * give back; a stale one leaves the store unchanged.
 */
#include "broker/session_store.h"

#include <sys/random.h>

#include <cerrno>

#include <array>

namespace yv::broker {

SessionStore::SessionStore(SessionStoreSettings settings, TopicTree& topics, Logger log)
    : settings_(settings), topics_(topics), log_(std::move(log)) {}

SessionStore::~SessionStore() { Close(); }

SessionStore::Sessions::iterator SessionStore::InsertLocked(Key key, std::shared_ptr<Session> session) {
  ++users_[key.first].count;
  return sessions_.emplace(std::move(key), Entry{std::move(session), 0}).first;
}

std::shared_ptr<Session> SessionStore::EraseLocked(Sessions::iterator it) {
  auto user = users_.find(it->first.first);
  if (user != users_.end()) {
    // The away map holds iterators into sessions_, so this entry must go before the session is
    // erased below, or a later eviction would follow a dangling iterator.
    if (it->second.away_since != 0) user->second.away.erase(it->second.away_since);
    if (--user->second.count == 0) users_.erase(user);
  }
  std::shared_ptr<Session> session = std::move(it->second.session);
  sessions_.erase(it);
  return session;
}

void SessionStore::MarkAwayLocked(Sessions::iterator it) {
  MarkBackLocked(it);
  // The first stamp is 1, which keeps 0 free to mean connected. Each release gets a higher one, so
  // the away map begins with the session released longest ago.
  it->second.away_since = ++release_seq_;
  users_[it->first.first].away.emplace(it->second.away_since, it);
}

void SessionStore::MarkBackLocked(Sessions::iterator it) {
  if (it->second.away_since == 0) return;
  auto user = users_.find(it->first.first);
  if (user != users_.end()) user->second.away.erase(it->second.away_since);
  it->second.away_since = 0;
}

std::shared_ptr<Session> SessionStore::EvictLocked(const std::string& user_id) {
  auto user = users_.find(user_id);
  // Open asks before it inserts, hence `<`: with a limit of 2 and two sessions stored, the third
  // open evicts one. At most one goes per open, so a user already beyond the limit is not brought
  // back under it here.
  if (user == users_.end() || user->second.count < settings_.max_sessions_per_user || user->second.away.empty()) {
    return nullptr;
  }
  // EraseLocked takes the iterator by value; a reference into the away map would die when it
  // removes that entry.
  return EraseLocked(user->second.away.begin()->second);
}

std::shared_ptr<ByteBudget> SessionStore::UserBudgetLocked(const std::string& user_id) {
  auto it = budgets_.find(user_id);
  if (it != budgets_.end()) {
    if (std::shared_ptr<ByteBudget> budget = it->second.lock()) return budget;
  }
  // Forget the budgets of users without sessions now and then, so the map stays as small as the store.
  if (budgets_.size() > 2 * sessions_.size() + 16) {
    // With 10 sessions stored, this runs from 37 entries on; the slack keeps a small map from
    // being swept for each new budget.
    std::erase_if(budgets_, [](const auto& entry) { return entry.second.expired(); });
  }
  auto budget = std::make_shared<ByteBudget>(settings_.max_user_queued_bytes);
  budgets_[user_id] = budget;
  return budget;
}

SessionQuota SessionStore::QuotaFor(const std::string& user_id) {
  std::lock_guard lock(mu_);
  return SessionQuota{UserBudgetLocked(user_id), counters_};
}

OpenedSession SessionStore::Open(std::string_view user_id, std::string_view client_id, bool clean_session,
                                 std::shared_ptr<SessionLink> link) {
  OpenedSession opened;
  std::shared_ptr<SessionLink> taken_over;
  std::shared_ptr<Session> replaced;
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard lock(mu_);
    Key key{std::string(user_id), std::string(client_id)};
    auto it = sessions_.find(key);
    if (it != sessions_.end() && !clean_session && !it->second.session->clean()) {
      Session::AttachResult attached = it->second.session->Attach(link);
      // Epoch 0 is the null attachment of a discarded session; such an entry falls through and is
      // replaced below.
      if (attached.attachment.epoch != 0) {
        opened = {it->second.session, attached.attachment, /*session_present=*/true};
        taken_over = std::move(attached.previous);
        MarkBackLocked(it);
      }
    }
    if (!opened.session) {
      // A replacement leaves the user's count as it was, so only a new key can call for an
      // eviction.
      if (it != sessions_.end()) {
        replaced = EraseLocked(it);
      } else {
        evicted = EvictLocked(key.first);
      }
      // `key` is read here, before InsertLocked moves it away. A replaced or evicted session is
      // still alive in its local, so the user's existing budget is found again and keeps counting
      // what that session holds until its Discard.
      auto session = std::make_shared<Session>(key.first, key.second, clean_session, settings_.session, topics_, log_,
                                               SessionQuota{UserBudgetLocked(key.first), counters_});
      Session::AttachResult attached = session->Attach(link);
      opened = {session, attached.attachment, /*session_present=*/false};
      InsertLocked(std::move(key), std::move(session));
    }
  }
  if (taken_over) {
    log_.Infof("({}/{}) session taken over by a new connection", user_id, client_id);
    taken_over->OnTakenOver();
  }
  if (replaced) {
    Session::DiscardResult discarded = replaced->Discard();
    if (discarded.link) {
      log_.Infof("({}/{}) session taken over by a new connection", user_id, client_id);
      discarded.link->OnTakenOver();
    }
  }
  if (evicted) {
    log_.Infof("({}/{}) session discarded: user {} holds {} sessions", evicted->user_id(), evicted->client_id(),
               user_id, settings_.max_sessions_per_user);
    evicted->Discard();
  }
  return opened;
}

std::vector<std::string> SessionStore::Release(const std::shared_ptr<Session>& session,
                                               Session::Attachment attachment) {
  if (!session) return {};
  {
    std::lock_guard lock(mu_);
    if (!session->Detach(attachment)) return {};
    auto it = sessions_.find(Key{session->user_id(), session->client_id()});
    // Open, Del and Close take a session out of the map before they discard it, so Detach can
    // still succeed while the key is gone or names a newer session. Comparing pointers leaves that
    // newer one untouched.
    bool stored = it != sessions_.end() && it->second.session == session;
    if (!session->clean()) {
      if (stored) MarkAwayLocked(it);
      return {};
    }
    if (stored) EraseLocked(it);
  }
  return session->Discard().filters;
}

Result<std::shared_ptr<Session>> SessionStore::Get(std::string_view user_id, std::string_view client_id) const {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(Key{std::string(user_id), std::string(client_id)});
  if (it == sessions_.end()) {
    return Status(StatusCode::kNotFound, fmt::format("store/Get: No session found for key {}", client_id));
  }
  return it->second.session;
}

void SessionStore::Del(std::string_view user_id, std::string_view client_id) {
  std::shared_ptr<Session> removed;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(Key{std::string(user_id), std::string(client_id)});
    if (it == sessions_.end()) return;
    removed = EraseLocked(it);
  }
  if (std::shared_ptr<SessionLink> link = removed->Discard().link) link->OnTakenOver();
}

size_t SessionStore::Count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

void SessionStore::Close() {
  std::map<Key, Entry> all;
  {
    std::lock_guard lock(mu_);
    all.swap(sessions_);
    // The index must be emptied in the same locked step as the swap, since its iterators now point
    // into `all`, which dies with this call.
    users_.clear();
  }
  for (auto& [key, entry] : all) {
    if (std::shared_ptr<SessionLink> link = entry.session->Discard().link) link->OnTakenOver();
  }
}

Result<std::unique_ptr<SessionStore>> NewSessionStore(std::string_view provider, SessionStoreSettings settings,
                                                      TopicTree& topics, Logger log) {
  if (provider != "mem" && !provider.empty()) {
    return Status(StatusCode::kNotFound, fmt::format("session: unknown provider {:?}", provider));
  }
  return std::make_unique<SessionStore>(settings, topics, std::move(log));
}

std::string NewSessionId() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 15> bytes{};
  size_t got = 0;
  while (got < bytes.size()) {
    // The call may return fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on from `got`; other errors yield the empty id.
    ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::string();
    }
    got += static_cast<size_t>(n);
  }
  std::string id;
  id.reserve(20);
  for (size_t i = 0; i < bytes.size(); i += 3) {
    // Three bytes make four 6-bit indexes: hex 00 10 83 gives 0, 1, 2, 3 and so "ABCD". Fifteen
    // bytes divide evenly by three, so no padding is needed.
    uint32_t v = (uint32_t{bytes[i]} << 16) | (uint32_t{bytes[i + 1]} << 8) | bytes[i + 2];
    id += kAlphabet[(v >> 18) & 63];
    id += kAlphabet[(v >> 12) & 63];
    id += kAlphabet[(v >> 6) & 63];
    id += kAlphabet[v & 63];
  }
  return id;
}

}  // namespace yv::broker
