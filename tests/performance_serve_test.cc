// Performance statistics in `yvterm-serv serve` with yvplat-sim's moving prices: a live mode-1 account whose
// adapter (tests/fake_adapter, script "positions") fills a buy and reports the position it leaves; the
// updater, every second, writes the derived figures into the gateway's cash and position records and
// announces, on the owner's topics, the cash and the position only in the passes that changed their floating
// profit and an indicator in every pass; another user's token learns nothing; the intraday curve's minute
// point is answered to its owner only, before and after a restart.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "performance.service.grpc.pb.h"
#include "platform/core/testing/adapter_channel.h"
#include "platform/core/testing/wait_until.h"
#include "tests/serve_fixture.h"
#include "trade.service.grpc.pb.h"
#include "tradegw.service.grpc.pb.h"

namespace yv::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr char kToken1[] = "demo-token-1";  // user u1
constexpr char kToken2[] = "demo-token-2";  // user u2
constexpr char kSymbol[] = "CFFEX.IF2701";

class PerformanceServeTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    const fs::path adapters = WriteAdapterChannel(dir_, "local", "fake_adapter");
    fs::copy_file(fs::path(YV_BINARY_DIR) / "tests" / "fake_adapter", adapters / "fake_adapter");
    ASSERT_TRUE(sim_.Start().ok());
    WriteConfig(sim_.host(), sim_.port(),
                "[Internal]\nChannelSrc = 2\nIndicatorUpdateFreq = \"1s\"\nTickUpdateFreq = \"1s\"\n");
  }

  std::unique_ptr<::trade::api::TradeService::Stub> Trade() { return ::trade::api::TradeService::NewStub(Channel()); }

  void AddAndLogin(const std::string& id) {
    auto gateway = ::tradegw::api::TradegwService::NewStub(Channel());
    {
      grpc::ClientContext context;
      Authorize(context, kToken1);
      core::api::AccountConnection add;
      add.mutable_account()->set_account_id(id);
      add.set_channel_id("local");
      core::api::AccountConnection added;
      ASSERT_TRUE(gateway->AddAccountConnection(&context, add, &added).ok());
    }
    grpc::ClientContext context;
    Authorize(context, kToken1);
    trade::api::LoginReq req;
    req.set_account_id(id);
    req.set_password("positions");  // the adapter reports the position of a fill
    trade::api::LoginRsp rsp;
    ASSERT_TRUE(Trade()->Login(&context, req, &rsp).ok());
    ASSERT_EQ(rsp.status().status().state(), 3);
  }

  // A filled buy of two lots.
  void Buy(const std::string& id) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    core::api::Orders req;
    core::api::Order* o = req.add_data();
    o->set_account_id(id);
    o->set_symbol(kSymbol);
    o->set_side(1);
    o->set_position_effect(1);
    o->set_order_type(1);
    o->set_order_style(1);
    o->set_price(4000);
    o->set_volume(2);
    core::api::Orders answer;
    ASSERT_TRUE(Trade()->PlaceOrders(&context, req, &answer).ok());
  }

  std::vector<core::api::Position> Positions(const std::string& id, const std::string& token = kToken1) {
    grpc::ClientContext context;
    Authorize(context, token);
    trade::api::GetPositionsReq req;
    req.set_account_id(id);
    core::api::Positions answer;
    (void)Trade()->GetPositions(&context, req, &answer);
    return {answer.data().begin(), answer.data().end()};
  }

  nlohmann::json Curve(const std::string& id, const std::string& token) {
    const HttpAnswer answer = Curl("GET", RestUrl("/v3/indicator-durations/intraday?accountId=" + id), token);
    EXPECT_EQ(answer.status, 200) << answer.body;
    const auto json = nlohmann::json::parse(answer.body, nullptr, false);
    return json.is_object() && json.contains("data") ? json["data"] : nlohmann::json::array();
  }

  // The number of points of the account's intraday curve, asked over gRPC by its owner.
  static int CurvePoints(::performance::api::PerformanceIntradayService::Stub& stub, const std::string& id) {
    grpc::ClientContext context;
    Authorize(context, kToken1);
    ::performance::api::GetIntradayIndicatorsReq req;
    req.set_account_id(id);
    ::performance::api::IndicatorDurations answer;
    const grpc::Status s = stub.GetIntradayIndicators(&context, req, &answer);
    return s.ok() ? answer.data_size() : 0;
  }

  std::vector<core::api::Cash> Cash(const std::string& id, const std::string& token = kToken1) {
    grpc::ClientContext context;
    Authorize(context, token);
    trade::api::GetCashReq req;
    req.set_account_id(id);
    core::api::Cashes answer;
    (void)Trade()->GetCash(&context, req, &answer);
    return {answer.data().begin(), answer.data().end()};
  }
};

