#include "platform/tradegw/model/write_behind_cache.h"

#include <algorithm>
#include <charconv>
#include <compare>
#include <cstring>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/db/sql_text.h"
#include "platform/core/db/statement.h"
#include "platform/tradegw/model/tradegw_tables.h"

namespace yv::tradegw {

namespace {

using ::core::api::AlgoOrder;
using ::core::api::Cash;
using ::core::api::ExecRpt;
using ::core::api::Order;
using ::core::api::Position;

constexpr auto kDefaultStopLimit = std::chrono::seconds(10);

// The SQLite page cache of a flush, in KiB: enough to hold every page a flush of some 10,000 rows changes, so
// that no page is written to the log in the middle of the transaction (and again at its end) and none read
// back. The connection's own size comes back once the flush has ended, and with it the memory.
constexpr int64_t kFlushCacheKib = 65536;

// A position's key: account, symbol and side, joined so that no two keys can collide ("a.b" + "c" and
// "a" + "b.c" stay apart).
std::string PositionKey(const Position& p) {
  std::string key;
  key.reserve(p.account_id().size() + p.symbol().size() + 12);
  key += p.account_id();
  key += '\0';
  key += p.symbol();
  key += '\0';
  key += std::to_string(p.side());
  return key;
}

// The queued records of one kind, in chunks of a fixed capacity: appending never moves a record, and the
// storage of a queue that was written is kept, emptied, for the queue after next (Clear), so the hand-overs of
// a steady stream of flush periods allocate nothing for the records they queue. Storage allocated afresh is
// touched page by page as records arrive, and each first touch is a page fault on the handing thread; the
// allocator gives the storage of a written queue back to the system as soon as it is freed (it keeps little
// at an arena's top). Every chunk but the last is full.
template <typename T>
class RecordQueue {
 public:
  size_t size() const { return size_; }

  void push_back(T&& record) {
    if (chunks_.empty() || chunks_.back().size() == kChunk) {
      if (spare_.empty()) {
        chunks_.emplace_back().reserve(kChunk);
      } else {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      }
    }
    chunks_.back().push_back(std::move(record));
    ++size_;
  }

  template <typename F>
  void ForEach(F&& fn) const {
    for (const std::vector<T>& chunk : chunks_) {
      for (const T& record : chunk) fn(record);
    }
  }

  // Removes the records for which pred(const T&) is true, keeping the others in order.
  template <typename P>
  void EraseIf(P&& pred) {
    size_t kept = 0;
    for (size_t i = 0; i < size_; ++i) {
      T& record = At(i);
      if (pred(static_cast<const T&>(record))) continue;
      if (kept != i) At(kept) = std::move(record);
      ++kept;
    }
    while (size_ > kept) {
      chunks_.back().pop_back();
      --size_;
      if (chunks_.back().empty()) Retire();
    }
  }

  // Destroys every record; keeps the storage of as many chunks as the queue held (the storage of a burst goes
  // with the next, smaller queue).
  void Clear() {
    const size_t used = chunks_.size();
    while (!chunks_.empty()) {
      chunks_.back().clear();
      Retire();
    }
    size_ = 0;
    if (spare_.size() > used) spare_.resize(used);
  }

 private:
  static constexpr size_t kChunk = 256;

  T& At(size_t i) { return chunks_[i / kChunk][i % kChunk]; }
  void Retire() {
    spare_.push_back(std::move(chunks_.back()));
    chunks_.pop_back();
  }

  std::vector<std::vector<T>> chunks_;
  std::vector<std::vector<T>> spare_;  // empty chunks with their storage
  size_t size_ = 0;
};

// The records of one kind, the last one per key kept in the place of the first: pointers into `queue`, which
// must outlive them. `key` returns a text (a view into the record where it can).
template <typename T, typename KeyFn>
std::vector<const T*> Coalesce(const RecordQueue<T>& queue, KeyFn key) {
  using Key = std::decay_t<std::invoke_result_t<KeyFn, const T&>>;
  std::vector<const T*> out;
  out.reserve(queue.size());
  std::unordered_map<Key, size_t> index;
  index.reserve(queue.size());
  queue.ForEach([&](const T& record) {
    auto [it, inserted] = index.try_emplace(key(record), out.size());
    if (inserted) {
      out.push_back(&record);
    } else {
      out[it->second] = &record;
    }
  });
  return out;
}

// Exactly the same value: reals compare by their bits (0.0 and -0.0 differ, a NaN equals itself).
bool SameValue(const db::DbValue& a, const db::DbValue& b) {
  const double* x = std::get_if<double>(&a);
  const double* y = std::get_if<double>(&b);
  if (x != nullptr && y != nullptr) return std::memcmp(x, y, sizeof(double)) == 0;
  return a == b;
}

}  // namespace

// The values of a table's indexed columns (other than its key) as this cache last committed them, per key.
// SQLite rewrites the entries of every index on a column that an update sets, whether its value changed or
// not, so an upsert leaves out the indexed columns whose values are the committed ones. Only this cache
// writes these tables' rows apart from deletes, and a deleted row comes back through the insert, which
// writes every column, so a known value is the stored one. Learns only what a flush committed; used by one
// flush at a time (write_mu_).
class WriteBehindCache::IndexedValues {
 public:
  // At most this many keys are known; beyond it the knowledge starts again (every column is then set).
  static constexpr size_t kMaxKeys = 65536;
  static constexpr size_t kMaxColumns = 16;

