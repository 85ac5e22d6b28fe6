/*
 * Plays the terminal server's side of the adapter protocol in-process, answering from a
 * per-account script and logging what the adapter sends. Test calls change the account map under
 * one mutex and signal one condition variable; gRPC handler threads read that map, append to the
 * call log and signal back. Commands flow from a per-account queue through the PullMsg loop to the
 * adapter. Reports flow the other way, by unary call or numbered batch, into the same log, from
 * which the typed accessors decode them. Handlers release the mutex around blocking stream reads
 * and writes, so a stalled adapter cannot block the script.
 */
#include "tradegw-direct/tgw-ctp/testing/adapter_protocol_server.h"

#include <google/protobuf/empty.pb.h>

namespace yv::testing {
namespace {

using std::chrono::milliseconds;
using tradegw::api::PullMsgRsp;

grpc::Status Refusal() { return grpc::Status(grpc::StatusCode::UNKNOWN, "account not existed"); }

std::vector<std::pair<std::string, std::string>> MetadataOf(const grpc::ServerContext* ctx) {
  std::vector<std::pair<std::string, std::string>> out;
  // The metadata refers to memory of the call's context and is not null-terminated, so keys and
  // values are copied by length. The copies can then outlive the call inside the log.
  for (const auto& [k, v] : ctx->client_metadata()) {
    std::string key(k.data(), k.size());
    // rfind with position 0 can match at the start alone, which makes it a prefix test.
    if (key == "user-agent" || key.rfind("grpc-", 0) == 0) continue;
    out.emplace_back(std::move(key), std::string(v.data(), v.size()));
  }
  return out;
}

}  // namespace

// The gRPC handlers. They hold no state of their own: everything lives in the owning server under
// its mutex, so a handler on any gRPC thread sees the current script.
class AdapterProtocolServer::Service final : public tradegw::api::AccountChannelLocal::Service {
 public:
  explicit Service(AdapterProtocolServer& owner) : owner_(owner) {}

  grpc::Status GetLogin(grpc::ServerContext* ctx, const tradegw::api::GetLoginReq* req,
                        tradegw::api::GetLoginRsp* rsp) override {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    // Recorded before the outcome is chosen, so refused and failed login attempts show up in the
    // log too.
    Record(ctx, "GetLogin", req->account_id(), *req);
    Account& account = owner_.accounts_[req->account_id()];
    // Without this reset a restarted adapter, numbering from the start again, would have its first
    // reports skipped as repeats of the previous run.
    account.reports_taken = 0;  // a new run of the adapter numbers its reports afresh
    if (account.refused) return Refusal();
    // A scripted error takes precedence over a stored login; SetLogin clears the error again.
    if (account.login_error) return *account.login_error;
    if (!account.login) return grpc::Status(grpc::StatusCode::UNKNOWN, "account not existed");
    *rsp = *account.login;
    return grpc::Status::OK;
  }

  grpc::Status PullMsg(grpc::ServerContext* ctx, const tradegw::api::PullMsgReq* req,
                       grpc::ServerWriter<PullMsgRsp>* writer) override {
    std::unique_lock<std::mutex> lock(owner_.mu_);
    Record(ctx, "PullMsg", req->account_id(), *req);
    const std::string id = req->account_id();
    Account* account = &owner_.accounts_[id];
    if (account->refused) return Refusal();
    ++account->streams_opened;
    ++account->streams_open;
    // The stream remembers the generation it was opened under and ends once the account's number
    // differs. If it opens at 0 and EndStreams makes that 1, it ends; the adapter's next stream
    // captures 1 and stays open.
    const uint64_t generation = account->end_generation;
    owner_.cv_.notify_all();
    grpc::Status result = grpc::Status::OK;
    for (;;) {
      account = &owner_.accounts_[id];
      // The end conditions come before the queue, so commands still queued when a stream ends stay
      // there for the next one.
      if (owner_.shutting_down_ || ctx->IsCancelled()) break;
      if (account->end_generation != generation) {
        result = account->end_status;
        break;
      }
      if (account->commands.empty()) {
        // Cancellation by the client does not signal the condition variable, so the wait is
        // bounded and IsCancelled() is looked at again at least about every 20 ms.
        owner_.cv_.wait_for(lock, milliseconds(20));
        continue;
      }
      PullMsgRsp cmd = std::move(account->commands.front());
      account->commands.pop_front();
      owner_.writes_.push_back(CommandWrite{id, cmd.cmd_type(), std::chrono::steady_clock::now()});
      // Write can block on flow control. Holding the mutex across it would stall the other
      // handlers and the test thread.
      lock.unlock();
      const bool ok = writer->Write(cmd);
      lock.lock();
      if (!ok) {
        // The command waits for the next stream, as the terminal server keeps it.
        owner_.accounts_[id].commands.push_front(std::move(cmd));
        break;
      }
    }
    --owner_.accounts_[id].streams_open;
    owner_.cv_.notify_all();
    return result;
  }

