/*
 * Turns a secret text into a self-contained Base64 string and back, using OpenSSL for hashing,
 * random bytes and AES. Encrypt builds one buffer, IV first and cipher text behind it, and
 * Base64Encode makes that buffer printable; Decrypt undoes the steps in reverse order. Both
 * directions run through Cfb, and the key length alone picks the AES variant. Nothing here keeps
 * state of its own between calls, and each OpenSSL context is freed by its unique_ptr on every
 * return path. Failures come back as a yv::Status, except in SaltedKey, which aborts.
 */
#include "platform/core/base/credential_cipher.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

namespace core::base {
namespace {

constexpr size_t kIvSize = 16;
constexpr size_t kKeySize = 16;
constexpr size_t kMaxUpdate = size_t{1} << 30;  // EVP counts in int
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// The nullptr answer is the only key length check. Cfb passes key.data() on without a length, so
// callers must test the result before they call it, or OpenSSL would read past a short key.
const EVP_CIPHER* CfbCipher(size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cfb128();
    case 24:
      return EVP_aes_192_cfb128();
    case 32:
      return EVP_aes_256_cfb128();
    default:
      return nullptr;
  }
}

yv::Status KeySizeError(size_t size) {
  return yv::Status::InvalidArgument("crypto/aes: invalid key size " + std::to_string(size));
}

// Reports the oldest queued OpenSSL error and drops the rest, so that a later failure on this
// thread does not pick up a stale code. With an empty queue the text is `what` alone.
std::string OpenSslError(std::string_view what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(what);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof(buf));
  return std::string(what) + ": " + buf;
}

// Runs AES-CFB over `in` into `out` (same length). `encrypt` selects the direction.
yv::Status Cfb(const EVP_CIPHER* cipher, std::string_view key, const unsigned char* iv, std::string_view in,
               unsigned char* out, bool encrypt) {
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv,
                                encrypt ? 1 : 0) != 1) {
    return yv::Status::Internal(OpenSslError("aes: cipher set-up failed"));
  }
  size_t done = 0;
  while (done < in.size()) {
    // Each piece is at most 2^30 bytes, which fits the int that EVP takes. An input of 2.5 * 2^30
    // bytes goes in as three pieces, and the context carries the CFB state from one to the next.
    const size_t feed = std::min(in.size() - done, kMaxUpdate);
    int len = 0;
    // CFB works as a stream cipher: an update gives out as many bytes as it takes in. That is why
    // `len` must equal `feed`, and why no final call is needed to flush a last block.
    if (EVP_CipherUpdate(ctx.get(), out + done, &len, reinterpret_cast<const unsigned char*>(in.data() + done),
                         static_cast<int>(feed)) != 1 ||
        static_cast<size_t>(len) != feed) {
      return yv::Status::Internal(OpenSslError("aes: cipher failed"));
    }
    done += feed;
  }
  return yv::Status::Ok();
}

// Maps a character to its 6-bit value, for instance 'b' to 1 + 26 = 27 and '7' to 7 + 52 = 59. '='
// also gives -1, so the decoder has to handle padding before it calls this.
int8_t DecodeChar(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<int8_t>(c - 'A');
  if (c >= 'a' && c <= 'z') return static_cast<int8_t>(c - 'a' + 26);
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0' + 52);
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

yv::Status Base64Error(size_t position) {
  return yv::Status::InvalidArgument("illegal base64 data at input byte " + std::to_string(position));
}

}  // namespace

std::string SaltedKey(std::string_view first, std::string_view second) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> inner{};
  unsigned int inner_len = 0;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // SHA-1 on memory cannot fail short of memory exhaustion; a failure there is a broken process.
  const bool ok = ctx && EVP_Digest(first.data(), first.size(), inner.data(), &inner_len, EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) == 1 &&
                  EVP_DigestUpdate(ctx.get(), first.data(), first.size()) == 1 &&
                  EVP_DigestUpdate(ctx.get(), inner.data(), inner_len) == 1 &&
                  EVP_DigestUpdate(ctx.get(), second.data(), second.size()) == 1 &&
                  EVP_DigestFinal_ex(ctx.get(), digest.data(), &digest_len) == 1;
  // The return type has no room for an error, so a failed hash must not go on as a key of zero
  // bytes. SHA-1 yields 20 bytes, of which the first 16 are kept.
  if (!ok || digest_len < kKeySize) std::abort();
  return std::string(reinterpret_cast<const char*>(digest.data()), kKeySize);
}

// Both values must be the same at decryption as at encryption: a creation time that differs by one
// second gives another key.
std::string AccountCredentialKey(std::string_view account_id, int64_t created_at_unix_seconds) {
  return SaltedKey(account_id, std::to_string(created_at_unix_seconds));
}

