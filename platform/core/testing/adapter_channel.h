// The set-up of a mode-1 account for tests and benchmarks that run `yvterm-serv serve` with an adapter program
// the server starts itself: the folders and the channel description the server reads, and the account
// connection that points the adapter at a trading front.
//
// Plain functions; each writes only below the folder it is given.
#ifndef YV_PLATFORM_CORE_TESTING_ADAPTER_CHANNEL_H_
#define YV_PLATFORM_CORE_TESTING_ADAPTER_CHANNEL_H_

#include <filesystem>
#include <map>
#include <string>

#include "account.pb.h"

namespace yv::testing {

// Makes `dir`/adapters (the adapter folder), `dir`/home (for the server's HOME, under which the adapter keeps its
// log, flow files and order-id store) and `dir`/channels/<channel_id>.toml: a mode-1 channel of live
// connections whose adapter is the program `program` of the adapter folder. Answers the adapter folder; the
// caller puts the program there. Throws std::filesystem::filesystem_error when a folder cannot be made.
std::filesystem::path WriteAdapterChannel(const std::filesystem::path& dir, const std::string& channel_id,
                                          const std::string& program);

// The AccountConnection that adds `account_id` on `channel_id` with its trading front at `front_address`
// ("tdAddr") and `properties` (key to value: "BrokerID", "UserID", "auth_code", ...) as its connection
// properties.
core::api::AccountConnection FrontConnection(const std::string& account_id, const std::string& channel_id,
                                             const std::string& front_address,
                                             const std::map<std::string, std::string>& properties);

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_ADAPTER_CHANNEL_H_