  // A record's key and indexed values as Read gives them, without reflection; `columns` are the key's columns,
  // then the indexed ones. False where Read would be: a text longer than its column.
  using TypedRead = bool (*)(const google::protobuf::Message& record, const db::TableDef& def,
                             std::span<const size_t> columns, std::string& key, std::vector<db::DbValue>& values);
  struct Typed {
    const google::protobuf::Descriptor* type;  // of the records it reads
    std::vector<std::string> keys;     // the key columns it reads, in order
    std::vector<std::string> indexed;  // the indexed columns it reads, in order
    TypedRead read;
  };

  // `typed`: used for records of the table's type when it reads exactly the columns this finds.
  explicit IndexedValues(const RecordTable& table, std::optional<Typed> typed = std::nullopt) : table_(table) {
    const db::TableDef& def = table.def();
    for (const db::Index& index : def.indexes) {
      for (const std::string& c : index.columns) {
        const bool key = std::find(def.primary_key.begin(), def.primary_key.end(), c) != def.primary_key.end();
        const int at = table.ColumnIndex(c);
        if (key || at < 0 || std::find(names_.begin(), names_.end(), c) != names_.end()) continue;
        names_.push_back(c);
        columns_.push_back(static_cast<size_t>(at));
      }
    }
    for (const std::string& c : def.primary_key) keys_.push_back(static_cast<size_t>(table.ColumnIndex(c)));
    if (names_.size() > kMaxColumns) {  // the others are always set
      names_.resize(kMaxColumns);
      columns_.resize(kMaxColumns);
    }
    if (typed && typed->keys == def.primary_key && typed->indexed == names_) {
      typed_ = typed->read;
      typed_type_ = typed->type;
      typed_columns_ = keys_;
      typed_columns_.insert(typed_columns_.end(), columns_.begin(), columns_.end());
    }
  }

  // A record's key and indexed values.
  struct Entry {
    std::string key;
    std::vector<db::DbValue> values;
  };

  // The entry of `record`; false when a value cannot be bound (the record is then written with every column,
  // and refused as before). `got`: a buffer for the values read.
  bool Read(const google::protobuf::Message& record, Entry& out, db::Params& got) const {
    if (typed_ != nullptr && record.GetDescriptor() == typed_type_) {
      return typed_(record, table_.def(), typed_columns_, out.key, out.values);
    }
    got.clear();
    for (size_t c : keys_) {
      if (!table_.AppendValue(record, c, got).ok()) return false;
    }
    for (size_t c : columns_) {
      if (!table_.AppendValue(record, c, got).ok()) return false;
    }
    out.key.clear();
    for (size_t i = 0; i < keys_.size(); ++i) AppendKeyPart(got[i].value, out.key);
    out.values.clear();
    out.values.reserve(columns_.size());
    for (size_t i = keys_.size(); i < got.size(); ++i) out.values.push_back(std::move(got[i].value));
    return true;
  }

  // Bit i set: indexed column i may hold another value in the stored row (every bit for an unknown key).
  uint32_t Changed(const Entry& e) const {
    const auto it = known_.find(e.key);
    if (it == known_.end()) return all();
    uint32_t mask = 0;
    for (size_t i = 0; i < e.values.size(); ++i) {
      if (!SameValue(e.values[i], it->second[i])) mask |= 1u << i;
    }
    return mask;
  }

  // A text key part, as Read writes it.
  static void AppendKeyText(std::string_view text, std::string& out) {
    char length[24];
    const auto end = std::to_chars(length, length + sizeof(length), text.size()).ptr;
    out += 's';
    out.append(length, end);
    out += ':';
    out.append(text);
  }