  grpc::Status SetCash(grpc::ServerContext* ctx, const core::api::Cash* req, google::protobuf::Empty*) override {
    return Report(ctx, "SetCash", req->account_id(), *req);
  }
  grpc::Status SetPosition(grpc::ServerContext* ctx, const core::api::Position* req,
                           google::protobuf::Empty*) override {
    return Report(ctx, "SetPosition", req->account_id(), *req);
  }
  grpc::Status SetOrder(grpc::ServerContext* ctx, const core::api::Order* req, google::protobuf::Empty*) override {
    return Report(ctx, "SetOrder", req->account_id(), *req);
  }
  grpc::Status SetExecRpt(grpc::ServerContext* ctx, const core::api::ExecRpt* req, google::protobuf::Empty*) override {
    return Report(ctx, "SetExecRpt", req->account_id(), *req);
  }
  grpc::Status SetAccountStatus(grpc::ServerContext* ctx, const core::api::AccountStatus* req,
                                google::protobuf::Empty*) override {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    Account& account = owner_.accounts_[req->account_id()];
    // Refusal is tested before the scripted failures, so a refused call does not use up one of
    // them. Rejected calls are logged under names of their own, which keeps them out of
    // Statuses().
    if (account.refused) {
      Record(ctx, "SetAccountStatus.refused", req->account_id(), *req);
      return Refusal();
    }
    if (account.fail_status != 0) {
      // A positive count runs down: with 2, two calls fail and the third succeeds. A negative
      // count is left alone and fails every call until it is set anew.
      if (account.fail_status > 0) --account.fail_status;
      Record(ctx, "SetAccountStatus.failed", req->account_id(), *req);
      return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted failure");
    }
    Record(ctx, "SetAccountStatus", req->account_id(), *req);
    return grpc::Status::OK;
  }
  grpc::Status SetHeartbeat(grpc::ServerContext* ctx, const tradegw::api::SetHeartbeatReq* req,
                            google::protobuf::Empty*) override {
    return Report(ctx, "SetHeartbeat", req->account_id(), *req);
  }

