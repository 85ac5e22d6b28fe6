/*
 * Keeps one adapter process per account channel, carries commands to it and passes its reports on.
 * Login ends the old process, starts a new one and waits on changed_ until a status report, Stop
 * or the progress deadline settles the matter. Once logged in, orders and cancels enter queue_,
 * from which NextCommand feeds the adapter's stream, while the On... methods hand reports to the
 * callbacks. mu_ guards the shared state and is released before callbacks run and before processes
 * are spawned or killed, so a start checks its generation again afterwards.
 */
#include "platform/tradegw/serv/local_channel.h"

#include <cstdlib>
#include <filesystem>
#include <shared_mutex>
#include <system_error>
#include <utility>

#include "platform/core/api/reject_reason.h"
#include "platform/core/auth/debug_text.h"
#include "platform/core/auth/token_check.h"
#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/report_handlers.h"

namespace yv::tradegw {

namespace {

using ::tradegw::api::PullMsgRsp;

// A missing key and a key with an empty value look the same to the callers.
std::string PropertyValue(const core::api::AccountChannel& description, const std::string& key) {
  auto it = description.conn_properties().find(key);
  return it == description.conn_properties().end() ? std::string() : it->second.val();
}

// A plain file name: no folder part, not "." or "..", no NUL.
bool IsPlainFileName(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// Steady time, so a change of the wall clock cannot shorten or stretch a login's wait. Login turns
// this count back into a steady_clock time point.
int64_t SteadyNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Place and cancel carry the same payload and differ only in cmd_type. EmptyQueue parses msg_body
// back as Orders, so the body must stay that type for both.
PullMsgRsp OrdersCommand(PullMsgRsp::CmdType type, const core::api::Orders& orders) {
  PullMsgRsp command;
  command.set_cmd_type(type);
  command.set_msg_type("core.api.Orders");
  orders.SerializeToString(command.mutable_msg_body());
  return command;
}

}  // namespace

// account_id_ is read from the member connection_, because the parameter has been moved from by
// then. This relies on connection_ being declared before account_id_.
AccountChannelLocalProcess::AccountChannelLocalProcess(std::shared_ptr<const core::api::AccountChannel> description,
                                                       core::api::AccountConnection connection, std::string rpc_port,
                                                       GatewayAccounts& accounts, Scheduler& scheduler, Logger logger,
                                                       LocalChannelSettings settings,
                                                       std::shared_ptr<ChildReaper> reaper)
    : BaseChannel(std::move(description), std::move(logger)),
      connection_(std::move(connection)),
      account_id_(connection_.account().account_id()),
      rpc_port_(std::move(rpc_port)),
      accounts_(accounts),
      scheduler_(scheduler),
      settings_(settings),
      reaper_(reaper ? std::move(reaper) : std::make_shared<ChildReaper>()) {}

AccountChannelLocalProcess::~AccountChannelLocalProcess() { Stop(); }

// The watchdog and the timers are taken out under mu_ but cancelled after it is released, since
// their tasks lock mu_ themselves. A second call, such as the destructor's, finds both empty and
// no process to end.
void AccountChannelLocalProcess::Stop() {
  std::unique_ptr<RepeatingTask> watchdog;
  std::set<Scheduler::TaskId> timers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stopped_ = true;
    watchdog = std::move(watchdog_);
    timers.swap(timers_);
  }
  changed_.notify_all();
  for (Scheduler::TaskId id : timers) scheduler_.Cancel(id);
  if (watchdog) watchdog->Stop();
  StopProcess();
}

Status AccountChannelLocalProcess::RemoveAccountData() {
  namespace fs = std::filesystem;
  // No adapter writes there any more.
  StopProcess();
  StopWatchdog();
  EmptyQueue();
  // An id that is not one folder level never became one: the adapter refuses to start with it.
  if (account_id_.empty() || account_id_ == "." || account_id_.find('/') != std::string::npos ||
      account_id_.find("..") != std::string::npos || account_id_.find('\0') != std::string::npos) {
    // An empty id would make the path below name the flow folder itself, and ".." its parent, so
    // remove_all would delete the data of other accounts.
    return Status();
  }
  // The adapter's home, as it picks it from the environment it inherits; without one its folders lie under
  // its working folder.
  fs::path home;
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    // A variable that is set but empty counts as unset: with USERPROFILE="" the loop goes on to
    // HOME.
    if (value != nullptr && *value != '\0') {
      home = value;
      break;
    }
  }
  if (home.empty()) home = PropertyValue(GetChannel(), "acl_dir");
  const fs::path flow = home / "AppData" / "Roaming" / "Brennick3" / "ctp" / "flow";
  for (const fs::path& path : {flow / account_id_, flow / (account_id_ + ".lock")}) {
    std::error_code ec;
    // remove_all does not treat a missing path as an error, so an account without data succeeds,
    // and a call repeated after a failure can finish the rest. For id "1001" the two paths are
    // flow/1001 and flow/1001.lock.
    fs::remove_all(path, ec);
    if (ec) {
      return Status::IoError("the adapter's data of account " + account_id_ +
                             " could not be removed: " + path.string() + ": " + ec.message());
    }
  }
  logger().Info("adapter data removed", {{"accountId", account_id_}, {"folder", (flow / account_id_).string()}});
  return Status();
}

