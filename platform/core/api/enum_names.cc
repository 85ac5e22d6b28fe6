/*
 * Converts between enumeration numbers and value names through descriptor lookups; a null value
 * descriptor means no match and selects the decimal text or nullopt.
 */
#include "platform/core/api/enum_names.h"

namespace core::api {

std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int32_t number) {
  if (const google::protobuf::EnumValueDescriptor* value = type.FindValueByNumber(number)) return value->name();
  return std::to_string(number);
}

std::optional<int32_t> EnumValueNumber(const google::protobuf::EnumDescriptor& type, std::string_view name) {
  if (const google::protobuf::EnumValueDescriptor* value = type.FindValueByName(std::string(name))) {
    return value->number();
  }
  return std::nullopt;
}

}  // namespace core::api
