// kestrion-se against ctp-sim-front: the broker's order and trade reports, positions and cash as the
// in-test adapter-protocol server receives them.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>

#include "tests/kestrion_suite.h"

namespace yv::testing {
namespace {

// Drives the adapter process from both ends: the in-test server queues orders, cancels and logouts
// and records what the adapter reports, while the simulated front is steered by control commands
// and read back through its journal. Reports arrive asynchronously, so the tests poll the recorded
// lists with a bounded wait instead of reading them at once. Those lists keep growing within a
// test; a step that needs something new takes the list's size first and looks only beyond it. Each
// test ends by queueing a logout and expecting exit code 0. The second fixture starts the front so
// that its day survives a restart.
class KestrionReportsTest : public KestrionSuite {
 protected:
  void SetUp() override {
    KestrionSuite::SetUp();
    StartFront();
  }

  // Filters the server's recorded execution reports in their recorded order, so index 0 is the
  // first trade and a repeat after a restart comes later. The list is built anew on each call, and
  // two calls can differ while the adapter is running.
  std::vector<core::api::ExecRpt> Trades(const std::string& account) {
    std::vector<core::api::ExecRpt> out;
    for (const auto& e : server_->ExecRpts(account)) {
      if (e.exec_type() == core::api::ExecType_Trade) out.push_back(e);
    }
    return out;
  }
};

TEST_F(KestrionReportsTest, AFillIsReportedOnceAsOrderAndTrade) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("fill");
  // The limit of 3600 is above the front's price of 3500, so the buy fills at once and in full.
  core::api::Order buy = LimitOrder("buy-2", "SHFE.rb2410", 1, 1, 3600, 2);
  buy.set_strategy_id("strat-9");
  server_->QueuePlace("fill", OrdersOf({buy}));
  ASSERT_TRUE(WaitOrder(
      "fill", [](auto& o) { return o.cl_ord_id() == "buy-2" && o.status() == core::api::OrderStatus_Filled; }));
  // The order report and the trade report are separate messages, so seeing the order filled does
  // not yet mean the trade has arrived.
  ASSERT_TRUE(server_->WaitUntil([&] { return Trades("fill").size() == 1; }, kWait));
  // Wait out a query round (the trade query repeats the day's trades): still one of each.
  ASSERT_TRUE(server_->WaitUntil([&] { return !server_->Cashes("fill").empty(); }, kWait));
  // One copy is kept here because the reference below points into it; a reference into a temporary
  // list would dangle.
  const auto trades = Trades("fill");
  ASSERT_EQ(trades.size(), 1u);
  const core::api::ExecRpt& t = trades[0];
  EXPECT_EQ(t.account_id(), "fill");
  EXPECT_EQ(t.cl_ord_id(), "buy-2");
  EXPECT_EQ(t.strategy_id(), "strat-9");
  EXPECT_EQ(t.symbol(), "SHFE.rb2410");
  EXPECT_EQ(t.side(), 1);
  EXPECT_EQ(t.position_effect(), 1);
  EXPECT_EQ(t.volume(), 2);
  // The trade carries the front's price, not the order's limit of 3600. The amount is 3500 x 2 =
  // 7000, without the contract multiplier.
  EXPECT_DOUBLE_EQ(t.price(), 3500);
  EXPECT_DOUBLE_EQ(t.amount(), 7000);
  EXPECT_DOUBLE_EQ(t.cost(), 7000) << "amount x margin ratio 0.1 x multiplier 10";
  // With a start position of 0, rfind can match only at the beginning, which makes this a prefix
  // test.
  EXPECT_EQ(t.exec_id().rfind("SHFE:", 0), 0u);
  EXPECT_GT(t.created_at().seconds(), 0);
  // Other states may be reported on the way, so the number of order reports is left open; only the
  // filled state must appear exactly once.
  int filled = 0;
  for (const auto& o : server_->Orders("fill")) {
    EXPECT_EQ(o.cl_ord_id(), "buy-2");
    EXPECT_NE(o.status(), core::api::OrderStatus_PendingNew) << "the placed state is never reported";
    filled += o.status() == core::api::OrderStatus_Filled;
  }
  EXPECT_EQ(filled, 1);
  server_->QueueLogout("fill");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionReportsTest, APartialFillThenACancel) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("part");
  // The depth must be set before the price event, because the event offers the volume in force at
  // that moment. A buy of 3 lots then takes 1 and leaves 2 waiting.
  ASSERT_TRUE(front_->ControlOk("depth rb2410 1").ok());
  ASSERT_TRUE(front_->ControlOk("price rb2410 3501").ok());  // a price event offering one lot
  server_->QueuePlace("part", OrdersOf({LimitOrder("part-3", "SHFE.rb2410", 1, 1, 3600, 3)}));
  std::optional<core::api::Order> partial = WaitOrder(
      "part", [](auto& o) { return o.status() == core::api::OrderStatus_PartiallyFilled && o.filled_volume() == 1; });
  ASSERT_TRUE(partial) << Join(home_->LogLines("part"));
  ASSERT_TRUE(server_->WaitUntil([&] { return Trades("part").size() == 1; }, kWait));
  // The cancel carries only the client order id, so the adapter has to find the broker's order
  // from that alone.
  core::api::Order cancel;
  cancel.set_cl_ord_id("part-3");
  server_->QueueCancel("part", OrdersOf({cancel}));
  std::optional<core::api::Order> canceled =
      WaitOrder("part", [](auto& o) { return o.status() == core::api::OrderStatus_Canceled; });
  ASSERT_TRUE(canceled);
  // Canceling the remaining 2 lots must keep the 1 already filled, and the broker's order id must
  // stay the one seen at the partial fill.
  EXPECT_EQ(canceled->filled_volume(), 1);
  EXPECT_EQ(canceled->order_id(), partial->order_id());
  EXPECT_EQ(Trades("part").size(), 1u);
  EXPECT_EQ(Trades("part")[0].volume(), 1);
  server_->QueueLogout("part");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionReportsTest, PositionsAndCashFromTheQueries) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("pos");
  // Positions and cash come from separate queries, so both are awaited before either list is
  // indexed.
  ASSERT_TRUE(
      server_->WaitUntil([&] { return !server_->Positions("pos").empty() && !server_->Cashes("pos").empty(); }, kWait));
  const core::api::Position first = server_->Positions("pos")[0];
  EXPECT_EQ(first.account_id(), "pos");
  EXPECT_EQ(first.symbol(), "SHFE.rb2410");
  EXPECT_EQ(first.side(), 1);
  EXPECT_EQ(first.volume(), 5) << "3 from earlier days and 2 of today, one position";
  EXPECT_EQ(first.volume_today(), 2);
  EXPECT_EQ(first.available(), 5);
  const core::api::Cash cash = server_->Cashes("pos")[0];
  EXPECT_EQ(cash.account_id(), "pos");
  EXPECT_GT(cash.nav(), 0);
  EXPECT_GT(cash.available(), 0);

  // Close everything: the position that vanished is reported with volume 0.
  server_->QueuePlace("pos", OrdersOf({LimitOrder("ct", "SHFE.rb2410", 2, 3, 3400, 2),
                                       LimitOrder("cy", "SHFE.rb2410", 2, 4, 3400, 3)}));
  // The two closing orders take 2 and 3 lots, matching today's and the earlier holding: 5 - 2 - 3
  // = 0. Their limit of 3400 is below the price, so the sells fill. The whole list can be searched
  // because the reports before the close show 5, not 0.
  ASSERT_TRUE(server_->WaitUntil(
      [&] {
        for (const auto& pos : server_->Positions("pos")) {
          if (pos.symbol() == "SHFE.rb2410" && pos.side() == 1 && pos.volume() == 0) return true;
        }
        return false;
      },
      kWait))
      << Join(home_->LogLines("pos"));
  server_->QueueLogout("pos");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionReportsTest, AFrontDropInsideAPositionAnswerCountsNothingTwice) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("mid");
  // After a cash answer the next query is the positions': drop the link after its first record.
  const size_t cashes = server_->Cashes("mid").size();
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Cashes("mid").size() > cashes; }, kWait));
  ASSERT_TRUE(front_->ControlOk("fault drop_after 1").ok());
  const size_t before = server_->Statuses("mid").size();
  size_t dropped = 0;
  // The search for state 5 starts at the size taken above and stores the index where it was found.
  // The search for state 3 starts one past that index, so the first login's 3 cannot pass for the
  // new one.
  ASSERT_TRUE(WaitState("mid", 5, before, &dropped));
  ASSERT_TRUE(WaitState("mid", 3, dropped + 1));
  // Taken after the new login, so the wait below ends only on a position report that came later.
  const size_t positions = server_->Positions("mid").size();
  ASSERT_TRUE(server_->WaitUntil([&] { return server_->Positions("mid").size() > positions; }, kWait));
  // No order is placed here, so 5 is right for every report, before and after the drop. If the 3
  // or the 2 from the cut answer were carried over, a later report would show 8 or 7.
  for (const auto& pos : server_->Positions("mid")) {
    EXPECT_EQ(pos.volume(), 5) << "a record of the lost answer never adds to a later one";
  }
  server_->QueueLogout("mid");
  EXPECT_EQ(p->Wait(kWait), 0);
}

