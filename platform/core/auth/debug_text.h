// The text form of records in debug records: the compact protobuf text form with every secret masked.
// Pure functions; thread-safe.
#ifndef YV_PLATFORM_CORE_AUTH_DEBUG_TEXT_H_
#define YV_PLATFORM_CORE_AUTH_DEBUG_TEXT_H_

#include <string>
#include <string_view>

#include <google/protobuf/message.h>

namespace yv::rpc {

// The text that stands for a secret.
inline constexpr std::string_view kMaskText = "******";

// True when a field or map key of this name holds a secret: its name contains, in any letter case,
// "password", "passwd", "pwd", "token", "secret", "auth_code", "authcode" or "apikey".
bool IsSecretName(std::string_view name);

// The one-line text form of a record in which every non-empty string or bytes field with a secret name,
// and every string value of a map entry whose key is a secret name, reads kMaskText, at any depth.
std::string MaskedDebugText(const google::protobuf::Message& message);

}  // namespace yv::rpc

#endif  // YV_PLATFORM_CORE_AUTH_DEBUG_TEXT_H_
