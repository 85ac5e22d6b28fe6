/*
 * Keeps accounts in an ordered map under one reader-writer lock and runs callers' callbacks on a
 * found account while that lock is held. SetNav and SetPosition go through WriteAccount, so they
 * hold the lock exclusively and silently do nothing for an unknown id. The checker chains take no
 * lock themselves and run in registration order until one refuses.
 */
#include "platform/risk/serv/fake_live_accounts.h"

#include <mutex>

#include "platform/core/base/trade_util.h"

namespace yv::risk {

core::base::AccountBase& FakeLiveAccounts::Add(const std::string& account_id, const std::string& user) {
  core::api::Account record;
  record.set_account_id(account_id);
  auto account = std::make_unique<core::base::AccountBase>(record);
  // Taken before the move below; the map owns the heap object, which does not move, so the
  // reference stays valid until this id is removed or replaced.
  core::base::AccountBase& ref = *account;
  std::unique_lock lock(mu_);
  accounts_[account_id] = Entry{user, std::move(account)};
  return ref;
}

void FakeLiveAccounts::Remove(const std::string& account_id) {
  std::unique_lock lock(mu_);
  accounts_.erase(account_id);
}

void FakeLiveAccounts::SetNav(const std::string& account_id, double nav, double frozen) {
  WriteAccount(account_id, [&](core::base::AccountHolder& h) {
    h.GetCash().Update([&](core::api::Cash& cash) {
      cash.set_nav(nav);
      cash.set_frozen(frozen);
    });
  });
}

void FakeLiveAccounts::SetPosition(const std::string& account_id, const std::string& symbol, int32_t side,
                                   int64_t volume) {
  WriteAccount(account_id, [&](core::base::AccountHolder& h) {
    core::api::Position p;
    p.set_account_id(account_id);
    p.set_symbol(symbol);
    p.set_side(side);
    p.set_volume(volume);
    h.GetPositions().Set(core::base::PositionKey(symbol, side), p);
  });
}

std::vector<std::string> FakeLiveAccounts::AccountIds() const {
  std::shared_lock lock(mu_);
  std::vector<std::string> ids;
  for (const auto& [id, entry] : accounts_) ids.push_back(id);
  return ids;
}

bool FakeLiveAccounts::ReadAccount(std::string_view account_id,
                                   const std::function<void(core::base::AccountHolder&)>& read) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return false;
  // Runs under the shared lock, so the callback must not call back into this object:
  // std::shared_mutex is not recursive.
  read(*it->second.account);
  return true;
}

bool FakeLiveAccounts::WriteAccount(std::string_view account_id,
                                    const std::function<void(core::base::AccountHolder&)>& write) {
  std::unique_lock lock(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return false;
  write(*it->second.account);
  return true;
}

std::optional<std::string> FakeLiveAccounts::UserOfAccount(std::string_view account_id) const {
  std::shared_lock lock(mu_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) return std::nullopt;
  return it->second.user;
}

bool FakeCheckChains::Place(core::api::Order& order) const {
  for (const api::PlaceOrderChecker& check : place_) {
    if (!check(order)) {
      // Put in front of whatever detail the refusing checker left in the order; later checkers do
      // not run.
      order.set_ord_rej_reason_detail("[YVTERM] " + order.ord_rej_reason_detail());
      return false;
    }
  }
  return true;
}

api::CancelCheck FakeCheckChains::Cancel(const core::api::Order& order) const {
  api::CancelCheck last;
  last.order = order;
  for (const api::CancelOrderChecker& check : cancel_) {
    // Each checker sees the order as the one before it returned it, so changes accumulate along
    // the chain.
    last = check(last.order);
    if (!last.admit) return last;
  }
  return last;
}

}  // namespace yv::risk
