// The nine REST routes of the trade gateway service against `yvterm-serv serve` and yvplat-sim, by curl:
// each route for the owner and for another user, without a token, with bad bodies and bad query values, and
// with account ids that cannot stand as a topic level or file name.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/serve_fixture.h"

namespace yv::testing {
namespace {

constexpr char kToken1[] = "demo-token-1";  // user u1 of the default fixture
constexpr char kToken2[] = "demo-token-2";  // user u2

class TradeGwRestTest : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_NO_FATAL_FAILURE(StartServing());
  }

  HttpAnswer Call(const std::string& method, const std::string& path, const std::string& token,
                  const std::optional<std::string>& body = std::nullopt) {
    return Curl(method, RestUrl(path), token, body);
  }

  // The account ids the user's list holds, with the title of `id` in `title`.
  std::vector<std::string> Listed(const std::string& token, const std::string& id = "", std::string* title = nullptr) {
    const HttpAnswer a = Call("GET", "/v3/account-connections", token);
    EXPECT_EQ(a.status, 200) << a.body;
    std::vector<std::string> out;
    const auto j = nlohmann::json::parse(a.body, nullptr, false);
    if (j.is_discarded() || !j.contains("data")) return out;
    for (const auto& c : j["data"]) {
      out.push_back(c["account"].value("account_id", ""));
      if (title != nullptr && out.back() == id) *title = c["account"].value("title", "");
    }
    return out;
  }
};

TEST_F(TradeGwRestTest, NineRoutesForTheOwnerOnly) {
  // 1. POST: u1 adds A1 (the body's id), u2 adds B1.
  HttpAnswer a = Call("POST", "/v3/account-connections", kToken1,
                      R"({"account":{"account_id":"A1","title":"first"},"channel_id":"none","conn_type":2})");
  ASSERT_EQ(a.status, 200) << a.body;
  EXPECT_EQ(nlohmann::json::parse(a.body)["account"]["account_name"], "A1");
  ASSERT_EQ(Call("POST", "/v3/account-connections", kToken2, R"({"account":{"account_id":"B1"}})").status, 200);

  // 2. GET: each user sees their own; the query keys narrow the list.
  EXPECT_EQ(Listed(kToken1), std::vector<std::string>{"A1"});
  EXPECT_EQ(Listed(kToken2), std::vector<std::string>{"B1"});
  a = Call("GET", "/v3/account-connections?accountIds=B1&account_ids=A1", kToken1);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(nlohmann::json::parse(a.body)["data"].size(), 1u) << a.body;
  a = Call("GET", "/v3/account-connections?account_ids=B1", kToken1);
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "{}");  // another user's account is not listed

  // 3. PUT: the path's id wins over the body's; another user's change does nothing.
  ASSERT_EQ(
      Call("PUT", "/v3/account-connections/A1", kToken1, R"({"account":{"account_id":"B1","title":"mine"}})").status,
      200);
  ASSERT_EQ(Call("PUT", "/v3/account-connections/A1", kToken2, R"({"account":{"title":"theirs"}})").status, 200);
  std::string title;
  Listed(kToken1, "A1", &title);
  EXPECT_EQ(title, "mine");
  Listed(kToken2, "B1", &title);
  EXPECT_EQ(title, "");

  // 5. GET statuses: the owner's account and a foreign one both answer, the foreign one as unknown (5).
  a = Call("GET", "/v3/account-statuses?account_ids=A1&account_ids=B1&filter.limit=0x10", kToken1);
  ASSERT_EQ(a.status, 200) << a.body;
  const auto statuses = nlohmann::json::parse(a.body)["data"];
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_EQ(statuses[1]["status"]["state"], 5);

  // 6. PATCH cum-inout: the path's id wins over the body's.
  EXPECT_EQ(
      Call("PATCH", "/v3/account-connections/A1/cash/cum-inout", kToken1, R"({"cum_inout":1000.5,"account_id":"B1"})")
          .status,
      200);

  // 7, 9, 8: the credential of the owner's account; another user's calls fail or see none.
  EXPECT_EQ(Call("GET", "/v3/account-connections/A1/credential", kToken1).body, "{}");
  ASSERT_EQ(Call("PATCH", "/v3/account-connections/A1/credential", kToken1, R"({"password":"s3cret"})").status, 200);
  a = Call("GET", "/v3/account-connections/A1/credential?account_id=B1", kToken1);
  EXPECT_EQ(nlohmann::json::parse(a.body)["has_credential"], true) << a.body;
  EXPECT_EQ(Call("GET", "/v3/account-connections/A1/credential", kToken2).body, "{}");
  a = Call("PATCH", "/v3/account-connections/A1/credential", kToken2, R"({"password":"x"})");
  EXPECT_EQ(a.status, 500);
  EXPECT_NE(a.body.find("Account not exist."), std::string::npos) << a.body;
  a = Call("DELETE", "/v3/account-connections/A1/credential", kToken2);
  EXPECT_EQ(a.status, 500) << a.body;
  EXPECT_EQ(nlohmann::json::parse(Call("GET", "/v3/account-connections/A1/credential", kToken1).body)["has_credential"],
            true);
  ASSERT_EQ(Call("DELETE", "/v3/account-connections/A1/credential", kToken1).status, 200);
  EXPECT_EQ(Call("GET", "/v3/account-connections/A1/credential", kToken1).body, "{}");

  // 4. DELETE: another user's delete leaves the account; the owner's removes it.
  ASSERT_EQ(Call("DELETE", "/v3/account-connections?account_ids=A1", kToken2).status, 200);
  EXPECT_EQ(Listed(kToken1), std::vector<std::string>{"A1"});
  ASSERT_EQ(Call("DELETE", "/v3/account-connections?account_ids=A1&account_ids=B1", kToken1).status, 200);
  EXPECT_TRUE(Listed(kToken1).empty());
  EXPECT_EQ(Listed(kToken2), std::vector<std::string>{"B1"});
}

