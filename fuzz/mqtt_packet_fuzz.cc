// libFuzzer target over the MQTT packet decoder. Build with -DYV_FUZZ=ON and clang; run with the seed
// corpus in fuzz/corpus/mqtt_packet.
#include <cstdio>
#include <cstdlib>

#include "fuzz/mqtt_packet_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = yv::broker::FuzzMqttPacket(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "mqtt_packet_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
