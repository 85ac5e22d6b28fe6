/*
 * Turns TOML text into a checked FrontFixture, or into an error that names the key at fault by its
 * path. LoadFixture reads a file and hands the text to ParseFixture, which parses it and has
 * ReadFixture go through front, limits, instruments and accounts in that order; accounts come last
 * because they refer to instruments. Each table is read through its own TableReader, which notes
 * the keys asked for, so the check for unknown keys has to follow the last read. An absent
 * optional key leaves the default in place. The first error ends the reading, and the caller never
 * gets a half-filled fixture.
 */
#include "sim/ctp/front_fixture.h"

#include <toml++/toml.h>
#include <cmath>
#include <fstream>
#include <initializer_list>
#include <set>
#include <sstream>
#include <utility>

#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

// Widths of the record fields the texts go into, terminating zero included.
constexpr size_t kBrokerIdWidth = 11;
constexpr size_t kUserIdWidth = 16;
// Narrower than the user id. An account's user id is held to the smaller of the two widths.
constexpr size_t kInvestorIdWidth = 13;
constexpr size_t kPasswordWidth = 41;
constexpr size_t kAuthCodeWidth = 17;
constexpr size_t kAppIdWidth = 33;
constexpr size_t kInstrumentIdWidth = 31;
constexpr size_t kExchangeIdWidth = 9;
constexpr size_t kSystemNameWidth = 41;
// Measured in ticks, not in price: with a tick of 0.2 a price may be off the grid by just under
// 0.0000002.
constexpr double kGridTolerance = 1e-6;

Status Invalid(const std::string& where, const std::string& what) {
  return Status::InvalidArgument(where + ": " + what);
}

// Reads the keys of one TOML table, remembering which were seen so that unknown keys can be refused.
class TableReader {
 public:
  // Keeps a reference to the table, so the parsed document must outlive the reader.
  TableReader(const toml::table& table, std::string where) : table_(table), where_(std::move(where)) {}

  const std::string& where() const { return where_; }
  // Gives the path used in messages: "accounts[0]" and "password" make "accounts[0].password". The
  // root reader has an empty place, and its keys stand alone.
  std::string Key(std::string_view key) const {
    return where_.empty() ? std::string(key) : where_ + "." + std::string(key);
  }

  // An absent key leaves *out untouched, which is how defaults survive. The width includes the
  // terminating zero, so an instrument id of width 31 may have 30 bytes; a width of 0 sets no
  // limit. An empty text is refused only where the key is required.
  Status Text(std::string_view key, std::string* out, bool required = false, size_t width = 0) {
    const toml::node* node = Find(key);
    if (node == nullptr) return required ? Invalid(Key(key), "is required") : Status();
    auto v = node->value<std::string>();
    if (!node->is_string() || !v) return Invalid(Key(key), "must be a text");
    if (required && v->empty()) return Invalid(Key(key), "must not be empty");
    if (width > 0 && v->size() > width - 1) {
      return Invalid(Key(key), "is longer than " + std::to_string(width - 1) + " bytes");
    }
    *out = *v;
    return Status();
  }

  // The range is checked on the 64-bit value before it is narrowed, so min and max must themselves
  // fit an int. A number written as 5.0 is a float in TOML and is refused.
  Status Int(std::string_view key, int* out, int64_t min, int64_t max) {
    const toml::node* node = Find(key);
    if (node == nullptr) return Status();
    if (!node->is_integer()) return Invalid(Key(key), "must be a whole number");
    int64_t v = *node->value<int64_t>();
    if (v < min || v > max) {
      return Invalid(Key(key), "must lie from " + std::to_string(min) + " to " + std::to_string(max));
    }
    *out = static_cast<int>(v);
    return Status();
  }

  // TOML integers are signed, so the largest value that can be given is 2^63 - 1, not the full
  // range of the target.
  Status U64(std::string_view key, uint64_t* out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return Status();
    if (!node->is_integer() || *node->value<int64_t>() < 0) return Invalid(Key(key), "must be a whole number >= 0");
    *out = static_cast<uint64_t>(*node->value<int64_t>());
    return Status();
  }

