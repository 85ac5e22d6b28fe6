/*
 * Checks the trading calendar against hand-worked dates in March 2024, with the process zone set
 * to Asia/Shanghai. Small builders make protobuf records, the fixture turns them into a calendar,
 * and table-driven cases compare look-ups and computed event times with literal expectations. The
 * timer tests run on a ManualScheduler, so time moves only when a test advances it; callbacks
 * append to a list in the fixture, which the test then takes and compares. Callbacks have to be
 * set before StartTimer, because a timer is started only for an event whose callback exists by
 * then.
 */
#include "platform/data/tradetime/trade_time.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <initializer_list>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "platform/core/testing/log_capture.h"

namespace yv::tradetime {
namespace {

using data::api::ExchangeTradeTimeSection;
using data::api::TradeTimeSection;

// The order of `sections` is kept and matters: the first entry is read as the start of the trading
// day and the last as its end. An empty `sec_ids` list gives a group that matches no code.
TradeTimeSection Group(std::initializer_list<const char*> sec_ids, std::initializer_list<const char*> sections) {
  TradeTimeSection g;
  for (const char* s : sec_ids) g.add_secids(s);
  for (const char* s : sections) g.add_sections(s);
  return g;
}

// The defaults give an IOD of 20:30 and an SOD of 15:30, which suit a night session; tests on day
// sessions pass their own. `codes` may be empty, which some cases use on purpose.
ExchangeTradeTimeSection Record(std::initializer_list<const char*> codes, TradeTimeSection defaults,
                                std::vector<TradeTimeSection> specific = {}, const char* init = "20:30",
                                const char* settle = "15:30") {
  ExchangeTradeTimeSection r;
  for (const char* c : codes) r.add_exchange(c);
  *r.mutable_defaults() = std::move(defaults);
  // `specific` is taken by value, so its groups can be moved out; the loop variable must be a
  // non-const reference for the move to take effect.
  for (auto& g : specific) *r.add_specific() = std::move(g);
  r.set_initializeat(init);
  r.set_settlementat(settle);
  return r;
}

TradeTimeSection DaySession() { return Group({""}, {"9:00", "10:15", "10:30", "11:30", "13:30", "15:00"}); }
TradeTimeSection NightSession(std::initializer_list<const char*> sec_ids) {
  return Group(sec_ids, {"21:00", "23:00", "9:00", "10:15", "10:30", "11:30", "13:30", "15:00"});
}

// Goes through mktime, so the result depends on TZ: call it in a test body, after SetUpTestSuite
// has run, not in a static initialiser. The trailing 0 is the weekday, which FromCivil ignores.
Seconds Local(int y, int mo, int d, int h, int mi = 0, int s = 0) {
  return TimeZone::Local().FromCivil(CivilTime{y, mo, d, h, mi, s, 0});
}

// 2024-03-11 is a Monday.
constexpr int kMonday = 11;
constexpr int kTuesday = 12;

class TradeTimeTest : public ::testing::Test {
 protected:
  // Fixes the zone for the whole process, so the expected instants do not depend on the machine;
  // Shanghai stays at +08:00 with no clock changes in 2024. tzset() is needed because localtime_r,
  // unlike mktime, is not required to reread TZ. TimerTest inherits this set-up.
  static void SetUpTestSuite() {
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  // Uses EXPECT, not ASSERT, because ASSERT can only return from a void function. On failure the
  // result is null, so callers check it with ASSERT_NE before they use it.
  static std::unique_ptr<TradeTime> Build(std::vector<ExchangeTradeTimeSection> records,
                                          TradeTimeOptions options = {}) {
    auto calendar = TradeTime::New(std::move(records), std::move(options));
    EXPECT_TRUE(calendar.ok()) << calendar.status().message();
    return calendar.ok() ? std::move(calendar.value()) : nullptr;
  }
};

// A valid SHSE record stands in front of each broken one: the error must name the broken record's
// codes alone, and the valid one must not rescue the calendar.
TEST_F(TradeTimeTest, InvalidSectionsFailTheWholeCalendar) {
  ExchangeTradeTimeSection valid = Record({"SHSE"}, Group({""}, {"9:30", "11:30", "13:00", "15:00"}));
  ExchangeTradeTimeSection no_defaults = Record({"SHFE", "INE"}, DaySession());
  // Clearing the field makes the group absent, a different case from a group that is present but
  // has no sections.
  no_defaults.clear_defaults();
  struct Case {
    const char* name;
    ExchangeTradeTimeSection record;
    const char* want;
  };
  const Case cases[] = {
      {"three default sections", Record({"SHFE", "INE"}, Group({""}, {"9:00", "10:15", "10:30"})),
       "invalid time sections: SHFE,INE"},
      {"no default sections", Record({"DCE"}, Group({""}, {})), "invalid time sections: DCE"},
      {"defaults missing", no_defaults, "invalid time sections: SHFE,INE"},
      {"specific with one entry", Record({"CZCE"}, DaySession(), {Group({"^SR"}, {"21:00"})}),
       "invalid time sections: CZCE"},
      {"bad pattern", Record({"CFFEX"}, DaySession(), {Group({"^I(F"}, {"9:30", "15:00"})}),
       "invalid time sections: CFFEX"},
      {"bad pattern in defaults", Record({"CFFEX"}, Group({"[a-"}, {"9:30", "15:00"})), "invalid time sections: CFFEX"},
      {"no exchange codes", Record({}, Group({""}, {"9:00"})), "invalid time sections: "},
  };
  for (const Case& c : cases) {
    auto calendar = TradeTime::New({valid, c.record});
    ASSERT_FALSE(calendar.ok()) << c.name;
    EXPECT_EQ(calendar.status().message(), c.want) << c.name;
  }
}

// The record passes validation, since codes are not part of it, and stays in the list. With no
// code to look up or to start a timer for, an empty exchange name finds nothing, and StartTimer
// yields 0 timers although a callback is set.
TEST_F(TradeTimeTest, ValidRecordWithoutCodesStaysButReachesNothing) {
  auto calendar = Build({Record({}, DaySession())});
  ASSERT_NE(calendar, nullptr);
  EXPECT_EQ(calendar->GetTradeTimeConfigs().size(), 1u);
  EXPECT_EQ(calendar->GetTradeTimeOfExchange(""), nullptr);
  EXPECT_TRUE(calendar->GetTradeTimeOfSymbol(".rb2410").empty());
  ManualScheduler scheduler(TimePoint(Local(2024, 3, kTuesday, 10)));
  int calls = 0;
  calendar->SetBODCallback([&](const std::string&, TimePoint, const ExchangeTradeTimeSection&) { ++calls; });
  DailyTimers timers = calendar->StartTimer(scheduler);
  EXPECT_EQ(timers.size(), 0u);
}

// SHFE is named by two records to pin down a difference: the look-up by exchange answers the first
// record, the look-up by symbol uses the table of the last.
TEST_F(TradeTimeTest, SymbolLookUps) {
  ExchangeTradeTimeSection first = Record({"SHFE", "INE"}, DaySession(), {NightSession({"^rb", "^au"})});
  ExchangeTradeTimeSection stocks =
      Record({"SHSE"}, Group({"60"}, {"9:30", "11:30", "13:00", "15:00"}), {Group({"^688"}, {"9:30", "15:30"})});
  ExchangeTradeTimeSection second = Record({"SHFE"}, Group({}, {"9:00", "15:00"}), {Group({"^cu"}, {"1:00", "2:00"})});
  auto calendar = Build({first, stocks, second});
  ASSERT_NE(calendar, nullptr);

  // Comparing addresses shows that the look-up hands out the calendar's own record, not a copy.
  EXPECT_EQ(calendar->GetTradeTimeOfExchange("SHFE"), &calendar->GetTradeTimeConfigs()[0]);
  EXPECT_EQ(calendar->GetTradeTimeOfExchange("INE"), &calendar->GetTradeTimeConfigs()[0]);
  EXPECT_EQ(calendar->GetTradeTimeOfExchange("shfe"), nullptr);
  EXPECT_EQ(calendar->GetTradeTimeOfExchange("DCE"), nullptr);

  struct Case {
    const char* symbol;
    std::vector<std::string> want;
  };
  const std::vector<std::string> night = {"21:00", "23:00", "9:00", "10:15", "10:30", "11:30", "13:30", "15:00"};
  // "SHFE.rb2410" is empty although the first record has "^rb": the later SHFE table replaces the
  // earlier one and is not merged with it. "688001" does not contain "60", so its periods can come
  // only from the specific group. "SHFE" and "SHFE.rb.1" fail for having no dot and two dots.
  const Case cases[] = {
      {"INE.rb2410", night},                                                  // specific group first
      {"INE.sc2410", {"9:00", "10:15", "10:30", "11:30", "13:30", "15:00"}},  // then the default
      {"SHFE.cu2410", {"1:00", "2:00"}},                                      // the last SHFE record's table
      {"SHFE.rb2410", {}},                                                    // its default group has no patterns
      {"SHSE.688001", {"9:30", "15:30"}},
      {"SHSE.600000", {"9:30", "11:30", "13:00", "15:00"}},
      {"SHSE.000160", {"9:30", "11:30", "13:00", "15:00"}},  // "60" matches anywhere
      {"SHSE.000001", {}},
      {"SHFE", {}},
      {"SHFE.rb.1", {}},
      {"", {}},
      {"DCE.m2409", {}},
  };
  for (const Case& c : cases) {
    const Sections& got = calendar->GetTradeTimeOfSymbol(c.symbol);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.want) << c.symbol;
  }
}

// A session counts as running through midnight when its start is not earlier than its end, so
// equal texts do too: 9:00 to 9:00, read at Tuesday 8:00, gives Monday 9:00.
TEST_F(TradeTimeTest, NightSessionTradingDay) {
  struct Case {
    const char* name;
    const char* first;
    const char* last;
    Seconds now;
    Seconds want;
  };
  // With a 21:00 start, Tuesday 10:00 lies before today's start and goes back one day to Monday
  // 21:00; Monday 10:00 goes back three, to Friday the 8th. At exactly 21:00 the day has begun, so
  // the result is today's start.
  const Case cases[] = {
      {"Tuesday morning: Monday evening", "21:00", "15:00", Local(2024, 3, kTuesday, 10), Local(2024, 3, kMonday, 21)},
      {"Monday morning: Friday evening", "21:00", "15:00", Local(2024, 3, kMonday, 10), Local(2024, 3, 8, 21)},
      {"Tuesday evening: tonight", "21:00", "15:00", Local(2024, 3, kTuesday, 22), Local(2024, 3, kTuesday, 21)},
      {"at the start itself", "21:00", "15:00", Local(2024, 3, kTuesday, 21), Local(2024, 3, kTuesday, 21)},
      {"Monday evening: tonight", "21:00", "2:30", Local(2024, 3, kMonday, 21, 30), Local(2024, 3, kMonday, 21)},
      {"day session", "9:00", "15:00", Local(2024, 3, kTuesday, 22), Local(2024, 3, kTuesday, 9)},
      {"start equal to end", "9:00", "9:00", Local(2024, 3, kTuesday, 8), Local(2024, 3, kMonday, 9)},
  };
  for (const Case& c : cases) {
    Result<ZonedTime> got = AdjustBodByCrossday(c.first, c.last, c.now);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(got->instant, c.want) << c.name << ": " << got->ToString();
  }
  EXPECT_EQ(AdjustBodByCrossday("24:00", "15:00", Local(2024, 3, kTuesday, 10)).status().message(),
            "Can't parse string as time: 24:00");
}

// The night group starts at 21:00 and the day group at 9:00. On Tuesday at 22:00 both starts fall
// on Tuesday, so BOD is 9:00 and IOD, which takes BOD's date, is 20:30 that evening. At 10:00 the
// night group's start moves back to Monday 21:00, becomes the earliest, and takes IOD to Monday
// 20:30.
TEST_F(TradeTimeTest, EventTimesTakeTheEarliestStartAndTheLatestEnd) {
  ExchangeTradeTimeSection record = Record({"SHFE"}, DaySession(), {NightSession({"^rb"})}, "20:30", "15:30");
  struct Case {
    const char* name;
    Seconds now;
    Seconds iod, bod, eod, sod;
  };
  const Case cases[] = {
      {"Tuesday 22:00: the day session starts first", Local(2024, 3, kTuesday, 22), Local(2024, 3, kTuesday, 20, 30),
       Local(2024, 3, kTuesday, 9), Local(2024, 3, kTuesday, 15), Local(2024, 3, kTuesday, 15, 30)},
      {"Tuesday 10:00: Monday's night session", Local(2024, 3, kTuesday, 10), Local(2024, 3, kMonday, 20, 30),
       Local(2024, 3, kMonday, 21), Local(2024, 3, kTuesday, 15), Local(2024, 3, kTuesday, 15, 30)},
      {"Monday 10:00: Friday's night session", Local(2024, 3, kMonday, 10), Local(2024, 3, 8, 20, 30),
       Local(2024, 3, 8, 21), Local(2024, 3, kMonday, 15), Local(2024, 3, kMonday, 15, 30)},
  };
  for (const Case& c : cases) {
    Result<EventTimes> got = ComputeEventTimes(record, c.now);
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(got->iod.instant, c.iod) << c.name << ": IOD " << got->iod.ToString();
    EXPECT_EQ(got->bod.instant, c.bod) << c.name << ": BOD " << got->bod.ToString();
    EXPECT_EQ(got->eod.instant, c.eod) << c.name << ": EOD " << got->eod.ToString();
    EXPECT_EQ(got->sod.instant, c.sod) << c.name << ": SOD " << got->sod.ToString();
  }
  // A cleared field reads as an empty text, so the error message ends right after the colon.
  ExchangeTradeTimeSection no_settlement = record;
  no_settlement.clear_settlementat();
  EXPECT_EQ(ComputeEventTimes(no_settlement, Local(2024, 3, kTuesday, 10)).status().message(),
            "Can't parse string as time: ");
}

// The February case also crosses a leap day: 29 February 2024 is a Thursday, so the next run is
// Friday 1 March.
TEST_F(TradeTimeTest, NextRunSkipsWeekends) {
  const std::pair<Seconds, Seconds> cases[] = {
      {Local(2024, 3, 15, 15), Local(2024, 3, 18, 15)},  // Friday -> Monday
      {Local(2024, 3, 16, 15), Local(2024, 3, 18, 15)},  // Saturday -> Monday
      {Local(2024, 3, kMonday, 21), Local(2024, 3, kTuesday, 21)},
      {Local(2024, 2, 29, 9), Local(2024, 3, 1, 9)},
  };
  for (const auto& [from, want] : cases) {
    EXPECT_EQ(NextWeekdayRun(ZonedTime{from, TimeZone::Local()}).instant, want)
        << ZonedTime{from, TimeZone::Local()}.ToString();
  }
}

// One callback call as the test saw it. `at` is the scheduled time handed to the callback, and
// `first_code` comes from the record argument, which shows that the right record was passed with
// the code.
struct Fired {
  std::string event;
  std::string exchange;
  Seconds at;
  std::string first_code;
  friend bool operator==(const Fired&, const Fired&) = default;
};

// Found by googletest through the namespace of Fired, so a failed comparison prints readable times
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Fired& f) {
  return os << f.event << " " << f.exchange << " " << ZonedTime{f.at, TimeZone::Local()}.ToString();
}

// Adds a captured log and a list of fired events. `mu_` guards `fired_`, because the calendar may
// call callbacks for different exchange codes concurrently.
class TimerTest : public TradeTimeTest {
 protected:
  std::string Log() const { return log_.Text(); }

