#include "platform/backtest/model/backtest_store.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/wire_format_lite.h>

#include "platform/core/base/gzip.h"
#include "platform/core/db/json_column.h"
#include "platform/core/db/statement.h"
#include "platform/core/util/key_in_use.h"

namespace yv::backtest {
namespace {

using ::backtest::api::BacktestRes;
using google::protobuf::internal::WireFormatLite;

constexpr char kTable[] = "strategy_backtest";
constexpr char kPartsTable[] = "strategy_backtest_part";
// Ids per statement of an IN list, well inside every engine's placeholder limit.
constexpr size_t kIdsPerStatement = 500;
// The stored JSON of a result takes about three bytes per byte of its protobuf encoding (names, quotes, numbers
// as text); four is the estimate that decides whether it is written.
constexpr size_t kJsonPerProtobufByte = 4;
// What a statement holds besides its values, and what escaping may make of a value on MySQL (each byte escaped).
constexpr size_t kStatementOverhead = 4096;
constexpr size_t kEscapeFactor = 2;
// A statement on SQLite, which has no packet limit, is kept to MySQL's default one.
constexpr size_t kDefaultStatementBytes = size_t{16} << 20;
// When MySQL's limit cannot be read.
constexpr size_t kFallbackStatementBytes = size_t{4} << 20;

const db::TableDef& Table() {
  static const db::TableDef table = [] {
    db::TableDef t;
    t.name = kTable;
    t.columns = {db::Varchar("strategy_id", 255),
                 db::Varchar("backtest_id", 255),
                 db::LongText("result"),
                 db::LongBlob("orders"),
                 db::LongBlob("logs"),
                 db::LongBlob("indicator_durations"),
                 db::Varchar("comment", 255),
                 db::DateTime("created_at"),
                 db::DateTime("updated_at")};
    t.columns[1].not_null = true;
    t.primary_key = {"backtest_id"};
    t.indexes = {db::Index{"strategy", {"strategy_id", "created_at"}, false}};
    return t;
  }();
  return table;
}

// The elements of an encoded list record (field 1) up to the first that does not decode.
template <typename T>
std::vector<T> DecodeList(const std::string& bytes) {
  std::vector<T> out;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(bytes.data()),
                                            static_cast<int>(bytes.size()));
  for (;;) {
    const uint32_t tag = in.ReadTag();
    if (tag == 0) break;
    if (tag != ((1u << 3) | 2u)) {
      if (!WireFormatLite::SkipField(&in, tag)) break;
      continue;
    }
    uint32_t length = 0;
    if (!in.ReadVarint32(&length)) break;
    std::string element;
    if (!in.ReadString(&element, static_cast<int>(length))) break;
    T record;
    if (!record.ParseFromString(element)) break;
    out.push_back(std::move(record));
  }
  return out;
}

std::string Gzip(const EncodedList& list) {
  if (list.empty()) return std::string();
  Result<std::string> compressed = core::base::CompressBuf(list.ToString());
  return compressed.ok() ? std::move(compressed).value() : std::string();
}

db::DbTime DbTimeOf(TimePoint t) { return std::chrono::floor<std::chrono::seconds>(t); }

// Runs a task on a thread of its own until the end of the scope, which joins it; on this thread when no thread
// can be started.
class Beside {
 public:
  explicit Beside(std::function<void()> task) {
    try {
      thread_ = std::thread(task);
    } catch (const std::system_error&) {
      task();
    }
  }
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

