/*
 * Works out the money figures of positions and accounts from quotes. A position first gets its own
 * figures, a PositionSummer then adds positions up, and the sums go into a cash record from which
 * an indicator is built. That order matters: the summer computes profit and cost anew from the
 * quote, but its loss term reads the fpnl already stored in the position.
 */
#include "platform/performance/serv/figures.h"

#include <chrono>
#include <cmath>
#include <cstdint>

#include "platform/core/algo/statistics.h"
#include "platform/core/base/formula.h"

namespace yv::performance {
namespace {

using core::api::Cash;
using core::api::Position;
using core::base::Formula;

double Finite(double x) { return std::isfinite(x) ? x : 0; }

// The instant of a stored time; times beyond what the clock holds (about the years 1678 to 2262) are held at
// its ends.
TimePoint TimeOf(const google::protobuf::Timestamp& t) {
  using std::chrono::duration_cast;
  // One second is held back as room for the nanos added below: on a nanosecond clock the maximum
  // is 9223372036 whole seconds and kLimit 9223372035.
  constexpr int64_t kLimit = duration_cast<std::chrono::seconds>(TimePoint::duration::max()).count() - 1;
  if (t.seconds() > kLimit) return TimePoint::max();
  if (t.seconds() < -kLimit) return TimePoint::min();
  return TimePoint(
      duration_cast<TimePoint::duration>(std::chrono::seconds(t.seconds()) + std::chrono::nanoseconds(t.nanos())));
}

}  // namespace

// The empty quote is static, so a reference to it stays valid; a reference to a found quote lasts
// only as long as its entry in `quotes`.
const SymbolQuote& QuoteOf(const Quotes& quotes, const std::string& symbol) {
  static const SymbolQuote kUnknown;
  auto it = quotes.find(symbol);
  return it == quotes.end() ? kUnknown : it->second;
}

double FloatingProfit(const Position& position, const SymbolQuote& quote) {
  if (quote.instrument == nullptr || !quote.last_price) return 0;
  // Any side but long counts as short. Volume 2, vwap 3500, last price 3510 and multiplier 10 give
  // 200 for a long position and -200 for a short one.
  const double sign = position.side() == core::api::PositionSide_Long ? 1.0 : -1.0;
  return Finite(sign * ((static_cast<double>(position.volume()) * (*quote.last_price - position.vwap())) *
                        quote.instrument->multiplier()));
}

double PositionCost(const Position& position, const SymbolQuote& quote) {
  if (quote.instrument == nullptr) return 0;
  return Finite(((static_cast<double>(position.volume()) * position.vwap()) * quote.instrument->multiplier()) *
                quote.instrument->margin_ratio());
}

void ApplyPositionFigures(Position& position, const SymbolQuote& quote) {
  if (quote.last_price) position.set_price(*quote.last_price);
  position.set_fpnl(FloatingProfit(position, quote));
  position.set_cost(PositionCost(position, quote));
  // Adds the cost and fpnl set just above, so it comes last. Without a last price, `price` keeps
  // its old value and the fpnl part is 0.
  position.set_market_value(Finite(position.cost() + position.fpnl()));
}

PositionSums SumPositions(std::span<const Position> positions, const Quotes& quotes) {
  PositionSummer summer;
  for (const Position& position : positions) summer.Add(position, QuoteOf(quotes, position.symbol()));
  return summer.Sums();
}

void PositionSummer::Add(const Position& position, const SymbolQuote& quote) {
  sums_.fpnl += FloatingProfit(position, quote);
  sums_.frozen += PositionCost(position, quote);
  // The loss term of one position is its stored fpnl or 0, so adding the terms one by one gives the sum of
  // the whole table.
  sums_.futures_floating_loss += Formula::FuturesFloatingLoss(std::span<const Position>(&position, 1));
}

PositionSums PositionSummer::Sums() const {
  return PositionSums{Finite(sums_.fpnl), Finite(sums_.frozen), Finite(sums_.futures_floating_loss)};
}

void ApplyLiveCashFigures(Cash& cash, const PositionSums& sums) {
  cash.set_fpnl(sums.fpnl);
  cash.set_frozen(sums.frozen);
  cash.set_market_value(Finite(cash.fpnl() + cash.frozen()));
  cash.set_pnl(Formula::AccountPnl(cash));
}

// Renews nav and available too, which the live variant leaves alone. The formulas take the whole
// cash record and see the fields written before them, so keep the order.
void ApplyCashFigures(Cash& cash, const PositionSums& sums) {
  cash.set_fpnl(sums.fpnl);
  cash.set_nav(Formula::AccountNav(cash));
  cash.set_pnl(Formula::AccountPnl(cash));
  cash.set_frozen(sums.frozen);
  cash.set_available(Formula::CashAvailable(cash, sums.futures_floating_loss));
  cash.set_market_value(Finite(cash.frozen() + cash.fpnl()));
}

double ProfitRatio(double pnl, double cum_inout) { return Formula::ProfitRatio(pnl, cum_inout); }

double IntradayProfitRatio(double pnl, double cum_inout) {
  return cum_inout > 0 ? Formula::ProfitRatio(pnl, cum_inout) : 0;
}

double RiskRatio(double fpnl, double frozen, double nav) { return Formula::RiskRatio(fpnl + frozen, nav); }

double AnnualProfitRatio(double ratio, TimePoint created, TimePoint now) {
  return core::algo::AnnualReturn(ratio, created, now);
}

::performance::api::Indicator BuildIndicator(const Cash& cash, TimePoint now) {
  ::performance::api::Indicator indicator;
  indicator.set_account_id(cash.account_id());
  indicator.set_pnl_ratio(ProfitRatio(cash.pnl(), cash.cum_inout()));
  // An account without a creation time counts as created now, so its annual figure rests on a
  // period of zero length.
  const TimePoint created = cash.has_created_at() ? TimeOf(cash.created_at()) : now;
  indicator.set_pnl_ratio_annual(AnnualProfitRatio(indicator.pnl_ratio(), created, now));
  indicator.set_risk_ratio(RiskRatio(cash.fpnl(), cash.frozen(), cash.nav()));
  return indicator;
}

// A missing last value counts as a change, and so does a NaN on either side, because NaN equals
// nothing; 0.0 and -0.0 count as equal.
bool FigureChanged(std::optional<double> last, double now) { return !last || !(*last == now); }

}  // namespace yv::performance
