// AccountChannelRemote: the trading channel of an account whose channel description has mode 2 (remote) or
// 3 (remote shared). The account trades through a remote trade gateway: the channel logs it in there over
// gRPC (trade.api.TradeService / AlgoService at the address "rpcAddr"), sending the terminal information of
// the caller's machine as login properties, connects to the gateway's MQTT server ("subAddr") and turns the
// records pushed under "pb/accounts/<account name>/#" into its callbacks, and watches the gateway with a
// keep-alive (a status probe every 3 s; no sign of life for more than 7 s ends the login with state 6).
//
// Connections: gRPC with keepalive pings, reconnection back-off, gzip, a 100 MiB answer cap and a 60 s
// deadline on every call (1 s for the probe); queries and logins make up to 3 attempts on Unavailable and
// ResourceExhausted (50 ms +- 10 % apart, within the deadline); orders and cancels make one attempt, since a
// failed attempt may already have reached the gateway. With `conn_ssl` both connections use TLS verified
// against the configured certificate authority only. The token, the MQTT password and the broker
// authentication code never reach a log record; the MQTT client id (which holds the token) is never logged.
//
// Generations: every login starts a new generation of connections. The remote logout runs in the background
// and then closes only the connections of the generation it logged out, and messages of an older MQTT
// client are ignored, so a logout followed by a login keeps the new login's connections.
//
// Thread-safe. Logins run one at a time; the other operations may run at any time from any thread. MQTT
// messages arrive on the client's own thread, in order; the keep-alive runs on the given scheduler (its
// clock decides the 7 s), the probe as an asynchronous call whose answer a thread of the channel's own takes.
// Stop() ends everything the channel started (a probe in flight is cancelled and waited for); the destructor
// stops too.
#ifndef YV_PLATFORM_TRADEGW_SERV_REMOTE_CHANNEL_H_
#define YV_PLATFORM_TRADEGW_SERV_REMOTE_CHANNEL_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "algo.service.grpc.pb.h"
#include "platform/core/auth/answer_queue.h"
#include "platform/core/auth/remote_channel.h"
#include "platform/core/util/scheduler.h"
#include "platform/tradegw/serv/channel_builder.h"
#include "platform/tradegw/serv/login_properties.h"
#include "platform/tradegw/serv/trading_channel.h"
#include "trade.service.grpc.pb.h"

namespace mqtt {
class async_client;
}  // namespace mqtt

namespace yv::tradegw {

struct RemoteChannelSettings {
  // The keep-alive's timers and clock. Required; must outlive the channels.
  Scheduler* scheduler = nullptr;
  // The certificate authority that remote gateways and their MQTT servers must be signed by; a channel
  // with conn_ssl fails its login without it. Its ca_file() serves the MQTT client.
  std::shared_ptr<const rpc::ClientTls> tls;
  // The terminal server's host name, sent as "pcn".
  std::string host_name;
  // The message logger ("dovoviLogger") for pushed records and their errors.
  Logger message_logger;

  std::chrono::milliseconds call_deadline{60000};
  std::chrono::milliseconds probe_deadline{1000};
  std::chrono::milliseconds probe_period{3000};
  std::chrono::milliseconds check_period{200};
  std::chrono::milliseconds heartbeat_timeout{7000};
  int query_attempts = 3;
  // gRPC connection.
  std::chrono::milliseconds keepalive_time{300000};
  std::chrono::milliseconds keepalive_timeout{3000};
  std::chrono::milliseconds max_backoff{120000};
  int max_receive_message_bytes = 104857600;
  // MQTT client.
  std::chrono::seconds mqtt_keepalive{30};
  std::chrono::seconds mqtt_connect_timeout{30};
  std::chrono::seconds mqtt_max_reconnect_wait{1};
  int mqtt_max_buffered = 3000;
  std::chrono::milliseconds mqtt_disconnect_wait{10};
};

class AccountChannelRemote final : public BaseChannel {
 public:
  // `rpc_addr` is the gateway's "host:port", `sub_addr` its MQTT "host:port" (the URL becomes "ssl://" or
  // "tcp://" + sub_addr by the description's conn_ssl).
  AccountChannelRemote(std::shared_ptr<const core::api::AccountChannel> description,
                       core::api::AccountConnection account, std::string rpc_addr, std::string sub_addr,
                       RemoteChannelSettings settings, Logger logger);
  ~AccountChannelRemote() override;