 private:
  std::thread thread_;
};

bool IsGzip(std::string_view stored) {
  return stored.size() >= 2 && static_cast<uint8_t>(stored[0]) == 0x1f && static_cast<uint8_t>(stored[1]) == 0x8b;
}

// A stored result: its JSON, or its compressed protobuf encoding (a gzip stream); nullopt when it does not
// decode.
std::optional<BacktestRes> DecodeResult(std::string_view stored) {
  BacktestRes out;
  if (IsGzip(stored)) {
    Result<std::string> bytes = core::base::UncompressBuf(stored);
    if (!bytes.ok() || !out.ParseFromString(*bytes)) return std::nullopt;
    return out;
  }
  if (!db::FromColumnJson(stored, &out).ok()) return std::nullopt;
  return out;
}

void AppendVarint(uint64_t v, std::string& out) {
  while (v >= 0x80) {
    out += static_cast<char>(static_cast<uint8_t>(v) | 0x80);
    v >>= 7;
  }
  out += static_cast<char>(v);
}

// `element` as the next element of a list record's field 1.
void AppendListElement(std::string_view element, std::string& out) {
  out += static_cast<char>(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  AppendVarint(element.size(), out);
  out.append(element);
}

// A field at the top level of an encoding: its number and bytes (tag included).
struct TopField {
  int number = 0;
  size_t begin = 0;
  size_t end = 0;
};

// The top-level fields of `encoded` in order; nullopt when it does not read as fields, or when they are not
// laid out as protobuf encodes a BacktestRes: known fields at most once each, in number order, then unknown
// ones.
std::optional<std::vector<TopField>> CanonicalTopFields(std::string_view encoded) {
  if (encoded.size() > static_cast<size_t>(INT32_MAX)) return std::nullopt;
  google::protobuf::io::CodedInputStream in(reinterpret_cast<const uint8_t*>(encoded.data()),
                                            static_cast<int>(encoded.size()));
  const google::protobuf::Descriptor* type = BacktestRes::descriptor();
  std::vector<TopField> fields;
  int last_known = 0;
  bool unknown_seen = false;
  while (static_cast<size_t>(in.CurrentPosition()) < encoded.size()) {
    TopField f;
    f.begin = static_cast<size_t>(in.CurrentPosition());
    const uint32_t tag = in.ReadTag();
    if (tag == 0 || !WireFormatLite::SkipField(&in, tag)) return std::nullopt;
    f.number = static_cast<int>(WireFormatLite::GetTagFieldNumber(tag));
    f.end = static_cast<size_t>(in.CurrentPosition());
    if (type->FindFieldByNumber(f.number) != nullptr) {
      if (unknown_seen || f.number <= last_known) return std::nullopt;
      last_known = f.number;
    } else {
      unknown_seen = true;
    }
    fields.push_back(f);
  }
  return fields;
}

// Appends `encoded` (a result's encoding) with its comment replaced by `comment`, as the next element of a
// list record's field 1: the bytes the decoded result with that comment encodes to. False (nothing
// appended) when its top level is not laid out as protobuf encodes the record.
bool AppendWithComment(std::string_view encoded, std::string_view comment, std::string& out) {
  const std::optional<std::vector<TopField>> fields = CanonicalTopFields(encoded);
  if (!fields) return false;
  constexpr int kComment = BacktestRes::kCommentFieldNumber;
  std::string comment_field;  // empty for an empty comment, which is not encoded
  if (!comment.empty()) {
    AppendVarint(WireFormatLite::MakeTag(kComment, WireFormatLite::WIRETYPE_LENGTH_DELIMITED), comment_field);
    AppendVarint(comment.size(), comment_field);
    comment_field.append(comment);
  }
  size_t size = encoded.size() + comment_field.size();
  for (const TopField& f : *fields) {
    if (f.number == kComment) size -= f.end - f.begin;
  }
  out.reserve(out.size() + size + 16);
  out += static_cast<char>(WireFormatLite::MakeTag(1, WireFormatLite::WIRETYPE_LENGTH_DELIMITED));
  AppendVarint(size, out);
  bool placed = false;  // the comment goes before the first field numbered after it
  for (const TopField& f : *fields) {
    if (!placed && f.number > kComment) {
      out.append(comment_field);
      placed = true;
    }
    if (f.number != kComment) out.append(encoded.substr(f.begin, f.end - f.begin));
  }
  if (!placed) out.append(comment_field);
  return true;
}

// Values too large for one statement, in pieces: the row's column is then empty, and its pieces in order make
// the value (a large result is kept here as its gzip-compressed protobuf encoding).
const db::TableDef& PartsTable() {
  static const db::TableDef table = [] {
    db::TableDef t;
    t.name = kPartsTable;
    t.columns = {db::Varchar("backtest_id", 255), db::Varchar("column_name", 64), db::IntColumn("seq"),
                 db::LongBlob("data")};
    t.columns[0].not_null = true;
    t.columns[1].not_null = true;
    t.columns[2].not_null = true;
    t.primary_key = {"backtest_id", "column_name", "seq"};
    return t;
  }();
  return table;
}

// The bytes a value takes in a statement at most.
size_t StatementCost(size_t bytes) { return kEscapeFactor * bytes + 16; }

}  // namespace

std::vector<db::TableDef> BacktestTables() { return {Table(), PartsTable()}; }

StoredBacktest StoredBacktest::FromLists(
    BacktestRes result, const google::protobuf::RepeatedPtrField<core::api::Order>& orders,
    const google::protobuf::RepeatedPtrField<core::api::Log>& logs,
    const google::protobuf::RepeatedPtrField<::performance::api::IndicatorDuration>& indicator_durations) {
  StoredBacktest row;
  row.result = std::move(result);
  for (const auto& o : orders) row.orders.Append(o);
  for (const auto& l : logs) row.logs.Append(l);
  for (const auto& p : indicator_durations) row.indicator_durations.Append(p);
  return row;
}

struct DBModel::Job {
  bool replace = false;
  StoredBacktest row;
  std::string strategy_id;
  std::string backtest_id;
  bool done = false;  // guarded by DBModel::mu_
  Status status;      // guarded by DBModel::mu_
};

DBModel::DBModel(db::Executor& db, const Clock& clock, BacktestStoreOptions options)
    : db_(db), clock_(clock), options_(std::move(options)) {}

DBModel::~DBModel() { StopWriter(TimePoint{}); }

void DBModel::StartWriter() {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_ || stopping_) return;
  started_ = true;
  writer_ = std::thread([this] { Run(); });
}

