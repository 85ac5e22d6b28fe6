// FreePort: a TCP port for a server that a test or benchmark starts with the port in its configuration.
//
// The port is drawn at random below the kernel's ephemeral range (net.ipv4.ip_local_port_range), so that no
// socket bound to port 0 and no outgoing connection of any process can take it between the draw and the
// server's bind; it was free on every interface when drawn. Two draws never repeat a port while the process
// that drew it lives, in one process or in several of one user side by side (ClaimPort).
#ifndef YV_PLATFORM_CORE_TESTING_FREE_PORT_H_
#define YV_PLATFORM_CORE_TESTING_FREE_PORT_H_

namespace yv::testing {

int FreePort();

// Claims `port` for this process against this user's other processes that draw ports: a lock on the port's byte
// of a file in the temporary folder, which the process holds until it ends. False when a live process other
// than this one holds it; true, claiming nothing, when the file cannot be opened.
bool ClaimPort(int port);

// True when a server listens on 127.0.0.1:`port`: a TCP connection to it is made (within a second) and closed
// at once, before anything is sent. A cheap probe to wait on before the first real request to a starting server.
bool Listening(int port);

// A TCP socket listening on every interface at a port the kernel picks, for as long as it lives, so that no
// other listener can bind that port. port() is 0 when no port could be held.
class HeldPort {
 public:
  HeldPort();
  ~HeldPort();
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_FREE_PORT_H_
