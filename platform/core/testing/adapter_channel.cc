/*
 * Prepares what a test needs to run a server with an adapter program: WriteAdapterChannel lays out
 * the folders and the channel file on disk, and FrontConnection builds the account message, which
 * refers to that channel by the same channel_id.
 */
#include "platform/core/testing/adapter_channel.h"

#include <fstream>

namespace yv::testing {

namespace fs = std::filesystem;

fs::path WriteAdapterChannel(const fs::path& dir, const std::string& channel_id, const std::string& program) {
  const fs::path adapters = dir / "adapters";
  fs::create_directories(adapters);
  fs::create_directories(dir / "home");
  // This folder must exist before the file is opened, as an ofstream creates no directories.
  fs::create_directories(dir / "channels");
  // The temporary stream closes at the end of the statement, so the file is written out before the
  // function returns.
  std::ofstream(dir / "channels" / (channel_id + ".toml"))
      << "ChannelId = \"" << channel_id << "\"\nMode = 1\nConnType = 2\n"
      << "[ConnProperties.acl_cmd]\nKey = \"acl_cmd\"\nVal = \"" << program << "\"\n"
      << "[ConnProperties.acl_dir]\nKey = \"acl_dir\"\nVal = \"" << adapters.string() << "\"\n";
  return adapters;
}

core::api::AccountConnection FrontConnection(const std::string& account_id, const std::string& channel_id,
                                             const std::string& front_address,
                                             const std::map<std::string, std::string>& properties) {
  core::api::AccountConnection add;
  add.mutable_account()->set_account_id(account_id);
  add.set_channel_id(channel_id);
  (*add.add_conn_addr()->mutable_address())["tdAddr"] = front_address;
  for (const auto& [key, val] : properties) {
    // The key is stored twice, as the map key and inside the Property.
    core::api::Property p;
    p.set_key(key);
    p.set_val(val);
    (*add.mutable_conn_properties())[key] = p;
  }
  return add;
}

}  // namespace yv::testing
