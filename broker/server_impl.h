// Internals of Server, shared by server.cc and connection.cc only: the broker core (configuration, shared
// stores, connection table, delivery) and the per-connection engine. Not part of the broker's interface.
#pragma once

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "broker/acl.h"
#include "broker/auth.h"
#include "broker/packet.h"
#include "broker/server.h"
#include "broker/session.h"
#include "broker/session_store.h"

namespace yv::broker {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

class Connection;

// Adds `n` bytes and one message, as the connection and publication statistics count.
struct Stat {
  std::atomic<int64_t> bytes{0};
  std::atomic<int64_t> msgs{0};
  void Increment(int64_t n) {
    bytes.fetch_add(n, std::memory_order_relaxed);
    msgs.fetch_add(1, std::memory_order_relaxed);
  }
};

class Server::Impl {
 public:
  Impl(ServerSettings settings, Logger log);
  ~Impl();
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  Status CheckConfiguration();
  void SetAuthFunc(auth::AuthFunc f);
  std::shared_ptr<Timers> timers();

  Result<uint16_t> Listen(std::string_view uri);
  Status Serve();
  Status ListenAndServe(std::string_view uri, bool close_at_end);
  Status Publish(const MessagePtr& message);
  Status Close();

  std::vector<ConnInfo> GetServiceConnInfo() const;
  ServerStats Stats() const;

  // --- For connections ----------------------------------------------------------------------------------
  // Valid once CheckConfiguration has succeeded.
  const ServerSettings& settings() const { return settings_; }
  const Logger& log() const { return log_; }
  TopicTree& topics() { return *topics_; }
  SessionStore& sessions() { return *sessions_; }
  auth::Manager& authenticator() { return *auth_; }
  acl::TopicAclManger& acl() { return *acl_; }

  // The next connection id (1, 2, ...; never reused).
  uint64_t NextConnectionId() { return next_connection_id_.fetch_add(1, std::memory_order_relaxed) + 1; }
  // A connection passed its hand-shake: `total` and `online` rise.
  void CountLive();
  // A connection has stopped: it leaves the table; when it had been live, `online` falls, `downline` rises.
  void Remove(const Connection* connection, bool was_live);

  // Hands `message` to every matching subscription (retaining it first when its retain flag is set).
  // `who` names the publisher in log lines ("7/abc", the connection id text, or "server"); `count` adds each
  // hand-over to the publication statistics. Errors: the topic tree's refusal of the topic.
  Status Deliver(const MessagePtr& message, std::string_view who, bool count);

 private:
  void StartThreads();
  void DoAccept();
  void OnAccept(const boost::system::error_code& ec, asio::ip::tcp::socket socket);
  void EndAcceptLoop(Status result);

  ServerSettings settings_;
  const Logger log_;

  std::once_flag config_once_;
  Status config_status_;                 // written once under config_once_
  std::atomic<bool> configured_{false};  // set once the providers below exist; they never change afterwards
  std::unique_ptr<TopicTree> topics_;
  std::unique_ptr<SessionStore> sessions_;
  std::unique_ptr<auth::Manager> auth_;
  std::unique_ptr<acl::TopicAclManger> acl_;

  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  // Every strand must go before the I/O context it belongs to; the destructor resets this one.
  std::optional<asio::strand<asio::io_context::executor_type>> accept_strand_;

  // The accept loop. The acceptor and the back-off live on accept_strand_.
  std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
  std::unique_ptr<asio::steady_timer> backoff_timer_;
  std::chrono::milliseconds backoff_{0};
  std::atomic<int32_t> running_{0};
  std::atomic<bool> quit_{false};
  std::atomic<bool> closed_{false};
  std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool loop_active_ = false;  // guarded by loop_mu_
  Status loop_result_;        // guarded by loop_mu_

  // The connection table: every connection object from accept until it has stopped.
  mutable std::mutex mu_;
  std::condition_variable table_cv_;
  std::unordered_map<const Connection*, std::shared_ptr<Connection>> table_;  // guarded by mu_

