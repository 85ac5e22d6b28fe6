// Front addresses as RegisterFront takes them: "tcp://host:port". Pure functions, thread-safe.
#ifndef YV_SIM_CTP_FRONT_ADDRESS_H_
#define YV_SIM_CTP_FRONT_ADDRESS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yv::ctp {

struct FrontAddress {
  std::string host;  // a name or an IPv4 address; an IPv6 address without its brackets
  uint16_t port = 0;
};

// Parses "tcp://host:port" (the scheme in any case; "[v6]:port" for IPv6). Nullopt for any other scheme,
// an empty host, or a port that is not a number from 1 to 65535.
std::optional<FrontAddress> ParseFrontAddress(std::string_view text);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FRONT_ADDRESS_H_
