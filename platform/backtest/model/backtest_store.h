// The backtest result store: finished backtests in the table strategy_backtest, one row per backtest with its
// result (the BacktestRes in the stored JSON form), its orders, log lines and daily points (each the protobuf
// encoding of its list record, gzip-compressed; an empty list is an empty column), a comment and the row's
// creation and update times. Rows belong to a strategy id; the callers check who owns the strategy.
//
// Large values. A result whose JSON would be larger than max_json_result_bytes is kept as the gzip stream of
// its protobuf encoding; every statement stays within the database's packet limit (MySQL's
// max_allowed_packet), so a value that would not fit in the row goes, in pieces, to the table
// strategy_backtest_part (backtest id, column, sequence number, bytes) and its column in the row is empty.
// Every read reassembles what it reads; the row and its pieces are written, replaced and deleted together.
//
// New rows reach the table only through the store's one writer thread, in the order they were queued:
// AddBacktest queues a row and returns (the engine services' finished results), WriteBacktest and
// ReplaceBacktest queue one and wait for the writer's answer (the result service, which reports it). A
// backtest id that is already stored or queued is refused at once. Replacing deletes the strategy's rows and
// inserts the new one in one transaction. A write that fails is logged ("db error" with the id) and counted.
// StopWriter stops taking rows, writes what is queued until its deadline and joins the thread; rows it could
// not write are logged and counted as lost.
//
// Reads, deletes and comment updates run on the caller's thread and answer the database's error.
// Non-finite figures of a result are stored as the JSON texts "NaN", "Infinity" and "-Infinity", which read
// back as the numbers.
//
// Thread-safe.
#ifndef YV_PLATFORM_BACKTEST_MODEL_BACKTEST_STORE_H_
#define YV_PLATFORM_BACKTEST_MODEL_BACKTEST_STORE_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "account.pb.h"
#include "backtest.pb.h"
#include "common.pb.h"
#include "performance.pb.h"
#include "platform/backtest/model/encoded_list.h"
#include "platform/core/db/db_engine.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/scheduler.h"
#include "platform/core/util/status.h"

namespace yv::backtest {

// The table strategy_backtest.
std::vector<db::TableDef> BacktestTables();

// One finished backtest as it is stored: the result (its request names the strategy) and the encodings of
// its lists.
struct StoredBacktest {
  ::backtest::api::BacktestRes result;
  // The result's protobuf encoding when the caller has made it (then not made again); null otherwise.
  std::shared_ptr<const std::string> encoded_result;
  EncodedList orders;
  EncodedList logs;
  EncodedList indicator_durations;

  // From lists of records.
  static StoredBacktest FromLists(
      ::backtest::api::BacktestRes result, const google::protobuf::RepeatedPtrField<core::api::Order>& orders,
      const google::protobuf::RepeatedPtrField<core::api::Log>& logs,
      const google::protobuf::RepeatedPtrField<::performance::api::IndicatorDuration>& indicator_durations);
};

struct BacktestStoreOptions {
  // Rows waiting for the writer at most; queuing more waits for room.
  size_t queue_capacity = 1024;
  // The "backtest" logger: "db error" records of failed writes.
  Logger logger;
  // The largest statement the store writes; 0: on MySQL the server's max_allowed_packet, on SQLite 16 MiB.
  size_t max_statement_bytes = 0;
  // A result whose stored JSON would be larger (estimated from its protobuf encoding) is kept as its
  // gzip-compressed protobuf encoding instead, which writes in a fraction of the time.
  size_t max_json_result_bytes = size_t{4} << 20;
};

class DBModel {
 public:
  // `db` is the server's engine (or an executor of it) and `clock` stamps the rows; both outlive the store.
  DBModel(db::Executor& db, const Clock& clock, BacktestStoreOptions options = {});
  // Stops the writer as StopWriter would with an immediate deadline.
  ~DBModel();
  DBModel(const DBModel&) = delete;
  DBModel& operator=(const DBModel&) = delete;

  // Starts the writer thread. Rows queued before it starts wait for it.
  void StartWriter();
  // Stops taking rows, writes the queued ones until `deadline`, joins the writer. Answers how many queued rows
  // were left unwritten. Idempotent.
  size_t StopWriter(TimePoint deadline);

  // Queues the row for the writer and returns once it is queued (waiting while the queue is full). Errors
  // (nothing queued): no result request, a strategy or backtest id longer than 255 characters, a backtest id
  // already stored or queued, a stopped writer, or the database's error of the duplicate check.
  Status AddBacktest(StoredBacktest row);
  // The same, then waits until the writer has inserted it and answers the insert's error.
  Status WriteBacktest(StoredBacktest row);
  // Queues a replace of every stored row of the row's strategy by this row (one transaction, after the rows
  // queued before it), waits for it and answers its error.
  Status ReplaceBacktest(StoredBacktest row);

