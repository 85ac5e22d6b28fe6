/*
 * Translates HTTP request headers into gRPC call metadata and a timeout, and gRPC answer metadata
 * back into HTTP headers and trailers. MapRequestHeaders builds the whole outgoing call, while
 * CredentialMetadata picks out the caller's credentials and custom metadata alone. Both directions
 * pass keys and values through the same two checks, MetadataKeyAllowed and MetadataValueAllowed.
 * Values of keys ending in "-bin" are Base64 text on the HTTP side and raw bytes in metadata, so
 * they are decoded on the way in and encoded on the way out.
 */
#include "platform/core/restgw/metadata_mapping.h"

#include <array>
#include <limits>

#include "platform/core/util/text.h"

namespace yv::gateway {
namespace {

constexpr std::string_view kMetadataHeaderPrefix = "Grpc-Metadata-";
constexpr std::string_view kPermanentPrefix = "grpcgateway-";

// Matched without regard to case and forwarded under kPermanentPrefix. The prefix lets names that
// are reserved by themselves through: "host" is refused as a key, "grpcgateway-host" is not.
constexpr std::array<std::string_view, 24> kPermanentHeaders = {
    "Accept",
    "Accept-Charset",
    "Accept-Language",
    "Accept-Ranges",
    "Authorization",
    "Cache-Control",
    "Content-Type",
    "Cookie",
    "Date",
    "Expect",
    "From",
    "Host",
    "If-Match",
    "If-Modified-Since",
    "If-None-Match",
    "If-Schedule-Tag-Match",
    "If-Unmodified-Since",
    "Max-Forwards",
    "Origin",
    "Pragma",
    "Referer",
    "User-Agent",
    "Via",
    "Warning",
};

// Keys that gRPC sets itself or that belong to HTTP/2 transport.
constexpr std::array<std::string_view, 10> kReservedKeys = {
    "content-type",      "te",      "user-agent",     "host", "connection", "keep-alive", "proxy-connection",
    "transfer-encoding", "upgrade", "content-length",
};

bool EndsWith(std::string_view s, std::string_view suffix) {
  // The size check must come first, since the subtraction would wrap around for an `s` shorter
  // than the suffix.
  return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool StartsWithIgnoreCase(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && EqualsIgnoreCase(s.substr(0, prefix.size()), prefix);
}

// Standard Base64, padded or not; the error names the first bad byte as the standard library would.
Result<std::string> DecodeStdBase64(std::string_view text, bool padded) {
  auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  // Each character adds six bits, and a byte is taken as soon as eight are waiting. For "TWE=" the
  // values 19, 22 and 4 give 'M' after the second character and 'a' after the third; the two bits
  // left over are ignored. Old bits shifted out of the top of `acc` do no harm, as at most the low
  // twelve are still needed.
  uint32_t acc = 0;
  int bits = 0;
  size_t i = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Without `padded`, '=' falls through to value_of and is refused like any other foreign
    // character.
    if (c == '=' && padded) break;
    const int v = value_of(c);
    if (v < 0) return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(i));
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  const size_t data_len = i;
  // One character beyond a full group of four holds six bits, too few for a byte.
  if (data_len % 4 == 1) return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(i));
  if (padded) {
    const size_t pad = text.size() - data_len;
    // Two data characters in the last group need two '=', three need one, and a full group needs
    // none; the outer modulo turns the 4 of a full group into 0.
    const size_t needed = (4 - data_len % 4) % 4;
    for (size_t k = data_len; k < text.size(); ++k) {
      if (text[k] != '=') return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(k));
    }
    if (pad != needed) return Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(data_len));
  }
  return out;
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Rounds up to whole groups of three before multiplying: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    // The casts to uint8_t keep a negative char from being sign-extended over the bits of its
    // neighbours.
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One byte left over becomes two characters and "==": 'M' (77) splits into 19 and 16, giving
  // "TQ==".
  if (i + 1 == bytes.size()) {
    const uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == bytes.size()) {
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

// Upper-case letters are refused, so callers that start from HTTP header names lower them first.
bool MetadataKeyAllowed(std::string_view key) {
  if (key.empty()) return false;
  for (char c : key) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || c == '.';
    if (!ok) return false;
  }
  // With position 0, rfind tests the start of the key alone. "grpcgateway-" keys pass because
  // their fifth character is not '-'.
  if (key.rfind("grpc-", 0) == 0) return false;
  for (std::string_view reserved : kReservedKeys) {
    if (key == reserved) return false;
  }
  return true;
}

