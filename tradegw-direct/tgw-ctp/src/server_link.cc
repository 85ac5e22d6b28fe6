/*
 * Carries commands from the terminal server to the session and reports from the session back to
 * the server. RecvLoop reads the command stream and Dispatch hands each order command to the
 * session; the Send methods and the status thread report either through reports_ or by one unary
 * call each, as streamed_ decides. ReportStartState settles that choice, so it comes before
 * StartThreads. Stopping runs BeginStop, JoinThreads, FinishReports: stop_ ends the loops, while
 * drain_until_ns_ separately limits how long reports may still go out.
 */
#include "tradegw-direct/tgw-ctp/src/server_link.h"

#include <google/protobuf/empty.pb.h>

#include <algorithm>

#include "tradegw-direct/tgw-ctp/src/conversions.h"

namespace yv::kestrion {
namespace {

using std::chrono::milliseconds;

constexpr char kAuthorization[] = "authorization";

// System-clock time, because drain_until_ns_ is compared with it and the call deadlines are built
// from it.
int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A status message for the log (the server's texts are UTF-8; the log is GBK).
std::string StatusText(const grpc::Status& status) { return Utf8ToGbkOrSame(status.error_message()); }

// The terminal server's answer to a caller it does not take for the account's adapter: this process was
// replaced by a newer adapter of the account, or was started by an earlier run of the server.
bool IsRefusal(const grpc::Status& status) {
  // Both parts are needed: UNKNOWN alone can stand for other errors. The raw text is compared,
  // before any conversion to GBK.
  return status.error_code() == grpc::StatusCode::UNKNOWN && status.error_message() == kRefusalText;
}

}  // namespace

ServerLink::ServerLink(LinkSettings settings, Log& log, AdapterControl& control)
    : settings_(std::move(settings)), log_(log), control_(control) {
  grpc::ChannelArguments args;
  // gRPC's default limit for a received message is 4 MB, too small for a login answer with the
  // whole instrument table.
  args.SetMaxReceiveMessageSize(settings_.max_receive_bytes);
  channel_ = grpc::CreateCustomChannel(settings_.server_address, grpc::InsecureChannelCredentials(), args);
  stub_ = tradegw::api::AccountChannelLocal::NewStub(channel_);
  ReportStreamSettings stream;
  stream.account_id = settings_.account_id;
  stream.prepare = [this](grpc::ClientContext& ctx) { ctx.AddMetadata(kAuthorization, settings_.bearer); };
  // The result tells ReportStream whether to give up for good. Going through Refused means that a
  // refusal on the stream also sets refused_ and ends the adapter, as one on a unary call does.
  stream.on_failure = [this](const grpc::Status& status) {
    LogFailure("PushReports fail: ", status);
    return Refused(status);
  };
  stream.reopen_pause = settings_.reopen_pause;
  stream.reopen_pause_max = settings_.reopen_pause_max;
  reports_ = std::make_unique<ReportStream>(*stub_, std::move(stream));
}

// Covers an owner that did not stop the link itself. After an earlier BeginStop the zero drain has
// no effect, and the joins and the finish may be repeated.
ServerLink::~ServerLink() {
  BeginStop(milliseconds(0));
  JoinThreads();
  FinishReports();
}

Result<tradegw::api::GetLoginRsp> ServerLink::GetLogin() {
  grpc::ClientContext ctx;
  ctx.AddMetadata(kAuthorization, settings_.bearer);
  ctx.set_deadline(std::chrono::system_clock::now() + settings_.login_deadline);
  tradegw::api::GetLoginReq req;
  req.set_account_id(settings_.account_id);
  tradegw::api::GetLoginRsp rsp;
  grpc::Status status = stub_->GetLogin(&ctx, req, &rsp);
  // Every failure becomes Unavailable with the server's text, a refusal included: Refused is not
  // consulted here, so the caller has to act on the error.
  if (!status.ok()) return Status::Unavailable(StatusText(status));
  return rsp;
}

void ServerLink::StartThreads(Session& session) {
  // Set before the threads start, since they use session_ without a null check.
  session_ = &session;
  recv_thread_ = std::thread([this] { RecvLoop(); });
  status_thread_ = std::thread([this] { StatusLoop(); });
  query_thread_ = std::thread([this] { QueryLoop(); });
}

void ServerLink::BeginStop(milliseconds drain) {
  int64_t expected = 0;
  // Only the first call sets the drain time, as the exchange succeeds only from 0. After
  // BeginStop(2000 ms), the destructor's BeginStop(0) leaves the two seconds as they are. It is
  // set before stop_, so that a thread woken by this stop finds the limit in place.
  drain_until_ns_.compare_exchange_strong(
      expected, NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(drain).count());
  // The lock keeps stream_context_ valid during TryCancel, because RecvLoop clears the pointer
  // under it before the context dies. It also keeps a thread about to wait in WaitStop from
  // missing the notification.
  std::lock_guard<std::mutex> lock(mu_);
  stop_ = true;
  if (stream_context_ != nullptr) stream_context_->TryCancel();
  stop_cv_.notify_all();
}

void ServerLink::JoinThreads() {
  // The joinable check allows a second call and a link whose threads were never started.
  for (std::thread* t : {&recv_thread_, &status_thread_, &query_thread_}) {
    if (t->joinable()) t->join();
  }
}

void ServerLink::FinishReports() {
  const int64_t drain_until = drain_until_ns_.load();
  // The drain time is on the system clock and Finish takes a steady one, so only the remainder is
  // carried over: 2 s of drain with 500 ms used gives a deadline 1.5 s from now. Without a stop
  // drain_until is 0, the remainder is 0 and the deadline is now.
  const auto left = std::chrono::nanoseconds(std::max<int64_t>(0, drain_until - NowNs()));
  reports_->Finish(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(left));
}

bool ServerLink::WaitStop(milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate is checked before waiting, so a stop that is already set returns true at once.
  return stop_cv_.wait_for(lock, d, [this] { return stop_.load(); });
}

void ServerLink::RecvLoop() {
  milliseconds pause = settings_.reopen_pause;
  while (!stop_) {
    // A ClientContext serves one call only, so each stream gets a new one.
    grpc::ClientContext ctx;
    ctx.AddMetadata(kAuthorization, settings_.bearer);
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked again under the lock that BeginStop holds: either BeginStop finds this context and
      // cancels it, or this check sees the stop. Otherwise a stream opened just after BeginStop
      // would stay uncancelled, and JoinThreads could wait on it without end.
      if (stop_) break;
      stream_context_ = &ctx;
    }
    tradegw::api::PullMsgReq req;
    req.set_account_id(settings_.account_id);
    const auto opened = std::chrono::steady_clock::now();
    std::unique_ptr<grpc::ClientReader<tradegw::api::PullMsgRsp>> reader = stub_->PullMsg(&ctx, req);
    tradegw::api::PullMsgRsp msg;
    bool carried = false;
    while (reader->Read(&msg)) {
      carried = true;
      // Runs on this thread, so the next command is read only after the session has returned from
      // this one.
      Dispatch(msg);
    }
    const grpc::Status status = reader->Finish();
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Cleared before ctx goes out of scope at the end of the turn; BeginStop would otherwise
      // cancel a destroyed object.
      stream_context_ = nullptr;
    }
    // Comes before the logging, so that a stream cancelled by the stop is not reported as a
    // failure.
    if (stop_) break;
    if (!status.ok()) LogFailure("grpc::ClientReader->Finish() fail: ", status);
    if (Refused(status)) break;
    // A stream that carried commands or lived a while is reopened after the short pause; streams that keep
    // ending at once (a server refusing them) are reopened after a growing one.
    if (carried || std::chrono::steady_clock::now() - opened >= settings_.reopen_pause_max) {
      pause = settings_.reopen_pause;
    }
    if (WaitStop(pause)) break;
    // With the default settings, streams that keep ending at once are reopened after 50, 100, 200,
    // 400, 800 and then 1000 ms each time. A stream that ended with OK is reopened in the same
    // way.
    pause = std::min(pause * 2, settings_.reopen_pause_max);
  }
}

