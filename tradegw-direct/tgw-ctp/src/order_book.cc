/*
 * Turns the broker's order and trade records into reports for the terminal server. Live order
 * reports and query records meet at one order id, while a trade finds its order through the
 * exchange order key. Both order paths therefore end in IndexExchangeOrder, which files that key
 * and releases the fills OnTrade had set aside for it. Nothing is sent here: the methods append to
 * the caller's Outbox, and the order table keeps what was last learned, so that a repeated record
 * can be told from a change.
 */
#include "tradegw-direct/tgw-ctp/src/order_book.h"

#include <algorithm>

#include "tradegw-direct/tgw-ctp/src/conversions.h"
#include "tradegw-direct/tgw-ctp/src/order_entry.h"

namespace yv::kestrion {
namespace {

// The bytes of the broker's "已撤单" that open every canceled order's status message.
constexpr size_t kCanceledPrefixBytes = 6;
// Fills held for orders not indexed yet; beyond this the oldest key's fills are given up (logged).
constexpr size_t kMaxPendingFills = 100'000;

// FrontID 1, SessionID 7 and OrderRef "12" give "1:7:12". An order filed by AddPlaced must carry
// exactly this spelling, or its first report is taken for an order of another session.
std::string OrderIdOf(const CThostFtdcOrderField& rec) {
  return std::to_string(rec.FrontID) + ":" + std::to_string(rec.SessionID) + ":" + std::string(FieldText(rec.OrderRef));
}

int PositionEffectOf(char offset) {
  switch (offset) {
    case THOST_FTDC_OF_Open:
      return core::api::PositionEffect_Open;
    case THOST_FTDC_OF_Close:
    case THOST_FTDC_OF_CloseToday:
      return core::api::PositionEffect_Close;
    // Each offset flag not listed above, forced closes included, maps to close-yesterday.
    default:
      return core::api::PositionEffect_CloseYesterday;
  }
}

// True when a report with the mapped `status` and `traded` volume changes what the terminal server knows of
// `held`: a status without a mapping changes nothing, and neither does pending new (the trading system's
// first answer) once the order has moved beyond it.
bool Moves(const core::api::Order& held, int status, int64_t traded) {
  if (status < 0) return false;
  if (status == core::api::OrderStatus_PendingNew && held.status() != core::api::OrderStatus_PendingNew) return false;
  // With 3 filled on both sides and the same status nothing moves; a report of 5 filled does, even
  // under an unchanged status.
  return status != held.status() || traded != held.filled_volume();
}

// ReportStatus asks this before it marks an order canceled, so that an order that has ended keeps
// its outcome.
bool IsFinal(int status) {
  return status == core::api::OrderStatus_Filled || status == core::api::OrderStatus_Canceled ||
         status == core::api::OrderStatus_Rejected || status == core::api::OrderStatus_Expired;
}

// The prefix is counted in GBK, three characters of two bytes, so it is cut before the conversion;
// in UTF-8 the same text takes nine bytes.
std::string CanceledDetail(const CThostFtdcOrderField& rec) {
  return GbkToUtf8(SkipGbk(FieldText(rec.StatusMsg), kCanceledPrefixBytes));
}

void SetTime(google::protobuf::Timestamp* ts, int64_t seconds) {
  ts->set_seconds(seconds);
  ts->set_nanos(0);
}

}  // namespace

std::string ExchangeOrderKey(std::string_view exchange_id, std::string_view order_sys_id) {
  // Without this, all orders of an exchange that have no OrderSysID yet would share a key such as
  // "SHFE:" and receive each other's fills.
  if (order_sys_id.empty()) return "";
  return std::string(exchange_id) + ":" + std::string(order_sys_id);
}

// The instrument table, the store and the log are kept by reference and must outlive the book.
OrderBook::OrderBook(const InstrumentTable& instruments, std::string account_id, OrderIdStore& store, Log& log)
    : instruments_(instruments), account_id_(std::move(account_id)), store_(store), log_(log) {}

void OrderBook::AddPlaced(const core::api::Order& order, const std::string& order_ref) {
  const std::string& id = order.order_id();
  orders_[id] = order;
  // A repeated cl_ord_id keeps pointing at the first order filed under it, since emplace does not
  // overwrite.
  if (!order.cl_ord_id().empty()) by_cl_ord_id_.emplace(order.cl_ord_id(), id);
  // The reference stands alone here, without front and session, because the broker's insert
  // refusals carry no more than that; a reference used again leads to the latest order.
  by_order_ref_[order_ref] = id;
}

// Orders are not erased and the map's nodes do not move, so the pointer stays valid, but later
// reports change what it points to: read it under the same lock.
const core::api::Order* OrderBook::Find(const std::string& order_id) const {
  auto it = orders_.find(order_id);
  return it == orders_.end() ? nullptr : &it->second;
}

// Orders of other sessions are found too; one without a stored cl_ord_id is indexed under its
// order id.
std::string OrderBook::FindByClOrdId(const std::string& cl_ord_id) const {
  auto it = by_cl_ord_id_.find(cl_ord_id);
  return it == by_cl_ord_id_.end() ? std::string() : it->second;
}

std::string OrderBook::FindByOrderRef(const std::string& order_ref) const {
  auto it = by_order_ref_.find(order_ref);
  return it == by_order_ref_.end() ? std::string() : it->second;
}

// Counts single fills, not the keys they wait under.
size_t OrderBook::pending_fills() const { return pending_count_; }

core::api::Order OrderBook::FromCtp(const CThostFtdcOrderField& rec, int status) const {
  core::api::Order o;
  o.set_account_id(account_id_);
  const std::string id = OrderIdOf(rec);
  o.set_order_id(id);
  // A placeholder: both callers replace it when the store knows the order's own cl_ord_id.
  o.set_cl_ord_id(id);
  o.set_symbol(instruments_.SymbolFromCtp(FieldText(rec.ExchangeID), FieldText(rec.InstrumentID)));
  o.set_side(rec.Direction == THOST_FTDC_D_Buy    ? core::api::OrderSide_Buy
             : rec.Direction == THOST_FTDC_D_Sell ? core::api::OrderSide_Sell
                                                  : core::api::OrderSide_Unknown);
  // Only the first leg's flag is read.
  o.set_position_effect(PositionEffectOf(rec.CombOffsetFlag[0]));
  o.set_order_type(core::api::OrderType_Limit);
  o.set_order_style(1);
  o.set_status(status);
  if (status == core::api::OrderStatus_Canceled) o.set_ord_rej_reason_detail(CanceledDetail(rec));
  o.set_price(rec.LimitPrice);
  // The volume ordered; CTP's VolumeTotal would be what is still open.
  o.set_volume(rec.VolumeTotalOriginal);
  o.set_filled_volume(rec.VolumeTraded);
  const std::string key = ExchangeOrderKey(FieldText(rec.ExchangeID), FieldText(rec.OrderSysID));
  if (!key.empty()) o.set_ex_ord_id(key);
  SetTime(o.mutable_created_at(), CtpDateTimeToEpoch(FieldText(rec.InsertDate), FieldText(rec.InsertTime)));
  return o;
}

// A false answer only holds back the report: the callers have filed the order by then, so its
// fills still find it.
bool OrderBook::SideMaps(const CThostFtdcOrderField& rec, const std::string& order_id) const {
  if (rec.Direction == THOST_FTDC_D_Buy || rec.Direction == THOST_FTDC_D_Sell) return true;
  log_.Warn("order " + order_id + ": direction '" + std::string(1, rec.Direction) + "' has no mapping, not reported");
  return false;
}

// The outbox takes a copy, so later changes in the book do not alter a record already queued.
void OrderBook::Send(const core::api::Order& order, Outbox* out) { out->reports.emplace_back(order); }

void OrderBook::OnOrderReport(const CThostFtdcOrderField& rec, Outbox* out) {
  const std::string id = OrderIdOf(rec);
  const int status = MapOrderStatus(rec.OrderStatus);
  // An unmapped status does not end the handling: the record may still bring the exchange order id
  // that fills wait for.
  if (status < 0) {
    log_.Warn("OnRtnOrder: order " + id + ": status '" + std::string(1, rec.OrderStatus) +
              "' has no mapping, not reported");
  }
  auto it = orders_.find(id);
  if (it == orders_.end()) {
    // An order of another session or an earlier run: its cl_ord_id from the store, else its order id
    // (stored, so that later runs report the same one).
    core::api::Order order = FromCtp(rec, status);
    const std::string cl = store_.Find(id);
    if (!cl.empty()) {
      order.set_cl_ord_id(cl);
    } else {
      store_.Save(id, id);
    }
    it = orders_.emplace(id, std::move(order)).first;
    by_cl_ord_id_.emplace(it->second.cl_ord_id(), id);
    if (log_.Enabled(LogLevel::kDebug)) {
      log_.Debug("send new order, cl_ord_id: " + it->second.cl_ord_id() + ", order_id: " + id +
                 ", filled_volume: " + std::to_string(rec.VolumeTraded) + ", status: " + std::to_string(status));
    }
    // An order held back for its status is filed with -1, so the next mapped status other than
    // pending new counts as a change and goes out.
    if (status >= 0 && SideMaps(rec, id)) Send(it->second, out);
    // Comes after the send, so that the order's report precedes its waiting fills.
    IndexExchangeOrder(rec, id, out);
    return;
  }
  core::api::Order& e = it->second;
  const std::string key = ExchangeOrderKey(FieldText(rec.ExchangeID), FieldText(rec.OrderSysID));
  // A record without an OrderSysID leaves an exchange id learned earlier in place.
  if (!key.empty()) e.set_ex_ord_id(key);
  if (Moves(e, status, rec.VolumeTraded)) {
    e.set_status(status);
    if (status == core::api::OrderStatus_Canceled) e.set_ord_rej_reason_detail(CanceledDetail(rec));
    // VolumeTraded is the order's running total, so it replaces the held figure and is not added
    // to it.
    e.set_filled_volume(rec.VolumeTraded);
    if (log_.Enabled(LogLevel::kDebug)) {
      log_.Debug("send_order_status, cl_ord_id: " + e.cl_ord_id() + ", order_id: " + id +
                 ", filled_volume: " + std::to_string(rec.VolumeTraded) + ", status: " + std::to_string(status));
    }
    Send(e, out);
  }
  // Done even when nothing moved: the report that first brings the OrderSysID may repeat the known
  // status and volume.
  IndexExchangeOrder(rec, id, out);
}

void OrderBook::OnQueriedOrder(const CThostFtdcOrderField& rec, Outbox* out) {
  const std::string id = OrderIdOf(rec);
  const int status = MapOrderStatus(rec.OrderStatus);
  auto it = orders_.find(id);
  if (it != orders_.end()) {
    // An order this run holds keeps its own fields; the query brings its status, fills and exchange id.
    core::api::Order& e = it->second;
    const std::string key = ExchangeOrderKey(FieldText(rec.ExchangeID), FieldText(rec.OrderSysID));
    if (!key.empty()) e.set_ex_ord_id(key);
    // A query that only repeats what live reports already told sends nothing.
    if (Moves(e, status, rec.VolumeTraded)) {
      e.set_status(status);
      if (status == core::api::OrderStatus_Canceled) e.set_ord_rej_reason_detail(CanceledDetail(rec));
      e.set_filled_volume(rec.VolumeTraded);
      Send(e, out);
    }
    IndexExchangeOrder(rec, id, out);
    return;
  }
  core::api::Order order = FromCtp(rec, status);
  const std::string cl = store_.Find(id);
  if (!cl.empty()) order.set_cl_ord_id(cl);
  // Filed before status and side are checked, since IndexExchangeOrder needs the order in the
  // table even when it is not reported.
  it = orders_.emplace(id, std::move(order)).first;
  by_cl_ord_id_.emplace(it->second.cl_ord_id(), id);
  if (log_.Enabled(LogLevel::kDebug)) {
    log_.Debug("send query order, cl_ord_id: " + it->second.cl_ord_id() + ", order_id: " + id +
               ", filled_volume: " + std::to_string(rec.VolumeTraded) + ", status: " + std::to_string(status));
  }
  if (status < 0) {
    log_.Warn("OnRspQryOrder: order " + id + ": status '" + std::string(1, rec.OrderStatus) +
              "' has no mapping, not reported");
  } else if (SideMaps(rec, id)) {
    Send(it->second, out);
  }
  IndexExchangeOrder(rec, id, out);
}

void OrderBook::IndexExchangeOrder(const CThostFtdcOrderField& rec, const std::string& order_id, Outbox* out) {
  const std::string key = ExchangeOrderKey(FieldText(rec.ExchangeID), FieldText(rec.OrderSysID));
  if (key.empty()) return;
  by_exchange_[key] = order_id;
  auto pending = pending_fills_.find(key);
  if (pending == pending_fills_.end()) return;
  // The fills leave the table before they are reported, so a further report of the order finds
  // none waiting; the count is then reduced by the moved vector's size.
  const std::vector<CThostFtdcTradeField> fills = std::move(pending->second);
  pending_fills_.erase(pending);
  pending_count_ -= fills.size();
  // Callers must have filed the order first: at() throws for an id that is not held.
  const core::api::Order& order = orders_.at(order_id);
  for (const CThostFtdcTradeField& fill : fills) ReportTrade(fill, order, out);
}

void OrderBook::OnTrade(const CThostFtdcTradeField& rec, Outbox* out) {
  const std::string key = ExchangeOrderKey(FieldText(rec.ExchangeID), FieldText(rec.OrderSysID));
  if (key.empty()) {
    log_.Warn("trade " + std::string(FieldText(rec.TradeID)) + " names no exchange order, not reported");
    return;
  }
  auto it = by_exchange_.find(key);
  if (it == by_exchange_.end()) {
    // Its order's report has not come yet: keep the fill until it does.
    if (pending_count_ >= kMaxPendingFills && !pending_fills_.empty()) {
      log_.Error("fills waiting for their orders: too many, those of " + pending_fills_.begin()->first + " given up");
      // All fills under the key go together. With 100,000 held and three under this key, 99,997
      // remain and the new fill makes 99,998.
      pending_count_ -= pending_fills_.begin()->second.size();
      pending_fills_.erase(pending_fills_.begin());
    }
    pending_fills_[key].push_back(rec);
    ++pending_count_;
    return;
  }
  ReportTrade(rec, orders_.at(it->second), out);
}

void OrderBook::ReportTrade(const CThostFtdcTradeField& rec, const core::api::Order& o, Outbox* out) {
  const std::string exec_id = std::string(FieldText(rec.ExchangeID)) + ":" + std::string(FieldText(rec.TradeID));
  // The insert both tests and marks the exec id, in one step.
  if (!reported_trades_.insert(exec_id).second) return;  // reported already (a live report, then the query)
  core::api::ExecRpt r;
  r.set_strategy_id(o.strategy_id());
  r.set_account_id(account_id_);
  // Identity, side and symbol come from the held order, so a fill carries the cl_ord_id the order
  // is known by; only price, volume and time are the trade's own.
  r.set_cl_ord_id(o.cl_ord_id());
  r.set_order_id(o.order_id());
  r.set_exec_id(exec_id);
  r.set_symbol(o.symbol());
  r.set_side(o.side());
  r.set_position_effect(o.position_effect());
  r.set_exec_type(core::api::ExecType_Trade);
  r.set_price(rec.Price);
  r.set_volume(rec.Volume);
  const double amount = static_cast<double>(rec.Volume) * rec.Price;
  r.set_amount(amount);
  // The contract multiplier enters the cost but not the amount: 2 lots at 3500 give an amount of
  // 7000 and, with a ratio of 0.12 and a multiplier of 10, a cost of 8400.
  r.set_cost(amount * instruments_.MarginRatio(o.symbol()) * instruments_.Multiplier(o.symbol()));
  SetTime(r.mutable_created_at(), CtpDateTimeToEpoch(FieldText(rec.TradeDate), FieldText(rec.TradeTime)));
  if (log_.Enabled(LogLevel::kDebug)) {
    log_.Debug("send_execrpt, cl_ord_id: " + o.cl_ord_id() + ", order_id: " + o.order_id() +
               ", volume: " + std::to_string(rec.Volume));
  }
  out->reports.emplace_back(std::move(r));
}

void OrderBook::RejectInsert(const std::string& order_id, int reason, const std::string& detail_utf8, Outbox* out) {
  auto it = orders_.find(order_id);
  // CTP can deliver one refusal through both OnRspOrderInsert and OnErrRtnOrderInsert; the second
  // finds the order rejected and adds no report.
  if (it == orders_.end() || it->second.status() == core::api::OrderStatus_Rejected) return;
  it->second.set_status(core::api::OrderStatus_Rejected);
  it->second.set_ord_rej_reason(reason);
  it->second.set_ord_rej_reason_detail(detail_utf8);
  Send(it->second, out);
}

void OrderBook::ReportStatus(const std::string& order_id, bool mark_canceled, Outbox* out) {
  auto it = orders_.find(order_id);
  if (it == orders_.end()) return;
  // A filled order stays filled here. The report below goes out even when nothing changed, as this
  // path does not ask Moves.
  if (mark_canceled && !IsFinal(it->second.status())) it->second.set_status(core::api::OrderStatus_Canceled);
  Send(it->second, out);
}

}  // namespace yv::kestrion
