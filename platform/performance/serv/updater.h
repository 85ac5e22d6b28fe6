// PerformanceUpdaterServer: keeps the derived figures of every trading account current. Once per period it
// walks the trade gateway's live accounts and, for each one:
//  - recomputes the derived cash figures in the gateway's own cash record (fpnl, frozen, market_value and
//    pnl; for an account whose channel is not live also nav and available) and announces the cash record
//    when its watched figure (fpnl of a live account, pnl of any other) changed since it was last announced;
//  - recomputes price, fpnl, cost and market_value of every position with a positive volume and announces
//    each position whose fpnl changed since it was last announced (long and short apart);
//  - announces a fresh Indicator (pnl_ratio, pnl_ratio_annual, risk_ratio), changed or not.
// An account is live when its channel description has conn_type 2.
//
// Locking: instruments and last prices are looked up with no lock held (a slow price service never holds an
// account); the account step then runs under the gateway's account lock without blocking or calling out,
// and the announcements go to the EventSink after the lock is released. A position that appears between the
// look-up and the step has its quote looked up and the step is run again (a few times at most; after that
// a symbol still missing counts as having neither instrument nor price for this pass).
//
// Passes run one after another on the scheduler (a pass that outlasts the period delays the next one; the
// periods that fell inside it are dropped). Thread-safe.
#ifndef YV_PLATFORM_PERFORMANCE_SERV_UPDATER_H_
#define YV_PLATFORM_PERFORMANCE_SERV_UPDATER_H_

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "platform/core/api/live_accounts.h"
#include "platform/core/base/market_lookup.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/scheduler.h"
#include "platform/performance/serv/figures.h"

namespace yv::performance {

// The shortest period of the passes.
inline constexpr std::chrono::seconds kMinUpdatePeriod{1};

struct UpdaterSettings {
  // The period of the passes; raised to kMinUpdatePeriod when shorter.
  std::chrono::nanoseconds period = std::chrono::seconds(5);
  // Told, after the lock is released, how long each account step held the account lock (benchmarks).
  std::function<void(std::chrono::nanoseconds)> on_lock_hold;
};

// What one pass did.
struct PassStats {
  size_t accounts = 0;    // account steps run
  size_t cash = 0;        // cash records announced
  size_t positions = 0;   // positions announced
  size_t indicators = 0;  // indicators announced
  size_t retries = 0;     // steps run again for positions that appeared after the look-up
};

class PerformanceUpdaterServer {
 public:
  // `accounts` and `scheduler` must outlive the updater; `events` may be null until SetEventSink (nothing is
  // announced meanwhile, the figures are still written).
  PerformanceUpdaterServer(api::LiveAccounts& accounts, core::base::InstrumentLookup instruments,
                           core::base::LastTickLookup last_tick, Scheduler& scheduler, events::EventSink* events,
                           UpdaterSettings settings = {});
  ~PerformanceUpdaterServer();
  PerformanceUpdaterServer(const PerformanceUpdaterServer&) = delete;
  PerformanceUpdaterServer& operator=(const PerformanceUpdaterServer&) = delete;

  void SetEventSink(events::EventSink* events) { events_.store(events); }

  // Starts the passes: the first one period from now. Later calls do nothing.
  void Init();
  // Ends the passes; a pass in progress is waited for. Idempotent.
  void Stop();

  // One pass at `now` (what each tick runs). Passes never overlap: a second caller waits for the first.
  PassStats RunPass(TimePoint now);

  std::chrono::nanoseconds period() const { return period_; }

 private:
  struct StepOutput;

  void StepAccount(const std::string& account_id, TimePoint now, Quotes& quotes, PassStats& stats);
  void FetchQuotes(const std::vector<std::string>& symbols, Quotes& quotes) const;

  api::LiveAccounts& accounts_;
  const core::base::InstrumentLookup instruments_;
  const core::base::LastTickLookup last_tick_;
  Scheduler& scheduler_;
  std::atomic<events::EventSink*> events_;
  const std::chrono::nanoseconds period_;
  const std::function<void(std::chrono::nanoseconds)> on_lock_hold_;

  std::mutex pass_mu_;  // one pass at a time; guards the two tables below
  // The watched cash figure last announced, by account id.
  std::unordered_map<std::string, double> last_cash_;
  // The fpnl last announced, by "account.symbol.side".
  std::unordered_map<std::string, double> last_position_;

  std::mutex ticker_mu_;  // guards ticker_
  std::unique_ptr<TickerTask> ticker_;
  bool started_ = false;  // guarded by ticker_mu_
};

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_SERV_UPDATER_H_
