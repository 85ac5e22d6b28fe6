/*
 * Evaluates the three kinds of risk rule and builds the texts that explain a failure. An order is
 * matched against exchange and symbol lists or its volume is added to what is held and working,
 * while an indicator rule picks one cash figure and compares it with a threshold. The last
 * failure's texts stay in the evaluator object, so a caller reads them right after a false answer
 * and before the next Check.
 */
#include "platform/risk/serv/risk_checks.h"

#include <cmath>
#include <limits>
#include <optional>

#include <fmt/format.h>

#include "platform/core/base/trade_util.h"

namespace yv::risk {

std::string_view ActionName(int32_t action) {
  switch (action) {
    case 1: return "忽略";
    case 2: return "提示";
    case 3: return "告警";
    case 4: return "拒绝委托";
    case 6: return "强平策略持仓";
    case 7: return "强平策略持仓并停止交易";
    // Number 5 has no name either, so a message built for it ends after the comma.
    default: return "";
  }
}

std::string_view IndicatorDisplayName(int32_t ind) {
  switch (ind) {
    case 1: return "收益";
    case 2: return "浮盈";
    case 3: return "净值";
    case 5: return "持仓占用资金";
    case 6: return "挂单占用资金";
    case 7: return "可用资金";
    case 8: return "风险度";
    default: return "";
  }
}

std::string_view SideName(int32_t side) {
  switch (side) {
    case 1: return "买";
    case 2: return "卖";
    default: return "";
  }
}

std::string FormatFixed6(double value) {
  // NaN and the infinities are spelled out here because fmt would write them in lower case and
  // without a plus sign.
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.6f}", value);
}

std::string FormatList(const google::protobuf::RepeatedPtrField<std::string>& list) {
  std::string out = "[";
  for (int i = 0; i < list.size(); ++i) {
    if (i > 0) out += ' ';
    out += list.Get(i);
  }
  out += ']';
  return out;
}

InstrumentRisk::InstrumentRisk(::risk::api::InstrumentRule rule) : rule_(std::move(rule)) {
  // The sets serve the lookups; the rule is kept beside them because the failure texts print the
  // lists in their configured order, which an unordered set would lose.
  exchanges_.insert(rule_.exchanges().begin(), rule_.exchanges().end());
  symbols_.insert(rule_.symbols().begin(), rule_.symbols().end());
}

bool InstrumentRisk::Check(const core::api::Order& order) {
  const std::string& symbol = order.symbol();
  const std::string_view exchange = core::base::SplitSymbol(symbol).exchange;
  const bool exchange_listed = exchanges_.find(exchange) != exchanges_.end();
  // One match in either list is enough for a white list, so one with both lists empty refuses
  // every order.
  if (!rule_.is_blacklist()) {
    if (exchange_listed || symbols_.find(std::string_view(symbol)) != symbols_.end()) return true;
    eval_expr_ = fmt::format("exchange/symbol not in ({},{})", FormatList(rule_.exchanges()), FormatList(rule_.symbols()));
    eval_msg_ = fmt::format("风控：({})代码不允许交易,委托被拒绝", symbol);
    return false;
  }
  // Tested before the symbol, so an order listed both ways is reported as a restricted market and
  // not as a restricted symbol.
  if (exchange_listed) {
    eval_expr_ = fmt::format("{} in ({})", exchange, FormatList(rule_.exchanges()));
    eval_msg_ = fmt::format("风控：({})市场被限制交易,委托被拒绝", exchange);
    return false;
  }
  if (symbols_.find(std::string_view(symbol)) != symbols_.end()) {
    eval_expr_ = fmt::format("{} in ({})", symbol, FormatList(rule_.symbols()));
    eval_msg_ = fmt::format("风控：({})代码被限制交易,委托被拒绝", symbol);
    return false;
  }
  return true;
}

int32_t HeldSide(int32_t order_side, int32_t position_effect) {
  return core::base::MapSide(order_side, position_effect);
}

