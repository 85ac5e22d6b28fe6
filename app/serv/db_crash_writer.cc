// A writer that the crash test kills with SIGKILL: it opens the database given on its command line, creates
// the tables it needs and then commits rows in a loop, announcing on standard output each commit after it
// returned: "R <id>" for a row of crash_row, "S <n>" for a settings replace. Every row's payload follows from
// its id, so a reader can check the contents too.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

#include "platform/core/db/db_engine.h"
#include "platform/core/db/schema_sync.h"
#include "platform/core/db/sql_text.h"
#include "term/term_store.h"

namespace {

void Announce(char kind, int64_t n) {
  char buf[48];
  const int len = std::snprintf(buf, sizeof(buf), "%c %lld\n", kind, static_cast<long long>(n));
  ssize_t off = 0;
  while (off < len) {
    const ssize_t w = ::write(STDOUT_FILENO, buf + off, static_cast<size_t>(len - off));
    if (w <= 0) std::_Exit(3);
    off += w;
  }
}

}  // namespace

namespace yv::db {

// The payload of row `id`: its length and letter follow from the id.
std::string CrashPayload(int64_t id) {
  return std::string(static_cast<size_t>((id * 7919) % 2000 + 1), static_cast<char>('a' + id % 26));
}

TableDef CrashTable() {
  return TableDef{"crash_row",
                  {BigInt("id"), LongText("payload"), DateTime("created_at")},
                  {"id"},
                  {{"created", {"created_at"}, false}}};
}

}  // namespace yv::db

int main(int argc, char** argv) {
  namespace db = yv::db;
  namespace term = yv::term;
  using yv::Logger;
  using yv::Status;
  if (argc != 3) {
    std::fprintf(stderr, "usage: db_crash_writer <sqlite file> <seed>\n");
    return 2;
  }
  auto engine = db::Engine::Open({"sqlite3", argv[1]}, Logger());
  if (!engine.ok()) {
    std::fprintf(stderr, "%s\n", engine.status().message().c_str());
    return 1;
  }
  db::Engine& e = **engine;
  std::vector<db::TableDef> tables = term::TermTables();
  tables.push_back(db::CrashTable());
  if (auto r = db::SyncTables(e, tables, Logger()); !r.ok()) {
    std::fprintf(stderr, "%s\n", r.status().message().c_str());
    return 1;
  }
  auto last = e.Query("SELECT max(" + e.Quote("id") + ") FROM " + e.Quote("crash_row"));
  if (!last.ok()) return 1;
  int64_t next = last->front().IsNull(0) ? 1 : last->front().Int(0) + 1;
  term::DBModel store(e);
  std::mt19937 rng(static_cast<unsigned>(std::strtoul(argv[2], nullptr, 10)));
  const std::vector<std::string> columns{"id", "payload", "created_at"};
  for (int64_t round = 1;; ++round) {
    // Mostly single rows, sometimes a batch of up to 200 in one transaction.
    const int64_t count = rng() % 8 == 0 ? 1 + rng() % 200 : 1;
    const int64_t first = next;
    Status s = e.InTransaction([&](db::Executor& tx) -> Status {
      db::Params args;
      for (int64_t id = first; id < first + count; ++id) {
        args.emplace_back(id);
        args.emplace_back(db::CrashPayload(id));
        args.emplace_back(db::DbNow());
      }
      auto r = tx.Exec(db::InsertSql(tx.dialect(), "crash_row", columns, static_cast<size_t>(count)), args);
      return r.ok() ? Status::Ok() : r.status();
    });
    if (!s.ok()) {
      std::fprintf(stderr, "%s\n", s.message().c_str());
      return 1;
    }
    for (int64_t id = first; id < first + count; ++id) Announce('R', id);
    next = first + count;
    if (round % 3 == 0) {
      s = store.SetSettings("crash",
                            {{"last", std::to_string(first + count - 1)}, {"pad", std::string(1 + rng() % 500, 'p')}});
      if (!s.ok()) {
        std::fprintf(stderr, "%s\n", s.message().c_str());
        return 1;
      }
      Announce('S', first + count - 1);
    }
  }
}
