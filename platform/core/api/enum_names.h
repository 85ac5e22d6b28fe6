// Names of enumeration values of the schemas, for logs and texts.
//
// Records carry enumerated codes as plain int32 fields, so a field may hold any number; these
// lookups read the generated descriptors (built before main, immutable afterwards) and are
// thread-safe. They never fail.

#ifndef PLATFORM_CORE_API_ENUM_NAMES_H_
#define PLATFORM_CORE_API_ENUM_NAMES_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/generated_enum_reflection.h>

namespace core::api {

// The value name of `number` in `type` ("OrderStyle_Value"); a number the enumeration does not hold
// gives its decimal text ("20", "-1").
std::string EnumValueName(const google::protobuf::EnumDescriptor& type, int32_t number);

// The same for a generated enumeration type: EnumValueName<OrderStyle>(order.order_style()).
template <typename E>
requires google::protobuf::is_proto_enum<E>::value std::string EnumValueName(int32_t number) {
  return EnumValueName(*google::protobuf::GetEnumDescriptor<E>(), number);
}

// The number of the value named exactly `name` (case-sensitive) in `type`, or nullopt.
std::optional<int32_t> EnumValueNumber(const google::protobuf::EnumDescriptor& type, std::string_view name);

template <typename E>
requires google::protobuf::is_proto_enum<E>::value std::optional<int32_t> EnumValueNumber(std::string_view name) {
  return EnumValueNumber(*google::protobuf::GetEnumDescriptor<E>(), name);
}

}  // namespace core::api

#endif  // PLATFORM_CORE_API_ENUM_NAMES_H_
