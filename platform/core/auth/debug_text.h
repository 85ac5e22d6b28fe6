// The text form of records in debug records: the compact protobuf text form with every secret masked.
// Pure functions; thread-safe.
#ifndef YV_PLATFORM_CORE_AUTH_DEBUG_TEXT_H_
#define YV_PLATFORM_CORE_AUTH_DEBUG_TEXT_H_

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace yv::rpc {

// The one-line text form of a record in which, at any depth, every non-empty string or bytes field with a
// secret name (yv::IsSecretKey), every string value of a map entry whose key is a secret name, and the
// "val"/"value" of a setting record whose "key" is a secret name read yv::kSecretMask.
std::string MaskedDebugText(const google::protobuf::Message& message);

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_DEBUG_TEXT_H_
