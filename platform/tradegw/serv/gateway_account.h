// GatewayAccount: the trade gateway's record of one trading account (its channel, its live state and the
// cached password in encrypted form), and GatewayAccounts, the gateway's table of accounts with the owner of
// each, which risk control and performance statistics reach as api::LiveAccounts and the publisher as an
// owner look-up.
//
// Locking of one account:
//  - the account lock (a reader-writer lock): every reader of the account's cash, positions, orders and
//    execution reports holds it shared, every writer exclusively; nothing that blocks or calls out (a
//    channel, a checker, the publisher) runs while it is held;
//  - the report lock, taken before the account lock by every path that changes the account's tables and
//    publishes the change: it keeps the publications of one account in the order the changes were applied,
//    while readers are free as soon as the account lock is released;
//  - the admission section, the outermost: held by the order road while it checks one batch of the account
//    and records its admitted orders in the ledger of working orders, and by a delete while it counts them
//    and closes the account to new orders. It is never held across a channel call, a publication or I/O.
// The account lock also guards the credential. GatewayAccounts is thread-safe; an account taken out of it
// stays valid for as long as the caller holds its pointer.
#ifndef YV_PLATFORM_TRADEGW_SERV_GATEWAY_ACCOUNT_H_
#define YV_PLATFORM_TRADEGW_SERV_GATEWAY_ACCOUNT_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "account.pb.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/base/account_base.h"
#include "platform/core/base/concurrent_map.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/command_hand_over.h"
#include "platform/tradegw/serv/trading_channel.h"

namespace yv::tradegw {

class GatewayAccount final : public core::base::AccountHolder {
 public:
  // The account of `account` on `channel`, with a fresh AccountBase (cash created now, empty tables), the
  // channel's description set, and no credential.
  GatewayAccount(core::api::Account account, std::shared_ptr<TradingChannel> channel);
  GatewayAccount(const GatewayAccount&) = delete;
  GatewayAccount& operator=(const GatewayAccount&) = delete;

  const std::string& id() const { return base_.AccountId(); }
  TradingChannel& channel() const { return *channel_; }
  const std::shared_ptr<TradingChannel>& channel_ptr() const { return channel_; }
  core::base::AccountBase& base() { return base_; }
  const core::base::AccountBase& base() const { return base_; }
  // The account's created_at in whole Unix seconds (the credential key's second part).
  int64_t created_at_seconds() const { return created_at_seconds_; }

  std::shared_mutex& lock() const { return lock_; }
  std::mutex& report_lock() const { return report_lock_; }
  // The lane of the account's order and cancel batches to its channel.
  CommandLane& lane() const { return lane_; }

  // The admission section, and whether the account is closed to new orders (its delete has begun). Take the
  // section around the flag.
  std::mutex& admission() const { return admission_; }
  bool closed_locked() const { return closed_; }
  void set_closed_locked(bool closed) { closed_ = closed; }

  // The cached password, encrypted; empty when none. Take the account lock (shared for the getter,
  // exclusive for the setter) around them.
  const std::string& credential_locked() const { return credential_; }
  void set_credential_locked(std::string credential) { credential_ = std::move(credential); }
  // Convenience forms that take the lock themselves.
  std::string credential() const;
  void set_credential(std::string credential);

  // The password's encrypted form under the account's key, and back.
  Result<std::string> EncodeCredential(std::string_view password) const;
  Result<std::string> DecodeCredential(std::string_view credential) const;

  // AccountHolder: the live containers, to be used with the account lock held.
  core::base::ConcurrentValue<core::api::Account>& GetAccount() override { return base_.GetAccount(); }
  core::base::ConcurrentValue<std::optional<core::api::AccountChannel>>& GetAccountChannel() override {
    return base_.GetAccountChannel();
  }
  core::base::ConcurrentValue<core::api::Cash>& GetCash() override { return base_.GetCash(); }
  core::base::ExecRptMap& GetIntradayExecRpts() override { return base_.GetIntradayExecRpts(); }
  core::base::OrderMap& GetIntradayOrders() override { return base_.GetIntradayOrders(); }
  core::base::PositionMap& GetPositions() override { return base_.GetPositions(); }
  core::base::OrderMap& GetUnfinishedOrders() override { return base_.GetUnfinishedOrders(); }
  core::base::WorkingOrders& GetWorkingOrders() override { return base_.GetWorkingOrders(); }

 private:
  const std::shared_ptr<TradingChannel> channel_;
  core::base::AccountBase base_;
  const int64_t created_at_seconds_;
  mutable std::shared_mutex lock_;
  mutable std::mutex report_lock_;
  mutable CommandLane lane_;
  mutable std::mutex admission_;
  bool closed_ = false;     // guarded by admission_
  std::string credential_;  // guarded by lock_
};

using AccountPtr = std::shared_ptr<GatewayAccount>;

// The accounts (account id to GatewayAccount) and the account-to-user map. The two maps are kept apart as
// the gateway loads them apart; an account is the user's when the user map says so.
class GatewayAccounts final : public api::LiveAccounts, public api::OwnerLookup {
 public:
  GatewayAccounts() = default;
  GatewayAccounts(const GatewayAccounts&) = delete;
  GatewayAccounts& operator=(const GatewayAccounts&) = delete;

  // The account, or null.
  AccountPtr Find(std::string_view account_id) const;
  // The account when it is held and `user_id` owns it, else null (another user's account is unknown).
  AccountPtr FindOwned(std::string_view account_id, std::string_view user_id) const;
  // Stores or replaces an account; answers the one it replaced.
  AccountPtr Put(AccountPtr account);
  // Removes an account; answers it (null when absent).
  AccountPtr Remove(std::string_view account_id);
  // Every account, in no particular order.
  std::vector<AccountPtr> All() const;

  void SetOwner(std::string_view account_id, std::string_view user_id);
  void RemoveOwner(std::string_view account_id);
  bool IsOwner(std::string_view account_id, std::string_view user_id) const;

  // api::LiveAccounts
  std::vector<std::string> AccountIds() const override;
  bool ReadAccount(std::string_view account_id,
                   const std::function<void(core::base::AccountHolder&)>& read) const override;
  bool WriteAccount(std::string_view account_id,
                    const std::function<void(core::base::AccountHolder&)>& write) override;
  std::optional<std::string> UserOfAccount(std::string_view account_id) const override;
  // api::OwnerLookup: the owner of an account id.
  std::optional<std::string> UserOf(std::string_view id) const override { return UserOfAccount(id); }

 private:
  core::base::ConcurrentMap<std::string, AccountPtr> accounts_;
  core::base::ConcurrentMap<std::string, std::string> owners_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_GATEWAY_ACCOUNT_H_
