/*
 * Exercises the trading engine through its public interface, with a small fixture text as input
 * and exact reports, positions and funds as expected output. Each test starts from a newly built
 * engine, sends orders and price events to it, and then reads either the reports of the latest
 * call or the engine's query answers. The helpers clear the shared report vector before a call, so
 * what a test reads belongs to that call alone. Engine state does carry over inside a test, so
 * orders, table rows and price events there depend on their sequence.
 */
#include "sim/ctp/trading_engine.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

// The expected values below are computed from these numbers, so a change here changes them too.
// One rb2405 lot at 3500 needs 3500 x 10 x 0.1 = 3500 margin plus 2 commission, which u1 can pay
// and u2, with 1000, cannot. The hedge lot of m2405 sits beside four speculative lots to show that
// the two are kept apart.
constexpr char kFixture[] = R"(
[[instruments]]
instrument_id = "rb2405"
exchange_id = "SHFE"
price = 3500.0
multiplier = 10
margin_ratio = 0.1
commission_per_lot = 2.0
depth = 0

[[instruments]]
instrument_id = "m2405"
exchange_id = "DCE"
price = 3000.0
multiplier = 10
margin_ratio = 0.1
depth = 0

[[instruments]]
instrument_id = "IF2405"
exchange_id = "CFFEX"
price = 3600.0
price_tick = 0.2
multiplier = 300
margin_ratio = 0.12
depth = 0
walk = { seed = 99, max_ticks = 3 }

[[accounts]]
broker_id = "9999"
user_id = "u1"
password = "p"
balance = 1000000.0
max_order_ref = 12

[[accounts.positions]]
instrument_id = "rb2405"
yesterday = 3
price = 3400.0

[[accounts.positions]]
instrument_id = "m2405"
yesterday = 4
price = 2900.0

[[accounts.positions]]
instrument_id = "m2405"
hedge = "hedge"
yesterday = 1
price = 2950.0

[[accounts]]
broker_id = "9999"
user_id = "u2"
password = "p"
balance = 1000.0
)";

// Takes the array by reference so that N is the field's real size. snprintf cuts a longer value to
// N - 1 characters and always writes the terminating zero; an empty string clears the field.
template <size_t N>
void Put(char (&field)[N], const std::string& v) {
  std::snprintf(field, N, "%s", v.c_str());
}

// gtest builds this object anew for each test, so orders, prices and order numbers never leak from
// one test into another.
class TradingEngineTest : public ::testing::Test {
 protected:
  TradingEngineTest() {
    Result<FrontFixture> f = ParseFixture(kFixture);
    EXPECT_TRUE(f.ok()) << f.status().message();
    engine_ = std::make_unique<TradingEngine>(*f, &texts_, "20240105");
  }

  // Builds a limit order for the day that may trade in parts, with fields that are not set left
  // zero. Tests change single fields of the result to get other kinds of order. With an empty
  // `ref` the engine picks the OrderRef.
  static CThostFtdcInputOrderField Order(const std::string& instrument, char direction, char offset, int volume,
                                         double price, const std::string& ref = "") {
    CThostFtdcInputOrderField in{};
    Put(in.InstrumentID, instrument);
    Put(in.OrderRef, ref);
    in.Direction = direction;
    in.CombOffsetFlag[0] = offset;
    in.CombHedgeFlag[0] = THOST_FTDC_HF_Speculation;
    in.OrderPriceType = THOST_FTDC_OPT_LimitPrice;
    in.LimitPrice = price;
    in.VolumeTotalOriginal = volume;
    in.TimeCondition = THOST_FTDC_TC_GFD;
    in.VolumeCondition = THOST_FTDC_VC_AV;
    in.MinVolume = 1;
    in.ContingentCondition = THOST_FTDC_CC_Immediately;
    return in;
  }

  // Clears the earlier reports first, so Orders() and Trades() afterwards show only what this
  // insert caused. A refused order leaves them empty, which the refusal tests rely on.
  FrontError Insert(const CThostFtdcInputOrderField& in, int account = 0) {
    reports_.clear();
    return engine_->InsertOrder(account, session_, in, now_, &reports_);
  }

  // Sends one price event and keeps only its reports. The ASSERT leaves this helper but not the
  // calling test, so a refused price is recorded as a failure while the test runs on.
  void Price(const std::string& instrument, double price) {
    reports_.clear();
    ASSERT_TRUE(engine_->SetPrice(engine_->FindInstrument(instrument), price, now_, &reports_).ok());
  }