yv::Result<std::string> Encrypt(std::string_view key, std::string_view plain) {
  const EVP_CIPHER* cipher = CfbCipher(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  // Bytes 0 to 15 take the IV and the cipher text starts at byte 16. A plain text of 2 bytes makes
  // 18 raw bytes and 24 Base64 characters.
  std::string raw(kIvSize + plain.size(), '\0');
  auto* bytes = reinterpret_cast<unsigned char*>(raw.data());
  // A new IV for each call keeps equal texts under one key from giving equal stored texts.
  if (RAND_bytes(bytes, static_cast<int>(kIvSize)) != 1) {
    return yv::Status::Internal(OpenSslError("crypto/rand: secure random source failed"));
  }
  yv::Status status = Cfb(cipher, key, bytes, plain, bytes + kIvSize, /*encrypt=*/true);
  if (!status.ok()) return status;
  return Base64Encode(raw);
}

yv::Result<std::string> Decrypt(std::string_view key, std::string_view text) {
  // Decoding comes before the key check, so a malformed text is reported as a Base64 error even
  // when the key length is wrong too.
  yv::Result<std::string> raw = Base64Decode(text);
  if (!raw.ok()) return raw.status();
  const EVP_CIPHER* cipher = CfbCipher(key.size());
  if (cipher == nullptr) return KeySizeError(key.size());
  // This must come before the subtraction below, which would wrap around to a huge size for fewer
  // than 16 bytes. Exactly 16 bytes is valid and gives an empty plain text.
  if (raw->size() < kIvSize) return yv::Status::InvalidArgument("Ciphertext block size is too short!");
  const auto* iv = reinterpret_cast<const unsigned char*>(raw->data());
  std::string plain(raw->size() - kIvSize, '\0');
  yv::Status status = Cfb(cipher, key, iv, std::string_view(*raw).substr(kIvSize),
                          reinterpret_cast<unsigned char*>(plain.data()), /*encrypt=*/false);
  if (!status.ok()) return status;
  return plain;
}

std::string Base64Encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts stop sign extension where char is signed. "foo" is 0x666F6F, which splits
    // into 25, 38, 61 and 47, or "Zm9v".
    const uint32_t n = (static_cast<uint8_t>(bytes[i]) << 16) | (static_cast<uint8_t>(bytes[i + 1]) << 8) |
                       static_cast<uint8_t>(bytes[i + 2]);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  const size_t rest = bytes.size() - i;
  if (rest > 0) {
    // The missing low bytes stay 0, as the decoder demands. A lone "f" gives 25 and 32, then two
    // pads: "Zg==".
    uint32_t n = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) n |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(rest == 2 ? kAlphabet[(n >> 6) & 63] : '=');
    out.push_back('=');
  }
  return out;
}

yv::Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t group = 0; group < text.size(); group += 4) {
    int8_t v[4] = {0, 0, 0, 0};
    size_t data_chars = 4;
    for (size_t j = 0; j < 4; ++j) {
      const size_t pos = group + j;
      if (pos >= text.size()) return Base64Error(text.size());
      const char c = text[pos];
      if (c == '=') {
        // Padding: only in the last group, as "xx==" or "xxx=".
        if (j < 2) return Base64Error(pos);
        if (group + 4 > text.size()) return Base64Error(text.size());
        if (group + 4 != text.size()) return Base64Error(pos);
        // Reading pos + 1 stays in range because the group is known by now to end exactly at the
        // end of the text.
        if (j == 2 && text[pos + 1] != '=') return Base64Error(pos + 1);
        data_chars = j;
        break;
      }
      v[j] = DecodeChar(c);
      if (v[j] < 0) return Base64Error(pos);
    }
    // Padded places keep their initial 0. The casts cannot meet a negative value, since -1 has
    // already returned an error.
    const uint32_t n = (static_cast<uint32_t>(v[0]) << 18) | (static_cast<uint32_t>(v[1]) << 12) |
                       (static_cast<uint32_t>(v[2]) << 6) | static_cast<uint32_t>(v[3]);
    out.push_back(static_cast<char>(n >> 16));
    if (data_chars == 2) {
      // Refusing leftover bits leaves one spelling for each byte string. In "Zh==" the 'h' is 33,
      // whose low four bits are 0001, so the error names byte 1.
      if ((n & 0xFFFF) != 0) return Base64Error(group + 1);  // bits that no byte holds
      break;
    }
    out.push_back(static_cast<char>(n >> 8));
    if (data_chars == 3) {
      if ((n & 0xFF) != 0) return Base64Error(group + 2);
      break;
    }
    out.push_back(static_cast<char>(n));
  }
  return out;
}

}  // namespace core::base
