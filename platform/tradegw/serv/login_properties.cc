/*
 * Moves terminal details in two steps: a login call's metadata goes into a MachineFingerprint, and
 * that fingerprint, joined with the caller's profile, goes into a request's properties map. The
 * fingerprint is the only state between the steps, so it must be filled before the map is written.
 */
#include "platform/tradegw/serv/login_properties.h"

#include <algorithm>

namespace yv::tradegw {

namespace {

// The first non-empty value of `key`; empty when the call has none.
std::string First(const ChannelContext& ctx, std::string_view key) {
  for (const auto& [k, v] : ctx.metadata) {
    if (k == key && !v.empty()) return v;
  }
  return std::string();
}

void Take(const ChannelContext& ctx, std::string_view key, std::string& field) {
  std::string value = First(ctx, key);
  if (!value.empty()) field = std::move(value);
}

// The caller's address from the peer text: "ipv4:127.0.0.1:5555" gives "127.0.0.1"; an address with
// several ":" ("ipv6:[::1]:5555") stays whole after its prefix.
std::string PeerAddress(std::string_view peer) {
  for (std::string_view prefix : {"ipv4:", "ipv6:", "unix:"}) {
    if (peer.starts_with(prefix)) {
      peer.remove_prefix(prefix.size());
      break;
    }
  }
  // A unix path without ":" counts 0 and stays whole.
  if (std::count(peer.begin(), peer.end(), ':') == 1) peer = peer.substr(0, peer.find(':'));
  return std::string(peer);
}

}  // namespace

void FillFingerprint(const ChannelContext& ctx, std::string_view host_name, MachineFingerprint& mfp) {
  Take(ctx, "x-cpu", mfp.CPU);
  Take(ctx, "x-fdsn", mfp.FDSN);
  Take(ctx, "x-fdsn", mfp.HD);
  Take(ctx, "x-lip", mfp.LIP);
  // Tests this call and not mfp.LIP, which may hold an earlier login's address that a forwarded
  // one must replace. The peer below only fills an empty field.
  if (First(ctx, "x-lip").empty()) Take(ctx, "x-forwarded-for", mfp.LIP);
  if (mfp.LIP.empty() && !ctx.peer.empty()) mfp.LIP = PeerAddress(ctx.peer);
  Take(ctx, "x-mac", mfp.MAC);
  Take(ctx, "x-osv", mfp.OSV);
  // First() cannot tell an empty "x-pcn" from a missing one, and here the key alone is enough.
  for (const auto& [k, v] : ctx.metadata) {
    if (k == "x-pcn") {
      mfp.PCN = std::string(host_name);
      break;
    }
  }
  Take(ctx, "x-pi", mfp.PI);
  Take(ctx, "x-ver", mfp.VER);
}

void FillProperties(const ChannelContext& ctx, const MachineFingerprint& mfp,
                    google::protobuf::Map<std::string, std::string>& properties) {
  properties["cpu"] = mfp.CPU;
  properties["fdsn"] = mfp.FDSN;
  properties["hd"] = mfp.HD;
  properties["lip"] = mfp.LIP;
  properties["mac"] = mfp.MAC;
  properties["osv"] = mfp.OSV;
  properties["pcn"] = mfp.PCN;
  properties["pi"] = mfp.PI;
  properties["ver"] = mfp.VER;
  if (ctx.profile) {
    properties["username"] = ctx.profile->name();
    auto phone = ctx.profile->properties().find("phone");
    // Written even without a phone, so that an older entry in the map does not survive.
    properties["phone"] = phone == ctx.profile->properties().end() ? std::string() : phone->second;
  }
}

}  // namespace yv::tradegw