  // Picks the order reports out of the mixed sequence, keeping their order, so back() is the
  // latest state of the order reported last. The result is a copy; take a value from it rather
  // than a reference to an element of the temporary.
  std::vector<CThostFtdcOrderField> Orders() const {
    std::vector<CThostFtdcOrderField> out;
    for (const EngineReport& r : reports_) {
      if (auto* o = std::get_if<CThostFtdcOrderField>(&r.record)) out.push_back(*o);
    }
    return out;
  }

  std::vector<CThostFtdcTradeField> Trades() const {
    std::vector<CThostFtdcTradeField> out;
    for (const EngineReport& r : reports_) {
      if (auto* t = std::get_if<CThostFtdcTradeField>(&r.record)) out.push_back(*t);
    }
    return out;
  }

  // Filters by instrument only, so the answer can hold several records: one per hedge flag, and on
  // SHFE separate ones for the earlier and today's part.
  std::vector<CThostFtdcInvestorPositionField> Positions(const std::string& instrument, int account = 0) const {
    CThostFtdcQryInvestorPositionField q{};
    Put(q.InstrumentID, instrument);
    return engine_->QueryPositions(account, q);
  }

  // The empty query matches the account's single funds record; at(0) throws if the engine returns
  // none, which fails the test.
  CThostFtdcTradingAccountField Funds(int account = 0) const { return engine_->QueryTradingAccount(account, {}).at(0); }

  // The engine keeps a pointer to this object, so it must stay declared before engine_: members
  // are destroyed in reverse order, and the texts then outlive the engine.
  FrontTexts texts_;
  std::unique_ptr<TradingEngine> engine_;
  // Front 1, session 100, request 7. The tests expect these numbers in the order records, and
  // cancels by OrderRef must name the same front and session.
  SessionRef session_{1, 100, 7};
  // Tests that need a later time change this member; the engine takes its time from here and not
  // from a clock.
  LocalStamp now_{"20240105", "09:30:00"};
  std::vector<EngineReport> reports_;
};

// A buy limit of 3510 against a last price of 3500 trades on arrival, which gives four reports:
// three states of the order, then one trade.
TEST_F(TradingEngineTest, MarketableLimitOrderFillsAtTheLastPrice) {
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2, 3510)), FrontError::kNone);
  std::vector<CThostFtdcOrderField> orders = Orders();
  ASSERT_EQ(orders.size(), 3u);
  // Submitted without an exchange number, then accepted with one, then traded.
  EXPECT_EQ(orders[0].OrderStatus, THOST_FTDC_OST_Unknown);
  EXPECT_STREQ(orders[0].OrderSysID, "");
  EXPECT_EQ(orders[1].OrderStatus, THOST_FTDC_OST_NoTradeQueueing);
  EXPECT_EQ(orders[1].OrderSubmitStatus, THOST_FTDC_OSS_Accepted);
  EXPECT_STRNE(orders[1].OrderSysID, "");
  EXPECT_EQ(orders[2].OrderStatus, THOST_FTDC_OST_AllTraded);
  EXPECT_EQ(orders[2].VolumeTraded, 2);
  EXPECT_EQ(orders[2].VolumeTotal, 0);
  // The fixture sets max_order_ref to 12, so the first order without a reference becomes 13.
  EXPECT_STREQ(orders[2].OrderRef, "13") << "an empty OrderRef gets the next after the highest used";
  EXPECT_EQ(orders[2].FrontID, 1);
  EXPECT_EQ(orders[2].SessionID, 100);
  EXPECT_EQ(orders[2].RequestID, 7);
  EXPECT_STREQ(orders[2].InsertDate, "20240105");
  EXPECT_STREQ(orders[2].InsertTime, "09:30:00");
  std::vector<CThostFtdcTradeField> trades = Trades();
  ASSERT_EQ(trades.size(), 1u);
  EXPECT_EQ(trades[0].Price, 3500) << "the buyer gets the last price, not its limit";
  EXPECT_EQ(trades[0].Volume, 2);
  EXPECT_STREQ(trades[0].OrderSysID, orders[1].OrderSysID);
  EXPECT_STREQ(trades[0].ExchangeID, "SHFE");
  EXPECT_EQ(trades[0].OffsetFlag, THOST_FTDC_OF_Open);
  // Each report of the order comes before the trade it caused.
  EXPECT_TRUE(std::holds_alternative<CThostFtdcTradeField>(reports_.back().record));
  EXPECT_EQ(engine_->MaxOrderRef(0), 13);
}

