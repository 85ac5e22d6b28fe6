/*
 * Connects one account to a remote trading gateway, with gRPC for login, orders and queries and
 * MQTT for the records the gateway pushes. Login dials, exchanges the caller's token for the
 * gateway's, connects MQTT and starts the keep-alive; pushed messages are decoded and handed to
 * the channel's callbacks. Connections, token and MQTT client are shared under conn_mu_ and belong
 * to a generation number raised by Login, by which late work of an older login is recognised. Stop
 * closes the gate that handlers pass, then ends timers, probes, clients and logout threads in that
 * order.
 */
#include "platform/tradegw/serv/remote_channel.h"

#include <grpcpp/grpcpp.h>
#include <mqtt/async_client.h>

#include <utility>

#include "platform/core/auth/debug_text.h"
#include "platform/core/util/text.h"
#include "platform/tradegw/serv/remote_push.h"

namespace yv::tradegw {

namespace {

// MQTT 3.1.1 marks a refused topic in the SUBACK with 0x80. In MQTT 5 the reason codes from 0x80
// upwards are errors, which is why on_success compares with >=.
constexpr int kSubscribeRefused = 0x80;

// The spellings are those of Go's gRPC library, such as "Canceled" with one l, and differ from the
// C++ enumerators. A code outside the list reads "Unknown".
std::string_view GoCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK:
      return "OK";
    case grpc::StatusCode::CANCELLED:
      return "Canceled";
    case grpc::StatusCode::UNKNOWN:
      return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT:
      return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED:
      return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND:
      return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS:
      return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED:
      return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
      return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION:
      return "FailedPrecondition";
    case grpc::StatusCode::ABORTED:
      return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE:
      return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED:
      return "Unimplemented";
    case grpc::StatusCode::INTERNAL:
      return "Internal";
    case grpc::StatusCode::UNAVAILABLE:
      return "Unavailable";
    case grpc::StatusCode::DATA_LOSS:
      return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED:
      return "Unauthenticated";
    default:
      return "Unknown";
  }
}

Status ToModuleStatus(const grpc::Status& s) { return rpc::ToStatus(rpc::ToRpcStatus(s)); }

core::api::ConnectionStatus MakeStatus(int32_t state, std::string info) {
  core::api::ConnectionStatus status;
  status.set_state(state);
  // An empty info leaves the error field unset, so a reader can tell "no error" by the field's
  // absence.
  if (!info.empty()) status.mutable_error()->set_info(std::move(info));
  return status;
}

google::protobuf::Timestamp NowTimestamp(TimePoint now) {
  google::protobuf::Timestamp ts;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  // For example 1500000001 ns becomes 1 second and 500000001 nanos.
  ts.set_seconds(ns / 1000000000);
  ts.set_nanos(static_cast<int32_t>(ns % 1000000000));
  return ts;
}

