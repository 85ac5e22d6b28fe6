/*
 * Holds the latest tick of each symbol, refreshes the cached symbols with one periodic request,
 * and fetches a symbol on demand when Get misses. Concurrent misses on one symbol share a single
 * Flight, so one caller asks the source and the others wait. Symbols without a tick are tracked in
 * states_, which decides when they may be asked for again and whether the next poll includes them.
 * Ticks are guarded per shard and states_ by state_mu_; no lock of either kind is held during a
 * source call.
 */
#include "platform/core/cache/current_tick_with_polling.h"

#include <algorithm>
#include <utility>

namespace yv::cache {
namespace {

// A polling request names every cached symbol; its warning shows at most this much of the list.
constexpr size_t kMaxLoggedSymbolsText = 2048;

// The symbols text of a warning: the whole text, or its first symbols and how many there were in all.
std::string SymbolsForLog(const std::string& joined, size_t count) {
  if (joined.size() <= kMaxLoggedSymbolsText) return joined;
  // Cuts at a comma so that no symbol is shown in part; a text with no comma in that range is cut
  // at the limit itself.
  size_t cut = joined.rfind(',', kMaxLoggedSymbolsText);
  if (cut == std::string::npos) cut = kMaxLoggedSymbolsText;
  return joined.substr(0, cut) + ",... (" + std::to_string(count) + " symbols)";
}

Logger DefaultLogger() {
  LoggerOptions options;
  options.profile = LogProfile::kProduction;
  Result<Logger> logger = BuildLogger(options);
  // Falls back to a default-constructed logger, so a logging failure does not stop the cache from
  // being built.
  return logger.ok() ? *logger : Logger();
}

}  // namespace

// The later members read options_ rather than the moved-from parameter, so options_ must be
// declared before them. A period under one second is raised to one second.
CurrentTickWithPolling::CurrentTickWithPolling(TickSource& source, Scheduler& scheduler, CurrentTickOptions options)
    : source_(source),
      scheduler_(scheduler),
      options_(std::move(options)),
      fields_(options_.fields.empty() ? "*" : options_.fields),
      period_(std::max<std::chrono::nanoseconds>(options_.period, std::chrono::seconds(1))),
      logger_(options_.logger ? *options_.logger : DefaultLogger()) {}

CurrentTickWithPolling::~CurrentTickWithPolling() { Stop(); }

std::unique_ptr<CurrentTickWithPolling> NewCurrentTickWithPolling(TickSource& source, Scheduler& scheduler,
                                                                  CurrentTickOptions options) {
  auto cache = std::make_unique<CurrentTickWithPolling>(source, scheduler, std::move(options));
  CurrentTickWithPolling* self = cache.get();
  // The task keeps a raw pointer to the cache. Moving the returned unique_ptr leaves the object
  // where it is, and the destructor stops the task.
  cache->poller_ = std::make_unique<TickerTask>(scheduler, cache->period(), [self](TimePoint) {
    self->Poll();
    return true;
  });
  return cache;
}

void CurrentTickWithPolling::Stop() {
  // Null when the cache was constructed directly rather than through NewCurrentTickWithPolling.
  if (poller_) poller_->Stop();
}

CurrentTickWithPolling::Shard& CurrentTickWithPolling::ShardOf(std::string_view symbol) const {
  return shards_[SymbolHash()(symbol) % kShards];
}

TickPtr CurrentTickWithPolling::Peek(std::string_view symbol) const {
  Shard& shard = ShardOf(symbol);
  std::shared_lock<std::shared_mutex> lock(shard.mu);
  auto it = shard.ticks.find(symbol);
  return it == shard.ticks.end() ? nullptr : it->second;
}

// A miss can block on the source. The second Peek serves both the caller that fetched and those
// that waited, and gives null when no tick came.
TickPtr CurrentTickWithPolling::Get(std::string_view symbol) {
  if (TickPtr tick = Peek(symbol)) return tick;
  FetchOne(symbol);
  return Peek(symbol);
}

core::base::LastTickLookup CurrentTickWithPolling::Lookup() {
  // Captures this, so the returned function must not outlive the cache.
  return [this](std::string_view symbol) { return Get(symbol); };
}

// Shards are locked one at a time, so under concurrent writes the sum is not a snapshot of one
// moment.
size_t CurrentTickWithPolling::size() const {
  size_t n = 0;
  for (const Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.mu);
    n += shard.ticks.size();
  }
  return n;
}

