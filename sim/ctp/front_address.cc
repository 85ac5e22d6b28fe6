/*
 * Splits a front address into host and port through views into the caller's text, copying the host
 * only for the result. The scheme is matched first, then trailing slashes are dropped, the rest is
 * split, and the port is converted last.
 */
#include "sim/ctp/front_address.h"

#include <cctype>

namespace yv::ctp {

std::optional<FrontAddress> ParseFrontAddress(std::string_view text) {
  constexpr std::string_view kScheme = "tcp://";
  if (text.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); ++i) {
    // The cast is needed because tolower is undefined for negative char values.
    if (std::tolower(static_cast<unsigned char>(text[i])) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = text.substr(kScheme.size());
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  std::string_view host;
  std::string_view port;
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos || close + 1 >= rest.size() || rest[close + 1] != ':') return std::nullopt;
    // For "[::1]:9000" close is 4: the host is the 3 characters from index 1 and the port starts
    // at 6.
    host = rest.substr(1, close - 1);
    port = rest.substr(close + 2);
  } else {
    size_t colon = rest.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    // Without brackets, "::1:80" does not tell where the host ends.
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  // Five digits give at most 99999, so value cannot overflow below.
  if (host.empty() || port.empty() || port.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return FrontAddress{std::string(host), static_cast<uint16_t>(value)};
}

}  // namespace yv::ctp
