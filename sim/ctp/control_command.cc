/*
 * Turns one line of text into a typed ControlCommand, or into an InvalidArgument status with a
 * short reason. ParseControlCommand splits the line into words and chooses a branch by the first;
 * fault lines go on to ParseFault, which chooses by the second. The helpers for numbers and routes
 * return nullopt for bad text, and the calling branch answers that with its usage line. Words are
 * views into the caller's line, so text that a command keeps is copied into its own string.
 */
#include "sim/ctp/control_command.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace yv::ctp {
namespace {

// Splits at spaces, tabs and carriage returns, so a line ending in "\r\n" that was cut at "\n"
// still parses. The views are valid only as long as the text behind `line`.
std::vector<std::string_view> Words(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') ++i;
    // After trailing blanks `start` equals `i` at the end of the line, and no empty word may be
    // added, since callers count words.
    if (i > start) out.push_back(line.substr(start, i - start));
  }
  return out;
}

// The whole word must be a number within `min` and `max`, both included. "12x", an empty word, a
// leading "+" and a value too large for int all give nullopt.
std::optional<int> Int(std::string_view text, int min, int max) {
  int v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) return std::nullopt;
  return v;
}

std::optional<double> Number(std::string_view text) {
  double v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars also accepts "inf" and "nan"; the isfinite test turns them away, so callers need
  // only check their range.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(v)) return std::nullopt;
  return v;
}

std::optional<RefusalRoute> Route(std::string_view text) {
  if (text == "answer") return RefusalRoute::kAnswer;
  if (text == "private") return RefusalRoute::kPrivate;
  if (text == "both") return RefusalRoute::kBoth;
  return std::nullopt;
}

Status Usage(std::string_view usage) { return Status::InvalidArgument("usage: " + std::string(usage)); }

// `w` is the whole line, so w[0] is "fault", w[1] the switch and w[2] its argument. Each branch
// checks the word count before it reads w[2].
Result<ControlCommand> ParseFault(const std::vector<std::string_view>& w) {
  using Kind = FaultCommand::Kind;
  if (w.size() < 2) return Usage("fault <switch> ...");
  FaultCommand f;
  const std::string_view name = w[1];
  if (name == "clear" && w.size() == 2) {
    f.kind = Kind::kClear;
    return ControlCommand{f};
  }
  if (name == "refuse_login" || name == "refuse_auth") {
    // -1 is let through as the value for "all".
    std::optional<int> n = w.size() == 3 ? Int(w[2], -1, 1'000'000) : std::nullopt;
    if (!n) return Usage("fault " + std::string(name) + " <n>");
    f.kind = name == "refuse_login" ? Kind::kRefuseLogin : Kind::kRefuseAuth;
    f.count = *n;
    return ControlCommand{f};
  }
  if (name == "delay") {
    std::optional<int> ms = w.size() == 3 ? Int(w[2], 0, 600'000) : std::nullopt;
    if (!ms) return Usage("fault delay <ms>");
    f.kind = Kind::kDelay;
    f.count = *ms;
    return ControlCommand{f};
  }
  if (name == "drop_after") {
    // At least three words here, as a fourth may follow: "fault drop_after 5 partial" gives count
    // 5 and partial true. Any other fourth word, or a fifth, is refused.
    std::optional<int> n = w.size() >= 3 ? Int(w[2], 0, 1'000'000) : std::nullopt;
    if (!n || w.size() > 4 || (w.size() == 4 && w[3] != "partial")) return Usage("fault drop_after <n> [partial]");
    f.kind = Kind::kDropAfter;
    f.count = *n;
    f.partial = w.size() == 4;
    return ControlCommand{f};
  }
  if (name == "refuse_connect" || name == "mute") {
    // Fractions such as 0.5 are accepted, up to one hour.
    std::optional<double> s = w.size() == 3 ? Number(w[2]) : std::nullopt;
    if (!s || *s < 0 || *s > 3600) return Usage("fault " + std::string(name) + " <seconds>");
    f.kind = name == "mute" ? Kind::kMute : Kind::kRefuseConnect;
    f.seconds = *s;
    return ControlCommand{f};
  }
  if (name == "insert_refusal" || name == "cancel_refusal") {
    std::optional<RefusalRoute> route = w.size() == 3 ? Route(w[2]) : std::nullopt;
    if (!route) return Usage("fault " + std::string(name) + " answer|private|both");
    f.kind = name == "insert_refusal" ? Kind::kInsertRefusal : Kind::kCancelRefusal;
    f.route = *route;
    return ControlCommand{f};
  }
  return Status::InvalidArgument("unknown fault switch " + std::string(name));
}

}  // namespace

