// WsRelay: MQTT over WebSocket. A plain HTTP listener serves one route, the WebSocket endpoint at "/mqtt";
// every WebSocket connection is relayed byte for byte to the broker's own TCP port, so to the broker a
// WebSocket client is a TCP client from 127.0.0.1. The relay neither reads nor changes the MQTT bytes.
//
// The endpoint (RFC 6455) requires an Origin header that parses as an absolute URL (403 otherwise), accepts
// at most one offered subprotocol and echoes it (two or more: 400); any other path is answered 404 and a
// request on "/mqtt" that is not a WebSocket upgrade 400. Per connection: broker bytes go out as one binary
// message per TCP read (at most 2048 bytes each); each client message (text or binary) is written to the
// broker in one write. An empty message, a close, an error on either side, or a message above the size
// limit ends the relay: both connections are closed (the WebSocket with status 1000 when it can still send).
//
// Thread-safe. Runs on I/O threads of its own; Stop (or the destructor) closes the listener and every relay.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "broker/status.h"
#include "platform/core/util/logger.h"

namespace yv::broker {

struct WsRelaySettings {
  // The only route.
  std::string path = "/mqtt";
  // The largest WebSocket message taken from a client; larger ones end the relay. Far above any MQTT packet
  // the broker accepts, and small enough that a client cannot make the relay hold much memory.
  size_t max_message_bytes = 1 << 20;
  // Time allowed for the HTTP upgrade request and for the WebSocket closing hand-shake.
  std::chrono::milliseconds handshake_timeout{10000};
  // Bytes read from the broker per WebSocket message.
  size_t read_buffer_bytes = 2048;
  size_t io_threads = 1;
};

class WsRelay {
 public:
  // Relays to `target_host`:`target_port` (the broker's TCP listener). `log` is the process logger: a relay
  // that cannot reach the broker logs "ws2mqtt error" with the field "error".
  WsRelay(std::string target_host, uint16_t target_port, WsRelaySettings settings, yv::Logger log);
  ~WsRelay();
  WsRelay(const WsRelay&) = delete;
  WsRelay& operator=(const WsRelay&) = delete;

  // Listens on `host`:`port` (host empty: all interfaces; port 0: a free one) and serves; returns the bound
  // port. Errors: kFailedPrecondition when already listening or stopped, kUnavailable for a failed listen.
  Result<uint16_t> Listen(std::string_view host, uint16_t port);

  // Closes the listener and every relay, then joins the relay's threads. Idempotent.
  void Stop();

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace yv::broker
