/*
 * Checks the code table, the JSON body and the whole error response. Binary statuses are assembled
 * by hand, byte by byte, so the parsing of details is tested against the wire format itself and
 * not against a generated status class.
 */
#include "platform/core/restgw/error_answer.h"

#include <gtest/gtest.h>

#include "platform/core/restgw/metadata_mapping.h"

namespace yv::gateway {
namespace {

TEST(ErrorAnswerTest, StatusOfEveryCode) {
  // The position in the array is the gRPC code, so the order of the entries matters.
  const int expected[] = {200, 408, 500, 400, 504, 404, 409, 403, 429, 400, 409, 400, 501, 500, 503, 500, 401};
  for (int code = 0; code <= 16; ++code) EXPECT_EQ(HttpStatusFromCode(code), expected[code]) << code;
  EXPECT_EQ(HttpStatusFromCode(17), 500);
  EXPECT_EQ(HttpStatusFromCode(-1), 500);
}

TEST(ErrorAnswerTest, BodyLeavesZeroValuesOut) {
  // The library writes ">" as "\u003e" (the same JSON text).
  EXPECT_EQ(*ErrorBodyJson(2, "count must > 0", ""),
            R"({"error":"count must \u003e 0","code":2,"message":"count must \u003e 0"})");
  // With an empty message both text fields disappear and only the code is left.
  EXPECT_EQ(*ErrorBodyJson(16, "", ""), R"({"code":16})");
  // Details: a google.rpc.Status with one Any (a google.protobuf.Duration of 1 s).
  // Status{details[3]: Any{type_url[1], value[2]: Duration{seconds[1]: 1}}}
  const std::string type_url = "type.googleapis.com/google.protobuf.Duration";
  std::string any;
  any += '\x0a';
  // A length below 128 fits in one varint byte. The URL has 44 characters, which makes the whole
  // Any 50 bytes, so the same shortcut works for both lengths.
  any += static_cast<char>(type_url.size());
  any += type_url;
  any += "\x12\x02\x08\x01";
  std::string status = "\x08\x05";
  status += '\x1a';
  status += static_cast<char>(any.size());
  status += any;
  Result<std::string> body = ErrorBodyJson(5, "gone", status);
  ASSERT_TRUE(body.ok()) << body.status().message();
  EXPECT_EQ(
      *body,
      R"({"error":"gone","code":5,"message":"gone","details":[{"@type":"type.googleapis.com/google.protobuf.Duration","value":"1s"}]})");
  // A detail of an unknown type cannot be written: 500 with the fixed body.
  std::string bad_any = "\x0a\x0btype.x/nope\x12\x02\x08\x01";
  std::string bad = "\x1a";
  bad += static_cast<char>(bad_any.size());
  bad += bad_any;
  // Code 5 would normally give 404; the 500 shows that the marshal failure overrides it.
  HttpResponse r = ErrorResponse(5, "gone", bad, {}, {}, Logger());
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, kMarshalFailureBody);
}

TEST(ErrorAnswerTest, ResponseCarriesMetadataAndContentType) {
  HttpResponse r = ErrorResponse(3, "bad", "", {{"x-a", "1"}, {"grpc-status", "3"}}, {{"x-t", "2"}}, Logger());
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(FindHeader(r.headers, "Content-Type").value_or(""), "application/json;charset=utf-8");
  EXPECT_EQ(FindHeader(r.headers, "Grpc-Metadata-x-a").value_or(""), "1");
  // The gRPC status key must not leak into the HTTP headers, although its neighbour x-a is passed
  // on with the prefix.
  EXPECT_FALSE(FindHeader(r.headers, "Grpc-Metadata-grpc-status"));
  EXPECT_EQ(FindHeader(r.headers, "Trailer").value_or(""), "Grpc-Trailer-x-t");
  ASSERT_EQ(r.trailers.size(), 1u);
  EXPECT_EQ(r.trailers[0], (std::pair<std::string, std::string>("Grpc-Trailer-x-t", "2")));
}

}  // namespace
}  // namespace yv::gateway