int64_t Nanos(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// UNAVAILABLE with the message "down" reads "rpc error: code = Unavailable desc = down", the form
// in which a Go client prints a status.
std::string GrpcErrorText(const grpc::Status& status) {
  return "rpc error: code = " + std::string(GoCodeName(status.error_code())) + " desc = " + status.error_message();
}

std::string RemoteLoginErrorText(const grpc::Status& status) {
  // These two codes blame the account's credentials. Whatever else goes wrong, a server-side
  // INTERNAL included, is shown as a network error.
  const bool auth = status.error_code() == grpc::StatusCode::PERMISSION_DENIED ||
                    status.error_code() == grpc::StatusCode::UNAUTHENTICATED;
  return (auth ? "交易帐号认证错误: " : "网络错误: ") + GrpcErrorText(status);
}

// Closed by Stop: a handler of the MQTT client, an asynchronous call's completion or a timer that comes
// later does nothing. Handlers hold the lock while they run, so Stop waits for a running one.
struct AccountChannelRemote::Gate {
  // Recursive, so that a thread already inside a gated handler can enter the gate again; a plain
  // mutex would deadlock there.
  std::recursive_mutex mu;
  bool open = true;
};

// The handlers of one MQTT client (one generation): connection events, messages and the subscription's
// outcome.
class AccountChannelRemote::MqttHandlers final : public mqtt::iaction_listener {
 public:
  // The generation is fixed for the life of the handlers, so events of a replaced client can be
  // told from those of the current one.
  MqttHandlers(AccountChannelRemote* channel, std::shared_ptr<Gate> gate, uint64_t generation)
      : channel_(channel), gate_(std::move(gate)), generation_(generation) {}

  template <typename F>
  void Gated(F&& f) {
    // The lock covers the whole of f, not just the check. The gate is shared with the channel, so
    // a late callback can still lock it and find it closed without touching the channel.
    std::lock_guard<std::recursive_mutex> lock(gate_->mu);
    if (gate_->open) f(*channel_);
  }

  void Install(mqtt::async_client& client) {
    // Subscribing belongs here and not after the connect in ConnectMqtt, because this handler also
    // runs after an automatic reconnect, and a clean session has lost its subscriptions by then.
    client.set_connected_handler([this](const std::string&) {
      Gated([this](AccountChannelRemote& ch) {
        ch.logger().Info("mqtt 已连接上交易网关, 开始订阅数据");
        ch.Subscribe(generation_);
      });
    });
    client.set_connection_lost_handler([this](const std::string& cause) {
      // The loss is just logged: the client reconnects by itself, and a connection that stays
      // silent is ended by the heartbeat check.
      Gated([&](AccountChannelRemote& ch) { ch.logger().Info("subscribe connection lost", {{"error", cause}}); });
    });
    client.set_message_callback([this](mqtt::const_message_ptr message) {
      if (!message) return;
      Gated([&](AccountChannelRemote& ch) {
        ch.OnMessage(generation_, message->get_topic(), message->get_payload_str());
      });
    });
  }

  void on_success(const mqtt::token& token) override {
    bool refused = false;
    try {
      // The server may answer the request and still refuse the topic, so the codes in the answer
      // are read. If they cannot be read, refused stays false.
      const mqtt::subscribe_response response = token.get_subscribe_response();
      for (const auto code : response.get_reason_codes()) {
        refused = refused || static_cast<int>(code) >= kSubscribeRefused;
      }
    } catch (const std::exception&) {
    }
    if (refused) Refused();
  }

  void on_failure(const mqtt::token& token) override {
    const int rc = token.get_return_code();
    // A refusal can show up in the return code or in the reason code, so both are tested before
    // the failure is treated as a general one.
    if (rc == kSubscribeRefused || static_cast<int>(token.get_reason_code()) == kSubscribeRefused) {
      Refused();
      return;
    }
    Gated([&](AccountChannelRemote& ch) {
      ch.SetStatus(core::api::ConnectionStatus::State_ERROR, "无法订阅交易网关推送消息");
      ch.logger().Warn("Failed to subscribe message",
                       {{"error", "subscribe failed (" + std::to_string(rc) + ")"}});
    });
  }

 private:
  void Refused() {
    Gated([&](AccountChannelRemote& ch) {
      ch.SetStatus(core::api::ConnectionStatus::State_ERROR, "无法订阅交易网关推送消息");
      std::string token;
      {
        std::lock_guard<std::mutex> lock(ch.conn_mu_);
        token = ch.clients_.token;
      }
      ch.logger().Warn("MQTT server reject your subscribe",
                       {{"token", token}, {"topic", "pb/accounts/" + ch.account_.account().account_name() + "/#"}});
    });
  }

  AccountChannelRemote* const channel_;
  const std::shared_ptr<Gate> gate_;
  const uint64_t generation_;
};

// Construction opens no connection; Login does. The description is copied into BaseChannel and not
// moved, because the initialisers after it still read conn_ssl from it.
AccountChannelRemote::AccountChannelRemote(std::shared_ptr<const core::api::AccountChannel> description,
                                           core::api::AccountConnection account, std::string rpc_addr,
                                           std::string sub_addr, RemoteChannelSettings settings, Logger logger)
    : BaseChannel(description, logger),
      account_(std::move(account)),
      rpc_addr_(std::move(rpc_addr)),
      sub_url_((description->conn_ssl() ? "ssl://" : "tcp://") + sub_addr),
      ssl_(description->conn_ssl()),
      settings_(std::move(settings)),
      gate_(std::make_shared<Gate>()) {
  logger.Debug("NewAccountChannelRemote", {{"rpc", rpc_addr_}, {"live", sub_addr}, {"connSsl", ssl_}});
}

AccountChannelRemote::~AccountChannelRemote() { Stop(); }

void AccountChannelRemote::Stop() {
  {
    std::lock_guard<std::recursive_mutex> lock(gate_->mu);
    // A second call, such as the destructor's after an explicit Stop, ends here.
    if (!gate_->open) return;
    gate_->open = false;
  }
  // The gate's lock is released by now. Holding it while waiting for timers or probes could
  // deadlock, since a probe's answer takes the same lock.
  StopPoller();
  StopProbes();
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (mqtt_) {
      // A client and its handlers are retired together, because the client calls into the handlers
      // until it is destroyed.
      retired_.push_back(std::move(mqtt_));
      retired_handlers_.push_back(std::move(mqtt_handlers_));
    }
    rpc_channel_.reset();
    clients_ = Clients();
  }
  DisposeRetiredClients();
  // The logout threads use this object, so they must be joined before it goes away; true also
  // cancels their calls.
  JoinFinishedLogouts(true);
}

MachineFingerprint AccountChannelRemote::fingerprint() const {
  // Login rewrites the fingerprint under the same lock, so a copy is taken.
  std::lock_guard<std::mutex> lock(conn_mu_);
  return mfp_;
}

AccountChannelRemote::Clients AccountChannelRemote::CurrentClients() const {
  // The copy shares ownership of the stubs: a call can go on without the lock even when a new
  // login or a close replaces them.
  std::lock_guard<std::mutex> lock(conn_mu_);
  return clients_;
}

void AccountChannelRemote::PrepareCall(grpc::ClientContext& context, const std::string& token) {
  // gRPC wants metadata keys in lower case. A context serves a single call, so the header is added
  // again for every attempt.
  context.AddMetadata("authorization", "bearer " + token);
}

std::chrono::system_clock::time_point AccountChannelRemote::CallDeadline() const {
  // An absolute time, worked out once and handed to CallWithRetry for the call as a whole, not per
  // attempt.
  return std::chrono::system_clock::now() + settings_.call_deadline;
}

void AccountChannelRemote::SetStatus(int32_t state, std::string info) {
  SetChannelStatus(MakeStatus(state, std::move(info)));
}

// --- Login and logout -------------------------------------------------------------------------------------

