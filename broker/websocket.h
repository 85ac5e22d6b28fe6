// MQTT over WebSocket, as the broker's connections serve it in their own I/O threads: the HTTP upgrade of the
// endpoint "/mqtt" and the RFC 6455 framing, without I/O. A WebSocket connection is an ordinary broker
// connection whose bytes pass through these on their way in and out.
//
// The upgrade (UpgradeRequest):
//  - a path other than the endpoint's: 404 "404 page not found"; a request on it that is no WebSocket upgrade
//    (GET with "Connection: upgrade" and "Upgrade: websocket"): 400 "Bad Request";
//  - no Origin header, or one that is no absolute URL: 403 "null origin"; two or more offered subprotocols
//    (in one header or several): 400;
//  - HTTP/1.1, a Host header and a Sec-WebSocket-Key are required (400 otherwise); a Sec-WebSocket-Version
//    other than 13 is answered 426 with "Sec-WebSocket-Version: 13";
//  - accepted: 101 with the Sec-WebSocket-Accept of the key and the one offered subprotocol echoed.
//  Every refusal closes the connection after its answer; a request head above 8 KiB is refused too.
//
// Framing: client frames must be masked; text and binary messages are both taken as bytes, in fragments or
// whole; pings are answered with pongs; a close, an empty message, a message above `max_message_bytes`, an
// unmasked frame or any other protocol error ends the connection. Bytes to the client go out as binary
// messages of at most `frame_bytes` bytes each (one message per piece, as a byte-for-byte relay reading
// `frame_bytes` at a time would send them).
//
// Pure functions and a decoder object; not thread-safe (one per connection).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "broker/status.h"

namespace yv::broker {

struct WebSocketSettings {
  // The only route.
  std::string path = "/mqtt";
  // The largest WebSocket message taken from a client; larger ones end the connection. Far above any MQTT
  // packet the broker accepts, and small enough that a client cannot make the broker hold much memory (a
  // message is not held whole: its bytes go on to the MQTT reader as they arrive).
  size_t max_message_bytes = 1 << 20;
  // Time allowed from accept until the upgrade request has been read.
  std::chrono::milliseconds handshake_timeout{10000};
  // Bytes per WebSocket message sent to the client.
  size_t frame_bytes = 2048;
};

// The outcome of reading an upgrade request.
struct UpgradeOutcome {
  enum Kind : uint8_t { kIncomplete, kAccepted, kRefused };
  Kind kind = kIncomplete;
  size_t consumed = 0;  // bytes of the request (head and body); what follows already belongs to the WebSocket
  std::string answer;   // the HTTP answer to send (101 or a refusal)
};

// Reads the upgrade request at the start of `bytes` (everything received so far).
UpgradeOutcome UpgradeRequest(std::string_view bytes, const WebSocketSettings& settings);

// The frame that closes the connection normally (status 1000), sent unmasked by the server.
std::string_view WsCloseFrame();

// Appends `data` to `wire` as binary messages of at most `frame_bytes` bytes each.
void AppendWsBinaryFrames(std::string_view data, size_t frame_bytes, std::string& wire);

// The client side of one connection: takes the bytes read from the socket, passes the payload of data
// messages on and answers control frames.
class WsFrameDecoder {
 public:
  explicit WsFrameDecoder(size_t max_message_bytes) : max_message_(max_message_bytes) {}

  enum class Result : uint8_t {
    kOk,      // everything taken (an incomplete frame is kept)
    kClosed,  // the client closed, sent an empty message or broke the protocol: end the connection
  };

  // Appends the payload bytes of data messages in `in` to `data` and the frames to send back (pongs) to
  // `control`; `error` receives a description when the result is kClosed for a protocol error (empty for
  // a regular close).
  Result Feed(std::string_view in, std::string& data, std::string& control, std::string& error);

 private:
  const size_t max_message_;
  std::string header_;      // the bytes of a frame header that has not arrived whole
  uint64_t remaining_ = 0;  // payload bytes of the current frame still to come
  uint8_t mask_[4] = {0, 0, 0, 0};
  uint64_t mask_offset_ = 0;  // payload bytes of the current frame already unmasked
  bool in_frame_ = false;     // a frame header has been read and its payload is still coming
  uint8_t opcode_ = 0;        // of the current frame
  bool fin_ = false;          // of the current frame
  bool in_message_ = false;   // a data message has begun and not ended
  uint64_t message_bytes_ = 0;
  std::string control_payload_;  // the payload of a control frame, gathered whole
};

}  // namespace yv::broker
