// DeleteRowsWhereIn: the delete that takes one key's rows out of several tables, as a store removes what it
// keeps under some ids (the accounts a user deleted).
//
// Thread-safe as the executor is.
#ifndef YV_PLATFORM_CORE_DB_DELETE_ROWS_H_
#define YV_PLATFORM_CORE_DB_DELETE_ROWS_H_

#include <span>
#include <string>
#include <string_view>

#include "platform/core/db/db_engine.h"
#include "platform/core/util/status.h"

namespace yv::db {

// Deletes, table by table in the order given, the rows whose `column` holds one of `values`, through `db`
// (the engine, or a transaction's executor so the deletes go with the caller's other writes). Answers the
// first error, leaving the tables after it untouched; an empty `values` deletes nothing.
Status DeleteRowsWhereIn(Executor& db, std::span<const std::string> tables, std::string_view column,
                         std::span<const std::string> values);

}  // namespace yv::db

#endif  // YV_PLATFORM_CORE_DB_DELETE_ROWS_H_
