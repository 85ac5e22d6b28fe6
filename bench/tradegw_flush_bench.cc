// The trade gateway's write-behind cache: the time of one flush of 10,000 queued rows (orders, execution
// reports, positions and cash) on SQLite and MariaDB (when YV_MYSQL_SOURCE is set; scripts/bench.sh starts
// one), the fsync calls per flush on SQLite (counted by a VFS that wraps the default one, from the start of a
// flush until the log's checkpoint after it is done), and the cost of a hand-over (SetOrder) made while a
// flush runs, with the allocator set as the server sets it. Targets: at most two fsyncs per flush, hand-over
// p99 under 2 µs. Where a flush's wall time went beyond its CPU time: the fsyncs made
// inside the flush itself (the log's header after the log starts again) and their time, and the flushing
// thread's context switches (waits: it blocked; preempted: the scheduler ran something else).
#include <sqlite3.h>
#include <sys/resource.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "platform/core/db/db_testing.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/util/memory_policy.h"
#include "platform/tradegw/model/tradegw_tables.h"
#include "platform/tradegw/model/write_behind_cache.h"

namespace yv::tradegw {
namespace {

using Clock = std::chrono::steady_clock;

// Waits out the rest of a flush period (a second in the server): at least 200 ms, and until no fsync has
// come for 100 ms (the log's checkpoint after the flush is done), at most 3 s.
void WaitForQuietLog();

// --- A VFS that counts xSync calls of every file it opens, over the default VFS. -------------------------

std::atomic<int64_t> g_syncs{0};
sqlite3_vfs* g_base = nullptr;

// Set on the thread that runs a flush while it runs: the fsyncs and writes made inside the flush (as opposed to
// the checkpoint's on the engine's checkpoint thread) and their time, for telling where a slow flush waited.
thread_local bool t_flushing = false;
bool g_detail = false;  // --detail: every write timed too, one line per flush
int64_t g_flush_syncs = 0;
int64_t g_flush_sync_ns = 0;
int64_t g_flush_writes = 0;
int64_t g_flush_write_ns = 0;

int64_t NowNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

struct CountingFile {
  sqlite3_file base;
  sqlite3_file* real;  // follows this struct in the same allocation
};

sqlite3_file* Real(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f)->real; }

int Close(sqlite3_file* f) { return Real(f)->pMethods->xClose(Real(f)); }
int Read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return Real(f)->pMethods->xRead(Real(f), b, n, o); }
int Write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  if (!t_flushing || !g_detail) return Real(f)->pMethods->xWrite(Real(f), b, n, o);
  const int64_t start = NowNs();
  const int rc = Real(f)->pMethods->xWrite(Real(f), b, n, o);
  g_flush_write_ns += NowNs() - start;
  ++g_flush_writes;
  return rc;
}
int Truncate(sqlite3_file* f, sqlite3_int64 s) { return Real(f)->pMethods->xTruncate(Real(f), s); }
int Sync(sqlite3_file* f, int flags) {
  g_syncs.fetch_add(1);
  if (!t_flushing) return Real(f)->pMethods->xSync(Real(f), flags);
  const int64_t start = NowNs();
  const int rc = Real(f)->pMethods->xSync(Real(f), flags);
  g_flush_sync_ns += NowNs() - start;
  ++g_flush_syncs;
  return rc;
}
int FileSize(sqlite3_file* f, sqlite3_int64* s) { return Real(f)->pMethods->xFileSize(Real(f), s); }
int Lock(sqlite3_file* f, int l) { return Real(f)->pMethods->xLock(Real(f), l); }
int Unlock(sqlite3_file* f, int l) { return Real(f)->pMethods->xUnlock(Real(f), l); }
int CheckReservedLock(sqlite3_file* f, int* r) { return Real(f)->pMethods->xCheckReservedLock(Real(f), r); }
int FileControl(sqlite3_file* f, int op, void* a) { return Real(f)->pMethods->xFileControl(Real(f), op, a); }
int SectorSize(sqlite3_file* f) { return Real(f)->pMethods->xSectorSize(Real(f)); }
int DeviceCharacteristics(sqlite3_file* f) { return Real(f)->pMethods->xDeviceCharacteristics(Real(f)); }
int ShmMap(sqlite3_file* f, int p, int s, int e, void volatile** out) {
  return Real(f)->pMethods->xShmMap(Real(f), p, s, e, out);
}
int ShmLock(sqlite3_file* f, int o, int n, int fl) { return Real(f)->pMethods->xShmLock(Real(f), o, n, fl); }
void ShmBarrier(sqlite3_file* f) { Real(f)->pMethods->xShmBarrier(Real(f)); }
int ShmUnmap(sqlite3_file* f, int d) { return Real(f)->pMethods->xShmUnmap(Real(f), d); }
int Fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return Real(f)->pMethods->xFetch(Real(f), o, n, p); }
int Unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return Real(f)->pMethods->xUnfetch(Real(f), o, p); }

