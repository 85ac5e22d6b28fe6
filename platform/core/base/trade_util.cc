/*
 * Helpers that take symbols apart, map sides, build position keys and start execution reports.
 * They keep no state of their own, but NewExecRptFromOrder draws its id from the process-wide UUID
 * generator.
 */
#include "platform/core/base/trade_util.h"

#include <google/protobuf/util/time_util.h>

#include "platform/core/base/time_uuid.h"

namespace core::base {

SymbolParts SplitSymbol(std::string_view symbol) {
  // For "SHFE." the dot is the last character, so the second part starts at the end of the symbol
  // and is empty, which is still ok.
  const size_t dot = symbol.find('.');
  if (dot == std::string_view::npos || symbol.find('.', dot + 1) != std::string_view::npos) return {};
  return SymbolParts{symbol.substr(0, dot), symbol.substr(dot + 1), true};
}

// For a given effect the mapping is its own inverse for 1 and 2, so the same call leads from order
// side to position side and back.
int32_t MapSide(int32_t input, int32_t position_effect) {
  const bool open = position_effect == core::api::PositionEffect_Open;
  switch (input) {
    case 1:
      return open ? 1 : 2;
    case 2:
      return open ? 2 : 1;
    default:
      return 0;
  }
}

std::string PositionKey(std::string_view symbol, int32_t position_side) {
  std::string key;
  // Room for the dot and a side of up to three characters; a longer number just makes the string
  // grow.
  key.reserve(symbol.size() + 4);
  key.append(symbol);
  key.push_back('.');
  key.append(std::to_string(position_side));
  return key;
}

core::api::ExecRpt NewExecRptFromOrder(const core::api::Order& order) {
  core::api::ExecRpt rpt;
  rpt.set_exec_id(NewTimeUuid());
  rpt.set_account_id(order.account_id());
  rpt.set_account_name(order.account_name());
  rpt.set_strategy_id(order.strategy_id());
  rpt.set_cl_ord_id(order.cl_ord_id());
  rpt.set_order_id(order.order_id());
  rpt.set_symbol(order.symbol());
  rpt.set_position_effect(order.position_effect());
  rpt.set_side(order.side());
  rpt.set_price(order.price());
  rpt.set_volume(order.volume());
  rpt.set_ord_rej_reason(order.ord_rej_reason());
  rpt.set_ord_rej_reason_detail(order.ord_rej_reason_detail());
  *rpt.mutable_created_at() = google::protobuf::util::TimeUtil::GetCurrentTime();
  return rpt;
}

}  // namespace core::base
