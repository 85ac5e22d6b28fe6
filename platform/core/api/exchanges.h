// The exchange codes that an order's symbol may name, and the split of a symbol into its exchange code.
//
// A symbol of the system is an exchange code and the exchange's own security code joined by "."
// (SHSE.600000). Everything here works on constant data: thread-safe, never fails.

#ifndef PLATFORM_CORE_API_EXCHANGES_H_
#define PLATFORM_CORE_API_EXCHANGES_H_

#include <span>
#include <string_view>

namespace core::api {

// The valid exchange codes, upper-case ASCII, in a fixed order: "SHSE", "SZSE", "CFFEX", "SHFE", "DCE",
// "CZCE", "INE". The span stays valid for the life of the program.
std::span<const std::string_view> ValidExchanges();

// True when `code` equals one of ValidExchanges() byte for byte (case-sensitive); false otherwise,
// the empty text included.
bool IsValidExchange(std::string_view code);

// The exchange code of `symbol`: its first part when splitting it at every "." gives exactly two parts
// (the second may be empty: "SHFE." gives "SHFE"), else the empty text ("SHSE", "SHSE.600000.X").
// The result views into `symbol`.
std::string_view SymbolExchange(std::string_view symbol);

}  // namespace core::api

#endif  // PLATFORM_CORE_API_EXCHANGES_H_
