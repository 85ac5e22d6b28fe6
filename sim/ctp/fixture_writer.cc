/*
 * Turns a FrontFixture into TOML text and supplies ready-made values to start one from.
 * FixtureToml writes the front, its limits, the instruments and then the accounts with their
 * positions, passing strings through Text and doubles through Number so that they read back
 * unchanged. RoadFront and AuthenticatingAccount only fill in values; a caller appends the account
 * to the fixture before writing it.
 */
#include "sim/ctp/fixture_writer.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "sim/ctp/trader_flags.h"

namespace yv::ctp {
namespace {

// A TOML basic string.
std::string Text(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // A bare quote would end the string and a bare backslash would start an escape.
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
      out += escaped;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

// The shortest form of `v` that reads back as `v`.
std::string Number(double v) {
  char buffer[32];
  // 15 digits keep 0.1 as 0.1, while 0.1 + 0.2 needs all 17, which are enough for any finite
  // double. Whole numbers come out without a decimal point, so the reader has to accept a TOML
  // integer for these keys.
  for (int precision = 15; precision <= 17; ++precision) {
    std::snprintf(buffer, sizeof buffer, "%.*g", precision, v);
    if (std::strtod(buffer, nullptr) == v) break;
  }
  return buffer;
}

const char* Bool(bool b) { return b ? "true" : "false"; }

const char* Direction(char d) { return d == THOST_FTDC_PD_Short ? "short" : "long"; }

// Any flag other than the two tested falls back to "speculation".
const char* Hedge(char h) {
  if (h == THOST_FTDC_HF_Arbitrage) return "arbitrage";
  if (h == THOST_FTDC_HF_Hedge) return "hedge";
  return "speculation";
}

}  // namespace

std::string FixtureToml(const FrontFixture& fixture) {
  std::ostringstream out;
  const FrontSettings& f = fixture.front;
  out << "[front]\nfront_id = " << f.front_id << "\n";
  // TOML has no null, so an unset day or session is expressed by leaving its key out.
  if (!f.trading_day.empty()) out << "trading_day = " << Text(f.trading_day) << "\n";
  if (f.first_session_id) out << "first_session_id = " << *f.first_session_id << "\n";
  out << "heartbeat_ms = " << f.heartbeat_ms << "\nsettlement_required = " << Bool(f.settlement_required)
      << "\nsystem_name = " << Text(f.system_name) << "\n";
  const RequestLimits& l = f.limits;
  // A TOML key belongs to the header above it, so the keys of [front] must all be written before
  // this one.
  out << "\n[limits]\nquery_pending = " << l.query_pending << "\nquery_rate = " << l.query_rate
      << "\norder_pending = " << l.order_pending << "\norder_rate = " << l.order_rate << "\n";
  for (const InstrumentSpec& i : fixture.instruments) {
    out << "\n[[instruments]]\ninstrument_id = " << Text(i.instrument_id) << "\nexchange_id = " << Text(i.exchange_id)
        << "\nprice = " << Number(i.price) << "\nprice_tick = " << Number(i.price_tick)
        << "\nmultiplier = " << Number(i.multiplier) << "\nmargin_ratio = " << Number(i.margin_ratio)
        << "\ncommission_per_lot = " << Number(i.commission_per_lot)
        << "\ncommission_rate = " << Number(i.commission_rate) << "\nupper_limit = " << Number(i.upper_limit)
        << "\nlower_limit = " << Number(i.lower_limit) << "\ndepth = " << i.depth
        << "\nmax_order_volume = " << i.max_order_volume << "\n";
    // The inline table stays on one line and remains a key of the current instrument.
    if (i.walk) {
      out << "walk = { interval_ms = " << i.walk->interval_ms << ", seed = " << i.walk->seed
          << ", max_ticks = " << i.walk->max_ticks << " }\n";
    }
  }
  for (const AccountSpec& a : fixture.accounts) {
    out << "\n[[accounts]]\nbroker_id = " << Text(a.broker_id) << "\nuser_id = " << Text(a.user_id)
        << "\npassword = " << Text(a.password) << "\nauth_code = " << Text(a.auth_code)
        << "\napp_id = " << Text(a.app_id) << "\nauth_required = " << Bool(a.auth_required)
        << "\nbalance = " << Number(a.balance) << "\nmax_order_ref = " << a.max_order_ref
        << "\nday_orders = " << a.day_orders << "\n";
    // [[accounts.positions]] attaches to the latest [[accounts]] entry, so positions must be
    // written before the next account starts.
    for (const PositionSpec& p : a.positions) {
      out << "\n[[accounts.positions]]\ninstrument_id = " << Text(p.instrument_id)
          << "\ndirection = " << Text(Direction(p.direction)) << "\nhedge = " << Text(Hedge(p.hedge))
          << "\nyesterday = " << p.yesterday << "\ntoday = " << p.today << "\nprice = " << Number(p.price) << "\n";
    }
  }
  return out.str();
}

FrontFixture RoadFront(int front_id, std::optional<int> first_session_id) {
  FrontFixture fixture;
  fixture.front.front_id = front_id;
  fixture.front.trading_day = "20261215";
  fixture.front.first_session_id = first_session_id;
  fixture.front.heartbeat_ms = 200;
  // Members not named keep the defaults of InstrumentSpec. The designators must follow its
  // declaration order.
  fixture.instruments.push_back({.instrument_id = "rb2705",
                                 .exchange_id = "SHFE",
                                 .price = 3180,
                                 .price_tick = 1,
                                 .multiplier = 10,
                                 .margin_ratio = 0.1,
                                 .depth = 0});
  return fixture;
}

AccountSpec AuthenticatingAccount(const std::string& user_id, const std::string& password, double balance) {
  return {.broker_id = "9999",
          .user_id = user_id,
          .password = password,
          .auth_code = "0000000000000000",
          .app_id = "yvterm_1",
          .auth_required = true,
          .balance = balance};
}

}  // namespace yv::ctp
