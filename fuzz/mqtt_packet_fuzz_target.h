// The body of the MQTT packet decoder's fuzz target, shared by the libFuzzer program and the test that
// replays the seed corpus. Pure: no I/O, no state between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace yv::broker {

// Feeds `data` to the fixed-header reader and the decoder as one packet and as a stream of packets, and
// checks that every decoded packet encodes again into bytes that decode to the same packet. Returns ""
// when every check holds, else what broke.
std::string FuzzMqttPacket(const uint8_t* data, size_t size);

}  // namespace yv::broker
