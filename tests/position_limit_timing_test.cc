// Position limits whatever the timing, as a user meets them: `yvterm-serv serve` with yvplat-sim, ctp-sim-front as
// the broker and kestrion-se-sim as the adapter of a mode-1 account, risk control on with a limit of 10 lots on
// each side of every instrument of the table. Each row sends its orders its own way, on an instrument of its own:
// resting orders and then a price that runs through them, orders that fill at once one after another (each
// answer awaited), one call of 20, four clients at once; on the long side and on the short side.
//
// Whatever the timing, exactly the limit's volume is admitted, every other order is refused with risk control's
// texts (the whole total in the expression), and the position, watched all along and once every fill is in,
// never exceeds the limit.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include "platform/core/testing/wait_until.h"
#include "risk.service.grpc.pb.h"
#include "sim/ctp/fixture_writer.h"
#include "tests/sim_broker_fixture.h"
#include "trade.service.grpc.pb.h"

namespace yv::testing {
namespace {

using namespace std::chrono_literals;

constexpr char kToken[] = "demo-token-1";  // user u1 of the platform's fixture
constexpr char kPassword[] = "pw-limits";
constexpr char kAccount[] = "k1";
constexpr int64_t kLimit = 10;
constexpr char kRefusal[] = "风控；超出持仓限制，委托被拒绝";

enum class Kind { kRestingThenPrice, kOneByOne, kOneCall, kParallel };

struct Row {
  const char* name;
  const char* instrument;  // SHFE, price 3180
  int32_t side;            // 1 buys that open long, 2 sells that open short
  Kind kind;
  int64_t total;  // the total every refusal shows; 0: one above the limit, as the timing has it
};

const Row kRows[] = {
    {"8 resting buys of 5, then the price falls through them", "rb2705", 1, Kind::kRestingThenPrice, 15},
    {"15 one-lot buys that fill at once, one after another", "rb2706", 1, Kind::kOneByOne, 0},
    {"one call of 20 one-lot buys", "rb2707", 1, Kind::kOneCall, 11},
    {"4 clients x 10 one-lot buys at once", "rb2708", 1, Kind::kParallel, 0},
    {"8 resting sells of 5, then the price rises through them", "rb2709", 2, Kind::kRestingThenPrice, 15},
    {"15 one-lot sells that fill at once, one after another", "rb2710", 2, Kind::kOneByOne, 0},
    {"one call of 20 one-lot sells", "rb2711", 2, Kind::kOneCall, 11},
    {"4 clients x 10 one-lot sells at once", "rb2712", 2, Kind::kParallel, 0},
};

std::string FrontToml() {
  ctp::FrontFixture front = ctp::RoadFront(7);
  const ctp::InstrumentSpec model = front.instruments.front();
  front.instruments.clear();
  for (const Row& row : kRows) {
    ctp::InstrumentSpec instrument = model;
    instrument.instrument_id = row.instrument;
    front.instruments.push_back(instrument);
  }
  front.accounts.push_back({.broker_id = "9999", .user_id = "b1", .password = kPassword, .balance = 1e9});
  return ctp::FixtureToml(front);
}

class PositionLimitTimingTest : public SimBrokerFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartWithBroker(FrontToml()));
    ASSERT_NO_FATAL_FAILURE(AddAccount(kToken, kAccount, "b1"));

    auto risk = ::risk::api::RiskService::NewStub(Channel());
    ::risk::api::PositionRuleConfig limits;
    limits.set_account_id(kAccount);
    for (const Row& row : kRows) {
      for (int32_t side : {1, 2}) {
        ::risk::api::PositionRule* rule = limits.add_rules();
        rule->set_symbol(std::string("SHFE.") + row.instrument);
        rule->set_side(side);
        rule->set_value(kLimit);
      }
    }
    google::protobuf::Empty empty;
    grpc::ClientContext limits_context;
    Authorize(limits_context, kToken);
    const grpc::Status set = risk->SetPositionRuleConfig(&limits_context, limits, &empty);
    ASSERT_TRUE(set.ok()) << set.error_message();
    ::risk::api::EnabledConfig enabled;
    enabled.set_account_id(kAccount);
    enabled.set_enabled(true);
    grpc::ClientContext enabled_context;
    Authorize(enabled_context, kToken);
    const grpc::Status on = risk->SetEnabledConfig(&enabled_context, enabled, &empty);
    ASSERT_TRUE(on.ok()) << on.error_message();

