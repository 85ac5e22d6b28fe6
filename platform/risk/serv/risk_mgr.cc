/*
 * Holds trading rules per account and applies them on two paths that meet in the account's group.
 * The timer path measures cash and leaves a state in each indicator rule; the order path only
 * reads those states, next to throttles, instrument list and position limits that it evaluates on
 * the spot. Configuration calls build their new rules before taking the group's mutex and swap
 * them in under it, so parsing never delays an order and the old rules are destroyed after the
 * unlock. Logs are collected under the mutex and emitted once it is free.
 */
#include "platform/risk/serv/risk_mgr.h"

#include <google/protobuf/util/time_util.h>

#include <fmt/format.h>

#include "platform/core/base/trade_util.h"
#include "platform/core/util/duration.h"

namespace yv::risk {

namespace {

constexpr std::string_view kAllRulesRule = "全部风控规则";
constexpr std::string_view kAllRulesMsg = "正常";
constexpr std::string_view kThrottleRule = "throttle";

// A protobuf Timestamp needs nanos in 0..999,999,999 even before the epoch, while C++ division
// truncates toward zero. For -1.5 s the division gives seconds -1 and nanos -500,000,000; the
// correction turns that into seconds -2 and nanos 500,000,000.
void SetTimestamp(google::protobuf::Timestamp* ts, TimePoint t) {
  const int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t seconds = ns / 1000000000;
  int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    --seconds;
  }
  ts->set_seconds(seconds);
  ts->set_nanos(static_cast<int32_t>(nanos));
}

// The position key "symbol.side" into a buffer kept per thread, so the lookup does not allocate.
const std::string& PositionKeyBuffer(std::string_view symbol, int32_t side) {
  // The returned reference is good only until the next call on the same thread, which overwrites
  // the text. The format must stay equal to the one OnPositionConfigChanged builds its keys with,
  // or the lookup finds no limits: symbol "ABC" and side 1 give "ABC.1" in both.
  thread_local std::string key;
  key.assign(symbol);
  key.push_back('.');
  fmt::format_to(std::back_inserter(key), "{}", side);
  return key;
}

// Decides only whether a log is raised. A rule with another action is still marked executed, and
// its state still counts toward the group's and can still refuse orders.
bool RaisesOnTrigger(int32_t action) {
  return action == ::risk::api::RiskAction_Info || action == ::risk::api::RiskAction_Warn ||
         action == ::risk::api::RiskAction_ForceClose || action == ::risk::api::RiskAction_Stop;
}

}  // namespace

std::string ThrottleMessage(int64_t capacity, std::chrono::nanoseconds window, std::chrono::nanoseconds wait) {
  return fmt::format("流量控制: < {}笔/{}, 需等待: {}", capacity, FormatDuration(window), FormatDuration(wait));
}

struct RiskMgr::Group {
  std::mutex mu;
  bool enable = false;  // guarded by mu, as is everything below
  int32_t state = 0;
  std::optional<InstrumentRisk> instrument;
  // Several limits may share one key, and an order has to pass each of them. The transparent hash
  // and equality let PlaceOrder search with a string_view.
  std::unordered_map<std::string, std::vector<PositionRisk>, TextHash, std::equal_to<>> positions;
  std::vector<IndicatorRisk> indicators;
  std::vector<std::unique_ptr<Limiter>> place_throttles;
  std::vector<std::unique_ptr<Limiter>> cancel_throttles;
};

RiskMgr::RiskMgr(api::LiveAccounts& accounts, Scheduler& scheduler, events::EventSink& events, RiskMgrSettings settings)
    : accounts_(accounts), scheduler_(scheduler), events_(events), settings_(std::move(settings)) {
  settings_.logger.Debug("StartCheckIndicatorRiskRule");
  if (settings_.check_period > std::chrono::nanoseconds(0)) {
    checker_ = std::make_unique<TickerTask>(scheduler_, settings_.check_period, [this](TimePoint) {
      CheckIndicatorRiskRules();
      return true;
    });
  }
}

// The checker's callback captures this, so it has to end before the members it uses are destroyed.
RiskMgr::~RiskMgr() { Stop(); }

void RiskMgr::Stop() {
  // There is no checker when the check period is 0 or less.
  if (checker_) checker_->Stop();
}

// The pointer stays usable after the map lock is gone: groups are never erased, and the unique_ptr
// keeps a group at its address when the map rehashes. The caller must still lock the group's own
// mutex before reading it.
RiskMgr::Group* RiskMgr::FindGroup(std::string_view account_id) const {
  std::shared_lock lock(groups_mu_);
  auto it = groups_.find(account_id);
  return it == groups_.end() ? nullptr : it->second.get();
}

