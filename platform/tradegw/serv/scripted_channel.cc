/*
 * Answers trading requests from a script held in memory and notes the calls, so that a test can
 * wait for them and inspect them. A request copies what it needs of the script under the mutex,
 * releases it, and only then sleeps, records itself and answers. Reports go the other way: the
 * Play methods, and a scripted login, push them through the channel's callbacks on the calling
 * thread. One mutex guards the script, the calls and their counts, and a condition variable wakes
 * the waiters. A second class builds such channels through a factory and finds them again by
 * account.
 */
#include "platform/tradegw/serv/scripted_channel.h"

#include <thread>

namespace yv::tradegw::testing {

namespace {

std::vector<std::string> ClOrdIds(const core::api::Orders& orders) {
  std::vector<std::string> ids;
  ids.reserve(orders.data_size());
  for (const core::api::Order& order : orders.data()) ids.push_back(order.cl_ord_id());
  return ids;
}

}  // namespace

ScriptedChannel::ScriptedChannel(std::shared_ptr<const core::api::AccountChannel> description, std::string account_id,
                                 Logger logger)
    : BaseChannel(std::move(description), std::move(logger)), account_id_(std::move(account_id)) {}

// Replaces the whole script at once. A command already sleeping keeps the delay and error it
// copied earlier.
void ScriptedChannel::SetScript(ChannelScript script) {
  std::lock_guard<std::mutex> lock(mu_);
  script_ = std::move(script);
}

ChannelScript ScriptedChannel::script() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_;
}

// Takes the three fields under one hold, so a command never mixes two scripts, and spares it a
// copy of the scripted positions and orders. `place` selects which of the two errors applies.
ScriptedChannel::CommandScript ScriptedChannel::ForCommand(bool place) const {
  std::lock_guard<std::mutex> lock(mu_);
  return {script_.command_delay, place ? script_.place_error : script_.cancel_error, script_.records_batches};
}

// The caller holds the mutex. A kind not yet called counts as 0 and is not inserted.
size_t ScriptedChannel::CountLocked(const std::string& kind) const {
  auto it = counts_.find(kind);
  return it == counts_.end() ? 0 : it->second;
}

void ScriptedChannel::RecordLocked(ChannelCall call) {
  // Counted before the move below, which may leave `call.kind` empty.
  ++counts_[call.kind];
  calls_.push_back(std::move(call));
}

void ScriptedChannel::Record(ChannelCall call) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    RecordLocked(std::move(call));
  }
  // Notified after the mutex is released, so a woken waiter does not block on it at once.
  changed_.notify_all();
}

// Without recording, only the count rises and the orders are not copied: after three such
// placements CallCount gives 3 while Calls holds none of them.
void ScriptedChannel::RecordCommand(const char* kind, const CommandScript& s, const ChannelContext& ctx,
                                    const core::api::Orders& req) {
  if (s.record) {
    Record({.kind = kind, .cl_ord_ids = ClOrdIds(req), .orders = req, .token = ctx.BearerToken()});
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++counts_[kind];
  }
  changed_.notify_all();
}

std::vector<ChannelCall> ScriptedChannel::Calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  return std::vector<ChannelCall>(calls_.begin(), calls_.end());
}

std::vector<ChannelCall> ScriptedChannel::Calls(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<ChannelCall> out;
  for (const ChannelCall& call : calls_) {
    if (call.kind == kind) out.push_back(call);
  }
  return out;
}

size_t ScriptedChannel::CallCount(const std::string& kind) const {
  std::lock_guard<std::mutex> lock(mu_);
  return CountLocked(kind);
}

// `count` is the total since the last ClearCalls, not the number of further calls: with 2 already
// made, waiting for one more needs 3. Answers at once if the total is already reached, false on
// timeout.
bool ScriptedChannel::WaitForCalls(const std::string& kind, size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return CountLocked(kind) >= count; });
}

void ScriptedChannel::ClearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
  counts_.clear();
}

// Runs the callback to its end on the calling thread without holding the mutex, so the callback
// may call this channel again. With no callback set the report is dropped.
void ScriptedChannel::PlayOrder(core::api::Order order) const {
  if (callbacks().order_status) callbacks().order_status(std::move(order));
}

void ScriptedChannel::PlayExecRpt(core::api::ExecRpt report) const {
  if (callbacks().exec_rpt) callbacks().exec_rpt(std::move(report));
}

void ScriptedChannel::PlayCash(core::api::Cash cash) const {
  if (callbacks().cash) callbacks().cash(std::move(cash));
}

void ScriptedChannel::PlayPosition(core::api::Position position) const {
  if (callbacks().position) callbacks().position(std::move(position));
}

void ScriptedChannel::PlayAccountStatus(int32_t state, const std::string& error) {
  core::api::ConnectionStatus status;
  status.set_state(state);
  if (!error.empty()) status.mutable_error()->set_info(error);
  // Set before the report goes out, so a receiver that asks the channel for its status finds the
  // reported state.
  SetChannelStatus(status);
  core::api::AccountStatus report;
  report.set_account_id(account_id_);
  *report.mutable_status() = status;
  if (callbacks().account_status) callbacks().account_status(std::move(report));
}

Result<Empty> ScriptedChannel::CancelOrders(const ChannelContext& ctx, const core::api::Orders& req) {
  const CommandScript s = ForCommand(false);
  // The delay comes before the record, so a waiter woken by this call knows the delay is over.
  // Calls that fail are recorded too.
  if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
  RecordCommand("CancelOrders", s, ctx, req);
  if (s.error) return Status::Unavailable(*s.error);
  return Empty();
}

