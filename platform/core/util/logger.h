// Structured, levelled loggers over spdlog.
//
// A Logger is a cheap, copyable handle: a name plus a shared core (profile, level, destinations, sampler).
// Children made with Named() share their parent's core, so they write to the same destinations and share
// its sampling counters. Every Logger is immutable and safe to use from any thread; a LoggerSlot holds a
// replaceable Logger for components that must see a later replacement.
//
// Record forms:
//  - production: one JSON object per line, keys "level" (lower case), "ts", "logger", "caller", "msg", the
//    record's fields, "stacktrace"; lowest level info; per second and per (level, message) the first 100
//    records are written, then every 100th; durations as seconds.
//  - development: "time<TAB>LEVEL<TAB>name<TAB>caller<TAB>message<TAB>{fields}", the stack trace on the
//    following lines; lowest level debug; no sampling; durations as text ("1.5s").
// Times are local, "2019-12-20T14:44:22.610+0800" ("Z" for UTC). "caller" and "stacktrace" are written only
// with internal_debug. A field whose key names a secret (see IsSecretKey) is written masked.
#ifndef YV_PLATFORM_CORE_UTIL_LOGGER_H_
#define YV_PLATFORM_CORE_UTIL_LOGGER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/util/float_decimal.h"
#include "platform/core/util/status.h"

namespace yv {

// Where a record is written from: the file and line of the call that wrote it. std::source_location needs
// a compiler builtin that clang 14 lacks; these two builtins are in GCC and clang alike, and as default
// arguments they take the caller's place, as std::source_location::current() does.
class SourceLocation {
 public:
  static constexpr SourceLocation current(const char* file = __builtin_FILE(),
                                          unsigned line = __builtin_LINE()) noexcept {
    return SourceLocation(file, line);
  }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr unsigned line() const noexcept { return line_; }

 private:
  constexpr SourceLocation(const char* file, unsigned line) noexcept : file_(file), line_(line) {}
  const char* file_;
  unsigned line_;
};

enum class LogLevel { kDebug = 0, kInfo, kWarn, kError, kFatal };

enum class LogProfile { kProduction, kDevelopment };

// Lower-case level name ("debug", "info", "warn", "error", "fatal").
std::string_view LogLevelName(LogLevel level);

// A JSON text written into a record as it stands (it must be valid JSON; use JsonLogField in
// log_json.h to build one from a document with its secrets masked).
struct RawJson {
  std::string text;
};

// One key-value pair of a record.
class LogField {
 public:
  using Value = std::variant<std::nullptr_t, bool, int64_t, uint64_t, double, std::string, std::chrono::nanoseconds,
                             std::vector<std::string>, RawJson>;

  template <typename T>
  LogField(std::string_view key, T&& value) : key_(key), value_(Convert(std::forward<T>(value))) {}  // NOLINT

  const std::string& key() const { return key_; }
  const Value& value() const { return value_; }

 private:
  template <typename T>
  static Value Convert(T&& v) {
    using D = std::decay_t<T>;
    if constexpr (std::is_same_v<D, bool>) {
      return Value(v);
    } else if constexpr (std::is_same_v<D, std::nullptr_t>) {
      return Value(nullptr);
    } else if constexpr (std::is_integral_v<D> && std::is_signed_v<D>) {
      return Value(static_cast<int64_t>(v));
    } else if constexpr (std::is_integral_v<D>) {
      return Value(static_cast<uint64_t>(v));
    } else if constexpr (std::is_same_v<D, float>) {
      return Value(DecimalFloat(v));  // 10.46f logs as 10.46
    } else if constexpr (std::is_floating_point_v<D>) {
      return Value(static_cast<double>(v));
    } else if constexpr (std::is_same_v<D, Status>) {
      return Value(v.message());
    } else if constexpr (std::is_same_v<D, RawJson> || std::is_same_v<D, std::vector<std::string>>) {
      return Value(std::forward<T>(v));
    } else if constexpr (requires { std::chrono::duration_cast<std::chrono::nanoseconds>(v); }) {
      return Value(std::chrono::duration_cast<std::chrono::nanoseconds>(v));
    } else {
      return Value(std::string(std::string_view(v)));
    }
  }