// --- processes -------------------------------------------------------------------------------------------

void AccountChannelLocalProcess::StartProcess() {
  const std::string cmd = PropertyValue(GetChannel(), "acl_cmd");
  const std::string dir = PropertyValue(GetChannel(), "acl_dir");
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return;
    // These describe one start only. Left over from an earlier adapter, they would give the wrong
    // reason in LoginTimeoutTextLocked.
    start_error_.clear();
    login_fetched_ = false;
    last_report_.reset();
  }
  // EmptyQueue sends its rejections through OnOrderStatus, which counts them. Login empties the
  // queue before it starts the process, so this reset drops those from the new adapter's count.
  reports_ = 0;
  // A failed start sets no channel state: Login waits on to its deadline and then puts this error
  // into the time-out text. The lambda locks mu_, so it must be called without it.
  auto failed = [this](const std::string& error) {
    logger().Error("Start KES failed", {{"error", error}});
    std::lock_guard<std::mutex> lock(mu_);
    start_error_ = error;
  };
  if (!IsPlainFileName(cmd)) {
    failed("acl_cmd must be a plain file name in acl_dir, not \"" + cmd + "\"");
    return;
  }
  Result<std::string> secret = NewSecret();
  if (!secret.ok()) {
    failed(secret.status().message());
    return;
  }
  SpawnSpec spec;
  // With dir "/opt/a" and cmd "adapter" this gives "/opt/a/adapter"; with an empty dir it gives
  // "./adapter", which names the working folder outright.
  spec.program = dir.empty() ? "./" + cmd : dir + "/" + cmd;
  spec.args = {"--rpc", rpc_port_, "--account_id", account_id_, "--heartbeat", "1s"};
  spec.dir = dir;
  spec.env = {std::string(kAdapterTokenFdEnv) + "=" + std::to_string(kSecretDescriptor)};
  // Copied rather than moved, because the same text becomes running_.secret below.
  spec.secret = *secret;
  if (logger().Enabled(LogLevel::kDebug)) {
    std::string text = spec.program;
    for (const std::string& a : spec.args) text += " " + a;
    logger().Debug("Start KES", {{"cmd", text}, {"dir", dir}});
  }
  // The secret is the channel's before the process exists: the adapter may call before Spawn returns.
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Checked again because Stop may have run since the first check, and nothing after it would
    // end a process started now.
    if (stopped_) return;
    generation = next_generation_++;
    // Replacing the whole struct also clears the old adapter's report stream and its count of
    // taken reports. The process stays null until Spawn returns; a StopProcess in between resets
    // the generation, which is how this start learns that it was ended.
    running_ = {nullptr, generation, std::move(*secret)};
    stream_ = 0;  // a stream of an earlier adapter ends
  }
  // Wakes a NextCommand of the earlier adapter, which sees that its id no longer equals stream_
  // and returns nullopt.
  changed_.notify_all();
  auto process = AdapterProcess::Spawn(spec);
  if (!process.ok()) {
    failed(process.status().message());
    std::lock_guard<std::mutex> lock(mu_);
    // A newer start may own running_ by now, so it is cleared only while it still belongs to this
    // one.
    if (running_.generation == generation) running_ = {};
    return;
  }
  std::shared_ptr<AdapterProcess> started = std::move(*process);
  bool keep = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Say this start has generation 4. If StopProcess ran during Spawn the generation is 0, and if
    // another start followed it is 5; either way keep stays false and the new process is killed
    // below instead of being left without an owner.
    if (!stopped_ && running_.generation == generation) {
      running_.process = started;
      keep = true;
    }
  }
  if (!keep) {
    (void)started->Kill();
    return;
  }
  reaper_->Watch(started);
}