size_t DBModel::StopWriter(TimePoint deadline) {
  std::lock_guard<std::mutex> join(join_mu_);
  size_t left = 0;
  uint64_t lost_before = 0;
  {
    std::unique_lock<std::mutex> lock(mu_);
    lost_before = lost_;
    if (!stopping_) {
      stopping_ = true;
      stop_deadline_ = deadline;
    }
    cv_.notify_all();
    if (!started_) {
      // Nothing will write them: every queued row is lost.
      for (const auto& job : queue_) {
        job->done = true;
        job->status = Status::Unavailable("the backtest result store stopped before writing " + job->backtest_id);
        pending_ids_.erase(job->backtest_id);
      }
      left = queue_.size();
      lost_ += left;
      queue_.clear();
      cv_.notify_all();
      return left;
    }
  }
  if (writer_.joinable()) writer_.join();
  std::lock_guard<std::mutex> lock(mu_);
  return left + static_cast<size_t>(lost_ - lost_before);
}

Status DBModel::Enqueue(std::shared_ptr<Job> job) {
  const BacktestRes& result = job->row.result;
  if (!result.has_request()) return Status::InvalidArgument("a backtest result needs its request");
  job->strategy_id = result.request().strategy_id();
  job->backtest_id = result.backtest_id();
  for (const auto& [column, value] : {std::pair<const char*, const std::string&>{"strategy_id", job->strategy_id},
                                      {"backtest_id", job->backtest_id}}) {
    if (Status fits = db::CheckFits(*Table().FindColumn(column), value); !fits.ok()) return fits;
  }
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return Status::Unavailable("the backtest result store is shutting down");
    if (!pending_ids_.insert(job->backtest_id).second) {
      return Status::InvalidArgument("backtest " + job->backtest_id + " is already stored");
    }
  }
  const auto release = [&] {
    std::lock_guard<std::mutex> lock(mu_);
    pending_ids_.erase(job->backtest_id);
  };
  if (!job->replace) {
    Result<db::Rows> found = db::Select(db_.dialect(), kTable, std::vector<std::string>{"backtest_id"})
                                 .Where("backtest_id", job->backtest_id)
                                 .Query(db_);
    if (!found.ok() || !found->empty()) {
      release();
      if (!found.ok()) return found.status();
      return Status::InvalidArgument("backtest " + job->backtest_id + " is already stored");
    }
  }
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return stopping_ || queue_.size() < options_.queue_capacity; });
  if (stopping_) {
    pending_ids_.erase(job->backtest_id);
    return Status::Unavailable("the backtest result store is shutting down");
  }
  queue_.push_back(std::move(job));
  cv_.notify_all();
  return Status::Ok();
}

