// The simulated front's fixture: its own settings, the instruments it trades and the accounts it knows.
//
// TOML, every key optional unless marked required; unknown keys are errors, so that a misspelt key is not
// silently ignored:
//
//   [front]
//   front_id = 1                  # FrontID of every login
//   trading_day = "20240105"      # default: the local date when the front starts
//   first_session_id = 1000       # SessionID of the first login, then one more per login; default random
//   heartbeat_ms = 1000           # heartbeat period of the links (50 to 60000)
//   settlement_required = true    # orders are refused until the settlement is confirmed
//   system_name = "yvctp-sim"
//
//   [limits]                      # limits behind the API's -2 and -3 answers; 0 = none
//   query_pending = 0
//   query_rate = 0
//   order_pending = 0
//   order_rate = 0
//
//   [[instruments]]
//   instrument_id = "rb2405"      # required
//   exchange_id = "SHFE"          # required
//   price = 3500.0                # required: the first last price, on the tick grid
//   price_tick = 1.0
//   multiplier = 10.0
//   margin_ratio = 0.1
//   commission_per_lot = 0.0      # commission = per lot x volume + rate x amount
//   commission_rate = 0.0
//   upper_limit = 3850.0          # price band; default price +/- 10 %, on the tick grid
//   lower_limit = 3150.0
//   depth = 100                   # lots available per price level at each price; 0 = unlimited
//   max_order_volume = 1000
//   walk = { interval_ms = 500, seed = 7, max_ticks = 1 }   # random walk of the price; absent = none
//
//   [[accounts]]
//   broker_id = "9999"            # required
//   user_id = "u1"                # required (also the investor id)
//   password = "secret"           # required
//   auth_code = "..."             # terminal authentication; both empty = any codes pass
//   app_id = "..."
//   auth_required = false         # login needs a successful ReqAuthenticate on the same link first
//   balance = 1000000.0           # funds at the start of the trading day
//   max_order_ref = 0             # the highest OrderRef used earlier today
//   day_orders = 0                # orders of an earlier session today, made when the day starts (a busy day):
//                                 # one lot of the first instrument each, buy-open and sell-close by turns at
//                                 # its price, all filled
//
//   [[accounts.positions]]        # positions from earlier days (and today's, for tests)
//   instrument_id = "rb2405"      # required, one of the instruments
//   direction = "long"            # long | short
//   hedge = "speculation"         # speculation | arbitrage | hedge
//   yesterday = 0                 # lots held from earlier days
//   today = 0                     # lots opened today
//   price = 3400.0                # cost price; default the instrument's price
//
// Plain values; loading is a pure function of the text.
#ifndef YV_SIM_CTP_FRONT_FIXTURE_H_
#define YV_SIM_CTP_FRONT_FIXTURE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/util/status.h"
#include "sim/ctp/request_limiter.h"

namespace yv::ctp {

struct WalkSpec {
  int interval_ms = 500;
  uint64_t seed = 1;
  int max_ticks = 1;  // each step moves the price by -max_ticks .. +max_ticks ticks
};

struct InstrumentSpec {
  std::string instrument_id;
  std::string exchange_id;
  double price = 0;
  double price_tick = 1;
  double multiplier = 1;
  double margin_ratio = 0.1;
  double commission_per_lot = 0;
  double commission_rate = 0;
  double upper_limit = 0;
  double lower_limit = 0;
  int depth = 100;
  int max_order_volume = 1000;
  std::optional<WalkSpec> walk;
};

struct PositionSpec {
  std::string instrument_id;
  char direction = '2';  // THOST_FTDC_PD_Long or THOST_FTDC_PD_Short
  char hedge = '1';      // THOST_FTDC_HF_*
  int yesterday = 0;
  int today = 0;
  double price = 0;
};

struct AccountSpec {
  std::string broker_id;
  std::string user_id;
  std::string password;
  std::string auth_code;
  std::string app_id;
  bool auth_required = false;
  double balance = 1'000'000;
  int max_order_ref = 0;
  int day_orders = 0;
  std::vector<PositionSpec> positions;
};

struct FrontSettings {
  int front_id = 1;
  std::string trading_day;              // empty: today
  std::optional<int> first_session_id;  // empty: random
  int heartbeat_ms = 1000;
  bool settlement_required = true;
  std::string system_name = "yvctp-sim";
  RequestLimits limits;
};

struct FrontFixture {
  FrontSettings front;
  std::vector<InstrumentSpec> instruments;
  std::vector<AccountSpec> accounts;
};

// Parses and checks a fixture. Errors (InvalidArgument) name the key: "instruments[1].price_tick: must be
// above 0". Instruments, and accounts by broker and user, must be unique; texts must fit their record
// fields; prices must lie on the tick grid.
Result<FrontFixture> ParseFixture(std::string_view toml_text);

// Reads and parses the file at `path`.
Result<FrontFixture> LoadFixture(const std::string& path);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_FRONT_FIXTURE_H_