Result<ControlCommand> ParseControlCommand(std::string_view line) {
  const std::vector<std::string_view> w = Words(line);
  if (w.empty()) return Status::InvalidArgument("empty command");
  const std::string_view verb = w[0];
  // These three match only when they stand alone; with an extra word the line falls through to the
  // unknown command error at the end.
  if (verb == "ping" && w.size() == 1) return ControlCommand{PingCommand{}};
  if (verb == "sessions" && w.size() == 1) return ControlCommand{SessionsCommand{}};
  if (verb == "stats" && w.size() == 1) return ControlCommand{StatsCommand{}};
  if (verb == "price") {
    std::optional<double> price = w.size() == 3 ? Number(w[2]) : std::nullopt;
    if (!price) return Usage("price <instrument> <price>");
    // The instrument is copied as written; its form is not checked here.
    return ControlCommand{PriceCommand{std::string(w[1]), *price}};
  }
  if (verb == "depth") {
    std::optional<int> lots = w.size() == 3 ? Int(w[2], 0, 1'000'000'000) : std::nullopt;
    if (!lots) return Usage("depth <instrument> <lots>");
    return ControlCommand{DepthCommand{std::string(w[1]), *lots}};
  }
  if (verb == "walk") {
    if (w.size() != 3 || (w[2] != "on" && w[2] != "off")) return Usage("walk <instrument|all> on|off");
    return ControlCommand{WalkCommand{std::string(w[1]), w[2] == "on"}};
  }
  if (verb == "limits") {
    LimitsCommand c;
    // "limits" alone skips the loop and returns a command with every limit unset, which stays
    // distinct from a limit of 0. If a key is repeated, the last value wins.
    for (size_t i = 1; i < w.size(); ++i) {
      size_t eq = w[i].find('=');
      std::string_view key = w[i].substr(0, eq);
      // For "query_rate=5" `eq` is 10, the key is the ten characters before it and the value is
      // "5". Without "=" there is no value and the word is refused.
      std::optional<int> v = eq == std::string_view::npos ? std::nullopt : Int(w[i].substr(eq + 1), 0, 1'000'000);
      // Points at the member that the key names, or is null for an unknown key, so one assignment
      // below serves all four.
      std::optional<int>* slot = key == "query_pending"   ? &c.query_pending
                                 : key == "query_rate"    ? &c.query_rate
                                 : key == "order_pending" ? &c.order_pending
                                 : key == "order_rate"    ? &c.order_rate
                                                          : nullptr;
      if (slot == nullptr || !v) {
        return Usage("limits [query_pending=N] [query_rate=N] [order_pending=N] [order_rate=N]");
      }
      *slot = v;
    }
    return ControlCommand{c};
  }
  if (verb == "fault") return ParseFault(w);
  if (verb == "drop") {
    if (w.size() > 2) return Usage("drop [<user>]");
    // Without a user the string is empty, which stands for every link.
    return ControlCommand{DropCommand{w.size() == 2 ? std::string(w[1]) : std::string()}};
  }
  return Status::InvalidArgument("unknown command " + std::string(verb));
}

}  // namespace yv::ctp