  std::string key_;
  Value value_;
};

// A field "error" holding the status's message.
// A time as the loggers write it: local time with milliseconds and the zone offset
// ("2026-05-18T09:30:00.000+0800", "Z" for UTC).
std::string FormatLogTime(std::chrono::system_clock::time_point tp);

inline LogField ErrorField(const Status& status) { return LogField("error", status.message()); }

using LogClock = std::function<std::chrono::system_clock::time_point()>;

struct LoggerOptions {
  LogProfile profile = LogProfile::kProduction;
  // "stderr", "stdout" or file paths (opened for appending, created when missing; folders are not
  // created). Empty: standard error.
  std::vector<std::string> destinations;
  // Caller ("folder/file:line") and stack-trace fields.
  bool internal_debug = false;
  // Name of the logger; empty for an unnamed logger.
  std::string name;
  // Source of record times; the system clock when empty (tests inject a fixed clock).
  LogClock clock;
};

class Logger {
 public:
  // A logger that discards every record.
  Logger() = default;

  // A child named "<name>.<child>" (just "<child>" under an unnamed logger), sharing this logger's core.
  Logger Named(std::string_view child) const;
  // A logger that adds `fields` to each of its records, before the record's own fields.
  Logger With(std::vector<LogField> fields) const;

  const std::string& name() const { return name_; }
  bool Enabled(LogLevel level) const;

  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevel::kDebug, msg, std::span<const LogField>(fields.begin(), fields.size()), loc);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevel::kInfo, msg, std::span<const LogField>(fields.begin(), fields.size()), loc);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {},
            SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevel::kWarn, msg, std::span<const LogField>(fields.begin(), fields.size()), loc);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevel::kError, msg, std::span<const LogField>(fields.begin(), fields.size()), loc);
  }
  // Writes a record at level fatal; it does not end the process (that is the caller's decision).
  void Fatal(std::string_view msg, std::initializer_list<LogField> fields = {},
             SourceLocation loc = SourceLocation::current()) const {
    Log(LogLevel::kFatal, msg, std::span<const LogField>(fields.begin(), fields.size()), loc);
  }
  void Log(LogLevel level, std::string_view msg, std::span<const LogField> fields,
           SourceLocation loc = SourceLocation::current()) const;

  // Writes out whatever the destinations buffer.
  void Flush() const;

  struct Core;  // implementation detail, shared by a logger and its children

 private:
  Logger(std::shared_ptr<Core> core, std::string name, std::shared_ptr<const std::vector<LogField>> context)
      : core_(std::move(core)), name_(std::move(name)), context_(std::move(context)) {}
  friend Result<Logger> BuildLogger(const LoggerOptions& options);

  std::shared_ptr<Core> core_;
  std::string name_;
  std::shared_ptr<const std::vector<LogField>> context_;
};

// Builds a logger. Errors: the first destination that cannot be opened, as "open <path>: <reason>" (all
// destinations fail together; nothing stays open).
Result<Logger> BuildLogger(const LoggerOptions& options);

// A development-profile logger to standard error with the given name (empty: unnamed) and caller
// fields; the starting logger of components before the configured ones replace it.
Logger NewDevelopmentLogger(std::string name);

// A holder of a replaceable logger, for components that read their logger at every use. Thread-safe.
class LoggerSlot {
 public:
  explicit LoggerSlot(Logger logger = Logger()) : logger_(std::move(logger)) {}
  LoggerSlot(const LoggerSlot&) = delete;
  LoggerSlot& operator=(const LoggerSlot&) = delete;

  Logger Get() const {
    std::lock_guard<std::mutex> lock(mu_);
    return logger_;
  }
  void Set(Logger logger) {
    std::lock_guard<std::mutex> lock(mu_);
    logger_ = std::move(logger);
  }

 private:
  mutable std::mutex mu_;
  Logger logger_;  // guarded by mu_
};

}  // namespace yv

#endif  // YV_PLATFORM_CORE_UTIL_LOGGER_H_