  // Every indexed column.
  uint32_t all() const { return static_cast<uint32_t>((uint64_t{1} << names_.size()) - 1); }

  // The indexed columns an upsert leaves as they are when only the columns in `changed` may differ.
  std::vector<std::string> Kept(uint32_t changed) const {
    std::vector<std::string> kept;
    for (size_t i = 0; i < names_.size(); ++i) {
      if ((changed & (1u << i)) == 0) kept.push_back(names_[i]);
    }
    return kept;
  }

  // After a commit: the entries of the rows it wrote.
  void Remember(std::vector<Entry>& written) {
    for (Entry& e : written) {
      if (known_.size() >= kMaxKeys && known_.find(e.key) == known_.end()) known_.clear();
      known_[std::move(e.key)] = std::move(e.values);
    }
  }

 private:
  // Each part with its kind and length, so that no two keys can run together.
  static void AppendKeyPart(const db::DbValue& v, std::string& out) {
    char digits[24];
    std::string_view text;
    char kind = 'n';
    const auto decimal = [&](int64_t n) {
      return std::string_view(digits, static_cast<size_t>(std::to_chars(digits, digits + sizeof(digits), n).ptr - digits));
    };
    if (const auto* s = std::get_if<std::string>(&v)) {
      kind = 's';
      text = *s;
    } else if (const auto* i = std::get_if<int64_t>(&v)) {
      kind = 'i';
      text = decimal(*i);
    } else if (const auto* d = std::get_if<double>(&v)) {
      kind = 'd';
      text = std::string_view(reinterpret_cast<const char*>(d), sizeof(double));
    } else if (const auto* t = std::get_if<db::DbTime>(&v)) {
      kind = 't';
      text = decimal(t->time_since_epoch().count());
    }
    char length[24];
    const auto end = std::to_chars(length, length + sizeof(length), text.size()).ptr;
    out += kind;
    out.append(length, end);
    out += ':';
    out.append(text);
  }

  const RecordTable& table_;
  TypedRead typed_ = nullptr;
  const google::protobuf::Descriptor* typed_type_ = nullptr;
  std::vector<size_t> typed_columns_;  // keys_, then columns_
  std::vector<std::string> names_;  // the indexed columns, at most kMaxColumns
  std::vector<size_t> columns_;     // their indexes in the table
  std::vector<size_t> keys_;        // the key columns' indexes
  std::unordered_map<std::string, std::vector<db::DbValue>> known_;
};

namespace {

// An order's key (cl_ord_id) and indexed values (account_id, filled_volume, created_at) as reflection reads them.
bool ReadOrderEntry(const google::protobuf::Message& record, const db::TableDef& def, std::span<const size_t> columns,
                    std::string& key, std::vector<db::DbValue>& values) {
  const auto& o = static_cast<const Order&>(record);
  if (!db::CheckFits(def.columns[columns[0]], o.cl_ord_id()).ok() ||
      !db::CheckFits(def.columns[columns[1]], o.account_id()).ok()) {
    return false;
  }
  key.clear();
  WriteBehindCache::IndexedValues::AppendKeyText(o.cl_ord_id(), key);
  values.clear();
  values.reserve(3);
  values.emplace_back(std::in_place_type<std::string>, o.account_id());
  values.emplace_back(static_cast<int64_t>(o.filled_volume()));
  if (o.has_created_at()) {
    values.emplace_back(db::DbTime(std::chrono::seconds(o.created_at().seconds())));
  } else {
    values.emplace_back(std::monostate());
  }
  return true;
}

// Writes rows of one table inside the flush's transaction: chunks first; a chunk the database refuses is
// written again row by row so that only the refused rows are lost.
class TableWriter {
 public:
  // `args`: the buffer of the statements' arguments.
  TableWriter(db::Executor& tx, const Logger& log, Clock& clock, std::optional<TimePoint> deadline, FlushReport& report,
              db::Params& args)
      : tx_(tx), log_(log), clock_(clock), deadline_(deadline), report_(report), args_(args) {}
  ~TableWriter() { args_.clear(); }

  // Upserts (update or insert by the table's primary key) every record.
  template <typename T>
  void Upsert(const RecordTable& table, std::span<const T* const> records) {
    Run(
        table, records, [&](std::span<const T* const> chunk) { return UpsertChunk(table, chunk, {}, kEveryColumn); },
        [&](const Status& s) { log_.Error("db error", {ErrorField(s)}); }, [](size_t, size_t) {});
  }