Status DBModel::AddBacktest(StoredBacktest row) {
  auto job = std::make_shared<Job>();
  job->row = std::move(row);
  return Enqueue(std::move(job));
}

Status DBModel::WriteBacktest(StoredBacktest row) {
  auto job = std::make_shared<Job>();
  job->row = std::move(row);
  if (Status s = Enqueue(job); !s.ok()) return s;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return job->done; });
  return job->status;
}

Status DBModel::ReplaceBacktest(StoredBacktest row) {
  auto job = std::make_shared<Job>();
  job->replace = true;
  job->row = std::move(row);
  if (Status s = Enqueue(job); !s.ok()) return s;
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return job->done; });
  return job->status;
}

size_t DBModel::StatementBudget() {
  if (statement_bytes_ == 0) {
    size_t limit = options_.max_statement_bytes;
    if (limit == 0 && db_.dialect() == db::Dialect::kMysql) {
      Result<db::Rows> rows = db_.Query("SELECT @@max_allowed_packet");
      limit = rows.ok() && !rows->empty() ? static_cast<size_t>(rows->front().Int(0)) : 0;
      if (limit == 0) {
        options_.logger.Warn("max_allowed_packet not readable; backtest results are written in small statements",
                             {{"error", rows.ok() ? std::string("no value") : rows.status().message()}});
        return kFallbackStatementBytes - kStatementOverhead;  // asked again at the next write
      }
    }
    statement_bytes_ = limit == 0 ? kDefaultStatementBytes : limit;
  }
  return statement_bytes_ > 2 * kStatementOverhead ? statement_bytes_ - kStatementOverhead : kStatementOverhead;
}

// The row's values: the result as JSON while that is small enough for the row, else as its compressed
// protobuf encoding in pieces; the lists compressed, each in pieces when the row would not fit otherwise.
Result<DBModel::RowPlan> DBModel::Plan(const Job& job) {
  RowPlan plan;
  const size_t budget = StatementBudget();
  plan.piece_bytes = (budget - kStatementOverhead) / kEscapeFactor;
  const BacktestRes& result = job.row.result;
  const std::string* given = job.row.encoded_result.get();
  const size_t encoded = given != nullptr ? given->size() : result.ByteSizeLong();
  const bool as_json = encoded * kJsonPerProtobufByte <= options_.max_json_result_bytes &&
                       StatementCost(encoded * kJsonPerProtobufByte) <= budget / 2;
  // The four values are made at once, the result and the daily points beside the writer's thread.
  Result<std::string> result_value = Status::Internal("not made");
  std::string points;
  {
    Beside result_side([&] {
      result_value = as_json            ? db::ToColumnJson(result)
                     : given != nullptr ? core::base::CompressBuf(*given)
                                        : core::base::CompressBuf(result.SerializeAsString());
    });
    Beside points_side([&] { points = Gzip(job.row.indicator_durations); });
    plan.values.push_back({"orders", Gzip(job.row.orders), false});
    plan.values.push_back({"logs", Gzip(job.row.logs), false});
  }
  if (!result_value.ok()) return result_value.status();
  plan.values.insert(plan.values.begin(), RowValue{"result", std::move(result_value).value(), !as_json});
  plan.values.push_back({"indicator_durations", std::move(points), false});
  // The largest values leave the row until it fits in one statement.
  for (;;) {
    size_t row = kStatementOverhead;
    RowValue* largest = nullptr;
    for (RowValue& v : plan.values) {
      if (v.in_parts) continue;
      row += StatementCost(v.bytes.size());
      if (largest == nullptr || v.bytes.size() > largest->bytes.size()) largest = &v;
    }
    if (row <= budget || largest == nullptr) break;
    largest->in_parts = true;
  }
  return plan;
}

