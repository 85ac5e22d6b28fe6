// One account under reports, orders, queries and connection changes from several threads at once: built
// and run under ThreadSanitizer by scripts/test.sh. Bounded in count; asserts only the end state.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/trade_gw_test_support.h"

namespace yv::tradegw {
namespace {

using testing::GatewayHarness;

// Six kinds of access meet on a1: reports, placements, cancels, queries, direct reads and direct
// writes. The services are called without RPC, so the threads contend on the gateway's own state.
// The end state can be computed exactly because each reporter sends a fixed number of distinct
// trades.
TEST(TradeGwStressTest, OneAccountFromManyThreads) {
  GatewayHarness h;
  h.market().Add("DCE.m2409", 4, 0, 10, 3000);
  h.Start();
  TradeGwServer& gw = h.server();
  h.AddAccount("u1", "a1");
  // a2 takes the title changes, while the reports and orders go to a1.
  h.AddAccount("u1", "a2");
  ASSERT_EQ(h.LoginAccount("u1", "a1"), 3);
  h.scheduler().AdvanceBy(std::chrono::seconds(15));  // trades move positions from here on
  auto channel = h.channels().For("a1");

  constexpr int kReports = 2000;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  // Two reporters: order statuses and trades of their own orders.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kReports; ++i) {
        core::api::Order order;
        order.set_account_id("a1");
        // The thread number keeps the ids of the two reporters apart, for example "r0-17" and
        // "r1-17".
        order.set_cl_ord_id("r" + std::to_string(t) + "-" + std::to_string(i));
        // Even rounds report status 1 and odd rounds status 3, each for a new order.
        order.set_status(i % 2 ? 3 : 1);
        channel->PlayOrder(order);
        core::api::ExecRpt trade;
        trade.set_account_id("a1");
        // Distinct execution ids make every trade count: 2 reporters with 2000 trades each give
        // 4000. A repeated id would make the expected totals below wrong.
        trade.set_exec_id("x" + std::to_string(t) + "-" + std::to_string(i));
        trade.set_cl_ord_id(order.cl_ord_id());
        trade.set_symbol("DCE.m2409");
        trade.set_side(1);
        trade.set_position_effect(1);
        trade.set_exec_type(core::api::ExecType_Trade);
        trade.set_volume(1);
        channel->PlayExecRpt(trade);
        // 40 cash reports per reporter, at i = 0, 50, up to 1950, with nav from 1000 to 2950.
        if (i % 50 == 0) {
          core::api::Cash cash;
          cash.set_account_id("a1");
          cash.set_nav(1000 + i);
          channel->PlayCash(cash);
        }
      }
    });
  }
  // Orders and cancels.
  threads.emplace_back([&] {
    // 300 rounds of one order and its cancel, each cancel in a request of its own; the count
    // checked at the end rests on this.
    for (int i = 0; i < 300; ++i) {
      core::api::Orders req;
      core::api::Order* o = req.add_data();
      o->set_account_id("a1");
      o->set_symbol("DCE.m2409");
      o->set_side(1);
      o->set_position_effect(1);
      o->set_order_style(1);
      o->set_volume(1);
      auto answer = gw.trade().PlaceOrders("u1", GatewayHarness::Forward("u1"), req);
      core::api::Orders cancel;
      cancel.add_data()->set_account_id("a1");
      cancel.mutable_data(0)->set_cl_ord_id(answer->data(0).cl_ord_id());
      (void)gw.trade().CancelOrders("u1", GatewayHarness::Forward("u1"), cancel);
    }
  });
  // Queries, the live-account view and connection changes until the others are done.
  threads.emplace_back([&] {
    while (!done.load()) {
      trade::api::GetIntradayOrdersReq orders;
      orders.set_account_id("a1");
      orders.mutable_filter()->set_limit(20);
      (void)gw.trade().GetIntradayOrders("u1", orders);
      trade::api::GetPositionsReq positions;
      positions.set_account_id("a1");
      (void)gw.trade().GetPositions("u1", positions);
      (void)gw.accounts().ReadAccount("a1", [](core::base::AccountHolder& holder) {
        (void)holder.GetCash().Get();
        (void)holder.GetUnfinishedOrders().Size();
      });
    }
  });
  threads.emplace_back([&] {
    // Has no bound of its own and runs until `done` is set; `i` only makes each written value new.
    for (int i = 0; !done.load(); ++i) {
      ::tradegw::api::SetAccountCumInoutReq cum;
      cum.set_account_id("a1");
      cum.set_cum_inout(i);
      (void)gw.connections().SetAccountCumInout("u1", cum);
      core::api::AccountConnection change;
      change.mutable_account()->set_account_id("a2");
      change.mutable_account()->set_title("t" + std::to_string(i));
      (void)gw.connections().SetAccountConnection("u1", change);
      ::tradegw::api::GetAccountStatusesReq statuses;
      statuses.add_account_ids("a1");
      statuses.add_account_ids("a2");
      (void)gw.connections().GetAccountStatuses("u1", statuses);
      (void)gw.accounts().WriteAccount("a1", [i](core::base::AccountHolder& holder) {
        // Writes the same cash record that the reporters' cash reports reach, so the two paths
        // compete for it.
        holder.GetCash().Update([i](core::api::Cash& cash) { cash.set_fpnl(i); });
      });
    }
  });
  // The first three threads (two reporters and the order thread) end by themselves. The other two
  // loop until `done`, so joining them before setting it would hang, and setting it earlier would
  // end the contention too soon.
  for (size_t i = 0; i < 3; ++i) threads[i].join();
  done.store(true);
  for (size_t i = 3; i < threads.size(); ++i) threads[i].join();

  // Read only after every test thread has been joined.
  AccountPtr account = gw.accounts().Find("a1");
  // Every trade opened one lot, each once.
  EXPECT_EQ(account->GetPositions().Get(core::base::PositionKey("DCE.m2409", 1))->volume(), 2 * kReports);
  // Fewer than 4000 would mean a lost trade. The position check above also catches a lost update
  // of the volume, which this count would not show.
  EXPECT_EQ(account->GetIntradayExecRpts().Size(), static_cast<size_t>(2 * kReports));
  EXPECT_EQ(channel->CallCount("CancelOrders"), 300u);
}

}  // namespace
}  // namespace yv::tradegw