  void SetAll(TradeTime& calendar) {
    // Makes one callback per event name. The inner lambda copies `event`, since the outer
    // parameter is gone by the time a timer fires.
    auto cb = [this](const char* event) {
      return [this, event](const std::string& code, TimePoint at, const ExchangeTradeTimeSection& record) {
        std::lock_guard<std::mutex> lock(mu_);
        fired_.push_back(Fired{event, code, std::chrono::floor<std::chrono::seconds>(at), record.exchange(0)});
      };
    };
    calendar.SetIODCallback(cb("IOD"));
    calendar.SetBODCallback(cb("BOD"));
    calendar.SetEODCallback(cb("EOD"));
    calendar.SetSODCallback(cb("SOD"));
  }

  // Empties the list as it returns it, so the next check sees only the runs since this one.
  std::vector<Fired> TakeFired() {
    std::lock_guard<std::mutex> lock(mu_);
    return std::exchange(fired_, {});
  }

  testing::LogCapture log_{"tradetime", LogProfile::kDevelopment};
  std::mutex mu_;
  std::vector<Fired> fired_;
};

TEST_F(TimerTest, FirstFireAtTheComputedTimeThenOnWeekdays) {
  TradeTimeOptions options;
  options.logger = log_.logger();
  auto calendar = Build({Record({"SHFE", "INE"}, Group({""}, {"9:00", "15:00"}), {}, "8:30", "15:30")}, options);
  ASSERT_NE(calendar, nullptr);
  SetAll(*calendar);
  // Friday 2024-03-15, 16:00: every event of today has passed.
  ManualScheduler scheduler(TimePoint(Local(2024, 3, 15, 16)));
  DailyTimers timers = calendar->StartTimer(scheduler);
  // Two exchange codes times four set callbacks.
  EXPECT_EQ(timers.size(), 8u);

  // It is 16:00 and the last event was due at 15:30, so all eight timers fire at once; they still
  // report their scheduled times, not 16:00.
  scheduler.RunDue();
  std::vector<Fired> want;
  for (const char* code : {"SHFE", "INE"}) {
    want.push_back({"IOD", code, Local(2024, 3, 15, 8, 30), "SHFE"});
    want.push_back({"BOD", code, Local(2024, 3, 15, 9), "SHFE"});
    want.push_back({"EOD", code, Local(2024, 3, 15, 15), "SHFE"});
    want.push_back({"SOD", code, Local(2024, 3, 15, 15, 30), "SHFE"});
  }
  std::vector<Fired> got = TakeFired();
  // Same-time runs keep their start order, which is per code; compare as sets of runs in time order.
  auto by_time = [](const Fired& a, const Fired& b) {
    return std::tie(a.at, a.exchange, a.event) < std::tie(b.at, b.exchange, b.event);
  };
  std::sort(got.begin(), got.end(), by_time);
  std::sort(want.begin(), want.end(), by_time);
  EXPECT_EQ(got, want);

  // Nothing over the weekend; Monday at the same clock times.
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, 17, 23, 59)));
  EXPECT_TRUE(TakeFired().empty());
  // The target time is included: EOD, due at exactly 15:00, has run, while SOD at 15:30 has not.
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, 18, 15)));
  got = TakeFired();
  ASSERT_EQ(got.size(), 6u);  // IOD, BOD, EOD of both codes; SOD at 15:30 not yet
  for (const Fired& f : got) EXPECT_NE(f.event, "SOD");
  EXPECT_EQ(got.back().at, Local(2024, 3, 18, 15));
  EXPECT_NE(Log().find("trigger ticker"), std::string::npos);

  // Without Stop(), Monday's SOD and Tuesday's four events would fire for both codes before
  // Wednesday 0:00.
  timers.Stop();
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, 20, 0)));
  EXPECT_TRUE(TakeFired().empty());
}