Status DBModel::Write(Job& job) {
  Result<RowPlan> plan = Plan(job);
  if (!plan.ok()) return plan.status();
  const db::DbTime now = DbTimeOf(clock_.Now());
  db::Params row = {db::Param(job.strategy_id), db::Param(job.backtest_id)};
  // The result's JSON is text, the lists' compressed encodings are bytes.
  for (const RowValue& v : plan->values) {
    std::string in_row = v.in_parts ? std::string() : v.bytes;
    row.push_back(std::string_view(v.column) == "result" ? db::Param(std::move(in_row))
                                                         : db::BlobParam(std::move(in_row)));
  }
  row.push_back(db::Param(std::string()));
  row.push_back(db::Param(now));
  row.push_back(db::Param(now));
  const std::vector<std::string> part_columns = PartsTable().ColumnNames();
  return db_.InTransaction([&](db::Executor& tx) -> Status {
    if (job.replace) {
      if (Result<int64_t> n = DeleteRows(tx, job.strategy_id, {}); !n.ok()) return n.status();
    }
    // A part left by an earlier row of the same id (written by another version) would join this value.
    Status stale = db::Delete(tx.dialect(), kPartsTable).Where("backtest_id", job.backtest_id).Run(tx);
    if (!stale.ok()) return stale;
    if (Status inserted = db::InsertRows(tx, kTable, Table().ColumnNames(), row); !inserted.ok()) return inserted;
    for (const RowValue& v : plan->values) {
      if (!v.in_parts) continue;
      const std::string_view bytes = v.bytes;
      for (size_t at = 0, seq = 0; at < bytes.size(); at += plan->piece_bytes, ++seq) {
        const std::string piece(bytes.substr(at, plan->piece_bytes));
        Status put = db::InsertRows(tx, kPartsTable, part_columns,
                                    {db::Param(job.backtest_id), db::Param(std::string(v.column)),
                                     db::Param(static_cast<int64_t>(seq)), db::BlobParam(piece)});
        if (!put.ok()) return put;
      }
    }
    return Status::Ok();
  });
}

void DBModel::Run() {
  for (;;) {
    std::shared_ptr<Job> job;
    {
      std::unique_lock<std::mutex> lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) break;  // stopping, and everything is written
      if (stopping_ && clock_.Now() > stop_deadline_) {
        // Out of time: what is left is lost, and its writers are told.
        for (const auto& left : queue_) {
          left->done = true;
          left->status = Status::Unavailable("the backtest result store stopped before writing " + left->backtest_id);
          pending_ids_.erase(left->backtest_id);
          options_.logger.Error("db error",
                                {{"error", "not written before shutdown"}, {"backtest_id", left->backtest_id}});
        }
        lost_ += queue_.size();
        queue_.clear();
        cv_.notify_all();
        break;
      }
      job = std::move(queue_.front());
      queue_.pop_front();
      ++in_flight_;
      cv_.notify_all();  // room for a waiting AddBacktest
    }
    // An id another strategy's row holds (a replace names only its own strategy's rows) is answered in the
    // store's words; the database's text is logged.
    Status status =
        KeyInUse(Write(*job), "backtest " + job->backtest_id + " is already stored", options_.logger, "SetBacktest");
    if (!status.ok() && status.code() != StatusCode::kAlreadyExists) {
      options_.logger.Error("db error", {ErrorField(status), {"backtest_id", job->backtest_id}});
    }
    std::lock_guard<std::mutex> lock(mu_);
    --in_flight_;
    if (!status.ok()) ++failed_;
    pending_ids_.erase(job->backtest_id);
    job->done = true;
    job->status = std::move(status);
    job->row = StoredBacktest();  // the encodings go now, not when the last waiter lets go
    cv_.notify_all();
  }
}

size_t DBModel::Queued() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_.size() + in_flight_;
}

uint64_t DBModel::FailedWrites() const {
  std::lock_guard<std::mutex> lock(mu_);
  return failed_;
}

uint64_t DBModel::LostRows() const {
  std::lock_guard<std::mutex> lock(mu_);
  return lost_;
}

bool DBModel::WaitIdle(std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return queue_.empty() && in_flight_ == 0; });
}

// --- reads ------------------------------------------------------------------------------------------------------

