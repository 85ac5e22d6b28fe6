/*
 * Tests gzip compression by round trips, by a look at the header bytes, by damaged streams and by
 * exchanging data with the gzip command. One set of samples, from a single byte to several
 * megabytes, serves both the round trips and the exchange. The damaged streams are made by cutting
 * or flipping bytes of a valid one, so each case aims at a particular part of the format.
 */
#include "platform/core/base/gzip.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "platform/core/base/test_support.h"

namespace core::base {
namespace {

using testing::HaveProgram;
using testing::RunProgram;

// The fixed seed gives the same bytes on every run. Random data hardly compresses, so 1 MiB
// outgrows the compressor's first buffer of 525312 bytes and exercises its growth.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

// The final resize may cut a UTF-8 character in half, which does not matter because the data is
// handled as plain bytes.
std::string Repetitive(size_t n) {
  std::string s;
  while (s.size() < n) s += "SHFE.rb2410,3500.0,10;行情;";
  s.resize(n);
  return s;
}

struct Sample {
  const char* name;
  std::string data;
};

std::vector<Sample> Samples() {
  return {
      {"one byte", "a"},
      {"text", "orders and logs of a backtest"},
      {"zeros", std::string(100000, '\0')},
      {"random 1 MiB", RandomBytes(1 << 20, 7)},
      {"repetitive 3 MiB", Repetitive(3 << 20)},
  };
}

TEST(GzipTest, RoundTripsEveryInput) {
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    yv::Result<std::string> packed = CompressBuf(s.data);
    // Asserted rather than expected, so that the value is read only when there is one.
    ASSERT_TRUE(packed.ok()) << packed.status().message();
    yv::Result<std::string> unpacked = UncompressBuf(*packed);
    ASSERT_TRUE(unpacked.ok()) << unpacked.status().message();
    EXPECT_EQ(*unpacked, s.data);
  }
  EXPECT_EQ(*CompressBuf(""), "");
  EXPECT_EQ(*UncompressBuf(""), "");
}

TEST(GzipTest, HeaderHasNoNameNoTimeAndMarksTheFastestLevel) {
  const std::string packed = *CompressBuf("hello");
  // A gzip member has at least a 10-byte header and an 8-byte trailer; the check also guards the
  // indexing below.
  ASSERT_GE(packed.size(), 18u);
  EXPECT_EQ(static_cast<uint8_t>(packed[0]), 0x1f);
  EXPECT_EQ(static_cast<uint8_t>(packed[1]), 0x8b);
  EXPECT_EQ(packed[2], 8) << "deflate";
  EXPECT_EQ(packed[3], 0) << "no flags: no name, comment or extra field";
  EXPECT_EQ(packed.substr(4, 4), std::string(4, '\0')) << "no modification time";
  EXPECT_EQ(packed[8], 4) << "fastest compression";
  // The repeated text must shrink to under a tenth, below 104857 bytes, so a stream that merely
  // stored its input would fail.
  EXPECT_LT(CompressBuf(Repetitive(1 << 20))->size(), (1u << 20) / 10);
}

TEST(GzipTest, ReadsConcatenatedMembersAsOneStream) {
  // Each call yields a complete member with its own header and trailer, so the decoder must start
  // anew twice within one input.
  const std::string joined = *CompressBuf("first member|") + *CompressBuf("second member|") + *CompressBuf("third");
  EXPECT_EQ(*UncompressBuf(joined), "first member|second member|third");
}

TEST(GzipTest, RefusesBadStreams) {
  const std::string good = *CompressBuf(Repetitive(5000));
  std::string bad_crc = good;
  // The trailer is a 4-byte checksum followed by a 4-byte length, so this flips a bit in the first
  // checksum byte. The last byte, flipped below, belongs to the length.
  bad_crc[bad_crc.size() - 8] ^= 0x01;
  std::string bad_length = good;
  bad_length[bad_length.size() - 1] ^= 0x01;
  std::string bad_body = good;
  // Byte 12 lies past the 10-byte header, inside the compressed data.
  bad_body[12] ^= 0x55;
  const Sample cases[] = {
      {"not gzip", "plain text, not a gzip stream"},
      {"zlib stream", std::string("\x78\x9c\x4b\x04\x00\x00\x62\x00\x62", 9)},
      {"truncated header", good.substr(0, 5)},
      {"truncated body", good.substr(0, good.size() / 2)},
      {"truncated trailer", good.substr(0, good.size() - 3)},
      {"checksum mismatch", bad_crc},
      {"length mismatch", bad_length},
      {"corrupt body", bad_body},
      {"garbage after a member", good + "trailing"},
      {"second member truncated", good + good.substr(0, 10)},
  };
  for (const Sample& c : cases) {
    yv::Result<std::string> got = UncompressBuf(c.data);
    ASSERT_FALSE(got.ok()) << c.name;
    // The prefix is part of the interface promised in the header, whichever check refused the
    // stream.
    EXPECT_TRUE(got.status().message().starts_with("gzip: ")) << c.name << ": " << got.status().message();
  }
}

TEST(GzipTest, CapsTheDecodedSize) {
  const std::string packed = *CompressBuf(std::string(1 << 20, 'x'));
  // The cap is inclusive: exactly 1048576 bytes pass, and a cap one byte lower fails.
  EXPECT_TRUE(UncompressBuf(packed, 1 << 20).ok());
  yv::Result<std::string> capped = UncompressBuf(packed, (1 << 20) - 1);
  ASSERT_FALSE(capped.ok());
  EXPECT_EQ(capped.status().message(), "gzip: uncompressed size exceeds 1048575 bytes");
}

TEST(GzipTest, InteroperatesWithTheGzipCommand) {
  // Without the command the test is skipped, not failed.
  if (!HaveProgram("gzip")) GTEST_SKIP() << "gzip is not installed";
  for (const Sample& s : Samples()) {
    SCOPED_TRACE(s.name);
    // Ours to the command.
    const testing::ProgramRun decoded = RunProgram({"gzip", "-dc"}, *CompressBuf(s.data));
    ASSERT_EQ(decoded.exit_code, 0);
    EXPECT_EQ(decoded.out, s.data);
    // The command's to ours, at its fastest and its default level.
    for (const char* level : {"-1", "-6", "-9"}) {
      const testing::ProgramRun encoded = RunProgram({"gzip", "-c", "-n", level}, s.data);
      ASSERT_EQ(encoded.exit_code, 0);
      yv::Result<std::string> got = UncompressBuf(encoded.out);
      ASSERT_TRUE(got.ok()) << level << ": " << got.status().message();
      EXPECT_EQ(*got, s.data) << level;
    }
  }
  // Two members made by the command, joined, read as one; and the command reads our joined members.
  const std::string a = RunProgram({"gzip", "-c"}, "alpha ").out;
  const std::string b = RunProgram({"gzip", "-c"}, "beta").out;
  // Checks joined members in both directions, since each side must carry on after the first
  // trailer.
  EXPECT_EQ(*UncompressBuf(a + b), "alpha beta");
  EXPECT_EQ(RunProgram({"gzip", "-dc"}, *CompressBuf("alpha ") + *CompressBuf("beta")).out, "alpha beta");
}

}  // namespace
}  // namespace core::base
