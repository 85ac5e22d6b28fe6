/*
 * Answers the HTTP request that opens a WebSocket and converts between a byte stream and WebSocket
 * frames. UpgradeRequest parses the bytes received so far and either asks for more, refuses, or
 * accepts and reports how many bytes the request took. After that, AppendWsBinaryFrames wraps
 * outgoing data, while WsFrameDecoder::Feed unwraps incoming bytes and writes any pong replies to
 * a separate string. The decoder keeps partial headers and payload positions between calls, so
 * input may be split at any byte.
 */
#include "broker/websocket.h"

#include <fmt/format.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/rfc7230.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/websocket/detail/hybi13.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/url/parse.hpp>

#include <cstring>
#include <vector>

namespace yv::broker {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

// The limit covers the request line, the header fields and the blank line that ends them.
constexpr size_t kMaxRequestHeaderBytes = 8192;
constexpr size_t kMaxRequestBodyBytes = 8192;

using Request = http::request<http::string_body>;

// Collects the offers of all Sec-WebSocket-Protocol fields, as the field may be repeated and each
// may hold a comma-separated list: "a, b" and "c" give three. The views point into `req`, which
// must outlive them.
std::vector<std::string_view> OfferedSubprotocols(const Request& req) {
  std::vector<std::string_view> offered;
  for (auto range = req.equal_range(http::field::sec_websocket_protocol); range.first != range.second; ++range.first) {
    std::string_view value = range.first->value();
    while (!value.empty()) {
      size_t comma = value.find(',');
      std::string_view token = value.substr(0, comma);
      while (!token.empty() && (token.front() == ' ' || token.front() == '\t')) token.remove_prefix(1);
      while (!token.empty() && (token.back() == ' ' || token.back() == '\t')) token.remove_suffix(1);
      // Empty list elements are skipped, so "a,,b" offers two.
      if (!token.empty()) offered.push_back(token);
      // Needed before the next line: npos + 1 wraps to 0, so nothing would be removed and the loop
      // would not end.
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  return offered;
}

// Builds a complete response that announces the end of the connection. Each line in
// `extra_headers` must bring its own CRLF, because the text goes in directly before
// Content-Length.
std::string Answer(unsigned version, int status, std::string_view reason, std::string_view body,
                   std::string_view extra_headers = {}) {
  // Beast gives the version as major * 10 + minor, so 11 is written as "1.1".
  return fmt::format(
      "HTTP/{}.{} {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n{}Content-Length: "
      "{}\r\n\r\n{}",
      version / 10, version % 10, status, reason, extra_headers, body.size(), body);
}

UpgradeOutcome Refused(std::string answer) {
  UpgradeOutcome outcome;
  outcome.kind = UpgradeOutcome::kRefused;
  outcome.answer = std::move(answer);
  return outcome;
}

// Looks for a whole element of a comma-separated list, ignoring case: "keep-alive, Upgrade" has
// the token "upgrade".
bool HasToken(std::string_view list, std::string_view token) {
  return http::token_list{beast::string_view(list.data(), list.size())}.exists(
      beast::string_view(token.data(), token.size()));
}

// The answer to a request that asks for the endpoint (see the header for the order of the checks).
UpgradeOutcome Decide(const Request& req, size_t consumed, const WebSocketSettings& settings) {
  const unsigned version = req.version();
  std::string_view target = req.target();
  // The query is left out of the comparison. Without a "?" find gives npos and the whole target is
  // the path.
  std::string_view path = target.substr(0, target.find('?'));
  if (path != settings.path) return Refused(Answer(version, 404, "Not Found", "404 page not found\n"));
  // HTTP/1.0 already fails here; the later version check is reached only by 1.1 and above.
  const bool upgrade = req.method() == http::verb::get && version >= 11 &&
                       HasToken(req[http::field::connection], "upgrade") &&
                       HasToken(req[http::field::upgrade], "websocket");
  if (!upgrade) return Refused(Answer(version, 400, "Bad Request", "Bad Request\n"));
  std::string_view origin = req[http::field::origin];
  // A missing Origin reads as empty. The literal "null" that browsers may send has no scheme, so
  // it does not parse and is refused as well.
  if (origin.empty() || !boost::urls::parse_absolute_uri(origin)) {
    return Refused(Answer(version, 403, "Forbidden", "null origin\n"));
  }
  std::vector<std::string_view> offered = OfferedSubprotocols(req);
  if (offered.size() > 1) {
    return Refused(Answer(version, 400, "Bad Request", "only one subprotocol may be offered\n"));
  }
  if (version != 11) return Refused(Answer(version, 400, "Bad Request", "bad HTTP version\n"));
  if (req.find(http::field::host) == req.end()) return Refused(Answer(version, 400, "Bad Request", "no Host\n"));
  std::string_view key = req[http::field::sec_websocket_key];
  // The key is handed to Beast's fixed-capacity key type below, so its length has to be checked
  // first.
  if (key.empty() || key.size() > beast::websocket::detail::sec_ws_key_type::static_capacity) {
    return Refused(Answer(version, 400, "Bad Request", "bad Sec-WebSocket-Key\n"));
  }
  // The 426 answer carries the supported version in a header, so the client can tell what to retry
  // with.
  if (req[http::field::sec_websocket_version] != "13") {
    return Refused(
        Answer(version, 426, "Upgrade Required", "bad Sec-WebSocket-Version\n", "Sec-WebSocket-Version: 13\r\n"));
  }
  beast::websocket::detail::sec_ws_accept_type accept;
  beast::websocket::detail::make_sec_ws_accept(accept, beast::string_view(key.data(), key.size()));
  UpgradeOutcome outcome;
  outcome.kind = UpgradeOutcome::kAccepted;
  outcome.consumed = consumed;
  outcome.answer = fmt::format(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: upgrade\r\nSec-WebSocket-Accept: {}\r\n",
      std::string_view(accept.data(), accept.size()));
  // At most one offer gets this far, so the first is the only one. The client expects its choice
  // echoed, and no such header if it offered nothing.
  if (!offered.empty()) outcome.answer += fmt::format("Sec-WebSocket-Protocol: {}\r\n", offered.front());
  outcome.answer += "\r\n";
  return outcome;
}

// Writes the header of an unfragmented, unmasked frame, using the shortest of the three length
// forms: 125 fits the second byte, 300 becomes 126, 0x01, 0x2c, and lengths above 65535 follow 127
// as eight bytes, highest first.
void AppendFrameHeader(uint8_t opcode, size_t length, std::string& wire) {
  wire += static_cast<char>(0x80 | opcode);
  if (length < 126) {
    wire += static_cast<char>(length);
  } else if (length <= 0xffff) {
    wire += static_cast<char>(126);
    wire += static_cast<char>(length >> 8);
    wire += static_cast<char>(length & 0xff);
  } else {
    wire += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) wire += static_cast<char>((static_cast<uint64_t>(length) >> (8 * i)) & 0xff);
  }
}

// XORs `n` bytes of `from` with the mask (rotated by `offset`) into `to`, eight bytes at a time.
void Unmask(const char* from, size_t n, const uint8_t mask[4], uint64_t offset, char* to) {
  // The mask repeats every four bytes, so eight bytes hold two turns of it and the same block fits
  // each step. With `offset` 5 it starts at mask[1].
  uint8_t rotated[8];
  for (int i = 0; i < 8; ++i) rotated[i] = mask[(offset + static_cast<uint64_t>(i)) % 4];
  uint64_t wide;
  std::memcpy(&wide, rotated, 8);
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t v;
    // memcpy allows unaligned addresses. Data and mask are loaded the same way, so the machine's
    // byte order does not matter.
    std::memcpy(&v, from + i, 8);
    v ^= wide;
    std::memcpy(to + i, &v, 8);
  }
  for (; i < n; ++i) to[i] = static_cast<char>(from[i] ^ rotated[i % 8]);
}

}  // namespace

