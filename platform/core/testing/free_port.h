// FreePort: a TCP port for a server that a test or benchmark starts with the port in its configuration.
//
// The port is drawn at random below the kernel's ephemeral range (net.ipv4.ip_local_port_range), so that no
// socket bound to port 0 and no outgoing connection of any process can take it between the draw and the
// server's bind; it was free on every interface when drawn. Two draws of one process never repeat a port.
#ifndef YV_PLATFORM_CORE_TESTING_FREE_PORT_H_
#define YV_PLATFORM_CORE_TESTING_FREE_PORT_H_

namespace yv::testing {

int FreePort();

// True when a server listens on 127.0.0.1:`port`: a TCP connection to it is made (within a second) and closed
// at once, before anything is sent. A cheap probe to wait on before the first real request to a starting server.
bool Listening(int port);

// A TCP socket listening on every interface at `port` (0: one the kernel picks) for as long as it lives, so that
// no other listener can bind that port. ok() is false, and port() 0, when the port could not be held.
class HeldPort {
 public:
  explicit HeldPort(int port = 0);
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_FREE_PORT_H_
