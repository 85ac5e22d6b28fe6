/*
 * Moves protobuf records into and out of table rows by reflection. The constructor pairs columns
 * with fields of the same name and fixes how they are bound, in vectors that share the column
 * index. WriteRow walks the columns and has AppendValue turn a field into one statement argument;
 * ReadValue goes the other way, one value of a row at a time. Fields kept as JSON pass through a
 * scratch record in both directions, so that the conversion sees a single field. SelectColumns
 * turns a caller's text into the same column indexes.
 */
#include "platform/tradegw/model/record_table.h"

#include <memory>
#include <utility>

#include <google/protobuf/timestamp.pb.h>
#include <nlohmann/json.hpp>

#include "platform/core/db/json_column.h"
#include "platform/core/util/float_decimal.h"
#include "platform/core/util/text.h"

namespace yv::tradegw {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;
using google::protobuf::Reflection;

// The type is recognised by its full name. A repeated Timestamp is left out on purpose, since it
// goes into one JSON column like other lists.
bool IsTimestamp(const FieldDescriptor* f) {
  return f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !f->is_repeated() &&
         f->message_type()->full_name() == "google.protobuf.Timestamp";
}

// A field kept as JSON text: lists, maps and records other than timestamps.
bool IsJson(const FieldDescriptor* f) {
  return f->is_repeated() || (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && !IsTimestamp(f));
}

// A copy of `record` holding only `field`.
std::unique_ptr<Message> OnlyField(const Message& record, const FieldDescriptor* field) {
  // New() gives an empty record of the same concrete type, so the reflection object of `record`
  // also works on the copy. The list of set fields is taken before the loop, so clearing does not
  // disturb the walk.
  std::unique_ptr<Message> copy(record.New());
  const Reflection* r = record.GetReflection();
  copy->CopyFrom(record);
  std::vector<const FieldDescriptor*> set;
  r->ListFields(*copy, &set);
  for (const FieldDescriptor* f : set) {
    if (f != field) r->ClearField(copy.get(), f);
  }
  return copy;
}

}  // namespace

// IsJson has to be asked before the value type: a repeated string field also reports
// CPPTYPE_STRING and would be bound as a single text. After that test the only message type left
// is a timestamp.
RecordTable::Kind RecordTable::KindOf(const FieldDescriptor* f) {
  if (f == nullptr) return Kind::kNone;
  if (IsJson(f)) return Kind::kJson;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return Kind::kString;
    case FieldDescriptor::CPPTYPE_INT32:
      return Kind::kInt32;
    case FieldDescriptor::CPPTYPE_INT64:
      return Kind::kInt64;
    case FieldDescriptor::CPPTYPE_UINT32:
      return Kind::kUInt32;
    case FieldDescriptor::CPPTYPE_UINT64:
      return Kind::kUInt64;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return Kind::kDouble;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return Kind::kFloat;
    case FieldDescriptor::CPPTYPE_BOOL:
      return Kind::kBool;
    case FieldDescriptor::CPPTYPE_ENUM:
      return Kind::kEnum;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return Kind::kTimestamp;  // every other record is JSON
  }
  return Kind::kNone;
}

RecordTable::RecordTable(db::TableDef def, const google::protobuf::Descriptor* type) : def_(std::move(def)) {
  // Reads def_ because the parameter has been moved from. columns_, fields_ and kinds_ must keep
  // the same length and order, as index i means the same column in all three. FindFieldByName
  // gives nullptr for a column without a field, which KindOf maps to kNone.
  columns_ = def_.ColumnNames();
  fields_.reserve(columns_.size());
  for (const std::string& c : columns_) fields_.push_back(type->FindFieldByName(c));
  kinds_.reserve(fields_.size());
  for (const FieldDescriptor* f : fields_) kinds_.push_back(KindOf(f));
}

int RecordTable::ColumnIndex(std::string_view column) const {
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (columns_[i] == column) return static_cast<int>(i);
  }
  return -1;
}