  // Upserts records whose rows, where they exist, hold the committed values of `known`'s indexed columns
  // except those in `changed`: the others are left out of the update. `written(from, n)` is told which
  // records were written.
  template <typename T, typename WrittenFn>
  void UpsertKnown(const RecordTable& table, std::span<const T* const> records,
                   const WriteBehindCache::IndexedValues& known, uint32_t changed, WrittenFn written) {
    const std::vector<std::string> kept = known.Kept(changed);
    Run(
        table, records, [&](std::span<const T* const> chunk) { return UpsertChunk(table, chunk, kept, changed); },
        [&](const Status& s) { log_.Error("db error", {ErrorField(s)}); }, written);
  }

  // Deletes the position rows with the records' keys.
  void DeletePositions(std::span<const Position* const> records) {
    Run(
        PositionTable(), records, [&](std::span<const Position* const> chunk) { return DeleteChunk(chunk); },
        [&](const Status& s) { log_.Error("db error", {ErrorField(s)}); }, [](size_t, size_t) {});
  }

  // Inserts every execution report as a row of its own.
  void InsertExecRpts(std::span<const ExecRpt* const> records) {
    Run(
        ExecRptTable(), records, [&](std::span<const ExecRpt* const> chunk) { return InsertChunk(chunk); },
        [&](const Status& s) { log_.Warn(s.message()); }, [](size_t, size_t) {});
  }

 private:
  // Full chunks, then the rest in chunks of 64, 16, 4 and 1 rows: a few statement texts per table, which the
  // engine keeps prepared, instead of one text per remainder.
  static size_t ChunkSize(size_t per, size_t left) {
    if (left >= per) return per;
    for (size_t n : {size_t{64}, size_t{16}, size_t{4}}) {
      if (left >= n && n < per) return n;
    }
    return 1;
  }

  // The statement-text key of upserts that set every non-key column.
  static constexpr uint32_t kEveryColumn = ~uint32_t{0};

  bool Expired() const { return deadline_ && clock_.Now() >= *deadline_; }

  // The outcome of writing a chunk: `done` records were written (all of them when `status` is ok, none
  // otherwise: a statement is atomic).
  struct ChunkResult {
    Status status;
    size_t done = 0;
  };

  template <typename T, typename WriteFn, typename LogFn, typename WrittenFn>
  void Run(const RecordTable& table, std::span<const T* const> records, WriteFn write, LogFn log_refusal,
           WrittenFn written) {
    const size_t per = db::RowsPerStatement(table.columns().size());
    size_t pos = 0;
    while (pos < records.size()) {
      if (Expired()) {
        report_.dropped += static_cast<int64_t>(records.size() - pos);
        return;
      }
      const size_t n = ChunkSize(per, records.size() - pos);
      const auto chunk = records.subspan(pos, n);
      const ChunkResult r = write(chunk);
      report_.written += static_cast<int64_t>(r.done);
      if (r.status.ok()) {
        written(pos, n);
        pos += n;
        continue;
      }
      // A refused multi-row statement wrote nothing: write its records one by one.
      for (size_t i = 0; i < chunk.size(); ++i) {
        if (Expired()) {
          report_.dropped += static_cast<int64_t>(chunk.size() - i);
          break;
        }
        const ChunkResult one = write(chunk.subspan(i, 1));
        if (one.status.ok()) {
          ++report_.written;
          written(pos + i, 1);
        } else {
          ++report_.failed;
          log_refusal(one.status);
        }
      }
      pos += n;
    }
  }

  // One multi-row statement per chunk (the engine keeps each statement text prepared).
  // The statement text of `rows` rows for `table` (upsert or insert), built once per flush.
  template <typename BuildFn>
  const std::string& Text(const RecordTable& table, bool upsert, size_t rows, uint32_t changed, BuildFn build) {
    auto [it, inserted] = texts_.try_emplace(TextKey{&table, upsert, rows, changed});
    if (inserted) it->second = build(rows);
    return it->second;
  }

  template <typename T>
  ChunkResult RunRows(const RecordTable& table, std::span<const T* const> chunk, const std::string& sql) {
    const size_t columns = table.columns().size();
    args_.reserve(chunk.size() * columns);
    // In place of the arguments of the chunk before (the buffer keeps its capacity).
    size_t at = 0;
    for (const T* record : chunk) {
      Status s = table.WriteRow(*record, args_, at);
      if (!s.ok()) return {s, 0};
      at += columns;
    }
    if (args_.size() > at) args_.erase(args_.begin() + static_cast<std::ptrdiff_t>(at), args_.end());
    Result<int64_t> r = tx_.Exec(sql, args_);
    if (!r.ok()) return {r.status(), 0};
    return {Status::Ok(), chunk.size()};
  }