// Expects the request from its first byte on every call: the parser is built anew each time and
// nothing is kept between calls.
UpgradeOutcome UpgradeRequest(std::string_view bytes, const WebSocketSettings& settings) {
  const size_t head_end = bytes.find("\r\n\r\n");
  if (head_end == std::string_view::npos) {
    if (bytes.size() > kMaxRequestHeaderBytes) return Refused("");  // closed without an answer
    return {};
  }
  if (head_end + 4 > kMaxRequestHeaderBytes) return Refused("");
  http::request_parser<http::string_body> parser;
  parser.header_limit(kMaxRequestHeaderBytes);
  parser.body_limit(kMaxRequestBodyBytes);
  // Lets one put go on from the header into the body; otherwise it stops after the header.
  parser.eager(true);
  size_t used = 0;
  while (!parser.is_done()) {
    beast::error_code ec;
    used += parser.put(boost::asio::buffer(bytes.data() + used, bytes.size() - used), ec);
    if (ec == http::error::need_more) {
      if (bytes.size() - used == 0 || parser.is_header_done()) {
        // The body has not arrived whole: wait for it (a body is bounded by its limit).
        if (bytes.size() > kMaxRequestHeaderBytes + kMaxRequestBodyBytes) return Refused("");
        return {};
      }
      continue;
    }
    if (ec) return Refused("");  // not HTTP, or above the limits: closed without an answer
  }
  return Decide(parser.get(), used, settings);
}

// A final close frame with a two-byte payload, status 0x03e8 = 1000, normal closure.
std::string_view WsCloseFrame() {
  static constexpr char kClose[] = {static_cast<char>(0x88), 0x02, 0x03, static_cast<char>(0xe8)};
  return std::string_view(kClose, sizeof kClose);
}

