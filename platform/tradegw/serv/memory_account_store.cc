/*
 * Keeps account connections as rows in a vector and credentials in a separate map, tied only by
 * account id. The public operations take the one mutex, and the AccountStore ones then ask
 * Failure() before they touch any data, so a simulated failure leaves rows and credentials as they
 * were. Reads return copies, which stay valid after the lock is released. Adding a connection
 * keeps account ids unique across users, and deleting one drops its credential too.
 */
#include "platform/tradegw/serv/memory_account_store.h"

#include <algorithm>

namespace yv::tradegw::testing {

namespace {

// The non-empty values of `update` over `stored` (a partial update keeps what it leaves empty).
void MergeNonEmpty(core::api::AccountConnection& stored, const core::api::AccountConnection& update) {
  // The account id is not copied, so an update cannot break the uniqueness of ids. An update also
  // cannot clear a field, because empty means "not given".
  core::api::Account& a = *stored.mutable_account();
  const core::api::Account& u = update.account();
  if (!u.account_name().empty()) a.set_account_name(u.account_name());
  if (!u.title().empty()) a.set_title(u.title());
  if (!u.intro().empty()) a.set_intro(u.intro());
  if (!u.comment().empty()) a.set_comment(u.comment());
  // Lists and maps are replaced whole, not joined: stored {A, B} updated with {C} becomes {C}.
  if (u.exchanges_size() > 0) *a.mutable_exchanges() = u.exchanges();
  if (u.sec_types_size() > 0) *a.mutable_sec_types() = u.sec_types();
  if (u.has_info()) *a.mutable_info() = u.info();
  if (!update.channel_id().empty()) stored.set_channel_id(update.channel_id());
  if (update.conn_addr_size() > 0) *stored.mutable_conn_addr() = update.conn_addr();
  if (!update.conn_properties().empty()) *stored.mutable_conn_properties() = update.conn_properties();
  // 0 counts as not given, so a stored type cannot be set back to 0.
  if (update.conn_type() != 0) stored.set_conn_type(update.conn_type());
}

}  // namespace

void MemoryAccountStore::FailWith(std::optional<std::string> error) {
  std::lock_guard<std::mutex> lock(mu_);
  failure_ = std::move(error);
}

// Does not look at failure_, so rows can be counted while the operations fail.
size_t MemoryAccountStore::ConnectionCount() const {
  std::lock_guard<std::mutex> lock(mu_);
  return rows_.size();
}

// Takes no lock: callers already hold mu_, and std::mutex is not recursive, so locking here again
// would hang.
std::optional<Status> MemoryAccountStore::Failure() const {
  if (!failure_) return std::nullopt;
  return Status::IoError(*failure_);
}

Result<std::map<std::string, std::string>> MemoryAccountStore::GetAllAccountUserMap() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  std::map<std::string, std::string> out;
  for (const Row& row : rows_) out[row.connection.account().account_id()] = row.user_id;
  return out;
}

Result<std::vector<core::api::AccountConnection>> MemoryAccountStore::GetAllAccounts() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  std::vector<core::api::AccountConnection> out;
  for (const Row& row : rows_) out.push_back(row.connection);
  return out;
}

Result<std::map<std::string, std::string>> MemoryAccountStore::GetAllAccountCredential() {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  return credentials_;
}

Status MemoryAccountStore::AddAccountConnection(const std::string& user_id,
                                                const core::api::AccountConnection& connection) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  // The user is not compared: once u1 has "a1", u2 cannot add "a1" either.
  for (const Row& row : rows_) {
    if (row.connection.account().account_id() == connection.account().account_id()) {
      return Status(StatusCode::kAlreadyExists, "UNIQUE constraint failed: account.account_id");
    }
  }
  rows_.push_back({user_id, connection});
  return Status();
}

Result<std::vector<core::api::AccountConnection>> MemoryAccountStore::GetAccountConnections(
    const std::string& user_id, const std::vector<std::string>& account_ids) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  std::vector<core::api::AccountConnection> out;
  for (const Row& row : rows_) {
    if (row.user_id != user_id) continue;
    const std::string& id = row.connection.account().account_id();
    // An empty list selects all rows of the user. Ids without a row are skipped without an error,
    // and the result follows insertion order, not the order of the ids.
    if (!account_ids.empty() && std::find(account_ids.begin(), account_ids.end(), id) == account_ids.end()) continue;
    out.push_back(row.connection);
  }
  return out;
}

Status MemoryAccountStore::SetAccountConnection(const std::string& user_id,
                                                const core::api::AccountConnection& connection) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  // When the user has no such account nothing changes, and the answer is still OK.
  for (Row& row : rows_) {
    if (row.user_id == user_id && row.connection.account().account_id() == connection.account().account_id()) {
      MergeNonEmpty(row.connection, connection);
    }
  }
  return Status();
}

Status MemoryAccountStore::DelAccountConnections(const std::string& user_id,
                                                 const std::vector<std::string>& account_ids, const AlsoDelete&) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  // Here an empty list deletes nothing, unlike in GetAccountConnections. The credential goes only
  // with a row that belongs to this user, so naming another user's account leaves both its row and
  // its credential.
  std::erase_if(rows_, [&](const Row& row) {
    const std::string& id = row.connection.account().account_id();
    const bool gone = row.user_id == user_id && std::find(account_ids.begin(), account_ids.end(), id) != account_ids.end();
    if (gone) credentials_.erase(id);
    return gone;
  });
  return Status();
}

Status MemoryAccountStore::SetAccountCredential(const std::string& account_id, const std::string& credential) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  // Needs no matching row, and replaces an earlier credential.
  credentials_[account_id] = credential;
  return Status();
}

Result<std::string> MemoryAccountStore::GetAccountCredential(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  auto it = credentials_.find(account_id);
  // An unknown account gives an empty text with OK, the same answer as a stored empty credential.
  return it == credentials_.end() ? std::string() : it->second;
}

Status MemoryAccountStore::DelAccountCredential(const std::string& account_id) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto f = Failure()) return *f;
  credentials_.erase(account_id);
  return Status();
}

}  // namespace yv::tradegw::testing