Result<trade::api::LoginRsp> AccountChannelRemote::Login(const ChannelContext& ctx, const trade::api::LoginReq& in) {
  // Logins run one after another, so the steps below have no second login to reckon with. Other
  // threads can still close the connections meanwhile.
  std::lock_guard<std::mutex> login(login_mu_);
  // Stopped first, so that the old keep-alive cannot time out and close the connections while the
  // new login is being set up.
  StopPoller();
  DisposeRetiredClients();
  // With false, just the logout threads that have ended are collected; one still waiting for the
  // gateway does not hold up the login.
  JoinFinishedLogouts(false);
  trade::api::LoginReq req = in;
  trade::api::LoginRsp rsp;
  rsp.set_account_id(req.account_id());
  // Reads the channel status at the moment it is called, so SetStatus has to come before it.
  const auto answer = [&]() -> trade::api::LoginRsp {
    trade::api::LoginRsp out = rsp;
    out.mutable_status()->set_account_id(req.account_id());
    *out.mutable_status()->mutable_status() = GetChannelStatus();
    return out;
  };

  // The account name becomes a topic level of the subscription: refuse names that would widen it.
  const std::string& name = account_.account().account_name();
  // The name "+", for example, would give the topic "pb/accounts/+/#", which matches other
  // accounts too. The refusal is an answer with state ERROR, not a failed Result.
  if (name.empty() || !IsSafeIdLevel(name)) {
    SetStatus(core::api::ConnectionStatus::State_ERROR,
              "account_name must not be empty or contain \"/\", \"+\", \"#\", NUL or \"..\"");
    return answer();
  }

  std::shared_ptr<trade::api::TradeService::Stub> stub;
  std::string token;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Raised before anything is replaced: from here on, messages and closes that carry an older
    // number are ignored.
    generation = ++generation_;
    rpc_channel_.reset();
    clients_ = Clients();
    rpc::RemoteDialOptions options;
    // PrepareCall puts the authorization header on the calls itself.
    options.add_token = false;
    options.send_sdk_metadata = false;
    options.gzip = true;
    options.keepalive_time = settings_.keepalive_time;
    options.keepalive_timeout = settings_.keepalive_timeout;
    options.max_backoff = settings_.max_backoff;
    options.max_receive_message_bytes = settings_.max_receive_message_bytes;
    // Preset to a failure, so that an SSL account without TLS settings ends in the error branch
    // below and does not fall back to a plain connection.
    rpc::RpcResult<std::shared_ptr<grpc::Channel>> dialed = rpc::RpcStatus::Unavailable("no TLS trust configured");
    if (ssl_) {
      logger().Info("grpc 连接到交易网关, 使用ssl");
      options.tls = settings_.tls;
      if (options.tls) dialed = rpc::DialRemote(rpc_addr_, options);
    } else {
      dialed = rpc::DialRemote(rpc_addr_, options);
    }
    if (!dialed.ok()) {
      logger().Warn("Login failed", {{"error", dialed.status().message()}});
      // Runs with conn_mu_ held, as does the status read in Logout. Setting or reading the channel
      // status must therefore not take conn_mu_, which is not recursive.
      SetStatus(core::api::ConnectionStatus::State_ERROR, "连接交易网关服务失败");
      return rpc::ToStatus(dialed.status());
    }
    rpc_channel_ = *dialed;
    clients_.trade = std::make_shared<trade::api::TradeService::Stub>(rpc_channel_);
    clients_.algo = std::make_shared<trade::api::AlgoService::Stub>(rpc_channel_);
    FillFingerprint(ctx, settings_.host_name, mfp_);
    FillProperties(ctx, mfp_, *req.mutable_properties());
    // The caller's token authorises just the login; the gateway's answer brings the one used
    // afterwards.
    clients_.token = ctx.BearerToken();
    // Copied out so that the network call below runs without conn_mu_ and does not block other
    // users of the connections.
    stub = clients_.trade;
    token = clients_.token;
  }
  logger().Debug("getMachineFinterprint", {{"mfp", rpc::MaskedDebugText(req)}});

  trade::api::LoginRsp remote;
  rpc::RetryPolicy retry;
  retry.max_attempts = settings_.query_attempts;
  // The first function prepares the context of an attempt and the second makes the call. A login
  // may be repeated, so it gets the attempts of a query.
  const grpc::Status s = rpc::CallWithRetry(
      retry, [&](grpc::ClientContext& c) { PrepareCall(c, token); },
      [&](grpc::ClientContext& c) { return stub->Login(&c, req, &remote); }, CallDeadline());
  // A transport failure comes back as a failed Result, while a refusal by the gateway, further
  // down, comes back as an answer that carries its status.
  if (!s.ok()) {
    logger().Warn("upRpc.Login 发生grpc错误", {{"error", GrpcErrorText(s)}});
    SetStatus(core::api::ConnectionStatus::State_ERROR, RemoteLoginErrorText(s));
    CloseAccountConnections(generation);
    return ToModuleStatus(s);
  }
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // PrepareCall sends this token from now on, and ConnectMqtt uses the same one as MQTT user
    // name.
    if (generation_ == generation) clients_.token = remote.token();
  }
  SetChannelStatus(remote.status().status());
  // The call can succeed while the account is not logged in. The connections are then closed, and
  // the gateway's status stays in the answer.
  if (remote.status().status().state() != core::api::ConnectionStatus::State_LOGGEDIN) {
    CloseAccountConnections(generation);
    trade::api::LoginRsp out = answer();
    DebugRecord("Login", req, out);
    return out;
  }

  logger().Debug("connecting to message server");
  ConnectMqtt(generation, req.account_id(), remote.token());
  // ConnectMqtt returns nothing; its failure shows in the channel status alone, so the status is
  // read again before the login is announced and the keep-alive starts.
  if (GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
    core::api::AccountStatus status;
    status.set_account_id(req.account_id());
    *status.mutable_status() = GetChannelStatus();
    if (callbacks().account_status) callbacks().account_status(status);
    StartPoller();
  }
  trade::api::LoginRsp out = answer();
  DebugRecord("Login", req, out);
  return out;
}