  // `kept`: the indexed columns left as they are in existing rows (`changed` names the others, for the
  // statement text's key).
  template <typename T>
  ChunkResult UpsertChunk(const RecordTable& table, std::span<const T* const> chunk,
                          std::span<const std::string> kept, uint32_t changed) {
    const std::string& sql = Text(table, true, chunk.size(), changed, [&](size_t n) {
      return db::UpsertSql(tx_.dialect(), table.name(), table.columns(), table.def().primary_key, n, kept);
    });
    return RunRows(table, chunk, sql);
  }

  ChunkResult DeleteChunk(std::span<const Position* const> chunk) {
    static const std::vector<std::string> kKey{"account_id", "symbol", "side"};
    db::Params keys;
    keys.reserve(chunk.size() * kKey.size());
    for (const Position* p : chunk) keys.insert(keys.end(), {p->account_id(), p->symbol(), p->side()});
    Status s = db::Delete(tx_.dialect(), PositionTable().name()).WhereAnyRow(kKey, std::move(keys)).Run(tx_);
    if (!s.ok()) return {s, 0};
    return {Status::Ok(), chunk.size()};
  }

  ChunkResult InsertChunk(std::span<const ExecRpt* const> chunk) {
    const RecordTable& table = ExecRptTable();
    const std::string& sql = Text(table, false, chunk.size(), 0, [&](size_t n) {
      return db::InsertSql(tx_.dialect(), table.name(), table.columns(), n);
    });
    return RunRows(table, chunk, sql);
  }

  struct TextKey {
    const RecordTable* table;
    bool upsert;
    size_t rows;
    uint32_t changed;  // upserts leaving indexed columns out: those set
    auto operator<=>(const TextKey&) const = default;
  };

  db::Executor& tx_;
  const Logger& log_;
  Clock& clock_;
  const std::optional<TimePoint> deadline_;
  FlushReport& report_;
  std::map<TextKey, std::string> texts_;
  // The arguments of the chunk being written, their buffer kept from one chunk and flush to the next: a
  // chunk's arguments take hundreds of KiB, and a block that large is mapped fresh (each of its pages faulted
  // in) whenever it is allocated, the server having fixed the allocator's mapping threshold at start-up.
  db::Params& args_;
};

// What a flush changes on the SQLite connection for its transaction: the connection's own values, set back
// once the flush has ended (none where nothing was changed).
struct ConnectionSettings {
  std::optional<int64_t> cache_size;
  std::optional<int64_t> temp_store;
};

// Sets the flush's page cache size on the SQLite connection of `tx` when it is larger than the connection's
// own; returns the connection's own size to set back afterwards (none when nothing was changed).
std::optional<int64_t> RaiseCacheSize(db::Executor& tx) {
  const Result<db::Rows> got = tx.Query("PRAGMA cache_size");
  if (!got.ok() || got->empty() || got->front().size() == 0) return std::nullopt;
  const int64_t own = got->front().Int(0);
  // Positive sizes are pages (4 KiB by default), negative ones KiB.
  const int64_t own_kib = own < 0 ? -own : own * 4;
  if (own_kib >= kFlushCacheKib) return std::nullopt;
  if (!tx.Exec("PRAGMA cache_size=-" + std::to_string(kFlushCacheKib)).ok()) return std::nullopt;
  return own;
}

// Keeps the statement journals of the flush's transaction in memory; returns the connection's own temporary
// storage setting to set back afterwards (none when nothing was changed). Each multi-row statement journals
// the pages it changes, so that a refused row undoes that statement alone; SQLite keeps the first 64 KiB of
// such a journal in memory and writes the rest to a temporary file: some 2,000 to 3,400 page writes, each a
// system call, in a flush of 10,000 rows. In memory they are copies, freed as each statement ends. SQLite
// decides where the journals go when the transaction first writes: call this before the first write. Other
// statements' sorts keep spilling to files, as the setting comes back right after the flush.
std::optional<int64_t> JournalsInMemory(db::Executor& tx) {
  constexpr int64_t kMemory = 2;  // PRAGMA temp_store: 0 default, 1 file, 2 memory
  const Result<db::Rows> got = tx.Query("PRAGMA temp_store");
  if (!got.ok() || got->empty() || got->front().size() == 0) return std::nullopt;
  const int64_t own = got->front().Int(0);
  if (own == kMemory) return std::nullopt;
  // Refused while temporary tables are open in a transaction: the journals then stay where they were.
  if (!tx.Exec("PRAGMA temp_store=MEMORY").ok()) return std::nullopt;
  return own;
}

// Upserts `records` grouped by which of `known`'s indexed columns may differ from their stored rows, one
// statement shape per group; the entries of the records written go to `written`.
template <typename T>
void UpsertGrouped(TableWriter& writer, const RecordTable& table, const std::vector<const T*>& records,
                   const WriteBehindCache::IndexedValues& known,
                   std::vector<WriteBehindCache::IndexedValues::Entry>& written) {
  std::vector<WriteBehindCache::IndexedValues::Entry> entries(records.size());
  std::vector<bool> readable(records.size());
  std::map<uint32_t, std::vector<size_t>> groups;
  db::Params got;
  for (size_t i = 0; i < records.size(); ++i) {
    readable[i] = known.Read(*records[i], entries[i], got);
    groups[readable[i] ? known.Changed(entries[i]) : known.all()].push_back(i);
  }
  std::vector<const T*> group;
  for (const auto& [changed, members] : groups) {
    group.clear();
    for (size_t i : members) group.push_back(records[i]);
    writer.UpsertKnown<T>(table, group, known, changed, [&, &members = members](size_t from, size_t n) {
      for (size_t k = from; k < from + n; ++k) {
        if (readable[members[k]]) written.push_back(std::move(entries[members[k]]));
      }
    });
  }
}

}  // namespace

struct WriteBehindCache::Queues {
  RecordQueue<Cash> cash;
  RecordQueue<Position> positions;
  RecordQueue<Order> orders;
  RecordQueue<AlgoOrder> algo_orders;
  RecordQueue<ExecRpt> exec_rpts;