// Takes the process out and clears running_ in one step under mu_, so the secret stops matching
// before the kill and two callers cannot both end the same process. The queue is left as it is;
// callers that want it answered call EmptyQueue afterwards.
void AccountChannelLocalProcess::StopProcess(uint64_t generation) {
  std::shared_ptr<AdapterProcess> process;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (running_.generation == 0 || (generation != 0 && running_.generation != generation)) return;
    process = std::move(running_.process);
    running_ = {};
    stream_ = 0;
  }
  changed_.notify_all();
  if (!process) return;  // its start is under way and finds it stopped
  logger().Debug("Stop KES", {{"pid", static_cast<int64_t>(process->pid())}});
  if (Status killed = process->Kill(); !killed.ok()) logger().Error("Stop KES failed", {ErrorField(killed)});
}

// Also 0 while a Spawn is under way, since the process is stored only after it returns.
pid_t AccountChannelLocalProcess::adapter_pid() const {
  std::lock_guard<std::mutex> lock(mu_);
  return running_.process ? running_.process->pid() : 0;
}

size_t AccountChannelLocalProcess::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size();
}

// --- login and logout ------------------------------------------------------------------------------------

Result<trade::api::LoginRsp> AccountChannelLocalProcess::Login(const ChannelContext&, const trade::api::LoginReq& req) {
  // Held through the whole wait, so a second login blocks until the first has its result. mu_ is
  // taken inside it and let go while waiting, which keeps reports flowing.
  std::lock_guard<std::mutex> serial(login_mu_);
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_login_ = req;
    taking_status_ = true;
  }
  // The old adapter goes, and with it whatever it had not taken.
  StopProcess();
  EmptyQueue();
  {
    std::lock_guard<std::mutex> lock(mu_);
    core::api::ConnectionStatus fresh;
    fresh.set_state(core::api::ConnectionStatus::State_DISCONNECTED);
    // A state of logged in or error left from before would end the wait below at once. The reset
    // comes after StopProcess, so that it also covers a status the old adapter reported just
    // before its end.
    SetChannelStatus(fresh);
  }
  // Starts the deadline. Otherwise the wait would be measured from the last sign of an earlier
  // session, or from zero, and could end immediately.
  NoteProgress();
  StartProcess();
  {
    // Reports move the deadline without waking this wait: it looks again when the deadline it slept for comes.
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      // This class changes the status only with mu_ held, so a change cannot slip in between this
      // check and the wait.
      const int32_t state = GetChannelStatus().state();
      if (stopped_ || state == core::api::ConnectionStatus::State_LOGGEDIN ||
          state == core::api::ConnectionStatus::State_ERROR) {
        break;
      }
      // With login_wait at 10 s and a report 7 s after the start, the wait wakes at 10 s, finds
      // the deadline moved to 17 s and sleeps again.
      const auto deadline = std::chrono::steady_clock::time_point(std::chrono::nanoseconds(last_progress_ns_.load())) +
                            settings_.login_wait;
      if (std::chrono::steady_clock::now() >= deadline) {
        core::api::ConnectionStatus timeout;
        timeout.set_state(core::api::ConnectionStatus::State_ERROR);
        timeout.mutable_error()->set_info(LoginTimeoutTextLocked());
        SetChannelStatus(timeout);
        break;
      }
      changed_.wait_until(lock, deadline);
    }
  }
  if (GetChannelStatus().state() != core::api::ConnectionStatus::State_LOGGEDIN) {
    // Reached after an error, a time-out or Stop. The adapter goes first, so that it cannot fetch
    // commands while the queue is being answered.
    StopProcess();
    StopWatchdog();
    EmptyQueue();
  }
  // A failed login is still an OK Result: the caller learns of it from the state and error text in
  // the response.
  trade::api::LoginRsp rsp;
  rsp.set_account_id(req.account_id());
  rsp.mutable_status()->set_account_id(req.account_id());
  *rsp.mutable_status()->mutable_status() = GetChannelStatus();
  DebugRecord("Login", req, rsp);
  return rsp;
}

