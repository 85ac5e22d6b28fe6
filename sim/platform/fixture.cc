/*
 * Turns TOML text into a checked Fixture. The text is parsed and merged with the documents it
 * includes, then BuildFixture reads the merged table section by section, using Reader for typed
 * access and ToJson plus FromJson to fill protobuf records. Helpers report a bad value by throwing
 * FixtureError, which the two load functions turn into an error text, so a caller gets either a
 * whole fixture or a message. ExpandPlaceholders is a separate step on a finished message, for
 * when host and port are known.
 */
#include "sim/platform/fixture.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/json_util.h>
#include <google/protobuf/util/time_util.h>

#include <toml++/toml.h>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <stdexcept>
#include <utility>

namespace yv::platsim {
namespace {

using nlohmann::json;
using Clock = std::chrono::system_clock;

// The outermost document has depth 0, so eight nested includes work and a ninth fails. This also
// ends a cycle of files that include each other.
constexpr int kMaxIncludeDepth = 8;
// Stands for the built-in text of DefaultFixtureText() wherever a path is expected, both in an
// include and in LoadFixtureFile.
constexpr char kDefaultName[] = "@default";
constexpr int64_t kSecondsPerDay = 86400;

// Raised inside the loader and turned into FixtureResult::error at its edge.
class FixtureError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Being noreturn lets the typed readers below end in Fail without returning a value.
[[noreturn]] void Fail(const std::string& where, const std::string& what) { throw FixtureError(where + ": " + what); }

std::string TypeName(const toml::node& n) {
  std::ostringstream out;
  out << n.type();
  return out.str();
}

// Days since 1970-01-01, which is day 0; 1970-02-01 gives 31. A day that does not exist, such as
// February 30, throws without naming a place, so DayOf catches the error and adds the key.
int64_t DaysFromCivil(int year, unsigned month, unsigned day) {
  const auto ymd =
      std::chrono::year_month_day(std::chrono::year(year), std::chrono::month(month), std::chrono::day(day));
  if (!ymd.ok()) throw FixtureError("invalid date");
  return std::chrono::sys_days(ymd).time_since_epoch().count();
}

// Lays `over` onto `base`: tables merge key by key, every other value replaces.
void Merge(toml::table& base, const toml::table& over) {
  for (auto&& [key, value] : over) {
    if (const toml::table* over_table = value.as_table()) {
      // Looking up a missing key through base[key] yields an empty view and adds nothing, so a
      // table that is new to the base falls through and is inserted whole. Arrays are replaced,
      // not joined: an `instruments` list in the including document drops the whole list of the
      // base.
      if (toml::table* base_table = base[key].as_table()) {
        Merge(*base_table, *over_table);
        continue;
      }
    }
    // visit hands over the node with its concrete type, which insert_or_assign needs in order to
    // store a copy.
    value.visit([&, k = key](auto&& v) { base.insert_or_assign(k, v); });
  }
}

toml::table ParseToml(std::string_view text, const std::string& name) {
  try {
    return toml::parse(text, name);
  } catch (const toml::parse_error& e) {
    // The parser's own exception ends here, so that callers have just FixtureError to deal with.
    Fail(name, "line " + std::to_string(e.source().begin.line) + ": " + std::string(e.description()));
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FixtureError(path + ": cannot be read");
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Parses `text` and resolves its include chain; the result is the merged document.
toml::table ParseWithIncludes(std::string_view text, const std::string& name, const std::string& base_dir, int depth) {
  // Works from the inside out: the included document is resolved first, with its own includes, and
  // this one is laid over it. A document that includes "@default" and sets only ticks.seed keeps
  // the default's ticks.volatility.
  toml::table doc = ParseToml(text, name);
  const toml::node* include = doc.get("include");
  if (include == nullptr) return doc;
  if (depth >= kMaxIncludeDepth) Fail(name, "includes nest deeper than " + std::to_string(kMaxIncludeDepth));
  const auto* target = include->as_string();
  if (target == nullptr || target->get().empty()) Fail(name, "include must be a non-empty text");
  std::string path = target->get();
  toml::table base;
  if (path == kDefaultName) {
    base = ParseWithIncludes(DefaultFixtureText(), kDefaultName, "", depth + 1);
  } else {
    std::filesystem::path p(path);
    // A relative path counts from the directory of the including file. The call below passes on
    // the parent of the file found, so a chain across directories resolves at each step from where
    // that file lies.
    if (p.is_relative() && !base_dir.empty()) p = std::filesystem::path(base_dir) / p;
    base = ParseWithIncludes(ReadFile(p.string()), p.string(), p.parent_path().string(), depth + 1);
  }
  // Destroys the node that `include` and `target` point to; the path was copied out above.
  // Removing the key also keeps it from reaching BuildFixture, whose key check does not list it.
  doc.erase("include");
  Merge(base, doc);
  base.erase("include");
  return base;
}

// Reading typed values with errors that name the key.

class Reader {
 public:
  // Keeps a reference to the table, so the parsed document must outlive the Reader. `where` is the
  // prefix for error texts, such as "users[0]".
  Reader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

  const std::string& where() const { return where_; }
  std::string At(std::string_view key) const { return where_ + "." + std::string(key); }
  const toml::node* Get(std::string_view key) const { return table_.get(key); }

  // Makes a misspelled key an error; otherwise the getters would treat it as missing and quietly
  // use the fallback.
  void OnlyKeys(std::initializer_list<std::string_view> allowed) const {
    for (auto&& [key, value] : table_) {
      bool known = false;
      for (std::string_view a : allowed) known = known || key.str() == a;
      if (!known) Fail(where_, "unknown key \"" + std::string(key.str()) + "\"");
    }
  }

  // The getters share one rule: a missing key gives the fallback, while a present key of the wrong
  // type fails and is never converted to fit.
  std::string Text(std::string_view key, std::string fallback = "") const {
    const toml::node* n = Get(key);
    if (n == nullptr) return fallback;
    if (const auto* s = n->as_string()) return s->get();
    Fail(At(key), "expected a text, found " + TypeName(*n));
  }
  // Tells a missing key from an empty text in the message, but accepts neither.
  std::string RequiredText(std::string_view key) const {
    if (Get(key) == nullptr) Fail(where_, "missing \"" + std::string(key) + "\"");
    std::string value = Text(key);
    if (value.empty()) Fail(At(key), "must not be empty");
    return value;
  }
  int64_t Integer(std::string_view key, int64_t fallback) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return fallback;
    if (const auto* i = n->as_integer()) return i->get();
    Fail(At(key), "expected an integer, found " + TypeName(*n));
  }
  // Takes integers too, so a price may be written as 10 or 10.0. TOML has literals for inf and
  // nan, which are refused here because range checks such as `x < 0` would let nan pass.
  double Number(std::string_view key, double fallback) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return fallback;
    if (const auto* i = n->as_integer()) return static_cast<double>(i->get());
    if (const auto* f = n->as_floating_point()) {
      if (!std::isfinite(f->get())) Fail(At(key), "must be finite");
      return f->get();
    }
    Fail(At(key), "expected a number, found " + TypeName(*n));
  }
  bool Boolean(std::string_view key, bool fallback) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return fallback;
    if (const auto* b = n->as_boolean()) return b->get();
    Fail(At(key), "expected true or false, found " + TypeName(*n));
  }
  std::vector<std::string> Texts(std::string_view key) const {
    std::vector<std::string> out;
    const toml::node* n = Get(key);
    if (n == nullptr) return out;
    const toml::array* a = n->as_array();
    if (a == nullptr) Fail(At(key), "expected an array of texts, found " + TypeName(*n));
    for (const toml::node& e : *a) {
      const auto* s = e.as_string();
      if (s == nullptr) Fail(At(key), "expected an array of texts, found an element of type " + TypeName(e));
      out.push_back(s->get());
    }
    return out;
  }
  // Null means the key is missing, which callers take as "section not given"; a key of another
  // type fails.
  const toml::table* Table(std::string_view key) const {
    const toml::node* n = Get(key);
    if (n == nullptr) return nullptr;
    if (const toml::table* t = n->as_table()) return t;
    Fail(At(key), "expected a table, found " + TypeName(*n));
  }
  // The tables of an array of tables; empty when the key is missing.
  std::vector<const toml::table*> Tables(std::string_view key) const {
    std::vector<const toml::table*> out;
    const toml::node* n = Get(key);
    if (n == nullptr) return out;
    const toml::array* a = n->as_array();
    if (a == nullptr) Fail(At(key), "expected an array of tables, found " + TypeName(*n));
    for (const toml::node& e : *a) {
      const toml::table* t = e.as_table();
      if (t == nullptr) Fail(At(key), "expected an array of tables, found an element of type " + TypeName(e));
      out.push_back(t);
    }
    return out;
  }

