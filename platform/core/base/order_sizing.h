// Order sizing: turns an order of any order style (volume, value, percent, target volume, target value,
// target percent) into a plain volume order against the account's cash, the held position and the
// instrument, and the trade gateway's wrapper that looks up the instrument and the last price and marks an
// order that cannot be sized rejected.
//
// Stateless and thread-safe; the caller keeps the records it passes free of concurrent writers for the
// duration of a call.
#ifndef YV_PLATFORM_CORE_BASE_ORDER_SIZING_H_
#define YV_PLATFORM_CORE_BASE_ORDER_SIZING_H_

#include <cstdint>

#include "account.pb.h"
#include "data.pb.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/util/status.h"

namespace core::base {

// The largest volume that sizing produces or accepts: beyond 2^53 a real no longer holds every whole
// number, so volumes, values and shares would stop agreeing.
inline constexpr int64_t kMaxSizedVolume = int64_t{1} << 53;

// Sizes `order` in place by its order_style and sets order_style to 1 (volume).
//
// The order is priced at its own price when that is not 0 and it is not a market order, else at
// `current_price`. Shares are taken of cash->nav(); a stock or fund (info.sec_type 1 or 2) is sized in
// whole hundreds, a close adding the odd lot of the sellable position. The target styles choose the
// position effect (open or close) and the side from position_side; a target-style close never closes more
// than `position` holds. Styles outside 1..6 compute nothing.
//
// Errors (the order is then left unchanged), all with the text "failed to adjust order by its style:
// order=..., currentPrice=..., cash=..., instrument=...": no cash or no instrument; a current price or
// order price that is not a finite number above 0; a multiplier, margin ratio or net value that is not
// finite; a negative, non-finite or out-of-range volume, value, percent or target; a size that comes out
// non-finite, negative or above kMaxSizedVolume (for example with a multiplier or margin ratio of 0).
// `position` may be null (nothing held).
yv::Status AdjustOrderWithStyle(core::api::Order& order, double current_price, const core::api::Cash* cash,
                                const core::api::Position* position, const data::api::Instrument* instrument);

// The instrument's figures that sizing reads.
struct SizingTerms {
  double multiplier = 0;
  double margin_ratio = 0;
  int32_t sec_type = 0;  // info.sec_type

  static SizingTerms Of(const data::api::Instrument& instrument) {
    return SizingTerms{instrument.multiplier(), instrument.margin_ratio(), instrument.info().sec_type()};
  }
};

// The same with the instrument's figures handed in as `terms` (SizingTerms::Of(*instrument)), for a caller
// that keeps them: `instrument` is then read only for an error's text.
yv::Status AdjustOrderWithStyle(core::api::Order& order, double current_price, const core::api::Cash* cash,
                                const core::api::Position* position, const data::api::Instrument* instrument,
                                const SizingTerms& terms);

// What AdjustOrderWithStyleUtil made of an order.
struct SizingOutcome {
  bool ok = false;                // the order may go on
  bool nothing_to_trade = false;  // a target style whose target is already met: place nothing
  friend bool operator==(const SizingOutcome&, const SizingOutcome&) = default;
};

// Sizes `order` for the trade gateway. Style 1 is left as it is, without look-ups. Any other style looks
// up the instrument and the last tick of the order's symbol and runs AdjustOrderWithStyle at the tick's
// price. A failure marks the order rejected (status 8, reason 999, detail "根据OrderStyle计算委托量失败: "
// and the cause: "查询symbol的Instrument失败", "查询symbol的当前价失败" or the sizing error) and answers
// not ok. A volume of 0 after a target style answers ok and nothing to trade; any other volume of 0 or
// below marks the order rejected with reason 7 ("委托量不正确") and answers not ok. Never fails itself.
// `position` and `cash` may be null.
SizingOutcome AdjustOrderWithStyleUtil(core::api::Order& order, const core::api::Position* position,
                                       const core::api::Cash* cash, const InstrumentLookup& instruments,
                                       const LastTickLookup& last_ticks);

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_ORDER_SIZING_H_