// Moves the accepted ticks out of the argument. A tick without a positive price is skipped, and
// the symbol keeps its earlier record.
size_t CurrentTickWithPolling::Store(data::api::Ticks& ticks) {
  // Build the records outside the locks, then write each shard's share under its lock once.
  std::array<std::vector<TickPtr>, kShards> by_shard;
  size_t kept = 0;
  for (data::api::Tick& tick : *ticks.mutable_data()) {
    if (!(tick.price() > 0)) continue;  // also refuses NaN
    auto record = std::make_shared<const data::api::Tick>(std::move(tick));
    by_shard[SymbolHash()(record->symbol()) % kShards].push_back(std::move(record));
    ++kept;
  }
  for (size_t i = 0; i < kShards; ++i) {
    if (by_shard[i].empty()) continue;
    std::vector<TickPtr> replaced;
    // Reserved before locking, so collecting the old records allocates nothing under the lock.
    replaced.reserve(by_shard[i].size());
    std::unique_lock<std::shared_mutex> lock(shards_[i].mu);
    for (TickPtr& record : by_shard[i]) {
      auto [it, inserted] = shards_[i].ticks.try_emplace(record->symbol(), nullptr);
      // Also taken when one answer names a symbol twice; the later tick wins.
      if (!inserted) replaced.push_back(std::move(it->second));
      it->second = std::move(record);
    }
    lock.unlock();  // the replaced records are freed after the lock
  }
  return kept;
}

// Doubles from the second failure on: a base of 1 s and a maximum of 10 s give 1, 2, 4, 8, 10 s.
// The loop ends at the maximum, so a high failure count cannot overflow.
std::chrono::milliseconds CurrentTickWithPolling::FailureBackoff(int failures) const {
  std::chrono::milliseconds wait = options_.failure_backoff;
  for (int i = 1; i < failures && wait < options_.failure_backoff_max; ++i) wait *= 2;
  return std::min(wait, options_.failure_backoff_max);
}

// For an answer that brought no usable tick; state_mu_ must be held. With max_misses at 3, the
// first two misses set no wait, and the third and later ones wait exhausted_retry.
void CurrentTickWithPolling::CountMiss(SymbolState& state, TimePoint now) {
  state.wanted = false;
  state.failures = 0;
  ++state.misses;
  state.retry_at = state.misses >= options_.max_misses ? now + options_.exhausted_retry : TimePoint();
}

