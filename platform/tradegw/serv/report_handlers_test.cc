#include "platform/tradegw/serv/report_handlers.h"

#include <gtest/gtest.h>

#include <google/protobuf/util/message_differencer.h>

#include "platform/core/base/trade_util.h"
#include "platform/core/events/recording_event_sink.h"

namespace yv::tradegw {
namespace {

using events::EventKind;
using events::RecordingEventSink;

constexpr char kAccount[] = "a1";

// One account on a channel of the given connection type, its handlers and a recording sink.
class ReportsTest : public ::testing::Test {
 protected:
  void SetUp() override { MakeAccount(kConnTypeLive); }

  void MakeAccount(int32_t conn_type) {
    core::api::AccountChannel description;
    description.set_channel_id("c1");
    description.set_conn_type(conn_type);
    auto channel =
        std::make_shared<BaseChannel>(std::make_shared<const core::api::AccountChannel>(description), Logger());
    core::api::Account account;
    account.set_account_id(kAccount);
    account.set_account_name("name-1");
    accounts_.Put(std::make_shared<GatewayAccount>(account, channel));
    accounts_.SetOwner(kAccount, "u1");
  }

  AccountPtr Account() { return accounts_.Find(kAccount); }

  std::optional<core::api::Position> Held(const std::string& symbol, int32_t side) {
    return Account()->GetPositions().Get(core::base::PositionKey(symbol, side));
  }

  void Hold(const std::string& symbol, int32_t side, int64_t volume, int64_t today) {
    core::api::Position p;
    p.set_account_id(kAccount);
    p.set_symbol(symbol);
    p.set_side(side);
    p.set_volume(volume);
    p.set_volume_today(today);
    p.set_available(volume);
    p.set_available_today(today);
    Account()->GetPositions().Set(core::base::PositionKey(symbol, side), p);
  }

  static core::api::ExecRpt Trade(const std::string& exec_id, const std::string& symbol, int32_t side, int32_t effect,
                                  int64_t volume, double price = 10) {
    core::api::ExecRpt r;
    r.set_account_id(kAccount);
    r.set_exec_id(exec_id);
    r.set_cl_ord_id("o-" + exec_id);
    r.set_symbol(symbol);
    r.set_side(side);
    r.set_position_effect(effect);
    r.set_exec_type(core::api::ExecType_Trade);
    r.set_volume(volume);
    r.set_price(price);
    r.set_amount(price * static_cast<double>(volume));
    return r;
  }

  std::shared_ptr<const data::api::Instrument> InstrumentOf(std::string_view symbol) {
    auto it = instruments_.find(std::string(symbol));
    return it == instruments_.end() ? nullptr : it->second;
  }

  void AddInstrument(const std::string& symbol, int32_t trade_n) {
    auto instrument = std::make_shared<data::api::Instrument>();
    instrument->set_symbol(symbol);
    instrument->mutable_info()->set_trade_n(trade_n);
    instruments_[symbol] = instrument;
  }

