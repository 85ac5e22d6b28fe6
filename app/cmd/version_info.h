// Build constants of the terminal server: the version text, the source revision and the build time, fixed
// when the program is built.
#ifndef YV_APP_CMD_VERSION_INFO_H_
#define YV_APP_CMD_VERSION_INFO_H_

#include <string_view>

namespace yv::cmd {

// "3.0.0".
std::string_view Version();
// The source revision: 40 hexadecimal digits (all zeros when the source was not a git checkout).
std::string_view GitHash();
// Local build time with hundredths of a second, such as "2019-12-20T14:44:22.61".
std::string_view BuildTime();

}  // namespace yv::cmd

#endif  // YV_APP_CMD_VERSION_INFO_H_
