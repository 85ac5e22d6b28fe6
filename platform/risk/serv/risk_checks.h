// The three rule evaluators of risk control and the display names their texts use.
//
//  - InstrumentRisk judges an order against an account's white or black list of exchanges and symbols;
//  - PositionRisk judges an opening order against the largest volume allowed on one side of one symbol,
//    counting what is held, what is on its way there and the order;
//  - IndicatorRisk judges an account's cash record against a threshold on one cash figure and keeps the
//    resulting risk state.
//
// Each Check answers true when the rule passes. On a failure the evaluator keeps `eval_expr`, a short
// statement of what failed, and `eval_msg`, the message for the user; the risk manager copies both into the
// refused order's detail (msg + ": " + expr) and into the RiskLog it raises. A pass leaves the texts of
// InstrumentRisk and PositionRisk as they were; IndicatorRisk empties its expression on a pass and keeps
// its message.
//
// Not thread-safe: the risk manager runs every Check under the lock of the account's rule group. Checks
// that pass never allocate.
#ifndef YV_PLATFORM_RISK_SERV_RISK_CHECKS_H_
#define YV_PLATFORM_RISK_SERV_RISK_CHECKS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "account.pb.h"
#include "risk.pb.h"

namespace yv::risk {

// Display names; the empty text for a number without one.
std::string_view ActionName(int32_t action);        // RiskAction: 1 "忽略" ... 7 "强平策略持仓并停止交易"
std::string_view IndicatorDisplayName(int32_t ind);  // IndicatorName: 1 "收益" ... 8 "风险度"
std::string_view SideName(int32_t side);             // 1 "买", 2 "卖"

// The indicators an indicator rule can watch (those that name a cash figure: 1-3 and 5-8) and the operators it
// can compare with ("<", "=", ">", "<=", ">="); a rule on any other never triggers.
bool IsKnownIndicator(int32_t indicator);
bool IsKnownOperator(std::string_view op);

// The number forms of the texts: %f of a double with six decimals ("+Inf", "-Inf", "NaN" for the others) and
// %v of a list of texts ("[a b]", "[]").
std::string FormatFixed6(double value);
std::string FormatList(const google::protobuf::RepeatedPtrField<std::string>& list);

// Hash and equality that let sets and maps keyed by std::string be searched with a string_view.
struct TextHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
};
using TextSet = std::unordered_set<std::string, TextHash, std::equal_to<>>;

class InstrumentRisk {
 public:
  explicit InstrumentRisk(::risk::api::InstrumentRule rule);

  // Reads the order's symbol; its exchange is the text before the dot when the symbol has exactly one.
  // White list: passes when the exchange or the whole symbol is listed. Black list: fails when the
  // exchange is listed (tested first) or the symbol is listed. Texts compare exactly, case included.
  bool Check(const core::api::Order& order);

  const ::risk::api::InstrumentRule& rule() const { return rule_; }
  const std::string& eval_expr() const { return eval_expr_; }
  const std::string& eval_msg() const { return eval_msg_; }

 private:
  ::risk::api::InstrumentRule rule_;
  TextSet exchanges_;
  TextSet symbols_;
  std::string eval_expr_;
  std::string eval_msg_;
};

// The side of the position an order adds to: for an opening order (effect 1) buy 1 -> long 1 and sell 2 ->
// short 2; for any other effect buy -> 2 and sell -> 1; any other side 0.
int32_t HeldSide(int32_t order_side, int32_t position_effect);

class PositionRisk {
 public:
  explicit PositionRisk(::risk::api::PositionRule rule) : rule_(std::move(rule)) {}

  // Passes when the rule's value is at least the total of `held_volume` (the volume the account holds now on
  // the order's side of the symbol, 0 when it holds none or the account is unknown), `working_volume` (the
  // opening volume of its orders on their way to that position) and the order's volume; a failure's
  // expression shows that total. The sum is checked: an overflow fails. A negative order volume fails.
  bool Check(const core::api::Order& order, int64_t held_volume, int64_t working_volume = 0);

  const ::risk::api::PositionRule& rule() const { return rule_; }
  const std::string& eval_expr() const { return eval_expr_; }
  const std::string& eval_msg() const { return eval_msg_; }

 private:
  ::risk::api::PositionRule rule_;
  std::string eval_expr_;
  std::string eval_msg_;
};

class IndicatorRisk {
 public:
  explicit IndicatorRisk(::risk::api::IndicatorRule rule) : rule_(std::move(rule)) {}

  // Compares the cash figure that the rule names with its value by its operator ("<", "=", ">", "<=",
  // ">=" on doubles; any other operator, an unnamed figure, PNLRatio and a NaN figure never trigger).
  // Not triggered: state 1, expression emptied, `executed` cleared, message kept; answers true.
  // Triggered: state = the rule's state, both texts set, `executed` left alone; answers false.
  bool Check(const core::api::Cash& cash);

  const ::risk::api::IndicatorRule& rule() const { return rule_; }
  int32_t eval_state() const { return eval_state_; }
  const std::string& eval_expr() const { return eval_expr_; }
  const std::string& eval_msg() const { return eval_msg_; }
  bool executed() const { return executed_; }
  void set_executed(bool executed) { executed_ = executed; }

 private:
  ::risk::api::IndicatorRule rule_;
  int32_t eval_state_ = 0;
  std::string eval_expr_;
  std::string eval_msg_;
  bool executed_ = false;
};

}  // namespace yv::risk

#endif  // YV_PLATFORM_RISK_SERV_RISK_CHECKS_H_
