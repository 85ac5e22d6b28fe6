// FakeAccounts: an in-memory stand-in of the trade gateway's live account table for the tests and
// benchmarks of performance statistics: real AccountBase records, each behind its own reader-writer lock,
// with their owners, and a flag per account that tells whether its lock is held (so a test can show that
// nothing blocking runs under it). Thread-safe.
#ifndef YV_PLATFORM_PERFORMANCE_SERV_FAKE_ACCOUNTS_H_
#define YV_PLATFORM_PERFORMANCE_SERV_FAKE_ACCOUNTS_H_

#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/api/live_accounts.h"
#include "platform/core/base/account_base.h"

namespace yv::performance {

class FakeAccounts : public api::LiveAccounts {
 public:
  // Adds (or replaces) an account of `user` with a fresh state; returns it.
  core::base::AccountBase& Add(const std::string& account_id, const std::string& user = "u1");
  void Remove(const std::string& account_id);
  // The account (it must exist); use it only where no pass runs at the same time.
  core::base::AccountBase& Get(const std::string& account_id);
  // Stores a position record under its key ("symbol.side").
  void SetPosition(const std::string& account_id, const core::api::Position& position);

  // True while some caller holds the lock of any account.
  bool AnyLockHeld() const { return locks_held_.load() > 0; }

  std::vector<std::string> AccountIds() const override;
  bool ReadAccount(std::string_view account_id,
                   const std::function<void(core::base::AccountHolder&)>& read) const override;
  bool WriteAccount(std::string_view account_id, const std::function<void(core::base::AccountHolder&)>& write) override;
  std::optional<std::string> UserOfAccount(std::string_view account_id) const override;

 private:
  struct Entry {
    std::string user;
    std::shared_ptr<core::base::AccountBase> account;
    std::shared_ptr<std::shared_mutex> lock;
  };
  Entry Find(std::string_view account_id) const;

  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> accounts_;  // guarded by mu_
  mutable std::atomic<int> locks_held_{0};
};

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_SERV_FAKE_ACCOUNTS_H_