bool RecordTable::IsEmpty(const Message& record, size_t column) const {
  const FieldDescriptor* f = fields_[column];
  if (f == nullptr) return true;
  const Reflection* r = record.GetReflection();
  // Repeated fields are settled here because the single-value getters below abort on them. Those
  // getters look at the value and not at presence, so a 0 that was set explicitly still counts as
  // empty.
  if (f->is_repeated()) return r->FieldSize(record, f) == 0;
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      return r->GetStringReference(record, f, nullptr).empty();
    case FieldDescriptor::CPPTYPE_INT32:
      return r->GetInt32(record, f) == 0;
    case FieldDescriptor::CPPTYPE_INT64:
      return r->GetInt64(record, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT32:
      return r->GetUInt32(record, f) == 0;
    case FieldDescriptor::CPPTYPE_UINT64:
      return r->GetUInt64(record, f) == 0;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      return r->GetDouble(record, f) == 0;
    case FieldDescriptor::CPPTYPE_FLOAT:
      return r->GetFloat(record, f) == 0;
    case FieldDescriptor::CPPTYPE_BOOL:
      return !r->GetBool(record, f);
    case FieldDescriptor::CPPTYPE_ENUM:
      return r->GetEnumValue(record, f) == 0;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      return !r->HasField(record, f);
  }
  return true;
}

