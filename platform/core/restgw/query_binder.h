// Binding of REST request parts to fields of a protobuf request record by reflection: query-string parsing,
// the conversion of texts to field values, path variables and the population of a record from query
// parameters.
//
// Value texts by field type:
//  - integers: an optional sign (none for unsigned types), then "0x"/"0X" and hexadecimal digits, or "0" and
//    octal digits, or decimal digits, and nothing else; the value must fit the field (so "0x1f" is 31, "010"
//    is 8, while "08", "1.0", "0x", "" and, for 32 bits, "2147483648" are refused);
//  - bool: "1", "t", "T", "TRUE", "true", "True" and "0", "f", "F", "FALSE", "false", "False";
//  - float/double: a finite decimal number (exponent allowed);
//  - string: the text as it stands, which must be valid UTF-8; bytes: standard or URL-safe Base64, padded
//    or not; enumerations: a value name or a declared number;
//  - google.protobuf.Timestamp (RFC 3339), Duration ("1.5s"), the wrapper records by their value type,
//    FieldMask (comma-separated paths).
//
// Pure functions over the caller's records; thread-safe.
#ifndef YV_PLATFORM_CORE_RESTGW_QUERY_BINDER_H_
#define YV_PLATFORM_CORE_RESTGW_QUERY_BINDER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "platform/core/util/status.h"

namespace yv::gateway {

enum class QueryParsing {
  // Pairs separated by "&"; a bad percent escape or a ";" refuses the whole query.
  kStrict,
  // Pairs separated by "&" or ";"; a pair that cannot be decoded is skipped.
  kLenient,
};

// One query parameter: its decoded name and every value given under it, in order.
struct QueryParam {
  std::string name;
  std::vector<std::string> values;
};
// Distinct names in order of first appearance.
using QueryParams = std::vector<QueryParam>;

// Parses an HTML form query ("a=1&b=x+y&a=2"): "+" reads as a blank, percent escapes are decoded, a pair
// without "=" has the empty value, empty pairs are skipped. Errors (strict only, InvalidArgument):
// `invalid URL escape "%zz"`, "invalid semicolon separator in query".
Result<QueryParams> ParseQuery(std::string_view raw, QueryParsing mode);

// Adds the values of `more` after those of `into`, name by name.
void AppendQueryParams(QueryParams& into, const QueryParams& more);

// The integer rule, for a signed field of the given range. Error (InvalidArgument): the reason,
// `parsing "08": invalid syntax` or `parsing "2147483648": value out of range`.
Result<int64_t> ParseIntegerText(std::string_view text, int64_t min, int64_t max);
Result<uint64_t> ParseUnsignedText(std::string_view text, uint64_t max);

// Receives the informational notes of the population ("field not found in ..."); may be empty.
using NoteSink = std::function<void(const std::string& note)>;

// A chain of fields from a record type down to one field.
using FieldPath = std::vector<const google::protobuf::FieldDescriptor*>;

// Resolves a dotted path of schema field names ("account.account_id") from `type`. Error: a name that is not
// a field, or a step through a field that is not a singular record.
Result<FieldPath> ResolveFieldPath(const google::protobuf::Descriptor* type, std::string_view dotted);

// The dotted schema names of a path.
std::string FieldPathText(const FieldPath& path);

// Stores a path variable's text into the field at `path` (a singular scalar or enumeration), creating the
// records on the way. Error (InvalidArgument): "type mismatch, parameter: %s, error: %v" with `name` and the
// conversion's reason.
Status BindPathValue(google::protobuf::Message* record, const FieldPath& path, std::string_view name,
                     std::string_view text);

// Fills `record` from query parameters. A name "x[k]" addresses the map field x with key k (k is put in front
// of the values); the name is split at "." into field names, each matched exactly by schema name or
// lowerCamelCase JSON name. A parameter is skipped when a path of `filter` is a prefix of the fields it
// names (so a path-bound field is set from neither of its names), and ignored when a name matches no field
// (note "field not found in %T: %s"). A singular field takes the first value (note "too many field values:
// %s" when there are more); a list field becomes the list of all values; a map takes one entry from
// "x[k]=v". Records on the way are created only when the parameter is stored. Errors (InvalidArgument, the
// first one found, `record` then partly filled): a value that does not convert; a name that goes on below a
// singular non-record field ("unexpected nested field %s in %s") or below a list or map ("unexpected
// repeated field in %s"); a name that ends at a record that takes no text; a map parameter without one key
// and one value.
Status PopulateQuery(google::protobuf::Message* record, const QueryParams& params, const std::vector<FieldPath>& filter,
                     const NoteSink& note);

}  // namespace yv::gateway

#endif  // YV_PLATFORM_CORE_RESTGW_QUERY_BINDER_H_
