// FakeLiveAccounts: an in-memory stand-in of the trade gateway's live account table for tests and
// benchmarks of risk control: real AccountBase records behind one reader-writer lock, added, replaced and
// removed by the test, and a fake of the gateway's checker chains that keeps what is registered.
// Thread-safe.
#ifndef YV_PLATFORM_RISK_SERV_FAKE_LIVE_ACCOUNTS_H_
#define YV_PLATFORM_RISK_SERV_FAKE_LIVE_ACCOUNTS_H_

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "platform/core/api/live_accounts.h"
#include "platform/core/api/order_checks.h"
#include "platform/core/base/account_base.h"

namespace yv::risk {

class FakeLiveAccounts : public api::LiveAccounts {
 public:
  // Adds (or replaces, dropping the old record) an account of `user` with an empty state; returns it.
  core::base::AccountBase& Add(const std::string& account_id, const std::string& user = "u1");
  void Remove(const std::string& account_id);

  // Sets the account's cash figure nav (and frozen); its account id stays.
  void SetNav(const std::string& account_id, double nav, double frozen = 0);
  // Stores a position of `volume` on "symbol.side".
  void SetPosition(const std::string& account_id, const std::string& symbol, int32_t side, int64_t volume);

  std::vector<std::string> AccountIds() const override;
  bool ReadAccount(std::string_view account_id,
                   const std::function<void(core::base::AccountHolder&)>& read) const override;
  bool WriteAccount(std::string_view account_id,
                    const std::function<void(core::base::AccountHolder&)>& write) override;
  std::optional<std::string> UserOfAccount(std::string_view account_id) const override;

 private:
  struct Entry {
    std::string user;
    std::unique_ptr<core::base::AccountBase> account;
  };
  mutable std::shared_mutex mu_;
  std::map<std::string, Entry, std::less<>> accounts_;  // guarded by mu_
};

// The checker chains as the gateway keeps them: runs the place checkers in order until one refuses.
class FakeCheckChains : public api::OrderCheckChains {
 public:
  void RegisterPlaceOrderChecker(api::PlaceOrderChecker checker) override { place_.push_back(std::move(checker)); }
  void RegisterCancelOrderChecker(api::CancelOrderChecker checker) override { cancel_.push_back(std::move(checker)); }

  // True when every place checker admits; a refusal gets the gateway's "[YVTERM] " prefix.
  bool Place(core::api::Order& order) const;
  api::CancelCheck Cancel(const core::api::Order& order) const;

  size_t place_count() const { return place_.size(); }
  size_t cancel_count() const { return cancel_.size(); }

 private:
  std::vector<api::PlaceOrderChecker> place_;
  std::vector<api::CancelOrderChecker> cancel_;
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_FAKE_LIVE_ACCOUNTS_H_
