// Formula: the account arithmetic shared by the trade gateway, risk control and performance statistics
// (cost, amount, profit and loss, frozen amount, net value, floating profit, available cash) over the
// instrument look-up and the last-tick look-up, and a few trade statistics.
//
// Thread-safe: a Formula holds only its two look-ups. The look-ups may block (the last-tick look-up can
// fetch a symbol it has not seen), so the account operations collect what they need from the account's
// containers, look prices up with no lock held, and write their results back in one short step under the
// container's lock; callers likewise must not call Formula while holding an account or manager lock.
//
// Every figure that Formula computes or writes is a finite number: a symbol without an instrument, a
// missing tick, a price that is not a finite number above 0, or a result that would not be finite counts
// as 0 (the stored price of a position is then kept).
#ifndef YV_PLATFORM_CORE_BASE_FORMULA_H_
#define YV_PLATFORM_CORE_BASE_FORMULA_H_

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account.pb.h"
#include "data.pb.h"
#include "platform/core/base/account_base.h"
#include "platform/core/base/market_lookup.h"

namespace core::base {

// Reference prices of trades, keyed by TradeRefKey(symbol, side).
using RefPrices = std::unordered_map<std::string, double>;

// "%s:%d" of symbol and order side.
std::string TradeRefKey(std::string_view symbol, int32_t side);

// Largest and smallest profit of a series and their ratios.
struct ProfitExtremes {
  double max_profit = 0;
  double min_profit = 0;
  double max_ratio = 0;
  double min_ratio = 0;
  friend bool operator==(const ProfitExtremes&, const ProfitExtremes&) = default;
};

struct TradeCounts {
  int64_t trades = 0;
  int64_t wins = 0;
  int64_t losses = 0;
  double win_ratio = 0;  // wins / trades; 0 without trades
  friend bool operator==(const TradeCounts&, const TradeCounts&) = default;
};

class Formula {
 public:
  // Either look-up may be empty: it then finds nothing.
  Formula(InstrumentLookup instruments, LastTickLookup last_tick);

  // ((volume × price) × multiplier) × margin_ratio; 0 for an unknown symbol.
  double CalcCost(std::string_view symbol, int64_t volume, double price) const;
  // (volume × price) × multiplier; 0 for an unknown symbol.
  double CalcAmount(std::string_view symbol, int64_t volume, double price) const;
  // ±(volume × (price − ref_price)) × multiplier, + for a long position (side 1), − for any other side;
  // 0 for an unknown symbol.
  double CalcPnl(std::string_view symbol, int64_t volume, double price, double ref_price, int32_t position_side) const;

  // The last price of `symbol`: the tick's price widened to double, when the look-up answers a tick whose
  // price is a finite number above 0; else nullopt.
  std::optional<double> LastPrice(std::string_view symbol) const;

  // CalcCost at the last price × 1.05; 0 without a last price.
  double OrderFrozen(const core::api::Order& order) const;
  // CalcPnl(symbol, volume, last price, vwap, side); 0 without a last price.
  double PositionPnl(const core::api::Position& position) const;
  // The profit of a fill against the position's vwap; the report's side and effect give the position side
  // (an opening buy and a closing sell count as long).
  double TradePnl(const core::api::Position& position, const core::api::ExecRpt& rpt) const;

  // Recomputes a position record that the caller holds: price = last price (kept without one),
  // fpnl = PositionPnl, cost = CalcCost(symbol, volume, vwap), market_value = cost + fpnl.
  void UpdatePositionTmpIndicators(core::api::Position& position) const;

  // UpdatePositionTmpIndicators for every position of `account`, each applied under the positions map's
  // lock to the record as it then stands (prices are looked up before). Returns copies of the updated
  // positions, in no fixed order.
  std::vector<core::api::Position> UpdatePositionsTmpIndicators(AccountHolder& account) const;

  // Sum of PositionPnl over the account's positions.
  double AccountFpnl(AccountHolder& account) const;
  // Sum of CalcCost(symbol, volume, vwap) over the account's positions.
  double AccountFrozen(AccountHolder& account) const;
  // ((cum_inout + cum_pnl) + fpnl) − cum_commission.
  static double AccountNav(const core::api::Cash& cash);
  // nav − cum_inout.
  static double AccountPnl(const core::api::Cash& cash);
  // The floating losses that reduce available cash: the sum of the stored fpnl of the positions whose fpnl
  // is below 0 and whose symbol is of a futures exchange (DCE, INE, CZCE, SHFE, CFFEX); gains add nothing.
  static double FuturesFloatingLoss(std::span<const core::api::Position> positions);
  // ((((cum_inout + cum_pnl) − frozen) − order_frozen) − cum_commission) + futures_floating_loss.
  static double CashAvailable(const core::api::Cash& cash, double futures_floating_loss);
  // CashAvailable of the account's cash and positions.
  double CalcCashAvailable(AccountHolder& account) const;

  // Recomputes the account's cash figures, in this order: fpnl, nav, pnl, frozen, available,
  // market_value = frozen + fpnl. The positions are read (and prices looked up) first; the figures are
  // then written in one step under the cash record's lock, so a concurrent change of the cumulative figures
  // is not lost. Returns a copy of the updated record.
  core::api::Cash UpdateCashTmpIndicators(AccountHolder& account) const;

  // The largest and smallest of `values` less `base`, and those over `base` (ratios 0 when base is 0).
  // A value not below the running maximum becomes the maximum, otherwise a value below the running minimum
  // the minimum. All 0 for an empty list.
  static ProfitExtremes MaxMinProfitAndRatio(std::span<const double> values, double base);
  // Per report: profit = volume × (price − reference), ratio = (price − reference) ÷ reference (0 when the
  // reference is 0 or missing). Starts from the first report; a later one becomes the maximum when its
  // profit is strictly greater, otherwise the minimum when its profit is not greater than the minimum.
  // All 0 for no reports.
  static ProfitExtremes MaxMinSingleTradeProfitRatio(std::span<const core::api::ExecRpt> rpts, const RefPrices& refs);
  // A report wins when its price is strictly above its reference (missing: 0).
  static TradeCounts TradeCountStat(std::span<const core::api::ExecRpt> rpts, const RefPrices& refs);
  // a ÷ b, or 0 when b is 0 or the quotient is not finite.
  static double ProfitRatio(double a, double b);
  static double RiskRatio(double a, double b);

 private:
  std::shared_ptr<const data::api::Instrument> FindInstrument(std::string_view symbol) const;

  InstrumentLookup instruments_;
  LastTickLookup last_tick_;
};

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_FORMULA_H_
