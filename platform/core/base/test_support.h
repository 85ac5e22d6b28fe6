// Test helpers of the trading libraries: running a peer program by argument vector (no shell) with given
// bytes on its standard input, and checking the text form of time-based ids.
#ifndef YV_PLATFORM_CORE_BASE_TEST_SUPPORT_H_
#define YV_PLATFORM_CORE_BASE_TEST_SUPPORT_H_

#include <string>
#include <string_view>
#include <vector>

namespace core::base::testing {

struct ProgramRun {
  int exit_code = -1;  // -1 when it could not be started or did not exit normally
  std::string out;
};

// Runs argv[0] (searched in PATH) with `argv` and `input` on its standard input; the child is waited for by
// its own PID before this returns.
ProgramRun RunProgram(const std::vector<std::string>& argv, std::string_view input);

// True when `name` is an executable file in PATH.
bool HaveProgram(const std::string& name);

// True when `text` is a version-1 RFC 4122 id in canonical lower-case form
// ("xxxxxxxx-xxxx-1xxx-[89ab]xxx-xxxxxxxxxxxx").
bool IsVersion1UuidText(std::string_view text);

}  // namespace core::base::testing

#endif  // YV_PLATFORM_CORE_BASE_TEST_SUPPORT_H_