Result<std::map<std::string, int32_t>> DBModel::GetResultCounts(const std::vector<std::string>& strategy_ids) {
  std::vector<std::string> ids = strategy_ids;
  if (ids.empty()) ids.emplace_back();
  std::map<std::string, int32_t> out;
  for (size_t from = 0; from < ids.size(); from += kIdsPerStatement) {
    const std::span<const std::string> chunk(ids.data() + from, std::min(kIdsPerStatement, ids.size() - from));
    Result<db::Rows> rows = db::Select(db_.dialect(), kTable, std::vector<std::string>{"strategy_id"})
                                .WhereIn("strategy_id", chunk)
                                .CountBy("strategy_id")
                                .Query(db_);
    if (!rows.ok()) return rows.status();
    for (const db::Row& r : *rows) out[r.String(0)] = static_cast<int32_t>(r.Int(1));
  }
  return out;
}

Result<std::vector<DBModel::StoredResult>> DBModel::ResultRows(std::string_view strategy_id,
                                                               std::string_view backtest_id) {
  db::Statement select = db::Select(db_.dialect(), kTable, std::vector<std::string>{"result", "comment", "backtest_id"})
                             .Where("strategy_id", strategy_id);
  if (!backtest_id.empty()) select.Where("backtest_id", backtest_id);
  Result<db::Rows> rows = select.OrderBy("created_at", db::SortOrder::kDescending).Query(db_);
  if (!rows.ok()) return rows.status();
  std::vector<StoredResult> out;
  for (const db::Row& r : *rows) {
    StoredResult row{r.String(0), r.String(1)};
    if (row.stored.empty()) {
      Result<std::string> parts = ReadParts("result", r.String(2));
      if (!parts.ok()) return parts.status();
      row.stored = std::move(parts).value();
    }
    out.push_back(std::move(row));
  }
  return out;
}

Result<std::vector<BacktestRes>> DBModel::GetResults(std::string_view strategy_id, std::string_view backtest_id) {
  Result<std::vector<StoredResult>> rows = ResultRows(strategy_id, backtest_id);
  if (!rows.ok()) return rows.status();
  std::vector<BacktestRes> out;
  for (const StoredResult& r : *rows) {
    std::optional<BacktestRes> res = DecodeResult(r.stored);
    if (!res) continue;
    res->set_comment(r.comment);
    out.push_back(std::move(*res));
  }
  return out;
}

Result<std::string> DBModel::GetEncodedResults(std::string_view strategy_id, std::string_view backtest_id) {
  Result<std::vector<StoredResult>> rows = ResultRows(strategy_id, backtest_id);
  if (!rows.ok()) return rows.status();
  std::string out;
  for (const StoredResult& r : *rows) {
    std::optional<BacktestRes> res;
    if (IsGzip(r.stored)) {
      Result<std::string> bytes = core::base::UncompressBuf(r.stored);
      if (!bytes.ok()) continue;
      if (AppendWithComment(*bytes, r.comment, out)) continue;
      if (!res.emplace().ParseFromString(*bytes)) continue;
    } else {
      res = DecodeResult(r.stored);
      if (!res) continue;
    }
    res->set_comment(r.comment);
    AppendListElement(res->SerializeAsString(), out);
  }
  return out;
}

Result<std::string> DBModel::ReadParts(std::string_view column, std::string_view backtest_id) {
  Result<db::Rows> rows = db::Select(db_.dialect(), kPartsTable, std::vector<std::string>{"data"})
                              .Where("backtest_id", backtest_id)
                              .Where("column_name", column)
                              .OrderBy("seq")
                              .Query(db_);
  if (!rows.ok()) return rows.status();
  std::string out;
  for (const db::Row& r : *rows) out += r.String(0);
  return out;
}

Result<std::optional<std::string>> DBModel::StrategyOf(std::string_view backtest_id) {
  Result<db::Rows> rows = db::Select(db_.dialect(), kTable, std::vector<std::string>{"strategy_id"})
                              .Where("backtest_id", backtest_id)
                              .Query(db_);
  if (!rows.ok()) return rows.status();
  if (rows->empty()) return std::optional<std::string>();
  return std::optional<std::string>(rows->front().String(0));
}