  size_t size() const { return cash.size() + positions.size() + orders.size() + algo_orders.size() + exec_rpts.size(); }
  RecordQueue<Cash>& Of(const Cash*) { return cash; }
  RecordQueue<Position>& Of(const Position*) { return positions; }
  RecordQueue<Order>& Of(const Order*) { return orders; }
  RecordQueue<AlgoOrder>& Of(const AlgoOrder*) { return algo_orders; }
  RecordQueue<ExecRpt>& Of(const ExecRpt*) { return exec_rpts; }

  // Drops every record of the given accounts.
  void Discard(const std::set<std::string>& accounts) {
    const auto drop = [&](auto& queue) {
      queue.EraseIf([&](const auto& r) { return accounts.count(r.account_id()) > 0; });
    };
    drop(cash);
    drop(positions);
    drop(orders);
    drop(algo_orders);
    drop(exec_rpts);
  }

  // Destroys every record, keeping the storage.
  void Clear() {
    cash.Clear();
    positions.Clear();
    orders.Clear();
    algo_orders.Clear();
    exec_rpts.Clear();
  }
};

namespace {

struct KindTraits {
  size_t WriteBehindOptions::*capacity;
  LogLevel level;
  std::string_view full_message;
};

constexpr KindTraits TraitsOf(const Cash*) {
  return {&WriteBehindOptions::cash_capacity, LogLevel::kWarn, "db SetCash chan满, 继续等待"};
}
constexpr KindTraits TraitsOf(const Position*) {
  return {&WriteBehindOptions::position_capacity, LogLevel::kWarn, "db SetPosition chan满, 继续等待"};
}
constexpr KindTraits TraitsOf(const Order*) {
  return {&WriteBehindOptions::order_capacity, LogLevel::kWarn, "db SetOrder chan满, 继续等待"};
}
constexpr KindTraits TraitsOf(const AlgoOrder*) {
  return {&WriteBehindOptions::algo_order_capacity, LogLevel::kWarn, "db SetAlgoOrder chan满, 继续等待"};
}
constexpr KindTraits TraitsOf(const ExecRpt*) {
  return {&WriteBehindOptions::exec_rpt_capacity, LogLevel::kInfo, "db SetExecRpt chan满, 继续等待"};
}

}  // namespace

WriteBehindCache::WriteBehindCache(db::Engine& engine, Scheduler& scheduler, Logger log, WriteBehindOptions options)
    : db_(engine),
      scheduler_(scheduler),
      log_(std::move(log)),
      options_(options),
      queues_(std::make_unique<Queues>()),
      known_orders_(std::make_unique<IndexedValues>(
          OrderTable(), IndexedValues::Typed{Order::descriptor(), {"cl_ord_id"}, {"account_id", "filled_volume", "created_at"},
                                            ReadOrderEntry})),
      known_algo_orders_(std::make_unique<IndexedValues>(AlgoOrderTable())) {
  writer_ = std::thread([this] { WriterLoop(); });
  ticker_ = std::make_unique<TickerTask>(scheduler_, options_.flush_period, [this](TimePoint) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return false;
      flush_due_ = true;
    }
    writer_cv_.notify_one();
    return true;
  });
}

