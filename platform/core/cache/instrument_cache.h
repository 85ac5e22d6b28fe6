// InstrumentCache: the process-wide table of instruments, symbol to the latest Instrument record that the
// fundamental data service gave. Filled once at start, then refreshed by UpdateUntil through the refresh
// callback (instruments modified since the last update).
//
// Thread-safe. The table is an immutable snapshot: a writer builds a new table (sharing the unchanged
// records) and swaps it in, so readers hold a snapshot of the whole table (GetMap) or one record (Get)
// for as long as they like without a lock and without copying the map, and a refresh never meets a
// reader. Records are never changed once in the cache; entries are never removed.
#ifndef YV_PLATFORM_CORE_CACHE_INSTRUMENT_CACHE_H_
#define YV_PLATFORM_CORE_CACHE_INSTRUMENT_CACHE_H_

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "data.pb.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/cache/symbol_hash.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::cache {

using InstrumentPtr = std::shared_ptr<const data::api::Instrument>;
using InstrumentMap = SymbolMap<InstrumentPtr>;
// One consistent state of the whole table; immutable.
using InstrumentSnapshot = std::shared_ptr<const InstrumentMap>;

// The refresh: the instruments modified since `since` (none: every instrument), or the request's error.
// It must give up within a bounded time (its remote call carries a deadline).
using InstrumentRefresh = std::function<Result<std::vector<data::api::Instrument>>(std::optional<TimePoint> since)>;

struct InstrumentCacheOptions {
  // Refresh failures are logged here as warnings ("instrument refresh failed", field "error").
  Logger logger;
};

class InstrumentCache {
 public:
  // `clock` stamps the updates and must outlive the cache.
  explicit InstrumentCache(const Clock& clock, InstrumentCacheOptions options = {});
  // Stops a running UpdateUntil (waiting for a refresh in progress).
  ~InstrumentCache();
  InstrumentCache(const InstrumentCache&) = delete;
  InstrumentCache& operator=(const InstrumentCache&) = delete;

  // Merges `instruments` by `symbol` (a later record of one symbol wins, absent symbols keep theirs) and
  // sets the last update time to now, also for an empty list.
  void Set(std::vector<data::api::Instrument> instruments);
  // The same with the last update time set to `as_of`: the time the list was asked for, so that changes
  // made while the answer travelled are asked for again by the next refresh.
  void SetAsOf(std::vector<data::api::Instrument> instruments, TimePoint as_of);

  // The record of `symbol` (exact comparison), or null.
  InstrumentPtr Get(std::string_view symbol) const;
  // The whole table as it stands now.
  InstrumentSnapshot GetMap() const;
  // When the table was last updated; none before the first Set.
  std::optional<TimePoint> UpdatedAt() const;

  // The instrument look-up of the account arithmetic and order sizing; valid while the cache lives.
  core::base::InstrumentLookup Lookup() const;

  // Stores the refresh callback (set once at start, before any refresh).
  void SetUpdateCallback(InstrumentRefresh refresh);

  // One refresh now: asks the callback for the changes since the last update and merges them, stamped
  // with the time the request started. A failed refresh changes nothing (the last update time stays, so
  // the next refresh asks for the same changes) and gives the callback's error. FailedPrecondition
  // without a callback.
  Status Refresh();

  // Refreshes every `interval` (the first one interval from now) until `deadline` from now has passed,
  // on `scheduler`, which must outlive the cache; failures are logged and the next tick tries again.
  // Returns at once; false, doing nothing, without a refresh callback. A second call replaces a series
  // still running.
  bool UpdateUntil(Scheduler& scheduler, std::chrono::nanoseconds interval, std::chrono::nanoseconds deadline);
  // Ends a running UpdateUntil series (waiting for a refresh in progress). Idempotent.
  void StopUpdates();
  // True while an UpdateUntil series runs.
  bool Updating() const;

 private:
  const Clock& clock_;
  Logger logger_;

  std::mutex write_mu_;  // serialises writers (Set, SetAsOf), which copy and swap the table

  // The readers' lock, split in shards so that readers on different threads do not share one lock word:
  // a reader takes the shard of its thread shared, a writer takes every shard exclusive (in order).
  static constexpr size_t kReadShards = 16;
  struct alignas(64) ReadShard {
    std::shared_mutex mu;
  };
  class ReadLock;
  class WriteLock;
  mutable std::array<ReadShard, kReadShards> shards_;
  InstrumentSnapshot map_;               // guarded by shards_
  std::optional<TimePoint> updated_at_;  // guarded by shards_
  InstrumentRefresh refresh_;            // guarded by shards_

  mutable std::mutex updater_mu_;
  std::unique_ptr<TickerTask> updater_;  // guarded by updater_mu_
};

}  // namespace yv::cache

#endif  // YV_PLATFORM_CORE_CACHE_INSTRUMENT_CACHE_H_