TEST_F(TimerTest, OnlySetCallbacksStartTimers) {
  auto calendar = Build({Record({"SHSE"}, Group({""}, {"9:30", "15:00"}), {}, "9:00", "15:30")});
  ASSERT_NE(calendar, nullptr);
  int calls = 0;
  calendar->SetEODCallback([&](const std::string&, TimePoint, const ExchangeTradeTimeSection&) { ++calls; });
  ManualScheduler scheduler(TimePoint(Local(2024, 3, kTuesday, 10)));
  // Declared after the scheduler and the counter, so it is destroyed first: the timers must not
  // outlive the scheduler, and the callback refers to `calls`.
  DailyTimers timers = calendar->StartTimer(scheduler);
  EXPECT_EQ(timers.size(), 1u);
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, kTuesday, 14, 59)));
  EXPECT_EQ(calls, 0);
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, kTuesday, 15)));
  EXPECT_EQ(calls, 1);
}

// The empty settlement time passes New, which checks sections and patterns but no event times; it
// comes to light in StartTimer. The broken record stands first, so the four SHSE timers show that
// the loop goes on after a skip.
TEST_F(TimerTest, UnreadableEventTimesSkipTheRecord) {
  TradeTimeOptions options;
  options.logger = log_.logger();
  ExchangeTradeTimeSection broken = Record({"DCE"}, DaySession(), {}, "20:30", "");
  ExchangeTradeTimeSection fine = Record({"SHSE"}, Group({""}, {"9:30", "15:00"}), {}, "9:00", "15:30");
  auto calendar = Build({broken, fine}, options);
  ASSERT_NE(calendar, nullptr);
  SetAll(*calendar);
  ManualScheduler scheduler(TimePoint(Local(2024, 3, kTuesday, 10)));
  DailyTimers timers = calendar->StartTimer(scheduler);
  EXPECT_EQ(timers.size(), 4u);  // SHSE only
  std::string log = Log();
  EXPECT_NE(log.find("invalid time config, skip"), std::string::npos) << log;
  EXPECT_NE(log.find("Can't parse string as time: "), std::string::npos) << log;
  EXPECT_NE(log.find("DCE"), std::string::npos) << log;
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, kTuesday, 23)));
  for (const Fired& f : TakeFired()) EXPECT_EQ(f.exchange, "SHSE");
}

TEST_F(TimerTest, TimersOutliveTheCalendar) {
  auto calendar = Build({Record({"SHSE"}, Group({""}, {"9:30", "15:00"}), {}, "9:00", "15:30")});
  ASSERT_NE(calendar, nullptr);
  std::string seen;
  calendar->SetBODCallback(
      [&](const std::string& code, TimePoint, const ExchangeTradeTimeSection& record) { seen = record.exchange(0); });
  ManualScheduler scheduler(TimePoint(Local(2024, 3, kTuesday, 8)));
  DailyTimers timers = calendar->StartTimer(scheduler);
  // At 8:00 the 9:30 BOD is still pending, so the callback and its record are used after the
  // calendar is gone; the timers must hold both themselves.
  calendar.reset();
  scheduler.AdvanceTo(TimePoint(Local(2024, 3, kTuesday, 10)));
  EXPECT_EQ(seen, "SHSE");
}

}  // namespace
}  // namespace yv::tradetime
