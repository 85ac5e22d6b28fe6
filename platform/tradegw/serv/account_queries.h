// AccountQueries: the trade gateway's account queries (cash, positions, orders, execution reports, the
// connection status), answered from the gateway's own live tables as copies made under the account lock
// held shared. An unknown or foreign account gets an empty list (a status of state 5). Every key of a request
// narrows the answer as its name says; a key a query cannot honour is refused with its name
// (RefusedRequest: InvalidArgument, HTTP 400). Thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_ACCOUNT_QUERIES_H_
#define YV_PLATFORM_TRADEGW_SERV_ACCOUNT_QUERIES_H_

#include <string_view>

#include "account.pb.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

class AccountQueries {
 public:
  // `held` must outlive the queries.
  explicit AccountQueries(const HeldAccounts& held) : held_(held), logger_(held.logger()) {}
  AccountQueries(const AccountQueries&) = delete;
  AccountQueries& operator=(const AccountQueries&) = delete;

  Result<core::api::Cashes> GetCash(std::string_view user_id, const trade::api::GetCashReq& req) const;
  Result<core::api::Positions> GetPositions(std::string_view user_id, const trade::api::GetPositionsReq& req) const;
  // The account's intraday (or only its unfinished) orders that the request's keys select, newest first;
  // `name` names the query in the debug record.
  Result<core::api::Orders> GetOrders(std::string_view user_id, const trade::api::GetOrdersReq& req, bool unfinished,
                                      std::string_view name) const;
  Result<core::api::ExecRpts> GetExecrpts(std::string_view user_id, const trade::api::GetExecrptsReq& req) const;
  Result<core::api::AccountStatus> GetAccountStatus(std::string_view user_id,
                                                    const trade::api::GetAccountStatusReq& req) const;

 private:
  const HeldAccounts& held_;
  const Logger logger_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ACCOUNT_QUERIES_H_
