// Text, symbol, number, price and time conversions of the adapter.
//
// The broker's texts (error and status messages) and the adapter's own log texts are GBK; every text that
// goes into a record for the terminal server is UTF-8. Symbols of the terminal server are "EXCHANGE.CODE";
// the broker carries exchange and instrument code apart. CTP dates are "YYYYMMDD", times "HH:MM:SS".
//
// Pure functions without state (a converter is opened per call): thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace yv::kestrion {

// UTF-8 of GBK bytes, all or nothing: empty for empty input and for any byte sequence that is not valid
// GBK (no partial result).
std::string GbkToUtf8(std::string_view gbk);
// GBK of a UTF-8 text; nullopt when the text is not valid UTF-8 or holds a character GBK lacks.
std::optional<std::string> Utf8ToGbk(std::string_view utf8);
// GBK of a UTF-8 text for the log: the text unchanged when it cannot be converted (ASCII is both).
std::string Utf8ToGbkOrSame(std::string_view utf8);
// UTF-8 of GBK text for the console: the bytes unchanged when they are not valid GBK.
std::string GbkToUtf8OrSame(std::string_view gbk);

// The longest prefix of `gbk` of at most `max_bytes` bytes that ends on a character boundary. GBK
// characters are one byte (below 0x80, and 0x80 itself) or a lead byte 0x81..0xFE and one more byte; a
// lead byte at the very end counts as a whole (broken) character.
std::string_view CutGbk(std::string_view gbk, size_t max_bytes);
// `gbk` without its first `skip` bytes, the cut moved forward to the next character boundary when it
// would fall inside a character.
std::string_view SkipGbk(std::string_view gbk, size_t skip);

// The text after the first "."; the whole symbol when it holds none.
std::string_view SymbolCode(std::string_view symbol);
// The text before the first "."; the whole symbol when it holds none.
std::string_view SymbolExchange(std::string_view symbol);

// A fixed-size CTP text field (zero-terminated within its width, or filling it) as a view.
template <size_t N>
std::string_view FieldText(const char (&field)[N]) {
  size_t n = 0;
  while (n < N && field[n] != '\0') ++n;
  return std::string_view(field, n);
}
// Copies `text` into a CTP text field with its terminating zero. False, leaving the field all zero, when
// the text (or a NUL inside it) would not fit whole: such values are refused, never cut.
template <size_t N>
bool PutField(char (&field)[N], std::string_view text) {
  for (size_t i = 0; i < N; ++i) field[i] = '\0';
  if (text.size() >= N || text.find('\0') != std::string_view::npos) return false;
  for (size_t i = 0; i < text.size(); ++i) field[i] = text[i];
  return true;
}

// A leading integer as C's strtol reads it with base `base` (0: decimal, "0x" hexadecimal, leading "0"
// octal): blanks, an optional sign, digits, anything after them ignored. Nullopt when there are no digits
// or the value does not fit in 32 bits.
std::optional<int32_t> ParseLeadingInt32(std::string_view text, int base = 10);
// The same over 64 bits.
std::optional<int64_t> ParseLeadingInt64(std::string_view text, int base = 10);
// A whole text of decimal digits with an optional "-", fitting in 32 bits; nullopt for anything else
// (blanks, signs elsewhere, empty).
std::optional<int32_t> ParseStrictInt32(std::string_view text);

// Decimals of a price tick, counted to at most eight: 0.2 gives 1, 0.01 gives 2, 5 gives 0.
int TickDecimals(double tick);

// A limit price on the tick grid, in the user's favour: a buy moves down onto the grid, a sell up. A price
// already on the grid (within rounding noise) stays; the result is cleaned to the tick's decimals. The
// price is returned unchanged when the tick is not above 0 (unknown instrument or tick) or either value is
// not finite.
double RoundPriceToTick(double price, double tick, bool is_sell);

// Epoch seconds of a CTP date and time read as local time (daylight saving off): the date as a decimal
// number YYYYMMDD, the time as "%d:%d:%d"; a part that cannot be read counts as 0, and parts out of range
// are normalised (day 0 is the last day of the month before).
int64_t CtpDateTimeToEpoch(std::string_view date, std::string_view time);

// "%d:%d:%lld" of front id, session id and order reference.
std::string FormatOrderId(int32_t front_id, int32_t session_id, int64_t order_ref);

}  // namespace yv::kestrion
