// MemoryAccountStore: an AccountStore in memory for tests of the gateway's operations, with a switch that
// makes every operation fail (to show that nothing is announced or changed that the store did not keep).
// Thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_MEMORY_ACCOUNT_STORE_H_
#define YV_PLATFORM_TRADEGW_SERV_MEMORY_ACCOUNT_STORE_H_

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/tradegw/serv/account_store.h"

namespace yv::tradegw::testing {

class MemoryAccountStore final : public AccountStore {
 public:
  // Every operation answers this error from now on (nullopt: works again).
  void FailWith(std::optional<std::string> error);
  size_t ConnectionCount() const;

  Result<std::map<std::string, std::string>> GetAllAccountUserMap() override;
  Result<std::vector<core::api::AccountConnection>> GetAllAccounts() override;
  Result<std::map<std::string, std::string>> GetAllAccountCredential() override;
  Status AddAccountConnection(const std::string& user_id, const core::api::AccountConnection& connection) override;
  Result<std::vector<core::api::AccountConnection>> GetAccountConnections(
      const std::string& user_id, const std::vector<std::string>& account_ids) override;
  Status SetAccountConnection(const std::string& user_id, const core::api::AccountConnection& connection) override;
  // Without a database: `also` is not run.
  Status DelAccountConnections(const std::string& user_id, const std::vector<std::string>& account_ids,
                               const AlsoDelete& also) override;
  Status SetAccountCredential(const std::string& account_id, const std::string& credential) override;
  Result<std::string> GetAccountCredential(const std::string& account_id) override;
  Status DelAccountCredential(const std::string& account_id) override;

 private:
  struct Row {
    std::string user_id;
    core::api::AccountConnection connection;
  };
  std::optional<Status> Failure() const;

  mutable std::mutex mu_;
  std::optional<std::string> failure_;              // guarded by mu_
  std::vector<Row> rows_;                           // guarded by mu_; insertion order
  std::map<std::string, std::string> credentials_;  // guarded by mu_
};

}  // namespace yv::tradegw::testing

#endif  // YV_PLATFORM_TRADEGW_SERV_MEMORY_ACCOUNT_STORE_H_
