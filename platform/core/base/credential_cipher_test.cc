/*
 * Checks key derivation, encryption and Base64 in two ways: against fixed expectations and, where
 * the openssl program is installed, against its output. The fixed cases cover round trips, key
 * lengths, short texts and the exact error messages, so a reworded message breaks them. The
 * comparisons run openssl as a child process, feed it raw bytes and match its standard output, and
 * they are skipped when the program is not found. Each test builds its own keys, so the tests
 * share no state and can run in any order.
 */
#include "platform/core/base/credential_cipher.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "platform/core/base/test_support.h"

namespace core::base {
namespace {

using testing::HaveProgram;
using testing::RunProgram;

// The loop variable is unsigned so that c >> 4 stays within 0 to 15; a negative char would index
// before the table. The openssl options -K and -iv also take their values in this form.
std::string Hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
  return out;
}

TEST(SaltedKeyTest, IsStableAndOrderSensitive) {
  const std::string key = SaltedKey("acc-1", "1700000000");
  EXPECT_EQ(key.size(), 16u);
  EXPECT_EQ(SaltedKey("acc-1", "1700000000"), key);
  EXPECT_NE(SaltedKey("1700000000", "acc-1"), key);
  EXPECT_NE(SaltedKey("acc-1", "1700000001"), key);
  // Ties the account key to the plain decimal form of the time, minus sign included. Another
  // number format would make stored passwords undecryptable.
  EXPECT_EQ(AccountCredentialKey("acc-1", 1700000000), key);
  EXPECT_EQ(AccountCredentialKey("acc-1", -5), SaltedKey("acc-1", "-5"));
  EXPECT_EQ(SaltedKey("", "").size(), 16u);
}

// The key is the first 16 bytes of SHA-1(first || SHA-1(first) || second), checked against openssl.
TEST(SaltedKeyTest, MatchesSha1OfTheSaltedInput) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  const struct {
    std::string first;
    std::string second;
  } cases[] = {{"acc-1", "1700000000"}, {"账户", "0"}, {"", ""}};
  for (const auto& c : cases) {
    const std::string inner = RunProgram({"openssl", "dgst", "-sha1", "-binary"}, c.first).out;
    // With -binary the digest is 20 raw bytes. The check stops the test if openssl printed hex or
    // nothing, before those bytes enter the outer hash.
    ASSERT_EQ(inner.size(), 20u);
    const std::string outer = RunProgram({"openssl", "dgst", "-sha1", "-binary"}, c.first + inner + c.second).out;
    ASSERT_EQ(outer.size(), 20u);
    EXPECT_EQ(Hex(SaltedKey(c.first, c.second)), Hex(outer.substr(0, 16))) << c.first << " / " << c.second;
  }
}

TEST(CredentialCipherTest, RoundTripsAndUsesAFreshIvEachTime) {
  const std::string key = SaltedKey("acc-1", "1700000000");
  const std::string texts[] = {
      "", "p", "secret-password", "密码: 中文 ✓", std::string(1000, 'x'), std::string("\0\x01\xff", 3)};
  for (const std::string& plain : texts) {
    yv::Result<std::string> a = Encrypt(key, plain);
    yv::Result<std::string> b = Encrypt(key, plain);
    ASSERT_TRUE(a.ok() && b.ok());
    // Base64 length of the IV plus the text: for "secret-password" it is (16 + 15 + 2) / 3 * 4 =
    // 44.
    EXPECT_EQ(a->size(), (16 + plain.size() + 2) / 3 * 4) << plain;
    // Holds for the empty text as well, because the IV alone makes the two results differ.
    EXPECT_NE(*a, *b);
    EXPECT_EQ(*Decrypt(key, *a), plain);
    EXPECT_EQ(*Decrypt(key, *b), plain);
  }
  EXPECT_EQ(Encrypt(key, "")->size(), 24u);
}

TEST(CredentialCipherTest, SupportsEveryAesKeySizeAndRefusesOthers) {
  for (size_t size : {16, 24, 32}) {
    const std::string key(size, 'k');
    EXPECT_EQ(*Decrypt(key, *Encrypt(key, "pw")), "pw") << size;
  }
  for (size_t size : {0, 5, 15, 17, 64}) {
    const std::string key(size, 'k');
    const std::string want = "crypto/aes: invalid key size " + std::to_string(size);
    EXPECT_EQ(Encrypt(key, "pw").status().message(), want);
    // The text is valid Base64, since Decrypt decodes first and would otherwise answer with a
    // decoding error instead of the key length.
    EXPECT_EQ(Decrypt(key, "AAAAAAAAAAAAAAAAAAAAAA==").status().message(), want);
  }
}

