/*
 * Turns an order given as a volume, value, percentage or target into a concrete volume, and fills
 * in the matching figures, effect and sides. The outer function looks up the instrument and last
 * price and rejects the order when sizing fails. The inner one gathers the inputs into a Basis,
 * copies the order's fields into a Sized, lets SizeByStyle work on that copy and writes it back
 * only if the results are sound. A failed calculation thus leaves the sizing fields of the order
 * as they were.
 */
#include "platform/core/base/order_sizing.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>

#include <google/protobuf/text_format.h>

#include "platform/core/api/reject_reason.h"
#include "platform/core/base/trade_util.h"
#include "platform/core/util/float_decimal.h"

namespace core::base {
namespace {

using core::api::Order;

constexpr int32_t kEffectOpen = core::api::PositionEffect_Open;
constexpr int32_t kEffectClose = core::api::PositionEffect_Close;

// A record on one line in the compact text form, or "<nil>".
std::string RecordText(const google::protobuf::Message* record) {
  if (record == nullptr) return "<nil>";
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  // Keeps UTF-8 text readable instead of turning it into octal escapes.
  printer.SetUseUtf8StringEscaping(true);
  std::string text;
  printer.PrintToString(*record, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

// The shortest decimal text that reads back as `value`.
std::string ShortestText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  // The shortest form of a double takes far fewer than 64 characters, so the conversion cannot run
  // out of room.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof(buf), value);
  return std::string(buf, end);
}

// Called before any sized field is written back, so the text shows the order as it came in.
yv::Status SizingError(const Order& order, double current_price, const core::api::Cash* cash,
                       const data::api::Instrument* instrument) {
  return yv::Status::InvalidArgument("failed to adjust order by its style: order=" + RecordText(&order) +
                                     ", currentPrice=" + ShortestText(current_price) + ", cash=" + RecordText(cash) +
                                     ", instrument=" + RecordText(instrument));
}

bool IsFinite(double x) { return std::isfinite(x); }

bool InVolumeRange(int64_t v) { return v >= 0 && v <= kMaxSizedVolume; }

// The figures that one sizing reads.
struct Basis {
  double price = 0;         // P
  double multiplier = 0;    // M
  double margin_ratio = 0;  // R
  double nav = 0;           // N
  int64_t held = 0;         // H
  int64_t sellable = 0;     // S: held minus opened today
  bool board_lots = false;  // stocks and funds trade in hundreds
};

// The order fields that sizing writes; committed to the order only when all came out sound.
struct Sized {
  int64_t volume;
  double value;
  double percent;
  int64_t target_volume;
  double target_value;
  double target_percent;
  int32_t position_effect;
  int32_t side;
  int32_t position_side;
};

// The margin needed for `volume`: 10 units at price 100, multiplier 10 and margin ratio 0.1 are
// worth 1000. The volume is made a double first, so the product cannot overflow an integer.
double Worth(const Basis& b, int64_t volume) {
  return ((static_cast<double>(volume) * b.price) * b.multiplier) * b.margin_ratio;
}

// Whole units that `amount` buys; nullopt when the quotient is not a finite number in [0, kMaxSizedVolume].
std::optional<int64_t> Units(const Basis& b, double amount) {
  // The reverse of Worth, rounded down: at price 100, ratio 0.1 and multiplier 10, an amount of
  // 1050 gives 10.5 and so 10 units. A zero multiplier or ratio makes the quotient infinite or
  // NaN, which the next line refuses.
  const double units = std::floor(((amount / b.price) / b.margin_ratio) / b.multiplier);
  // Must come before the cast, because converting a double outside the int64_t range is undefined.
  if (!IsFinite(units) || units < 0 || units > static_cast<double>(kMaxSizedVolume)) return std::nullopt;
  return static_cast<int64_t>(units);
}

double Share(const Basis& b, double x) { return b.nav != 0 ? x / b.nav : 0; }

// The hundreds rule: an opening order drops its odd lot; a close of an odd size trades whole hundreds plus
// the odd lot of the sellable position. Other security types keep the volume.
int64_t Hundreds(const Basis& b, int64_t volume, int32_t effect) {
  if (!b.board_lots) return volume;
  const int64_t odd = volume % 100;
  if (effect == kEffectOpen) return volume - odd;
  // Closing 250 with 130 sellable gives 200 + 30 = 230. The result can also exceed the request, so
  // the target styles cap it at the held volume.
  if (odd != 0) return volume - odd + b.sellable % 100;
  return volume;
}

// Tail of the styles that keep the given effect: targets follow from the sized volume, the position side
// from the side.
void TailKeepEffect(const Basis& b, Sized& s) {
  // With 300 held, opening 200 aims at 500 and closing 200 at 100. Any effect other than open
  // counts as a close, and closing more than is held gives a negative target.
  s.target_volume = s.position_effect == kEffectOpen ? b.held + s.volume : b.held - s.volume;
  s.target_value = Worth(b, s.target_volume);
  s.target_percent = Share(b, s.target_value);
  s.position_side = MapSide(s.side, s.position_effect);
}

// Tail of the target styles: the side follows from the position side.
void TailTarget(Sized& s) { s.side = MapSide(s.position_side, s.position_effect); }

// Returns false when the input cannot be sized. `s` may be partly changed by then, so the caller
// must discard it.
bool SizeByStyle(int32_t style, const Basis& b, Sized& s) {
  switch (style) {
    case core::api::OrderStyle_Volume: {
      // A given volume is taken as it is, without the hundreds rule; only the other figures are
      // derived from it.
      if (!InVolumeRange(s.volume)) return false;
      s.value = Worth(b, s.volume);
      s.percent = Share(b, s.value);
      TailKeepEffect(b, s);
      return true;
    }
    case core::api::OrderStyle_Value: {
      const auto units = Units(b, s.value);
      if (!units) return false;
      s.volume = Hundreds(b, *units, s.position_effect);
      // The share comes from the requested value, not from the rounded volume, so value and
      // percent can stand slightly above what the volume is worth.
      s.percent = Share(b, s.value);
      TailKeepEffect(b, s);
      return true;
    }
    case core::api::OrderStyle_Percent: {
      if (!IsFinite(s.percent)) return false;
      s.value = s.percent * b.nav;
      const auto units = Units(b, s.value);
      if (!units) return false;
      s.volume = Hundreds(b, *units, s.position_effect);
      TailKeepEffect(b, s);
      return true;
    }
    case core::api::OrderStyle_TargetVolume: {
      if (!InVolumeRange(s.target_volume)) return false;
      // Both operands lie within 0 and kMaxSizedVolume, so the difference cannot overflow. A
      // target equal to the holding takes the closing branch with volume 0.
      const int64_t d = s.target_volume - b.held;
      if (d > 0) {
        s.position_effect = kEffectOpen;
        s.volume = Hundreds(b, d, s.position_effect);
      } else {
        s.position_effect = kEffectClose;
        // The cap matters when the odd-lot rule adds units: with 150 held, 99 of them sellable,
        // and a target of 49, the 101 to close become 100 + 99 = 199 and are cut to 150.
        s.volume = std::min(Hundreds(b, b.held - s.target_volume, s.position_effect), b.held);
      }
      s.value = Worth(b, s.volume);
      s.percent = Share(b, s.value);
      s.target_value = Worth(b, s.target_volume);
      s.target_percent = Share(b, s.target_value);
      TailTarget(s);
      return true;
    }
    case core::api::OrderStyle_TargetValue: {
      if (!IsFinite(s.target_value) || s.target_value < 0) return false;
      const double held_worth = Worth(b, b.held);
      // The holding counts for no more than the net value. With a holding worth 1000, a net value
      // of 800 and a target of 900, the order opens for 100 instead of closing for 100.
      const double current = held_worth <= b.nav ? held_worth : b.nav;
      const double d = s.target_value - current;
      if (d > 0) {
        s.position_effect = kEffectOpen;
        s.value = d;
      } else {
        s.position_effect = kEffectClose;
        s.value = -d;
      }
      const auto units = Units(b, s.value);
      if (!units) return false;
      s.volume = Hundreds(b, *units, s.position_effect);
      s.percent = Share(b, s.value);
      if (s.position_effect == kEffectOpen) {
        s.target_volume = b.held + s.volume;
      } else {
        // Needed because the amount may cover less than the holding, after the cap at the net
        // value or after rounding.
        if (s.target_value == 0) s.volume = b.held;  // close the whole position
        s.volume = std::min(s.volume, b.held);
        // The target volume follows what will really trade, while target_value keeps the requested
        // amount.
        s.target_volume = b.held - s.volume;
      }
      s.target_percent = Share(b, s.target_value);
      TailTarget(s);
      return true;
    }
    case core::api::OrderStyle_TargetPercent: {
      if (!IsFinite(s.target_percent) || s.target_percent < 0) return false;
      double current = Worth(b, b.held) / b.nav;  // a net value of 0 gives an infinite (capped) or undefined share
      if (current > 1) current = 1;
      // An undefined share makes `d` NaN. That fails the test below, takes the closing branch and
      // is then refused by Units.
      const double d = s.target_percent - current;
      if (d > 0) {
        s.position_effect = kEffectOpen;
        s.percent = d;
      } else {
        s.position_effect = kEffectClose;
        s.percent = -d;
      }
      s.value = b.nav * s.percent;
      const auto units = Units(b, s.value);
      if (!units) return false;
      s.volume = Hundreds(b, *units, s.position_effect);
      if (s.position_effect == kEffectOpen) {
        s.target_volume = b.held + s.volume;
      } else {
        if (s.target_percent == 0) s.volume = b.held;
        s.volume = std::min(s.volume, b.held);
        s.target_volume = b.held - s.volume;
      }
      // Unlike in the value style, the target value is recomputed from the volume reached; the
      // requested percentage is what stays.
      s.target_value = Worth(b, s.target_volume);
      TailTarget(s);
      return true;
    }
    default:
      return true;  // nothing to compute
  }
}

bool Sound(const Sized& s) {
  // The wider range for the target allows for held plus volume, each up to the limit, and for a
  // close larger than the holding.
  return InVolumeRange(s.volume) && s.target_volume >= -kMaxSizedVolume && s.target_volume <= 2 * kMaxSizedVolume &&
         IsFinite(s.value) && IsFinite(s.percent) && IsFinite(s.target_value) && IsFinite(s.target_percent);
}

void Reject(Order& order, int32_t reason, std::string detail) {
  order.set_status(core::api::OrderStatus_Rejected);
  order.set_ord_rej_reason(reason);
  order.set_ord_rej_reason_detail(std::move(detail));
}

}  // namespace

yv::Status AdjustOrderWithStyle(Order& order, double current_price, const core::api::Cash* cash,
                                const core::api::Position* position, const data::api::Instrument* instrument) {
  // Checked here because the next line dereferences the instrument to get its terms.
  if (instrument == nullptr) return SizingError(order, current_price, cash, instrument);
  return AdjustOrderWithStyle(order, current_price, cash, position, instrument, SizingTerms::Of(*instrument));
}

yv::Status AdjustOrderWithStyle(Order& order, double current_price, const core::api::Cash* cash,
                                const core::api::Position* position, const data::api::Instrument* instrument,
                                const SizingTerms& terms) {
  if (cash == nullptr || instrument == nullptr || !IsFinite(current_price) || !(current_price > 0)) {
    return SizingError(order, current_price, cash, instrument);
  }
  Basis b;
  // An order's own price is used unless it is 0 or the order is a market order; then the current
  // price stands in.
  b.price = (order.price() != 0 && order.order_type() != core::api::OrderType_Market) ? order.price() : current_price;
  b.multiplier = terms.multiplier;
  b.margin_ratio = terms.margin_ratio;
  b.nav = cash->nav();
  if (position != nullptr) {
    // Clamping to one above the limit keeps an oversized holding recognisable, so the check below
    // refuses it instead of silently trimming it. A negative volume counts as 0.
    b.held = std::clamp<int64_t>(position->volume(), 0, kMaxSizedVolume + 1);
    // The volume opened today is held within 0 and the holding, so the sellable part cannot be
    // negative.
    b.sellable = b.held - std::clamp<int64_t>(position->volume_today(), 0, b.held);
  }
  const int32_t sec_type = terms.sec_type;
  b.board_lots = sec_type == data::api::SecurityType_Stock || sec_type == data::api::SecurityType_Fund;
  // A multiplier or margin ratio of 0 passes here; the styles that divide by it fail later in
  // Units.
  if (!IsFinite(b.price) || !(b.price > 0) || !IsFinite(b.multiplier) || !IsFinite(b.margin_ratio) ||
      !IsFinite(b.nav) || b.held > kMaxSizedVolume) {
    return SizingError(order, current_price, cash, instrument);
  }

  Sized s{order.volume(),         order.value(),           order.percent(), order.target_volume(), order.target_value(),
          order.target_percent(), order.position_effect(), order.side(),    order.position_side()};
  const int32_t style = order.order_style();
  // Relies on the six style values being consecutive, from Volume to TargetPercent. Other styles
  // skip the calculation.
  const bool computes = style >= core::api::OrderStyle_Volume && style <= core::api::OrderStyle_TargetPercent;
  if (computes) {
    if (!SizeByStyle(style, b, s) || !Sound(s)) return SizingError(order, current_price, cash, instrument);
    order.set_volume(s.volume);
    order.set_value(s.value);
    order.set_percent(s.percent);
    order.set_target_volume(s.target_volume);
    order.set_target_value(s.target_value);
    order.set_target_percent(s.target_percent);
    order.set_position_effect(s.position_effect);
    order.set_side(s.side);
    order.set_position_side(s.position_side);
  }
  // Once the volume is settled the order is a plain volume order, so sizing it again keeps that
  // volume. Styles outside the range are reset too.
  order.set_order_style(core::api::OrderStyle_Volume);
  return yv::Status::Ok();
}

SizingOutcome AdjustOrderWithStyleUtil(Order& order, const core::api::Position* position, const core::api::Cash* cash,
                                       const InstrumentLookup& instruments, const LastTickLookup& last_ticks) {
  // Kept from before sizing, because a successful calculation sets the order's style to Volume
  // while the zero-volume check below needs the original one.
  const int32_t style = order.order_style();
  if (style != core::api::OrderStyle_Volume) {
    std::string cause;
    // An empty std::function would throw when called, so a missing look-up is treated like an
    // unknown symbol.
    const auto instrument = instruments ? instruments(order.symbol()) : nullptr;
    if (instrument == nullptr) {
      cause = "查询symbol的Instrument失败";
    } else {
      const auto tick = last_ticks ? last_ticks(order.symbol()) : nullptr;
      if (tick == nullptr) {
        cause = "查询symbol的当前价失败";
      } else {
        yv::Status status =
            AdjustOrderWithStyle(order, yv::DecimalFloat(tick->price()), cash, position, instrument.get());
        if (!status.ok()) cause = status.message();
      }
    }
    // An empty cause means that sizing succeeded; every failing path above leaves a text.
    if (!cause.empty()) {
      Reject(order, core::api::OrderRejectReason_Internal, "根据OrderStyle计算委托量失败: " + cause);
      return {false, false};
    }
  }
  // Zero volume under a target style means the target is already met or the gap is too small to
  // trade. The order is not rejected, and the second flag reports this case.
  if (order.volume() == 0 && style >= core::api::OrderStyle_TargetVolume &&
      style <= core::api::OrderStyle_TargetPercent) {
    return {true, true};
  }
  // Reached by plain volume orders, which skipped sizing, and by value or percent orders whose
  // amount was too small for one tradable unit.
  if (order.volume() <= 0) {
    Reject(order, core::api::OrderRejectReason_IllegalVolume,
           std::string(core::api::OrderRejectReasonText(core::api::OrderRejectReason_IllegalVolume)));
    return {false, false};
  }
  return {true, false};
}

}  // namespace core::base