void ServerLink::Dispatch(const tradegw::api::PullMsgRsp& msg) {
  switch (msg.cmd_type()) {
    case tradegw::api::PullMsgRsp::PLACE_ORDER:
    case tradegw::api::PullMsgRsp::CANCEL_ORDER: {
      const bool place = msg.cmd_type() == tradegw::api::PullMsgRsp::PLACE_ORDER;
      core::api::Orders orders;
      // The orders travel as a serialized message inside the command. If it does not decode, the
      // whole command is dropped with a log entry, and the session hears nothing of it.
      if (!orders.ParseFromString(msg.msg_body())) {
        log_.Error(std::string(place ? "PLACE_ORDER" : "CANCEL_ORDER") +
                   ": the body does not decode as core.api.Orders, dropped (" + std::to_string(msg.msg_body().size()) +
                   " bytes)");
        return;
      }
      if (place) {
        session_->PlaceOrders(orders);
      } else {
        session_->CancelOrders(orders);
      }
      return;
    }
    case tradegw::api::PullMsgRsp::LOGOUT:
      log_.Info("user logout!");
      // Keeps RecvLoop from opening another stream once this one ends. drain_until_ns_ stays 0, so
      // reports still go out until BeginStop sets a limit.
      stop_ = true;
      control_.End(EndReason::kAsked);
      return;
    default:
      return;  // UNKNOWN and values of later schemas are skipped
  }
}

