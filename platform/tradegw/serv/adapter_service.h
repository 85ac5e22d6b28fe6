// AccountChannelLocalServer: the adapter protocol "tradegw.api.AccountChannelLocal" that the adapter processes
// of local channels call. Served only to loopback peers (the door refuses others), without the door's token
// checks: each call is admitted by its own credential, the bearer text of its "authorization" entry, which
// must be the secret of the adapter that the account's channel started last (local_channel.h). Any other
// caller (the user's platform token included), like a call about an account the gateway does not hold or
// one on another kind of channel, is answered "account not existed" and learns nothing.
//
// Reports run inline on the door's threads and reach the gateway's handlers through the account's channel;
// the command stream runs on a thread of its own, one per account ("command stream already open" for a
// second one), ends with its call or when its adapter is replaced, and takes nothing once it is cancelled.
// The report stream (PushReports) carries the same reports without an answer each: its first batch names the
// account and is admitted as a unary report is, one stream per account ("report stream already open"); each
// batch's reports go, in order, to the handlers of their unary methods, those numbered at or below the last
// one the channel took from this adapter skipped (a stream opened again after a break repeats them), and the
// batch is acknowledged with that number. A report about another account ends the stream as a refusal, so does
// a batch once the adapter is replaced; the stream runs on a thread of its own and ends with its call or the
// server's stop.
// Thread-safe; holds no state of its own.
#ifndef YV_PLATFORM_TRADEGW_SERV_ADAPTER_SERVICE_H_
#define YV_PLATFORM_TRADEGW_SERV_ADAPTER_SERVICE_H_

#include <functional>
#include <memory>
#include <string_view>

#include <google/protobuf/empty.pb.h>

#include "aclocal.service.pb.h"
#include "data.pb.h"
#include "platform/core/auth/rpc_door.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/local_channel.h"

namespace yv::tradegw {

// The refusal of a caller that is not the account's adapter (and of an unknown account).
inline constexpr std::string_view kUnknownAccountText = "account not existed";
// The refusal of a second command stream of an account.
inline constexpr std::string_view kStreamOpenText = "command stream already open";
// The refusal of a second report stream of an account.
inline constexpr std::string_view kReportStreamOpenText = "report stream already open";

// Every cached instrument (read under the cache's lock), for the adapters' login data.
using AllInstruments = std::function<data::api::Instruments()>;

class AccountChannelLocalServer {
 public:
  AccountChannelLocalServer(GatewayAccounts& accounts, AllInstruments instruments, Logger logger);

  rpc::RpcResult<::tradegw::api::GetLoginRsp> GetLogin(rpc::CallContext& ctx, const ::tradegw::api::GetLoginReq& req);
  rpc::RpcStatus PullMsg(rpc::CallContext& ctx, const ::tradegw::api::PullMsgReq& req,
                         rpc::ServerStreamWriter<::tradegw::api::PullMsgRsp>& writer);
  rpc::RpcResult<google::protobuf::Empty> SetCash(rpc::CallContext& ctx, const core::api::Cash& req);
  rpc::RpcResult<google::protobuf::Empty> SetPosition(rpc::CallContext& ctx, const core::api::Position& req);
  rpc::RpcResult<google::protobuf::Empty> SetOrder(rpc::CallContext& ctx, const core::api::Order& req);
  rpc::RpcResult<google::protobuf::Empty> SetExecRpt(rpc::CallContext& ctx, const core::api::ExecRpt& req);
  rpc::RpcResult<google::protobuf::Empty> SetAccountStatus(rpc::CallContext& ctx, const core::api::AccountStatus& req);
  rpc::RpcResult<google::protobuf::Empty> SetHeartbeat(rpc::CallContext& ctx,
                                                      const ::tradegw::api::SetHeartbeatReq& req);
  rpc::RpcStatus PushReports(rpc::CallContext& ctx, rpc::ServerStreamReader<::tradegw::api::ReportBatch>& reader,
                             rpc::ServerStreamWriter<::tradegw::api::ReportAck>& writer);

 private:
  // The account's local channel for this caller, or the error to answer.
  rpc::RpcResult<std::shared_ptr<AccountChannelLocalProcess>> Find(const rpc::CallContext& ctx,
                                                                   const std::string& account_id) const;
  // Hands `report` to the channel's handler of its kind; false when it is about another account than
  // `account_id` (or carries nothing).
  bool TakeReport(AccountChannelLocalProcess& local, const std::string& account_id,
                  ::tradegw::api::Report& report) const;

  GatewayAccounts& accounts_;
  const AllInstruments instruments_;
  const Logger logger_;
};

// Binds the nine methods; reports inline, GetLogin on the worker pool, the streams on threads of their own.
rpc::RpcStatus RegisterAccountChannelLocal(rpc::RpcDoor& door, AccountChannelLocalServer& server);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ADAPTER_SERVICE_H_