Result<std::vector<std::string>> DBModel::ReadBlob(std::string_view column, std::string_view backtest_id) {
  Result<db::Rows> rows = db::Select(db_.dialect(), kTable, std::vector<std::string>{std::string(column)})
                              .Where("backtest_id", backtest_id)
                              .Query(db_);
  if (!rows.ok()) return rows.status();
  std::vector<std::string> out;
  for (const db::Row& r : *rows) {
    std::string stored = r.String(0);
    if (stored.empty()) {
      Result<std::string> parts = ReadParts(column, backtest_id);
      if (!parts.ok()) return parts.status();
      stored = std::move(parts).value();
    }
    Result<std::string> bytes = core::base::UncompressBuf(stored);
    out.push_back(bytes.ok() ? std::move(bytes).value() : std::string());
  }
  return out;
}

Result<std::vector<core::api::Order>> DBModel::GetOrders(std::string_view backtest_id) {
  Result<std::vector<std::string>> blobs = ReadBlob("orders", backtest_id);
  if (!blobs.ok()) return blobs.status();
  return blobs->empty() ? std::vector<core::api::Order>() : DecodeList<core::api::Order>(blobs->front());
}

Result<std::vector<core::api::Log>> DBModel::GetLogs(std::string_view backtest_id) {
  Result<std::vector<std::string>> blobs = ReadBlob("logs", backtest_id);
  if (!blobs.ok()) return blobs.status();
  return blobs->empty() ? std::vector<core::api::Log>() : DecodeList<core::api::Log>(blobs->front());
}

Result<std::vector<::performance::api::IndicatorDuration>> DBModel::GetIndicatorDurations(
    std::string_view backtest_id) {
  Result<std::vector<std::string>> blobs = ReadBlob("indicator_durations", backtest_id);
  if (!blobs.ok()) return blobs.status();
  return blobs->empty() ? std::vector<::performance::api::IndicatorDuration>()
                        : DecodeList<::performance::api::IndicatorDuration>(blobs->front());
}

// --- changes ------------------------------------------------------------------------------------------------------

Result<int64_t> DBModel::DeleteRows(db::Executor& tx, std::string_view strategy_id, std::span<const std::string> ids) {
  // The parts of the rows first, found through the rows.
  db::Statement rows_of =
      db::Select(tx.dialect(), kTable, std::vector<std::string>{"backtest_id"}).Where("strategy_id", strategy_id);
  db::Statement rows = db::Delete(tx.dialect(), kTable).Where("strategy_id", strategy_id);
  if (!ids.empty()) {
    rows_of.WhereIn("backtest_id", ids);
    rows.WhereIn("backtest_id", ids);
  }
  if (Status s = db::Delete(tx.dialect(), kPartsTable).WhereIn("backtest_id", rows_of).Run(tx); !s.ok()) return s;
  return rows.Exec(tx);
}

Result<int64_t> DBModel::DelBacktests(std::string_view strategy_id, const std::vector<std::string>& backtest_ids) {
  if (backtest_ids.empty()) return int64_t{0};
  int64_t deleted = 0;
  Status s = db_.InTransaction([&](db::Executor& tx) -> Status {
    for (size_t from = 0; from < backtest_ids.size(); from += kIdsPerStatement) {
      const std::span<const std::string> chunk(backtest_ids.data() + from,
                                               std::min(kIdsPerStatement, backtest_ids.size() - from));
      Result<int64_t> n = DeleteRows(tx, strategy_id, chunk);
      if (!n.ok()) return n.status();
      deleted += *n;
    }
    return Status::Ok();
  });
  if (!s.ok()) return s;
  return deleted;
}

Status DBModel::SetComment(std::string_view backtest_id, std::string_view comment) {
  if (Status fits = db::CheckFits(*Table().FindColumn("comment"), comment); !fits.ok()) return fits;
  return db::Update(db_.dialect(), kTable)
      .Set("comment", comment)
      .Set("updated_at", DbTimeOf(clock_.Now()))
      .Where("backtest_id", backtest_id)
      .Run(db_);
}

}  // namespace yv::backtest
