// The work of TermService/GetSettings apart from the RPC door: the settings store's read of one user's eight
// settings (the rows serv_rest_bench stores before its pool section) on a fresh SQLite database as the server
// opens it (WAL, synchronous NORMAL), one read at a time. With rpc_door_bench's worker-pool hand-off it splits
// serv_rest_bench's pooled-over-inline figure into the hand-off and the method's own read. Run it pinned to the
// cores the server runs on (taskset -c 6,7).
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <vector>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "term/term_store.h"

namespace {

void BM_GetSettingsAll(benchmark::State& state) {
  auto db = yv::db::TestDatabase::Create(yv::db::Backend::kSqlite);
  if (!db.ok()) {
    state.SkipWithError(db.status().message().c_str());
    return;
  }
  const std::vector<yv::db::TableDef> tables = yv::term::TermTables();
  if (auto synced = yv::db::SyncTables((*db)->engine(), tables, yv::Logger()); !synced.ok()) {
    state.SkipWithError(synced.status().message().c_str());
    return;
  }
  yv::term::DBModel store((*db)->engine());
  std::map<std::string, std::string> settings;
  for (int k = 0; k < 8; ++k) settings["bench.key" + std::to_string(k)] = "value " + std::to_string(k);
  if (yv::Status stored = store.SetSettings("u1", settings); !stored.ok()) {
    state.SkipWithError(stored.message().c_str());
    return;
  }
  for (auto _ : state) {
    auto read = store.GetSettings("u1", {}, true);
    if (!read.ok() || read->size() != settings.size()) {
      state.SkipWithError("the settings read failed");
      return;
    }
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_GetSettingsAll)->Unit(benchmark::kMicrosecond)->Repetitions(3);

}  // namespace

BENCHMARK_MAIN();
