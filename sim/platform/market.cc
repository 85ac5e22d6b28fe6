/*
 * Generates the market data of the simulator: live ticks from a random walk, and daily bars
 * computed on demand. ModelOf reduces a fixture instrument to the SymbolModel that both sides work
 * from. PriceBook keeps one entry per symbol under a mutex; Put must have added a symbol before
 * SetPrice or Step can act on it, and all symbols draw from one random generator, so tick values
 * depend on the order of calls. DailyBars keeps no state: each number is derived from seed, symbol
 * and day, so overlapping requests agree on the days they share.
 */
#include "sim/platform/market.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace yv::platsim {
namespace {

constexpr int64_t kSecondsPerDay = 86400;
constexpr int64_t kCloseHour = 15;
// Steps per trading day of the tick walk, for the volume that one step adds.
constexpr double kStepsPerDay = 4800;
// Bars start no earlier than 1990-01-01, so that a request for "0001-01-01" stays cheap.
constexpr int64_t kFirstBarDay = 7305;

// Rounds down to the local day, also before 1970. Plain division truncates toward zero and would
// put local second -1 into day 0; the adjusted form gives (-1 - 86400 + 1) / 86400 = -1.
int64_t DayOfTimestamp(const google::protobuf::Timestamp& ts, std::chrono::seconds utc_offset) {
  const int64_t local = ts.seconds() + utc_offset.count();
  return local >= 0 ? local / kSecondsPerDay : (local - kSecondsPerDay + 1) / kSecondsPerDay;
}

// Rounds to the nearest tick. A price below half a tick becomes 0, which is why Step and DailyBars
// raise the result to at least one tick.
double OnGrid(double price, double tick) { return static_cast<double>(std::llround(price / tick)) * tick; }
// The slack absorbs floating-point noise in the quotient: 29.0000000001 stays at 29 ticks, where a
// bare ceil would give 30. DownToGrid does the same in the other direction.
double UpToGrid(double price, double tick) { return std::ceil(price / tick - 1e-9) * tick; }
double DownToGrid(double price, double tick) { return std::floor(price / tick + 1e-9) * tick; }

// A counter-based generator: the same key always gives the same numbers.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

// Written out because std::hash may differ between standard libraries, which would change the bars
// of a symbol for the same seed. Taking bytes as unsigned char keeps values above 127 from being
// sign-extended.
uint64_t Fnv1a(const std::string& text) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001B3ull;
  }
  return h;
}

// A uniform number in (0, 1).
double Unit(uint64_t key, uint64_t k) {
  const uint64_t bits = SplitMix(key ^ SplitMix(k));
  // Uses the top 53 bits, as many as a double holds, over 2^53. The added half keeps the result
  // above 0, so the logarithm in Normal stays finite.
  return (static_cast<double>(bits >> 11) + 0.5) / 9007199254740992.0;
}

// Box-Muller transform. Draw k consumes the uniform numbers 2k and 2k + 1, so draws 0 to 3 in
// DailyBars use 0 to 7 and stay clear of its direct Unit draws 100 and 101.
double Normal(uint64_t key, uint64_t k) {
  return std::sqrt(-2 * std::log(Unit(key, 2 * k))) * std::cos(2 * std::numbers::pi * Unit(key, 2 * k + 1));
}

bool IsWeekday(int64_t day) {
  const std::chrono::weekday wd{std::chrono::sys_days(std::chrono::days(day))};
  return wd != std::chrono::Saturday && wd != std::chrono::Sunday;
}

}  // namespace

SymbolModel ModelOf(const FixtureInstrument& instrument, std::chrono::seconds utc_offset) {
  const data::api::Instrument& rec = instrument.record;
  SymbolModel m;
  m.symbol = rec.symbol();
  m.sec_type = rec.info().sec_type();
  // The tick is a divisor in the grid functions, so a missing one is replaced by 0.01. Limits are
  // copied as they are, since Step takes 0 as "no limit".
  m.price_tick = rec.info().price_tick() > 0 ? rec.info().price_tick() : 0.01;
  m.multiplier = rec.multiplier() > 0 ? rec.multiplier() : 1;
  m.lower_limit = rec.lower_limit();
  m.upper_limit = rec.upper_limit();
  m.pre_close = rec.pre_close();
  m.avg_volume = instrument.avg_volume;
  if (rec.info().has_listed_date()) m.listed_day = DayOfTimestamp(rec.info().listed_date(), utc_offset);
  if (rec.info().has_delisted_date()) m.delisted_day = DayOfTimestamp(rec.info().delisted_date(), utc_offset);
  return m;
}

PriceBook::PriceBook(const TickSettings& settings) : volatility_(settings.volatility), rng_(settings.seed) {}

// Replaces any entry of the same symbol, which also drops its accumulated volume and amount. A
// price that is not positive is stored as 0, meaning that the symbol has no price yet.
void PriceBook::Put(const SymbolModel& model, double price) {
  std::lock_guard<std::mutex> lock(mu_);
  Entry entry;
  entry.model = model;
  entry.price = price > 0 ? OnGrid(price, model.price_tick) : 0;
  entry.open = entry.high = entry.low = entry.price;
  entries_[model.symbol] = std::move(entry);
}

