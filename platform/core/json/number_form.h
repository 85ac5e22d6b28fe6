// The JSON number forms of floating-point fields, shared by every JSON form of records:
//  - double: protobuf's printer's form, "%.15g" when that reads back as the same value, else "%.17g";
//  - float: the shortest decimal text that reads back as the same float (10.46, 0.33333334, 1e-45), laid
//    out as the printer lays out its numbers (exponent form below 1e-4, and from 1e6 for up to six digits,
//    from 1e9 for seven to nine: 1e-07, 3.4e+38, 16777216). protobuf's printer writes a float that needs
//    seven to nine digits with nine (0.333333343, 1234.56702); ShortestFloats rewrites those numbers in its
//    output. The wire form of the field is untouched.
// NaN and the infinities are the texts "NaN", "Infinity" and "-Infinity" in both. Pure, thread-safe.
#ifndef YV_PLATFORM_CORE_JSON_NUMBER_FORM_H_
#define YV_PLATFORM_CORE_JSON_NUMBER_FORM_H_

#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>

namespace yv::json {

// Append the JSON form of `v`.
void AppendDoubleJson(double v, std::string& out);
void AppendFloatJson(float v, std::string& out);

// The same written at `w`, which has room for kMaxNumberJson bytes; answer the end of what they wrote.
inline constexpr size_t kMaxNumberJson = 32;
char* PutDoubleJson(double v, char* w);
char* PutFloatJson(float v, char* w);

// True when a record of `type` can hold a float anywhere: a float field, a google.protobuf.FloatValue, in
// itself or in a record, list or map it holds. Cached per type.
bool HoldsFloats(const google::protobuf::Descriptor* type);

// `printed` (protobuf's JSON of a record of `type`, with either form of names) with the number of each float
// field in the form above; every other byte as it was. Text that does not read as such JSON comes back as it
// is.
std::string ShortestFloats(const google::protobuf::Descriptor* type, std::string_view printed);

}  // namespace yv::json

#endif  // YV_PLATFORM_CORE_JSON_NUMBER_FORM_H_
