#include "app/conf/server_loggers.h"

namespace yv::conf {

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
  return BuildLogger(options);
}

std::string DoVoviLogPath(const std::vector<std::string>& output_paths) {
  for (const std::string& path : output_paths) {
    const size_t slash = path.rfind('/');
    if (slash != std::string::npos) return path.substr(0, slash) + "/dovovi.log";
  }
  return {};
}

Result<Logger> NewDoVoviLogger(const LoggerConf& conf, LogClock clock) {
  LoggerOptions options = LoggerOptionsFor(conf);
  options.destinations = {DoVoviLogPath(conf.OutputPaths)};
  options.clock = std::move(clock);
  return BuildLogger(options);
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
  dovovi_ = std::make_shared<LoggerSlot>(For(Component::kTradegw).Named("dovoviLogger"));
}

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

void ServerLoggers::Flush() const {
  term_->Get().Flush();
  term_pub_->Get().Flush();
  dovovi_->Get().Flush();
  for (const auto& slot : components_) slot->Get().Flush();
}

}  // namespace yv::conf