Result<core::api::Orders> ScriptedChannel::PlaceOrders(const ChannelContext& ctx, const core::api::Orders& req) {
  const CommandScript s = ForCommand(true);
  if (s.delay.count() > 0) std::this_thread::sleep_for(s.delay);
  RecordCommand("PlaceOrders", s, ctx, req);
  if (s.error) return Status::Unavailable(*s.error);
  // Success carries no orders; a test sends their statuses itself through PlayOrder.
  return core::api::Orders();
}

Result<core::api::Cashes> ScriptedChannel::GetCash(const ChannelContext& ctx, const trade::api::GetCashReq&) {
  const ChannelScript s = script();
  Record({.kind = "GetCash", .token = ctx.BearerToken()});
  if (s.cash_error) return Status::Unavailable(*s.cash_error);
  return s.cash;
}

Result<core::api::Positions> ScriptedChannel::GetPositions(const ChannelContext& ctx,
                                                           const trade::api::GetPositionsReq&) {
  Record({.kind = "GetPositions", .token = ctx.BearerToken()});
  // Read after the record, so a script set between the two already shapes this answer.
  return script().positions;
}

Result<core::api::Orders> ScriptedChannel::GetIntradayOrders(const ChannelContext& ctx,
                                                             const trade::api::GetIntradayOrdersReq&) {
  Record({.kind = "GetIntradayOrders", .token = ctx.BearerToken()});
  return script().intraday_orders;
}

Result<core::api::ExecRpts> ScriptedChannel::GetIntradayExecrpts(const ChannelContext& ctx,
                                                                 const trade::api::GetIntradayExecrptsReq&) {
  Record({.kind = "GetIntradayExecrpts", .token = ctx.BearerToken()});
  return script().intraday_exec_rpts;
}

Result<trade::api::LoginRsp> ScriptedChannel::Login(const ChannelContext& ctx, const trade::api::LoginReq& req) {
  const ChannelScript s = script();
  Record({.kind = "Login", .password = req.password(), .token = ctx.BearerToken()});
  // Fails the call itself, before any report or status change; `login_error` instead lets the call
  // succeed and travels inside the returned status.
  if (s.login_call_error) return Status::Unavailable(*s.login_call_error);
  // Played before the status changes and before the answer, so receivers get these orders while
  // the login is still under way.
  for (const core::api::Order& order : s.login_reports) PlayOrder(order);
  core::api::ConnectionStatus status;
  status.set_state(s.login_state);
  if (!s.login_error.empty()) status.mutable_error()->set_info(s.login_error);
  SetChannelStatus(status);
  trade::api::LoginRsp rsp;
  rsp.set_account_id(req.account_id());
  rsp.mutable_status()->set_account_id(req.account_id());
  *rsp.mutable_status()->mutable_status() = status;
  return rsp;
}

Result<trade::api::LogoutRsp> ScriptedChannel::Logout(const ChannelContext& ctx, const trade::api::LogoutReq& req) {
  Record({.kind = "Logout", .token = ctx.BearerToken()});
  // Changes the state alone; the lambda leaves the other fields, such as an error, as they were.
  UpdateChannelStatus(
      [](core::api::ConnectionStatus& status) { status.set_state(core::api::ConnectionStatus::State_DISCONNECTED); });
  trade::api::LogoutRsp rsp;
  rsp.set_account_id(req.account_id());
  rsp.mutable_status()->set_account_id(req.account_id());
  *rsp.mutable_status()->mutable_status() = GetChannelStatus();
  return rsp;
}

bool ScriptedChannel::SubmitsWithoutWaiting() const { return ForCommand(true).delay.count() == 0; }

int64_t ScriptedChannel::MaxOrderVolume() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.max_volume;
}

bool ScriptedChannel::ConfirmsOrdersAtLogin() const {
  std::lock_guard<std::mutex> lock(mu_);
  return script_.confirms_orders_at_login;
}

void ScriptedChannel::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    // Recorded in the same hold as the flag, so whoever has seen the Stop call also finds
    // stopped() true. Record would lock the mutex a second time.
    RecordLocked({.kind = "Stop"});
  }
  changed_.notify_all();
}

bool ScriptedChannel::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

ChannelFactory ScriptedChannels::Factory(ChannelScript script) {
  // The factory keeps a pointer to this object, which must outlive it, and its own copy of the
  // script, which each channel starts from.
  return [this, script](const ChannelBuildArgs& args) -> std::shared_ptr<TradingChannel> {
    auto channel = std::make_shared<ScriptedChannel>(args.description, args.connection.account().account_id());
    channel->SetScript(script);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Entered only once the script is set, so a channel found here is ready for use. A later
      // channel of the same account replaces the earlier one.
      channels_[channel->account_id()] = channel;
    }
    changed_.notify_all();
    return channel;
  };
}

std::shared_ptr<ScriptedChannel> ScriptedChannels::For(const std::string& account_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = channels_.find(account_id);
  return it == channels_.end() ? nullptr : it->second;
}

// Returns at once if the account already has a channel, even one built before the wait began; null
// after the timeout.
std::shared_ptr<ScriptedChannel> ScriptedChannels::WaitFor(const std::string& account_id,
                                                           std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return channels_.count(account_id) > 0; });
  auto it = channels_.find(account_id);
  return it == channels_.end() ? nullptr : it->second;
}

}  // namespace yv::tradegw::testing
