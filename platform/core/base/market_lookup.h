// The two market look-ups that the account arithmetic and the order sizing read: the instrument of a
// symbol and its last tick. The instrument cache and the last-price cache implement them; tests pass
// fakes.
//
// Records come back as shared, immutable snapshots: the caches never change a record once handed out,
// so a caller may keep and read one from any thread without a lock. A look-up must be safe to call from
// several threads at once; the last-tick look-up may block while it fetches a symbol it has not seen, so
// nobody calls either while holding an account or manager lock.
#ifndef YV_PLATFORM_CORE_BASE_MARKET_LOOKUP_H_
#define YV_PLATFORM_CORE_BASE_MARKET_LOOKUP_H_

#include <functional>
#include <memory>
#include <string_view>

#include "data.pb.h"

namespace core::base {

// The instrument of `symbol` (keys compared exactly), or null when unknown.
using InstrumentLookup = std::function<std::shared_ptr<const data::api::Instrument>(std::string_view symbol)>;

// The last tick of `symbol`, or null when there is none.
using LastTickLookup = std::function<std::shared_ptr<const data::api::Tick>(std::string_view symbol)>;

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_MARKET_LOOKUP_H_