 private:
  const toml::table& table_;
  std::string where_;
};

std::string TwoDigits(int v) {
  std::string out = std::to_string(v);
  return out.size() < 2 ? "0" + out : out;
}

// 480 minutes give "+08:00" and -330 give "-05:30". The sign is taken off first so that the
// division and remainder work on a positive number.
std::string OffsetText(int minutes) {
  if (minutes == 0) return "Z";
  const char sign = minutes < 0 ? '-' : '+';
  const int m = std::abs(minutes);
  return std::string(1, sign) + TwoDigits(m / 60) + ":" + TwoDigits(m % 60);
}

std::string DateText(const toml::date& d) {
  return std::to_string(d.year) + "-" + TwoDigits(d.month) + "-" + TwoDigits(d.day);
}

std::string TimeText(const toml::time& t) {
  std::string out = TwoDigits(t.hour) + ":" + TwoDigits(t.minute) + ":" + TwoDigits(t.second);
  if (t.nanosecond != 0) {
    char buf[16];
    // Padded to nine digits because the text is a decimal fraction: 5000000 ns must read
    // ".005000000", not ".5000000".
    std::snprintf(buf, sizeof buf, ".%09u", t.nanosecond);
    out += buf;
  }
  return out;
}

// TOML to the protobuf JSON form: dates become local midnight at the fixture's offset, local
// date-times get that offset, times of day become texts.
json ToJson(const toml::node& node, int offset_minutes) {
  // The lambda is compiled once per node type, and `if constexpr` keeps just the branch that fits.
  // Tables and arrays recurse with the same offset.
  return node.visit([&](auto&& v) -> json {
    using T = std::decay_t<decltype(v)>;
    if constexpr (std::is_same_v<T, toml::table>) {
      json out = json::object();
      for (auto&& [key, value] : v) out[std::string(key.str())] = ToJson(value, offset_minutes);
      return out;
    } else if constexpr (std::is_same_v<T, toml::array>) {
      json out = json::array();
      for (const toml::node& e : v) out.push_back(ToJson(e, offset_minutes));
      return out;
    } else if constexpr (std::is_same_v<T, toml::value<std::string>>) {
      return v.get();
    } else if constexpr (std::is_same_v<T, toml::value<int64_t>>) {
      return v.get();
    } else if constexpr (std::is_same_v<T, toml::value<double>>) {
      return v.get();
    } else if constexpr (std::is_same_v<T, toml::value<bool>>) {
      return v.get();
    } else if constexpr (std::is_same_v<T, toml::value<toml::date>>) {
      // With an offset of 480, the date 2024-01-02 becomes "2024-01-02T00:00:00+08:00", a full
      // timestamp that a protobuf Timestamp field can parse.
      return DateText(v.get()) + "T00:00:00" + OffsetText(offset_minutes);
    } else if constexpr (std::is_same_v<T, toml::value<toml::time>>) {
      return TimeText(v.get());
    } else {
      const toml::date_time& dt = v.get();
      // An offset written in the document wins over that of the fixture.
      const int offset = dt.offset ? dt.offset->minutes : offset_minutes;
      return DateText(dt.date) + "T" + TimeText(dt.time) + OffsetText(offset);
    }
  });
}

void FromJson(const json& value, google::protobuf::Message* message, const std::string& where) {
  google::protobuf::util::JsonParseOptions options;
  // A key the message does not have becomes an error at `where`, which gives records filled
  // through JSON the same strictness as OnlyKeys.
  options.ignore_unknown_fields = false;
  const auto status = google::protobuf::util::JsonStringToMessage(value.dump(), message, options);
  if (!status.ok()) Fail(where, std::string(status.message()));
}

// A day given as a TOML date or as a "YYYY-MM-DD" text.
int64_t DayOf(const toml::node& node, const std::string& where) {
  if (const auto* d = node.as_date()) {
    try {
      return DaysFromCivil(d->get().year, d->get().month, d->get().day);
    } catch (const FixtureError&) {
      Fail(where, "invalid date");
    }
  }
  if (const auto* s = node.as_string()) {
    int y = 0;
    unsigned m = 0, d = 0;
    char tail = 0;
    // The %c is there to catch trailing text: "2024-01-02" fills three values and passes, while
    // "2024-01-02x" fills four and is refused.
    if (std::sscanf(s->get().c_str(), "%4d-%2u-%2u%c", &y, &m, &d, &tail) == 3) {
      try {
        return DaysFromCivil(y, m, d);
      } catch (const FixtureError&) {
      }
    }
    Fail(where, "invalid date \"" + s->get() + "\"");
  }
  Fail(where, "expected a date, found " + TypeName(node));
}

// Goes through the JSON text, so dates and local date-times get the fixture's offset and a quoted
// timestamp works as well. A bare time of day also turns into a text, but it has no date and fails
// to parse.
Clock::time_point TimeOf(const toml::node& node, int offset_minutes, const std::string& where) {
  const json text = ToJson(node, offset_minutes);
  if (!text.is_string()) Fail(where, "expected a date or date-time");
  google::protobuf::Timestamp ts;
  if (!google::protobuf::util::TimeUtil::FromString(text.get<std::string>(), &ts)) {
    Fail(where, "invalid time \"" + text.get<std::string>() + "\"");
  }
  // The cast drops whatever is finer than the system clock's own tick.
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.seconds()) +
                                                                       std::chrono::nanoseconds(ts.nanos())));
}

