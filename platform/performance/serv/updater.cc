#include "platform/performance/serv/updater.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

namespace yv::performance {
namespace {

using core::api::Cash;
using core::api::Position;

// Channel descriptions of conn_type 2 belong to live broker accounts.
constexpr int32_t kLiveConnType = 2;
// How often an account step is run again for positions that appeared after their quotes were looked up.
constexpr int kStepAttempts = 3;

std::string PositionKey(const Position& p) {
  std::string key = p.account_id();
  key.push_back('.');
  key.append(p.symbol());
  key.push_back('.');
  key.append(std::to_string(p.side()));
  return key;
}

}  // namespace

// What an account step hands out of the lock.
struct PerformanceUpdaterServer::StepOutput {
  std::optional<Cash> cash;
  std::vector<Position> positions;
  ::performance::api::Indicator indicator;
  std::vector<std::string> missing;  // symbols without a quote (the step wrote nothing)
  bool done = false;
};

PerformanceUpdaterServer::PerformanceUpdaterServer(api::LiveAccounts& accounts,
                                                   core::base::InstrumentLookup instruments,
                                                   core::base::LastTickLookup last_tick, Scheduler& scheduler,
                                                   events::EventSink* events, UpdaterSettings settings)
    : accounts_(accounts),
      instruments_(std::move(instruments)),
      last_tick_(std::move(last_tick)),
      scheduler_(scheduler),
      events_(events),
      period_(std::max<std::chrono::nanoseconds>(settings.period, kMinUpdatePeriod)),
      on_lock_hold_(std::move(settings.on_lock_hold)) {}

PerformanceUpdaterServer::~PerformanceUpdaterServer() { Stop(); }

void PerformanceUpdaterServer::Init() {
  std::lock_guard lock(ticker_mu_);
  if (started_) return;
  started_ = true;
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
    ticker = std::move(ticker_);
  }
  if (ticker) ticker->Stop();
}

void PerformanceUpdaterServer::FetchQuotes(const std::vector<std::string>& symbols, Quotes& quotes) const {
  for (const std::string& symbol : symbols) {
    if (quotes.contains(symbol)) continue;
    SymbolQuote quote;
    if (instruments_) quote.instrument = instruments_(symbol);
    if (last_tick_) {
      if (auto tick = last_tick_(symbol)) {
        const double price = static_cast<double>(tick->price());
        if (std::isfinite(price) && price > 0) quote.last_price = price;
      }
    }
    quotes.emplace(symbol, std::move(quote));
  }
}

PassStats PerformanceUpdaterServer::RunPass(TimePoint now) {
  std::lock_guard pass(pass_mu_);
  PassStats stats;
  // Quotes are shared by the accounts of one pass: a symbol is looked up once per pass.
  Quotes quotes;
  for (const std::string& account_id : accounts_.AccountIds()) StepAccount(account_id, now, quotes, stats);
  return stats;
}

void PerformanceUpdaterServer::StepAccount(const std::string& account_id, TimePoint now, Quotes& quotes,
                                           PassStats& stats) {
  // The symbols this account needs, read under the shared lock; their quotes are looked up after it.
  std::vector<std::string> symbols;
  const bool known = accounts_.ReadAccount(account_id, [&](core::base::AccountHolder& account) {
    account.GetPositions().ForEach([&](const std::string&, const Position& p) {
      if (!quotes.contains(p.symbol())) symbols.push_back(p.symbol());
    });
  });
  if (!known) return;
  FetchQuotes(symbols, quotes);

  StepOutput out;
  for (int attempt = 1; attempt <= kStepAttempts && !out.done; ++attempt) {
    const bool last_attempt = attempt == kStepAttempts;
    out.missing.clear();
    std::chrono::nanoseconds held{0};
    const bool present = accounts_.WriteAccount(account_id, [&](core::base::AccountHolder& account) {
      const auto start = std::chrono::steady_clock::now();
      // Positions as they stand, with their map keys, before this pass refreshes them: the futures-loss term
      // of available cash reads their stored fpnl.
      const std::vector<std::pair<std::string, Position>> positions = account.GetPositions().Snapshot();
      for (const auto& [key, p] : positions) {
        if (!quotes.contains(p.symbol())) out.missing.push_back(p.symbol());
      }
      if (!out.missing.empty() && !last_attempt) {
        held = std::chrono::steady_clock::now() - start;
        return;
      }
      std::vector<Position> records;
      records.reserve(positions.size());
      for (const auto& entry : positions) records.push_back(entry.second);
      const PositionSums sums = SumPositions(records, quotes);

      const std::optional<core::api::AccountChannel> channel = account.GetAccountChannel().Get();
      const bool live = channel.has_value() && channel->conn_type() == kLiveConnType;
      const Cash cash = account.GetCash().Update([&](Cash& c) {
        if (live) {
          ApplyLiveCashFigures(c, sums);
        } else {
          ApplyCashFigures(c, sums);
        }
      });
      const double watched = live ? cash.fpnl() : cash.pnl();
      auto last = last_cash_.find(account_id);
      if (FigureChanged(last == last_cash_.end() ? std::nullopt : std::optional<double>(last->second), watched)) {
        last_cash_.insert_or_assign(account_id, watched);
        out.cash = cash;
      }

      static const SymbolQuote kNoQuote;
      for (const auto& [key, stored] : positions) {
        if (stored.volume() <= 0) continue;
        auto quote = quotes.find(stored.symbol());
        const SymbolQuote& q = quote == quotes.end() ? kNoQuote : quote->second;
        account.GetPositions().Update(key, [&](Position& p) {
          if (p.volume() <= 0) return;
          ApplyPositionFigures(p, q);
          const std::string position_key = PositionKey(p);
          auto it = last_position_.find(position_key);
          if (FigureChanged(it == last_position_.end() ? std::nullopt : std::optional<double>(it->second), p.fpnl())) {
            last_position_.insert_or_assign(position_key, p.fpnl());
            out.positions.push_back(p);
          }
        });
      }
      out.indicator = BuildIndicator(cash, now);
      out.done = true;
      held = std::chrono::steady_clock::now() - start;
    });
    if (on_lock_hold_) on_lock_hold_(held);
    if (!present) return;
    if (!out.done) {
      ++stats.retries;
      FetchQuotes(out.missing, quotes);
    }
  }
  if (!out.done) return;

  ++stats.accounts;
  events::EventSink* events = events_.load();
  if (events == nullptr) return;
  if (out.cash) {
    events->OnCashCallback(*out.cash);
    ++stats.cash;
  }
  for (const Position& p : out.positions) events->OnPositionCallback(p);
  stats.positions += out.positions.size();
  events->OnIndicatorCallback(out.indicator);
  ++stats.indicators;
}

}  // namespace yv::performance
