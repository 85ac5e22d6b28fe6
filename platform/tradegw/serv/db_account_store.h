// DbAccountStore: the gateway's AccountStore over the trade gateway's database store (DBModel). Thread-safe
// as the store is; errors are the store's, unchanged.
#ifndef YV_PLATFORM_TRADEGW_SERV_DB_ACCOUNT_STORE_H_
#define YV_PLATFORM_TRADEGW_SERV_DB_ACCOUNT_STORE_H_

#include "platform/tradegw/model/tradegw_store.h"
#include "platform/tradegw/serv/account_store.h"

namespace yv::tradegw {

// Adapts DBModel to the AccountStore interface. Each override passes its arguments on and returns
// the store's result as it is, so there is no cache, lock or check at this level to keep in step
// with the database.
class DbAccountStore final : public AccountStore {
 public:
  // `db` must outlive this object.
  explicit DbAccountStore(DBModel& db) : db_(db) {}

  Result<std::map<std::string, std::string>> GetAllAccountUserMap() override { return db_.GetAllAccountUserMap(); }
  Result<std::vector<core::api::AccountConnection>> GetAllAccounts() override { return db_.GetAllAccounts(); }
  Result<std::map<std::string, std::string>> GetAllAccountCredential() override {
    return db_.GetAllAccountCredential();
  }
  Status AddAccountConnection(const std::string& user_id, const core::api::AccountConnection& connection) override {
    return db_.AddAccountConnection(user_id, connection);
  }
  // An empty account_ids is passed on too, so what it selects is decided by DBModel.
  Result<std::vector<core::api::AccountConnection>> GetAccountConnections(
      const std::string& user_id, const std::vector<std::string>& account_ids) override {
    return db_.GetAccountConnections(user_id, account_ids);
  }
  Status SetAccountConnection(const std::string& user_id, const core::api::AccountConnection& connection) override {
    return db_.SetAccountConnection(user_id, connection);
  }
  // The also argument goes to the store within the same call, so any ordering between it and the
  // account deletion is settled there.
  Status DelAccountConnections(const std::string& user_id, const std::vector<std::string>& account_ids,
                               const AlsoDelete& also) override {
    return db_.DelAccountConnections(user_id, account_ids, also);
  }
  // The credential is stored exactly as given: encryption is left to the caller. DBModel spells
  // this method and the delete one with "Credentail" but the getter with "Credential", so a search
  // needs both.
  Status SetAccountCredential(const std::string& account_id, const std::string& credential) override {
    return db_.SetAccountCredentail(account_id, credential);
  }
  Result<std::string> GetAccountCredential(const std::string& account_id) override {
    return db_.GetAccountCredential(account_id);
  }
  Status DelAccountCredential(const std::string& account_id) override { return db_.DelAccountCredentail(account_id); }

 private:
  DBModel& db_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_DB_ACCOUNT_STORE_H_