// Accepts a number from 0 to 5 or one of the lower-case names below; names are compared exactly,
// so "Stock" fails.
int32_t SecurityTypeOf(const toml::node& node, const std::string& where) {
  if (const auto* i = node.as_integer()) {
    if (i->get() < 0 || i->get() > 5) Fail(where, "unknown security type " + std::to_string(i->get()));
    return static_cast<int32_t>(i->get());
  }
  if (const auto* s = node.as_string()) {
    static constexpr std::pair<std::string_view, int32_t> kNames[] = {
        {"stock", data::api::SecurityType_Stock},   {"fund", data::api::SecurityType_Fund},
        {"index", data::api::SecurityType_Index},   {"future", data::api::SecurityType_Future},
        {"option", data::api::SecurityType_Option},
    };
    for (const auto& [name, value] : kNames) {
      if (s->get() == name) return value;
    }
    Fail(where, "unknown security type \"" + s->get() + "\"");
  }
  Fail(where, "expected a security type name or number, found " + TypeName(node));
}

// Rounds to the nearest multiple of the tick: price 10.337 at tick 0.01 is 1033.7 ticks, rounded
// to 1034, thus 10.34. The tick must be above 0, which ReadInstruments checks before it calls
// this.
double OnTickGrid(double price, double tick) { return static_cast<double>(std::llround(price / tick)) * tick; }

