// The simulated front's network side: the trading port that the trader API connects to, the control
// port, the random-walk timers and the fault switches that act on links (delays, drops, refused
// connections). Everything runs on one io_context thread, which also drives the FrontCore; no locks.
//
// Both ports listen on loopback addresses only: the control port has no authentication.
#ifndef YV_SIM_CTP_FRONT_SERVER_H_
#define YV_SIM_CTP_FRONT_SERVER_H_

#include <boost/asio.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "platform/core/util/status.h"
#include "sim/ctp/control_command.h"
#include "sim/ctp/front_core.h"

namespace yv::ctp {

struct FrontServerOptions {
  std::string front_host = "127.0.0.1";
  uint16_t front_port = 0;  // 0: the kernel picks one
  std::string control_host = "127.0.0.1";
  uint16_t control_port = 0;
  // Time allowed for a new link's greeting, and the idle time after which a control link is closed.
  std::chrono::milliseconds greeting_timeout{5000};
  std::chrono::milliseconds control_idle_timeout{600'000};
  // Called on the io thread with every frame body a client sends, as it is read (before any delay fault).
  std::function<void(LinkId link, std::string_view body, std::chrono::steady_clock::time_point received)> on_frame;
};

class FrontServer {
 public:
  // `io` and `core` must outlive the server; call everything on the io thread.
  FrontServer(boost::asio::io_context& io, FrontCore& core, FrontServerOptions options);
  ~FrontServer();
  FrontServer(const FrontServer&) = delete;
  FrontServer& operator=(const FrontServer&) = delete;

  // Binds both ports and starts accepting and the random walks of the fixture. Errors: an address that
  // is not a loopback address, or one that cannot be bound.
  Status Start();
  uint16_t front_port() const { return front_port_; }
  uint16_t control_port() const { return control_port_; }
  // Stops accepting, closes every link and timer; io.run() then returns once pending handlers are done.
  void Stop();

  // Runs one control command and gives its answer line (without the line end).
  std::string Execute(const ControlCommand& command);

 private:
  class FrontLink;
  class ControlLink;
  friend class FrontLink;
  friend class ControlLink;

  void AcceptFront();
  void AcceptControl();
  void Deliver(Outbox& out);
  void StartWalk(int instrument);
  void ScheduleWalk(int instrument);

  boost::asio::io_context& io_;
  FrontCore& core_;
  const FrontServerOptions options_;
  boost::asio::ip::tcp::acceptor front_acceptor_;
  boost::asio::ip::tcp::acceptor control_acceptor_;
  uint16_t front_port_ = 0;
  uint16_t control_port_ = 0;
  bool stopped_ = false;

  std::map<LinkId, std::shared_ptr<FrontLink>> links_;
  std::map<ControlLink*, std::shared_ptr<ControlLink>> controls_;
  std::map<int, std::unique_ptr<boost::asio::steady_timer>> walks_;  // running walks, by instrument

  // Link faults.
  std::chrono::milliseconds delay_{0};
  int drop_after_ = -1;  // frames still to pass before the drop; -1: off
  bool drop_partial_ = false;
  std::chrono::steady_clock::time_point refuse_until_{};
  std::chrono::steady_clock::time_point mute_until_{};
  int refused_links_ = 0;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FRONT_SERVER_H_
