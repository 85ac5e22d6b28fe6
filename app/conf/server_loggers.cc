/*
 * Builds the main and dovovi loggers from the configuration and keeps the server's named loggers
 * in shared slots. The constructor fills the slots with development loggers, so they can be used
 * before any configuration is read. SetLogger and SetDoVoviLogger later put new loggers into the
 * same slots, never new slots, which is how a component that holds a slot sees the change.
 */
#include "app/conf/server_loggers.h"

#include <filesystem>
#include <system_error>

namespace yv::conf {
namespace {

// The building error of a logger with what a reader needs to mend it: the folder of a destination that does
// not exist (the loggers create files, never folders).
Status WithMissingFolder(const Status& error, const std::vector<std::string>& destinations) {
  // The failing destination is recognised by the start of the message, "open <path>: ". A path
  // without a folder part, or one whose folder exists, leaves the error as it was.
  for (const std::string& path : destinations) {
    if (!error.message().starts_with("open " + path + ": ")) continue;
    const std::filesystem::path folder = std::filesystem::path(path).parent_path();
    std::error_code ec;
    if (folder.empty() || std::filesystem::exists(folder, ec)) break;
    return Status(error.code(), error.message() + " (the folder " + folder.string() +
                                    " does not exist: create it, or name another file in Logger.OutputPaths)");
  }
  return error;
}

}  // namespace

LoggerOptions LoggerOptionsFor(const LoggerConf& conf) {
  LoggerOptions options;
  options.profile = conf.Mode == "dev" ? LogProfile::kDevelopment : LogProfile::kProduction;
  options.destinations = conf.OutputPaths;
  options.internal_debug = conf.InternalDebug;
  return options;
}

Result<Logger> NewLogger(const LoggerConf& conf, LogClock clock) {
  LoggerOptions options = LoggerOptionsFor(conf);
  options.clock = std::move(clock);
  Result<Logger> logger = BuildLogger(options);
  if (!logger.ok()) return WithMissingFolder(logger.status(), options.destinations);
  return logger;
}

std::string DoVoviLogPath(const std::vector<std::string>& output_paths) {
  for (const std::string& path : output_paths) {
    const size_t slash = path.rfind('/');
    // Only "/" counts: "stderr" and backslash paths are passed over, while "/a.log" has an empty
    // prefix and gives "/dovovi.log".
    if (slash != std::string::npos) return path.substr(0, slash) + "/dovovi.log";
  }
  return {};
}

Result<Logger> NewDoVoviLogger(const LoggerConf& conf, LogClock clock) {
  LoggerOptions options = LoggerOptionsFor(conf);
  // With no usable path this is a list holding one empty path, not an empty list, which would mean
  // standard error; opening it then fails and the branch below explains why.
  options.destinations = {DoVoviLogPath(conf.OutputPaths)};
  options.clock = std::move(clock);
  Result<Logger> logger = BuildLogger(options);
  if (logger.ok()) return logger;
  if (options.destinations.front().empty()) {
    return Status(logger.status().code(), logger.status().message() + std::string(kNoDoVoviFolder));
  }
  return WithMissingFolder(logger.status(), options.destinations);
}

Logger NewTradeTimeLogger() { return NewDevelopmentLogger("tradetime"); }

std::string_view ComponentName(Component component) {
  switch (component) {
    case Component::kTerm:
      return "term";
    case Component::kStrategy:
      return "strategy";
    case Component::kTradegw:
      return "tradegw";
    case Component::kBacktest:
      return "backtest";
    case Component::kRisk:
      return "risk";
    case Component::kRtconf:
      return "rtconf";
    case Component::kPerformance:
      return "performance";
  }
  // Reached only by a value outside the enumerators.
  return "term";
}

ServerLoggers::ServerLoggers() {
  const Logger term = NewDevelopmentLogger("Term");
  term_ = std::make_shared<LoggerSlot>(term);
  term_pub_ = std::make_shared<LoggerSlot>(term.Named("TermPub"));
  for (Component c : kComponents) {
    components_[static_cast<size_t>(c)] =
        std::make_shared<LoggerSlot>(NewDevelopmentLogger(std::string(ComponentName(c))));
  }
  // Must follow the loop, because For reads the kTradegw slot filled there.
  dovovi_ = std::make_shared<LoggerSlot>(For(Component::kTradegw).Named("dovoviLogger"));
}

// The slots are set one after another; the publication and dovovi slots are left alone, as they
// belong to SetDoVoviLogger.
void ServerLoggers::SetLogger(const Logger& main) {
  const Logger term = main.Named("Term");
  term_->Set(term);
  for (Component c : kComponents) Slot(c)->Set(term.Named(ComponentName(c)));
}

void ServerLoggers::SetDoVoviLogger(const std::optional<Logger>& dovovi) {
  if (!dovovi) return;
  dovovi_->Set(dovovi->Named("dovoviLogger"));
  term_pub_->Set(dovovi->Named("TermPub"));
}

// Reaches only the loggers now in the slots, not ones replaced earlier.
void ServerLoggers::Flush() const {
  term_->Get().Flush();
  term_pub_->Get().Flush();
  dovovi_->Get().Flush();
  for (const auto& slot : components_) slot->Get().Flush();
}

}  // namespace yv::conf
