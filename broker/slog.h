// The broker's levelled text logger. Each line reads "LEVEL: yyyy/mm/dd hh:mm:ss message" (local time) and
// goes through a named spdlog logger whose threshold decides which levels are written.
//
// A Logger is a cheap copyable handle; components get one through their constructor. Any thread may log at
// any time: each line is written whole, lines of different threads never interleave within a line.
#pragma once

#include <fmt/format.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace yv::broker {

// The variable that sets the broker's lowest written level; the same one from which the gRPC library takes its
// log severity, so one setting governs both.
inline constexpr const char* kLogSeverityVariable = "GRPC_VERBOSITY";
// The variable that sets the verbosity answered by Logger::V (a signed decimal integer).
inline constexpr const char* kLogVerbosityVariable = "YV_BROKER_LOG_VERBOSITY";

// The two variables as read at process start; absent when unset.
struct LoggerEnvironment {
  std::optional<std::string> severity;
  std::optional<std::string> verbosity;
};

// Reads kLogSeverityVariable and kLogVerbosityVariable from the process environment.
LoggerEnvironment ReadLoggerEnvironment();

class Logger {
 public:
  // A logger that writes nothing and answers V(0) only.
  Logger() = default;
  // Lines go to `sink` (may be null: nothing is written); `verbosity` is what V compares against.
  Logger(std::shared_ptr<spdlog::logger> sink, int verbosity) : sink_(std::move(sink)), verbosity_(verbosity) {}

  // Formatted forms: a fmt format string and its arguments.
  template <typename... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(spdlog::level::debug)) Write(spdlog::level::debug, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(spdlog::level::info)) Write(spdlog::level::info, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Warningf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(spdlog::level::warn)) Write(spdlog::level::warn, fmt::format(format, std::forward<Args>(args)...));
  }
  template <typename... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(spdlog::level::err)) Write(spdlog::level::err, fmt::format(format, std::forward<Args>(args)...));
  }
  // Writes the line, then ends the process at once with exit status 1.
  template <typename... Args>
  [[noreturn]] void Fatalf(fmt::format_string<Args...> format, Args&&... args) const {
    WriteAndExit(fmt::format(format, std::forward<Args>(args)...));
  }

  // Plain forms: the values' text forms joined, with a blank between two neighbours when neither is a text.
  template <typename... Args>
  void Debug(const Args&... args) const {
    if (Enabled(spdlog::level::debug)) Write(spdlog::level::debug, Sprint(args...));
  }
  template <typename... Args>
  void Info(const Args&... args) const {
    if (Enabled(spdlog::level::info)) Write(spdlog::level::info, Sprint(args...));
  }
  template <typename... Args>
  void Warning(const Args&... args) const {
    if (Enabled(spdlog::level::warn)) Write(spdlog::level::warn, Sprint(args...));
  }
  template <typename... Args>
  void Error(const Args&... args) const {
    if (Enabled(spdlog::level::err)) Write(spdlog::level::err, Sprint(args...));
  }
  template <typename... Args>
  [[noreturn]] void Fatal(const Args&... args) const {
    WriteAndExit(Sprint(args...));
  }

  // Line forms: the values' text forms joined with a blank between every two.
  template <typename... Args>
  void Debugln(const Args&... args) const {
    if (Enabled(spdlog::level::debug)) Write(spdlog::level::debug, Sprintln(args...));
  }
  template <typename... Args>
  void Infoln(const Args&... args) const {
    if (Enabled(spdlog::level::info)) Write(spdlog::level::info, Sprintln(args...));
  }
  template <typename... Args>
  void Warningln(const Args&... args) const {
    if (Enabled(spdlog::level::warn)) Write(spdlog::level::warn, Sprintln(args...));
  }
  template <typename... Args>
  void Errorln(const Args&... args) const {
    if (Enabled(spdlog::level::err)) Write(spdlog::level::err, Sprintln(args...));
  }
  template <typename... Args>
  [[noreturn]] void Fatalln(const Args&... args) const {
    WriteAndExit(Sprintln(args...));
  }

  // True when `level` is at most the verbosity.
  bool V(int level) const { return level <= verbosity_; }

  // True when lines of `level` are written; lets callers skip building costly arguments.
  bool Enabled(spdlog::level::level_enum level) const { return sink_ != nullptr && sink_->should_log(level); }

 private:
  template <typename T>
  static constexpr bool IsText() {
    using D = std::decay_t<T>;
    return std::is_same_v<D, std::string> || std::is_same_v<D, std::string_view> || std::is_same_v<D, const char*> ||
           std::is_same_v<D, char*> ||
           (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
  }

  template <typename... Args>
  static std::string Sprint(const Args&... args) {
    std::string out;
    bool previous_text = true;
    bool first = true;
    auto add = [&](const auto& arg) {
      constexpr bool text = IsText<std::remove_reference_t<decltype(arg)>>();
      if (!first && !text && !previous_text) out += ' ';
      out += fmt::format("{}", arg);
      previous_text = text;
      first = false;
    };
    (add(args), ...);
    return out;
  }

  template <typename... Args>
  static std::string Sprintln(const Args&... args) {
    std::string out;
    bool first = true;
    auto add = [&](const auto& arg) {
      if (!first) out += ' ';
      out += fmt::format("{}", arg);
      first = false;
    };
    (add(args), ...);
    return out;
  }

  void Write(spdlog::level::level_enum level, std::string message) const;
  [[noreturn]] void WriteAndExit(std::string message) const;

  std::shared_ptr<spdlog::logger> sink_;
  int verbosity_ = 0;
};

// Builds the broker logger named `name` from the environment read at start:
//  severity unset, empty, "ERROR" or "error": error and fatal lines; "WARNING"/"warning": warning and up;
//  "INFO"/"info": info and up; any other value (other letter cases too): no line at all.
//  Debug lines are never written. Verbosity: the decimal integer, 0 when unset or not a number.
// Lines go to `destination`, or to standard error when it is null. The spdlog logger is not registered
// anywhere: it lives as long as the returned handle and its copies.
Logger NewLoggerV2(std::string name, const LoggerEnvironment& environment,
                   std::shared_ptr<spdlog::sinks::sink> destination = nullptr);

// The spdlog logger behind NewLoggerV2, with the broker's line format over `destination`, at `level`.
std::shared_ptr<spdlog::logger> NewBrokerSpdlogLogger(std::string name,
                                                      std::shared_ptr<spdlog::sinks::sink> destination,
                                                      spdlog::level::level_enum level);

}  // namespace yv::broker
