#include "platform/core/db/delete_rows.h"

#include "platform/core/db/sql_text.h"

namespace yv::db {

Status DeleteRowsWhereIn(Executor& db, std::span<const std::string> tables, std::string_view column,
                         std::span<const std::string> values) {
  if (values.empty()) return Status::Ok();
  const std::string quoted_column = db.Quote(column);
  for (const std::string& table : tables) {
    std::string sql = "DELETE FROM " + db.Quote(table) + " WHERE ";
    Params args;
    AppendIn(sql, args, quoted_column, values);
    if (Result<int64_t> r = db.Exec(sql, args); !r.ok()) return r.status();
  }
  return Status::Ok();
}

}  // namespace yv::db