void AccountChannelRemote::ConnectMqtt(uint64_t generation, const std::string& account_id, const std::string& token) {
  // The previous client: disconnected (briefly waited for) and destroyed here, off its own thread.
  std::shared_ptr<mqtt::async_client> old;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    old = std::move(mqtt_);
    // The handlers are kept in the retired list and not dropped, as the old client may still call
    // them while it disconnects.
    if (old) retired_handlers_.push_back(std::move(mqtt_handlers_));
  }
  if (old) {
    try {
      if (old->is_connected()) old->disconnect()->wait_for(settings_.mqtt_disconnect_wait);
    } catch (const std::exception&) {
    }
    std::lock_guard<std::mutex> lock(conn_mu_);
    retired_.push_back(std::move(old));
  }
  DisposeRetiredClients();

  std::string failure;
  std::shared_ptr<mqtt::async_client> client;
  auto handlers = std::make_shared<MqttHandlers>(this, gate_, generation);
  try {
    // The client id is the account id and the token joined by "#".
    client = std::make_shared<mqtt::async_client>(sub_url_, account_id + "#" + token,
                                                  mqtt::create_options(MQTTVERSION_3_1_1, settings_.mqtt_max_buffered));
    handlers->Install(*client);
    mqtt::connect_options options;
    options.set_mqtt_version(MQTTVERSION_3_1_1);
    options.set_user_name(token);
    options.set_password(account_.account().account_name());
    // The server keeps no session between connections, so the subscription is made anew on each
    // connect.
    options.set_clean_session(true);
    options.set_keep_alive_interval(settings_.mqtt_keepalive);
    options.set_connect_timeout(settings_.mqtt_connect_timeout);
    // The shortest and the longest wait are the same value, so the pause between attempts stays
    // constant instead of growing.
    options.set_automatic_reconnect(settings_.mqtt_max_reconnect_wait, settings_.mqtt_max_reconnect_wait);
    if (ssl_) {
      logger().Info("mqtt 连接交易网关, 使用ssl");
      // Thrown to reach the common failure path below, which closes the connections and sets the
      // status.
      if (!settings_.tls || settings_.tls->ca_file().empty()) throw std::runtime_error("no TLS trust configured");
      mqtt::ssl_options ssl;
      ssl.set_trust_store(settings_.tls->ca_file());
      ssl.set_enable_server_cert_auth(true);
      ssl.set_verify(true);
      options.set_ssl(ssl);
    }
    {
      std::lock_guard<std::mutex> lock(conn_mu_);
      // Checked under the same lock that stores the client, so an outdated login cannot overwrite
      // a newer one's client.
      if (generation_ != generation) throw std::runtime_error("a later login took over");
      // Stored before connect: the connected handler may run on the client's thread at once, and
      // Subscribe returns without subscribing when mqtt_ is empty.
      mqtt_ = client;
      mqtt_handlers_ = handlers;
    }
    mqtt::token_ptr connecting = client->connect(options);
    // Five seconds more than the client's own limit, so that its own error normally arrives first:
    // with a limit of 10 s the wait is 15 s.
    if (!connecting->wait_for(settings_.mqtt_connect_timeout + std::chrono::seconds(5))) {
      throw std::runtime_error("connect timed out");
    }
    connecting->get_connect_response();  // throws when the connection failed
  } catch (const mqtt::exception& e) {
    failure = e.get_message().empty() ? e.what() : e.get_message();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // Connected. The subscription goes on in the connected handler and reports its own failure
  // through the channel status.
  if (failure.empty()) return;
  // The connect did not succeed: the client keeps no reconnection running.
  CloseAccountConnections(generation);
  SetStatus(core::api::ConnectionStatus::State_ERROR, "无法连接到交易网关消息服务: " + failure);
  logger().Warn("Failed to subscribe message", {{"error", failure}});
  (void)client;
}

// Answers at once and leaves the gateway's part to a thread. Without a logged-in connection no
// remote call is made, yet the status still becomes DISCONNECTED and is reported.
Result<trade::api::LogoutRsp> AccountChannelRemote::Logout(const ChannelContext& ctx,
                                                           const trade::api::LogoutReq& in) {
  trade::api::LogoutReq req = in;
  trade::api::LogoutRsp rsp;
  rsp.set_account_id(req.account_id());
  std::shared_ptr<trade::api::TradeService::Stub> stub;
  std::string token;
  uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (clients_.trade && GetChannelStatus().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
      // Filled in under conn_mu_ because it reads mfp_, which a login may be rewriting.
      FillProperties(ctx, mfp_, *req.mutable_properties());
      stub = clients_.trade;
      token = clients_.token;
      generation = generation_;
    }
  }
  if (stub) {
    JoinFinishedLogouts(false);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto cancel = std::make_shared<CancelHolder>();
    std::shared_ptr<Gate> gate = gate_;
    // Request, token and stub are captured by value, since Logout returns before the thread ends.
    // Using this is possible because Stop joins the thread.
    std::thread task([this, gate, stub, token, generation, req, done, cancel] {
      trade::api::LogoutRsp remote;
      rpc::RetryPolicy retry;
      retry.max_attempts = settings_.query_attempts;
      const grpc::Status s = rpc::CallWithRetry(
          retry,
          [&](grpc::ClientContext& c) {
            PrepareCall(c, token);
            cancel->Attach(&c);
          },
          [&](grpc::ClientContext& c) {
            grpc::Status st = stub->Logout(&c, req, &remote);
            // Detached before CallWithRetry disposes of the context; otherwise a later Cancel
            // could reach a context that no longer exists.
            cancel->Attach(nullptr);
            return st;
          },
          CallDeadline());
      {
        std::lock_guard<std::recursive_mutex> lock(gate->mu);
        if (gate->open) {
          if (s.ok()) {
            logger().Info("登出交易通道成功", {{"rsp", rpc::MaskedDebugText(remote)}});
          } else {
            logger().Warn("登出交易通道失败", {{"rsp", rpc::MaskedDebugText(remote)}, {"err", GrpcErrorText(s)}});
          }
        }
      }
      // Only this login's connections: a later login keeps its own.
      if (gate->open) CloseAccountConnections(generation);
      // Set as the last step, so that joining a thread marked done takes no noticeable time.
      done->store(true);
    });
    std::lock_guard<std::mutex> lock(logout_mu_);
    logouts_.push_back({std::move(task), std::move(done), std::move(cancel)});
  }
  SetStatus(core::api::ConnectionStatus::State_DISCONNECTED, "");
  rsp.mutable_status()->set_account_id(req.account_id());
  *rsp.mutable_status()->mutable_status() = GetChannelStatus();
  if (callbacks().account_status) callbacks().account_status(rsp.status());
  DebugRecord("Logout", req, rsp);
  return rsp;
}

