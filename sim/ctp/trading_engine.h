// The simulated broker and exchange behind the front: accounts with funds and positions, orders, a
// matching model and the records that queries answer.
//
// Matching model. Each instrument has a last price that moves by price events (set by a test or by a
// random walk); every price event offers `depth` lots at that price (0: unlimited). A buy limit order
// whose limit is at or above the last price trades at once, at the last price, as far as the event's lots
// go; a sell limit order likewise at or below it. The rest of a day order (THOST_FTDC_TC_GFD) waits: at a
// later price event it trades if the price reaches its limit, at its limit, or, when it was waiting only
// for lots (its limit already crossed the price before), at the new price. Immediate orders
// (THOST_FTDC_TC_IOC) cancel what does not trade at once; fill-or-kill orders (THOST_FTDC_VC_CV) trade
// completely at once or not at all, and THOST_FTDC_VC_MV orders at least MinVolume or not at all. Market
// orders trade at once against up to five price levels (the last price and four ticks beyond it, within
// the price band; the best-price kind only the first), each with `depth` lots, and cancel their rest.
//
// Positions are kept per instrument, direction and hedge flag, in a part held from earlier days and a part
// opened today. On SHFE and INE a close-today order closes today's part and the other closes the earlier
// part; elsewhere a close takes the earlier part first. Money: margin = price x volume x multiplier x
// margin ratio, commission = per lot x volume + rate x amount; opening orders freeze their margin and
// every order its commission until they trade or end.
//
// Reports for the accounts' private topics are appended to the caller's vector in the order they happen:
// an order's change, then the trade that caused it. Not thread-safe: one owner drives it; no I/O.
#ifndef YV_SIM_CTP_TRADING_ENGINE_H_
#define YV_SIM_CTP_TRADING_ENGINE_H_

#include <map>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "platform/core/util/status.h"
#include "sim/ctp/front_fixture.h"
#include "sim/ctp/front_texts.h"
#include "sim/ctp/trader_fields.h"

namespace yv::ctp {

// The local date "YYYYMMDD" and time "HH:MM:SS" of an event.
struct LocalStamp {
  std::string date;
  std::string time;
};

// One report for the private topic of `account`.
struct EngineReport {
  int account = -1;
  std::variant<CThostFtdcOrderField, CThostFtdcTradeField> record;
};

// The session an order comes from.
struct SessionRef {
  int front_id = 0;
  int session_id = 0;
  int request_id = 0;
};

class TradingEngine {
 public:
  // `texts` must outlive the engine.
  TradingEngine(const FrontFixture& fixture, const FrontTexts* texts, std::string trading_day);
  TradingEngine(const TradingEngine&) = delete;
  TradingEngine& operator=(const TradingEngine&) = delete;

  const std::string& trading_day() const { return trading_day_; }

  // Accounts, by index.
  int FindAccount(std::string_view broker_id, std::string_view user_id) const;  // -1 when unknown
  const AccountSpec& account(int account) const { return accounts_[account].spec; }
  // The highest numeric OrderRef of the account's orders today (or of its fixture).
  int MaxOrderRef(int account) const { return accounts_[account].max_order_ref; }
  bool settlement_confirmed(int account) const { return accounts_[account].settlement_confirmed; }
  void ConfirmSettlement(int account) { accounts_[account].settlement_confirmed = true; }

  // Checks and takes an order of `account` (whose broker and investor the caller has checked). On
  // success the order's reports follow in *reports and kNone is returned; otherwise nothing changes.
  FrontError InsertOrder(int account, const SessionRef& session, const CThostFtdcInputOrderField& input,
                         const LocalStamp& now, std::vector<EngineReport>* reports);
  // Cancels an order of `account`, named by OrderSysID (with ExchangeID) or by FrontID, SessionID and
  // OrderRef (FrontID and SessionID 0: the calling session's). kCancelOrderNotFound for an order that is
  // not the account's, kCancelOrderFinal for one that has ended.
  FrontError CancelOrder(int account, const SessionRef& session, const CThostFtdcInputOrderActionField& action,
                         const LocalStamp& now, std::vector<EngineReport>* reports);

  // Instruments, by index; FindInstrument takes "rb2405" or "SHFE.rb2405".
  int FindInstrument(std::string_view name) const;  // -1 when unknown
  int instrument_count() const { return static_cast<int>(instruments_.size()); }
  const InstrumentSpec& instrument(int instrument) const { return instruments_[instrument].spec; }
  double last_price(int instrument) const { return instruments_[instrument].last; }