TEST_F(TradingEngineTest, PartialFillsFollowTheOfferedLots) {
  // SetDepth also refills the current event's lots, so the limit of three applies to the next
  // order without a price event in between.
  engine_->SetDepth(engine_->FindInstrument("rb2405"), 3);
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 5, 3500)), FrontError::kNone);
  EXPECT_EQ(Orders().back().OrderStatus, THOST_FTDC_OST_PartTradedQueueing);
  EXPECT_EQ(Orders().back().VolumeTraded, 3);
  ASSERT_EQ(Trades().size(), 1u);
  EXPECT_EQ(Trades()[0].Volume, 3);
  // The next price event offers lots again; the order was only waiting for lots, so it trades at the new
  // price, better than its limit.
  Price("rb2405", 3499);
  ASSERT_EQ(Trades().size(), 1u);
  EXPECT_EQ(Trades()[0].Volume, 2);
  EXPECT_EQ(Trades()[0].Price, 3499);
  EXPECT_EQ(Orders().back().OrderStatus, THOST_FTDC_OST_AllTraded);
}

// The price jumps from 3504 over the limit to 3510, and the sell still trades at 3505. It was
// waiting for the price and not for lots, so it gets its limit and not the better new price.
TEST_F(TradingEngineTest, WaitingOrderTradesAtItsLimitWhenThePriceReachesIt) {
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Sell, THOST_FTDC_OF_Open, 1, 3505)), FrontError::kNone);
  EXPECT_TRUE(Trades().empty());
  Price("rb2405", 3504);
  EXPECT_TRUE(Trades().empty());
  Price("rb2405", 3510);
  ASSERT_EQ(Trades().size(), 1u);
  EXPECT_EQ(Trades()[0].Price, 3505);
  EXPECT_EQ(Trades()[0].Direction, THOST_FTDC_D_Sell);
}

TEST_F(TradingEngineTest, ImmediateOrders) {
  const int rb = engine_->FindInstrument("rb2405");
  const std::string canceled = Gbk("已撤单");
  const struct {
    const char* what;
    // 0 means unlimited, so the row with depth 0 expects all five lots to trade.
    int depth;
    char volume_condition;
    int min_volume;
    int traded;
  } cases[] = {
      {"FAK trades what is there and cancels the rest", 2, THOST_FTDC_VC_AV, 1, 2},
      {"FAK with nothing offered", 0, THOST_FTDC_VC_AV, 1, 5},
      {"FOK without enough lots trades nothing", 4, THOST_FTDC_VC_CV, 1, 0},
      {"FOK with enough lots trades all", 5, THOST_FTDC_VC_CV, 1, 5},
      {"minimum volume not reached", 2, THOST_FTDC_VC_MV, 3, 0},
      {"minimum volume reached", 3, THOST_FTDC_VC_MV, 3, 3},
  };
  for (const auto& c : cases) {
    // Refills the lots that the previous row took. Without this the rows would depend on what the
    // earlier ones left over.
    engine_->SetDepth(rb, c.depth);
    CThostFtdcInputOrderField in = Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 5, 3500);
    in.TimeCondition = THOST_FTDC_TC_IOC;
    in.VolumeCondition = c.volume_condition;
    in.MinVolume = c.min_volume;
    ASSERT_EQ(Insert(in), FrontError::kNone) << c.what;
    const CThostFtdcOrderField last = Orders().back();
    EXPECT_EQ(last.VolumeTraded, c.traded) << c.what;
    int traded = 0;
    for (const auto& t : Trades()) traded += t.Volume;
    EXPECT_EQ(traded, c.traded) << c.what;
    // Five is the volume of every order in this table, so any smaller number means that a rest was
    // canceled.
    if (c.traded == 5) {
      EXPECT_EQ(last.OrderStatus, THOST_FTDC_OST_AllTraded) << c.what;
    } else {
      EXPECT_EQ(last.OrderStatus, THOST_FTDC_OST_Canceled) << c.what;
      // The three characters take two bytes each in GBK, hence the comparison of the first six
      // bytes; the text that follows gives the reason for the cancel.
      EXPECT_EQ(std::string(last.StatusMsg).substr(0, 6), canceled) << c.what;
      EXPECT_GT(std::strlen(last.StatusMsg), 6u) << c.what << ": the reason follows the six bytes";
    }
  }
}

