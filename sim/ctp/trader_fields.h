// Records of the trader API: what requests carry and what answers and reports deliver.
//
// Every record is a plain aggregate, meant to be zero-filled (`T rec{};` or memset) and then filled by
// field name. A text field is a fixed array whose width counts the terminating zero: a field of width 11
// holds at most 10 bytes. Texts from the front (ErrorMsg, StatusMsg) are GBK bytes. Dates are "YYYYMMDD",
// times "HH:MM:SS". Fields marked "(se)" exist only in the editions with terminal authentication; such
// fields always come last in their record. The size of every record is pinned below, per edition.
//
// Records are values without synchronisation: share copies, not live records, across threads.
#ifndef YV_SIM_CTP_TRADER_FIELDS_H_
#define YV_SIM_CTP_TRADER_FIELDS_H_

#include "sim/ctp/api_edition.h"
#include "sim/ctp/trader_flags.h"

// The outcome of a request: ErrorID 0 means success; otherwise ErrorMsg (GBK) says why.
struct CThostFtdcRspInfoField {
  int ErrorID;
  char ErrorMsg[81];
};

// Terminal authentication (ReqAuthenticate).
struct CThostFtdcReqAuthenticateField {
  char BrokerID[11];
  char UserID[16];
  char UserProductInfo[11];
  char AuthCode[17];
  char AppID[33];
};

// The answer to a terminal authentication.
struct CThostFtdcRspAuthenticateField {
  char BrokerID[11];
  char UserID[16];
  char UserProductInfo[11];
  char AppID[33];
  char AppType;  // THOST_FTDC_APP_TYPE_*
};

// Login (ReqUserLogin).
struct CThostFtdcReqUserLoginField {
  char TradingDay[9];
  char BrokerID[11];
  char UserID[16];
  char Password[41];
  char UserProductInfo[11];
  char InterfaceProductInfo[11];
  char ProtocolInfo[11];
  char MacAddress[21];
  char OneTimePassword[41];
  char LoginRemark[36];
#if YV_CTP_HAS_AUTHENTICATE
  char ClientIPAddress[33];  // (se)
  int ClientIPPort;          // (se)
#endif
};

// The answer to a login: the session's identity and the highest order reference the user has used.
struct CThostFtdcRspUserLoginField {
  char TradingDay[9];
  char LoginTime[9];
  char BrokerID[11];
  char UserID[16];
  char SystemName[41];
  char MaxOrderRef[13];  // decimal text
  char SHFETime[9];
  char DCETime[9];
  char CZCETime[9];
  char FFEXTime[9];
  char INETime[9];
  int FrontID;
  int SessionID;
};

// Settlement confirmation (ReqSettlementInfoConfirm), request and answer.
struct CThostFtdcSettlementInfoConfirmField {
  char BrokerID[11];
  char InvestorID[13];
  char ConfirmDate[9];
  char ConfirmTime[9];
  char AccountID[13];
  char CurrencyID[4];
  int SettlementID;
};

// A new order (ReqOrderInsert); echoed in OnRspOrderInsert and OnErrRtnOrderInsert.
struct CThostFtdcInputOrderField {
  char BrokerID[11];
  char InvestorID[13];
  char UserID[16];
  char InstrumentID[31];
  char ExchangeID[9];
  char OrderRef[13];       // decimal text; the front assigns the next one when it is empty
  char CombOffsetFlag[5];  // first character: THOST_FTDC_OF_*
  char CombHedgeFlag[5];   // first character: THOST_FTDC_HF_*
  char GTDDate[9];
  char BusinessUnit[21];
  char OrderPriceType;       // THOST_FTDC_OPT_*
  char Direction;            // THOST_FTDC_D_*
  char TimeCondition;        // THOST_FTDC_TC_*
  char VolumeCondition;      // THOST_FTDC_VC_*
  char ContingentCondition;  // THOST_FTDC_CC_*
  char ForceCloseReason;     // THOST_FTDC_FCC_*
  int VolumeTotalOriginal;
  int MinVolume;
  int IsAutoSuspend;
  int UserForceClose;
  int IsSwapOrder;
  int RequestID;
  double LimitPrice;
  double StopPrice;
};

// An order action (ReqOrderAction): names the order either by FrontID, SessionID and OrderRef or by
// ExchangeID and OrderSysID. Echoed in OnRspOrderAction.
struct CThostFtdcInputOrderActionField {
  char BrokerID[11];
  char InvestorID[13];
  char UserID[16];
  char InstrumentID[31];
  char ExchangeID[9];
  char OrderRef[13];
  char OrderSysID[21];
  char ActionFlag;  // THOST_FTDC_AF_*
  int OrderActionRef;
  int RequestID;
  int FrontID;
  int SessionID;
  int VolumeChange;
  double LimitPrice;
};

