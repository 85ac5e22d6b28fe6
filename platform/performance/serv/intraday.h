// PerformanceIntradayServer: each trading account's intraday profit curve. Once a period (a minute) it
// takes a point (pnl, the intraday profit ratio, the tick's time) of every account whose pnl changed since its
// last point, keeps the points in memory, and hands the new points of the pass to its saver thread, which
// stores them in one store call; the sampler never waits for the database. Init reloads the points of the
// last calendar day from the store. GetIntradayIndicators answers a curve from memory, only to the owner of
// the account (another user's account is answered as an unknown one: no points).
//
// Memory is bounded by the load window: each pass drops the points that fell out of the last calendar day,
// so an answer reaches back one day, as after a restart. A pnl that is not a finite number gives no point
// (it could neither be compared nor stored).
//
// Locking: an account's figures are read under the gateway's account lock; the curves are guarded by the
// server's own lock, taken after the account lock is released; nothing is called out while it is held.
// Thread-safe.
#ifndef YV_PLATFORM_PERFORMANCE_SERV_INTRADAY_H_
#define YV_PLATFORM_PERFORMANCE_SERV_INTRADAY_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "performance.pb.h"
#include "performance.service.pb.h"
#include "platform/core/api/account_data.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/performance/model/performance_store.h"

namespace yv::performance {

struct IntradaySettings {
  std::chrono::nanoseconds period = std::chrono::seconds(60);
  // How long Shutdown waits for the batches still queued for the store.
  std::chrono::nanoseconds drain_limit = std::chrono::seconds(5);
  Logger logger;  // the "performance" logger
};

class PerformanceIntradayServer final : public api::AccountDataHolder {
 public:
  // `store`, `accounts` and `scheduler` must outlive the server.
  PerformanceIntradayServer(DBModel& store, api::LiveAccounts& accounts, Scheduler& scheduler,
                            IntradaySettings settings = {});
  ~PerformanceIntradayServer() override;
  PerformanceIntradayServer(const PerformanceIntradayServer&) = delete;
  PerformanceIntradayServer& operator=(const PerformanceIntradayServer&) = delete;

  // Loads the points of the last calendar day (a failed load leaves the curves empty and is logged), starts
  // the saver and the sampler (first pass one period from now). Later calls do nothing.
  void Init();

  // Stops the sampler, stores the batches still queued (within the drain limit; the rest is logged as lost)
  // and joins the saver. Idempotent.
  void Shutdown();

  // The account's points, oldest first, when `user_id` owns it; no points for an account without any, an
  // unknown account or another user's account. The request's filter is not applied.
  Result<::performance::api::IndicatorDurations> GetIntradayIndicators(
      std::string_view user_id, const ::performance::api::GetIntradayIndicatorsReq& req);

  // One sampling pass at tick time `tick` (what each tick runs); returns how many points it took.
  size_t RunPass(TimePoint tick);

  // A deleted account's figures (indicators, intraday and daily points), through the gateway's transaction.
  Status DeleteRows(db::Executor& tx, const std::vector<std::string>& account_ids) override;
  // Once the accounts left the gateway: their curves dropped, their points still queued for the store taken
  // out (after a save under way, at most the drain limit), and whatever of theirs was stored since the
  // transaction deleted.
  Status Forget(const std::vector<std::string>& account_ids) override;

  // Waits until every batch handed to the saver so far has been stored (or failed); false on time-out.
  bool WaitSaved(std::chrono::milliseconds timeout);

 private:
  using Curve = std::deque<::performance::api::IndicatorDuration>;

  void SaverLoop();
  void Trim(TimePoint now);  // with mu_ held

  DBModel& store_;
  api::LiveAccounts& accounts_;
  Scheduler& scheduler_;
  const IntradaySettings settings_;

  std::mutex pass_mu_;                             // held across a pass and a Forget; before mu_ and save_mu_
  std::mutex mu_;                                  // the curves
  std::unordered_map<std::string, Curve> curves_;  // guarded by mu_

  std::mutex save_mu_;  // the saver's queue
  std::condition_variable save_cv_;
  std::deque<std::vector<::performance::api::IndicatorDuration>> queued_;  // guarded by save_mu_
  bool saving_ = false;                                                    // guarded by save_mu_
  bool stopping_ = false;                                                  // guarded by save_mu_
  std::thread saver_;

  std::mutex ticker_mu_;
  std::unique_ptr<TickerTask> ticker_;  // guarded by ticker_mu_
  bool started_ = false;                // guarded by ticker_mu_
};

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_SERV_INTRADAY_H_
