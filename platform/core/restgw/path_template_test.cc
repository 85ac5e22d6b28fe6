/*
 * Checks path templates from both ends: which texts parse, and which request paths a parsed
 * template accepts and what it captures from them. The matching test runs the whole chain a
 * request takes, from Parse over SplitRequestPath to Match, so a change to decoding or splitting
 * shows up there as well. Tables drive the tests, and a failing row prints its template or path. A
 * fatal check on a row ends that test, so later rows go unreported until it is mended.
 */
#include "platform/core/restgw/path_template.h"

#include <gtest/gtest.h>

namespace yv::gateway {
namespace {

TEST(PathTemplateTest, ParsesTheGrammarAndRefusesDepartures) {
  struct Case {
    const char* text;
    bool ok;
    size_t variables;
    const char* verb;
  } cases[] = {
      {"/v3/account-trade/orders", true, 0, ""},
      {"/v3/account-trade/positions/{account_id}/{symbol}/{side}", true, 3, ""},
      {"/v3/account-connections/{account.account_id}", true, 1, ""},
      {"/v1/{name=shelves/*/books/*}", true, 1, ""},
      {"/v1/files/{path=**}", true, 1, ""},
      {"/v1/things/*:batchGet", true, 0, "batchGet"},
      {"/v1/{x}:do", true, 1, "do"},
      {"v3/no-slash", false, 0, ""},
      {"/v3//double", false, 0, ""},
      {"/v3/{unterminated", false, 0, ""},
      {"/v3/{1bad}", false, 0, ""},
      {"/v3/{a}/{a}", false, 0, ""},
      {"/v3/{a={b}}", false, 0, ""},
      {"/v3/x:", false, 0, ""},
      {"/**/x/**", false, 0, ""},
      {"/v3/{a.}", false, 0, ""},
      {"/v3/}", false, 0, ""},
  };
  for (const Case& c : cases) {
    Result<PathTemplate> t = PathTemplate::Parse(c.text);
    ASSERT_EQ(t.ok(), c.ok) << c.text << ": " << t.status().message();
    // A refused row has no template to look at, so its variable count and verb are placeholders.
    // Only the common start of the error text is checked, which leaves the detail after it free to
    // change.
    if (!c.ok) {
      EXPECT_NE(t.status().message().find("bad path template"), std::string::npos) << c.text;
      continue;
    }
    EXPECT_EQ(t->variables().size(), c.variables) << c.text;
    EXPECT_EQ(t->verb(), c.verb) << c.text;
  }
}

// Expected captures are compared as an ordered list of field path and text, so both the order and
// the dotted name ("account.account_id") count. In rows that must not match, the list is not read.
TEST(PathTemplateTest, MatchesSegmentsAndCapturesVariables) {
  struct Case {
    const char* templ;
    const char* path;
    bool trailing_colon;
    bool matches;
    PathTemplate::Captures captures;
  } cases[] = {
      {"/v3/account-trade/cash/{account_id}", "/v3/account-trade/cash/A", false, true, {{"account_id", "A"}}},
      // An empty last segment is a value.
      {"/v3/account-trade/cash/{account_id}", "/v3/account-trade/cash/", false, true, {{"account_id", ""}}},
      // A colon inside a variable is part of the value.
      {"/v3/account-trade/cash/{account_id}", "/v3/account-trade/cash/A:b", false, true, {{"account_id", "A:b"}}},
      {"/v3/term-serv/groups/{group_id}", "/v3/term-serv/groups/G:", true, true, {{"group_id", "G:"}}},
      // A segment left over, or one missing.
      {"/v3/account-trade/cash/{account_id}", "/v3/account-trade/cash/A/x", false, false, {}},
      {"/v3/account-trade/cash/{account_id}", "/v3/account-trade/cash", false, false, {}},
      // Literals compare exactly, case included.
      {"/v3/account-trade/statuses", "/v3/Account-trade/statuses", false, false, {}},
      {"/v3/term-serv/status", "/v3/term-serv/status:x", true, false, {}},
      {"/v3/term-serv/status", "/v3/term-serv/status:", true, true, {}},
      {"/v3/term-serv/status", "/v3/term-serv/status:", false, false, {}},
      // An encoded "/" splits like a plain one.
      {"/v3/strategies/{strategy_id}", "/v3/strategies/a%2Fb", false, false, {}},
      {"/v3/strategies/{strategy_id}", "/v3/strategies/a%20b", false, true, {{"strategy_id", "a b"}}},
      {"/v3/account-connections/{account.account_id}",
       "/v3/account-connections/A1",
       false,
       true,
       {{"account.account_id", "A1"}}},
      {"/v1/{name=shelves/*/books/*}", "/v1/shelves/s1/books/b2", false, true, {{"name", "shelves/s1/books/b2"}}},
      {"/v1/{name=shelves/*/books/*}", "/v1/shelves/s1/bookz/b2", false, false, {}},
      {"/v1/files/{path=**}", "/v1/files/a/b/c", false, true, {{"path", "a/b/c"}}},
      {"/v1/files/{path=**}", "/v1/files", false, true, {{"path", ""}}},
      {"/v1/{x}:do", "/v1/thing:do", false, true, {{"x", "thing"}}},
      {"/v1/{x}:do", "/v1/thing", false, false, {}},
  };
  for (const Case& c : cases) {
    Result<PathTemplate> t = PathTemplate::Parse(c.templ);
    ASSERT_TRUE(t.ok()) << c.templ;
    // Decoding happens here, before matching: "/v3/strategies/a%2Fb" becomes the four segments v3,
    // strategies, a and b, one more than the template's three elements can take.
    Result<std::vector<std::string>> segments = SplitRequestPath(c.path);
    ASSERT_TRUE(segments.ok()) << c.path;
    auto captures = t->Match(*segments, c.trailing_colon);
    // This has to be a fatal check, because the comparison below dereferences the optional.
    ASSERT_EQ(captures.has_value(), c.matches) << c.templ << " vs " << c.path;
    if (c.matches) {
      EXPECT_EQ(*captures, c.captures) << c.templ << " vs " << c.path;
    }
  }
}

// Messages are compared in full, including the cut-off escapes "%4" and "%", which are reported
// just as far as the path goes.
TEST(PathTemplateTest, SplitRequestPathRefusesBadPaths) {
  struct Case {
    const char* path;
    const char* error;
  } cases[] = {
      {"v3/x", "path must begin with \"/\""},    {"", "path must begin with \"/\""},
      {"/v3/%zz", "invalid URL escape \"%zz\""}, {"/v3/%4", "invalid URL escape \"%4\""},
      {"/v3/%", "invalid URL escape \"%\""},
  };
  for (const Case& c : cases) {
    Result<std::vector<std::string>> r = SplitRequestPath(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    EXPECT_EQ(r.status().message(), c.error) << c.path;
  }
  // One path covers three rules: "%41" decodes to "A", a "+" in a path stays a plus, and the
  // closing "/" yields an empty last segment.
  Result<std::vector<std::string>> ok = SplitRequestPath("/a/%41+b/");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "A+b", ""}));
}

}  // namespace
}  // namespace yv::gateway