void ServerLink::ReportStartState(const Session& session) {
  // The first report opens the report stream; a server that does not serve it gets the unary calls.
  reports_->Start();
  PushState(session);
  // A timeout leaves the mode kUnknown, which counts as streamed: the reports queue up until the
  // stream gets through. Only a definite kUnary selects the unary calls.
  if (reports_->WaitMode(settings_.login_deadline) != ReportStream::Mode::kUnary) {
    streamed_ = true;
    return;
  }
  log_.Info("the terminal server takes no report stream: the reports go one call each");
  // The state pushed above was not delivered by the unserved stream, so it is sent again as a
  // call.
  const grpc::Status result = ReportState(session);
  if (!result.ok()) {
    LogFailure("SetAccountStatus fail: ", result);
    Refused(result);
  }
}

grpc::Status ServerLink::ReportState(const Session& session) {
  // The state is read inside the status calls' order, so that no periodic report of an older state arrives
  // after the report of a newer one.
  std::lock_guard<std::mutex> order(status_call_mu_);
  const SessionState state = session.State();
  std::optional<std::string> text;
  if (!state.gbk_text.empty()) text = state.gbk_text;
  const core::api::AccountStatus status = MakeStatus(state.state, text);
  grpc::ClientContext ctx;
  ctx.AddMetadata(kAuthorization, settings_.bearer);
  // The deadline also limits how long status_call_mu_ is held, and with it how long
  // SendAccountStatus can be kept waiting. Unlike PrepareReport, it is not shortened by the drain
  // time.
  ctx.set_deadline(std::chrono::system_clock::now() + settings_.status_deadline);
  google::protobuf::Empty empty;
  return stub_->SetAccountStatus(&ctx, status, &empty);
}

uint64_t ServerLink::PushState(const Session& session) {
  // Read in the status reports' order, as ReportState does.
  std::lock_guard<std::mutex> order(status_call_mu_);
  const SessionState state = session.State();
  std::optional<std::string> text;
  if (!state.gbk_text.empty()) text = state.gbk_text;
  tradegw::api::Report report;
  *report.mutable_account_status() = MakeStatus(state.state, text);
  // Goes to the stream directly, past the drain check of ServerLink::Push, because the caller
  // needs the number. The lock covers reading the state and queueing it, not the wait for an
  // acknowledgement.
  return reports_->Push(std::move(report));
}

ServerLink::StatusTurn ServerLink::UnaryStatusTurn() {
  const grpc::Status result = ReportState(*session_);
  // Checked before the result, so that a call failing during a stop is neither logged nor counted.
  if (stop_) return StatusTurn::kEnd;
  if (result.ok()) return StatusTurn::kTaken;
  LogFailure("SetAccountStatus fail: ", result);
  return Refused(result) ? StatusTurn::kEnd : StatusTurn::kFailed;
}

