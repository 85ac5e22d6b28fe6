// RiskMgr: pre-trade risk control of every trading account. It keeps one rule group per account (an
// enabled flag, throttles on orders and on cancels, an instrument white or black list, position limits and
// cash-indicator rules), judges each order and cancel the trade gateway is about to route, and every
// check period (3 s) re-evaluates the indicator rules against each account's live cash.
//
// Refusals are data: a refused order gets status 8, reason 1, a detail and its update time written into it;
// a refused cancel is answered with a cancel-rejected execution report (type 19, reason 103). Every refusal
// and every indicator event becomes a RiskLog, published through the EventSink and then handed to the log
// observer (the server's store writer), always after the group's lock is released: a publisher that waits
// for room stops only the call that raised the log, never another account's orders.
//
// Position limits and the checker read the account's live positions and cash through the gateway's account
// table at each check; nothing of an account is kept, so limits follow an account that is replaced or
// deleted (an unknown account holds nothing). A position limit counts the volume held, the opening volume of
// the account's orders on their way to that position (admitted and not final, and fills not held yet) and the
// order's own.
//
// Thread-safe. Locks: the group map is guarded by a reader-writer lock (groups are created on first
// configuration and never removed; Forget empties one); each group by its own mutex, held for one check or one
// configuration change and never across a call out, except the gateway's account reads (the account lock is taken
// inside the group lock, never the other way round). Checks that pass do not allocate.
#ifndef YV_PLATFORM_RISK_SERV_RISK_MGR_H_
#define YV_PLATFORM_RISK_SERV_RISK_MGR_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "account.pb.h"
#include "platform/core/api/live_accounts.h"
#include "platform/core/api/order_checks.h"
#include "platform/core/events/event_sink.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/risk/serv/rate_limiter.h"
#include "platform/risk/serv/risk_checks.h"
#include "risk.pb.h"

namespace yv::risk {

inline constexpr std::string_view kPlaceOrderKey = "place_order";
inline constexpr std::string_view kCancelOrderKey = "cancel_order";

struct RiskMgrSettings {
  // Period of the indicator checker; 0 or less runs no checker (CheckIndicatorRiskRules by hand only).
  std::chrono::nanoseconds check_period = std::chrono::seconds(3);
  // The "risk" logger: debug records "checkThrottle" and "StartCheckIndicatorRiskRule".
  Logger logger;
};

// The text of a throttle refusal: "流量控制: < 2笔/1s, 需等待: 300ms".
std::string ThrottleMessage(int64_t capacity, std::chrono::nanoseconds window, std::chrono::nanoseconds wait);

class RiskMgr {
 public:
  using RiskLogObserver = std::function<void(const ::risk::api::RiskLog&)>;

  // `accounts` (the gateway's live account table), `scheduler` (timers and the clock of every check) and
  // `events` (receives every RiskLog) must outlive the manager. Starts the indicator checker: its
  // first pass one period from now.
  RiskMgr(api::LiveAccounts& accounts, Scheduler& scheduler, events::EventSink& events, RiskMgrSettings settings = {});
  ~RiskMgr();
  RiskMgr(const RiskMgr&) = delete;
  RiskMgr& operator=(const RiskMgr&) = delete;

  // Ends the checker (a pass in progress on another thread is waited for). Idempotent.
  void Stop();

  // Called with every RiskLog after it was published (outside every lock of the manager). Set once, before
  // orders flow.
  void SetRiskLogObserver(RiskLogObserver observer) { observer_ = std::move(observer); }

