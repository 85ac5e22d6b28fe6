// The terminal information that a remote channel sends to its remote trade gateway with every call: a
// MachineFingerprint filled from a login call's metadata (kept across logins: a login fills only what its
// call carries) and the properties map written into each request. Pure functions, thread-compatible values.
#ifndef YV_PLATFORM_TRADEGW_SERV_LOGIN_PROPERTIES_H_
#define YV_PLATFORM_TRADEGW_SERV_LOGIN_PROPERTIES_H_

#include <string>
#include <string_view>

#include <google/protobuf/map.h>

#include "platform/tradegw/serv/trading_channel.h"

namespace yv::tradegw {

struct MachineFingerprint {
  std::string CPU;
  std::string FDSN;
  std::string HD;
  std::string LIP;
  std::string MAC;
  std::string OSV;
  std::string PCN;
  std::string PI;
  std::string VER;

  friend bool operator==(const MachineFingerprint&, const MachineFingerprint&) = default;
};

// Fills `mfp` from a login call: "x-cpu" -> CPU, "x-fdsn" -> FDSN and HD, "x-mac", "x-osv", "x-pi", "x-ver";
// LIP from "x-lip", else "x-forwarded-for", else (when still empty) the caller's address: the peer without
// its transport prefix ("ipv4:", "ipv6:"), cut before its ":" when it holds exactly one; PCN = `host_name`
// whenever the call carries "x-pcn" (its value is not used). A key with an empty value counts as absent;
// fields without a source keep what an earlier login left.
void FillFingerprint(const ChannelContext& ctx, std::string_view host_name, MachineFingerprint& mfp);

// Writes "cpu", "fdsn", "hd", "lip", "mac", "osv", "pcn", "pi", "ver" from `mfp` into `properties` (empty
// texts included), and "username" (the caller's profile name) and "phone" (its property "phone", or empty)
// when the call has a verified caller. Other entries stay.
void FillProperties(const ChannelContext& ctx, const MachineFingerprint& mfp,
                    google::protobuf::Map<std::string, std::string>& properties);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_LOGIN_PROPERTIES_H_
