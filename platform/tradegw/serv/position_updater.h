// PositionUpdater: the rules that stand between the channels' position and execution reports and the
// gateway's tables. For live accounts (channel description conn_type 2) it drops a position report that
// repeats what the account holds and, while the account's flag is on (from 15 s after a login), moves the
// held position by each trade (exec type 15; no other report moves a position); for every position it
// completes available_now by the market's settlement rule.
//
// The rules change no state of their own: the report handlers call them with the account lock held (shared
// for CheckPositionReport, exclusive for MoveByTrade) and file what they answer. The flag map is
// thread-safe.
#ifndef YV_PLATFORM_TRADEGW_SERV_POSITION_UPDATER_H_
#define YV_PLATFORM_TRADEGW_SERV_POSITION_UPDATER_H_

#include <optional>
#include <string>
#include <string_view>

#include <google/protobuf/timestamp.pb.h>

#include "account.pb.h"
#include "data.pb.h"
#include "platform/core/base/account_base.h"
#include "platform/core/base/concurrent_map.h"

namespace yv::tradegw {

inline constexpr int32_t kConnTypeLive = 2;

class PositionUpdater {
 public:
  // Whether trades move the account's positions; an account without an entry counts as off.
  void SetEnablePositionUpdateByExecRpt(std::string_view account_id, bool enabled);
  bool EnabledFor(std::string_view account_id) const;

  // available_now = available - available_today on a T+N market (trade_n not 0), else available; unchanged
  // without the instrument or its info.
  static void ApplyAvailableNow(core::api::Position& position, const data::api::Instrument* instrument);

  // The position report after the available-now rule (applied when its available_now is 0), or nullopt when
  // the account is live and holds the same volume, volume_today, available, available_now, amount and cost
  // under the report's key (a repeated push). A trade moves the held volumes but not the money figures, so
  // the broker's next answer after it, with the same volumes, still brings its amount and cost. Call with
  // the account lock held.
  static std::optional<core::api::Position> CheckPositionReport(core::base::AccountBase& account,
                                                                core::api::Position report,
                                                                const data::api::Instrument* instrument);

  // The position that `trade` leaves, or nullopt when it moves nothing: the account's flag is off, it is
  // not live, or the report is not a trade. The held position (or a new one) is changed by the trade's
  // side and effect, volumes below 0 raised to 0, stamped `now`. The caller files it. Call with the account
  // lock held exclusively.
  std::optional<core::api::Position> MoveByTrade(core::base::AccountBase& account, const core::api::ExecRpt& trade,
                                                 const data::api::Instrument* instrument,
                                                 const google::protobuf::Timestamp& now) const;

 private:
  core::base::ConcurrentMap<std::string, bool> enabled_;
};

// True when the account's channel description is of the live type.
bool IsLiveAccount(const core::base::AccountBase& account);

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_SERV_POSITION_UPDATER_H_
