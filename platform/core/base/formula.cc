/*
 * Computes cost, profit, cash and trade statistics from positions, cash records and execution
 * reports. The member functions resolve a symbol through the two look-ups and pass plain numbers
 * to the small helpers at the top, which turn an unknown instrument or a non-finite result into 0.
 * Account operations work on copies first and write back through Update callbacks. Available cash
 * rests on the fpnl stored in the positions, so UpdatePositionsTmpIndicators has to run before
 * UpdateCashTmpIndicators or CalcCashAvailable if that amount is to follow the latest prices.
 */
#include "platform/core/base/formula.h"

#include <array>
#include <cmath>
#include <utility>

#include "platform/core/base/trade_util.h"
#include "platform/core/util/float_decimal.h"

namespace core::base {
namespace {

using core::api::Position;
using data::api::Instrument;

// Applied to the end result, this also catches an overflow or NaN that arose in an earlier step of
// the calculation.
double Finite(double x) { return std::isfinite(x) ? x : 0; }

// Volume 2 at price 4000 with multiplier 10 and margin ratio 0.1 costs 8000. The parentheses fix
// the order of the multiplications; another order can round differently in the last digits.
double CostWith(const Instrument* instrument, int64_t volume, double price) {
  if (instrument == nullptr) return 0;
  return Finite(((static_cast<double>(volume) * price) * instrument->multiplier()) * instrument->margin_ratio());
}

double AmountWith(const Instrument* instrument, int64_t volume, double price) {
  if (instrument == nullptr) return 0;
  return Finite((static_cast<double>(volume) * price) * instrument->multiplier());
}

// A short position gains when the price falls: volume 3, price 95, reference 100 and multiplier 10
// give -1 * (3 * -5 * 10) = 150.
double PnlWith(const Instrument* instrument, int64_t volume, double price, double ref_price, int32_t position_side) {
  if (instrument == nullptr) return 0;
  const double sign = position_side == core::api::PositionSide_Long ? 1.0 : -1.0;
  return Finite(sign * ((static_cast<double>(volume) * (price - ref_price)) * instrument->multiplier()));
}

// What the figures of one symbol need, looked up before any lock is taken.
struct Quote {
  // Shared ownership keeps the instrument alive until the figures are written; null stands for an
  // unknown symbol.
  std::shared_ptr<const Instrument> instrument;
  std::optional<double> last_price;
};

// Without a last price fpnl becomes 0, so the market value equals the cost. Cost and fpnl must be
// set before the market value, which reads both back from the record.
void ApplyPositionFigures(Position& position, const Quote& quote) {
  const Instrument* instrument = quote.instrument.get();
  double fpnl = 0;
  if (quote.last_price) {
    position.set_price(*quote.last_price);
    fpnl = PnlWith(instrument, position.volume(), *quote.last_price, position.vwap(), position.side());
  }
  position.set_fpnl(fpnl);
  position.set_cost(CostWith(instrument, position.volume(), position.vwap()));
  position.set_market_value(Finite(position.cost() + position.fpnl()));
}

bool IsFuturesExchange(std::string_view exchange) {
  static constexpr std::array<std::string_view, 5> kFutures = {"DCE", "INE", "CZCE", "SHFE", "CFFEX"};
  for (std::string_view code : kFutures) {
    if (exchange == code) return true;
  }
  return false;
}

// A missing reference counts as 0, so the callers see the full price as profit per unit and a
// ratio of 0.
double RefPrice(const RefPrices& refs, const core::api::ExecRpt& rpt) {
  auto it = refs.find(TradeRefKey(rpt.symbol(), rpt.side()));
  return it == refs.end() ? 0 : it->second;
}

}  // namespace

// Symbol "ABC" and side 1 give "ABC:1". Whoever fills a RefPrices map must build its keys with
// this function, or RefPrice finds nothing.
std::string TradeRefKey(std::string_view symbol, int32_t side) {
  std::string key(symbol);
  key.push_back(':');
  key.append(std::to_string(side));
  return key;
}

Formula::Formula(InstrumentLookup instruments, LastTickLookup last_tick)
    : instruments_(std::move(instruments)), last_tick_(std::move(last_tick)) {}

std::shared_ptr<const Instrument> Formula::FindInstrument(std::string_view symbol) const {
  return instruments_ ? instruments_(symbol) : nullptr;
}

double Formula::CalcCost(std::string_view symbol, int64_t volume, double price) const {
  // The temporary shared_ptr lives until the end of the full expression, so the raw pointer stays
  // valid throughout the call. Storing the pointer first and calling afterwards would lose that.
  return CostWith(FindInstrument(symbol).get(), volume, price);
}

double Formula::CalcAmount(std::string_view symbol, int64_t volume, double price) const {
  return AmountWith(FindInstrument(symbol).get(), volume, price);
}

double Formula::CalcPnl(std::string_view symbol, int64_t volume, double price, double ref_price,
                        int32_t position_side) const {
  return PnlWith(FindInstrument(symbol).get(), volume, price, ref_price, position_side);
}

std::optional<double> Formula::LastPrice(std::string_view symbol) const {
  if (!last_tick_) return std::nullopt;
  const auto tick = last_tick_(symbol);
  if (tick == nullptr) return std::nullopt;
  const double price = yv::DecimalFloat(tick->price());
  // Written as !(price > 0) so that zero and negative prices both count as no price at all, and
  // callers need not test for them again.
  if (!std::isfinite(price) || !(price > 0)) return std::nullopt;
  return price;
}

double Formula::OrderFrozen(const core::api::Order& order) const {
  const auto last = LastPrice(order.symbol());
  if (!last) return 0;
  // A cost of 8000 freezes 8400. The outer Finite is needed because the factor can push a finite
  // cost over the range of double.
  return Finite(CalcCost(order.symbol(), order.volume(), *last) * 1.05);
}

double Formula::PositionPnl(const Position& position) const {
  const auto last = LastPrice(position.symbol());
  if (!last) return 0;
  return CalcPnl(position.symbol(), position.volume(), *last, position.vwap(), position.side());
}

double Formula::TradePnl(const Position& position, const core::api::ExecRpt& rpt) const {
  // The position supplies only its vwap; symbol, volume and price are those of the report.
  return CalcPnl(rpt.symbol(), rpt.volume(), rpt.price(), position.vwap(), MapSide(rpt.side(), rpt.position_effect()));
}

void Formula::UpdatePositionTmpIndicators(Position& position) const {
  ApplyPositionFigures(position, Quote{FindInstrument(position.symbol()), LastPrice(position.symbol())});
}

std::vector<Position> Formula::UpdatePositionsTmpIndicators(AccountHolder& account) const {
  PositionMap& positions = account.GetPositions();
  std::vector<std::pair<std::string, Quote>> work;
  {
    std::unordered_map<std::string, Quote> quotes;
    for (auto& [key, position] : positions.Snapshot()) {
      // try_emplace tells whether the symbol is new, so each symbol is looked up once per call and
      // all its positions get the same price.
      auto [it, fresh] = quotes.try_emplace(position.symbol());
      if (fresh) it->second = Quote{FindInstrument(position.symbol()), LastPrice(position.symbol())};
      // The quote is copied because the map that holds it ends with this block.
      work.emplace_back(key, it->second);
    }
  }
  std::vector<Position> updated;
  // Reserving here means push_back need not grow the vector while the map's lock is held.
  updated.reserve(work.size());
  for (const auto& entry : work) {
    const Quote& quote = entry.second;  // a plain reference: clang 14 cannot capture a structured binding
    // Nothing in this callback looks up a price, which could block under the lock. The record is
    // copied right after its update, so the returned copy matches what was written.
    positions.Update(entry.first, [&](Position& position) {
      ApplyPositionFigures(position, quote);
      updated.push_back(position);
    });
  }
  return updated;
}

double Formula::AccountFpnl(AccountHolder& account) const {
  double sum = 0;
  // Prices each position afresh rather than adding up the stored fpnl.
  for (const Position& position : account.GetPositions().Values()) sum += PositionPnl(position);
  return Finite(sum);
}

double Formula::AccountFrozen(AccountHolder& account) const {
  double sum = 0;
  for (const Position& position : account.GetPositions().Values()) {
    sum += CalcCost(position.symbol(), position.volume(), position.vwap());
  }
  return Finite(sum);
}

double Formula::AccountNav(const core::api::Cash& cash) {
  // With cum_inout 1000, cum_pnl 200, fpnl -50 and commission 10 the result is 1140; AccountPnl
  // then gives 140 for that nav.
  return Finite(((cash.cum_inout() + cash.cum_pnl()) + cash.fpnl()) - cash.cum_commission());
}

double Formula::AccountPnl(const core::api::Cash& cash) { return Finite(cash.nav() - cash.cum_inout()); }

double Formula::FuturesFloatingLoss(std::span<const Position> positions) {
  double loss = 0;
  for (const Position& position : positions) {
    // The first test drops gains, zero and NaN, the second minus infinity. One bad record
    // therefore cannot spoil the sum.
    if (!(position.fpnl() < 0) || !std::isfinite(position.fpnl())) continue;
    const SymbolParts parts = SplitSymbol(position.symbol());
    if (parts.ok && IsFuturesExchange(parts.exchange)) loss += position.fpnl();
  }
  return Finite(loss);
}

double Formula::CashAvailable(const core::api::Cash& cash, double futures_floating_loss) {
  // The floating loss is 0 or negative, so adding it lowers the result: 1000 + 200 - 300 - 100 -
  // 10 + (-30) = 760.
  return Finite(
      ((((cash.cum_inout() + cash.cum_pnl()) - cash.frozen()) - cash.order_frozen()) - cash.cum_commission()) +
      futures_floating_loss);
}

double Formula::CalcCashAvailable(AccountHolder& account) const {
  const std::vector<Position> positions = account.GetPositions().Values();
  return CashAvailable(account.GetCash().Get(), FuturesFloatingLoss(positions));
}

core::api::Cash Formula::UpdateCashTmpIndicators(AccountHolder& account) const {
  const std::vector<Position> positions = account.GetPositions().Values();
  double fpnl = 0;
  double frozen = 0;
  for (const Position& position : positions) {
    fpnl += PositionPnl(position);
    frozen += CalcCost(position.symbol(), position.volume(), position.vwap());
  }
  fpnl = Finite(fpnl);
  frozen = Finite(frozen);
  const double floating_loss = FuturesFloatingLoss(positions);
  // The order of the setters matters: nav reads the new fpnl, pnl the new nav, available the new
  // frozen, and market_value both frozen and fpnl. Moving one up would mix old and new figures.
  return account.GetCash().Update([&](core::api::Cash& cash) {
    cash.set_fpnl(fpnl);
    cash.set_nav(AccountNav(cash));
    cash.set_pnl(AccountPnl(cash));
    cash.set_frozen(frozen);
    cash.set_available(CashAvailable(cash, floating_loss));
    cash.set_market_value(Finite(cash.frozen() + cash.fpnl()));
  });
}

ProfitExtremes Formula::MaxMinProfitAndRatio(std::span<const double> values, double base) {
  if (values.empty()) return {};
  double max = values[0];
  double min = values[0];
  for (size_t i = 1; i < values.size(); ++i) {
    const double v = values[i];
    // A value that is not below the maximum cannot be a new minimum either, so one branch per
    // value is enough. For 100, 120, 90 and base 100 the profits are 20 and -10, the ratios 0.2
    // and -0.1.
    if (!(v < max)) {
      max = v;
    } else if (v < min) {
      min = v;
    }
  }
  ProfitExtremes out;
  out.max_profit = Finite(max - base);
  out.min_profit = Finite(min - base);
  out.max_ratio = ProfitRatio(max - base, base);
  out.min_ratio = ProfitRatio(min - base, base);
  return out;
}

ProfitExtremes Formula::MaxMinSingleTradeProfitRatio(std::span<const core::api::ExecRpt> rpts, const RefPrices& refs) {
  if (rpts.empty()) return {};
  // Returns the profit and hands the ratio back through its second parameter. Neither the contract
  // multiplier nor the side of the report enters the profit.
  auto profit_of = [&](const core::api::ExecRpt& rpt, double& ratio) {
    const double ref = RefPrice(refs, rpt);
    ratio = ProfitRatio(rpt.price() - ref, ref);
    return Finite(static_cast<double>(rpt.volume()) * (rpt.price() - ref));
  };
  ProfitExtremes out;
  out.max_profit = profit_of(rpts[0], out.max_ratio);
  out.min_profit = out.max_profit;
  out.min_ratio = out.max_ratio;
  for (size_t i = 1; i < rpts.size(); ++i) {
    double ratio = 0;
    const double profit = profit_of(rpts[i], ratio);
    if (profit > out.max_profit) {
      out.max_profit = profit;
      // The ratio belongs to the trade with the extreme profit and is not itself an extreme.
      // Volume 10 from 100 to 101 earns 10 at 0.01 and beats volume 1 from 10 to 15, which earns 5
      // at 0.5.
      out.max_ratio = ratio;
    } else if (!(profit > out.min_profit)) {
      // A tie with the minimum lands here too, so min_ratio comes from the last of the equally low
      // trades.
      out.min_profit = profit;
      out.min_ratio = ratio;
    }
  }
  return out;
}

TradeCounts Formula::TradeCountStat(std::span<const core::api::ExecRpt> rpts, const RefPrices& refs) {
  TradeCounts out;
  out.trades = static_cast<int64_t>(rpts.size());
  for (const core::api::ExecRpt& rpt : rpts) {
    if (rpt.price() > RefPrice(refs, rpt)) ++out.wins;
  }
  // A trade at exactly its reference price counts as a loss. With 4 reports and 3 wins this gives
  // 1 loss and a ratio of 0.75.
  out.losses = out.trades - out.wins;
  out.win_ratio = out.trades == 0 ? 0 : static_cast<double>(out.wins) / static_cast<double>(out.trades);
  return out;
}

// The zero test covers division by 0; Finite covers a quotient too large for double or built from
// a non-finite input.
double Formula::ProfitRatio(double a, double b) { return b == 0 ? 0 : Finite(a / b); }

double Formula::RiskRatio(double a, double b) { return b == 0 ? 0 : Finite(a / b); }

}  // namespace core::base
