// The trade gateway store (DBModel): account connections with their owning user, the encrypted account
// credentials and the tables of trading state (cash, positions, orders, execution reports, algorithmic
// orders) in the server's database, over the shared engine, on SQLite and MySQL/MariaDB alike.
//
// Two kinds of operations:
//  - direct ones (connections, credentials, readers) run their statements on the calling thread and answer
//    the database's error unchanged;
//  - the write-behind cache of trading state (SetCash ... SetExecRpt): the caller hands a record over and
//    returns at once; one writer thread flushes what has collected once a second, keyed records replacing
//    earlier ones with the same key, every flush in one transaction of chunked statements. The cache is its
//    own object (write_behind_cache.h), made once at start; its Stop() flushes what is still queued within
//    a time limit and says how many rows it wrote and dropped.
//
// Tables (TradeGwTables(), in synchronisation order): account, account_cash, account_position,
// account_order, account_execrpt, algo_order, account_credential. Columns follow the records' field
// order; JSON columns hold the plain stored-column form (platform/core/db/json_column.h); times are UTC,
// whole seconds.
//
// Ownership: every connection operation takes the id of the user on whose behalf the caller acts and never
// reads, changes or deletes another user's rows; another user's account is answered like one that does not
// exist. The credential operations and the trading-state readers take an account id that the caller
// (the trade gateway) has already found to be the caller's.
//
// Thread-safe when made over the engine: any operation may be called from any thread at any time, also
// while a flush runs. Over a transaction's executor, only on the thread that runs the transaction. The
// write-behind hand-overs never touch the database and never wait for the writer unless their queue is full.
#ifndef YV_PLATFORM_TRADEGW_MODEL_TRADEGW_STORE_H_
#define YV_PLATFORM_TRADEGW_MODEL_TRADEGW_STORE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "account.pb.h"
#include "algo.service.pb.h"
#include "common.pb.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"
#include "platform/tradegw/model/tradegw_tables.h"
#include "platform/tradegw/model/write_behind_cache.h"

namespace yv::tradegw {

class DBModel {
 public:
  // `db` is the server's shared engine, or a transaction's executor to join a transaction that spans stores
  // (DelAccountConnections and SetAccountCredentail then run inside it). `cache` is the write-behind cache,
  // made once at start over the engine; `clock` gives the store's timestamps and "today"; records go to
  // `logger` (the trade gateway's logger). All must outlive the store. A cheap handle: copies share them.
  DBModel(db::Executor& db, WriteBehindCache& cache, Clock& clock, Logger logger);

  db::Executor& executor() const { return db_; }
  WriteBehindCache& cache() const { return cache_; }

  // --- Account connections -------------------------------------------------------------------------------

  // Inserts the account row of `connection` owned by `user_id`. `created_at` is the record's (the time of
  // the insert when it has none), `updated_at` the time of the insert. On success the account's empty cash
  // row (only account_id and created_at) is handed to SetCash and appears with the next flush.
  // Errors: no account record or an empty account id (InvalidArgument); an account id that cannot stand as
  // a topic level or file name (holds "/", "+", "#", NUL or ".."; InvalidArgument "invalid account id: ...");
  // a text longer than its column (InvalidArgument); an account id stored already, for this or another user
  // (the database's key error; no cash row is queued).
  Status AddAccountConnection(std::string_view user_id, const ::core::api::AccountConnection& connection);

  // The user's connections, all of them or those among `account_ids` (another user's ids match nothing).
  // No order is imposed.
  Result<std::vector<::core::api::AccountConnection>> GetAccountConnections(
      std::string_view user_id, const std::vector<std::string>& account_ids) const;

  // Updates the user's row of the connection's account id with the connection's non-empty values: an empty
  // text, zero number, empty list or map or absent record keeps the stored value; created_at is kept;
  // updated_at becomes the time of the update. No row of this user with that id: nothing changes, no error.
  // Errors: no account record (InvalidArgument), a text longer than its column, the database's.
  Status SetAccountConnection(std::string_view user_id, const ::core::api::AccountConnection& connection);

  // Rows of other stores that go with deleted accounts: run inside the delete's transaction with its executor
  // and the ids deleted; an error rolls the whole delete back and is answered.
  using AlsoDelete = std::function<Status(db::Executor& tx, const std::vector<std::string>& deleted)>;

  // Deletes the user's accounts among `account_ids` with their cash, position, order, execution-report,
  // algorithmic-order and credential rows, then runs `also` (when set), in one transaction: either
  // everything goes or nothing changes and the first failure is answered. Ids of other users or of no account
  // are ignored; no owned id: no change, no error, `also` not run. Queued trading state of the deleted
  // accounts is discarded, so no later flush writes it back (inside a caller's transaction that later rolls
  // back, that queued state is lost all the same).
  Status DelAccountConnections(std::string_view user_id, const std::vector<std::string>& account_ids,
                               const AlsoDelete& also = {});

