/*
 * Checks that the frame reader finds the same PUBLISH packets however the byte stream is cut up.
 * Packets encoded by the broker's own encoder, or written by hand when they must be malformed, go
 * through Feed, whose visitor records what it is shown. The tests then compare three things: the
 * count Feed returns, the recorded packets, and pending(), the number of bytes held back for a
 * later call.
 */
#include "bench/mqtt_frame_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "broker/packet.h"

namespace yv::bench {
namespace {

using broker::PublishPacket;

struct Seen {
  bool well_formed = false;
  std::string topic;
  std::string payload;
};

// Feeds `stream` in pieces of `chunk` bytes; returns what the visitor saw and adds up the counts.
std::vector<Seen> FeedInChunks(MqttFrameReader& reader, const std::string& stream, size_t chunk, uint64_t* count) {
  std::vector<Seen> seen;
  // The last piece may be shorter, as substr stops at the end of the stream. The count is added
  // to, so the caller must start it at zero.
  for (size_t off = 0; off < stream.size(); off += chunk) {
    *count += reader.Feed(std::string_view(stream).substr(off, chunk), [&](const PublishView& p) {
      seen.push_back({p.well_formed, std::string(p.topic), std::string(p.payload)});
    });
  }
  return seen;
}

TEST(MqttFrameReaderTest, TakesWholePublishesAcrossAnySplit) {
  // QoS 0 and 1 (with a packet id), remaining lengths of one, two and three bytes, other packets between.
  const std::vector<PublishPacket> publishes = {
      {false, 0, false, "pb/users/u1/order", 0, "abc"},
      {false, 1, false, "json/users/u1/order", 7, std::string(300, 'j')},
      {false, 0, false, "t", 0, ""},
      {false, 2, false, "big", 9, std::string(20000, 'b')},
  };
  std::string stream;
  for (const PublishPacket& p : publishes) {
    stream += *broker::Encode(p);
    stream += *broker::Encode(broker::PingrespPacket{});
  }
  for (size_t chunk : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{1000}, stream.size()}) {
    MqttFrameReader reader;
    uint64_t count = 0;
    const std::vector<Seen> seen = FeedInChunks(reader, stream, chunk, &count);
    EXPECT_EQ(count, publishes.size()) << "chunk " << chunk;
    // Fatal on a mismatch, because the loop below indexes both vectors by the same i.
    ASSERT_EQ(seen.size(), publishes.size()) << "chunk " << chunk;
    for (size_t i = 0; i < seen.size(); ++i) {
      EXPECT_TRUE(seen[i].well_formed) << "chunk " << chunk << " packet " << i;
      EXPECT_EQ(seen[i].topic, publishes[i].topic) << "chunk " << chunk << " packet " << i;
      EXPECT_EQ(seen[i].payload, publishes[i].payload) << "chunk " << chunk << " packet " << i;
    }
    EXPECT_EQ(reader.pending(), 0u) << "chunk " << chunk;
  }
}

TEST(MqttFrameReaderTest, KeepsAnIncompleteTailAndReportsMalformedPublishes) {
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"one body byte", std::string("\x30\x01\x00", 3)},
      {"topic longer than the packet", std::string("\x30\x04\x00\x09" "ab", 6)},
      {"QoS 1 without room for the packet id", std::string("\x32\x03\x00\x01t", 5)},
  };
  for (const auto& c : cases) {
    MqttFrameReader reader;
    std::vector<Seen> seen;
    const uint64_t count = reader.Feed(c.bytes, [&](const PublishView& p) {
      seen.push_back({p.well_formed, std::string(p.topic), std::string(p.payload)});
    });
    EXPECT_EQ(count, 1u) << c.name;
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_FALSE(seen[0].well_formed) << c.name;
    // A malformed packet is still consumed whole, so it leaves nothing pending.
    EXPECT_EQ(reader.pending(), 0u) << c.name;
  }

  // A packet whose remaining length has not arrived whole waits, as does one whose body has not.
  MqttFrameReader reader;
  // Remaining length 2 + 1 + 200 = 203 takes two bytes, so the first two bytes of the packet end
  // halfway through it.
  const std::string big = *broker::Encode(PublishPacket{false, 0, false, "x", 0, std::string(200, 'p')});
  uint64_t count = reader.Feed(big.substr(0, 2), [](const PublishView&) {});
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reader.pending(), 2u);
  count = reader.Feed(big.substr(2, 10), [](const PublishView&) {});
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(reader.pending(), 12u);
  count = reader.Feed(big.substr(12), [](const PublishView&) {});
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(reader.pending(), 0u);
}

}  // namespace
}  // namespace yv::bench