void AccountChannelRemote::CancelHolder::Attach(grpc::ClientContext* context) {
  std::lock_guard<std::mutex> lock(mu);
  current = context;
  // Covers a Cancel that came between two attempts, when no context was attached: the next attempt
  // is cancelled as soon as it is attached.
  if (current != nullptr && cancelled) current->TryCancel();
}

void AccountChannelRemote::CancelHolder::Cancel() {
  std::lock_guard<std::mutex> lock(mu);
  cancelled = true;
  if (current != nullptr) current->TryCancel();
}

void AccountChannelRemote::JoinFinishedLogouts(bool all) {
  std::vector<LogoutTask> finished;
  {
    std::lock_guard<std::mutex> lock(logout_mu_);
    for (auto it = logouts_.begin(); it != logouts_.end();) {
      // Cancelled before the join, so that Stop does not have to sit out the call's deadline.
      if (all) it->cancel->Cancel();
      if (all || it->done->load()) {
        finished.push_back(std::move(*it));
        it = logouts_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined after logout_mu_ is released, so a slow thread does not block a Logout that wants to
  // add its own.
  for (LogoutTask& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

// Closes the connections of the given generation, or of whichever is current when none is given. A
// caller with an outdated number changes nothing.
void AccountChannelRemote::CloseAccountConnections(std::optional<uint64_t> generation) {
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (generation && *generation != generation_) return;
  }
  // Called without conn_mu_, because it waits for a timer run that may itself need that lock: the
  // heartbeat check closes connections through this same method.
  StopPoller();
  std::shared_ptr<mqtt::async_client> client;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Checked again, since a new login may have started while the poller was being stopped.
    if (generation && *generation != generation_) return;
    rpc_channel_.reset();
    clients_ = Clients();
    client = mqtt_;
    if (mqtt_) {
      // Retired and not destroyed, because a client cannot be destroyed on its own callback
      // thread; DisposeRetiredClients does it later from a login or Stop.
      retired_.push_back(std::move(mqtt_));
      retired_handlers_.push_back(std::move(mqtt_handlers_));
    }
  }
  // Asked for, not waited for: this may run on the client's own thread (a pushed status).
  if (client) {
    try {
      client->disconnect(std::chrono::milliseconds(settings_.mqtt_disconnect_wait));
    } catch (const std::exception&) {
    }
  }
}

// Destroys the clients set aside earlier. It must not run on a client's own thread, as it waits
// for the disconnect and for the client's end.
void AccountChannelRemote::DisposeRetiredClients() {
  std::vector<std::shared_ptr<mqtt::async_client>> retired;
  std::vector<std::shared_ptr<MqttHandlers>> handlers;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    // Swapped out under the lock, so the waiting below happens without it and no other thread
    // disposes of the same clients.
    retired.swap(retired_);
    handlers.swap(retired_handlers_);
  }
  for (auto& client : retired) {
    try {
      if (client->is_connected()) client->disconnect()->wait_for(std::chrono::seconds(1));
    } catch (const std::exception&) {
    }
    // Released inside the loop while the handlers vector is still alive. Left to the end of the
    // function, the handlers, declared last, would be destroyed first.
    client.reset();
  }
}

// --- Pushed records --------------------------------------------------------------------------------------

void AccountChannelRemote::Subscribe(uint64_t generation) {
  std::shared_ptr<mqtt::async_client> client;
  std::shared_ptr<MqttHandlers> handlers;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (generation != generation_ || !mqtt_) return;
    // Both are held by copies, so client and listener survive a concurrent close during the call
    // below.
    client = mqtt_;
    handlers = mqtt_handlers_;
  }
  const std::string topic = "pb/accounts/" + account_.account().account_name() + "/#";
  try {
    // Quality of service 0 means delivery at most once: a record lost on the way is not sent
    // again.
    client->subscribe(topic, 0, nullptr, *handlers);
  } catch (const std::exception& e) {
    SetStatus(core::api::ConnectionStatus::State_ERROR, "无法订阅交易网关推送消息");
    logger().Warn("Failed to subscribe message", {{"error", e.what()}});
  }
}

// Runs inside the gate on the MQTT client's thread, and the callbacks run there too, so a slow one
// delays the messages behind it.
void AccountChannelRemote::OnMessage(uint64_t generation, const std::string& topic, const std::string& payload) {
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    if (generation != generation_) return;  // an older login's client
  }
  const Logger& log = settings_.message_logger;
  auto decoded = DecodePush(topic, payload, account_.account().account_id(), NowTimestamp(settings_.scheduler->Now()));
  if (auto* error = std::get_if<PushError>(&decoded)) {
    if (error->unknown_topic) {
      log.Warn("unknown message", {{"payload", payload}});
    } else {
      log.Warn("message parse error", {{"error", error->text}});
    }
    return;
  }
  DecodedPush& push = std::get<DecodedPush>(decoded);
  const ChannelCallbacks& cb = callbacks();
  std::string shown;
  // The text is made before the switch, because the switch moves the record into its callback.
  std::visit([&](const auto& record) { shown = rpc::MaskedDebugText(record); }, push.record);
  switch (push.kind) {
    case PushKind::kStatus:
      // A status is the one kind the channel acts on itself; the others go straight to their
      // callback, if one is set.
      OnAccountStatus(std::get<core::api::AccountStatus>(std::move(push.record)));
      break;
    case PushKind::kCash:
      if (cb.cash) cb.cash(std::get<core::api::Cash>(std::move(push.record)));
      break;
    case PushKind::kPosition:
      if (cb.position) cb.position(std::get<core::api::Position>(std::move(push.record)));
      break;
    case PushKind::kOrder:
      if (cb.order_status) cb.order_status(std::get<core::api::Order>(std::move(push.record)));
      break;
    case PushKind::kExecRpt:
      if (cb.exec_rpt) cb.exec_rpt(std::get<core::api::ExecRpt>(std::move(push.record)));
      break;
    case PushKind::kAlgoOrder:
      if (cb.algo_order_status) cb.algo_order_status(std::get<core::api::AlgoOrder>(std::move(push.record)));
      break;
  }
  log.Debug(PushRecordName(push.kind), {{std::string(PushFieldName(push.kind)), shown}});
}

