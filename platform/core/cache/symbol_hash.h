// SymbolHash: a transparent string hash, so maps keyed by symbol text are searched with a string_view
// without building a std::string. Stateless; thread-safe.
#ifndef YV_PLATFORM_CORE_CACHE_SYMBOL_HASH_H_
#define YV_PLATFORM_CORE_CACHE_SYMBOL_HASH_H_

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace yv::cache {

struct SymbolHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  size_t operator()(const std::string& s) const { return std::hash<std::string_view>()(s); }
  size_t operator()(const char* s) const { return std::hash<std::string_view>()(s); }
};

// A map from symbol text to V, searchable by string_view.
template <typename V>
using SymbolMap = std::unordered_map<std::string, V, SymbolHash, std::equal_to<>>;

}  // namespace yv::cache

#endif  // YV_PLATFORM_CORE_CACHE_SYMBOL_HASH_H_
