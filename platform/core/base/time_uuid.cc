/*
 * Makes version 1 UUIDs from a 60-bit timestamp, a clock sequence and a node id. Next has
 * NextBytes take a fresh value from NextTimestamp and lay out the 16 bytes, which Format then
 * writes as text. Threads meet only at last_timestamp_, which is advanced by compare-and-swap
 * instead of under a lock, and NewTimeUuid draws from one generator shared by the process.
 */
#include "platform/core/base/time_uuid.h"

#include <random>
#include <utility>

namespace core::base {
namespace {

// 100-ns intervals from the start of the Gregorian calendar (1582-10-15) to the Unix epoch.
constexpr uint64_t kGregorianToUnix100ns = 0x01B21DD213814000ULL;
// The timestamp has 60 bits; the four bits above them in the id hold the version.
constexpr uint64_t kTimestampMask = (1ULL << 60) - 1;

TimeUuidGenerator::Seed RandomSeed() {
  std::random_device device;
  std::uniform_int_distribution<uint64_t> dist;
  TimeUuidGenerator::Seed seed;
  seed.node = dist(device);
  seed.clock_seq = static_cast<uint16_t>(dist(device));
  return seed;
}

// A time at or before the Gregorian start gives 0, since the unsigned sum would otherwise wrap to
// a huge value. The Unix epoch gives the offset constant itself.
uint64_t Gregorian100ns(std::chrono::system_clock::time_point now) {
  const int64_t unix_100ns =
      std::chrono::duration_cast<std::chrono::duration<int64_t, std::ratio<1, 10'000'000>>>(now.time_since_epoch())
          .count();
  if (unix_100ns <= -static_cast<int64_t>(kGregorianToUnix100ns)) return 0;
  return (static_cast<uint64_t>(unix_100ns) + kGregorianToUnix100ns) & kTimestampMask;
}

}  // namespace

TimeUuidGenerator::TimeUuidGenerator() : TimeUuidGenerator(Clock(), RandomSeed()) {}

TimeUuidGenerator::TimeUuidGenerator(Clock clock, Seed seed)
    : clock_(std::move(clock)),
      // The multicast bit of the first octet marks a node id that is not a hardware address.
      node_((seed.node & 0xFFFFFFFFFFFFULL) | 0x010000000000ULL),
      clock_seq_(static_cast<uint16_t>(seed.clock_seq & 0x3FFF)) {}

uint64_t TimeUuidGenerator::NextTimestamp() {
  const uint64_t now = Gregorian100ns(clock_ ? clock_() : std::chrono::system_clock::now());
  uint64_t last = last_timestamp_.load(std::memory_order_relaxed);
  for (;;) {
    // With last = 100, a clock reading of 150 gives 150, while 100 or 95 gives 101.
    const uint64_t next = now > last ? now : ((last + 1) & kTimestampMask);
    // A failed exchange puts the current value into `last`, so the next round computes from what
    // another thread has just taken and no two callers get the same timestamp. Relaxed order is
    // enough because no other data is published through this variable.
    if (last_timestamp_.compare_exchange_weak(last, next, std::memory_order_relaxed)) return next;
  }
}

std::array<uint8_t, 16> TimeUuidGenerator::NextBytes() {
  const uint64_t ts = NextTimestamp();
  // For the timestamp 0x01B21DD213814000 the fields are 13814000, 1dd2 and 11b2, the leading 1 of
  // the last being the version. The low word comes first, so the ids do not sort by time as text.
  const uint32_t time_low = static_cast<uint32_t>(ts);
  const uint16_t time_mid = static_cast<uint16_t>(ts >> 32);
  const uint16_t time_hi_version = static_cast<uint16_t>(((ts >> 48) & 0x0FFF) | 0x1000);
  std::array<uint8_t, 16> b;
  b[0] = static_cast<uint8_t>(time_low >> 24);
  b[1] = static_cast<uint8_t>(time_low >> 16);
  b[2] = static_cast<uint8_t>(time_low >> 8);
  b[3] = static_cast<uint8_t>(time_low);
  b[4] = static_cast<uint8_t>(time_mid >> 8);
  b[5] = static_cast<uint8_t>(time_mid);
  b[6] = static_cast<uint8_t>(time_hi_version >> 8);
  b[7] = static_cast<uint8_t>(time_hi_version);
  b[8] = static_cast<uint8_t>(((clock_seq_ >> 8) & 0x3F) | 0x80);  // RFC 4122 variant
  b[9] = static_cast<uint8_t>(clock_seq_);
  for (int i = 0; i < 6; ++i) b[10 + i] = static_cast<uint8_t>(node_ >> (8 * (5 - i)));
  return b;
}

std::string TimeUuidGenerator::Next() { return Format(NextBytes()); }

std::string TimeUuidGenerator::Format(const std::array<uint8_t, 16>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starting from 36 dashes, only the 32 hex digits are written; stepping over a position leaves
  // its dash in place.
  std::string text(36, '-');
  size_t pos = 0;
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) ++pos;  // keep the dash
    text[pos++] = kHex[bytes[i] >> 4];
    text[pos++] = kHex[bytes[i] & 0x0F];
  }
  return text;
}

TimeUuidGenerator& ProcessTimeUuids() {
  static TimeUuidGenerator generator;
  return generator;
}

std::string NewTimeUuid() { return ProcessTimeUuids().Next(); }

}  // namespace core::base
