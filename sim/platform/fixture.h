// The fixture of yvplat-sim: every record that the simulated platform serves, read from a TOML
// document (see sim/platform/fixtures/default.toml for the format, documented there).
//
// A fixture may start with `include = "FILE"` (relative to the including file) or
// `include = "@default"` (the built-in default fixture); the including document is then laid over
// the included one: tables merge key by key, any other value (arrays included) replaces.
//
// Values only; thread-compatible.
#ifndef YV_SIM_PLATFORM_FIXTURE_H_
#define YV_SIM_PLATFORM_FIXTURE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "account.pb.h"
#include "auth.service.pb.h"
#include "data.pb.h"
#include "discovery.service.pb.h"
#include "tradetime.pb.h"

namespace yv::platsim {

// One user of the token service.
struct FixtureUser {
  std::string token;
  auth::api::Profile profile;
};

// One instrument with the simulator's own data about it.
struct FixtureInstrument {
  data::api::Instrument record;
  // First last price of the price table; pre_close when the fixture gives none.
  double price = 0;
  // Mean daily volume of the bar generator.
  int64_t avg_volume = 0;
  // When the record last changed, for GetInstruments' if_modified_since; the load time when the
  // fixture gives none.
  std::chrono::system_clock::time_point modified_at;
};

// One channel description with the users it is offered to (empty: every user).
struct FixtureChannel {
  core::api::AccountChannel record;
  std::vector<std::string> users;
};

struct TickSettings {
  uint64_t seed = 1;
  // Standard deviation of one random-walk step, as a fraction of the price.
  double volatility = 0.001;
};

struct HistorySettings {
  uint64_t seed = 1;
  // Standard deviation of one day's close-to-close return.
  double volatility = 0.012;
  // The trading day (days since 1970-01-01) whose close is the instrument's pre_close.
  int64_t anchor_day = 0;
  // Weekdays without trading, days since 1970-01-01.
  std::set<int64_t> holidays;
};

struct Fixture {
  // Offset of the exchanges' local time from UTC; dates of the fixture and of bars are local.
  std::chrono::seconds utc_offset{8 * 3600};
  // When set, every platform call must carry "authorization" = "bearer " + a token of `users`.
  bool require_auth = false;
  // Directory entries, in fixture order. An empty address or port is the simulator's own; texts
  // may hold the placeholders "{host}", "{port}" and "{listen}" (host:port).
  std::vector<discovery::api::Service> services;
  // Names left out of the directory's answers.
  std::set<std::string> omitted_services;
  std::vector<FixtureUser> users;
  std::vector<FixtureInstrument> instruments;
  std::vector<data::api::ExchangeTradeTimeSection> trading_times;
  // Texts may hold the placeholders of `services`.
  std::vector<FixtureChannel> channels;
  TickSettings ticks;
  HistorySettings history;
};

// A loaded fixture, or the reason why none could be loaded.
struct FixtureResult {
  std::optional<Fixture> fixture;
  std::string error;
};

// Loads a fixture from a file; `path` "@default" is the built-in default fixture. `now` stamps the
// instruments without `modified_at`. Errors name the file and the offending key.
FixtureResult LoadFixtureFile(const std::string& path, std::chrono::system_clock::time_point now);

// Loads a fixture from TOML text; `base_dir` resolves a relative `include`, `name` is used in errors.
FixtureResult LoadFixtureText(std::string_view text, const std::string& name, const std::string& base_dir,
                              std::chrono::system_clock::time_point now);

// The built-in default fixture (sim/platform/fixtures/default.toml, compiled in).
std::string_view DefaultFixtureText();

// Replaces "{host}", "{port}" and "{listen}" in every string field of `message` (nested records,
// lists and map values included; map keys stay).
void ExpandPlaceholders(google::protobuf::Message* message, const std::string& host, const std::string& port);

}  // namespace yv::platsim

#endif  // YV_SIM_PLATFORM_FIXTURE_H_
