// Small text helpers shared by the server's components. All functions are pure and thread-safe.
#ifndef YV_PLATFORM_CORE_UTIL_TEXT_H_
#define YV_PLATFORM_CORE_UTIL_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace yv {

// ASCII case mapping; bytes outside A-Z / a-z are left unchanged (so UTF-8 text passes through).
std::string ToLowerAscii(std::string_view s);
std::string ToUpperAscii(std::string_view s);
bool EqualsIgnoreCase(std::string_view a, std::string_view b);
// True when `needle` occurs in `haystack`, comparing ASCII letters without regard to case.
bool ContainsIgnoreCase(std::string_view haystack, std::string_view needle);

// Removes leading and trailing blanks, tabs, carriage returns and line feeds.
std::string_view TrimSpace(std::string_view s);

// Splits at every occurrence of `sep`; an empty text gives one empty piece.
std::vector<std::string> Split(std::string_view s, char sep);

// The text in double quotes with backslash escapes for quotes, backslashes and control or invalid bytes
// (\n, \t, \r, \a, \b, \f, \v, \xNN); valid UTF-8 sequences are kept as they are.
std::string Quote(std::string_view s);

// Appends `s` as a JSON string literal: quotes, backslashes and control bytes escaped ("\n", "\u001b"), invalid
// UTF-8 bytes written as "\ufffd", everything else as it stands.
void AppendJsonString(std::string& out, std::string_view s);

// The longest prefix of `utf8` of at most `max_bytes` bytes that ends on a character boundary (a
// continuation byte is never the first byte left out).
std::string_view CutUtf8(std::string_view utf8, size_t max_bytes);

// Bytes as lower-case hex digits, and back (false when `hex` is not an even number of hex digits; either case
// is read).
std::string HexOf(std::string_view bytes);
bool BytesOfHex(std::string_view hex, std::string* bytes);

// Appends the UTF-8 encoding of the code point `cp` (at most U+10FFFF; the caller checks the range).
void AppendUtf8(std::string& out, uint32_t cp);

// True when `id` (an account, strategy or user id, an account name) can stand as one MQTT topic level and as
// a file name: it holds no "/", "+", "#", NUL and no "..". Whether an empty id is acceptable is the caller's
// decision.
bool IsSafeIdLevel(std::string_view id);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_TEXT_H_
