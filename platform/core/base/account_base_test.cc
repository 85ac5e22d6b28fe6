/*
 * Checks an account from its first state, through forwarded fields and the holder view, to racing
 * writers and the ranked order table. The smaller tests share one sample account and read back
 * what was written through the containers. The last test applies random writes to an OrderMap and
 * compares its newest-first walks with a sorted Snapshot, so an index that drifts from the map
 * shows up as a difference in order or content.
 */
#include "platform/core/base/account_base.h"

#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/base/trade_util.h"

namespace core::base {
namespace {

using google::protobuf::util::TimeUtil;

core::api::Account MakeAccount() {
  core::api::Account account;
  account.set_account_id("acc-1");
  account.set_account_name("期货一号");
  account.set_title("main");
  account.mutable_info()->set_is_active(true);
  return account;
}

TEST(AccountBaseTest, NewAccountStartsWithFreshCashAndEmptyMaps) {
  // The clock is read on both sides of the constructor, so created_at can be bounded without
  // knowing its exact value.
  const auto before = TimeUtil::GetCurrentTime();
  AccountBase base(MakeAccount());
  const auto after = TimeUtil::GetCurrentTime();

  EXPECT_EQ(base.AccountId(), "acc-1");
  EXPECT_EQ(base.AccountName(), "期货一号");
  EXPECT_EQ(base.Title(), "main");
  EXPECT_TRUE(base.IsActive());
  EXPECT_EQ(base.GetAccount().Get().account_id(), "acc-1");

  const core::api::Cash cash = base.GetCash().Get();
  EXPECT_EQ(cash.account_id(), "acc-1");
  EXPECT_EQ(cash.account_name(), "期货一号");
  EXPECT_LE(before, cash.created_at());
  EXPECT_LE(cash.created_at(), after);
  // With the three fields that a new Cash is given cleared, a serialized size of 0 shows that
  // nothing else is set, without naming each figure.
  core::api::Cash figures = cash;
  figures.clear_account_id();
  figures.clear_account_name();
  figures.clear_created_at();
  EXPECT_EQ(figures.ByteSizeLong(), 0u) << "every figure starts at 0: " << figures.ShortDebugString();

  EXPECT_FALSE(base.HasAccountChannel());
  EXPECT_FALSE(base.GetAccountChannel().Get().has_value());
  EXPECT_EQ(base.ChannelId(), "");
  EXPECT_EQ(base.ChannelMode(), 0);
  EXPECT_TRUE(base.GetPositions().Empty());
  EXPECT_TRUE(base.GetUnfinishedOrders().Empty());
  EXPECT_TRUE(base.GetIntradayOrders().Empty());
  EXPECT_TRUE(base.GetIntradayExecRpts().Empty());
}

TEST(AccountBaseTest, ForwardsTheChannelDescription) {
  AccountBase base(MakeAccount());
  core::api::AccountChannel channel;
  channel.set_channel_id("ctp-sim");
  channel.set_mode(core::api::AccountChannel::Mode_Local);
  channel.set_conn_type(core::api::AccountChannel::Type_Simulate);
  channel.set_conn_ssl(true);
  base.SetAccountChannel(channel);
  EXPECT_TRUE(base.HasAccountChannel());
  EXPECT_EQ(base.ChannelId(), "ctp-sim");
  EXPECT_EQ(base.ChannelMode(), 1);
  EXPECT_EQ(base.ChannelConnType(), 1);
  EXPECT_TRUE(base.ChannelSsl());
}

// The view hands out the account's own containers: what one holder writes, the next reader sees.
TEST(AccountBaseTest, HolderViewSharesTheLiveContainers) {
  AccountBase base(MakeAccount());
  AccountHolder& holder = base;
  core::api::Position position;
  position.set_symbol("SHFE.rb2410");
  position.set_side(1);
  position.set_volume(3);
  holder.GetPositions().Set(PositionKey(position.symbol(), position.side()), position);
  holder.GetCash().Update([](core::api::Cash& cash) { cash.set_cum_inout(1000); });

  EXPECT_EQ(base.GetPositions().Get("SHFE.rb2410.1")->volume(), 3);
  EXPECT_EQ(base.GetCash().Get().cum_inout(), 1000);
  EXPECT_EQ(&holder.GetIntradayOrders(), &base.GetIntradayOrders());
  EXPECT_EQ(&holder.GetUnfinishedOrders(), &base.GetUnfinishedOrders());
  // Both tables have the same type, so a getter returning the wrong one would still compile; only
  // the addresses tell them apart.
  EXPECT_NE(&base.GetIntradayOrders(), &base.GetUnfinishedOrders());
}

TEST(AccountBaseTest, ConcurrentWritersAndReadersKeepEveryFill) {
  AccountBase base(MakeAccount());
  constexpr int kWriters = 3;
  constexpr int kFills = 2000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kWriters; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kFills; ++i) {
        // Upsert, not Update, because the position does not exist at first: Update would return
        // false and the fill would be lost. The first fill finds a default record with volume 0
        // and leaves 1.
        base.GetPositions().Upsert("SHFE.rb2410.1", [](core::api::Position& p, bool) { p.set_volume(p.volume() + 1); });
        base.GetCash().Update([](core::api::Cash& c) { c.set_cum_trade(c.cum_trade() + 1); });
      }
    });
  }
  // The reader asserts nothing itself; it copies both containers while the writers run, so that
  // reads and writes overlap.
  threads.emplace_back([&] {
    for (int i = 0; i < kFills; ++i) {
      (void)base.GetPositions().Values();
      (void)base.GetCash().Get();
    }
  });
  for (auto& t : threads) t.join();
  // Three writers with 2000 fills each must give 6000; a lost read-modify-write would leave less.
  EXPECT_EQ(base.GetPositions().Get("SHFE.rb2410.1")->volume(), kWriters * kFills);
  EXPECT_EQ(base.GetCash().Get().cum_trade(), kWriters * kFills);
}