const sqlite3_io_methods kMethods = {3,
                                     Close,
                                     Read,
                                     Write,
                                     Truncate,
                                     Sync,
                                     FileSize,
                                     Lock,
                                     Unlock,
                                     CheckReservedLock,
                                     FileControl,
                                     SectorSize,
                                     DeviceCharacteristics,
                                     ShmMap,
                                     ShmLock,
                                     ShmBarrier,
                                     ShmUnmap,
                                     Fetch,
                                     Unfetch};

int Open(sqlite3_vfs*, const char* name, sqlite3_file* f, int flags, int* out_flags) {
  auto* cf = reinterpret_cast<CountingFile*>(f);
  cf->real = reinterpret_cast<sqlite3_file*>(cf + 1);
  const int rc = g_base->xOpen(g_base, name, cf->real, flags, out_flags);
  cf->base.pMethods = rc == SQLITE_OK && cf->real->pMethods != nullptr ? &kMethods : nullptr;
  return rc;
}

void InstallCountingVfs() {
  static sqlite3_vfs vfs;
  g_base = sqlite3_vfs_find(nullptr);
  vfs = *g_base;
  vfs.zName = "yv-counting";
  vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_base->szOsFile;
  vfs.xOpen = Open;
  sqlite3_vfs_register(&vfs, 1);
}

void WaitForQuietLog() {
  const auto start = Clock::now();
  int64_t seen = g_syncs.load();
  auto last_change = start;
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto now = Clock::now();
    if (const int64_t n = g_syncs.load(); n != seen) {
      seen = n;
      last_change = now;
    }
    if (now - start >= std::chrono::seconds(3)) return;
    if (now - start >= std::chrono::milliseconds(200) && now - last_change >= std::chrono::milliseconds(100)) return;
  }
}

// --- Records -------------------------------------------------------------------------------------------

std::string Id(char kind, int64_t n) {
  char buf[48];
  std::snprintf(buf, sizeof(buf), "%c%07llx-0000-1000-8000-%012llx", kind, static_cast<unsigned long long>(n >> 8),
                static_cast<unsigned long long>(n));
  return buf;
}

