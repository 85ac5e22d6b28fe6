/*
 * Keeps the instrument table as an immutable map behind a shared pointer: writers copy the map,
 * merge their records into the copy and swap it in, while readers copy a pointer under a brief
 * shared lock. Refresh reads the callback and the last update time, calls the callback with no
 * lock held and merges the answer through SetAsOf. UpdateUntil repeats Refresh from a ticker task
 * until a deadline. Writers take write_mu_ first and then all the read shards.
 */
#include "platform/core/cache/instrument_cache.h"

#include <cstdint>
#include <functional>
#include <thread>
#include <utility>

namespace yv::cache {

// Shared hold of the calling thread's shard.
class InstrumentCache::ReadLock {
 public:
  // The lock must be released by the thread that took it, and must not be nested: locking a
  // std::shared_mutex again on a thread that already owns it is undefined. Methods here therefore
  // end one hold before calling another that locks.
  explicit ReadLock(const InstrumentCache& cache) : mu_(cache.shards_[ShardOfThisThread()].mu) { mu_.lock_shared(); }
  ~ReadLock() { mu_.unlock_shared(); }
  ReadLock(const ReadLock&) = delete;
  ReadLock& operator=(const ReadLock&) = delete;

 private:
  static size_t ShardOfThisThread() {
    // Thread ids are addresses with many equal low bits: mix before taking the shard.
    uint64_t h = std::hash<std::thread::id>()(std::this_thread::get_id());
    // The top four bits give 0 to 15, which matches the 16 shards; the modulo keeps the index in
    // range if kReadShards is made smaller.
    return static_cast<size_t>((h * 0x9E3779B97F4A7C15ull) >> 60) % kReadShards;
  }
  std::shared_mutex& mu_;
};

// Exclusive hold of every shard, taken in index order.
class InstrumentCache::WriteLock {
 public:
  // The fixed order matters because SetUpdateCallback does not take write_mu_: two writers locking
  // in different orders could deadlock.
  explicit WriteLock(const InstrumentCache& cache) : cache_(cache) {
    for (ReadShard& shard : cache_.shards_) shard.mu.lock();
  }
  ~WriteLock() {
    // The test comes before the decrement, so the body sees 15 down to 0 and the unsigned index is
    // never used after wrapping.
    for (size_t i = kReadShards; i-- > 0;) cache_.shards_[i].mu.unlock();
  }
  WriteLock(const WriteLock&) = delete;
  WriteLock& operator=(const WriteLock&) = delete;

 private:
  const InstrumentCache& cache_;
};

// map_ starts as an empty table, not null, so readers can dereference it without a check.
InstrumentCache::InstrumentCache(const Clock& clock, InstrumentCacheOptions options)
    : clock_(clock), logger_(std::move(options.logger)), map_(std::make_shared<const InstrumentMap>()) {}

InstrumentCache::~InstrumentCache() { StopUpdates(); }

void InstrumentCache::Set(std::vector<data::api::Instrument> instruments) {
  SetAsOf(std::move(instruments), clock_.Now());
}

void InstrumentCache::SetAsOf(std::vector<data::api::Instrument> instruments, TimePoint as_of) {
  // Held from the copy to the swap. Otherwise two writers could start from the same table, and the
  // later swap would lose the other's records.
  std::lock_guard<std::mutex> writer(write_mu_);
  // Build the next table outside the readers' lock: a copy of the pointers, then the new records.
  auto next = std::make_shared<InstrumentMap>(*GetMap());
  next->reserve(next->size() + instruments.size());
  for (data::api::Instrument& instrument : instruments) {
    auto record = std::make_shared<const data::api::Instrument>(std::move(instrument));
    // The reference points into the record on the heap, so it stays valid when the shared pointer
    // is moved on the next line.
    const std::string& symbol = record->symbol();
    next->insert_or_assign(symbol, std::move(record));
  }
  InstrumentSnapshot old;
  {
    WriteLock lock(*this);
    // Readers wait only for this swap, not for the copying above.
    old = std::exchange(map_, std::move(next));
    updated_at_ = as_of;
  }
  // `old` is released here, outside the lock (the last reader of it may free it later).
}

InstrumentPtr InstrumentCache::Get(std::string_view symbol) const {
  ReadLock lock(*this);
  auto it = map_->find(symbol);
  if (it == map_->end()) return nullptr;
  return it->second;
}

InstrumentSnapshot InstrumentCache::GetMap() const {
  ReadLock lock(*this);
  return map_;
}

std::optional<TimePoint> InstrumentCache::UpdatedAt() const {
  ReadLock lock(*this);
  return updated_at_;
}

core::base::InstrumentLookup InstrumentCache::Lookup() const {
  return [this](std::string_view symbol) { return Get(symbol); };
}

void InstrumentCache::SetUpdateCallback(InstrumentRefresh refresh) {
  WriteLock lock(*this);
  refresh_ = std::move(refresh);
}

Status InstrumentCache::Refresh() {
  InstrumentRefresh refresh;
  std::optional<TimePoint> since;
  {
    ReadLock lock(*this);
    // Copied so that the callback runs unlocked: a slow request would otherwise hold up writers,
    // and SetAsOf below needs this same shard exclusively.
    refresh = refresh_;
    since = updated_at_;
  }
  if (!refresh) return Status::FailedPrecondition("no instrument refresh callback");
  TimePoint started = clock_.Now();
  Result<std::vector<data::api::Instrument>> changes = refresh(since);
  if (!changes.ok()) return changes.status();
  SetAsOf(std::move(changes.value()), started);
  return Status::Ok();
}

bool InstrumentCache::UpdateUntil(Scheduler& scheduler, std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds deadline) {
  {
    ReadLock lock(*this);
    if (!refresh_) return false;
  }
  // The old series is ended before the new one is made, so the two never refresh side by side.
  StopUpdates();
  const TimePoint end = scheduler.Now() + std::chrono::duration_cast<TimePoint::duration>(deadline);
  Scheduler* sched = &scheduler;
  auto ticker = std::make_unique<TickerTask>(scheduler, interval, [this, sched, end](TimePoint tick) {
    // The deadline wins a tie with a tick.
    if (tick >= end || sched->Now() >= end) return false;
    Status status = Refresh();
    if (!status.ok()) logger_.Warn("instrument refresh failed", {ErrorField(status)});
    return true;
  });
  std::lock_guard<std::mutex> lock(updater_mu_);
  updater_ = std::move(ticker);
  return true;
}

void InstrumentCache::StopUpdates() {
  std::unique_ptr<TickerTask> updater;
  {
    std::lock_guard<std::mutex> lock(updater_mu_);
    // Moving the task out leaves updater_ null, so a second or concurrent call finds nothing to
    // stop.
    updater = std::move(updater_);
  }
  // Stopped outside the lock: it waits for a refresh in progress.
  if (updater) updater->Stop();
}

bool InstrumentCache::Updating() const {
  std::lock_guard<std::mutex> lock(updater_mu_);
  // A series that ended at its deadline leaves updater_ set, so the task itself must be asked too.
  return updater_ != nullptr && !updater_->Done();
}

}  // namespace yv::cache
