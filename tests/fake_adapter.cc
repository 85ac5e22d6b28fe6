// fake_adapter: a stand-in for the channel adapter program in the trade gateway's end-to-end tests. It speaks
// the adapter protocol as the real adapter does (GetLogin, the PullMsg stream, status reports every 300 ms,
// SetOrder and SetExecRpt) and is scripted by the password of its login:
//   "ok" (any other text)  logged in (3); a placed order is answered New, an order of volume 2 or more is also
//                          filled; a cancel answers Canceled; LOGOUT ends it
//   "error:<text>"         reports state 6 with <text>, then waits to be ended
//   "silent"               fetches its login data and reports nothing
//   "stuck"                reports state 5 every status period and never logs in (heartbeats, no progress)
//   "day:<n>:<ms>"         reports state 5, then n filled orders of an earlier session ("day-1" ...), one every
//                          <ms> ms, as the real adapter reports a busy day's orders, then logged in, as "ok"
//   "nostream"             reports logged in but never opens the command stream
//   "reports"              tries the server's report stream (PushReports) first and writes what it answered,
//                          one line each, to "<account>.stream": a first stream takes state 5 ("ack 1"), a
//                          second one at the same time is refused ("second: <text>"), the first takes order
//                          "day-1" New ("ack 2") and closes; a new stream repeats that report with its fill
//                          ("ack 3": the repeat is not taken again) and state 3 ("ack 4"); a stream whose
//                          report is about another account is refused ("other: <text>"). Then as "ok"
//   "positions"            as "ok", and after each fill it also reports the position the account holds in
//                          that symbol and side (volumes and the average price over its fills), as a broker's
//                          adapter does after a trade
// It writes "<account>.pid", "<account>.fds" (the descriptors open at its start once the token's is read and
// closed, on one line), "<account>.secret" (its token, for the suites that play a stale adapter with it;
// mode 0600) and appends every command ("PLACE <cl_ord_id>", "CANCEL <cl_ord_id>", "LOGOUT") to
// "<account>.commands" in its working folder. The token comes from the descriptor that KESTRION_TOKEN_FD
// names (as the real adapter reads it), else from KESTRION_TOKEN; FAKE_ADAPTER_STATUS_MS sets the status
// period (300 ms when absent; the benchmarks use the real adapter's 1 s). A status report refused as
// "account not existed" (a newer adapter took the account over) ends it, as it ends the real adapter.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>

#include "aclocal.service.grpc.pb.h"
#include "platform/core/util/gcc_warnings.h"

namespace {

std::string Arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == "--" + name) return argv[i + 1];
  }
  return {};
}

class Adapter {
 public:
  Adapter(std::shared_ptr<grpc::Channel> channel, std::string token, std::string account)
      : stub_(tradegw::api::AccountChannelLocal::NewStub(std::move(channel))),
        token_(std::move(token)),
        account_(std::move(account)) {}

  // Before the command stream starts: fills are followed by the held position.
  void ReportPositions() { report_positions_ = true; }

  void Prepare(grpc::ClientContext& context, bool deadline = true) const {
    context.AddMetadata("authorization", "bearer " + token_);
    if (deadline) context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  }

  bool Status(int state, const std::string& error = "") {
    grpc::ClientContext context;
    Prepare(context);
    core::api::AccountStatus status;
    status.set_account_id(account_);
    status.mutable_status()->set_state(state);
    if (!error.empty()) status.mutable_status()->mutable_error()->set_info(error);
    google::protobuf::Empty empty;
    const grpc::Status answer = stub_->SetAccountStatus(&context, status, &empty);
    if (answer.error_message() == "account not existed") std::_Exit(4);
    return answer.ok();
  }

  void Order(core::api::Order order) {
    grpc::ClientContext context;
    Prepare(context);
    google::protobuf::Empty empty;
    (void)stub_->SetOrder(&context, order, &empty);
  }

  void Trade(const core::api::Order& order) {
    grpc::ClientContext context;
    Prepare(context);
    core::api::ExecRpt rpt;
    rpt.set_account_id(account_);
    rpt.set_cl_ord_id(order.cl_ord_id());
    rpt.set_order_id(order.order_id());
    rpt.set_exec_id("SHFE:" + order.cl_ord_id());
    rpt.set_symbol(order.symbol());
    rpt.set_side(order.side());
    rpt.set_position_effect(order.position_effect());
    rpt.set_exec_type(core::api::ExecType_Trade);
    rpt.set_price(order.price());
    rpt.set_volume(order.volume());
    google::protobuf::Empty empty;
    (void)stub_->SetExecRpt(&context, rpt, &empty);
  }

