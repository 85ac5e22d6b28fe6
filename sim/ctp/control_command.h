// The control port's commands: one line of text each, answered by one line, "ok[ ...]" or "error <why>".
//
//   ping                                  -> ok
//   price <instrument> <price>            a price event (instrument as "rb2405" or "SHFE.rb2405")
//   depth <instrument> <lots>             lots each later price event offers; 0 = unlimited
//   walk <instrument|all> on|off          start or stop the random walk of the price
//   limits [query_pending=N] [query_rate=N] [order_pending=N] [order_rate=N]
//                                         new request limits, pushed to every link; "limits" alone shows them
//   fault refuse_login <n>                refuse the next n logins (-1: all, 0: none)
//   fault refuse_auth <n>                 refuse the next n authentications
//   fault delay <ms>                      hold every request received from now on for ms before handling it
//   fault drop_after <n> [partial]        after the next n answer or report frames, drop the link that got
//                                         the last one; with partial, also send half of the frame after them
//   fault refuse_connect <seconds>        close new links at once for that long (a fraction is allowed)
//   fault mute <seconds>                  send nothing at all on any link for that long (a silent peer)
//   fault insert_refusal answer|private|both   where refused inserts are reported
//   fault cancel_refusal answer|private|both   where refused cancels are reported
//   fault clear                           every fault off
//   drop [<user>]                         drop the links of the user, or every link
//   sessions                              -> ok <n> link:front:session:broker:user:edition ...
//   stats                                 -> ok links=... refused_links=... logins=... refused_logins=...
//                                            authentications=...
//
// Parsing is a pure function: thread-safe.
#ifndef YV_SIM_CTP_CONTROL_COMMAND_H_
#define YV_SIM_CTP_CONTROL_COMMAND_H_

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/core/util/status.h"
#include "sim/ctp/front_core.h"

namespace yv::ctp {

struct PingCommand {};
struct PriceCommand {
  std::string instrument;
  double price = 0;
};
struct DepthCommand {
  std::string instrument;
  int lots = 0;
};
struct WalkCommand {
  std::string instrument;  // "all" for every instrument
  bool on = false;
};
struct LimitsCommand {
  std::optional<int> query_pending, query_rate, order_pending, order_rate;
};
struct FaultCommand {
  enum class Kind {
    kRefuseLogin,
    kRefuseAuth,
    kDelay,
    kDropAfter,
    kRefuseConnect,
    kMute,
    kInsertRefusal,
    kCancelRefusal,
    kClear
  };
  Kind kind = Kind::kClear;
  int count = 0;         // refuse_login, refuse_auth, delay (ms), drop_after (frames)
  double seconds = 0;    // refuse_connect
  bool partial = false;  // drop_after
  RefusalRoute route = RefusalRoute::kAnswer;
};
struct DropCommand {
  std::string user;  // empty: every link
};
struct SessionsCommand {};
struct StatsCommand {};

using ControlCommand = std::variant<PingCommand, PriceCommand, DepthCommand, WalkCommand, LimitsCommand, FaultCommand,
                                    DropCommand, SessionsCommand, StatsCommand>;

// Parses one line (without its line end). InvalidArgument with a short reason for anything else.
Result<ControlCommand> ParseControlCommand(std::string_view line);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_CONTROL_COMMAND_H_