// With two lots at each level, the five-level kinds trade 5 x 2 = 10 of the 20 lots, one trade per
// level from 3500 up to 3504, and cancel the other 10. The best-price kind trades 2 and cancels
// 18.
TEST_F(TradingEngineTest, MarketOrdersSweepLevelsAndCancelTheRest) {
  const int rb = engine_->FindInstrument("rb2405");
  engine_->SetDepth(rb, 2);
  const struct {
    char price_type;
    std::vector<double> prices;
  } cases[] = {
      {THOST_FTDC_OPT_AnyPrice, {3500, 3501, 3502, 3503, 3504}},
      {THOST_FTDC_OPT_FiveLevelPrice, {3500, 3501, 3502, 3503, 3504}},
      {THOST_FTDC_OPT_BestPrice, {3500}},
  };
  for (const auto& c : cases) {
    // An event at an unchanged price still offers new lots. The previous row used up the two at
    // 3500, so this one would otherwise find none there.
    Price("rb2405", 3500);
    CThostFtdcInputOrderField in = Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 20, 0);
    // LimitPrice is 0 and the time condition is still that of a day order; neither keeps a market
    // order from being taken, and its rest is canceled all the same.
    in.OrderPriceType = c.price_type;
    ASSERT_EQ(Insert(in), FrontError::kNone) << c.price_type;
    std::vector<double> prices;
    for (const auto& t : Trades()) {
      EXPECT_EQ(t.Volume, 2);
      prices.push_back(t.Price);
    }
    EXPECT_EQ(prices, c.prices) << c.price_type;
    EXPECT_EQ(Orders().back().OrderStatus, THOST_FTDC_OST_Canceled) << "a market order never waits";
  }
}

TEST_F(TradingEngineTest, InsertRefusals) {
  // The base order would be accepted as it stands, so each row's error comes from the change that
  // row makes.
  auto base = [] { return Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3500); };
  // Waits at 3400, below the last price of 3500. It occupies OrderRef 50 for the duplicate row and
  // keeps some cash frozen, so the final comparison does not start from zero.
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400, "50")), FrontError::kNone);
  const struct {
    const char* what;
    std::function<void(CThostFtdcInputOrderField&)> change;
    FrontError error;
    // Rows that leave this out use the first account; only the funds row names the second one.
    int account = 0;
  } cases[] = {
      {"unknown instrument", [](auto& o) { Put(o.InstrumentID, "xx999"); }, FrontError::kUnknownInstrument},
      {"empty instrument", [](auto& o) { Put(o.InstrumentID, ""); }, FrontError::kUnknownInstrument},
      {"exchange of another instrument", [](auto& o) { Put(o.ExchangeID, "DCE"); }, FrontError::kExchangeMismatch},
      {"duplicate OrderRef", [](auto& o) { Put(o.OrderRef, "50"); }, FrontError::kDuplicateOrderRef},
      {"direction", [](auto& o) { o.Direction = '9'; }, FrontError::kBadDirection},
      {"offset", [](auto& o) { o.CombOffsetFlag[0] = '2'; }, FrontError::kBadOffset},
      {"hedge", [](auto& o) { o.CombHedgeFlag[0] = 0; }, FrontError::kBadHedge},
      {"volume 0", [](auto& o) { o.VolumeTotalOriginal = 0; }, FrontError::kBadVolume},
      {"negative volume", [](auto& o) { o.VolumeTotalOriginal = -3; }, FrontError::kBadVolume},
      {"volume above the cap", [](auto& o) { o.VolumeTotalOriginal = 1001; }, FrontError::kVolumeTooLarge},
      {"price off the grid", [](auto& o) { o.LimitPrice = 3500.5; }, FrontError::kPriceOffGrid},
      {"price 0", [](auto& o) { o.LimitPrice = 0; }, FrontError::kPriceOffGrid},
      {"price not finite", [](auto& o) { o.LimitPrice = std::nan(""); }, FrontError::kPriceOffGrid},
      {"price above the band", [](auto& o) { o.LimitPrice = 3851; }, FrontError::kPriceOutOfBand},
      {"price type", [](auto& o) { o.OrderPriceType = '4'; }, FrontError::kBadPriceType},
      {"good till canceled", [](auto& o) { o.TimeCondition = THOST_FTDC_TC_GTC; }, FrontError::kBadTimeCondition},
      {"fill or kill for the day", [](auto& o) { o.VolumeCondition = THOST_FTDC_VC_CV; },
       FrontError::kBadVolumeCondition},
      {"minimum above the volume",
       [](auto& o) {
         // Minimum-volume orders are accepted as immediate orders in the ImmediateOrders test, so
         // what is wrong here is only the minimum of 2 against a volume of 1.
         o.TimeCondition = THOST_FTDC_TC_IOC;
         o.VolumeCondition = THOST_FTDC_VC_MV;
         o.MinVolume = 2;
       },
       FrontError::kBadVolumeCondition},
      {"conditional order", [](auto& o) { o.ContingentCondition = '5'; }, FrontError::kBadContingentCondition},
      {"funds", [](auto& o) { o.VolumeTotalOriginal = 1; }, FrontError::kInsufficientFunds, 1},
      {"SHFE close today without a today position",
       [](auto& o) {
         // A sell closes a long position. The account has three long rb2405 lots, but all are from
         // earlier days, and SHFE does not let a close-today order use them.
         o.Direction = THOST_FTDC_D_Sell;
         o.CombOffsetFlag[0] = THOST_FTDC_OF_CloseToday;
       },
       FrontError::kInsufficientTodayPosition},
      {"SHFE close beyond the earlier position",
       [](auto& o) {
         o.Direction = THOST_FTDC_D_Sell;
         o.CombOffsetFlag[0] = THOST_FTDC_OF_CloseYesterday;
         // One more than the three earlier lots.
         o.VolumeTotalOriginal = 4;
       },
       FrontError::kInsufficientYesterdayPosition},
      {"close of a position not held",
       [](auto& o) {
         Put(o.InstrumentID, "m2405");
         // The direction stays buy, which closes a short position, and the account holds m2405
         // only long. LimitPrice moves to this instrument's own price so that the price checks do
         // not refuse the order first.
         o.CombOffsetFlag[0] = THOST_FTDC_OF_Close;
         o.LimitPrice = 3000;
       },
       FrontError::kInsufficientPosition},
      {"DCE close beyond the whole position",
       [](auto& o) {
         Put(o.InstrumentID, "m2405");
         o.Direction = THOST_FTDC_D_Sell;
         o.CombOffsetFlag[0] = THOST_FTDC_OF_Close;
         o.LimitPrice = 3000;
         // The account has five m2405 lots in all, but one of them is hedged. The order closes
         // speculative lots, of which there are four, so five is too many.
         o.VolumeTotalOriginal = 5;
       },
       FrontError::kInsufficientPosition},
  };
  const CThostFtdcTradingAccountField before = Funds();
  for (const auto& c : cases) {
    CThostFtdcInputOrderField in = base();
    c.change(in);
    EXPECT_EQ(Insert(in, c.account), c.error) << c.what;
    EXPECT_TRUE(reports_.empty()) << c.what;
  }
  EXPECT_EQ(Funds().FrozenCash, before.FrozenCash) << "refusals freeze nothing";
}

