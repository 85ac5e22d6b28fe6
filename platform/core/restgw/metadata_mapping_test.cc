/*
 * Checks the mapping of request headers to call metadata and of answer metadata back to HTTP,
 * through the public functions alone. Each test builds a request or response from literal headers,
 * maps it in one call and looks up the resulting entries by key. Failures are compared by message,
 * so these tests also fix the wording of the errors.
 */
#include "platform/core/restgw/metadata_mapping.h"

#include <gtest/gtest.h>

namespace yv::gateway {
namespace {

HttpRequest RequestWith(HeaderList headers) {
  HttpRequest r;
  r.method = "GET";
  r.target = "/";
  r.headers = std::move(headers);
  r.peer_address = "127.0.0.1";
  return r;
}

// Returns the first entry for the key; nullopt tells a missing entry from one with an empty value.
std::optional<std::string> Value(const OutgoingCall& call, std::string_view key) {
  for (const auto& [k, v] : call.metadata) {
    if (k == key) return v;
  }
  return std::nullopt;
}

TEST(MetadataMappingTest, HeadersBecomeMetadata) {
  Result<OutgoingCall> call = MapRequestHeaders(RequestWith({
      {"Authorization", "Bearer t1"},
      {"Grpc-Metadata-X-ApiToken", "api-1"},
      {"grpc-metadata-trace-bin", "AAEC"},  // padded Base64
      {"Grpc-Metadata-raw-bin", "AAECAw"},  // unpadded
      {"X-ApiToken", "not passed"},
      {"User-Agent", "curl/8"},
      {"Host", "gw:8080"},
      {"X-Forwarded-For", "10.0.0.1"},
  }));
  ASSERT_TRUE(call.ok()) << call.status().message();
  EXPECT_EQ(Value(*call, "authorization"), "Bearer t1");
  EXPECT_EQ(Value(*call, "grpcgateway-authorization"), "Bearer t1");
  EXPECT_EQ(Value(*call, "x-apitoken"), "api-1");
  // The length is given because the value starts with a NUL byte, at which a plain literal would
  // end.
  EXPECT_EQ(Value(*call, "trace-bin"), std::string("\x00\x01\x02", 3));
  EXPECT_EQ(Value(*call, "raw-bin"), std::string("\x00\x01\x02\x03", 4));
  EXPECT_EQ(Value(*call, "grpcgateway-user-agent"), "curl/8");
  // No X-Forwarded-Host was sent, so Host stands in for it.
  EXPECT_EQ(Value(*call, "x-forwarded-host"), "gw:8080");
  // The peer address from RequestWith goes behind the address already listed.
  EXPECT_EQ(Value(*call, "x-forwarded-for"), "10.0.0.1, 127.0.0.1");
  EXPECT_FALSE(call->timeout);
  for (const auto& [k, v] : call->metadata) EXPECT_NE(k, "x-apitoken-plain");
}

TEST(MetadataMappingTest, EntriesGrpcCannotCarryAreDropped) {
  Result<OutgoingCall> call = MapRequestHeaders(RequestWith({
      {"Grpc-Metadata-Grpc-Status", "0"},
      {"Grpc-Metadata-Content-Type", "text/x"},
      {"Grpc-Metadata-Te", "trailers"},
      {"Grpc-Metadata-A!b", "v"},
      {"Grpc-Metadata-", "v"},
      {"Grpc-Metadata-Utf", "caf\xc3\xa9"},
      {"Grpc-Metadata-Ok", "fine"},
  }));
  ASSERT_TRUE(call.ok());
  EXPECT_EQ(Value(*call, "ok"), "fine");
  for (std::string_view key : {"grpc-status", "content-type", "te", "a!b", "", "utf"}) {
    EXPECT_FALSE(Value(*call, key)) << key;
  }
  // Seven headers go in and one survives; each of the other six must be reported as dropped.
  EXPECT_EQ(call->dropped.size(), 6u);
}

TEST(MetadataMappingTest, TimeoutsAndBinaryValues) {
  struct Case {
    const char* text;
    bool ok;
    int64_t ns;
  } cases[] = {
      {"2S", true, 2000000000},  {"100m", true, 100000000},   {"5u", true, 5000}, {"7n", true, 7},
      {"1M", true, 60000000000}, {"1H", true, 3600000000000}, {"2", false, 0},    {"S", false, 0},
      {"2s", false, 0},          {"-1S", false, 0},           {"1.5S", false, 0}, {"", false, 0},
  };
  // Units are case-sensitive: "1M" is a minute and "100m" a tenth of a second, while "2s" has no
  // valid unit.
  for (const Case& c : cases) {
    Result<std::chrono::nanoseconds> t = ParseGrpcTimeout(c.text);
    ASSERT_EQ(t.ok(), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(t->count(), c.ns) << c.text;
    } else {
      EXPECT_EQ(t.status().message(), "invalid grpc-timeout: " + std::string(c.text));
    }
  }
  Result<OutgoingCall> timed = MapRequestHeaders(RequestWith({{"Grpc-Timeout", "250m"}}));
  ASSERT_TRUE(timed.ok());
  EXPECT_EQ(timed->timeout, std::chrono::milliseconds(250));
  Result<OutgoingCall> bad = MapRequestHeaders(RequestWith({{"Grpc-Timeout", "soon"}}));
  EXPECT_EQ(bad.status().message(), "invalid grpc-timeout: soon");
  Result<OutgoingCall> bad_bin = MapRequestHeaders(RequestWith({{"Grpc-Metadata-X-Bin", "!!!!"}}));
  ASSERT_FALSE(bad_bin.ok());
  // rfind with position 0 tests for a prefix, so more text may follow the offset. The key appears
  // in lower case, "x-bin".
  EXPECT_EQ(bad_bin.status().message().rfind("invalid binary header x-bin: illegal base64 data at input byte 0", 0), 0u)
      << bad_bin.status().message();
}

TEST(MetadataMappingTest, AnswerMetadataGoesOutSafely) {
  HttpResponse r;
  // The binary value holds CR and LF, which could not stand raw in a header line; the repeated x-a
  // must yield two headers.
  AddAnswerMetadata(
      {{"x-a", "1"}, {"x-a", "2"}, {"blob-bin", std::string("\x00\xff\r\n", 4)}, {"grpc-encoding", "gzip"}},
      {{"x-t", "t"}}, r);
  EXPECT_EQ(FindHeaders(r.headers, "Grpc-Metadata-x-a").size(), 2u);
  EXPECT_EQ(FindHeader(r.headers, "Grpc-Metadata-blob-bin").value_or(""), EncodeBase64(std::string("\x00\xff\r\n", 4)));
  EXPECT_FALSE(FindHeader(r.headers, "Grpc-Metadata-grpc-encoding"));
  EXPECT_EQ(FindHeader(r.headers, "Trailer").value_or(""), "Grpc-Trailer-x-t");
  // One, none and two padding characters, depending on the input length modulo three.
  EXPECT_EQ(EncodeBase64("ab"), "YWI=");
  EXPECT_EQ(EncodeBase64("abc"), "YWJj");
  EXPECT_EQ(EncodeBase64("a"), "YQ==");
}

}  // namespace
}  // namespace yv::gateway
