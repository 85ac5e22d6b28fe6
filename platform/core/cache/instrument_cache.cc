#include "platform/core/cache/instrument_cache.h"

#include <utility>

namespace yv::cache {

InstrumentCache::InstrumentCache(const Clock& clock, InstrumentCacheOptions options)
    : clock_(clock), logger_(std::move(options.logger)), map_(std::make_shared<const InstrumentMap>()) {}

InstrumentCache::~InstrumentCache() { StopUpdates(); }

void InstrumentCache::Set(std::vector<data::api::Instrument> instruments) {
  SetAsOf(std::move(instruments), clock_.Now());
}

void InstrumentCache::SetAsOf(std::vector<data::api::Instrument> instruments, TimePoint as_of) {
  std::lock_guard<std::mutex> writer(write_mu_);
  // Build the next table outside the readers' lock: a copy of the pointers, then the new records.
  auto next = std::make_shared<InstrumentMap>(*GetMap());
  next->reserve(next->size() + instruments.size());
  for (data::api::Instrument& instrument : instruments) {
    auto record = std::make_shared<const data::api::Instrument>(std::move(instrument));
    const std::string& symbol = record->symbol();
    next->insert_or_assign(symbol, std::move(record));
  }
  InstrumentSnapshot old;
  {
    std::unique_lock<std::shared_mutex> lock(mu_);
    old = std::exchange(map_, std::move(next));
    updated_at_ = as_of;
  }
  // `old` is released here, outside the lock (the last reader of it may free it later).
}

InstrumentPtr InstrumentCache::Get(std::string_view symbol) const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  auto it = map_->find(symbol);
  if (it == map_->end()) return nullptr;
  return it->second;
}

InstrumentSnapshot InstrumentCache::GetMap() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return map_;
}

std::optional<TimePoint> InstrumentCache::UpdatedAt() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  return updated_at_;
}

core::base::InstrumentLookup InstrumentCache::Lookup() const {
  return [this](std::string_view symbol) { return Get(symbol); };
}

void InstrumentCache::SetUpdateCallback(InstrumentRefresh refresh) {
  std::unique_lock<std::shared_mutex> lock(mu_);
  refresh_ = std::move(refresh);
}

Status InstrumentCache::Refresh() {
  InstrumentRefresh refresh;
  std::optional<TimePoint> since;
  {
    std::shared_lock<std::shared_mutex> lock(mu_);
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
    std::shared_lock<std::shared_mutex> lock(mu_);
    if (!refresh_) return false;
  }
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
    updater = std::move(updater_);
  }
  // Stopped outside the lock: it waits for a refresh in progress.
  if (updater) updater->Stop();
}

bool InstrumentCache::Updating() const {
  std::lock_guard<std::mutex> lock(updater_mu_);
  return updater_ != nullptr && !updater_->Done();
}

}  // namespace yv::cache
