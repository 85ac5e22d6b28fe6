// AdapterProtocolServer: an in-test server of the adapter protocol (tradegw.api.AccountChannelLocal) on a
// loopback port the kernel picks, for tests and benchmarks that run an adapter program against it.
//
// Scripted per account: the GetLogin answer (or error), the commands its PullMsg stream carries, the end of
// its open streams, failures of its SetAccountStatus calls. Recorded: every call with its method, account,
// request bytes, client metadata and receipt time, and the time each command was written to its stream.
//
// The report stream (PushReports) is served as the terminal server serves it, unless ServeReportStream(false)
// (then UNIMPLEMENTED, as from an older server): each report it takes is recorded as a call of its unary
// method ("SetOrder", ...; without a deadline), once (by number: the numbers start again at each GetLogin of
// the account); a failing status report ends the stream with the scripted failure.
//
// Thread-safe: the gRPC threads serve while the test thread scripts and waits.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "account.pb.h"
#include "aclocal.service.grpc.pb.h"

namespace yv::testing {

struct AdapterCall {
  std::string method;      // "GetLogin", "PullMsg", "SetOrder", ...
  std::string account_id;  // of the request
  std::string request;     // the request's encoding
  // Client metadata other than "user-agent" and the transport's own "grpc-" keys, in arrival order.
  std::vector<std::pair<std::string, std::string>> metadata;
  std::chrono::steady_clock::time_point received;
  bool has_deadline = false;
};

struct CommandWrite {
  std::string account_id;
  int cmd_type = 0;
  std::chrono::steady_clock::time_point written;  // just before the write
};

class AdapterProtocolServer {
 public:
  // Listens on 127.0.0.1 (a port the kernel picks). Null, with the reason in `error`, when it cannot.
  static std::unique_ptr<AdapterProtocolServer> Start(std::string* error = nullptr);
  ~AdapterProtocolServer();
  AdapterProtocolServer(const AdapterProtocolServer&) = delete;
  AdapterProtocolServer& operator=(const AdapterProtocolServer&) = delete;

  uint16_t port() const { return port_; }

  // Scripting.
  void SetLogin(const std::string& account_id, tradegw::api::GetLoginRsp rsp);
  void SetLoginError(const std::string& account_id, grpc::Status status);
  // Commands for the account's stream (queued until a stream is open). Orders to place without an account id
  // get the account's, as the terminal server's orders carry it.
  void QueueCommand(const std::string& account_id, const tradegw::api::PullMsgRsp& cmd);
  void QueuePlace(const std::string& account_id, const core::api::Orders& orders);
  void QueueCancel(const std::string& account_id, const core::api::Orders& orders);
  void QueueLogout(const std::string& account_id);
  // Ends the account's open streams with `status`.
  void EndStreams(const std::string& account_id, grpc::Status status);
  // The next `n` SetAccountStatus calls of the account fail with UNAVAILABLE (-1: all of them from now); on the
  // report stream, each failure ends the stream.
  void FailStatusReports(const std::string& account_id, int n);
  // Whether PushReports is served (the default) or answered UNIMPLEMENTED.
  void ServeReportStream(bool serve);
  // From now every call about the account (GetLogin, its streams, every report) is refused as the terminal
  // server refuses a process that is not the account's adapter: UNKNOWN "account not existed"; with
  // `end_streams` its open streams end so (else they stay open, idle).
  void RefuseAccount(const std::string& account_id, bool end_streams = true);

  // Observation.
  std::vector<AdapterCall> Calls(const std::string& method = "") const;
  std::vector<CommandWrite> CommandWrites() const;
  // Decoded reports of an account, in arrival order.
  std::vector<core::api::Order> Orders(const std::string& account_id) const;
  std::vector<core::api::ExecRpt> ExecRpts(const std::string& account_id) const;
  std::vector<core::api::Cash> Cashes(const std::string& account_id) const;
  std::vector<core::api::Position> Positions(const std::string& account_id) const;
  std::vector<core::api::AccountStatus> Statuses(const std::string& account_id) const;
  int StreamsOpened(const std::string& account_id) const;
  int StreamsOpen(const std::string& account_id) const;
  // Report streams opened (and served) for the account.
  int ReportStreamsOpened(const std::string& account_id) const;

  // Waits until `ready` holds (checked at every change and every 20 ms, without the server's lock), or until
  // `timeout` passes.
  bool WaitUntil(const std::function<bool()>& ready, std::chrono::milliseconds timeout);

 private:
  class Service;
  AdapterProtocolServer() = default;
  template <typename R>
  std::vector<R> Decoded(const std::string& method, const std::string& account_id) const;

  struct Account {
    std::optional<tradegw::api::GetLoginRsp> login;
    std::optional<grpc::Status> login_error;
    std::deque<tradegw::api::PullMsgRsp> commands;
    grpc::Status end_status;  // of the last EndStreams
    uint64_t end_generation = 0;
    int fail_status = 0;
    bool refused = false;
    int streams_opened = 0;
    int streams_open = 0;
    int report_streams_opened = 0;
    uint64_t reports_taken = 0;  // the number of the last streamed report taken in this run of the adapter
  };

  std::unique_ptr<Service> service_;
  std::unique_ptr<grpc::Server> server_;
  uint16_t port_ = 0;

  mutable std::mutex mu_;
  std::condition_variable cv_;               // any change: calls, commands, stream ends
  bool shutting_down_ = false;               // guarded by mu_
  bool serve_report_stream_ = true;          // guarded by mu_
  std::map<std::string, Account> accounts_;  // guarded by mu_
  std::vector<AdapterCall> calls_;           // guarded by mu_
  std::vector<CommandWrite> writes_;         // guarded by mu_
};

}  // namespace yv::testing