ServerLink::StatusTurn ServerLink::StreamStatusTurn() {
  // A report that is not acknowledged in time is a failed one, unless the server acknowledged others meanwhile
  // (it is still taking a long queue).
  const uint64_t seq = PushState(*session_);
  if (seq == 0) return StatusTurn::kEnd;  // refused
  const ReportStream::Acked waited = reports_->WaitAcked(seq, settings_.status_deadline);
  // The wait may have ended because of a stop or a refusal, and neither should count as a missed
  // acknowledgement.
  if (stop_ || refused_) return StatusTurn::kEnd;
  // If this report is number 5000 and the server moves from 2000 to 3000 during the wait, the turn
  // still counts as taken, and StatusLoop resets its failures.
  if (waited.acked || waited.progressed) return StatusTurn::kTaken;
  log_.Error("PushReports: the state report is not acknowledged within " +
             std::to_string(settings_.status_deadline.count()) + " ms");
  return StatusTurn::kFailed;
}

void ServerLink::StatusLoop() {
  int failures = 0;
  while (!stop_) {
    const StatusTurn turn = streamed_ ? StreamStatusTurn() : UnaryStatusTurn();
    if (turn == StatusTurn::kEnd) break;
    if (turn == StatusTurn::kFailed) {
      // Only failures in a row count. On a silent stream with the default settings each failed
      // turn waits 1 s, with a 1 s heartbeat between turns, so the sixth failure comes after about
      // 11 s (6 waits and 5 pauses).
      if (++failures >= settings_.status_failures_to_end) {
        log_.Error(Gbk("终端无响应，可能已经关闭，ctp连接退出!"));
        control_.End(EndReason::kFailure);
        return;
      }
    } else {
      failures = 0;
    }
    if (WaitStop(std::chrono::seconds(settings_.heartbeat_seconds))) break;
  }
}

// The wait comes first, so the first query goes out one period after the start, and a stop during
// the wait ends the loop without another query. The time QueryNext takes adds to the period.
void ServerLink::QueryLoop() {
  while (!WaitStop(settings_.query_period)) session_->QueryNext();
}

bool ServerLink::DrainOver() {
  const int64_t drain_until = drain_until_ns_.load();
  // Zero means that no stop has begun, so it must not be read as a time long past.
  if (drain_until == 0 || NowNs() < drain_until) return false;
  // Several threads can arrive here together; the exchange lets just one of them log.
  if (!drop_logged_.exchange(true)) log_.Warn("stopping: reports still to send are dropped");
  return true;
}

void ServerLink::Push(tradegw::api::Report report) {
  if (!DrainOver()) reports_->Push(std::move(report));
}

// The deadline is the earlier of `d` from now and the end of the drain time: with `d` at 5 s and 2
// s of drain left, the call gets 2 s. On false the caller must skip the call, as the context has
// no deadline.
bool ServerLink::PrepareReport(grpc::ClientContext* ctx, milliseconds d) {
  ctx->AddMetadata(kAuthorization, settings_.bearer);
  int64_t deadline = NowNs() + std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  if (DrainOver()) return false;
  const int64_t drain_until = drain_until_ns_.load();
  if (drain_until != 0) deadline = std::min(deadline, drain_until);
  ctx->set_deadline(std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(deadline))));
  return true;
}

bool ServerLink::Refused(const grpc::Status& status) {
  if (!IsRefusal(status)) return false;
  // Refusals can reach several threads at about the same time; only the first logs and calls End.
  // The result is true for each of them, so that every loop leaves by itself.
  if (!refused_.exchange(true)) {
    log_.Error(Gbk("终端不再接受本进程(账户已由新的适配器接管或终端已重启), ctp连接退出!"));
    control_.End(EndReason::kFailure);
  }
  return true;
}

void ServerLink::LogFailure(const char* what, const grpc::Status& status) {
  // The code is logged as its number: a SetOrder call that ran out of time begins with "SetOrder
  // fail: 4, ".
  log_.Error(std::string(what) + std::to_string(static_cast<int>(status.error_code())) + ", " + StatusText(status));
}

