/*
 * Feeds hand-made records to a PositionBook and checks the positions that come out, then checks
 * the cash mapping on its own. Rec builds a record and Answer plays a whole answer through Begin
 * and OnRecord. Each test gets a fresh book, but answers within a test share it, so a later answer
 * is compared with what the earlier one reported.
 */
#include "tradegw-direct/tgw-ctp/src/position_book.h"

#include <gtest/gtest.h>

#include <cstring>

namespace yv::kestrion {
namespace {

CThostFtdcInvestorPositionField Rec(const std::string& code, const std::string& exchange, char direction, char date,
                                    int position, int today, int long_frozen, int short_frozen, double cost = 0) {
  CThostFtdcInvestorPositionField r{};
  std::strcpy(r.InstrumentID, code.c_str());
  std::strcpy(r.ExchangeID, exchange.c_str());
  r.PosiDirection = direction;
  r.HedgeFlag = '1';
  r.PositionDate = date;
  r.Position = position;
  r.TodayPosition = today;
  r.LongFrozen = long_frozen;
  r.ShortFrozen = short_frozen;
  r.PositionCost = cost;
  // Margin and profit grow with the lots, so a sum shows whether each record was counted once: 3 +
  // 2 lots must give 50 and 7.5.
  r.UseMargin = position * 10.0;
  r.PositionProfit = position * 1.5;
  return r;
}

class PositionBookTest : public ::testing::Test {
 protected:
  PositionBookTest() : book_(instruments_, log_) {
    data::api::Instruments list;
    for (const auto& [symbol, multiplier] : {std::pair<std::string, double>{"SHFE.rb2410", 10}, {"DCE.m2409", 10}}) {
      data::api::Instrument* i = list.add_data();
      i->set_symbol(symbol);
      i->set_multiplier(multiplier);
      i->mutable_info()->set_sec_type(4);
    }
    instruments_.Apply(list);
  }

  // Feeds one answer of request 7; the positions it reports.
  std::vector<core::api::Position> Answer(const std::vector<CThostFtdcInvestorPositionField>& records) {
    // Reuses id 7 each time, which works because Begin opens it anew. An empty list would make no
    // OnRecord call and so never complete; empty answers are fed by hand.
    book_.Begin(7);
    std::vector<core::api::Position> out;
    for (size_t i = 0; i < records.size(); ++i) {
      auto got = book_.OnRecord(&records[i], nullptr, 7, i + 1 == records.size());
      out.insert(out.end(), got.begin(), got.end());
    }
    return out;
  }

  // book_ keeps references to the other two, so it is declared last: built after them and
  // destroyed before them.
  MemoryLog log_;
  InstrumentTable instruments_;
  PositionBook book_;
};

TEST_F(PositionBookTest, ShfeTodayAndEarlierPartsMerge) {
  // Costs of 105000 and 70000 over 5 lots and multiplier 10 give 3500. The one frozen lot sits in
  // today's record, so 4 of 5 lots are available overall and 1 of 2 from today.
  const auto got = Answer(
      {Rec("rb2410", "SHFE", '2', '2', 3, 0, 0, 0, 35000 * 3), Rec("rb2410", "SHFE", '2', '1', 2, 2, 0, 1, 35000 * 2)});
  ASSERT_EQ(got.size(), 1u);
  const core::api::Position& p = got[0];
  EXPECT_EQ(p.symbol(), "SHFE.rb2410");
  EXPECT_EQ(p.side(), 1);
  EXPECT_EQ(p.volume(), 5);
  EXPECT_EQ(p.volume_today(), 2);
  EXPECT_EQ(p.order_frozen(), 1);
  EXPECT_EQ(p.available(), 4);
  EXPECT_EQ(p.available_now(), 4);
  EXPECT_EQ(p.order_frozen_today(), 1);
  EXPECT_EQ(p.available_today(), 1);
  EXPECT_DOUBLE_EQ(p.vwap(), 3500);
  EXPECT_DOUBLE_EQ(p.cost(), 50);
  EXPECT_DOUBLE_EQ(p.fpnl(), 7.5);
}

TEST_F(PositionBookTest, OtherExchangesAndHedgeSplits) {
  // DCE long with TodayPosition 1 and ShortFrozen 2, plus a hedge record (1 lot, of today) of the same
  // instrument and side.
  CThostFtdcInvestorPositionField hedge = Rec("m2409", "DCE", '2', '2', 1, 1, 0, 1, 3000);
  hedge.HedgeFlag = '3';
  // The two long records add up to 4 + 1 lots, 1 + 1 of today and 2 + 1 frozen, which leaves 2
  // available. The short one has its own key, which sorts after the long one.
  const auto got = Answer(
      {Rec("m2409", "DCE", '2', '2', 4, 1, 0, 2, 12000), hedge, Rec("m2409", "DCE", '3', '2', 2, 0, 1, 0, 6000)});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].side(), 1);
  EXPECT_EQ(got[0].volume(), 5);
  EXPECT_EQ(got[0].volume_today(), 2) << "today's volume of both hedge flags";
  EXPECT_EQ(got[0].order_frozen(), 3);
  EXPECT_EQ(got[0].available(), 2);
  // DCE does not split today's part, so Build sets today's volume and leaves the other today
  // fields at 0.
  EXPECT_EQ(got[0].order_frozen_today(), 0);
  EXPECT_EQ(got[0].available_today(), 0);
  EXPECT_DOUBLE_EQ(got[0].vwap(), 300);
  EXPECT_EQ(got[1].side(), 2);
  EXPECT_EQ(got[1].order_frozen(), 1) << "a short position is frozen by long orders";
}