TEST_F(PerformanceServeTest, FiguresEventsAndTheCurveOfALiveAccount) {
  StartServ();
  ASSERT_TRUE(WaitServing());
  AddAndLogin("a1");
  const std::string topics = "json/users/u1/accounts/a1/";
  auto events = SubscribeReady("u1", kToken1, "a1", {topics + "cash", topics + "position", topics + "indicator"});
  ASSERT_NE(events, nullptr);
  Buy("a1");

  // The updater writes the derived figures into the gateway's position (price, fpnl, cost, market value) and
  // the sums into its cash (fpnl, frozen, market value, pnl = nav - cum_inout), both read between two passes.
  core::api::Position position;
  core::api::Cash cash;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const auto positions = Positions("a1");
        const auto cashes = Cash("a1");
        if (positions.size() != 1 || cashes.size() != 1) return false;
        position = positions[0];
        cash = cashes[0];
        const auto again = Positions("a1");  // no pass in between
        return position.volume() == 2 && position.price() > 0 && position.cost() > 0 &&
               cash.fpnl() == position.fpnl() && cash.frozen() == position.cost() && again.size() == 1 &&
               again[0].SerializeAsString() == position.SerializeAsString();
      },
      60s))
      << position.DebugString() << cash.DebugString();
  EXPECT_DOUBLE_EQ(position.vwap(), 4000);
  EXPECT_DOUBLE_EQ(position.cost(), 2 * 4000 * 300 * 0.12);
  EXPECT_NEAR(position.fpnl(), 2 * (position.price() - 4000) * 300, 1e-9 * position.cost());
  EXPECT_DOUBLE_EQ(position.market_value(), position.cost() + position.fpnl());
  EXPECT_DOUBLE_EQ(cash.market_value(), cash.fpnl() + cash.frozen());
  EXPECT_DOUBLE_EQ(cash.pnl(), cash.nav() - cash.cum_inout());
  // Another user's token learns nothing of the account.
  EXPECT_TRUE(Positions("a1", kToken2).empty());
  EXPECT_TRUE(Cash("a1", kToken2).empty());

  // Events on the owner's topics (each topic in its own order; the topics are not ordered among themselves).
  // The gateway's own position events (the adapter's report) carry no cost, the updater's carry it. With one
  // position the account's floating profit is the position's, so the updater announces the cash and the
  // position in the same passes: both streams of fpnl values, from the first non-zero one on, are the same,
  // and no value follows an equal one. Prices move about once a second.
  std::vector<double> position_fpnl;
  std::vector<double> cash_fpnl;
  size_t indicators = 0;
  std::string seen;
  const auto deadline = Steady::now() + 120s;
  auto done = [&] { return indicators >= 6 && position_fpnl.size() >= 3 && cash_fpnl == position_fpnl; };
  while (!done() && Steady::now() < deadline) {
    const std::optional<std::string> line = events->ReadLine(5s);
    if (!line) continue;
    seen += *line + "\n";
    const size_t space = line->find(' ');
    const std::string topic = line->substr(0, space);
    const auto payload = nlohmann::json::parse(line->substr(space + 1), nullptr, false);
    const double fpnl = payload.value("fpnl", 0.0);
    if (topic == topics + "position" && payload.value("cost", 0.0) > 0) {
      EXPECT_EQ(payload.value("volume", ""), "2") << payload;
      if (fpnl != 0 || !position_fpnl.empty()) position_fpnl.push_back(fpnl);
    } else if (topic == topics + "cash") {
      if (fpnl != 0 || !cash_fpnl.empty()) cash_fpnl.push_back(fpnl);
    } else if (topic == topics + "indicator") {
      EXPECT_EQ(payload.value("accountId", ""), "a1") << payload;
      indicators += !position_fpnl.empty();
    }
  }
  ASSERT_TRUE(done()) << seen;
  for (size_t k = 1; k < position_fpnl.size(); ++k) {
    EXPECT_NE(position_fpnl[k], position_fpnl[k - 1]) << "announced unchanged:\n" << seen;
  }

  // The sampler's first point (one minute after start), to the owner only; it survives a restart.
  // Waited for over gRPC (a curl process every round of a minute's wait would cost more than the rest of the
  // case), then read over REST.
  auto intraday = ::performance::api::PerformanceIntradayService::NewStub(Channel());
  ASSERT_TRUE(WaitUntil([&] { return CurvePoints(*intraday, "a1") > 0; }, 180s));
  const nlohmann::json curve = Curve("a1", kToken1);
  ASSERT_FALSE(curve.empty());
  const nlohmann::json first = curve[0];
  EXPECT_EQ(first.value("account_id", ""), "a1") << first;
  EXPECT_TRUE(first.contains("created_at")) << first;
  for (size_t k = 1; k < curve.size(); ++k) {
    EXPECT_NE(curve[k].value("pnl", 0.0), curve[k - 1].value("pnl", 0.0)) << curve;  // points only on change
  }
  EXPECT_TRUE(Curve("a1", kToken2).empty());

  serv_->Signal(SIGTERM);
  ASSERT_EQ(serv_->Wait(30s), 0);
  StartServ();
  ASSERT_TRUE(WaitServing());
  const nlohmann::json reloaded = Curve("a1", kToken1);
  ASSERT_GE(reloaded.size(), curve.size()) << reloaded;
  for (size_t k = 0; k < curve.size(); ++k) EXPECT_EQ(reloaded[k], curve[k]);
  EXPECT_TRUE(Curve("a1", kToken2).empty());
}

}  // namespace
}  // namespace yv::testing
