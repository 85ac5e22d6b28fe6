// AccountStore: what the trade gateway needs of its store: account connections with their owners and the
// accounts' encrypted passwords. The trade gateway's database store implements it (db_account_store.h);
// tests may pass a failing one.
//
// Implementations are thread-safe; every operation answers the database's error unchanged, and a change of
// several steps runs in one transaction (nothing half-written on an error).
#ifndef YV_PLATFORM_TRADEGW_SERV_ACCOUNT_STORE_H_
#define YV_PLATFORM_TRADEGW_SERV_ACCOUNT_STORE_H_

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "account.pb.h"
#include "platform/core/util/status.h"

namespace yv::db {
class Executor;
}

namespace yv::tradegw {

class AccountStore {
 public:
  virtual ~AccountStore() = default;

  // Start-up readers: account id to owning user id; every connection; account id to credential.
  virtual Result<std::map<std::string, std::string>> GetAllAccountUserMap() = 0;
  virtual Result<std::vector<core::api::AccountConnection>> GetAllAccounts() = 0;
  virtual Result<std::map<std::string, std::string>> GetAllAccountCredential() = 0;

  // Inserts a connection owned by `user_id` (and the account's empty cash row). Error: the id exists.
  virtual Status AddAccountConnection(const std::string& user_id, const core::api::AccountConnection& connection) = 0;
  // The user's connections, all of them or those among `account_ids`.
  virtual Result<std::vector<core::api::AccountConnection>> GetAccountConnections(
      const std::string& user_id, const std::vector<std::string>& account_ids) = 0;
  // Updates the user's connection with the non-empty values of `connection`; no row of the user: nothing.
  virtual Status SetAccountConnection(const std::string& user_id, const core::api::AccountConnection& connection) = 0;
  // Rows of other stores that go with deleted accounts, in the delete's transaction (its executor, the ids
  // deleted); their error undoes the delete.
  using AlsoDelete = std::function<Status(db::Executor& tx, const std::vector<std::string>& deleted)>;
  // Deletes the user's accounts among `account_ids` with their dependent rows, and runs `also` in the same
  // transaction (a store without a database runs none).
  virtual Status DelAccountConnections(const std::string& user_id, const std::vector<std::string>& account_ids,
                                       const AlsoDelete& also) = 0;

  virtual Status SetAccountCredential(const std::string& account_id, const std::string& credential) = 0;
  // Empty text when none is stored.
  virtual Result<std::string> GetAccountCredential(const std::string& account_id) = 0;
  virtual Status DelAccountCredential(const std::string& account_id) = 0;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ACCOUNT_STORE_H_
