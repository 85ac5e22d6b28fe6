/*
 * Checks ParseClockText with a table of accepted texts and a table of refused ones, then the
 * choice of the current date and NextDay across a clock change. Results depend on the process time
 * zone, so the fixture sets it to Asia/Shanghai, and a fixed Now supplies the date that short
 * texts leave out.
 */
#include "platform/data/tradetime/clock_text.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

namespace yv::tradetime {
namespace {

class ClockTextTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Changing TZ affects the whole process, and tzset makes the C library take up the new value.
    // Shanghai's abbreviation is CST, which the zone cases rely on.
    setenv("TZ", "Asia/Shanghai", 1);
    tzset();
  }

  // Tuesday 2024-03-12 10:00:00 local.
  static Seconds Now() { return TimeZone::Local().FromCivil(CivilTime{2024, 3, 12, 10, 0, 0, 0}); }
};

TEST_F(ClockTextTest, EveryForm) {
  struct Case {
    const char* text;
    CivilTime want;  // wall clock in the result's zone (weekday not compared)
    bool local;
    int offset;  // for a fixed zone
  };
  // Short forms take their date from Now, so "2-29" passes because 2024 is a leap year. CST
  // without an offset is the local abbreviation and gives local time, while CST after +0800 gives
  // a fixed zone of that name. EST without an offset is not the local name and gets offset 0.
  const Case cases[] = {
      {"5/20/2019", {2019, 5, 20, 0, 0, 0}, true, 0},
      {"05/20/2019 9:30:00", {2019, 5, 20, 9, 30, 0}, true, 0},
      {"5/20/2019 9:30:00.25", {2019, 5, 20, 9, 30, 0}, true, 0},
      {"2019-5-20 9:30:00", {2019, 5, 20, 9, 30, 0}, true, 0},
      {"2019-05-20 09:30", {2019, 5, 20, 9, 30, 0}, true, 0},
      {"2019-5-20", {2019, 5, 20, 0, 0, 0}, true, 0},
      {"5-20", {2024, 5, 20, 0, 0, 0}, true, 0},
      {"2-29", {2024, 2, 29, 0, 0, 0}, true, 0},
      {"21:00:00", {2024, 3, 12, 21, 0, 0}, true, 0},
      {"9:5:7", {2024, 3, 12, 9, 5, 7}, true, 0},
      {"9:30", {2024, 3, 12, 9, 30, 0}, true, 0},
      {"09:30", {2024, 3, 12, 9, 30, 0}, true, 0},
      {"0:00", {2024, 3, 12, 0, 0, 0}, true, 0},
      {"9", {2024, 3, 12, 9, 0, 0}, true, 0},
      {"23", {2024, 3, 12, 23, 0, 0}, true, 0},
      // A fraction is dropped; the date stays the current one.
      {"21:00:00.500", {2024, 3, 12, 21, 0, 0}, true, 0},
      {"9:30:00 May 20, 2019 CST", {2019, 5, 20, 9, 30, 0}, true, 0},
      {"9:30:00 May 20, 2019 UTC", {2019, 5, 20, 9, 30, 0}, true, 0},
      {"9:30:00 May 2, 2019 EST", {2019, 5, 2, 9, 30, 0}, false, 0},
      {"2019-05-20 09:30:00.123 +0800 CST", {2019, 5, 20, 9, 30, 0}, false, 8 * 3600},
      {"2019-05-20 9:30:00 -0530 XYZ", {2019, 5, 20, 9, 30, 0}, false, -(5 * 3600 + 30 * 60)},
      {"2019-05-20 09:30:00 +0000 UTC", {2019, 5, 20, 9, 30, 0}, true, 0},
  };
  for (const Case& c : cases) {
    Result<ZonedTime> got = ParseClockText(c.text, Now());
    ASSERT_TRUE(got.ok()) << c.text << ": " << got.status().message();
    CivilTime civil = got->civil();
    // The expected values leave the weekday at 0, so it is cleared before the whole structs are
    // compared.
    civil.weekday = 0;
    EXPECT_EQ(civil, c.want) << c.text << " read as " << got->ToString();
    EXPECT_EQ(got->zone.is_local(), c.local) << c.text;
    if (!c.local) {
      EXPECT_EQ(got->zone.offset_seconds(), c.offset) << c.text;
    }
  }
}

