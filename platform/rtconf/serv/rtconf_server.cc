/*
 * Passes each operation on to the store and, after a write by the strategy's own user, hands the
 * written data to the event sink. The three announcing writes keep one order: check the owner id,
 * store, then announce, so a refused or failed write never reaches the sink. Reads and deletes go
 * straight to the store.
 */
#include "platform/rtconf/serv/rtconf_server.h"

#include <string>
#include <utility>
#include <vector>

#include "platform/core/api/strategy_ids.h"

namespace yv::rtconf {

using google::protobuf::Empty;
using ::rtconf::api::Parameter;
using ::rtconf::api::Parameters;
using ::rtconf::api::Symbols;

bool RtConfServer::Announces(std::string_view user_id, std::string_view owner_id) const {
  const std::optional<std::string> owner = strategies_.UserOf(owner_id);
  // An unknown id has no owner and gives false. An empty user id never matches, even if the
  // look-up were to answer an empty owner.
  return owner && !user_id.empty() && *owner == user_id;
}

Result<Empty> RtConfServer::AddParameters(std::string_view user_id, const Parameters& request) {
  if (Status id = api::CheckStrategyId(request.owner_id()); !id.ok()) return id;
  Result<std::vector<Parameter>> added = db_.AddParameters(user_id, request);
  if (!added.ok()) return added.status();
  // When every key was already stored, neither the look-up nor the sink is called.
  if (!added->empty() && Announces(user_id, request.owner_id())) {
    Parameters announced;
    announced.set_owner_id(request.owner_id());
    for (Parameter& p : *added) *announced.add_parameters() = std::move(p);
    events_.OnStrategyParameterCallback(announced);
  }
  return Empty();
}

Result<Empty> RtConfServer::SetParameters(std::string_view user_id, const Parameters& request) {
  if (Status id = api::CheckStrategyId(request.owner_id()); !id.ok()) return id;
  Status stored = db_.SetParameters(user_id, request);
  if (!stored.ok()) return stored;
  // Sends the request, not the merged list: with c=5 and then c=6 in one request, both entries are
  // announced although the store keeps 6.
  if (Announces(user_id, request.owner_id())) events_.OnStrategyParameterCallback(request);
  return Empty();
}

Result<Parameters> RtConfServer::GetParameters(std::string_view user_id,
                                               const ::rtconf::api::GetParametersReq& request) const {
  return db_.GetParameters(user_id, request.owner_id());
}

Result<Empty> RtConfServer::DelParameters(std::string_view user_id, const ::rtconf::api::DelParametersReq& request) {
  const std::vector<std::string> keys(request.keys().begin(), request.keys().end());
  Status deleted = db_.DelParameters(user_id, request.owner_id(), keys);
  if (!deleted.ok()) return deleted;
  return Empty();
}

Result<Empty> RtConfServer::SetSymbols(std::string_view user_id, const Symbols& request) {
  if (Status id = api::CheckStrategyId(request.owner_id()); !id.ok()) return id;
  Status stored = db_.SetSymbols(user_id, request);
  if (!stored.ok()) return stored;
  if (Announces(user_id, request.owner_id())) events_.OnStrategySymbolCallback(request);
  return Empty();
}

Result<Symbols> RtConfServer::GetSymbols(std::string_view user_id, const ::rtconf::api::GetSymbolsReq& request) const {
  return db_.GetSymbols(user_id, request.owner_id());
}

}  // namespace yv::rtconf