  // --- Credentials (already encrypted by the gateway; the store never sees a password) ----------------------

  // Keeps exactly one credential row for the account, holding `credential` (a keyed replacement in one
  // transaction). Errors: a text longer than its column, the database's.
  Status SetAccountCredentail(std::string_view account_id, std::string_view credential);
  // The account's credential; empty text (no error) when it has none.
  Result<std::string> GetAccountCredential(std::string_view account_id) const;
  // Deletes the account's credential rows; deleting none is no error.
  Status DelAccountCredentail(std::string_view account_id);
  // Every account's credential (account id to credential).
  Result<std::map<std::string, std::string>> GetAllAccountCredential() const;

  // --- Start-up readers ------------------------------------------------------------------------------------

  // Account id to owning user id, for every account row.
  Result<std::map<std::string, std::string>> GetAllAccountUserMap() const;
  // Every account's connection (without its owner).
  Result<std::vector<::core::api::AccountConnection>> GetAllAccounts() const;

  // --- Readers of trading state ----------------------------------------------------------------------------
  //
  // Order and execution-report readers take the rows whose created_at lies within the filter's fromdate and
  // todate (both included, read as UTC, with or without a time of day; a date alone covers the whole day
  // for todate), ordered by created_at ascending. When either bound cannot be read (an empty one included)
  // the range is the current UTC day. The filter's `fields` ("*" or empty: every column; else a comma-
  // separated list of column names) selects the fields filled in; a name that is not a column fails with
  // InvalidArgument before any statement runs. sort, limit, page and pagesize are not used.

  Result<std::vector<::core::api::Cash>> GetAllCashes() const;
  Result<std::vector<::core::api::Position>> GetAllPositions() const;
  Result<std::vector<::core::api::Order>> GetAllOrders(const ::core::api::Filter& filter) const;
  Result<std::vector<::core::api::ExecRpt>> GetAllExecRpts(const ::core::api::Filter& filter) const;
  Result<std::vector<::core::api::Order>> GetOrders(std::string_view account_id,
                                                    const ::core::api::Filter& filter) const;
  // Also restricted by the filter's `filter` text when it is not empty: conditions joined by "and", each a
  // column of the table, an operator (=, !=, <>, <, <=, >, >=) and a value (a number, or a text in single or
  // double quotes), for example `symbol = 'SHFE.rb2001' and exec_type = 15`. Values are bound. Text of any
  // other form fails with InvalidArgument "invalid filter: ...".
  Result<std::vector<::core::api::ExecRpt>> GetExecRpts(std::string_view account_id,
                                                        const ::core::api::Filter& filter) const;
  // The algorithmic orders of request.account_id, restricted to `symbols` and `cl_ord_ids` when those are not
  // empty, newest first (created_at descending). filter, properties and account_name are not used.
  Result<::core::api::AlgoOrders> GetAlgoOrder(const ::trade::api::GetAlgoOrdersReq& request) const;
  // Deletes the stored position of the position's account, symbol and side; none is no error.
  Status DelPosition(const ::core::api::Position& position);

  // --- Write-behind cache of trading state -----------------------------------------------------------------
  //
  // Hand-overs to the cache (write_behind_cache.h): each queues the record for the writer and returns; it
  // costs one short lock and no database work. Keys: cash by account_id; positions by account_id, symbol and
  // side; orders and algorithmic orders by cl_ord_id: within one flush the last record of a key wins and one
  // row per key is written (updated when it exists, else inserted). A position whose volume is below 1
  // deletes its row. Execution reports are inserted one row each, in order; one whose exec_id is stored
  // already is refused and logged alone. When the queue of a kind is full, the hand-over logs "db SetCash
  // chan满, 继续等待" (and so on per kind), asks the writer to flush at once and waits until it has taken the
  // queue.

  void SetCash(::core::api::Cash cash) { cache_.SetCash(std::move(cash)); }
  void SetPosition(::core::api::Position position) { cache_.SetPosition(std::move(position)); }
  void SetOrder(::core::api::Order order) { cache_.SetOrder(std::move(order)); }
  void SetAlgoOrder(::core::api::AlgoOrder algo_order) { cache_.SetAlgoOrder(std::move(algo_order)); }
  void SetExecRpt(::core::api::ExecRpt exec_rpt) { cache_.SetExecRpt(std::move(exec_rpt)); }

 private:
  db::Executor& db_;
  WriteBehindCache& cache_;
  Clock& clock_;
  Logger log_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_MODEL_TRADEGW_STORE_H_