core::api::AccountStatus ServerLink::MakeStatus(int state, const std::optional<std::string>& gbk_text) const {
  core::api::AccountStatus status;
  status.set_account_id(settings_.account_id);
  status.mutable_status()->set_state(state);
  // Protobuf text is UTF-8 while the adapter's own texts are GBK. Without a text the error field
  // stays unset, so a plain state carries no empty error.
  if (gbk_text) status.mutable_status()->mutable_error()->set_info(GbkToUtf8(*gbk_text));
  return status;
}

void ServerLink::SendAccountStatus(int state, const std::optional<std::string>& gbk_text) {
  // Taken on both paths, so this report cannot overtake or split a state report of the status
  // thread. The unary deadline is computed after the lock is gained, so waiting for it does not
  // use up the call's time.
  std::lock_guard<std::mutex> order(status_call_mu_);
  if (streamed_) {
    tradegw::api::Report report;
    *report.mutable_account_status() = MakeStatus(state, gbk_text);
    Push(std::move(report));
    return;
  }
  grpc::ClientContext ctx;
  if (!PrepareReport(&ctx, settings_.report_deadline)) return;
  google::protobuf::Empty empty;
  const grpc::Status result = stub_->SetAccountStatus(&ctx, MakeStatus(state, gbk_text), &empty);
  if (!result.ok()) {
    LogFailure("SetAccountStatus fail: ", result);
    Refused(result);
  }
}

// On the unary path the caller is blocked until the answer or the deadline, and a failed order
// report is not tried again. The order goes out as given; no account id is filled in here.
void ServerLink::SendOrder(const core::api::Order& order) {
  if (streamed_) {
    tradegw::api::Report report;
    *report.mutable_order() = order;
    Push(std::move(report));
    return;
  }
  grpc::ClientContext ctx;
  if (!PrepareReport(&ctx, settings_.report_deadline)) return;
  google::protobuf::Empty empty;
  const grpc::Status result = stub_->SetOrder(&ctx, order, &empty);
  if (!result.ok()) {
    LogFailure("SetOrder fail: ", result);
    Refused(result);
  }
}

void ServerLink::SendExecRpt(core::api::ExecRpt rpt) {
  // Set before the paths part, so that the streamed and the unary report both carry this link's
  // account, whatever the caller had put there.
  rpt.set_account_id(settings_.account_id);
  if (streamed_) {
    tradegw::api::Report report;
    *report.mutable_exec_rpt() = std::move(rpt);
    Push(std::move(report));
    return;
  }
  grpc::ClientContext ctx;
  if (!PrepareReport(&ctx, settings_.report_deadline)) return;
  google::protobuf::Empty empty;
  const grpc::Status result = stub_->SetExecRpt(&ctx, rpt, &empty);
  if (!result.ok()) {
    LogFailure("SetExecRpt fail: ", result);
    Refused(result);
  }
}

// Taken by value: the account id is written into the link's own copy, which is then moved into the
// queued report.
void ServerLink::SendCash(core::api::Cash cash) {
  cash.set_account_id(settings_.account_id);
  if (streamed_) {
    tradegw::api::Report report;
    *report.mutable_cash() = std::move(cash);
    Push(std::move(report));
    return;
  }
  grpc::ClientContext ctx;
  if (!PrepareReport(&ctx, settings_.report_deadline)) return;
  google::protobuf::Empty empty;
  const grpc::Status result = stub_->SetCash(&ctx, cash, &empty);
  if (!result.ok()) {
    LogFailure("SetCash fail: ", result);
    Refused(result);
  }
}

void ServerLink::SendPosition(core::api::Position position) {
  position.set_account_id(settings_.account_id);
  if (streamed_) {
    tradegw::api::Report report;
    *report.mutable_position() = std::move(position);
    Push(std::move(report));
    return;
  }
  grpc::ClientContext ctx;
  // False means that the drain time is over; the position is then dropped, and DrainOver has
  // logged that once for the whole stop.
  if (!PrepareReport(&ctx, settings_.report_deadline)) return;
  google::protobuf::Empty empty;
  const grpc::Status result = stub_->SetPosition(&ctx, position, &empty);
  if (!result.ok()) {
    LogFailure("SetPosition fail: ", result);
    Refused(result);
  }
}

}  // namespace yv::kestrion