Result<trade::api::LogoutRsp> AccountChannelLocalProcess::Logout(const ChannelContext&, const trade::api::LogoutReq& req) {
  // With the watchdog gone, the silence of an adapter that is logging out is not logged as a
  // heartbeat time-out.
  StopWatchdog();
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
      PullMsgRsp command;
      command.set_cmd_type(PullMsgRsp::LOGOUT);
      command.set_msg_type("trade.api.LogoutReq");
      req.SerializeToString(command.mutable_msg_body());
      // The capacity is not checked here, so a queue full at 2056 commands grows to 2057.
      queue_.push_back(std::move(command));  // a logout always finds room
    }
    // Happens under the same lock as the push. Enqueue checks the state under mu_, so no new order
    // or cancel can land behind the logout.
    UpdateChannelStatus(
        [](core::api::ConnectionStatus& status) { status.set_state(core::api::ConnectionStatus::State_DISCONNECTED); });
    taking_status_ = false;
    generation = running_.generation;
  }
  changed_.notify_all();
  trade::api::LogoutRsp rsp;
  rsp.set_account_id(req.account_id());
  rsp.mutable_status()->set_account_id(req.account_id());
  *rsp.mutable_status()->mutable_status() = GetChannelStatus();

  // The adapter of this moment is ended later, whatever it does; a newer one is left alone.
  if (generation != 0) {
    // The task needs its own id to leave timers_, but the id is known only once ScheduleAfter
    // returns, hence the shared slot. mu_ is held across scheduling and insert, so the task's
    // erase cannot come before the insert.
    auto id = std::make_shared<Scheduler::TaskId>(0);
    std::weak_ptr<AccountChannelLocalProcess> weak = weak_from_this();
    std::lock_guard<std::mutex> lock(mu_);
    if (!stopped_) {
      *id = scheduler_.ScheduleAfter(settings_.logout_kill_delay, [weak, generation, id] {
        if (auto self = weak.lock()) {
          // If this logout met generation 3 and a new login has since started generation 4, the
          // call does nothing. It must come before the lock below, because StopProcess takes mu_
          // itself.
          self->StopProcess(generation);
          std::lock_guard<std::mutex> inner(self->mu_);
          self->timers_.erase(*id);
        }
      });
      timers_.insert(*id);
    }
  }
  if (callbacks().account_status) callbacks().account_status(rsp.status());
  DebugRecord("Logout", req, rsp);
  return rsp;
}

// --- commands --------------------------------------------------------------------------------------------

Status AccountChannelLocalProcess::Enqueue(PullMsgRsp command) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (GetChannelStatus().state() != core::api::ConnectionStatus::State_LOGGEDIN)
      return Status::FailedPrecondition("交易账号未登陆");
    // Counts commands, not orders: a batch of many orders takes one place. The check and the push
    // share one lock, so concurrent callers cannot overshoot the capacity together.
    if (queue_.size() >= settings_.queue_capacity) return Status::Unavailable("委托队列已满");
    queue_.push_back(std::move(command));
  }
  changed_.notify_all();
  return Status();
}

// An empty Orders means only that the batch was queued; what becomes of each order arrives later
// through the order and execution reports. A refused batch is recorded for debugging as well.
Result<core::api::Orders> AccountChannelLocalProcess::PlaceOrders(const ChannelContext&, const core::api::Orders& req) {
  Status queued = Enqueue(OrdersCommand(PullMsgRsp::PLACE_ORDER, req));
  DebugRecord("PlaceOrder", req, core::api::Orders(), queued);
  if (!queued.ok()) return queued;
  return core::api::Orders();
}

Result<Empty> AccountChannelLocalProcess::CancelOrders(const ChannelContext&, const core::api::Orders& req) {
  Status queued = Enqueue(OrdersCommand(PullMsgRsp::CANCEL_ORDER, req));
  DebugRecord("CancelOrder", req, Empty(), queued);
  if (!queued.ok()) return queued;
  return Empty();
}