void AccountChannelRemote::OnAccountStatus(core::api::AccountStatus status) {
  // A logged-in status counts as a sign of life. It updates the channel status but is not passed
  // to the callback, unlike the other states.
  if (status.status().state() == core::api::ConnectionStatus::State_LOGGEDIN) {
    MarkAlive();
    SetChannelStatus(status.status());
    return;
  }
  // No generation is given: the status concerns the account, so whichever connections are current
  // get closed. That happens before the callback, which then finds the channel already down.
  CloseAccountConnections(std::nullopt);
  SetChannelStatus(status.status());
  if (callbacks().account_status) callbacks().account_status(status);
}

// --- Keep-alive -----------------------------------------------------------------------------------------

void AccountChannelRemote::MarkAlive() { last_heartbeat_ns_.store(Nanos(settings_.scheduler->Now())); }

void AccountChannelRemote::StartPoller() {
  std::lock_guard<std::mutex> lock(poll_mu_);
  // A poller that is running is kept, so there is one pair of timers at most.
  if (polling_.load()) return;
  {
    std::lock_guard<std::recursive_mutex> gate(gate_->mu);
    if (!gate_->open) return;
  }
  polling_.store(true);
  // Without this the first check would measure from an earlier login's last sign of life and could
  // time out at once.
  MarkAlive();
  // The timers take no gate: Stop ends them through StopPoller, which waits for a run in progress.
  check_task_ = std::make_unique<TickerTask>(*settings_.scheduler, settings_.check_period, [this](TimePoint) {
    if (!polling_.load()) return false;
    CheckHeartbeat();
    // Read again because CheckHeartbeat switches polling_ off when it finds a timeout.
    return polling_.load();
  });
  probe_task_ = std::make_unique<TickerTask>(*settings_.scheduler, settings_.probe_period, [this](TimePoint) {
    if (!polling_.load()) return false;
    Probe();
    return true;
  });
}

void AccountChannelRemote::StopPoller() {
  std::unique_ptr<TickerTask> check;
  std::unique_ptr<TickerTask> probe;
  {
    std::lock_guard<std::mutex> lock(poll_mu_);
    // Cleared before the timers are stopped, so a run that begins in between returns without doing
    // anything.
    polling_.store(false);
    check = std::move(check_task_);
    probe = std::move(probe_task_);
  }
  // Stopped outside poll_mu_: a run in progress on another thread is waited for, and it may itself be
  // closing the connections (which stops the poller again).
  if (check) check->Stop();
  if (probe) probe->Stop();
}

void AccountChannelRemote::CheckHeartbeat() {
  const int64_t since = Nanos(settings_.scheduler->Now()) - last_heartbeat_ns_.load();
  // With a limit of 30 s, silence of exactly 30 s still passes and anything longer ends the
  // connection.
  if (since <= std::chrono::duration_cast<std::chrono::nanoseconds>(settings_.heartbeat_timeout).count()) return;
  polling_.store(false);
  logger().Warn("YVKES心跳超时，断开连接", {{"account_id", account_.account().account_id()},
                                             {"account_name", account_.account().account_name()}});
  // Builds the status a gateway would push for a broken connection and sends it down the same
  // path, so closing, channel status and callback follow as they do for a pushed one.
  core::api::AccountStatus status;
  status.set_account_id(account_.account().account_id());
  status.set_account_name(account_.account().account_name());
  *status.mutable_status() = MakeStatus(core::api::ConnectionStatus::State_ERROR, std::string(kHeartbeatTimeout));
  OnAccountStatus(std::move(status));
}

// The keep-alive's probe in flight, the tag of its answer on probe_queue_; deleted once the answer is taken.
struct AccountChannelRemote::ProbeCall {
  // gRPC uses these fields until the answer has been taken, so they live together on the heap and
  // not on the stack of Probe.
  grpc::ClientContext context;
  trade::api::GetAccountStatusReq req;
  core::api::AccountStatus rsp;
  grpc::Status status;
  // Keeps the stub, and with it the connection, alive when the account's connections are closed
  // during the probe.
  std::shared_ptr<trade::api::TradeService::Stub> stub;
  std::unique_ptr<grpc::ClientAsyncResponseReader<core::api::AccountStatus>> reader;
};