TEST_F(ClockTextTest, FixedZoneKeepsItsOffset) {
  Result<ZonedTime> got = ParseClockText("2019-05-20 09:30:00 -0500 EST", Now());
  ASSERT_TRUE(got.ok());
  Result<ZonedTime> local = ParseClockText("2019-05-20 22:30:00", Now());
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(got->instant, local->instant);  // 09:30 at -5 is 22:30 at +8
  EXPECT_EQ(got->zone.name(), "EST");
}

TEST_F(ClockTextTest, RefusedTexts) {
  // Some texts have the right shape but an impossible value, such as 2/29/2019 in a year without
  // that day. Others break the shape: "100" leaves a digit after the hour 10, "9:30:00.1234567890"
  // has ten fraction digits, and the first +0800 text has a one-digit month.
  const char* cases[] = {
      "",
      " 9:30",
      "9:30 ",
      "24:00",
      "9:60",
      "9:30:60",
      "100",
      "4/31/2019",
      "2/29/2019",
      "2019-2-29",
      "2-30",
      "13-1",
      "19-5-20",
      "5/20/19",
      "9:30:00.",
      "9:30:00.1234567890",
      "9.30",
      "abc",
      "9:30:00 May 20, 2019 cst",
      "9:30:00 May 20 2019 CST",
      "9:30:00 Foo 20, 2019 CST",
      "2019-5-20 09:30:00 +0800 CST",
      "2019-05-20 09:30:00 +08 CST",
      "2019-05-20 09:30:00 +0800",
  };
  for (const char* text : cases) {
    Result<ZonedTime> got = ParseClockText(text, Now());
    // The message dereferences got, which is fine because it is evaluated only when the parse
    // unexpectedly succeeded.
    ASSERT_FALSE(got.ok()) << text << " read as " << got->ToString();
    EXPECT_EQ(got.status().message(), std::string("Can't parse string as time: ") + text);
  }
}

TEST_F(ClockTextTest, CurrentDateFollowsNow) {
  // One second before midnight, "0:00" must mean the midnight that began this day, almost 24 hours
  // back, and not the one about to come.
  Seconds late = TimeZone::Local().FromCivil(CivilTime{2024, 12, 31, 23, 59, 59, 0});
  Result<ZonedTime> got = ParseClockText("0:00", late);
  ASSERT_TRUE(got.ok());
  CivilTime c = got->civil();
  EXPECT_EQ(c.year, 2024);
  EXPECT_EQ(c.month, 12);
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 0);
}

TEST(ZonedTimeTest, NextDayKeepsWallClockAcrossDaylightSaving) {
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // 2024-03-30 21:00 CET; the clocks go forward on the 31st.
  ZonedTime t{TimeZone::Local().FromCivil(CivilTime{2024, 3, 30, 21, 0, 0, 0}), TimeZone::Local()};
  ZonedTime next = NextDay(t);
  CivilTime c = next.civil();
  EXPECT_EQ(c.day, 31);
  EXPECT_EQ(c.hour, 21);
  // From 21:00 at +1 to 21:00 at +2 is 23 hours. Adding a flat 24 hours would land on 22:00.
  EXPECT_EQ((next.instant - t.instant).count(), 23 * 3600);
  // Puts the zone back, since it would otherwise stay Berlin for whatever runs later in this
  // process.
  setenv("TZ", "Asia/Shanghai", 1);
  tzset();
}

}  // namespace
}  // namespace yv::tradetime
