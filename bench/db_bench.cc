// Batched writes on both database engines: multi-row inserts, updates by key and upserts, each batch in one
// transaction, over a table shaped like the order tables of the trade gateway store. The baseline for the
// write-behind cache. MySQL runs when YV_MYSQL_SOURCE is set (scripts/bench.sh starts a MariaDB server).
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "bench/ratio_reporter.h"

#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/db/sql_text.h"

namespace yv::db {
namespace {

// Built once, on the first call. AppendRow pushes its values in the order of these columns, so a
// column added here needs a value at the same place there.
const TableDef& OrderTable() {
  static const TableDef table{
      "bench_order",
      {Varchar("cl_ord_id", 36), Varchar("account_id", 36), Varchar("symbol", 64), IntColumn("status"),
       BigInt("volume"), DoubleColumn("price"), LongText("properties"), DateTime("created_at"), DateTime("updated_at")},
      {"cl_ord_id"},
      {{"account", {"account_id"}, false}}};
  return table;
}

// A 36-character id in the shape of a UUID, which fills cl_ord_id exactly: 70000 gives
// 00000001-0000-1000-8000-000000011170. The same n gives the same id, which lets the update and
// upsert cases find the rows they inserted. The zero padding makes the ids sort in the order of n.
std::string OrderId(int64_t n) {
  char buf[40];
  std::snprintf(buf, sizeof(buf), "%08llx-0000-1000-8000-%012llx", static_cast<unsigned long long>(n >> 16),
                static_cast<unsigned long long>(n));
  return buf;
}

// One value per column. Volume and price follow from n (1234 gives 35 lots at 3534), so that rows
// differ without random numbers; the filler of 150 characters gives the row some width.
void AppendRow(Params& args, int64_t n, int status) {
  args.emplace_back(OrderId(n));
  args.emplace_back("acc-0001");
  args.emplace_back("SHFE.rb2410");
  args.emplace_back(status);
  args.emplace_back(static_cast<int64_t>(n % 100 + 1));
  args.emplace_back(3500.0 + static_cast<double>(n % 50));
  args.emplace_back("{\"source\":\"bench\",\"note\":\"" + std::string(150, 'x') + "\"}");
  args.emplace_back(DbNow());
  args.emplace_back(DbNow());
}

// A fresh database per benchmark run, with the table created.
std::unique_ptr<TestDatabase> OpenDatabase(benchmark::State& state, Backend backend) {
  // On a failure the run is marked as skipped and the result is null, so callers only have to
  // return.
  auto db = TestDatabase::Create(backend);
  if (!db.ok()) {
    state.SkipWithError(db.status().message().c_str());
    return nullptr;
  }
  if (auto r = SyncTable((*db)->engine(), OrderTable(), Logger()); !r.ok()) {
    state.SkipWithError(r.status().message().c_str());
    return nullptr;
  }
  return std::move(*db);
}

// Writes the ids first to first + count - 1 in one transaction. An error from a statement ends the
// loop and is handed to InTransaction as the result.
Status InsertRange(Engine& e, int64_t first, int64_t count) {
  const std::vector<std::string> columns = OrderTable().ColumnNames();
  return e.InTransaction([&](Executor& tx) -> Status {
    const int64_t per = static_cast<int64_t>(RowsPerStatement(columns.size()));
    for (int64_t start = first; start < first + count; start += per) {
      // The last statement takes what is left: with 100 rows per statement, 250 rows go out as
      // 100, 100 and 50.
      const int64_t n = std::min(per, first + count - start);
      Params args;
      args.reserve(static_cast<size_t>(n) * columns.size());
      for (int64_t i = start; i < start + n; ++i) AppendRow(args, i, 1);
      auto r = tx.Exec(InsertSql(tx.dialect(), "bench_order", columns, static_cast<size_t>(n)), args);
      if (!r.ok()) return r.status();
    }
    return Status::Ok();
  });
}

// The anchor: the same rows and multi-row statements through libsqlite3 directly (rates in processor time, which
// the disk's flushes do not blur) (one statement prepared once
// per batch size, values bound, stepped and reset), on a database the engine created (WAL, synchronous NORMAL).
void BM_RawSqliteInsertBatch(benchmark::State& state) {
  using namespace sqlite_api;  // NOLINT(google-build-using-namespace): SOCI declares the library there
  auto db = OpenDatabase(state, Backend::kSqlite);
  if (!db) return;
  // The engine was needed for creating the table; it is closed before the raw connection opens the
  // same file.
  db->CloseEngine();
  sqlite3* raw = nullptr;
  const std::string file = db->settings().source;
  if (sqlite3_open_v2(file.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    state.SkipWithError("open");
    return;
  }
  // The synchronous setting belongs to a connection and not to the file, so it has to be given
  // again on this one.
  sqlite3_exec(raw, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  const std::vector<std::string> columns = OrderTable().ColumnNames();
  const int64_t per = static_cast<int64_t>(RowsPerStatement(columns.size()));
  // Statements by their number of rows. A batch needs at most two sizes, the full one and the
  // remainder, so preparing soon drops out of the timing.
  std::map<int64_t, sqlite3_stmt*> prepared;
  auto statement_for = [&](int64_t rows) {
    sqlite3_stmt*& st = prepared[rows];
    if (st == nullptr) {
      const std::string sql = InsertSql(Dialect::kSqlite, "bench_order", columns, static_cast<size_t>(rows));
      sqlite3_prepare_v2(raw, sql.c_str(), -1, &st, nullptr);
    }
    return st;
  };
  const int64_t batch = state.range(0);
  int64_t next = 0;
  for (auto _ : state) {
    sqlite3_exec(raw, "BEGIN", nullptr, nullptr, nullptr);
    for (int64_t start = next; start < next + batch; start += per) {
      const int64_t n = std::min(per, next + batch - start);
      Params args;
      args.reserve(static_cast<size_t>(n) * columns.size());
      for (int64_t i = start; i < start + n; ++i) AppendRow(args, i, 1);
      sqlite3_stmt* st = statement_for(n);
      // The bound texts are not copied, so these strings must stay where they are until the step.
      // The reserve sees to that: if the vector grew, its short strings, whose bytes lie inside
      // the string object, would move and leave the earlier bindings pointing at freed memory.
      std::vector<std::string> times;
      times.reserve(args.size());
      for (size_t i = 0; i < args.size(); ++i) {
        const int slot = static_cast<int>(i + 1);
        const DbValue& v = args[i].value;
        if (const auto* num = std::get_if<int64_t>(&v)) {
          sqlite3_bind_int64(st, slot, *num);
        } else if (const auto* real = std::get_if<double>(&v)) {
          sqlite3_bind_double(st, slot, *real);
        } else if (const auto* str = std::get_if<std::string>(&v)) {
          // SQLITE_STATIC promises that the bytes outlive the step; those in args do, as it lives
          // until the end of this round.
          sqlite3_bind_text(st, slot, str->data(), static_cast<int>(str->size()), SQLITE_STATIC);
        } else if (const auto* time = std::get_if<DbTime>(&v)) {
          const std::string& t = times.emplace_back(FormatDbTime(*time));
          sqlite3_bind_text(st, slot, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
        } else {
          sqlite3_bind_null(st, slot);
        }
      }
      // An insert returns no rows, so a step that succeeds ends in SQLITE_DONE at once.
      if (sqlite3_step(st) != SQLITE_DONE) {
        state.SkipWithError(sqlite3_errmsg(raw));
        return;
      }
      // A statement has to be reset before it can be bound again for the next round.
      sqlite3_reset(st);
    }
    sqlite3_exec(raw, "COMMIT", nullptr, nullptr, nullptr);
    next += batch;
  }
  // sqlite3_close refuses to close a connection that still has statements, so they are finalized
  // first.
  for (auto& [rows, st] : prepared) sqlite3_finalize(st);
  sqlite3_close(raw);
  state.SetItemsProcessed(state.iterations() * batch);
}

// Each iteration takes ids after those of the last one, as a repeated id would break the primary
// key. The table therefore grows while the benchmark runs.
void BM_InsertBatch(benchmark::State& state, Backend backend) {
  auto db = OpenDatabase(state, backend);
  if (!db) return;
  const int64_t batch = state.range(0);
  int64_t next = 0;
  for (auto _ : state) {
    Status s = InsertRange(db->engine(), next, batch);
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    next += batch;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// One UPDATE per row by primary key, the batch in one transaction: the shape of a cache flush of changed
// orders.
void BM_UpdateBatch(benchmark::State& state, Backend backend) {
  auto db = OpenDatabase(state, backend);
  if (!db) return;
  // More than the largest batch registered below (1000), so no id comes up twice in a batch
  // although the ids wrap around.
  constexpr int64_t kRows = 20000;
  if (Status s = InsertRange(db->engine(), 0, kRows); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  Engine& e = db->engine();
  // Built once, outside the loop, so making the text is not part of the timing. The question marks
  // are filled in the order status, time, id.
  const std::string sql = "UPDATE " + e.Quote("bench_order") + " SET " + e.Quote("status") + "=?," +
                          e.Quote("updated_at") + "=? WHERE " + e.Quote("cl_ord_id") + "=?";
  const int64_t batch = state.range(0);
  int64_t next = 0;
  int status = 2;
  for (auto _ : state) {
    Status s = e.InTransaction([&](Executor& tx) -> Status {
      for (int64_t i = 0; i < batch; ++i) {
        // The ids wrap: with next + i at 20005 the row is number 5 again.
        auto r = tx.Exec(sql, {status, DbNow(), OrderId((next + i) % kRows)});
        if (!r.ok()) return r.status();
      }
      return Status::Ok();
    });
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    next += batch;
    status = status == 2 ? 3 : 2;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// Multi-row upserts of existing keys, the batch in one transaction.
void BM_UpsertBatch(benchmark::State& state, Backend backend) {
  auto db = OpenDatabase(state, backend);
  if (!db) return;
  constexpr int64_t kRows = 20000;
  // The rows exist before the timing starts, so the upserts take the path of a key conflict.
  if (Status s = InsertRange(db->engine(), 0, kRows); !s.ok()) {
    state.SkipWithError(s.message().c_str());
    return;
  }
  Engine& e = db->engine();
  const std::vector<std::string> columns = OrderTable().ColumnNames();
  const std::vector<std::string> key{"cl_ord_id"};
  const int64_t batch = state.range(0);
  const int64_t per = static_cast<int64_t>(RowsPerStatement(columns.size()));
  int64_t next = 0;
  for (auto _ : state) {
    Status s = e.InTransaction([&](Executor& tx) -> Status {
      for (int64_t start = 0; start < batch; start += per) {
        const int64_t n = std::min(per, batch - start);
        Params args;
        // The ids stay below kRows, so each one meets an existing row.
        for (int64_t i = 0; i < n; ++i) AppendRow(args, (next + start + i) % kRows, 4);
        auto r = tx.Exec(UpsertSql(tx.dialect(), "bench_order", columns, key, static_cast<size_t>(n)), args);
        if (!r.ok()) return r.status();
      }
      return Status::Ok();
    });
    if (!s.ok()) {
      state.SkipWithError(s.message().c_str());
      return;
    }
    next += batch;
  }
  state.SetItemsProcessed(state.iterations() * batch);
}

// The names are put together here and again in main, which asks for its ratios by them, so the two
// change together.
void Register() {
  std::vector<Backend> backends{Backend::kSqlite};
  if (TestDatabase::MysqlAvailable()) {
    backends.push_back(Backend::kMysql);
  } else {
    std::fprintf(stderr, "db_bench: YV_MYSQL_SOURCE is not set; MySQL cases skipped\n");
  }
  // The sizes are those main compares; a batch of one row has no anchor.
  benchmark::RegisterBenchmark("RawSqliteInsertBatch", BM_RawSqliteInsertBatch)
      ->Arg(100)
      ->Arg(1000)
      ->Arg(10000)
      ->MinTime(1.0)
      ->Unit(benchmark::kMicrosecond);
  for (Backend b : backends) {
    const std::string name = BackendName(b);
    benchmark::RegisterBenchmark(("InsertBatch/" + name).c_str(), BM_InsertBatch, b)
        ->Arg(1)
        ->Arg(100)
        ->Arg(1000)
        ->Arg(10000)
        ->MinTime(1.0)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("UpdateBatch/" + name).c_str(), BM_UpdateBatch, b)
        ->Arg(1)
        ->Arg(100)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
    benchmark::RegisterBenchmark(("UpsertBatch/" + name).c_str(), BM_UpsertBatch, b)
        ->Arg(100)
        ->Arg(1000)
        ->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace
}  // namespace yv::db

int main(int argc, char** argv) {
  yv::db::Register();
  yv::bench::RatioReporter reporter;
  for (const char* rows : {"100", "1000", "10000"}) {
    reporter.AddRatio(std::string("SQLite batch insert of ") + rows + " rows (engine / raw libsqlite3)",
                      std::string("InsertBatch/sqlite/") + rows, std::string("RawSqliteInsertBatch/") + rows);
  }
  return yv::bench::RunWithRatios(argc, argv, reporter);
}