// The test for an empty secret keeps an empty text from matching while no adapter runs. Ids start
// at 1 and share one counter with the report streams, so 0 can mean refused and a late close
// cannot hit a newer stream.
uint64_t AccountChannelLocalProcess::OpenStream(std::string_view secret) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || streams_ended_ || stream_ != 0 || running_.secret.empty() ||
      !rpc::ConstantTimeEquals(secret, running_.secret)) {
    return 0;
  }
  stream_ = next_stream_++;
  NoteProgress();
  return stream_;
}

void AccountChannelLocalProcess::CloseStream(uint64_t stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stream_ == stream) stream_ = 0;
}

void AccountChannelLocalProcess::EndStreams() {
  std::shared_ptr<StreamEnd> report_end;
  {
    std::lock_guard<std::mutex> lock(mu_);
    streams_ended_ = true;
    stream_ = 0;
    running_.report_stream = 0;
    // Moved out so that End runs after mu_ is released: it calls a function supplied by the
    // stream's handler, which may then use the channel.
    report_end = std::move(running_.report_end);
  }
  changed_.notify_all();
  if (report_end) report_end->End();
}

// `*taken` is written only on success. After a break behind report 40 the reopened stream gets 40,
// and the caller can skip everything up to it. A new adapter starts again from 0.
uint64_t AccountChannelLocalProcess::OpenReportStream(std::string_view secret, std::shared_ptr<StreamEnd> end,
                                                      uint64_t* taken) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || streams_ended_ || running_.report_stream != 0 || running_.secret.empty() ||
      !rpc::ConstantTimeEquals(secret, running_.secret)) {
    return 0;
  }
  running_.report_stream = next_stream_++;
  running_.report_end = std::move(end);
  *taken = running_.reports_taken;
  NoteProgress();
  return running_.report_stream;
}

bool AccountChannelLocalProcess::ReportStreamOpen(uint64_t stream) const {
  std::lock_guard<std::mutex> lock(mu_);
  // Without the test for 0, a caller holding 0 would match the value that means no open stream.
  return !stopped_ && stream != 0 && running_.report_stream == stream;
}

bool AccountChannelLocalProcess::NoteReportsTaken(uint64_t stream, uint64_t taken) {
  std::lock_guard<std::mutex> lock(mu_);
  if (stopped_ || stream == 0 || running_.report_stream != stream) return false;
  // Stored as given, without comparing it with the earlier number, so the caller must pass numbers
  // that do not fall.
  running_.reports_taken = taken;
  last_heartbeat_ = scheduler_.Now();
  timed_out_ = false;
  return true;
}

void AccountChannelLocalProcess::CloseReportStream(uint64_t stream) {
  std::lock_guard<std::mutex> lock(mu_);
  if (running_.report_stream != stream) return;
  running_.report_stream = 0;
  running_.report_end.reset();
}

std::optional<PullMsgRsp> AccountChannelLocalProcess::NextCommand(uint64_t stream,
                                                                  const std::function<bool()>& cancelled) {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    // `cancelled` runs with mu_ held, so it must not call a method of the channel that locks it.
    // These checks come before the queue is looked at, so an ending stream leaves the commands
    // where they are.
    if (stopped_ || stream != stream_ || cancelled()) return std::nullopt;
    if (!queue_.empty()) {
      PullMsgRsp command = std::move(queue_.front());
      // From here the command exists only in the caller's hands; if sending fails, PutBack must
      // return it or it is lost.
      queue_.pop_front();
      return command;
    }
    // Commands, cancellation (WakeStreams), a replaced adapter and Stop notify, each under mu_ or after
    // taking it, so no wake-up is lost between the checks above and the wait.
    changed_.wait(lock);
  }
}

void AccountChannelLocalProcess::PutBack(PullMsgRsp command) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Goes to the front so that it still leaves before commands queued after it. The capacity is
    // not checked, since the command was accepted once already.
    queue_.push_front(std::move(command));
  }
  changed_.notify_all();
}

// The empty locked block matters: a waiter holds mu_ from its `cancelled` check until it sleeps,
// so after the lock it has either seen the new value or is asleep and receives the notify.
void AccountChannelLocalProcess::WakeStreams() {
  { std::lock_guard<std::mutex> lock(mu_); }
  changed_.notify_all();
}