// Orders 20 and 21 wait below the market and freeze 2 x (3400 + 2) = 6804 between them, while 22
// trades at once and stands for an order that has ended.
TEST_F(TradingEngineTest, Cancels) {
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400, "20")), FrontError::kNone);
  const std::string sys_id = Orders().back().OrderSysID;
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3400, "21")), FrontError::kNone);
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3500, "22")), FrontError::kNone);
  ASSERT_GT(Funds().FrozenCash, 0);

  auto by_ref = [](int front, int session, const char* ref) {
    CThostFtdcInputOrderActionField a{};
    a.ActionFlag = THOST_FTDC_AF_Delete;
    a.FrontID = front;
    a.SessionID = session;
    Put(a.OrderRef, ref);
    return a;
  };
  CThostFtdcInputOrderActionField by_sys_id{};
  by_sys_id.ActionFlag = THOST_FTDC_AF_Delete;
  // An OrderSysID names an order only together with its exchange, so both are set here.
  Put(by_sys_id.ExchangeID, "SHFE");
  Put(by_sys_id.OrderSysID, sys_id);
  // Names an order that is still live, so the refusal comes from the action flag and not from the
  // order's state.
  CThostFtdcInputOrderActionField modify = by_ref(1, 100, "21");
  modify.ActionFlag = THOST_FTDC_AF_Modify;
  const struct {
    const char* what;
    CThostFtdcInputOrderActionField action;
    int account;
    FrontError error;
  } cases[] = {
      {"live, by exchange number", by_sys_id, 0, FrontError::kNone},
      {"again: already canceled", by_sys_id, 0, FrontError::kCancelOrderFinal},
      {"modify is not supported", modify, 0, FrontError::kBadActionFlag},
      {"live, by the session's own ids", by_ref(0, 0, "21"), 0, FrontError::kNone},
      {"filled", by_ref(1, 100, "22"), 0, FrontError::kCancelOrderFinal},
      {"unknown reference", by_ref(1, 100, "99"), 0, FrontError::kCancelOrderNotFound},
      {"another session", by_ref(1, 101, "21"), 0, FrontError::kCancelOrderNotFound},
      {"another account's order", by_ref(1, 100, "20"), 1, FrontError::kCancelOrderNotFound},
  };
  // The rows build on each other: the second needs the cancel made by the first, and the modify
  // row must leave order 21 live for the row after it. Order 21 has ended by the time another
  // session names it, yet the answer is "not found" and not "final", because the session is part
  // of the reference.
  for (const auto& c : cases) {
    reports_.clear();
    EXPECT_EQ(engine_->CancelOrder(c.account, session_, c.action, now_, &reports_), c.error) << c.what;
    if (c.error == FrontError::kNone) {
      ASSERT_EQ(Orders().size(), 1u) << c.what;
      EXPECT_EQ(Orders()[0].OrderStatus, THOST_FTDC_OST_Canceled) << c.what;
      // A cancel on request has the bare text, whereas the cancel of an immediate order's rest
      // adds a reason.
      EXPECT_EQ(std::string(Orders()[0].StatusMsg), Gbk("已撤单")) << c.what;
      EXPECT_STREQ(Orders()[0].CancelTime, "09:30:00") << c.what;
    } else {
      EXPECT_TRUE(reports_.empty()) << c.what;
    }
  }
  EXPECT_EQ(Funds().FrozenCash, 0) << "canceled orders release what they froze";
  // 3300 is below the limit of 3400, so both orders would have traded here had they stayed in the
  // waiting list.
  Price("rb2405", 3300);
  EXPECT_TRUE(Trades().empty()) << "canceled orders no longer trade";
}

