// The order road's admission with risk control's manager in its chain, as start-up wires them: position limits
// that count what is on its way (earlier parts of a call, concurrent calls, fills whose trade or position report
// has not come), close-all that nets working closes, and a delete that refuses while orders work and admits
// nothing once it has begun. Over the scripted channel, with the reports played as a broker's side sends them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/base/trade_util.h"
#include "platform/risk/serv/risk_mgr.h"
#include "platform/tradegw/serv/trade_gw_test_support.h"

namespace yv::tradegw {
namespace {

using testing::GatewayHarness;

constexpr char kSymbol[] = "SHFE.rb2410";
constexpr char kRefusal[] = "风控；超出持仓限制，委托被拒绝";

class OrderAdmissionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.market().Add(kSymbol, 4, 0, 10, 3500);
    h_.market().Add("DCE.m2409", 4, 0, 10, 3000);
    h_.Start();
    risk_ = std::make_unique<risk::RiskMgr>(h_.server().accounts(), h_.scheduler(), h_.sink(),
                                            risk::RiskMgrSettings{.check_period = std::chrono::nanoseconds(0)});
    risk_->RegisterCheckers(h_.server());
    h_.AddAccount("u1", "a1");
    ASSERT_EQ(h_.LoginAccount("u1", "a1"), 3);
    ::risk::api::EnabledConfig enabled;
    enabled.set_account_id("a1");
    enabled.set_enabled(true);
    risk_->OnEnableConfigChanged(enabled);
    ::risk::api::PositionRuleConfig limits;
    limits.set_account_id("a1");
    for (int32_t side : {1, 2}) {
      ::risk::api::PositionRule* rule = limits.add_rules();
      rule->set_symbol(kSymbol);
      rule->set_side(side);
      rule->set_value(10);
    }
    risk_->OnPositionConfigChanged(limits);
  }

  TradeGwServer& gw() { return h_.server(); }
  std::shared_ptr<testing::ScriptedChannel> Channel() { return h_.channels().For("a1"); }

  static core::api::Order NewOrder(int32_t side, int32_t effect, int64_t volume, const std::string& symbol = kSymbol) {
    core::api::Order o;
    o.set_account_id("a1");
    o.set_symbol(symbol);
    o.set_side(side);
    o.set_position_effect(effect);
    o.set_order_type(1);
    o.set_order_style(1);
    o.set_price(3500);
    o.set_volume(volume);
    return o;
  }

  // One call of `count` orders like `order`; its answer.
  core::api::Orders Place(const core::api::Order& order, int count = 1) {
    core::api::Orders req;
    for (int i = 0; i < count; ++i) *req.add_data() = order;
    auto answer = gw().trade().PlaceOrders("u1", GatewayHarness::Forward("u1"), req);
    EXPECT_TRUE(answer.ok());
    return answer.ok() ? *answer : core::api::Orders();
  }

  // The orders the channel received, over every PlaceOrders call.
  std::vector<core::api::Order> Forwarded() {
    std::vector<core::api::Order> out;
    for (const auto& call : Channel()->Calls("PlaceOrders")) {
      for (const auto& o : call.orders.data()) out.push_back(o);
    }
    return out;
  }
  int64_t ForwardedVolume() {
    int64_t volume = 0;
    for (const auto& o : Forwarded()) volume += o.volume();
    return volume;
  }

  // The broker's side: the order filled whole, then (or not) its trade.
  void Fill(core::api::Order order, bool with_trade = true) {
    order.set_status(core::api::OrderStatus_Filled);
    order.set_filled_volume(order.volume());
    Channel()->PlayOrder(order);
    if (!with_trade) return;
    core::api::ExecRpt trade = core::base::NewExecRptFromOrder(order);
    trade.set_exec_type(core::api::ExecType_Trade);
    Channel()->PlayExecRpt(trade);
  }
  void ReportPosition(int32_t side, int64_t volume, int64_t today) {
    core::api::Position p;
    p.set_account_id("a1");
    p.set_symbol(kSymbol);
    p.set_side(side);
    p.set_volume(volume);
    p.set_volume_today(today);
    p.set_available(volume);
    p.set_available_today(today);
    Channel()->PlayPosition(p);
  }
  int64_t Held(int32_t side) {
    int64_t volume = 0;
    gw().accounts().ReadAccount("a1", [&](core::base::AccountHolder& holder) {
      holder.GetPositions().Read(core::base::PositionKey(kSymbol, side),
                                 [&](const core::api::Position& p) { volume = p.volume(); });
    });
    return volume;
  }