// Swaps the queue out under mu_ and answers the commands without it, as the callbacks may call
// back into the channel. Two calls at once get separate commands, so none is answered twice.
void AccountChannelLocalProcess::EmptyQueue() {
  std::deque<PullMsgRsp> stale;
  {
    std::lock_guard<std::mutex> lock(mu_);
    stale.swap(queue_);
  }
  for (const PullMsgRsp& command : stale) {
    core::api::Orders orders;
    // A logout is skipped before parsing because its body is a LogoutReq. A body that does not
    // parse is dropped without a report.
    if (command.cmd_type() == PullMsgRsp::LOGOUT || !orders.ParseFromString(command.msg_body())) continue;
    const std::string text(core::api::OrderRejectReasonText(core::api::OrderRejectReason_AccountDisconnected));
    for (const core::api::Order& order : orders.data()) {
      if (command.cmd_type() == PullMsgRsp::PLACE_ORDER) {
        core::api::Order rejected = order;
        rejected.set_status(core::api::OrderStatus_Rejected);
        rejected.set_ord_rej_reason(core::api::OrderRejectReason_AccountDisconnected);
        rejected.set_ord_rej_reason_detail("[YVTGW] " + text);
        OnOrderStatus(std::move(rejected));
      } else {
        // Refusing a cancel must not mark the order itself as rejected, so it goes out as an
        // execution report. It calls the callback directly and thus, unlike the rejections above,
        // counts neither as a report nor as progress.
        core::api::ExecRpt refusal = core::base::NewExecRptFromOrder(order);
        refusal.set_exec_type(core::api::ExecType_CancelRejected);
        refusal.set_ord_rej_reason(core::api::OrderRejectReason_AccountDisconnected);
        refusal.set_ord_rej_reason_detail(text);
        if (callbacks().exec_rpt) callbacks().exec_rpt(std::move(refusal));
      }
    }
  }
}

// --- queries from the gateway's own tables ---------------------------------------------------------------

Result<core::api::Cashes> AccountChannelLocalProcess::GetCash(const ChannelContext&, const trade::api::GetCashReq& req) {
  core::api::Cashes answer;
  // An account that is not in the table gives an empty answer, not an error. The entry is copied
  // under the account's own lock; mu_ is not involved.
  if (AccountPtr account = accounts_.Find(account_id_)) {
    std::shared_lock lock(account->lock());
    *answer.add_data() = account->GetCash().Get();
  }
  DebugRecord("GetCash", req, answer);
  return answer;
}

Result<core::api::Positions> AccountChannelLocalProcess::GetPositions(const ChannelContext&,
                                                                      const trade::api::GetPositionsReq& req) {
  core::api::Positions answer;  // the adapter reports its positions itself
  DebugRecord("GetPositions", req, answer);
  return answer;
}

Result<core::api::Orders> AccountChannelLocalProcess::GetIntradayOrders(const ChannelContext&,
                                                                        const trade::api::GetIntradayOrdersReq&) {
  core::api::Orders answer;
  if (AccountPtr account = accounts_.Find(account_id_)) {
    std::shared_lock lock(account->lock());
    account->GetIntradayOrders().ForEach(
        [&answer](const std::string&, const core::api::Order& order) { *answer.add_data() = order; });
  }
  return answer;
}

Result<core::api::ExecRpts> AccountChannelLocalProcess::GetIntradayExecrpts(const ChannelContext&,
                                                                            const trade::api::GetIntradayExecrptsReq&) {
  core::api::ExecRpts answer;
  if (AccountPtr account = accounts_.Find(account_id_)) {
    std::shared_lock lock(account->lock());
    account->GetIntradayExecRpts().ForEach(
        [&answer](const std::string&, const core::api::ExecRpt& rpt) { *answer.add_data() = rpt; });
  }
  return answer;
}

// --- the adapter's side ------------------------------------------------------------------------------------

bool AccountChannelLocalProcess::SecretMatches(std::string_view secret) const {
  std::lock_guard<std::mutex> lock(mu_);
  return !running_.secret.empty() && rpc::ConstantTimeEquals(secret, running_.secret);
}