  std::atomic<uint64_t> next_connection_id_{0};
  std::atomic<int32_t> total_{0};
  std::atomic<int32_t> online_{0};
  std::atomic<int32_t> downline_{0};
  Stat pub_stat_;
};

// One client connection: hand-shake, packet processing and delivery, on a strand of its own.
//
// Reads wait for readiness and then read into a per-thread scratch buffer, so an idle connection holds no
// read buffer; only a packet that arrives in pieces is kept (at most max_packet_size). Writes go out of a
// buffer bounded by write_buffer_bytes: beyond it the connection takes nothing from its session queue and
// stops reading, so memory stays bounded while the publishers never wait. One watchdog timer enforces the
// CONNECT time-out, 1.5 times the keep-alive, and the write-progress time-out.
class Connection final : public SessionLink, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Impl& core, asio::ip::tcp::socket socket);
  ~Connection() override;

  // Starts the hand-shake; called once, right after the connection entered the table.
  void Start();
  // Stops the connection from another thread (Close of the broker); returns at once.
  void StopSoon();

  // SessionLink: both post to the strand and return at once.
  void OnOutboundReady() override;
  void OnTakenOver() override;

  // Statistics, from any thread: only meaningful once live() is true.
  bool live() const { return live_.load(std::memory_order_acquire); }
  ConnInfo Info() const;

 private:
  enum class Phase : uint8_t {
    kHandshake,       // waiting for the CONNECT
    kAuthenticating,  // CONNECT read, the authenticator decides
    kLive,            // CONNACK 0 sent
    kRefusing,        // a refusing CONNACK is being written
    kDraining,        // the refusing CONNACK is out: waiting briefly for the client to close
    kStopped,
  };

  void ArmRead();
  void OnReadable(const boost::system::error_code& ec);
  // Takes newly read bytes (or none, to continue with what is kept) and processes every whole packet while
  // the phase allows; keeps the rest. An error closes the connection (logged by the caller's rules).
  void ConsumeInput(std::string_view data);
  bool Reading() const;

  // Hand-shake.
  void OnConnect(ConnectPacket&& connect);
  void OnVerdict(auth::Verdict verdict);
  void Refuse(uint8_t code);

  // Packets after the hand-shake; an error ends the connection.
  Status ProcessIncoming(Packet&& packet);
  Status ProcessPublish(PublishPacket&& publish);
  Status ProcessSubscribe(SubscribePacket&& subscribe);
  Status ProcessUnsubscribe(UnsubscribePacket&& unsubscribe);
  // Hands a message this client published (or released) to its subscribers.
  Status Forward(const MessagePtr& message);

  // Output.
  Status WritePacket(const Packet& packet);
  void Pump();
  void Flush();
  void OnWritten(const boost::system::error_code& ec, size_t n);
  size_t PendingOut() const { return out_.size() + (writing_.size() - write_offset_); }

  // Watchdog.
  void ArmWatchdog(Clock::time_point when);
  void OnWatchdog(uint64_t generation, const boost::system::error_code& ec);
  Clock::time_point NextDeadline() const;

  // Once-only shutdown; `reason` is logged at error level unless empty.
  void Stop(std::string_view reason);

  const std::string& cid() const { return cid_; }
  std::string ClientText() const;

  Server::Impl& core_;
  asio::ip::tcp::socket socket_;  // its executor is this connection's strand
  asio::steady_timer timer_;

  Phase phase_ = Phase::kHandshake;
  bool read_armed_ = false;
  bool will_armed_ = false;
  bool private_session_ = false;  // an empty client id: the session is not in the store
  bool pump_wanted_ = false;      // the session may hold more than the last Pump took
  bool write_in_flight_ = false;
  bool timer_armed_ = false;
  uint64_t timer_generation_ = 0;
  Clock::time_point timer_expiry_;
  Clock::time_point connect_deadline_;
  Clock::time_point last_read_;
  Clock::time_point last_write_progress_;
  std::chrono::milliseconds read_timeout_{0};  // 1.5 x keep-alive; 0: none

  std::string in_;           // bytes of a packet that has not arrived whole
  std::string out_;          // encoded packets waiting for the socket
  std::string writing_;      // the bytes of the write in flight
  size_t write_offset_ = 0;  // of writing_, already written

  std::string cid_ = "0/nosessionid";
  uint64_t id_ = 0;
  std::shared_ptr<const ConnectPacket> connect_;
  std::optional<acl::ClientInfo> client_info_;  // set once, before live_
  std::shared_ptr<Session> session_;
  Session::Attachment attachment_;
  std::vector<MessagePtr> retained_scratch_;

  std::atomic<bool> live_{false};
  bool counted_live_ = false;
  Stat in_stat_;
  Stat out_stat_;
  std::atomic<int32_t> subed_topic_count_{0};
};

}  // namespace yv::broker