// Every frame has the final bit set and so is a message of its own: 10 bytes with `frame_bytes` 4
// become messages of 4, 4 and 2 bytes. A size of 0 puts everything in one frame; empty data adds
// nothing.
void AppendWsBinaryFrames(std::string_view data, size_t frame_bytes, std::string& wire) {
  if (frame_bytes == 0) frame_bytes = data.size();
  while (!data.empty()) {
    const size_t n = std::min(frame_bytes, data.size());
    AppendFrameHeader(0x2, n, wire);
    wire.append(data.data(), n);
    data.remove_prefix(n);
  }
}

// Takes in all of `in` unless it returns kClosed. Protocol errors set `error`; a close frame or an
// empty message returns kClosed and leaves it alone.
WsFrameDecoder::Result WsFrameDecoder::Feed(std::string_view in, std::string& data, std::string& control,
                                            std::string& error) {
  auto fail = [&](std::string text) {
    error = std::move(text);
    return Result::kClosed;
  };
  for (;;) {
    if (!in_frame_) {
      // A frame header: 2 bytes, the extended length, the mask.
      auto gather = [&](size_t need) {
        // Takes only what is still lacking. When a call resumes with 5 header bytes held,
        // gather(2) takes none and succeeds; the inner min keeps the subtraction from wrapping.
        const size_t n = std::min(need - std::min(need, header_.size()), in.size());
        header_.append(in.data(), n);
        in.remove_prefix(n);
        return header_.size() >= need;
      };
      if (!gather(2)) return Result::kOk;
      const uint8_t b0 = static_cast<uint8_t>(header_[0]);
      const uint8_t b1 = static_cast<uint8_t>(header_[1]);
      const uint8_t len7 = b1 & 0x7f;
      const size_t ext = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
      if ((b1 & 0x80) == 0) return fail("unmasked frame from the client");
      if ((b0 & 0x70) != 0) return fail("reserved bits set");
      // The full header is 6, 8 or 14 bytes long, depending on the length form.
      if (!gather(2 + ext + 4)) return Result::kOk;
      uint64_t length = len7;
      if (ext != 0) {
        length = 0;
        for (size_t i = 0; i < ext; ++i) length = (length << 8) | static_cast<uint8_t>(header_[2 + i]);
        if (ext == 8 && (length >> 63) != 0) return fail("bad frame length");
      }
      std::memcpy(mask_, header_.data() + 2 + ext, 4);
      header_.clear();
      fin_ = (b0 & 0x80) != 0;
      opcode_ = b0 & 0x0f;
      mask_offset_ = 0;
      remaining_ = length;
      in_frame_ = true;
      // Control frames may come between the fragments of a message, so this branch leaves
      // in_message_ and message_bytes_ untouched.
      if ((opcode_ & 0x8) != 0) {
        if (opcode_ != 0x8 && opcode_ != 0x9 && opcode_ != 0xa) return fail("unknown control frame");
        if (!fin_ || length > 125) return fail("fragmented or long control frame");
        control_payload_.clear();
      } else {
        if (opcode_ == 0x0) {
          if (!in_message_) return fail("continuation without a message");
        } else if (opcode_ == 0x1 || opcode_ == 0x2) {
          if (in_message_) return fail("new message inside a fragmented one");
          in_message_ = true;
          message_bytes_ = 0;
        } else {
          return fail("unknown data frame");
        }
        message_bytes_ += length;
        // The sum runs over all fragments and is checked from the header alone, before this
        // frame's payload is appended.
        if (message_bytes_ > max_message_) return fail("message too big");
      }
    }
    // The payload (possibly none) of the current frame.
    const bool is_control = (opcode_ & 0x8) != 0;
    // May be 0. A frame without payload must still pass through here to be completed, even if no
    // input is left after its header.
    const size_t take = static_cast<size_t>(std::min<uint64_t>(remaining_, in.size()));
    // Message bytes go to the caller as they arrive, before the message is complete. Control
    // payloads are held back, since a ping can be answered only once it is whole.
    std::string& sink = is_control ? control_payload_ : data;
    const size_t old = sink.size();
    sink.resize(old + take);
    Unmask(in.data(), take, mask_, mask_offset_, sink.data() + old);
    in.remove_prefix(take);
    // Keeps the mask in step when a payload is split: after 6 bytes the next call starts at
    // mask[2].
    mask_offset_ += take;
    remaining_ -= take;
    if (remaining_ != 0) return Result::kOk;
    // The frame is complete.
    in_frame_ = false;
    if (is_control) {
      if (opcode_ == 0x8) return Result::kClosed;  // the close is answered when the connection ends
      // A ping is answered by a pong with the same payload. A pong from the client is dropped.
      if (opcode_ == 0x9) {
        AppendFrameHeader(0xa, control_payload_.size(), control);
        control.append(control_payload_);
      }
      control_payload_.clear();
    } else if (fin_) {
      in_message_ = false;
      // The count covers the whole message, so an empty last fragment after earlier data does not
      // end the connection.
      if (message_bytes_ == 0) return Result::kClosed;  // an empty message ends the connection
    }
    if (in.empty()) return Result::kOk;
  }
}

}  // namespace yv::broker