RiskMgr::Group& RiskMgr::GroupFor(std::string_view account_id) {
  if (Group* group = FindGroup(account_id)) return *group;
  std::unique_lock lock(groups_mu_);
  // Another thread may have created the group between the shared lock of FindGroup and this
  // exclusive one. try_emplace then leaves that group in place and inserted is false. The null
  // pointer of a fresh entry is filled before the lock is released, so no reader sees it.
  auto [it, inserted] = groups_.try_emplace(std::string(account_id));
  if (inserted) it->second = std::make_unique<Group>();
  return *it->second;
}

void RiskMgr::OnEnableConfigChanged(const ::risk::api::EnabledConfig& config) {
  Group& group = GroupFor(config.account_id());
  std::lock_guard lock(group.mu);
  // The checker skips a disabled group, so its indicator states stand still. After switching on
  // again, orders are judged by those older states until the next pass.
  group.enable = config.enabled();
}

void RiskMgr::OnThrottleConfigChanged(const ::risk::api::ThrottleRuleConfig& config) {
  std::vector<std::unique_ptr<Limiter>> place;
  std::vector<std::unique_ptr<Limiter>> cancel;
  for (const ::risk::api::ThrottleRule& rule : config.rules()) {
    if (rule.count() < 1 || rule.count() > kMaxLimiterCapacity || !rule.has_duration()) continue;
    const int64_t ns = google::protobuf::util::TimeUtil::DurationToNanoseconds(rule.duration());
    if (ns <= 0) continue;
    std::vector<std::unique_ptr<Limiter>>* list = nullptr;
    if (rule.key() == kPlaceOrderKey) {
      list = &place;
    } else if (rule.key() == kCancelOrderKey) {
      list = &cancel;
    } else {
      continue;
    }
    Result<std::unique_ptr<Limiter>> limiter = NewWindowLimiter(rule.count(), std::chrono::nanoseconds(ns));
    // A rule for which no limiter can be made is left out; the other rules of the configuration
    // still take effect.
    if (limiter.ok()) list->push_back(std::move(limiter).value());
  }
  Group& group = GroupFor(config.account_id());
  std::lock_guard lock(group.mu);
  // Both lists are replaced, whichever keys the configuration names: one that holds only cancel
  // rules leaves orders without a throttle.
  group.place_throttles.swap(place);
  group.cancel_throttles.swap(cancel);
}

void RiskMgr::OnIndicatorConfigChanged(const ::risk::api::IndicatorRuleConfig& config) {
  std::vector<IndicatorRisk> rules;
  rules.reserve(config.rules_size());
  for (const ::risk::api::IndicatorRule& rule : config.rules()) rules.emplace_back(rule);
  Group& group = GroupFor(config.account_id());
  std::lock_guard lock(group.mu);
  // The group's state is left as it was, so the next pass compares the new rules with the result
  // of the old ones. If the old rules left state 2 and the new ones all pass, that pass reports
  // the return to normal.
  group.indicators.swap(rules);
}

void RiskMgr::OnInstrumentConfigChanged(const ::risk::api::InstrumentRuleConfig& config) {
  std::optional<InstrumentRisk> instrument;
  if (config.has_rules() && (config.rules().exchanges_size() > 0 || config.rules().symbols_size() > 0)) {
    instrument.emplace(config.rules());
  }
  Group& group = GroupFor(config.account_id());
  std::lock_guard lock(group.mu);
  group.instrument.swap(instrument);
}

void RiskMgr::OnPositionConfigChanged(const ::risk::api::PositionRuleConfig& config) {
  decltype(Group::positions) positions;
  for (const ::risk::api::PositionRule& rule : config.rules()) {
    // Rules with the same symbol and side are added to one list, not overwritten.
    positions[fmt::format("{}.{}", rule.symbol(), rule.side())].emplace_back(rule);
  }
  Group& group = GroupFor(config.account_id());
  std::lock_guard lock(group.mu);
  group.positions.swap(positions);
}

bool RiskMgr::CheckThrottle(std::vector<std::unique_ptr<Limiter>>& limiters, TimePoint now, std::string* message) {
  // Asked once per walk, so the log fields below are not built for each limiter when debug logging
  // is off.
  const bool debug = settings_.logger.Enabled(LogLevel::kDebug);
  for (const std::unique_ptr<Limiter>& limiter : limiters) {
    // Taking is not undone when a later limiter refuses. With 10 per second followed by 100 per
    // minute, an order refused by the second has still used one of the ten.
    const TakeResult take = limiter->TakeWithTimestamp(1, now);
    if (!take.admitted) {
      *message = ThrottleMessage(limiter->Capacity(), limiter->Duration(), take.wait);
      return false;
    }
    if (debug) {
      settings_.logger.Debug("checkThrottle", {{"capacity", limiter->Capacity()}, {"duration", limiter->Duration()}});
    }
  }
  return true;
}