  // The held position of the fill's symbol and side after `order` (a fill), reported to the gateway.
  void Position(const core::api::Order& order) {
    core::api::Position& held = held_[order.symbol() + "." + std::to_string(order.side())];
    const double amount = held.vwap() * static_cast<double>(held.volume()) +
                          order.price() * static_cast<double>(order.filled_volume());
    held.set_account_id(account_);
    held.set_symbol(order.symbol());
    held.set_side(order.side());
    held.set_volume(held.volume() + order.filled_volume());
    held.set_volume_today(held.volume_today() + order.filled_volume());
    held.set_available(held.volume());
    held.set_available_today(held.volume_today());
    held.set_vwap(amount / static_cast<double>(held.volume()));
    grpc::ClientContext context;
    Prepare(context);
    google::protobuf::Empty empty;
    (void)stub_->SetPosition(&context, held, &empty);
  }

  void Note(const std::string& line) {
    std::lock_guard<std::mutex> lock(mu_);
    std::ofstream(account_ + ".commands", std::ios::app) << line << "\n";
  }

  // Runs command streams until LOGOUT.
  void Commands() {
    int seq = 0;
    for (;;) {
      grpc::ClientContext context;
      Prepare(context, false);
      tradegw::api::PullMsgReq req;
      req.set_account_id(account_);
      auto reader = stub_->PullMsg(&context, req);
      tradegw::api::PullMsgRsp command;
      while (reader->Read(&command)) {
        core::api::Orders orders;
        if (command.cmd_type() == tradegw::api::PullMsgRsp::LOGOUT) {
          Note("LOGOUT");
          std::_Exit(0);
        }
        if (!orders.ParseFromString(command.msg_body())) continue;
        for (core::api::Order order : orders.data()) {
          if (command.cmd_type() == tradegw::api::PullMsgRsp::PLACE_ORDER) {
            Note("PLACE " + order.cl_ord_id());
            order.set_order_id("1:1:" + std::to_string(++seq));
            order.set_status(core::api::OrderStatus_New);
            Order(order);
            if (order.volume() >= 2) {
              order.set_status(core::api::OrderStatus_Filled);
              order.set_filled_volume(order.volume());
              Order(order);
              Trade(order);
              if (report_positions_) Position(order);
            }
          } else if (command.cmd_type() == tradegw::api::PullMsgRsp::CANCEL_ORDER) {
            Note("CANCEL " + order.cl_ord_id());
            order.set_status(core::api::OrderStatus_Canceled);
            Order(order);
          }
        }
      }
      (void)reader->Finish();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }

  tradegw::api::AccountChannelLocal::Stub& stub() { return *stub_; }

  // The "reports" script (see the file comment).
  void TryReportStreams() {
    std::ofstream out(account_ + ".stream");
    using Batch = tradegw::api::ReportBatch;
    auto status = [this](int state) {
      tradegw::api::Report report;
      report.mutable_account_status()->set_account_id(account_);
      report.mutable_account_status()->mutable_status()->set_state(state);
      return report;
    };
    auto order = [](const std::string& account, core::api::OrderStatus state) {
      tradegw::api::Report report;
      core::api::Order& o = *report.mutable_order();
      o.set_account_id(account);
      o.set_cl_ord_id("day-1");
      o.set_order_id("1:0:1");
      o.set_symbol("SHFE.rb2410");
      o.set_side(1);
      o.set_position_effect(1);
      o.set_price(3500);
      o.set_volume(1);
      o.set_filled_volume(state == core::api::OrderStatus_Filled ? 1 : 0);
      o.set_status(state);
      return report;
    };
    auto batch = [this](uint64_t first, std::vector<tradegw::api::Report> reports) {
      Batch b;
      b.set_account_id(account_);
      b.set_first_seq(first);
      for (auto& r : reports) *b.add_reports() = std::move(r);
      return b;
    };
    auto ack = [&out](auto& stream) {
      tradegw::api::ReportAck a;
      if (stream->Read(&a)) {
        out << "ack " << a.taken_seq() << std::endl;
      } else {
        out << "no ack" << std::endl;
      }
    };
    auto refusal = [&out](const std::string& what, auto& stream) {
      stream->WritesDone();
      tradegw::api::ReportAck a;
      while (stream->Read(&a)) {
      }
      out << what << ": " << stream->Finish().error_message() << std::endl;
    };
    grpc::ClientContext first_context;
    Prepare(first_context, false);
    auto first = stub_->PushReports(&first_context);
    first->Write(batch(1, {status(5)}));
    ack(first);
    {
      grpc::ClientContext second_context;
      Prepare(second_context, false);
      auto second = stub_->PushReports(&second_context);
      second->Write(batch(1, {}));
      refusal("second", second);
    }
    first->Write(batch(2, {order(account_, core::api::OrderStatus_New)}));
    ack(first);
    first->WritesDone();
    (void)first->Finish();
    {
      grpc::ClientContext context;
      Prepare(context, false);
      auto again = stub_->PushReports(&context);
      again->Write(
          batch(2, {order(account_, core::api::OrderStatus_New), order(account_, core::api::OrderStatus_Filled)}));
      ack(again);
      again->Write(batch(4, {status(3)}));
      ack(again);
      again->WritesDone();
      (void)again->Finish();
    }
    {
      grpc::ClientContext context;
      Prepare(context, false);
      auto other = stub_->PushReports(&context);
      other->Write(batch(5, {order("someone-else", core::api::OrderStatus_New)}));
      refusal("other", other);
    }
  }

 private:
  std::unique_ptr<tradegw::api::AccountChannelLocal::Stub> stub_;
  const std::string token_;
  const std::string account_;
  bool report_positions_ = false;
  std::map<std::string, core::api::Position> held_;  // by "symbol.side"; the command thread's alone
  std::mutex mu_;
};

// The descriptors open in this process, apart from the one that lists them, in ascending order.
std::string OpenDescriptors() {
  std::vector<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return "?";
  const int own = dirfd(dir);
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::sort(fds.begin(), fds.end());
  std::string text;
  YV_GCC_FALSE_RESTRICT_BEGIN  // a literal joined to a temporary string
  for (int fd : fds) text += (text.empty() ? "" : " ") + std::to_string(fd);
  YV_GCC_FALSE_RESTRICT_END
  return text;
}

// The token on the descriptor that KESTRION_TOKEN_FD names (read to its end, then closed), else
// KESTRION_TOKEN; empty when neither gives one.
std::string Token() {
  if (const char* fd_text = std::getenv("KESTRION_TOKEN_FD"); fd_text != nullptr) {
    const int fd = std::atoi(fd_text);
    std::string token;
    char buffer[256];
    for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) token.append(buffer, static_cast<size_t>(n));
    close(fd);
    return token;
  }
  const char* token = std::getenv("KESTRION_TOKEN");
  return token == nullptr ? std::string() : std::string(token);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string token = Token();
  const std::string inherited = OpenDescriptors();  // before this program opens anything
  const std::string port = Arg(argc, argv, "rpc");
  const std::string account = Arg(argc, argv, "account_id");
  if (port.empty() || account.empty() || token.empty()) return 2;
  std::ofstream(account + ".fds") << inherited << "\n";
  std::ofstream(account + ".pid") << getpid() << "\n";
  {
    const int fd = open((account + ".secret").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd >= 0) {
      (void)!write(fd, token.data(), token.size());
      close(fd);
    }
  }

