// Masking of secrets (passwords, tokens, authorisation codes) before a value reaches a log, a banner or a
// printed record. Pure functions, thread-safe.
#ifndef YV_PLATFORM_CORE_UTIL_MASK_H_
#define YV_PLATFORM_CORE_UTIL_MASK_H_

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace yv {

// The text that stands for a secret.
inline constexpr std::string_view kSecretMask = "******";

// kSecretMask for a non-empty secret; an empty secret stays empty (so an unset secret reads as unset).
std::string MaskSecret(std::string_view secret);

// True when a field or key of this name holds a secret: its name contains, without regard to case,
// "password", "passwd", "pwd", "token", "secret", "auth_code", "authcode" or "apikey".
bool IsSecretKey(std::string_view key);

// A database connection text with its password masked. Understands URL forms ("mysql://user:pw@host/db"),
// DSN forms ("user:pw@tcp(host:3306)/db?..."), and key=value lists separated by blanks, ";" or "&"
// ("db=x user=root password=pw", "...?_auth_pass=pw"), where every key for which IsSecretKey holds
// (and "pass") is masked. A text without a password comes back unchanged.
std::string MaskDbSource(std::string_view source);

// Masks in place every object member whose key is a secret key (see IsSecretKey), at any depth; only
// string and number values are replaced, objects and arrays below such keys are walked.
void MaskJson(nlohmann::json& value);

// An argument vector for display with the values of secret options masked: "--token x", "--token=x",
// "-token x", "-password=x" and so on, for every option name for which IsSecretKey holds.
std::vector<std::string> MaskArgs(const std::vector<std::string>& args);

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_MASK_H_