TEST_F(KestrionReportsTest, ARestartReportsTheDaysOrdersAndTradesAgainWithTheirIds) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("rs");
  // With the price at 3500, the limit of 3600 fills and the limit of 3300 stays resting, which
  // gives the restart one finished and one open order to recover.
  server_->QueuePlace("rs", OrdersOf({LimitOrder("rs-fill", "SHFE.rb2410", 1, 1, 3600, 1),
                                      LimitOrder("rs-rest", "SHFE.rb2410", 1, 1, 3300, 1)}));
  ASSERT_TRUE(server_->WaitUntil([&] { return Trades("rs").size() == 1; }, kWait));
  ASSERT_TRUE(
      WaitOrder("rs", [](auto& o) { return o.cl_ord_id() == "rs-rest" && o.status() == core::api::OrderStatus_New; }));
  const core::api::ExecRpt trade = Trades("rs")[0];
  server_->QueueLogout("rs");
  EXPECT_EQ(p->Wait(kWait), 0);

  // Read after the first process has exited, so everything past this index comes from the second
  // one.
  const size_t orders_before = server_->Orders("rs").size();
  std::unique_ptr<AdapterProcess> again = Start("rs");
  // The server still holds the first run's trade, so the repeated report makes the count 2 and
  // stands at index 1.
  ASSERT_TRUE(server_->WaitUntil([&] { return Trades("rs").size() == 2; }, kWait));
  EXPECT_EQ(Trades("rs")[1].exec_id(), trade.exec_id()) << "the same trade, for the server to recognise";
  EXPECT_EQ(Trades("rs")[1].cl_ord_id(), "rs-fill");
  // A set, because an order may be reported more than once during recovery. Comparing for equality
  // catches a missing order as well as one with an unknown or empty id.
  std::set<std::string> recovered;
  const auto orders = server_->Orders("rs");
  for (size_t i = orders_before; i < orders.size(); ++i) recovered.insert(orders[i].cl_ord_id());
  EXPECT_EQ(recovered, (std::set<std::string>{"rs-fill", "rs-rest"}));
  // The recovered resting order can be canceled by its cl_ord_id.
  core::api::Order cancel;
  cancel.set_cl_ord_id("rs-rest");
  server_->QueueCancel("rs", OrdersOf({cancel}));
  ASSERT_TRUE(WaitOrder(
      "rs", [](auto& o) { return o.cl_ord_id() == "rs-rest" && o.status() == core::api::OrderStatus_Canceled; }));
  server_->QueueLogout("rs");
  EXPECT_EQ(again->Wait(kWait), 0);
}

