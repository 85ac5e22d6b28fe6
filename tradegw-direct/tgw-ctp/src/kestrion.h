// Kestrion: the adapter's broker session over the CTP trader API (the edition this program is built
// against).
//
// Connection: Connect checks the login fields (a value too long for its field is refused: state 6), opens
// the order-id store and starts the API. Each link to the front runs terminal authentication (the editions
// with it, when an auth code or app id is set), login and settlement confirmation; a refused
// authentication, a refused login (or one whose answer is not the last), a refused confirmation and a front
// not reached within the connect time-out each end the adapter with state 6 and the broker's (or the
// adapter's) text. States: 5 until the confirmation, then 3; a dropped front gives 5 with "柜台连接断开"
// and starts the connect clock again; the API reconnects and the session logs in again. Every state is
// stored before it is reported. The first login of the process reports 3 only once the day's orders are
// queried and each of them reported (the query is sent at the confirmation): the terminal server takes the
// login for done, and settles the orders the broker does not hold, only once it holds all that it does.
//
// Orders: PlaceOrders sends one ReqOrderInsert per order with consecutive order references; an insert the
// API refuses at once is reported rejected with its "KES:" text, one it takes is filed under its order id
// "front:session:ref" and its first status comes from the broker. The cl_ord_id pairs of a command are in
// the order-id store's journal before its first insert leaves; no commit, checkpoint or disk sync of the store
// runs on the command's thread or the reports'. CancelOrders cancels by order id or by cl_ord_id (an
// index); an order the session does not hold, an id that is not "front:session:ref" and an action the API refuses get a
// cancel refusal (exec type 19). The broker's refusals come back as a rejected order, or as a cancel refusal followed,
// for ErrorID 25 and 26, by a status report of the order (25 marks a live order canceled).
//
// Reports: order and trade reports through OrderBook, position answers through PositionBook; the query
// thread asks (once the settlement is confirmed) for orders, then trades, until each answer is complete, then
// positions and cash in turn, never two queries within a second.
//
// Locks: the table lock guards the order book, FrontID, SessionID and the order reference (the API's thread
// sets them at each login while the command thread places orders); the status lock guards the state and
// its text. No report is sent while either is held: records are collected under the lock and sent after it.
// Thread-safe.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "sim/ctp/trader_api.h"
#include "tradegw-direct/tgw-ctp/src/order_book.h"
#include "tradegw-direct/tgw-ctp/src/order_id_store.h"
#include "tradegw-direct/tgw-ctp/src/position_book.h"
#include "tradegw-direct/tgw-ctp/src/session.h"

namespace yv::kestrion {

class Kestrion final : public Session, public CThostFtdcTraderSpi {
 public:
  explicit Kestrion(const SessionContext& context);
  ~Kestrion() override;
  Kestrion(const Kestrion&) = delete;
  Kestrion& operator=(const Kestrion&) = delete;

  // Session.
  void Connect(const LoginData& login) override;
  void PlaceOrders(const core::api::Orders& orders) override;
  void CancelOrders(const core::api::Orders& orders) override;
  SessionState State() const override;
  void QueryNext() override;
  void OnTimerTick() override;
  void Shutdown() override;

