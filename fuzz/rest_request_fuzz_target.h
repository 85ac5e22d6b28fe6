// The body of the REST gateway's fuzz target over path matching and query binding, shared by the libFuzzer
// program and the test that replays the seed corpus. No I/O; the route table is built once and only read.
//
// Input: one byte choosing the HTTP method, the request target up to the first "\n", the body after it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace yv::gateway {

// Splits and matches the target against every route of the system's services (with and without the form
// fallback), builds the request record of a matched route from the path, the query (strict and lenient) and
// the body, parses the target as a path template and matches it against its own segments, and checks:
// errors carry a text, lenient query parsing never fails, a path-bound text field holds exactly the captured
// value whatever the query says, and every built record serializes. Returns "" when every check holds, else
// what broke.
std::string FuzzRestRequest(const uint8_t* data, size_t size);

}  // namespace yv::gateway
