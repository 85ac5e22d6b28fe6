// OrderBook: the session's orders and what the broker's order and trade reports make of them, without I/O.
//
// It holds the order table (order id "front:session:ref" -> the order as the terminal server knows it),
// three indexes into it (cl_ord_id, exchange order "ExchangeID:OrderSysID", and the OrderRef of the
// orders this run placed), the fills that came before their order was indexed, and the ids of the trades
// already reported. Events in: orders placed, the broker's order reports and order-query records, trades
// (live and queried), refusals. Reports out: the records to send (SetOrder, SetExecRpt), appended in the
// order they happen to an Outbox that the caller sends after releasing its lock.
//
// Rules:
//  - An order placed here enters with status 10 and its first status comes from the broker's report.
//  - A report goes out only when the mapped status or the filled volume changes; a broker status without a
//    mapping, or an order side without one, is logged and not reported.
//  - An order first met in a report or query (one of another session or an earlier run) takes its stored
//    cl_ord_id (else its order id, which a live report also stores); a query record of an order already
//    held updates only its status, filled volume and exchange order id.
//  - A trade is reported once per exec id ("ExchangeID:TradeID"); a trade whose order is not indexed yet is
//    kept and reported when the order's report brings its exchange order id.
//
// Not thread-safe: the session holds its table lock around every call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "account.pb.h"
#include "sim/ctp/trader_api.h"
#include "tradegw-direct/tgw-ctp/src/adapter_log.h"
#include "tradegw-direct/tgw-ctp/src/instrument_table.h"
#include "tradegw-direct/tgw-ctp/src/order_id_store.h"

namespace yv::kestrion {

// Records to send, in order.
struct Outbox {
  std::vector<std::variant<core::api::Order, core::api::ExecRpt>> reports;
  bool empty() const { return reports.empty(); }
};

class OrderBook {
 public:
  OrderBook(const InstrumentTable& instruments, std::string account_id, OrderIdStore& store, Log& log);

  // Files an order the API took: `order` carries its order id and status 10; `order_ref` is the OrderRef
  // text it went out with.
  void AddPlaced(const core::api::Order& order, const std::string& order_ref);

  // Null when the order id is not held.
  const core::api::Order* Find(const std::string& order_id) const;
  // The order id of the order with this cl_ord_id; empty when none.
  std::string FindByClOrdId(const std::string& cl_ord_id) const;
  // The order id of the order this run placed with this OrderRef; empty when none.
  std::string FindByOrderRef(const std::string& order_ref) const;

  void OnOrderReport(const CThostFtdcOrderField& rec, Outbox* out);
  void OnQueriedOrder(const CThostFtdcOrderField& rec, Outbox* out);
  void OnTrade(const CThostFtdcTradeField& rec, Outbox* out);

  // An insert the broker refused: the held order becomes rejected with `reason` and `detail_utf8` (once).
  void RejectInsert(const std::string& order_id, int reason, const std::string& detail_utf8, Outbox* out);
  // A fresh status report of a held order; marked canceled first when `mark_canceled` and the order has not
  // ended.
  void ReportStatus(const std::string& order_id, bool mark_canceled, Outbox* out);

  size_t size() const { return orders_.size(); }
  size_t pending_fills() const;

 private:
  // The order as the terminal server's record, from a broker record; side and status may be unmapped (-1).
  core::api::Order FromCtp(const CThostFtdcOrderField& rec, int status) const;
  // Files `rec`'s exchange order id for `order_id` and reports fills that waited for it.
  void IndexExchangeOrder(const CThostFtdcOrderField& rec, const std::string& order_id, Outbox* out);
  void ReportTrade(const CThostFtdcTradeField& rec, const core::api::Order& o, Outbox* out);
  void Send(const core::api::Order& order, Outbox* out);
  // True when the record's side maps; logs it otherwise.
  bool SideMaps(const CThostFtdcOrderField& rec, const std::string& order_id) const;

  const InstrumentTable& instruments_;
  const std::string account_id_;
  OrderIdStore& store_;
  Log& log_;
  std::unordered_map<std::string, core::api::Order> orders_;
  std::unordered_map<std::string, std::string> by_cl_ord_id_;
  std::unordered_map<std::string, std::string> by_exchange_;
  std::unordered_map<std::string, std::string> by_order_ref_;
  std::unordered_map<std::string, std::vector<CThostFtdcTradeField>> pending_fills_;  // by exchange order id
  size_t pending_count_ = 0;                                                          // fills in pending_fills_
  std::unordered_set<std::string> reported_trades_;
};

// "ExchangeID:OrderSysID" of a record; empty when OrderSysID is empty.
std::string ExchangeOrderKey(std::string_view exchange_id, std::string_view order_sys_id);

}  // namespace yv::kestrion
