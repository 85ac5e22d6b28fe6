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
// An account step takes the lock once for the cash figures, which need one consistent view of every
// position (their sums, and the futures-loss term over the fpnl the positions held before this pass), and
// builds the indicator in the same hold; the positions are then refreshed `positions_per_hold` at a time,
// each group under a hold of its own (a position's figures depend on its own record and its quote alone), so
// a writer of the account waits for at most one group. The positions refreshed are those with a positive
// volume at the cash hold, as they stand when their group is refreshed: one removed in between is skipped,
// one added in between waits for the next pass. Each hold's announcements follow it: the cash, each group's
// positions, then the indicator.
//
// Passes run one after another on the scheduler (a pass that outlasts the period delays the next one; the
// periods that fell inside it are dropped). Thread-safe.
#ifndef YV_PLATFORM_PERFORMANCE_SERV_UPDATER_H_
#define YV_PLATFORM_PERFORMANCE_SERV_UPDATER_H_

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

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
  // How many positions one hold of an account's lock refreshes after the cash hold; 0 refreshes them all in
  // the cash hold.
  size_t positions_per_hold = 32;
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
  // `accounts`, `scheduler` and `events` (receives every announcement) must outlive the updater.
  PerformanceUpdaterServer(api::LiveAccounts& accounts, core::base::InstrumentLookup instruments,
                           core::base::LastTickLookup last_tick, Scheduler& scheduler, events::EventSink& events,
                           UpdaterSettings settings = {});
  ~PerformanceUpdaterServer();
  PerformanceUpdaterServer(const PerformanceUpdaterServer&) = delete;
  PerformanceUpdaterServer& operator=(const PerformanceUpdaterServer&) = delete;

  // Starts the passes: the first one period from now. Later calls do nothing.
  void Init();
  // Ends the passes; a pass in progress is waited for. Idempotent.
  void Stop();

  // One pass at `now` (what each tick runs). Passes never overlap: a second caller waits for the first.
  PassStats RunPass(TimePoint now);

  std::chrono::nanoseconds period() const { return period_; }

 private:
  struct StepOutput;

  // A position of the last-announced table: its symbol and side under its account.
  struct SymbolSideView {
    std::string_view symbol;
    int32_t side = 0;
  };
  struct SymbolSide {
    std::string symbol;
    int32_t side = 0;
    operator SymbolSideView() const { return {symbol, side}; }  // NOLINT: the table's look-up form
  };
  struct SymbolSideHash {
    using is_transparent = void;
    size_t operator()(SymbolSideView key) const;
  };
  struct SymbolSideEqual {
    using is_transparent = void;
    bool operator()(SymbolSideView a, SymbolSideView b) const { return a.side == b.side && a.symbol == b.symbol; }
  };
  // What was last announced of one account.
  struct Announced {
    std::optional<double> cash;  // the watched cash figure
    std::unordered_map<SymbolSide, double, SymbolSideHash, SymbolSideEqual> positions;  // fpnl
  };

  void StepAccount(const std::string& account_id, TimePoint now, Quotes& quotes, PassStats& stats);
  void FetchQuotes(const std::vector<std::string>& symbols, Quotes& quotes) const;
  // Refreshes the figures of `p` (volume > 0) and copies it into `announce` when its fpnl changed.
  static void RefreshPosition(core::api::Position& p, const Quotes& quotes, Announced& announced,
                              std::vector<core::api::Position>* announce);

  api::LiveAccounts& accounts_;
  const core::base::InstrumentLookup instruments_;
  const core::base::LastTickLookup last_tick_;
  Scheduler& scheduler_;
  events::EventSink& events_;
  const std::chrono::nanoseconds period_;
  const size_t positions_per_hold_;
  const std::function<void(std::chrono::nanoseconds)> on_lock_hold_;

  std::mutex pass_mu_;  // one pass at a time; guards what follows
  // What was last announced, by account id (entries are never removed).
  std::unordered_map<std::string, Announced> announced_;
  // The map keys of the positions an account step refreshes (the first `key_count_`; the strings keep their
  // capacity from step to step).
  std::vector<std::string> keys_;
  size_t key_count_ = 0;

  std::mutex ticker_mu_;  // guards ticker_
  std::unique_ptr<TickerTask> ticker_;
  bool started_ = false;  // guarded by ticker_mu_
};

}  // namespace yv::performance

#endif  // YV_PLATFORM_PERFORMANCE_SERV_UPDATER_H_