  // Logs in at the remote gateway and connects to its MQTT server. The answer's status is the channel's;
  // errors: a failed dial, or a failed remote login call (the status then holds state 6 with the text for
  // the user); a login refused by the gateway or a failed MQTT connection answers its state, no error.
  Result<trade::api::LoginRsp> Login(const ChannelContext& ctx, const trade::api::LoginReq& req) override;
  // State 5 at once; the remote logout (only when logged in) and the closing of its connections follow in
  // the background. Never fails.
  Result<trade::api::LogoutRsp> Logout(const ChannelContext& ctx, const trade::api::LogoutReq& req) override;

  Result<core::api::Orders> PlaceOrders(const ChannelContext& ctx, const core::api::Orders& req) override;
  Result<Empty> CancelOrders(const ChannelContext& ctx, const core::api::Orders& req) override;
  Result<core::api::Cashes> GetCash(const ChannelContext& ctx, const trade::api::GetCashReq& req) override;
  Result<core::api::Positions> GetPositions(const ChannelContext& ctx, const trade::api::GetPositionsReq& req) override;
  Result<core::api::Orders> GetOrders(const ChannelContext& ctx, const trade::api::GetOrdersReq& req) override;
  Result<core::api::Orders> GetIntradayOrders(const ChannelContext& ctx,
                                              const trade::api::GetIntradayOrdersReq& req) override;
  Result<core::api::Orders> GetUnfinishedOrders(const ChannelContext& ctx,
                                                const trade::api::GetUnfinishedOrdersReq& req) override;
  Result<core::api::ExecRpts> GetExecrpts(const ChannelContext& ctx, const trade::api::GetExecrptsReq& req) override;
  Result<core::api::ExecRpts> GetIntradayExecrpts(const ChannelContext& ctx,
                                                  const trade::api::GetIntradayExecrptsReq& req) override;
  Result<core::api::AlgoOrders> PlaceAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) override;
  Result<Empty> CancelAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) override;
  Result<Empty> PauseAlgoOrders(const ChannelContext& ctx, const core::api::AlgoOrders& req) override;
  Result<core::api::AlgoOrders> GetAlgoOrders(const ChannelContext& ctx,
                                               const trade::api::GetAlgoOrdersReq& req) override;

  // Orders and cancels wait for the remote gateway: they go through the gateway's hand-over threads.
  bool SubmitsWithoutWaiting() const override { return false; }
  void Stop() override;

  // The MQTT server's URL ("tcp://host:port" or "ssl://host:port").
  const std::string& sub_url() const { return sub_url_; }
  // True while the keep-alive runs.
  bool polling() const { return polling_.load(); }
  MachineFingerprint fingerprint() const;

  static constexpr std::string_view kTradeNotLoggedIn = "交易账号未登陆";
  static constexpr std::string_view kAlgoNotLoggedIn = "交易帐号未登陆";
  static constexpr std::string_view kHeartbeatTimeout = "交易通道心跳超时,断开连接";

 private:
  struct Gate;
  class MqttHandlers;
  struct ProbeCall;
  struct Clients {
    std::shared_ptr<trade::api::TradeService::Stub> trade;
    std::shared_ptr<trade::api::AlgoService::Stub> algo;
    std::string token;
  };

  // The clients and token of now, under the connection lock.
  Clients CurrentClients() const;
  // Context preparation of every remote call: "authorization" with `token`, nothing inherited.
  static void PrepareCall(grpc::ClientContext& context, const std::string& token);
  std::chrono::system_clock::time_point CallDeadline() const;

  template <typename Req, typename Rsp, typename Call>
  Result<Rsp> Forward(const ChannelContext& ctx, const Req& req, std::string_view debug_name, bool algo, int attempts,
                      Call call);

  void SetStatus(int32_t state, std::string info);
  // Ends the generation's connections (all when `generation` is none): poller, gRPC connection and clients,
  // MQTT client (disconnected without waiting for its own thread), token.
  void CloseAccountConnections(std::optional<uint64_t> generation);
  void ConnectMqtt(uint64_t generation, const std::string& account_id, const std::string& token);
  void Subscribe(uint64_t generation);
  void OnMessage(uint64_t generation, const std::string& topic, const std::string& payload);
  void OnAccountStatus(core::api::AccountStatus status);
  void StartPoller();
  void StopPoller();
  void CheckHeartbeat();
  void Probe();
  void OnProbeAnswer(const ProbeCall& call);
  // Cancels a probe in flight, waits for its answer and ends the probes' queue; no probe starts afterwards.
  void StopProbes();
  void DisposeRetiredClients();
  void JoinFinishedLogouts(bool all);
  void MarkAlive();

  const core::api::AccountConnection account_;
  const std::string rpc_addr_;
  const std::string sub_url_;
  const bool ssl_;
  const RemoteChannelSettings settings_;
  const std::shared_ptr<Gate> gate_;

  std::mutex login_mu_;  // one login at a time

  mutable std::mutex conn_mu_;  // the connection lock
  std::shared_ptr<grpc::Channel> rpc_channel_;                  // guarded by conn_mu_
  Clients clients_;                                             // guarded by conn_mu_
  std::shared_ptr<mqtt::async_client> mqtt_;                    // guarded by conn_mu_
  std::shared_ptr<MqttHandlers> mqtt_handlers_;                 // guarded by conn_mu_
  std::vector<std::shared_ptr<mqtt::async_client>> retired_;    // guarded by conn_mu_: to destroy off their threads
  std::vector<std::shared_ptr<MqttHandlers>> retired_handlers_;  // guarded by conn_mu_
  uint64_t generation_ = 0;                                     // guarded by conn_mu_
  MachineFingerprint mfp_;                                      // guarded by conn_mu_

  std::mutex poll_mu_;  // start and stop of the keep-alive
  std::unique_ptr<TickerTask> check_task_;  // guarded by poll_mu_
  std::unique_ptr<TickerTask> probe_task_;  // guarded by poll_mu_
  std::atomic<bool> polling_{false};
  std::atomic<bool> probe_running_{false};
  std::atomic<int64_t> last_heartbeat_ns_{0};  // scheduler clock

  // The probes' answers come to a queue of the channel's own, made with the first probe.
  std::mutex probe_mu_;
  std::unique_ptr<rpc::AnswerQueue> probe_answers_;  // set once under probe_mu_; reset by StopProbes
  ProbeCall* probe_in_flight_ = nullptr;             // guarded by probe_mu_; owned by its tag on the queue
  bool probe_stopping_ = false;                      // guarded by probe_mu_

  // The call of a background logout, cancelled by Stop.
  struct CancelHolder {
    void Attach(grpc::ClientContext* context);
    void Cancel();
    std::mutex mu;
    grpc::ClientContext* current = nullptr;  // guarded by mu
    bool cancelled = false;                  // guarded by mu
  };
  std::mutex logout_mu_;
  struct LogoutTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    std::shared_ptr<CancelHolder> cancel;
  };
  std::vector<LogoutTask> logouts_;  // guarded by logout_mu_
};

// The factory of modes 2 and 3 for the channel builder: the gateway address from the first connection
// address's "rpcAddr" (else "rpc_addr"), the MQTT address from "subAddr" (else "sub_addr").
ChannelFactory RemoteChannelFactory(RemoteChannelSettings settings, Logger logger);

// The user's text of a failed remote login: "交易帐号认证错误: " for PermissionDenied and Unauthenticated,
// else "网络错误: ", each followed by "rpc error: code = <Name> desc = <message>".
std::string RemoteLoginErrorText(const grpc::Status& status);
// "rpc error: code = Unavailable desc = ...".
std::string GrpcErrorText(const grpc::Status& status);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_REMOTE_CHANNEL_H_