// The newest-first walk of a ranked table must give exactly what a full sort gives (created_at descending,
// equal times by key ascending) for every limit, whatever mix of writes moved, replaced or removed records.
TEST(AccountBaseTest, NewestFirstMatchesAFullSortAfterMixedWrites) {
  OrderMap orders;
  // The fixed seed repeats the same sequence of writes on each run, so a failing step can be
  // reproduced.
  std::mt19937 random(21);
  auto pick = [&random](int n) { return static_cast<int>(random() % static_cast<unsigned>(n)); };
  auto make = [&](int key) {
    core::api::Order order;
    order.set_cl_ord_id("o" + std::to_string(key));
    order.mutable_created_at()->set_seconds(1000 + pick(20));  // few distinct times: many ties
    order.mutable_created_at()->set_nanos(pick(3) * 500);
    return order;
  };
  // The reference order, built from the map's contents without using the index. Keys compare as
  // strings, so at equal times "o10" comes before "o9".
  auto expected = [&orders](size_t limit) {
    auto all = orders.Snapshot();
    std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) {
      const auto &x = a.second.created_at(), &y = b.second.created_at();
      if (x.seconds() != y.seconds()) return x.seconds() > y.seconds();
      if (x.nanos() != y.nanos()) return x.nanos() > y.nanos();
      return a.first < b.first;
    });
    std::vector<std::string> keys;
    for (const auto& [key, order] : all) keys.push_back(key + "@" + order.created_at().ShortDebugString());
    // As in NewestFirst, limit 0 means all, and a limit beyond the size leaves the list whole.
    if (limit != 0 && limit < keys.size()) keys.resize(limit);
    return keys;
  };
  auto walked = [&orders](size_t limit) {
    std::vector<std::string> keys;
    orders.NewestFirst(limit, [&keys](const std::string& key, const core::api::Order& order) {
      keys.push_back(key + "@" + order.created_at().ShortDebugString());
    });
    // The walk that its visitor stops gives the same entries in the same order.
    std::vector<std::string> stopped;
    orders.NewestFirstWhile([&](const std::string& key, const core::api::Order& order) {
      // The visitor is called once more than it records: with limit 7 the eighth call answers
      // false and its entry is not kept.
      if (limit != 0 && stopped.size() == limit) return false;
      stopped.push_back(key + "@" + order.created_at().ShortDebugString());
      return true;
    });
    EXPECT_EQ(stopped, keys);
    return keys;
  };

  for (int step = 0; step < 3000; ++step) {
    std::string key = "o" + std::to_string(pick(120));
    switch (pick(10)) {
      // The record's cl_ord_id is drawn separately from the key and may differ from it; ties are
      // ranked by the map key, so this does not affect the order.
      case 0: orders.Set(key, make(pick(120))); break;
      case 1: orders.Insert(key, make(pick(120))); break;
      case 2:
        orders.Update(key, [&](core::api::Order& o) { *o.mutable_created_at() = make(0).created_at(); });
        break;
      case 3:  // rank unchanged
        // The order table is a shared map, so even this write swaps in a new record. The index
        // stays valid because its elements point at the map's node, not at the record.
        orders.Update(key, [](core::api::Order& o) { o.set_status(core::api::OrderStatus_Filled); });
        break;
      case 4:
        // A new entry is indexed with its default time, 0, before this callback runs, so the index
        // must then move it to the time set here. An entry already present keeps its time in about
        // half the calls.
        orders.Upsert(key, [&](core::api::Order& o, bool inserted) {
          if (inserted || pick(2) == 0) *o.mutable_created_at() = make(0).created_at();
        });
        break;
      // Erase and Take may remove the entry the index added last; the index must then forget its
      // iterator, or the next Add would use a dead one as its hint.
      case 5: orders.Erase(key); break;
      case 6: orders.Take(key); break;
      case 7:
        orders.EraseIf([&](const std::string&, const core::api::Order& o) {
          // Matches one exact time: at step 45 it is second 1005 with nanos 0. Several tied
          // entries, or none, may go at once.
          return o.created_at().seconds() == 1000 + step % 20 && o.created_at().nanos() == 0;
        });
        break;
      case 8: {  // a batch: one time, rising keys (some of them already there)
        const auto at = make(0).created_at();
        // Writes one to eight keys; starting at 119 the last can be o126. The numbers rise but the
        // strings need not: o100 sorts before o99, so the index also meets wrong hints here.
        for (int k = pick(120), end = k + 1 + pick(8); k < end; ++k) {
          core::api::Order order;
          order.set_cl_ord_id("o" + std::to_string(k));
          *order.mutable_created_at() = at;
          orders.Set("o" + std::to_string(k), std::move(order));
        }
        break;
      }
      default:
        // Clear needs both this draw and step 999, 1999 or 2999, so it runs at most three times
        // and the table has time to fill.
        if (step % 1000 == 999) orders.Clear();
        break;
    }
    // Sorting after every write would be slow, so the orders are compared every 50 steps, and also
    // at the steps where Clear may have run. The last of these, 2999, covers the final state.
    if (step % 50 != 0 && step % 1000 != 999) continue;
    for (size_t limit : {size_t{0}, size_t{1}, size_t{7}, size_t{100}, size_t{1000}}) {
      ASSERT_EQ(walked(limit), expected(limit)) << "step " << step << " limit " << limit;
    }
  }
  EXPECT_EQ(walked(0).size(), orders.Size());
}

}  // namespace
}  // namespace core::base
