// The terminal server's loggers: the main logger and the dovovi logger built from the Logger section, and
// ServerLoggers, the set of named loggers that the server's components read.
//
// Names: the shell's own logger "Term", the component children "Term.term", "Term.strategy",
// "Term.tradegw", "Term.backtest", "Term.risk", "Term.rtconf", "Term.performance", and under the dovovi
// logger "dovoviLogger" (the trade gateway's record of remote-channel messages) and "TermPub" (the
// publication log). Until SetLogger/SetDoVoviLogger replace them, each is a development-profile logger to
// standard error named after itself ("term", ..., "tradegw.dovoviLogger", "Term", "Term.TermPub").
//
// Thread-safe: every logger sits in a LoggerSlot, so a component that reads its slot at every use sees a
// replacement at once.
#ifndef YV_APP_CONF_SERVER_LOGGERS_H_
#define YV_APP_CONF_SERVER_LOGGERS_H_

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/conf/config.h"
#include "platform/core/util/logger.h"
#include "platform/core/util/status.h"

namespace yv::conf {

// The logger options of a Logger section: development profile exactly for Mode "dev"; destinations
// OutputPaths (standard error when empty); caller and stack fields with InternalDebug.
LoggerOptions LoggerOptionsFor(const LoggerConf& conf);

// The main logger (unnamed). Errors: the first destination that cannot be opened ("open <path>: <reason>"),
// followed, when the destination's folder does not exist, by " (the folder <folder> does not exist: create it,
// or name another file in Logger.OutputPaths)".
Result<Logger> NewLogger(const LoggerConf& conf, LogClock clock = {});

// The destination of the dovovi logger: the first entry of `output_paths` that contains "/", up to and
// without its last "/", followed by "/dovovi.log". Empty when no entry contains "/".
std::string DoVoviLogPath(const std::vector<std::string>& output_paths);

// The dovovi logger (unnamed), with the main logger's profile and switches and the single destination
// DoVoviLogPath. Errors: the opening error, explained as NewLogger's; with no entry containing "/" (a
// configuration without a Logger section among them) that is the error of opening the empty path followed by
// the setting it needs: "open : no such file or directory" + kNoDoVoviFolder.
Result<Logger> NewDoVoviLogger(const LoggerConf& conf, LogClock clock = {});
inline constexpr std::string_view kNoDoVoviFolder =
    " (Logger.OutputPaths names no file path with a \"/\", such as \"./yvserv.log\": dovovi.log is written in its "
    "folder)";

// The trading calendar's own development-profile logger "tradetime" (never replaced).
Logger NewTradeTimeLogger();

enum class Component { kTerm, kStrategy, kTradegw, kBacktest, kRisk, kRtconf, kPerformance };
inline constexpr std::array<Component, 7> kComponents = {
    Component::kTerm, Component::kStrategy, Component::kTradegw,    Component::kBacktest,
    Component::kRisk, Component::kRtconf,   Component::kPerformance};

// "term", "strategy", "tradegw", "backtest", "risk", "rtconf", "performance".
std::string_view ComponentName(Component component);

class ServerLoggers {
 public:
  // The starting set of development loggers described above.
  ServerLoggers();
  ServerLoggers(const ServerLoggers&) = delete;
  ServerLoggers& operator=(const ServerLoggers&) = delete;

  // Names `main` "Term" and makes it the shell's logger, then gives each component its child of "Term", in
  // the order of kComponents.
  void SetLogger(const Logger& main);
  // With a logger: its child "dovoviLogger" goes to the trade gateway and its child "TermPub" becomes the
  // publication logger. Without one nothing changes.
  void SetDoVoviLogger(const std::optional<Logger>& dovovi);

  Logger Term() const { return term_->Get(); }
  Logger TermPub() const { return term_pub_->Get(); }
  Logger DoVoviLogger() const { return dovovi_->Get(); }
  Logger For(Component component) const { return Slot(component)->Get(); }

  // The slots, for components that keep a reference and read it at every use.
  std::shared_ptr<LoggerSlot> TermSlot() const { return term_; }
  std::shared_ptr<LoggerSlot> TermPubSlot() const { return term_pub_; }
  std::shared_ptr<LoggerSlot> DoVoviSlot() const { return dovovi_; }
  std::shared_ptr<LoggerSlot> Slot(Component component) const { return components_[static_cast<size_t>(component)]; }

  // Flushes every logger of the set.
  void Flush() const;

 private:
  std::shared_ptr<LoggerSlot> term_;
  std::shared_ptr<LoggerSlot> term_pub_;
  std::shared_ptr<LoggerSlot> dovovi_;
  std::array<std::shared_ptr<LoggerSlot>, kComponents.size()> components_;
};

}  // namespace yv::conf

#endif  // YV_APP_CONF_SERVER_LOGGERS_H_