bool MetadataValueAllowed(std::string_view key, std::string_view value) {
  // Binary values may hold any byte; other values are limited to printable ASCII, so even a tab is
  // refused.
  if (EndsWith(key, "-bin")) return true;
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7E) return false;
  }
  return true;
}

Result<std::chrono::nanoseconds> ParseGrpcTimeout(std::string_view text) {
  auto invalid = [&] { return Status::InvalidArgument("invalid grpc-timeout: " + std::string(text)); };
  // At least one digit and the unit, at most nineteen digits.
  if (text.size() < 2 || text.size() > 20) return invalid();
  std::string_view digits = text.substr(0, text.size() - 1);
  uint64_t count = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return invalid();
    if (count > (std::numeric_limits<uint64_t>::max() - 9) / 10) return invalid();
    count = count * 10 + static_cast<uint64_t>(c - '0');
  }
  uint64_t unit_ns;
  // The case of the unit matters: "5M" is five minutes, "5m" five milliseconds.
  switch (text.back()) {
    case 'H':
      unit_ns = 3600ULL * 1000000000ULL;
      break;
    case 'M':
      unit_ns = 60ULL * 1000000000ULL;
      break;
    case 'S':
      unit_ns = 1000000000ULL;
      break;
    case 'm':
      unit_ns = 1000000ULL;
      break;
    case 'u':
      unit_ns = 1000ULL;
      break;
    case 'n':
      unit_ns = 1ULL;
      break;
    default:
      return invalid();
  }
  // Longer than about 292 years saturates.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  // Compares by division because the product itself could overflow. "250m" gives 250,000,000 ns;
  // "3000000H" exceeds the 2,562,047 hours that fit and becomes kMax.
  const uint64_t ns = count > kMax / unit_ns ? kMax : count * unit_ns;
  return std::chrono::nanoseconds(static_cast<int64_t>(ns));
}

