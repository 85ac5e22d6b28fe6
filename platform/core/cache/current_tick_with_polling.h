// CurrentTickWithPolling: the process-wide last-price cache, symbol to the latest Tick with a price above
// 0. A symbol enters through a synchronous fetch on a Get that misses; a polling task then refreshes every
// cached symbol each period with one request.
//
// Fetch rules of a symbol that is not cached:
//  - A Get that misses fetches it at once, in the caller's thread, bounded by `lookup_timeout`; callers
//    that miss the same symbol while a fetch is in flight wait for that fetch instead of sending another.
//  - A failed call (service down, hung, error status) does not count against the symbol: the symbol is
//    remembered as wanted and included in the following polls, so it gets its price as soon as the
//    service answers again; meanwhile further Gets of it answer none without calling, until a back-off
//    (`failure_backoff`, doubling up to `failure_backoff_max`) has passed, and then fetch again.
//  - An answer without a positive price for the symbol counts as a miss; after `max_misses` misses the
//    symbol is fetched at most once per `exhausted_retry` (it may start trading later).
// Ticks are kept under the symbol that the answer names; a tick whose price is 0, negative or not a
// number is ignored, and an entry is never removed.
//
// Thread-safe: Get from any thread, concurrently with the polling task. Get may block for up to
// `lookup_timeout`, so nobody calls it while holding an account or manager lock.
#ifndef YV_PLATFORM_CORE_CACHE_CURRENT_TICK_WITH_POLLING_H_
#define YV_PLATFORM_CORE_CACHE_CURRENT_TICK_WITH_POLLING_H_

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "data.pb.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/cache/symbol_hash.h"
#include "platform/core/cache/tick_source.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"

namespace yv::cache {

using TickPtr = std::shared_ptr<const data::api::Tick>;

struct CurrentTickOptions {
  // The answer fields asked for; empty means "*".
  std::string fields = "symbol,price";
  // The polling period; below 1 s it becomes 1 s.
  std::chrono::nanoseconds period = std::chrono::seconds(3);
  // Deadline of a synchronous fetch on a miss (order sizing waits for it).
  std::chrono::milliseconds lookup_timeout{2000};
  // Deadline of one polling request.
  std::chrono::milliseconds poll_timeout{10000};
  // Answered fetches without a positive price before a symbol is fetched only once per exhausted_retry.
  int max_misses = 17;
  std::chrono::milliseconds exhausted_retry{60000};
  // Wait after a failed fetch before the symbol is fetched synchronously again.
  std::chrono::milliseconds failure_backoff{1000};
  std::chrono::milliseconds failure_backoff_max{30000};
  // Symbols not cached whose fetch state is kept at most; beyond it a miss of a new symbol answers none.
  size_t max_tracked_symbols = 100000;
  // The cache's logger; none: a production logger (JSON lines, info and above) on standard error.
  std::optional<Logger> logger;
};

class CurrentTickWithPolling {
 public:
  // Use NewCurrentTickWithPolling.
  CurrentTickWithPolling(TickSource& source, Scheduler& scheduler, CurrentTickOptions options);
  // Stops the polling task (waiting for a poll in progress).
  ~CurrentTickWithPolling();
  CurrentTickWithPolling(const CurrentTickWithPolling&) = delete;
  CurrentTickWithPolling& operator=(const CurrentTickWithPolling&) = delete;

  // The cached tick of `symbol`; on a miss, fetched by the rules above; null when there is none.
  TickPtr Get(std::string_view symbol);
  // The cached tick without fetching.
  TickPtr Peek(std::string_view symbol) const;

  // The last-tick look-up of the account arithmetic and order sizing; valid while the cache lives.
  core::base::LastTickLookup Lookup();

  // Runs one polling cycle now (the polling task calls it every period).
  void Poll();
  // Ends the polling task. Idempotent.
  void Stop();

  const std::string& fields() const { return fields_; }
  std::chrono::nanoseconds period() const { return period_; }
  size_t size() const;

 private:
  friend std::unique_ptr<CurrentTickWithPolling> NewCurrentTickWithPolling(TickSource&, Scheduler&, CurrentTickOptions);
  static constexpr size_t kShards = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    SymbolMap<TickPtr> ticks;  // guarded by mu
  };
  // One synchronous fetch in flight; waiters block on `cv` until `done`.
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu
  };
  // What is known of a symbol that is not cached.
  struct SymbolState {
    int misses = 0;
    int failures = 0;
    TimePoint retry_at{};  // no synchronous fetch before this
    bool wanted = false;   // its last fetch failed: ask for it in the polls
    std::shared_ptr<Flight> flight;
  };

  Shard& ShardOf(std::string_view symbol) const;
  // Keeps every tick with a positive price; returns how many were kept.
  size_t Store(data::api::Ticks& ticks);
  void FetchOne(std::string_view symbol);
  // Records an answered fetch of `symbol` that left it uncached. Caller holds state_mu_.
  void CountMiss(SymbolState& state, TimePoint now);
  std::chrono::milliseconds FailureBackoff(int failures) const;

  TickSource& source_;
  Scheduler& scheduler_;
  const CurrentTickOptions options_;
  const std::string fields_;
  const std::chrono::nanoseconds period_;
  Logger logger_;

  mutable std::array<Shard, kShards> shards_;

  std::mutex state_mu_;
  SymbolMap<SymbolState> states_;  // guarded by state_mu_

  std::unique_ptr<TickerTask> poller_;
};

// Makes the cache and starts its polling task on `scheduler`; `source` and `scheduler` must outlive it.
std::unique_ptr<CurrentTickWithPolling> NewCurrentTickWithPolling(TickSource& source, Scheduler& scheduler,
                                                                  CurrentTickOptions options = {});

}  // namespace yv::cache

#endif  // YV_PLATFORM_CORE_CACHE_CURRENT_TICK_WITH_POLLING_H_
