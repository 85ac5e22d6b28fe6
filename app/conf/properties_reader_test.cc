/*
 * Feeds literal texts to ReadProperties and checks the resulting tree or the exact error message.
 */
#include "app/conf/properties_reader.h"

#include <gtest/gtest.h>

namespace yv::conf {
namespace {

// Walks `path` through a copy of the tree. "<missing>" keeps an absent key apart from one with an
// empty value, such as "h =".
std::string Value(ConfigNode root, std::initializer_list<std::string> path) {
  ConfigNode* n = &root;
  for (const std::string& key : path) {
    n = n->Find(key);
    if (n == nullptr) return "<missing>";
  }
  return n->s;
}

TEST(PropertiesReaderTest, LinesSeparatorsEscapesAndContinuations) {
  // Mixes "\r\n", "\n" and a lone "\r" as line ends on purpose. In the C++ literals "\\\n" is a
  // trailing backslash before a line end, and "\\\\" is one escaped backslash in the file.
  auto got = ReadProperties(
      "# comment\r\n"
      "! comment\n"
      "   a.b = one\n"
      "a.c:two\r\n"
      "a.d three four\n"
      "e = con\\\n"
      "     tinued\n"
      "f = tab\\there\\u4e2d\\uD83D\\uDE00\n"
      "g\\ key = x\\=y\\:z\n"
      "h =\n"
      "i = last\n"
      "i = wins\r"
      "j = \\\\\n");
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(Value(*got, {"a", "b"}), "one");
  EXPECT_EQ(Value(*got, {"a", "c"}), "two");
  EXPECT_EQ(Value(*got, {"a", "d"}), "three four");
  EXPECT_EQ(Value(*got, {"e"}), "continued");
  EXPECT_EQ(Value(*got, {"f"}), "tab\there\xE4\xB8\xAD\xF0\x9F\x98\x80");
  EXPECT_EQ(Value(*got, {"g key"}), "x=y:z");
  EXPECT_EQ(Value(*got, {"h"}), "");
  EXPECT_EQ(Value(*got, {"i"}), "wins");
  EXPECT_EQ(Value(*got, {"j"}), "\\");
}

TEST(PropertiesReaderTest, Errors) {
  // Most cases put the fault on the second line, to check that the number is that of the offending
  // line.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a = 1\nb = \\uZZZZ", "line 2: invalid unicode escape"},
      {"a = 1\na.b = 2", "line 2: key \"a\" is also a value"},
      {"a.b = 2\na = 1", "line 2: key \"a\" is also a section"},
      {"a = \\uD800", "line 1: invalid unicode escape"},
  };
  for (const auto& c : cases) {
    auto got = ReadProperties(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.want);
  }
}

}  // namespace
}  // namespace yv::conf
