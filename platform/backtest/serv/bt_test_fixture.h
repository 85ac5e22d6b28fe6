// The engine tests' fixture: an engine over instruments and bars of the test's own, a fixed clock, the
// announced results, and helpers that make requests, orders and positions. Test-only.
#ifndef YV_PLATFORM_BACKTEST_SERV_BT_TEST_FIXTURE_H_
#define YV_PLATFORM_BACKTEST_SERV_BT_TEST_FIXTURE_H_

#include <google/protobuf/util/message_differencer.h>
#include <google/protobuf/util/time_util.h>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/backtest/serv/bt.h"
#include "platform/backtest/serv/bt_time.h"

namespace yv::backtest::bt_fixture {

using ::backtest::api::BacktestReq;
using ::backtest::api::BacktestRes;
using core::api::Cash;
using core::api::Order;
using core::api::Position;
using google::protobuf::Timestamp;
using google::protobuf::util::MessageDifferencer;
using google::protobuf::util::TimeUtil;
using ::performance::api::IndicatorDuration;

// Text that does not parse records a non-fatal failure naming the text, and the test goes on with
// whatever timestamp is left in `t`.
inline Timestamp Ts(const std::string& text) {
  Timestamp t;
  EXPECT_TRUE(TimeUtil::FromString(text, &t)) << text;
  return t;
}

// 2024-01-01 is a Monday.
constexpr const char* kMon = "2024-01-01";
constexpr const char* kTue = "2024-01-02";
constexpr const char* kWed = "2024-01-03";
constexpr const char* kThu = "2024-01-04";
constexpr const char* kFri = "2024-01-05";
// IsWeekday is false for kSat and kSun, so kMon2 is the first weekday after kFri.
constexpr const char* kSat = "2024-01-06";
constexpr const char* kSun = "2024-01-07";
constexpr const char* kMon2 = "2024-01-08";

// Joins day and clock into an RFC 3339 text in UTC: kMon with the default clock gives
// "2024-01-01T09:30:00Z".
inline Timestamp At(const char* day, const char* clock = "09:30:00") {
  return Ts(std::string(day) + "T" + clock + "Z");
}

constexpr const char* kStock = "SHSE.600000";     // security type 1, in hundreds
constexpr const char* kFund = "SHSE.510300";      // security type 2
constexpr const char* kFuture = "SHFE.rb2410";    // security type 4, multiplier 10, margin 0.1
constexpr const char* kOption = "SHSE.10004000";  // security type 5, at most 10 per opening order
constexpr const char* kUnit = "DCE.m2405";        // a future with multiplier 1 and margin 1: plain arithmetic

// The strategy id is the "s1" that Request also sets, so an order made here belongs to the
// strategy of a backtest started from Request. The order style is fixed at 1; a test of another
// style sets it afterwards.
inline Order MakeOrder(const std::string& symbol, int32_t side, int32_t effect, int64_t volume, double price,
                       const Timestamp& created) {
  Order o;
  o.set_strategy_id("s1");
  o.set_symbol(symbol);
  o.set_side(side);
  o.set_position_effect(effect);
  o.set_order_style(1);
  o.set_volume(volume);
  o.set_price(price);
  *o.mutable_created_at() = created;
  return o;
}

inline Position MakePosition(const std::string& symbol, int32_t side, int64_t volume, int64_t volume_today, double vwap,
                             double cost) {
  Position p;
  p.set_account_id("s1");
  p.set_symbol(symbol);
  p.set_side(side);
  p.set_volume(volume);
  p.set_volume_today(volume_today);
  p.set_vwap(vwap);
  p.set_cost(cost);
  return p;
}

// A record (a position by default) with every field set, each to a value of its own (numbers from `base`);
// every field is of a kind this knows.
template <typename M = Position>
M EveryFieldSet(int base) {
  M p;
  const google::protobuf::Descriptor* descriptor = M::descriptor();
  const google::protobuf::Reflection* reflection = M::GetReflection();
  for (int i = 0; i < descriptor->field_count(); ++i) {
    const google::protobuf::FieldDescriptor* field = descriptor->field(i);
    // With base 100, field number 3 gets n = 103: "text 103" as a string, 103 as an int32, 1103 as
    // an int64, 103.25 as a double. Two records differ in every field when their bases differ,
    // since n shifts with the base.
    const int n = field->number() + base;
    switch (field->cpp_type()) {
      case google::protobuf::FieldDescriptor::CPPTYPE_STRING:
        reflection->SetString(&p, field, "text " + std::to_string(n));
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT32:
        reflection->SetInt32(&p, field, n);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_INT64:
        reflection->SetInt64(&p, field, 1000 + n);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_DOUBLE:
        reflection->SetDouble(&p, field, n + 0.25);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_FLOAT:
        reflection->SetFloat(&p, field, static_cast<float>(n) + 0.5f);
        break;
      case google::protobuf::FieldDescriptor::CPPTYPE_MESSAGE:
        // The cast is unchecked, so every message field of M must be a Timestamp. A record with
        // another message type needs a case of its own here.
        static_cast<Timestamp*>(reflection->MutableMessage(&p, field))->set_seconds(1700000000 + n);
        break;
      default:
        // Kinds without a case, such as bool or enum, fail the test instead of staying unset, so a
        // field newly added to the schema cannot slip past a comparison unnoticed.
        ADD_FAILURE() << "a field of another kind: " << field->full_name();
    }
  }
  return p;
}

// Time stands still until Advance is called, so results that depend on the clock repeat exactly.
// now_ has no lock: advance it only while no other thread reads the clock.
class FixedClock final : public Clock {
 public:
  TimePoint Now() const override { return now_; }
  // The cast truncates to the tick of TimePoint, so a step smaller than one tick moves nothing.
  void Advance(std::chrono::nanoseconds d) { now_ += std::chrono::duration_cast<TimePoint::duration>(d); }

