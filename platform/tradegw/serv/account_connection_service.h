// AccountConnectionService: the trade gateway's "tradegw.api.TradegwService": the caller's account
// connections, credentials, statuses and deposits, with the store, the account table and the owner map kept
// in step. Another user's account is answered as one that does not exist.
//
// Store errors are answered as plain error texts; a change that was not stored changes nothing in memory.
// Every handler takes the caller's user id, what a channel must be given of the call where it reaches a
// channel (a deleted account's logout), and the request. Thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_ACCOUNT_CONNECTION_SERVICE_H_
#define YV_PLATFORM_TRADEGW_SERV_ACCOUNT_CONNECTION_SERVICE_H_

#include <string_view>
#include <vector>

#include <google/protobuf/empty.pb.h>

#include "account.pb.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "platform/tradegw/serv/trading_channel.h"
#include "tradegw.service.pb.h"

namespace yv::tradegw {

class AccountConnectionService {
 public:
  // `held` must outlive the service.
  explicit AccountConnectionService(HeldAccounts& held) : held_(held) {}
  AccountConnectionService(const AccountConnectionService&) = delete;
  AccountConnectionService& operator=(const AccountConnectionService&) = delete;

  // Stores a new account of the user (an empty id becomes a new time-based UUID, an empty name the id) and
  // holds it on a new channel. Error: an id or name that could break out of a topic level or file name, the
  // store's.
  Result<core::api::AccountConnection> AddAccountConnection(std::string_view user_id, core::api::AccountConnection req);
  Result<core::api::AccountConnections> GetAccountConnections(std::string_view user_id,
                                                              const ::tradegw::api::GetAccountConnectionsReq& req);
  // Replaces the connection of an account that is not logged in (its channel rebuilt, the fields the change
  // left empty keeping their stored values). Error: a logged-in account, the store's.
  Result<google::protobuf::Empty> SetAccountConnection(std::string_view user_id,
                                                       const core::api::AccountConnection& req);
  // Deletes the accounts; each of the user's leaves logged out (with `call` forwarded to its channel) and its
  // channel stopped. Error: FailedPrecondition, naming each account and its number, when any of them has an
  // order of the current trading day that is not final (nothing is deleted then); the store's (nothing is
  // changed in memory then). From the check on, the accounts admit no order.
  Result<google::protobuf::Empty> DelAccountConnections(std::string_view user_id, const ChannelContext& call,
                                                        const ::tradegw::api::DelAccountConnectionsReq& req);
  Result<core::api::AccountStatuses> GetAccountStatuses(std::string_view user_id,
                                                        const ::tradegw::api::GetAccountStatusesReq& req) const;
  Result<google::protobuf::Empty> SetAccountCumInout(std::string_view user_id,
                                                     const ::tradegw::api::SetAccountCumInoutReq& req);
  Result<google::protobuf::Empty> SetAccountCredential(std::string_view user_id,
                                                       const ::tradegw::api::SetAccountCredentialReq& req);
  Result<google::protobuf::Empty> DelAccountCredential(std::string_view user_id,
                                                       const ::tradegw::api::DelAccountCredentialReq& req);
  Result<::tradegw::api::GetAccountCredentialRsp> GetAccountCredential(
      std::string_view user_id, const ::tradegw::api::GetAccountCredentialReq& req);

 private:
  // Closes the accounts to new orders, within their admission sections, unless one has an order of the day
  // that is not final: FailedPrecondition then, and nothing closed.
  Status CloseToOrders(std::vector<AccountPtr>& accounts);
  void ReopenToOrders(const std::vector<AccountPtr>& accounts);

  HeldAccounts& held_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ACCOUNT_CONNECTION_SERVICE_H_
