// A writer that the write-behind crash test kills: it opens the SQLite file given on its command line, makes
// the trade gateway's tables and a write-behind cache with small queues, and hands orders and execution
// reports over as fast as the cache takes them (order i, then report i, i = 0, 1, ...), so the queues stay
// full. After every flush it announces "F <rows>", the rows written so far. On SIGTERM it stops handing over,
// stops the cache (the shutdown flush) and announces "T <handed> <written> <dropped>", then exits with 0.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/schema_sync.h"
#include "platform/tradegw/model/tradegw_tables.h"
#include "platform/tradegw/model/write_behind_cache.h"

namespace {

std::atomic<bool> g_stop{false};

void OnTerm(int) { g_stop.store(true); }

void Say(const std::string& line) {
  const std::string text = line + "\n";
  size_t off = 0;
  while (off < text.size()) {
    const ssize_t w = ::write(STDOUT_FILENO, text.data() + off, text.size() - off);
    if (w <= 0) std::_Exit(3);
    off += static_cast<size_t>(w);
  }
}

}  // namespace

int main(int argc, char** argv) {
  namespace db = yv::db;
  namespace tradegw = yv::tradegw;
  if (argc != 2) {
    std::fprintf(stderr, "usage: write_behind_crash_writer <sqlite file>\n");
    return 2;
  }
  struct sigaction sa {};
  sa.sa_handler = OnTerm;
  ::sigaction(SIGTERM, &sa, nullptr);
  auto engine = db::Engine::Open({"sqlite3", argv[1]}, yv::Logger());
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.status().message().c_str());
    return 1;
  }
  const auto tables = tradegw::TradeGwTables();
  if (auto r = db::SyncTables(**engine, tables, yv::Logger()); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.status().message().c_str());
    return 1;
  }
  yv::ThreadScheduler scheduler(1);
  std::atomic<int64_t> written{0};
  tradegw::WriteBehindOptions options;
  options.order_capacity = 5000;
  options.exec_rpt_capacity = 5000;
  options.on_flush = [&](const tradegw::FlushReport& r) {
    if (r.failed > 0) std::_Exit(4);  // nothing may be refused here
    Say("F " + std::to_string(written += r.written));
  };
  tradegw::WriteBehindCache cache(**engine, scheduler, yv::Logger(), options);
  int64_t handed = 0;
  for (int64_t i = 0; !g_stop.load(); ++i) {
    ::core::api::Order o;
    o.set_account_id("A1");
    o.set_cl_ord_id("o" + std::to_string(i));
    o.set_symbol("SHFE.rb2405");
    o.set_volume(i);
    o.set_price(0.5 * static_cast<double>(i));
    cache.SetOrder(std::move(o));
    ::core::api::ExecRpt e;
    e.set_account_id("A1");
    e.set_exec_id("e" + std::to_string(i));
    e.set_cl_ord_id("o" + std::to_string(i));
    e.set_volume(i);
    cache.SetExecRpt(std::move(e));
    handed += 2;
  }
  const tradegw::FlushReport last = cache.Stop(std::chrono::seconds(60));
  Say("T " + std::to_string(handed) + " " + std::to_string(written.load()) + " " + std::to_string(last.dropped));
  return 0;
}
