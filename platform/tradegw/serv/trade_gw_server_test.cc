#include "platform/tradegw/serv/trade_gw_server.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/base/test_support.h"
#include "platform/core/base/trade_util.h"
#include "platform/tradegw/serv/trade_gw_test_support.h"

namespace yv::tradegw {
namespace {

using events::EventKind;
using testing::GatewayHarness;

class GatewayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.market().Add("SHFE.rb2410", 4, 0, 10, 3500);
    h_.market().Add("INE.sc2409", 4, 0, 1000, 600);
    h_.market().Add("DCE.m2409", 4, 0, 10, 3000);
    h_.market().Add("SHSE.600000", 1, 1, 1, 10);
    h_.Start();
  }

  TradeGwServer& gw() { return h_.server(); }
  std::shared_ptr<testing::ScriptedChannel> Channel(const std::string& id) { return h_.channels().For(id); }
  AccountPtr Account(const std::string& id) { return gw().accounts().Find(id); }

  void Hold(const std::string& account, const std::string& symbol, int32_t side, int64_t volume, int64_t today) {
    core::api::Position p;
    p.set_account_id(account);
    p.set_symbol(symbol);
    p.set_side(side);
    p.set_volume(volume);
    p.set_volume_today(today);
    p.set_available(volume);
    p.set_available_today(today);
    gw().reports().OnPosition(p);
  }

  static core::api::Order NewOrder(const std::string& account, const std::string& symbol, int32_t side, int32_t effect,
                                   int64_t volume) {
    core::api::Order o;
    o.set_account_id(account);
    o.set_symbol(symbol);
    o.set_side(side);
    o.set_position_effect(effect);
    o.set_order_type(1);
    o.set_order_style(1);
    o.set_price(100);
    o.set_volume(volume);
    return o;
  }

  // Places one order of u1 and answers the order statuses published for it, in order.
  std::vector<core::api::Order> PlaceOne(core::api::Order order) {
    h_.sink().Clear();
    core::api::Orders req;
    *req.add_data() = std::move(order);
    auto answer = gw().PlaceOrders(GatewayHarness::Call("u1"), req);
    EXPECT_TRUE(answer.ok());
    return h_.sink().Records<core::api::Order>(EventKind::kOrderStatus);
  }

  GatewayHarness h_;
};

// --- account connections -----------------------------------------------------------------------------

TEST_F(GatewayTest, EachUserSeesOnlyOwnAccounts) {
  const std::string a = h_.AddAccount("u1", "");
  EXPECT_TRUE(core::base::testing::IsVersion1UuidText(a)) << a;
  h_.AddAccount("u2", "b1");

  auto own = gw().GetAccountConnections(GatewayHarness::Call("u1"), {});
  ASSERT_TRUE(own.ok());
  ASSERT_EQ(own->data_size(), 1);
  EXPECT_EQ(own->data(0).account().account_id(), a);
  EXPECT_EQ(own->data(0).account().account_name(), a);
  EXPECT_EQ(own->data(0).account().created_at().seconds(), own->data(0).account().updated_at().seconds());

  // Another user's account id is unknown everywhere.
  ::tradegw::api::GetAccountConnectionsReq by_id;
  by_id.add_account_ids("b1");
  EXPECT_EQ(gw().GetAccountConnections(GatewayHarness::Call("u1"), by_id)->data_size(), 0);
  ::tradegw::api::GetAccountStatusesReq statuses;
  statuses.add_account_ids(a);
  statuses.add_account_ids("b1");
  auto answered = gw().GetAccountStatuses(GatewayHarness::Call("u1"), statuses);
  ASSERT_EQ(answered->data_size(), 2);
  EXPECT_EQ(answered->data(1).status().state(), 5);
  trade::api::GetCashReq cash;
  cash.set_account_id("b1");
  EXPECT_EQ(gw().GetCash(GatewayHarness::Call("u1"), cash)->data_size(), 0);
  ::tradegw::api::SetAccountCredentialReq credential;
  credential.set_account_id("b1");
  credential.set_password("x");
  EXPECT_EQ(gw().SetAccountCredential(GatewayHarness::Call("u1"), credential).status().message(), "Account not exist.");
  trade::api::LoginReq login;
  login.set_account_id("b1");
  auto rsp = gw().Login(GatewayHarness::Call("u1"), login);
  EXPECT_EQ(rsp->status().status().state(), 6);
  EXPECT_EQ(rsp->status().status().error().info(), "account not exist");
  EXPECT_EQ(Channel("b1")->CallCount("Login"), 0u);

  // Adding under another user's id answers the store's key error and changes nothing.
  core::api::AccountConnection steal;
  steal.mutable_account()->set_account_id("b1");
  steal.mutable_account()->set_title("mine");
  EXPECT_FALSE(gw().AddAccountConnection(GatewayHarness::Call("u1"), steal).ok());
  EXPECT_EQ(gw().accounts().UserOfAccount("b1"), "u2");

  // Deleting a foreign id removes nothing.
  ::tradegw::api::DelAccountConnectionsReq del;
  del.add_account_ids("b1");
  EXPECT_TRUE(gw().DelAccountConnections(GatewayHarness::Call("u1"), del).ok());
  EXPECT_NE(Account("b1"), nullptr);

  // A call without a user answers Unauthenticated.
  auto anonymous = rpc::CallContext::Local("/test");
  EXPECT_EQ(gw().GetAccountConnections(anonymous, {}).status().code(), rpc::RpcCode::kUnauthenticated);
}

