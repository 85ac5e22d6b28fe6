// Sizing and splitting one order, the per-order work of the order road before the checkers.
#include <benchmark/benchmark.h>

#include <memory>

#include "platform/core/base/order_sizing.h"
#include "platform/core/base/order_split.h"

namespace {

using core::api::Order;

struct Fixture {
  Fixture() {
    order.set_account_id("acc-1");
    order.set_cl_ord_id("8a1c2e7e-3b2f-11ef-9a4e-0d3f2b6c7a81");
    order.set_symbol("SHFE.rb2410");
    order.set_order_style(core::api::OrderStyle_Value);
    order.set_order_type(core::api::OrderType_Limit);
    order.set_position_effect(core::api::PositionEffect_Close);
    order.set_side(core::api::OrderSide_Sell);
    order.set_price(3500);
    order.set_value(3500 * 10 * 0.1 * 6);
    instrument->set_symbol("SHFE.rb2410");
    instrument->set_multiplier(10);
    instrument->set_margin_ratio(0.1);
    instrument->mutable_info()->set_sec_type(data::api::SecurityType_Future);
    tick->set_symbol("SHFE.rb2410");
    tick->set_price(3501);
    cash.set_nav(1'000'000);
    position.set_symbol("SHFE.rb2410");
    position.set_volume(8);
    position.set_volume_today(3);
  }
  Order order;
  std::shared_ptr<data::api::Instrument> instrument = std::make_shared<data::api::Instrument>();
  std::shared_ptr<data::api::Tick> tick = std::make_shared<data::api::Tick>();
  core::api::Cash cash;
  core::api::Position position;
};

// The sizing at a known current price and the split into close-yesterday and close-today parts.
void BM_SizeAndSplitOrder(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    Order order = f.order;
    yv::Status status = core::base::AdjustOrderWithStyle(order, 3501, &f.cash, &f.position, f.instrument.get());
    auto parts = core::base::SplitOrderIfNecessary(std::move(order), &f.position);
    benchmark::DoNotOptimize(status);
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_SizeAndSplitOrder);

// The same through the gateway's wrapper, with in-memory look-ups standing in for the caches.
void BM_SizeUtilAndSplitOrder(benchmark::State& state) {
  Fixture f;
  const core::base::InstrumentLookup instruments = [&](std::string_view) { return f.instrument; };
  const core::base::LastTickLookup ticks = [&](std::string_view) { return f.tick; };
  for (auto _ : state) {
    Order order = f.order;
    auto outcome = core::base::AdjustOrderWithStyleUtil(order, &f.position, &f.cash, instruments, ticks);
    auto parts = core::base::SplitOrderIfNecessary(std::move(order), &f.position);
    benchmark::DoNotOptimize(outcome);
    benchmark::DoNotOptimize(parts);
  }
}
BENCHMARK(BM_SizeUtilAndSplitOrder);

// The copy of the order alone, the floor under both of the above.
void BM_CopyOrder(benchmark::State& state) {
  Fixture f;
  for (auto _ : state) {
    Order order = f.order;
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_CopyOrder);

}  // namespace

BENCHMARK_MAIN();