  std::map<std::string, std::shared_ptr<const data::api::Instrument>> instruments_;
  ManualScheduler clock_{TimePoint(std::chrono::seconds(1'780'000'000))};
  GatewayAccounts accounts_;
  PositionUpdater updater_;
  RecordingEventSink sink_;
  ReportHandlers handlers_{accounts_, updater_, [this](std::string_view s) { return InstrumentOf(s); },
                           clock_,    sink_,    Logger()};

  // Only the events from here on count.
  void SetUpSink() { sink_.Clear(); }
};

// Trades move a live account's position once its flag is on: opens, closes today and yesterday, and the
// floor at 0; the position is published before the report that moved it.
TEST_F(ReportsTest, TradesMovePositions) {
  struct Case {
    std::string label;
    int64_t held_volume, held_today;  // long position held before (0, 0: none)
    int32_t side, effect;
    int64_t volume;
    int32_t want_side;
    int64_t want_volume, want_today, want_available_today;
  };
  const Case cases[] = {
      {"open buy on nothing", 0, 0, 1, 1, 3, 1, 3, 3, 3},
      {"open sell is short", 0, 0, 2, 1, 2, 2, 2, 2, 2},
      {"close sell of long", 5, 2, 2, 2, 1, 1, 4, 1, 1},
      {"close more than held floors at 0", 3, 3, 2, 2, 5, 1, 0, 0, 0},
      {"close today", 5, 2, 2, 3, 2, 1, 3, 0, 0},
      {"close yesterday keeps today", 5, 2, 2, 4, 2, 1, 3, 2, 2},
      {"effect 0 moves nothing", 0, 0, 1, 0, 4, 2, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    sink_.Clear();
    Account()->GetPositions().Clear();
    Account()->GetIntradayExecRpts().Clear();
    SetUpSink();
    updater_.SetEnablePositionUpdateByExecRpt(kAccount, true);
    if (c.held_volume > 0) Hold("SHFE.rb2410", 1, c.held_volume, c.held_today);
    handlers_.ChannelExecRpt(Trade("e-" + c.label, "SHFE.rb2410", c.side, c.effect, c.volume));

    auto events = sink_.Events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, EventKind::kPosition);
    EXPECT_EQ(events[1].kind, EventKind::kExecRpt);
    const auto& published = static_cast<const core::api::Position&>(*events[0].record);
    EXPECT_EQ(published.side(), c.want_side);
    EXPECT_EQ(published.volume(), c.want_volume);
    EXPECT_EQ(published.volume_today(), c.want_today);
    EXPECT_EQ(published.available_today(), c.want_available_today);
    EXPECT_EQ(Held("SHFE.rb2410", c.want_side).has_value(), c.want_volume > 0);
  }
}

// Only trades move positions, only on live accounts, only while the flag is on; a repeated report moves and
// publishes nothing; refused cancels are published and never stored.
TEST_F(ReportsTest, ReportsThatMoveNothing) {
  SetUpSink();
  Hold("DCE.m2409", 1, 10, 0);

  // Flag off (within 15 s of a login): published, not moved.
  handlers_.ChannelExecRpt(Trade("e1", "DCE.m2409", 2, 2, 4));
  EXPECT_EQ(Held("DCE.m2409", 1)->volume(), 10);
  EXPECT_EQ(sink_.Count(EventKind::kPosition), 0u);
  EXPECT_EQ(sink_.Count(EventKind::kExecRpt), 1u);

  updater_.SetEnablePositionUpdateByExecRpt(kAccount, true);
  // A repeated exec id: dropped before it can move anything.
  handlers_.ChannelExecRpt(Trade("e1", "DCE.m2409", 2, 2, 4));
  EXPECT_EQ(Held("DCE.m2409", 1)->volume(), 10);
  EXPECT_EQ(sink_.Count(EventKind::kExecRpt), 1u);

  // A refused cancel carries the order's volume, side and effect: it must not close anything.
  core::api::ExecRpt refusal = Trade("e2", "DCE.m2409", 2, 2, 4);
  refusal.set_exec_type(core::api::ExecType_CancelRejected);
  refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_BrokerOption);
  handlers_.ChannelExecRpt(refusal);
  handlers_.ChannelExecRpt(refusal);
  EXPECT_EQ(Held("DCE.m2409", 1)->volume(), 10);
  EXPECT_EQ(sink_.Count(EventKind::kExecRpt), 3u);  // both refusals published
  EXPECT_FALSE(Account()->GetIntradayExecRpts().Contains("e2"));

  // The same trade moves the position once.
  handlers_.ChannelExecRpt(Trade("e3", "DCE.m2409", 2, 2, 4));
  handlers_.ChannelExecRpt(Trade("e3", "DCE.m2409", 2, 2, 4));
  EXPECT_EQ(Held("DCE.m2409", 1)->volume(), 6);
  EXPECT_EQ(sink_.Count(EventKind::kPosition), 1u);
}

TEST_F(ReportsTest, SimulatedAccountsKeepTheirPositions) {
  accounts_.Remove(kAccount);
  MakeAccount(1);
  SetUpSink();
  updater_.SetEnablePositionUpdateByExecRpt(kAccount, true);
  handlers_.ChannelExecRpt(Trade("e1", "DCE.m2409", 1, 1, 4));
  EXPECT_FALSE(Held("DCE.m2409", 1));
  // A position report equal to the held one is passed on for a simulated account.
  Hold("DCE.m2409", 1, 4, 4);
  core::api::Position same = *Held("DCE.m2409", 1);
  handlers_.ChannelPosition(same);
  EXPECT_EQ(sink_.Count(EventKind::kPosition), 1u);
}

TEST_F(ReportsTest, PositionReports) {
  SetUpSink();
  AddInstrument("SHSE.600000", 1);
  AddInstrument("SHFE.rb2410", 0);
  core::api::Position p;
  p.set_account_id(kAccount);
  p.set_symbol("SHSE.600000");
  p.set_side(1);
  p.set_volume(10);
  p.set_available(10);
  p.set_available_today(4);
  handlers_.ChannelPosition(p);
  EXPECT_EQ(Held("SHSE.600000", 1)->available_now(), 6);  // T+1: only yesterday's shares are sellable now
  // A repeated push of a live account is dropped.
  handlers_.ChannelPosition(p);
  EXPECT_EQ(sink_.Count(EventKind::kPosition), 1u);
  // The same volumes with other money figures (the broker's answer after a trade moved the volumes) are
  // taken; a repeat of that is dropped again.
  p.set_amount(95400);
  p.set_cost(9540);
  handlers_.ChannelPosition(p);
  EXPECT_EQ(Held("SHSE.600000", 1)->amount(), 95400);
  EXPECT_EQ(Held("SHSE.600000", 1)->cost(), 9540);
  handlers_.ChannelPosition(p);
  EXPECT_EQ(sink_.Count(EventKind::kPosition), 2u);

  p.set_symbol("SHFE.rb2410");
  handlers_.ChannelPosition(p);
  EXPECT_EQ(Held("SHFE.rb2410", 1)->available_now(), 10);
  // A report's own available_now stays.
  p.set_available_now(3);
  p.set_volume(11);
  handlers_.ChannelPosition(p);
  EXPECT_EQ(Held("SHFE.rb2410", 1)->available_now(), 3);
  // Volume 0 removes the position and is still published.
  p.set_volume(0);
  handlers_.ChannelPosition(p);
  EXPECT_FALSE(Held("SHFE.rb2410", 1));
  auto positions = sink_.Records<core::api::Position>(EventKind::kPosition);
  ASSERT_EQ(positions.size(), 5u);
  EXPECT_EQ(positions.back().volume(), 0);
}

TEST_F(ReportsTest, OrderReportsKeepTheTables) {
  SetUpSink();
  core::api::Order order;
  order.set_account_id(kAccount);
  order.set_cl_ord_id("o1");
  order.set_status(core::api::OrderStatus_PartiallyFilled);
  handlers_.OnOrderStatus(order);
  EXPECT_TRUE(Account()->GetUnfinishedOrders().Contains("o1"));
  EXPECT_TRUE(Account()->GetIntradayOrders().Contains("o1"));
  auto stored = Account()->GetIntradayOrders().Get("o1");
  EXPECT_TRUE(stored->has_created_at());
  EXPECT_TRUE(stored->has_updated_at());
  order.set_status(core::api::OrderStatus_Filled);
  handlers_.OnOrderStatus(order);
  EXPECT_FALSE(Account()->GetUnfinishedOrders().Contains("o1"));
  EXPECT_EQ(Account()->GetIntradayOrders().Get("o1")->status(), core::api::OrderStatus_Filled);

  // A refused cancel with reason 102 cancels the order it names and is published after it.
  order.set_cl_ord_id("o2");
  order.set_status(core::api::OrderStatus_PendingNew);
  order.set_strategy_id("s1");
  handlers_.OnOrderStatus(order);
  sink_.Clear();
  core::api::ExecRpt refusal;
  refusal.set_account_id(kAccount);
  refusal.set_exec_id("x1");
  refusal.set_cl_ord_id("o2");
  refusal.set_exec_type(core::api::ExecType_CancelRejected);
  refusal.set_ord_rej_reason(core::api::CancelOrderRejectReason_UnknownOrder);
  handlers_.OnExecRpt(refusal);
  auto events = sink_.Events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(static_cast<const core::api::Order&>(*events[0].record).status(), core::api::OrderStatus_Canceled);
  const auto& published = static_cast<const core::api::ExecRpt&>(*events[1].record);
  EXPECT_EQ(published.strategy_id(), "s1");  // taken from the order
  EXPECT_FALSE(Account()->GetUnfinishedOrders().Contains("o2"));
  EXPECT_FALSE(Account()->GetIntradayExecRpts().Contains("x1"));
}

TEST_F(ReportsTest, CashIsMergedIntoTheAccountsRecord) {
  SetUpSink();
  struct Case {
    std::string label;
    double nav, cum_inout, frozen, fpnl, balance;
    double want_cum_inout;
  };
  const Case cases[] = {
      {"first report takes nav", 1'000'000, 0, 0, 0, 0, 1'000'000},
      {"later nav keeps it", 900'000, 0, 0, 0, 0, 1'000'000},
      {"a reported figure replaces it", 900'000, 500'000, 0, 0, 0, 500'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    core::api::Cash cash;
    cash.set_account_id(kAccount);
    cash.set_nav(c.nav);
    cash.set_cum_inout(c.cum_inout);
    cash.set_available(123);
    cash.set_pnl(77);  // the account keeps its own pnl
    handlers_.OnCash(cash);
    core::api::Cash own = Account()->GetCash().Get();
    EXPECT_EQ(own.cum_inout(), c.want_cum_inout);
    EXPECT_EQ(own.nav(), c.nav);
    EXPECT_EQ(own.available(), 123);
    EXPECT_EQ(own.pnl(), 0);
    EXPECT_EQ(own.account_name(), "name-1");
  }
  // nav 0 on an account without cum_inout: frozen + fpnl + balance.
  Account()->GetCash().Update([](core::api::Cash& c) { c.set_cum_inout(0); });
  core::api::Cash cash;
  cash.set_account_id(kAccount);
  cash.set_frozen(1);
  cash.set_fpnl(2);
  cash.set_balance(3);
  handlers_.OnCash(cash);
  EXPECT_EQ(Account()->GetCash().Get().cum_inout(), 6);
  auto published = sink_.Records<core::api::Cash>(EventKind::kCash);
  ASSERT_EQ(published.size(), 4u);
  EXPECT_EQ(published.back().account_name(), "name-1");  // the account's record, not the report
}

TEST_F(ReportsTest, UnknownAccountsAreDroppedStatusesPassed) {
  SetUpSink();
  core::api::Order order;
  order.set_account_id("nobody");
  handlers_.OnOrderStatus(order);
  core::api::ExecRpt rpt = Trade("e1", "DCE.m2409", 1, 1, 1);
  rpt.set_account_id("nobody");
  handlers_.ChannelExecRpt(rpt);
  core::api::Cash cash;
  cash.set_account_id("nobody");
  handlers_.OnCash(cash);
  core::api::Position position;
  position.set_account_id("nobody");
  handlers_.ChannelPosition(position);
  EXPECT_TRUE(sink_.Events().empty());
  core::api::AccountStatus status;
  status.set_account_id("nobody");
  handlers_.OnAccountStatus(status);
  EXPECT_EQ(sink_.Count(EventKind::kAccountStatus), 1u);
}

// The handlers are made with their sink: a report changes the tables and is published, none is dropped.
TEST_F(ReportsTest, AReportChangesTheTablesAndIsPublished) {
  core::api::Order order;
  order.set_account_id(kAccount);
  order.set_cl_ord_id("o1");
  order.set_status(core::api::OrderStatus_PendingNew);
  handlers_.OnOrderStatus(order);
  EXPECT_TRUE(Account()->GetUnfinishedOrders().Contains("o1"));
  ASSERT_EQ(sink_.Count(EventKind::kOrderStatus), 1u);
  EXPECT_EQ(sink_.Records<core::api::Order>(EventKind::kOrderStatus)[0].cl_ord_id(), "o1");
}

}  // namespace
}  // namespace yv::tradegw
