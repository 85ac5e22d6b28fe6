/*
 * Recomputes the figures of each account in passes and announces what changed. A pass collects the
 * symbols an account needs under the shared lock, looks up their quotes with no lock held, then
 * writes the cash figures and refreshes the positions under the write lock. Copies of the changed
 * records are carried out of each hold in a StepOutput and sent to the sink afterwards. The quotes
 * live for one pass, while the table of last announced figures lives as long as the updater and
 * decides what counts as a change.
 */
#include "platform/performance/serv/updater.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "platform/core/util/float_decimal.h"

namespace yv::performance {
namespace {

using core::api::Cash;
using core::api::Position;

// Channel descriptions of conn_type 2 belong to live broker accounts.
constexpr int32_t kLiveConnType = 2;
// How often an account step is run again for positions that appeared after their quotes were looked up.
constexpr int kStepAttempts = 3;

}  // namespace

// Multiplying by an odd constant spreads the small side numbers over all the bits, so long and
// short of one symbol hash apart. The cast through uint32_t keeps a negative side from being
// sign-extended. Owned and view keys hash alike because SymbolSide converts to the view.
size_t PerformanceUpdaterServer::SymbolSideHash::operator()(SymbolSideView key) const {
  const size_t side = static_cast<size_t>(static_cast<uint32_t>(key.side));
  return std::hash<std::string_view>()(key.symbol) ^ (side * 0x9e3779b97f4a7c15ULL);
}

// What an account step hands out of the cash hold.
struct PerformanceUpdaterServer::StepOutput {
  // Set only when the watched figure changed; empty means there is no cash to announce.
  std::optional<Cash> cash;
  std::vector<Position> positions;
  ::performance::api::Indicator indicator;
  std::vector<std::string> missing;  // symbols without a quote (the step wrote nothing)
  // Set at the end of a completed cash hold; while it is false the step may be tried again.
  bool done = false;
};

PerformanceUpdaterServer::PerformanceUpdaterServer(api::LiveAccounts& accounts,
                                                   core::base::InstrumentLookup instruments,
                                                   core::base::LastTickLookup last_tick, Scheduler& scheduler,
                                                   events::EventSink& events, UpdaterSettings settings)
    : accounts_(accounts),
      instruments_(std::move(instruments)),
      last_tick_(std::move(last_tick)),
      scheduler_(scheduler),
      events_(events),
      period_(std::max<std::chrono::nanoseconds>(settings.period, kMinUpdatePeriod)),
      positions_per_hold_(settings.positions_per_hold),
      on_lock_hold_(std::move(settings.on_lock_hold)) {}

// The ticker's callback uses the other members, so it has to be stopped before they are destroyed.
PerformanceUpdaterServer::~PerformanceUpdaterServer() { Stop(); }

void PerformanceUpdaterServer::Init() {
  std::lock_guard lock(ticker_mu_);
  if (started_) return;
  started_ = true;
  // The pass takes the scheduler's time when the callback runs, not the tick's own argument, so a
  // delayed tick stamps its indicators with the current time.
  ticker_ = std::make_unique<TickerTask>(scheduler_, period_, [this](TimePoint) {
    RunPass(scheduler_.Now());
    return true;
  });
}

void PerformanceUpdaterServer::Stop() {
  std::unique_ptr<TickerTask> ticker;
  {
    std::lock_guard lock(ticker_mu_);
    started_ = true;  // no start after a stop
    // The ticker is taken out under the mutex but stopped after it is released, so waiting for a
    // running pass does not block other users of ticker_mu_.
    ticker = std::move(ticker_);
  }
  if (ticker) ticker->Stop();
}

// Adds an entry for every symbol, even when neither instrument nor price was found, so a fruitless
// look-up is not repeated in the pass. Duplicates in `symbols`, such as a long and a short in one
// symbol, are skipped by the contains check.
void PerformanceUpdaterServer::FetchQuotes(const std::vector<std::string>& symbols, Quotes& quotes) const {
  for (const std::string& symbol : symbols) {
    if (quotes.contains(symbol)) continue;
    SymbolQuote quote;
    if (instruments_) quote.instrument = instruments_(symbol);
    if (last_tick_) {
      if (auto tick = last_tick_(symbol)) {
        const double price = DecimalFloat(tick->price());
        // A NaN, infinite, zero or negative price is treated as no price at all.
        if (std::isfinite(price) && price > 0) quote.last_price = price;
      }
    }
    quotes.emplace(symbol, std::move(quote));
  }
}

PassStats PerformanceUpdaterServer::RunPass(TimePoint now) {
  // Held for the whole pass because announced_, keys_ and key_count_ are used without any further
  // lock.
  std::lock_guard pass(pass_mu_);
  PassStats stats;
  // Quotes are shared by the accounts of one pass: a symbol is looked up once per pass.
  Quotes quotes;
  for (const std::string& account_id : accounts_.AccountIds()) StepAccount(account_id, now, quotes, stats);
  return stats;
}

void PerformanceUpdaterServer::RefreshPosition(Position& p, const Quotes& quotes, Announced& announced,
                                               std::vector<Position>* announce) {
  // Checked again here because, with groups, a trade may have emptied the position after its key
  // was collected.
  if (p.volume() <= 0) return;
  ApplyPositionFigures(p, QuoteOf(quotes, p.symbol()));
  // Looks up by view, so no string is built for a position already known. The comparison is with
  // the last announced fpnl rather than that of the previous pass, so small moves add up until
  // they count as a change.
  auto it = announced.positions.find(SymbolSideView{p.symbol(), p.side()});
  if (it == announced.positions.end()) {
    announced.positions.emplace(SymbolSide{p.symbol(), p.side()}, p.fpnl());
  } else if (FigureChanged(it->second, p.fpnl())) {
    it->second = p.fpnl();
  } else {
    return;
  }
  if (announce != nullptr) announce->push_back(p);
}

void PerformanceUpdaterServer::StepAccount(const std::string& account_id, TimePoint now, Quotes& quotes,
                                           PassStats& stats) {
  // The symbols this account needs, read under the shared lock; their quotes are looked up after it.
  std::vector<std::string> symbols;
  // Counts empty positions too, which makes it an upper bound for sizing the buffers.
  size_t count = 0;
  const bool known = accounts_.ReadAccount(account_id, [&](core::base::AccountHolder& account) {
    account.GetPositions().ForEach([&](const std::string&, const Position& p) {
      ++count;
      if (!quotes.contains(p.symbol())) symbols.push_back(p.symbol());
    });
  });
  if (!known) return;
  FetchQuotes(symbols, quotes);

  auto entry = announced_.find(account_id);
  if (entry == announced_.end()) entry = announced_.emplace(account_id, Announced{}).first;
  Announced& announced = entry->second;
  const bool chunked = positions_per_hold_ > 0;
  StepOutput out;
  // Room is made before the lock is taken, to keep allocation out of the hold. With 100 positions
  // and groups of 32, space for 32 is enough, since the vector is emptied after each group.
  out.positions.reserve(chunked ? std::min(count, positions_per_hold_) : count);
  std::vector<Position>* const announce = &out.positions;
  if (keys_.size() < count) keys_.resize(count);

  // An attempt that meets symbols without a quote ends before writing anything, and they are
  // looked up between attempts. The third attempt goes through regardless, so an account that
  // keeps gaining symbols cannot hold up the pass for ever.
  for (int attempt = 1; attempt <= kStepAttempts && !out.done; ++attempt) {
    const bool last_attempt = attempt == kStepAttempts;
    out.missing.clear();
    std::chrono::nanoseconds held{0};
    const bool present = accounts_.WriteAccount(account_id, [&](core::base::AccountHolder& account) {
      // Taken inside the lock, so the reported time leaves out the wait for it.
      const auto start = std::chrono::steady_clock::now();
      core::base::PositionMap& table = account.GetPositions();
      // The sums over the positions as they stand, before this pass refreshes them (the futures-loss term of
      // available cash reads their stored fpnl), and the keys of those to refresh.
      PositionSummer summer;
      // Keys collected by an abandoned attempt may be stale, so each attempt starts over.
      key_count_ = 0;
      table.ForEach([&](const std::string& key, const Position& p) {
        static const SymbolQuote kNoQuote;
        auto quote = quotes.find(p.symbol());
        if (quote == quotes.end()) out.missing.push_back(p.symbol());
        summer.Add(p, quote == quotes.end() ? kNoQuote : quote->second);
        // Empty positions go through the summer but get no key, so they are never refreshed.
        if (p.volume() <= 0) return;
        // Positions may have been added since the buffer was sized, so it can still grow here.
        if (key_count_ == keys_.size()) keys_.emplace_back();
        keys_[key_count_++].assign(key);
      });
      if (!out.missing.empty() && !last_attempt) {
        held = std::chrono::steady_clock::now() - start;
        return;
      }
      const PositionSums sums = summer.Sums();

      const bool live = account.GetAccountChannel().Read([](const std::optional<core::api::AccountChannel>& channel) {
        return channel.has_value() && channel->conn_type() == kLiveConnType;
      });
      const Cash cash = account.GetCash().Update([&](Cash& c) {
        if (live) {
          ApplyLiveCashFigures(c, sums);
        } else {
          ApplyCashFigures(c, sums);
        }
      });
      // A live account is watched by fpnl alone, so an inflow that only moves its pnl is written
      // but not announced.
      const double watched = live ? cash.fpnl() : cash.pnl();
      if (FigureChanged(announced.cash, watched)) {
        announced.cash = watched;
        out.cash = cash;
      }
      // Built from the cash just written, so the indicator and the cash record agree.
      out.indicator = BuildIndicator(cash, now);
      if (!chunked) {
        for (size_t k = 0; k < key_count_; ++k) {
          table.Update(keys_[k], [&](Position& p) { RefreshPosition(p, quotes, announced, announce); });
        }
      }
      out.done = true;
      held = std::chrono::steady_clock::now() - start;
    });
    // Also called for an account that has gone, with a hold of zero.
    if (on_lock_hold_) on_lock_hold_(held);
    if (!present) return;
    if (!out.done) {
      ++stats.retries;
      FetchQuotes(out.missing, quotes);
    }
  }
  if (!out.done) return;

  ++stats.accounts;
  if (out.cash) {
    events_.OnCashCallback(*out.cash);
    ++stats.cash;
  }
  auto publish = [&] {
    // Runs with no account lock held. Clearing keeps the vector's capacity for the next group.
    for (const Position& p : out.positions) events_.OnPositionCallback(p);
    stats.positions += out.positions.size();
    out.positions.clear();
  };
  if (chunked) {
    const size_t keys = key_count_;
    // Five keys in groups of 2 give the ranges 0-2, 2-4 and 4-5, the last one cut short by the
    // min.
    for (size_t begin = 0; begin < keys; begin += positions_per_hold_) {
      const size_t end = std::min(keys, begin + positions_per_hold_);
      std::chrono::nanoseconds held{0};
      const bool present = accounts_.WriteAccount(account_id, [&](core::base::AccountHolder& account) {
        const auto start = std::chrono::steady_clock::now();
        core::base::PositionMap& table = account.GetPositions();
        for (size_t k = begin; k < end; ++k) {
          table.Update(keys_[k], [&](Position& p) { RefreshPosition(p, quotes, announced, announce); });
        }
        held = std::chrono::steady_clock::now() - start;
      });
      if (on_lock_hold_) on_lock_hold_(held);
      // The account went away between groups: the remaining groups are dropped, but the indicator
      // from the cash hold is still sent.
      if (!present) break;
      publish();
    }
  } else {
    publish();
  }
  events_.OnIndicatorCallback(out.indicator);
  ++stats.indicators;
}

}  // namespace yv::performance
