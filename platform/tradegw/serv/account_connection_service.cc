/*
 * Manages a user's trading accounts in two places, the store and the accounts held in memory, both
 * reached through `held_`. Adding, changing and credential calls write to the store first and
 * touch memory only when that succeeded. Deleting goes further: it closes the accounts to orders,
 * clears their channels, deletes the rows in one transaction and only then drops them from memory,
 * reopening them on an error. Most handlers gather their outcome in a local status, log it at
 * debug level and then turn it into the answer.
 */
#include "platform/tradegw/serv/account_connection_service.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "platform/core/auth/debug_text.h"
#include "platform/core/base/time_uuid.h"
#include "platform/core/util/key_in_use.h"
#include "platform/tradegw/serv/service_answers.h"

namespace yv::tradegw {

namespace {

// The answer to adding an account id that is stored already, whoever holds it.
constexpr std::string_view kAccountIdInUse = "account id already in use";

// Ids become MQTT topic levels and file names: refused when they could break out of one.
Status CheckIdText(std::string_view what, std::string_view id) {
  // In MQTT "/" separates topic levels and "+" and "#" are wildcards; NUL ends a C string early
  // and ".." climbs out of a folder. A single dot is fine: "a.b" passes, "a..b" is refused. Empty
  // text passes too, so callers fill in defaults first.
  if (id.find('/') != std::string_view::npos || id.find('+') != std::string_view::npos ||
      id.find('#') != std::string_view::npos || id.find('\0') != std::string_view::npos ||
      id.find("..") != std::string_view::npos) {
    return Status::InvalidArgument(std::string(what) + " must not contain \"/\", \"+\", \"#\", NUL or \"..\"");
  }
  return Status();
}

}  // namespace

Result<core::api::AccountConnection> AccountConnectionService::AddAccountConnection(std::string_view user_id_view,
                                                                                    core::api::AccountConnection req) {
  if (!req.has_account()) return Status::Internal("account connection without account record");
  req.DiscardUnknownFields();
  core::api::Account& account = *req.mutable_account();
  // The id is settled before the name because an empty name takes the id: if both are empty, both
  // become the same new UUID. The check below then covers given and generated text alike.
  if (account.account_id().empty()) account.set_account_id(core::base::NewTimeUuid());
  if (account.account_name().empty()) account.set_account_name(account.account_id());
  for (const auto& [what, id] : {std::pair<std::string_view, std::string_view>{"account_id", account.account_id()},
                                 {"account_name", account.account_name()}}) {
    if (Status s = CheckIdText(what, id); !s.ok()) return PlainError(s);
  }
  google::protobuf::Timestamp now;
  now.set_seconds(std::chrono::duration_cast<std::chrono::seconds>(held_.scheduler().Now().time_since_epoch()).count());
  *account.mutable_created_at() = now;
  *account.mutable_updated_at() = now;

  const std::string user_id(user_id_view);
  // An id stored already, for this user or another, is answered in the gateway's words, never the database's.
  Status stored = KeyInUse(held_.store().AddAccountConnection(user_id, req), kAccountIdInUse, held_.logger(),
                           "AddAccountConnection");
  // Only a stored row gets a held account. When the id is refused, the account already held under
  // it, perhaps another user's, keeps its place and its owner.
  if (stored.ok()) {
    held_.accounts().Put(held_.NewAccount(req));
    held_.accounts().SetOwner(account.account_id(), user_id);
  }
  if (held_.logger().Enabled(LogLevel::kDebug)) {
    const std::string text = rpc::MaskedDebugText(req);
    if (stored.ok()) {
      held_.logger().Debug("AddAccountConnection", {{"in", text}, {"res", text}});
    } else {
      held_.logger().Debug("AddAccountConnection", {{"in", text}, {"res", text}, ErrorField(stored)});
    }
  }
  if (!stored.ok()) return PlainError(stored);
  return req;
}

// Reads the store, not the held accounts. An empty id list is passed on as it is, and on a store
// error only the error goes back.
Result<core::api::AccountConnections> AccountConnectionService::GetAccountConnections(
    std::string_view user_id, const ::tradegw::api::GetAccountConnectionsReq& req) {
  std::vector<std::string> ids(req.account_ids().begin(), req.account_ids().end());
  auto connections = held_.store().GetAccountConnections(std::string(user_id), ids);
  core::api::AccountConnections answer;
  if (connections.ok()) {
    for (core::api::AccountConnection& connection : *connections) *answer.add_data() = std::move(connection);
  }
  if (held_.logger().Enabled(LogLevel::kDebug)) {
    if (connections.ok()) {
      held_.logger().Debug("GetAccountConnections",
                           {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
    } else {
      held_.logger().Debug("GetAccountConnections",
                           {{"in", rpc::MaskedDebugText(req)}, ErrorField(connections.status())});
    }
  }
  if (!connections.ok()) return PlainError(connections.status());
  return answer;
}

// Updates the stored row, reads it back and swaps in a new account built from the result, rather
// than altering the held one in place. For an id the user does not hold, nothing is stored and the
// answer is still Empty.
Result<google::protobuf::Empty> AccountConnectionService::SetAccountConnection(
    std::string_view user_id_view, const core::api::AccountConnection& req) {
  if (!req.has_account()) return Status::Internal("account connection without account record");
  const std::string user_id(user_id_view);
  const std::string& account_id = req.account().account_id();
  AccountPtr old = held_.accounts().FindOwned(account_id, user_id);
  Status error;
  if (old) {
    if (old->channel().GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
      error = Status::FailedPrecondition("账户已登录，不可以修改账户设置");
    } else {
      core::api::AccountConnection given = req;
      given.DiscardUnknownFields();
      // A field left empty keeps its stored value, so clearing this one stops a request from
      // moving the creation time, on which the credential's key depends.
      given.mutable_account()->clear_created_at();
      error = held_.store().SetAccountConnection(user_id, given);
      // Fields the change left empty keep their stored values: the new record is the stored one.
      Result<std::vector<core::api::AccountConnection>> stored =
          error.ok() ? held_.store().GetAccountConnections(user_id, {account_id})
                     : Result<std::vector<core::api::AccountConnection>>(error);
      if (error.ok() && !stored.ok()) error = stored.status();
      if (error.ok() && !stored->empty()) {
        core::api::AccountConnection connection = stored->front();
        if (!connection.account().has_created_at()) {
          connection.mutable_account()->mutable_created_at()->set_seconds(old->created_at_seconds());
        }
        // The order matters. The credential is set before Put, so no lookup finds the new account
        // without it; the old channel stops after Put, when lookups already lead to the
        // replacement.
        AccountPtr replacement = held_.NewAccount(connection);
        replacement->set_credential(old->credential());  // same id and creation time: the same key
        held_.accounts().Put(std::move(replacement));
        old->channel().Stop();
      }
    }
  }
  if (held_.logger().Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      held_.logger().Debug("SetAccountConnection", {{"in", rpc::MaskedDebugText(req)}});
    } else {
      held_.logger().Debug("SetAccountConnection", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    }
  }
  if (!error.ok()) return PlainError(error);
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> AccountConnectionService::DelAccountConnections(
    std::string_view user_id_view, const ChannelContext& call, const ::tradegw::api::DelAccountConnectionsReq& req) {
  const std::string user_id(user_id_view);
  std::vector<std::string> owned;
  for (const std::string& id : req.account_ids()) {
    // Repeats are dropped: [A, B, A] gives [A, B]. CloseToOrders locks one mutex per account, and
    // locking the same std::mutex twice on one thread is undefined behaviour.
    if (held_.accounts().IsOwner(id, user_id) && std::find(owned.begin(), owned.end(), id) == owned.end()) {
      owned.push_back(id);
    }
  }
  // None goes while it has an order of the day on its way: those orders would be stranded, out of sight.
  // From here on the accounts take no order; on a later error they take orders again.
  std::vector<AccountPtr> closed;
  for (const std::string& id : owned) {
    // An owned id with no held account has nothing to close but stays in `owned`, so its owner
    // entry still goes at the end.
    if (AccountPtr account = held_.accounts().Find(id)) closed.push_back(std::move(account));
  }
  Status error = CloseToOrders(closed);
  // CloseToOrders closed nothing in this case, so there is nothing to reopen.
  if (!error.ok()) {
    DebugRecord(held_.logger(), "DelAccountConnections", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    return error;
  }
  // First the accounts leave logged out and the channels' own data goes (a local adapter is ended and its folder
  // removed), so no adapter trades for them or writes their data while they go.
  for (const std::string& id : owned) {
    AccountPtr account = held_.accounts().Find(id);
    if (!account) continue;
    if (account->channel().GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
      trade::api::LogoutReq logout;
      logout.set_account_id(id);
      (void)account->channel().Logout(call, logout);
    }
    error = account->channel().RemoveAccountData();
    // Ends the pass at the first failure: with [A, B, C] failing at B, C is left alone and the
    // store step is skipped, so no row is deleted.
    if (!error.ok()) break;
  }
  // Then one transaction: the gateway's rows and those the other subsystems keep under the accounts. On an
  // error the accounts stay, logged out, their channels usable.
  if (error.ok()) {
    std::vector<std::string> ids(req.account_ids().begin(), req.account_ids().end());
    // Each holder deletes through the executor it is given, which puts its rows into the same
    // transaction as the gateway's. The first holder that fails ends the loop, and its error goes
    // back to the store.
    const auto holders_rows = [this](db::Executor& tx, const std::vector<std::string>& deleted) -> Status {
      for (api::AccountDataHolder* holder : held_.account_data()) {
        if (Status s = holder->DeleteRows(tx, deleted); !s.ok()) return s;
      }
      return Status();
    };
    error = held_.store().DelAccountConnections(user_id, ids, holders_rows);
  }
  if (error.ok() && !owned.empty()) {
    for (const std::string& id : owned) {
      if (AccountPtr account = held_.accounts().Find(id)) account->channel().Stop();
      held_.accounts().Remove(id);
      held_.accounts().RemoveOwner(id);
    }
    // Gone from the tables: the day's orders of the journal and what the other subsystems hold in memory.
    if (OrderJournal* journal = held_.journal()) error = journal->Forget(owned);
    // Every holder is asked to forget, even after a failure, and the first error is the one kept:
    // if the journal fails and then a holder does, the journal's is answered.
    for (api::AccountDataHolder* holder : held_.account_data()) {
      if (Status s = holder->Forget(owned); error.ok()) error = s;
    }
  }
  if (held_.logger().Enabled(LogLevel::kDebug)) {
    if (error.ok()) {
      held_.logger().Debug("DelAccountConnections", {{"in", rpc::MaskedDebugText(req)}});
    } else {
      held_.logger().Debug("DelAccountConnections", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    }
  }
  if (!error.ok()) {
    held_.logger().Error("account delete failed", {{"in", rpc::MaskedDebugText(req)}, ErrorField(error)});
    ReopenToOrders(closed);
    return PlainError(error);
  }
  // On success the accounts stay closed, so code that still has a pointer to one finds it shut to
  // new orders.
  return google::protobuf::Empty();
}

// Holds the admission sections of all the accounts at once, from before the count until the flags
// are set, so no order slips in between. The accounts must be distinct and not null; the caller's
// list is left sorted.
Status AccountConnectionService::CloseToOrders(std::vector<AccountPtr>& accounts) {
  // Sections in id order: two deletes of overlapping lists never wait for each other in a circle.
  std::sort(accounts.begin(), accounts.end(),
            [](const AccountPtr& a, const AccountPtr& b) { return a->id() < b->id(); });
  std::vector<std::unique_lock<std::mutex>> sections;
  sections.reserve(accounts.size());
  for (const AccountPtr& account : accounts) sections.emplace_back(account->admission());
  // Worked out once, so all accounts are counted against the same start of day even if the day
  // changes meanwhile.
  const int64_t day_start = TradingDayStart(
      std::chrono::duration_cast<std::chrono::seconds>(held_.scheduler().Now().time_since_epoch()).count(),
      held_.options().trading_day_start_hour);
  std::string busy;
  for (const AccountPtr& account : accounts) {
    size_t working = 0;
    {
      // Held for the count only, and taken inside the admission section. Code that needs both
      // locks must take them in this order, or it can deadlock with this loop.
      std::shared_lock lock(account->lock());
      working = account->GetWorkingOrders().WorkingCount(day_start);
    }
    if (working == 0) continue;
    if (!busy.empty()) busy += "; ";
    const std::string count = std::to_string(working);
    busy += "账户 " + account->id() + " 有 " + count + " 笔未完成的委托，请先撤单再删除账户 (account " + account->id() +
            " has " + count + " working orders: cancel them first)";
  }
  // All or none: if A is idle and B has 2 working orders, the refusal names only B, and A stays
  // open as well.
  if (!busy.empty()) return RefusedForState(std::move(busy));
  for (const AccountPtr& account : accounts) account->set_closed_locked(true);
  return Status();
}

// Takes one section at a time, so the order of the list does not matter here. As in CloseToOrders,
// the flag is changed only with the admission mutex held.
void AccountConnectionService::ReopenToOrders(const std::vector<AccountPtr>& accounts) {
  for (const AccountPtr& account : accounts) {
    std::lock_guard<std::mutex> section(account->admission());
    account->set_closed_locked(false);
  }
}

// Gives one entry per requested id, in request order and with repeats. An id the user does not own
// is shown as disconnected, not as an error.
Result<core::api::AccountStatuses> AccountConnectionService::GetAccountStatuses(
    std::string_view user_id, const ::tradegw::api::GetAccountStatusesReq& req) const {
  core::api::AccountStatuses answer;
  for (const std::string& id : req.account_ids()) {
    core::api::AccountStatus* status = answer.add_data();
    status->set_account_id(id);
    if (AccountPtr account = held_.accounts().FindOwned(id, user_id)) {
      *status->mutable_status() = account->channel().GetChannelStatus();
    } else {
      status->mutable_status()->set_state(core::api::ConnectionStatus::State_DISCONNECTED);
    }
  }
  DebugRecord(held_.logger(), "GetAccountStatuses",
              {{"in", rpc::MaskedDebugText(req)}, {"res", rpc::MaskedDebugText(answer)}});
  return answer;
}

Result<google::protobuf::Empty> AccountConnectionService::SetAccountCumInout(
    std::string_view user_id, const ::tradegw::api::SetAccountCumInoutReq& req) {
  // Turns away NaN and both infinities before the lookup. A finite amount for an account the user
  // does not hold changes nothing and is still answered with Empty.
  if (!std::isfinite(req.cum_inout())) return Status::Internal("cum_inout must be a finite number");
  if (AccountPtr account = held_.accounts().FindOwned(req.account_id(), user_id)) {
    held_.reports().SetCumInout(account, req.cum_inout());
  }
  DebugRecord(held_.logger(), "SetAccountCumInout", {{"in", rpc::MaskedDebugText(req)}});
  return google::protobuf::Empty();
}

// The held account encodes the password, and only the encoded form is stored and kept. If encoding
// or storing fails, the credential in memory stays as it was.
Result<google::protobuf::Empty> AccountConnectionService::SetAccountCredential(
    std::string_view user_id_view, const ::tradegw::api::SetAccountCredentialReq& req) {
  const std::string user_id(user_id_view);
  AccountPtr account = held_.accounts().FindOwned(req.account_id(), user_id);
  Status error;
  if (!account) {
    error = Status::NotFound("Account not exist.");
  } else if (auto encoded = account->EncodeCredential(req.password()); !encoded.ok()) {
    error = encoded.status();
  } else {
    // Stored first: a password that did not reach the store is not announced as saved.
    error = held_.store().SetAccountCredential(req.account_id(), *encoded);
    if (error.ok()) account->set_credential(std::move(*encoded));
  }
  if (error.ok()) {
    DebugRecord(held_.logger(), "SetAccountCredential", {{"userId", user_id}, {"accountId", req.account_id()}});
  } else {
    DebugRecord(held_.logger(), "SetAccountCredential",
                {{"userId", user_id}, {"accountId", req.account_id()}, ErrorField(error)});
    return PlainError(error);
  }
  return google::protobuf::Empty();
}

Result<google::protobuf::Empty> AccountConnectionService::DelAccountCredential(
    std::string_view user_id_view, const ::tradegw::api::DelAccountCredentialReq& req) {
  const std::string user_id(user_id_view);
  AccountPtr account = held_.accounts().FindOwned(req.account_id(), user_id);
  Status error;
  if (!account) {
    error = Status::NotFound("Account not exist.");
  } else {
    error = held_.store().DelAccountCredential(req.account_id());
    if (error.ok()) account->set_credential("");
  }
  if (error.ok()) {
    DebugRecord(held_.logger(), "DelAccountCredential", {{"userId", user_id}});
    return google::protobuf::Empty();
  }
  DebugRecord(held_.logger(), "DelAccountCredential", {{"userId", user_id}, ErrorField(error)});
  return PlainError(error);
}

// Tells only whether a credential is stored, not what it is. An account not held for the user
// gives no error, unlike in the two calls above: the flag just stays false.
Result<::tradegw::api::GetAccountCredentialRsp> AccountConnectionService::GetAccountCredential(
    std::string_view user_id_view, const ::tradegw::api::GetAccountCredentialReq& req) {
  const std::string user_id(user_id_view);
  ::tradegw::api::GetAccountCredentialRsp answer;
  Status error;
  if (held_.accounts().IsOwner(req.account_id(), user_id) && held_.accounts().Find(req.account_id())) {
    auto stored = held_.store().GetAccountCredential(req.account_id());
    if (stored.ok()) {
      answer.set_has_credential(!stored->empty());
    } else {
      error = stored.status();
    }
  }
  if (error.ok()) {
    DebugRecord(held_.logger(), "GetAccountCredential", {{"userId", user_id}, {"res", rpc::MaskedDebugText(answer)}});
    return answer;
  }
  DebugRecord(held_.logger(), "GetAccountCredential",
              {{"userId", user_id}, {"res", rpc::MaskedDebugText(answer)}, ErrorField(error)});
  return PlainError(error);
}

}  // namespace yv::tradegw