    ASSERT_NO_FATAL_FAILURE(LoginAccount(kToken, kAccount, kPassword));
    trade_ = ::trade::api::TradeService::NewStub(Channel());
  }

  // An order of the row that opens: at `price`, of `volume` lots.
  static core::api::Order Opening(const Row& row, double price, int64_t volume) {
    core::api::Order o;
    o.set_account_id(kAccount);
    o.set_symbol(std::string("SHFE.") + row.instrument);
    o.set_side(row.side);
    o.set_position_effect(1);
    o.set_order_type(1);
    o.set_order_style(1);
    o.set_order_duration(3);
    o.set_price(price);
    o.set_volume(volume);
    return o;
  }

  // One call; the answer's orders (none when the call failed).
  std::vector<core::api::Order> Place(::trade::api::TradeService::Stub& stub, const core::api::Order& order,
                                      int count) {
    core::api::Orders req;
    for (int i = 0; i < count; ++i) *req.add_data() = order;
    grpc::ClientContext context;
    Authorize(context, kToken);
    core::api::Orders answer;
    const grpc::Status s = stub.PlaceOrders(&context, req, &answer);
    EXPECT_TRUE(s.ok()) << s.error_message();
    return {answer.data().begin(), answer.data().end()};
  }

  // Sends the row's orders its way; every answered order.
  std::vector<core::api::Order> Send(const Row& row) {
    // A buy above the price and a sell below it fill at once; the other way round they rest.
    const double at_once = row.side == 1 ? 3200 : 3160;
    const double resting = row.side == 1 ? 3000 : 3360;
    std::vector<core::api::Order> answered;
    auto keep = [&answered](std::vector<core::api::Order> orders) {
      answered.insert(answered.end(), orders.begin(), orders.end());
    };
    switch (row.kind) {
      case Kind::kRestingThenPrice: {
        for (int i = 0; i < 8; ++i) keep(Place(*trade_, Opening(row, resting, 5), 1));
        // Every admitted order rests at the broker before the price runs through them.
        WaitUntil([&] { return Working(row) == Admitted(answered); }, 30s);
        const double through = row.side == 1 ? 2990 : 3370;
        const Status moved = front_->ControlOk(std::string("price ") + row.instrument + " " + std::to_string(through));
        EXPECT_TRUE(moved.ok()) << moved.message();
        break;
      }
      case Kind::kOneByOne:
        for (int i = 0; i < 15; ++i) keep(Place(*trade_, Opening(row, at_once, 1), 1));
        break;
      case Kind::kOneCall:
        keep(Place(*trade_, Opening(row, at_once, 1), 20));
        break;
      case Kind::kParallel: {
        std::mutex mu;
        std::atomic<int> ready{0};
        std::vector<std::thread> clients;
        for (int c = 0; c < 4; ++c) {
          clients.emplace_back([&] {
            auto stub = OwnTradeClient();
            ++ready;
            while (ready < 4) std::this_thread::yield();
            for (int i = 0; i < 10; ++i) {
              std::vector<core::api::Order> orders = Place(*stub, Opening(row, at_once, 1), 1);
              std::lock_guard<std::mutex> lock(mu);
              keep(std::move(orders));
            }
          });
        }
        for (auto& c : clients) c.join();
        break;
      }
    }
    return answered;
  }

  static int64_t Admitted(const std::vector<core::api::Order>& answered) {
    int64_t volume = 0;
    for (const auto& o : answered) {
      if (o.status() == core::api::OrderStatus_PendingNew) volume += o.volume();
    }
    return volume;
  }

  // The volume of the row's orders the broker has taken and not finished.
  int64_t Working(const Row& row) {
    int64_t volume = 0;
    for (const auto& o : DayOrders(kToken, kAccount)) {
      if (o.symbol() == std::string("SHFE.") + row.instrument && o.status() == core::api::OrderStatus_New) {
        volume += o.volume();
      }
    }
    return volume;
  }

  int64_t Held(const Row& row) {
    return std::max<int64_t>(0, HeldVolume(kToken, kAccount, std::string("SHFE.") + row.instrument, row.side));
  }

  std::unique_ptr<::trade::api::TradeService::Stub> trade_;
};

TEST_F(PositionLimitTimingTest, NoTimingTakesAPositionBeyondItsLimit) {
  const std::regex expression(R"(持仓\(SHFE\.rb27\d\d\.(买|卖)\)=(\d+), 应<=10)");
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.name);
    // The position, watched while the orders go and their fills come.
    std::atomic<bool> stop{false};
    std::atomic<int64_t> most{0};
    std::thread watcher([&] {
      while (!stop) {
        const int64_t held = Held(row);
        if (held > most) most = held;
        std::this_thread::sleep_for(10ms);
      }
    });
    const std::vector<core::api::Order> answered = Send(row);
    EXPECT_EQ(Admitted(answered), kLimit);
    const std::string side_name = row.side == 1 ? "买" : "卖";
    for (const auto& o : answered) {
      if (o.status() == core::api::OrderStatus_PendingNew) continue;
      EXPECT_EQ(o.status(), core::api::OrderStatus_Rejected);
      EXPECT_EQ(o.ord_rej_reason(), core::api::OrderRejectReason_RiskRuleCheckFailed);
      const std::string& detail = o.ord_rej_reason_detail();
      EXPECT_EQ(detail.rfind(
                    std::string("[YVTERM] ") + kRefusal + ": 持仓(SHFE." + row.instrument + "." + side_name + ")=", 0),
                0u)
          << detail;
      std::smatch match;
      ASSERT_TRUE(std::regex_search(detail, match, expression)) << detail;
      // The whole total: what is held and on its way, and the order.
      if (row.total > 0) {
        EXPECT_EQ(std::stoll(match[2].str()), row.total) << detail;
      } else {
        EXPECT_GT(std::stoll(match[2].str()), kLimit) << detail;
      }
    }
    // Every fill in: the position is the limit, and it never stood above it.
    EXPECT_TRUE(WaitUntil([&] { return Held(row) == kLimit; }, 60s)) << "held " << Held(row);
    stop = true;
    watcher.join();
    EXPECT_LE(most.load(), kLimit);
    EXPECT_EQ(Held(row), kLimit);
  }
}

}  // namespace
}  // namespace yv::testing