  // Takes whole numbers as well, so price = 3500 works like 3500.0. TOML also knows inf and nan,
  // which would slip through the later comparisons in odd ways, so they are refused here.
  Status Double(std::string_view key, double* out, bool required = false) {
    const toml::node* node = Find(key);
    if (node == nullptr) return required ? Invalid(Key(key), "is required") : Status();
    if (!node->is_number()) return Invalid(Key(key), "must be a number");
    double v = *node->value<double>();
    if (!std::isfinite(v)) return Invalid(Key(key), "must be finite");
    *out = v;
    return Status();
  }

  Status Bool(std::string_view key, bool* out) {
    const toml::node* node = Find(key);
    if (node == nullptr) return Status();
    if (!node->is_boolean()) return Invalid(Key(key), "must be true or false");
    *out = *node->value<bool>();
    return Status();
  }

  // Returns null both for an absent key and for one of another type. Callers ask Has afterwards to
  // tell the two apart; Array works the same way.
  const toml::table* Table(std::string_view key) {
    const toml::node* node = Find(key);
    return node ? node->as_table() : nullptr;
  }
  const toml::array* Array(std::string_view key) {
    const toml::node* node = Find(key);
    return node ? node->as_array() : nullptr;
  }
  bool Has(std::string_view key) { return Find(key) != nullptr; }

  // Refuses every key that was not asked for.
  Status CheckUnknown() const {
    // Run it after the last read of the table, since a key not asked for yet would be refused as
    // unknown. It stops at the first such key.
    for (const auto& [key, node] : table_) {
      if (!seen_.count(std::string(key.str()))) return Invalid(Key(key.str()), "is not a known key");
    }
    return Status();
  }

 private:
  // Every lookup goes through here, so asking for a key is what makes it known. Noting a key that
  // is absent does no harm, because the check goes over the keys of the table.
  const toml::node* Find(std::string_view key) {
    seen_.insert(std::string(key));
    return table_.get(key);
  }

  const toml::table& table_;
  std::string where_;
  std::set<std::string> seen_;
};

// Leaves the calling function with the error, so it fits functions that return a Status. The
// expression is evaluated once, and the do-while makes the macro a single statement that needs its
// semicolon.
#define YV_RETURN_IF_ERROR(expr)       \
  do {                                 \
    Status _status = (expr);           \
    if (!_status.ok()) return _status; \
  } while (0)

// Compares with a tolerance because binary fractions seldom divide evenly: 0.3 / 0.1 comes out
// just below 3 and must still pass, while 3500.5 on a tick of 1 is half a tick off and fails. The
// tick must not be 0.
bool OnGrid(double price, double tick) { return std::fabs(price / tick - std::round(price / tick)) < kGridTolerance; }

double RoundToGrid(double price, double tick) { return std::round(price / tick) * tick; }

