/*
 * Turns a clock text into a ZonedTime by trying a list of strict readers until one accepts the
 * whole text. Each reader walks its own Cursor, collects numbers in Fields and finishes in InZone,
 * where ranges are checked and the wall clock becomes an instant. A reader that fails returns
 * nullopt and leaves nothing behind, so the next one starts again at the first character.
 * ParseClockText works out the current date once and passes it along for the forms that lack a
 * year or a whole date.
 */
#include "platform/data/tradetime/clock_text.h"

#include <array>
#include <functional>
#include <optional>
#include <string>

namespace yv::tradetime {
namespace {

// A position in the text with the primitive readers of the forms; each reader either consumes what it
// reads or fails (the caller then drops the whole attempt).
class Cursor {
 public:
  // Keeps a view and not a copy, so the text must outlive the cursor.
  explicit Cursor(std::string_view text) : text_(text) {}

  // A decimal number of min_digits to max_digits digits (as many as there are, up to max_digits).
  std::optional<int> Num(int min_digits, int max_digits) {
    // Takes digits greedily and leaves the rest: Num(1, 2) on "100" gives 10 and stops before the
    // last 0, which the caller's AtEnd check then refuses. Callers ask for at most four digits, so
    // value cannot overflow.
    int value = 0;
    int n = 0;
    while (n < max_digits && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min_digits) return std::nullopt;
    return value;
  }

  // Moves on only when the character matches, so a caller may test for one character and then for
  // another at the same place, as IsoOffsetZone does with the sign.
  bool Lit(char c) {
    if (pos_ < text_.size() && text_[pos_] == c) {
      ++pos_;
      return true;
    }
    return false;
  }

  // An optional fraction of a second: a point and 1 to 9 digits. False only for a point without digits
  // or with too many.
  bool OptionalFraction() {
    // No point means no fraction, which counts as success and consumes nothing.
    if (pos_ >= text_.size() || text_[pos_] != '.') return true;
    ++pos_;
    size_t start = pos_;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
    // The loop runs over all digits instead of stopping at nine, so a tenth digit is counted and
    // makes the fraction fail here.
    size_t n = pos_ - start;
    return n >= 1 && n <= 9;
  }

  // An English three-letter month name ("Jan" .. "Dec"), 1 to 12.
  std::optional<int> MonthName() {
    static constexpr std::array<std::string_view, 12> kNames = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                                "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (size_t i = 0; i < kNames.size(); ++i) {
      // substr shortens its result at the end of the text, so a remainder of fewer than three
      // characters simply matches no name.
      if (text_.substr(pos_, 3) == kNames[i]) {
        pos_ += 3;
        return static_cast<int>(i) + 1;
      }
    }
    return std::nullopt;
  }

  // A zone abbreviation: three to five upper-case letters.
  std::optional<std::string> ZoneName() {
    // Stops after five letters. A sixth stays unread and fails the caller's AtEnd check, and
    // lower-case letters do not count at all.
    size_t start = pos_;
    while (pos_ < text_.size() && pos_ - start < 5 && text_[pos_] >= 'A' && text_[pos_] <= 'Z') ++pos_;
    if (pos_ - start < 3) return std::nullopt;
    return std::string(text_.substr(start, pos_ - start));
  }

