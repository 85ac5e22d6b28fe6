// Kestrion's answers to the broker's callbacks that ctp-sim-front cannot be made to give (a login answer
// that is not the last, a refused settlement confirmation), and its checks before it connects.
#include "tradegw-direct/tgw-ctp/src/kestrion.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "tradegw-direct/tgw-ctp/src/conversions.h"

namespace yv::kestrion {
namespace {

class RecordingReporter final : public Reporter {
 public:
  void SendAccountStatus(int state, const std::optional<std::string>& gbk_text) override {
    std::lock_guard<std::mutex> lock(mu);
    statuses.emplace_back(state, gbk_text ? std::optional<std::string>(GbkToUtf8(*gbk_text)) : std::nullopt);
  }
  void SendOrder(const core::api::Order& order) override {
    std::lock_guard<std::mutex> lock(mu);
    orders.push_back(order);
  }
  void SendExecRpt(core::api::ExecRpt rpt) override {
    std::lock_guard<std::mutex> lock(mu);
    execs.push_back(rpt);
  }
  void SendCash(core::api::Cash) override {}
  void SendPosition(core::api::Position) override {}

  std::mutex mu;
  std::vector<std::pair<int, std::optional<std::string>>> statuses;
  std::vector<core::api::Order> orders;
  std::vector<core::api::ExecRpt> execs;
};

class RecordingControl final : public AdapterControl {
 public:
  void End(EndReason reason) override {
    if (!ended) ended = reason;
  }
  std::optional<EndReason> ended;
};

class KestrionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestrion-unit-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl + "/";
    context_.log = &log_;
    context_.reporter = &reporter_;
    context_.control = &control_;
    context_.instruments = &instruments_;
    context_.account_id = "acc";
    context_.account_flow = dir_;
    session_ = std::make_unique<Kestrion>(context_);
  }
  void TearDown() override {
    session_.reset();
    std::filesystem::remove_all(dir_);
  }

  LoginData Login() const {
    LoginData d;
    d.front_address = "127.0.0.1:1";  // nothing listens there
    d.broker_id = "9999";
    d.user_id = "u1";
    d.password = "pw";
    return d;
  }

  std::string dir_;
  MemoryLog log_;
  RecordingReporter reporter_;
  RecordingControl control_;
  InstrumentTable instruments_;
  SessionContext context_;
  std::unique_ptr<Kestrion> session_;
};

TEST_F(KestrionTest, ALoginAnswerThatIsNotTheLastIsAFailedLogin) {
  CThostFtdcRspUserLoginField field{};
  session_->OnRspUserLogin(&field, nullptr, 1, /*is_last=*/false);
  EXPECT_EQ(session_->State().state, 6);
  EXPECT_EQ(GbkToUtf8(session_->State().gbk_text), "未知错误");
  ASSERT_EQ(reporter_.statuses.size(), 1u);
  EXPECT_EQ(reporter_.statuses[0].first, 6);
  EXPECT_EQ(reporter_.statuses[0].second, "未知错误");
  EXPECT_EQ(control_.ended, EndReason::kFailure);
  EXPECT_TRUE(log_.Contains("WARN Login Fail: 未知错误"));
}

TEST_F(KestrionTest, ARefusedSettlementConfirmationIsAFailedLogin) {
  CThostFtdcRspInfoField info{};
  info.ErrorID = 10;
  const std::string text = *Utf8ToGbk("结算结果尚未确认");
  std::memcpy(info.ErrorMsg, text.data(), text.size());
  session_->OnRspSettlementInfoConfirm(nullptr, &info, 3, true);
  EXPECT_EQ(session_->State().state, 6);
  ASSERT_EQ(reporter_.statuses.size(), 1u);
  EXPECT_EQ(reporter_.statuses[0].second, "结算结果尚未确认");
  EXPECT_EQ(control_.ended, EndReason::kFailure);

  // A confirmation without an error ends the login once the day's orders are reported: state 3 without a
  // text at the order query's last record (an answer of no order at all), not before.
  RecordingControl other;
  context_.control = &other;
  Kestrion ok(context_);
  CThostFtdcRspInfoField none{};
  const size_t reported = reporter_.statuses.size();
  ok.OnRspSettlementInfoConfirm(nullptr, &none, 3, true);
  EXPECT_EQ(ok.State().state, 5);
  EXPECT_EQ(reporter_.statuses.size(), reported);
  ok.OnRspQryOrder(nullptr, &none, 4, /*is_last=*/false);
  EXPECT_EQ(ok.State().state, 5);
  ok.OnRspQryOrder(nullptr, &none, 4, /*is_last=*/true);
  EXPECT_EQ(ok.State().state, 3);
  EXPECT_EQ(reporter_.statuses.back(), std::make_pair(3, std::optional<std::string>()));
  EXPECT_FALSE(other.ended);
}

TEST_F(KestrionTest, LoginValuesTooLongForTheirFieldsAreRefused) {
  LoginData d = Login();
  d.user_id = std::string(13, 'u');  // fits the login's 16 but not the investor id's 13 of every request
  session_->Connect(d);
  EXPECT_EQ(session_->State().state, 6);
  EXPECT_EQ(GbkToUtf8(session_->State().gbk_text), "登录参数过长: UserID");
  EXPECT_EQ(control_.ended, EndReason::kFailure);
  EXPECT_FALSE(std::filesystem::exists(dir_ + kOrderIdFileName)) << "nothing was started";
}

TEST_F(KestrionTest, AFrontNotReachedInTimeEndsTheAdapter) {
  context_.settings.connect_timeout_seconds = 0;
  session_ = std::make_unique<Kestrion>(context_);
  session_->Connect(Login());
  EXPECT_EQ(session_->State().state, 5);
  session_->OnTimerTick();
  EXPECT_EQ(session_->State().state, 6);
  EXPECT_EQ(GbkToUtf8(session_->State().gbk_text), "连接ctp超时");
  EXPECT_TRUE(log_.Contains("ERROR 连接ctp超时, 应用退出。"));
  EXPECT_EQ(control_.ended, EndReason::kFailure);
  session_->OnTimerTick();
  EXPECT_EQ(reporter_.statuses.size(), 1u) << "once";

  // Orders while the front is away are refused by the API at once.
  core::api::Orders orders;
  core::api::Order* o = orders.add_data();
  o->set_cl_ord_id("c1");
  o->set_symbol("SHFE.rb2410");
  o->set_order_type(1);
  o->set_price(3500);
  o->set_volume(1);
  session_->PlaceOrders(orders);
  ASSERT_EQ(reporter_.orders.size(), 1u);
  EXPECT_EQ(reporter_.orders[0].status(), core::api::OrderStatus_Rejected);
  EXPECT_EQ(reporter_.orders[0].ord_rej_reason_detail(), "KES:与柜台的连接已经断开");
  // A cancel of an order the session does not hold is refused, not reported canceled.
  session_->CancelOrders(orders);
  ASSERT_EQ(reporter_.execs.size(), 1u);
  EXPECT_EQ(reporter_.execs[0].exec_type(), core::api::ExecType_CancelRejected);
  EXPECT_EQ(reporter_.execs[0].ord_rej_reason(), core::api::CancelOrderRejectReason_UnknownOrder);
  EXPECT_EQ(reporter_.execs[0].cl_ord_id(), "c1");
  session_->Shutdown();
}

}  // namespace
}  // namespace yv::kestrion
