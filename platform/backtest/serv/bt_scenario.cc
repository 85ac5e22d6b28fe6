/*
 * Replays trading scenarios written as JSON through the backtest engine and gives its answers back
 * as JSON, so that a run can be checked against a reference outcome. RunScenario builds a
 * ScenarioMarket from the scenario, hands its instrument and bar look-ups to a BT, carries out the
 * steps in order and adds one element per step; CompareOutcomes then looks for the first
 * difference. LongRun computes a synthetic market and its orders by formula, either straight into
 * a ScenarioMarket and a request or as a scenario file. The look-ups point into the market, which
 * must therefore outlive the engine and stay unchanged while it runs.
 */
#include "platform/backtest/serv/bt_scenario.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <utility>

#include "platform/backtest/serv/bt_time.h"
#include "platform/core/util/float_decimal.h"

namespace yv::backtest::testing {
namespace {

using nlohmann::json;

google::protobuf::Timestamp Seconds(int64_t s) { return ToTimestamp(Instant{s, 0}); }

// The keys written by this and the following functions are a contract with the reference: Compare
// reports a key that stands on one side only, so adding or renaming one here calls for new
// references.
json CashOut(const core::api::Cash& c) {
  return {{"nav", c.nav()},
          {"pnl", c.pnl()},
          {"fpnl", c.fpnl()},
          {"frozen", c.frozen()},
          {"available", c.available()},
          {"cum_inout", c.cum_inout()},
          {"cum_trade", c.cum_trade()},
          {"cum_pnl", c.cum_pnl()},
          {"cum_commission", c.cum_commission()},
          {"last_trade", c.last_trade()},
          {"last_pnl", c.last_pnl()},
          {"last_commission", c.last_commission()}};
}

json IndicatorOut(const ::performance::api::Indicator& i) {
  return {{"pnl_ratio", i.pnl_ratio()},       {"pnl_ratio_annual", i.pnl_ratio_annual()},
          {"sharp_ratio", i.sharp_ratio()},   {"max_drawdown", i.max_drawdown()},
          {"risk_ratio", i.risk_ratio()},     {"win_ratio", i.win_ratio()},
          {"calmar_ratio", i.calmar_ratio()}, {"open_count", i.open_count()},
          {"close_count", i.close_count()},   {"win_count", i.win_count()},
          {"lose_count", i.lose_count()}};
}

json PositionOut(const core::api::Position& p) {
  return {{"symbol", p.symbol()},
          {"side", p.side()},
          {"volume", p.volume()},
          {"volume_today", p.volume_today()},
          {"available", p.available()},
          {"available_today", p.available_today()},
          {"vwap", p.vwap()},
          {"amount", p.amount()},
          {"price", p.price()},
          {"fpnl", p.fpnl()},
          {"cost", p.cost()}};
}

// The strategy id and the creation time are left out, so a comparison cannot notice a difference
// in them.
json OrderOut(const core::api::Order& o) {
  return {{"symbol", o.symbol()},
          {"side", o.side()},
          {"position_effect", o.position_effect()},
          {"volume", o.volume()},
          {"price", o.price()},
          {"status", o.status()},
          {"ord_rej_reason", o.ord_rej_reason()},
          {"ord_rej_reason_detail", o.ord_rej_reason_detail()},
          {"filled_volume", o.filled_volume()},
          {"filled_vwap", o.filled_vwap()},
          {"filled_amount", o.filled_amount()},
          {"filled_commission", o.filled_commission()}};
}

// Positions keep the order they have in the record. Compare matches arrays by index, so a mere
// change of order counts as a difference.
json PointOut(const ::performance::api::IndicatorDuration& p) {
  json positions = json::array();
  for (const auto& q : p.positions()) positions.push_back(PositionOut(q));
  return {{"pnl_ratio", p.pnl_ratio()},
          {"pnl", p.pnl()},
          {"fpnl", p.fpnl()},
          {"frozen", p.frozen()},
          {"cash", p.cash()},
          {"nav", p.nav()},
          {"cum_pnl", p.cum_pnl()},
          {"cum_buy", p.cum_buy()},
          {"cum_sell", p.cum_sell()},
          {"cum_commission", p.cum_commission()},
          {"created", p.created_at().seconds()},
          {"positions", std::move(positions)}};
}

std::string Describe(const json& j) { return j.dump(); }

// Walks both values together and answers the first difference as its path and both values, or an
// empty string when there is none. `a` is the outcome under test and `b` the reference; the words
// "missing" and "not in the reference" rely on that order.
std::string Compare(const json& a, const json& b, double tol, const std::string& path) {
  // Numbers are handled before the type check because nlohmann gives signed, unsigned and floating
  // numbers different types: a parsed 5 is unsigned while one set from an int32_t is signed, yet
  // they must match.
  if (a.is_number() && b.is_number()) {
    // One floating side is enough for the tolerance to apply, so a reference holding 0 matches a
    // computed 0.0. Two integers must be exactly equal.
    if (a.is_number_float() || b.is_number_float()) {
      const double x = a.get<double>();
      const double y = b.get<double>();
      // The tolerance is relative above 1 and absolute below it. With tol 1e-9, 2000000 against
      // 2000000.001 passes (0.002 allowed), while 0.0 against 0.001 fails (1e-9 allowed).
      const double scale = std::max({1.0, std::fabs(x), std::fabs(y)});
      // A NaN fails this test whatever the other side is, so it is reported as a difference.
      if (std::fabs(x - y) <= tol * scale) return "";
    } else if (a.get<int64_t>() == b.get<int64_t>()) {
      return "";
    }
    return path + ": " + Describe(a) + " against " + Describe(b);
  }
  if (a.type() != b.type()) return path + ": " + Describe(a) + " against " + Describe(b);
  if (a.is_object()) {
    // This pass finds keys that ours lacks; the next one finds keys that the reference lacks and
    // compares the shared values. Either pass alone would let extra keys on one side go unnoticed.
    for (auto it = b.begin(); it != b.end(); ++it) {
      if (!a.contains(it.key())) return path + "." + it.key() + ": missing";
    }
    for (auto it = a.begin(); it != a.end(); ++it) {
      if (!b.contains(it.key())) return path + "." + it.key() + ": not in the reference";
      std::string d = Compare(it.value(), b.at(it.key()), tol, path + "." + it.key());
      if (!d.empty()) return d;
    }
    return "";
  }
  if (a.is_array()) {
    // The sizes must be equal before the loop below may index `b` with the positions of `a`.
    if (a.size() != b.size()) {
      return path + ": " + std::to_string(a.size()) + " elements against " + std::to_string(b.size());
    }
    for (size_t i = 0; i < a.size(); ++i) {
      std::string d = Compare(a[i], b[i], tol, path + "[" + std::to_string(i) + "]");
      if (!d.empty()) return d;
    }
    return "";
  }
  // What is left here is strings, booleans and null, which must be equal as they stand.
  return a == b ? "" : path + ": " + Describe(a) + " against " + Describe(b);
}

}  // namespace

// Expects "instruments" as an object keyed by symbol and "bars" as an object of symbol to rows of
// [begin in seconds, open, close]. A missing key makes at() throw, so a malformed scenario stops
// here rather than running with gaps.
ScenarioMarket::ScenarioMarket(const json& scenario) {
  for (auto it = scenario.at("instruments").begin(); it != scenario.at("instruments").end(); ++it) {
    const json& i = it.value();
    AddInstrument(it.key(), i.at("multiplier").get<double>(), i.at("margin_ratio").get<double>(),
                  i.at("sec_type").get<int32_t>());
  }
  for (auto it = scenario.at("bars").begin(); it != scenario.at("bars").end(); ++it) {
    for (const json& b : it.value()) {
      AddBar(it.key(), b.at(0).get<int64_t>(), b.at(1).get<float>(), b.at(2).get<float>());
    }
  }
}

// Adding a symbol again replaces its record; a record already handed out stays alive through its
// shared pointer. The maps have no lock, so instruments and bars must all be added before an
// engine starts to read them.
void ScenarioMarket::AddInstrument(const std::string& symbol, double multiplier, double margin_ratio,
                                   int32_t sec_type) {
  auto inst = std::make_shared<data::api::Instrument>();
  inst->set_symbol(symbol);
  inst->set_multiplier(multiplier);
  inst->set_margin_ratio(margin_ratio);
  inst->mutable_info()->set_sec_type(sec_type);
  instruments_[symbol] = std::move(inst);
}

// Bars are kept in the order of the calls, neither sorted nor checked for duplicates, and the
// providers answer them in that same order.
void ScenarioMarket::AddBar(const std::string& symbol, int64_t bob_seconds, float open, float close) {
  bars_[symbol].push_back(PlainBar{bob_seconds, open, close});
}

// The returned function holds a pointer to this market, not a copy of it. An unknown symbol
// answers null, which the engine takes as an unknown instrument.
core::base::InstrumentLookup ScenarioMarket::Instruments() const {
  return [this](std::string_view symbol) -> std::shared_ptr<const data::api::Instrument> {
    auto it = instruments_.find(symbol);
    return it == instruments_.end() ? nullptr : it->second;
  };
}

// Built on PlainBars, so both kinds of provider share one day filter and answer the same bars. The
// lambda owns its copy of the plain provider, but that copy still points to this market.
DailyBarProvider ScenarioMarket::Bars() const {
  // The plain bars as records: what the engine reads of them is begin, open and close.
  return [plain = PlainBars()](const std::string& symbol, int32_t adjust, const google::protobuf::Timestamp& start,
                               const google::protobuf::Timestamp& end) -> Result<std::vector<data::api::Bar>> {
    const std::vector<DailyBar> bars = plain(symbol, adjust, start, end).value();  // never fails
    std::vector<data::api::Bar> out;
    out.reserve(bars.size());
    for (const DailyBar& b : bars) {
      data::api::Bar& bar = out.emplace_back();
      bar.set_open(b.open);
      bar.set_close(b.close);
      bar.mutable_bob()->set_seconds(b.bob_seconds);
    }
    return out;
  };
}

// The adjustment argument is ignored: a scenario has one price series per symbol. A symbol without
// bars gives an empty list, not an error.
PlainDailyBarProvider ScenarioMarket::PlainBars() const {
  return [this](const std::string& symbol, int32_t, const google::protobuf::Timestamp& start,
                const google::protobuf::Timestamp& end) -> Result<std::vector<DailyBar>> {
    std::vector<DailyBar> out;
    auto it = bars_.find(symbol);
    if (it == bars_.end()) return out;
    // The bounds are compared as UTC days, both ends included, not as instants. LongRun's period
    // starts at 09:00 while its bars begin at 00:00, so comparing instants would lose the bar of
    // the first day.
    const int64_t first = DayNumber(FromTimestamp(start));
    const int64_t last = DayNumber(FromTimestamp(end));
    out.reserve(it->second.size());
    for (const PlainBar& b : it->second) {
      const int64_t day = DayNumber(Instant{b.bob_seconds, 0});
      if (day < first || day > last) continue;
      out.push_back(DailyBar{b.bob_seconds, 0, b.open, b.close});
    }
    return out;
  };
}

::backtest::api::BacktestReq RequestFromJson(const json& r) {
  ::backtest::api::BacktestReq req;
  // The strategy id is fixed because the engine refuses an empty one. Initial cash, start and end
  // are required and at() throws without them; an absent ratio becomes 0.
  req.set_strategy_id("s1");
  req.set_initial_cash(r.at("initial_cash").get<double>());
  req.set_transaction_ratio(r.value("transaction_ratio", 0.0));
  req.set_commission_ratio(r.value("commission_ratio", 0.0));
  req.set_slippage_ratio(r.value("slippage_ratio", 0.0));
  *req.mutable_start_time() = Seconds(r.at("start").get<int64_t>());
  *req.mutable_end_time() = Seconds(r.at("end").get<int64_t>());
  for (const json& p : r.value("initial_positions", json::array())) {
    core::api::Position* pos = req.add_initial_positions();
    pos->set_account_id("s1");
    pos->set_symbol(p.at("symbol").get<std::string>());
    pos->set_side(p.at("side").get<int32_t>());
    // value() answers in the type of its default, hence int64_t{0}: a plain 0 would read the
    // volume as an int and cut large ones.
    pos->set_volume(p.value("volume", int64_t{0}));
    pos->set_volume_today(p.value("volume_today", int64_t{0}));
    pos->set_available(p.value("available", int64_t{0}));
    pos->set_available_today(p.value("available_today", int64_t{0}));
    pos->set_vwap(p.value("vwap", 0.0));
    pos->set_amount(p.value("amount", 0.0));
    pos->set_price(p.value("price", 0.0));
    pos->set_fpnl(p.value("fpnl", 0.0));
    pos->set_cost(p.value("cost", 0.0));
  }
  return req;
}

// Symbol, side, position effect and creation time are required. An order without "price" gets 0,
// which leaves the pricing to the engine; an absent "order_style" becomes 1.
core::api::Order OrderFromJson(const json& o) {
  core::api::Order order;
  order.set_strategy_id("s1");
  order.set_symbol(o.at("symbol").get<std::string>());
  order.set_side(o.at("side").get<int32_t>());
  order.set_position_effect(o.at("position_effect").get<int32_t>());
  order.set_order_style(o.value("order_style", 1));
  order.set_volume(o.value("volume", int64_t{0}));
  order.set_value(o.value("value", 0.0));
  order.set_price(o.value("price", 0.0));
  order.set_filled_commission(o.value("filled_commission", 0.0));
  *order.mutable_created_at() = Seconds(o.at("created").get<int64_t>());
  return order;
}

// Answers an array with one element per step, or, at the first engine error, an object holding
// just "error"; the results of the earlier steps are then dropped. A rejected order is no such
// error: it shows up in the status and reason of its order.
json RunScenario(const json& scenario, BTOptions options) {
  // The market and the clock are declared before the engine so that they are destroyed after it:
  // the engine holds functions pointing into the market and a reference to the clock.
  ScenarioMarket market(scenario);
  SystemClock clock;
  BT bt(market.Instruments(), market.Bars(), clock, std::move(options));
  json out = json::array();
  auto started = bt.Start(RequestFromJson(scenario.at("request")));
  if (!started.ok()) return json{{"error", started.status().message()}};
  const std::string id = started->backtest_id;
  for (const json& step : scenario.at("steps")) {
    const std::string op = step.at("op").get<std::string>();
    if (op == "orders") {
      std::vector<core::api::Order> orders;
      for (const json& o : step.at("orders")) orders.push_back(OrderFromJson(o));
      auto rsp = bt.PlaceOrders(id, orders);
      if (!rsp.ok()) return json{{"error", rsp.status().message()}};
      json placed = json::array();
      for (const auto& o : rsp->orders()) placed.push_back(OrderOut(o));
      json positions = json::array();
      for (const auto& p : rsp->positions()) positions.push_back(PositionOut(p));
      // Cash is null when no order of the step filled, so that the key is present either way.
      out.push_back({{"orders", std::move(placed)},
                     {"cash", rsp->has_cash() ? CashOut(rsp->cash()) : json(nullptr)},
                     {"positions", std::move(positions)}});
    } else if (op == "eod") {
      auto rsp = bt.EOD(id, Seconds(step.at("date").get<int64_t>()));
      if (!rsp.ok()) return json{{"error", rsp.status().message()}};
      // An EOD that computed no day, such as one on a weekend, answers an empty record, recognised
      // here by its absent progress. The step still adds an element, which keeps the output
      // aligned with the steps.
      if (!rsp->has_progress()) {
        out.push_back({{"empty", true}});
        continue;
      }
      json positions = json::array();
      for (const auto& p : rsp->positions()) positions.push_back(PositionOut(p));
      out.push_back({{"progress", rsp->progress().progress()},
                     {"cash", CashOut(rsp->cash())},
                     {"indicator", IndicatorOut(rsp->indicator())},
                     {"point", PointOut(rsp->indicator_duration())},
                     {"positions", std::move(positions)}});
    } else {
      // Any operation other than "orders" and "eod" finishes the backtest. The engine then forgets
      // the id, so a step after this one would end the run with the unknown-backtest error.
      auto finished = bt.Finish(id);
      if (!finished.ok()) return json{{"error", finished.status().message()}};
      json orders = json::array();
      for (const auto& o : finished->DecodedOrders()) orders.push_back(OrderOut(o));
      json logs = json::array();
      for (const auto& l : finished->DecodedLogs()) {
        logs.push_back({{"level", l.level()}, {"msg", l.msg()}, {"created", l.created_at().seconds()}});
      }
      json points = json::array();
      for (const auto& p : finished->DecodedIndicatorDurations()) points.push_back(PointOut(p));
      out.push_back({{"cash", CashOut(finished->result.cash())},
                     {"indicator", IndicatorOut(finished->result.indicator())},
                     {"progress", finished->result.progress().progress()},
                     {"orders", std::move(orders)},
                     {"logs", std::move(logs)},
                     {"points", std::move(points)}});
    }
  }
  return out;
}

// --- LongRun ---------------------------------------------------------------------------------------------------

LongRun::LongRun(int symbols, int days, bool closing) : closing_(closing) {
  constexpr int64_t kFirstMonday = 1389571200;  // 2014-01-13T00:00:00Z
  for (int i = 0; i < symbols; ++i) {
    char name[32];
    // Indexes 2, 5, 8 and so on become SHFE symbols, the others SHSE ones, so a run mixes both
    // sets of terms. Index 1 is SHSE.600001 starting at 10.1, index 2 is SHFE.f0002 starting at
    // 3020.
    if (i % 3 == 2) {
      std::snprintf(name, sizeof(name), "SHFE.f%04d", i);
      symbols_.push_back({name, 10, 0.1, 4, 1, 3000.0 + 10 * i});
    } else {
      std::snprintf(name, sizeof(name), "SHSE.6%05d", i);
      symbols_.push_back({name, 1, 1, 1, 100, 10.0 + 0.1 * i});
    }
  }
  // `days` counts weekdays, not calendar days: 6 gives 13 to 17 January and then Monday the 20th.
  // Request reads the first and the last day, so a run needs at least one.
  for (int64_t day = kFirstMonday; static_cast<int>(days_.size()) < days; day += kSecondsPerDay) {
    if (IsWeekday(Instant{day, 0})) days_.push_back(day);
  }
}

// A pure function of symbol and day, so the market, the orders and the scenario file agree without
// sharing any state. The two sines move the price by at most 25%, which keeps it between 0.75 and
// 1.25 times the start price and thus positive; the close lies within 1% of the unrounded base.
// Symbol 0 on day 0 has no wave and opens and closes at 10.
void LongRun::Prices(int symbol, int day, float* open, float* close) const {
  const Symbol& s = symbols_[static_cast<size_t>(symbol)];
  const double wave = std::sin(0.013 * day + symbol) * 0.2 + std::sin(0.11 * day + 2.0 * symbol) * 0.05;
  const double base = s.start_price * (1 + wave);
  *open = static_cast<float>(std::round(base * 100) / 100);
  *close = static_cast<float>(std::round(base * (1 + 0.01 * std::sin(0.7 * day + symbol)) * 100) / 100);
}

// Each symbol trades once a day, buying on even days and selling on odd ones. With 300 symbols the
// last order comes at 14:59; with 500 they are 36 seconds apart and the last comes at 14:59:24.
core::api::Order LongRun::OrderOf(int symbol, int day, const std::string& strategy) const {
  float open = 0, close = 0;
  Prices(symbol, day, &open, &close);
  const bool buy = day % 2 == 0;
  const Symbol& s = symbols_[static_cast<size_t>(symbol)];
  core::api::Order o;
  o.set_strategy_id(strategy);
  o.set_symbol(s.name);
  o.set_side(buy ? 1 : 2);
  o.set_position_effect(buy ? 1 : 4);
  o.set_order_style(1);
  // A buy takes two lots. The sell of the next day gives back both when `closing_` is set, so
  // filled positions return to zero; otherwise it gives back one, and they grow by a lot every two
  // days.
  o.set_volume(s.lot * (buy || closing_ ? 2 : 1));
  // Priced and unpriced orders alternate by day and symbol, so a run goes through the engine's own
  // pricing as well as through given prices.
  o.set_price((day + symbol) % 2 == 0 ? 0.0 : DecimalFloat(close));
  // A minute apart from 10:00, closer with more than 300 symbols, so that every order lies before 15:00.
  const int64_t spacing = symbols_.size() <= 300 ? 60 : 18000 / static_cast<int64_t>(symbols_.size());
  *o.mutable_created_at() = Seconds(days_[static_cast<size_t>(day)] + 10 * 3600 + spacing * symbol);
  return o;
}

// A batch run places all its orders before it computes any day, so no end-of-day rollover falls
// between a buy and the sell of the next day. The sells therefore carry position effect 2 instead
// of 4; the rest of the order is unchanged.
core::api::Order LongRun::BatchOrderOf(int symbol, int day, const std::string& strategy) const {
  core::api::Order o = OrderOf(symbol, day, strategy);
  if (o.position_effect() == 4) o.set_position_effect(2);
  return o;
}

::backtest::api::BacktestReq LongRun::BatchRequest(const std::string& strategy) const {
  ::backtest::api::BacktestReq req = Request(strategy);
  // Day by day, then symbol by symbol, which is already the order of `created_at`, so the batch's
  // stable sort leaves it as it is.
  for (int d = 0; d < static_cast<int>(days_.size()); ++d) {
    for (int i = 0; i < static_cast<int>(symbols_.size()); ++i) *req.add_orders() = BatchOrderOf(i, d, strategy);
  }
  return req;
}

::backtest::api::BacktestReq LongRun::Request(const std::string& strategy) const {
  ::backtest::api::BacktestReq req;
  // The period runs from 09:00 on the first day to 15:00 on the last and so encloses the orders.
  // The cash uses whole hundreds of symbols, at least one: 50 symbols give 1e9, 250 give 2e9.
  req.set_strategy_id(strategy);
  // Enough for every order of the run to fill: 1e9 per hundred symbols.
  req.set_initial_cash(1e9 * static_cast<double>(std::max<size_t>(1, symbols_.size() / 100)));
  req.set_transaction_ratio(1);
  req.set_commission_ratio(0.0003);
  req.set_slippage_ratio(0.0005);
  *req.mutable_start_time() = Seconds(days_.front() + 9 * 3600);
  *req.mutable_end_time() = Seconds(days_.back() + 15 * 3600);
  return req;
}

// To be called once per market and run: a second call would replace the instruments but append all
// bars again.
void LongRun::AddTo(ScenarioMarket& market) const {
  for (size_t i = 0; i < symbols_.size(); ++i) {
    market.AddInstrument(symbols_[i].name, symbols_[i].multiplier, symbols_[i].margin, symbols_[i].sec_type);
    for (size_t d = 0; d < days_.size(); ++d) {
      float open = 0, close = 0;
      Prices(static_cast<int>(i), static_cast<int>(d), &open, &close);
      market.AddBar(symbols_[i].name, days_[d], open, close);
    }
  }
}

// Writes the text piece by piece instead of building a JSON tree, so memory does not grow with the
// number of orders. The layout must stay in step with what the ScenarioMarket constructor,
// RequestFromJson, OrderFromJson and RunScenario read. The names hold just letters, digits and a
// dot and need no escaping.
bool LongRun::WriteScenario(const std::string& path, bool batch) const {
  std::FILE* f = std::fopen(path.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "{\"instruments\":{");
  for (size_t i = 0; i < symbols_.size(); ++i) {
    const Symbol& s = symbols_[i];
    std::fprintf(f, "%s\"%s\":{\"multiplier\":%.17g,\"margin_ratio\":%.17g,\"sec_type\":%d}", i ? "," : "",
                 s.name.c_str(), s.multiplier, s.margin, s.sec_type);
  }
  std::fprintf(f, "},\"bars\":{");
  for (size_t i = 0; i < symbols_.size(); ++i) {
    std::fprintf(f, "%s\"%s\":[", i ? "," : "", symbols_[i].name.c_str());
    for (size_t d = 0; d < days_.size(); ++d) {
      float open = 0, close = 0;
      Prices(static_cast<int>(i), static_cast<int>(d), &open, &close);
      // 17 significant digits bring a double back unchanged when it is parsed. The prices go
      // through the same DecimalFloat as the order prices in OrderOf, so an order priced at the
      // close matches its bar in the file.
      std::fprintf(f, "%s[%lld,%.17g,%.17g]", d ? "," : "", static_cast<long long>(days_[d]), DecimalFloat(open),
                   DecimalFloat(close));
    }
    std::fprintf(f, "]");
  }
  // The strategy id is not written, since RequestFromJson sets the same "s1" itself.
  const ::backtest::api::BacktestReq req = Request("s1");
  std::fprintf(f,
               "},\"request\":{\"initial_cash\":%.17g,\"transaction_ratio\":%.17g,\"commission_ratio\":%.17g,"
               "\"slippage_ratio\":%.17g,\"start\":%lld,\"end\":%lld},\"steps\":[",
               req.initial_cash(), req.transaction_ratio(), req.commission_ratio(), req.slippage_ratio(),
               static_cast<long long>(req.start_time().seconds()), static_cast<long long>(req.end_time().seconds()));
  for (size_t d = 0; d < days_.size(); ++d) {
    std::fprintf(f, "{\"op\":\"orders\",\"orders\":[");
    for (size_t i = 0; i < symbols_.size(); ++i) {
      // `batch` changes the position effect of the sells and nothing else: the file still has one
      // orders step and one end of day per trading day.
      const core::api::Order o = batch ? BatchOrderOf(static_cast<int>(i), static_cast<int>(d), "s1")
                                       : OrderOf(static_cast<int>(i), static_cast<int>(d), "s1");
      // "order_style" is not written because OrderFromJson falls back to 1, the value OrderOf
      // sets.
      std::fprintf(f,
                   "%s{\"symbol\":\"%s\",\"side\":%d,\"position_effect\":%d,\"volume\":%lld,\"price\":%.17g,"
                   "\"created\":%lld}",
                   i ? "," : "", o.symbol().c_str(), o.side(), o.position_effect(), static_cast<long long>(o.volume()),
                   o.price(), static_cast<long long>(o.created_at().seconds()));
    }
    // Each day ends with a comma, which is valid JSON only because the finish step follows the
    // loop.
    std::fprintf(f, "]},{\"op\":\"eod\",\"date\":%lld},", static_cast<long long>(EndOfDay(static_cast<int>(d))));
  }
  std::fprintf(f, "{\"op\":\"finish\"}]}\n");
  return std::fclose(f) == 0;
}

// Empty means equal within the tolerance. Otherwise the text starts at the root "$", for example
// "$[3].cash.nav: 1.0 against 2.0". An outcome that ended in an error is an object and so differs
// in type from a reference array.
std::string CompareOutcomes(const json& ours, const json& reference, double tolerance) {
  return Compare(ours, reference, tolerance, "$");
}

}  // namespace yv::backtest::testing