TEST_F(GatewayTest, BadAccountIdsAreRefused) {
  for (const std::string& id : std::vector<std::string>{"a/b", "a+b", "a#b", "a..b", std::string("a\0b", 3)}) {
    core::api::AccountConnection c;
    c.mutable_account()->set_account_id(id);
    EXPECT_FALSE(gw().AddAccountConnection(GatewayHarness::Call("u1"), c).ok()) << id;
  }
  EXPECT_FALSE(gw().AddAccountConnection(GatewayHarness::Call("u1"), core::api::AccountConnection()).ok());
  EXPECT_EQ(h_.memory_store().ConnectionCount(), 0u);
}

TEST_F(GatewayTest, RestartReloadsAccountsOwnersAndCredentials) {
  h_.AddAccount("u1", "a1");
  h_.AddAccount("u2", "b1");
  ::tradegw::api::SetAccountCredentialReq credential;
  credential.set_account_id("a1");
  credential.set_password("secret");
  ASSERT_TRUE(gw().SetAccountCredential(GatewayHarness::Call("u1"), credential).ok());
  h_.Start();  // a new server over the same store
  EXPECT_EQ(gw().accounts().UserOfAccount("a1"), "u1");
  EXPECT_EQ(gw().accounts().UserOfAccount("b1"), "u2");
  // The stored password still decrypts: a cached login reaches the channel with it.
  trade::api::LoginReq login;
  login.set_account_id("a1");
  login.set_use_cached_credentail(true);
  auto rsp = gw().Login(GatewayHarness::Call("u1"), login);
  ASSERT_TRUE(rsp.ok());
  EXPECT_EQ(rsp->status().status().state(), 3);
  EXPECT_EQ(Channel("a1")->Calls("Login").at(0).password, "secret");
}

TEST_F(GatewayTest, ChangesOfAccounts) {
  h_.AddAccount("u1", "a1");
  core::api::AccountConnection change;
  change.mutable_account()->set_account_id("a1");
  change.mutable_account()->set_title("first");
  change.set_channel_id(testing::kScriptedChannelId);
  ASSERT_TRUE(gw().SetAccountConnection(GatewayHarness::Call("u1"), change).ok());
  // A later change that leaves the title empty keeps the stored title, in memory too.
  change.mutable_account()->clear_title();
  change.mutable_account()->set_intro("second");
  auto old_channel = Channel("a1");
  ASSERT_TRUE(gw().SetAccountConnection(GatewayHarness::Call("u1"), change).ok());
  EXPECT_EQ(Account("a1")->base().Title(), "first");
  EXPECT_TRUE(old_channel->stopped());
  // Unknown or foreign ids answer empty.
  change.mutable_account()->set_account_id("zz");
  EXPECT_TRUE(gw().SetAccountConnection(GatewayHarness::Call("u1"), change).ok());
  // A logged-in account cannot be changed.
  ASSERT_EQ(h_.LoginAccount("u1", "a1"), 3);
  change.mutable_account()->set_account_id("a1");
  EXPECT_EQ(gw().SetAccountConnection(GatewayHarness::Call("u1"), change).status().message(),
            "账户已登录，不可以修改账户设置");

  // Deleting logs the account out and stops its channel first.
  auto channel = Channel("a1");
  ::tradegw::api::DelAccountConnectionsReq del;
  del.add_account_ids("a1");
  ASSERT_TRUE(gw().DelAccountConnections(GatewayHarness::Call("u1"), del).ok());
  EXPECT_EQ(channel->CallCount("Logout"), 1u);
  EXPECT_TRUE(channel->stopped());
  EXPECT_EQ(Account("a1"), nullptr);
  EXPECT_FALSE(gw().accounts().UserOfAccount("a1"));
}

TEST_F(GatewayTest, StoreFailuresChangeNothing) {
  h_.AddAccount("u1", "a1");
  h_.memory_store().FailWith("disk I/O error");
  core::api::AccountConnection add;
  add.mutable_account()->set_account_id("a2");
  EXPECT_EQ(gw().AddAccountConnection(GatewayHarness::Call("u1"), add).status().message(), "disk I/O error");
  EXPECT_EQ(Account("a2"), nullptr);
  ::tradegw::api::DelAccountConnectionsReq del;
  del.add_account_ids("a1");
  EXPECT_FALSE(gw().DelAccountConnections(GatewayHarness::Call("u1"), del).ok());
  EXPECT_NE(Account("a1"), nullptr);
  ::tradegw::api::SetAccountCredentialReq credential;
  credential.set_account_id("a1");
  credential.set_password("pw");
  EXPECT_FALSE(gw().SetAccountCredential(GatewayHarness::Call("u1"), credential).ok());
  EXPECT_TRUE(Account("a1")->credential().empty());
  core::api::AccountConnection change;
  change.mutable_account()->set_account_id("a1");
  change.mutable_account()->set_title("t");
  auto channel = Channel("a1");
  EXPECT_FALSE(gw().SetAccountConnection(GatewayHarness::Call("u1"), change).ok());
  EXPECT_EQ(Channel("a1"), channel);
  EXPECT_FALSE(channel->stopped());
  h_.memory_store().FailWith(std::nullopt);
}

