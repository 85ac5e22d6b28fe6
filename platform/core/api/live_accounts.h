// The trade gateway's live account table, as risk control and performance statistics reach it: every
// account the gateway holds, each read or written under the gateway's own account lock, and the owner of
// each account.
//
// The callbacks run with the account's lock held (shared for reads, exclusive for writes): they must not
// block, call out (I/O, publisher, channel) or take another owner's lock; collect under the lock, act after
// it. The AccountHolder handed to them is the gateway's own live record, valid only during the call.
//
// Thread-safe.
#ifndef YV_PLATFORM_CORE_API_LIVE_ACCOUNTS_H_
#define YV_PLATFORM_CORE_API_LIVE_ACCOUNTS_H_

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/base/account_base.h"

namespace yv::api {

class LiveAccounts {
 public:
  virtual ~LiveAccounts() = default;

  // The ids of the accounts held now, in no particular order.
  virtual std::vector<std::string> AccountIds() const = 0;

  // Runs `read` on the account with its lock held shared. False (and `read` not called) for an unknown id.
  virtual bool ReadAccount(std::string_view account_id,
                           const std::function<void(core::base::AccountHolder&)>& read) const = 0;

  // Runs `write` on the account with its lock held exclusively. False for an unknown id.
  virtual bool WriteAccount(std::string_view account_id,
                            const std::function<void(core::base::AccountHolder&)>& write) = 0;

  // The user id that owns the account; nullopt for an unknown account.
  virtual std::optional<std::string> UserOfAccount(std::string_view account_id) const = 0;
};

// Who owns an id (an account, a strategy): the owning user id, nullopt when the id is unknown or has no
// owner. Thread-safe; never blocks on I/O.
class OwnerLookup {
 public:
  virtual ~OwnerLookup() = default;
  virtual std::optional<std::string> UserOf(std::string_view id) const = 0;
};

}  // namespace yv::api

#endif  // YV_PLATFORM_CORE_API_LIVE_ACCOUNTS_H_
