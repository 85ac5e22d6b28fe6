/*
 * Holds the accounts in a map under one lock and gives each its own reader-writer lock. Reads and
 * writes copy the entry out through Find, which drops the map lock, and only then take the
 * account's lock, so a long callback does not hold up Add or Remove. The copied shared pointers
 * keep a record and its lock alive if the account is removed or replaced meanwhile.
 */
#include "platform/performance/serv/fake_accounts.h"

#include <mutex>

#include "platform/core/base/trade_util.h"

namespace yv::performance {

core::base::AccountBase& FakeAccounts::Add(const std::string& account_id, const std::string& user) {
  core::api::Account account;
  account.set_account_id(account_id);
  Entry entry{user, std::make_shared<core::base::AccountBase>(account), std::make_shared<std::shared_mutex>()};
  std::unique_lock lock(mu_);
  auto& slot = accounts_[account_id];
  slot = std::move(entry);
  return *slot.account;
}

void FakeAccounts::Remove(const std::string& account_id) {
  std::unique_lock lock(mu_);
  accounts_.erase(account_id);
}

core::base::AccountBase& FakeAccounts::Get(const std::string& account_id) { return *Find(account_id).account; }

void FakeAccounts::SetPosition(const std::string& account_id, const core::api::Position& position) {
  Entry entry = Find(account_id);
  std::unique_lock lock(*entry.lock);
  entry.account->GetPositions().Set(core::base::PositionKey(position.symbol(), position.side()), position);
}

// An unknown id gives an empty Entry; its null `account` is how ReadAccount, WriteAccount and
// UserOfAccount recognise it.
FakeAccounts::Entry FakeAccounts::Find(std::string_view account_id) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(account_id);
  return it == accounts_.end() ? Entry{} : it->second;
}

std::vector<std::string> FakeAccounts::AccountIds() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : accounts_) ids.push_back(id);
  return ids;
}

bool FakeAccounts::ReadAccount(std::string_view account_id,
                               const std::function<void(core::base::AccountHolder&)>& read) const {
  Entry entry = Find(account_id);
  if (!entry.account) return false;
  std::shared_lock lock(*entry.lock);
  // Raised after the lock is taken and lowered before it is released, so a count above 0 means a
  // lock is held.
  ++locks_held_;
  read(*entry.account);
  --locks_held_;
  return true;
}

bool FakeAccounts::WriteAccount(std::string_view account_id,
                                const std::function<void(core::base::AccountHolder&)>& write) {
  Entry entry = Find(account_id);
  if (!entry.account) return false;
  // std::shared_mutex is not recursive: `write` must not call ReadAccount or WriteAccount for the
  // same account.
  std::unique_lock lock(*entry.lock);
  ++locks_held_;
  write(*entry.account);
  --locks_held_;
  return true;
}

std::optional<std::string> FakeAccounts::UserOfAccount(std::string_view account_id) const {
  Entry entry = Find(account_id);
  if (!entry.account) return std::nullopt;
  return entry.user;
}

}  // namespace yv::performance