RiskMgr::Exposure RiskMgr::PositionExposure(const std::string& account_id, const std::string& key) const {
  Exposure exposure;
  // One hold of the account: a fill moves from working to held within one of the gateway's.
  accounts_.ReadAccount(account_id, [&](core::base::AccountHolder& holder) {
    holder.GetPositions().Read(key, [&](const core::api::Position& position) { exposure.held = position.volume(); });
    exposure.working = holder.GetWorkingOrders().Opening(key);
  });
  return exposure;
}

::risk::api::RiskLog RiskMgr::MakeLog(std::string_view account_id, int32_t action, int32_t state, std::string rule,
                                      std::string msg) const {
  ::risk::api::RiskLog log;
  log.set_state(state);
  log.set_action(action);
  log.set_rule(std::move(rule));
  log.set_msg(std::move(msg));
  log.set_account_id(std::string(account_id));
  // The clock is read anew here, so created_at can be slightly later than the updated_at
  // PlaceOrder writes from its earlier reading.
  SetTimestamp(log.mutable_created_at(), scheduler_.Now());
  return log;
}

void RiskMgr::Emit(const ::risk::api::RiskLog& log) {
  events_.OnRiskLogCallback(log);
  // Calling an empty std::function would throw, and the observer is optional.
  if (observer_) observer_(log);
}

bool RiskMgr::PlaceOrder(core::api::Order& order) {
  Group* group = FindGroup(order.account_id());
  if (group == nullptr) return true;
  // Doubles as the verdict: only reject fills it, so an empty log after the block means the order
  // is admitted.
  std::optional<::risk::api::RiskLog> log;
  {
    std::lock_guard lock(group->mu);
    if (!group->enable) return true;
    const TimePoint now = scheduler_.Now();
    // The order gets one combined detail text, while the log keeps rule and message apart. Must
    // run under the group's lock, since its arguments are read from the group's rules.
    auto reject = [&](std::string order_detail, int32_t state, std::string rule, std::string msg) {
      order.set_status(core::api::OrderStatus_Rejected);
      order.set_ord_rej_reason(core::api::OrderRejectReason_RiskRuleCheckFailed);
      order.set_ord_rej_reason_detail(std::move(order_detail));
      SetTimestamp(order.mutable_updated_at(), now);
      log = MakeLog(order.account_id(), ::risk::api::RiskAction_RejectOrder, state, std::move(rule), std::move(msg));
    };

    std::string message;
    // Comes first, so an order that a later check refuses has already used up its place in the
    // throttles.
    if (!CheckThrottle(group->place_throttles, now, &message)) {
      std::string text = "下单" + message;
      reject(text, ::risk::api::RiskState_Ok, std::string(kThrottleRule), text);
    } else if (group->instrument && !group->instrument->Check(order)) {
      const InstrumentRisk& r = *group->instrument;
      reject(r.eval_msg() + ": " + r.eval_expr(), ::risk::api::RiskState_Ok, r.eval_expr(), r.eval_msg());
    } else {
      const bool opening = order.position_effect() == core::api::PositionEffect_Open;
      if (opening && !group->positions.empty()) {
        const std::string& key = PositionKeyBuffer(order.symbol(), HeldSide(order.side(), order.position_effect()));
        auto it = group->positions.find(std::string_view(key));
        if (it != group->positions.end()) {
          // Read once for all limits of the key, so they judge the same figures.
          const Exposure exposure = PositionExposure(order.account_id(), key);
          for (PositionRisk& limit : it->second) {
            if (!limit.Check(order, exposure.held, exposure.working)) {
              reject(limit.eval_msg() + ": " + limit.eval_expr(), ::risk::api::RiskState_Ok, limit.eval_expr(),
                     limit.eval_msg());
              break;
            }
          }
        }
      }
      if (!log) {
        for (const IndicatorRisk& rule : group->indicators) {
          // Nothing is evaluated here: the state dates from the last checker pass, so cash changes
          // since then do not count yet.
          const int32_t state = rule.eval_state();
          if (state == ::risk::api::RiskState_NoTrade || (state == ::risk::api::RiskState_NoOpen && opening)) {
            // The first blocking rule in configuration order is reported, even if a later one is
            // stricter. Unlike the other refusals, the log carries the rule's state instead of Ok.
            reject(rule.eval_msg() + ": " + rule.eval_expr(), state, rule.eval_expr(), rule.eval_msg());
            break;
          }
        }
      }
    }
  }
  if (!log) return true;
  Emit(*log);
  return false;
}