std::optional<trade::api::LoginReq> AccountChannelLocalProcess::LastLoginRequest() const {
  std::lock_guard<std::mutex> lock(mu_);
  return last_login_;
}

void AccountChannelLocalProcess::StartWatchdog() {
  std::lock_guard<std::mutex> lock(mu_);
  if (watchdog_ || stopped_) return;
  // Otherwise the first tick would measure silence from an earlier adapter's last heartbeat and
  // could time out at once.
  last_heartbeat_ = scheduler_.Now();
  timed_out_ = false;
  std::weak_ptr<AccountChannelLocalProcess> weak = weak_from_this();
  // Every channel ticks on the same grid of the clock (multiples of the tick), so the scheduler wakes once per
  // tick for all accounts rather than once per account.
  const auto tick = std::chrono::duration_cast<TimePoint::duration>(settings_.watchdog_tick);
  // With a tick of 200 ms, 1050 ms gives 1050 - 50 + 200 = 1200 ms, and exactly 1200 ms gives 1400
  // ms, so the result lies after `now`. The tick must not be zero, as it is the divisor.
  auto next_tick = [tick](TimePoint now) {
    const TimePoint::duration since = now.time_since_epoch();
    return TimePoint(since - since % tick + tick);
  };
  // The task holds only a weak pointer, so a running watchdog does not keep the channel alive; the
  // lock makes it last through one tick.
  watchdog_ = std::make_unique<RepeatingTask>(scheduler_, next_tick(scheduler_.Now()),
                                              [weak, next_tick](TimePoint) -> std::optional<TimePoint> {
                                                auto self = weak.lock();
                                                if (!self) return std::nullopt;
                                                self->WatchdogTick();
                                                return next_tick(self->scheduler_.Now());
                                              });
}

void AccountChannelLocalProcess::OnLoginFetched() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    login_fetched_ = true;
  }
  NoteProgress();
}

// Relaxed order is enough: readers need only the number, and no other data is published through
// it.
void AccountChannelLocalProcess::NoteProgress() { last_progress_ns_.store(SteadyNs(), std::memory_order_relaxed); }

// The causes are tried from the earliest stage on, because an adapter that never started has not
// fetched its login either. The wait is cut to whole seconds, so 1500 ms reads as 1.
std::string AccountChannelLocalProcess::LoginTimeoutTextLocked() const {
  const std::string wait =
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(settings_.login_wait).count());
  if (!start_error_.empty()) return "登录超时: 适配器没有启动 (" + start_error_ + ")";
  if (!login_fetched_) return "登录超时: 适配器 " + wait + " 秒内没有取登录信息";
  std::string text = "登录超时: 适配器 " + wait + " 秒没有进展 (";
  text += last_report_ ? "报告的状态 " + std::to_string(last_report_->state()) : std::string("没有报告状态");
  if (last_report_ && last_report_->has_error() && !last_report_->error().info().empty()) {
    text += " " + last_report_->error().info();
  }
  text += ", 回报 " + std::to_string(reports_.load()) + " 条)";
  return text;
}

// Leaves watchdog_ null, so that a later StartWatchdog can make a new one. Stop is called without
// mu_, which a tick needs.
void AccountChannelLocalProcess::StopWatchdog() {
  std::unique_ptr<RepeatingTask> watchdog;
  {
    std::lock_guard<std::mutex> lock(mu_);
    watchdog = std::move(watchdog_);
  }
  if (watchdog) watchdog->Stop();
}

void AccountChannelLocalProcess::WatchdogTick() {
  std::shared_ptr<AdapterProcess> process;
  bool report = false;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!reaper_->ok()) process = running_.process;
    // With silence at 2000 ms and the last heartbeat on a tick, the tick at exactly 2000 ms does
    // nothing and the one at 2200 ms times out. timed_out_ then keeps later ticks quiet until a
    // heartbeat clears it.
    if (scheduler_.Now() - last_heartbeat_ > settings_.silence && !timed_out_) {
      timed_out_ = true;
      first = true;
      if (GetChannelStatus().state() != core::api::ConnectionStatus::State_DISCONNECTED) {
        UpdateChannelStatus([](core::api::ConnectionStatus& status) {
          status.set_state(core::api::ConnectionStatus::State_DISCONNECTED);
        });
        report = true;
      }
    }
  }
  // The reaper reaps an adapter as it exits; without one (no epoll) the tick does, so none lingers as a zombie.
  if (process) (void)process->TryReap();
  if (first) logger().Info("KES heartbeat timeout", {{"account id", account_id_}});
  if (report) {
    if (callbacks().account_status) callbacks().account_status(StatusReport());
    // The state already refuses new commands, so this catches all that were accepted before. The
    // process is not killed here: if the adapter speaks again, its next status report can set the
    // state anew.
    EmptyQueue();
  }
}