bool PriceBook::SetPrice(const std::string& symbol, double price) {
  // The negated comparison also rejects NaN, for which every ordered comparison is false.
  if (!(price >= 0) || !std::isfinite(price)) return false;
  std::lock_guard<std::mutex> lock(mu_);
  auto it = entries_.find(symbol);
  if (it == entries_.end()) return false;
  Entry& e = it->second;
  // Price limits are not applied here; a price set outside them is pulled back by the next Step.
  // Setting 0 stops the walk of this symbol until a positive price is set.
  e.price = price > 0 ? OnGrid(price, e.model.price_tick) : 0;
  if (e.open == 0) e.open = e.high = e.low = e.price;
  e.high = std::max(e.high, e.price);
  // A price of 0 must not become the low. With 10 as the first price, then 0, then 9, the low goes
  // 10, 10, 9.
  if (e.price > 0) e.low = e.low > 0 ? std::min(e.low, e.price) : e.price;
  return true;
}

// Unknown symbols are skipped, so the result may be shorter than the request and must be matched
// by symbol, not by position. A symbol listed twice moves twice.
std::vector<data::api::Tick> PriceBook::Step(const std::vector<std::string>& symbols,
                                             std::chrono::system_clock::time_point now) {
  const auto since_epoch = now.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since_epoch);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch - seconds);
  std::vector<data::api::Tick> ticks;
  std::lock_guard<std::mutex> lock(mu_);
  std::normal_distribution<double> step(0, volatility_);
  std::uniform_real_distribution<double> unit(0.5, 1.5);
  for (const std::string& symbol : symbols) {
    auto it = entries_.find(symbol);
    if (it == entries_.end()) continue;
    Entry& e = it->second;
    const double tick = e.model.price_tick;
    int64_t last_volume = 0;
    // Without a price nothing moves or trades, yet a tick is still sent, with no quotes and a last
    // volume of 0.
    if (e.price > 0) {
      // The exponential keeps the price positive whatever the draw. At price 10 and volatility
      // 0.001, one standard deviation is about 0.01.
      double next = OnGrid(e.price * std::exp(step(rng_)), tick);
      if (e.model.upper_limit > 0) next = std::min(next, e.model.upper_limit);
      if (e.model.lower_limit > 0) next = std::max(next, e.model.lower_limit);
      // The floor of one tick matters because a price of 0 would count as "no price" and end the
      // walk.
      e.price = std::max(next, tick);
      e.high = std::max(e.high, e.price);
      e.low = std::min(e.low, e.price);
      // Spreads the daily volume over the steps: an average of 4,800,000 gives 1000 per step,
      // scaled to between 500 and 1500. The minimum of 1 lets thinly traded symbols trade too.
      last_volume =
          std::max<int64_t>(1, std::llround(static_cast<double>(e.model.avg_volume) / kStepsPerDay * unit(rng_)));
      e.cum_volume += last_volume;
      e.cum_amount += static_cast<double>(last_volume) * e.price * e.model.multiplier;
    }
    data::api::Tick& t = ticks.emplace_back();
    t.set_symbol(symbol);
    t.set_open(static_cast<float>(e.open));
    t.set_high(static_cast<float>(e.high));
    t.set_low(static_cast<float>(e.low));
    t.set_price(static_cast<float>(e.price));
    if (e.price > 0) {
      data::api::Quote* q = t.add_quotes();
      q->set_bid_p(static_cast<float>(std::max(e.price - tick, tick)));
      q->set_bid_v(std::llround(unit(rng_) * 50));
      q->set_ask_p(static_cast<float>(e.price + tick));
      q->set_ask_v(std::llround(unit(rng_) * 50));
    }
    t.set_cum_volume(e.cum_volume);
    t.set_cum_amount(e.cum_amount);
    if (e.model.sec_type == data::api::SecurityType_Future || e.model.sec_type == data::api::SecurityType_Option) {
      t.set_cum_position(e.model.avg_volume + e.cum_volume / 10);
    }
    // The field has 32 bits, so the volume is capped; the amount below uses the full value.
    t.set_last_volume(static_cast<int32_t>(std::min<int64_t>(last_volume, INT32_MAX)));
    t.set_last_amount(static_cast<double>(last_volume) * e.price * e.model.multiplier);
    t.mutable_created_at()->set_seconds(seconds.count());
    t.mutable_created_at()->set_nanos(static_cast<int32_t>(nanos.count()));
  }
  return ticks;
}

bool IsTradingDay(int64_t day, const HistorySettings& settings) {
  return IsWeekday(day) && settings.holidays.count(day) == 0;
}