void ReadDirectory(const Reader& root, Fixture& fixture) {
  const toml::table* table = root.Table("directory");
  if (table == nullptr) return;
  Reader dir(*table, "directory");
  dir.OnlyKeys({"omit", "services"});
  // Names to omit are not compared with the services listed below, so a name without an entry is
  // accepted.
  for (const std::string& name : dir.Texts("omit")) fixture.omitted_services.insert(name);
  const auto entries = dir.Tables("services");
  std::set<std::string> names;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string where = "directory.services[" + std::to_string(i) + "]";
    json entry = ToJson(*entries[i], 0);
    // Lets the port be written as 7000 or "7000"; both reach FromJson as text.
    if (entry.contains("port") && entry["port"].is_number_integer()) {
      entry["port"] = std::to_string(entry["port"].get<int64_t>());
    }
    discovery::api::Service service;
    FromJson(entry, &service, where);
    if (service.name().empty()) Fail(where, "missing \"name\"");
    // The set exists to find duplicates; the fixture keeps the services in document order.
    if (!names.insert(service.name()).second) Fail(where, "duplicate name \"" + service.name() + "\"");
    fixture.services.push_back(std::move(service));
  }
}

void ReadUsers(const Reader& root, Fixture& fixture) {
  const auto tables = root.Tables("users");
  std::set<std::string> tokens;
  for (size_t i = 0; i < tables.size(); ++i) {
    Reader user(*tables[i], "users[" + std::to_string(i) + "]");
    user.OnlyKeys({"token", "user_id", "name", "properties"});
    FixtureUser out;
    out.token = user.RequiredText("token");
    // Tokens must be unique, whereas two users may share a user_id.
    if (!tokens.insert(out.token).second) Fail(user.where(), "duplicate token");
    out.profile.set_user_id(user.RequiredText("user_id"));
    out.profile.set_name(user.Text("name"));
    if (const toml::table* props = user.Table("properties")) {
      Reader p(*props, user.At("properties"));
      // Property names are free, so there is no OnlyKeys here, but p.Text fails on a value that is
      // not a text.
      for (auto&& [key, value] : *props) {
        (*out.profile.mutable_properties())[std::string(key.str())] = p.Text(key.str());
      }
    }
    fixture.users.push_back(std::move(out));
  }
}

