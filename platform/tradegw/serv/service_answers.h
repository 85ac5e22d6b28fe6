// How the trade gateway's services answer what they could not do and record what they did: the refusal of a
// request itself, the plain error text of every other failure, the answer of a login or logout that could
// not be tried, and the services' debug records (a login answer's token masked). Free functions without
// state; thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_SERVICE_ANSWERS_H_
#define YV_PLATFORM_TRADEGW_SERV_SERVICE_ANSWERS_H_

#include <initializer_list>
#include <string>
#include <string_view>

#include "account.pb.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "trade.service.pb.h"

namespace yv::tradegw {

// A refusal of the call's request itself (too many orders, a query key that cannot be honoured): answered
// InvalidArgument (HTTP 400). Every other error of the gateway's services is a plain error text (PlainError).
Status RefusedRequest(std::string message);
// A refusal for the state of what the call would change (an account with working orders is not deleted):
// answered FailedPrecondition (HTTP 400) by the calls that bind TradegwStateAnswerOf.
Status RefusedForState(std::string message);
// `status` as the plain error text it is answered as: an InvalidArgument or FailedPrecondition from elsewhere
// (a store, a channel, an id check) is not taken for a refusal of the request.
Status PlainError(const Status& status);

// The answer of a login or logout that could not be tried: state 6 (error) with `info`.
template <typename Rsp>
Rsp FailedAnswer(const std::string& account_id, const std::string& info) {
  Rsp rsp;
  rsp.set_account_id(account_id);
  rsp.mutable_status()->set_account_id(account_id);
  rsp.mutable_status()->mutable_status()->set_state(core::api::ConnectionStatus::State_ERROR);
  rsp.mutable_status()->mutable_status()->mutable_error()->set_info(info);
  return rsp;
}

// Writes a service's debug record when the logger takes debug records.
void DebugRecord(const Logger& log, std::string_view name, std::initializer_list<LogField> fields);
// The debug text of a login answer, its token masked.
std::string MaskedLoginRsp(trade::api::LoginRsp rsp);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_SERVICE_ANSWERS_H_
