// LogCapture: a logger that writes into a file of its own, for tests that check what code logs, and that
// file read back: as text, or (production profile) as its JSON records.
//
// Not thread-safe to construct or destroy; the logger itself may be used from any thread, and reading back
// flushes it first.
#ifndef YV_PLATFORM_CORE_TESTING_LOG_CAPTURE_H_
#define YV_PLATFORM_CORE_TESTING_LOG_CAPTURE_H_

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/core/util/logger.h"

namespace yv::testing {

class LogCapture {
 public:
  // A logger named `name` (empty: unnamed) with `profile` (production: JSON lines; development: console lines) into a
  // new, empty file under the test's temporary folder. A logger that cannot be built fails the test and logs nowhere.
  explicit LogCapture(const std::string& name = "Term", LogProfile profile = LogProfile::kProduction);
  // Removes the file.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  const Logger& logger() const { return logger_; }
  // Everything written so far.
  std::string Text() const;
  // The lines written so far, without their line ends.
  std::vector<std::string> Lines() const;
  // The JSON records written so far, in order (lines that are not JSON are left out).
  std::vector<nlohmann::json> Records() const;
  // The "msg" of each record.
  std::vector<std::string> Messages() const;
  // How many records have this "level" and "msg".
  int Count(const std::string& level, const std::string& msg) const;

 private:
  std::string path_;
  Logger logger_;
};

}  // namespace yv::testing

#endif  // YV_PLATFORM_CORE_TESTING_LOG_CAPTURE_H_
