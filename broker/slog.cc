/*
 * Builds the broker's logger on top of spdlog and writes its records. Two environment settings
 * decide the outcome: ReadLoggerEnvironment copies them, and NewLoggerV2 turns one into a level
 * threshold and the other into a verbosity number. The records then go through Write, or through
 * WriteAndExit when the process must end.
 */
#include "broker/slog.h"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <charconv>
#include <cstdlib>

namespace yv::broker {
namespace {

// "%*" in the pattern: the level name as the broker writes it.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name = Name(msg.level);
    dest.append(name.data(), name.data() + name.size());
  }
  // A pattern formatter clones its custom flags when it is itself cloned. The flag has no state,
  // so a new object is enough.
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelNameFlag>(); }

 private:
  static std::string_view Name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace:
      case spdlog::level::debug:
        return "DEBUG";
      case spdlog::level::info:
        return "INFO";
      case spdlog::level::warn:
        return "WARNING";
      case spdlog::level::err:
        return "ERROR";
      // Includes critical, the level WriteAndExit uses.
      default:
        return "FATAL";
    }
  }
};

spdlog::level::level_enum ThresholdFor(const std::optional<std::string>& severity) {
  if (!severity || severity->empty() || *severity == "ERROR" || *severity == "error") return spdlog::level::err;
  if (*severity == "WARNING" || *severity == "warning") return spdlog::level::warn;
  if (*severity == "INFO" || *severity == "info") return spdlog::level::info;
  // Matching is exact, so "Warning" or an unknown name ends here and turns logging off, fatal
  // records included.
  return spdlog::level::off;
}

int VerbosityFor(const std::optional<std::string>& verbosity) {
  if (!verbosity) return 0;
  int value = 0;
  const char* begin = verbosity->data();
  const char* end = begin + verbosity->size();
  // std::from_chars does not accept a leading plus sign.
  if (begin != end && *begin == '+') ++begin;
  auto [ptr, ec] = std::from_chars(begin, end, value);
  // The whole text must be a number that fits an int: "+3" gives 3, but "3x", "" and an
  // overflowing value give 0.
  if (ec != std::errc() || ptr != end) return 0;
  return value;
}

std::optional<std::string> Env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

}  // namespace

LoggerEnvironment ReadLoggerEnvironment() { return {Env(kLogSeverityVariable), Env(kLogVerbosityVariable)}; }

void Logger::Write(spdlog::level::level_enum level, std::string message) const {
  // The formatter ends the line itself, so one trailing newline is removed to avoid an empty line.
  if (!message.empty() && message.back() == '\n') message.pop_back();
  sink_->log(level, message);
}

void Logger::WriteAndExit(std::string message) const {
  if (sink_ != nullptr) {
    if (!message.empty() && message.back() == '\n') message.pop_back();
    sink_->log(spdlog::level::critical, message);
    // std::_Exit runs no destructors or exit handlers, so the record is flushed first. Without a
    // sink the process still exits, silently.
    sink_->flush();
  }
  std::_Exit(1);
}

std::shared_ptr<spdlog::logger> NewBrokerSpdlogLogger(std::string name,
                                                      std::shared_ptr<spdlog::sinks::sink> destination,
                                                      spdlog::level::level_enum level) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // The flag must be registered before set_pattern, which compiles the pattern with the flags
  // known at that moment.
  formatter->add_flag<LevelNameFlag>('*').set_pattern("%*: %Y/%m/%d %H:%M:%S %v");
  destination->set_formatter(std::move(formatter));
  auto logger = std::make_shared<spdlog::logger>(std::move(name), std::move(destination));
  logger->set_level(level);
  logger->flush_on(spdlog::level::err);
  return logger;
}

Logger NewLoggerV2(std::string name, const LoggerEnvironment& environment,
                   std::shared_ptr<spdlog::sinks::sink> destination) {
  if (destination == nullptr) destination = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  return Logger(NewBrokerSpdlogLogger(std::move(name), std::move(destination), ThresholdFor(environment.severity)),
                VerbosityFor(environment.verbosity));
}

}  // namespace yv::broker
