// AccountChannelLocalProcess: the channel of a mode-1 account, one adapter process on this machine fed over
// the adapter protocol (adapter_service.h).
//
//  - Login ends a running adapter of the account, starts a new one (AdapterProcess: argument vector, folder
//    "acl_dir", program "acl_cmd" a plain file name inside it) and waits for the adapter to report logged in
//    (3) or error (6) as long as the adapter makes progress: the wait ends only when `login_wait` passes
//    without any (from the start, from its login fetch, its command stream, each report and each status
//    report that says something new; a repeated status report is a heartbeat, not progress). A busy day whose
//    orders take a minute to report logs in; an adapter that says nothing fails the login after `login_wait`.
//    Then the adapter is ended and the state is 6, "登录超时: " followed by why (not started, no login fetched,
//    or no progress since its last report).
//  - Every start of an adapter makes a secret of its own (256 random bits), handed to the process through a
//    pipe on its descriptor 3 (KESTRION_TOKEN_FD names it), never through its command line, environment or a
//    file. The adapter service admits only the secret of the adapter started last: the user's platform token,
//    the secret of an adapter that was replaced or ended, and any other text are refused like an unknown
//    account. The caller's bearer token is never handed to the adapter.
//  - Commands (place, cancel, logout) wait in one bounded queue and leave in the order they were queued; the
//    adapter's one command stream takes them (a second stream of the account is refused while one is open;
//    the stream of a replaced adapter ends). Place and cancel never wait: not logged in is "交易账号未登陆", a
//    full queue "委托队列已满". When the adapter dies (a report of state 5, the watchdog's time-out, a restart,
//    a failed login) the queue is emptied: orders are reported rejected (reason 11), cancels refused, logouts
//    dropped, so stale commands never reach the next adapter.
//  - Reports come through the unary report methods or the adapter's one report stream (PushReports), whose
//    reports are numbered per adapter start: the channel keeps the number of the last one it took, so that a
//    stream opened again after a break takes each report once.
//  - The watchdog (a task on the shared Scheduler, every tick on a grid shared by all channels) starts when the
//    adapter fetches its login data, with a fresh heartbeat time; more than `silence` without a status report
//    or heartbeat sets state 5 (once per episode, logged once). An adapter that exits is reaped at once by the
//    ChildReaper the channels share.
//  - Every process carries a generation: a logout's delayed kill ends only the process it was meant for.
//
// Thread-safe: one mutex guards the channel's state; it is never held while waiting, calling a callback or
// touching a process.
#ifndef YV_PLATFORM_TRADEGW_SERV_LOCAL_CHANNEL_H_
#define YV_PLATFORM_TRADEGW_SERV_LOCAL_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "aclocal.service.pb.h"
#include "platform/core/util/scheduler.h"
#include "platform/tradegw/serv/adapter_process.h"
#include "platform/tradegw/serv/channel_builder.h"
#include "platform/tradegw/serv/gateway_account.h"
#include "platform/tradegw/serv/trading_channel.h"

namespace yv::tradegw {

struct LocalChannelSettings {
  // The longest a login waits for its adapter's next sign of progress (see the file comment).
  std::chrono::milliseconds login_wait{10000};
  std::chrono::milliseconds watchdog_tick{200};
  // Silence after which the adapter counts as gone (twice the 1 s status period handed to it).
  std::chrono::milliseconds silence{2000};
  std::chrono::milliseconds logout_kill_delay{3000};
  // Commands waiting for the adapter's stream at most (place and cancel batches and logouts together).
  size_t queue_capacity = 2056;
};

// The environment variable that names the adapter's descriptor holding its secret.
inline constexpr char kAdapterTokenFdEnv[] = "KESTRION_TOKEN_FD";

// How the call of a report stream is ended from outside (the server's stop); its handler makes it and closes it
// before the call's context goes.
class StreamEnd {
 public:
  explicit StreamEnd(std::function<void()> end) : end_(std::move(end)) {}
  // Ends the call, unless closed.
  void End() {
    std::lock_guard<std::mutex> lock(mu_);
    if (end_) end_();
  }
  // From now End does nothing; a running End has returned.
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    end_ = nullptr;
  }

 private:
  std::mutex mu_;
  std::function<void()> end_;  // guarded by mu_
};