 private:
  TimePoint now_ = TimePoint(std::chrono::seconds(1717200000));
};

// The constructor only registers instruments; bt_ stays null until MakeEngine, which must come
// before StartOk and Place. The engine's callbacks read the maps at call time, so bars added after
// MakeEngine are still found.
class BTTest : public ::testing::Test {
 protected:
  BTTest() {
    AddInstrument(kStock, 1, 1, 1);
    AddInstrument(kFund, 2, 1, 1);
    AddInstrument(kFuture, 4, 10, 0.1);
    AddInstrument(kOption, 5, 1, 1);
    AddInstrument(kUnit, 4, 1, 1);
  }

  // Adding a symbol again replaces its map entry with a new object; whoever holds the earlier
  // pointer keeps the earlier values.
  void AddInstrument(const std::string& symbol, int32_t sec_type, double multiplier, double margin) {
    auto inst = std::make_shared<data::api::Instrument>();
    inst->set_symbol(symbol);
    inst->set_multiplier(multiplier);
    inst->set_margin_ratio(margin);
    inst->mutable_info()->set_sec_type(sec_type);
    instruments_[symbol] = inst;
  }

  // One bar per given day, beginning at midnight UTC.
  void AddBar(const std::string& symbol, const char* day, float open, float close) {
    data::api::Bar bar;
    bar.set_symbol(symbol);
    bar.set_open(open);
    bar.set_close(close);
    *bar.mutable_bob() = At(day, "00:00:00");
    bars_[symbol].push_back(bar);
  }

