// Time-based (version 1) UUIDs in their canonical lower-case 36-character text form, the ids that the
// server makes for execution reports and for the extra parts of split orders.
//
// TimeUuidGenerator is thread-safe and lock-free. Its timestamps strictly increase within one generator
// (a clock that stands still or steps back never repeats an id), and the clock sequence and node id are
// drawn at random once, at construction; the node id has its multicast bit set, so it can never be
// mistaken for a network card's address.
#ifndef YV_PLATFORM_CORE_BASE_TIME_UUID_H_
#define YV_PLATFORM_CORE_BASE_TIME_UUID_H_

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace core::base {

class TimeUuidGenerator {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // The fixed parts of every id of one generator: the low 48 bits of `node` and the low 14 bits of
  // `clock_seq` are used.
  struct Seed {
    uint64_t node = 0;
    uint16_t clock_seq = 0;
  };

  // A generator on the system clock with a random seed.
  TimeUuidGenerator();
  // A generator on `clock` with the given seed (for tests).
  TimeUuidGenerator(Clock clock, Seed seed);

  TimeUuidGenerator(const TimeUuidGenerator&) = delete;
  TimeUuidGenerator& operator=(const TimeUuidGenerator&) = delete;

  // The 16 bytes of a new id, in network byte order.
  std::array<uint8_t, 16> NextBytes();
  // A new id as text, e.g. "5f0e8d2a-3c1b-11ef-9a4e-0d3f2b6c7a81".
  std::string Next();

  // The canonical lower-case text of 16 id bytes.
  static std::string Format(const std::array<uint8_t, 16>& bytes);

 private:
  // The next timestamp: 100-ns intervals since 1582-10-15, strictly above every earlier one.
  uint64_t NextTimestamp();

  Clock clock_;  // empty means the system clock
  const uint64_t node_;
  const uint16_t clock_seq_;
  std::atomic<uint64_t> last_timestamp_{0};
};

// The generator of this process, created on first use; thread-safe.
TimeUuidGenerator& ProcessTimeUuids();

// A new id of the process generator, as text.
std::string NewTimeUuid();

}  // namespace core::base

#endif  // YV_PLATFORM_CORE_BASE_TIME_UUID_H_
