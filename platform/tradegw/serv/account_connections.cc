// Account connections, credentials, statuses and channel lists of TradeGwServer: the store, the account table
// and the owner map kept in step, for the caller's own accounts only.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "channel.service.grpc.pb.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/base/time_uuid.h"
#include "platform/core/util/key_in_use.h"
#include "platform/tradegw/serv/trade_gw_server.h"

namespace yv::tradegw {

namespace {

// The answer to adding an account id that is stored already, whoever holds it.
constexpr std::string_view kAccountIdInUse = "account id already in use";

// Ids become MQTT topic levels and file names: refused when they could break out of one.
Status CheckIdText(std::string_view what, std::string_view id) {
  // "+" and "#" would act as wildcards in an MQTT subscription, "/" would add a topic level, and
  // ".." or NUL could change which file a path names. For example "desk-1" passes and "desk/1"
  // does not.
  if (id.find('/') != std::string_view::npos || id.find('+') != std::string_view::npos ||
      id.find('#') != std::string_view::npos || id.find('\0') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return Status::InvalidArgument(std::string(what) + " must not contain \"/\", \"+\", \"#\", NUL or \"..\"");
  }
  return Status();
}

// The level test here saves the logging call, not the work of building the fields: a caller's
// MaskedDebugText arguments are evaluated before this function runs. Handlers that test Enabled
// themselves avoid that work when debug is off.
void DebugRecord(const Logger& log, std::string_view name, std::initializer_list<LogField> fields) {
  if (log.Enabled(LogLevel::kDebug)) log.Debug(name, fields);
}

}  // namespace

// Like the other handlers that act for a user, this one takes the user's profile from the call
// first and returns that error before anything is read or changed. `req` is a copy that is filled
// in, stored and sent back, so the caller learns a generated id and the times from it.
RpcResult<core::api::AccountConnection> TradeGwServer::AddAccountConnection(const CallContext& ctx,
                                                                            core::api::AccountConnection req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  if (!req.has_account()) return rpc::RpcStatus::Unknown("account connection without account record");
  req.DiscardUnknownFields();
  core::api::Account& account = *req.mutable_account();
  // Defaults come before the check and in this order, as the name may borrow the id: id "A7" with
  // no name is stored as "A7" named "A7".
  if (account.account_id().empty()) account.set_account_id(core::base::NewTimeUuid());
  if (account.account_name().empty()) account.set_account_name(account.account_id());
  // The pairs hold views into `account`, so its id and name must not be changed inside this loop.
  for (const auto& [what, id] : {std::pair<std::string_view, std::string_view>{"account_id", account.account_id()},
                                 {"account_name", account.account_name()}}) {
    if (Status s = CheckIdText(what, id); !s.ok()) return rpc::FromStatus(s);
  }
  // The gateway's clock overrides any times in the request, in whole seconds. The creation time
  // has to stay stable afterwards, because the credential's key depends on it.
  google::protobuf::Timestamp now;
  now.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(scheduler_.Now().time_since_epoch()).count());
  *account.mutable_created_at() = now;
  *account.mutable_updated_at() = now;

  // A reference into the profile, not a copy: `profile` has to live as long as `user_id` is used.
  const std::string& user_id = (*profile)->user_id();
  // An id stored already, for this user or another, is answered in the gateway's words, never the database's.
  Status stored = KeyInUse(store_.AddAccountConnection(user_id, req), kAccountIdInUse, logger_, "AddAccountConnection");
  // Memory follows the store. A refused id must not reach Put or SetOwner, which would disturb the
  // account already held under that id.
  if (stored.ok()) {
    accounts_.Put(NewAccount(req));
    accounts_.SetOwner(account.account_id(), user_id);
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    const std::string text = rpc::MaskedDebugText(req);
    if (stored.ok()) {
      logger_.Debug("AddAccountConnection", {{"in", text}, {"res", text}});
    } else {
      logger_.Debug("AddAccountConnection", {{"in", text}, {"res", text}, ErrorField(stored)});
    }
  }
  if (!stored.ok()) return rpc::FromStatus(stored);
  return req;
}