  bool AtEnd() const { return pos_ == text_.size(); }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

// Numbers as read, unchecked until InRange. Clock fields that a form does not set stay 0, so a
// bare date means midnight.
struct Fields {
  int year = 0;
  int month = 0;
  int day = 0;
  int hour = 0;
  int minute = 0;
  int second = 0;
};

// The month is tested first, so DaysInMonth is called only with 1 to 12. For 2/29/2019 the limit
// is 28 and the date is refused, and a second of 60 fails as well.
bool InRange(const Fields& f) {
  return f.month >= 1 && f.month <= 12 && f.day >= 1 && f.day <= DaysInMonth(f.year, f.month) && f.hour >= 0 &&
         f.hour <= 23 && f.minute >= 0 && f.minute <= 59 && f.second >= 0 && f.second <= 59;
}

std::optional<ZonedTime> InZone(const Fields& f, const TimeZone& zone) {
  // FromCivil is reached only with a real date and time, so an impossible value fails the form
  // instead of being turned into some other instant.
  if (!InRange(f)) return std::nullopt;
  CivilTime c{f.year, f.month, f.day, f.hour, f.minute, f.second, 0};
  return ZonedTime{zone.FromCivil(c), zone};
}

// Reads "h:m:s" with an optional fraction (two_digit: minute and second exactly two digits).
bool ReadClock(Cursor& c, Fields& f, bool with_seconds, bool two_digit) {
  // The hour may have one digit even when two_digit is set; the flag governs minute and second.
  auto h = c.Num(1, 2);
  if (!h || !c.Lit(':')) return false;
  auto m = two_digit ? c.Num(2, 2) : c.Num(1, 2);
  if (!m) return false;
  f.hour = *h;
  f.minute = *m;
  // Without seconds the reader stops after the minute. For "9:30:00" the rest ":00" stays unread,
  // and the caller's AtEnd check rejects the form.
  if (!with_seconds) return true;
  if (!c.Lit(':')) return false;
  auto s = two_digit ? c.Num(2, 2) : c.Num(1, 2);
  if (!s) return false;
  f.second = *s;
  // Moves past the fraction without storing it, so 9:30:00.25 reads as 9:30:00.
  return c.OptionalFraction();
}

using Form = std::function<std::optional<ZonedTime>(std::string_view, const CivilTime& today)>;

// month/day/year [h:m:s]
std::optional<ZonedTime> SlashDate(std::string_view text, bool with_time) {
  Cursor c(text);
  Fields f;
  auto mo = c.Num(1, 2);
  if (!mo || !c.Lit('/')) return std::nullopt;
  auto d = c.Num(1, 2);
  if (!d || !c.Lit('/')) return std::nullopt;
  auto y = c.Num(4, 4);
  if (!y) return std::nullopt;
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  if (with_time && !(c.Lit(' ') && ReadClock(c, f, true, false))) return std::nullopt;
  // This check separates the two variants: for "5/20/2019 9:30:00" the date-only one stops at the
  // blank and fails here, and the one with a time then reads it all.
  if (!c.AtEnd()) return std::nullopt;
  return InZone(f, TimeZone::Local());
}

// year-month-day [h:m[:s]]; clock_parts 0, 2 or 3.
std::optional<ZonedTime> DashDate(std::string_view text, int clock_parts) {
  Cursor c(text);
  Fields f;
  // Exactly four digits are required, so "19-5-20" fails here instead of being read as the year
  // 19.
  auto y = c.Num(4, 4);
  if (!y || !c.Lit('-')) return std::nullopt;
  auto mo = c.Num(1, 2);
  if (!mo || !c.Lit('-')) return std::nullopt;
  auto d = c.Num(1, 2);
  if (!d) return std::nullopt;
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  if (clock_parts > 0 && !(c.Lit(' ') && ReadClock(c, f, clock_parts == 3, false))) return std::nullopt;
  if (!c.AtEnd()) return std::nullopt;
  return InZone(f, TimeZone::Local());
}

std::optional<ZonedTime> MonthDay(std::string_view text, const CivilTime& today) {
  Cursor c(text);
  Fields f;
  auto mo = c.Num(1, 2);
  if (!mo || !c.Lit('-')) return std::nullopt;
  auto d = c.Num(1, 2);
  if (!d || !c.AtEnd()) return std::nullopt;
  // The year comes from the current date, so "2-29" is accepted only while that year is a leap
  // year.
  f.year = today.year;
  f.month = *mo;
  f.day = *d;
  return InZone(f, TimeZone::Local());
}

// h:m:s, h:m or h on the current date; parts 3, 2 or 1.
std::optional<ZonedTime> ClockOnly(std::string_view text, const CivilTime& today, int parts) {
  Cursor c(text);
  Fields f;
  f.year = today.year;
  f.month = today.month;
  f.day = today.day;
  // A bare hour has no colon, which ReadClock insists on, so it is read directly.
  if (parts == 1) {
    auto h = c.Num(1, 2);
    if (!h) return std::nullopt;
    f.hour = *h;
  } else if (!ReadClock(c, f, parts == 3, false)) {
    return std::nullopt;
  }
  if (!c.AtEnd()) return std::nullopt;
  return InZone(f, TimeZone::Local());
}

// The zone of a named abbreviation at the given wall clock: local for "UTC" and for the local zone's own
// abbreviation, else `fixed`.
TimeZone NamedZone(const std::string& name, const Fields& f, const TimeZone& fixed) {
  if (name == "UTC") return TimeZone::Local();
  // Values out of range skip the lookup and get the fixed zone; InZone then refuses them.
  if (InRange(f)) {
    CivilTime civil{f.year, f.month, f.day, f.hour, f.minute, f.second, 0};
    // The abbreviation is looked up at the instant the text describes and not at the current time,
    // because a zone with daylight saving changes its abbreviation over the year.
    if (TimeZone::Local().Abbreviation(TimeZone::Local().FromCivil(civil)) == name && fixed.offset_seconds() == 0) {
      return TimeZone::Local();
    }
  }
  return fixed;
}

// h:m:s Mon day, year ZONE
std::optional<ZonedTime> ClockMonthNameZone(std::string_view text) {
  Cursor c(text);
  Fields f;
  if (!ReadClock(c, f, true, false) || !c.Lit(' ')) return std::nullopt;
  auto mo = c.MonthName();
  if (!mo || !c.Lit(' ')) return std::nullopt;
  auto d = c.Num(1, 2);
  if (!d || !c.Lit(',') || !c.Lit(' ')) return std::nullopt;
  auto y = c.Num(4, 4);
  if (!y || !c.Lit(' ')) return std::nullopt;
  auto zone = c.ZoneName();
  if (!zone || !c.AtEnd()) return std::nullopt;
  // The date must be in f before NamedZone runs, since the local abbreviation depends on it.
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  return InZone(f, NamedZone(*zone, f, TimeZone::Fixed(*zone, 0)));
}

// yyyy-mm-dd h:mm:ss[.frac] +hhmm ZONE
std::optional<ZonedTime> IsoOffsetZone(std::string_view text) {
  Cursor c(text);
  Fields f;
  auto y = c.Num(4, 4);
  if (!y || !c.Lit('-')) return std::nullopt;
  auto mo = c.Num(2, 2);
  if (!mo || !c.Lit('-')) return std::nullopt;
  auto d = c.Num(2, 2);
  if (!d || !c.Lit(' ')) return std::nullopt;
  if (!ReadClock(c, f, true, true) || !c.Lit(' ')) return std::nullopt;
  int sign = 0;
  if (c.Lit('+')) {
    sign = 1;
  } else if (c.Lit('-')) {
    sign = -1;
  } else {
    return std::nullopt;
  }
  auto oh = c.Num(2, 2);
  // The minutes of the offset are read only if the hours were, so a short "+08" ends as a failure
  // below.
  auto om = oh ? c.Num(2, 2) : std::nullopt;
  if (!oh || !om || *oh > 23 || *om > 59 || !c.Lit(' ')) return std::nullopt;
  auto zone = c.ZoneName();
  if (!zone || !c.AtEnd()) return std::nullopt;
  f.year = *y;
  f.month = *mo;
  f.day = *d;
  // +0800 gives 8 * 3600 = 28800 seconds, and -0530 gives -(5 * 3600 + 30 * 60) = -19800.
  int offset = sign * (*oh * 3600 + *om * 60);
  // For UTC the offset just read is ignored and the fields count as local wall clock time.
  TimeZone tz = *zone == "UTC" ? TimeZone::Local() : TimeZone::Fixed(*zone, offset);
  return InZone(f, tz);
}

}  // namespace

Result<ZonedTime> ParseClockText(std::string_view text, Seconds now) {
  // Converted once, so every form sees the same current date.
  const CivilTime today = TimeZone::Local().ToCivil(now);
  const Form forms[] = {
      [](std::string_view t, const CivilTime&) { return SlashDate(t, false); },
      [](std::string_view t, const CivilTime&) { return SlashDate(t, true); },
      [](std::string_view t, const CivilTime&) { return DashDate(t, 3); },
      [](std::string_view t, const CivilTime&) { return DashDate(t, 2); },
      [](std::string_view t, const CivilTime&) { return DashDate(t, 0); },
      [](std::string_view t, const CivilTime& d) { return MonthDay(t, d); },
      [](std::string_view t, const CivilTime& d) { return ClockOnly(t, d, 3); },
      [](std::string_view t, const CivilTime& d) { return ClockOnly(t, d, 2); },
      [](std::string_view t, const CivilTime& d) { return ClockOnly(t, d, 1); },
      [](std::string_view t, const CivilTime&) { return ClockMonthNameZone(t); },
      [](std::string_view t, const CivilTime&) { return IsoOffsetZone(t); },
  };
  // "9:30", for example, fails the seven forms before h:m, each at a missing separator or too few
  // digits. An empty text fails them all and ends in the error below.
  for (const Form& form : forms) {
    if (auto result = form(text, today)) return *result;
  }
  return Status::InvalidArgument("Can't parse string as time: " + std::string(text));
}

}  // namespace yv::tradetime