  // CThostFtdcTraderSpi: on the API's callback thread.
  void OnFrontConnected() override;
  void OnFrontDisconnected(int nReason) override;
  void OnRspAuthenticate(CThostFtdcRspAuthenticateField* field, CThostFtdcRspInfoField* info, int request_id,
                         bool is_last) override;
  void OnRspUserLogin(CThostFtdcRspUserLoginField* field, CThostFtdcRspInfoField* info, int request_id,
                      bool is_last) override;
  void OnRspOrderInsert(CThostFtdcInputOrderField* field, CThostFtdcRspInfoField* info, int request_id,
                        bool is_last) override;
  void OnRspOrderAction(CThostFtdcInputOrderActionField* field, CThostFtdcRspInfoField* info, int request_id,
                        bool is_last) override;
  void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* field, CThostFtdcRspInfoField* info,
                                  int request_id, bool is_last) override;
  void OnRspQryOrder(CThostFtdcOrderField* field, CThostFtdcRspInfoField* info, int request_id, bool is_last) override;
  void OnRspQryTrade(CThostFtdcTradeField* field, CThostFtdcRspInfoField* info, int request_id, bool is_last) override;
  void OnRspQryInvestorPosition(CThostFtdcInvestorPositionField* field, CThostFtdcRspInfoField* info, int request_id,
                                bool is_last) override;
  void OnRspQryTradingAccount(CThostFtdcTradingAccountField* field, CThostFtdcRspInfoField* info, int request_id,
                              bool is_last) override;
  void OnRspError(CThostFtdcRspInfoField* info, int request_id, bool is_last) override;
  void OnRtnOrder(CThostFtdcOrderField* field) override;
  void OnRtnTrade(CThostFtdcTradeField* field) override;
  void OnErrRtnOrderInsert(CThostFtdcInputOrderField* field, CThostFtdcRspInfoField* info) override;
  void OnErrRtnOrderAction(CThostFtdcOrderActionField* field, CThostFtdcRspInfoField* info) override;

 private:
  // Stores the state and its text, then reports them, so that no state is reported that State() would not give.
  void SetState(int state, const std::string& gbk_text, bool with_text);
  // State 6 with `gbk_text`, reported, and the adapter ended as a failure.
  void Fail(const std::string& gbk_text);
  // The steps of a login, each sent again at the next timer tick when the API refuses it at once (a
  // broker's request limits count them too).
  enum LoginStep { kNoStep = 0, kAuthenticateStep = 1, kLoginStep = 2, kConfirmStep = 3 };
  void SendAuthenticate();
  void SendLogin();
  void SendConfirm();
  void Retry(LoginStep step, const char* what, int result);
  void SendOutbox(const Outbox& out);
  void CancelOne(const core::api::Order& order);
  // A cancel refusal (exec type 19) of `order` with a UTF-8 `detail` and reason `reason`.
  void RefuseCancel(const core::api::Order& order, const std::string& detail, int reason);
  void OnCancelRefused(int front_id, int session_id, std::string_view order_ref, const CThostFtdcRspInfoField& info);
  void OnInsertRefused(const CThostFtdcInputOrderField& field, const CThostFtdcRspInfoField& info);
  int NextRequestId() { return ++request_id_; }
  void Query(const char* what);

  const SessionContext context_;
  Log& log_;
  Reporter& reporter_;
  const InstrumentTable& instruments_;
  LoginData login_;  // set by Connect, then only read
  OrderIdStore store_;
  PositionBook positions_;
  CThostFtdcTraderApi* api_ = nullptr;  // set by Connect, released by Shutdown
  bool started_ = false;
  std::atomic<bool> shut_{false};

  std::atomic<int> request_id_{0};
  // Steady-clock seconds since which the front is awaited; 0 while connected (or stopped).
  std::atomic<int64_t> connect_clock_{0};
  std::atomic<int> retry_step_{kNoStep};
  std::atomic<bool> confirmed_{false};  // the settlement confirmed on the current link to the front
  std::atomic<bool> orders_queried_{false};
  std::atomic<bool> trades_queried_{false};
  std::atomic<int64_t> last_query_ns_{0};  // steady clock; 0: none yet
  int query_turn_ = 0;  // query thread only

  mutable std::mutex status_mu_;
  SessionState state_;  // guarded by status_mu_

  std::mutex place_mu_;  // held by PlaceOrders from its first reference to its last insert
  std::mutex table_mu_;
  OrderBook book_;          // guarded by table_mu_
  int32_t front_id_ = 0;    // guarded by table_mu_
  int32_t session_id_ = 0;  // guarded by table_mu_
  int64_t order_ref_ = 0;   // guarded by table_mu_: the last order reference used
};

std::unique_ptr<Session> MakeKestrion(const SessionContext& context);

}  // namespace yv::kestrion