Result<OutgoingCall> MapRequestHeaders(const HttpRequest& request) {
  OutgoingCall call;
  // Expects a lower-case key. A refused key or plain value is noted in `dropped` and the request
  // goes on; a "-bin" value that does not decode fails the whole mapping.
  auto add = [&](std::string key, std::string_view value) -> Status {
    if (!MetadataKeyAllowed(key)) {
      call.dropped.push_back(std::move(key));
      return Status::Ok();
    }
    std::string stored(value);
    if (EndsWith(key, "-bin")) {
      // Clients may leave the padding out, so the length decides: "TWE=" is read as padded, "TWE"
      // as unpadded. An unpadded value of full groups, such as "TWFu", passes as padded with no
      // '=' needed.
      Result<std::string> decoded = DecodeStdBase64(value, value.size() % 4 == 0);
      if (!decoded.ok()) {
        return Status::InvalidArgument("invalid binary header " + key + ": " + decoded.status().message());
      }
      stored = std::move(decoded).value();
    } else if (!MetadataValueAllowed(key, value)) {
      call.dropped.push_back(std::move(key));
      return Status::Ok();
    }
    call.metadata.emplace_back(std::move(key), std::move(stored));
    return Status::Ok();
  };

  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoreCase(name, "Grpc-Timeout")) {
      Result<std::chrono::nanoseconds> timeout = ParseGrpcTimeout(value);
      if (!timeout.ok()) return timeout.status();
      // The first timeout wins, but a later malformed one still fails the request.
      if (!call.timeout) call.timeout = *timeout;
      continue;
    }
    // There is no `continue` here: the header is also in kPermanentHeaders, so it is forwarded a
    // second time as "grpcgateway-authorization".
    if (EqualsIgnoreCase(name, "Authorization")) {
      Status s = add("authorization", value);
      if (!s.ok()) return s;
    }
    for (std::string_view permanent : kPermanentHeaders) {
      if (EqualsIgnoreCase(name, permanent)) {
        Status s = add(std::string(kPermanentPrefix) + ToLowerAscii(name), value);
        if (!s.ok()) return s;
        break;
      }
    }
    if (StartsWithIgnoreCase(name, kMetadataHeaderPrefix)) {
      // "Grpc-Metadata-Trace-Bin" becomes "trace-bin" and is therefore decoded. A name that is
      // just the prefix leaves an empty key, which is dropped.
      Status s = add(ToLowerAscii(std::string_view(name).substr(kMetadataHeaderPrefix.size())), value);
      if (!s.ok()) return s;
    }
  }

  std::optional<std::string_view> forwarded_host = FindHeader(request.headers, "X-Forwarded-Host");
  if (!forwarded_host) forwarded_host = FindHeader(request.headers, "Host");
  // An X-Forwarded-Host that is present but empty does not fall back to Host; no entry is added
  // then.
  if (forwarded_host && !forwarded_host->empty()) {
    Status s = add("x-forwarded-host", *forwarded_host);
    if (!s.ok()) return s;
  }
  if (!request.peer_address.empty()) {
    std::string forwarded_for = request.peer_address;
    if (std::optional<std::string_view> prior = FindHeader(request.headers, "X-Forwarded-For")) {
      // The peer this server saw goes last, after the addresses the header already lists.
      forwarded_for = std::string(*prior) + ", " + request.peer_address;
    }
    Status s = add("x-forwarded-for", forwarded_for);
    if (!s.ok()) return s;
  }
  return call;
}

Metadata CredentialMetadata(const HttpRequest& request) {
  Metadata metadata;
  auto add = [&metadata](std::string key, std::string_view value) {
    // Refused entries are skipped silently, as there is no status to return. Leaving out "-bin"
    // keys means nothing has to be decoded, so this cannot fail on malformed Base64.
    if (MetadataKeyAllowed(key) && !EndsWith(key, "-bin") && MetadataValueAllowed(key, value)) {
      metadata.emplace_back(std::move(key), std::string(value));
    }
  };
  for (const auto& [name, value] : request.headers) {
    if (EqualsIgnoreCase(name, "Authorization")) add("authorization", value);
    if (StartsWithIgnoreCase(name, kMetadataHeaderPrefix)) {
      add(ToLowerAscii(std::string_view(name).substr(kMetadataHeaderPrefix.size())), value);
    }
  }
  return metadata;
}

void AddAnswerMetadata(const Metadata& header_metadata, const Metadata& trailer_metadata, HttpResponse& response) {
  auto value_for = [](const std::string& key, const std::string& value) -> std::optional<std::string> {
    if (EndsWith(key, "-bin")) return EncodeBase64(value);
    // nullopt makes the loops below leave the entry out, so an unprintable value never reaches an
    // HTTP field.
    if (!MetadataValueAllowed(key, value)) return std::nullopt;
    return value;
  };
  for (const auto& [key, value] : header_metadata) {
    if (!MetadataKeyAllowed(key)) continue;
    if (auto v = value_for(key, value)) response.headers.emplace_back("Grpc-Metadata-" + key, std::move(*v));
  }
  for (const auto& [key, value] : trailer_metadata) {
    if (!MetadataKeyAllowed(key)) continue;
    if (auto v = value_for(key, value)) {
      const std::string name = "Grpc-Trailer-" + key;
      bool announced = false;
      // Names each trailer once in the "Trailer" header, which goes out before the body. Two
      // entries with the same key share one announcement but both are sent as trailers.
      for (std::string_view t : FindHeaders(response.headers, "Trailer")) announced |= EqualsIgnoreCase(t, name);
      if (!announced) response.headers.emplace_back("Trailer", name);
      response.trailers.emplace_back(name, std::move(*v));
    }
  }
}

}  // namespace yv::gateway