  grpc::Status PushReports(
      grpc::ServerContext* ctx,
      grpc::ServerReaderWriter<tradegw::api::ReportAck, tradegw::api::ReportBatch>* stream) override {
    {
      std::lock_guard<std::mutex> lock(owner_.mu_);
      if (!owner_.serve_report_stream_) return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, "not served");
    }
    tradegw::api::ReportBatch batch;
    // The account is known from the first batch alone, so a stream that closes without sending one
    // ends with OK and is not counted as opened.
    if (!stream->Read(&batch)) return grpc::Status::OK;
    const std::string id = batch.account_id();
    {
      std::lock_guard<std::mutex> lock(owner_.mu_);
      if (owner_.accounts_[id].refused) return Refusal();
      ++owner_.accounts_[id].report_streams_opened;
    }
    do {
      tradegw::api::ReportAck ack;
      {
        // Held for the whole batch, so the reports of a batch stand together in the log, and
        // released before the acknowledgement is written.
        std::lock_guard<std::mutex> lock(owner_.mu_);
        Account& account = owner_.accounts_[id];
        // Tested for each batch, because the account may have been refused while the stream waited
        // in Read. A stream also stays bound to the account of its first batch.
        if (account.refused || batch.account_id() != id) return Refusal();
        uint64_t seq = batch.first_seq();
        for (const tradegw::api::Report& report : batch.reports()) {
          // Numbers already taken are skipped, so a batch sent again after a broken stream is not
          // recorded twice. With reports_taken at 4, a batch of four starting at 3 skips 3 and 4,
          // records 5 and 6, and is acknowledged with 6.
          if (seq > account.reports_taken) {
            // On failure reports_taken stays at the report before, so the failed one is tried
            // again when resent, while those ahead of it in the batch count as taken.
            if (grpc::Status failed = Take(ctx, report); !failed.ok()) return failed;
            account.reports_taken = seq;
          }
          ++seq;
        }
        // The acknowledgement is cumulative: it names the highest number taken, even when the
        // batch was empty or held repeats alone.
        ack.set_taken_seq(account.reports_taken);
      }
      if (!stream->Write(ack)) break;
    } while (stream->Read(&batch));
    return grpc::Status::OK;
  }

 private:
  // Under owner_.mu_.
  void Record(const grpc::ServerContext* ctx, const char* method, const std::string& account_id,
              const google::protobuf::Message& req) {
    // Takes no lock itself: the callers already hold the mutex, and std::mutex cannot be locked
    // twice by one thread.
    AdapterCall call;
    call.method = method;
    call.account_id = account_id;
    call.request = req.SerializeAsString();
    call.metadata = MetadataOf(ctx);
    call.received = std::chrono::steady_clock::now();
    // gRPC gives the maximum time point when the client set no deadline. For a streamed report,
    // the deadline and metadata are those of the whole stream.
    call.has_deadline = ctx->deadline() != std::chrono::system_clock::time_point::max();
    owner_.calls_.push_back(std::move(call));
    owner_.cv_.notify_all();
  }

  // One streamed report, recorded as its unary method's call. Under owner_.mu_.
  grpc::Status Take(const grpc::ServerContext* ctx, const tradegw::api::Report& report) {
    switch (report.report_case()) {
      case tradegw::api::Report::kOrder:
        Record(ctx, "SetOrder", report.order().account_id(), report.order());
        break;
      case tradegw::api::Report::kExecRpt:
        Record(ctx, "SetExecRpt", report.exec_rpt().account_id(), report.exec_rpt());
        break;
      case tradegw::api::Report::kCash:
        Record(ctx, "SetCash", report.cash().account_id(), report.cash());
        break;
      case tradegw::api::Report::kPosition:
        Record(ctx, "SetPosition", report.position().account_id(), report.position());
        break;
      case tradegw::api::Report::kAccountStatus: {
        const core::api::AccountStatus& status = report.account_status();
        Account& account = owner_.accounts_[status.account_id()];
        // Shares its counter with the unary SetAccountStatus, so a scripted number of failures is
        // used up by whichever way the status arrives.
        if (account.fail_status != 0) {
          if (account.fail_status > 0) --account.fail_status;
          Record(ctx, "SetAccountStatus.failed", status.account_id(), status);
          return grpc::Status(grpc::StatusCode::UNAVAILABLE, "scripted failure");
        }
        Record(ctx, "SetAccountStatus", status.account_id(), status);
        break;
      }
      case tradegw::api::Report::REPORT_NOT_SET:
        // A report without content is not logged, yet its number still counts as taken, so the
        // numbering moves on.
        break;
    }
    return grpc::Status::OK;
  }

  // Common path of the unary reports other than the account status. A refused report is answered
  // without being logged.
  grpc::Status Report(const grpc::ServerContext* ctx, const char* method, const std::string& account_id,
                      const google::protobuf::Message& req) {
    std::lock_guard<std::mutex> lock(owner_.mu_);
    if (owner_.accounts_[account_id].refused) return Refusal();
    Record(ctx, method, account_id, req);
    return grpc::Status::OK;
  }