// Appends exactly one argument on success and none on error, which keeps argument positions in
// step with columns. SetAccountConnection relies on this when it takes the front of a fresh list.
Status RecordTable::AppendValue(const Message& record, const Reflection& r, size_t column, db::Params& out) const {
  const FieldDescriptor* f = fields_[column];
  switch (kinds_[column]) {
    case Kind::kNone:
      out.emplace_back();
      return Status::Ok();
    case Kind::kJson: {
      if (IsEmpty(record, column)) {
        out.emplace_back();
        return Status::Ok();
      }
      Result<nlohmann::ordered_json> j = db::ToColumnValue(*OnlyField(record, f));
      if (!j.ok()) return j.status();
      // The converted record is an object keyed by field name; only the value under this field's
      // key goes into the column, not the object around it.
      auto it = j->find(f->name());
      if (it == j->end()) {
        out.emplace_back();
      } else {
        // Writes compact text and leaves non-ASCII characters unescaped. The replace handler puts
        // U+FFFD in place of invalid UTF-8, where the default handler would throw.
        out.emplace_back(it->dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
      }
      return Status::Ok();
    }
    case Kind::kString: {
      const std::string& s = r.GetStringReference(record, f, nullptr);
      Status fits = db::CheckFits(def_.columns[column], s);
      if (!fits.ok()) return fits;
      out.emplace_back(s);
      return Status::Ok();
    }
    case Kind::kInt32:
      out.emplace_back(r.GetInt32(record, f));
      return Status::Ok();
    case Kind::kInt64:
      out.emplace_back(static_cast<long long>(r.GetInt64(record, f)));
      return Status::Ok();
    case Kind::kUInt32:
      out.emplace_back(r.GetUInt32(record, f));
      return Status::Ok();
    case Kind::kUInt64:
      // Values from 2^63 up turn negative here: 2^64 - 1 is passed as -1, and the cast in
      // ReadValue turns -1 back into 2^64 - 1.
      out.emplace_back(static_cast<long long>(r.GetUInt64(record, f)));
      return Status::Ok();
    case Kind::kDouble:
      out.emplace_back(r.GetDouble(record, f));
      return Status::Ok();
    case Kind::kFloat:
      out.emplace_back(DecimalFloat(r.GetFloat(record, f)));
      return Status::Ok();
    case Kind::kBool:
      out.emplace_back(r.GetBool(record, f));
      return Status::Ok();
    case Kind::kEnum:
      out.emplace_back(r.GetEnumValue(record, f));
      return Status::Ok();
    case Kind::kTimestamp: {
      if (!r.HasField(record, f)) {
        out.emplace_back();
        return Status::Ok();
      }
      // The cast needs a record of a generated class, whose Timestamp field is the generated type.
      // Nanoseconds are dropped: 5 s and 900000000 ns is stored as second 5.
      const auto& ts = static_cast<const google::protobuf::Timestamp&>(r.GetMessage(record, f));
      out.emplace_back(db::DbTime(std::chrono::seconds(ts.seconds())));
      return Status::Ok();
    }
  }
  out.emplace_back();
  return Status::Ok();
}

Status RecordTable::WriteRow(const Message& record, db::Params& out, size_t at) const {
  // Cuts the buffer back to `at` before appending. With 5 arguments and at = 2, arguments 2 to 4
  // go and the row's values start at position 2; with at equal to the size nothing is cut. After
  // an error the values of the columns before the failing one remain in `out`.
  if (out.size() > at) out.erase(out.begin() + static_cast<std::ptrdiff_t>(at), out.end());
  const Reflection& r = *record.GetReflection();
  for (size_t i = 0; i < columns_.size(); ++i) {
    Status s = AppendValue(record, r, i, out);
    if (!s.ok()) return s;
  }
  return Status::Ok();
}

Status RecordTable::ReadValue(const db::Row& row, size_t value_index, size_t column, Message* record) const {
  const FieldDescriptor* f = fields_[column];
  if (f == nullptr || row.IsNull(value_index)) return Status::Ok();
  const Reflection* r = record->GetReflection();
  if (IsJson(f)) {
    const std::string text = row.String(value_index);
    if (TrimSpace(text).empty()) return Status::Ok();
    // With exceptions switched off, malformed text comes back as a discarded value instead of a
    // throw. Blank text and a JSON null are treated like SQL NULL and leave the field alone.
    nlohmann::ordered_json value = nlohmann::ordered_json::parse(text, nullptr, false);
    if (value.is_discarded()) return Status::InvalidArgument(columns_[column] + ": not JSON");
    if (value.is_null()) return Status::Ok();
    // The value is wrapped under its field name and read into a scratch record, so a failed
    // conversion leaves `record` untouched. Swapping then replaces the field instead of merging: a
    // list holding [1] that reads [2,3] ends as [2,3].
    nlohmann::ordered_json wrapper = nlohmann::ordered_json::object();
    wrapper[f->name()] = std::move(value);
    std::unique_ptr<Message> holder(record->New());
    Status s = db::FromColumnValue(wrapper, holder.get());
    if (!s.ok()) return Status(s.code(), columns_[column] + ": " + s.message());
    r->SwapFields(holder.get(), record, {f});
    return Status::Ok();
  }
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(record, f, row.String(value_index));
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(record, f, static_cast<int32_t>(row.Int(value_index)));
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(record, f, row.Int(value_index));
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(record, f, static_cast<uint32_t>(row.Int(value_index)));
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(record, f, static_cast<uint64_t>(row.Int(value_index)));
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(record, f, row.Double(value_index));
      break;
    case FieldDescriptor::CPPTYPE_FLOAT:
      r->SetFloat(record, f, static_cast<float>(row.Double(value_index)));
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(record, f, row.Int(value_index) != 0);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(record, f, static_cast<int>(row.Int(value_index)));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      if (const auto t = row.Time(value_index)) {
        auto* ts = static_cast<google::protobuf::Timestamp*>(r->MutableMessage(record, f));
        ts->set_seconds(t->time_since_epoch().count());
        // Clears nanoseconds the record may already carry, since the column gives whole seconds.
        ts->set_nanos(0);
      }
      break;
  }
  return Status::Ok();
}

Result<std::vector<size_t>> RecordTable::SelectColumns(std::string_view fields) const {
  std::vector<size_t> out;
  const std::string_view trimmed = TrimSpace(fields);
  if (trimmed.empty() || trimmed == "*") {
    for (size_t i = 0; i < columns_.size(); ++i) out.push_back(i);
    return out;
  }
  // Keeps the order and the repeats of the text: with columns a, b, the text "b, a, b" gives 1, 0,
  // 1. Readers must therefore match row values to this list and not to table order.
  for (const std::string& part : Split(trimmed, ',')) {
    const std::string_view name = TrimSpace(part);
    const int i = ColumnIndex(name);
    if (i < 0) return Status::InvalidArgument("unknown column " + std::string(name) + " in fields");
    out.push_back(static_cast<size_t>(i));
  }
  return out;
}

}  // namespace yv::tradegw
