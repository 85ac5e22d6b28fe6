// The figures of performance statistics as plain functions: a position's floating profit, cost and market
// value, an account's derived cash figures, the profit ratio, its annualised form and the risk ratio, and the
// Indicator of one account.
//
// The functions take what they need of the market as a SymbolQuote, looked up before any account lock is
// taken, so that they can run while the trade gateway's account lock is held: they never block, look
// nothing up and call nothing out.
//
// Every figure computed or written here is a finite number: a symbol without an instrument, a missing last
// price, or a result that would not be finite counts as 0 (a position's stored price is then kept), so no
// NaN or infinity is announced, stored or computed with later. Pure functions, thread-safe.
#ifndef YV_PLATFORM_PERFORMANCE_SERV_FIGURES_H_
#define YV_PLATFORM_PERFORMANCE_SERV_FIGURES_H_

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>

#include "account.pb.h"
#include "data.pb.h"
#include "performance.pb.h"
#include "platform/core/util/scheduler.h"

namespace yv::performance {

// What the figures of one symbol need of the market.
struct SymbolQuote {
  std::shared_ptr<const data::api::Instrument> instrument;  // null: the symbol is unknown
  std::optional<double> last_price;                         // set only when finite and above 0
};

// Quotes by symbol.
using Quotes = std::unordered_map<std::string, SymbolQuote>;

// volume × (last price − vwap) × multiplier, negated for any side but long (1); 0 without a last price or
// an instrument.
double FloatingProfit(const core::api::Position& position, const SymbolQuote& quote);

// volume × vwap × multiplier × margin ratio; 0 without an instrument.
double PositionCost(const core::api::Position& position, const SymbolQuote& quote);

// Writes into `position`: price = the last price (kept without one), fpnl = FloatingProfit, cost =
// PositionCost, market_value = cost + fpnl.
void ApplyPositionFigures(core::api::Position& position, const SymbolQuote& quote);

// The sums over an account's positions that its cash figures need.
struct PositionSums {
  double fpnl = 0;    // FloatingProfit of every position, whatever its volume
  double frozen = 0;  // PositionCost of every position
  // The stored fpnl of the positions on futures exchanges whose fpnl is below 0 (the futures-loss term
  // of available cash).
  double futures_floating_loss = 0;
};

// The sums over `positions`; a symbol missing from `quotes` counts as unknown.
PositionSums SumPositions(std::span<const core::api::Position> positions, const Quotes& quotes);

// The sums of SumPositions built one position at a time, with the same arithmetic in the same order (so that
// a caller can walk a live table without copying it).
class PositionSummer {
 public:
  void Add(const core::api::Position& position, const SymbolQuote& quote);
  PositionSums Sums() const;

 private:
  PositionSums sums_;
};

// The quote of `symbol`, or an empty one (unknown instrument, no price) when `quotes` has none.
const SymbolQuote& QuoteOf(const Quotes& quotes, const std::string& symbol);

// The cash figures of an account whose channel is live (its nav is the broker's and is kept): fpnl, frozen,
// market_value = fpnl + frozen, pnl = nav − cum_inout.
void ApplyLiveCashFigures(core::api::Cash& cash, const PositionSums& sums);

// The cash figures of any other account, in this order: fpnl, nav = cum_inout + cum_pnl + fpnl −
// cum_commission, pnl = nav − cum_inout, frozen, available = cum_inout + cum_pnl − frozen − order_frozen −
// cum_commission + futures_floating_loss, market_value = frozen + fpnl.
void ApplyCashFigures(core::api::Cash& cash, const PositionSums& sums);

// pnl ÷ cum_inout whenever cum_inout is not 0 (a negative inflow included), else 0.
double ProfitRatio(double pnl, double cum_inout);

// The intraday curve's ratio: pnl ÷ cum_inout only when cum_inout is above 0, else 0.
double IntradayProfitRatio(double pnl, double cum_inout);

// (fpnl + frozen) ÷ nav whenever nav is not 0, else 0.
double RiskRatio(double fpnl, double frozen, double nav);

// ratio ÷ (1 + whole days from `created` to `now`) × 365; 0 when `now` is before `created`.
double AnnualProfitRatio(double ratio, TimePoint created, TimePoint now);

// The indicator of an account from its cash record as just recomputed: account_id, pnl_ratio,
// pnl_ratio_annual (over the time since the cash record's created_at; a record without one counts from
// `now`) and risk_ratio; every other field zero or absent.
::performance::api::Indicator BuildIndicator(const core::api::Cash& cash, TimePoint now);

// True when `now` is to be announced against the last announced value: there is none, or the two differ
// (either being NaN counts as a difference).
bool FigureChanged(std::optional<double> last, double now);

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_SERV_FIGURES_H_
