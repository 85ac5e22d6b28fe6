// AccountChannelBuilder: the table of channel descriptions (loaded once at start from the channel resource
// service or from a folder of TOML files) and the builder of each account's TradingChannel by the
// description's mode: 1 a local adapter process, 2 and 3 a remote trade gateway, anything else the base
// channel. The kinds register their factories before the gateway builds its first account; a mode without
// a factory builds the base channel and logs it.
//
// Description files: every "*.toml" file of the folder, in the order of their names, one AccountChannel
// each. A key equal to a field's name in CamelCase ("ChannelId", "ConnAddr") takes that field, otherwise
// the first field whose CamelCase name equals the key without regard to case; other keys ("channel_id")
// are ignored. A value of the wrong type, or an integer outside 32 bits, fails the file, which is logged
// ("Wrong channel config") and skipped; a later file with the same ChannelId replaces an earlier one.
//
// Load runs alone at start; afterwards BuildChannel and SupportedChannels only read and are thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_CHANNEL_BUILDER_H_
#define YV_PLATFORM_TRADEGW_SERV_CHANNEL_BUILDER_H_

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "account.pb.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/trading_channel.h"

namespace yv::tradegw {

inline constexpr int kChannelSourceOnline = 1;
inline constexpr int kChannelSourceFolder = 2;

inline constexpr int32_t kModeLocal = 1;
inline constexpr int32_t kModeRemote = 2;
inline constexpr int32_t kModeRemoteShared = 3;

// Decodes one description file's TOML text. Error: the parser's or the decoder's text.
Result<core::api::AccountChannel> DecodeChannelToml(std::string_view text);

struct ChannelBuilderSettings {
  // 1: the channel resource service at `address` ("host:port"); 2: the folder `address`; other: none.
  int source = 0;
  std::string address;
  // The terminal server's own gRPC port, handed to local channels.
  std::string rpc_port;
  // Deadline of the call to the channel resource service.
  std::chrono::milliseconds online_deadline{5000};
  Logger logger;
};

// What a channel kind is built from.
struct ChannelBuildArgs {
  std::shared_ptr<const core::api::AccountChannel> description;
  core::api::AccountConnection connection;
  // The description's addresses when it fixes them (conn_addr_fixed), else the connection's.
  std::vector<core::api::ConnectionAddress> addresses;
  std::string rpc_port;
};
using ChannelFactory = std::function<std::shared_ptr<TradingChannel>(const ChannelBuildArgs& args)>;

// The first address's entry `key`, else `fallback_key` when that is empty or absent; empty without an
// address ("rpcAddr"/"rpc_addr", "subAddr"/"sub_addr", "tdAddr"/"td_addr").
std::string FirstAddressEntry(const std::vector<core::api::ConnectionAddress>& addresses, std::string_view key,
                              std::string_view fallback_key);

class AccountChannelBuilder {
 public:
  explicit AccountChannelBuilder(ChannelBuilderSettings settings);
  AccountChannelBuilder(const AccountChannelBuilder&) = delete;
  AccountChannelBuilder& operator=(const AccountChannelBuilder&) = delete;

  // Loads the descriptions from the configured source. Error: the failure that the load logged (the table
  // keeps what loaded).
  Status Load();
  Status LoadFromFolder(const std::string& folder);
  Status LoadFromOnline(const std::string& address);
  // Adds or replaces one description (tests, and the loaders).
  void AddDescription(core::api::AccountChannel description);

  // Registers the factory of a mode (start-up, before the first BuildChannel).
  void SetFactory(int32_t mode, ChannelFactory factory);

  int source() const { return settings_.source; }
  const std::string& address() const { return settings_.address; }

  // Every description, in no particular order.
  std::vector<core::api::AccountChannel> SupportedChannels() const;
  // The description of a channel id, or null.
  std::shared_ptr<const core::api::AccountChannel> Find(const std::string& channel_id) const;

  // The channel of an account connection (its callbacks still unset).
  std::shared_ptr<TradingChannel> BuildChannel(const core::api::AccountConnection& connection) const;

 private:
  const ChannelBuilderSettings settings_;
  std::map<std::string, std::shared_ptr<const core::api::AccountChannel>> channels_;  // written only by Load
  std::map<int32_t, ChannelFactory> factories_;                                        // written only at start
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_CHANNEL_BUILDER_H_