class AccountChannelLocalProcess final : public BaseChannel,
                                         public std::enable_shared_from_this<AccountChannelLocalProcess> {
 public:
  // `accounts` is the gateway's table (queries read the account from it); it and `scheduler` must outlive
  // the channel. `reaper` reaps the channel's adapters as they exit (null: a reaper of the channel's own).
  AccountChannelLocalProcess(std::shared_ptr<const core::api::AccountChannel> description,
                             core::api::AccountConnection connection, std::string rpc_port, GatewayAccounts& accounts,
                             Scheduler& scheduler, Logger logger, LocalChannelSettings settings = {},
                             std::shared_ptr<ChildReaper> reaper = nullptr);
  ~AccountChannelLocalProcess() override;

  Result<trade::api::LoginRsp> Login(const ChannelContext& ctx, const trade::api::LoginReq& req) override;
  Result<trade::api::LogoutRsp> Logout(const ChannelContext& ctx, const trade::api::LogoutReq& req) override;
  Result<core::api::Orders> PlaceOrders(const ChannelContext& ctx, const core::api::Orders& req) override;
  Result<Empty> CancelOrders(const ChannelContext& ctx, const core::api::Orders& req) override;
  Result<core::api::Cashes> GetCash(const ChannelContext& ctx, const trade::api::GetCashReq& req) override;
  Result<core::api::Positions> GetPositions(const ChannelContext& ctx, const trade::api::GetPositionsReq& req) override;
  Result<core::api::Orders> GetIntradayOrders(const ChannelContext& ctx,
                                              const trade::api::GetIntradayOrdersReq& req) override;
  Result<core::api::ExecRpts> GetIntradayExecrpts(const ChannelContext& ctx,
                                                  const trade::api::GetIntradayExecrptsReq& req) override;
  bool SubmitsWithoutWaiting() const override { return true; }
  // The broker's trader API carries an order's volume in 32 bits.
  int64_t MaxOrderVolume() const override { return std::numeric_limits<int32_t>::max(); }
  // The adapter reports logged in only once it has reported the day's orders of the broker.
  bool ConfirmsOrdersAtLogin() const override { return true; }
  // Ends the adapter and the watchdog for good.
  void Stop() override;
  // Ends the running adapter (killed and reaped, its queue emptied), then removes its data of the account: the
  // folder "AppData/Roaming/Brennick3/ctp/flow/<id>/" (the broker API's flow files and the order-id store
  // "datav300.db") and the account's lock file beside it, under the USERPROFILE, else HOME, that the adapter
  // inherits from the server (else under "acl_dir", its working folder). The adapter's log stays.
  Status RemoveAccountData() override;

  const std::string& account_id() const { return account_id_; }
  const core::api::AccountConnection& connection() const { return connection_; }

  // --- for the adapter service ---
  // True when `secret` is the one handed to the adapter this channel started last, while that adapter is
  // the channel's (never for an empty text). Takes the same time for every text of a given length.
  bool SecretMatches(std::string_view secret) const;
  // The last login request; nullopt before the first login.
  std::optional<trade::api::LoginReq> LastLoginRequest() const;
  // Starts the watchdog (fresh heartbeat time) unless it runs.
  void StartWatchdog();
  // The adapter fetched its login data (GetLogin), which a waiting login takes for progress.
  void OnLoginFetched();
  // Opens the command stream of the adapter whose secret is `secret`: its id, or 0 when that adapter is not
  // the channel's (any more) or the account's stream is open already.
  uint64_t OpenStream(std::string_view secret);
  // Ends the stream `stream` (no effect on a stream opened since).
  void CloseStream(uint64_t stream);
  // The next command for the stream: waits until one is queued, Stop, the stream's adapter is replaced or
  // ended, or `cancelled` says so (checked whenever WakeStreams is called: the caller must call it when
  // `cancelled` turns true, as a call's cancel callback does). An idle stream sleeps without time-out.
  // nullopt when the stream is to end.
  std::optional<::tradegw::api::PullMsgRsp> NextCommand(uint64_t stream, const std::function<bool()>& cancelled);
  // Puts a command that could not be sent back at the front of the queue.
  void PutBack(::tradegw::api::PullMsgRsp command);
  // Wakes the waiting NextCommand calls, so they look at their `cancelled` again.
  void WakeStreams();
  // Ends the open command and report streams and opens no further one (the server's shutdown: the streams'
  // calls return at once instead of holding the endpoint's stop).
  void EndStreams();
  // Opens the report stream of the adapter whose secret is `secret`: its id, or 0 when that adapter is not the
  // channel's (any more), the streams were ended, or its report stream is open already. `end` (may be null)
  // is ended by EndStreams. `*taken` gets the number of the last report the channel took from that adapter
  // (0: none).
  uint64_t OpenReportStream(std::string_view secret, std::shared_ptr<StreamEnd> end, uint64_t* taken);
  // True while `stream` is the open report stream of the channel's adapter.
  bool ReportStreamOpen(uint64_t stream) const;
  // The stream's reports up to number `taken` are taken; they are the adapter's heartbeat too. False (nothing
  // noted) when the stream is not the open one any more.
  bool NoteReportsTaken(uint64_t stream, uint64_t taken);
  // Ends the report stream `stream` (no effect on a stream opened since).
  void CloseReportStream(uint64_t stream);

  void OnOrderStatus(core::api::Order order);
  void OnCash(core::api::Cash cash);
  void OnPosition(core::api::Position position);
  void OnExecRpt(core::api::ExecRpt report);
  void OnHeartbeat();
  void OnAccountStatus(const core::api::AccountStatus& report);

  // The running adapter's PID (0: none), for tests.
  pid_t adapter_pid() const;
  size_t queued() const;

 private:
  struct Running {
    std::shared_ptr<AdapterProcess> process;
    uint64_t generation = 0;
    std::string secret;  // the adapter's own; empty when none runs
    uint64_t report_stream = 0;  // its open report stream, 0: none
    std::shared_ptr<StreamEnd> report_end;
    uint64_t reports_taken = 0;  // the number of its last report taken from a stream
  };

  // Builds and starts a new adapter process; failures are logged ("Start KES failed").
  void StartProcess();
  // Ends the adapter of `generation` (0: whichever runs).
  void StopProcess(uint64_t generation = 0);
  void StopWatchdog();
  void WatchdogTick();
  // Empties the queue: rejections for orders, refusals for cancels, logouts dropped.
  void EmptyQueue();
  core::api::AccountStatus StatusReport() const;
  Status Enqueue(::tradegw::api::PullMsgRsp command);
  // A sign of progress of the adapter (the file comment lists them): a waiting login goes on waiting.
  void NoteProgress();
  // Why a login found no progress for `login_wait`. Call with mu_ held.
  std::string LoginTimeoutTextLocked() const;

  const core::api::AccountConnection connection_;
  const std::string account_id_;
  const std::string rpc_port_;
  GatewayAccounts& accounts_;
  Scheduler& scheduler_;
  const LocalChannelSettings settings_;
  const std::shared_ptr<ChildReaper> reaper_;

  std::mutex login_mu_;  // one login of the account at a time
  mutable std::mutex mu_;
  std::condition_variable changed_;                       // status changed, commands queued, streams woken
  std::optional<trade::api::LoginReq> last_login_;        // guarded by mu_
  Running running_;                                       // guarded by mu_
  uint64_t next_generation_ = 1;                          // guarded by mu_
  uint64_t stream_ = 0;                                   // guarded by mu_: the open command stream, 0: none
  uint64_t next_stream_ = 1;                              // guarded by mu_
  bool streams_ended_ = false;                            // guarded by mu_: EndStreams was called
  std::deque<::tradegw::api::PullMsgRsp> queue_;          // guarded by mu_
  TimePoint last_heartbeat_{};                            // guarded by mu_
  bool timed_out_ = false;                                // guarded by mu_; within a silence episode
  std::unique_ptr<RepeatingTask> watchdog_;               // guarded by mu_
  std::set<Scheduler::TaskId> timers_;                    // guarded by mu_
  bool stopped_ = false;                                  // guarded by mu_
  // False from a logout to the next login: a late report of the ending adapter must not log it in again.
  bool taking_status_ = true;                             // guarded by mu_
  // What the running adapter has done since its start, for a login's wait and its time-out text.
  std::string start_error_;                                 // guarded by mu_: why it could not be started
  bool login_fetched_ = false;                              // guarded by mu_
  std::optional<core::api::ConnectionStatus> last_report_;  // guarded by mu_: its last status report
  std::atomic<int64_t> last_progress_ns_{0};                // steady clock: its last sign of progress
  std::atomic<uint64_t> reports_{0};                        // order, trade, cash and position reports taken
};

// The factory of local channels for the channel builder; its channels share one ChildReaper.
ChannelFactory LocalChannelFactory(GatewayAccounts& accounts, Scheduler& scheduler, Logger logger,
                                   LocalChannelSettings settings = {});

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_LOCAL_CHANNEL_H_