  AdapterProtocolServer& owner_;
};

std::unique_ptr<AdapterProtocolServer> AdapterProtocolServer::Start(std::string* error) {
  // The constructor is private, so std::make_unique cannot reach it.
  std::unique_ptr<AdapterProtocolServer> server(new AdapterProtocolServer());
  server->service_ = std::make_unique<Service>(*server);
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // Turns off port sharing, so no second server can listen on the same port and receive some of
  // the adapter's connections.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(64 * 1024 * 1024);
  builder.SetMaxSendMessageSize(512 * 1024 * 1024);
  builder.RegisterService(server->service_.get());
  server->server_ = builder.BuildAndStart();
  // The port stays 0 when binding fails. Returning here destroys the half-built server, whose
  // destructor copes with a null server_.
  if (!server->server_ || port == 0) {
    if (error) *error = "cannot listen on 127.0.0.1";
    return nullptr;
  }
  server->port_ = static_cast<uint16_t>(port);
  return server;
}

AdapterProtocolServer::~AdapterProtocolServer() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set before Shutdown so that idle PullMsg loops leave by themselves instead of holding it up
    // until its deadline.
    shutting_down_ = true;
    cv_.notify_all();
  }
  // Called without the mutex, which handlers need in order to finish. It must return before the
  // members go: the mutex and the maps are declared after server_ and so are destroyed before it.
  // Calls still running after two seconds are cancelled.
  if (server_) server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
}

void AdapterProtocolServer::SetLogin(const std::string& account_id, tradegw::api::GetLoginRsp rsp) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_[account_id].login = std::move(rsp);
  accounts_[account_id].login_error.reset();
}

void AdapterProtocolServer::SetLoginError(const std::string& account_id, grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_[account_id].login_error = std::move(status);
}

void AdapterProtocolServer::RefuseAccount(const std::string& account_id, bool end_streams) {
  std::lock_guard<std::mutex> lock(mu_);
  Account& account = accounts_[account_id];
  // Nothing sets this back, so an account stays refused for the life of the server.
  account.refused = true;
  if (end_streams) {
    account.end_status = Refusal();
    ++account.end_generation;
  }
  cv_.notify_all();
}

void AdapterProtocolServer::QueueCommand(const std::string& account_id, const PullMsgRsp& cmd) {
  std::lock_guard<std::mutex> lock(mu_);
  accounts_[account_id].commands.push_back(cmd);
  cv_.notify_all();
}

void AdapterProtocolServer::QueuePlace(const std::string& account_id, const core::api::Orders& orders) {
  // Account ids are filled in on a copy, so the caller's orders stay as they were; an id already
  // present is kept, even if it differs from the account's.
  core::api::Orders stamped = orders;
  for (core::api::Order& o : *stamped.mutable_data()) {
    if (o.account_id().empty()) o.set_account_id(account_id);
  }
  PullMsgRsp cmd;
  cmd.set_cmd_type(PullMsgRsp::PLACE_ORDER);
  cmd.set_msg_type("core.api.Orders");
  cmd.set_msg_body(stamped.SerializeAsString());
  QueueCommand(account_id, cmd);
}

void AdapterProtocolServer::QueueCancel(const std::string& account_id, const core::api::Orders& orders) {
  PullMsgRsp cmd;
  cmd.set_cmd_type(PullMsgRsp::CANCEL_ORDER);
  cmd.set_msg_type("core.api.Orders");
  cmd.set_msg_body(orders.SerializeAsString());
  QueueCommand(account_id, cmd);
}

void AdapterProtocolServer::QueueLogout(const std::string& account_id) {
  PullMsgRsp cmd;
  cmd.set_cmd_type(PullMsgRsp::LOGOUT);
  // The body is left empty, which is how protobuf encodes a message with no fields set.
  cmd.set_msg_type("trade.api.LogoutReq");
  QueueCommand(account_id, cmd);
}