void CurrentTickWithPolling::FetchOne(std::string_view symbol) {
  std::shared_ptr<Flight> flight;
  {
    std::unique_lock<std::mutex> lock(state_mu_);
    // Takes a shard lock inside state_mu_. Nothing may take them in the opposite order, or the two
    // could deadlock.
    if (Peek(symbol)) return;  // a poll or another fetch brought it meanwhile
    auto it = states_.find(symbol);
    if (it == states_.end()) {
      // At the limit an untracked symbol is not fetched at all, which bounds states_ against
      // endless unknown symbols.
      if (states_.size() >= options_.max_tracked_symbols) return;
      it = states_.try_emplace(std::string(symbol)).first;
    }
    SymbolState& state = it->second;
    if (state.flight) {
      std::shared_ptr<Flight> other = state.flight;
      // Released before waiting, because the fetching thread needs state_mu_ to finish. The copied
      // pointer keeps the Flight alive after the state drops it.
      lock.unlock();
      std::unique_lock<std::mutex> wait(other->mu);
      other->cv.wait(wait, [&] { return other->done; });
      return;
    }
    if (scheduler_.Now() < state.retry_at) return;
    flight = std::make_shared<Flight>();
    state.flight = flight;
  }

  const std::string symbols(symbol);
  Result<data::api::Ticks> answer = source_.GetCurrentTicks(symbols, fields_, options_.lookup_timeout);
  if (answer.ok()) {
    Store(answer.value());
  } else {
    logger_.Warn("updateCurrentTickWithPolling", {LogField("symbol", symbols), ErrorField(answer.status())});
  }
  const bool cached = Peek(symbol) != nullptr;

  {
    std::lock_guard<std::mutex> lock(state_mu_);
    auto it = states_.find(symbol);
    if (it != states_.end()) {
      SymbolState& state = it->second;
      state.flight.reset();
      TimePoint now = scheduler_.Now();
      if (cached) {
        states_.erase(it);
      } else if (answer.ok()) {
        CountMiss(state, now);
      } else {
        ++state.failures;
        // Adds the symbol to the next poll, which ignores retry_at; the backoff holds back
        // on-demand fetches only.
        state.wanted = true;
        state.retry_at = now + FailureBackoff(state.failures);
      }
    }
  }
  {
    std::lock_guard<std::mutex> lock(flight->mu);
    // Set after the tick is stored and the state updated, so a woken caller's Peek sees the
    // outcome.
    flight->done = true;
  }
  flight->cv.notify_all();
}

void CurrentTickWithPolling::Poll() {
  std::vector<std::string> symbols;
  for (const Shard& shard : shards_) {
    std::shared_lock<std::shared_mutex> lock(shard.mu);
    for (const auto& entry : shard.ticks) symbols.push_back(entry.first);
  }
  std::vector<std::string> wanted;
  {
    std::lock_guard<std::mutex> lock(state_mu_);
    for (const auto& [symbol, state] : states_) {
      // A symbol with a fetch under way is left to that fetch.
      if (state.wanted && !state.flight) wanted.push_back(symbol);
    }
  }
  if (symbols.empty() && wanted.empty()) return;

  std::string joined;
  for (const auto* list : {&symbols, &wanted}) {
    for (const std::string& s : *list) {
      if (!joined.empty()) joined += ',';
      joined += s;
    }
  }
  Result<data::api::Ticks> answer = source_.GetCurrentTicks(joined, fields_, options_.poll_timeout);
  if (!answer.ok()) {
    logger_.Warn(
        "updateCurrentTickWithPolling",
        {LogField("symbol", SymbolsForLog(joined, symbols.size() + wanted.size())), ErrorField(answer.status())});
    // Cached ticks and wanted marks stay as they are, so the next poll asks for the same symbols
    // again.
    return;
  }
  const int answered = answer->data_size();
  Store(answer.value());
  logger_.Debug("currentTickWithPolling.poll",
                {LogField("updateFields", fields_), LogField("updateFreq", period_), LogField("ticks", answered)});

  if (wanted.empty()) return;
  std::vector<bool> cached(wanted.size());
  for (size_t i = 0; i < wanted.size(); ++i) cached[i] = Peek(wanted[i]) != nullptr;
  std::lock_guard<std::mutex> lock(state_mu_);
  TimePoint now = scheduler_.Now();
  for (size_t i = 0; i < wanted.size(); ++i) {
    auto it = states_.find(wanted[i]);
    // The lock was free during the request, so the state may have gone or a new fetch may own it.
    if (it == states_.end() || it->second.flight) continue;
    if (cached[i]) {
      // Dropping the state also clears its failure and miss counts.
      states_.erase(it);
    } else if (it->second.wanted) {
      CountMiss(it->second, now);
    }
  }
}

}  // namespace yv::cache