// A refused order action as the private topic reports it (OnErrRtnOrderAction).
struct CThostFtdcOrderActionField {
  char BrokerID[11];
  char InvestorID[13];
  char UserID[16];
  char InstrumentID[31];
  char ExchangeID[9];
  char OrderRef[13];
  char OrderSysID[21];
  char ActionDate[9];
  char ActionTime[9];
  char StatusMsg[81];      // GBK
  char ActionFlag;         // THOST_FTDC_AF_*
  char OrderActionStatus;  // THOST_FTDC_OAS_*
  int OrderActionRef;
  int RequestID;
  int FrontID;
  int SessionID;
  int VolumeChange;
  double LimitPrice;
};

// An order as the front keeps it (OnRtnOrder, OnRspQryOrder).
struct CThostFtdcOrderField {
  char BrokerID[11];
  char InvestorID[13];
  char UserID[16];
  char InstrumentID[31];
  char ExchangeID[9];
  char OrderRef[13];
  char OrderLocalID[13];
  char OrderSysID[21];  // the exchange's order number; empty until the exchange has taken the order
  char TradingDay[9];
  char InsertDate[9];
  char InsertTime[9];
  char UpdateTime[9];
  char CancelTime[9];
  char CombOffsetFlag[5];
  char CombHedgeFlag[5];
  char GTDDate[9];
  char BusinessUnit[21];
  char StatusMsg[81];  // GBK
  char OrderPriceType;
  char Direction;
  char TimeCondition;
  char VolumeCondition;
  char ContingentCondition;
  char ForceCloseReason;
  char OrderSubmitStatus;  // THOST_FTDC_OSS_*
  char OrderStatus;        // THOST_FTDC_OST_*
  char OrderType;          // THOST_FTDC_ORDT_*
  int FrontID;
  int SessionID;
  int RequestID;
  int VolumeTotalOriginal;
  int VolumeTraded;
  int VolumeTotal;  // volume still open
  int MinVolume;
  int IsAutoSuspend;
  int UserForceClose;
  int IsSwapOrder;
  int SequenceNo;
  int BrokerOrderSeq;
  double LimitPrice;
  double StopPrice;
};

// A fill (OnRtnTrade, OnRspQryTrade).
struct CThostFtdcTradeField {
  char BrokerID[11];
  char InvestorID[13];
  char UserID[16];
  char InstrumentID[31];
  char ExchangeID[9];
  char OrderRef[13];
  char OrderLocalID[13];
  char OrderSysID[21];
  char TradeID[21];
  char TradingDay[9];
  char TradeDate[9];
  char TradeTime[9];
  char Direction;   // THOST_FTDC_D_*
  char OffsetFlag;  // THOST_FTDC_OF_*
  char HedgeFlag;   // THOST_FTDC_HF_*
  char TradeType;   // THOST_FTDC_TRDT_*
  int SequenceNo;
  int BrokerOrderSeq;
  int SettlementID;
  int Volume;
  double Price;
};

// Query of orders (ReqQryOrder); empty filters match everything.
struct CThostFtdcQryOrderField {
  char BrokerID[11];
  char InvestorID[13];
  char InstrumentID[31];
  char ExchangeID[9];
  char OrderSysID[21];
  char InsertTimeStart[9];
  char InsertTimeEnd[9];
};

// Query of trades (ReqQryTrade); empty filters match everything.
struct CThostFtdcQryTradeField {
  char BrokerID[11];
  char InvestorID[13];
  char InstrumentID[31];
  char ExchangeID[9];
  char TradeID[21];
  char TradeTimeStart[9];
  char TradeTimeEnd[9];
};

// Query of positions (ReqQryInvestorPosition); empty filters match everything.
struct CThostFtdcQryInvestorPositionField {
  char BrokerID[11];
  char InvestorID[13];
  char InstrumentID[31];
  char ExchangeID[9];
  char InvestUnitID[17];
};

// Query of the trading account (ReqQryTradingAccount); empty filters match everything.
struct CThostFtdcQryTradingAccountField {
  char BrokerID[11];
  char InvestorID[13];
  char AccountID[13];
  char CurrencyID[4];
  char BizType;
};