google::protobuf::Timestamp Now() {
  google::protobuf::Timestamp ts;
  ts.set_seconds(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  return ts;
}

::core::api::Order MakeOrder(int64_t n, int round) {
  ::core::api::Order o;
  o.set_strategy_id(Id('s', n % 7));
  o.set_account_id(Id('a', n % 50));
  o.set_account_name("bench account");
  o.set_cl_ord_id(Id('o', n));
  o.set_order_id(Id('b', n));
  o.set_symbol("SHFE.rb2410");
  o.set_side(1 + n % 2);
  o.set_position_effect(1);
  o.set_order_type(1);
  o.set_status(1 + round % 3);
  o.set_price(3500 + static_cast<double>(n % 50));
  o.set_volume(1 + n % 10);
  o.set_filled_volume(round % 2);
  *o.mutable_created_at() = Now();
  *o.mutable_updated_at() = Now();
  return o;
}

::core::api::ExecRpt MakeExecRpt(int64_t n) {
  ::core::api::ExecRpt e;
  e.set_account_id(Id('a', n % 50));
  e.set_cl_ord_id(Id('o', n % 4000));
  e.set_exec_id(Id('e', n));
  e.set_symbol("SHFE.rb2410");
  e.set_side(1);
  e.set_exec_type(15);
  e.set_price(3501);
  e.set_volume(1);
  e.set_amount(35010);
  *e.mutable_created_at() = Now();
  return e;
}

::core::api::Position MakePosition(int64_t n, int round) {
  ::core::api::Position p;
  p.set_account_id(Id('a', n % 50));
  p.set_symbol("SHFE.rb24" + std::to_string(n / 50 % 20));
  p.set_side(1 + n / 1000 % 2);
  p.set_volume(10 + round);
  p.set_vwap(3500);
  *p.mutable_updated_at() = Now();
  return p;
}

::core::api::Cash MakeCash(int64_t n, int round) {
  ::core::api::Cash c;
  c.set_account_id(Id('a', n));
  c.set_nav(1e6 + round);
  c.set_available(5e5);
  *c.mutable_updated_at() = Now();
  return c;
}

// 10,000 rows: 4,000 orders (updated after the first round), 4,000 new execution reports, 1,000 positions and
// 1,000 cash rows.
void HandOverRound(WriteBehindCache& cache, int round) {
  for (int64_t i = 0; i < 4000; ++i) cache.SetOrder(MakeOrder(i, round));
  for (int64_t i = 0; i < 4000; ++i) cache.SetExecRpt(MakeExecRpt(static_cast<int64_t>(round) * 4000 + i));
  for (int64_t i = 0; i < 1000; ++i) cache.SetPosition(MakePosition(i, round));
  for (int64_t i = 0; i < 1000; ++i) cache.SetCash(MakeCash(i, round));
}

// CPU time of the calling thread: what a flush costs, whatever else the machine runs.
double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// Minor page faults of the calling thread so far (first touches of fresh memory: 12 to 35 us each here), and its
// context switches: voluntary (it waited: I/O, a lock) and involuntary (the scheduler ran something else).
struct ThreadCounts {
  double faults = 0;
  double waits = 0;
  double preempted = 0;
};
ThreadCounts ThreadCounters() {
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  return {static_cast<double>(ru.ru_minflt), static_cast<double>(ru.ru_nvcsw), static_cast<double>(ru.ru_nivcsw)};
}

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

void Machine() {
  std::ifstream load("/proc/loadavg");
  std::string l1;
  load >> l1;
  std::printf("machine: %u hardware threads, load average %s\n", std::thread::hardware_concurrency(), l1.c_str());
}

void BenchFlush(db::Backend backend, int rounds) {
  auto made = db::TestDatabase::Create(backend);
  if (!made.ok()) {
    std::printf("%s: skipped (%s)\n", db::BackendName(backend).c_str(), made.status().message().c_str());
    return;
  }
  auto& db = **made;
  const auto tables = TradeGwTables();
  if (auto r = db::SyncTables(db.engine(), tables, Logger()); !r.ok()) {
    std::printf("sync: %s\n", r.status().message().c_str());
    return;
  }
  ManualScheduler clock(std::chrono::system_clock::now());  // the ticker never fires: flushes are ours
  WriteBehindCache cache(db.engine(), clock, Logger(), WriteBehindOptions{});
  std::vector<double> ms;
  std::vector<double> cpu;
  std::vector<double> syncs;
  std::vector<double> faults;
  std::vector<double> waits;
  std::vector<double> preempted;
  std::vector<double> sync_ms;  // fsyncs made inside the flush
  int64_t inner_syncs = 0;
  int64_t written = 0;
  for (int round = 0; round < rounds; ++round) {
    HandOverRound(cache, round);
    const int64_t before = g_syncs.load();
    const auto start = Clock::now();
    const double cpu_start = ThreadCpuMs();
    const ThreadCounts counts_start = ThreadCounters();
    const int64_t start_ns = NowNs();
    g_flush_syncs = g_flush_sync_ns = g_flush_writes = g_flush_write_ns = 0;
    t_flushing = true;
    const FlushReport r = cache.Flush();
    t_flushing = false;
    const double cpu_took = ThreadCpuMs() - cpu_start;
    const ThreadCounts counts = ThreadCounters();
    const double faulted = counts.faults - counts_start.faults;
    const auto took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (g_detail) {
      std::printf(
          "  round %d: wall %.1f ms, CPU %.1f ms, %lld fsyncs %.1f ms, %lld writes %.1f ms, waits %.0f, preempted %.0f, "
          "faults %.0f (monotonic %lld to %lld ns)\n",
          round, took, cpu_took, static_cast<long long>(g_flush_syncs), static_cast<double>(g_flush_sync_ns) / 1e6,
          static_cast<long long>(g_flush_writes), static_cast<double>(g_flush_write_ns) / 1e6,
          counts.waits - counts_start.waits, counts.preempted - counts_start.preempted, faulted,
          static_cast<long long>(start_ns), static_cast<long long>(NowNs()));
    }
    if (r.failed > 0) std::printf("round %d: %lld rows failed\n", round, static_cast<long long>(r.failed));
    // Flushes come a period apart: the log's checkpoint, which the engine runs on another thread after a
    // commit, has its time before the next one. Its fsyncs count for this flush.
    WaitForQuietLog();
    if (round == 0) continue;  // the first round inserts every order and warms the caches
    ms.push_back(took);
    cpu.push_back(cpu_took);
    faults.push_back(faulted);
    waits.push_back(counts.waits - counts_start.waits);
    preempted.push_back(counts.preempted - counts_start.preempted);
    sync_ms.push_back(static_cast<double>(g_flush_sync_ns) / 1e6);
    inner_syncs += g_flush_syncs;
    syncs.push_back(static_cast<double>(g_syncs.load() - before));
    written += r.written;
  }
  std::printf("%s: flush of 10,000 rows over %zu flushes: p50 %.1f ms, p99 %.1f ms, max %.1f ms (%.0f rows/s)",
              db::BackendName(backend).c_str(), ms.size(), Percentile(ms, 0.5), Percentile(ms, 0.99),
              Percentile(ms, 1.0), static_cast<double>(written) / (std::accumulate(ms.begin(), ms.end(), 0.0) / 1e3));
  std::printf("; CPU of the flushing thread p50 %.1f ms, p99 %.1f ms", Percentile(cpu, 0.5), Percentile(cpu, 0.99));
  std::printf("; page faults per flush p50 %.0f, max %.0f", Percentile(faults, 0.5), Percentile(faults, 1.0));
  if (backend == db::Backend::kSqlite) {
    std::printf("; fsyncs per flush: mean %.2f, max %.0f",
                std::accumulate(syncs.begin(), syncs.end(), 0.0) / static_cast<double>(syncs.size()),
                Percentile(syncs, 1.0));
    std::printf("; fsyncs inside the flush: mean %.2f, their time p50 %.1f ms, max %.1f ms",
                static_cast<double>(inner_syncs) / static_cast<double>(syncs.size()), Percentile(sync_ms, 0.5),
                Percentile(sync_ms, 1.0));
  }
  std::printf("; context switches per flush: waits p50 %.0f, max %.0f, preempted p50 %.0f, max %.0f",
              Percentile(waits, 0.5), Percentile(waits, 1.0), Percentile(preempted, 0.5), Percentile(preempted, 1.0));
  std::printf("\n");
}

// Hand-overs made while a flush of 10,000 rows runs on another thread.
void BenchHandOverDuringFlush() {
  auto made = db::TestDatabase::Create(db::Backend::kSqlite);
  if (!made.ok()) return;
  auto& db = **made;
  const auto tables = TradeGwTables();
  if (!db::SyncTables(db.engine(), tables, Logger()).ok()) return;
  ManualScheduler clock(std::chrono::system_clock::now());
  WriteBehindCache cache(db.engine(), clock, Logger(), WriteBehindOptions{});
  std::vector<::core::api::Order> ready;
  constexpr int kPerRound = 10000;
  constexpr int kRounds = 30;
  std::vector<double> ns;
  ns.reserve(kPerRound * kRounds);
  for (int round = 0; round < kRounds; ++round) {
    HandOverRound(cache, round);  // what the flush below writes
    ready.clear();
    for (int i = 0; i < kPerRound; ++i) ready.push_back(MakeOrder(100000 + i, round));
    std::atomic<bool> flushing{true};
    std::thread flusher([&] {
      cache.Flush();
      flushing = false;
    });
    // Hand the prepared orders over, one timed call each, paced so that they spread over the flush.
    size_t i = 0;
    while (flushing.load() && i < ready.size()) {
      const auto start = Clock::now();
      cache.SetOrder(std::move(ready[i++]));
      ns.push_back(std::chrono::duration<double, std::nano>(Clock::now() - start).count());
      const auto until = start + std::chrono::microseconds(2);
      while (Clock::now() < until) {
      }
    }
    flusher.join();
    cache.Flush();
  }
  std::printf("hand-over (SetOrder) during a flush, %zu calls: p50 %.0f ns, p99 %.0f ns, p99.9 %.0f ns, max %.0f ns\n",
              ns.size(), Percentile(ns, 0.5), Percentile(ns, 0.99), Percentile(ns, 0.999), Percentile(ns, 1.0));
}

}  // namespace
}  // namespace yv::tradegw