api::CancelCheck RiskMgr::CancelOrder(const core::api::Order& order) {
  api::CancelCheck answer;
  // Paths that let the cancel through return with admit left at its default; only a refusal sets
  // it.
  answer.order = order;
  Group* group = FindGroup(order.account_id());
  if (group == nullptr) return answer;
  std::optional<::risk::api::RiskLog> log;
  {
    std::lock_guard lock(group->mu);
    if (!group->enable) return answer;
    std::string message;
    if (CheckThrottle(group->cancel_throttles, scheduler_.Now(), &message)) return answer;
    std::string detail = "撤单" + message;
    answer.admit = false;
    // Has to come before the setters below, because the assignment replaces the whole report.
    answer.refusal = core::base::NewExecRptFromOrder(order);
    answer.refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_BrokerOption);
    answer.refusal.set_exec_type(core::api::ExecType_CancelRejected);
    answer.refusal.set_ord_rej_reason_detail(detail);
    log = MakeLog(order.account_id(), ::risk::api::RiskAction_RejectCancelOrder, ::risk::api::RiskState_Ok,
                  std::string(kThrottleRule), detail);
  }
  // The log is set by now, as the paths that admit have already returned.
  Emit(*log);
  return answer;
}

void RiskMgr::RegisterCheckers(api::OrderCheckChains& chains) {
  chains.RegisterPlaceOrderChecker([this](core::api::Order& order) { return PlaceOrder(order); });
  chains.RegisterCancelOrderChecker([this](const core::api::Order& order) { return CancelOrder(order); });
}

void RiskMgr::CheckIndicatorRiskRules() {
  // Copies of the cash records first, outside every lock of the manager.
  std::vector<core::api::Cash> cashes;
  for (const std::string& id : accounts_.AccountIds()) {
    accounts_.ReadAccount(id, [&](core::base::AccountHolder& holder) { cashes.push_back(holder.GetCash().Get()); });
  }
  std::vector<::risk::api::RiskLog> logs;
  for (const core::api::Cash& cash : cashes) {
    // Found by the account id inside the cash record, not by the id the record was read under.
    Group* group = FindGroup(cash.account_id());
    if (group == nullptr) continue;
    logs.clear();
    {
      std::lock_guard lock(group->mu);
      if (!group->enable) continue;
      int32_t pass_state = ::risk::api::RiskState_Ok;
      for (IndicatorRisk& rule : group->indicators) {
        // Check stands first so that it runs on each pass, also for a rule already executed; with
        // the operands swapped, such a rule would no longer be evaluated. The executed mark keeps
        // a rule that goes on failing from raising a log every pass.
        if (!rule.Check(cash) && !rule.executed()) {
          rule.set_executed(true);
          if (RaisesOnTrigger(rule.rule().action())) {
            logs.push_back(MakeLog(cash.account_id(), rule.rule().action(), rule.eval_state(), rule.eval_expr(),
                                   rule.eval_msg()));
          }
        }
        // Relies on stricter states having higher numbers. Rules in states 1, 3 and 2 give 3; a
        // state below Ok cannot pull the result under Ok.
        if (rule.eval_state() > pass_state) pass_state = rule.eval_state();
      }
      // Going from 2 to 1 raises the log, and so does 0 to 1 on a first pass, even without any
      // indicator rules. Staying at 1 or going from 1 to 2 adds nothing here.
      if (pass_state != group->state && pass_state == ::risk::api::RiskState_Ok) {
        logs.push_back(MakeLog(cash.account_id(), ::risk::api::RiskAction_Info, ::risk::api::RiskState_Ok,
                               std::string(kAllRulesRule), std::string(kAllRulesMsg)));
      }
      group->state = pass_state;
    }
    for (const ::risk::api::RiskLog& log : logs) Emit(log);
  }
}

void RiskMgr::Forget(const std::vector<std::string>& account_ids) {
  for (const std::string& id : account_ids) {
    // The group is emptied but stays in the map, because another thread may hold a pointer to it
    // from FindGroup. A check that locks it afterwards finds it disabled and admits.
    Group* group = FindGroup(id);
    if (group == nullptr) continue;
    // What the group held is destroyed after its lock is released.
    Group old;
    std::lock_guard lock(group->mu);
    // Swapped field by field because the mutex cannot be moved. A field added to Group needs its
    // own swap here, or it survives into a later account with the same id.
    std::swap(old.enable, group->enable);
    std::swap(old.state, group->state);
    old.instrument.swap(group->instrument);
    old.positions.swap(group->positions);
    old.indicators.swap(group->indicators);
    old.place_throttles.swap(group->place_throttles);
    old.cancel_throttles.swap(group->cancel_throttles);
  }
}

int32_t RiskMgr::GroupState(std::string_view account_id) const {
  Group* group = FindGroup(account_id);
  if (group == nullptr) return 0;
  std::lock_guard lock(group->mu);
  // A disabled group goes on reporting the state of its last pass; Forget sets it back to 0.
  return group->state;
}

}  // namespace yv::risk
