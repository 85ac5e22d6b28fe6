// WaitUntil: waiting in tests and benchmarks on a condition that other threads or processes bring about, polled
// until a deadline, so that nothing waits a fixed time.
//
// Header only and free of other parts, so that the tests of every layer (the adapter's included) may use it.
// Thread-safe as far as `condition` is.
#ifndef YV_PLATFORM_CORE_TESTING_WAIT_UNTIL_H_
#define YV_PLATFORM_CORE_TESTING_WAIT_UNTIL_H_

#include <chrono>
#include <thread>

namespace yv::testing {

// Calls `condition` every `step` until it answers true or `limit` has passed; answers its last value (it is
// asked once more at the deadline, so a condition that came true during the last pause still counts).
// `limit` is generous by default: long enough for a loaded machine under a sanitizer, and no test asserts a time.
template <typename F>
bool WaitUntil(F condition, std::chrono::milliseconds limit = std::chrono::seconds(60),
               std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_WAIT_UNTIL_H_