  // A second call replaces the engine but keeps the instruments, bars, counters and announced
  // results gathered so far.
  void MakeEngine(BTOptions options = {}) {
    // Overrides any sleep the caller passed: a wait is counted and returns at once, so tests can
    // assert on the number of waits without spending the time.
    options.sleep = [this](std::chrono::milliseconds) { ++sleeps_; };
    bt_ = std::make_unique<BT>(
        [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
          auto it = instruments_.find(std::string(symbol));
          return it == instruments_.end() ? nullptr : it->second;
        },
        [this](const std::string& symbol, int32_t adjust, const Timestamp& start,
               const Timestamp& end) -> Result<std::vector<data::api::Bar>> {
          // Backtests of several threads ask at once (each from its own lock).
          std::lock_guard<std::mutex> lock(provider_mu_);
          // Counted before the failure check, so failed asks are included. With failures_left_ =
          // 2, the first two asks return Unavailable and the third returns bars, leaving a count
          // of 3 if all were for one symbol.
          ++asks_[symbol];
          last_adjust_ = adjust;
          if (failures_left_ > 0) {
            --failures_left_;
            return Status::Unavailable("history service down");
          }
          std::vector<data::api::Bar> out;
          // Comparing day numbers makes both ends inclusive whatever the clock time. A start of
          // 2024-01-01T09:30:00Z is day 19723, and so is that Monday's bar beginning at midnight;
          // comparing instants would drop it.
          const int64_t from = DayNumber(FromTimestamp(start));
          const int64_t to = DayNumber(FromTimestamp(end));
          // An unknown symbol yields an empty list, not an error. Bars come back in the order
          // AddBar was called, without sorting.
          for (const auto& b : bars_[symbol]) {
            const int64_t day = DayNumber(FromTimestamp(b.bob()));
            if (day >= from && day <= to) out.push_back(b);
          }
          return out;
        },
        clock_, std::move(options));
    bt_->SetResultHook([this](const BacktestRes& res) {
      std::lock_guard<std::mutex> lock(announced_mu_);
      announced_.push_back(res);
      // Null hands the engine no encoded bytes, so tests on this fixture run without the shared
      // encoding that the server's hook supplies.
      return nullptr;
    });
  }

  // By default the range runs from Monday 09:30 to Friday 15:00 UTC, five weekdays, with a cash of
  // 1,000,000.
  BacktestReq Request(const char* start_day = kMon, const char* end_day = kFri) {
    BacktestReq req;
    req.set_strategy_id("s1");
    req.set_initial_cash(1000000);
    req.set_transaction_ratio(1);
    *req.mutable_start_time() = At(start_day);
    *req.mutable_end_time() = At(end_day, "15:00:00");
    return req;
  }

  // A refused start is a non-fatal failure and returns an empty id, so the test continues; use
  // bt_->Start directly where a refusal is expected.
  std::string StartOk(BacktestReq req, std::string_view owner = {}) {
    auto started = bt_->Start(std::move(req), owner);
    EXPECT_TRUE(started.ok()) << started.status().message();
    return started.ok() ? started->backtest_id : "";
  }

  // Like StartOk, a refusal fails the test without stopping it, and the caller gets a default
  // PlacedOrder.
  PlacedOrder Place(const std::string& id, Order& order) {
    auto placed = bt_->PlaceOrder(id, order);
    EXPECT_TRUE(placed.ok()) << placed.status().message();
    return placed.ok() ? *placed : PlacedOrder{};
  }

  std::map<std::string, std::shared_ptr<data::api::Instrument>> instruments_;
  std::map<std::string, std::vector<data::api::Bar>> bars_;
  std::mutex provider_mu_;  // guards asks_, failures_left_ and last_adjust_ while the engine runs
  std::map<std::string, int> asks_;
  // Shared by all symbols: each ask uses up one failure, whichever symbol it is for.
  int failures_left_ = 0;
  int sleeps_ = 0;
  int32_t last_adjust_ = 0;
  FixedClock clock_;
  // Declared after the maps, provider_mu_ and clock_, so the engine is destroyed before them.
  std::unique_ptr<BT> bt_;
  // Guards announced_, which the result hook appends to.
  std::mutex announced_mu_;
  std::vector<BacktestRes> announced_;
};

}  // namespace yv::backtest::bt_fixture

#endif  // YV_PLATFORM_BACKTEST_SERV_BT_TEST_FIXTURE_H_