// The bought lots form today's part beside the three earlier ones. The close-today order at 3600
// first waits, freezing one of today's lots, and trades when the price gets there.
TEST_F(TradingEngineTest, ShfePositionsComeInEarlierAndTodayParts) {
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2, 3500)), FrontError::kNone);
  CThostFtdcInputOrderField close = Order("rb2405", THOST_FTDC_D_Sell, THOST_FTDC_OF_CloseToday, 1, 3600);
  ASSERT_EQ(Insert(close), FrontError::kNone);
  std::vector<CThostFtdcInvestorPositionField> p = Positions("rb2405");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].PositionDate, THOST_FTDC_PSD_History);
  EXPECT_EQ(p[0].Position, 3);
  EXPECT_EQ(p[0].YdPosition, 3);
  EXPECT_EQ(p[0].TodayPosition, 0);
  EXPECT_EQ(p[0].ShortFrozen, 0);
  EXPECT_EQ(p[0].PositionCost, 3400.0 * 3 * 10);
  EXPECT_EQ(p[1].PositionDate, THOST_FTDC_PSD_Today);
  // Still 2 while the close waits: a frozen lot counts as held until it trades.
  EXPECT_EQ(p[1].Position, 2);
  EXPECT_EQ(p[1].TodayPosition, 2);
  EXPECT_EQ(p[1].ShortFrozen, 1) << "a waiting sell freezes the long position";
  EXPECT_EQ(p[1].OpenVolume, 2);
  EXPECT_EQ(p[1].PositionCost, 3500.0 * 2 * 10);
  EXPECT_EQ(p[1].UseMargin, 3500.0 * 2 * 10 * 0.1);
  for (const auto& r : p) {
    EXPECT_EQ(r.PosiDirection, THOST_FTDC_PD_Long);
    EXPECT_STREQ(r.ExchangeID, "SHFE");
    EXPECT_EQ(r.LastPrice, 3500);
  }
#if YV_CTP_POSITION_RECORD_SIZE == 368
  // These two fields are checked only when the position record has the 368-byte layout.
  EXPECT_EQ(p[1].TodayCloseFrozen, 1);
  EXPECT_EQ(p[0].YdCloseFrozen, 0);
