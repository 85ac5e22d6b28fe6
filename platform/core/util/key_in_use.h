// KeyInUse: how a user is told that a write of theirs met a key the database holds already.
//
// The engine answers a statement refused by a primary key or a unique index with kAlreadyExists and the
// database's own text ("UNIQUE constraint failed: account.account_id", "Duplicate entry 'a' for key
// 'PRIMARY'"), on SQLite and MySQL alike. That text names tables, columns and keys, which are the store's
// business and no user's: a service answers its own words instead, and the database's text goes to its log.
//
// Thread-safe (a plain function).
#ifndef YV_PLATFORM_CORE_UTIL_KEY_IN_USE_H_
#define YV_PLATFORM_CORE_UTIL_KEY_IN_USE_H_

#include <string_view>

#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv {

// `status` as the caller of `operation` is answered: a kAlreadyExists becomes kAlreadyExists with `words` (the
// service's text, naming no table or column), after the database's text was logged at info on `logger`
// ("key in use", with the operation and that text). Every other status, ok included, is returned unchanged.
Status KeyInUse(Status status, std::string_view words, const Logger& logger, std::string_view operation);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_KEY_IN_USE_H_
