/*
 * Runs ScreenAlgoOrder over a table of orders and compares the verdict, status, reason, detail
 * text, position effect and client id with what each row expects. Two sample instruments, one per
 * settlement kind, stand behind a look-up, and the rows start from one sound order that a small
 * lambda may alter. The volume limit is 100 throughout, and a row may ask for an empty look-up in
 * place of the instruments.
 */
#include "platform/tradegw/serv/algo_screening.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace yv::tradegw {
namespace {

using core::api::AlgoOrder;

// Two instruments: a future settled T+0 with a tick of 1, a stock settled T+1 with a tick of 0.01.
core::base::InstrumentLookup Instruments() {
  auto make = [](double tick, int32_t trade_n) {
    auto instrument = std::make_shared<data::api::Instrument>();
    instrument->mutable_info()->set_price_tick(tick);
    instrument->mutable_info()->set_trade_n(trade_n);
    return std::shared_ptr<const data::api::Instrument>(std::move(instrument));
  };
  // The transparent comparator std::less<> lets find take a string_view directly; with the default
  // one the key would first have to be made a std::string.
  const std::map<std::string, std::shared_ptr<const data::api::Instrument>, std::less<>> known = {
      {"SHFE.rb2410", make(1, 0)}, {"SSE.600000", make(0.01, 1)}};
  // Captures the map by value because the look-up outlives this function; a reference would
  // dangle.
  return [known](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
    auto it = known.find(symbol);
    // Null for an unknown symbol, which the screening reads as no tick and no settlement days.
    return it == known.end() ? nullptr : it->second;
  };
}

// A volume-style limit order to open a long position, stamped as the service stamps it.
AlgoOrder Order(const std::string& symbol, double price) {
  // Passes for SHFE.rb2410 at 3500: volume 10 is within 100 and the price is above one tick, so a
  // row's own change is what brings a different outcome.
  AlgoOrder order;
  order.set_cl_ord_id("c1");
  order.set_account_id("a1");
  order.set_symbol(symbol);
  order.set_side(core::api::OrderSide_Buy);
  order.set_position_effect(core::api::PositionEffect_Open);
  order.set_order_type(core::api::OrderType_Limit);
  order.set_order_style(core::api::OrderStyle_Volume);
  order.set_price(price);
  order.set_volume(10);
  order.set_status(core::api::OrderStatus_PendingNew);
  return order;
}

TEST(AlgoScreeningTest, IntakeStyleAndCloseRewrite) {
  // The defaults of `want` describe a forwarded, untouched order: pending-new, no reason, empty
  // detail, effect open. A row names its verdict and then just the fields that differ.
  struct Case {
    const char* label;
    AlgoOrder order;
    bool no_instruments = false;
    struct {
      AlgoVerdict verdict;
      int32_t status = core::api::OrderStatus_PendingNew;
      int32_t reason = 0;
      std::string detail;
      int32_t effect = core::api::PositionEffect_Open;
    } want;
  };
  // Works on a copy and returns it, so a row can be written as one expression; `change` is generic
  // because each lambda has its own type.
  const auto with = [](AlgoOrder order, auto change) {
    change(order);
    return order;
  };
  // The refused rows sit just past a limit: 0.005 is under the tick 0.01, and volume 101 is one
  // above 100. Style 99 is stopped by the intake checks, which put the number in the detail, while
  // the value style is known to them and is stopped by the later style check, whose detail carries
  // no number.
  const Case cases[] = {
      {"a sound order is forwarded as it is", Order("SHFE.rb2410", 3500), false, {.verdict = AlgoVerdict::kForward}},
      {"a limit price under one tick is refused",
       Order("SSE.600000", 0.005),
       false,
       {.verdict = AlgoVerdict::kRefused,
        .status = core::api::OrderStatus_Rejected,
        .reason = core::api::OrderRejectReason_IllegalPrice,
        .detail = "[YVTERM] 委托价不正确: price=0.005 (price tick 0.01)"}},
      {"a stop order reads the tick too",
       with(Order("SHFE.rb2410", 0),
            [](AlgoOrder& o) {
              // The limit price stays 0 here, so the expected detail must name stop_price: 0.5
              // against a tick of 1.
              o.set_order_type(core::api::OrderType_Stop);
              o.set_stop_price(0.5);
            }),
       false,
       {.verdict = AlgoVerdict::kRefused,
        .status = core::api::OrderStatus_Rejected,
        .reason = core::api::OrderRejectReason_IllegalPrice,
        .detail = "[YVTERM] 委托价不正确: stop_price=0.5 (price tick 1)"}},
      {"a market order needs no price",
       with(Order("SHFE.rb2410", 0), [](AlgoOrder& o) { o.set_order_type(core::api::OrderType_Market); }),
       false,
       {.verdict = AlgoVerdict::kForward}},
      {"a volume beyond the channel's is refused",
       with(Order("SHFE.rb2410", 3500), [](AlgoOrder& o) { o.set_volume(101); }),
       false,
       {.verdict = AlgoVerdict::kRefused,
        .status = core::api::OrderStatus_Rejected,
        .reason = core::api::OrderRejectReason_IllegalVolume,
        .detail = "[YVTERM] 委托量不正确: volume=101 (at most 100)"}},
      {"a style no enumeration holds is refused, not published",
       with(Order("SHFE.rb2410", 3500), [](AlgoOrder& o) { o.set_order_style(99); }),
       false,
       {.verdict = AlgoVerdict::kRefused,
        .status = core::api::OrderStatus_Rejected,
        .reason = core::api::OrderRejectReason_OrderStyleNotSupported,
        .detail = "[YVTERM] 委托方式不支持: order_style=99"}},
      {"a value-style order is rejected to be published",
       with(Order("SHFE.rb2410", 3500),
            [](AlgoOrder& o) {
              o.set_order_style(core::api::OrderStyle_Value);
              o.set_value(10000);
            }),
       false,
       {.verdict = AlgoVerdict::kRejected,
        .status = core::api::OrderStatus_Rejected,
        .reason = core::api::OrderRejectReason_OrderStyleNotSupported,
        .detail = "[YVTERM] 委托方式不支持"}},
      {"a close of a T+1 stock closes yesterday's",
       with(Order("SSE.600000", 10), [](AlgoOrder& o) { o.set_position_effect(core::api::PositionEffect_Close); }),
       false,
       {.verdict = AlgoVerdict::kForward, .effect = core::api::PositionEffect_CloseYesterday}},
      {"so does a close of today's",
       with(Order("SSE.600000", 10), [](AlgoOrder& o) { o.set_position_effect(core::api::PositionEffect_CloseToday); }),
       false,
       {.verdict = AlgoVerdict::kForward, .effect = core::api::PositionEffect_CloseYesterday}},
      {"an opening order of a T+1 stock keeps its effect",
       Order("SSE.600000", 10),
       false,
       {.verdict = AlgoVerdict::kForward}},
      {"a close of a T+0 future keeps its effect",
       with(Order("SHFE.rb2410", 3500),
            [](AlgoOrder& o) { o.set_position_effect(core::api::PositionEffect_CloseToday); }),
       false,
       {.verdict = AlgoVerdict::kForward, .effect = core::api::PositionEffect_CloseToday}},
      {"without instruments: no tick, no rewrite",
       with(Order("SSE.600000", 0.005), [](AlgoOrder& o) { o.set_position_effect(core::api::PositionEffect_Close); }),
       true,
       {.verdict = AlgoVerdict::kForward, .effect = core::api::PositionEffect_Close}},
  };
  const core::base::InstrumentLookup instruments = Instruments();
  for (const Case& c : cases) {
    // A default-constructed look-up tests as false, so the screening does not call it: 0.005
    // passes although the stock's tick is 0.01, and the close keeps its effect.
    ScreenedAlgoOrder screened =
        ScreenAlgoOrder(c.order, 100, c.no_instruments ? core::base::InstrumentLookup() : instruments);
    // Expectations rather than assertions, so a failing row is reported by its label and the rows
    // after it still run.
    EXPECT_EQ(screened.verdict, c.want.verdict) << c.label;
    EXPECT_EQ(screened.order.status(), c.want.status) << c.label;
    EXPECT_EQ(screened.order.ord_rej_reason(), c.want.reason) << c.label;
    EXPECT_EQ(screened.order.ord_rej_reason_detail(), c.want.detail) << c.label;
    EXPECT_EQ(screened.order.position_effect(), c.want.effect) << c.label;
    // The client id has to survive each outcome, as the service matches answers to requests by it.
    EXPECT_EQ(screened.order.cl_ord_id(), "c1") << c.label;
  }
}

}  // namespace
}  // namespace yv::tradegw
