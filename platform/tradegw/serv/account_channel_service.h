// AccountChannelService: the trade gateway's "trade.api.AccountChannelService": the kinds of trading
// channel a user may open accounts on. With the descriptions read from a folder they are answered from the
// channel builder; otherwise they are asked of the channel resource service with the caller's bearer token
// (three attempts within the gateway's resource deadline). Thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_ACCOUNT_CHANNEL_SERVICE_H_
#define YV_PLATFORM_TRADEGW_SERV_ACCOUNT_CHANNEL_SERVICE_H_

#include <memory>
#include <mutex>
#include <string_view>

#include "account.pb.h"
#include "channel.service.pb.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/serv/held_accounts.h"
#include "platform/tradegw/serv/trading_channel.h"

namespace grpc {
class Channel;
}  // namespace grpc

namespace yv::tradegw {

class AccountChannelService {
 public:
  // `held` must outlive the service.
  explicit AccountChannelService(HeldAccounts& held) : held_(held) {}
  AccountChannelService(const AccountChannelService&) = delete;
  AccountChannelService& operator=(const AccountChannelService&) = delete;

  // Error: the resource service's text.
  Result<core::api::AccountChannels> GetAccountChannels(std::string_view user_id, const ChannelContext& call,
                                                        const trade::api::GetAccountChannelsReq& req);
  // Always empty.
  Result<core::api::AccountChannels> GetAllAccountChannels(const trade::api::GetAllAccountChannelsReq& req) const;

 private:
  HeldAccounts& held_;
  std::mutex resource_mu_;
  std::shared_ptr<grpc::Channel> resource_channel_;  // guarded by resource_mu_; made on first use
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_ACCOUNT_CHANNEL_SERVICE_H_
