// ConnectionListener: the TCP listener of the gRPC endpoint. It accepts connections itself and hands each one
// to gRPC (RpcServer passes them to the server's external connection acceptor), so that:
//  - a port another process holds ends start-up with an error: the socket never sets SO_REUSEPORT (gRPC's own
//    listener does, and a second server on the port would then take half of the connections);
//  - a failed accept is retried: out of descriptors or memory it backs off (first_backoff, doubling up to
//    max_backoff) and accepts again once the process has room (gRPC 1.51's own listener stops accepting for
//    good after one EMFILE);
//  - at most max_connections handed-off connections are open at once; a connection beyond that is accepted
//    and closed at once, so the peer learns of it instead of waiting in the backlog.
// Connections handed off belong to their receiver, which closes them when it is done. The listener notices
// that a connection ended when its descriptor no longer names the socket it handed off.
//
// Thread-safe: one accept thread of its own; Stop and the accessors may be called from any thread.
#ifndef YV_PLATFORM_CORE_AUTH_CONNECTION_LISTENER_H_
#define YV_PLATFORM_CORE_AUTH_CONNECTION_LISTENER_H_

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "platform/core/auth/rpc_status.h"
#include "platform/core/util/logger.h"

namespace yv::rpc {

struct ConnectionListenerSettings {
  // Connections handed off and still open; further ones are closed at once.
  size_t max_connections = 1000;
  // The back-off after an accept that failed for want of descriptors, buffers or memory.
  std::chrono::milliseconds first_backoff{5};
  std::chrono::milliseconds max_backoff{1000};
  // How often ended connections are looked for while the listener is idle.
  std::chrono::milliseconds sweep_interval{1000};
  // Failures of the accept loop ("grpc: accept error", "grpc: connection limit reached").
  Logger logger;
  // The accept call (tests replace it to fail on purpose): returns a new non-blocking descriptor or -1 with
  // errno set. Empty: accept4 with SOCK_NONBLOCK and SOCK_CLOEXEC.
  std::function<int(int listen_fd)> accept;
};

class ConnectionListener {
 public:
  // Receives each accepted connection (`fd`, non-blocking) and the listener's descriptor; owns `fd` from then.
  using HandOff = std::function<void(int fd, int listen_fd)>;

  // Binds and listens on `address` ("0.0.0.0:8400", "127.0.0.1:0", "[::1]:0", ":8400"; port 0 picks a free
  // one). A wildcard host listens on every IPv6 and IPv4 interface where the machine has IPv6, else on every
  // IPv4 one. Error: Unavailable "listen tcp <address>: <reason>" ("address already in use", a host that is
  // not a numeric address, ...).
  static RpcResult<std::unique_ptr<ConnectionListener>> Listen(const std::string& address,
                                                               ConnectionListenerSettings settings = {});
  // Stops.
  ~ConnectionListener();
  ConnectionListener(const ConnectionListener&) = delete;
  ConnectionListener& operator=(const ConnectionListener&) = delete;

  int port() const { return port_; }

  // Starts the accept thread; once only.
  void Start(HandOff hand_off);
  // Closes the listener and joins the accept thread. Connections handed off stay with their receiver.
  // Idempotent.
  void Stop();

  // Connections handed off that were still open at the last look.
  size_t open_connections() const;
  // Connections closed at once because max_connections were open.
  uint64_t refused_connections() const { return refused_.load(std::memory_order_relaxed); }

 private:
  ConnectionListener(int listen_fd, int port, ConnectionListenerSettings settings);
  void Run();
  // Accepts what waits; false once the accept should wait for the back-off.
  bool AcceptReady();
  void Admit(int fd);
  // Forgets the connections whose descriptor no longer names the handed-off socket.
  void SweepLocked();

  const int listen_fd_;
  const int port_;
  const ConnectionListenerSettings settings_;
  int wake_fds_[2] = {-1, -1};
  HandOff hand_off_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  bool stopped_ = false;

  // Written by the accept thread only (and read by it): the back-off state.
  std::chrono::milliseconds backoff_{0};
  std::chrono::steady_clock::time_point retry_at_{};
  std::chrono::steady_clock::time_point last_sweep_{};
  bool limit_logged_ = false;

  mutable std::mutex mu_;
  // Descriptor to the socket's inode, for every connection handed off and not yet seen closed.
  std::unordered_map<int, ino_t> open_;  // guarded by mu_
  std::atomic<uint64_t> refused_{0};
};

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_CONNECTION_LISTENER_H_