// Front drops with re-logins while orders flow (KESTRION_FAULT_DROPS sets how many; 5 by default, 100 for
// the fault run): one login per link, no trade twice, no order reference twice, and the position the front
// reports equal to the one the trades make.
TEST_F(KestrionReportsTest, FrontDropsWhileOrdersFlow) {
  // Text that is not a number gives 0 from atoi: no drop is made, and the login count expected
  // below is then 1.
  const char* env = std::getenv("KESTRION_FAULT_DROPS");
  const int drops = env != nullptr ? std::atoi(env) : 5;
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("flow");
  // Atomic because the placer thread reads it while the test thread clears it.
  std::atomic<bool> placing{true};
  std::thread placer([&] {
    for (int i = 0; placing; ++i) {
      server_->QueuePlace("flow", OrdersOf({LimitOrder("flow-" + std::to_string(i), "SHFE.rb2410", 1, 1, 3600, 1)}));
      std::this_thread::sleep_for(50ms);
    }
  });
  for (int d = 0; d < drops; ++d) {
    const size_t before = server_->Statuses("flow").size();
    ASSERT_TRUE(front_->ControlOk("drop u1").ok());
    size_t dropped = 0;
    ASSERT_TRUE(WaitState("flow", 5, before, &dropped)) << d;
    ASSERT_TRUE(WaitState("flow", 3, dropped + 1)) << d << ": logged in again";
  }
  // After the join no further order is queued, so the trades and the position can settle to a
  // common value.
  placing = false;
  placer.join();

  // Every trade once, and the position as the trades make it.
  std::map<std::string, int64_t> trades;
  // Recomputes from the full trade list on each call, so the map is cleared first. Volumes are
  // added per exec id: after 12 distinct one-lot trades the result is 5 + 12 = 17, and a trade
  // reported twice would make it 18. The size check further down uses the map that the last call
  // left.
  auto expected = [&] {
    trades.clear();
    for (const auto& e : Trades("flow")) trades[e.exec_id()] += e.volume();
    int64_t volume = 5;  // held at the start
    for (const auto& [id, v] : trades) volume += v;
    return volume;
  };
  // Polls because orders may still be filling and a position report trails the trades until the
  // next query; only the newest report is compared.
  ASSERT_TRUE(server_->WaitUntil(
      [&] {
        const auto positions = server_->Positions("flow");
        return !positions.empty() && positions.back().volume() == expected();
      },
      kWait))
      << "front " << server_->Positions("flow").back().volume() << ", trades " << expected();
  const auto all = Trades("flow");
  // The map has one entry per exec id, so a repeated report makes the list longer than the map.
  EXPECT_EQ(all.size(), trades.size()) << "a trade reported twice";
  // One login at the start and one after each drop: 5 drops give 6.
  EXPECT_EQ(front_->Journal("ReqUserLogin").size(), static_cast<size_t>(drops) + 1);
  std::set<std::string> refs;
  // insert returns false in second when the reference is already in the set, so a reference reused
  // after a new login fails here.
  for (const auto& e : front_->Journal("ReqOrderInsert")) EXPECT_TRUE(refs.insert(e.at("OrderRef")).second);
  for (const auto& o : server_->Orders("flow")) {
    EXPECT_NE(o.ord_rej_reason_detail(), "报单引用重复") << o.cl_ord_id();
  }
  server_->QueueLogout("flow");
  EXPECT_EQ(p->Wait(kWait), 0);
}