void AccountChannelRemote::Probe() {
  // One probe at a time. The flag is cleared by OnProbeAnswer, or below on the ways out that start
  // no call.
  if (probe_running_.exchange(true)) return;  // the previous probe has not ended yet
  Clients clients = CurrentClients();
  if (!clients.trade || !polling_.load()) {
    probe_running_.store(false);
    return;
  }
  auto call = std::make_unique<ProbeCall>();
  call->stub = clients.trade;
  call->req.set_account_id(account_.account().account_id());
  PrepareCall(call->context, clients.token);
  // While the connection is being restored the call waits for it instead of failing at once; the
  // deadline set next bounds that wait.
  call->context.set_wait_for_ready(true);
  call->context.set_deadline(std::chrono::system_clock::now() + settings_.probe_deadline);
  grpc::CompletionQueue* queue = nullptr;
  {
    std::lock_guard<std::mutex> lock(probe_mu_);
    // Tested under probe_mu_, under which StopProbes sets it, so a probe is either seen there and
    // cancelled or not started.
    if (probe_stopping_) {
      probe_running_.store(false);
      return;
    }
    if (!probe_answers_) {
      probe_answers_ = std::make_unique<rpc::AnswerQueue>([this](void* tag, bool) {
        // A unary call's finish always comes with ok set.
        std::unique_ptr<ProbeCall> call(static_cast<ProbeCall*>(tag));
        {
          // Cleared before the call is deleted, so StopProbes cannot cancel a context that is
          // gone.
          std::lock_guard<std::mutex> lock(probe_mu_);
          probe_in_flight_ = nullptr;
        }
        OnProbeAnswer(*call);
      });
    }
    probe_answers_->Expect();
    queue = probe_answers_->get();
    probe_in_flight_ = call.get();
  }
  // From here the call belongs to its tag on the queue, and the answer's handler deletes it.
  ProbeCall* raw = call.release();
  raw->reader = raw->stub->AsyncGetAccountStatus(&raw->context, raw->req, queue);
  // Must stay the last use of raw: the answer may be handled on the queue's thread straight away,
  // which deletes the call.
  raw->reader->Finish(&raw->rsp, &raw->status, raw);
}

// A failed probe closes nothing. It just does not renew the sign of life, and CheckHeartbeat ends
// the connection when the silence gets too long.
void AccountChannelRemote::OnProbeAnswer(const ProbeCall& call) {
  std::lock_guard<std::recursive_mutex> lock(gate_->mu);
  // Cleared before the results are looked at, so a failed probe does not keep the next one from
  // starting.
  probe_running_.store(false);
  if (!gate_->open) return;
  const auto& a = account_.account();
  if (!call.status.ok()) {
    logger().Warn(
        "GetAccountStatus保活检测失败",
        {{"account_id", a.account_id()}, {"account_name", a.account_name()}, {"error", GrpcErrorText(call.status)}});
  } else if (call.rsp.status().state() != core::api::ConnectionStatus::State_LOGGEDIN) {
    logger().Warn("GetAccountStatus保活检测失败", {{"account_id", a.account_id()}, {"account_name", a.account_name()}});
  } else {
    MarkAlive();
  }
}

void AccountChannelRemote::StopProbes() {
  {
    std::lock_guard<std::mutex> lock(probe_mu_);
    probe_stopping_ = true;
    // Under the lock, which keeps the call from being deleted; the cancelled answer still comes to the queue.
    if (probe_in_flight_ != nullptr) probe_in_flight_->context.TryCancel();
  }
  // No probe starts once probe_stopping_ is set, so probe_answers_ no longer changes; it waits for the answer.
  probe_answers_.reset();
}

// --- Trade and query calls -------------------------------------------------------------------------------

template <typename Req, typename Rsp, typename Call>
Result<Rsp> AccountChannelRemote::Forward(const ChannelContext& ctx, const Req& in, std::string_view debug_name,
                                          bool algo, int attempts, Call call) {
  // Stubs, token and fingerprint are taken in one locked step, so the call does not mix the values
  // of two logins.
  Clients clients;
  MachineFingerprint mfp;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    clients = clients_;
    mfp = mfp_;
  }
  Req req = in;
  // A missing stub means no login or a closed connection, and is answered without going to the
  // network.
  if (algo ? !clients.algo : !clients.trade) {
    Status error(StatusCode::kFailedPrecondition, std::string(algo ? kAlgoNotLoggedIn : kTradeNotLoggedIn));
    DebugRecord(debug_name, req, Rsp(), error);
    return error;
  }
  FillProperties(ctx, mfp, *req.mutable_properties());
  Rsp rsp;
  rpc::RetryPolicy retry;
  retry.max_attempts = attempts;
  const grpc::Status s = rpc::CallWithRetry(
      retry, [&](grpc::ClientContext& c) { PrepareCall(c, clients.token); },
      [&](grpc::ClientContext& c) { return call(clients, c, req, &rsp); }, CallDeadline());
  if (!s.ok()) {
    // The gateway's error code is carried over here, whereas PlaceOrders and CancelOrders report
    // any gRPC failure as Unavailable.
    Status error = ToModuleStatus(s);
    DebugRecord(debug_name, req, rsp, error);
    return error;
  }
  DebugRecord(debug_name, req, rsp);
  return rsp;
}