// An instrument is written as one flat table. The loop sorts its keys into the Instrument message
// and the InstrumentInfo nested in it by asking the protobuf descriptors, so a field added to
// either message is accepted without a change here. Checks and derived values follow once the
// record is parsed.
void ReadInstruments(const Reader& root, Fixture& fixture, int offset_minutes, Clock::time_point now) {
  const auto tables = root.Tables("instruments");
  const google::protobuf::Descriptor* instrument_desc = data::api::Instrument::descriptor();
  const google::protobuf::Descriptor* info_desc = data::api::InstrumentInfo::descriptor();
  // The current day in the fixture's zone, not in UTC: at 20:00 UTC and an offset of 480 minutes
  // it is already the next day.
  const int64_t today =
      std::chrono::floor<std::chrono::days>(now + std::chrono::minutes(offset_minutes)).time_since_epoch().count();
  std::set<std::string> symbols;
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string where = "instruments[" + std::to_string(i) + "]";
    Reader r(*tables[i], where);
    FixtureInstrument out;
    json instrument = json::object();
    json info = json::object();
    for (auto&& [key_node, value] : *tables[i]) {
      const std::string key(key_node.str());
      // These keys are settings beside the record; they are read through the Reader further down.
      // A new key of this kind has to be added here, or it is taken for a record field or refused.
      if (key == "price" || key == "limit_ratio" || key == "avg_volume" || key == "modified_at") continue;
      if (key == "symbol") continue;
      if (key == "sec_type") {
        info["sec_type"] = SecurityTypeOf(value, r.At(key));
      } else if (key != "info" && instrument_desc->FindFieldByName(key) != nullptr) {
        instrument[key] = ToJson(value, offset_minutes);
      } else if (info_desc->FindFieldByName(key) != nullptr) {
        info[key] = ToJson(value, offset_minutes);
      } else {
        Fail(where, "unknown key \"" + key + "\"");
      }
    }
    const std::string symbol = r.RequiredText("symbol");
    const size_t dot = symbol.find('.');
    // Wants exactly one dot with text on both sides: "EX.A1" passes, while ".A1", "EX." and
    // "EX.A.1" fail.
    if (dot == 0 || dot == std::string::npos || dot + 1 == symbol.size() ||
        symbol.find('.', dot + 1) != std::string::npos) {
      Fail(r.At("symbol"), "\"" + symbol + "\" is not EXCHANGE.CODE");
    }
    if (!symbols.insert(symbol).second) Fail(where, "duplicate symbol \"" + symbol + "\"");
    instrument["symbol"] = symbol;
    info["symbol"] = symbol;
    // "EX.A1" gives exchange "EX" and sec_id "A1", unless the table sets them itself.
    if (!info.contains("exchange")) info["exchange"] = symbol.substr(0, dot);
    if (!info.contains("sec_id")) info["sec_id"] = symbol.substr(dot + 1);
    instrument["info"] = info;
    FromJson(instrument, &out.record, where);

    data::api::Instrument& rec = out.record;
    const double tick = rec.info().price_tick();
    // Written as a negation so that nan fails too. It must come before the price limits, which
    // divide by the tick.
    if (!(tick > 0)) Fail(where, "price_tick must be greater than 0");
    if (rec.pre_close() < 0) Fail(where, "pre_close must not be negative");
    const double limit_ratio = r.Number("limit_ratio", 0);
    if (limit_ratio < 0 || limit_ratio >= 1) Fail(r.At("limit_ratio"), "must lie in [0, 1)");
    // The limits start from the previous settlement price if there is one, else from the previous
    // close.
    const double base = rec.pre_settle() > 0 ? rec.pre_settle() : rec.pre_close();
    // With base 10, ratio 0.1 and tick 0.01 the limits become 11 and 9. A limit given in the
    // document is kept, as it is no longer 0; without a ratio nothing is derived.
    if (limit_ratio > 0 && rec.upper_limit() == 0) rec.set_upper_limit(OnTickGrid(base * (1 + limit_ratio), tick));
    if (limit_ratio > 0 && rec.lower_limit() == 0) rec.set_lower_limit(OnTickGrid(base * (1 - limit_ratio), tick));
    // Local midnight of today as UTC seconds: an offset of 480 minutes takes off 28800 seconds,
    // which is 16:00 UTC on the day before.
    if (!rec.has_created_at()) rec.mutable_created_at()->set_seconds(today * kSecondsPerDay - offset_minutes * 60);

    out.price = r.Number("price", rec.pre_close());
    if (out.price < 0) Fail(r.At("price"), "must not be negative");
    out.avg_volume = r.Integer("avg_volume", 10000);
    if (out.avg_volume < 0) Fail(r.At("avg_volume"), "must not be negative");
    const toml::node* modified = r.Get("modified_at");
    // Without the key, the load time passed in by the caller is used, so a fixed `now` gives a
    // repeatable result.
    out.modified_at = modified != nullptr ? TimeOf(*modified, offset_minutes, r.At("modified_at")) : now;
    fixture.instruments.push_back(std::move(out));
  }
}

