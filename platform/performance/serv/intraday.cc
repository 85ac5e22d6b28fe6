/*
 * Samples each account's profit once a period into in-memory curves and stores the new points from
 * a separate thread. Init loads the recent points, then starts the saver thread and last the
 * ticker. Each tick runs RunPass, which reads the accounts, trims and extends the curves, and
 * queues one batch that SaverLoop takes to the store. pass_mu_ is taken before mu_ or save_mu_,
 * and those two are never held together. Shutdown goes backwards: ticker first, then saver.
 */
#include "platform/performance/serv/intraday.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/performance/serv/figures.h"

namespace yv::performance {
namespace {

using ::performance::api::IndicatorDuration;

int64_t SecondsOf(TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// The figures a point is made of, read under the account lock.
struct Sample {
  std::string account_id;
  double pnl = 0;
  double cum_inout = 0;
};

}  // namespace

PerformanceIntradayServer::PerformanceIntradayServer(DBModel& store, api::LiveAccounts& accounts, Scheduler& scheduler,
                                                     IntradaySettings settings)
    : store_(store), accounts_(accounts), scheduler_(scheduler), settings_(std::move(settings)) {}

PerformanceIntradayServer::~PerformanceIntradayServer() { Shutdown(); }

void PerformanceIntradayServer::Init() {
  {
    std::lock_guard lock(ticker_mu_);
    if (started_) return;
    started_ = true;
  }
  // The curves must be filled before the first pass, which compares each pnl with the last loaded
  // point.
  const TimePoint now = scheduler_.Now();
  Result<std::vector<IndicatorDuration>> loaded = store_.GetAllIntradayIndicators(now);
  if (loaded.ok()) {
    std::lock_guard lock(mu_);
    for (IndicatorDuration& p : *loaded) {
      std::string id = p.account_id();
      curves_[id].push_back(std::move(p));
    }
  } else {
    settings_.logger.Warn("Load intraday indicator failed", {ErrorField(loaded.status())});
  }
  // The saver starts before the ticker, since a pass that finds no running thread leaves its
  // points unsaved.
  saver_ = std::thread([this] { SaverLoop(); });
  std::lock_guard lock(ticker_mu_);
  ticker_ = std::make_unique<TickerTask>(scheduler_, settings_.period, [this](TimePoint tick) {
    RunPass(tick);
    return true;
  });
}

void PerformanceIntradayServer::Shutdown() {
  std::unique_ptr<TickerTask> ticker;
  {
    std::lock_guard lock(ticker_mu_);
    // Also set when Init never ran, so that a later Init starts nothing.
    started_ = true;
    ticker = std::move(ticker_);
  }
  // Stopped ahead of the saver, so that the batches queued up to here can still be drained.
  if (ticker) ticker->Stop();
  {
    std::lock_guard lock(save_mu_);
    stopping_ = true;
  }
  save_cv_.notify_all();
  if (saver_.joinable()) saver_.join();
}

size_t PerformanceIntradayServer::RunPass(TimePoint tick) {
  std::lock_guard pass(pass_mu_);
  std::vector<Sample> samples;
  for (const std::string& id : accounts_.AccountIds()) {
    Sample s;
    const bool found = accounts_.ReadAccount(id, [&](core::base::AccountHolder& account) {
      s.account_id = account.GetAccount().Read([](const core::api::Account& a) { return a.account_id(); });
      account.GetCash().Read([&](const core::api::Cash& cash) {
        s.pnl = cash.pnl();
        s.cum_inout = cash.cum_inout();
        return 0;
      });
    });
    // A NaN never equals the last pnl, so without this check it would add a point on every pass.
    if (found && std::isfinite(s.pnl)) samples.push_back(std::move(s));
  }

  std::vector<IndicatorDuration> batch;
  {
    std::lock_guard lock(mu_);
    // Points that fell out of the day go first, so a quiet account whose last point went gets a fresh one.
    Trim(tick);
    for (const Sample& s : samples) {
      // The lookup may create an empty curve, but that curve gets its point at once. A change of
      // cum_inout alone adds no point, because only pnl is compared, and exactly.
      Curve& curve = curves_[s.account_id];
      if (!curve.empty() && curve.back().pnl() == s.pnl) continue;
      IndicatorDuration point;
      point.set_account_id(s.account_id);
      point.set_pnl(s.pnl);
      point.set_pnl_ratio(IntradayProfitRatio(s.pnl, s.cum_inout));
      point.mutable_created_at()->set_seconds(SecondsOf(tick));
      curve.push_back(point);
      batch.push_back(std::move(point));
    }
  }
  const size_t taken = batch.size();
  if (batch.empty()) return 0;
  {
    std::lock_guard lock(save_mu_);
    if (!stopping_ && saver_.joinable()) {
      queued_.push_back(std::move(batch));
    } else {
      // Without a saver (before Init, or after Shutdown) the points stay in memory only.
      settings_.logger.Warn("Save intraday indicator failed",
                            {{"error", "the intraday saver is not running"}, {"points", std::to_string(taken)}});
      return taken;
    }
  }
  save_cv_.notify_all();
  return taken;
}

void PerformanceIntradayServer::Trim(TimePoint now) {
  // A point exactly at the bound goes too. A pass 25 hours after a point drops it, while one 13
  // hours old stays.
  const int64_t bound = SecondsOf(std::chrono::floor<std::chrono::seconds>(OneDayBefore(now)));
  for (auto it = curves_.begin(); it != curves_.end();) {
    Curve& curve = it->second;
    while (!curve.empty() && curve.front().created_at().seconds() <= bound) curve.pop_front();
    it = curve.empty() ? curves_.erase(it) : std::next(it);
  }
}

void PerformanceIntradayServer::SaverLoop() {
  const auto drain_deadline = [this] { return std::chrono::steady_clock::now() + settings_.drain_limit; };
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::unique_lock lock(save_mu_);
  for (;;) {
    save_cv_.wait(lock, [this] { return stopping_ || !queued_.empty(); });
    // Set once, when the stop is first seen; later rounds share the same limit rather than
    // starting a new one.
    if (stopping_ && !deadline) deadline = drain_deadline();
    if (queued_.empty()) break;
    // Looked at only between batches, so a store call already begun runs to its end.
    if (deadline && std::chrono::steady_clock::now() > *deadline) {
      size_t lost = 0;
      for (const auto& b : queued_) lost += b.size();
      settings_.logger.Warn("Save intraday indicator failed",
                            {{"error", "not stored before the shutdown's limit"}, {"points", std::to_string(lost)}});
      queued_.clear();
      break;
    }
    std::vector<IndicatorDuration> batch = std::move(queued_.front());
    queued_.pop_front();
    // Raised under the same lock as the pop, so WaitSaved and Forget cannot see an empty queue and
    // no save while a batch is still on its way.
    saving_ = true;
    lock.unlock();
    const Status saved = store_.SetIntradayIndicators(batch);
    if (!saved.ok()) settings_.logger.Warn("Save intraday indicator failed", {ErrorField(saved)});
    lock.lock();
    saving_ = false;
    save_cv_.notify_all();
  }
  saving_ = false;
  save_cv_.notify_all();
}

// Works on the rows alone; the curves and the queue are cleared only in Forget, so a transaction
// that rolls back leaves memory as it was.
Status PerformanceIntradayServer::DeleteRows(db::Executor& tx, const std::vector<std::string>& account_ids) {
  return DeleteAccountRows(tx, account_ids);
}

Status PerformanceIntradayServer::Forget(const std::vector<std::string>& account_ids) {
  const auto named = [&account_ids](const IndicatorDuration& point) {
    return std::find(account_ids.begin(), account_ids.end(), point.account_id()) != account_ids.end();
  };
  // A pass under way may have read the accounts before they left the gateway: it ends first.
  std::lock_guard pass(pass_mu_);
  {
    std::lock_guard lock(mu_);
    for (const std::string& id : account_ids) curves_.erase(id);
  }
  {
    // The wait gives a batch already popped time to reach the store, where the delete at the end
    // finds it. Queued points are cut out singly, since a batch mixes accounts.
    std::unique_lock lock(save_mu_);
    save_cv_.wait_for(lock, settings_.drain_limit, [this] { return !saving_; });
    for (std::vector<IndicatorDuration>& batch : queued_) std::erase_if(batch, named);
  }
  return store_.DelAccounts(account_ids);
}

bool PerformanceIntradayServer::WaitSaved(std::chrono::milliseconds timeout) {
  std::unique_lock lock(save_mu_);
  return save_cv_.wait_for(lock, timeout, [this] { return queued_.empty() && !saving_; });
}

Result<::performance::api::IndicatorDurations> PerformanceIntradayServer::GetIntradayIndicators(
    std::string_view user_id, const ::performance::api::GetIntradayIndicatorsReq& req) {
  ::performance::api::IndicatorDurations answer;
  const std::optional<std::string> owner = accounts_.UserOfAccount(req.account_id());
  if (!owner || *owner != user_id) return answer;
  // Copied under the lock and turned into the answer after it, so building a long answer does not
  // hold up a pass.
  Curve copy;
  {
    std::lock_guard lock(mu_);
    auto it = curves_.find(req.account_id());
    if (it != curves_.end()) copy = it->second;
  }
  answer.mutable_data()->Reserve(static_cast<int>(copy.size()));
  for (IndicatorDuration& p : copy) *answer.add_data() = std::move(p);
  return answer;
}

}  // namespace yv::performance
