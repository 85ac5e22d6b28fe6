// The trader API: a client of one trading front (ctp-sim-front) over TCP.
//
// Use: CreateFtdcTraderApi, RegisterSpi, RegisterFront("tcp://127.0.0.1:port"), SubscribePrivateTopic and
// SubscribePublicTopic, then Init. Init starts two threads of the API's own:
//  - the network thread connects to the front, keeps the link alive with heartbeats, reads and writes;
//    after a lost link it reconnects by itself, trying the registered fronts in turn;
//  - the callback thread calls the CThostFtdcTraderSpi, one callback at a time, in the order the front
//    sent the messages. Callbacks never run inside a Req* call and never on the caller's thread.
// Every link that reached the front is announced with OnFrontConnected and, when it is lost, with
// OnFrontDisconnected (once per link; connection attempts that fail are not announced). After a new
// OnFrontConnected the client logs in again; the front gives every login a new SessionID. Answers to
// requests of a lost link never arrive.
//
// Req* calls may come from any thread, callbacks included. They never block on the callback thread:
// they queue the request for the network thread and return
//    0  the request was queued;
//   -1  there is no link to the front (not yet connected, or lost; also before Init and after Release);
//   -2  too many of the client's requests are still unanswered;
//   -3  too many requests were sent within the last second.
// The limits behind -2 and -3 are set by the front (its fixture and its control port), separately for
// queries (ReqQry*) and for all other requests; a limit of 0 means none. A refused request is not sent
// and does not count. The record passed to a Req* call is copied before it returns.
//
// RegisterSpi may be called at any time; when it is called from another thread while a callback runs,
// it waits for that callback to return, so that after RegisterSpi(nullptr) no callback reaches the
// old interface. Release stops both threads, closes the link and deletes the API object; it must not be
// called from a callback.
#ifndef YV_SIM_CTP_TRADER_API_H_
#define YV_SIM_CTP_TRADER_API_H_

#include <chrono>

#include "sim/ctp/api_edition.h"
#include "sim/ctp/trader_fields.h"
#include "sim/ctp/trader_flags.h"

// Callbacks of the trader API. Every pointer argument is valid only during the call and may be null
// (no record, or no error information). bIsLast marks the last answer to a request. The default
// implementations do nothing.
class CThostFtdcTraderSpi {
 public:
  virtual ~CThostFtdcTraderSpi() = default;

  // A link to a front is up; the client is not logged in on it yet.
  virtual void OnFrontConnected() {}
  // The link is lost; nReason is one of yv::ctp::kReason*. The API reconnects by itself.
  virtual void OnFrontDisconnected(int nReason) {}
  // Nothing arrived from the front for nTimeLapse seconds; the link is dropped soon after.
  virtual void OnHeartBeatWarning(int nTimeLapse) {}