void ReadTradingTimes(const Reader& root, Fixture& fixture) {
  const auto tables = root.Tables("trading_times");
  for (size_t i = 0; i < tables.size(); ++i) {
    data::api::ExchangeTradeTimeSection section;
    // Offset 0 is passed because the section is not tied to the fixture's zone; times of day turn
    // into plain texts whatever the offset.
    FromJson(ToJson(*tables[i], 0), &section, "trading_times[" + std::to_string(i) + "]");
    fixture.trading_times.push_back(std::move(section));
  }
}

void ReadChannels(const Reader& root, Fixture& fixture, int offset_minutes) {
  const auto tables = root.Tables("channels");
  for (size_t i = 0; i < tables.size(); ++i) {
    const std::string where = "channels[" + std::to_string(i) + "]";
    Reader r(*tables[i], where);
    FixtureChannel out;
    out.users = r.Texts("users");
    json channel = ToJson(*tables[i], offset_minutes);
    // The user list is stored next to the record, so it is taken out before the rest is parsed as
    // the channel message.
    channel.erase("users");
    FromJson(channel, &out.record, where);
    fixture.channels.push_back(std::move(out));
  }
}

// Reads the offset first because the anchor day, the instruments and the channels are computed
// with it. The first error ends the build, so a half-filled fixture is never returned.
Fixture BuildFixture(const toml::table& doc, Clock::time_point now) {
  Reader root(doc, "fixture");
  root.OnlyKeys({"utc_offset_hours", "server", "directory", "users", "ticks", "history", "instruments", "trading_times",
                 "channels"});
  Fixture fixture;
  const int64_t offset_hours = root.Integer("utc_offset_hours", 8);
  if (offset_hours < -12 || offset_hours > 14) Fail(root.At("utc_offset_hours"), "must lie in [-12, 14]");
  const int offset_minutes = static_cast<int>(offset_hours) * 60;
  fixture.utc_offset = std::chrono::hours(offset_hours);

  if (const toml::table* server = root.Table("server")) {
    Reader r(*server, "server");
    r.OnlyKeys({"require_auth"});
    fixture.require_auth = r.Boolean("require_auth", false);
  }
  ReadDirectory(root, fixture);
  ReadUsers(root, fixture);

  if (const toml::table* ticks = root.Table("ticks")) {
    Reader r(*ticks, "ticks");
    r.OnlyKeys({"seed", "volatility"});
    // A negative seed is allowed and wraps: -1 becomes the largest 64-bit value. The 1 applies
    // when the table is there without a seed; without the table the struct's own initial value
    // stays.
    fixture.ticks.seed = static_cast<uint64_t>(r.Integer("seed", 1));
    fixture.ticks.volatility = r.Number("volatility", fixture.ticks.volatility);
    if (fixture.ticks.volatility < 0 || fixture.ticks.volatility > 0.1)
      Fail(r.At("volatility"), "must lie in [0, 0.1]");
  }
  // Set ahead of the history table, so it holds as the default both without that table and without
  // anchor_date. It is a day count since 1970-01-01, the same unit DayOf returns.
  fixture.history.anchor_day =
      std::chrono::floor<std::chrono::days>(now + std::chrono::minutes(offset_minutes)).time_since_epoch().count();
  if (const toml::table* history = root.Table("history")) {
    Reader r(*history, "history");
    r.OnlyKeys({"seed", "volatility", "anchor_date", "holidays"});
    fixture.history.seed = static_cast<uint64_t>(r.Integer("seed", 1));
    fixture.history.volatility = r.Number("volatility", fixture.history.volatility);
    if (fixture.history.volatility < 0 || fixture.history.volatility > 0.1) {
      Fail(r.At("volatility"), "must lie in [0, 0.1]");
    }
    if (const toml::node* anchor = r.Get("anchor_date"))
      fixture.history.anchor_day = DayOf(*anchor, r.At("anchor_date"));
    if (const toml::node* holidays = r.Get("holidays")) {
      const toml::array* list = holidays->as_array();
      if (list == nullptr) Fail(r.At("holidays"), "expected an array of dates");
      // Each entry may be a TOML date or a text, as for anchor_date; an error names the holidays
      // key but not the position.
      for (const toml::node& day : *list) fixture.history.holidays.insert(DayOf(day, r.At("holidays")));
    }
  }
  ReadInstruments(root, fixture, offset_minutes, now);
  ReadTradingTimes(root, fixture);
  ReadChannels(root, fixture, offset_minutes);
  return fixture;
}