TEST_F(GatewayTest, CredentialsAndCumInout) {
  h_.AddAccount("u1", "a1");
  auto ctx = GatewayHarness::Call("u1");
  ::tradegw::api::GetAccountCredentialReq get;
  get.set_account_id("a1");
  EXPECT_FALSE(gw().GetAccountCredential(ctx, get)->has_credential());
  ::tradegw::api::SetAccountCredentialReq set;
  set.set_account_id("a1");
  set.set_password("pw");
  ASSERT_TRUE(gw().SetAccountCredential(ctx, set).ok());
  EXPECT_TRUE(gw().GetAccountCredential(ctx, get)->has_credential());
  EXPECT_FALSE(gw().GetAccountCredential(GatewayHarness::Call("u2"), get)->has_credential());
  ::tradegw::api::DelAccountCredentialReq del;
  del.set_account_id("a1");
  ASSERT_TRUE(gw().DelAccountCredential(ctx, del).ok());
  EXPECT_FALSE(gw().GetAccountCredential(ctx, get)->has_credential());
  EXPECT_TRUE(Account("a1")->credential().empty());

  ::tradegw::api::SetAccountCumInoutReq cum;
  cum.set_account_id("a1");
  cum.set_cum_inout(10000);
  h_.sink().Clear();
  ASSERT_TRUE(gw().SetAccountCumInout(ctx, cum).ok());
  auto cash = h_.sink().Records<core::api::Cash>(EventKind::kCash);
  ASSERT_EQ(cash.size(), 1u);
  EXPECT_EQ(cash[0].cum_inout(), 10000);
  cum.set_cum_inout(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(gw().SetAccountCumInout(ctx, cum).ok());
  EXPECT_EQ(Account("a1")->GetCash().Get().cum_inout(), 10000);
}

TEST_F(GatewayTest, ChannelLists) {
  // No descriptions folder source: the resource service is asked (here unreachable) and its error answered.
  auto channels = gw().GetAccountChannels(GatewayHarness::Call("u1"), {});
  EXPECT_FALSE(channels.ok());
  EXPECT_EQ(gw().GetAllAccountChannels(GatewayHarness::Call("u1"), {})->data_size(), 0);
}

// --- queries -----------------------------------------------------------------------------------------

TEST_F(GatewayTest, QueriesAnswerCopiesNewestFirst) {
  h_.AddAccount("u1", "a1");
  for (int i = 0; i < 5; ++i) {
    core::api::Order order;
    order.set_account_id("a1");
    order.set_cl_ord_id("o" + std::to_string(i));
    order.set_status(i < 3 ? 10 : 3);
    order.mutable_created_at()->set_seconds(1000 + i);
    gw().reports().OnOrderStatus(order);
  }
  trade::api::GetIntradayOrdersReq req;
  req.set_account_id("a1");
  auto all = gw().GetIntradayOrders(GatewayHarness::Call("u1"), req);
  ASSERT_EQ(all->data_size(), 5);
  EXPECT_EQ(all->data(0).cl_ord_id(), "o4");
  req.mutable_filter()->set_limit(2);
  auto two = gw().GetIntradayOrders(GatewayHarness::Call("u1"), req);
  ASSERT_EQ(two->data_size(), 2);
  EXPECT_EQ(two->data(0).cl_ord_id(), "o4");
  EXPECT_EQ(two->data(1).cl_ord_id(), "o3");
  trade::api::GetUnfinishedOrdersReq unfinished;
  unfinished.set_account_id("a1");
  EXPECT_EQ(gw().GetUnfinishedOrders(GatewayHarness::Call("u1"), unfinished)->data_size(), 3);
  trade::api::GetOrdersReq orders;
  orders.set_account_id("a1");
  orders.add_symbols("nothing");
  EXPECT_EQ(gw().GetOrders(GatewayHarness::Call("u1"), orders)->data_size(), 5);
  req.clear_filter();
  EXPECT_EQ(gw().GetIntradayOrders(GatewayHarness::Call("u2"), req)->data_size(), 0);

  Hold("a1", "DCE.m2409", 1, 3, 0);
  Hold("a1", "DCE.m2409", 2, 1, 0);
  trade::api::GetPositionsReq positions;
  positions.set_account_id("a1");
  positions.set_symbol("SHFE.other");
  EXPECT_EQ(gw().GetPositions(GatewayHarness::Call("u1"), positions)->data_size(), 2);
  trade::api::GetAccountStatusReq status;
  status.set_account_id("a1");
  EXPECT_EQ(gw().GetAccountStatus(GatewayHarness::Call("u1"), status)->status().state(), 5);
}

}  // namespace
}  // namespace yv::tradegw
