/*
 * Copies what a channel needs out of an incoming call and gives the default behaviour of a trading
 * channel. Placements, cancels and queries succeed with empty answers, algorithmic orders are
 * refused as unimplemented, and login and logout report the current connection status without
 * changing it. Most operations also write a debug record. The status is the state shared between
 * threads, and it is read and replaced under one mutex.
 */
#include "platform/tradegw/serv/trading_channel.h"

#include "platform/core/auth/debug_text.h"
#include "platform/core/util/text.h"

namespace yv::tradegw {

// Copies only the keys listed here; other metadata of the call does not reach a channel. A key
// that a channel is to read must therefore be added to this list.
ChannelContext ChannelContext::From(const rpc::CallContext& call) {
  ChannelContext ctx;
  ctx.profile = call.profile();
  ctx.peer = call.peer();
  for (std::string_view key : {"authorization", "x-cpu", "x-fdsn", "x-mac", "x-osv", "x-pcn", "x-pi", "x-ver",
                               "x-lip", "x-iip", "x-uuid", "x-forwarded-for"}) {
    // A key sent more than once gives one entry per value, and a key that was not sent gives none.
    // Entries end up grouped by key in the order of the list.
    for (std::string_view value : call.MetadataValues(key)) ctx.metadata.emplace_back(key, value);
  }
  return ctx;
}

// Compares keys exactly, so "Authorization" finds nothing where "authorization" does. The view
// points into this context's metadata and must not be used after the context is gone.
std::optional<std::string_view> ChannelContext::Value(std::string_view key) const {
  for (const auto& [k, v] : metadata) {
    if (k == key) return std::string_view(v);
  }
  return std::nullopt;
}

// Looks at the first "authorization" value only. If that one is not a bearer value the result is
// empty, even when a later one is.
std::string ChannelContext::BearerToken() const {
  const auto value = Value("authorization");
  return value ? BearerTokenOf(*value) : std::string();
}

// "Bearer abc" and "BEARER abc" give "abc"; "abc" (no space) and "Basic abc" give an empty string.
// Only the first space is removed, so a second one stays at the front of the token.
std::string BearerTokenOf(std::string_view authorization) {
  const size_t space = authorization.find(' ');
  if (space == std::string_view::npos) return {};
  if (!EqualsIgnoreCase(authorization.substr(0, space), "bearer")) return {};
  return std::string(authorization.substr(space + 1));
}

// `description` must not be null, as GetChannel dereferences it without a check.
BaseChannel::BaseChannel(std::shared_ptr<const core::api::AccountChannel> description, Logger logger)
    : description_(std::move(description)), logger_(std::move(logger)) {
  status_.set_state(core::api::ConnectionStatus::State_DISCONNECTED);
}

// Returns a copy made under the lock, so state and error belong together even while another thread
// replaces the status.
core::api::ConnectionStatus BaseChannel::GetChannelStatus() const {
  std::lock_guard<std::mutex> lock(status_mu_);
  return status_;
}

// Swaps under one lock, so the caller gets exactly the status its own replaced. Reading first and
// setting afterwards would let another thread's change slip in between.
core::api::ConnectionStatus BaseChannel::SetChannelStatus(core::api::ConnectionStatus status) {
  std::lock_guard<std::mutex> lock(status_mu_);
  std::swap(status_, status);
  return status;
}

void BaseChannel::DebugRecord(std::string_view name, const google::protobuf::Message& in,
                              const google::protobuf::Message& res, const Status& error) const {
  // Checked first so that the masked texts, which can be long for large batches, are not built
  // when nothing would be written.
  if (!logger_.Enabled(LogLevel::kDebug)) return;
  if (error.ok()) {
    logger_.Debug(name, {{"in", rpc::MaskedDebugText(in)}, {"res", rpc::MaskedDebugText(res)}});
  } else {
    logger_.Debug(name, {{"in", rpc::MaskedDebugText(in)}, {"res", rpc::MaskedDebugText(res)}, ErrorField(error)});
  }
}

// The four algorithmic-order operations answer an error instead of an empty success, so a caller
// does not take the order for accepted. Each call also leaves a warning in the log.
Result<Empty> BaseChannel::CancelAlgoOrders(const ChannelContext&, const core::api::AlgoOrders&) {
  logger_.Warn(kNoAlgoOrders);
  return Status(StatusCode::kUnimplemented, std::string(kNoAlgoOrders));
}

Result<core::api::AlgoOrders> BaseChannel::GetAlgoOrders(const ChannelContext&, const trade::api::GetAlgoOrdersReq&) {
  logger_.Warn(kNoAlgoOrders);
  return Status(StatusCode::kUnimplemented, std::string(kNoAlgoOrders));
}

Result<Empty> BaseChannel::PauseAlgoOrders(const ChannelContext&, const core::api::AlgoOrders&) {
  logger_.Warn(kNoAlgoOrders);
  return Status(StatusCode::kUnimplemented, std::string(kNoAlgoOrders));
}

Result<core::api::AlgoOrders> BaseChannel::PlaceAlgoOrders(const ChannelContext&, const core::api::AlgoOrders&) {
  logger_.Warn(kNoAlgoOrders);
  return Status(StatusCode::kUnimplemented, std::string(kNoAlgoOrders));
}

// Succeeds without cancelling anything. A kind with a broker has to override this and the other
// order operations, or its commands would vanish with an OK answer.
Result<Empty> BaseChannel::CancelAllOrders(const ChannelContext&, const trade::api::CancelAllOrdersReq& req) {
  Empty res;
  DebugRecord("CancelAllOrders", req, res);
  return res;
}

Result<Empty> BaseChannel::CancelOrders(const ChannelContext&, const core::api::Orders& req) {
  Empty res;
  // The record is named "CancelOrder", and that of PlaceOrders "PlaceOrder", both in the singular,
  // which matters when searching the log.
  DebugRecord("CancelOrder", req, res);
  return res;
}

Result<core::api::Orders> BaseChannel::CloseAllPositions(const ChannelContext&,
                                                         const trade::api::CloseAllPositionsReq& req) {
  core::api::Orders res;
  DebugRecord("CloseAllPositions", req, res);
  return res;
}

// The answer is empty whatever was sent, so a caller must not expect one answered order for each
// requested one.
Result<core::api::Orders> BaseChannel::PlaceOrders(const ChannelContext&, const core::api::Orders& req) {
  core::api::Orders res;
  DebugRecord("PlaceOrder", req, res);
  return res;
}

Result<core::api::AccountStatus> BaseChannel::GetAccountStatus(const ChannelContext&,
                                                               const trade::api::GetAccountStatusReq& req) {
  core::api::AccountStatus res;
  res.set_account_id(req.account_id());
  res.mutable_status()->set_state(core::api::ConnectionStatus::State_LOGGEDIN);
  DebugRecord("GetAccountStatus", req, res);
  return res;
}

// This query and those below answer an empty list as a success, which a caller cannot tell from an
// account that holds nothing.
Result<core::api::Cashes> BaseChannel::GetCash(const ChannelContext&, const trade::api::GetCashReq& req) {
  core::api::Cashes res;
  DebugRecord("GetCash", req, res);
  return res;
}

Result<core::api::ExecRpts> BaseChannel::GetExecrpts(const ChannelContext&, const trade::api::GetExecrptsReq& req) {
  core::api::ExecRpts res;
  DebugRecord("GetExecrpts", req, res);
  return res;
}

Result<core::api::ExecRpts> BaseChannel::GetIntradayExecrpts(const ChannelContext&,
                                                             const trade::api::GetIntradayExecrptsReq& req) {
  core::api::ExecRpts res;
  DebugRecord("GetIntradayExecrpts", req, res);
  return res;
}

Result<core::api::Orders> BaseChannel::GetIntradayOrders(const ChannelContext&,
                                                         const trade::api::GetIntradayOrdersReq& req) {
  core::api::Orders res;
  DebugRecord("GetIntradayOrders", req, res);
  return res;
}

Result<core::api::Orders> BaseChannel::GetOrders(const ChannelContext&, const trade::api::GetOrdersReq& req) {
  core::api::Orders res;
  DebugRecord("GetOrders", req, res);
  return res;
}

Result<core::api::Positions> BaseChannel::GetPositions(const ChannelContext&, const trade::api::GetPositionsReq& req) {
  core::api::Positions res;
  DebugRecord("GetPositions", req, res);
  return res;
}

Result<core::api::Orders> BaseChannel::GetUnfinishedOrders(const ChannelContext&,
                                                           const trade::api::GetUnfinishedOrdersReq& req) {
  core::api::Orders res;
  DebugRecord("GetUnfinishedOrders", req, res);
  return res;
}

// Uses only the account id of the request and does not log anything in: on a plain base channel
// the answer carries state 5 (disconnected). GetChannelStatus is virtual, so a kind that overrides
// it changes this answer as well.
Result<trade::api::LoginRsp> BaseChannel::Login(const ChannelContext&, const trade::api::LoginReq& req) {
  trade::api::LoginRsp res;
  res.set_account_id(req.account_id());
  res.mutable_status()->set_account_id(req.account_id());
  *res.mutable_status()->mutable_status() = GetChannelStatus();
  DebugRecord("Login", req, res);
  return res;
}

// Reports the status as it stands and leaves it unchanged; a kind that really disconnects must set
// its status itself.
Result<trade::api::LogoutRsp> BaseChannel::Logout(const ChannelContext&, const trade::api::LogoutReq& req) {
  trade::api::LogoutRsp res;
  res.set_account_id(req.account_id());
  res.mutable_status()->set_account_id(req.account_id());
  *res.mutable_status()->mutable_status() = GetChannelStatus();
  DebugRecord("Logout", req, res);
  return res;
}

}  // namespace yv::tradegw