#endif
  // The close trades: today's part shrinks, the profit is realised.
  Price("rb2405", 3600);
  ASSERT_EQ(Trades().size(), 1u);
  EXPECT_EQ(Trades()[0].OffsetFlag, THOST_FTDC_OF_CloseToday);
  p = Positions("rb2405");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[1].Position, 1);
  EXPECT_EQ(p[1].ShortFrozen, 0);
  EXPECT_EQ(p[1].CloseVolume, 1);
  // Profit counts from the opening price of today's lot: (3600 - 3500) x 10 = 1000. The earlier
  // lots at 3400 play no part in it.
  EXPECT_EQ(p[1].CloseProfit, (3600.0 - 3500.0) * 10);
  EXPECT_EQ(p[0].PositionProfit, (3600.0 - 3400.0) * 3 * 10);
}

// Outside SHFE and INE the earlier and today's lots share one record, here 4 + 1 = 5 lots with a
// cost of 116000 + 30000 = 146000. Hedge lots still have a record of their own.
TEST_F(TradingEngineTest, OtherExchangesReportOneRecordPerHedgeFlag) {
  ASSERT_EQ(Insert(Order("m2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3000)), FrontError::kNone);
  ASSERT_EQ(Insert(Order("m2405", THOST_FTDC_D_Sell, THOST_FTDC_OF_Close, 2, 3100)), FrontError::kNone);
  std::vector<CThostFtdcInvestorPositionField> p = Positions("m2405");
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p[0].HedgeFlag, THOST_FTDC_HF_Speculation);
  EXPECT_EQ(p[0].PositionDate, THOST_FTDC_PSD_Today);
  EXPECT_EQ(p[0].Position, 5);
  EXPECT_EQ(p[0].TodayPosition, 1);
  EXPECT_EQ(p[0].YdPosition, 4);
  EXPECT_EQ(p[0].ShortFrozen, 2);
  EXPECT_EQ(p[0].PositionCost, 2900.0 * 4 * 10 + 3000.0 * 10);
  EXPECT_EQ(p[1].HedgeFlag, THOST_FTDC_HF_Hedge);
  EXPECT_EQ(p[1].Position, 1);
  EXPECT_EQ(p[1].PositionCost, 2950.0 * 10);
  // A close takes the earlier lots first.
  Price("m2405", 3100);
  p = Positions("m2405");
  EXPECT_EQ(p[0].Position, 3);
  EXPECT_EQ(p[0].TodayPosition, 1);
  // The profit shows which lots were closed: two earlier ones at 2900 give 200 x 2 x 10 = 4000.
  // Taking today's lot at 3000 first would give 1000 + 2000 = 3000.
  EXPECT_EQ(p[0].CloseProfit, (3100.0 - 2900.0) * 2 * 10);
}

TEST_F(TradingEngineTest, FundsFollowOrdersAndTrades) {
  const CThostFtdcTradingAccountField start = Funds();
  EXPECT_EQ(start.PreBalance, 1000000);
  // Margin is taken at the positions' own prices and not at the last price: 10200 + 11600 + 2950 =
  // 24750.
  EXPECT_EQ(start.CurrMargin, 3400.0 * 3 * 10 * 0.1 + 2900.0 * 4 * 10 * 0.1 + 2950.0 * 10 * 0.1);
  // The balance includes the open profit at the last prices: 3000 + 4000 + 500 on top of 1000000
  // gives 1007500, of which 982750 is available after margin.
  EXPECT_EQ(start.Balance, 1000000 + (3500.0 - 3400.0) * 30 + (3000.0 - 2900.0) * 40 + (3000.0 - 2950.0) * 10);
  EXPECT_EQ(start.Available, start.Balance - start.CurrMargin);
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 2, 3400)), FrontError::kNone);
  CThostFtdcTradingAccountField waiting = Funds();
  // A waiting opening order freezes margin at its limit, 3400 x 2 x 10 x 0.1 = 6800, and 4
  // commission. When it trades, the same amounts move from the frozen fields to CurrMargin and
  // Commission.
  EXPECT_EQ(waiting.FrozenMargin, 3400.0 * 2 * 10 * 0.1);
  EXPECT_EQ(waiting.FrozenCommission, 2.0 * 2);
  EXPECT_EQ(waiting.FrozenCash, waiting.FrozenMargin + waiting.FrozenCommission);
  EXPECT_EQ(waiting.Available, start.Available - waiting.FrozenCash);
  Price("rb2405", 3400);
  CThostFtdcTradingAccountField filled = Funds();
  EXPECT_EQ(filled.FrozenCash, 0);
  EXPECT_EQ(filled.Commission, 4);
  EXPECT_EQ(filled.CurrMargin, start.CurrMargin + 3400.0 * 2 * 10 * 0.1);
  CThostFtdcQryTradingAccountField other_currency{};
  Put(other_currency.CurrencyID, "USD");
  EXPECT_TRUE(engine_->QueryTradingAccount(0, other_currency).empty());
}