// Answers from the stored rows, whether or not an account is held in memory for them. The
// request's ids are passed to the store unchanged, together with the user id.
RpcResult<core::api::AccountConnections> TradeGwServer::GetAccountConnections(
    const CallContext& ctx, const ::tradegw::api::GetAccountConnectionsReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  std::vector<std::string> ids(req.account_ids().begin(), req.account_ids().end());
  auto connections = store_.GetAccountConnections((*profile)->user_id(), ids);
  core::api::AccountConnections answer;
  if (connections.ok()) {
    for (core::api::AccountConnection& connection : *connections) *answer.add_data() = std::move(connection);
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    if (connections.ok()) {
      logger_.Debug("GetAccountConnections", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
    } else {
      logger_.Debug("GetAccountConnections", {{"in", rpc::MaskedDebugText(req)}, ErrorField(connections.status())});
    }
  }
  if (!connections.ok()) return rpc::FromStatus(connections.status());
  return answer;
}

// Works by replacement: the row is updated and read back, and a new account made from it takes the
// old one's place. An id the user does not hold leaves `old` null, so nothing is changed and Empty
// is answered.
RpcResult<google::protobuf::Empty> TradeGwServer::SetAccountConnection(const CallContext& ctx,
                                                                       const core::api::AccountConnection& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  if (!req.has_account()) return rpc::RpcStatus::Unknown("account connection without account record");
  const std::string& user_id = (*profile)->user_id();
  const std::string& account_id = req.account().account_id();
  AccountPtr old = accounts_.FindOwned(account_id, user_id);
  Status error;
  if (old) {
    // The settings go into a rebuilt channel and the old one is stopped, which would cut off a
    // live session; so a logged-in account is refused before the store is touched.
    if (old->channel().GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
      error = Status::FailedPrecondition("账户已登录，不可以修改账户设置");
    } else {
      core::api::AccountConnection given = req;
      given.DiscardUnknownFields();
      // Cleared so that the stored creation time stays: an empty field means no change, and a new
      // time here would leave the credential under a different key.
      given.mutable_account()->clear_created_at();
      error = store_.SetAccountConnection(user_id, given);
      // Fields the change left empty keep their stored values: the new record is the stored one.
      Result<std::vector<core::api::AccountConnection>> stored =
          error.ok() ? store_.GetAccountConnections(user_id, {account_id})
                     : Result<std::vector<core::api::AccountConnection>>(error);
      // If the update failed, `stored` was built from that same error and no reread took place.
      // Only a failure of the reread itself is picked up here.
      if (error.ok() && !stored.ok()) error = stored.status();
      if (error.ok() && !stored->empty()) {
        core::api::AccountConnection connection = stored->front();
        // A row that has no creation time takes the replaced account's, so the credential copied
        // below still matches its key.
        if (!connection.account().has_created_at()) {
          connection.mutable_account()->mutable_created_at()->set_seconds(old->created_at_seconds());
        }
        // The new account is complete, credential included, before Put makes it visible. The old
        // channel is stopped last, once lookups no longer lead to it.
        AccountPtr replacement = NewAccount(connection);
        replacement->set_credential(old->credential());  // same id and creation time: the same key
        accounts_.Put(std::move(replacement));
        old->channel().Stop();
      }
    }
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      logger_.Debug("SetAccountConnection", {{"in", rpc::MaskedDebugText(req)}});
    } else {
      logger_.Debug("SetAccountConnection", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    }
  }
  if (!error.ok()) return rpc::FromStatus(error);
  return google::protobuf::Empty();
}

// Works in three stages: channels, rows, memory. Each runs only if the one before succeeded, so a
// failure in the first two leaves the account table and the owner map as they were.
RpcResult<google::protobuf::Empty> TradeGwServer::DelAccountConnections(
    const CallContext& ctx, const ::tradegw::api::DelAccountConnectionsReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  const std::string& user_id = (*profile)->user_id();
  std::vector<std::string> owned;
  for (const std::string& id : req.account_ids()) {
    // Keeps the first mention of each id the user owns, so [A, A, B] logs out and clears A once.
    // Ids of other users drop out here without an error.
    if (accounts_.IsOwner(id, user_id) && std::find(owned.begin(), owned.end(), id) == owned.end()) {
      owned.push_back(id);
    }
  }
  // First the accounts leave logged out and the channels' own data goes (a local adapter is ended and its folder
  // removed), so no adapter trades for them or writes their data while they go.
  Status error;
  const ChannelContext channel_ctx = ChannelContext::From(ctx);
  for (const std::string& id : owned) {
    // An id can have an owner but no held account; it has no channel to clear and is passed over,
    // yet still loses its owner entry in the last stage.
    AccountPtr account = accounts_.Find(id);
    if (!account) continue;
    // The logout's result is ignored, so a failed logout does not hold up the delete, whereas a
    // failure to remove the channel's data does.
    if (account->channel().GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
      trade::api::LogoutReq logout;
      logout.set_account_id(id);
      (void)account->channel().Logout(channel_ctx, logout);
    }
    error = account->channel().RemoveAccountData();
    if (!error.ok()) break;
  }
  // Then one transaction: the gateway's rows and those the other subsystems keep under the accounts. On an
  // error the accounts stay, logged out, their channels usable.
  if (error.ok()) {
    // The full request list, repeats and ids not in `owned` included; the user id goes along with
    // it.
    std::vector<std::string> ids(req.account_ids().begin(), req.account_ids().end());
    // Run by the store with its own executor, so the holders' deletes and the gateway's stand or
    // fall together. A holder that returns an error keeps the ones after it from being called.
    const auto holders_rows = [this](db::Executor& tx, const std::vector<std::string>& deleted) -> Status {
      for (api::AccountDataHolder* holder : account_data_) {
        if (Status s = holder->DeleteRows(tx, deleted); !s.ok()) return s;
      }
      return Status();
    };
    error = store_.DelAccountConnections(user_id, ids, holders_rows);
  }
  if (error.ok() && !owned.empty()) {
    for (const std::string& id : owned) {
      // The channel is reached through the account table, so it has to be stopped before the entry
      // is removed.
      if (AccountPtr account = accounts_.Find(id)) account->channel().Stop();
      accounts_.Remove(id);
      accounts_.RemoveOwner(id);
    }
    // Gone from the tables: the day's orders of the journal and what the other subsystems hold in memory.
    if (journal_) error = journal_->Forget(owned);
    // The call sits in the `if` initializer, so each holder's Forget runs whatever `error` holds;
    // the condition only decides whether its status is kept. The first failure wins, and later
    // ones are not reported.
    for (api::AccountDataHolder* holder : account_data_) {
      if (Status s = holder->Forget(owned); error.ok()) error = s;
    }
  }
  if (logger_.Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      logger_.Debug("DelAccountConnections", {{"in", rpc::MaskedDebugText(req)}});
    } else {
      logger_.Debug("DelAccountConnections", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    }
  }
  if (!error.ok()) {
    logger_.Error("account delete failed", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    return rpc::FromStatus(error);
  }
  return google::protobuf::Empty();
}

// Reads each state live from the account's channel. The answer matches the request entry by entry,
// so ids [A, X, A] with X not the user's give A's state, disconnected, and A's state again.
RpcResult<core::api::AccountStatuses> TradeGwServer::GetAccountStatuses(
    const CallContext& ctx, const ::tradegw::api::GetAccountStatusesReq& req) const {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  core::api::AccountStatuses answer;
  for (const std::string& id : req.account_ids()) {
    core::api::AccountStatus* status = answer.add_data();
    status->set_account_id(id);
    if (AccountPtr account = accounts_.FindOwned(id, (*profile)->user_id())) {
      *status->mutable_status() = account->channel().GetChannelStatus();
    } else {
      status->mutable_status()->set_state(core::api::ConnectionStatus::State_DISCONNECTED);
    }
  }
  DebugRecord(logger_, "GetAccountStatuses", {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
  return answer;
}

RpcResult<google::protobuf::Empty> TradeGwServer::SetAccountCumInout(const CallContext& ctx,
                                                                     const ::tradegw::api::SetAccountCumInoutReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  // NaN or an infinity would spoil any sum it entered, so it is refused before the account is
  // looked up. An account the user does not hold is skipped and answered with Empty.
  if (!std::isfinite(req.cum_inout())) return rpc::RpcStatus::Unknown("cum_inout must be a finite number");
  if (AccountPtr account = accounts_.FindOwned(req.account_id(), (*profile)->user_id())) {
    reports_.SetCumInout(account, req.cum_inout());
  }
  DebugRecord(logger_, "SetAccountCumInout", {{"in", rpc::MaskedDebugText(req)}});
  return google::protobuf::Empty();
}

// The password is encoded by the held account itself, so an account that is not in memory gets
// NotFound and nothing is stored.
RpcResult<google::protobuf::Empty> TradeGwServer::SetAccountCredential(
    const CallContext& ctx, const ::tradegw::api::SetAccountCredentialReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  const std::string& user_id = (*profile)->user_id();
  AccountPtr account = accounts_.FindOwned(req.account_id(), user_id);
  Status error;
  if (!account) {
    error = Status::NotFound("Account not exist.");
  } else if (auto encoded = account->EncodeCredential(req.password()); !encoded.ok()) {
    error = encoded.status();
  } else {
    // Stored first: a password that did not reach the store is not announced as saved.
    error = store_.SetAccountCredential(req.account_id(), *encoded);
    if (error.ok()) account->set_credential(std::move(*encoded));
  }
  if (error.ok()) {
    // Only the two ids are logged, as the request carries the password.
    DebugRecord(logger_, "SetAccountCredential", {{"userId", user_id}, {"accountId", req.account_id()}});
  } else {
    DebugRecord(logger_, "SetAccountCredential", {{"userId", user_id}, {"accountId", req.account_id()}, ErrorField(error)});
    return rpc::FromStatus(error);
  }
  return google::protobuf::Empty();
}

RpcResult<google::protobuf::Empty> TradeGwServer::DelAccountCredential(
    const CallContext& ctx, const ::tradegw::api::DelAccountCredentialReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  const std::string& user_id = (*profile)->user_id();
  AccountPtr account = accounts_.FindOwned(req.account_id(), user_id);
  Status error;
  if (!account) {
    error = Status::NotFound("Account not exist.");
  } else {
    // The held credential is emptied only after the store has dropped its own, so a failed delete
    // leaves the one in memory usable.
    error = store_.DelAccountCredential(req.account_id());
    if (error.ok()) account->set_credential("");
  }
  if (error.ok()) {
    DebugRecord(logger_, "DelAccountCredential", {{"userId", user_id}});
    return google::protobuf::Empty();
  }
  DebugRecord(logger_, "DelAccountCredential", {{"userId", user_id}, ErrorField(error)});
  return rpc::FromStatus(error);
}

// The answer carries a yes or no, not the credential. It is read from the store, where empty text
// counts as none, and an account the user does not hold is answered as having none.
RpcResult<::tradegw::api::GetAccountCredentialRsp> TradeGwServer::GetAccountCredential(
    const CallContext& ctx, const ::tradegw::api::GetAccountCredentialReq& req) {
  auto profile = rpc::GetUserProfile(ctx);
  if (!profile.ok()) return profile.status();
  const std::string& user_id = (*profile)->user_id();
  ::tradegw::api::GetAccountCredentialRsp answer;
  Status error;
  if (accounts_.IsOwner(req.account_id(), user_id) && accounts_.Find(req.account_id())) {
    auto stored = store_.GetAccountCredential(req.account_id());
    if (stored.ok()) {
      answer.set_has_credential(!stored->empty());
    } else {
      error = stored.status();
    }
  }
  if (error.ok()) {
    DebugRecord(logger_, "GetAccountCredential", {{"userId", user_id}, {"res", rpc::MaskedDebugText(answer)}});
    return answer;
  }
  DebugRecord(logger_, "GetAccountCredential", {{"userId", user_id}, {"res", rpc::MaskedDebugText(answer)}, ErrorField(error)});
  return rpc::FromStatus(error);
}

RpcResult<core::api::AccountChannels> TradeGwServer::GetAccountChannels(const CallContext& ctx,
                                                                        const trade::api::GetAccountChannelsReq& req) {
  core::api::AccountChannels answer;
  // With the folder source the builder has the whole list, so no remote call is made and the
  // deadline and token below play no part.
  if (builder_.source() == kChannelSourceFolder) {
    for (core::api::AccountChannel& channel : builder_.SupportedChannels()) *answer.add_data() = std::move(channel);
    DebugRecord(logger_, "GetAccountChannels", {{"in", rpc::MaskedDebugText(req)}, {"res", answer.data_size()}});
    return answer;
  }
  std::shared_ptr<grpc::Channel> channel;
  {
    // The lock covers making the channel and copying its pointer, not the call itself, so a slow
    // resource service does not block other callers here.
    std::lock_guard<std::mutex> lock(resource_mu_);
    if (!resource_channel_) {
      grpc::ChannelArguments args;
      // Caps the wait between reconnect attempts at 120000 ms, that is two minutes.
      args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 120000);
      resource_channel_ = grpc::CreateCustomChannel(builder_.address(), grpc::InsecureChannelCredentials(), args);
    }
    channel = resource_channel_;
  }
  auto stub = trade::api::AccountChannelService::NewStub(channel);
  // The token is sent with each call rather than tied to the channel, which is why callers can
  // share one channel. A call without the header is treated as having empty text there.
  const std::string token = BearerTokenOf(ctx.MetadataValue("authorization").value_or(""));
  // Fixed once, before the first attempt: retries share what is left of the time instead of each
  // starting a new allowance.
  const auto deadline = std::chrono::system_clock::now() + options_.resource_call_deadline;
  const grpc::Status status = rpc::CallWithRetry(
      rpc::RetryPolicy{.max_attempts = 3},
      [&](grpc::ClientContext& call) {
        call.set_deadline(deadline);
        call.AddMetadata("authorization", "bearer " + token);
      },
      [&](grpc::ClientContext& call) {
        // Drops whatever an earlier attempt may have put into `answer`, so entries of two attempts
        // cannot mix.
        answer.Clear();
        return stub->GetAccountChannels(&call, req, &answer);
      },
      deadline);
  if (!status.ok()) {
    DebugRecord(logger_, "GetAccountChannels", {{"in", rpc::MaskedDebugText(req)}, {"error", status.error_message()}});
    return rpc::RpcStatus::Unknown(status.error_message());
  }
  // Fields this build's message types do not know are removed, so they are not passed on to the
  // caller.
  answer.DiscardUnknownFields();
  DebugRecord(logger_, "GetAccountChannels", {{"in", rpc::MaskedDebugText(req)}, {"res", answer.data_size()}});
  return answer;
}

RpcResult<core::api::AccountChannels> TradeGwServer::GetAllAccountChannels(const CallContext&,
                                                                           const trade::api::GetAllAccountChannelsReq&) {
  // Answers an empty list without asking the builder or the resource service.
  return core::api::AccountChannels();
}

}  // namespace yv::tradegw