core::api::AccountStatus AccountChannelLocalProcess::StatusReport() const {
  core::api::AccountStatus status;
  status.set_account_id(account_id_);
  *status.mutable_status() = GetChannelStatus();
  return status;
}

// The gateway's own clock replaces any updated_at the adapter sent. EmptyQueue uses this path too,
// so its rejections are stamped and counted like real reports.
void AccountChannelLocalProcess::OnOrderStatus(core::api::Order order) {
  ++reports_;
  NoteProgress();
  *order.mutable_updated_at() = ToTimestamp(scheduler_.Now());
  if (callbacks().order_status) callbacks().order_status(std::move(order));
}

void AccountChannelLocalProcess::OnCash(core::api::Cash cash) {
  ++reports_;
  NoteProgress();
  *cash.mutable_updated_at() = ToTimestamp(scheduler_.Now());
  if (callbacks().cash) callbacks().cash(std::move(cash));
}

void AccountChannelLocalProcess::OnPosition(core::api::Position position) {
  ++reports_;
  NoteProgress();
  *position.mutable_updated_at() = ToTimestamp(scheduler_.Now());
  if (callbacks().position) callbacks().position(std::move(position));
}

// Passed on as it came, without the time stamp that the other three kinds of report get.
void AccountChannelLocalProcess::OnExecRpt(core::api::ExecRpt report) {
  ++reports_;
  NoteProgress();
  if (callbacks().exec_rpt) callbacks().exec_rpt(std::move(report));
}

// Ends a silence episode but does not bring back the logged-in state; that takes a status report.
// It is not progress either, so it does not extend a login's wait.
void AccountChannelLocalProcess::OnHeartbeat() {
  std::lock_guard<std::mutex> lock(mu_);
  last_heartbeat_ = scheduler_.Now();
  timed_out_ = false;
}

void AccountChannelLocalProcess::OnAccountStatus(const core::api::AccountStatus& report) {
  bool changed = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    last_heartbeat_ = scheduler_.Now();
    timed_out_ = false;
    if (!report.has_status() || !taking_status_) return;  // nothing to take beyond the heartbeat
    // A status that says something new is progress; the same one again is a heartbeat.
    if (!last_report_ || last_report_->state() != report.status().state() ||
        last_report_->error().info() != report.status().error().info()) {
      last_report_ = report.status();
      NoteProgress();
    }
    // An unchanged state ends here without a callback. New error text under the same state is kept
    // in last_report_ for the time-out message but does not replace the channel's status.
    if (report.status().state() == GetChannelStatus().state()) return;
    SetChannelStatus(report.status());
    changed = true;
  }
  changed_.notify_all();
  if (!changed) return;
  if (callbacks().account_status) callbacks().account_status(report);
  // Runs after the state has changed, so Enqueue already refuses new commands while the old ones
  // are answered.
  if (report.status().state() == core::api::ConnectionStatus::State_DISCONNECTED) EmptyQueue();
}

// The factory and its channels keep references to `accounts` and `scheduler`, so both must outlive
// them, while the reaper is shared by ownership. Channels must be made with make_shared, because
// Logout and StartWatchdog rely on weak_from_this.
ChannelFactory LocalChannelFactory(GatewayAccounts& accounts, Scheduler& scheduler, Logger logger,
                                   LocalChannelSettings settings) {
  auto reaper = std::make_shared<ChildReaper>();
  return [&accounts, &scheduler, logger, settings, reaper](const ChannelBuildArgs& args)
             -> std::shared_ptr<TradingChannel> {
    return std::make_shared<AccountChannelLocalProcess>(args.description, args.connection, args.rpc_port, accounts,
                                                        scheduler, logger, settings, reaper);
  };
}

}  // namespace yv::tradegw