void AdapterProtocolServer::EndStreams(const std::string& account_id, grpc::Status status) {
  std::lock_guard<std::mutex> lock(mu_);
  Account& account = accounts_[account_id];
  // Status and generation change under one lock, so a stream that sees the new number also finds
  // its status. With no stream open, the call has no effect on later ones.
  account.end_status = std::move(status);
  ++account.end_generation;
  cv_.notify_all();
}

void AdapterProtocolServer::FailStatusReports(const std::string& account_id, int n) {
  std::lock_guard<std::mutex> lock(mu_);
  // Replaces what was left of an earlier count; 0 ends the failures.
  accounts_[account_id].fail_status = n;
}

void AdapterProtocolServer::ServeReportStream(bool serve) {
  std::lock_guard<std::mutex> lock(mu_);
  // Looked at when a report stream opens; streams already running carry on.
  serve_report_stream_ = serve;
}

int AdapterProtocolServer::ReportStreamsOpened(const std::string& account_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  // find rather than operator[], which would add an entry and cannot be used in a const method.
  auto it = accounts_.find(account_id);
  return it == accounts_.end() ? 0 : it->second.report_streams_opened;
}

std::vector<AdapterCall> AdapterProtocolServer::Calls(const std::string& method) const {
  std::lock_guard<std::mutex> lock(mu_);
  // An empty name selects the whole log; otherwise the name must match exactly, so failed status
  // reports need "SetAccountStatus.failed".
  if (method.empty()) return calls_;
  std::vector<AdapterCall> out;
  for (const AdapterCall& c : calls_) {
    if (c.method == method) out.push_back(c);
  }
  return out;
}

std::vector<CommandWrite> AdapterProtocolServer::CommandWrites() const {
  std::lock_guard<std::mutex> lock(mu_);
  return writes_;
}

// R must be the request type of the named method, since the logged bytes do not say what they
// encode. The wrappers below keep each pair together.
template <typename R>
std::vector<R> AdapterProtocolServer::Decoded(const std::string& method, const std::string& account_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<R> out;
  for (const AdapterCall& c : calls_) {
    if (c.method != method || c.account_id != account_id) continue;
    R r;
    r.ParseFromString(c.request);
    out.push_back(std::move(r));
  }
  return out;
}

std::vector<core::api::Order> AdapterProtocolServer::Orders(const std::string& account_id) const {
  return Decoded<core::api::Order>("SetOrder", account_id);
}
std::vector<core::api::ExecRpt> AdapterProtocolServer::ExecRpts(const std::string& account_id) const {
  return Decoded<core::api::ExecRpt>("SetExecRpt", account_id);
}
std::vector<core::api::Cash> AdapterProtocolServer::Cashes(const std::string& account_id) const {
  return Decoded<core::api::Cash>("SetCash", account_id);
}
std::vector<core::api::Position> AdapterProtocolServer::Positions(const std::string& account_id) const {
  return Decoded<core::api::Position>("SetPosition", account_id);
}
std::vector<core::api::AccountStatus> AdapterProtocolServer::Statuses(const std::string& account_id) const {
  return Decoded<core::api::AccountStatus>("SetAccountStatus", account_id);
}

int AdapterProtocolServer::StreamsOpened(const std::string& account_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = accounts_.find(account_id);
  return it == accounts_.end() ? 0 : it->second.streams_opened;
}

int AdapterProtocolServer::StreamsOpen(const std::string& account_id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = accounts_.find(account_id);
  return it == accounts_.end() ? 0 : it->second.streams_open;
}

bool AdapterProtocolServer::WaitUntil(const std::function<bool()>& ready, milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Runs without the mutex because the condition usually calls accessors that lock it. Being
    // tested before the deadline, it is evaluated at least once, even with a zero timeout, and
    // again after the last wait.
    if (ready()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::unique_lock<std::mutex> lock(mu_);
    // A change between the test and this wait would go unnoticed, so the wait is cut to 20 ms. The
    // timeout can therefore be overrun by about that much.
    cv_.wait_for(lock, milliseconds(20));
  }
}

}  // namespace yv::testing