TEST(CredentialCipherTest, ShortOrWrongTexts) {
  const std::string key = SaltedKey("a", "b");
  // 15 bytes: too short; 16 bytes: an IV alone, the empty text.
  EXPECT_EQ(Decrypt(key, Base64Encode(std::string(15, 'i'))).status().message(), "Ciphertext block size is too short!");
  EXPECT_EQ(*Decrypt(key, Base64Encode(std::string(16, 'i'))), "");
  // Empty text decodes to zero bytes without an error, so it is the length check that refuses it.
  EXPECT_EQ(Decrypt(key, "").status().message(), "Ciphertext block size is too short!");
  // Another key yields other bytes, not an error.
  yv::Result<std::string> other = Decrypt(SaltedKey("a", "c"), *Encrypt(key, "secret-password"));
  ASSERT_TRUE(other.ok());
  EXPECT_NE(*other, "secret-password");
}

TEST(Base64Test, EncodesLikeTheStandardAlphabet) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {{"", ""},
               {"f", "Zg=="},
               {"fo", "Zm8="},
               {"foo", "Zm9v"},
               {"foob", "Zm9vYg=="},
               {"fooba", "Zm9vYmE="},
               {"foobar", "Zm9vYmFy"},
               {"\xfb\xff", "+/8="}};
  // The last case reaches both symbols of the alphabet: the bytes FB FF split into 62, 63 and 60,
  // which is "+/8" and one pad.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.out) << c.in;
    EXPECT_EQ(*Base64Decode(c.out), c.in) << c.out;
  }
}

TEST(Base64Test, DecoderIsStrict) {
  const struct {
    const char* text;
    size_t position;
  } cases[] = {
      {"Zm9vYmFy\n", 8},                                                           // line break
      {"Zm9v YmFy", 4},                                                            // blank
      {"-_8=", 0},                                                                 // URL-safe alphabet
      {"+_8=", 1},       {"Zm8", 3},                                               // padding missing
      {"Zg", 2},         {"Zg=", 3},      {"Zg=a", 3}, {"Z===", 1}, {"Zm9v=", 4},  // padding outside the last group
      {"Zg==Zm9v", 2},   {"Zh==", 1},                                              // bits that no byte holds
      {"Zm9=", 2},       {"Zm9vYm€=", 6},
  };
  // The position is where the decoder gives up, which need not be the odd character itself. "Zg="
  // gives 3, the text length, because the group is incomplete, while "Zm9=" gives 2, the character
  // with leftover bits. A character of several bytes is reported at its first byte.
  for (const auto& c : cases) {
    yv::Result<std::string> got = Base64Decode(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), "illegal base64 data at input byte " + std::to_string(c.position)) << c.text;
    // Decrypt must pass the decoder's message on unchanged.
    EXPECT_EQ(Decrypt(SaltedKey("a", "b"), c.text).status().message(), got.status().message()) << c.text;
  }
}

// The stored form is IV || AES-128-CFB: openssl enc reads ours and we read its output.
TEST(CredentialCipherTest, InteroperatesWithOpensslEnc) {
  if (!HaveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
  const std::string key = SaltedKey("acc-42", "1712345678");
  const std::string texts[] = {"p", "secret-password", "密码✓ with more than one block of text in it", ""};
  for (const std::string& plain : texts) {
    SCOPED_TRACE(plain);
    const std::string raw = *Base64Decode(*Encrypt(key, plain));
    const std::string iv = raw.substr(0, 16);
    // Passing -K and -iv makes openssl use these bytes directly instead of deriving a key from a
    // password. The first 16 bytes are cut off because enc expects cipher text alone on its input.
    const testing::ProgramRun dec =
        RunProgram({"openssl", "enc", "-d", "-aes-128-cfb", "-K", Hex(key), "-iv", Hex(iv), "-nosalt"}, raw.substr(16));
    ASSERT_EQ(dec.exit_code, 0);
    EXPECT_EQ(dec.out, plain);

    // Exactly 16 characters, so Decrypt takes all of them as the IV and nothing of the cipher
    // text.
    const std::string their_iv = "0123456789abcdef";
    const testing::ProgramRun enc =
        RunProgram({"openssl", "enc", "-aes-128-cfb", "-K", Hex(key), "-iv", Hex(their_iv), "-nosalt"}, plain);
    ASSERT_EQ(enc.exit_code, 0);
    // Equal sizes show that openssl added no padding or header, which Decrypt would return as
    // extra plain text.
    ASSERT_EQ(enc.out.size(), plain.size());
    EXPECT_EQ(*Decrypt(key, Base64Encode(their_iv + enc.out)), plain);
  }
  // Our Base64 is openssl's, without line breaks.
  const std::string bytes = "\x01\x02\xfe\xff any bytes at all";
  // -A makes openssl write a single line, so the outputs can be compared whole.
  EXPECT_EQ(Base64Encode(bytes), RunProgram({"openssl", "base64", "-A"}, bytes).out);
}

}  // namespace
}  // namespace core::base
