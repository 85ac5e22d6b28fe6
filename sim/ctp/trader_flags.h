// Flag values of the trader API records: one-character codes and the topic resume modes.
//
// Every record field that holds a code is a single `char` (or, for the combined offset and hedge flags, a
// short text of codes); these constants are its values. Constants only: thread-safe.
#ifndef YV_SIM_CTP_TRADER_FLAGS_H_
#define YV_SIM_CTP_TRADER_FLAGS_H_

// How a private or public topic is resumed at login (SubscribePrivateTopic, SubscribePublicTopic).
enum ThostResumeType {
  THOST_TERT_RESTART = 0,  // every message of the trading day, from the first
  THOST_TERT_RESUME = 1,   // from the message after the last one this client received
  THOST_TERT_QUICK = 2,    // only messages sent after the login
  THOST_TERT_NONE = 3,     // no messages of the topic at all
};

// Direction.
constexpr char THOST_FTDC_D_Buy = '0';
constexpr char THOST_FTDC_D_Sell = '1';

// OrderPriceType.
constexpr char THOST_FTDC_OPT_AnyPrice = '1';
constexpr char THOST_FTDC_OPT_LimitPrice = '2';
constexpr char THOST_FTDC_OPT_BestPrice = '3';
constexpr char THOST_FTDC_OPT_FiveLevelPrice = 'G';

// Offset flag (first character of CombOffsetFlag, and OffsetFlag of a trade).
constexpr char THOST_FTDC_OF_Open = '0';
constexpr char THOST_FTDC_OF_Close = '1';
constexpr char THOST_FTDC_OF_ForceClose = '2';
constexpr char THOST_FTDC_OF_CloseToday = '3';
constexpr char THOST_FTDC_OF_CloseYesterday = '4';

// Hedge flag (first character of CombHedgeFlag, HedgeFlag of trades and positions).
constexpr char THOST_FTDC_HF_Speculation = '1';
constexpr char THOST_FTDC_HF_Arbitrage = '2';
constexpr char THOST_FTDC_HF_Hedge = '3';

// TimeCondition.
constexpr char THOST_FTDC_TC_IOC = '1';
constexpr char THOST_FTDC_TC_GFS = '2';
constexpr char THOST_FTDC_TC_GFD = '3';
constexpr char THOST_FTDC_TC_GTD = '4';
constexpr char THOST_FTDC_TC_GTC = '5';

// VolumeCondition: any volume, at least MinVolume, or the complete volume.
constexpr char THOST_FTDC_VC_AV = '1';
constexpr char THOST_FTDC_VC_MV = '2';
constexpr char THOST_FTDC_VC_CV = '3';

// ContingentCondition.
constexpr char THOST_FTDC_CC_Immediately = '1';

// ForceCloseReason.
constexpr char THOST_FTDC_FCC_NotForceClose = '0';

// ActionFlag of an order action.
constexpr char THOST_FTDC_AF_Delete = '0';
constexpr char THOST_FTDC_AF_Modify = '3';

// OrderStatus.
constexpr char THOST_FTDC_OST_AllTraded = '0';
constexpr char THOST_FTDC_OST_PartTradedQueueing = '1';
constexpr char THOST_FTDC_OST_PartTradedNotQueueing = '2';
constexpr char THOST_FTDC_OST_NoTradeQueueing = '3';
constexpr char THOST_FTDC_OST_NoTradeNotQueueing = '4';
constexpr char THOST_FTDC_OST_Canceled = '5';
constexpr char THOST_FTDC_OST_Unknown = 'a';

// OrderSubmitStatus.
constexpr char THOST_FTDC_OSS_InsertSubmitted = '0';
constexpr char THOST_FTDC_OSS_CancelSubmitted = '1';
constexpr char THOST_FTDC_OSS_Accepted = '3';
constexpr char THOST_FTDC_OSS_InsertRejected = '4';
constexpr char THOST_FTDC_OSS_CancelRejected = '5';

// OrderActionStatus.
constexpr char THOST_FTDC_OAS_Submitted = 'a';
constexpr char THOST_FTDC_OAS_Accepted = 'b';
constexpr char THOST_FTDC_OAS_Rejected = 'c';

// OrderType.
constexpr char THOST_FTDC_ORDT_Normal = '0';

// TradeType.
constexpr char THOST_FTDC_TRDT_Common = '0';

// PosiDirection.
constexpr char THOST_FTDC_PD_Net = '1';
constexpr char THOST_FTDC_PD_Long = '2';
constexpr char THOST_FTDC_PD_Short = '3';

// PositionDate: the part of a position opened today, or the part held from earlier days.
constexpr char THOST_FTDC_PSD_Today = '1';
constexpr char THOST_FTDC_PSD_History = '2';

// AppType of an authentication answer.
constexpr char THOST_FTDC_APP_TYPE_Investor = '1';

#endif  // YV_SIM_CTP_TRADER_FLAGS_H_
