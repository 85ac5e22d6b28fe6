/*
 * Holds the exchange codes in one constant array, which backs both the returned span and the
 * linear membership search.
 */
#include "platform/core/api/exchanges.h"

#include <algorithm>
#include <array>

namespace core::api {
namespace {

constexpr std::array<std::string_view, 7> kExchanges = {"SHSE", "SZSE", "CFFEX", "SHFE", "DCE", "CZCE", "INE"};

}  // namespace

std::span<const std::string_view> ValidExchanges() { return kExchanges; }

bool IsValidExchange(std::string_view code) {
  return std::find(kExchanges.begin(), kExchanges.end(), code) != kExchanges.end();
}

std::string_view SymbolExchange(std::string_view symbol) {
  const size_t dot = symbol.find('.');
  // For "SHFE." the dot is at 4 and the second search starts at 5, the end, which is allowed and
  // finds nothing.
  if (dot == std::string_view::npos || symbol.find('.', dot + 1) != std::string_view::npos) return {};
  return symbol.substr(0, dot);
}

}  // namespace core::api