  // Strategy id to its number of stored rows, for the listed ids (each matched exactly; an empty list is one
  // empty id); ids without rows are absent.
  Result<std::map<std::string, int32_t>> GetResultCounts(const std::vector<std::string>& strategy_ids);
  // The strategy's stored results (only `backtest_id` when it is not empty), newest first, each with the
  // comment of its row. Rows whose result does not decode are left out.
  Result<std::vector<::backtest::api::BacktestRes>> GetResults(std::string_view strategy_id,
                                                               std::string_view backtest_id);
  // The same results as the encoding of a list record that holds them in its field 1 (what
  // backtest.api.GetResultsRsp with GetResults' records encodes to, byte for byte). A compressed result is
  // answered from its stored encoding, which is not decoded: its comment is set from the row at the top level,
  // and a row is left out when its result does not decompress (the stream's checksum and length guard what
  // was stored). A result stored as JSON, or whose top level is not laid out as this store encodes records,
  // is decoded and encoded again.
  Result<std::string> GetEncodedResults(std::string_view strategy_id, std::string_view backtest_id);

  // The strategy that a stored backtest belongs to; nullopt when the id is not stored.
  Result<std::optional<std::string>> StrategyOf(std::string_view backtest_id);

  // The stored lists of one backtest; empty for an unknown id. Columns that do not decompress give an empty
  // list, an encoding that breaks off gives the elements before the break.
  Result<std::vector<core::api::Order>> GetOrders(std::string_view backtest_id);
  Result<std::vector<core::api::Log>> GetLogs(std::string_view backtest_id);
  Result<std::vector<::performance::api::IndicatorDuration>> GetIndicatorDurations(std::string_view backtest_id);

  // Deletes the strategy's rows among `backtest_ids` (none: nothing); answers how many went.
  Result<int64_t> DelBacktests(std::string_view strategy_id, const std::vector<std::string>& backtest_ids);
  // Sets the row's comment (an empty one clears it) and its update time; an unknown id changes nothing.
  // Errors also: a comment longer than 255 characters.
  Status SetComment(std::string_view backtest_id, std::string_view comment);

  // Rows waiting for the writer, writes that failed, rows lost at a stop.
  size_t Queued() const;
  uint64_t FailedWrites() const;
  uint64_t LostRows() const;
  // Waits until every row queued so far has been written or has failed; false when `timeout` passed first.
  bool WaitIdle(std::chrono::milliseconds timeout) const;

 private:
  struct Job;
  // One column's value as written: in the row, or in pieces.
  struct RowValue {
    const char* column;
    std::string bytes;
    bool in_parts = false;
  };
  struct RowPlan {
    std::vector<RowValue> values;  // result, orders, logs, indicator_durations
    size_t piece_bytes = 0;
  };
  Status Enqueue(std::shared_ptr<Job> job);
  // The largest statement to write less what a statement holds besides its values (writer thread only).
  size_t StatementBudget();
  Result<RowPlan> Plan(const Job& job);
  Status Write(Job& job);
  // Deletes the strategy's rows (only those of `ids` unless empty) with their pieces; answers how many rows.
  Result<int64_t> DeleteRows(db::Executor& tx, std::string_view strategy_id, std::span<const std::string> ids);
  Result<std::string> ReadParts(std::string_view column, std::string_view backtest_id);
  // The strategy's result rows (only `backtest_id` when it is not empty), newest first: each stored result
  // (its pieces joined) with the row's comment.
  struct StoredResult {
    std::string stored;
    std::string comment;
  };
  Result<std::vector<StoredResult>> ResultRows(std::string_view strategy_id, std::string_view backtest_id);
  void Run();
  Result<std::vector<std::string>> ReadBlob(std::string_view column, std::string_view backtest_id);

  db::Executor& db_;
  const Clock& clock_;
  const BacktestStoreOptions options_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;              // a job queued, room freed, a job done, or stopping
  std::deque<std::shared_ptr<Job>> queue_;          // guarded by mu_
  std::set<std::string, std::less<>> pending_ids_;  // guarded by mu_: ids queued or being written
  size_t in_flight_ = 0;                            // guarded by mu_
  bool stopping_ = false;                           // guarded by mu_
  bool started_ = false;                            // guarded by mu_
  uint64_t failed_ = 0;                             // guarded by mu_
  uint64_t lost_ = 0;                               // guarded by mu_
  TimePoint stop_deadline_{};                       // guarded by mu_
  size_t statement_bytes_ = 0;                      // the writer thread's
  std::mutex join_mu_;
  std::thread writer_;
};

}  // namespace yv::backtest

#endif  // YV_PLATFORM_BACKTEST_MODEL_BACKTEST_STORE_H_
