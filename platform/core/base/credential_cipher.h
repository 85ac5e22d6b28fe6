// Encryption of stored broker passwords: a 16-byte key derived from two texts, AES in CFB mode with a fresh
// random initialisation vector, and standard padded Base64 as the stored text. The stored form is
//   Base64(IV[16] || AES-CFB128(key, IV, plain text))
// with the cipher text exactly as long as the plain text; it carries no integrity check, so a wrong key or
// an altered text decrypts to other bytes without an error.
//
// Thread-safe; nothing is logged here and no key is kept.
#ifndef YV_PLATFORM_CORE_BASE_CREDENTIAL_CIPHER_H_
#define YV_PLATFORM_CORE_BASE_CREDENTIAL_CIPHER_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/util/status.h"

namespace core::base {

// The first 16 bytes of SHA-1(first || SHA-1(first) || second). Never fails.
std::string SaltedKey(std::string_view first, std::string_view second);

// The key of an account's stored password: SaltedKey of the account id and the account's creation time
// as a decimal count of Unix seconds ("1700000000", "-5").
std::string AccountCredentialKey(std::string_view account_id, int64_t created_at_unix_seconds);

// The stored text of `plain` under `key` (16, 24 or 32 bytes: AES-128, -192 or -256). Errors: another key
// length ("crypto/aes: invalid key size N"), a failure of the system's secure random source.
yv::Result<std::string> Encrypt(std::string_view key, std::string_view plain);

// The plain text of a stored text. Errors: text that is not strict standard Base64 ("illegal base64 data
// at input byte N", N the position of the first bad byte, or the length when the text ends early), a key
// of another length than 16, 24 or 32 bytes, fewer than 16 decoded bytes ("Ciphertext block size is too
// short!").
yv::Result<std::string> Decrypt(std::string_view key, std::string_view text);

// Standard Base64 (RFC 4648, "+" and "/", "=" padding), no line breaks.
std::string Base64Encode(std::string_view bytes);

// Strict standard Base64: the alphabet of Base64Encode, the length a multiple of 4, "=" only as the padding
// of the last group, unused bits of the last group 0, no line breaks or blanks.
yv::Result<std::string> Base64Decode(std::string_view text);

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_CREDENTIAL_CIPHER_H_