bool PositionRisk::Check(const core::api::Order& order, int64_t held_volume, int64_t working_volume) {
  constexpr std::string_view kMsg = "风控；超出持仓限制，委托被拒绝";
  const int64_t volume = order.volume();
  // Rejected before the sum, because a negative volume would lower the total: 12 held and -5
  // ordered would pass a limit of 10.
  if (volume < 0) {
    eval_expr_ = fmt::format("委托数量={}, 应>=0", volume);
    eval_msg_ = kMsg;
    return false;
  }
  int64_t total = 0;
  // The second addition runs only when the first did not overflow, so total is the true sum
  // exactly when overflow is false.
  const bool overflow =
      __builtin_add_overflow(held_volume, working_volume, &total) || __builtin_add_overflow(total, volume, &total);
  // The limit is inclusive: 6 held and 4 ordered pass a value of 10, while 5 ordered make 11 and
  // fail.
  if (!overflow && rule_.value() >= total) return true;
  // The wrapped sum would be meaningless in the text, so the largest count stands in for it.
  if (overflow) total = std::numeric_limits<int64_t>::max();
  eval_expr_ = fmt::format("持仓({}.{})={}, 应<={}", rule_.symbol(), SideName(rule_.side()), total, rule_.value());
  eval_msg_ = kMsg;
  return false;
}

namespace {

using FigureOf = double (*)(const core::api::Cash&);

// How to take the figure a rule on `indicator` compares; null when the indicator names none.
FigureOf FigureFor(int32_t indicator) {
  switch (indicator) {
    case 1: return [](const core::api::Cash& c) { return c.pnl(); };
    case 2: return [](const core::api::Cash& c) { return c.fpnl(); };
    case 3: return [](const core::api::Cash& c) { return c.nav(); };
    case 5: return [](const core::api::Cash& c) { return c.frozen(); };
    case 6: return [](const core::api::Cash& c) { return c.order_frozen(); };
    case 7: return [](const core::api::Cash& c) { return c.available(); };
    // With a nav of 0 the floating-point division gives an infinity, which compares normally (10 /
    // 0 is above 0.8), or NaN for 0 / 0, which satisfies no operator.
    case 8: return [](const core::api::Cash& c) { return c.frozen() / c.nav(); };
    default: return nullptr;
  }
}

// The comparison `op` names, applied; none for a text that names none.
std::optional<bool> Compare(std::string_view op, double left, double right) {
  if (op == "<") return left < right;
  if (op == "=") return left == right;
  if (op == ">") return left > right;
  if (op == "<=") return left <= right;
  if (op == ">=") return left >= right;
  // Kept apart from false so that IsKnownOperator can tell an unknown operator from a comparison
  // that did not hold.
  return std::nullopt;
}

}  // namespace

bool IsKnownIndicator(int32_t indicator) { return FigureFor(indicator) != nullptr; }

bool IsKnownOperator(std::string_view op) { return Compare(op, 0, 0).has_value(); }

bool IndicatorRisk::Check(const core::api::Cash& cash) {
  const FigureOf figure_of = FigureFor(rule_.indicator());
  const double figure = figure_of ? figure_of(cash) : 0;
  // The null test comes first, so the placeholder figure 0 is never compared; an unknown operator
  // counts as not triggered.
  const bool triggered = figure_of && Compare(rule_.operator_(), figure, rule_.value()).value_or(false);
  if (!triggered) {
    eval_state_ = 1;
    eval_expr_.clear();
    // Only a pass clears the flag here. It therefore survives a run of consecutive triggers and
    // starts afresh once the figure has recovered.
    executed_ = false;
    return true;
  }
  const std::string_view name = IndicatorDisplayName(rule_.indicator());
  eval_expr_ = fmt::format("{}({}) {} {})", name, FormatFixed6(figure), rule_.operator_(), FormatFixed6(rule_.value()));
  eval_state_ = rule_.state();
  eval_msg_ = fmt::format("风控: 触发({})指标限制，{}", name, ActionName(rule_.action()));
  return false;
}

}  // namespace yv::risk
