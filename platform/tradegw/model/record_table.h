// A table whose rows hold one protobuf record each: column i is the record's field of the same name, so a
// record binds into a row and a row reads back into a record by reflection. Texts, 32- and 64-bit integers,
// booleans and reals map to their columns; google.protobuf.Timestamp fields to UTC datetime columns (unset:
// NULL, whole seconds); lists, maps and other records to JSON columns in the plain stored-column form
// (empty: NULL). Columns without a field of that name are left to the caller.
//
// Immutable after construction; thread-safe.
#ifndef YV_PLATFORM_TRADEGW_MODEL_RECORD_TABLE_H_
#define YV_PLATFORM_TRADEGW_MODEL_RECORD_TABLE_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/core/db/db_types.h"
#include "platform/core/db/table_def.h"
#include "platform/core/util/status.h"

namespace yv::tradegw {

class RecordTable {
 public:
  // `def` must be valid; every column whose name is a field of `type` is bound to that field.
  RecordTable(db::TableDef def, const google::protobuf::Descriptor* type);

  const db::TableDef& def() const { return def_; }
  const std::string& name() const { return def_.name; }
  // Every column name, in order.
  const std::vector<std::string>& columns() const { return columns_; }
  // The field of column i; nullptr for a column without one.
  const google::protobuf::FieldDescriptor* field(size_t i) const { return fields_[i]; }
  // The index of the column of that name (exact), or -1.
  int ColumnIndex(std::string_view column) const;

  // Appends the value of column i of `record` to `out`. Errors: a text longer than its column
  // (InvalidArgument "<column> longer than <n> characters"), a JSON form the library cannot write.
  Status AppendValue(const google::protobuf::Message& record, size_t column, db::Params& out) const {
    return AppendValue(record, *record.GetReflection(), column, out);
  }
  // Appends the values of every column bound to a field (in column order); the others get NULL.
  Status AppendRow(const google::protobuf::Message& record, db::Params& out) const {
    return WriteRow(record, out, out.size());
  }
  // The same values in place of out[at] and every argument after it (at <= out.size()), for a buffer of
  // arguments used for row after row.
  Status WriteRow(const google::protobuf::Message& record, db::Params& out, size_t at) const;

  // True when column i's field holds its empty value in `record` (empty text, 0, false, empty list or map,
  // unset record).
  bool IsEmpty(const google::protobuf::Message& record, size_t column) const;

  // Sets the field of column `column` from value `value_index` of `row`; NULL leaves the field as it is.
  // Errors: a JSON column that does not hold JSON of the field.
  Status ReadValue(const db::Row& row, size_t value_index, size_t column, google::protobuf::Message* record) const;

  // Column indexes selected by a `fields` text: "*" or empty gives every column; otherwise a comma-separated
  // list of column names (blanks around names ignored). Errors: a name that is not a column
  // (InvalidArgument "unknown column <name> in fields").
  Result<std::vector<size_t>> SelectColumns(std::string_view fields) const;

 private:
  // How column i is bound, decided once from its field.
  enum class Kind : uint8_t {
    kNone,  // no field of that name
    kJson,
    kString,
    kInt32,
    kInt64,
    kUInt32,
    kUInt64,
    kDouble,
    kFloat,
    kBool,
    kEnum,
    kTimestamp,
  };

  static Kind KindOf(const google::protobuf::FieldDescriptor* f);
  Status AppendValue(const google::protobuf::Message& record, const google::protobuf::Reflection& r, size_t column,
                     db::Params& out) const;

  db::TableDef def_;
  std::vector<std::string> columns_;
  std::vector<const google::protobuf::FieldDescriptor*> fields_;
  std::vector<Kind> kinds_;
};

}  // namespace yv::tradegw

#endif  // YV_PLATFORM_TRADEGW_MODEL_RECORD_TABLE_H_