// One position record (OnRspQryInvestorPosition). A position of one instrument, direction and hedge flag
// comes as one record, or, on exchanges that keep today's positions apart (SHFE, INE), as up to two:
// PositionDate THOST_FTDC_PSD_History for the part held from earlier days and THOST_FTDC_PSD_Today for
// today's part. For a long position, ShortFrozen is the volume frozen by pending closing (sell) orders;
// for a short position, LongFrozen is. Money fields include the contract multiplier.
struct CThostFtdcInvestorPositionField {
  char BrokerID[11];
  char InvestorID[13];
  char InstrumentID[31];
  char ExchangeID[9];
  char TradingDay[9];
  char InvestUnitID[17];
  char PosiDirection;  // THOST_FTDC_PD_*
  char HedgeFlag;      // THOST_FTDC_HF_*
  char PositionDate;   // THOST_FTDC_PSD_*
  int YdPosition;      // the position held at the start of the trading day (this record's part)
  int Position;        // the position now
  int TodayPosition;   // the part of Position opened today
  int LongFrozen;
  int ShortFrozen;
  int OpenVolume;   // opened today
  int CloseVolume;  // closed today
  int SettlementID;
  int CombPosition;
  int CombLongFrozen;
  int CombShortFrozen;
  double LongFrozenAmount;
  double ShortFrozenAmount;
  double OpenAmount;
  double CloseAmount;
  double PositionCost;  // cost of Position: price x volume x multiplier
  double OpenCost;
  double PreMargin;
  double UseMargin;
  double FrozenMargin;
  double FrozenCash;
  double FrozenCommission;
  double CashIn;
  double Commission;
  double CloseProfit;
  double CloseProfitByDate;
  double CloseProfitByTrade;
  double PositionProfit;  // floating profit at the last price
  double PreSettlementPrice;
  double SettlementPrice;
  double ExchangeMargin;
  double MarginRateByMoney;
  double MarginRateByVolume;
  double StrikeFrozenAmount;
  double AbandonFrozenAmount;
  double YdPositionCost;
  double TodayPositionCost;
  double LastPrice;  // the price PositionProfit was computed at
#if YV_CTP_POSITION_RECORD_SIZE == 368
  int TodayCloseFrozen;  // (se) volume frozen by pending close-today orders
  int YdCloseFrozen;     // (se) volume frozen by pending orders that close earlier positions
#endif
};

// The trading account's funds (OnRspQryTradingAccount).
struct CThostFtdcTradingAccountField {
  char BrokerID[11];
  char AccountID[13];
  char CurrencyID[4];
  char TradingDay[9];
  int SettlementID;
  double PreBalance;
  double PreMargin;
  double Deposit;
  double Withdraw;
  double FrozenMargin;      // margin frozen by pending opening orders
  double FrozenCommission;  // commission frozen by pending orders
  double FrozenCash;        // all funds frozen by pending orders
  double CurrMargin;        // margin held by positions
  double CashIn;
  double Commission;
  double CloseProfit;
  double PositionProfit;
  double Balance;
  double Available;
  double WithdrawQuota;
  double Credit;
  double Mortgage;
  double ExchangeMargin;
  double Reserve;
};

// The layout of every record is pinned: a change of size is a change of the API edition.
static_assert(sizeof(CThostFtdcRspInfoField) == 88);
static_assert(sizeof(CThostFtdcReqAuthenticateField) == 88);
static_assert(sizeof(CThostFtdcRspAuthenticateField) == 72);
#if YV_CTP_HAS_AUTHENTICATE
static_assert(sizeof(CThostFtdcReqUserLoginField) == 248);
#else
static_assert(sizeof(CThostFtdcReqUserLoginField) == 208);
#endif
static_assert(sizeof(CThostFtdcRspUserLoginField) == 152);
static_assert(sizeof(CThostFtdcSettlementInfoConfirmField) == 64);
static_assert(sizeof(CThostFtdcInputOrderField) == 184);
static_assert(sizeof(CThostFtdcInputOrderActionField) == 144);
static_assert(sizeof(CThostFtdcOrderActionField) == 248);
static_assert(sizeof(CThostFtdcOrderField) == 368);
static_assert(sizeof(CThostFtdcTradeField) == 208);
static_assert(sizeof(CThostFtdcQryOrderField) == 103);
static_assert(sizeof(CThostFtdcQryTradeField) == 103);
static_assert(sizeof(CThostFtdcQryInvestorPositionField) == 81);
static_assert(sizeof(CThostFtdcQryTradingAccountField) == 42);
static_assert(sizeof(CThostFtdcInvestorPositionField) == YV_CTP_POSITION_RECORD_SIZE);
static_assert(sizeof(CThostFtdcTradingAccountField) == 200);

#endif  // YV_SIM_CTP_TRADER_FIELDS_H_