WriteBehindCache::~WriteBehindCache() { Stop(kDefaultStopLimit); }

void WriteBehindCache::SetCash(Cash cash) { HandOver(std::move(cash)); }
void WriteBehindCache::SetPosition(Position position) { HandOver(std::move(position)); }
void WriteBehindCache::SetOrder(Order order) { HandOver(std::move(order)); }
void WriteBehindCache::SetAlgoOrder(AlgoOrder algo_order) { HandOver(std::move(algo_order)); }
void WriteBehindCache::SetExecRpt(ExecRpt exec_rpt) { HandOver(std::move(exec_rpt)); }

template <typename T>
void WriteBehindCache::HandOver(T record) {
  constexpr KindTraits traits = TraitsOf(static_cast<const T*>(nullptr));
  const size_t capacity = options_.*traits.capacity;
  bool logged = false;
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    if (stopping_) {
      ++dropped_after_stop_;
      const bool warn = !warned_after_stop_;
      warned_after_stop_ = true;
      lock.unlock();
      if (warn) log_.Warn("write-behind cache stopped: trading state handed over later is not stored");
      return;
    }
    RecordQueue<T>& queue = queues_->Of(static_cast<const T*>(nullptr));
    if (queue.size() < capacity) {
      queue.push_back(std::move(record));
      return;
    }
    const uint64_t seen = taken_;
    flush_due_ = true;
    lock.unlock();
    writer_cv_.notify_one();
    if (!logged) {
      log_.Log(traits.level, traits.full_message, {});
      logged = true;
    }
    lock.lock();
    taken_cv_.wait(lock, [&] { return taken_ != seen || stopping_; });
  }
}

void WriteBehindCache::WriterLoop() {
  while (true) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      writer_cv_.wait(lock, [&] { return flush_due_ || stopping_; });
      if (stopping_) return;
      flush_due_ = false;
    }
    Flush();
  }
}

std::unique_ptr<WriteBehindCache::Queues> WriteBehindCache::TakeQueues() {
  std::unique_ptr<Queues> taken;
  {
    std::lock_guard<std::mutex> lock(mu_);
    taken = std::move(queues_);
    queues_ = spare_queues_ ? std::move(spare_queues_) : std::make_unique<Queues>();
    ++taken_;
  }
  taken_cv_.notify_all();
  return taken;
}

void WriteBehindCache::Recycle(std::unique_ptr<Queues> taken) {
  if (!taken) return;
  taken->Clear();  // the records' destruction, outside the lock
  std::lock_guard<std::mutex> lock(mu_);
  if (!spare_queues_) spare_queues_ = std::move(taken);
}

FlushReport WriteBehindCache::Flush() {
  FlushReport report = WriteQueues(std::nullopt);
  std::lock_guard<std::mutex> lock(mu_);
  ++flushes_;
  return report;
}

FlushReport WriteBehindCache::Stop(std::chrono::milliseconds limit) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return FlushReport();
    stopped_ = true;
    stopping_ = true;
  }
  writer_cv_.notify_all();
  taken_cv_.notify_all();
  if (ticker_) ticker_->Stop();
  if (writer_.joinable()) writer_.join();
  FlushReport report = WriteQueues(scheduler_.Now() + std::chrono::duration_cast<TimePoint::duration>(limit));
  {
    std::lock_guard<std::mutex> lock(mu_);
    ++flushes_;
    report.dropped += dropped_after_stop_;
    dropped_after_stop_ = 0;
  }
  log_.Info("write-behind cache stopped",
            {{"written", report.written}, {"failed", report.failed}, {"dropped", report.dropped}});
  return report;
}

Status WriteBehindCache::RunExclusive(const std::function<Status(std::set<std::string>& discard)>& body) {
  std::lock_guard<std::mutex> flush_lock(flush_mu_);
  std::set<std::string> discard;
  Status s = body(discard);
  if (s.ok() && !discard.empty()) {
    std::lock_guard<std::mutex> lock(mu_);
    queues_->Discard(discard);
  }
  return s;
}