  // Configuration: each replaces the account's rules of its kind (creating a disabled group for an account
  // seen for the first time) and leaves the other kinds alone.
  //  - enabled: switches the group on or off; its rules, limiters and states stay.
  //  - throttles: new, empty limiters for every rule keyed exactly "place_order" or "cancel_order" whose
  //    count is 1..100,000 and whose duration is positive; other rules limit nothing.
  //  - indicators: new evaluators in state 0 (they refuse nothing until the next checker pass).
  //  - instrument: the list when it names at least one exchange or symbol, else none.
  //  - positions: the limits, grouped by "symbol.side".
  void OnEnableConfigChanged(const ::risk::api::EnabledConfig& config);
  void OnThrottleConfigChanged(const ::risk::api::ThrottleRuleConfig& config);
  void OnIndicatorConfigChanged(const ::risk::api::IndicatorRuleConfig& config);
  void OnInstrumentConfigChanged(const ::risk::api::InstrumentRuleConfig& config);
  void OnPositionConfigChanged(const ::risk::api::PositionRuleConfig& config);

  // The place-order check: true admits. An account without a group, or with a disabled one, passes
  // untouched. Otherwise, in order: the order throttles, the instrument list, the position limits (opening
  // orders only, under the key of the order's symbol and the side its side and effect hold: held, working
  // and the order's volume) and the states the last checker pass left in the indicator rules (state 3
  // refuses every order, state 2 opening orders). The first refusal writes status 8, reason 1, the detail and
  // updated_at into the order and raises a RiskLog with action 4.
  bool PlaceOrder(core::api::Order& order);

  // The cancel check: the cancel throttles of an enabled group. A refusal answers a cancel-rejected
  // execution report made from the order (reason 103, detail "撤单" + the throttle text) and raises a RiskLog
  // with action 5. The order is answered unchanged.
  api::CancelCheck CancelOrder(const core::api::Order& order);

  // Appends PlaceOrder and CancelOrder to the gateway's chains. The manager must outlive the chains' use.
  void RegisterCheckers(api::OrderCheckChains& chains);

  // One checker pass over every account of the gateway's table that has an enabled group: evaluates the
  // indicator rules against a copy of its cash, raises a RiskLog for each rule that newly triggers with an
  // action 2, 3, 6 or 7, and one (action 2, state 1, "全部风控规则", "正常") when the account's state returns to
  // 1 (also on the first pass of an account whose rules all pass).
  void CheckIndicatorRiskRules();

  // Forgets the accounts' rules (deleted accounts): each group is as one never configured (disabled, no
  // rules, limiters or states), so a later account of the same id starts without them.
  void Forget(const std::vector<std::string>& account_ids);

  // The account's state after the last checker pass (0 without a group or before the first pass).
  int32_t GroupState(std::string_view account_id) const;

 private:
  struct Group;
  using GroupMap = std::unordered_map<std::string, std::unique_ptr<Group>, TextHash, std::equal_to<>>;

  Group* FindGroup(std::string_view account_id) const;
  Group& GroupFor(std::string_view account_id);

  // Under the group's lock: the throttle walk for one key. False and the refusing limiter's message when
  // a limiter refuses; the limiters before it keep their stamps.
  bool CheckThrottle(std::vector<std::unique_ptr<Limiter>>& limiters, TimePoint now, std::string* message);
  // What the account holds on `key` now and the opening volume on its way there (working_orders.h), read in
  // one hold of the account; 0 and 0 when the account or position is unknown.
  struct Exposure {
    int64_t held = 0;
    int64_t working = 0;
  };
  Exposure PositionExposure(const std::string& account_id, const std::string& key) const;
  ::risk::api::RiskLog MakeLog(std::string_view account_id, int32_t action, int32_t state, std::string rule,
                               std::string msg) const;
  // Publishes a log and hands it to the observer. Never called with a group lock held.
  void Emit(const ::risk::api::RiskLog& log);

  api::LiveAccounts& accounts_;
  Scheduler& scheduler_;
  events::EventSink& events_;
  const RiskMgrSettings settings_;
  RiskLogObserver observer_;  // set before orders flow, read-only afterwards

  mutable std::shared_mutex groups_mu_;
  GroupMap groups_;  // guarded by groups_mu_; a Group's contents by its own mutex

  std::unique_ptr<TickerTask> checker_;
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RISK_MGR_H_
