// ServerLink: the adapter's side of the adapter protocol (tradegw.api.AccountChannelLocal) over gRPC.
//
// One insecure channel to 127.0.0.1:<port> that takes answers up to 256 MiB (a login answer carries the whole
// instrument table), one stub, and on every call exactly one metadata entry: "authorization" = "bearer
// <token>". It owns:
//  - GetLogin, once at start;
//  - the reports (Reporter), in the order they were made, through the report stream (ReportStream: queued,
//    no answer awaited per report, each taken once by the server) when the server serves it; else through the
//    unary report calls: synchronous, each with a deadline, a failure logged and the record lost. The first
//    report, the state before the connect (ReportStartState), opens the stream and learns which;
//  - three threads: the command stream (PullMsg, reopened after a short pause whenever it ends, its place
//    and cancel commands handed to the session, LOGOUT ending the adapter), the status reports (one per
//    heartbeat period: a SetAccountStatus with a 1 s deadline, or a report on the stream that must be
//    acknowledged within 1 s unless other acknowledgements come meanwhile; the sixth failure in a row ends the
//    adapter), and the query pace (one session query a second).
// Any call the terminal server refuses as "account not existed" ends the adapter at once: the server takes
// calls only from the adapter it started last for the account, so this process was replaced, or was
// started by an earlier run of the server, and must not trade on.
//
// Thread-safe. Stop: BeginStop (from the main thread, after the event loop returned) sets the stop flag,
// cancels the open stream and wakes the threads; JoinThreads joins them. Report calls made after BeginStop
// get at most the drain time that BeginStop was given, and are dropped after it; FinishReports (once the
// session makes no more reports) sends what the report stream still holds until the drain time ends.
#pragma once

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "aclocal.service.grpc.pb.h"
#include "platform/core/util/status.h"
#include "tradegw-direct/tgw-ctp/src/adapter_log.h"
#include "tradegw-direct/tgw-ctp/src/report_stream.h"
#include "tradegw-direct/tgw-ctp/src/session.h"

namespace yv::kestrion {

// The terminal server's refusal of a caller that is not the account's adapter.
inline constexpr char kRefusalText[] = "account not existed";

struct LinkSettings {
  std::string server_address;  // "127.0.0.1:<port>"
  std::string bearer;          // "bearer <token>"
  std::string account_id;
  int32_t heartbeat_seconds = 1;
  // Answers up to this size are taken (the login answer's instrument table).
  int max_receive_bytes = 256 * 1024 * 1024;
  std::chrono::milliseconds login_deadline{10'000};
  std::chrono::milliseconds report_deadline{5'000};
  std::chrono::milliseconds status_deadline{1'000};
  int status_failures_to_end = 6;
  std::chrono::milliseconds query_period{1'000};
  // Pause before reopening the command stream: the first, then doubled while streams keep ending at once.
  std::chrono::milliseconds reopen_pause{50};
  std::chrono::milliseconds reopen_pause_max{1'000};
};

class ServerLink final : public Reporter {
 public:
  // `control` ends the adapter (a LOGOUT, the terminal server gone or refusing); it outlives the link.
  ServerLink(LinkSettings settings, Log& log, AdapterControl& control);
  ~ServerLink() override;
  ServerLink(const ServerLink&) = delete;
  ServerLink& operator=(const ServerLink&) = delete;

  // The login answer; an error carries the call's status message.
  Result<tradegw::api::GetLoginRsp> GetLogin();

  // Reports the state that `session` is in before it connects (disconnected), so that it reaches the terminal
  // server before any state that the connection brings: the status thread starts only after the connect,
  // by which time the session may already be logged in.
  void ReportStartState(const Session& session);
  // Starts the command-stream, status and query threads, in this order. Once.
  void StartThreads(Session& session);
  // Sets the stop flag, cancels the command stream and wakes the threads; report calls from now on end
  // within `drain`. Idempotent.
  void BeginStop(std::chrono::milliseconds drain);
  // Joins the three threads (after BeginStop).
  void JoinThreads();
  // Sends what the report stream holds until it is all taken or the drain time of BeginStop (none: now)
  // ends, then ends the stream (after JoinThreads and the session's shutdown). Idempotent.
  void FinishReports();

  // Reporter.
  void SendAccountStatus(int state, const std::optional<std::string>& gbk_text) override;
  void SendOrder(const core::api::Order& order) override;
  void SendExecRpt(core::api::ExecRpt rpt) override;
  void SendCash(core::api::Cash cash) override;
  void SendPosition(core::api::Position position) override;

 private:
  void RecvLoop();
  void StatusLoop();
  enum class StatusTurn { kTaken, kFailed, kEnd };
  // One status report of the status thread: a SetAccountStatus call, or a report on the stream and the wait
  // for its acknowledgement. kEnd: the link stops or was refused.
  StatusTurn UnaryStatusTurn();
  StatusTurn StreamStatusTurn();
  // One SetAccountStatus call with the state that `session` holds when the call's turn comes.
  grpc::Status ReportState(const Session& session);
  // The same state pushed on the report stream; its number (0: dropped).
  uint64_t PushState(const Session& session);
  // Pushes `report` on the report stream unless the drain time is over.
  void Push(tradegw::api::Report report);
  // True when the drain time of a stop is over (logged once): reports are dropped.
  bool DrainOver();
  void QueryLoop();
  void Dispatch(const tradegw::api::PullMsgRsp& msg);
  // Waits up to `d` for the stop flag; true when it is set.
  bool WaitStop(std::chrono::milliseconds d);
  // A context with the metadata and a deadline `d` from now (capped by the stop's drain time); false, and
  // nothing to send, when the drain time is over.
  bool PrepareReport(grpc::ClientContext* ctx, std::chrono::milliseconds d);
  void LogFailure(const char* what, const grpc::Status& status);
  // True when `status` is the server's refusal; the first one logs and ends the adapter.
  bool Refused(const grpc::Status& status);
  core::api::AccountStatus MakeStatus(int state, const std::optional<std::string>& gbk_text) const;

  const LinkSettings settings_;
  Log& log_;
  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<tradegw::api::AccountChannelLocal::Stub> stub_;

  AdapterControl& control_;
  Session* session_ = nullptr;  // set by StartThreads
  std::thread recv_thread_, status_thread_, query_thread_;

  std::atomic<bool> stop_{false};
  // System-clock nanoseconds after which reports are dropped; 0 while not stopping.
  std::atomic<int64_t> drain_until_ns_{0};
  std::atomic<bool> drop_logged_{false};
  std::atomic<bool> refused_{false};
  std::unique_ptr<ReportStream> reports_;
  std::atomic<bool> streamed_{false};  // the reports go through reports_ (set once, at ReportStartState)
  std::mutex mu_;
  std::condition_variable stop_cv_;                // stop_ set
  grpc::ClientContext* stream_context_ = nullptr;  // guarded by mu_: the open command stream's context
  // Held for the length of each SetAccountStatus call (and nothing else): status reports go out one at a
  // time, in the order of the states they carry.
  std::mutex status_call_mu_;
};

}  // namespace yv::kestrion
