// The adapter's log: one logger, "logA", that every part of the adapter writes to.
//
// Messages are GBK text (the broker's texts come in GBK and the adapter's own texts are kept in it). The
// file gets them as they are; the console gets them in UTF-8, the terminal's encoding on this system.
// Records are "[YYYY-MM-DD HH:MM:SS][LEVEL] message" in local time, at or above the threshold.
//
// Log is the interface the adapter's parts take; Log4cplusLog writes the console and the size-rolled file,
// MemoryLog keeps records for tests. Both are thread-safe. Never log a secret (password, token, auth code).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace yv::kestrion {

enum class LogLevel { kTrace = 0, kDebug = 1, kInfo = 2, kWarn = 3, kError = 4, kFatal = 5 };

// The threshold for a `loglevel` setting: 0 TRACE .. 5 FATAL, any other value INFO.
LogLevel LogLevelFromSetting(long setting);

class Log {
 public:
  virtual ~Log() = default;
  virtual bool Enabled(LogLevel level) const = 0;
  // Writes one record when `level` is enabled; `gbk_message` has no line end.
  virtual void Write(LogLevel level, std::string_view gbk_message) = 0;

  void Trace(std::string_view m) { Write(LogLevel::kTrace, m); }
  void Debug(std::string_view m) { Write(LogLevel::kDebug, m); }
  void Info(std::string_view m) { Write(LogLevel::kInfo, m); }
  void Warn(std::string_view m) { Write(LogLevel::kWarn, m); }
  void Error(std::string_view m) { Write(LogLevel::kError, m); }
};

// The GBK form of one of the adapter's own UTF-8 texts (a literal in this source), for the log and for
// state texts.
std::string Gbk(std::string_view utf8);

// The size of the log file at which it is rolled over into its one backup (".1").
inline constexpr long kLogRollBytes = 10 * 1024 * 1024;

class Log4cplusLog final : public Log {
 public:
  // The logger with a console appender (standard output, flushed only at Shutdown and when the stream's
  // buffer fills) and a file appender on `file_path` (appending, flushed after every record, rolled at
  // kLogRollBytes with one backup). A file that cannot be opened leaves the console alone. The caller keeps
  // a log4cplus::Initializer alive for the life of this object.
  static std::unique_ptr<Log4cplusLog> Open(const std::string& file_path, LogLevel threshold);
  ~Log4cplusLog() override;
  Log4cplusLog(const Log4cplusLog&) = delete;
  Log4cplusLog& operator=(const Log4cplusLog&) = delete;

  bool Enabled(LogLevel level) const override;
  void Write(LogLevel level, std::string_view gbk_message) override;
  // Flushes and closes the appenders; later records go nowhere.
  void Shutdown();

 private:
  Log4cplusLog() = default;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Records in memory, every level enabled from `threshold` on.
class MemoryLog final : public Log {
 public:
  explicit MemoryLog(LogLevel threshold = LogLevel::kTrace) : threshold_(threshold) {}
  bool Enabled(LogLevel level) const override { return level >= threshold_; }
  void Write(LogLevel level, std::string_view gbk_message) override;
  // "LEVEL message" per record, messages in UTF-8.
  std::vector<std::string> Lines() const;
  bool Contains(std::string_view utf8_part) const;

 private:
  const LogLevel threshold_;
  mutable std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

}  // namespace yv::kestrion