  // A price event: the price must be on the tick grid and within the price band (InvalidArgument).
  Status SetPrice(int instrument, double price, const LocalStamp& now, std::vector<EngineReport>* reports);
  // The lots each later price event offers (0: unlimited); also refills the current event's lots.
  void SetDepth(int instrument, int depth);
  // One step of the instrument's random walk (its fixture's seed, or seed 1 without a walk).
  void StepWalk(int instrument, const LocalStamp& now, std::vector<EngineReport>* reports);

  // Query answers, in a stable order; empty filters match everything.
  std::vector<CThostFtdcOrderField> QueryOrders(int account, const CThostFtdcQryOrderField& query) const;
  std::vector<CThostFtdcTradeField> QueryTrades(int account, const CThostFtdcQryTradeField& query) const;
  std::vector<CThostFtdcInvestorPositionField> QueryPositions(int account,
                                                              const CThostFtdcQryInvestorPositionField& query) const;
  std::vector<CThostFtdcTradingAccountField> QueryTradingAccount(int account,
                                                                 const CThostFtdcQryTradingAccountField& query) const;

 private:
  struct Instrument {
    InstrumentSpec spec;
    double last = 0;
    double previous = 0;  // the price before the last event
    int depth = 0;
    int lots_left = 0;         // lots the current price event still offers (depth 0: unlimited)
    std::vector<int> resting;  // waiting orders, in time priority
    std::mt19937_64 walk_rng;
    bool splits_today = false;  // SHFE and INE keep today's positions apart
  };

  struct PositionPart {
    int volume = 0;
    int start = 0;   // volume at the start of the day
    int frozen = 0;  // lots frozen by waiting closing orders
    double cost = 0;
    double margin = 0;
  };

  struct Position {
    PositionPart earlier;
    PositionPart today;
    int open_volume = 0;
    int close_volume = 0;
    double open_amount = 0;
    double close_amount = 0;
    double close_profit = 0;
    double commission = 0;
  };

  // (instrument index, PosiDirection, HedgeFlag).
  using PositionKey = std::tuple<int, char, char>;

  struct Account {
    AccountSpec spec;
    bool settlement_confirmed = false;
    int max_order_ref = 0;
    double close_profit = 0;
    double commission = 0;
    double frozen_margin = 0;
    double frozen_commission = 0;
    std::map<PositionKey, Position> positions;
    std::vector<int> orders;  // indices into orders_, in insertion order
    std::vector<CThostFtdcTradeField> trades;
  };

  struct Order {
    CThostFtdcOrderField rec;
    int account = -1;
    int instrument = -1;
    char offset = 0;
    bool market = false;
    double margin_per_lot = 0;      // frozen per open lot
    double commission_per_lot = 0;  // frozen per lot
    int frozen_earlier = 0;         // closing lots still frozen in the earlier part
    int frozen_today = 0;           // ... and in today's part
    bool live = false;
  };

  FrontError Check(const Account& account, const SessionRef& session, const CThostFtdcInputOrderField& in,
                   int* instrument, std::string* order_ref) const;
  FrontError FreezeClose(Account& account, Order& order);
  void Accept(int order_index, const LocalStamp& now, std::vector<EngineReport>* reports);
  void MatchOnArrival(int order_index, const LocalStamp& now, std::vector<EngineReport>* reports);
  void MatchWaiting(int instrument, const LocalStamp& now, std::vector<EngineReport>* reports);
  void Fill(int order_index, double price, int volume, const LocalStamp& now, std::vector<EngineReport>* reports);
  // Ends a live order as canceled with `text`, releasing what it froze.
  void Cancel(int order_index, OrderText text, const LocalStamp& now, std::vector<EngineReport>* reports);
  void ReleaseFrozen(Order& order, int lots);
  void Report(const Order& order, std::vector<EngineReport>* reports) const;
  // Lots the instrument offers at level k (0: the last price) for an order arriving now.
  int LotsAt(const Instrument& inst, int level) const;
  double Commission(const Instrument& inst, double price, int volume) const;
  double PositionProfit(const Position& p, char direction, int part_volume, double part_cost,
                        const Instrument& inst) const;
  void AppendPositionRecord(const Account& account, const PositionKey& key, const Position& p, char date,
                            std::vector<CThostFtdcInvestorPositionField>* out) const;

  const FrontTexts* texts_;
  const std::string trading_day_;
  std::vector<Instrument> instruments_;
  std::vector<Account> accounts_;
  std::vector<Order> orders_;
  std::map<std::string, int> order_by_ref_;  // "front:session:ref" -> order index
  int next_order_sys_id_ = 1;
  int next_trade_id_ = 1;
  int next_local_id_ = 1;
  int next_sequence_ = 1;
};

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_TRADING_ENGINE_H_