TEST_F(PositionBookTest, VanishedPositionsGoToZeroAndNetIsNotReported) {
  auto first = Answer({Rec("rb2410", "SHFE", '2', '2', 3, 0, 0, 0), Rec("m2409", "DCE", '3', '2', 1, 0, 0, 0),
                       Rec("m2409", "DCE", '1', '2', 1, 0, 0, 0)});
  EXPECT_EQ(first.size(), 2u);
  EXPECT_TRUE(log_.Contains("direction '1' has no mapping"));
  // Positions still held come first, then the vanished ones. The net record was not reported, so
  // its absence brings no zero: two results, not three.
  auto second = Answer({Rec("rb2410", "SHFE", '2', '2', 2, 0, 0, 0)});
  ASSERT_EQ(second.size(), 2u);
  EXPECT_EQ(second[0].volume(), 2);
  EXPECT_EQ(second[1].symbol(), "DCE.m2409");
  EXPECT_EQ(second[1].side(), 2);
  EXPECT_EQ(second[1].volume(), 0) << "no longer held";
  // An empty complete answer: everything left goes to 0, once.
  book_.Begin(8);
  CThostFtdcRspInfoField ok{};
  // The previous answer held just rb2410, so one zero is due; after it nothing is remembered and
  // request 9 reports nothing.
  auto empty = book_.OnRecord(nullptr, &ok, 8, true);
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0].volume(), 0);
  book_.Begin(9);
  EXPECT_TRUE(book_.OnRecord(nullptr, &ok, 9, true).empty());
}

TEST_F(PositionBookTest, ADropOrANewQueryCountsNothingTwice) {
  const CThostFtdcInvestorPositionField a = Rec("rb2410", "SHFE", '2', '2', 3, 0, 0, 0);
  book_.Begin(7);
  EXPECT_TRUE(book_.OnRecord(&a, nullptr, 7, false).empty());
  book_.Reset();  // the front dropped in the middle of the answer
  EXPECT_TRUE(book_.OnRecord(&a, nullptr, 7, true).empty()) << "the rest of a lost answer does not count";
  // A volume of 3 and not 6 shows that the record merged before the drop was thrown away.
  auto got = Answer({a});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].volume(), 3);

  // An answer that ends in an error reports nothing and forgets what it merged.
  book_.Begin(10);
  EXPECT_TRUE(book_.OnRecord(&a, nullptr, 10, false).empty());
  CThostFtdcRspInfoField err{};
  err.ErrorID = 90;
  EXPECT_TRUE(book_.OnRecord(nullptr, &err, 10, true).empty());
  EXPECT_TRUE(log_.Contains("OnRspQryInvestorPosition error, code:90"));
}

TEST(CashTest, TradingAccountMapping) {
  // Each input has a different value, so a swapped mapping would show. PreBalance has no target,
  // hence the check that balance stays 0.
  CThostFtdcTradingAccountField r{};
  r.Balance = 500;
  r.Available = 300;
  r.PositionProfit = 12;
  r.CurrMargin = 150;
  r.FrozenCash = 40;
  r.Commission = 3;
  r.PreBalance = 999;
  const core::api::Cash c = CashFromCtp(r);
  EXPECT_DOUBLE_EQ(c.nav(), 500);
  EXPECT_DOUBLE_EQ(c.available(), 300);
  EXPECT_DOUBLE_EQ(c.fpnl(), 12);
  EXPECT_DOUBLE_EQ(c.frozen(), 150);
  EXPECT_DOUBLE_EQ(c.order_frozen(), 40);
  EXPECT_DOUBLE_EQ(c.cum_commission(), 3);
  EXPECT_DOUBLE_EQ(c.pnl(), 0);
  EXPECT_DOUBLE_EQ(c.balance(), 0);
}

}  // namespace
}  // namespace yv::kestrion