TEST_F(TradeGwRestTest, RefusalsAnswerTheirStatusAndText) {
  ASSERT_EQ(Call("POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"A1"}})").status, 200);
  struct Case {
    std::string method, path, token;
    std::optional<std::string> body;
    int status;
    std::string text;  // in the answer's body
  } cases[] = {
      // Without a token: 401 with the JSON error body, on every route.
      {"POST", "/v3/account-connections", "", "{}", 401, "\"code\":16"},
      {"GET", "/v3/account-connections", "", {}, 401, "\"code\":16"},
      {"PUT", "/v3/account-connections/A1", "", "{}", 401, "\"code\":16"},
      {"DELETE", "/v3/account-connections", "", {}, 401, "\"code\":16"},
      {"GET", "/v3/account-statuses", "", {}, 401, "\"code\":16"},
      {"PATCH", "/v3/account-connections/A1/cash/cum-inout", "", "{}", 401, "\"code\":16"},
      {"PATCH", "/v3/account-connections/A1/credential", "", "{}", 401, "\"code\":16"},
      {"DELETE", "/v3/account-connections/A1/credential", "", {}, 401, "\"code\":16"},
      {"GET", "/v3/account-connections/A1/credential", "", {}, 401, "\"code\":16"},
      // Bad bodies and query values: 400 with the converter's text.
      {"POST", "/v3/account-connections", kToken1, "{", 400, "\"code\":3"},
      {"POST", "/v3/account-connections", kToken1, R"({"nosuch":1})", 400, "nosuch"},
      {"PATCH", "/v3/account-connections/A1/cash/cum-inout", kToken1, R"({"cum_inout":"lots"})", 400, "cum_inout"},
      {"GET", "/v3/account-statuses?filter.limit=2147483648", kToken1, {}, 400, "\"code\":3"},
      {"GET", "/v3/account-connections?filter.limit=ten", kToken1, {}, 400, "\"code\":3"},
      {"GET", "/v3/account-connections?filter=1", kToken1, {}, 400, "\"code\":3"},
      // Account ids that could not be a topic level or a file name.
      {"POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"a/b"}})", 500, "must not contain"},
      {"POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"a+b"}})", 500, "must not contain"},
      {"POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":"a#b"}})", 500, "must not contain"},
      {"POST", "/v3/account-connections", kToken1, R"({"account":{"account_id":".."}})", 500, "must not contain"},
      // A "/" in a path id, even encoded, addresses no route.
      {"PATCH", "/v3/account-connections/A1%2Fx/credential", kToken1, R"({"password":"p"})", 404, "Not Found"},
  };
  for (const Case& c : cases) {
    const HttpAnswer a = Call(c.method, c.path, c.token, c.body);
    EXPECT_EQ(a.status, c.status) << c.method << " " << c.path << " " << c.body.value_or("") << ": " << a.body;
    EXPECT_NE(a.body.find(c.text), std::string::npos) << c.method << " " << c.path << ": " << a.body;
  }
  // Nothing of the refused requests was stored.
  const HttpAnswer list = Call("GET", "/v3/account-connections", kToken1);
  EXPECT_EQ(nlohmann::json::parse(list.body)["data"].size(), 1u) << list.body;
}

}  // namespace
}  // namespace yv::testing
