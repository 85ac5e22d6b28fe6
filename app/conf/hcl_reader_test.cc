/*
 * Checks ReadHcl through its public result only: one text that uses most forms of the syntax is
 * compared value by value, and a table of broken texts is compared by the exact message, position
 * included. At looks up a member of a table for the first of these.
 */
#include "app/conf/hcl_reader.h"

#include <gtest/gtest.h>

namespace yv::conf {
namespace {

// Reports a missing key as a failure and still returns a node, so the checks after it go on. That
// node is static because a reference is returned.
const ConfigNode& At(const ConfigNode& n, const std::string& key) {
  for (const auto& [k, v] : n.members) {
    if (k == key) return v;
  }
  static const ConfigNode kMissing;
  ADD_FAILURE() << "no key " << key;
  return kMissing;
}

TEST(HclReaderTest, BlocksLabelsHeredocsAndValues) {
  auto got = ReadHcl(R"(
    # comment
    a = 1
    b = -2.5
    c = "x\ty\u00e9\"q\""
    d = [1, "two", true, {e = 3}]
    f = 0x1F
    doc = <<EOF
line one
  line two
EOF
    ind = <<-EOT
      kept
        deeper
      EOT
    Service "alpha" {
      Port = 1
    }
    Service "beta" { Port = 2 }
    "quoted key" = false
  )");
  ASSERT_TRUE(got.ok()) << got.status().message();
  const ConfigNode& root = *got;
  EXPECT_EQ(At(root, "a").i, 1);
  EXPECT_DOUBLE_EQ(At(root, "b").f, -2.5);
  EXPECT_EQ(At(root, "c").s, "x\ty\xC3\xA9\"q\"");
  ASSERT_EQ(At(root, "d").items.size(), 4u);
  EXPECT_EQ(At(root, "d").items[3].kind, ConfigNode::Kind::kTable);
  EXPECT_EQ(At(root, "f").i, 31);
  EXPECT_EQ(At(root, "doc").s, "line one\n  line two\n");
  EXPECT_EQ(At(root, "ind").s, "kept\n  deeper\n");
  const ConfigNode& services = At(root, "Service");
  ASSERT_EQ(services.kind, ConfigNode::Kind::kList);
  ASSERT_EQ(services.items.size(), 2u);
  // Each labelled block becomes a table holding its label as the only key, so the label is one
  // step above Port.
  EXPECT_EQ(At(At(services.items[0], "alpha"), "Port").i, 1);
  EXPECT_EQ(At(At(services.items[1], "beta"), "Port").i, 2);
  EXPECT_FALSE(services.b);  // internal marks are cleared
  EXPECT_EQ(At(root, "quoted key").kind, ConfigNode::Kind::kBool);
}

TEST(HclReaderTest, Errors) {
  // Positions count from 1 and name the place where the trouble starts: the second key of a
  // duplicate, the opening quote or "<<" of something left open, the backslash of a bad escape.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {"a = 1\na = 2", "At 2:1: key \"a\" given more than once"},
      {"a = \"open", "At 1:5: literal not terminated"},
      {"a = \"bad\\q\"", "At 1:9: invalid escape sequence"},
      {"a 1", "At 1:3: expected \"=\" or \"{\" after key \"a\", got number"},
      {"a = [1 2]", "At 1:8: expected \",\" or \"]\", got number"},
      {"a = 12abc", "At 1:5: invalid number \"12abc\""},
      {"/* never closed", "At 1:1: comment not terminated"},
      {"a = @", "At 1:5: illegal char \"@\""},
      {"x = <<EOF\nno end\n", "At 1:5: heredoc not terminated"},
  };
  for (const auto& c : cases) {
    auto got = ReadHcl(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.status().message(), c.want) << c.text;
  }
}

}  // namespace
}  // namespace yv::conf