class KestrionFrontRestartTest : public KestrionReportsTest {
 protected:
  // Calls the suite's SetUp directly, skipping the parent's, which would start a front without
  // keep_day.
  void SetUp() override {
    KestrionSuite::SetUp();
    StartFront(kFrontFixture, /*keep_day=*/true);
  }

  // The latest long SHFE.rb2410 position among the account's position reports from report `from` on.
  std::optional<core::api::Position> LatestLong(const std::string& account, size_t from) {
    std::optional<core::api::Position> found;
    const auto positions = server_->Positions(account);
    // Later matches overwrite earlier ones, so the last one wins. The result is empty when nothing
    // matches or when from is at or past the end.
    for (size_t i = from; i < positions.size(); ++i) {
      if (positions[i].symbol() == "SHFE.rb2410" && positions[i].side() == 1) found = positions[i];
    }
    return found;
  }
  // Waits until that position holds `volume`.
  bool WaitLong(const std::string& account, size_t from, int64_t volume) {
    return server_->WaitUntil(
        [&] {
          // Looks at the latest report on each poll, so a volume that was held earlier and has
          // since changed does not count.
          std::optional<core::api::Position> held = LatestLong(account, from);
          return held && held->volume() == volume;
        },
        kWait);
  }
};

// A broker's front that starts again on its trading day has the day as it was. ctp-sim-front is killed and
// started again on its port with its day journal: the adapter logs in again and its queries find the
// position the day's fill made (not the fixture's), the trade once, and the waiting order, which can still be
// cancelled; the next order goes on from there.
TEST_F(KestrionFrontRestartTest, AfterAFrontRestartTheDaysOrdersTradesAndPositionsAreAsTheyWere) {
  std::unique_ptr<AdapterProcess> p = StartLoggedIn("day");
  server_->QueuePlace("day", OrdersOf({LimitOrder("day-fill", "SHFE.rb2410", 1, 1, 3600, 2),
                                       LimitOrder("day-rest", "SHFE.rb2410", 1, 1, 3300, 1)}));
  ASSERT_TRUE(server_->WaitUntil([&] { return Trades("day").size() == 1; }, kWait));
  ASSERT_TRUE(WaitOrder(
      "day", [](auto& o) { return o.cl_ord_id() == "day-rest" && o.status() == core::api::OrderStatus_New; }));
  const std::string exec_id = Trades("day")[0].exec_id();
  ASSERT_TRUE(WaitLong("day", 0, 7)) << "3 from earlier days, 2 of today and the 2 just bought";

  // Taken before the restart, so the state 5 it causes lies at or after this index.
  const size_t statuses = server_->Statuses("day").size();
  ASSERT_TRUE(front_->Restart(/*crash=*/true).ok()) << front_->Log();
  size_t dropped = 0;
  ASSERT_TRUE(WaitState("day", 5, statuses, &dropped));
  ASSERT_TRUE(WaitState("day", 3, dropped + 1)) << Join(home_->LogLines("day"));
  // The queries of the new login answer the day.
  const size_t reports = server_->Positions("day").size();
  // Counting from reports, taken after the new login, keeps out the earlier reports of 7, which
  // would otherwise satisfy the checks without the restarted front having answered.
  ASSERT_TRUE(server_->WaitUntil([&] { return LatestLong("day", reports).has_value(); }, kWait));
  const core::api::Position held = *LatestLong("day", reports);
  EXPECT_EQ(held.volume(), 7) << "the position of the day, not the fixture's 5";
  // 2 of today from the fixture and the 2 bought make 4, leaving the 3 from earlier days in the
  // total of 7.
  EXPECT_EQ(held.volume_today(), 4);
  // The new login may report the trade again, so ids are compared rather than the number of
  // reports.
  std::set<std::string> exec_ids;
  for (const auto& t : Trades("day")) exec_ids.insert(t.exec_id());
  EXPECT_EQ(exec_ids, std::set<std::string>{exec_id}) << "the day's one trade";

  core::api::Order cancel;
  cancel.set_cl_ord_id("day-rest");
  server_->QueueCancel("day", OrdersOf({cancel}));
  ASSERT_TRUE(WaitOrder("day", [](auto& o) {
    return o.cl_ord_id() == "day-rest" && o.status() == core::api::OrderStatus_Canceled;
  })) << Join(home_->LogLines("day"));
  server_->QueuePlace("day", OrdersOf({LimitOrder("day-next", "SHFE.rb2410", 1, 1, 3600, 1)}));
  ASSERT_TRUE(WaitOrder("day", [](auto& o) {
    return o.cl_ord_id() == "day-next" && o.status() == core::api::OrderStatus_Filled;
  })) << Join(home_->LogLines("day"));
  // The restored 7 plus the one lot just bought make 8, which shows that the front continues from
  // the kept day.
  ASSERT_TRUE(WaitLong("day", reports, 8));
  server_->QueueLogout("day");
  EXPECT_EQ(p->Wait(kWait), 0);
}

}  // namespace
}  // namespace yv::testing