Status ReadFront(TableReader& r, FrontSettings* f) {
  YV_RETURN_IF_ERROR(r.Int("front_id", &f->front_id, 1, INT32_MAX));
  YV_RETURN_IF_ERROR(r.Text("trading_day", &f->trading_day));
  // An empty day counts as not given. Otherwise the shape is checked, eight digits, and not
  // whether the calendar has such a day.
  if (!f->trading_day.empty()) {
    bool digits = f->trading_day.size() == 8;
    for (char c : f->trading_day) digits = digits && c >= '0' && c <= '9';
    if (!digits) return Invalid(r.Key("trading_day"), "must be a date YYYYMMDD");
  }
  // Read into a local and assigned only when the key is there, so without it the field stays as it
  // was initialized.
  if (r.Has("first_session_id")) {
    int id = 0;
    YV_RETURN_IF_ERROR(r.Int("first_session_id", &id, 1, INT32_MAX));
    f->first_session_id = id;
  }
  YV_RETURN_IF_ERROR(r.Int("heartbeat_ms", &f->heartbeat_ms, 50, 60'000));
  YV_RETURN_IF_ERROR(r.Bool("settlement_required", &f->settlement_required));
  YV_RETURN_IF_ERROR(r.Text("system_name", &f->system_name, false, kSystemNameWidth));
  return r.CheckUnknown();
}

Status ReadLimits(TableReader& r, RequestLimits* l) {
  YV_RETURN_IF_ERROR(r.Int("query_pending", &l->query_pending, 0, 1'000'000));
  YV_RETURN_IF_ERROR(r.Int("query_rate", &l->query_rate, 0, 1'000'000));
  YV_RETURN_IF_ERROR(r.Int("order_pending", &l->order_pending, 0, 1'000'000));
  YV_RETURN_IF_ERROR(r.Int("order_rate", &l->order_rate, 0, 1'000'000));
  return r.CheckUnknown();
}

Status ReadInstrument(TableReader& r, InstrumentSpec* s) {
  YV_RETURN_IF_ERROR(r.Text("instrument_id", &s->instrument_id, true, kInstrumentIdWidth));
  YV_RETURN_IF_ERROR(r.Text("exchange_id", &s->exchange_id, true, kExchangeIdWidth));
  YV_RETURN_IF_ERROR(r.Double("price", &s->price, true));
  YV_RETURN_IF_ERROR(r.Double("price_tick", &s->price_tick));
  YV_RETURN_IF_ERROR(r.Double("multiplier", &s->multiplier));
  YV_RETURN_IF_ERROR(r.Double("margin_ratio", &s->margin_ratio));
  YV_RETURN_IF_ERROR(r.Double("commission_per_lot", &s->commission_per_lot));
  YV_RETURN_IF_ERROR(r.Double("commission_rate", &s->commission_rate));
  YV_RETURN_IF_ERROR(r.Double("upper_limit", &s->upper_limit));
  YV_RETURN_IF_ERROR(r.Double("lower_limit", &s->lower_limit));
  YV_RETURN_IF_ERROR(r.Int("depth", &s->depth, 0, 1'000'000'000));
  YV_RETURN_IF_ERROR(r.Int("max_order_volume", &s->max_order_volume, 1, 1'000'000'000));
  // The table itself switches the walk on: an empty one is enough and keeps the defaults of
  // WalkSpec. The spec is assigned once it has been read in full.
  if (const toml::table* walk = r.Table("walk")) {
    TableReader w(*walk, r.Key("walk"));
    WalkSpec spec;
    YV_RETURN_IF_ERROR(w.Int("interval_ms", &spec.interval_ms, 1, 3'600'000));
    YV_RETURN_IF_ERROR(w.U64("seed", &spec.seed));
    YV_RETURN_IF_ERROR(w.Int("max_ticks", &spec.max_ticks, 1, 1000));
    YV_RETURN_IF_ERROR(w.CheckUnknown());
    s->walk = spec;
  } else if (r.Has("walk")) {
    return Invalid(r.Key("walk"), "must be a table");
  }
  // Comes before the checks on values, so that a misspelt key is named itself and not hidden
  // behind a complaint about the default that took its place.
  YV_RETURN_IF_ERROR(r.CheckUnknown());
  // Must come before the grid checks, which divide by the tick.
  if (s->price_tick <= 0) return Invalid(r.Key("price_tick"), "must be above 0");
  if (s->multiplier <= 0) return Invalid(r.Key("multiplier"), "must be above 0");
  if (s->margin_ratio < 0) return Invalid(r.Key("margin_ratio"), "must not be negative");
  if (s->commission_per_lot < 0) return Invalid(r.Key("commission_per_lot"), "must not be negative");
  if (s->commission_rate < 0) return Invalid(r.Key("commission_rate"), "must not be negative");
  if (s->price <= 0 || !OnGrid(s->price, s->price_tick)) {
    return Invalid(r.Key("price"), "must be above 0 and a multiple of price_tick");
  }
  // A limit of 0 means not given and becomes 10% above or below the price, rounded to the tick:
  // 3500 on a tick of 1 gives 3850 and 3150. A price of only 4 ticks gives 4.4 and 3.6, which both
  // round to 4, so the band is that single price.
  if (s->upper_limit == 0) s->upper_limit = RoundToGrid(s->price * 1.1, s->price_tick);
  if (s->lower_limit == 0) s->lower_limit = std::max(s->price_tick, RoundToGrid(s->price * 0.9, s->price_tick));
  if (!OnGrid(s->upper_limit, s->price_tick) || !OnGrid(s->lower_limit, s->price_tick)) {
    return Invalid(r.Key("upper_limit"), "the price band must lie on the tick grid");
  }
  // Given limits are tested here too, so a negative or reversed band fails. The price may sit
  // exactly on a limit.
  if (!(s->lower_limit > 0 && s->lower_limit <= s->price && s->price <= s->upper_limit)) {
    return Invalid(r.Key("price"), "must lie within lower_limit and upper_limit");
  }
  return Status();
}

Status ReadPosition(TableReader& r, const std::vector<InstrumentSpec>& instruments, PositionSpec* p) {
  YV_RETURN_IF_ERROR(r.Text("instrument_id", &p->instrument_id, true, kInstrumentIdWidth));
  // The texts used when the keys are absent: a long, speculative position.
  std::string direction = "long";
  std::string hedge = "speculation";
  YV_RETURN_IF_ERROR(r.Text("direction", &direction));
  YV_RETURN_IF_ERROR(r.Text("hedge", &hedge));
  YV_RETURN_IF_ERROR(r.Int("yesterday", &p->yesterday, 0, 1'000'000'000));
  YV_RETURN_IF_ERROR(r.Int("today", &p->today, 0, 1'000'000'000));
  YV_RETURN_IF_ERROR(r.Double("price", &p->price));
  YV_RETURN_IF_ERROR(r.CheckUnknown());
  if (direction == "long") {
    p->direction = THOST_FTDC_PD_Long;
  } else if (direction == "short") {
    p->direction = THOST_FTDC_PD_Short;
  } else {
    return Invalid(r.Key("direction"), "must be long or short");
  }
  if (hedge == "speculation") {
    p->hedge = THOST_FTDC_HF_Speculation;
  } else if (hedge == "arbitrage") {
    p->hedge = THOST_FTDC_HF_Arbitrage;
  } else if (hedge == "hedge") {
    p->hedge = THOST_FTDC_HF_Hedge;
  } else {
    return Invalid(r.Key("hedge"), "must be speculation, arbitrage or hedge");
  }
  const InstrumentSpec* inst = nullptr;
  // Instrument ids are unique in a fixture, so at most one matches and the loop needs no early
  // exit.
  for (const InstrumentSpec& i : instruments) {
    if (i.instrument_id == p->instrument_id) inst = &i;
  }
  if (inst == nullptr) return Invalid(r.Key("instrument_id"), "names no instrument of the fixture");
  // A price of 0 or none takes the instrument's price. A given price need not lie on the tick grid
  // or within the band; it just must not be negative.
  if (p->price == 0) p->price = inst->price;
  if (p->price < 0) return Invalid(r.Key("price"), "must not be negative");
  return Status();
}

Status ReadAccount(TableReader& r, const std::vector<InstrumentSpec>& instruments, AccountSpec* a) {
  YV_RETURN_IF_ERROR(r.Text("broker_id", &a->broker_id, true, kBrokerIdWidth));
  // Held to the narrower of the user and investor widths, 13, so an id may have 12 bytes and fits
  // either field.
  YV_RETURN_IF_ERROR(r.Text("user_id", &a->user_id, true, std::min(kUserIdWidth, kInvestorIdWidth)));
  YV_RETURN_IF_ERROR(r.Text("password", &a->password, true, kPasswordWidth));
  YV_RETURN_IF_ERROR(r.Text("auth_code", &a->auth_code, false, kAuthCodeWidth));
  YV_RETURN_IF_ERROR(r.Text("app_id", &a->app_id, false, kAppIdWidth));
  YV_RETURN_IF_ERROR(r.Bool("auth_required", &a->auth_required));
  YV_RETURN_IF_ERROR(r.Double("balance", &a->balance));
  YV_RETURN_IF_ERROR(r.Int("max_order_ref", &a->max_order_ref, 0, INT32_MAX));
  YV_RETURN_IF_ERROR(r.Int("day_orders", &a->day_orders, 0, 10'000'000));
  // Refused here, since orders for the day cannot be made without something to trade. Instruments
  // are therefore read before accounts.
  if (a->day_orders > 0 && instruments.empty()) return Invalid(r.Key("day_orders"), "needs an instrument");
  if (const toml::array* positions = r.Array("positions")) {
    for (size_t i = 0; i < positions->size(); ++i) {
      const toml::table* t = (*positions)[i].as_table();
      // Gives a nested path such as accounts[0].positions[1], counted from 0, so the message leads
      // to the entry.
      std::string where = r.Key("positions") + "[" + std::to_string(i) + "]";
      if (t == nullptr) return Invalid(where, "must be a table");
      TableReader pr(*t, where);
      PositionSpec p;
      YV_RETURN_IF_ERROR(ReadPosition(pr, instruments, &p));
      a->positions.push_back(std::move(p));
    }
  } else if (r.Has("positions")) {
    return Invalid(r.Key("positions"), "must be an array of tables");
  }
  YV_RETURN_IF_ERROR(r.CheckUnknown());
  if (a->balance < 0) return Invalid(r.Key("balance"), "must not be negative");
  return Status();
}

// For each section a value of the right type is read, a value of another type is an error, and an
// absent one is skipped. No section is required, so an empty document gives a fixture without
// instruments and accounts.
Status ReadFixture(const toml::table& root, FrontFixture* f) {
  TableReader r(root, "");
  if (const toml::table* front = r.Table("front")) {
    TableReader fr(*front, "front");
    YV_RETURN_IF_ERROR(ReadFront(fr, &f->front));
  } else if (r.Has("front")) {
    return Invalid("front", "must be a table");
  }
  if (const toml::table* limits = r.Table("limits")) {
    TableReader lr(*limits, "limits");
    // The limits are a table of their own in the text but are kept inside the front settings.
    YV_RETURN_IF_ERROR(ReadLimits(lr, &f->front.limits));
  } else if (r.Has("limits")) {
    return Invalid("limits", "must be a table");
  }
  // Uniqueness goes by the id alone: the same id on two exchanges is refused. Positions name their
  // instrument by id only and depend on this.
  std::set<std::string> instrument_ids;
  if (const toml::array* instruments = r.Array("instruments")) {
    for (size_t i = 0; i < instruments->size(); ++i) {
      std::string where = "instruments[" + std::to_string(i) + "]";
      const toml::table* t = (*instruments)[i].as_table();
      if (t == nullptr) return Invalid(where, "must be a table");
      TableReader ir(*t, where);
      InstrumentSpec s;
      YV_RETURN_IF_ERROR(ReadInstrument(ir, &s));
      if (!instrument_ids.insert(s.instrument_id).second)
        return Invalid(where, "repeats instrument " + s.instrument_id);
      f->instruments.push_back(std::move(s));
    }
  } else if (r.Has("instruments")) {
    return Invalid("instruments", "must be an array of tables");
  }
  // A user id may appear again under another broker; the pair of both has to be unique.
  std::set<std::pair<std::string, std::string>> account_ids;
  if (const toml::array* accounts = r.Array("accounts")) {
    for (size_t i = 0; i < accounts->size(); ++i) {
      std::string where = "accounts[" + std::to_string(i) + "]";
      const toml::table* t = (*accounts)[i].as_table();
      if (t == nullptr) return Invalid(where, "must be a table");
      TableReader ar(*t, where);
      AccountSpec a;
      // The instrument list is complete by now, so the positions can be looked up in it.
      YV_RETURN_IF_ERROR(ReadAccount(ar, f->instruments, &a));
      if (!account_ids.insert({a.broker_id, a.user_id}).second) {
        return Invalid(where, "repeats user " + a.user_id + " of broker " + a.broker_id);
      }
      f->accounts.push_back(std::move(a));
    }
  } else if (r.Has("accounts")) {
    return Invalid("accounts", "must be an array of tables");
  }
  return r.CheckUnknown();
}

}  // namespace

Result<FrontFixture> ParseFixture(std::string_view toml_text) {
  toml::table root;
  // toml++ reports bad syntax by throwing. That is turned into a status with the parser's line
  // number here; errors found later, in ReadFixture, name a key path instead.
  try {
    root = toml::parse(toml_text);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << "fixture: " << e.description() << " (line " << e.source().begin.line << ")";
    return Status::InvalidArgument(msg.str());
  }
  FrontFixture fixture;
  Status status = ReadFixture(root, &fixture);
  if (!status.ok()) return status;
  return fixture;
}

// Opened as binary so that the parser gets the bytes as they are in the file. A file that cannot
// be opened gives NotFound, a failure while reading IoError, and bad content InvalidArgument from
// ParseFixture.
Result<FrontFixture> LoadFixture(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::NotFound("fixture " + path + ": cannot be opened");
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return Status::IoError("fixture " + path + ": cannot be read");
  return ParseFixture(text.str());
}

}  // namespace yv::ctp
