#include "platform/core/json/json_forms.h"

#include <gtest/gtest.h>

#include <memory>

#include "account.pb.h"
#include "common.pb.h"
#include "rtconf.pb.h"
#include "trade.service.pb.h"

namespace yv::json {
namespace {

TEST(JsonFormsTest, RestAndEventFormsOfOneRecord) {
  core::api::Orders orders;
  core::api::Order* order = orders.add_data();
  order->set_account_id("A1");
  order->set_volume(5);
  order->set_price(1.5);
  order->mutable_created_at()->set_seconds(1556676000);
  Result<std::string> rest = ToRestJson(orders);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, R"({"data":[{"account_id":"A1","price":1.5,"volume":"5","created_at":"2019-05-01T02:00:00Z"}]})");
  Result<std::string> event = ToEventJson(orders);
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(*event, R"({"data":[{"accountId":"A1","price":1.5,"volume":"5","createdAt":"2019-05-01T02:00:00Z"}]})");
  EXPECT_EQ(*ToRestJson(core::api::Cash()), "{}");
  // An empty list leaves the field out.
  core::api::Orders empty;
  empty.mutable_data();
  EXPECT_EQ(*ToRestJson(empty), "{}");
}

// The event form from an encoding alone is the record's own: written from the bytes, or by the printer from the
// decoded record where the wire writer leaves it to the printer; its failures are the record's.
TEST(JsonFormsTest, EventFormOfAnEncodingIsTheRecordsOwn) {
  core::api::Order order;
  order.set_account_id("A1");
  order.set_price(0.1 + 0.2);
  rtconf::api::RuntimeConfig config;  // bytes: left to the printer
  config.set_key("k");
  config.set_value(std::string("\xff\x00", 2));
  core::api::Log far;  // year 10000: no RFC 3339 text, an error either way
  far.mutable_created_at()->set_seconds(253402300800);
  const google::protobuf::Message* records[] = {&order, &config, &far};
  for (const google::protobuf::Message* record : records) {
    const std::string bytes = record->SerializeAsString();
    Result<std::string> expected = ToEventJson(*record);
    const std::unique_ptr<google::protobuf::Message> prototype(record->New());  // the type, no content
    Result<std::string> got = EncodedToEventJson(*prototype, bytes);
    ASSERT_EQ(got.ok(), expected.ok()) << record->GetTypeName();
    if (expected.ok()) {
      EXPECT_EQ(*got, *expected) << record->GetTypeName();
    } else {
      EXPECT_EQ(got.status().message(), expected.status().message()) << record->GetTypeName();
    }
  }
  Result<std::string> broken = EncodedToEventJson(config, std::string("\x0a\x05k", 3));  // cut inside a value
  EXPECT_FALSE(broken.ok());
}

TEST(JsonFormsTest, FirstJsonValueFindsTheExtent) {
  struct Case {
    const char* text;
    bool found;
    const char* value;
  } cases[] = {
      {"", false, ""},
      {" \t\r\n", false, ""},
      {"{}", true, "{}"},
      {"  {\"a\":\"}\"} trailing", true, "{\"a\":\"}\"}"},
      {"{\"a\":[1,{\"b\":\"\\\"}\"}]}{}", true, "{\"a\":[1,{\"b\":\"\\\"}\"}]}"},
      {"{\"a\":", true, "{\"a\":"},  // incomplete: the rest of the text, for the parser to refuse
      {"[1] x", true, "[1]"},
      {"123 456", true, "123"},
      {"\"s\" x", true, "\"s\""},
      {"null,", true, "null"},
  };
  for (const Case& c : cases) {
    std::optional<JsonSpan> span = FirstJsonValue(c.text);
    ASSERT_EQ(span.has_value(), c.found) << c.text;
    if (c.found) {
      EXPECT_EQ(std::string_view(c.text).substr(span->begin, span->end - span->begin), c.value) << c.text;
    }
  }
}

TEST(JsonFormsTest, FromRestJsonDecodesOneValueAndRefusesBadInput) {
  struct Case {
    const char* body;
    bool ok;
    bool value;
    const char* account_id;
  } cases[] = {
      {"", true, false, ""},
      {"   \n", true, false, ""},
      {R"({"account_id":"A"})", true, true, "A"},
      {R"({"accountId":"B"})", true, true, "B"},
      {" {\"account_id\":\"A\"}\r\n\t ", true, true, "A"},
      {R"({"account_id":"A"} and more)", false, false, ""},
      {R"({"account_id":"A"}{"account_id":"B"})", false, false, ""},
      {"{\"account_id\":\"A\"}\x01", false, false, ""},
      {R"({"nope":1})", false, false, ""},
      {R"({"account_id":)", false, false, ""},
      {R"({"account_id":5})", false, false, ""},
      {"[1]", false, false, ""},
      {R"({"use_cached_credentail":[1]})", false, false, ""},
  };
  for (const Case& c : cases) {
    trade::api::LoginReq req;
    req.set_password("left over");
    Result<bool> r = FromRestJson(c.body, &req);
    ASSERT_EQ(r.ok(), c.ok) << c.body;
    if (!c.ok) {
      EXPECT_FALSE(r.status().message().empty()) << c.body;
      EXPECT_EQ(req.ByteSizeLong(), 0u) << c.body;
      continue;
    }
    EXPECT_EQ(*r, c.value) << c.body;
    EXPECT_EQ(req.account_id(), c.account_id) << c.body;
    EXPECT_TRUE(req.password().empty()) << c.body;
  }
  trade::api::LoginReq req;
  const struct {
    const char* body;
    const char* error;
  } trailing[] = {
      {R"({"account_id":"A"} and more)", "invalid character 'a' after top-level value"},
      {R"({} {})", "invalid character '{' after top-level value"},
      {"{}\x01", "invalid character '\\x01' after top-level value"},
      {"{}'", "invalid character '\\x27' after top-level value"},
  };
  for (const auto& t : trailing) EXPECT_EQ(FromRestJson(t.body, &req).status().message(), t.error) << t.body;
  core::api::Order order;
  EXPECT_TRUE(FromEventJson(R"({"accountId":"A","volume":"7"})", &order).ok());
  EXPECT_EQ(order.volume(), 7);
  EXPECT_FALSE(FromEventJson(R"({"accountId":"A"} x)", &order).ok());
}

// A field named both ways in one object takes the value under its JSON name, in either order, in nested
// records and lists too; nothing else changes.
TEST(JsonFormsTest, TheJsonNameWinsOverTheSchemaName) {
  const struct {
    const char* body;
    const char* want;  // the decoded record's text form, or the error's start
    bool ok = true;
  } cases[] = {
      {.body = R"({"accountId":"B1","account_id":"A1"})", .want = R"(account_id: "B1")"},
      {.body = R"({"account_id":"A1","accountId":"B1"})", .want = R"(account_id: "B1")"},
      {.body = R"({"account_id":"A1","account_id":"A2"})", .want = R"(account_id: "A2")"},
      {.body = R"({"account\u005fid":"A1","accountId":"B1"})", .want = R"(account_id: "B1")"},
      {.body = R"({"cl_ord_ids":["a","b"],"clOrdIds":["c"],"symbols":["s"]})",
       .want = R"(symbols: "s" cl_ord_ids: "c")"},
      {.body = R"({"filter":{"limit":2},"account_id":"A1","accountId":"B1","properties":{"account_id":"p"}})",
       .want = R"(filter { limit: 2 } account_id: "B1" properties { key: "account_id" value: "p" })"},
      {.body = R"({"account_id":"A1","accountId":"B1","nope":1})", .want = "nope: Cannot find field.", .ok = false},
  };
  for (const auto& c : cases) {
    trade::api::GetOrdersReq req;
    Result<bool> r = FromRestJson(c.body, &req);
    ASSERT_EQ(r.ok(), c.ok) << c.body << ": " << r.status().message();
    if (c.ok) {
      EXPECT_EQ(req.ShortDebugString(), c.want) << c.body;
    } else {
      EXPECT_EQ(r.status().message().rfind(c.want, 0), 0u) << c.body << ": " << r.status().message();
    }
  }
  // Inside a list of records, each record on its own: a name in one record is no twin of a name in another.
  core::api::Orders orders;
  ASSERT_TRUE(FromRestJson(R"({"data":[{"account_id":"A","accountId":"B","cl_ord_id":"x"},{"accountId":"C"},)"
                           R"({"account_id":"D"}]})",
                           &orders)
                  .ok());
  ASSERT_EQ(orders.data_size(), 3);
  EXPECT_EQ(orders.data(0).account_id(), "B");
  EXPECT_EQ(orders.data(0).cl_ord_id(), "x");
  EXPECT_EQ(orders.data(1).account_id(), "C");
  EXPECT_EQ(orders.data(2).account_id(), "D");
}

}  // namespace
}  // namespace yv::json