  Adapter adapter(grpc::CreateChannel("127.0.0.1:" + port, grpc::InsecureChannelCredentials()), token, account);
  tradegw::api::GetLoginRsp login;
  {
    grpc::ClientContext context;
    adapter.Prepare(context);
    tradegw::api::GetLoginReq req;
    req.set_account_id(account);
    if (!adapter.stub().GetLogin(&context, req, &login).ok()) return 3;
  }
  const std::string password = login.login().password();
  if (password == "silent") {
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (password == "stuck") {
    for (;;) {
      adapter.Status(5);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
  }
  if (password.rfind("day:", 0) == 0) {
    const size_t colon = password.find(':', 4);
    const int orders = std::atoi(password.substr(4, colon - 4).c_str());
    const int pause_ms = colon == std::string::npos ? 0 : std::atoi(password.substr(colon + 1).c_str());
    adapter.Status(5);
    for (int i = 1; i <= orders; ++i) {
      core::api::Order order;
      order.set_account_id(account);
      order.set_cl_ord_id("day-" + std::to_string(i));
      order.set_order_id("1:0:" + std::to_string(i));
      order.set_symbol("SHFE.rb2410");
      order.set_side(1);
      order.set_position_effect(1);
      order.set_price(3500);
      order.set_volume(1);
      order.set_filled_volume(1);
      order.set_status(core::api::OrderStatus_Filled);
      adapter.Order(order);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms));
    }
  }
  if (password.rfind("error:", 0) == 0) {
    adapter.Status(6, password.substr(6));
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  if (password == "reports") adapter.TryReportStreams();
  std::thread commands;
  if (password == "positions") adapter.ReportPositions();
  if (password != "nostream") commands = std::thread([&adapter] { adapter.Commands(); });
  int period_ms = 300;
  if (const char* period = std::getenv("FAKE_ADAPTER_STATUS_MS"); period != nullptr && std::atoi(period) > 0) {
    period_ms = std::atoi(period);
  }
  int failures = 0;
  while (failures < 6) {
    failures = adapter.Status(3) ? 0 : failures + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(period_ms));
  }
  std::_Exit(0);
}