// With host "h" and port "80", "{listen}" becomes "h:80". The search goes on behind the inserted
// value, so the loop ends even if a value contains the name it replaces.
std::string Expand(std::string text, const std::string& host, const std::string& port) {
  const std::pair<std::string, std::string> vars[] = {
      {"{listen}", host + ":" + port}, {"{host}", host}, {"{port}", port}};
  for (const auto& [name, value] : vars) {
    for (size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
      text.replace(at, name.size(), value);
    }
  }
  return text;
}

}  // namespace

FixtureResult LoadFixtureText(std::string_view text, const std::string& name, const std::string& base_dir,
                              Clock::time_point now) {
  FixtureResult result;
  try {
    // The fixture is assigned after both steps have succeeded; if either throws, it stays unset
    // and just the error is filled.
    result.fixture = BuildFixture(ParseWithIncludes(text, name, base_dir, 0), now);
  } catch (const FixtureError& e) {
    result.error = e.what();
    // Parse and include errors may already start with the name, so it is added only where it is
    // not the prefix: "users[0]: duplicate token" gets the name in front, a syntax error does not
    // get it twice.
    if (result.error.rfind(name, 0) != 0) result.error = name + ": " + result.error;
  }
  return result;
}

FixtureResult LoadFixtureFile(const std::string& path, Clock::time_point now) {
  if (path == kDefaultName) return LoadFixtureText(DefaultFixtureText(), kDefaultName, "", now);
  std::string text;
  try {
    text = ReadFile(path);
  } catch (const FixtureError& e) {
    // A file that cannot be read is reported like a faulty one, through the result and not as an
    // exception.
    return FixtureResult{std::nullopt, e.what()};
  }
  // The file's own directory becomes the base for its relative includes.
  return LoadFixtureText(text, path, std::filesystem::path(path).parent_path().string(), now);
}