  // Answer to ReqAuthenticate; only the editions with terminal authentication send that request.
  virtual void OnRspAuthenticate(CThostFtdcRspAuthenticateField* pRspAuthenticateField,
                                 CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspUserLogin(CThostFtdcRspUserLoginField* pRspUserLogin, CThostFtdcRspInfoField* pRspInfo,
                              int nRequestID, bool bIsLast) {}
  // An order insert refused by the front (ErrorID not 0); accepted inserts are answered by OnRtnOrder.
  virtual void OnRspOrderInsert(CThostFtdcInputOrderField* pInputOrder, CThostFtdcRspInfoField* pRspInfo,
                                int nRequestID, bool bIsLast) {}
  // An order action refused by the front (ErrorID not 0); a cancel that succeeds is reported by OnRtnOrder.
  virtual void OnRspOrderAction(CThostFtdcInputOrderActionField* pInputOrderAction, CThostFtdcRspInfoField* pRspInfo,
                                int nRequestID, bool bIsLast) {}
  virtual void OnRspSettlementInfoConfirm(CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                                          CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  // Query answers: one call per record, the last one with bIsLast. An answer without records is one call
  // with a null record and a pRspInfo whose ErrorID is 0; a refused query is one call with a null record
  // and the error in pRspInfo.
  virtual void OnRspQryOrder(CThostFtdcOrderField* pOrder, CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                             bool bIsLast) {}
  virtual void OnRspQryTrade(CThostFtdcTradeField* pTrade, CThostFtdcRspInfoField* pRspInfo, int nRequestID,
                             bool bIsLast) {}
  virtual void OnRspQryInvestorPosition(CThostFtdcInvestorPositionField* pInvestorPosition,
                                        CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  virtual void OnRspQryTradingAccount(CThostFtdcTradingAccountField* pTradingAccount, CThostFtdcRspInfoField* pRspInfo,
                                      int nRequestID, bool bIsLast) {}
  // A request the front could not handle at all.
  virtual void OnRspError(CThostFtdcRspInfoField* pRspInfo, int nRequestID, bool bIsLast) {}
  // Private topic: every change of an order and every fill of the user, from any of the user's sessions.
  virtual void OnRtnOrder(CThostFtdcOrderField* pOrder) {}
  virtual void OnRtnTrade(CThostFtdcTradeField* pTrade) {}
  // Private topic: refusals that the front routes there instead of (or besides) the direct answer.
  virtual void OnErrRtnOrderInsert(CThostFtdcInputOrderField* pInputOrder, CThostFtdcRspInfoField* pRspInfo) {}
  virtual void OnErrRtnOrderAction(CThostFtdcOrderActionField* pOrderAction, CThostFtdcRspInfoField* pRspInfo) {}
};

// The trader API object. Made by CreateFtdcTraderApi, ended by Release.
class CThostFtdcTraderApi {
 public:
  // A new API object. pszFlowPath is the prefix of the API's flow file, which keeps the last private
  // topic message received per trading day for THOST_TERT_RESUME across processes (a folder must end
  // with its separator; an empty or unwritable prefix keeps it in memory only). Never null.
  static CThostFtdcTraderApi* CreateFtdcTraderApi(const char* pszFlowPath = "");
  // The version text of the library, with its edition.
  static const char* GetApiVersion();

  // Stops the threads, closes the link and deletes this object.
  virtual void Release() = 0;
  // Starts the network and callback threads; later calls do nothing.
  virtual void Init() = 0;
  // Adds a front address "tcp://host:port" (scheme in any case). Call before Init; an address that does not
  // parse is ignored, and without any valid address the API never connects.
  virtual void RegisterFront(const char* pszFrontAddress) = 0;
  virtual void RegisterSpi(CThostFtdcTraderSpi* pSpi) = 0;
  // How the private (or public) topic is resumed at each login; THOST_TERT_RESTART when never called.
  virtual void SubscribePrivateTopic(ThostResumeType nResumeType) = 0;
  virtual void SubscribePublicTopic(ThostResumeType nResumeType) = 0;

#if YV_CTP_HAS_AUTHENTICATE
  virtual int ReqAuthenticate(const CThostFtdcReqAuthenticateField* pReqAuthenticateField, int nRequestID) = 0;
#endif
  virtual int ReqUserLogin(const CThostFtdcReqUserLoginField* pReqUserLoginField, int nRequestID) = 0;
  virtual int ReqSettlementInfoConfirm(const CThostFtdcSettlementInfoConfirmField* pSettlementInfoConfirm,
                                       int nRequestID) = 0;
  virtual int ReqOrderInsert(const CThostFtdcInputOrderField* pInputOrder, int nRequestID) = 0;
  virtual int ReqOrderAction(const CThostFtdcInputOrderActionField* pInputOrderAction, int nRequestID) = 0;
  virtual int ReqQryOrder(const CThostFtdcQryOrderField* pQryOrder, int nRequestID) = 0;
  virtual int ReqQryTrade(const CThostFtdcQryTradeField* pQryTrade, int nRequestID) = 0;
  virtual int ReqQryInvestorPosition(const CThostFtdcQryInvestorPositionField* pQryInvestorPosition,
                                     int nRequestID) = 0;
  virtual int ReqQryTradingAccount(const CThostFtdcQryTradingAccountField* pQryTradingAccount, int nRequestID) = 0;

 protected:
  virtual ~CThostFtdcTraderApi() = default;
};

namespace yv::ctp {

// Reasons given to OnFrontDisconnected.
inline constexpr int kReasonReadFailed = 0x1001;        // the front closed the link, or reading failed
inline constexpr int kReasonWriteFailed = 0x1002;       // writing to the front failed
inline constexpr int kReasonHeartbeatTimeout = 0x2001;  // nothing arrived from the front in time
inline constexpr int kReasonBadFrame = 0x2002;          // the front sent bytes that do not decode

// Timing of the network thread. The defaults suit a broker front; tests shorten them.
struct ApiOptions {
  // Pause between the end of a link (or a failed attempt) and the next connection attempt.
  std::chrono::milliseconds reconnect_interval{1000};
  // Time allowed for the TCP connection and the front's greeting.
  std::chrono::milliseconds connect_timeout{3000};
};

// Like CThostFtdcTraderApi::CreateFtdcTraderApi, with explicit options.
CThostFtdcTraderApi* CreateTraderApi(const char* flow_path, const ApiOptions& options);

}  // namespace yv::ctp

#endif  // YV_SIM_CTP_TRADER_API_H_
