// The trade gateway's seven tables as data, each with the record its rows hold. Column order is the
// records' field order; texts are VARCHAR(255) unless noted, JSON columns long text. Immutable; thread-safe.
#ifndef YV_PLATFORM_TRADEGW_MODEL_TRADEGW_TABLES_H_
#define YV_PLATFORM_TRADEGW_MODEL_TRADEGW_TABLES_H_

#include <vector>

#include "platform/core/db/table_def.h"
#include "platform/tradegw/model/record_table.h"

namespace yv::tradegw {

// account: the flattened core Account, then the connection's channel_id, conn_addr, conn_properties and
// conn_type, then user_id. Bound to core.api.Account; the connection columns are the caller's.
const RecordTable& AccountTable();
// account_cash, account_position, account_order, account_execrpt, algo_order: one record per row.
const RecordTable& CashTable();
const RecordTable& PositionTable();
const RecordTable& OrderTable();
const RecordTable& ExecRptTable();
const RecordTable& AlgoOrderTable();
// account_credential: account_id and credential, no key.
const db::TableDef& CredentialTable();

// The seven tables in synchronisation order.
std::vector<db::TableDef> TradeGwTables();

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_MODEL_TRADEGW_TABLES_H_