TEST_F(TradingEngineTest, QueriesFilter) {
  ASSERT_EQ(Insert(Order("rb2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 3500)), FrontError::kNone);
  // Puts the two orders on either side of 09:45, the bound used by the time filters below.
  now_.time = "10:00:00";
  // A buy at 2990 waits below the price of 3000, so this order adds no trade and the trade query
  // finds only the one of rb2405.
  ASSERT_EQ(Insert(Order("m2405", THOST_FTDC_D_Buy, THOST_FTDC_OF_Open, 1, 2990)), FrontError::kNone);
  const std::string m_sys_id = Orders().back().OrderSysID;
  // Takes a function that fills in one filter of an otherwise empty query, and returns how many
  // orders of the first account match.
  auto orders = [&](auto fill) {
    CThostFtdcQryOrderField q{};
    fill(q);
    return engine_->QueryOrders(0, q).size();
  };
  EXPECT_EQ(orders([](auto&) {}), 2u);
  EXPECT_EQ(orders([](auto& q) { Put(q.InstrumentID, "m2405"); }), 1u);
  EXPECT_EQ(orders([](auto& q) { Put(q.ExchangeID, "SHFE"); }), 1u);
  EXPECT_EQ(orders([&](auto& q) { Put(q.OrderSysID, m_sys_id); }), 1u);
  EXPECT_EQ(orders([](auto& q) { Put(q.InsertTimeStart, "09:45:00"); }), 1u);
  EXPECT_EQ(orders([](auto& q) { Put(q.InsertTimeEnd, "09:45:00"); }), 1u);
  EXPECT_EQ(orders([](auto& q) { Put(q.InstrumentID, "IF2405"); }), 0u);
  EXPECT_EQ(engine_->QueryOrders(1, {}).size(), 0u) << "only the account's own orders";
  CThostFtdcQryTradeField t{};
  EXPECT_EQ(engine_->QueryTrades(0, t).size(), 1u);
  Put(t.TradeID, "nope");
  EXPECT_EQ(engine_->QueryTrades(0, t).size(), 0u);
}

TEST_F(TradingEngineTest, RandomWalkIsSeededAndStaysOnTheGridWithinTheBand) {
  Result<FrontFixture> f = ParseFixture(kFixture);
  // A second engine from the same fixture has the same walk seed, so both must show equal prices
  // after every step.
  TradingEngine other(*f, &texts_, "20240105");
  const int index = engine_->FindInstrument("CFFEX.IF2405");
  ASSERT_GE(index, 0);
  const InstrumentSpec& spec = engine_->instrument(index);
  std::vector<EngineReport> ignored;
  // The grid and band checks would also pass for a price that never changes, so the test records
  // that it moved at least once.
  bool moved = false;
  for (int i = 0; i < 2000; ++i) {
    engine_->StepWalk(index, now_, &ignored);
    other.StepWalk(index, now_, &ignored);
    const double p = engine_->last_price(index);
    ASSERT_EQ(p, other.last_price(index)) << "step " << i;
    ASSERT_GE(p, spec.lower_limit);
    ASSERT_LE(p, spec.upper_limit);
    // 0.2 has no exact binary form, so the number of ticks is compared with its nearest integer
    // within a tolerance.
    ASSERT_NEAR(p / 0.2, std::round(p / 0.2), 1e-6);
    moved = moved || p != spec.price;
  }
  EXPECT_TRUE(moved);
}

// 3600.1 lies half a tick off the grid. 9999.8 and -1 are whole numbers of 0.2 ticks, so it is the
// band that refuses them. The engine is called directly because the Price helper expects success.
TEST_F(TradingEngineTest, PricesMustBeOnTheGridAndInTheBand) {
  const int index = engine_->FindInstrument("IF2405");
  std::vector<EngineReport> ignored;
  EXPECT_TRUE(engine_->SetPrice(index, 3600.4, now_, &ignored).ok());
  EXPECT_FALSE(engine_->SetPrice(index, 3600.1, now_, &ignored).ok());
  EXPECT_FALSE(engine_->SetPrice(index, 9999.8, now_, &ignored).ok());
  EXPECT_FALSE(engine_->SetPrice(index, -1, now_, &ignored).ok());
  // The refused prices have left the last accepted one in place.
  EXPECT_EQ(engine_->last_price(index), 3600.4);
}

}  // namespace
}  // namespace yv::ctp