// Arguments: "--only sqlite|mysql|handover" runs one part (all by default); "--rounds N" flushes N times (40);
// "--detail 1" prints a line per flush (every write of a SQLite flush timed as well).
int main(int argc, char** argv) {
  std::string only;
  int rounds = 40;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string arg = argv[i];
    if (arg == "--only") {
      only = argv[i + 1];
    } else if (arg == "--rounds") {
      rounds = std::max(2, std::atoi(argv[i + 1]));
    } else if (arg == "--detail") {
      yv::tradegw::g_detail = std::atoi(argv[i + 1]) != 0;
    }
  }
  const auto runs = [&](const char* part) { return only.empty() || only == part; };
  // The allocator as the server sets it at start-up: blocks from 128 KiB up mapped by themselves each time.
  yv::FixMmapThreshold();
  yv::FixTrimThreshold();
  yv::tradegw::InstallCountingVfs();
  yv::tradegw::Machine();
  if (runs("sqlite")) yv::tradegw::BenchFlush(yv::db::Backend::kSqlite, rounds);
  if (!runs("mysql")) {
  } else if (yv::db::TestDatabase::MysqlAvailable()) {
    yv::tradegw::BenchFlush(yv::db::Backend::kMysql, rounds);
  } else {
    std::printf("mysql: skipped (YV_MYSQL_SOURCE is not set)\n");
  }
  if (runs("handover")) yv::tradegw::BenchHandOverDuringFlush();
  return 0;
}
