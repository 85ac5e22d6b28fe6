/*
 * Checks that a secret is replaced by six asterisks, whatever its length, while the text around it
 * stays readable. The tests cover database source strings, single keys and values, JSON documents
 * and command-line arguments, and compare results whole, so damage to the surrounding text fails
 * too.
 */
#include "platform/core/util/mask.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace yv {
namespace {

// Sources without a password must come back unchanged. A password that holds separators itself,
// such as p@ss/w:rd, is masked up to the last @, and a quoted value goes together with its quotes.
TEST(MaskTest, DbSourcePasswordsAreMaskedInEveryForm) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/home/u/.local/share/Brennick3/data/yv3data.lib", "/home/u/.local/share/Brennick3/data/yv3data.lib"},
      {"file:/tmp/x.db?cache=shared&mode=rwc", "file:/tmp/x.db?cache=shared&mode=rwc"},
      {"root:s3cret@tcp(127.0.0.1:3306)/yv?charset=utf8", "root:******@tcp(127.0.0.1:3306)/yv?charset=utf8"},
      {"root:p@ss/w:rd@tcp(db:3306)/yv", "root:******@tcp(db:3306)/yv"},
      {"root@tcp(127.0.0.1:3306)/yv", "root@tcp(127.0.0.1:3306)/yv"},
      {"mysql://root:s3cret@db:3306/yv", "mysql://root:******@db:3306/yv"},
      {"db=yv user=root password=s3cret host=127.0.0.1 port=3306",
       "db=yv user=root password=****** host=127.0.0.1 port=3306"},
      {"db=yv user=root password='a b c' host=h", "db=yv user=root password=****** host=h"},
      {"db=yv;user=root;pwd=s3cret", "db=yv;user=root;pwd=******"},
      {"/tmp/x.db?_auth_user=a&_auth_pass=s3cret", "/tmp/x.db?_auth_user=a&_auth_pass=******"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskDbSource(c.in), c.want) << c.in;
}

TEST(MaskTest, SecretKeysAndSecrets) {
  EXPECT_TRUE(IsSecretKey("Token"));
  EXPECT_TRUE(IsSecretKey("ApiToken"));
  EXPECT_TRUE(IsSecretKey("password"));
  EXPECT_TRUE(IsSecretKey("auth_code"));
  EXPECT_FALSE(IsSecretKey("account_id"));
  EXPECT_EQ(MaskSecret("abc"), "******");
  // An empty secret stays empty, so an unset value can still be told from a hidden one.
  EXPECT_EQ(MaskSecret(""), "");
}

TEST(MaskTest, JsonMembersAreMaskedAtAnyDepth) {
  nlohmann::json doc = nlohmann::json::parse(
      R"({"account":"a1","password":"pw","login":{"auth_code":"x","token":"","n":[{"Password":5}]}})");
  MaskJson(doc);
  // nlohmann::json sorts object keys by default, so login now comes before password. The number 5
  // turns into a string.
  EXPECT_EQ(doc.dump(), R"({"account":"a1","login":{"auth_code":"******","n":[{"Password":"******"}],"token":""},)"
                        R"("password":"******"})");
}

TEST(MaskTest, ArgsWithSecretOptionsAreMasked) {
  const std::vector<std::string> args = {"kestrion", "--rpc",       "9000",         "--token",
                                         "abc",      "-password=x", "--account_id", "a1"};
  EXPECT_EQ(MaskArgs(args), (std::vector<std::string>{"kestrion", "--rpc", "9000", "--token", "******",
                                                      "-password=******", "--account_id", "a1"}));
}

}  // namespace
}  // namespace yv
