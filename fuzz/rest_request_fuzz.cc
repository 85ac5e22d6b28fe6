// libFuzzer target over the REST gateway's path matching, query binding and body decoding. Build with
// -DYV_FUZZ=ON and clang; run with the seed corpus in fuzz/corpus/rest_request.
#include <cstdio>
#include <cstdlib>

#include "fuzz/rest_request_fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string problem = yv::gateway::FuzzRestRequest(data, size);
  if (!problem.empty()) {
    std::fprintf(stderr, "rest_request_fuzz: %s\n", problem.c_str());
    std::abort();
  }
  return 0;
}
