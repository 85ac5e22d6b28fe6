// What other subsystems keep under a trading account (risk rules, flags and logs, performance figures), as the
// trade gateway removes it when the account is deleted, so that a later owner of the same id starts empty.
// Start-up hands the gateway every holder.
//
// The gateway deletes an account in this order: its channel is logged out and stopped, the channel's own data
// (a local adapter's folder) goes, then one transaction deletes the gateway's rows and, through DeleteRows, every
// holder's; once it committed, the account leaves the gateway's table and each holder's Forget runs. An error of
// a step ends the delete there and is its answer.
//
// Implementations are thread-safe.
#ifndef YV_PLATFORM_CORE_API_ACCOUNT_DATA_H_
#define YV_PLATFORM_CORE_API_ACCOUNT_DATA_H_

#include <string>
#include <vector>

#include "platform/core/util/status.h"

namespace yv::db {
class Executor;
}

namespace yv::api {

class AccountDataHolder {
 public:
  virtual ~AccountDataHolder() = default;

  // Deletes the holder's rows of the accounts through `tx`, the executor of the gateway's transaction (the
  // stores share one database), so they go with the gateway's rows or not at all. Answers the first error.
  virtual Status DeleteRows(db::Executor& tx, const std::vector<std::string>& account_ids) = 0;

  // After that transaction committed and the accounts left the gateway's table: forgets what is held of them
  // in memory and drops work still queued for them, so nothing of them is stored later. Answers an error of
  // a store write it makes.
  virtual Status Forget(const std::vector<std::string>& account_ids) = 0;
};

}  // namespace yv::api

#endif  // YV_PLATFORM_CORE_API_ACCOUNT_DATA_H_