Result<core::api::Orders> AccountChannelRemote::PlaceOrders(const ChannelContext& ctx, const core::api::Orders& in) {
  Clients clients;
  MachineFingerprint mfp;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    clients = clients_;
    mfp = mfp_;
  }
  // Logs the number of orders and not their contents. The result length is 0 because this method
  // answers an empty list even on success.
  const auto record = [&](const Status& error) {
    if (!logger().Enabled(LogLevel::kDebug)) return;
    if (error.ok()) {
      logger().Debug("PlaceOrder", {{"inDataLength", in.data_size()}, {"resDataLength", 0}});
    } else {
      logger().Debug("PlaceOrder", {{"inDataLength", in.data_size()}, {"resDataLength", 0}, ErrorField(error)});
    }
  };
  if (!clients.trade) {
    Status error(StatusCode::kFailedPrecondition, std::string(kTradeNotLoggedIn));
    record(error);
    return error;
  }
  core::api::Orders req = in;
  FillProperties(ctx, mfp, *req.mutable_properties());
  grpc::ClientContext context;
  PrepareCall(context, clients.token);
  context.set_deadline(CallDeadline());
  core::api::Orders remote;
  // One attempt: a failed attempt may have reached the gateway, and a second would place the orders twice.
  const grpc::Status s = clients.trade->PlaceOrders(&context, req, &remote);
  if (!s.ok()) {
    logger().Warn("upRpc.PlaceOrders 发生grpc错误", {{"error", GrpcErrorText(s)}});
    Status error(StatusCode::kUnavailable, "网络错误: " + GrpcErrorText(s));
    record(error);
    return error;
  }
  record(Status());
  // The gateway's answer is not passed on; what becomes of the orders arrives as pushed order and
  // execution records.
  return core::api::Orders();
}

// Written out instead of using Forward, which would pass on the gateway's error code where this
// answers Unavailable with a network error text.
Result<Empty> AccountChannelRemote::CancelOrders(const ChannelContext& ctx, const core::api::Orders& in) {
  Clients clients;
  MachineFingerprint mfp;
  {
    std::lock_guard<std::mutex> lock(conn_mu_);
    clients = clients_;
    mfp = mfp_;
  }
  core::api::Orders req = in;
  if (!clients.trade) {
    Status error(StatusCode::kFailedPrecondition, std::string(kTradeNotLoggedIn));
    DebugRecord("CancelOrder", req, Empty(), error);
    return error;
  }
  FillProperties(ctx, mfp, *req.mutable_properties());
  grpc::ClientContext context;
  PrepareCall(context, clients.token);
  context.set_deadline(CallDeadline());
  Empty remote;
  // One attempt, as for PlaceOrders.
  const grpc::Status s = clients.trade->CancelOrders(&context, req, &remote);
  if (!s.ok()) {
    Status error(StatusCode::kUnavailable, "网络错误: " + GrpcErrorText(s));
    logger().Warn("upRpc.CancelOrders 发生grpc错误", {{"error", error.message()}});
    DebugRecord("CancelOrder", req, remote, error);
    return error;
  }
  DebugRecord("CancelOrder", req, remote);
  return Empty();
}

// #Method turns the method's name into the name in the debug record. The false makes Forward check
// the trade stub, so client has to be trade as well.
#define YV_REMOTE_QUERY(Method, Req, Rsp, client)                                                            \
  Result<Rsp> AccountChannelRemote::Method(const ChannelContext& ctx, const Req& req) {                     \
    return Forward<Req, Rsp>(ctx, req, #Method, false, settings_.query_attempts,                            \
                             [](const Clients& c, grpc::ClientContext& context, const Req& r, Rsp* out) {   \
                               return c.client->Method(&context, r, out);                                   \
                             });                                                                            \
  }

YV_REMOTE_QUERY(GetCash, trade::api::GetCashReq, core::api::Cashes, trade)
YV_REMOTE_QUERY(GetPositions, trade::api::GetPositionsReq, core::api::Positions, trade)
YV_REMOTE_QUERY(GetOrders, trade::api::GetOrdersReq, core::api::Orders, trade)
YV_REMOTE_QUERY(GetIntradayOrders, trade::api::GetIntradayOrdersReq, core::api::Orders, trade)
YV_REMOTE_QUERY(GetUnfinishedOrders, trade::api::GetUnfinishedOrdersReq, core::api::Orders, trade)
YV_REMOTE_QUERY(GetExecrpts, trade::api::GetExecrptsReq, core::api::ExecRpts, trade)
YV_REMOTE_QUERY(GetIntradayExecrpts, trade::api::GetIntradayExecrptsReq, core::api::ExecRpts, trade)

#undef YV_REMOTE_QUERY

// Placing, cancelling and pausing make one attempt (a failed one may have reached the gateway); the
// listing is a query.
#define YV_REMOTE_ALGO(Method, Req, Rsp, attempts)                                                           \
  Result<Rsp> AccountChannelRemote::Method(const ChannelContext& ctx, const Req& req) {                     \
    return Forward<Req, Rsp>(ctx, req, #Method, true, attempts,                                             \
                             [](const Clients& c, grpc::ClientContext& context, const Req& r, Rsp* out) {   \
                               return c.algo->Method(&context, r, out);                                     \
                             });                                                                            \
  }

YV_REMOTE_ALGO(PlaceAlgoOrders, core::api::AlgoOrders, core::api::AlgoOrders, 1)
YV_REMOTE_ALGO(CancelAlgoOrders, core::api::AlgoOrders, Empty, 1)
YV_REMOTE_ALGO(PauseAlgoOrders, core::api::AlgoOrders, Empty, 1)
YV_REMOTE_ALGO(GetAlgoOrders, trade::api::GetAlgoOrdersReq, core::api::AlgoOrders, settings_.query_attempts)

#undef YV_REMOTE_ALGO

ChannelFactory RemoteChannelFactory(RemoteChannelSettings settings, Logger logger) {
  // The settings and the logger live in the returned function and are handed to every channel it
  // builds.
  return [settings = std::move(settings), logger = std::move(logger)](const ChannelBuildArgs& args) {
    // Either spelling of the key is looked up in the addresses. The channel keeps the result and
    // dials it at Login.
    const std::string rpc = FirstAddressEntry(args.addresses, "rpcAddr", "rpc_addr");
    const std::string sub = FirstAddressEntry(args.addresses, "subAddr", "sub_addr");
    return std::static_pointer_cast<TradingChannel>(
        std::make_shared<AccountChannelRemote>(args.description, args.connection, rpc, sub, settings, logger));
  };
}

}  // namespace yv::tradegw