// Both ends of the range are inclusive. It is cut to the instrument's listed life, to the earliest
// supported day and to `today`; an empty remainder or a missing pre_close gives no bars.
std::vector<data::api::Bar> DailyBars(const SymbolModel& model, const HistorySettings& settings,
                                      std::chrono::seconds utc_offset, int64_t first_day, int64_t last_day,
                                      int64_t today) {
  std::vector<data::api::Bar> bars;
  if (!(model.pre_close > 0)) return bars;
  int64_t first = std::max({first_day, model.listed_day, kFirstBarDay});
  int64_t last = std::min(last_day, today);
  if (model.delisted_day > 0) last = std::min(last, model.delisted_day);
  if (first > last) return bars;

  // If the anchor falls on a Saturday, pre_close becomes the close of the following Monday, or of
  // the next trading day after a holiday. This also guarantees that lower_bound below finds the
  // anchor itself.
  int64_t anchor = settings.anchor_day;
  while (!IsTradingDay(anchor, settings)) ++anchor;
  // The walk has to pass through the anchor even when the request lies wholly on one side of it,
  // so the days in between are computed too and dropped in the output loop.
  const int64_t lo = std::min(first, anchor);
  const int64_t hi = std::max(last, anchor);
  std::vector<int64_t> days;
  for (int64_t d = lo; d <= hi; ++d) {
    if (IsTradingDay(d, settings)) days.push_back(d);
  }

  const uint64_t symbol_key = SplitMix(settings.seed) ^ Fnv1a(model.symbol);
  auto day_key = [&](int64_t day) { return SplitMix(symbol_key ^ static_cast<uint64_t>(day)); };
  auto day_return = [&](int64_t day) { return settings.volatility * Normal(day_key(day), 0); };

  // Log closes over the trading days, pinned at the anchor.
  std::vector<double> log_close(days.size());
  const size_t at = static_cast<size_t>(std::lower_bound(days.begin(), days.end(), anchor) - days.begin());
  log_close[at] = std::log(model.pre_close);
  for (size_t i = at + 1; i < days.size(); ++i) log_close[i] = log_close[i - 1] + day_return(days[i]);
  // A return belongs to the later day of each pair, so going back subtracts the return of days[i],
  // not of days[i - 1]. With a log close of 2.30 and a return of 0.01 on the anchor, the day
  // before gets 2.29.
  for (size_t i = at; i > 0; --i) log_close[i - 1] = log_close[i] - day_return(days[i]);

  const double tick = model.price_tick;
  const bool is_derivative =
      model.sec_type == data::api::SecurityType_Future || model.sec_type == data::api::SecurityType_Option;
  const bool in_lots =
      model.sec_type == data::api::SecurityType_Stock || model.sec_type == data::api::SecurityType_Fund;
  for (size_t i = 0; i < days.size(); ++i) {
    const int64_t day = days[i];
    if (day < first || day > last) continue;
    const uint64_t key = day_key(day);
    const double close = std::max(OnGrid(std::exp(log_close[i]), tick), tick);
    // Undoes the day's own return to get the previous close, so even the first day of the list,
    // which has no predecessor, has one. Rounding happens only on output, so it does not build up
    // along the walk.
    const double pre_close = std::max(OnGrid(std::exp(log_close[i] - day_return(day)), tick), tick);
    const double open = std::max(OnGrid(pre_close * std::exp(0.3 * settings.volatility * Normal(key, 1)), tick), tick);
    // Starting from the larger of open and close and rounding up keeps the high at or above both;
    // the low mirrors this.
    const double high =
        UpToGrid(std::max(open, close) * std::exp(0.5 * settings.volatility * std::abs(Normal(key, 2))), tick);
    const double low = std::max(
        DownToGrid(std::min(open, close) * std::exp(-0.5 * settings.volatility * std::abs(Normal(key, 3))), tick),
        tick);
    int64_t volume = std::llround(static_cast<double>(model.avg_volume) * (0.5 + Unit(key, 100)));
    // Cuts to whole lots of 100, so 12345 becomes 12300.
    if (in_lots) volume = volume / 100 * 100;

    data::api::Bar& bar = bars.emplace_back();
    bar.set_symbol(model.symbol);
    bar.set_frequency("1d");
    bar.set_open(static_cast<float>(open));
    bar.set_high(static_cast<float>(high));
    bar.set_low(static_cast<float>(low));
    bar.set_close(static_cast<float>(close));
    bar.set_volume(volume);
    bar.set_amount(static_cast<double>(volume) * (open + high + low + close) / 4 * model.multiplier);
    if (is_derivative)
      bar.set_position(std::llround(static_cast<double>(model.avg_volume) * (1.2 + 0.2 * Unit(key, 101))));
    bar.set_pre_close(static_cast<float>(pre_close));
    // Bar times are UTC: with an offset of 8 hours a bar begins at 16:00 UTC of the day before and
    // ends at 07:00 UTC, which is 15:00 local.
    const int64_t midnight = day * kSecondsPerDay - utc_offset.count();
    bar.mutable_bob()->set_seconds(midnight);
    bar.mutable_eob()->set_seconds(midnight + kCloseHour * 3600);
  }
  return bars;
}

}  // namespace yv::platsim
