/*
 * Holds the gateway's live accounts: GatewayAccount joins one account's data to its channel and
 * credential, and GatewayAccounts keeps the accounts and their owners by account id. Owners live
 * in a separate map, so an account and its owner are added and removed by separate calls.
 * ReadAccount and WriteAccount find the account, then run the callback under that account's own
 * lock.
 */
#include "platform/tradegw/serv/gateway_account.h"

#include <google/protobuf/util/time_util.h>

#include "platform/core/base/credential_cipher.h"

namespace yv::tradegw {

namespace {

// An existing creation time must be kept, because its seconds are part of the credential key; a
// new stamp would make an already encrypted credential undecodable.
core::api::Account Stamped(core::api::Account account) {
  if (!account.has_created_at()) *account.mutable_created_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  return account;
}

}  // namespace

GatewayAccount::GatewayAccount(core::api::Account account, std::shared_ptr<TradingChannel> channel)
    : channel_(std::move(channel)),
      base_(Stamped(std::move(account))),
      created_at_seconds_(base_.GetAccount().Read([](const core::api::Account& a) { return a.created_at().seconds(); })) {
  base_.SetAccountChannel(channel_->GetChannel());
}

std::string GatewayAccount::credential() const {
  std::shared_lock lock(lock_);
  return credential_;
}

void GatewayAccount::set_credential(std::string credential) {
  std::unique_lock lock(lock_);
  credential_ = std::move(credential);
}

// The key depends on the account id and creation second, so DecodeCredential must see the same
// pair.
Result<std::string> GatewayAccount::EncodeCredential(std::string_view password) const {
  return core::base::Encrypt(core::base::AccountCredentialKey(id(), created_at_seconds_), password);
}

Result<std::string> GatewayAccount::DecodeCredential(std::string_view credential) const {
  return core::base::Decrypt(core::base::AccountCredentialKey(id(), created_at_seconds_), credential);
}

AccountPtr GatewayAccounts::Find(std::string_view account_id) const {
  auto found = accounts_.Get(std::string(account_id));
  return found ? std::move(*found) : nullptr;
}

AccountPtr GatewayAccounts::FindOwned(std::string_view account_id, std::string_view user_id) const {
  if (!IsOwner(account_id, user_id)) return nullptr;
  return Find(account_id);
}

// The id is copied first because the callback moves account away. The previous holder of the slot
// goes back to the caller.
AccountPtr GatewayAccounts::Put(AccountPtr account) {
  AccountPtr replaced;
  const std::string id = account->id();
  accounts_.Upsert(id, [&](AccountPtr& slot, bool) {
    replaced = std::move(slot);
    slot = std::move(account);
  });
  return replaced;
}

// Leaves the owner entry in place, so IsOwner still answers true until RemoveOwner is called.
AccountPtr GatewayAccounts::Remove(std::string_view account_id) {
  auto taken = accounts_.Take(std::string(account_id));
  return taken ? std::move(*taken) : nullptr;
}

std::vector<AccountPtr> GatewayAccounts::All() const { return accounts_.Values(); }

void GatewayAccounts::SetOwner(std::string_view account_id, std::string_view user_id) {
  owners_.Set(std::string(account_id), std::string(user_id));
}

void GatewayAccounts::RemoveOwner(std::string_view account_id) { owners_.Erase(std::string(account_id)); }

bool GatewayAccounts::IsOwner(std::string_view account_id, std::string_view user_id) const {
  // Without this check an empty user id would match an owner stored as an empty string.
  if (user_id.empty()) return false;
  auto owner = owners_.Get(std::string(account_id));
  return owner && *owner == user_id;
}

std::vector<std::string> GatewayAccounts::AccountIds() const { return accounts_.Keys(); }

bool GatewayAccounts::ReadAccount(std::string_view account_id,
                               const std::function<void(core::base::AccountHolder&)>& read) const {
  AccountPtr account = Find(account_id);
  if (!account) return false;
  std::shared_lock lock(account->lock());
  read(*account);
  return true;
}

// The callback runs under the exclusive lock, so it must not call ReadAccount or WriteAccount for
// the same account.
bool GatewayAccounts::WriteAccount(std::string_view account_id,
                                const std::function<void(core::base::AccountHolder&)>& write) {
  AccountPtr account = Find(account_id);
  if (!account) return false;
  std::unique_lock lock(account->lock());
  write(*account);
  return true;
}

std::optional<std::string> GatewayAccounts::UserOfAccount(std::string_view account_id) const {
  auto owner = owners_.Get(std::string(account_id));
  if (!owner || owner->empty()) return std::nullopt;
  return owner;
}

}  // namespace yv::tradegw
