// Small stateless helpers of the order road: symbol splitting, the side mapping between an order's side and
// the side of the position it touches, position keys and execution reports started from an order.
//
// All functions are thread-safe and never fail.
#ifndef YV_PLATFORM_CORE_BASE_TRADE_UTIL_H_
#define YV_PLATFORM_CORE_BASE_TRADE_UTIL_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "account.pb.h"

namespace core::base {

// The parts of a symbol "EXCHANGE.SECID". The views point into the symbol given to SplitSymbol.
struct SymbolParts {
  std::string_view exchange;
  std::string_view sec_id;
  bool ok = false;  // true when the symbol holds exactly one "."
};

// Splits `symbol` at every "."; exactly two parts (either may be empty: "SHFE." gives "SHFE", "", true) give
// them and ok; anything else ("SHSE", "", "A.B.C") gives two empty views and false.
SymbolParts SplitSymbol(std::string_view symbol);

// The side mapping. `input` is an OrderSide or a PositionSide; for an opening order (position effect 1) 1
// maps to 1 and 2 to 2, for any other effect 1 maps to 2 and 2 to 1; any other input gives 0. So an opening
// buy holds a long position and a closing sell closes one.
int32_t MapSide(int32_t input, int32_t position_effect);

// The key of a position in an account's positions map: "%s.%d" of symbol and position side
// ("SHFE.rb2410.1").
std::string PositionKey(std::string_view symbol, int32_t position_side);

// A new execution report for `order`: exec_id a new time-based UUID, created_at now, and account_id,
// account_name, strategy_id, cl_ord_id, order_id, symbol, position_effect, side, price, volume,
// ord_rej_reason and ord_rej_reason_detail copied from the order; exec_type, amount, commission and cost
// stay 0. The caller sets the execution type and the reason.
core::api::ExecRpt NewExecRptFromOrder(const core::api::Order& order);

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_TRADE_UTIL_H_
