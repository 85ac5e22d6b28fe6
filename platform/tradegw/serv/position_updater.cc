/*
 * Decides what a position report or a trade does to an account's held position, and answers the
 * resulting record without filing it. A report is completed and compared with the held position,
 * so that a repeat on a live account is dropped. A trade is applied to the held record, or to a
 * new one, with saturating arithmetic and then a floor of 0. Both paths share the rule for
 * available_now, and the trade path depends on a flag kept per account.
 */
#include "platform/tradegw/serv/position_updater.h"

#include <algorithm>
#include <cstdint>

#include "platform/core/base/trade_util.h"

namespace yv::tradegw {

namespace {

// a + b held within int64 (a report's volume comes from outside and may be anything).
int64_t SatAdd(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  // An addition can pass the upper limit only when b is positive, so the sign of b picks the
  // limit: INT64_MAX + 1 gives INT64_MAX.
  return b > 0 ? INT64_MAX : INT64_MIN;
}
int64_t SatSub(int64_t a, int64_t b) {
  int64_t out = 0;
  if (!__builtin_sub_overflow(a, b, &out)) return out;
  // Subtracting a negative b moves upwards, hence the test is the reverse of the one in SatAdd.
  return b < 0 ? INT64_MAX : INT64_MIN;
}

}  // namespace

void PositionUpdater::SetEnablePositionUpdateByExecRpt(std::string_view account_id, bool enabled) {
  enabled_.Set(std::string(account_id), enabled);
}

bool PositionUpdater::EnabledFor(std::string_view account_id) const {
  return enabled_.Get(std::string(account_id)).value_or(false);
}

void PositionUpdater::ApplyAvailableNow(core::api::Position& position, const data::api::Instrument* instrument) {
  if (instrument == nullptr || !instrument->has_info()) return;
  if (instrument->info().trade_n() != 0) {
    // With 400 available, 100 of them bought today, 300 can be sold now.
    position.set_available_now(SatSub(position.available(), position.available_today()));
  } else {
    position.set_available_now(position.available());
  }
}

bool IsLiveAccount(const core::base::AccountBase& account) { return account.ChannelConnType() == kConnTypeLive; }

std::optional<core::api::Position> PositionUpdater::CheckPositionReport(core::base::AccountBase& account,
                                                                        core::api::Position report,
                                                                        const data::api::Instrument* instrument) {
  // A value of 0 is taken as not filled in; any other value from the channel is kept as it came.
  if (report.available_now() == 0) ApplyAvailableNow(report, instrument);
  if (!IsLiveAccount(account)) return report;
  auto held = account.GetPositions().Get(core::base::PositionKey(report.symbol(), report.side()));
  // Just these six figures decide: a report that differs in another field alone counts as a
  // repeat.
  if (held && held->volume() == report.volume() && held->volume_today() == report.volume_today() &&
      held->available() == report.available() && held->available_now() == report.available_now() &&
      held->amount() == report.amount() && held->cost() == report.cost()) {
    return std::nullopt;
  }
  return report;
}

std::optional<core::api::Position> PositionUpdater::MoveByTrade(core::base::AccountBase& account,
                                                                const core::api::ExecRpt& trade,
                                                                const data::api::Instrument* instrument,
                                                                const google::protobuf::Timestamp& now) const {
  if (trade.exec_type() != core::api::ExecType_Trade) return std::nullopt;
  if (!EnabledFor(trade.account_id()) || !IsLiveAccount(account)) return std::nullopt;

  // A closing trade has the opposite side of the position it reduces, so the lookup uses the
  // mapped side and not the trade's own.
  const int32_t side = core::base::MapSide(trade.side(), trade.position_effect());
  const std::string key = core::base::PositionKey(trade.symbol(), side);
  core::api::Position position;
  if (auto held = account.GetPositions().Get(key)) {
    position = std::move(*held);
  } else {
    // The new record starts with volumes of 0 and the switch below adds the trade. Price and
    // amount are taken from the trade here, because the switch moves volumes alone.
    position.set_account_id(trade.account_id());
    position.set_account_name(trade.account_name());
    position.set_symbol(trade.symbol());
    position.set_side(side);
    position.set_vwap(trade.price());
    position.set_amount(trade.amount());
    position.set_last_price(trade.price());
    position.set_last_volume(trade.volume());
    *position.mutable_created_at() = now;
  }
  const int64_t v = trade.volume();
  switch (trade.position_effect()) {
    case core::api::PositionEffect_Open:
      position.set_volume(SatAdd(position.volume(), v));
      position.set_volume_today(SatAdd(position.volume_today(), v));
      position.set_available(SatAdd(position.available(), v));
      position.set_available_today(SatAdd(position.available_today(), v));
      break;
    case core::api::PositionEffect_Close:
    case core::api::PositionEffect_CloseToday:
      position.set_volume(SatSub(position.volume(), v));
      position.set_volume_today(SatSub(position.volume_today(), v));
      position.set_available(SatSub(position.available(), v));
      position.set_available_today(SatSub(position.available_today(), v));
      break;
    case core::api::PositionEffect_CloseYesterday:
      // Today's figures stay as they are: from 5 held with 2 of today, closing 3 of yesterday
      // leaves 2 held, 2 of them today's.
      position.set_volume(SatSub(position.volume(), v));
      position.set_available(SatSub(position.available(), v));
      break;
    // Another effect moves no volume, yet the record is still stamped and answered.
    default:
      break;
  }
  *position.mutable_updated_at() = now;
  ApplyAvailableNow(position, instrument);
  // A trade may exceed what the record knows: closing 5 of 3 held gives -2, which is raised to 0.
  position.set_volume(std::max<int64_t>(position.volume(), 0));
  position.set_volume_today(std::max<int64_t>(position.volume_today(), 0));
  position.set_available(std::max<int64_t>(position.available(), 0));
  position.set_available_now(std::max<int64_t>(position.available_now(), 0));
  position.set_available_today(std::max<int64_t>(position.available_today(), 0));
  return position;
}

}  // namespace yv::tradegw