// Walks the message by reflection and rewrites string fields in place, at any depth. Fields of
// type bytes are left alone, since the test is for TYPE_STRING.
void ExpandPlaceholders(google::protobuf::Message* message, const std::string& host, const std::string& port) {
  using google::protobuf::FieldDescriptor;
  const google::protobuf::Descriptor* desc = message->GetDescriptor();
  const google::protobuf::Reflection* refl = message->GetReflection();
  for (int i = 0; i < desc->field_count(); ++i) {
    const FieldDescriptor* field = desc->field(i);
    // Must be tested before is_repeated, which is true for map fields as well. Reflection shows a
    // map as a list of entry messages; the values are expanded and the keys stay as they are.
    if (field->is_map()) {
      for (int j = 0; j < refl->FieldSize(*message, field); ++j) {
        google::protobuf::Message* entry = refl->MutableRepeatedMessage(message, field, j);
        const FieldDescriptor* value = entry->GetDescriptor()->map_value();
        const google::protobuf::Reflection* entry_refl = entry->GetReflection();
        if (value->type() == FieldDescriptor::TYPE_STRING) {
          entry_refl->SetString(entry, value, Expand(entry_refl->GetString(*entry, value), host, port));
        } else if (value->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && entry_refl->HasField(*entry, value)) {
          ExpandPlaceholders(entry_refl->MutableMessage(entry, value), host, port);
        }
      }
    } else if (field->is_repeated()) {
      for (int j = 0; j < refl->FieldSize(*message, field); ++j) {
        if (field->type() == FieldDescriptor::TYPE_STRING) {
          refl->SetRepeatedString(message, field, j, Expand(refl->GetRepeatedString(*message, field, j), host, port));
        } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
          ExpandPlaceholders(refl->MutableRepeatedMessage(message, field, j), host, port);
        }
      }
    } else if (field->type() == FieldDescriptor::TYPE_STRING) {
      const std::string value = refl->GetString(*message, field);
      // Skipping empty texts avoids setting a field that was unset, which would make it count as
      // present where the field tracks presence.
      if (!value.empty()) refl->SetString(message, field, Expand(value, host, port));
    } else if (field->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE && refl->HasField(*message, field)) {
      ExpandPlaceholders(refl->MutableMessage(message, field), host, port);
    }
  }
}

}  // namespace yv::platsim