  GatewayHarness h_;
  std::unique_ptr<risk::RiskMgr> risk_;
};

TEST_F(OrderAdmissionTest, EarlierPartsOfACallCount) {
  const struct {
    const char* name;
    core::api::Order order;
    int count;
    int admitted;
    std::string first_refusal;
  } cases[] = {
      {.name = "20 one-lot buys",
       .order = NewOrder(1, 1, 1),
       .count = 20,
       .admitted = 10,
       .first_refusal = "持仓(SHFE.rb2410.买)=11, 应<=10"},
      {.name = "3 sells of 4",
       .order = NewOrder(2, 1, 4),
       .count = 3,
       .admitted = 2,
       .first_refusal = "持仓(SHFE.rb2410.卖)=12, 应<=10"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Channel()->ClearCalls();
    const core::api::Orders answer = Place(c.order, c.count);
    ASSERT_EQ(answer.data_size(), c.count);
    EXPECT_EQ(static_cast<int>(Forwarded().size()), c.admitted);
    for (int i = 0; i < c.count; ++i) {
      EXPECT_EQ(answer.data(i).status(),
                i < c.admitted ? core::api::OrderStatus_PendingNew : core::api::OrderStatus_Rejected);
    }
    EXPECT_EQ(answer.data(c.admitted).ord_rej_reason_detail(),
              std::string("[YVTERM] ") + kRefusal + ": " + c.first_refusal);
  }
}

TEST_F(OrderAdmissionTest, AFillCountsUntilThePositionHoldsIt) {
  const std::string over = std::string("[YVTERM] ") + kRefusal + ": 持仓(SHFE.rb2410.买)=11, 应<=10";
  // Trades move no position yet (the login's synchronisation is less than 15 s ago): positions come with the
  // channel's position reports.
  const core::api::Orders first = Place(NewOrder(1, 1, 4), 2);
  ASSERT_EQ(Forwarded().size(), 2u);
  Fill(first.data(0), false);
  Fill(first.data(1), false);
  EXPECT_EQ(Held(1), 0);
  EXPECT_EQ(Place(NewOrder(1, 1, 3)).data(0).ord_rej_reason_detail(), over);
  // The first trade comes; the position does not move with it: still counted.
  core::api::ExecRpt trade = core::base::NewExecRptFromOrder(first.data(0));
  trade.set_exec_type(core::api::ExecType_Trade);
  trade.set_volume(4);
  Channel()->PlayExecRpt(trade);
  EXPECT_EQ(Held(1), 0);
  EXPECT_EQ(Place(NewOrder(1, 1, 3)).data(0).ord_rej_reason_detail(), over);
  // The position's report holds both fills; the second trade, coming after it, counts nothing again.
  ReportPosition(1, 8, 8);
  EXPECT_EQ(Place(NewOrder(1, 1, 3)).data(0).ord_rej_reason_detail(), over);
  trade = core::base::NewExecRptFromOrder(first.data(1));
  trade.set_exec_type(core::api::ExecType_Trade);
  trade.set_volume(4);
  Channel()->PlayExecRpt(trade);
  const core::api::Orders two = Place(NewOrder(1, 1, 2));
  ASSERT_EQ(two.data(0).status(), core::api::OrderStatus_PendingNew);
  EXPECT_EQ(Place(NewOrder(1, 1, 1)).data(0).ord_rej_reason_detail(), over);

  // From 15 s on trades move the position, in the hold that takes them off the working volume.
  h_.scheduler().AdvanceBy(std::chrono::seconds(15));
  Fill(two.data(0));
  EXPECT_EQ(Held(1), 10);
  EXPECT_EQ(Place(NewOrder(1, 1, 1)).data(0).ord_rej_reason_detail(), over);
  // Closes are never limited; a canceled close changes nothing of the limit.
  const core::api::Orders close = Place(NewOrder(2, 2, 5));
  ASSERT_EQ(close.data(0).status(), core::api::OrderStatus_PendingNew);
  core::api::Order canceled = close.data(0);
  canceled.set_status(core::api::OrderStatus_Canceled);
  Channel()->PlayOrder(canceled);
  EXPECT_EQ(Place(NewOrder(1, 1, 1)).data(0).status(), core::api::OrderStatus_Rejected);
  // A canceled opening order stops counting.
  ReportPosition(1, 8, 8);
  const core::api::Orders resting = Place(NewOrder(1, 1, 2));
  ASSERT_EQ(resting.data(0).status(), core::api::OrderStatus_PendingNew);
  EXPECT_EQ(Place(NewOrder(1, 1, 1)).data(0).status(), core::api::OrderStatus_Rejected);
  canceled = resting.data(0);
  canceled.set_status(core::api::OrderStatus_Canceled);
  Channel()->PlayOrder(canceled);
  EXPECT_EQ(Place(NewOrder(1, 1, 2)).data(0).status(), core::api::OrderStatus_PendingNew);
}

TEST_F(OrderAdmissionTest, ConcurrentCallsTogetherStayWithinTheLimit) {
  std::vector<std::thread> clients;
  std::atomic<int> admitted{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        if (Place(NewOrder(1, 1, 1)).data(0).status() == core::api::OrderStatus_PendingNew) ++admitted;
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(admitted.load(), 10);
  EXPECT_EQ(ForwardedVolume(), 10);
}

TEST_F(OrderAdmissionTest, CloseAllNetsWhatWorkingClosesCover) {
  ReportPosition(1, 6, 2);
  trade::api::CloseAllPositionsReq req;
  req.add_account_ids("a1");
  std::vector<std::thread> callers;
  std::atomic<int64_t> answered{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto placed = gw().trade().CloseAllPositions("u1", GatewayHarness::Forward("u1"), req);
      ASSERT_TRUE(placed.ok());
      for (const auto& o : placed->data()) answered += o.volume();
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(answered.load(), 6);
  EXPECT_EQ(ForwardedVolume(), 6);
  std::map<int32_t, int64_t> by_effect;
  for (const auto& o : Forwarded()) by_effect[o.position_effect()] += o.volume();
  EXPECT_EQ(by_effect[core::api::PositionEffect_CloseYesterday], 4);
  EXPECT_EQ(by_effect[core::api::PositionEffect_CloseToday], 2);

  // Covered whole: no new order, and an empty answer. Once the closes are refused, they cover nothing.
  EXPECT_EQ(gw().trade().CloseAllPositions("u1", GatewayHarness::Forward("u1"), req)->data_size(), 0);
  for (core::api::Order o : Forwarded()) {
    o.set_status(core::api::OrderStatus_Rejected);
    Channel()->PlayOrder(o);
  }
  EXPECT_EQ(gw().trade().CloseAllPositions("u1", GatewayHarness::Forward("u1"), req)->data_size(), 2);
}

TEST_F(OrderAdmissionTest, ADeleteWaitsUntilEveryOrderIsFinal) {
  const core::api::Orders working = Place(NewOrder(1, 1, 1), 3);
  ::tradegw::api::DelAccountConnectionsReq del;
  del.add_account_ids("a1");
  auto refused = gw().connections().DelAccountConnections("u1", GatewayHarness::Forward("u1"), del);
  EXPECT_EQ(refused.status().code(), StatusCode::kFailedPrecondition);
  EXPECT_EQ(refused.status().message(),
            "账户 a1 有 3 笔未完成的委托，请先撤单再删除账户 (account a1 has 3 working orders: cancel them first)");
  ASSERT_NE(gw().accounts().Find("a1"), nullptr);
  EXPECT_EQ(Channel()->CallCount("Logout"), 0u);
  // Still trading: an order is admitted after the refusal.
  EXPECT_EQ(Place(NewOrder(1, 1, 1)).data(0).status(), core::api::OrderStatus_PendingNew);

  for (const core::api::Order& o : Forwarded()) {
    core::api::Order canceled = o;
    canceled.set_status(core::api::OrderStatus_Canceled);
    Channel()->PlayOrder(canceled);
  }
  ASSERT_TRUE(gw().connections().DelAccountConnections("u1", GatewayHarness::Forward("u1"), del).ok());
  EXPECT_EQ(gw().accounts().Find("a1"), nullptr);
}

TEST_F(OrderAdmissionTest, OrdersOfAnEarlierTradingDayDoNotHoldADelete) {
  core::api::Order old = NewOrder(1, 1, 1);
  old.set_cl_ord_id("yesterday");
  old.set_status(core::api::OrderStatus_New);
  old.mutable_created_at()->set_seconds(1'780'000'000 - 2 * 86400);
  Channel()->PlayOrder(old);
  ::tradegw::api::DelAccountConnectionsReq del;
  del.add_account_ids("a1");
  EXPECT_TRUE(gw().connections().DelAccountConnections("u1", GatewayHarness::Forward("u1"), del).ok());
}

TEST_F(OrderAdmissionTest, ADeleteThatBeginsWhileAnOrderIsCheckedCountsIt) {
  // A checker behind risk's starts the delete while the order is in the chain and gives it time to finish.
  std::thread deleter;
  std::atomic<bool> delete_done{false};
  std::atomic<bool> delete_ok{false};
  gw().RegisterPlaceOrderChecker([&](core::api::Order&) {
    deleter = std::thread([&] {
      ::tradegw::api::DelAccountConnectionsReq del;
      del.add_account_ids("a1");
      auto answer = gw().connections().DelAccountConnections("u1", GatewayHarness::Forward("u1"), del);
      delete_ok = answer.ok();
      delete_done = true;
    });
    for (int i = 0; i < 100 && !delete_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return true;
  });
  const core::api::Orders answer = Place(NewOrder(1, 1, 1, "DCE.m2409"));
  deleter.join();
  ASSERT_EQ(answer.data_size(), 1);
  EXPECT_EQ(answer.data(0).status(), core::api::OrderStatus_PendingNew);
  // The delete waited for the order's admission, then counted it: the account and its order are there.
  EXPECT_FALSE(delete_ok);
  ASSERT_NE(gw().accounts().Find("a1"), nullptr);
  EXPECT_TRUE(gw().accounts().Find("a1")->GetUnfinishedOrders().Contains(answer.data(0).cl_ord_id()));
}

TEST_F(OrderAdmissionTest, ADeleteRacingOrdersLeavesNoneWorking) {
  // Orders filled at once: a delete may find a moment with none working, and from then on no order is admitted.
  std::atomic<bool> stop{false};
  std::atomic<bool> deleted{false};
  std::atomic<int> admitted_after_delete{0};
  std::thread client([&] {
    while (!stop) {
      const core::api::Orders answer = Place(NewOrder(1, 1, 1, "DCE.m2409"));
      if (answer.data(0).status() != core::api::OrderStatus_PendingNew) continue;
      if (deleted) ++admitted_after_delete;
      Fill(answer.data(0));
    }
  });
  ::tradegw::api::DelAccountConnectionsReq del;
  del.add_account_ids("a1");
  int refused = 0;
  for (int i = 0; i < 2000 && !deleted; ++i) {
    auto answer = gw().connections().DelAccountConnections("u1", GatewayHarness::Forward("u1"), del);
    if (answer.ok()) {
      deleted = true;
    } else {
      EXPECT_EQ(answer.status().code(), StatusCode::kFailedPrecondition);
      ++refused;
    }
  }
  stop = true;
  client.join();
  // Every order the client saw admitted is filled: nothing holds the delete any more.
  if (!deleted) deleted = gw().connections().DelAccountConnections("u1", GatewayHarness::Forward("u1"), del).ok();
  EXPECT_TRUE(deleted) << refused << " refusals";
  EXPECT_EQ(admitted_after_delete.load(), 0);
  EXPECT_EQ(gw().accounts().Find("a1"), nullptr);
}

}  // namespace
}  // namespace yv::tradegw
