#include "platform/core/util/text.h"

#include <gtest/gtest.h>

namespace yv {
namespace {

TEST(TextTest, QuoteEscapesLikeAGoQuotedText) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", "\"\""},
      {".yvserv", "\".yvserv\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"line\nnext\ttab", "\"line\\nnext\\ttab\""},
      {"\x01", "\"\\x01\""},
      {"\xff", "\"\\xff\""},
      {"中文", "\"中文\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(TextTest, JsonStringEscapesControlsAndInvalidUtf8) {
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain", "\"plain\""},        {"q\"b\\", "\"q\\\"b\\\\\""},         {"\n\r\t\x1b", "\"\\n\\r\\t\\u001b\""},
      {"bad\xc3", "\"bad\\ufffd\""}, {"创建日志失败", "\"创建日志失败\""},
  };
  for (const auto& c : cases) {
    std::string out;
    AppendJsonString(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST(TextTest, CaseAndSplitHelpers) {
  EXPECT_TRUE(EqualsIgnoreCase("RpcPort", "rpcport"));
  EXPECT_FALSE(EqualsIgnoreCase("RpcPort", "rpcports"));
  EXPECT_TRUE(ContainsIgnoreCase("UserPassword", "password"));
  EXPECT_EQ(TrimSpace("  a b \t\n"), "a b");
  EXPECT_EQ(Split("a,,b", ','), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_EQ(Split("", ','), (std::vector<std::string>{""}));
}

}  // namespace
}  // namespace yv