int64_t WriteBehindCache::flush_count() const {
  std::lock_guard<std::mutex> lock(mu_);
  return flushes_;
}

size_t WriteBehindCache::queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queues_->size();
}

FlushReport WriteBehindCache::WriteQueues(std::optional<TimePoint> deadline) {
  // One flush at a time, from before its transaction until what it committed is known.
  std::lock_guard<std::mutex> write_lock(write_mu_);
  FlushReport report;
  if (queued() == 0) return report;
  size_t rows = 0;
  ConnectionSettings own;  // SQLite: what the flush changed on the connection, to set back
  // SQLite: the indexed values of the order rows written, known once the transaction has committed.
  std::vector<IndexedValues::Entry> orders_written;
  std::vector<IndexedValues::Entry> algo_orders_written;
  // The records taken, destroyed once the transaction has ended (the connection is free for others sooner);
  // their storage is kept for the queues after next.
  std::unique_ptr<Queues> queues;
  // The transaction (the connection) first, then the flush lock: the order RunExclusive is called in.
  const Status committed = db_.InTransaction([&](db::Executor& tx) -> Status {
    std::lock_guard<std::mutex> flush_lock(flush_mu_);
    if (tx.dialect() == db::Dialect::kSqlite) {
      own.cache_size = RaiseCacheSize(tx);
      own.temp_store = JournalsInMemory(tx);
    }
    queues = TakeQueues();
    const auto cash = Coalesce(queues->cash, [](const Cash& c) -> std::string_view { return c.account_id(); });
    const auto positions = Coalesce(queues->positions, PositionKey);
    const auto orders = Coalesce(queues->orders, [](const Order& o) -> std::string_view { return o.cl_ord_id(); });
    const auto algo_orders =
        Coalesce(queues->algo_orders, [](const AlgoOrder& o) -> std::string_view { return o.cl_ord_id(); });
    std::vector<const ExecRpt*> exec_rpts;
    exec_rpts.reserve(queues->exec_rpts.size());
    queues->exec_rpts.ForEach([&](const ExecRpt& e) { exec_rpts.push_back(&e); });
    std::vector<const Position*> kept;
    std::vector<const Position*> closed;
    for (const Position* p : positions) (p->volume() < 1 ? closed : kept).push_back(p);
    rows = cash.size() + positions.size() + orders.size() + algo_orders.size() + exec_rpts.size();

    TableWriter writer(tx, log_, scheduler_, deadline, report, flush_args_);
    writer.Upsert<Cash>(CashTable(), cash);
    writer.DeletePositions(closed);
    writer.Upsert<Position>(PositionTable(), kept);
    if (tx.dialect() == db::Dialect::kSqlite) {
      UpsertGrouped<Order>(writer, OrderTable(), orders, *known_orders_, orders_written);
      UpsertGrouped<AlgoOrder>(writer, AlgoOrderTable(), algo_orders, *known_algo_orders_, algo_orders_written);
    } else {  // MySQL compares the values of indexed columns itself
      writer.Upsert<Order>(OrderTable(), orders);
      writer.Upsert<AlgoOrder>(AlgoOrderTable(), algo_orders);
    }
    writer.InsertExecRpts(exec_rpts);
    return Status::Ok();
  });
  if (own.cache_size) {
    const Result<int64_t> restored = db_.Exec("PRAGMA cache_size=" + std::to_string(*own.cache_size));
    if (!restored.ok()) log_.Warn("database page cache size not restored", {ErrorField(restored.status())});
  }
  if (own.temp_store) {
    const Result<int64_t> restored = db_.Exec("PRAGMA temp_store=" + std::to_string(*own.temp_store));
    if (!restored.ok()) log_.Warn("database temporary storage not restored", {ErrorField(restored.status())});
  }
  if (committed.ok()) {
    known_orders_->Remember(orders_written);
    known_algo_orders_->Remember(algo_orders_written);
  } else {
    log_.Error("db error", {ErrorField(committed)});
    // The whole flush is lost: what was written, and what the body never reached.
    report.failed += report.written;
    report.written = 0;
    const int64_t seen = report.failed + report.dropped;
    if (seen < static_cast<int64_t>(rows)) report.failed += static_cast<int64_t>(rows) - seen;
  }
  if (options_.on_flush) options_.on_flush(report);
  Recycle(std::move(queues));
  return report;
}

}  // namespace yv::tradegw
