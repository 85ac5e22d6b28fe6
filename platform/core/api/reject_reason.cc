/*
 * Keeps the reject texts in one constant table that serves both the full listing and the lookup by
 * number. Rows follow the enumeration's declaration order, not numeric order: 17 stands before 15,
 * and 999 before 101. The lookup therefore scans from the front and cannot use the number as an
 * index or a binary search.
 */
#include "platform/core/api/reject_reason.h"

#include <array>

#include "account.pb.h"

namespace core::api {
namespace {

// In the texts of 4 and 5 "ID" is ASCII; in 16 the parentheses and the slash are ASCII, while the
// comma in 101 is the full-width U+FF0C.
constexpr std::array<RejectReasonText, 22> kTexts = {{
    {OrderRejectReason_Unknown, "未知原因"},
    {OrderRejectReason_RiskRuleCheckFailed, "风控过滤"},
    {OrderRejectReason_NoEnoughCash, "资金不足"},
    {OrderRejectReason_NoEnoughPosition, "仓位不足"},
    {OrderRejectReason_IllegalAccountId, "账户ID不正确"},
    {OrderRejectReason_IllegalStrategyId, "策略ID不正确"},
    {OrderRejectReason_IllegalSymbol, "委托代码不正确"},
    {OrderRejectReason_IllegalVolume, "委托量不正确"},
    {OrderRejectReason_IllegalPrice, "委托价不正确"},
    {OrderRejectReason_AccountDisabled, "交易账号被禁用"},
    {OrderRejectReason_AccountDisconnected, "交易账号未连接"},
    {OrderRejectReason_AccountLoggedout, "交易账号未登录"},
    {OrderRejectReason_NotInTradingSession, "非交易时段"},
    {OrderRejectReason_OrderTypeNotSupported, "委托类型柜台不支持"},
    {OrderRejectReason_OrderStyleNotSupported, "委托方式不支持"},
    {OrderRejectReason_Throttle, "流控限制"},
    {OrderRejectReason_SymbolSusppended, "委托代码不可交易(停牌/过期)"},
    {OrderRejectReason_Internal, "内部错误"},
    {CancelOrderRejectReason_OrderFinalized, "委托已是最终状态，不可撤销"},
    {CancelOrderRejectReason_UnknownOrder, "委托不存在"},
    {CancelOrderRejectReason_BrokerOption, "柜台设置"},
    {CancelOrderRejectReason_AlreadyInPendingCancel, "委托撤销中"},
}};

}  // namespace

// The array size is written by hand: too many rows fail to compile, but too few leave trailing
// entries with reason 0 and empty text, which this span would expose.
std::span<const RejectReasonText> OrderRejectReasonTexts() { return kTexts; }

std::string_view OrderRejectReasonText(int32_t reason) {
  for (const RejectReasonText& entry : kTexts) {
    if (entry.reason == reason) return entry.text;
  }
  return {};
}

}  // namespace core::api
